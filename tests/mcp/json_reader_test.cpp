#include "mcp/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace morvane {
namespace {

using nlohmann::json;

// True when `a` and `b` are the same value of the same types at every depth
// (a leaf's dump() shows its number type and every byte of a string),
// compared without recursion.
bool same_value(const json& a, const json& b) {
  std::vector<std::pair<const json*, const json*>> pending = {{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->type() != y->type() || x->size() != y->size()) return false;
    if (x->is_object()) {
      for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j) {
        if (i.key() != j.key()) return false;
        pending.push_back({&*i, &*j});
      }
    } else if (x->is_array()) {
      for (std::size_t i = 0; i < x->size(); ++i) pending.push_back({&(*x)[i], &(*y)[i]});
    } else if (x->dump() != y->dump()) {
      return false;
    }
  }
  return true;
}

// read_json gives what the library gives for `text`.
void expect_as_library(const std::string& text) {
  const json library = json::parse(text, nullptr, false);
  const json read = read_json(text);
  ASSERT_EQ(read.is_discarded(), library.is_discarded()) << text.substr(0, 200);
  if (!library.is_discarded()) {
    EXPECT_TRUE(same_value(read, library)) << text.substr(0, 200);
  }
}

// A string long enough to be set aside: `n` bytes of `piece` repeated, cut to whole pieces.
std::string long_text(const std::string& piece, std::size_t n = 5000) {
  std::string out;
  while (out.size() + piece.size() <= n) out += piece;
  return out;
}

TEST(ReadJson, SameValueAsTheLibrary) {
  const std::string x = long_text("x");
  const std::string han = long_text("好");
  const std::string cases[] = {
      // Long strings as values, names and whole texts.
      "\"" + x + "\"",
      " \"" + x + "\" \r\n\t",
      "{\"id\":1,\"method\":\"ping\",\"params\":{\"pad\":\"" + x + "\"}}",
      "{\"" + x + "\":\"" + han + "\",\"a\":[\"" + x + "\",[\"" + han + "\"],{\"" + han + "\":null}]}",
      "[\"" + x + "\",\"" + x + "\",\"short\",-0,1.5,18446744073709551616,-9223372036854775809,true]",
      // The same long name twice: the library keeps the later value.
      "{\"" + x + "\":1,\"" + x + "\":2}",
      "{\"" + x + "\":{\"" + x + "\":[1]},\"" + x + "\":3,\"b\":{\"" + han + "\":4,\"" + han + "\":5}}",
      // A long name equal to one written with escapes.
      "{\"\\u0078" + x.substr(1) + "\":1,\"" + x + "\":2}",
      "{\"" + x + "\":1,\"\\u0078" + x.substr(1) + "\":2}",
      // Long strings that are not set aside: escapes, or bytes a string cannot hold.
      "[\"" + x + "\\n\",\"\\\\" + x + "\",\"" + x + "\\\"\"]",
      "[\"" + x + "\t\"]",
      "[\"" + x + "\x01\"]",
      "[\"" + x + "\xFF\"]",
      "[\"" + x + "\xE4\xBD\"]",
      // Escaped quotation marks and backslashes next to the end of a string.
      "[\"" + x + "\\\\\",\"" + x + "\"]",
      "[\"\\\\\\\"" + x + "\",\"" + x + "\"]",
      "[\"a\\\"" + x + "\"]",
      // A text that already holds \u0000.
      "[\"\\u0000\",\"" + x + "\"]",
      "[\"" + x + "\",\"\\u00001\"]",
      // Texts that are not JSON, around long strings.
      "[\"" + x + "\"",
      "[\"" + x,
      "\"" + x + "\" \"" + x + "\"",
      "{\"" + x + "\"}",
      "{\"" + x + "\" 1}",
      "[\"" + x + "\" \"" + x + "\"]",
      "[tr\"" + x + "\"]",
      "[\"" + x + "\",]",
      "[\"" + x + "\"]]",
      "{\"a\":\"" + x + "\",}",
      "\"" + x + "\\x\"",
      "[\"\\q" + x + "\",\"" + x + "\"]",
      "[1 \"" + x + "\"]",
      "[\"" + x + "\"] x",
      "",
      "  ",
  };
  for (const std::string& text : cases) expect_as_library(text);
}

TEST(ReadJson, DeepTextsWithLongStrings) {
  const std::size_t depth = 100000;
  const std::string x = long_text("y");
  expect_as_library(std::string(depth, '[') + "\"" + x + "\"" + std::string(depth, ']'));
  expect_as_library(std::string(depth, '[') + "\"" + x + "\"" + std::string(depth - 1, ']'));
  std::string objects;
  for (std::size_t i = 0; i < 1000; ++i) objects += "{\"" + x.substr(0, 4096 + i) + "\":";
  objects += "0" + std::string(1000, '}');
  expect_as_library(objects);
}

// Texts put together at random from pieces around long strings, valid or not.
TEST(ReadJson, RandomTexts) {
  std::uint64_t state = 12345;
  auto next = [&state](std::uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  const std::string x = long_text("x");
  const std::string han = long_text("好");
  const std::vector<std::string> pieces = {
      "{", "}", "[", "]", ",", ":", " ", "\"", "\\", "\\\"", "\\\\", "\\u0041", "\\u0000", "a", "1", "-0",
      "2.5e3", "true", "null", "\"k\"", "\"" + x + "\"", "\"" + han + "\"", x, "\x01", "\xFF", "\t",
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t n = 1 + next(12);
    for (std::size_t i = 0; i < n; ++i) text += pieces[next(pieces.size())];
    expect_as_library(text);
    // And the same pieces in a shape that is more often JSON.
    std::string object = "{";
    const std::size_t members = next(4);
    for (std::size_t i = 0; i < members; ++i) {
      if (i > 0) object += ",";
      object += next(2) ? "\"" + x + "\"" : "\"k" + std::to_string(next(3)) + "\"";
      object += ":";
      object += next(3) == 0 ? "[" + pieces[next(pieces.size())] + "]" : "\"" + (next(2) ? x : han) + "\"";
    }
    expect_as_library(object + "}");
  }
}

}  // namespace
}  // namespace morvane
