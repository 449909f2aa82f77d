/*
 * Exercises the LAN broadcast service. check_result_json decides what counts as an
 * acknowledgement. A run started by user_start_udp or user_udp_server broadcasts a fixed JSON text
 * from kUdpLocalPort, and an acknowledging datagram sent to that port ends the run and empties the
 * service table. Tests that send need the private network namespace made by main and skip
 * otherwise. StdoutCapture lets the service threads' log lines be matched while they still run,
 * and BroadcastObserver hears the broadcasts as another host would.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "lan_broadcast/udp_service.h"
#include "netns.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The exact bytes the device broadcasts, 134 characters; it must not itself pass as an
// acknowledgement.
constexpr char kWireMessage[] =
    "{ \"header\": { \"msg_id\": \"365888\", \"action\": \"put\", \"dev_id\": \"FF0BDEFF\" }, "
    "\"body\": { \"wifi_connect_result\": \"0\", \"result_msg\": \"0\" } }";
// Smallest text the table below accepts: a header present and body.result_code equal to "0".
constexpr char kAck[] = "{\"header\":{\"msg_id\":\"1\"},\"body\":{\"result_code\":\"0\"}}";

// Skips unless main moved the process into the private namespace, so no broadcast leaves the test
// machine.
#define REQUIRE_PRIVATE_NETNS() \
  if (!g_private_netns) GTEST_SKIP() << "needs root: sends only inside a private network namespace"

// Sends fd 1 to a file while alive; shows what was captured when the test failed.
class StdoutCapture {
 public:
  StdoutCapture() {
    // Flushing before the redirect keeps earlier buffered output out of the captured file.
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = dup(STDOUT_FILENO);
    // The whole process shares fd 1, so output written by service threads is captured as well.
    dup2(fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() {
    // Read before fd 1 is restored; on failure the text goes to stderr, since stdout may still be
    // buffered.
    std::string captured = text();
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    std::fclose(file_);
    if (testing::Test::HasFailure()) std::fprintf(stderr, "--- captured output:\n%s", captured.c_str());
  }
  std::string text() const {
    // Flush so stdio-buffered output from this process reaches the file. pread reads from offset 0
    // without moving the file position that the writers use.
    std::fflush(stdout);
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = pread(fileno(file_), buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
  // Checks every 20 ms until the limit, then once more so text arriving right at the end still
  // counts.
  bool wait_for(const std::string& s, std::chrono::milliseconds limit) const {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (contains(s)) return true;
    }
    return contains(s);
  }
  // Some line matches the whole pattern.
  bool has_line(const std::string& pattern) const {
    std::istringstream in(text());
    // regex_match must cover the whole line, which getline yields without its '\n', so patterns
    // need no anchors.
    std::regex re(pattern);
    for (std::string line; std::getline(in, line);) {
      if (std::regex_match(line, re)) return true;
    }
    return false;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

struct Datagram {
  std::string bytes;
  std::string from_ip;
  int from_port = 0;
};

// Hears the broadcasts on port 3309, as any host of the network would.
class BroadcastObserver {
 public:
  // The zero-initialized address binds the broadcast port on every local address, which is where
  // broadcasts are delivered.
  BroadcastObserver() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    int on = 1;
    setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kUdpBroadcastPort);
    bound_ = bind(fd_.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
  }
  bool bound() const { return bound_; }
  // False when nothing arrives within the limit or recvfrom fails; otherwise fills in the bytes,
  // the sender's dotted IP and its port.
  bool receive(Datagram* d, std::chrono::milliseconds limit) {
    struct pollfd p {fd_.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char buf[2048];
    struct sockaddr_in from {};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from), &len);
    if (n < 0) return false;
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    *d = {std::string(buf, static_cast<std::size_t>(n)), ip, ntohs(from.sin_port)};
    return true;
  }
  bool receive(std::chrono::milliseconds limit) {
    Datagram d;
    return receive(&d, limit);
  }
  // Nothing arrives for the whole of `quiet`, after what was already queued.
  bool stays_quiet(std::chrono::milliseconds quiet) {
    // Polls with a zero timeout to drop anything already queued, so only datagrams sent after this
    // point break the quiet.
    while (receive(0ms)) {
    }
    return !receive(quiet);
  }

 private:
  UniqueFd fd_;
  bool bound_ = false;
};

// An acknowledgement may come from any address: the tests send from loopback.
void send_to_service(const std::string& bytes) {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_port = htons(kUdpLocalPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A fatal failure here returns only from this helper; the calling test goes on running.
  ASSERT_EQ(sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(bytes.size()));
}

// Same 20 ms polling and final check as StdoutCapture::wait_for, for any condition.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  return done();
}

bool service_thread_gone(std::chrono::milliseconds limit) {
  // udp_service_thread reads 0 once no service thread is recorded.
  return wait_until([] { return udp_service_thread() == 0; }, limit);
}

std::string padded_ack(std::size_t size) {
  std::string ack = kAck;
  // Pads with trailing spaces up to size; a size below the ack's length would cut the JSON
  // instead.
  ack.resize(size, ' ');
  return ack;
}

// --- the acknowledgement check ------------------------------------------------

TEST(CheckResultJson, AcknowledgementTable) {
  // Accepted only with a non-null header of any type and an object body whose result_code is the
  // string "0" or the number 0. "00", padded strings, 0.0, false, null or missing fields, cut-off
  // JSON and non-object bodies all give -1.
  struct Case {
    const char* text;
    int want;
  } cases[] = {
      {R"({"header":{},"body":{"result_code":"0"}})", 0},
      {R"({"header":{},"body":{"result_code":0}})", 0},  // the number 0 reads "0"
      {R"({"header":"x","body":{"result_code":"0","extra":1},"more":[]})", 0},
      {R"({"header":0,"body":{"result_code":"0"}})", 0},  // any header but null
      {R"({"header":{},"body":{"result_code":"00"}})", -1},
      {R"({"header":{},"body":{"result_code":"0 "}})", -1},
      {R"({"header":{},"body":{"result_code":" 0"}})", -1},
      {R"({"header":{},"body":{"result_code":1}})", -1},
      {R"({"header":{},"body":{"result_code":0.0}})", -1},
      {R"({"header":{},"body":{"result_code":false}})", -1},
      {R"({"body":{"result_code":"0"}})", -1},  // no header
      {R"({"header":null,"body":{"result_code":"0"}})", -1},
      {R"({"header":{}})", -1},
      {R"({"header":{},"body":null})", -1},
      {R"({"header":{},"body":"0"})", -1},  // body not an object
      {R"({"header":{},"body":["0"]})", -1},
      {R"({"header":{},"body":0})", -1},
      {R"({"header":{},"body":{"result_code":null}})", -1},
      {R"({"header":{},"body":{}})", -1},
      {R"({"header":{},"body":{"result_code":"0"})", -1},  // cut short
      {"0", -1},
      {"null", -1},
      {"", -1},
      {"not json", -1},
      {kWireMessage, -1},  // the device's own broadcast
  };
  for (const Case& c : cases) EXPECT_EQ(check_result_json(c.text), c.want) << c.text;
  // A null text is rejected with -1, not dereferenced.
  EXPECT_EQ(check_result_json(nullptr), -1);
}

// Must match byte for byte, spacing included, since observers compare whole datagrams.
TEST(BroadcastMessage, WireTextIsJsonCDefaultForm) {
  EXPECT_EQ(broadcast_message_text(), kWireMessage);
  EXPECT_EQ(std::strlen(kWireMessage), 134u);
}

// --- one service through its entry points ----------------------------------------

TEST(LanService, AckEndsRunAndBroadcastsStop) {
  // One full run: start, broadcasts, non-acknowledgements ignored, a full-size ack, the run's end,
  // and then silence in both the network and the log.
  REQUIRE_PRIVATE_NETNS();
  BroadcastObserver observer;
  ASSERT_TRUE(observer.bound());
  StdoutCapture out;

  // user_start_udp returns at once, leaving a recorded service thread. The broadcast must come
  // from wlan0's address and kUdpLocalPort.
  ASSERT_EQ(user_start_udp(), 0);
  EXPECT_NE(udp_service_thread(), 0u);
  Datagram d;
  ASSERT_TRUE(observer.receive(&d, 5s)) << "no broadcast";
  EXPECT_EQ(d.bytes, kWireMessage);
  EXPECT_EQ(d.from_port, kUdpLocalPort);
  EXPECT_EQ(d.from_ip, kNetnsWlanIp);

  // Not acknowledgements: passed over, the service keeps broadcasting.
  send_to_service("");
  send_to_service(R"({"header":{},"body":{"result_code":null}})");
  send_to_service(R"({"header":{},"body":"0"})");
  // Waiting for the last of the three log lines means all three were received; the empty datagram
  // logs "buff:" with nothing after it.
  ASSERT_TRUE(out.wait_for("buff:{\"header\":{},\"body\":\"0\"}", 6s));
  EXPECT_TRUE(out.contains(": recv ip:127.0.0.1  buff:\n\n"));  // the empty datagram
  // A further broadcast shows the run survived datagrams that are not acknowledgements.
  ASSERT_TRUE(observer.receive(&d, 5s)) << "service ended on a datagram that is no acknowledgement";

  // A full 1024-byte datagram is still read as one terminated text.
  auto acked = Clock::now();
  // A datagram of exactly kUdpRecvSize bytes must still be accepted; the log check below expects
  // it printed in full.
  send_to_service(padded_ack(kUdpRecvSize));
  ASSERT_TRUE(out.wait_for("---------------->udp_exit", 5s)) << "run did not end after the ack";
  // The ack must end the run within 5 s.
  EXPECT_LT(Clock::now() - acked, 5s);
  EXPECT_TRUE(observer.stays_quiet(3s)) << "broadcasts go on after the run ended";
  EXPECT_TRUE(service_thread_gone(2s));
  EXPECT_EQ(udp_live_count(), 0);

  // Log lines look like "[D/smart_udp] function,line:N: text"; \d+ keeps the source line numbers
  // unpinned.
  EXPECT_TRUE(out.has_line(R"(\[D/smart_udp\] udp_init,line:\d+: ---------------->udp_init)"));
  EXPECT_TRUE(out.has_line(R"(\[D/smart_udp\] get_wlan0_ip,line:\d+: wlan0: 10\.77\.0\.1)"));
  EXPECT_TRUE(out.has_line(R"(\[D/smart_udp\] get_ip_port,line:\d+: serv_ip:0\.0\.0\.0 ip:10\.77\.0\.1:3310)"));
  EXPECT_TRUE(out.contains("] thread_send_broadcast,line:"));
  EXPECT_TRUE(out.contains(std::string(": ready to send ") + kWireMessage + " len =134\n\n"));
  EXPECT_TRUE(out.has_line(R"(\[D/smart_udp\] thread_recv_broadcast,line:\d+: thread_recv_audio running\.\.\.\.\.\.)"));
  EXPECT_TRUE(out.contains(": recv ip:127.0.0.1  buff:" + padded_ack(kUdpRecvSize) + "\n\n"));
  EXPECT_TRUE(out.has_line(R"(\[D/smart_udp\] thread_recv_broadcast,line:\d+: ret_json = 0)"));
  EXPECT_TRUE(out.has_line(R"(\[D/smart_udp\] thread_recv_broadcast,line:\d+: thread_recv exit!!!)"));
  EXPECT_TRUE(out.has_line(R"(\[D/smart_udp\] thread_udp_server,line:\d+: udp live)"));
  EXPECT_TRUE(out.has_line(R"(\[D/smart_udp\] udp_exit,line:\d+: ---------------->udp_exit)"));
  // The heartbeat stops with the run.
  std::string before = out.text();
  // The "udp live" heartbeat must stop too: 2.5 s with no new output at all.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(out.text(), before);
}

// user_udp_server blocks until its run ends, so it runs under std::async and its return value
// comes from run.get().
TEST(LanService, ForegroundRunReturnsAfterAckAndRefusesASecondRun) {
  REQUIRE_PRIVATE_NETNS();
  BroadcastObserver observer;
  ASSERT_TRUE(observer.bound());
  StdoutCapture out;

  auto run = std::async(std::launch::async, user_udp_server);
  ASSERT_TRUE(observer.receive(5s));

  // A second run would forget the live entries: refused, the first goes on.
  ASSERT_EQ(user_start_udp(), 0);
  EXPECT_TRUE(out.wait_for("udp server already running", 5s));
  EXPECT_TRUE(service_thread_gone(5s));
  EXPECT_EQ(udp_live_count(), 1);

  send_to_service(kAck);
  // The ack must let the blocking call return within 6 s, with 0.
  ASSERT_EQ(run.wait_for(6s), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  EXPECT_TRUE(out.has_line(R"(\[D/smart_udp\] user_udp_server,line:\d+: udp live)"));
  EXPECT_TRUE(observer.stays_quiet(3s));
}

// --- user_exit_udp ----------------------------------------------------------------

TEST(LanService, ExitWithoutServiceLeavesTableAlone) {
  // With no service, user_exit_udp still returns 0 but takes at least 2 s. It logs tid_server=0
  // and never reaches udp_exit.
  StdoutCapture out;
  auto start = Clock::now();
  EXPECT_EQ(user_exit_udp(), 0);
  EXPECT_GE(Clock::now() - start, 2s);
  EXPECT_TRUE(out.has_line(R"(\[D/smart_udp\] user_exit_udp,line:\d+: tid_server=0)"));
  EXPECT_FALSE(out.contains("udp_exit,"));
}

// Exit is synchronous: by its return, udp_exit has logged, the thread is cleared, no entry is live
// and broadcasts stop. A later start must work as before.
TEST(LanService, ExitStopsRunningServiceAndAllowsANewOne) {
  REQUIRE_PRIVATE_NETNS();
  BroadcastObserver observer;
  ASSERT_TRUE(observer.bound());
  StdoutCapture out;

  ASSERT_EQ(user_start_udp(), 0);
  ASSERT_TRUE(observer.receive(5s));
  EXPECT_EQ(user_exit_udp(), 0);
  EXPECT_TRUE(out.contains("---------------->udp_exit"));
  EXPECT_FALSE(out.has_line(R"(.*tid_server=0)"));
  EXPECT_EQ(udp_service_thread(), 0u);
  EXPECT_EQ(udp_live_count(), 0);
  EXPECT_TRUE(observer.stays_quiet(3s));

  ASSERT_EQ(user_start_udp(), 0);
  ASSERT_TRUE(observer.receive(5s)) << "no new run after user_exit_udp";
  send_to_service(kAck);
  EXPECT_TRUE(service_thread_gone(6s));
  EXPECT_TRUE(observer.stays_quiet(3s));
}

// The service thread ends by itself around the moment user_exit_udp looks at
// it: it must neither be cancelled once gone nor release the table twice.
TEST(LanService, ExitRacesTheServicesOwnEnd) {
  // Delays place the exit before, around and after the service's own end. Each round has its own
  // capture and must end with no thread, no live entry and no broadcasts.
  REQUIRE_PRIVATE_NETNS();
  BroadcastObserver observer;
  ASSERT_TRUE(observer.bound());
  for (auto delay : {0ms, 400ms, 1200ms, 2500ms}) {
    SCOPED_TRACE(testing::Message() << "exit " << delay.count() << " ms after the ack");
    StdoutCapture out;
    ASSERT_EQ(user_start_udp(), 0);
    ASSERT_TRUE(observer.receive(5s));
    send_to_service(kAck);
    std::this_thread::sleep_for(delay);
    EXPECT_EQ(user_exit_udp(), 0);
    EXPECT_TRUE(service_thread_gone(3s));
    EXPECT_EQ(udp_live_count(), 0);
    EXPECT_TRUE(observer.stays_quiet(2500ms));
  }
}

// --- one service and the table, below the entry points ------------------------------

TEST(LanTable, AllocatesFiveEntriesAndCountsOnlyRunningOnes) {
  // Allocation hands out udp_service_table entries in order, each with a fresh service that is not
  // running and has an open socket, and returns nullptr once all kUdpServiceCount are taken.
  REQUIRE_PRIVATE_NETNS();
  StdoutCapture out;
  udp_init();
  EXPECT_EQ(udp_live_count(), 0);
  std::vector<UdpServiceEntry*> entries;
  for (int i = 0; i < kUdpServiceCount; ++i) {
    UdpServiceEntry* e = udp_entry_alloc();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, &udp_service_table[i]);
    ASSERT_NE(e->server, nullptr);
    EXPECT_EQ(e->server->running, 0);
    EXPECT_NE(e->server->sockfd, -1);
    entries.push_back(e);
  }
  EXPECT_EQ(udp_entry_alloc(), nullptr);
  EXPECT_EQ(udp_live_count(), 0);

  // An entry in use without its service is not counted (nor read).
  udp_server_destroy(entries[1]->server);
  entries[1]->server = nullptr;
  entries[0]->server->running = 1;
  EXPECT_EQ(udp_live_count(), 1);

  // udp_exit must clear every entry, not only the live ones.
  udp_exit();
  EXPECT_EQ(udp_live_count(), 0);
  for (const UdpServiceEntry& e : udp_service_table) {
    EXPECT_EQ(e.in_use, 0);
    EXPECT_EQ(e.server, nullptr);
  }
}

// Starting a thread twice must keep the first thread: the second call returns 0, logs "already
// running" and leaves the thread id unchanged. stop_sender only clears running, and a restart sets
// it again without a new thread.
TEST(LanSender, SecondStartCreatesNoThread) {
  REQUIRE_PRIVATE_NETNS();
  BroadcastObserver observer;
  StdoutCapture out;
  udp_init();
  UdpServiceEntry* e = udp_entry_alloc();
  ASSERT_NE(e, nullptr);
  UdpService* s = e->server;
  ASSERT_NE(s, nullptr);

  ASSERT_EQ(s->start_sender(s), 0);
  pthread_t sender = s->send_tid;
  EXPECT_NE(sender, 0u);
  EXPECT_EQ(s->running, 1);
  ASSERT_TRUE(observer.receive(5s));
  EXPECT_EQ(s->stop_sender(s), 0);
  EXPECT_EQ(s->running, 0);
  EXPECT_EQ(s->start_sender(s), 0);
  EXPECT_EQ(s->running, 1);
  EXPECT_TRUE(pthread_equal(s->send_tid, sender));
  EXPECT_TRUE(out.has_line(R"(\[D/smart_udp\] udp_send_start,line:\d+: thread_send_already running\.\.\.)"));

  ASSERT_EQ(s->start_listener(s), 0);
  pthread_t listener = s->recv_tid;
  EXPECT_EQ(s->start_listener(s), 0);
  EXPECT_TRUE(pthread_equal(s->recv_tid, listener));
  EXPECT_TRUE(out.has_line(R"(\[D/smart_udp\] udp_recv_start,line:\d+: thread_recv_audio already running\.\.\.)"));

  udp_exit();  // cancels and joins both threads, blocked in sleep and receive
  // udp_exit nulls the entry's server, so s must not be used after this point.
  EXPECT_EQ(e->server, nullptr);
  EXPECT_TRUE(observer.stays_quiet(2500ms));
}

// With no service to send through, the sender's walk waits instead of spinning.
TEST(LanSender, IdleWalkDoesNotSpin) {
  REQUIRE_PRIVATE_NETNS();
  StdoutCapture out;
  udp_init();
  UdpServiceEntry* e = udp_entry_alloc();
  ASSERT_NE(e, nullptr);
  udp_server_destroy(e->server);
  e->server = nullptr;  // in use, but without a service: passed over

  pthread_t tid;
  // Runs the sender loop directly with a null argument, over a table whose only used entry has no
  // service.
  ASSERT_EQ(pthread_create(&tid, nullptr, thread_send_broadcast, nullptr), 0);
  std::this_thread::sleep_for(1s);
  // The thread's own CPU clock must show under 0.2 s used in one second of wall time; a busy loop
  // would use close to the full second.
  clockid_t cpu;
  struct timespec used {};
  ASSERT_EQ(pthread_getcpuclockid(tid, &cpu), 0);
  ASSERT_EQ(clock_gettime(cpu, &used), 0);
  pthread_cancel(tid);
  pthread_join(tid, nullptr);
  EXPECT_EQ(used.tv_sec, 0);
  EXPECT_LT(used.tv_nsec, 200'000'000) << "sender spins over a table with nothing to send";
  EXPECT_FALSE(out.contains("sendto"));
  // Clears the table so later tests start from an empty one.
  udp_exit();
}

}  // namespace
