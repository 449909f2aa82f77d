/*
 * Checks sha1_hex against known digests, from the empty text to a million repeated characters, and
 * checks hex_encode's two-digit lowercase form for bytes including 0x00 and 0xff.
 */
#include <gtest/gtest.h>

#include <string>

#include "ota_src/zeb_sdk.h"

namespace {

TEST(Sha1Hex, KnownAnswers) {
  const struct {
    std::string text;
    const char* digest;
  } kVectors[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.text.substr(0, 20));
    // 40 hex digits for the 20-byte digest, plus the terminator.
    char out[41];
    sha1_hex(v.text.c_str(), out);
    EXPECT_STREQ(out, v.digest);
  }
}

TEST(HexEncode, TwoLowercaseDigitsPerByte) {
  char out[16];
  const unsigned char abc[] = {'a', 'b', 'c'};
  hex_encode(abc, out, 3);
  EXPECT_STREQ(out, "616263");
  const unsigned char edges[] = {0x00, 0xff, 0x0a, 0xa0};
  hex_encode(edges, out, 4);
  EXPECT_STREQ(out, "00ff0aa0");

  // A zero or negative count must write nothing, not even a terminator.
  for (int count : {0, -1}) {
    char untouched[4] = "xyz";
    hex_encode(abc, untouched, count);
    EXPECT_STREQ(untouched, "xyz");
  }
}

}  // namespace
