// phone-provision HOST SSID PASSWORD [TYPE]
//
// Does what the phone application does once it has joined the device's access
// point: sends one JSON request with the credentials of a Wi-Fi network to TCP
// port 3308 and waits for the device's reply, which ends when the device closes
// the connection. Prints the reply. Exit status: 0 on the success reply,
// 1 usage, 2 connection error, 3 no reply in time, 4 refused (closed without a
// reply, or a reply that is not the success reply).
//
// TYPE defaults to "none" for an empty password and "wpa2" otherwise. The time
// limit for the whole exchange is 10 s, or PHONE_PROVISION_TIMEOUT seconds.
#include <json-c/json.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Passed to getaddrinfo as a service string, and used in error messages.
constexpr const char kPort[] = "3308";
// The size of the device's single receive; main rejects any longer request before connecting.
constexpr std::size_t kDeviceReceiveSize = 1024;

enum Exit { kOk = 0, kUsage = 1, kConnectError = 2, kTimeout = 3, kRefused = 4 };

struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

struct AddrFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Produces compact JSON with header.msg_id "1", header.action "put", and body type, ssid and
// password. The result is copied into a std::string before request releases the tree.
std::string build_request(const char* ssid, const char* password, const char* type) {
  JsonPtr request(json_object_new_object());
  json_object* header = json_object_new_object();
  json_object* body = json_object_new_object();
  json_object_object_add(request.get(), "header", header);
  json_object_object_add(request.get(), "body", body);
  json_object_object_add(header, "msg_id", json_object_new_string("1"));
  json_object_object_add(header, "action", json_object_new_string("put"));
  json_object_object_add(body, "type", json_object_new_string(type));
  json_object_object_add(body, "ssid", json_object_new_string(ssid));
  json_object_object_add(body, "password", json_object_new_string(password));
  return json_object_to_json_string_ext(request.get(), JSON_C_TO_STRING_PLAIN);
}

// A reply counts as success only if it parses as JSON and has body.result_code whose text form is
// "0". Unparsable text, missing keys and any other code all give false.
bool is_success_reply(const std::string& reply) {
  JsonPtr doc(json_tokener_parse(reply.c_str()));
  json_object* body = nullptr;
  json_object* code = nullptr;
  if (!doc || !json_object_object_get_ex(doc.get(), "body", &body) ||
      !json_object_object_get_ex(body, "result_code", &code) || code == nullptr) {
    return false;
  }
  return std::strcmp(json_object_get_string(code), "0") == 0;
}

// Tries each address getaddrinfo returns, in order, with a non-blocking socket so that each
// connect can be bounded by timeout_ms. Returns the first connected descriptor, still
// non-blocking, or -1 after printing the last error.
int connect_to(const char* host, int timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  int rc = getaddrinfo(host, kPort, &hints, &raw);
  if (rc != 0) {
    std::fprintf(stderr, "phone-provision: %s: %s\n", host, gai_strerror(rc));
    return -1;
  }
  std::unique_ptr<addrinfo, AddrFree> list(raw);
  int last_errno = 0;
  for (addrinfo* a = list.get(); a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
    // EINPROGRESS means the connect is still under way; the attempt succeeds once the socket
    // becomes writable and SO_ERROR reads 0.
    if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (poll(&p, 1, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
          err == 0) {
        return fd;
      }
      // A poll that times out leaves err at 0, so ETIMEDOUT is reported instead. Each address gets
      // the full timeout_ms.
      last_errno = err != 0 ? err : ETIMEDOUT;
    } else {
      last_errno = errno;
    }
    close(fd);
  }
  std::fprintf(stderr, "phone-provision: cannot connect to %s port %s: %s\n", host, kPort,
               std::strerror(last_errno));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: phone-provision HOST SSID PASSWORD [TYPE]\n");
    return kUsage;
  }
  const char* host = argv[1];
  const char* ssid = argv[2];
  const char* password = argv[3];
  // With PASSWORD given as "" and no TYPE, the type sent is "none"; any non-empty password gives
  // "wpa2".
  const char* type = argc == 5 ? argv[4] : (password[0] == '\0' ? "none" : "wpa2");
  int timeout_s = 10;
  if (const char* t = std::getenv("PHONE_PROVISION_TIMEOUT")) timeout_s = std::atoi(t);
  // atoi returns 0 for text that is not a number, so a bad or non-positive value falls back to 10
  // s.
  if (timeout_s <= 0) timeout_s = 10;

  const std::string request = build_request(ssid, password, type);
  // The device reads the request with one receive of at most 1024 bytes.
  if (request.size() > kDeviceReceiveSize) {
    std::fprintf(stderr, "phone-provision: request of %zu bytes exceeds the device's %zu\n",
                 request.size(), kDeviceReceiveSize);
    return kUsage;
  }

  using Clock = std::chrono::steady_clock;
  // One deadline covers the connect and the wait for the reply. remaining_ms clamps at 0, so an
  // expired deadline makes poll return at once instead of waiting with a negative, unbounded
  // timeout.
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  };

  int fd = connect_to(host, remaining_ms());
  if (fd < 0) return kConnectError;
  // A short send counts as a failure, because the request is never resent in pieces.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    std::fprintf(stderr, "phone-provision: send failed: %s\n", std::strerror(errno));
    close(fd);
    return kConnectError;
  }

  std::string reply;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, remaining_ms());
    // On timeout, any partial reply received so far is printed before the program exits with
    // kTimeout.
    if (ready == 0) {
      close(fd);
      if (!reply.empty()) std::printf("%s\n", reply.c_str());
      std::fprintf(stderr, "phone-provision: no complete reply within %d s (request refused?)\n",
                   timeout_s);
      return kTimeout;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "phone-provision: poll: %s\n", std::strerror(errno));
      close(fd);
      return kConnectError;
    }
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      // EAGAIN can occur because connect_to leaves the socket non-blocking; the loop polls again.
      if (errno == EINTR || errno == EAGAIN) continue;
      std::fprintf(stderr, "phone-provision: receive failed: %s\n", std::strerror(errno));
      close(fd);
      return kConnectError;
    }
    // A zero-byte receive means the device closed the connection, which marks the end of the
    // reply.
    if (n == 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  // A close with no bytes at all is reported as a refusal, distinct from a timeout.
  if (reply.empty()) {
    std::fprintf(stderr, "phone-provision: the device closed the connection without a reply\n");
    return kRefused;
  }
  std::printf("%s\n", reply.c_str());
  if (!is_success_reply(reply)) {
    std::fprintf(stderr, "phone-provision: the device did not report success\n");
    return kRefused;
  }
  return kOk;
}
