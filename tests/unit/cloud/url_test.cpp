/*
 * Tests parse_url, which splits a URL into scheme, hostname, port and path texts held by a
 * ParsedUrl; UrlPtr ties free_parsed_url to scope so every case frees its result.
 */
#include "ota_src/url.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using UrlPtr = std::unique_ptr<ParsedUrl, decltype(&free_parsed_url)>;

struct UrlCase {
  const char* url;
  const char* scheme;
  const char* hostname;
  const char* port;  // null: absent
  const char* path;
};

// Expected rules: the scheme ends at the first "://". The host ends at ':', '/', '?' or '#', and
// the path is the rest, possibly empty. Without an explicit port, "https" and even "httpsx" get
// 443, while "HTTPS" and "wsx" get 80. A colon with nothing after it gives a null port, and
// "user@h" stays whole as the hostname.
const UrlCase kCases[] = {
    {"http://cloud.test:8080/dh/v2/rest/device", "http", "cloud.test", "8080", "/dh/v2/rest/device"},
    {"http://cloud.test", "http", "cloud.test", "80", ""},
    {"https://cloud.test", "https", "cloud.test", "443", ""},
    {"ftp://h/x", "ftp", "h", "21", "/x"},
    {"wss://h", "wss", "h", "443", ""},
    {"ws://h", "ws", "h", "80", ""},
    {"gopher://h", "gopher", "h", "80", ""},
    {"HTTPS://h", "HTTPS", "h", "80", ""},
    {"httpsx://h", "httpsx", "h", "443", ""},
    {"wsx://h", "wsx", "h", "80", ""},
    {"http://h?q=1", "http", "h", "80", "?q=1"},
    {"http://h#frag", "http", "h", "80", "#frag"},
    {"http://h:/p", "http", "h", nullptr, "/p"},
    {"http://h:", "http", "h", nullptr, ""},
    {"http://h:?q", "http", "h", nullptr, "?q"},
    {"http://h:1:2/p", "http", "h", "1:2", "/p"},
    {"http://h:abc#f", "http", "h", "abc", "#f"},
    {"http:///p", "http", "", "80", "/p"},
    {"://h/p", "", "h", "80", "/p"},
    {"http://a/b://c", "http", "a", "80", "/b://c"},
    {"http://user@h/p", "http", "user@h", "80", "/p"},
};

TEST(ParseUrl, SplitsIntoFourTexts) {
  for (const UrlCase& c : kCases) {
    SCOPED_TRACE(c.url);
    UrlPtr u(parse_url(c.url), &free_parsed_url);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->scheme, c.scheme);
    EXPECT_STREQ(u->hostname, c.hostname);
    if (c.port == nullptr) {
      EXPECT_EQ(u->port, nullptr);
    } else {
      EXPECT_STREQ(u->port, c.port);
    }
    EXPECT_STREQ(u->path, c.path);
  }
}

// Text with no "://" yields nullptr, and free_parsed_url must accept nullptr.
TEST(ParseUrl, TextWithoutSchemeSeparatorIsNoUrl) {
  for (const char* text : {"", "cloud.test/dh", "http:/h/p", "http//h"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_url(text), nullptr);
  }
  free_parsed_url(nullptr);
}

}  // namespace
