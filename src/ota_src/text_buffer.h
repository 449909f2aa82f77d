// A growable text buffer whose text is always followed by a zero byte.
#pragma once

#include <cstdint>

struct TextBuffer {
  char* data;
  int32_t length;    // bytes of text, without the terminating zero
  int32_t capacity;  // bytes allocated for data; length + 1 <= capacity
};

// A buffer with zero-filled data of the given capacity (at least 1), or null.
TextBuffer* text_buffer_new(int32_t capacity);
// Appends at most n bytes of text, stopping at a zero byte. When there is not room
// for n bytes and the zero, the capacity becomes twice the larger of the current
// capacity and n + 1. 0, or -1 with the buffer unchanged when it cannot grow.
int text_buffer_append(TextBuffer* buf, const char* text, int32_t n);
// Appends the formatted text. 0, or -1 when formatting or growing fails.
int text_buffer_appendf(TextBuffer* buf, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// A malloc'd copy of the text (release with free()), or null.
char* text_buffer_to_string(const TextBuffer* buf);
void text_buffer_free(TextBuffer* buf);
