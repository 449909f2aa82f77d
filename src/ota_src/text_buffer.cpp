/*
 * Implements the growable text buffer: creation with zero-filled storage, appending raw or
 * formatted text with doubling growth, copying the text out, and freeing.
 */
#include "ota_src/text_buffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

TextBuffer* text_buffer_new(int32_t capacity) {
  if (capacity < 1) return nullptr;
  auto* buf = static_cast<TextBuffer*>(std::malloc(sizeof(TextBuffer)));
  if (buf == nullptr) return nullptr;
  buf->data = static_cast<char*>(std::calloc(static_cast<size_t>(capacity), 1));
  if (buf->data == nullptr) {
    std::free(buf);
    return nullptr;
  }
  buf->length = 0;
  buf->capacity = capacity;
  return buf;
}

int text_buffer_append(TextBuffer* buf, const char* text, int32_t n) {
  if (buf == nullptr || text == nullptr || n < 0) return -1;
  // Room is needed for n bytes plus the terminator. 64-bit arithmetic keeps n + 1 and the doubling
  // from overflowing int32.
  const int64_t needed = int64_t{n} + 1;
  if (int64_t{buf->capacity} - buf->length < needed) {
    // Example: capacity 16, length 10, n 20. needed is 21, which exceeds the 6 free bytes, so the
    // capacity becomes 2 * 21 = 42.
    const int64_t grown = 2 * (buf->capacity > needed ? int64_t{buf->capacity} : needed);
    if (grown > INT32_MAX) return -1;
    auto* data = static_cast<char*>(std::realloc(buf->data, static_cast<size_t>(grown)));
    if (data == nullptr) return -1;
    buf->data = data;
    buf->capacity = static_cast<int32_t>(grown);
  }
  // Copies only up to the first zero byte within n, so length stays the real text length when text
  // is shorter than n.
  const size_t copied = strnlen(text, static_cast<size_t>(n));
  std::memcpy(buf->data + buf->length, text, copied);
  buf->length += static_cast<int32_t>(copied);
  buf->data[buf->length] = '\0';
  return 0;
}

int text_buffer_appendf(TextBuffer* buf, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* formatted = nullptr;
  // vasprintf allocates the formatted text; len excludes its terminator and becomes the append
  // limit.
  int len = vasprintf(&formatted, format, ap);
  va_end(ap);
  if (len < 0) return -1;
  int rc = text_buffer_append(buf, formatted, len);
  std::free(formatted);
  return rc;
}

char* text_buffer_to_string(const TextBuffer* buf) {
  if (buf == nullptr) return nullptr;
  auto* copy = static_cast<char*>(std::malloc(static_cast<size_t>(buf->length) + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, buf->data, static_cast<size_t>(buf->length));
  copy[buf->length] = '\0';
  return copy;
}

void text_buffer_free(TextBuffer* buf) {
  if (buf == nullptr) return;
  std::free(buf->data);
  std::free(buf);
}
