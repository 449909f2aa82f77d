// Masks the value of every "password" member in a received text before it is
// logged. The text may be anything a phone sent: broken JSON, cut off at the
// buffer's end, keys written with escapes or single quotes (which the parser
// accepts), comments between key and value. The scan looks at every quote
// wherever it stands, so masking errs on the side of hiding too much.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "provisioning/message.h"

namespace {

constexpr std::string_view kPasswordKey = "password";

bool is_quote(char c) { return c == '"' || c == '\''; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one character of a quoted text at t[j] (an escape or a plain byte).
// Returns false when the text ends first; code < 0 marks a character that can
// never match the key (non-ASCII escape, unknown escape).
bool decode_char(std::string_view t, std::size_t& j, int& code) {
  if (j >= t.size()) return false;
  if (t[j] != '\\') {
    code = static_cast<unsigned char>(t[j]);
    ++j;
    return true;
  }
  if (j + 1 >= t.size()) return false;
  char e = t[j + 1];
  j += 2;
  switch (e) {
    case 'u': {
      if (j + 4 > t.size()) return false;
      int v = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        int h = hex_value(t[j + k]);
        if (h < 0) {
          code = -1;
          return true;
        }
        v = v * 16 + h;
      }
      j += 4;
      code = v < 0x80 ? v : -1;
      return true;
    }
    case 'b': code = '\b'; return true;
    case 'f': code = '\f'; return true;
    case 'n': code = '\n'; return true;
    case 'r': code = '\r'; return true;
    case 't': code = '\t'; return true;
    case '"':
    case '\'':
    case '\\':
    case '/':
      code = static_cast<unsigned char>(e);
      return true;
    default:
      code = -1;
      return true;
  }
}

// True when a quoted text starting at t[i] (a quote) decodes to "password";
// end is then the index after its closing quote.
bool key_is_password(std::string_view t, std::size_t i, std::size_t& end) {
  const char quote = t[i];
  std::size_t j = i + 1;
  std::size_t matched = 0;
  for (;;) {
    if (j >= t.size()) return false;
    if (t[j] == quote) {
      end = j + 1;
      return matched == kPasswordKey.size();
    }
    int code = 0;
    if (!decode_char(t, j, code)) return false;
    if (matched >= kPasswordKey.size() || code != kPasswordKey[matched]) return false;
    ++matched;
  }
}

// Index after a /* comment whose text starts at t[j]; the end of t when it is not
// closed. It closes where json-c's tokener closes it: a '*' followed by '/', where
// the character after a '*' that does not close it is taken as comment too, so the
// "*/" of "**/" does not close a comment that reached the first '*'.
std::size_t block_comment_end(std::string_view t, std::size_t j) {
  while (j < t.size()) {
    if (t[j] != '*') {
      ++j;
    } else if (j + 1 < t.size() && t[j + 1] == '/') {
      return j + 2;
    } else {
      j += 2;
    }
  }
  return t.size();
}

// Skips blanks and comments (/* */ and //), which the parser allows around ':'.
std::size_t skip_space(std::string_view t, std::size_t j) {
  while (j < t.size()) {
    if (is_space(t[j])) {
      ++j;
    } else if (t.substr(j, 2) == "/*") {
      j = block_comment_end(t, j + 2);
    } else if (t.substr(j, 2) == "//") {
      std::size_t nl = t.find('\n', j + 2);
      j = nl == std::string_view::npos ? t.size() : nl + 1;
    } else {
      break;
    }
  }
  return j;
}

// Index after a quoted text starting at t[j]; the end of t when it is not closed.
std::size_t quoted_end(std::string_view t, std::size_t j) {
  const char quote = t[j];
  for (++j; j < t.size(); ++j) {
    if (t[j] == '\\') {
      ++j;
    } else if (t[j] == quote) {
      return j + 1;
    }
  }
  return t.size();
}

// Index after the value starting at t[j]: a quoted text, an object or array
// (brackets matched, quoted texts skipped), or a bare word.
std::size_t value_end(std::string_view t, std::size_t j) {
  if (is_quote(t[j])) return quoted_end(t, j);
  if (t[j] == '{' || t[j] == '[') {
    std::size_t depth = 0;
    while (j < t.size()) {
      char c = t[j];
      if (is_quote(c)) {
        j = quoted_end(t, j);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return j + 1;
      ++j;
    }
    return t.size();
  }
  while (j < t.size() && !is_space(t[j]) && t[j] != ',' && t[j] != '}' && t[j] != ']' &&
         t[j] != '/') {
    ++j;
  }
  return j;
}

}  // namespace

std::string mask_password_json(std::string_view text) {
  // Every quote is tried as the start of a "password" key, whether or not it really
  // opens a text. A quote inside a text (or behind what looks like a comment) may
  // then mask more than the value, but the span it masks can never keep a real
  // key's value from being masked too: each candidate is judged on its own.
  struct Span {
    std::size_t begin, end;
  };
  std::vector<Span> values;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t key_end = 0;
    if (!is_quote(text[i]) || !key_is_password(text, i, key_end)) continue;
    std::size_t colon = skip_space(text, key_end);
    if (colon >= text.size() || text[colon] != ':') continue;
    std::size_t value = skip_space(text, colon + 1);
    if (value >= text.size()) continue;
    values.push_back({value, value_end(text, value)});
  }
  std::sort(values.begin(), values.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });

  std::string out;
  out.reserve(text.size() + sizeof kSecretMask);
  std::size_t i = 0;
  for (std::size_t k = 0; k < values.size();) {
    // Overlapping spans are masked as one.
    Span span = values[k++];
    while (k < values.size() && values[k].begin < span.end) {
      span.end = std::max(span.end, values[k++].end);
    }
    out.append(text.substr(i, span.begin - i));
    if (is_quote(text[span.begin])) {
      out += text[span.begin];
      out += kSecretMask;
      out += text[span.begin];
    } else {
      out += kSecretMask;
    }
    i = span.end;
  }
  out.append(text.substr(i));
  return out;
}
