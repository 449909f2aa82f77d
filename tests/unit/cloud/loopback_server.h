// A one-thread HTTP-ish server on 127.0.0.1 that answers each connection, in
// turn, with scripted bytes and keeps what each connection sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../common/loopback_listener.h"
#include "common/unique_fd.h"

struct ScriptedAnswer {
  std::string bytes;
  // After the bytes, wait for the client to give up instead of closing.
  bool silent = false;
};

class LoopbackServer {
 public:
  explicit LoopbackServer(std::vector<ScriptedAnswer> answers) : answers_(std::move(answers)) {
    std::uint16_t port = 0;
    listener_ = listen_on_loopback(8, &port);
    if (!listener_.valid()) std::abort();
    port_ = std::to_string(port);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackServer() { join(); }

  const std::string& port() const { return port_; }

  // What each served connection sent; call after the client is done.
  const std::vector<std::string>& requests() {
    join();
    return requests_;
  }

 private:
  static constexpr int kWaitMs = 5000;

  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // Reads a request: the head, then Content-Length body bytes and their CR LF.
  static std::string read_request(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
      size_t head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t want = head_end + 4;
        size_t at = got.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) {
          want += std::strtoul(got.c_str() + at + 16, nullptr, 10) + 2;
        }
        if (got.size() >= want) return got;
      }
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, kWaitMs) <= 0) return got;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

  void run() {
    for (const ScriptedAnswer& answer : answers_) {
      pollfd pfd{listener_.get(), POLLIN, 0};
      if (poll(&pfd, 1, kWaitMs) <= 0) return;
      UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) return;
      requests_.push_back(read_request(conn.get()));
      (void)send(conn.get(), answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
      if (answer.silent) {
        char c;
        pollfd wait{conn.get(), POLLIN, 0};
        if (poll(&wait, 1, kWaitMs) > 0) (void)recv(conn.get(), &c, 1, 0);
      }
    }
  }

  UniqueFd listener_;
  std::string port_;
  std::vector<ScriptedAnswer> answers_;
  std::vector<std::string> requests_;
  std::thread thread_;
};
