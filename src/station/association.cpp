// One association attempt: configuration file, credentials stored, wpa_supplicant
// restarted, its state polled.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "agent/command_runner.h"
#include "agent/device_scripts.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "station/station.h"

namespace {

// The cut keeps the text after '=' on the wpa_state line, e.g. "COMPLETED".
constexpr char kWpaStateCommand[] =
    "wpa_cli -i wlan0 status | grep 'wpa_state' | cut -d '=' -f 2";
// Both daemons are stopped so the new supplicant reads the new file and no stale DHCP client keeps
// running.
constexpr char kStopDaemonsCommand[] = "killall -q udhcpc wpa_supplicant";
constexpr char kClearAddressCommand[] = "ifconfig wlan0 0.0.0.0";
constexpr char kStartSupplicantFormat[] = "wpa_supplicant -i%s -Dnl80211 -c %s -B";

constexpr char kWpaConfHeader[] =
    "ctrl_interface=/var/run/wpa_supplicant\n"
    "ctrl_interface_group=wheel\n"
    "update_config=1\n"
    "eapol_version=1\n"
    "fast_reauth=1\n";

constexpr std::size_t kStateSize = 128;
constexpr std::size_t kWpaConfSize = 1024;

// A null value holds no line break, so it passes.
bool has_line_break(const char* s) {
  return s != nullptr && std::strpbrk(s, "\r\n") != nullptr;
}

// Inside ssid="..." these would make the value ambiguous to a reader of the file.
bool needs_hex_ssid(const char* ssid) {
  // Below 0x20 are the control characters; 0x7f is DEL.
  for (const char* p = ssid; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return true;
  }
  return false;
}

// Appends to out at *used; false when it does not fit.
bool append(char* out, std::size_t size, std::size_t* used, const char* text) {
  std::size_t n = std::strlen(text);
  // ">=" keeps room for the terminator: with size 10 and used 5, a 5-byte text is refused, since
  // 11 bytes would be needed.
  if (*used + n >= size) return false;
  // Copying n + 1 bytes keeps out terminated after every append.
  std::memcpy(out + *used, text, n + 1);
  *used += n;
  return true;
}

bool append_ssid(char* out, std::size_t size, std::size_t* used, const char* ssid) {
  if (!needs_hex_ssid(ssid)) {
    return append(out, size, used, "\tssid=\"") && append(out, size, used, ssid) &&
           append(out, size, used, "\"\n");
  }
  if (!append(out, size, used, "\tssid=")) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte becomes two lowercase hex digits, high half first: a double quote (0x22) is written
  // as "22".
  for (const char* p = ssid; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    const char pair[3] = {kHex[c >> 4], kHex[c & 0x0f], '\0'};
    if (!append(out, size, used, pair)) return false;
  }
  return append(out, size, used, "\n");
}

bool write_all(int fd, const char* data, std::size_t size) {
  // A short write resumes where it stopped; an interrupted call is retried, and any other error
  // ends with false.
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void sleep_ms(unsigned ms) {
  // 1500 ms becomes 1 s and 500000000 ns; nanosleep stores the remainder in left, so a retry
  // sleeps only what is left.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int check_station_values(const char* ssid, const char* password, const char* tag) {
  // Values are checked in the order SSID, password, tag, and only the first offender is named.
  const char* which = has_line_break(ssid)       ? "SSID"
                      : has_line_break(password) ? "password"
                      : has_line_break(tag)      ? "credential tag"
                                                 : nullptr;
  if (which == nullptr) return 0;
  LOG_PLAIN("[CONNECT_AP] %s holds a line break, refused\n", which);
  return -1;
}

int format_wpa_conf(const char* ssid, const char* password, char* out, std::size_t size) {
  if (ssid == nullptr || out == nullptr || size == 0) return -1;
  out[0] = '\0';
  std::size_t used = 0;
  bool ok = append(out, size, &used, kWpaConfHeader) &&
            append(out, size, &used, "ap_scan=1\nnetwork={\n") &&
            append_ssid(out, size, &used, ssid);
  // A null or empty password writes an open network with key_mgmt=NONE instead of a psk line.
  if (password != nullptr && password[0] != '\0') {
    ok = ok && append(out, size, &used, "\tscan_ssid=1\n\tpsk=\"") &&
         append(out, size, &used, password) && append(out, size, &used, "\"\n}\n");
  } else {
    ok = ok && append(out, size, &used, "\tkey_mgmt=NONE\n\tscan_ssid=1\n}\n");
  }
  if (!ok) {
    LOG_PLAIN("[CONNECT_AP] network settings too long for %s\n", kWpaConfPath);
    return -1;
  }
  return static_cast<int>(used);
}

int write_wpa_conf_file(const char* path, const char* ssid, const char* password) {
  if (ssid == nullptr) return -1;
  // A null tag is skipped here, since this path writes no tag.
  if (check_station_values(ssid, password, nullptr) != 0) return -1;
  char text[kWpaConfSize];
  int length = format_wpa_conf(ssid, password, text, sizeof text);
  if (length < 0) return -1;

  // The file holds the password in the clear: owner only, also when it already
  // existed with wider bits.
  UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    LOG_PLAIN("open file failed %s\n", std::strerror(errno));
    std::exit(1);
  }
  ::fchmod(fd.get(), 0600);
  if (!write_all(fd.get(), text, static_cast<std::size_t>(length))) {
    LOG_PLAIN("[CONNECT_AP] writing %s failed: %s\n", path, std::strerror(errno));
    return -1;
  }
  // release stops UniqueFd from closing the descriptor a second time; the close result is checked
  // because a write error can first show up there.
  if (::close(fd.release()) != 0) {
    LOG_PLAIN("[CONNECT_AP] writing %s failed: %s\n", path, std::strerror(errno));
    return -1;
  }
  return 0;
}

int write_wpa_conf(const char* ssid, const char* password, const char* tag) {
  if (ssid == nullptr) return -1;
  if (check_station_values(ssid, password, tag) != 0) return -1;
  if (write_wpa_conf_file(kWpaConfPath, ssid, password) != 0) return -1;
  // Credentials are saved only after the file was written, with null tag or password passed as
  // empty texts.
  save_credentials(tag != nullptr ? tag : "", ssid, password != nullptr ? password : "");
  return 0;
}

int query_wpa_state(char* out, std::size_t size) {
  return run_command_capture(kWpaStateCommand, out, size) == 0 ? 0 : -1;
}

int poll_wpa_state(int polls, unsigned interval_ms, WpaStateQuery query) {
  // A query that prints nothing leaves the previous text in place.
  char state[kStateSize] = {};
  for (int i = 0; i < polls; ++i) {
    // A 9-character prefix compare ignores the newline the command prints after the state.
    if (query(state, sizeof state) == 0 && std::strncmp(state, "COMPLETED", 9) == 0) {
      return 0;
    }
    sleep_ms(interval_ms);
  }
  return -1;
}

int associate_station(const char* ssid, const char* password, const char* tag) {
  if (write_wpa_conf(ssid, password, tag) != 0) return -1;
  // Stop, clear, start, then poll: about 15 s per attempt at 30 polls of 500 ms.
  run_command(kStopDaemonsCommand);
  run_command(kClearAddressCommand);
  char line[128];
  std::snprintf(line, sizeof line, kStartSupplicantFormat, kWlanInterface, kWpaConfPath);
  run_command(line);
  return poll_wpa_state(kWpaStatePolls, kStationPollIntervalMs, query_wpa_state);
}
