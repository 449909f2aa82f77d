// check_result_json on any received datagram text.
#include <string>

#include "fuzz_support.h"
#include "lan_broadcast/udp_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz_text(data, size);
  const int rc = check_result_json(text.c_str());
  FUZZ_CHECK(rc == 0 || rc == -1);
  // An acknowledgement names its result code.
  if (rc == 0) FUZZ_CHECK(text.find("result_code") != std::string::npos);
  return 0;
}
