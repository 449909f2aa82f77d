// The downloader against scripted HTTP servers on 127.0.0.1.
#include "ota_src/download.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/loopback_listener.h"
#include "common/unique_fd.h"
#include "test_dir.h"

namespace {

using namespace std::chrono_literals;

// Accepts one connection, reads the request, sends each piece as a separate
// segment, then closes, or with stall keeps the connection open until destroyed.
class ScriptedServer {
 public:
  // Listens with a backlog of 1 on a port the system picks. If listening fails, the test is marked
  // failed, no thread starts and the port stays 0.
  ScriptedServer(std::vector<std::string> pieces, bool stall) {
    std::uint16_t port = 0;
    listener_ = listen_on_loopback(1, &port);
    if (!listener_.valid()) {
      ADD_FAILURE() << "loopback listener";
      return;
    }
    port_ = port;
    // The pieces are moved into the thread, which owns them for the whole of serve.
    thread_ = std::thread([this, pieces = std::move(pieces), stall] { serve(pieces, stall); });
  }
  ~ScriptedServer() {
    // Setting done_ first ends a stall loop. join then waits for serve, which can take up to 10 s
    // if no client ever connected.
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string request() {
    // Locked because the serve thread writes request_.
    std::lock_guard<std::mutex> lock(mu_);
    return request_;
  }

 private:
  bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    // True only when this one descriptor is ready within ms. A timeout or an error gives false.
    return poll(&p, 1, ms) == 1;
  }

  void serve(const std::vector<std::string>& pieces, bool stall) {
    // Gives up if no connection arrives within 10 s. Returning closes nothing, because only the
    // listener is held.
    if (!wait_readable(listener_.get(), 10000)) return;
    UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return;
    int one = 1;
    // Disables coalescing so each piece leaves as its own segment.
    setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string req;
    char buf[512];
    // Reads until the blank line that ends the request head, 5 s without data, or a close by the
    // peer.
    while (req.find("\r\n\r\n") == std::string::npos && wait_readable(conn.get(), 5000)) {
      ssize_t n = recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      request_ = req;
    }
    for (const std::string& p : pieces) {
      // MSG_NOSIGNAL makes a send to a client that already closed return an error instead of
      // raising SIGPIPE in the test process.
      send(conn.get(), p.data(), p.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(30ms);  // a separate read on the other side
    }
    while (stall && !done_) std::this_thread::sleep_for(10ms);
  }

  UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::string request_;
};

// Death tests fork without re-running the test (the default style): the server of
// each case is started inside the child, and the parent removes the directory.
class DownloadTest : public ScratchDir {
 protected:
  std::string target() const { return path("dl"); }
};

// Status line plus the start of the length header. Each case appends the number, the blank line
// and any body.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: ";

struct BodyCase {
  const char* name;
  std::vector<std::string> pieces;
  bool stall;
  std::string body;
};

std::string binary_body() {
  std::string b;
  // 5000 bytes of i * 7 cut to a char, so the body includes zero, CR and LF bytes.
  for (int i = 0; i < 5000; ++i) b.push_back(static_cast<char>(i * 7));
  return b;
}

TEST_F(DownloadTest, StoresExactlyTheBody) {
  const std::string bin = binary_body();
  const BodyCase cases[] = {
      {"head and body bytes in one read", {kOk + "11\r\n\r\nhello", " world"}, false,
       "hello world"},
      {"head split over reads",
       {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 5\r\n\r", "\nhel", "lo"}, false, "hello"},
      {"no blank after colon", {"HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nhello"}, false,
       "hello"},
      {"body that looks like a head",
       {kOk + "30\r\n\r\n", "x\r\n\r\nHTTP/1.1 404 No\r\nContent-Length: 0\r\n\r\n"}, false,
       "x\r\n\r\nHTTP/1.1 404 No\r\nContent-Length: 0\r\n\r\n"},
      {"binary body over many chunks", {kOk + "5000\r\n\r\n" + bin.substr(0, 100), bin.substr(100)},
       false, bin},
      {"closed right after the head", {kOk + "5\r\n\r\n"}, false, ""},
      {"stalls after some body", {kOk + "9\r\n\r\nabc"}, true, "abc"},
  };
  int i = 0;
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so a file from an earlier case cannot satisfy a later
    // check.
    const std::string dir = target() + std::to_string(i++);
    ScriptedServer server(c.pieces, c.stall);
    const auto start = std::chrono::steady_clock::now();
    if (c.stall) {
      // The server never closes this connection, so only download's limit of 300 can end the
      // transfer. The 5 s bound checks that download returned by that limit.
      download(server.url("/a/b.zip").c_str(), dir.c_str(), 300);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "ended by the idle limit";
    } else {
      asyn_download(server.url("/a/b.zip").c_str(), dir.c_str());
    }
    // The request must match byte for byte, header spelling included.
    EXPECT_EQ(server.request(),
              "GET /a/b.zip HTTP/1.1\r\nHost: 127.0.0.1\r\nConection: Keep-Alive\r\n\r\n");
    std::string got;
    // For the path /a/b.zip, the stored file is ab.zip inside the target directory.
    ASSERT_TRUE(read_file(dir + "/ab.zip", &got));
    EXPECT_EQ(got, c.body);
  }
}

TEST_F(DownloadTest, ConnectionRefusedMakesNothing) {
  int port;
  {
    // The probe binds a free port, which has no listener once the probe is destroyed.
    ScriptedServer probe({}, false);  // a port that is free once the probe is gone
    port = std::stoi(probe.url("").substr(std::string("http://127.0.0.1:").size()));
    UniqueFd poke(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Connecting lets the probe's serve return at once, so its destructor does not wait 10 s.
    connect(poke.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x.zip";
  // The connection is refused, and the download must return without creating the target.
  asyn_download(url.c_str(), target().c_str());
  struct stat st {};
  EXPECT_NE(stat(target().c_str(), &st), 0);
}

struct FatalCase {
  const char* name;
  std::vector<std::string> pieces;
  const char* path;
  const char* message;
};

// In each case the process exits with status 1, and the message on stderr must match the case's
// pattern. That covers statuses other than 200, a zero, missing or lower-case length header, a
// head that never ends or is cut off, a connection closed with no answer, and the unusable name
// ".." as a path.
TEST_F(DownloadTest, FailuresAfterConnectingEndTheProcess) {
  const FatalCase cases[] = {
      {"206", {"HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\nhello"}, "/p.zip",
       "http connect failed!"},
      {"404", {"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope!"}, "/p.zip",
       "http connect failed!"},
      {"length 0", {kOk + "0\r\n\r\n"}, "/p.zip", "http connect failed!"},
      {"no length", {"HTTP/1.1 200 OK\r\n\r\nhello"}, "/p.zip", "http connect failed!"},
      {"small-letter length", {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello"}, "/p.zip",
       "http connect failed!"},
      {"no status line", {"Content-Length: 5\r\n\r\nhello"}, "/p.zip", "http connect failed!"},
      {"head never ends", {"HTTP/1.1 200 OK\r\n" + std::string(9000, 'h')}, "/p.zip",
       "http connect failed!"},
      {"closed inside the head", {kOk + "5\r\n"}, "/p.zip", "http connect failed!"},
      {"closed without answer", {}, "/p.zip", "server closed:"},
      {"unusable name", {kOk + "5\r\n\r\nhello"}, "/..", "File:.*/\\.\\. Can not open:"},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ScriptedServer server(c.pieces, false);
          download(server.url(c.path).c_str(), target().c_str(), 2000);
        },
        ::testing::ExitedWithCode(1), c.message);
  }
}

}  // namespace
