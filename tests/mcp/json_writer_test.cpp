/*
 * Compares what JsonWriter appends to a string with the library's dump of the same value, in both
 * layouts and also when one writer fills a string value that another writer has open. Calls build
 * the text in order, so every begin needs its end, and a key needs a value after it. The later
 * tests cover the single-value calls, very deep nesting, the failure state that invalid text
 * leaves behind, and going back to a mark.
 */
#include "mcp/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvane {
namespace {

using nlohmann::json;
using Layout = JsonWriter::Layout;
using Form = JsonWriter::Form;
using BadText = JsonWriter::BadText;

// What the library writes for `v`, compact or indented, invalid bytes replaced.
std::string library_bytes(const json& v, Layout layout) {
  // An indent of -1 asks the library for its compact form, 2 for line breaks with two spaces a
  // level.
  return v.dump(layout == Layout::Indented ? 2 : -1, ' ', false, json::error_handler_t::replace);
}

std::string written(const json& v, Layout layout) {
  std::string out;
  JsonWriter w(out, {.layout = layout});
  w.tree(v);
  return out;
}

// `v` written as the contents of a string by a second writer.
std::string written_in_string(const json& v, Layout layout) {
  // The "[" is there before any writer starts and is never closed, so the result has the form
  // [["...",7] and shows that the writer keeps to its own brackets.
  std::string out = "[";
  JsonWriter outer(out);
  outer.begin_array();
  outer.begin_string();
  // Both writers append to the same string. The inner one has to escape its own quotation marks
  // and line breaks, because the outer one has only opened the string and does not see what goes
  // into it.
  JsonWriter inner(out, {.layout = layout, .form = Form::InString});
  inner.tree(v);
  outer.end_string();
  // A value after the string shows that the outer writer still knows a comma is due.
  outer.value(7);
  outer.end_array();
  return out;
}

std::vector<std::string> sample_strings() {
  std::vector<std::string> texts = {
      "",
      "hello world",
      "say \"hi\" \"\"",
      "C:\\path\\\\x\\",
      "a/b</script>",
      "\b\t\n\f\r",
      "a\x7F" "b",
      "a\u2028b\u2029c",
      "你好，世界：“引号”",
      "😀👍🏽👨‍👩‍👧",
      "\uFEFFx\uFFFD",
      "\"middle\\",
      std::string("a\0b", 3),
      "a\x80" "b",
      "ab\xE4\xB8",
      "a\xE4\xB8" "b\"c",
      "\xC0\xAF",
      "\xED\xA0\x80x",
      "\xF4\x90\x80\x80",
      "\xFF\n",
      "你\xFF好\\",
      "q\"\\\n好 \xC3",
      "你好 \xE4\xBD",
      "\xE4\xBD" "a\xA0",
  };
  for (int c = 0; c < 0x20; ++c) texts.push_back(std::string("<") + static_cast<char>(c) + ">");
  // Each kind of byte at every place of a text of a few words, whose plain
  // stretches are passed over a word at a time.
  const std::string specials[] = {std::string(1, '\0'), "\x1F", " ", "\"", "\\", "\x7F", "\xC3\xA9", "\xFF"};
  // With 19 letters around it, the special byte also falls at offsets 7, 8, 15 and 16, on both
  // sides of the eight-byte boundaries, and at the very start and end.
  for (const std::string& special : specials) {
    for (std::size_t at = 0; at <= 19; ++at) {
      texts.push_back(std::string(at, 'a') + special + std::string(19 - at, 'b'));
    }
  }
  return texts;
}

TEST(JsonWriter, StringsAreTheLibrarysBytes) {
  for (const std::string& text : sample_strings()) {
    for (Layout layout : {Layout::Compact, Layout::Indented}) {
      EXPECT_EQ(written(text, layout), library_bytes(text, layout)) << library_bytes(text, layout);
      // Inside an enclosing string: the library's text, escaped once more.
      EXPECT_EQ(written_in_string(text, layout), "[[" + library_bytes(library_bytes(text, layout), Layout::Compact) + ",7]")
          << library_bytes(text, layout);
    }
  }
}

TEST(JsonWriter, TreesAreTheLibrarysBytesInBothLayouts) {
  const char* values[] = {
      "null", "true", "false", "0", "-7", "-9223372036854775808", "18446744073709551615", "1.5", "1e300", "-0.0",
      "\"\"", R"("a\"b\\c\u0001\u001f\u007f/é中😀")", "[]", "{}", "[[]]", R"({"a":{}})",
      R"([1,[2,[3,{}]],{"b":1,"a":[]}])",
      R"({"z":{"y":{"x":[null,false]}},"A":1,"a":2,"é":3,"":[{}, []]})",
      R"({"messages":[{"time":"2026-01-01 00:00:00","content":"hi\n"},{}],"range":{"start":null,"end":"x"}})",
  };
  for (const char* text : values) {
    // The library keeps object members sorted by name, so the source order is gone after parsing:
    // the object with "z", "A", "a", "é" and "" is written as "", A, a, z, é.
    const json v = json::parse(text);
    for (Layout layout : {Layout::Compact, Layout::Indented}) {
      EXPECT_EQ(written(v, layout), library_bytes(v, layout)) << text;
      EXPECT_EQ(written_in_string(v, layout), "[[" + library_bytes(library_bytes(v, layout), Layout::Compact) + ",7]")
          << text;
    }
  }
}

TEST(JsonWriter, MembersAndValuesOfEveryKind) {
  std::string out;
  // The writer puts members down in the order of the calls. The names run from a to k, so that
  // this order is also the sorted one of the library's dump.
  JsonWriter w(out, {.layout = Layout::Indented});
  w.begin_object();
  w.member("a", std::string("x"));
  w.member("b", "y");
  w.member("c", std::string_view("z"));
  w.member("d", true);
  w.member("e", nullptr);
  w.member("f", std::int32_t{-5});
  w.member("g", std::uint32_t{4294967295u});
  w.member("h", std::size_t{7});
  // An optional without a value still gives a member, with null as its value.
  w.member("i", std::optional<std::string>());
  w.member("j", std::optional<std::string>("t"));
  // key() writes only the name; the array begun next is its value.
  w.key("k");
  w.begin_array();
  // Empty containers must come out as {} and [] with no line break inside, even in the indented
  // layout.
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.value(0);
  w.end_array();
  w.end_object();
  const json expected = {{"a", "x"}, {"b", "y"},   {"c", "z"}, {"d", true},
                         {"e", nullptr}, {"f", -5}, {"g", 4294967295u}, {"h", 7},
                         {"i", nullptr}, {"j", "t"}, {"k", json::array({json::object(), json::array(), 0})}};
  EXPECT_EQ(out, expected.dump(2));
}

// Values nested far deeper than any stack of calls could go.
TEST(JsonWriter, DeepTreesWithoutRecursion) {
  const std::size_t depth = 100000;
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(written(json::parse(text), Layout::Compact), text);
}

TEST(JsonWriter, BadTextFailsWithTheLibrarysMessage) {
  struct Case {
    std::string text;
  } cases[] = {{"ok\xFF"}, {"\xE4\xB8"}, {"a\xC0\xAF" "b"}, {"\xED\xA0\x80"}};
  for (const Case& c : cases) {
    // The library gets the bad string alone, so a position named in its message counts from the
    // start of that string. The writer must count the same way, although its output already holds
    // other members.
    std::string library;
    try {
      (void)json(c.text).dump(2, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& e) {
      library = e.what();
    }
    ASSERT_FALSE(library.empty());
    std::string out;
    JsonWriter w(out, {.layout = Layout::Indented, .bad_text = BadText::Fail});
    w.begin_object();
    w.member("good", "fine");
    // The failure seen below therefore comes from the bad member and not from the good one.
    EXPECT_FALSE(w.failed());
    w.member("bad", c.text);
    w.member("worse", std::string("\xFE"));
    w.end_object();
    ASSERT_TRUE(w.failed());
    EXPECT_EQ(w.failure(), library);  // the first bad string's
  }
}

TEST(JsonWriter, RewindDropsWhatCameAfterTheMark) {
  std::string out = "<";
  JsonWriter w(out, {.bad_text = BadText::Fail});
  w.begin_object();
  w.member("a", 1);
  // Taken after a complete member, while the object is still open.
  const JsonWriter::Mark mark = w.mark();
  w.member("b", std::string("\xFF"));
  w.key("c");
  w.begin_array();
  ASSERT_TRUE(w.failed());
  // Going back has to undo four things at once: the text of "b", the key "c" without a value, the
  // array left open and the failure. The next member then gets its comma and end_object closes the
  // object, not the array.
  w.rewind(mark);
  EXPECT_FALSE(w.failed());
  w.member("z", 2);
  w.end_object();
  EXPECT_EQ(out, R"(<{"a":1,"z":2})");
}

}  // namespace
}  // namespace morvane
