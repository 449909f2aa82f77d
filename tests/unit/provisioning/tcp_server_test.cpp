// The provisioning server over loopback, with a short budget.
#include "provisioning/tcp_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "fake_scripts.h"

namespace {

// A wpa2 request with SSID "home" and password "pw", which the handler accepts.
constexpr char kValidRequest[] =
    R"({"header":{},"body":{"type":"wpa2","ssid":"home","password":"pw"}})";

// Converts milliseconds into {seconds, microseconds} pairs for the first and later intervals, e.g.
// 1500 ms becomes {1, 500000} and 200 ms becomes {0, 200000}. The expiry count follows them.
ServerBudget budget_ms(long first_ms, long later_ms, int expiries) {
  return {{first_ms / 1000, (first_ms % 1000) * 1000}, {later_ms / 1000, (later_ms % 1000) * 1000},
          expiries};
}

// Counts the entries in /proc/self/fd, including ".", ".." and the descriptor opendir itself
// holds. Only the difference between two calls is meaningful.
int open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// One server run on 127.0.0.1 and a free port, in its own thread.
class ServerRun {
 public:
  explicit ServerRun(const ServerBudget& budget) {
    // Port 0 lets the kernel choose a free port; getsockname below reads it back.
    int fd = tcp_server_initx_at(htonl(INADDR_LOOPBACK), 0);
    EXPECT_GE(fd, 0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The server thread owns fd and closes it after the loop returns; the budget is captured by
    // value.
    thread_ = std::thread([this, fd, budget] {
      result_ = tcp_server_loopx_with(fd, budget);
      close(fd);
    });
  }
  // Joins the thread if a test did not, because destroying a joinable std::thread calls
  // std::terminate.
  ~ServerRun() {
    if (thread_.joinable()) thread_.join();
  }
  int join() {
    thread_.join();
    return result_;
  }
  // A phone connection to the server's port; UniqueFd closes it when it goes out of scope.
  UniqueFd connect_phone() const {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

 private:
  std::uint16_t port_ = 0;
  // Overwritten by the loop's return value before join returns it.
  int result_ = 99;
  std::thread thread_;
};

void send_text(int fd, const std::string& text) {
  // MSG_NOSIGNAL turns sending to a closed peer into an error instead of SIGPIPE. The whole text
  // must be sent in one call.
  ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything the server sends until it closes; "<timeout>" if it does not within 5 s.
std::string read_to_close(int fd, int timeout_ms = 5000) {
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // On timeout or a poll error, "<timeout>" is appended to what was read, so comparisons with ""
    // or the reply fail visibly.
    if (poll(&p, 1, timeout_ms) != 1) return out + "<timeout>";
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // 0 means the server closed the connection, and a negative value is an error; either ends the
    // read.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// Gives the server 300 ms to handle what was just sent before the test checks or sends again.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

TEST(ProvisionServer, NonJsonThenValidRequestOnOneConnection) {
  use_fake_scripts();
  testing::internal::CaptureStdout();
  ServerRun server(budget_ms(5000, 5000, 5));
  UniqueFd phone = server.connect_phone();
  send_text(phone.get(), "hello, device");
  settle();
  // A zero timeout checks for pending data without waiting.
  EXPECT_FALSE(readable_within(phone.get(), 0)) << "a rejected request gets no answer";
  send_text(phone.get(), kValidRequest);
  EXPECT_EQ(read_to_close(phone.get()), kSuccessReply);
  EXPECT_EQ(server.join(), 0);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("ret = -1"), std::string::npos);
  EXPECT_NE(log.find("ret = 0"), std::string::npos);
  EXPECT_NE(log.find("Add a new connection:s_clientx[00]"), std::string::npos);
  // The quoted password must not appear in the server's output.
  EXPECT_EQ(log.find("\"pw\""), std::string::npos) << "password in the log";
  ASSERT_EQ(script_calls().size(), 2u);
  EXPECT_EQ(script_calls()[0].password, "pw");
}

TEST(ProvisionServer, ClosedSlotIsReused) {
  use_fake_scripts();
  testing::internal::CaptureStdout();
  ServerRun server(budget_ms(5000, 5000, 5));
  { UniqueFd gone = server.connect_phone(); }
  settle();
  UniqueFd phone = server.connect_phone();
  send_text(phone.get(), kValidRequest);
  EXPECT_EQ(read_to_close(phone.get()), kSuccessReply);
  EXPECT_EQ(server.join(), 0);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("s_clientx[00] closed. User's data: Only For Test!"), std::string::npos) << log;
  // The second phone reuses slot 00, so no slot 01 is ever logged.
  EXPECT_EQ(log.find("s_clientx[01]"), std::string::npos) << log;
}

// The phone resets the connection right after its request: whether the server
// still reads it or sees the reset, the agent must survive (no SIGPIPE) and return.
TEST(ProvisionServer, PhoneResetsBeforeReply) {
  use_fake_scripts();
  ServerRun server(budget_ms(500, 500, 2));
  {
    UniqueFd phone = server.connect_phone();
    send_text(phone.get(), kValidRequest);
    // Linger on with a zero timeout makes close send a reset instead of a normal shutdown.
    linger hard{1, 0};
    setsockopt(phone.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  int ret = server.join();
  // Whether the server read the request before the reset or not, it must return either 0 or −1.
  EXPECT_TRUE(ret == 0 || ret == -1) << ret;
}

TEST(ProvisionServer, TwentyFivePhonesAtOnce) {
  use_fake_scripts();
  const int fds_before = open_fds();
  testing::internal::CaptureStdout();
  {
    // One 20 s expiry, long enough for all 25 phones to be handled before the budget runs out.
    ServerRun server(budget_ms(20000, 20000, 1));
    std::vector<UniqueFd> phones;
    // The test expects slots 00–19 to be filled and the five extra phones to be refused.
    for (int i = 0; i < 25; ++i) phones.push_back(server.connect_phone());
    // Phones 20–24 see the server close their connection without sending anything.
    for (int i = 20; i < 25; ++i) {
      EXPECT_EQ(read_to_close(phones[static_cast<size_t>(i)].get()), "") << "phone " << i;
    }
    // The first 20 are held open with nothing sent to them.
    for (int i = 0; i < 20; ++i) {
      EXPECT_FALSE(readable_within(phones[static_cast<size_t>(i)].get(), 10)) << "phone " << i;
    }
    // The phone in the last slot sends the valid request, which ends the run with 0.
    send_text(phones[19].get(), kValidRequest);
    EXPECT_EQ(read_to_close(phones[19].get()), kSuccessReply);
    EXPECT_EQ(server.join(), 0);
    // After the server returns, every remaining phone sees its connection closed.
    for (int i = 0; i < 19; ++i) {
      EXPECT_EQ(read_to_close(phones[static_cast<size_t>(i)].get()), "")
          << "phone " << i << " still open after the server returned";
    }
  }
  std::string log = testing::internal::GetCapturedStdout();
  std::size_t refused = 0;
  // Counts each occurrence; ++at moves past the match so the next find does not hit it again.
  for (std::size_t at = 0; (at = log.find("Too many clients", at)) != std::string::npos; ++at) {
    ++refused;
  }
  EXPECT_EQ(refused, 5u);
  EXPECT_NE(log.find("Add a new connection:s_clientx[19]"), std::string::npos);
  // After the server and the phones are gone, the descriptor count is the same as before.
  EXPECT_EQ(open_fds(), fds_before) << "descriptors leaked";
}

// Five expiries end the run; a phone that keeps sending rubbish neither re-arms
// the budget nor resets the count, and is closed when the server gives up.
TEST(ProvisionServer, BudgetRunsOutAfterFiveExpiries) {
  use_fake_scripts();
  testing::internal::CaptureStdout();
  // A 200 ms first interval, 300 ms later intervals, and five expiries before the server gives up.
  ServerRun server(budget_ms(200, 300, 5));
  UniqueFd phone = server.connect_phone();
  send_text(phone.get(), "not json");
  settle();
  // An incomplete request (no body) is rejected like the non-JSON text.
  send_text(phone.get(), "{\"header\":{}}");
  EXPECT_EQ(server.join(), -1);
  std::string log = testing::internal::GetCapturedStdout();
  for (int i = 1; i <= 5; ++i) {
    // One timeout line per expiry, counted 1 to 5; the trailing space before the newline is part
    // of the expected line.
    std::string line = "Select() timeout  0.cnt=" + std::to_string(i) + " \n";
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // There is no sixth expiry.
  EXPECT_EQ(log.find("cnt=6"), std::string::npos);
  // The phone's connection is closed without a reply.
  EXPECT_EQ(read_to_close(phone.get()), "");
  EXPECT_TRUE(script_calls().empty());
}

TEST(ProvisionServer, SetupFailureReturnsAtOnce) {
  // Occupies a loopback port with a listening socket, so the server cannot set up on that same
  // port.
  UniqueFd taken(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  setsockopt(taken.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken.get(), 1), 0);
  socklen_t len = sizeof addr;
  getsockname(taken.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  // Setup fails, so the server must return −1 rather than wait on its 60 s budget.
  EXPECT_EQ(tcp_server_runx_with(htonl(INADDR_LOOPBACK), ntohs(addr.sin_port),
                                 budget_ms(60000, 60000, 5)),
            -1);
}

}  // namespace
