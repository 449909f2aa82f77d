// Address acquisition on wlan0 and the join sequence every connect path uses.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent/command_runner.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "station/station.h"

namespace {
// Kept apart from the socket failure path, which returns a positive errno value, so a caller can
// tell "no address yet" from "could not ask".
constexpr int kNoAddress = -5;
// The trailing "&" backgrounds udhcpc, so run_command returns at once and the address wait can
// start polling.
constexpr char kStartDhcpFormat[] = "udhcpc -i %s &";
}  // namespace

// Returns kNoAddress when the ioctl fails; the name copy leaves the last byte as the zero from
// value-initialisation.
int query_wlan0_address(int sock, in_addr_t* address) {
  ifreq request{};
  std::strncpy(request.ifr_name, kWlanInterface, sizeof request.ifr_name - 1);
  if (::ioctl(sock, SIOCGIFADDR, &request) < 0) return kNoAddress;
  sockaddr_in in{};
  // The generic ifr_addr is copied into a sockaddr_in to read the IPv4 address.
  std::memcpy(&in, &request.ifr_addr, sizeof in);
  *address = in.sin_addr.s_addr;
  return 0;
}

// With count 0 no query runs and the result is kNoAddress; otherwise it stops at the first
// non-zero address or after count polls, about 15 s at 30 polls of 500 ms.
int wait_for_address_with(int count, unsigned interval_ms, AddressQuery query) {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!sock.valid()) {
    int err = errno;
    std::perror("socket");
    return err;
  }
  int result = kNoAddress;
  for (int i = 0; i < count; ++i) {
    in_addr_t address = 0;
    result = query(sock.get(), &address);
    if (result == 0 && address != 0) return 0;
    LOG_PLAIN("Getting IP address(%02ds) ... \n", i);
    sleep_ms(interval_ms);
  }
  // An interface that answers with 0.0.0.0 still has no address.
  return result == 0 ? kNoAddress : result;
}

int wait_for_address(int count) {
  return wait_for_address_with(count, kStationPollIntervalMs, query_wlan0_address);
}

int acquire_address() {
  char line[64];
  std::snprintf(line, sizeof line, kStartDhcpFormat, kWlanInterface);
  run_command(line);
  if (wait_for_address(kAddressPolls) == 0) return 0;
  LOG_PLAIN("linked, but get ip failed, exitting");
  return 1;
}

// At least one association attempt always runs, even with max_attempts of 0; with 8, the eighth
// failure returns 1. Address acquisition runs once, never retried.
int join_network_with(const char* ssid, const char* password, const char* tag,
                      int max_attempts, AssociateFn associate, AcquireFn acquire) {
  // A value the configuration cannot hold fails every attempt the same way.
  if (ssid == nullptr || check_station_values(ssid, password, tag) != 0) {
    LOG_PLAIN("[CONNECT_AP] connect faild !!!");
    return 1;
  }
  int attempts = 0;
  while (associate(ssid, password, tag) != 0) {
    LOG_PLAIN("[CONNECT_AP] connect faild !!!");
    if (++attempts >= max_attempts) {
      LOG_PLAIN("[CONNECT_AP] giving up after %d attempts\n", attempts);
      return 1;
    }
  }
  if (acquire() == 0) return 0;
  LOG_PLAIN("[CONNECT_AP] request ip faild !!!");
  return 1;
}

int join_network(const char* ssid, const char* password, const char* tag) {
  return join_network_with(ssid, password, tag, kMaxAssociationAttempts, associate_station,
                           acquire_address);
}
