/*
 * Tests for register_device_with, sync_device_with and get_update_info_with against a
 * LoopbackServer. The server replays one canned HTTP answer per test case and records what it
 * receives. Each case compares the received request byte for byte with the expected framing. That
 * framing includes a SHA-1 signature over a call-specific prefix, the timestamp and the secret.
 * Every call runs between begin() and end(), which capture stdout and assert that the secret never
 * appears in it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "ota_src/zeb_sdk.h"
#include "loopback_server.h"

namespace {

// end() asserts that this exact text is never printed by any call.
constexpr char kSecret[] =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// This is the exact body register sends. The sync bodies reuse it with the final closing brace
// dropped.
constexpr char kRegisterBody[] =
    "{\"deviceId\":\"20160715\",\"name\":\"q815\",\"mac\":\"cda03200ab\",\"vendor\":"
    "\"dedororerozivuda1\",\"firmwareVersion\":\"0.0.10\",\"sdkVersion\":\"0.6.3\",\"romType\":"
    "\"DEV\",\"deviceClass\":{\"name\":\"q815\"}}";
constexpr char kQueryBody[] =
    "{\"deviceId\":\"20160715\",\"curVersion\":\"0.0.10\",\"mac\":\"cda03200ab\",\"vendor\":"
    "\"dedororerozivuda1\",\"romType\":\"DEV\",\"deviceClass\":{\"name\":\"q815\"}}";

// Results of the calls under test are released with std::free through Owned.
struct FreeText {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeText>;

std::string http_answer(const std::string& json) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
}

// 40 hex digits plus the terminator fill the 41 bytes.
std::string signature_of(const std::string& signed_string) {
  char out[41];
  sha1_hex(signed_string.c_str(), out);
  return out;
}

// The request the device must send, given the timestamp it carries.
std::string expected_request(bool put, const std::string& target, const std::string& body,
                             long ts, const std::string& signed_prefix) {
  // The signed text is the prefix, then the decimal timestamp, then the secret. For example,
  // prefix "G-9" at timestamp 42 signs "G-942" followed by kSecret.
  const std::string sig = signature_of(signed_prefix + std::to_string(ts) + kSecret);
  const std::string len = std::to_string(body.size());
  // PUT ends its headers with Connection and adds a charset; POST places Connection before the
  // auth headers. Both forms append a CRLF after the body that Content-Length does not count.
  if (put) {
    return "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: vivazedivevir\r\n"
           "Range: bytes=0-\r\nContent-Type: application/json;charset=utf-8\r\nContent-Length: " +
           len + "\r\nAuth-Timestamp: " + std::to_string(ts) + "\r\nAuth-Signature: " + sig +
           "\r\nConnection: Close\r\n\r\n" + body + "\r\n";
  }
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: vivazedivevir\r\n"
         "Range: bytes=0-\r\nContent-Type: application/json\r\nContent-Length: " + len +
         "\r\nConnection: Close\r\nAuth-Timestamp: " + std::to_string(ts) +
         "\r\nAuth-Signature: " + sig + "\r\n\r\n" + body + "\r\n";
}

// 16 is the length of "Auth-Timestamp: ". A missing header yields 0, which then fails the
// five-second window in expect_request.
long timestamp_in(const std::string& request) {
  size_t at = request.find("Auth-Timestamp: ");
  return at == std::string::npos ? 0 : std::strtol(request.c_str() + at + 16, nullptr, 10);
}

class CloudCall : public testing::Test {
 protected:
  // The base URL points at the server's ephemeral port, and snprintf truncates to the field size.
  CloudSettings settings_for(const LoopbackServer& server) {
    CloudSettings s{};
    std::snprintf(s.api_base_url, sizeof s.api_base_url, "http://127.0.0.1:%s/dh/v2/rest",
                  server.port().c_str());
    std::snprintf(s.signing_secret, sizeof s.signing_secret, "%s", kSecret);
    return s;
  }

  // Checks the single request the server got against the expected framing.
  void expect_request(LoopbackServer& server, bool put, const std::string& target,
                      const std::string& body, const std::string& signed_prefix) {
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string& got = server.requests()[0];
    long ts = timestamp_in(got);
    // The timestamp is taken from the request itself; it must be within 5 seconds of now and is
    // then used to rebuild the expected bytes.
    EXPECT_LE(std::labs(ts - static_cast<long>(std::time(nullptr))), 5L);
    EXPECT_EQ(got, expected_request(put, target, body, ts, signed_prefix));
  }

  // begin and end must be called in pairs, because end collects the output captured since begin.
  void begin() { testing::internal::CaptureStdout(); }
  std::string end() {
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find(kSecret), std::string::npos);
    return out;
  }
};

// Register accepts any string status except "error". Keys match case-insensitively and trailing
// text after the object is tolerated. A non-string status, a missing status or data, a non-string
// guid, or a non-JSON answer all give null.
TEST_F(CloudCall, RegisterAcceptsAnyStatusButError) {
  const struct {
    const char* answer;
    const char* guid;
  } kCases[] = {
      {R"({"status":"success","data":{"deviceGuid":"G-1"}})", "G-1"},
      {R"({"status":"pending","data":{"deviceGuid":"G-2"}})", "G-2"},
      {R"( {"STATUS":"success","Data":{"DEVICEGUID":"G-3"}} trailing)", "G-3"},
      {R"({"status":"error","data":{"deviceGuid":"G-4"}})", nullptr},
      {R"({"status":1,"data":{"deviceGuid":"G-5"}})", nullptr},
      {R"({"data":{"deviceGuid":"G-6"}})", nullptr},
      {R"({"status":"success"})", nullptr},
      {R"({"status":"success","data":{"deviceGuid":7}})", nullptr},
      {R"(<html>)", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answer);
    LoopbackServer server({{http_answer(c.answer)}});
    CloudSettings s = settings_for(server);
    begin();
    Owned<char> guid(register_device_with(&s, &device));
    std::string out = end();
    if (c.guid == nullptr) {
      EXPECT_EQ(guid, nullptr);
    } else {
      ASSERT_NE(guid, nullptr);
      EXPECT_STREQ(guid.get(), c.guid);
      // On success the log names the source file and the status value.
      EXPECT_NE(out.find("\nota_src/zeb_sdk.cpp "), std::string::npos);
      EXPECT_NE(out.find(" status->valuestring="), std::string::npos);
    }
    EXPECT_NE(out.find(std::string(" device str ") + kRegisterBody + " , signature "),
              std::string::npos)
        << out;
    // Register is a PUT signed with deviceId, mac, vendor and name joined in that order, as the
    // literal prefix shows.
    expect_request(server, true, "/dh/v2/rest/device", kRegisterBody,
                   "20160715cda03200abdedororerozivuda1q815");
  }
}

// The status key may differ in case ("Status"), but its value must be exactly "success". "Success"
// and a missing status give 0.
TEST_F(CloudCall, SyncRequiresExactlySuccess) {
  const struct {
    const char* answer;
    int result;
  } kCases[] = {
      {R"({"status":"success"})", 1},
      {R"({"Status":"success","extra":[1,2]})", 1},
      {R"({"status":"Success"})", 0},
      {R"({"status":"error"})", 0},
      {R"({"result":"success"})", 0},
      {R"(not json)", 0},
  };
  // The sync body is the register body without its closing brace, followed by deviceGuid and the
  // upgradefail record taken from failedInfo.
  const std::string body = std::string(kRegisterBody, std::strlen(kRegisterBody) - 1) +
                           R"(,"deviceGuid":"G-9","data":{"upgradefail":{"curVersion":"0.0.1","errcode":101}}})";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answer);
    LoopbackServer server({{http_answer(c.answer)}});
    CloudSettings s = settings_for(server);
    begin();
    EXPECT_EQ(sync_device_with(&s, "G-9", &device, &failedInfo), c.result);
    std::string out = end();
    EXPECT_NE(out.find(std::string("response ") + c.answer + " \n"), std::string::npos) << out;
    // "json_response error" is logged only for the answer that is not JSON.
    EXPECT_EQ(out.find("json_response error ") != std::string::npos,
              std::string(c.answer) == "not json");
    expect_request(server, false, "/dh/v2/rest/device/G-9", body, "G-9");
  }
}

// A null failure leaves out the data member, and a negative errcode is written with its sign. The
// firmware version comes from the identity that is passed in.
TEST_F(CloudCall, SyncBodyFollowsTheFailureRecord) {
  UpgradeFailure negative = {"1.2.3", -7};
  DeviceIdentity updated = device;
  std::snprintf(updated.firmwareVersion, sizeof updated.firmwareVersion, "2.0.1");
  std::string base = kRegisterBody;
  // "0.0.10" is 6 characters. pop_back drops the closing brace, so each tail must supply it.
  base.replace(base.find("0.0.10"), 6, "2.0.1");
  base.pop_back();
  const struct {
    const UpgradeFailure* failure;
    std::string tail;
  } kCases[] = {
      {nullptr, R"(,"deviceGuid":"g"})"},
      {&negative, R"(,"deviceGuid":"g","data":{"upgradefail":{"curVersion":"1.2.3","errcode":-7}}})"},
  };
  for (const auto& c : kCases) {
    LoopbackServer server({{http_answer(R"({"status":"success"})")}});
    CloudSettings s = settings_for(server);
    begin();
    EXPECT_EQ(sync_device_with(&s, "g", &updated, c.failure), 1);
    end();
    expect_request(server, false, "/dh/v2/rest/device/g", base + c.tail, "g");
  }
}

TEST_F(CloudCall, UpdateQueryAnswers) {
  const std::string long_url = "http://cloud.test/" + std::string(128 - 18, 'u');
  const std::string fitting_url = long_url.substr(0, 127);
  const struct {
    std::string answer;
    bool record;
    std::int64_t next;
    std::function<void(const UpdateInfo&)> check;
  } kCases[] = {
      {R"({"status":"success"})", true, -1,
       [](const UpdateInfo& u) {
         const UpdateInfo zero{};
         EXPECT_EQ(std::memcmp(&u, &zero, sizeof u), 0);
       }},
      {R"({"status":"error","nextQueryTime":120})", false, 120, nullptr},
      {R"({"nextQueryTime":8589934592123,"status":"success","data":{}})", true, 8589934592123,
       nullptr},
      {R"({"status":"success","nextQueryTime":"soon"})", true, 0, nullptr},
      {R"({"status":"success","data":{"packUrl":"http://h/fw.zip","packMD5":"abc","romType":"DEV",)"
       R"("packSize":1234,"feature":"f","detailDesc":"d","curVersion":"0.0.10","pubTime":"t",)"
       R"("updatePrompt":"p","packType":2,"newVersion":"0.0.11"}})",
       true, -1,
       [](const UpdateInfo& u) {
         EXPECT_STREQ(u.packUrl, "http://h/fw.zip");
         EXPECT_STREQ(u.packMD5, "abc");
         EXPECT_STREQ(u.romType, "DEV");
         EXPECT_EQ(u.packSize, 1234);
         EXPECT_STREQ(u.feature, "f");
         EXPECT_STREQ(u.detailDesc, "d");
         EXPECT_STREQ(u.curVersion, "0.0.10");
         EXPECT_STREQ(u.pubTime, "t");
         EXPECT_STREQ(u.updatePrompt, "p");
         EXPECT_EQ(u.packType, 2);
         EXPECT_STREQ(u.newVersion, "0.0.11");
       }},
      {R"({"status":"success","data":{"PACKURL":"u","packsize":"100","pubTime":12,"packType":true,"NewVersion":"9"}})",
       true, -1,
       [](const UpdateInfo& u) {
         EXPECT_STREQ(u.packUrl, "u");
         EXPECT_EQ(u.packSize, 0);
         EXPECT_STREQ(u.pubTime, "");
         EXPECT_EQ(u.packType, 1);
         EXPECT_STREQ(u.newVersion, "9");
       }},
      {R"({"status":"success","data":{"packSize":12.9,"packType":-3.5,"feature":")" +
           std::string(600, 'x') + R"("}})",
       true, -1,
       [](const UpdateInfo& u) {
         EXPECT_EQ(u.packSize, 12);
         EXPECT_EQ(u.packType, -3);
         EXPECT_EQ(std::string(u.feature), std::string(511, 'x'));
       }},
      {R"({"status":"success","data":{"packUrl":")" + fitting_url + R"("}})", true, -1,
       [&](const UpdateInfo& u) { EXPECT_EQ(fitting_url, u.packUrl); }},
      {R"({"status":"success","data":{"packUrl":")" + long_url + R"("}})", false, -1, nullptr},
      {R"({"status":"success","data":{"packMD5":")" + std::string(64, 'a') + R"("}})", false, -1,
       nullptr},
      {R"({"status":"success","data":{"newVersion":"0.0.1234567890123"}})", false, -1, nullptr},
      {R"({"status":"SUCCESS","data":{}})", false, -1, nullptr},
      {R"(oops)", false, -1, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answer.substr(0, 120));
    LoopbackServer server({{http_answer(c.answer)}});
    CloudSettings s = settings_for(server);
    std::int64_t next = -1;
    begin();
    Owned<UpdateInfo> info(get_update_info_with(&s, "G-7", &device, &next));
    std::string out = end();
    EXPECT_EQ(info != nullptr, c.record);
    EXPECT_EQ(next, c.next);
    if (info && c.check) c.check(*info);
    EXPECT_NE(out.find("response " + c.answer + " "), std::string::npos);
    // The update query is a POST to device/<guid>/otaupdate carrying the query body and signed
    // with the guid alone.
    expect_request(server, false, "/dh/v2/rest/device/G-7/otaupdate", kQueryBody, "G-7");
  }
}

TEST_F(CloudCall, OverlongPackUrlIsReported) {
  LoopbackServer server(
      {{http_answer(R"({"status":"success","data":{"packUrl":")" + std::string(200, 'u') + "\"}}")}});
  CloudSettings s = settings_for(server);
  std::int64_t next = 0;
  begin();
  EXPECT_EQ(get_update_info_with(&s, "G", &device, &next), nullptr);
  // The refusal reports the actual length and the 127-character limit.
  EXPECT_NE(end().find(" update info packUrl of 200 characters exceeds 127, answer refused \n"),
            std::string::npos);
}

// None of these cases reaches the server, as the final request count confirms.
TEST_F(CloudCall, FailuresBeforeTheExchange) {
  LoopbackServer server({});
  CloudSettings s = settings_for(server);
  std::int64_t next = 0;

  // A request that does not fit its working area is never sent.
  const std::string guid(1000, 'g');
  begin();
  // A 1000-character guid pushes the request past its 1023-byte area, so it is reported and never
  // sent.
  EXPECT_EQ(sync_device_with(&s, guid.c_str(), &device, &failedInfo), 0);
  std::string out = end();
  EXPECT_NE(out.find("does not fit the 1023 bytes allowed, not sent"), std::string::npos) << out;

  CloudSettings bad = s;
  // A base URL without a scheme makes each of the three calls log " parse url error " once.
  std::snprintf(bad.api_base_url, sizeof bad.api_base_url, "cloud.test/dh/v2/rest");
  begin();
  EXPECT_EQ(register_device_with(&bad, &device), nullptr);
  EXPECT_EQ(sync_device_with(&bad, "g", &device, nullptr), 0);
  EXPECT_EQ(get_update_info_with(&bad, "g", &device, &next), nullptr);
  out = end();
  size_t reports = 0;
  // Advancing at by one after each hit counts every occurrence of the message.
  for (size_t at = 0; (at = out.find(" parse url error ", at)) != std::string::npos; ++at) ++reports;
  EXPECT_EQ(reports, 3u) << out;

  // Null settings give null without any exchange.
  EXPECT_EQ(register_device_with(nullptr, &device), nullptr);
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(CloudCall, NoAnswerBody) {
  // The answer has no Content-Length. Sync returns 0, and "response error " is the last text it
  // logs.
  LoopbackServer server({{"HTTP/1.1 200 OK\r\n\r\n{}"}});
  CloudSettings s = settings_for(server);
  begin();
  EXPECT_EQ(sync_device_with(&s, "g", &device, nullptr), 0);
  std::string out = end();
  EXPECT_EQ(out.substr(out.size() - 15), "response error ");
}

}  // namespace
