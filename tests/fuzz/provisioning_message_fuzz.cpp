// process_clientx on any received text, as the provisioning server hands it over
// (at most one receive of 1024 bytes, zero-terminated), with the device scripts
// replaced by recorders and one end of a socketpair as the phone's connection.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "provisioning/message.h"

namespace {

constexpr std::size_t kReceiveSize = 1024;

struct Saved {
  int calls = 0;
  std::string tag, ssid, password;
  std::vector<int> modes;
};
Saved g_saved;

int record_credentials(const char* tag, const char* ssid, const char* password) {
  ++g_saved.calls;
  g_saved.tag = tag;
  g_saved.ssid = ssid;
  g_saved.password = password;
  return 0;
}

int record_mode(int mode) {
  g_saved.modes.push_back(mode);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_credential_scripts = {record_credentials, record_mode};
  g_saved = Saved{};
  if (size > kReceiveSize) size = kReceiveSize;
  char buffer[kReceiveSize + 1] = {};
  std::memcpy(buffer, data, size);

  int pair[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  UniqueFd phone(pair[0]);
  int conn = pair[1];
  const int rc = process_clientx(&conn, buffer, static_cast<int>(size));
  if (rc != 0) {
    FUZZ_CHECK(rc == -1);
    FUZZ_CHECK(conn == pair[1]);  // left open for the server to close
    FUZZ_CHECK(g_saved.calls == 0 && g_saved.modes.empty());
    close(conn);
    return 0;
  }
  FUZZ_CHECK(conn == -1);
  FUZZ_CHECK(g_saved.calls == 1 && g_saved.tag == "unknown");
  FUZZ_CHECK(g_saved.modes == std::vector<int>{4});
  FUZZ_CHECK(g_saved.ssid.size() < kCredentialFieldSize);
  FUZZ_CHECK(g_saved.password.size() < kCredentialFieldSize);
  // The reply went out whole, and the connection was closed after it.
  std::string reply;
  char buf[512];
  ssize_t n;
  while ((n = recv(phone.get(), buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  FUZZ_CHECK(n == 0);
  FUZZ_CHECK(reply.find("\"result_code\": \"0\"") != std::string::npos);
  return 0;
}
