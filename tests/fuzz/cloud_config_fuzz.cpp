// read_cloud_settings on any file contents: usable settings are two non-empty
// terminated texts; unusable ones leave the record empty.
#include <cstring>

#include "fuzz_support.h"
#include "ota_src/cloud_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryFile file(data, size);
  CloudSettings settings;
  std::memset(&settings, 0x55, sizeof settings);  // a stale record must be overwritten
  const int rc = read_cloud_settings(file.path(), &settings);
  const std::size_t url = strnlen(settings.api_base_url, sizeof settings.api_base_url);
  const std::size_t secret = strnlen(settings.signing_secret, sizeof settings.signing_secret);
  if (rc == 0) {
    FUZZ_CHECK(url > 0 && url < sizeof settings.api_base_url);
    FUZZ_CHECK(secret > 0 && secret < sizeof settings.signing_secret);
  } else {
    FUZZ_CHECK(rc == -1 && url == 0 && secret == 0);
  }
  return 0;
}
