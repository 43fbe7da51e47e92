/*
 * Holds append_json_string to the JSON library's own output: a text is written both ways and the
 * two byte strings must be equal, so the expected escapes and replacements are the library's and
 * are not spelled out here. The second test shows that the function adds to its buffer and writes
 * the quotation marks itself.
 */
#include "mcp/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace morvane {
namespace {

// What the library writes for the same string in a compact dump with invalid bytes replaced.
std::string library_bytes(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string written(const std::string& text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

TEST(AppendJsonString, SameBytesAsTheLibrary) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Some literals are split after a hex escape because the next letter is itself a hex digit:
  // \x7Fb would be read as one escape.
  std::vector<Case> cases = {
      {"empty", ""},
      {"plain", "hello world"},
      {"quotes", "say \"hi\" \"\""},
      {"backslashes", "C:\\path\\\\x\\"},
      {"slash stays", "a/b</script>"},
      {"short escapes", "\b\t\n\f\r"},
      {"DEL stays", "a\x7F" "b"},
      {"line separators stay", "a\u2028b\u2029c"},
      {"Chinese", "你好，世界：“引号”"},
      {"emoji", "😀👍🏽👨‍👩‍👧"},
      {"BOM and U+FFFD", "\uFEFFx\uFFFD"},
      {"escape at both ends", "\"middle\\"},
      {"NUL inside", std::string("a\0b", 3)},
      {"lone continuation byte", "a\x80" "b"},
      {"cut sequence at the end", "ab\xE4\xB8"},
      {"cut sequence in the middle", "a\xE4\xB8" "b\"c"},
      {"overlong slash", "\xC0\xAF"},
      {"surrogate half", "\xED\xA0\x80x"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
      {"0xFF and an escape", "\xFF\n"},
      {"invalid after Chinese", "你\xFF好\\"},
      {"escapes before a broken byte", "q\"\\\n好 \xC3"},
      {"broken stretch after a whole one", "你好 \xE4\xBD"},
      {"sequence split by an ASCII byte", "\xE4\xBD" "a\xA0"},
  };
  for (int c = 0; c < 0x20; ++c) {
    cases.push_back({"control character", std::string("<") + static_cast<char>(c) + ">"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(written(c.text), library_bytes(c.text)) << c.name << " " << library_bytes(c.text);
  }
}

TEST(AppendJsonString, AppendsAfterWhatIsThere) {
  std::string out = "{\"a\":";
  append_json_string(out, "x\ty");
  append_json_string(out, "\xFF");
  // Nothing is put between two strings, and the byte 0xFF comes out as U+FFFD, which is EF BF BD
  // in UTF-8.
  EXPECT_EQ(out, "{\"a\":\"x\\ty\"\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace morvane
