// The package answer's head as the downloader reads it: the blank line that ends
// it, then the status and length looked up before it only.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "ota_src/download.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The downloader never holds more than kMaxResponseHead bytes of head.
  if (size > static_cast<std::size_t>(kMaxResponseHead)) size = kMaxResponseHead;
  // Exactly the input's bytes: an overread past them is what the sanitizer looks for.
  const std::vector<char> bytes(data, data + size);
  const char* buf = size == 0 ? "" : bytes.data();  // the downloader's buffer is never null
  const DownloadHead head = parse_download_head(buf, size);
  if (head.body_at == 0) {
    FUZZ_CHECK(head.status == 0 && head.length == 0);
    FUZZ_CHECK(memmem(buf, size, "\r\n\r\n", 4) == nullptr);
    return 0;
  }
  FUZZ_CHECK(head.body_at >= 4 && head.body_at <= size);
  FUZZ_CHECK(std::memcmp(buf + head.body_at - 4, "\r\n\r\n", 4) == 0);
  // The first blank line ends the head.
  FUZZ_CHECK(memmem(buf, head.body_at - 1, "\r\n\r\n", 4) == nullptr);
  // What follows the head cannot change what the head says.
  const DownloadHead again = parse_download_head(buf, head.body_at);
  FUZZ_CHECK(again.body_at == head.body_at && again.status == head.status &&
             again.length == head.length);
  return 0;
}
