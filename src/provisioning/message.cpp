// The phone's provisioning request and the device's fixed reply.
#include "provisioning/message.h"

#include <json-c/json.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "agent/device_scripts.h"
#include "common/log.h"

CredentialScripts g_credential_scripts = {save_credentials, save_mode};

namespace {

struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// The text of a body member into its field. False when the member is missing
// or null, when its text does not fit the field (refused whole: a cut password
// would be stored as a wrong one), or when a text holds a zero byte.
bool take_member(json_object* body, const char* name, char (&field)[kCredentialFieldSize]) {
  json_object* value = nullptr;
  if (!json_object_object_get_ex(body, name, &value) || value == nullptr) return false;
  const char* text = json_object_get_string(value);
  if (text == nullptr) return false;
  std::size_t len = std::strlen(text);
  if (len >= sizeof field) return false;
  if (json_object_is_type(value, json_type_string) &&
      static_cast<std::size_t>(json_object_get_string_len(value)) != len) {
    return false;
  }
  std::memcpy(field, text, len + 1);
  return true;
}

// The fixed success reply, in json-c's default text form.
std::string make_reply() {
  JsonPtr reply(json_object_new_object());
  JsonPtr header(json_object_new_object());
  JsonPtr body(json_object_new_object());
  if (!reply || !header || !body) return {};
  json_object* h = header.get();
  json_object* b = body.get();
  json_object_object_add(reply.get(), "header", header.release());
  json_object_object_add(reply.get(), "body", body.release());
  json_object_object_add(h, "msg_id", json_object_new_string("12345"));
  json_object_object_add(h, "action", json_object_new_string("put"));
  json_object_object_add(h, "dev_id", json_object_new_string("FFFFFF"));
  json_object_object_add(b, "result_code", json_object_new_string("0"));
  json_object_object_add(b, "result_msg", json_object_new_string("0"));
  const char* text = json_object_get_string(reply.get());
  return text ? std::string(text) : std::string();
}

}  // namespace

int save_ap_infox(const char* ssid, const char* password, const char* /*type*/) {
  g_credential_scripts.save_credentials(kUnknownCredentialTag, ssid, password);
  g_credential_scripts.save_mode(4);
  return 0;
}

int process_clientx(int* conn_fd, char* text, int /*received*/) {
  char ssid[kCredentialFieldSize] = {};
  char password[kCredentialFieldSize] = {};
  char type[kCredentialFieldSize] = {};
  LOG_TAGGED(kProvisionLogTag, "recv:%s\n", mask_password_json(text).c_str());

  JsonPtr request(json_tokener_parse(text));
  if (!request) return -1;
  json_object* header = nullptr;
  json_object* body = nullptr;
  if (!json_object_object_get_ex(request.get(), "header", &header) || header == nullptr) return -1;
  if (!json_object_object_get_ex(request.get(), "body", &body) || body == nullptr ||
      !json_object_is_type(body, json_type_object)) {
    return -1;
  }
  if (!take_member(body, "type", type)) return -1;
  if (std::strcmp(type, "none") != 0 && !take_member(body, "password", password)) return -1;
  if (!take_member(body, "ssid", ssid)) return -1;
  LOG_TAGGED(kProvisionLogTag, "ap_info:[%s:%s:%s]\n\n", ssid, kSecretMask, type);

  save_ap_infox(ssid, password, type);

  std::string reply = make_reply();
  if (reply.empty()) return -1;
  LOG_TAGGED(kProvisionLogTag, "ready to send back %s\n", reply.c_str());
  // The phone may have gone already: no broken-pipe signal, and no retry.
  (void)::send(*conn_fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  ::close(*conn_fd);
  *conn_fd = -1;
  return 0;
}
