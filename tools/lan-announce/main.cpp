// Runs the LAN broadcast service once in the foreground: it broadcasts the
// connection result to UDP port 3309 every 2 seconds and returns when an
// acknowledgement has arrived on port 3310 (lan-ack sends one).
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "lan_broadcast/udp_service.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s\n%s",
                 argv[0],
                 "Broadcasts the connection result to 255.255.255.255:3309 from port 3310\n"
                 "every 2 seconds until an acknowledgement arrives, then exits 0.\n");
    return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  log_init();
  return user_udp_server() == 0 ? 0 : 1;
}
