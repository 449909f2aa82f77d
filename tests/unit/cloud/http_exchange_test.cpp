#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ota_src/http_connect.h"
#include "loopback_server.h"

namespace {

constexpr NetLimits kTestLimits = {3000, 3000, 400};
// Carries no Content-Length, so the server's read_request stops at the blank line, and the server
// records these bytes unchanged for the comparison in AnswerShapes.
constexpr char kRequest[] = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Deleter that lets unique_ptr release execute_request's char* result with std::free.
struct FreeText {
  void operator()(char* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

Text exchange(const std::string& port, const char* request = kRequest) {
  return Text(execute_request("127.0.0.1", port.c_str(), request, kTestLimits));
}

// One scripted reply and the body execute_request must return for it; a null body means the call
// must return nullptr.
struct AnswerCase {
  const char* name;
  std::string answer;
  const char* body;  // null: no body expected
};

// Padding that makes one header line over a thousand bytes long, a head for which the table
// expects no body.
const std::string kPad(1100, 'a');

// In these expectations, four line-end characters in a row, CR or LF in any mix, end the head,
// while "\n\n" alone does not. The header must be spelled "Content-Length: " exactly, and a
// non-number gives an empty body. 1048577 is one past 2^20, and 4294967301 is 2^32 + 5, which
// would read as 5 if cut to 32 bits; both must yield no body.
const AnswerCase kAnswers[] = {
    {"crlf", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
    {"lf run", "HTTP/1.1 200 OK\nContent-Length: 5\n\n\n\nhello", "hello"},
    {"mixed run", "HTTP/1.1 200 OK\nContent-Length: 5\r\r\n\nhello", "hello"},
    {"lf lf is not the end", "HTTP/1.1 200 OK\nContent-Length: 5\n\nX\r\n\r\nhello", "hello"},
    {"error status", "HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\n{}", "{}"},
    {"length zero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nextra", ""},
    {"no number", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nabc", ""},
    {"bytes beyond length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhello", "hel"},
    {"lower case header", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", nullptr},
    {"no blank after colon", "HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nhello", nullptr},
    {"no length header", "HTTP/1.1 200 OK\r\n\r\nhello", nullptr},
    {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello", nullptr},
    {"length beyond cap", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\nhello", nullptr},
    {"length beyond 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 4294967301\r\n\r\nhello",
     nullptr},
    {"head longer than its area",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: " + kPad + "\r\n\r\nok", nullptr},
    {"closed without answer", "", nullptr},
};

// A fresh server serves one connection per case. A returned body must come with a report naming
// the source file and a "----content=" line holding the body. Whatever the reply, exactly one
// request equal to kRequest must have reached the server.
TEST(ExecuteRequest, AnswerShapes) {
  for (const AnswerCase& c : kAnswers) {
    SCOPED_TRACE(c.name);
    LoopbackServer server({{c.answer}});
    testing::internal::CaptureStdout();
    Text body = exchange(server.port());
    std::string out = testing::internal::GetCapturedStdout();
    if (c.body == nullptr) {
      EXPECT_EQ(body, nullptr);
    } else {
      ASSERT_NE(body, nullptr);
      EXPECT_STREQ(body.get(), c.body);
      EXPECT_NE(out.find("\nota_src/http_connect.cpp "), std::string::npos) << out;
      EXPECT_NE(out.find(std::string("----content=") + c.body + "\n"), std::string::npos) << out;
    }
    // requests() joins the server thread, so this runs only after the server is done with the
    // connection.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], kRequest);
  }
}

// The output must begin with the send report and then the head. For the 36-byte kRequest that is
// "36 bytes send OK!", a blank line, then "--------buffer:" followed by the head up to its blank
// line.
TEST(ExecuteRequest, ReportsAndSendsInFull) {
  LoopbackServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  testing::internal::CaptureStdout();
  Text body = exchange(server.port());
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(body, nullptr);
  std::string sent = std::to_string(std::strlen(kRequest)) + " bytes send OK!\n\n";
  EXPECT_EQ(out.rfind(sent + "--------buffer:HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n\n", 0),
            0u)
      << out;
}

// Content-Length 10 but only 5 bytes before the close: 11 bytes are compared so that the five zero
// bytes and the terminator after "hello" are checked too.
TEST(ExecuteRequest, ShortBodyIsReturnedZeroFilled) {
  LoopbackServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"}});
  testing::internal::CaptureStdout();
  Text body = exchange(server.port());
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(std::string(body.get(), 11), std::string("hello\0\0\0\0\0\0", 11));
  EXPECT_NE(out.find("recv end!recv content size (5 != 10)\n"), std::string::npos) << out;
}

// The server sends nothing and keeps the connection open, so the client must give up by itself and
// return nullptr; output is captured only to keep it quiet.
TEST(ExecuteRequest, SilentServerHitsTheReceiveLimit) {
  LoopbackServer server({{"", true}});
  testing::internal::CaptureStdout();
  Text body = exchange(server.port());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(body, nullptr);
}

TEST(ExecuteRequest, SilentAfterHeadGivesTheShortBody) {
  // The head and part of the body arrive, then nothing: the receive limit ends the read.
  LoopbackServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nok", true}});
  testing::internal::CaptureStdout();
  Text body = exchange(server.port());
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(body, nullptr);
  // EXPECT_STREQ stops at the first zero byte, so only the two bytes that arrived are compared.
  EXPECT_STREQ(body.get(), "ok");
  EXPECT_NE(out.find("recv content size (2 != 4)\n"), std::string::npos) << out;
}

// Three failure paths: a name under .invalid, which never resolves, logs to stderr with the source
// file and function as prefix; a port nobody listens on gives -1; and execute_request on that port
// returns nullptr after printing exactly one line.
TEST(OpenConnection, FailuresGiveMinusOne) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_connection("nonexistent.invalid", "80", kTestLimits), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("DEBUG ota_src/http_connect.cpp (in function 'open_connection'):", 0),
            0u)
      << err;
  EXPECT_NE(err.find(":  Could not resolve host: "), std::string::npos) << err;

  // Nothing listens on a port just released.
  std::string port;
  { LoopbackServer probe({}); port = probe.port(); }
  // The probe server had no answers, so its thread ended at once and its destructor closed the
  // listener, leaving the port free.
  EXPECT_EQ(open_connection("127.0.0.1", port.c_str(), kTestLimits), -1);

  testing::internal::CaptureStdout();
  EXPECT_EQ(execute_request("127.0.0.1", port.c_str(), kRequest, kTestLimits), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " execute request open socket error ");
}

}  // namespace
