/*
 * Tests read_cloud_settings on key=value files. It tolerates comments, blank lines, padding
 * spaces, CRLF endings, trailing # remarks, unknown keys and any key order. It returns -1 when
 * either key is missing, empty or too long, or when the file cannot be read. Each failure logs its
 * reason and "cloud calls are off", and the logged text never contains the secret value.
 */
#include "ota_src/cloud_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class CloudConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkstemp creates a unique empty file. The descriptor is closed at once because read_text
    // reopens the path by name, and TearDown removes it.
    char tmpl[] = "/tmp/cloud_conf_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override { std::remove(path_.c_str()); }

  int read_text(const std::string& text, CloudSettings* out, std::string* log) {
    // Mode "w" truncates, so each case replaces the previous text; 'e' adds close-on-exec.
    FILE* f = std::fopen(path_.c_str(), "we");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    // Output is captured around the call, and a successful read must print nothing.
    testing::internal::CaptureStdout();
    int rc = read_cloud_settings(path_.c_str(), out);
    *log = testing::internal::GetCapturedStdout();
    return rc;
  }

  std::string path_;
};

TEST_F(CloudConfigTest, ReadsBothSettings) {
  const char* kUsable[] = {
      "api_base_url=http://cloud.test/dh/v2/rest\nsigning_secret=00ff\n",
      "# cloud\n\n  api_base_url = http://cloud.test/dh/v2/rest  \r\nsigning_secret=00ff\r\n",
      "other=1\nsigning_secret=00ff # shared\napi_base_url=http://cloud.test/dh/v2/rest",
  };
  for (const char* text : kUsable) {
    SCOPED_TRACE(text);
    CloudSettings s;
    std::string log;
    ASSERT_EQ(read_text(text, &s, &log), 0);
    EXPECT_STREQ(s.api_base_url, "http://cloud.test/dh/v2/rest");
    EXPECT_STREQ(s.signing_secret, "00ff");
    EXPECT_EQ(log, "");
  }
}

TEST_F(CloudConfigTest, IncompleteFileIsReportedWithoutTheSecret) {
  const struct {
    std::string text;
    const char* missing;
  } kCases[] = {
      {"api_base_url=http://cloud.test/dh/v2/rest\n", "has no signing_secret"},
      {"signing_secret=5ec7e7\n#api_base_url=http://x\n", "has no api_base_url"},
      {"api_base_url=\nsigning_secret=5ec7e7\n", "has no api_base_url"},
      {"api_base_url=http://x\nsigning_secret=" + std::string(200, 'f') + "\n",
       "signing_secret in"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    CloudSettings s;
    std::string log;
    EXPECT_EQ(read_text(c.text, &s, &log), -1);
    EXPECT_NE(log.find(c.missing), std::string::npos) << log;
    EXPECT_NE(log.find("cloud calls are off"), std::string::npos) << log;
    EXPECT_EQ(log.find("5ec7e7"), std::string::npos) << log;
  }
}

TEST(CloudConfig, MissingFile) {
  CloudSettings s;
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_cloud_settings("/nonexistent/cloud.conf", &s), -1);
  // The message includes the system error text for the failed open.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "cloud settings: cannot read /nonexistent/cloud.conf (No such file or directory); "
            "cloud calls are off\n");
}

}  // namespace
