// Tester's side of the LAN broadcast service: listens on UDP port 3309, prints
// every broadcast it hears and answers the sender's port 3310 with an
// acknowledgement ("result_code" "0"), or with --wrong a refusal ("1") that
// keeps the service broadcasting. --once exits after the first answer.
#include <arpa/inet.h>
#include <json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace {

// Broadcasts arrive on this port; each reply goes to the sender's address with the port replaced
// by kAnswerPort.
constexpr std::uint16_t kListenPort = 3309;
constexpr std::uint16_t kAnswerPort = 3310;

struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// Builds a compact JSON object with header.action "ack" and body.result_code "0", or "1" when
// wrong. It returns an empty string if an object cannot be created, and main treats that as fatal.
std::string answer_text(bool wrong) {
  JsonPtr msg(json_object_new_object());
  if (!msg) return {};
  json_object* header = json_object_new_object();
  json_object_object_add(msg.get(), "header", header);
  json_object* body = json_object_new_object();
  json_object_object_add(msg.get(), "body", body);
  if (header == nullptr || body == nullptr) return {};
  json_object_object_add(header, "action", json_object_new_string("ack"));
  json_object_object_add(body, "result_code", json_object_new_string(wrong ? "1" : "0"));
  const char* text = json_object_to_json_string_ext(msg.get(), JSON_C_TO_STRING_PLAIN);
  // The text belongs to msg, so it is copied into the returned string before msg is released on
  // return.
  return text != nullptr ? text : "";
}

// Returns status so that main can return it directly; --help output goes to stdout and errors go
// to stderr.
int usage(const char* argv0, int status) {
  std::fprintf(status == 0 ? stdout : stderr,
               "usage: %s [--wrong] [--once]\n"
               "Listens on UDP port %u, prints each broadcast and answers the sender's port %u\n"
               "with an acknowledgement (--wrong: a refusal). --once: exit after one answer.\n",
               argv0, kListenPort, kAnswerPort);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  bool wrong = false;
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--wrong") == 0) {
      wrong = true;
    } else if (std::strcmp(argv[i], "--once") == 0) {
      once = true;
    } else if (std::strcmp(argv[i], "--help") == 0) {
      return usage(argv[0], 0);
    } else {
      return usage(argv[0], 2);
    }
  }
  // Line buffering makes each "heard" and "answered" line appear at once, even when stdout is a
  // pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // The answer is built once, before the socket is opened, and every reply sends the same bytes.
  const std::string answer = answer_text(wrong);
  if (answer.empty()) {
    std::fprintf(stderr, "lan-ack: cannot build the answer\n");
    return 1;
  }
  UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) {
    std::perror("lan-ack: socket");
    return 1;
  }
  int on = 1;
  // Set before bind, because it only affects the bind that follows; its return value is ignored.
  setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in local {};
  local.sin_family = AF_INET;
  // Binding to every local address lets datagrams sent to the broadcast address reach this socket.
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(kListenPort);
  if (bind(sock.get(), reinterpret_cast<const struct sockaddr*>(&local), sizeof local) < 0) {
    std::perror("lan-ack: bind to port 3309");
    return 1;
  }
  std::printf("lan-ack: listening on UDP port %u, answering %s\n", kListenPort, answer.c_str());

  // 65536 bytes can hold any UDP payload, so no datagram is cut short.
  std::vector<char> buf(65536);
  for (;;) {
    struct sockaddr_in from {};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(sock.get(), buf.data(), buf.size(), 0,
                         reinterpret_cast<struct sockaddr*>(&from), &len);
    if (n < 0) {
      // A signal that interrupts the wait is not an error; any other failure ends the program with
      // status 1.
      if (errno == EINTR) continue;
      std::perror("lan-ack: recvfrom");
      return 1;
    }
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    // %.*s prints exactly n bytes, because the datagram is not zero-terminated.
    std::printf("heard %s:%u (%zd bytes): %.*s\n", ip, ntohs(from.sin_port), n,
                static_cast<int>(n), buf.data());
    // The reply reuses the sender's address but goes to the fixed port 3310, not to the source
    // port the broadcast came from.
    struct sockaddr_in to = from;
    to.sin_port = htons(kAnswerPort);
    if (sendto(sock.get(), answer.data(), answer.size(), MSG_NOSIGNAL,
               reinterpret_cast<const struct sockaddr*>(&to), sizeof to) < 0) {
      std::perror("lan-ack: sendto");
      // A failed send is reported and listening continues, so --once exits only after an answer
      // has actually been sent.
      continue;
    }
    std::printf("answered %s:%u\n", ip, kAnswerPort);
    if (once) return 0;
  }
}
