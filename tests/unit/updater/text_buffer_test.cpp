/*
 * Unit tests for the text buffer and for the helpers that turn a download path or URL into a file
 * name and a package path. Each test calls the C functions directly. Buffers are held in a
 * unique_ptr so text_buffer_free runs on every exit, even when an ASSERT returns early. Returned
 * heap strings pass through take, which frees them and maps null to "<null>", so a refusal can be
 * compared like any other string.
 */
#include "ota_src/text_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ota_src/download.h"

namespace {

struct TextBufferFree {
  void operator()(TextBuffer* b) const { text_buffer_free(b); }
};
using Buffer = std::unique_ptr<TextBuffer, TextBufferFree>;

std::string take(char* s) {
  std::string out = s ? s : "<null>";
  std::free(s);
  return out;
}

TEST(TextBuffer, GrowsToTwiceTheLargerOfCapacityAndNeed) {
  Buffer b(text_buffer_new(1024));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->length, 0);
  EXPECT_EQ(b->data[0], '\0');
  const std::string big(2000, 'x');
  ASSERT_EQ(text_buffer_append(b.get(), big.c_str(), 2000), 0);
  // The buffer had capacity 1024 and this append needs n + 1 = 2001, so it grows to twice the
  // larger: 2 × 2001 = 4002.
  EXPECT_EQ(b->capacity, 4002);
  EXPECT_EQ(b->length, 2000);
  EXPECT_EQ(b->data[2000], '\0');

  // Room left: no growth.
  ASSERT_EQ(text_buffer_append(b.get(), "abc", 3), 0);
  EXPECT_EQ(b->capacity, 4002);
  // n + 1 exactly fills what is left: still no growth.
  Buffer small(text_buffer_new(4));
  ASSERT_EQ(text_buffer_append(small.get(), "abc", 3), 0);
  EXPECT_EQ(small->capacity, 4);
  ASSERT_EQ(text_buffer_append(small.get(), "d", 1), 0);
  // "abc" plus its terminator exactly filled 4, so appending "d" must grow the buffer; twice the
  // larger of 4 and n + 1 = 2 gives 8.
  EXPECT_EQ(small->capacity, 8);
  EXPECT_EQ(take(text_buffer_to_string(small.get())), "abcd");
}

TEST(TextBuffer, AppendStopsAtZeroAndAppendfFormats) {
  Buffer b(text_buffer_new(2));
  // Only the bytes before the first zero within n are copied, so the five bytes of "ab\0cd" add
  // just "ab".
  ASSERT_EQ(text_buffer_append(b.get(), "ab\0cd", 5), 0);
  EXPECT_EQ(b->length, 2);
  // %% produces a literal percent, so "%s" stays unexpanded; the 8 formatted characters bring the
  // length from 2 to 10.
  ASSERT_EQ(text_buffer_appendf(b.get(), "-%d-%s-%%s", 42, "x"), 0);
  EXPECT_EQ(take(text_buffer_to_string(b.get())), "ab-42-x-%s");
  EXPECT_EQ(b->length, 10);
  // A negative length is rejected with -1, and the buffer is left as it was.
  EXPECT_EQ(text_buffer_append(b.get(), "x", -1), -1);
  EXPECT_EQ(b->length, 10);
}

// Every '/' is removed and all other characters are kept, including dots, query text and shell
// metacharacters; both "/" and "" yield an empty name.
TEST(NameFromPath, DropsEverySlashAndNothingElse) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/ota/pkg/fw.zip", "otapkgfw.zip"}, {"/fw.zip?t=1", "fw.zip?t=1"}, {"/", ""},
      {"", ""}, {"/..", ".."}, {"/a%2Fb;$(x)'.zip", "a%2Fb;$(x)'.zip"}, {"//a//b/", "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(take(name_from_path(c.path)), c.name) << c.path;
  }
}

// The port is dropped and a fragment is kept. A URL with no path, or one whose name is empty, "."
// or "..", yields null.
TEST(PackageFilePath, JoinsDirectoryAndNameOrRefuses) {
  const struct {
    const char* url;
    const char* path;
  } cases[] = {
      {"http://h:8080/a/b.zip", "/d/ab.zip"},
      {"http://h/ota/pkg/fw.zip", "/d/otapkgfw.zip"},
      {"https://h/x.zip#f", "/d/x.zip#f"},
      {"http://h/..", "<null>"},
      {"http://h/./", "<null>"},
      {"http://h", "<null>"},
      {"no url", "<null>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(take(package_file_path(c.url, "/d")), c.path) << c.url;
  }
}

}  // namespace
