// execute_request reading any answer: a loopback server thread takes the request
// and sends the input as the whole answer, then closes. The body returned must be
// a terminated text no longer than the declared length allows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "ota_src/http_connect.h"

namespace {

constexpr char kRequest[] = "GET /fuzz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
// Short limits: an answer that stops early must not stall the run.
constexpr NetLimits kLimits = {2000, 2000, 2000};

int listener() {
  static const int fd = [] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(s, 4) != 0) {
      std::perror("loopback listener");
      std::abort();
    }
    return s;
  }();
  return fd;
}

std::string listener_port() {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(listener(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) std::abort();
  return std::to_string(ntohs(addr.sin_port));
}

// One connection: read the whole request, send the answer, close the sending
// side, then wait for the client to hang up so no reset cuts the answer short.
void serve_once(const std::uint8_t* answer, std::size_t size) {
  pollfd lfd{listener(), POLLIN, 0};
  if (poll(&lfd, 1, 5000) <= 0) return;
  UniqueFd conn(accept4(listener(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn.valid()) return;
  std::string got;
  char buf[256];
  while (got.size() < sizeof kRequest - 1) {
    pollfd pfd{conn.get(), POLLIN, 0};
    if (poll(&pfd, 1, 2000) <= 0) return;
    ssize_t n = recv(conn.get(), buf, sizeof buf, 0);
    if (n <= 0) return;
    got.append(buf, static_cast<std::size_t>(n));
  }
  FUZZ_CHECK(got == kRequest);
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(conn.get(), answer + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the client has stopped reading
    sent += static_cast<std::size_t>(n);
  }
  shutdown(conn.get(), SHUT_WR);
  for (;;) {
    pollfd pfd{conn.get(), POLLIN, 0};
    if (poll(&pfd, 1, 2000) <= 0) return;
    if (recv(conn.get(), buf, sizeof buf, 0) <= 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string port = listener_port();
  std::thread server(serve_once, data, size);
  char* body = execute_request("127.0.0.1", port.c_str(), kRequest, kLimits);
  server.join();
  if (body == nullptr) return 0;
  // The body is declared by a Content-Length within the answer's first kilobyte,
  // so it is never longer than kMaxBodyBytes and never longer than what was sent
  // (short reads leave zeros, which end the text early).
  const std::size_t len = std::strlen(body);
  FUZZ_CHECK(len <= static_cast<std::size_t>(kMaxBodyBytes));
  FUZZ_CHECK(len <= size);
  FUZZ_CHECK(memmem(data, size, "Content-Length: ", 16) != nullptr);
  std::free(body);
  return 0;
}
