// The settings file readers on any file contents: the stored network (from an
// in-memory FILE*) and the soft-AP settings (from a path). Every value that comes
// back fits its field, and a refused network leaves nothing behind.
#include <cstdio>
#include <cstring>

#include "agent/settings.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    // fmemopen wants at least one byte; an empty file is an empty stream.
    static char empty[1];
    char* bytes = size == 0 ? empty : const_cast<char*>(reinterpret_cast<const char*>(data));
    UniqueFile f(fmemopen(bytes, size, "r"));
    FUZZ_CHECK(f != nullptr);
    StationSettings st;
    switch (read_station_settings(f.get(), &st)) {
      case StoredNetwork::kNone:
      case StoredNetwork::kRefused:
        FUZZ_CHECK(st.tag[0] == '\0' && st.ssid[0] == '\0' && st.password[0] == '\0');
        break;
      case StoredNetwork::kStored:
        FUZZ_CHECK(size > 0 && data[0] == '1');
        FUZZ_CHECK(terminated(st.tag) && terminated(st.ssid) && terminated(st.password));
        break;
    }
  }
  MemoryFile file(data, size);
  const SoftApSettings ap = read_softap_settings_from(file.path());
  FUZZ_CHECK(terminated(ap.ssid) && terminated(ap.password));
  return 0;
}
