// Station link: one association attempt, address acquisition, and the join sequence.
#pragma once

#include <netinet/in.h>

#include <cstddef>

inline constexpr const char kWpaConfPath[] = "/tmp/wpa_conf";
inline constexpr const char kWlanInterface[] = "wlan0";

int query_wpa_state(char* out, std::size_t size);
int write_wpa_conf(const char* ssid, const char* password, const char* tag);
int associate_station(const char* ssid, const char* password, const char* tag);

int query_wlan0_address(int sock, in_addr_t* address);
int wait_for_address(int count);
int acquire_address();

// 0 when associated and addressed, 1 when not.
int join_network(const char* ssid, const char* password, const char* tag);
