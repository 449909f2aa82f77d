#pragma once

// True when main moved the test process into a private network namespace and
// brought up lo and wlan0 (10.77.0.1/24, default route) there.
extern bool g_private_netns;

inline constexpr const char kNetnsWlanIp[] = "10.77.0.1";
