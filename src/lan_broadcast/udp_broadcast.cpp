// The two threads of a service: the sender that broadcasts the connection
// result every 2 seconds, and the listener that waits for the acknowledgement.
#include <arpa/inet.h>
#include <json.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "lan_broadcast/udp_internal.h"
#include "lan_broadcast/udp_service.h"

namespace {

struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// Hands child to parent; on failure the child is still ours and released.
bool adopt(json_object* parent, const char* key, JsonPtr child) {
  if (!child || json_object_object_add(parent, key, child.get()) != 0) return false;
  child.release();
  return true;
}

bool add_text(json_object* parent, const char* key, const char* value) {
  return adopt(parent, key, JsonPtr(json_object_new_string(value)));
}

}  // namespace

std::string broadcast_message_text() {
  JsonPtr msg(json_object_new_object());
  JsonPtr header(json_object_new_object());
  JsonPtr body(json_object_new_object());
  if (!msg || !header || !body) return {};
  json_object* h = header.get();
  json_object* b = body.get();
  if (!adopt(msg.get(), "header", std::move(header)) ||
      !adopt(msg.get(), "body", std::move(body)) ||
      !add_text(h, "msg_id", "365888") || !add_text(h, "action", "put") ||
      !add_text(h, "dev_id", "FF0BDEFF") || !add_text(b, "wifi_connect_result", "0") ||
      !add_text(b, "result_msg", "0")) {
    return {};
  }
  const char* text = json_object_get_string(msg.get());
  return text != nullptr ? std::string(text) : std::string();
}

// Ends only by cancellation, in sendto or sleep. The message copy is a local
// std::string: glibc's cancellation unwinds the stack, so its destructor runs.
void* thread_send_broadcast(void*) {
  struct sockaddr_in dest {};
  dest.sin_family = AF_INET;
  dest.sin_addr.s_addr = inet_addr("255.255.255.255");
  dest.sin_port = htons(static_cast<std::uint16_t>(kUdpBroadcastPort));

  const std::string text = broadcast_message_text();
  if (text.empty()) return nullptr;
  UDP_LOG("ready to send %s len =%d\n", text.c_str(), static_cast<int>(text.size()));

  for (;;) {
    bool paused = false;
    for (UdpServiceEntry& e : udp_service_table) {
      if (e.in_use == 0) continue;
      const UdpService* s = e.server;
      if (s == nullptr) continue;
      if (sendto(s->sockfd, text.data(), text.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const struct sockaddr*>(&dest), sizeof dest) < 0) {
        char buf[64];
        UDP_LOG("sendto error: %s", udp_error_text(errno, buf, sizeof buf));
      }
      sleep(2);
      UDP_LOG("sendto...!!!");
      paused = true;
    }
    // Nothing to send through: wait a period instead of spinning over the table.
    if (!paused) sleep(2);
  }
}

void* thread_recv_broadcast(void* arg) {
  auto* s = static_cast<UdpService*>(arg);
  UDP_LOG("thread_recv_audio running......");
  socklen_t len = sizeof(struct sockaddr_in);
  // One spare byte: a datagram that fills the 1024 bytes stays terminated.
  char buf[kUdpRecvSize + 1];
  for (;;) {
    std::memset(buf, 0, sizeof buf);
    ssize_t n = recvfrom(s->sockfd, buf, kUdpRecvSize, 0,
                         reinterpret_cast<struct sockaddr*>(&s->endpoint), &len);
    if (n < 0) {
      UDP_LOG("recv error %d\n", static_cast<int>(n));
      break;
    }
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &s->endpoint.sin_addr, ip, sizeof ip);
    UDP_LOG("recv ip:%s  buff:%s\n", ip, buf);
    if (check_result_json(buf) == 0) {
      UDP_LOG("ret_json = 0");
      break;
    }
    sleep(1);
  }
  s->running = 0;
  UDP_LOG("thread_recv exit!!!");
  return nullptr;
}

int check_result_json(const char* text) {
  if (text == nullptr) return -1;
  JsonPtr doc(json_tokener_parse(text));
  if (!doc) return -1;
  json_object* header = nullptr;
  json_object* body = nullptr;
  if (!json_object_object_get_ex(doc.get(), "header", &header) || header == nullptr) return -1;
  if (!json_object_object_get_ex(doc.get(), "body", &body) || body == nullptr) return -1;
  // A body that is not an object has no members: the lookup fails.
  json_object* code = nullptr;
  if (!json_object_object_get_ex(body, "result_code", &code) || code == nullptr) return -1;
  const char* code_text = json_object_get_string(code);
  return code_text != nullptr && std::strcmp(code_text, "0") == 0 ? 0 : -1;
}
