// Moves the whole test process into a fresh network namespace before any test
// runs, so every broadcast a test sends stays inside it. Without root (no
// namespace) the tests that send anything skip themselves.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netns.h"

bool g_private_netns = false;

namespace {

// Only ever run after unshare(CLONE_NEWNET) succeeded: these touch nothing
// but the new namespace.
bool bring_up_network() {
  const char* const steps[] = {
      "ip link set lo up",
      "ip link add wlan0 type veth peer name lanpeer0",
      "ip addr add 10.77.0.1/24 broadcast 10.77.0.255 dev wlan0",
      "ip link set wlan0 up",
      "ip link set lanpeer0 up",
      "ip route add default dev wlan0",
  };
  for (const char* step : steps) {
    if (std::system(step) != 0) {
      std::fprintf(stderr, "network namespace setup failed at: %s\n", step);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strstr(argv[i], "list_tests") != nullptr;
  if (!listing && geteuid() == 0) {
    if (unshare(CLONE_NEWNET) != 0) {
      std::perror("unshare(CLONE_NEWNET)");
      return 1;
    }
    if (!bring_up_network()) return 1;
    g_private_netns = true;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
