#include "provisioning/tcp_server.h"

#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "provisioning/message.h"

ClientSlot s_clientx[kClientSlots];

namespace {

// Highest descriptor watched: the listening socket at setup, raised with each
// accepted connection.
int g_max_fd = -1;
// The set setup prepares (the listening socket); the loop's master set starts from it.
fd_set g_ready_set;

// The loop's helpers log under the loop's own name.
#define LOOP_LOG(fmt, ...) LOG_TAGGED_AS(kProvisionLogTag, "tcp_server_loopx", fmt, ##__VA_ARGS__)

constexpr int kBacklog = 5;
constexpr std::size_t kReceiveSize = 1024;

void free_slot(ClientSlot& slot) {
  if (slot.conn_fd >= 0) ::close(slot.conn_fd);
  slot.conn_fd = -1;
}

// No connection outlives the server: the next run starts with none.
void close_all_slots() {
  for (ClientSlot& slot : s_clientx) free_slot(slot);
}

int first_free_slot() {
  for (int i = 0; i < kClientSlots; ++i) {
    if (s_clientx[i].conn_fd < 0) return i;
  }
  return -1;
}

}  // namespace

int tcp_server_initx_at(in_addr_t address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("Creating socket failed.");
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    std::perror("Bind error.");
    ::close(fd);
    return -1;
  }
  if (::listen(fd, kBacklog) < 0) {
    std::perror("listen() error\n");
    ::close(fd);
    return -1;
  }
  if (fd >= FD_SETSIZE) {
    std::fprintf(stderr, "listening descriptor %d does not fit a descriptor set\n", fd);
    ::close(fd);
    return -1;
  }
  g_max_fd = fd;
  for (ClientSlot& slot : s_clientx) slot.conn_fd = -1;
  FD_ZERO(&g_ready_set);
  FD_SET(fd, &g_ready_set);
  return fd;
}

int tcp_server_initx() { return tcp_server_initx_at(htonl(INADDR_ANY), kProvisionPort); }

namespace {

// Accepts one connection into the first free slot; a connection that finds no
// slot, or whose descriptor a set cannot hold, is closed at once. False when
// accept failed.
bool accept_client(int listen_fd, fd_set& master, int& max_slot) {
  LOOP_LOG("Accept a connection.");
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    std::perror("Accept() error");
    return false;
  }
  LOOP_LOG("accept end");
  int i = fd < FD_SETSIZE ? first_free_slot() : -1;
  if (i < 0) {
    LOOP_LOG("Too many clients");
    ::close(fd);
    return true;
  }
  ClientSlot& slot = s_clientx[i];
  slot.conn_fd = fd;
  std::snprintf(slot.label, sizeof slot.label, "s_clientx[%.2d]", i);
  slot.peer = peer;
  std::snprintf(slot.user_data, sizeof slot.user_data, "%s", "Only For Test!");
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
  LOOP_LOG("You got a connection from %s:%d.", dotted, ntohs(peer.sin_port));
  LOOP_LOG("Add a new connection:%s", slot.label);
  FD_SET(fd, &master);
  if (fd > g_max_fd) g_max_fd = fd;
  if (i > max_slot) max_slot = i;
  return true;
}

// Serves the ready slots in index order. 1 when a request was handled.
int serve_clients(fd_set& master, const fd_set& working, int max_slot, int ready) {
  char buffer[kReceiveSize + 1];  // spare byte: a full receive stays terminated
  for (int i = 0; i <= max_slot && ready > 0; ++i) {
    ClientSlot& slot = s_clientx[i];
    if (slot.conn_fd < 0 || !FD_ISSET(slot.conn_fd, &working)) continue;
    LOOP_LOG("Receive from connect fd[%d].", i);
    std::memset(buffer, 0, sizeof buffer);
    ssize_t n = ::recv(slot.conn_fd, buffer, kReceiveSize, 0);
    --ready;
    if (n == 0) {
      FD_CLR(slot.conn_fd, &master);
      free_slot(slot);
      LOOP_LOG("%s closed. User's data: %s", slot.label, slot.user_data);
      continue;
    }
    LOOP_LOG("recv:%s\n", mask_password_json(buffer).c_str());
    const int fd = slot.conn_fd;
    int ret = process_clientx(&slot.conn_fd, buffer, static_cast<int>(n));
    LOOP_LOG("ret = %d", ret);
    if (ret == 0) {
      FD_CLR(fd, &master);
      return 1;
    }
    // Slots further on that were also ready come back in the next wait.
    return 0;
  }
  return 0;
}

}  // namespace

int tcp_server_loopx_with(int listen_fd, const ServerBudget& budget) {
  if (listen_fd < 0 || listen_fd >= FD_SETSIZE) return -1;
  fd_set master = g_ready_set;
  timeval timeout = budget.first;
  int expiries = 0;
  int max_slot = 0;
  for (;;) {
    fd_set working = master;
    int n = ::select(g_max_fd + 1, &working, nullptr, nullptr, &timeout);
    if (n < 0) {
      const int err = errno;
      LOOP_LOG("Select() error is %d. ", n);
      // The set holds nothing usable now: wait again, but never spin hot.
      if (err != EINTR) ::usleep(10 * 1000);
      continue;
    }
    if (n == 0) {
      ++expiries;
      LOOP_LOG("Select() timeout  %d.cnt=%d ", n, expiries);
      if (expiries >= budget.expiries) {
        close_all_slots();
        return -1;
      }
      timeout = budget.later;
      continue;
    }
    LOOP_LOG("Select() break and the return num is %d. ", n);
    if (FD_ISSET(listen_fd, &working)) {
      if (!accept_client(listen_fd, master, max_slot) || --n <= 0) continue;
    }
    if (serve_clients(master, working, max_slot, n) == 1) {
      close_all_slots();
      return 0;
    }
  }
}

int tcp_server_loopx(int listen_fd) { return tcp_server_loopx_with(listen_fd, kProvisionBudget); }

int tcp_server_runx_with(in_addr_t address, std::uint16_t port, const ServerBudget& budget) {
  int fd = tcp_server_initx_at(address, port);
  if (fd < 0) return -1;
  int ret = tcp_server_loopx_with(fd, budget);
  ::close(fd);
  return ret;
}

int tcp_server_runx() {
  return tcp_server_runx_with(htonl(INADDR_ANY), kProvisionPort, kProvisionBudget);
}
