/*
 * Tests for the station code: writing the wpa_supplicant configuration file, polling the
 * supplicant state, waiting for an address on the wireless interface, and the join sequence. Each
 * polling or join function is called through its "_with" form, which takes the step functions as
 * arguments, so fakes can replace them. Each fake reads a global script struct that the test
 * resets before every call and counts its own calls. The test then checks the return value, the
 * call count and the captured stdout.
 */
#include "station/station.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/unique_fd.h"

namespace {

// Fixed preamble that every written file must start with, ahead of the ap_scan line and the
// network block.
const std::string kHeader =
    "ctrl_interface=/var/run/wpa_supplicant\nctrl_interface_group=wheel\nupdate_config=1\n"
    "eapol_version=1\nfast_reauth=1\n";

// One expected outcome per SSID and password pair. The block holds exactly the bytes that follow
// kHeader.
struct ConfCase {
  const char* name;
  const char* ssid;
  const char* password;
  std::string block;
};

// Rules shown by these cases: an empty or null password gives key_mgmt=NONE and no psk line. An
// SSID holding a quote, backslash, tab or high byte is written unquoted as the hex of its bytes,
// so "a\"b" becomes 61 22 62, giving 612262.
const ConfCase kConfCases[] = {
    {"psk form", "home", "12345678",
     "ap_scan=1\nnetwork={\n\tssid=\"home\"\n\tscan_ssid=1\n\tpsk=\"12345678\"\n}\n"},
    {"empty password", "home", "",
     "ap_scan=1\nnetwork={\n\tssid=\"home\"\n\tkey_mgmt=NONE\n\tscan_ssid=1\n}\n"},
    {"absent password", "home", nullptr,
     "ap_scan=1\nnetwork={\n\tssid=\"home\"\n\tkey_mgmt=NONE\n\tscan_ssid=1\n}\n"},
    {"SSID with a blank", "my home", "pw",
     "ap_scan=1\nnetwork={\n\tssid=\"my home\"\n\tscan_ssid=1\n\tpsk=\"pw\"\n}\n"},
    // wpa_supplicant ends a quoted value at its last quote, so a password is safe
    // between quotes whatever it holds short of a line break.
    {"shell and quote characters stay literal", "a$(b);`c`'", "p\"w $(x);`y`\\",
     "ap_scan=1\nnetwork={\n\tssid=\"a$(b);`c`'\"\n\tscan_ssid=1\n\tpsk=\"p\"w $(x);`y`\\\"\n}\n"},
    {"SSID with a quote goes hex", "a\"b", "12345678",
     "ap_scan=1\nnetwork={\n\tssid=612262\n\tscan_ssid=1\n\tpsk=\"12345678\"\n}\n"},
    {"SSID with a backslash or tab goes hex", "\\\t\xff", "",
     "ap_scan=1\nnetwork={\n\tssid=5c09ff\n\tkey_mgmt=NONE\n\tscan_ssid=1\n}\n"},
};

class WpaConf : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID suffix keeps concurrent runs of the test binary from sharing one file.
    path_ = std::string(::testing::TempDir()) + "wpa_conf." + std::to_string(getpid());
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::string read_back() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    // Reads the whole file as stored. A missing file yields an empty string.
    s << in.rdbuf();
    return s.str();
  }
  // Masks st_mode down to the permission, setuid, setgid and sticky bits, dropping the file type.
  // If stat fails, st stays zeroed and the result is 0.
  mode_t mode() const {
    struct stat st {};
    stat(path_.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::string path_;
};

// Every case first leaves "old" with mode 0644 at the path, so passing needs both the content
// replaced and the mode cut to 0600.
TEST_F(WpaConf, ByteExactWithOwnerOnlyMode) {
  for (const auto& c : kConfCases) {
    SCOPED_TRACE(c.name);
    // A file left with wider bits is narrowed as well.
    std::ofstream(path_) << "old";
    chmod(path_.c_str(), 0644);
    // ASSERT ends the loop at the first case whose write fails, because later reads would be
    // meaningless.
    ASSERT_EQ(write_wpa_conf_file(path_.c_str(), c.ssid, c.password), 0);
    EXPECT_EQ(read_back(), kHeader + c.block);
    EXPECT_EQ(mode(), 0600u);
  }
}

// A CR or LF in either value, or a null SSID, must give -1 and leave the file holding "kept".
// Searching stdout for "5678", a fragment of the passwords used, checks that the refusal message
// never echoes the password.
TEST_F(WpaConf, LineBreakRefusedWithoutTouchingTheFile) {
  std::ofstream(path_) << "kept";
  struct Bad {
    const char* ssid;
    const char* password;
  } bad[] = {{"a\nb", "12345678"}, {"a\rb", ""}, {"home", "1234\n5678"}, {"home", "x\r"},
             {nullptr, "12345678"}};
  for (const auto& b : bad) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_wpa_conf_file(path_.c_str(), b.ssid, b.password), -1);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("5678"), std::string::npos) << "password printed: " << printed;
  }
  EXPECT_EQ(read_back(), "kept");
  // The third value is checked for line breaks too. Null password and null third value are
  // accepted, giving 0.
  EXPECT_EQ(check_station_values("s", "p", "t\n"), -1);
  EXPECT_EQ(check_station_values("s", nullptr, nullptr), 0);
}

TEST_F(WpaConf, TooLongForTheBufferRefused) {
  std::ofstream(path_) << "kept";
  // The quotes force hex form, and hex doubles the length: 600 bytes become 1200 characters, too
  // many for the write buffer.
  std::string ssid(600, '"');  // 1200 characters once in hex
  testing::internal::CaptureStdout();
  EXPECT_EQ(write_wpa_conf_file(path_.c_str(), ssid.c_str(), "12345678"), -1);
  // Output is captured only to keep it out of the test log.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_back(), "kept");
}

// Failing to create the file ends the process with status 1 instead of returning -1. The empty
// pattern accepts any message.
TEST(WpaConfDeathTest, UncreatableFileEndsTheProcess) {
  EXPECT_EXIT(write_wpa_conf_file("/nonexistent-dir/wpa_conf", "home", "12345678"),
              ::testing::ExitedWithCode(1), "");
}

// ---- State polling ----

struct StateScript {
  // Counts calls to fake_state, so the first call is number 1.
  int calls = 0;
  int completed_at = -1;    // call number (from 1) that reports COMPLETED
  bool silent_after = false;  // later calls succeed without writing anything
};
StateScript g_state;

// Mimics a state query that fills out and returns 0 on success. With silent_after, the COMPLETED
// call returns -1 and every later call returns 0 without writing. A poll that reuses its buffer
// then still sees COMPLETED from the failed call.
int fake_state(char* out, std::size_t size) {
  ++g_state.calls;
  if (g_state.calls == g_state.completed_at) {
    std::snprintf(out, size, "COMPLETED\n");
    return g_state.silent_after ? -1 : 0;  // a failed query does not count
  }
  if (g_state.silent_after && g_state.calls > g_state.completed_at) return 0;
  std::snprintf(out, size, "SCANNING\n");
  return 0;
}

// Completion at call 3 returns 0 after exactly 3 queries. With no completion, it gives -1 after
// exactly the 30 allowed.
TEST(PollWpaState, StopsAtCompleted) {
  g_state = StateScript{0, 3, false};
  EXPECT_EQ(poll_wpa_state(30, 0, fake_state), 0);
  EXPECT_EQ(g_state.calls, 3);

  g_state = StateScript{0, -1, false};
  EXPECT_EQ(poll_wpa_state(30, 0, fake_state), -1);
  EXPECT_EQ(g_state.calls, 30);

  // A query that prints nothing leaves the last text for the next comparison.
  g_state = StateScript{0, 2, true};
  // Call 2 writes COMPLETED but fails, so it is ignored. Call 3 succeeds silently, the buffer
  // still reads COMPLETED, and polling stops at 3.
  EXPECT_EQ(poll_wpa_state(30, 0, fake_state), 0);
  EXPECT_EQ(g_state.calls, 3);
}

// ---- Address wait ----

struct AddressScript {
  int calls = 0;
  int address_at = -1;  // call number (from 1) from which wlan0 has an address
  in_addr_t address = htonl(0x0a000002);
};
AddressScript g_addr;

// Expects a real socket to be passed in. Returns -5 until call address_at, then stores the
// scripted address and returns 0, even when that address is 0.
int fake_address(int sock, in_addr_t* address) {
  EXPECT_GE(sock, 0);
  ++g_addr.calls;
  if (g_addr.address_at > 0 && g_addr.calls >= g_addr.address_at) {
    *address = g_addr.address;
    return 0;
  }
  return -5;
}

// Expected stdout for n failed polls, numbered from 00. For example, poll_lines(2) gives the lines
// for 00s and 01s.
std::string poll_lines(int n) {
  std::string s;
  char line[64];
  for (int i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, "Getting IP address(%02ds) ... \n", i);
    s += line;
  }
  return s;
}

// A success on call 4 means three failed polls, so three lines. An address of 0 returned with
// status 0 still counts as no address, so all 30 polls fail and the result is -5.
TEST(WaitForAddress, PrintsEachFailedPoll) {
  struct Case {
    int address_at;
    in_addr_t address;
    int want;
    int printed_polls;
  } cases[] = {
      {1, htonl(0x0a000002), 0, 0},   // there before the first poll
      {4, htonl(0x0a000002), 0, 3},   // assigned during the third poll's sleep
      {-1, 0, -5, 30},                // no DHCP server
      {1, 0, -5, 30},                 // an address of 0.0.0.0 is none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address_at);
    g_addr = AddressScript{0, c.address_at, c.address};
    testing::internal::CaptureStdout();
    EXPECT_EQ(wait_for_address_with(30, 0, fake_address), c.want);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), poll_lines(c.printed_polls));
  }
}

TEST(QueryWlan0Address, MissingInterfaceIsNoAddress) {
  // The real query can only be tested for the missing case on a host without the interface.
  if (if_nametoindex(kWlanInterface) != 0) GTEST_SKIP() << "this host has a wlan0";
  UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  ASSERT_TRUE(sock.valid());
  in_addr_t address = 1;
  EXPECT_EQ(query_wlan0_address(sock.get(), &address), -5);
}

// ---- Join sequence ----

struct JoinScript {
  int associate_calls = 0;
  int associated_at = -1;
  int acquire_calls = 0;
  int acquire_result = 0;
};
JoinScript g_join;

// Succeeds only on the call whose number equals associated_at. The default of -1 never succeeds.
int fake_associate(const char*, const char*, const char*) {
  return ++g_join.associate_calls == g_join.associated_at ? 0 : -1;
}
int fake_acquire() {
  ++g_join.acquire_calls;
  return g_join.acquire_result;
}

std::string repeat(const std::string& s, int n) {
  std::string all;
  for (int i = 0; i < n; ++i) all += s;
  return all;
}

// Each failed association prints the failure text with no line break. Acquisition runs once, only
// after an association succeeds, and a nonzero acquire result makes the join return 1. Exhausting
// all attempts skips acquisition and adds the giving-up line.
TEST(JoinNetwork, RepeatsAssociationThenAcquiresOnce) {
  const std::string failed = "[CONNECT_AP] connect faild !!!";
  struct Case {
    const char* name;
    int associated_at;
    int acquire_result;
    int want;
    int associate_calls;
    int acquire_calls;
    std::string printed;
  } cases[] = {
      {"joined at the third attempt", 3, 0, 0, 3, 1, repeat(failed, 2)},
      {"no address", 1, 1, 1, 1, 1, "[CONNECT_AP] request ip faild !!!"},
      {"network gone", -1, 0, 1, kMaxAssociationAttempts, 0,
       repeat(failed, kMaxAssociationAttempts) + "[CONNECT_AP] giving up after " +
           std::to_string(kMaxAssociationAttempts) + " attempts\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_join = JoinScript{0, c.associated_at, 0, c.acquire_result};
    testing::internal::CaptureStdout();
    EXPECT_EQ(join_network_with("home", "12345678", "t", kMaxAssociationAttempts,
                                fake_associate, fake_acquire),
              c.want);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(g_join.associate_calls, c.associate_calls);
    EXPECT_EQ(g_join.acquire_calls, c.acquire_calls);
  }
}

TEST(JoinNetwork, RefusedValuesMakeNoAttempt) {
  // associated_at is 1, so any attempt would succeed. A result of 1 with zero calls can therefore
  // only come from the value check.
  g_join = JoinScript{0, 1, 0, 0};
  testing::internal::CaptureStdout();
  EXPECT_EQ(join_network_with("home\nx", "12345678", "t", 8, fake_associate, fake_acquire), 1);
  EXPECT_EQ(join_network_with(nullptr, "12345678", "t", 8, fake_associate, fake_acquire), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_join.associate_calls, 0);
}

}  // namespace
