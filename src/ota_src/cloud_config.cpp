/*
 * Reads a key=value settings file into a fixed-size record and keeps the result for the whole
 * process. read_cloud_settings goes through the file one getline at a time. Each line is cut at
 * its comment and trimmed, and the two known keys are copied into their char arrays. An oversized
 * value or a missing key zeroes the whole record and returns -1. cloud_settings does that read
 * once, in a function-local static initialiser, and returns the record only if the read succeeded.
 */
#include "ota_src/cloud_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/unique_fd.h"

namespace {

// A text of blanks alone gives an empty string; "  a b \r\n" gives "a b".
std::string trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

std::string strip_comment(const std::string& line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '#') continue;
    if (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t') return line.substr(0, i);
  }
  return line;
}

// getline's buffer, released on every way out.
struct LineBuffer {
  char* data = nullptr;
  size_t size = 0;
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { std::free(data); }
};

// Copies the value with its terminator only when it fits. For the 256-byte api_base_url, 255
// characters fit and 256 are refused; a refused value leaves the field as it was.
template <size_t N>
bool store(const std::string& value, char (&field)[N]) {
  if (value.size() >= N) return false;
  std::memcpy(field, value.c_str(), value.size() + 1);
  return true;
}

}  // namespace

int read_cloud_settings(const char* path, CloudSettings* out) {
  *out = CloudSettings{};
  UniqueFile file(std::fopen(path, "re"));
  if (!file) {
    LOG_PLAIN("cloud settings: cannot read %s (%s); cloud calls are off\n", path,
              std::strerror(errno));
    return -1;
  }
  // A key that appears again overwrites the earlier value. A later "api_base_url=" with nothing
  // after it stores "" and clears have_url, so the read fails.
  bool have_url = false;
  bool have_secret = false;
  LineBuffer buf;
  ssize_t got;
  // getline's -1 covers both end of file and a read error; either one simply ends the loop.
  while ((got = getline(&buf.data, &buf.size, file.get())) >= 0) {
    // A line's text ends at its first zero byte; the line itself still ends at
    // its newline.
    const std::string line(buf.data, strnlen(buf.data, static_cast<size_t>(got)));
    std::string text = trim(strip_comment(line));
    size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(text.substr(0, eq));
    std::string value = trim(text.substr(eq + 1));
    if (key == "api_base_url") {
      // Zeroing the record on an oversized value means the caller never gets a secret taken from
      // an earlier line.
      if (!store(value, out->api_base_url)) {
        LOG_PLAIN("cloud settings: api_base_url in %s is longer than %zu characters; "
                  "cloud calls are off\n",
                  path, sizeof out->api_base_url - 1);
        *out = CloudSettings{};
        return -1;
      }
      have_url = !value.empty();
    } else if (key == "signing_secret") {
      if (!store(value, out->signing_secret)) {
        LOG_PLAIN("cloud settings: signing_secret in %s is longer than %zu characters; "
                  "cloud calls are off\n",
                  path, sizeof out->signing_secret - 1);
        *out = CloudSettings{};
        return -1;
      }
      have_secret = !value.empty();
    }
  }
  if (!have_url || !have_secret) {
    LOG_PLAIN("cloud settings: %s has no %s; cloud calls are off\n", path,
              !have_url ? "api_base_url" : "signing_secret");
    *out = CloudSettings{};
    return -1;
  }
  return 0;
}

const CloudSettings* cloud_settings() {
  static CloudSettings settings;
  // The static initialiser runs once, at the first call, so the file is read and any failure is
  // logged only that one time. Every later call returns the same pointer or null.
  static const bool usable = read_cloud_settings(kCloudConfigPath, &settings) == 0;
  return usable ? &settings : nullptr;
}
