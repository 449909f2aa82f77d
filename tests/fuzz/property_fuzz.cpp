// initProperty on any file contents, then the guid lookup on what it loaded.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "ota_src/property.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryFile file(data, size);
  cJSON* doc = initProperty(file.path());
  if (doc == nullptr) return 0;
  char* guid = getDeviceGuid(doc);
  if (guid != nullptr) {
    FUZZ_CHECK(std::strlen(guid) < size);
    std::free(guid);
  }
  cJSON_Delete(doc);
  return 0;
}
