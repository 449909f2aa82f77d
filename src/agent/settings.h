// The settings file /tmp/conf/config.dat and the stored-network connect.
#pragma once

#include <cstddef>
#include <cstdio>

inline constexpr const char kSettingsPath[] = "/tmp/conf/config.dat";

// Joins the network stored in the settings file: 0 when joined with an address,
// 1 when no network is stored or it could not be joined.
int connect_with_settings();

// Soft-AP SSID and password: the first words of lines 2 and 3, at most 63
// characters each; empty when the file or the line is missing.
struct SoftApSettings {
  char ssid[64];
  char password[64];
};
SoftApSettings read_softap_settings();
