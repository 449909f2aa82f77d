// parse_url on any text: every part it returns lies within the text, in order.
#include <cstring>
#include <string>

#include "ota_src/url.h"
#include "fuzz_support.h"

// Text containing "://" must always parse; only text without it may come back null. When it
// parses, the scheme must be the prefix of the text and be followed by "://", and the host must
// follow at once with no ':', '/', '?' or '#' in it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz_text(data, size);
  const char* url = text.c_str();
  ParsedUrl* parsed = parse_url(url);
  if (parsed == nullptr) {
    FUZZ_CHECK(std::strstr(url, "://") == nullptr);
    return 0;
  }
  FUZZ_CHECK(parsed->scheme != nullptr && parsed->hostname != nullptr && parsed->path != nullptr);
  const std::string scheme = parsed->scheme;
  FUZZ_CHECK(std::strncmp(url, scheme.c_str(), scheme.size()) == 0);
  FUZZ_CHECK(std::strncmp(url + scheme.size(), "://", 3) == 0);
  const std::string host = parsed->hostname;
  FUZZ_CHECK(host.find_first_of(":/?#") == std::string::npos);
  FUZZ_CHECK(std::strncmp(url + scheme.size() + 3, host.c_str(), host.size()) == 0);
  // The path is the tail of the text.
  const std::size_t url_len = std::strlen(url);
  const std::size_t path_len = std::strlen(parsed->path);
  FUZZ_CHECK(path_len <= url_len && std::strcmp(url + url_len - path_len, parsed->path) == 0);
  if (parsed->port != nullptr) FUZZ_CHECK(std::strpbrk(parsed->port, "/?#") == nullptr);
  free_parsed_url(parsed);
  return 0;
}
