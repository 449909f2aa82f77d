// mask_password_json on any text. Beyond not crashing: when the text parses as
// JSON (json-c, as the message handler parses it), every "password" member's text
// value appears fewer times in the masked text: it was masked at least once. Only
// texts without escapes are judged, so that every value is written out plainly.
#include <json-c/json.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "provisioning/message.h"

namespace {

void collect_passwords(json_object* o, std::vector<std::string>* out, int depth) {
  if (o == nullptr || depth > 64) return;
  if (json_object_is_type(o, json_type_array)) {
    const std::size_t n = json_object_array_length(o);
    for (std::size_t i = 0; i < n; ++i) {
      collect_passwords(json_object_array_get_idx(o, i), out, depth + 1);
    }
    return;
  }
  if (!json_object_is_type(o, json_type_object)) return;
  json_object_object_foreach(o, key, value) {
    if (std::string_view(key) == "password" && json_object_is_type(value, json_type_string)) {
      out->emplace_back(json_object_get_string(value),
                        static_cast<std::size_t>(json_object_get_string_len(value)));
    }
    collect_passwords(value, out, depth + 1);
  }
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz_text(data, size);
  // The whole input, zero bytes included (the handler reads only the text).
  (void)mask_password_json(text);

  // The oracle, on what the parser sees: the text up to its first zero byte.
  const std::string_view seen(text.c_str());
  const std::string seen_masked = mask_password_json(seen);
  if (seen.find('\\') != std::string_view::npos) return 0;
  json_object* doc = json_tokener_parse(text.c_str());
  if (doc == nullptr) return 0;
  std::vector<std::string> passwords;
  collect_passwords(doc, &passwords, 0);
  json_object_put(doc);
  for (const std::string& password : passwords) {
    // A value that the mask itself could spell cannot be counted.
    if (password.empty() || password.find('*') != std::string::npos) continue;
    const std::size_t before = count(seen, password);
    FUZZ_CHECK(count(seen_masked, password) < before);
  }
  return 0;
}
