#include "ota_src/http_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/unique_fd.h"

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* ai) const {
    if (ai) freeaddrinfo(ai);
  }
};
using UniqueAddrInfo = std::unique_ptr<addrinfo, AddrInfoFree>;

// The header block's working area: at most kHeadArea - 1 bytes of the answer.
constexpr int kHeadArea = 1024;
constexpr const char kLengthHeader[] = "Content-Length: ";

// getaddrinfo cannot be interrupted, so it runs on a helper thread that the
// caller waits for with a time limit. A caller that gives up leaves the job to
// the helper, which then releases the result itself.
struct ResolveJob {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  addrinfo* result = nullptr;
  std::string host;
  std::string port;
  bool has_port = false;
};

void run_resolve(const std::shared_ptr<ResolveJob>& job) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  int rc = getaddrinfo(job->host.c_str(), job->has_port ? job->port.c_str() : nullptr, &hints,
                       &result);
  std::lock_guard<std::mutex> lock(job->mutex);
  if (job->abandoned) {
    if (rc == 0) freeaddrinfo(result);
    return;
  }
  job->rc = rc;
  job->result = rc == 0 ? result : nullptr;
  job->done = true;
  job->done_cv.notify_one();
}

// 0 and the list, a resolver error code, or EAI_AGAIN with *timed_out set.
int resolve_within(const char* host, const char* port, int limit_ms, UniqueAddrInfo* out,
                   bool* timed_out) {
  *timed_out = false;
  auto job = std::make_shared<ResolveJob>();
  job->host = host;
  job->has_port = port != nullptr;
  if (port) job->port = port;
  try {
    std::thread(run_resolve, job).detach();
  } catch (const std::system_error&) {
    run_resolve(job);  // no thread to spare: resolve here, without a limit
  }
  std::unique_lock<std::mutex> lock(job->mutex);
  if (!job->done_cv.wait_for(lock, std::chrono::milliseconds(limit_ms),
                             [&] { return job->done; })) {
    job->abandoned = true;
    *timed_out = true;
    return EAI_AGAIN;
  }
  out->reset(job->result);
  job->result = nullptr;
  return job->rc;
}

// Connects a non-blocking socket within the limit, then makes it blocking again.
bool connect_within(int fd, const sockaddr* addr, socklen_t len, int limit_ms) {
  if (connect(fd, addr, len) == 0) return fcntl(fd, F_SETFL, 0) == 0;
  if (errno != EINPROGRESS) return false;
  pollfd pfd{fd, POLLOUT, 0};
  int n;
  do {
    n = poll(&pfd, 1, limit_ms);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  int err = 0;
  socklen_t err_len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) return false;
  return fcntl(fd, F_SETFL, 0) == 0;
}

// Reads the header block one byte per receive so that no body byte is taken.
// Returns the bytes read; *complete tells whether four CR/LF bytes in a row
// ended it within the working area.
int read_head(int fd, char (&head)[kHeadArea], bool* complete) {
  int used = 0;
  int crlf_run = 0;
  *complete = false;
  while (used < kHeadArea - 1) {
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) break;
    head[used++] = c;
    crlf_run = (c == '\r' || c == '\n') ? crlf_run + 1 : 0;
    if (crlf_run == 4) {
      *complete = true;
      break;
    }
  }
  head[used] = '\0';
  return used;
}

// The declared length after "Content-Length: " (0 when no number follows), or
// -1 when it is negative or beyond kMaxBodyBytes.
int32_t declared_length(const char* value) {
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(value, &end, 10);
  if (end == value) return 0;
  if (errno == ERANGE || n < 0 || n > kMaxBodyBytes) return -1;
  return static_cast<int32_t>(n);
}

}  // namespace

void set_socket_time_limits(int fd, int limit_ms) {
  timeval tv{};
  tv.tv_sec = limit_ms / 1000;
  tv.tv_usec = (limit_ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int open_connection(const char* host, const char* port, const NetLimits& limits) {
  if (host == nullptr) return -1;
  UniqueAddrInfo result;
  bool timed_out = false;
  int rc = resolve_within(host, port, limits.resolve_ms, &result, &timed_out);
  if (rc != 0) {
    LOG_DEBUG(" Could not resolve host: %s\n\n",
              timed_out ? "name resolution timed out" : gai_strerror(rc));
    return -1;
  }
  const addrinfo* ai = result.get();
  int raw = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                   ai->ai_protocol);
  UniqueFd fd(raw);
  if (raw <= 0) return -1;
  if (!connect_within(fd.get(), ai->ai_addr, ai->ai_addrlen, limits.connect_ms)) return -1;
  return fd.release();
}

int open_connection(const char* host, const char* port) {
  return open_connection(host, port, kNetLimits);
}

char* execute_request(const char* host, const char* port, const char* request,
                      const NetLimits& limits) {
  UniqueFd fd(open_connection(host, port, limits));
  if (fd.get() <= 0) {
    LOG_PLAIN(" execute request open socket error ");
    return nullptr;
  }
  set_socket_time_limits(fd.get(), limits.io_ms);

  const size_t total = std::strlen(request);
  size_t sent = 0;
  while (sent < total) {
    ssize_t n = send(fd.get(), request + sent, total - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      LOG_PLAIN("send error!%s\n", std::strerror(n < 0 ? errno : EPIPE));
      return nullptr;
    }
    sent += static_cast<size_t>(n);
    LOG_PLAIN("%d bytes send OK!\n\n", static_cast<int>(sent));
  }

  char head[kHeadArea];
  bool complete = false;
  int head_len = read_head(fd.get(), head, &complete);
  LOG_PLAIN("--------buffer:%s\n", head);
  if (!complete && head_len == kHeadArea - 1) {
    LOG_PLAIN("response header block longer than %d bytes\n", kHeadArea - 1);
    return nullptr;
  }

  const char* length_header = std::strstr(head, kLengthHeader);
  if (length_header == nullptr) return nullptr;
  int32_t length = declared_length(length_header + sizeof kLengthHeader - 1);
  if (length < 0) {
    LOG_PLAIN("response Content-Length out of range (0 to %d)\n", kMaxBodyBytes);
    return nullptr;
  }

  // calloc: whatever a short read leaves unfilled holds zeros.
  auto* body = static_cast<char*>(std::calloc(static_cast<size_t>(length) + 1, 1));
  if (body == nullptr) {
    LOG_PLAIN("response body of %d bytes: out of memory\n", length);
    return nullptr;
  }
  int32_t got = 0;
  while (got < length) {
    ssize_t n = recv(fd.get(), body + got, static_cast<size_t>(length - got), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      LOG_PLAIN("recv end!");
      LOG_PLAIN("recv content size (%d != %d)\n", got, length);
      break;
    }
    got += static_cast<int32_t>(n);
  }
  body[length] = '\0';
  LOG_TRACE("----content=%s\n", body);
  return body;
}

char* execute_request(const char* host, const char* port, const char* request) {
  return execute_request(host, port, request, kNetLimits);
}
