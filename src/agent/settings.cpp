#include "agent/settings.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "common/unique_fd.h"
#include "station/station.h"

namespace {

// The white space of scanf "%s" in the C locale.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads line number `number` (counted from 1) into line; false when the file
// ends before it. Lines before it are read past.
bool read_nth_line(std::FILE* f, int* current, int number, SettingsLine* line) {
  while (*current < number) {
    if (!read_settings_line(f, line)) return false;
    ++*current;
  }
  return true;
}

// Where the first word of line begins and ends.
void first_word_span(const SettingsLine& line, std::size_t* begin, std::size_t* end) {
  std::size_t b = 0;
  while (b < line.length && is_blank(line.text[b])) ++b;
  std::size_t e = b;
  while (e < line.length && !is_blank(line.text[e])) ++e;
  *begin = b;
  *end = e;
}

struct ValueField {
  int line;
  const char* name;
  char* out;
  std::size_t size;
};

}  // namespace

bool read_settings_line(std::FILE* f, SettingsLine* line) {
  line->length = 0;
  line->cut = false;
  line->text[0] = '\0';
  int c = std::getc(f);
  if (c == EOF) return false;
  for (; c != EOF && c != '\n'; c = std::getc(f)) {
    if (line->length + 1 < kSettingsLineSize) {
      line->text[line->length++] = static_cast<char>(c);
    } else {
      line->cut = true;
    }
  }
  line->text[line->length] = '\0';
  return true;
}

int settings_first_word(const SettingsLine& line, char* out, std::size_t size) {
  out[0] = '\0';
  std::size_t begin = 0;
  std::size_t end = 0;
  first_word_span(line, &begin, &end);
  bool runs_into_cut = line.cut && end == line.length;
  std::size_t n = end - begin;
  if (runs_into_cut || n >= size) return -1;
  std::memcpy(out, line.text + begin, n);
  out[n] = '\0';
  return 0;
}

StoredNetwork read_station_settings(std::FILE* f, StationSettings* out) {
  *out = StationSettings{};
  SettingsLine line;
  int current = 0;
  if (!read_nth_line(f, &current, 1, &line) || line.length == 0 || line.text[0] != '1') {
    return StoredNetwork::kNone;
  }
  const ValueField fields[] = {
      {4, "credential tag", out->tag, sizeof out->tag},
      {5, "SSID", out->ssid, sizeof out->ssid},
      {6, "password", out->password, sizeof out->password},
  };
  for (const ValueField& field : fields) {
    if (!read_nth_line(f, &current, field.line, &line)) break;  // the rest stays empty
    if (settings_first_word(line, field.out, field.size) != 0) {
      // Never cut: a shortened password or SSID would be joined as a wrong one.
      LOG_PLAIN("[CONNECT_AP] stored %s on line %d is longer than %zu characters, not joining\n",
                field.name, field.line, field.size - 1);
      *out = StationSettings{};
      return StoredNetwork::kRefused;
    }
  }
  return StoredNetwork::kStored;
}

int connect_with_settings_from(const char* path, JoinFn join) {
  StationSettings settings;
  {
    UniqueFile f(std::fopen(path, "re"));
    if (!f) return 1;
    if (read_station_settings(f.get(), &settings) != StoredNetwork::kStored) return 1;
  }
  return join(settings.ssid, settings.password, settings.tag);
}

int connect_with_settings() { return connect_with_settings_from(kSettingsPath, join_network); }

SoftApSettings read_softap_settings_from(const char* path) {
  SoftApSettings result{};
  UniqueFile f(std::fopen(path, "re"));
  if (!f) return result;
  SettingsLine line;
  int current = 0;
  const ValueField fields[] = {
      {2, "SSID", result.ssid, sizeof result.ssid},
      {3, "password", result.password, sizeof result.password},
  };
  for (const ValueField& field : fields) {
    if (!read_nth_line(f.get(), &current, field.line, &line)) break;
    if (settings_first_word(line, field.out, field.size) != 0) {
      // The access point still comes up, with the value cut to its field, rather
      // than with an empty (open) password.
      LOG_PLAIN("soft-AP %s on line %d is longer than %zu characters, cut\n", field.name,
                field.line, field.size - 1);
      std::size_t begin = 0;
      std::size_t end = 0;
      first_word_span(line, &begin, &end);
      std::size_t n = std::min(end - begin, field.size - 1);
      std::memcpy(field.out, line.text + begin, n);
      field.out[n] = '\0';
    }
  }
  return result;
}

SoftApSettings read_softap_settings() { return read_softap_settings_from(kSettingsPath); }
