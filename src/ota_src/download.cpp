// Fetches a package over plain HTTP into a directory. download parses the URL and sends one GET.
// It reads the response head, if needed across several reads into one fixed buffer, and checks the
// status and Content-Length with parse_download_head. It then writes the body bytes already read,
// followed by every later read, until the server closes or a read fails. Failures before the
// connection opens just return; later failures end the process through end_process. asyn_download
// copies its arguments to the heap, runs download_runner on a thread and joins it. name_from_path
// and package_file_path derive the stored name the same way download does.
#define LOG_MODULE_PATH "ota_src/http_connect.cpp"

#include "ota_src/download.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/unique_fd.h"
#include "ota_src/http_connect.h"
#include "ota_src/text_buffer.h"
#include "ota_src/url.h"

namespace {

// Size of the first read of the answer and of every body read.
constexpr size_t kChunk = 1024;

struct UrlFree {
  void operator()(ParsedUrl* u) const { free_parsed_url(u); }
};
struct TextBufferFree {
  void operator()(TextBuffer* b) const { text_buffer_free(b); }
};
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using UniqueUrl = std::unique_ptr<ParsedUrl, UrlFree>;
using UniqueText = std::unique_ptr<char, FreeDeleter>;

// A download failure after the connection is open ends the agent. Logs are
// already flushed; _exit keeps the other threads' statics out of it.
[[noreturn]] void end_process() {
  std::fflush(nullptr);
  _exit(1);
}

// Refuses null, "", "." and "..", so the joined path never names dir itself or its parent.
bool usable_name(const char* name) {
  return name != nullptr && std::strcmp(name, "") != 0 && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

// dir + "/" + name, each appended as literal text.
std::unique_ptr<TextBuffer, TextBufferFree> join_path(const char* dir, const char* name) {
  // Gives null when allocation or any append fails, so a caller never gets a partial path.
  std::unique_ptr<TextBuffer, TextBufferFree> path(text_buffer_new(1025));
  if (!path) return path;
  const auto len = [](const char* s) { return static_cast<int32_t>(std::strlen(s)); };
  if (text_buffer_append(path.get(), dir, len(dir)) != 0 ||
      text_buffer_append(path.get(), "/", 1) != 0 ||
      text_buffer_append(path.get(), name, len(name)) != 0) {
    path.reset();
  }
  return path;
}

// Retries only on EINTR. 0 means the peer closed; a negative result covers errors, including the
// receive time limit running out.
ssize_t read_some(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = recv(fd, buf, n, 0);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. A send of 0 counts as
// failure, so the loop cannot spin.
bool send_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// Offset just past the blank line that ends the head, or 0 when it is not there.
size_t head_end(const char* buf, size_t len) {
  // "HTTP/1.1 200 OK\r\n\r\nab" matches at 15 and gives 19, the offset of 'a'. A real match gives
  // at least 4, so 0 can only mean not found.
  const void* p = memmem(buf, len, "\r\n\r\n", 4);
  return p == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(p) - buf) + 4;
}

}  // namespace

DownloadHead parse_download_head(const char* buf, size_t held) {
  // With no blank line, status and length stay 0.
  DownloadHead parsed{head_end(buf, held), 0, 0};
  if (parsed.body_at == 0) return parsed;
  // Status and length are looked up in the head only, never in body bytes.
  const std::string head(buf, parsed.body_at);
  // The version is read only to step past it to the status; "HTTP/1.1 404 Not Found" gives 404.
  float version = 0;
  const char* status_line = std::strstr(head.c_str(), "HTTP/");
  if (status_line == nullptr ||
      std::sscanf(status_line, "HTTP/%f %d", &version, &parsed.status) != 2) {
    parsed.status = 0;
  }
  const char* length_header = std::strstr(head.c_str(), "Content-Length");
  // The lookup is case-sensitive. A value that does not parse leaves length at 0, which download
  // treats as failure.
  if (length_header != nullptr) std::sscanf(length_header, "Content-Length: %lld", &parsed.length);
  return parsed;
}

char* name_from_path(const char* path) {
  std::unique_ptr<TextBuffer, TextBufferFree> name(text_buffer_new(1024));
  if (!name) return nullptr;
  // "/pkg/v2/app.bin" gives "pkgv2app.bin", and "/" gives "", which usable_name refuses.
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p != '/' && text_buffer_append(name.get(), p, 1) != 0) return nullptr;
  }
  return text_buffer_to_string(name.get());
}

char* package_file_path(const char* url, const char* dir) {
  UniqueUrl parsed(parse_url(url));
  if (!parsed) return nullptr;
  UniqueText name(name_from_path(parsed->path));
  if (!usable_name(name.get())) return nullptr;
  auto path = join_path(dir, name.get());
  return path ? text_buffer_to_string(path.get()) : nullptr;
}

void download(const char* url, const char* dir, int32_t idle_limit_ms) {
  UniqueUrl parsed(parse_url(url));
  if (!parsed) {
    LOG_DEBUG(" not a URL: %s\n", url);
    return;
  }
  LOG_PLAIN(" host %s path %s ", parsed->hostname, parsed->path);

  char request[1024];
  int request_len = std::snprintf(request, sizeof request,
                                  "GET %s HTTP/1.1\r\nHost: %s\r\nConection: Keep-Alive\r\n\r\n",
                                  parsed->path, parsed->hostname);
  // A result of sizeof request or more means snprintf truncated the request, so nothing is sent.
  if (request_len < 0 || static_cast<size_t>(request_len) >= sizeof request) {
    LOG_DEBUG(" request for %s longer than %zu bytes\n", url, sizeof request - 1);
    return;
  }

  UniqueFd sock(open_connection(parsed->hostname, parsed->port));
  if (sock.get() < 0) {
    LOG_DEBUG(" open socket failed \n");
    return;
  }
  // Sets both the receive and send limits; the default 30000 ms makes each read wait at most 30 s.
  set_socket_time_limits(sock.get(), idle_limit_ms);

  if (!send_all(sock.get(), request, static_cast<size_t>(request_len))) {
    LOG_DEBUG(" write failed:%d\n\n", errno);
    end_process();
  }

  // The first read takes at most kChunk bytes. The buffer's extra byte leaves room for the
  // terminator at held.
  char head[kMaxResponseHead + 1];
  ssize_t got = read_some(sock.get(), head, kChunk);
  if (got == 0) {
    LOG_DEBUG(" server closed:%d\n\n", errno);
    end_process();
  }
  if (got < 0) {
    LOG_DEBUG(" read failed:%d\n\n", errno);
    end_process();
  }
  size_t held = static_cast<size_t>(got);
  head[held] = '\0';
  LOG_DEBUG(" %s\n", head);

  // The head normally comes whole in the first read; when it does not, read on
  // (bounded) until its blank line so that only body bytes reach the file.
  size_t body_at = head_end(head, held);
  while (body_at == 0 && held < kMaxResponseHead) {
    got = read_some(sock.get(), head + held, kMaxResponseHead - held);
    if (got <= 0) break;
    // Searching from 3 bytes back catches a blank line split across reads. If held is 1022 and
    // ends in "\r\n\r", and the next read begins with "\n", the search from 1019 gives body_at
    // 1023.
    const size_t searched_from = held >= 3 ? held - 3 : 0;
    held += static_cast<size_t>(got);
    const size_t end = head_end(head + searched_from, held - searched_from);
    if (end != 0) body_at = searched_from + end;
  }

  const DownloadHead parsed_head = parse_download_head(head, held);
  // Content-Length only gates the download. The body is read until the server closes, not counted
  // against it.
  if (parsed_head.status != 200 || parsed_head.length == 0) {
    LOG_DEBUG(" http connect failed!\n\n");
    end_process();
  }

  // An existing directory also fails here, so the failure is only logged and the fopen below
  // decides.
  if (mkdir(dir, 0755) != 0) LOG_DEBUG("  make dir %s  failed\n", dir);

  UniqueText name(name_from_path(parsed->path));
  LOG_DEBUG(" name from path string : %s \n", name ? name.get() : "");
  auto path = join_path(dir, name ? name.get() : "");
  const char* file_path = path ? path->data : dir;
  UniqueFile file;
  if (!usable_name(name.get()) || !path) {
    // With no usable name, nothing is opened; EISDIR gives the log below a reason.
    errno = EISDIR;
  } else {
    file.reset(std::fopen(file_path, "wbe"));
  }
  if (!file) {
    LOG_DEBUG(" File:%s Can not open:%d\n\n", file_path, errno);
    end_process();
  }

  bool write_ok = true;
  // These are body bytes that came with the head; with held 1024 and body_at 300, 724 bytes are
  // written first.
  const size_t first_body = held - body_at;
  if (first_body > 0 && std::fwrite(head + body_at, 1, first_body, file.get()) != first_body) {
    LOG_DEBUG(" File: %s write failed.\n\n", file_path);
    write_ok = false;
  }
  char chunk[kChunk];
  while (write_ok) {
    got = read_some(sock.get(), chunk, sizeof chunk);
    // 0 is the normal end when the server closes. An error or the idle limit ends the loop too,
    // and the file keeps what arrived.
    if (got == 0) break;
    if (got < 0) {
      LOG_DEBUG(" Recieve data from server [%s] failed!\n\n", parsed->hostname);
      break;
    }
    if (std::fwrite(chunk, 1, static_cast<size_t>(got), file.get()) != static_cast<size_t>(got)) {
      LOG_DEBUG(" File: %s write failed.\n\n", file_path);
      write_ok = false;
      break;
    }
    std::memset(chunk, 0, sizeof chunk);
  }
  // release hands the handle to fclose so UniqueFile does not close it again. A close error is
  // logged only if no write error was logged already.
  if (std::fclose(file.release()) != 0 && write_ok) {
    LOG_DEBUG(" File: %s write failed.\n\n", file_path);
  }
  LOG_DEBUG(" \ndownload %s file finish.\n\n", file_path);
}

// Frees the heap copies made by asyn_download once download returns; download may end the process
// instead.
void* download_runner(void* arg) {
  auto* args = static_cast<DownloadArgs*>(arg);
  LOG_DEBUG("  url string : %s dir %s \n", args->url, args->dir);
  download(args->url, args->dir);
  std::free(args->url);
  std::free(args->dir);
  std::free(args);
  return nullptr;
}

void asyn_download(const char* url, const char* dir) {
  LOG_DEBUG("  asyn download url : %s   dir %s \n", url, dir);
  // Any failed copy or thread start frees all three allocations; a failed malloc returns without
  // downloading.
  auto* args = static_cast<DownloadArgs*>(std::malloc(sizeof(DownloadArgs)));
  if (args == nullptr) return;
  args->url = strdup(url);
  args->dir = strdup(dir);
  pthread_t thread;
  if (args->url == nullptr || args->dir == nullptr ||
      pthread_create(&thread, nullptr, download_runner, args) != 0) {
    std::free(args->url);
    std::free(args->dir);
    std::free(args);
    return;
  }
  // Joining makes the call wait until the download thread ends.
  pthread_join(thread, nullptr);
}
