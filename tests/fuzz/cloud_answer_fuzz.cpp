// The cloud service's answer texts, as each call reads them: registration
// (the guid), sync (success or not) and update query (the update record).
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "ota_src/zeb_sdk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz_text(data, size);

  char* guid = read_register_answer(text.c_str());
  if (guid != nullptr) {
    FUZZ_CHECK(std::strlen(guid) < size);
    std::free(guid);
  }

  const int synced = read_sync_answer(text.c_str());
  FUZZ_CHECK(synced == 0 || synced == 1);

  std::int64_t next = -12345;
  UpdateInfo* info = read_update_answer(text.c_str(), &next);
  if (info != nullptr) {
    FUZZ_CHECK(synced == 1);  // both look for "status": "success"
    FUZZ_CHECK(terminated(info->packUrl) && terminated(info->packMD5) &&
               terminated(info->romType) && terminated(info->feature) &&
               terminated(info->detailDesc) && terminated(info->curVersion) &&
               terminated(info->pubTime) && terminated(info->updatePrompt) &&
               terminated(info->newVersion));
    std::free(info);
  }
  // Member names match in any letter case; one written with escapes is not looked
  // for here.
  if (strcasestr(text.c_str(), "nextQueryTime") == nullptr &&
      text.find('\\') == std::string::npos) {
    FUZZ_CHECK(next == -12345);
  }
  return 0;
}
