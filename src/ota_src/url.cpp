/*
 * Splits an absolute URL into scheme, host, port and path texts, each allocated separately.
 * free_parsed_url releases them, and it also cleans up a partly filled record on any allocation
 * failure. When no port is written, one is chosen from the scheme through a prefix table.
 */
#include "ota_src/url.h"

#include <cstdlib>
#include <cstring>

namespace {

// Matched against the beginning of the scheme, case-sensitively, first row wins.
struct DefaultPort {
  const char* scheme_prefix;
  const char* port;
};
constexpr DefaultPort kDefaultPorts[] = {
    {"https", "443"}, {"http", "80"}, {"ftp", "21"}, {"wss", "443"}, {"ws", "80"},
};
constexpr const char kFallbackPort[] = "80";

// The match is by prefix, so row order matters: "https" must precede "http" and "wss" must precede
// "ws", or they would get port 80. Unknown schemes get 80.
const char* default_port(const char* scheme) {
  for (const DefaultPort& row : kDefaultPorts) {
    if (std::strncmp(scheme, row.scheme_prefix, std::strlen(row.scheme_prefix)) == 0) {
      return row.port;
    }
  }
  return kFallbackPort;
}

bool ends_host(char c) { return c == ':' || c == '/' || c == '?' || c == '#' || c == '\0'; }
bool ends_port(char c) { return c == '/' || c == '?' || c == '#' || c == '\0'; }

}  // namespace

ParsedUrl* parse_url(const char* url) {
  if (url == nullptr) return nullptr;
  const char* sep = std::strstr(url, "://");
  if (sep == nullptr) return nullptr;

  // calloc leaves every field null, so free_parsed_url can release a partly filled record.
  auto* parsed = static_cast<ParsedUrl*>(std::calloc(1, sizeof(ParsedUrl)));
  if (parsed == nullptr) return nullptr;

  parsed->scheme = strndup(url, static_cast<size_t>(sep - url));
  if (parsed->scheme == nullptr) {
    free_parsed_url(parsed);
    return nullptr;
  }

  const char* host = sep + 3;
  const char* p = host;
  while (!ends_host(*p)) ++p;
  parsed->hostname = strndup(host, static_cast<size_t>(p - host));
  if (parsed->hostname == nullptr) {
    free_parsed_url(parsed);
    return nullptr;
  }

  if (*p == ':') {
    const char* port = p + 1;
    const char* q = port;
    while (!ends_port(*q)) ++q;
    if (q != port) {
      parsed->port = strndup(port, static_cast<size_t>(q - port));
      if (parsed->port == nullptr) {
        free_parsed_url(parsed);
        return nullptr;
      }
    }
    p = q;
  } else {
    parsed->port = strdup(default_port(parsed->scheme));
    if (parsed->port == nullptr) {
      free_parsed_url(parsed);
      return nullptr;
    }
  }

  parsed->path = strdup(p);
  if (parsed->path == nullptr) {
    free_parsed_url(parsed);
    return nullptr;
  }
  return parsed;
}

void free_parsed_url(ParsedUrl* url) {
  if (url == nullptr) return;
  std::free(url->scheme);
  std::free(url->hostname);
  std::free(url->port);
  std::free(url->path);
  std::free(url);
}
