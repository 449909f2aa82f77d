// The package downloader: one HTTP GET on a fresh connection, the body streamed
// into a file of the target directory until the server closes the connection.
#pragma once

#include <cstddef>
#include <cstdint>

// What the download thread is handed; it releases both texts and the record.
struct DownloadArgs {
  char* url;
  char* dir;
};

// A server that sends nothing for this long while the body is expected ends the
// download as a failed read does: the file keeps what arrived.
inline constexpr int32_t kDownloadIdleLimitMs = 30000;
// The response head may arrive over several reads but never exceeds this.
inline constexpr int32_t kMaxResponseHead = 8192;

// Downloads on a thread of its own and returns when that thread has ended.
void asyn_download(const char* url, const char* dir);
// Thread body: arg is a malloc'd DownloadArgs.
void* download_runner(void* arg);
// Stores the body of url's answer as dir/<name_from_path(path)>. Ends the process
// with status 1 when the request cannot be sent, the head does not arrive, the
// status is not 200 or Content-Length is missing or 0, or the file cannot be made.
void download(const char* url, const char* dir, int32_t idle_limit_ms = kDownloadIdleLimitMs);

// What the head of a package answer says: where the body begins (just past the
// blank line that ends the head; 0 when the bytes hold no blank line), the status
// code (0 without a status line) and the Content-Length (0 when absent). Only bytes
// before the body are looked at; buf need not be terminated.
struct DownloadHead {
  std::size_t body_at;
  int status;
  long long length;
};
DownloadHead parse_download_head(const char* buf, std::size_t held);

// The URL path with every '/' removed: a malloc'd text (release with free()), or
// null when memory runs out.
char* name_from_path(const char* path);
// The file the download of url stores in dir, as a malloc'd text, or null when the
// URL does not parse or its name is unusable (empty, "." or "..").
char* package_file_path(const char* url, const char* dir);
