#include "mcp/json_reader.h"

#include <charconv>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/utf8.h"

namespace morvane {
namespace {

using nlohmann::json;

// Strings with at least this many bytes of contents are set aside.
constexpr std::size_t kLongString = 4096;

// Stands in for the set-aside string number n: "\u0000" and n in decimal.
// No other string can begin with U+0000 when the text holds no "\u0000".
constexpr std::string_view kPlaceholderStart = "\\u0000";

// Where the contents of one set-aside string stand in the text.
struct Span {
  std::size_t begin;
  std::size_t end;
};

json library_read(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end(), nullptr, false);
  } catch (const std::exception&) {
    return json(json::value_t::discarded);
  }
}

// Contents that a JSON string holds as they are: no escape, no control
// character, valid UTF-8. Such contents can be swapped for any other valid
// contents without making a text JSON, or not JSON, that was not before.
bool plain_contents(std::string_view s) {
  // Without an early exit the compiler checks many bytes at a time; the
  // strings looked at here are long and almost always plain.
  bool escaped = false;
  for (const char c : s) escaped |= static_cast<unsigned char>(c) < 0x20 || c == '\\';
  return !escaped && is_valid_utf8(s);
}

// The long strings of `text` with plain contents, in order. A string opens at
// a quotation mark and closes at the next one that is not escaped (not after
// an odd run of backslashes): where the text is JSON, these are the library's
// strings; where it is not, it stays not JSON whatever plain contents change.
std::vector<Span> long_plain_strings(std::string_view text) {
  std::vector<Span> spans;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = text.find('"', pos);
    if (open == std::string_view::npos) return spans;
    std::size_t close = open;
    for (;;) {
      close = text.find('"', close + 1);
      if (close == std::string_view::npos) return spans;
      std::size_t backslashes = 0;
      while (close - backslashes > open + 1 && text[close - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) break;
    }
    const std::string_view contents = text.substr(open + 1, close - open - 1);
    if (contents.size() >= kLongString && plain_contents(contents)) spans.push_back({open + 1, close});
    pos = close + 1;
  }
}

// The number of the set-aside string that `s` stands for, if it is a placeholder.
std::optional<std::size_t> placeholder_number(const std::string& s, std::size_t count) {
  if (s.size() < 2 || s[0] != '\0') return std::nullopt;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(s.data() + 1, s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n >= count) return std::nullopt;
  return n;
}

// Puts the set-aside contents back in place of their placeholders, names and
// values alike, without recursion. False when a name put back meets a name
// its object already has: which of the two the library keeps depends on
// their order in the text, which the value no longer shows.
bool put_back(json& root, std::string_view text, const std::vector<Span>& spans) {
  auto contents = [&](std::size_t n) {
    return std::string(text.substr(spans[n].begin, spans[n].end - spans[n].begin));
  };
  std::vector<json*> pending = {&root};
  std::vector<json::object_t::iterator> named;
  while (!pending.empty()) {
    json& node = *pending.back();
    pending.pop_back();
    if (node.is_string()) {
      std::string& s = node.get_ref<std::string&>();
      if (const auto n = placeholder_number(s, spans.size())) s = contents(*n);
    } else if (node.is_array()) {
      for (json& element : node) pending.push_back(&element);
    } else if (node.is_object()) {
      json::object_t& members = node.get_ref<json::object_t&>();
      named.clear();
      for (auto it = members.begin(); it != members.end(); ++it) {
        pending.push_back(&it->second);
        if (placeholder_number(it->first, spans.size())) named.push_back(it);
      }
      // Members keep their place in memory when their names change.
      for (const auto it : named) {
        auto member = members.extract(it);
        member.key() = contents(*placeholder_number(member.key(), spans.size()));
        if (!members.insert(std::move(member)).inserted) return false;
      }
    }
  }
  return true;
}

}  // namespace

json read_json(std::string_view text) {
  const std::vector<Span> spans =
      text.find(kPlaceholderStart) == std::string_view::npos ? long_plain_strings(text) : std::vector<Span>();
  if (spans.empty()) return library_read(text);

  std::string shortened;
  std::size_t pos = 0;
  for (std::size_t n = 0; n < spans.size(); ++n) {
    shortened.append(text.substr(pos, spans[n].begin - pos));
    shortened.append(kPlaceholderStart);
    shortened.append(std::to_string(n));
    pos = spans[n].end;
  }
  shortened.append(text.substr(pos));

  json value = library_read(shortened);
  if (value.is_discarded()) return value;
  if (!put_back(value, text, spans)) return library_read(text);
  return value;
}

}  // namespace morvane
