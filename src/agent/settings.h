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

// ---- Reading rules shared by every reader of the settings file. ----

// A line is read into 128 bytes: at most 127 characters are kept, and the rest of
// a longer line is skipped, so line N is always the text after the (N-1)-th
// newline. The newline is not kept.
inline constexpr std::size_t kSettingsLineSize = 128;
struct SettingsLine {
  char text[kSettingsLineSize];
  std::size_t length;  // characters kept (the text may hold zero bytes)
  bool cut;            // the line was longer than 127 characters
};

// Reads the next line: false at the end of the file (no character left).
bool read_settings_line(std::FILE* f, SettingsLine* line);

// Copies the first word of line (leading white space skipped, ending at white
// space, as scanf "%s" takes it) into out, zero-terminated. 0 when it fits in
// size - 1 characters (an empty word included), -1 when it is longer; out is then
// empty. A word that runs into the cut end of an over-long line counts as longer.
int settings_first_word(const SettingsLine& line, char* out, std::size_t size);

// ---- Inner forms of the readers. ----

struct StationSettings {
  char tag[32];
  char ssid[64];
  char password[64];
};

enum class StoredNetwork {
  kNone,     // no line 1, or line 1 does not begin with '1'
  kStored,   // tag, SSID and password filled in (empty when their line is missing)
  kRefused,  // a value does not fit its field; reported, not to be joined
};

// Reads line 1 and lines 4 to 6 from f (at its start).
StoredNetwork read_station_settings(std::FILE* f, StationSettings* out);

using JoinFn = int (*)(const char* ssid, const char* password, const char* tag);
// connect_with_settings with the file and the join sequence passed in.
int connect_with_settings_from(const char* path, JoinFn join);

SoftApSettings read_softap_settings_from(const char* path);
