// The agent's cloud calls and a package download against the fake cloud
// service, which checks every request on its own (framing and signature).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "ota_src/http_connect.h"
#include "ota_src/zeb_sdk.h"

// environ is passed to posix_spawnp so the child inherits the test's environment.
extern char** environ;

namespace {

// The same text is given to the service with --secret, which checks every Auth-Signature against
// it.
constexpr char kSecret[] = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210fedcba98";

struct FreeText {
  void operator()(void* p) const { std::free(p); }
};

class FakeCloud : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fake_cloud_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The script sets the guid register returns and the query data. It also sets a package whose
    // 11-byte text matches packSize.
    std::ofstream(dir_ + "/script.json") << R"({
      "guid": "guid-42",
      "query": {"data": {"packUrl": "PKG", "packMD5": "00", "packSize": 11,
                         "newVersion": "0.0.11"}},
      "packages": {"/fw/pkg.zip": {"text": "hello world"}}
    })";
    // Listening on port 0 lets the system pick a free port, which the service writes to the ready
    // file as host then port.
    std::vector<std::string> args = {"python3",       FAKE_CLOUD_SCRIPT, "--listen",
                                     "127.0.0.1:0",   "--secret",        kSecret,
                                     "--script",      dir_ + "/script.json",
                                     "--record",      dir_ + "/record.jsonl",
                                     "--ready-file",  dir_ + "/ready"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay alive until posix_spawnp returns.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ), 0);
    // The loop polls up to 100 times at 100 ms, about ten seconds, until the ready file yields a
    // port.
    for (int i = 0; i < 100 && port_.empty(); ++i) {
      std::ifstream ready(dir_ + "/ready");
      std::string host;
      if (!(ready >> host >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(port_.empty()) << "fake cloud did not start";
    std::snprintf(settings_.api_base_url, sizeof settings_.api_base_url,
                  "http://127.0.0.1:%s/dh/v2/rest", port_.c_str());
    std::snprintf(settings_.signing_secret, sizeof settings_.signing_secret, "%s", kSecret);
  }

  // SIGTERM stops the service and waitpid reaps it before the scratch directory is deleted.
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // record.jsonl holds one line per request the service received, each carrying its verdict.
  std::vector<std::string> records() {
    std::ifstream in(dir_ + "/record.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string dir_;
  std::string port_;
  pid_t pid_ = -1;
  CloudSettings settings_{};
};

TEST_F(FakeCloud, CallsAndDownloadPassItsChecks) {
  testing::internal::CaptureStdout();
  std::unique_ptr<char, FreeText> guid(register_device_with(&settings_, &device));
  ASSERT_NE(guid, nullptr);
  EXPECT_STREQ(guid.get(), "guid-42");
  EXPECT_EQ(sync_device_with(&settings_, guid.get(), &device, &failedInfo), 1);
  std::int64_t next = 0;
  std::unique_ptr<UpdateInfo, FreeText> info(
      get_update_info_with(&settings_, guid.get(), &device, &next));
  // The captured output is discarded; capturing only keeps the call logs out of the test output.
  testing::internal::GetCapturedStdout();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->packSize, 11);
  EXPECT_STREQ(info->newVersion, "0.0.11");
  // The script sets no nextQueryTime, yet 3600 is expected back.
  EXPECT_EQ(next, 3600);

  UniqueFd fd(open_connection("127.0.0.1", port_.c_str()));
  ASSERT_GT(fd.get(), 0);
  const std::string get =
      "GET /fw/pkg.zip HTTP/1.1\r\nHost: 127.0.0.1\r\nConection: Keep-Alive\r\n\r\n";
  // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
  ASSERT_EQ(send(fd.get(), get.data(), get.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(get.size()));
  std::string answer;
  char buf[1024];
  // The loop reads until the service closes the connection.
  for (ssize_t n; (n = recv(fd.get(), buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("Content-Length: 11\r\n\r\nhello world"), std::string::npos) << answer;

  std::vector<std::string> lines = records();
  // Four requests are expected: register, sync, the update query and the download, each one marked
  // ok.
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& line : lines) EXPECT_NE(line.find("\"ok\": true"), std::string::npos) << line;
}

TEST_F(FakeCloud, WrongSecretIsRejected) {
  // Switching the first character between '0' and '1' guarantees the secret differs from the
  // service's.
  settings_.signing_secret[0] = settings_.signing_secret[0] == '0' ? '1' : '0';
  testing::internal::CaptureStdout();
  EXPECT_EQ(register_device_with(&settings_, &device), nullptr);
  testing::internal::GetCapturedStdout();
  std::vector<std::string> lines = records();
  // Only the register request is recorded, rejected for its signature.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Auth-Signature does not match"), std::string::npos) << lines[0];
}

}  // namespace
