/*
 * Tests for process_clientx and mask_password_json. Each handler case hands the request to
 * process_clientx with one end of a Unix socketpair and reads the other end. An accepted request
 * gets kSuccessReply, its connection closed with fd set to −1, and exactly two script calls:
 * credentials with mode 1 and tag "unknown", then mode 4. A rejected request returns −1, leaves
 * the connection open and unanswered, and calls no script. The masking tests check that password
 * values are replaced by ****** in complete, unusual and truncated text.
 */
#include "provisioning/message.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/log.h"
#include "fake_scripts.h"

namespace {

// Reads without blocking until recv returns 0 (peer closed) or −1 (nothing queued). It returns
// only data already sent, without waiting for more.
std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// True only for a connection that is still open and empty: a closed peer makes recv return 0, and
// pending data makes it return 1.
bool nothing_pending(int fd) {
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

struct HandlerCase {
  const char* name;
  std::string request;
  bool accepted;
  std::string ssid, password;  // what save.sh mode 1 gets when accepted
};

// 127 characters are the longest value accepted; k128 is used in the too-long cases.
const std::string k127(127, 'p');
const std::string k128(128, 'p');
// The JSON escapes \" and \n decode to the quote and newline in kHostileDecoded. The scripts must
// receive the shell metacharacters unchanged.
const std::string kHostile = "a b\\\"c';$(reboot)`id`\\n|& >x";  // as JSON text
const std::string kHostileDecoded = "a b\"c';$(reboot)`id`\n|& >x";

// Type "none" drops any password, and other types require one. Numbers are accepted and passed on
// in their text form. The header must exist and be non-null but may be of any type, and the body
// must be an object.
std::vector<HandlerCase> handler_cases() {
  return {
      {"none_without_password", R"({"header":{},"body":{"type":"none","ssid":"home"}})", true, "home", ""},
      {"none_ignores_password", R"({"header":{"a":1},"body":{"type":"none","ssid":"home","password":"pw"}})", true, "home", ""},
      {"other_type_passes_password", R"({"header":{},"body":{"type":"wpa2","ssid":"home","password":"pw"}})", true, "home", "pw"},
      {"number_in_text_form", R"({"header":1,"body":{"type":"wpa","ssid":123,"password":4567}})", true, "123", "4567"},
      {"longest_value", R"({"header":{},"body":{"type":"wpa","ssid":"s","password":")" + k127 + "\"}}", true, "s", k127},
      {"hostile_values_unchanged", R"({"header":{},"body":{"type":"wpa","ssid":")" + kHostile + R"(","password":")" + kHostile + "\"}}", true, kHostileDecoded, kHostileDecoded},
      {"not_json", "hello", false, "", ""},
      {"empty", "", false, "", ""},
      {"missing_header", R"({"body":{"type":"none","ssid":"home"}})", false, "", ""},
      {"null_header", R"({"header":null,"body":{"type":"none","ssid":"home"}})", false, "", ""},
      {"missing_body", R"({"header":{}})", false, "", ""},
      {"body_not_object", R"({"header":{},"body":"type none"})", false, "", ""},
      {"body_array", R"({"header":{},"body":[{"type":"none","ssid":"home"}]})", false, "", ""},
      {"missing_type", R"({"header":{},"body":{"ssid":"home"}})", false, "", ""},
      {"missing_ssid", R"({"header":{},"body":{"type":"none"}})", false, "", ""},
      {"null_ssid", R"({"header":{},"body":{"type":"none","ssid":null}})", false, "", ""},
      {"missing_password", R"({"header":{},"body":{"type":"wpa2","ssid":"home"}})", false, "", ""},
      {"null_password", R"({"header":{},"body":{"type":"wpa2","ssid":"home","password":null}})", false, "", ""},
      {"password_too_long", R"({"header":{},"body":{"type":"wpa","ssid":"s","password":")" + k128 + "\"}}", false, "", ""},
      {"ssid_too_long", R"({"header":{},"body":{"type":"none","ssid":")" + k128 + "\"}}", false, "", ""},
      {"type_too_long", R"({"header":{},"body":{"type":")" + k128 + R"(","ssid":"s","password":"p"}})", false, "", ""},
      {"zero_byte_in_password", R"({"header":{},"body":{"type":"wpa","ssid":"s","password":"ab\u0000cd"}})", false, "", ""},
  };
}

TEST(ProcessClient, RequestTable) {
  for (const HandlerCase& c : handler_cases()) {
    SCOPED_TRACE(c.name);
    use_fake_scripts();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The request is copied and a zero byte appended, while the length passed excludes that byte.
    std::vector<char> text(c.request.begin(), c.request.end());
    text.push_back('\0');
    int fd = sv[0];
    // fd is passed by pointer so the handler can close it and mark it −1.
    int ret = process_clientx(&fd, text.data(), static_cast<int>(c.request.size()));
    if (c.accepted) {
      EXPECT_EQ(ret, 0);
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(read_all(sv[1]), kSuccessReply);
      char b;
      // recv returning 0 means the handler closed its end after replying.
      EXPECT_EQ(recv(sv[1], &b, 1, 0), 0) << "connection closed after the reply";
      ASSERT_EQ(script_calls().size(), 2u);
      EXPECT_EQ(script_calls()[0].mode, 1);
      EXPECT_EQ(script_calls()[0].tag, "unknown");
      EXPECT_EQ(script_calls()[0].ssid, c.ssid);
      EXPECT_EQ(script_calls()[0].password, c.password);
      EXPECT_EQ(script_calls()[1].mode, 4);
    } else {
      EXPECT_EQ(ret, -1);
      EXPECT_EQ(fd, sv[0]);
      // F_GETFD succeeds only on an open descriptor.
      EXPECT_NE(fcntl(sv[0], F_GETFD), -1) << "connection stays open";
      EXPECT_TRUE(nothing_pending(sv[1]));
      EXPECT_TRUE(script_calls().empty());
      // The handler left this end open, so the test closes it.
      close(sv[0]);
    }
    close(sv[1]);
  }
}

// The phone has gone before the reply: the send must not raise SIGPIPE.
TEST(ProcessClient, PhoneGoneBeforeReply) {
  use_fake_scripts();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The peer is closed before the handler replies, so the reply goes to a closed socket; the test
  // passes only if the process is not killed by SIGPIPE.
  close(sv[1]);
  char text[] = R"({"header":{},"body":{"type":"none","ssid":"home"}})";
  int fd = sv[0];
  // sizeof text − 1 leaves out the terminating zero.
  EXPECT_EQ(process_clientx(&fd, text, sizeof text - 1), 0);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(script_calls().size(), 2u);
}

TEST(ProcessClient, LogsNoPassword) {
  use_fake_scripts();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  char text[] = R"({"header":{},"body":{"type":"wpa2","ssid":"home","password":"Zq9secret"}})";
  int fd = sv[0];
  testing::internal::CaptureStdout();
  EXPECT_EQ(process_clientx(&fd, text, sizeof text - 1), 0);
  std::string out = testing::internal::GetCapturedStdout();
  close(sv[1]);
  // Searching for a prefix of the password also catches partial leaks.
  EXPECT_EQ(out.find("Zq9"), std::string::npos) << out;
  // The log shows the SSID and type with the password masked, followed by three newlines.
  EXPECT_NE(out.find("ap_info:[home:******:wpa2]\n\n\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ready to send back " + std::string(kSuccessReply) + "\n\n"), std::string::npos);
}

struct MaskCase {
  const char* in;
  const char* out;
};

TEST(MaskPasswordJson, Table) {
  const MaskCase cases[] = {
      {R"({"password":"abc"})", R"({"password":"******"})"},
      {R"({ "password" : "a\"b\\" , "x":1})", R"({ "password" : "******" , "x":1})"},
      {R"({"password":12345,"x":1})", R"({"password":******,"x":1})"},
      {R"({"password":{"a":"}"},"ssid":"s"})", R"({"password":******,"ssid":"s"})"},
      {R"({"pass\u0077ord":"abc"})", R"({"pass\u0077ord":"******"})"},
      {R"({'password':'abc'})", R"({'password':'******'})"},
      {R"({"password"/* c */:"abc"})", R"({"password"/* c */:"******"})"},
      {R"({"body":{"password":"p1"},"password":"p2"})", R"({"body":{"password":"******"},"password":"******"})"},
      {R"({"password":"cut off)", R"({"password":"******")"},
      {R"({"password":)", R"({"password":)"},
      {R"({"password")", R"({"password")"},
      {R"({"type":"password","ssid":"x"})", R"({"type":"password","ssid":"x"})"},
      {R"({"passwords":"abc"})", R"({"passwords":"abc"})"},
      {"not json at all", "not json at all"},
      {"", ""},
  };
  for (const MaskCase& c : cases) EXPECT_EQ(mask_password_json(c.in), c.out) << c.in;
}

// Cut anywhere (a receive can end mid-request), the text never shows the password,
// and the scan never reads past what it was given (exact-size copies for ASan).
TEST(MaskPasswordJson, EveryPrefixHidesThePassword) {
  const std::string full = R"({"header":{},"body":{"ssid":"s","pass\u0077ord" : "Zq9\"x"}})";
  for (std::size_t len = 0; len <= full.size(); ++len) {
    // An exact-size buffer with no terminator, so AddressSanitizer flags any read past len.
    std::vector<char> exact(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
    std::string masked = mask_password_json(std::string_view(exact.data(), exact.size()));
    // Looking for "Zq" catches even the first two characters of the value.
    EXPECT_EQ(masked.find("Zq"), std::string::npos) << masked;
  }
}

}  // namespace
