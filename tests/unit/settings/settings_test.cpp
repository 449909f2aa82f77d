#include "agent/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/unique_fd.h"

namespace {

// The content goes into an anonymous temporary file, which is rewound so the reader starts at the
// first byte. The file is empty if tmpfile fails, which ASSERT_TRUE(f) catches.
UniqueFile file_holding(const std::string& content) {
  UniqueFile f(std::tmpfile());
  if (f) {
    std::fwrite(content.data(), 1, content.size(), f.get());
    std::rewind(f.get());
  }
  return f;
}

// Ends every line with a newline, the last one included.
std::string lines(std::initializer_list<std::string> ls) {
  std::string all;
  for (const auto& l : ls) all += l + "\n";
  return all;
}

struct StationCase {
  const char* name;
  std::string file;
  StoredNetwork want;
  std::string tag, ssid, password;
};

// The bytes include zero bytes, so the array is turned into a std::string with the explicit length
// sizeof kBinary − 1, dropping only the array's own terminator.
constexpr char kBinary[] = "1\n\xff\x01\n\0\n t\0g\nss\xc3\xa9id\n\x7f\x80\n";

TEST(ReadStationSettings, ReadingRules) {
  const std::string long200(200, 'x');
  const std::string blanks130(130, ' ');
  const StationCase cases[] = {
      {"empty file", "", StoredNetwork::kNone, "", "", ""},
      {"empty line 1", lines({"", "", "", "t", "s", "p"}), StoredNetwork::kNone, "", "", ""},
      {"flag 0", lines({"0", "ap", "appw", "t", "s", "p"}), StoredNetwork::kNone, "", "", ""},
      {"blank before flag", lines({" 1", "", "", "t", "s", "p"}), StoredNetwork::kNone, "", "",
       ""},
      {"flag with tail", lines({"1abc", "ap", "appw", "tag", "home", "secret12"}),
       StoredNetwork::kStored, "tag", "home", "secret12"},
      {"only four lines", lines({"1", "ap", "appw", "tag"}), StoredNetwork::kStored, "tag", "",
       ""},
      {"only the flag", "1", StoredNetwork::kStored, "", "", ""},
      {"two-word SSID", lines({"1", "", "", "t", "my home", "pw pw"}), StoredNetwork::kStored,
       "t", "my", "pw"},
      {"leading blanks and tabs", lines({"1", "", "", " \t t", "\t s", "   p"}),
       StoredNetwork::kStored, "t", "s", "p"},
      {"200-character line 2 does not shift the lines",
       lines({"1", long200, "x", "tag", "home", "secret12"}), StoredNetwork::kStored, "tag",
       "home", "secret12"},
      {"over-long line with a short first word", lines({"1", "", "", "t", "s", "pw" + blanks130}),
       StoredNetwork::kStored, "t", "s", "pw"},
      {"CRLF lines", "1\r\nap\r\npw\r\ntag\r\nhome\r\nsecret12\r\n", StoredNetwork::kStored,
       "tag", "home", "secret12"},
      {"last line without newline", "1\n\n\nt\ns\np", StoredNetwork::kStored, "t", "s", "p"},
      {"lines after 6 ignored", lines({"1", "", "", "t", "s", "p", "7", long200}),
       StoredNetwork::kStored, "t", "s", "p"},
      {"binary bytes", std::string(kBinary, sizeof kBinary - 1),
       StoredNetwork::kStored, "t", "ss\xc3\xa9id", "\x7f\x80"},
      {"tag of 31", lines({"1", "", "", std::string(31, 't'), "s", "p"}),
       StoredNetwork::kStored, std::string(31, 't'), "s", "p"},
      {"tag of 32", lines({"1", "", "", std::string(32, 't'), "s", "p"}),
       StoredNetwork::kRefused, "", "", ""},
      {"SSID of 63", lines({"1", "", "", "t", std::string(63, 's'), "p"}),
       StoredNetwork::kStored, "t", std::string(63, 's'), "p"},
      {"SSID of 64", lines({"1", "", "", "t", std::string(64, 's'), "p"}),
       StoredNetwork::kRefused, "", "", ""},
      {"password of 64", lines({"1", "", "", "t", "s", std::string(64, 'p')}),
       StoredNetwork::kRefused, "", "", ""},
      {"password line of 200", lines({"1", "", "", "t", "s", long200}), StoredNetwork::kRefused,
       "", "", ""},
      {"word beyond the kept 127 characters", lines({"1", "", "", "t", "s", blanks130 + "pw"}),
       StoredNetwork::kRefused, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFile f = file_holding(c.file);
    ASSERT_TRUE(f);
    StationSettings got;
    testing::internal::CaptureStdout();
    StoredNetwork result = read_station_settings(f.get(), &got);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.want);
    EXPECT_EQ(got.tag, c.tag);
    EXPECT_EQ(got.ssid, c.ssid);
    EXPECT_EQ(got.password, c.password);
    // A refusal prints "not joining" without the refused value; other results print nothing.
    if (c.want == StoredNetwork::kRefused) {
      EXPECT_NE(printed.find("not joining"), std::string::npos) << printed;
      EXPECT_EQ(printed.find(std::string(64, 'p')), std::string::npos) << "value printed";
    } else {
      EXPECT_EQ(printed, "");
    }
  }
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name includes the process id inside gtest's temp directory, so concurrent runs use
    // different files; TearDown removes the file.
    path_ = std::string(::testing::TempDir()) + "config.dat." + std::to_string(getpid());
  }
  void TearDown() override { unlink(path_.c_str()); }
  void write(const std::string& content) {
    // Written in binary mode so the content reaches the file byte for byte. The temporary stream
    // closes, and so flushes, at the end of the statement, before the reader opens the file.
    std::ofstream(path_, std::ios::binary) << content;
  }
  std::string path_;
};

struct JoinCall {
  int calls = 0;
  std::string ssid, password, tag;
  int result = 0;
};
// Global because fake_join must be a plain function pointer with no captures.
JoinCall g_join;

int fake_join(const char* ssid, const char* password, const char* tag) {
  ++g_join.calls;
  g_join.ssid = ssid;
  g_join.password = password;
  g_join.tag = tag;
  return g_join.result;
}

TEST_F(SettingsFile, ConnectJoinsOnlyAStoredNetwork) {
  g_join = JoinCall{};
  // A missing file, flag 0, and a refused 70-character SSID all return 1 without calling join.
  EXPECT_EQ(connect_with_settings_from(path_.c_str(), fake_join), 1);  // missing file
  write(lines({"0", "", "", "t", "s", "p"}));
  EXPECT_EQ(connect_with_settings_from(path_.c_str(), fake_join), 1);
  write(lines({"1", "", "", "t", std::string(70, 's'), "p"}));
  testing::internal::CaptureStdout();
  EXPECT_EQ(connect_with_settings_from(path_.c_str(), fake_join), 1);
  // Discards the refusal message printed for the over-long SSID.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_join.calls, 0);

  write(lines({"1", "ap", "appw", "unknown", "home", "secret12"}));
  // Join's own result, 0 or 1, is returned unchanged.
  for (int result : {0, 1}) {
    g_join.result = result;
    EXPECT_EQ(connect_with_settings_from(path_.c_str(), fake_join), result);
  }
  EXPECT_EQ(g_join.calls, 2);
  EXPECT_EQ(g_join.ssid, "home");
  EXPECT_EQ(g_join.password, "secret12");
  EXPECT_EQ(g_join.tag, "unknown");
}

TEST_F(SettingsFile, SoftApSettings) {
  // A missing file gives empty strings.
  SoftApSettings s = read_softap_settings_from(path_.c_str());  // missing file
  EXPECT_STREQ(s.ssid, "");
  EXPECT_STREQ(s.password, "");

  // Only first words are kept: " my ap" gives "my" and "pass word" gives "pass".
  write(lines({"1", " my ap", "pass word", "t", "s", "p"}));
  s = read_softap_settings_from(path_.c_str());
  EXPECT_STREQ(s.ssid, "my");
  EXPECT_STREQ(s.password, "pass");

  write(lines({"1", "ap"}));
  s = read_softap_settings_from(path_.c_str());
  EXPECT_STREQ(s.ssid, "ap");
  EXPECT_STREQ(s.password, "");

  // Over-long values are cut to the field, and the message shows no password.
  write(lines({"1", std::string(70, 'a'), std::string(200, 'b')}));
  testing::internal::CaptureStdout();
  s = read_softap_settings_from(path_.c_str());
  std::string printed = testing::internal::GetCapturedStdout();
  // Both values are cut to 63 characters, and the message mentions the cut but not the password.
  EXPECT_EQ(std::string(s.ssid), std::string(63, 'a'));
  EXPECT_EQ(std::string(s.password), std::string(63, 'b'));
  EXPECT_NE(printed.find("cut"), std::string::npos);
  EXPECT_EQ(printed.find("bbbb"), std::string::npos);
}

}  // namespace
