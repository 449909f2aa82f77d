// The provisioning TCP server on port 3308: waits for the phone's request within
// a fixed budget and hands every receive to process_clientx.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <cstdint>

inline constexpr std::uint16_t kProvisionPort = 3308;
inline constexpr int kClientSlots = 20;

struct ClientSlot {
  std::int32_t conn_fd;
  char label[20];
  sockaddr_in peer;
  char user_data[1024];
};
extern ClientSlot s_clientx[kClientSlots];

// How long the server waits: the first wait, each later one, and the expiry
// that ends it. One timeout record serves all waits, so activity does not
// re-arm it.
struct ServerBudget {
  timeval first;
  timeval later;
  int expiries;
};
inline constexpr ServerBudget kProvisionBudget = {{5, 0}, {30, 0}, 5};

// 0 when one request was handled, -1 when the budget ran out or setup failed.
int tcp_server_runx();
// Listening socket on every address, port 3308; -1 when it cannot be set up.
int tcp_server_initx();
int tcp_server_loopx(int listen_fd);

// Inner forms: address and port to listen on (port 0: any free one), and the budget.
int tcp_server_runx_with(in_addr_t address, std::uint16_t port, const ServerBudget& budget);
int tcp_server_initx_at(in_addr_t address, std::uint16_t port);
int tcp_server_loopx_with(int listen_fd, const ServerBudget& budget);
