// Station link: one association attempt, address acquisition, and the join sequence.
#pragma once

#include <netinet/in.h>

#include <cstddef>

inline constexpr const char kWpaConfPath[] = "/tmp/wpa_conf";
inline constexpr const char kWlanInterface[] = "wlan0";

// One association attempt polls the state this many times, this far apart.
inline constexpr int kWpaStatePolls = 30;
inline constexpr unsigned kStationPollIntervalMs = 500;
// The address wait polls wlan0 this many times, kStationPollIntervalMs apart.
inline constexpr int kAddressPolls = 30;
// join_network gives up after this many failed association attempts (about two
// minutes at ~15 s each), so a device whose stored network is gone still gets
// its provisioning keys served.
inline constexpr int kMaxAssociationAttempts = 8;

int query_wpa_state(char* out, std::size_t size);
int write_wpa_conf(const char* ssid, const char* password, const char* tag);
int associate_station(const char* ssid, const char* password, const char* tag);

int query_wlan0_address(int sock, in_addr_t* address);
int wait_for_address(int count);
int acquire_address();

// 0 when associated and addressed, 1 when not.
int join_network(const char* ssid, const char* password, const char* tag);

// ---- Inner forms: the operations above with their fixed parts passed in. ----

// 0 when none of the values (null counts as empty) holds a line feed or carriage
// return; otherwise prints which one does and returns -1. Such a character would
// end a line of the configuration or of the settings file.
int check_station_values(const char* ssid, const char* password, const char* tag);

// The whole configuration text for one network into out (1024 bytes suffice):
// its length, or -1 when ssid is null or the text does not fit. An SSID holding a
// double quote, a backslash or a control character is written in hex form
// (ssid=<hex>, no quotes), which wpa_supplicant reads back byte for byte.
int format_wpa_conf(const char* ssid, const char* password, char* out, std::size_t size);

// Writes the configuration to path with mode 0600. -1 without touching the file
// when a value is refused; -1 when writing failed; ends the process with status 1
// when path cannot be created.
int write_wpa_conf_file(const char* path, const char* ssid, const char* password);

using WpaStateQuery = int (*)(char* out, std::size_t size);
// Polls query up to polls times, interval_ms apart, until the state starts with
// "COMPLETED": 0 then, -1 when it never did.
int poll_wpa_state(int polls, unsigned interval_ms, WpaStateQuery query);

using AddressQuery = int (*)(int sock, in_addr_t* address);
int wait_for_address_with(int count, unsigned interval_ms, AddressQuery query);

using AssociateFn = int (*)(const char* ssid, const char* password, const char* tag);
using AcquireFn = int (*)();
int join_network_with(const char* ssid, const char* password, const char* tag,
                      int max_attempts, AssociateFn associate, AcquireFn acquire);

// Sleeps ms milliseconds, resuming after signals.
void sleep_ms(unsigned ms);
