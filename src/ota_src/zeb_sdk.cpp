/*
 * Talks to the cloud device service: it registers a device to obtain a guid, syncs its identity
 * and last upgrade failure, and queries for an offered update. Each call builds a JSON body from
 * the fixed-width DeviceIdentity fields. signed_exchange then parses the URL, signs a
 * call-specific prefix plus the current time plus the secret with SHA-1, frames a PUT or POST
 * within a 1024-byte area, and sends it through execute_request. The read_*_answer functions turn
 * the answer into a guid, a success flag or an UpdateInfo record. The plain entry points pass
 * cloud_settings() to the *_with forms.
 */
#include "ota_src/zeb_sdk.h"

#include <libwebsockets.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>

#include "common/log.h"
#include "ota_src/http_connect.h"
#include "ota_src/url.h"

// The identity sent with every call. The update flow overwrites its firmwareVersion from the
// settings file before syncing.
DeviceIdentity device = {"20160715", "q815",  "cda03200ab", "dedororerozivuda1",
                         "0.0.10",   "0.6.3", "DEV",        "q815"};

// The upgrade failure the update flow reports on every sync.
UpgradeFailure failedInfo = {"0.0.1", 101};

namespace {

struct CJsonDelete {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using UniqueJson = std::unique_ptr<cJSON, CJsonDelete>;

struct CFree {
  void operator()(void* p) const { std::free(p); }
};
using UniqueText = std::unique_ptr<char, CFree>;
using UniqueUrl = std::unique_ptr<ParsedUrl, decltype(&free_parsed_url)>;

// The request text, NUL included, must fit this working area.
constexpr int kRequestArea = 1024;
// The SHA-1 digest length; its hex form takes 40 characters plus a terminator, hence the 41-byte
// signature buffers.
constexpr int kDigestBytes = 20;

// Registration frame. Its arguments are path, host, body length, timestamp, signature and body, in
// the same order as the POST frame, so one snprintf call serves both.
constexpr const char kPutFraming[] =
    "PUT %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: vivazedivevir\r\nRange: bytes=0-\r\n"
    "Content-Type: application/json;charset=utf-8\r\nContent-Length: %d\r\n"
    "Auth-Timestamp: %ld\r\nAuth-Signature: %s\r\nConnection: Close\r\n\r\n%s\r\n";
constexpr const char kPostFraming[] =
    "POST %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: vivazedivevir\r\nRange: bytes=0-\r\n"
    "Content-Type: application/json\r\nContent-Length: %d\r\nConnection: Close\r\n"
    "Auth-Timestamp: %ld\r\nAuth-Signature: %s\r\n\r\n%s\r\n";

// A field of a fixed-size record, read up to its NUL or its width.
template <size_t N>
std::string field_text(const char (&field)[N]) {
  // strnlen keeps a field that fills its whole width without a NUL from being read past its end.
  return std::string(field, strnlen(field, N));
}

bool add_string(cJSON* obj, const char* name, const std::string& value) {
  cJSON* item = cJSON_CreateString(value.c_str());
  if (item == nullptr) return false;
  cJSON_AddItemToObject(obj, name, item);
  return true;
}

bool add_device_class(cJSON* obj, const DeviceIdentity& identity) {
  cJSON* cls = cJSON_CreateObject();
  if (cls == nullptr) return false;
  cJSON_AddItemToObject(obj, "deviceClass", cls);
  return add_string(cls, "name", field_text(identity.deviceClass));
}

// Chooses the frame (PUT for register, POST for the others) and which lines signed_exchange and
// parse_answer log.
enum class CallKind { kRegister, kSync, kQuery };

// The signed call sequence shared by the three calls, from the parsed URL to
// the answer text. Null when it fails; the failure has been reported.
char* signed_exchange(CallKind kind, const CloudSettings& settings, const std::string& url_text,
                      const char* body, const std::string& signed_prefix) {
  UniqueUrl url(parse_url(url_text.c_str()), &free_parsed_url);
  if (!url) {
    LOG_PLAIN(" parse url error ");
    return nullptr;
  }

  // The signature and the Auth-Timestamp header carry the same second count.
  const long timestamp = static_cast<long>(std::time(nullptr));
  LOG_PLAIN(kind == CallKind::kRegister ? " time of seconds %ld ," : " time of seconds %ld ",
            timestamp);

  // The signed text is the prefix, then the decimal timestamp, then the secret. Example: prefix
  // "g1" at time 1234 gives "g11234" followed by the secret.
  std::string signed_string = signed_prefix + std::to_string(timestamp) + settings.signing_secret;
  char signature[41];
  sha1_hex(signed_string.c_str(), signature);
  // The copy holding the secret is wiped before the string is released.
  explicit_bzero(signed_string.data(), signed_string.size());

  if (kind == CallKind::kRegister) {
    LOG_PLAIN(" device str %s , signature %s \n", body, signature);
  }

  char request[kRequestArea];
  // Content-Length counts the body only; the CRLF that the frame adds after the body is not
  // included.
  const int body_len = static_cast<int>(std::strlen(body));
  const int needed =
      std::snprintf(request, sizeof request, kind == CallKind::kRegister ? kPutFraming : kPostFraming,
                    url->path, url->hostname, body_len, timestamp, signature, body);
  // snprintf returns the full length it wanted, so a value of 1024 or more means the text was cut,
  // and nothing is sent.
  if (needed < 0 || needed >= kRequestArea) {
    LOG_PLAIN(" request of %d bytes does not fit the %d bytes allowed, not sent \n", needed,
              kRequestArea - 1);
    return nullptr;
  }
  LOG_PLAIN(kind == CallKind::kQuery ? " send request %s " : " send request %s \n", request);

  if (kind == CallKind::kSync) {
    LOG_TRACE("==url->hostname=%s, url->port=%s\n", url->hostname,
              url->port ? url->port : "(null)");
  }
  // A null port, from a URL with ':' and nothing after it, is passed on to the resolver as is.
  char* answer = execute_request(url->hostname, url->port, request);
  if (answer == nullptr) {
    LOG_PLAIN("response error ");
    return nullptr;
  }
  if (kind == CallKind::kSync) LOG_PLAIN("response %s \n", answer);
  if (kind == CallKind::kQuery) LOG_PLAIN("response %s ", answer);
  return answer;
}

// Parses the answer; sync and query report text that is not JSON.
UniqueJson parse_answer(CallKind kind, const char* answer) {
  UniqueJson json(cJSON_Parse(answer));
  if (!json && kind != CallKind::kRegister) LOG_PLAIN("json_response error ");
  return json;
}

bool status_is_success(const cJSON* json) {
  const cJSON* status = cJSON_GetObjectItem(json, "status");
  // Only the exact text "success" counts; a missing or non-string status is a failure.
  return cJSON_IsString(status) && std::strcmp(status->valuestring, "success") == 0;
}

// A number's integer part, truncated toward zero and held within T's range.
template <typename T>
T clamp_number(double v) {
  // For int32: 3e9 gives the maximum, -7.9 gives -7, and NaN fails v > lo, so it gives the
  // minimum.
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (!(v > lo)) return std::numeric_limits<T>::min();
  if (v >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(std::trunc(v));
}

std::int32_t integer_member(const cJSON* data, const char* name) {
  const cJSON* item = cJSON_GetObjectItem(data, name);
  // true counts as 1. false, a missing member or any other type gives 0.
  if (cJSON_IsNumber(item)) return clamp_number<std::int32_t>(item->valuedouble);
  if (cJSON_IsTrue(item)) return 1;
  return 0;
}

// Copies a text member into its field. A text too long for a field that the
// update relies on fails the whole answer; a text that is only shown is cut.
template <size_t N>
bool copy_text_member(const cJSON* data, const char* name, char (&field)[N], bool must_fit) {
  const cJSON* item = cJSON_GetObjectItem(data, name);
  if (!cJSON_IsString(item)) return true;
  const size_t len = std::strlen(item->valuestring);
  // Example: with a 16-byte field, a 20-character text is refused when must_fit is set, and
  // otherwise cut to 15 characters.
  if (len >= N && must_fit) {
    LOG_PLAIN(" update info %s of %zu characters exceeds %zu, answer refused \n", name, len,
              N - 1);
    return false;
  }
  const size_t n = len < N ? len : N - 1;
  std::memcpy(field, item->valuestring, n);
  field[n] = '\0';
  return true;
}

}  // namespace

void hex_encode(const unsigned char* in, char* out, int count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Writes 2 * count digits and a terminator, so out needs 2 * count + 1 bytes. Nothing is
  // written, not even the terminator, when count is not positive.
  if (count <= 0) return;
  for (int i = 0; i < count; ++i) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 0x0f];
  }
  out[2 * count] = '\0';
}

void sha1_hex(const char* text, char (&out)[41]) {
  unsigned char digest[kDigestBytes];
  lws_SHA1(reinterpret_cast<const unsigned char*>(text), std::strlen(text), digest);
  hex_encode(digest, out, kDigestBytes);
}

cJSON* device_to_json(const DeviceIdentity* identity) {
  UniqueJson obj(cJSON_CreateObject());
  // A null identity yields null; the object created for it is released by its holder.
  if (!obj || identity == nullptr) return nullptr;
  const DeviceIdentity& d = *identity;
  bool ok = add_string(obj.get(), "deviceId", field_text(d.deviceId)) &&
            add_string(obj.get(), "name", field_text(d.name)) &&
            add_string(obj.get(), "mac", field_text(d.mac)) &&
            add_string(obj.get(), "vendor", field_text(d.vendor)) &&
            add_string(obj.get(), "firmwareVersion", field_text(d.firmwareVersion)) &&
            add_string(obj.get(), "sdkVersion", field_text(d.sdkVersion)) &&
            add_string(obj.get(), "romType", field_text(d.romType)) &&
            add_device_class(obj.get(), d);
  // If any member cannot be created, the whole object is discarded.
  return ok ? obj.release() : nullptr;
}

char* register_device_with(const CloudSettings* settings, const DeviceIdentity* identity) {
  if (settings == nullptr || identity == nullptr) return nullptr;
  UniqueJson body_json(device_to_json(identity));
  if (!body_json) return nullptr;
  UniqueText body(cJSON_PrintUnformatted(body_json.get()));
  if (!body) return nullptr;

  const std::string url = std::string(settings->api_base_url) + "/device";
  // Registration signs deviceId, mac, vendor and deviceClass, joined with no separator; sync and
  // query sign only the guid.
  const std::string prefix = field_text(identity->deviceId) + field_text(identity->mac) +
                             field_text(identity->vendor) + field_text(identity->deviceClass);
  UniqueText answer(signed_exchange(CallKind::kRegister, *settings, url, body.get(), prefix));
  if (!answer) return nullptr;
  return read_register_answer(answer.get());
}

char* read_register_answer(const char* answer) {
  UniqueJson json = parse_answer(CallKind::kRegister, answer);
  if (!json) return nullptr;

  const cJSON* status = cJSON_GetObjectItem(json.get(), "status");
  // A status of "error", or a non-string status, refuses the answer. Any other text, not only
  // "success", goes on to read the guid.
  if (!cJSON_IsString(status) || std::strcmp(status->valuestring, "error") == 0) return nullptr;
  LOG_TRACE(" status->valuestring=%s\n", status->valuestring);
  const cJSON* data = cJSON_GetObjectItem(json.get(), "data");
  if (data == nullptr) return nullptr;
  const cJSON* guid = cJSON_GetObjectItem(data, "deviceGuid");
  if (!cJSON_IsString(guid)) return nullptr;
  return strdup(guid->valuestring);
}

int sync_device_with(const CloudSettings* settings, const char* guid,
                     const DeviceIdentity* identity, const UpgradeFailure* failure) {
  // Returns 1 only for a success answer. 0 covers every failure, including a null identity, which
  // makes device_to_json fail.
  if (settings == nullptr || guid == nullptr) return 0;
  LOG_TRACE("---device_str=%s\n", guid);
  UniqueJson body_json(device_to_json(identity));
  if (!body_json || !add_string(body_json.get(), "deviceGuid", guid)) return 0;
  // With a failure record, the body gains data.upgradefail holding curVersion and errcode.
  if (failure != nullptr) {
    cJSON* data = cJSON_CreateObject();
    if (data == nullptr) return 0;
    cJSON_AddItemToObject(body_json.get(), "data", data);
    cJSON* fail = cJSON_CreateObject();
    if (fail == nullptr) return 0;
    cJSON_AddItemToObject(data, "upgradefail", fail);
    if (!add_string(fail, "curVersion", field_text(failure->curVersion))) return 0;
    cJSON* code = cJSON_CreateNumber(failure->errcode);
    if (code == nullptr) return 0;
    cJSON_AddItemToObject(fail, "errcode", code);
  }
  UniqueText body(cJSON_PrintUnformatted(body_json.get()));
  if (!body) return 0;
  LOG_TRACE("---device_str=%s\n", body.get());

  const std::string url = std::string(settings->api_base_url) + "/device/" + guid;
  LOG_TRACE("---temp_url=%s\n", url.c_str());
  UniqueText answer(signed_exchange(CallKind::kSync, *settings, url, body.get(), guid));
  if (!answer) return 0;
  return read_sync_answer(answer.get());
}

int read_sync_answer(const char* answer) {
  UniqueJson json = parse_answer(CallKind::kSync, answer);
  if (!json) return 0;
  return status_is_success(json.get()) ? 1 : 0;
}

UpdateInfo* get_update_info_with(const CloudSettings* settings, const char* guid,
                                 const DeviceIdentity* identity,
                                 std::int64_t* next_query_time) {
  // Unlike sync, the query body carries the firmware version as curVersion and omits name and
  // sdkVersion.
  if (settings == nullptr || guid == nullptr || identity == nullptr) return nullptr;
  const DeviceIdentity& d = *identity;
  UniqueJson body_json(cJSON_CreateObject());
  if (!body_json) return nullptr;
  bool ok = add_string(body_json.get(), "deviceId", field_text(d.deviceId)) &&
            add_string(body_json.get(), "curVersion", field_text(d.firmwareVersion)) &&
            add_string(body_json.get(), "mac", field_text(d.mac)) &&
            add_string(body_json.get(), "vendor", field_text(d.vendor)) &&
            add_string(body_json.get(), "romType", field_text(d.romType)) &&
            add_device_class(body_json.get(), d);
  if (!ok) return nullptr;
  UniqueText body(cJSON_PrintUnformatted(body_json.get()));
  if (!body) return nullptr;

  const std::string url = std::string(settings->api_base_url) + "/device/" + guid + "/otaupdate";
  UniqueText answer(signed_exchange(CallKind::kQuery, *settings, url, body.get(), guid));
  if (!answer) return nullptr;
  return read_update_answer(answer.get(), next_query_time);
}

UpdateInfo* read_update_answer(const char* answer, std::int64_t* next_query_time) {
  UniqueJson json = parse_answer(CallKind::kQuery, answer);
  if (!json) return nullptr;

  const cJSON* next = cJSON_GetObjectItem(json.get(), "nextQueryTime");
  // nextQueryTime is stored before the status check, so it is set even when the answer fails. A
  // non-number sets 0, and a missing member leaves the caller's value.
  if (next != nullptr && next_query_time != nullptr) {
    *next_query_time = cJSON_IsNumber(next) ? clamp_number<std::int64_t>(next->valuedouble) : 0;
  }
  if (!status_is_success(json.get())) return nullptr;

  std::unique_ptr<UpdateInfo, CFree> info(
      static_cast<UpdateInfo*>(std::calloc(1, sizeof(UpdateInfo))));
  if (!info) return nullptr;
  const cJSON* data = cJSON_GetObjectItem(json.get(), "data");
  // A success answer without data yields a zero-filled record. Its packSize 0 is what the update
  // flow reads as nothing to install.
  if (data == nullptr) return info.release();

  UpdateInfo& u = *info;
  // An oversized packUrl or packMD5 rejects the whole answer before the later members are read.
  bool ok = copy_text_member(data, "packUrl", u.packUrl, true) &&
       copy_text_member(data, "packMD5", u.packMD5, true) &&
       copy_text_member(data, "romType", u.romType, false);
  if (!ok) return nullptr;
  u.packSize = integer_member(data, "packSize");
  ok = copy_text_member(data, "feature", u.feature, false) &&
       copy_text_member(data, "detailDesc", u.detailDesc, false) &&
       copy_text_member(data, "curVersion", u.curVersion, false) &&
       copy_text_member(data, "pubTime", u.pubTime, false) &&
       copy_text_member(data, "updatePrompt", u.updatePrompt, false);
  u.packType = integer_member(data, "packType");
  // The display fields never fail because must_fit is false for them, so only newVersion can
  // refuse the answer at this step.
  ok = ok && copy_text_member(data, "newVersion", u.newVersion, true);
  if (!ok) return nullptr;
  return info.release();
}

// These entry points use the process's cloud_settings(); the *_with forms take the settings
// explicitly.
char* register_device(const DeviceIdentity* identity) {
  return register_device_with(cloud_settings(), identity);
}

int sync_device(const char* guid, const DeviceIdentity* identity, const UpgradeFailure* failure) {
  return sync_device_with(cloud_settings(), guid, identity, failure);
}

UpdateInfo* get_update_info(const char* guid, const DeviceIdentity* identity,
                            std::int64_t* next_query_time) {
  return get_update_info_with(cloud_settings(), guid, identity, next_query_time);
}
