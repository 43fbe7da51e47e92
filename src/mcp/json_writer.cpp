#include "mcp/json_writer.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>

#include "core/utf8.h"

namespace morvane {
namespace {

using nlohmann::json;

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The offset, from `i` on, of the first group of eight bytes that holds a byte
// that is not ASCII or needs an escape, or of the last few bytes: long plain
// text is passed over a word at a time.
std::size_t skip_plain_ascii(std::string_view text, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  // Exact for words without a high bit, which the first test leaves.
  const auto has_below = [](std::uint64_t w, std::uint64_t n) { return ((w - kOnes * n) & ~w & kHighs) != 0; };
  for (; text.size() - i >= sizeof(std::uint64_t); i += sizeof(std::uint64_t)) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, sizeof w);
    if ((w & kHighs) != 0 || has_below(w, 0x20) || has_below(w ^ (kOnes * '"'), 1) ||
        has_below(w ^ (kOnes * '\\'), 1)) {
      break;
    }
  }
  return i;
}

// The escape sequence of a byte that needs one, as the library writes it.
std::string_view escape_of(unsigned char c, char (&buffer)[6]) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default:
      buffer[0] = '\\';
      buffer[1] = 'u';
      buffer[2] = '0';
      buffer[3] = '0';
      buffer[4] = kHex[c >> 4];
      buffer[5] = kHex[c & 0xF];
      return std::string_view(buffer, 6);
  }
}

}  // namespace

JsonWriter::JsonWriter(std::string& out, Options options) : out_(out), options_(options) {}

void JsonWriter::raw(std::string_view text) {
  if (options_.form == Form::Plain) {
    out_.append(text);
    return;
  }
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out_.append(text.data() + run, i - run);
    char buffer[6];
    out_.append(escape_of(c, buffer));
    run = i + 1;
  }
  out_.append(text.data() + run, text.size() - run);
}

void JsonWriter::raw(char c) { raw(std::string_view(&c, 1)); }

void JsonWriter::newline_and_indent(std::size_t depth) {
  raw('\n');
  out_.append(2 * depth, ' ');
}

void JsonWriter::next_item() {
  char& level = levels_.back();
  if (level == 'O' || level == 'A') {
    raw(',');
  } else {
    level = level == 'o' ? 'O' : 'A';
  }
  if (options_.layout == Layout::Indented) newline_and_indent(levels_.size());
}

void JsonWriter::before_value() {
  // A member's separator was written with its name.
  if (!levels_.empty() && (levels_.back() == 'a' || levels_.back() == 'A')) next_item();
}

void JsonWriter::begin(char open, char level) {
  before_value();
  raw(open);
  levels_.push_back(level);
}

void JsonWriter::end(char close) {
  const bool filled = levels_.back() == 'O' || levels_.back() == 'A';
  levels_.pop_back();
  if (filled && options_.layout == Layout::Indented) newline_and_indent(levels_.size());
  raw(close);
}

void JsonWriter::begin_object() { begin('{', 'o'); }
void JsonWriter::end_object() { end('}'); }
void JsonWriter::begin_array() { begin('[', 'a'); }
void JsonWriter::end_array() { end(']'); }

void JsonWriter::key(std::string_view name) {
  next_item();
  quoted(name);
  raw(options_.layout == Layout::Indented ? std::string_view(": ") : std::string_view(":"));
}

void JsonWriter::quoted(std::string_view text) {
  const std::size_t start = out_.size();
  // Room for the string and more, grown as the text would grow by itself, so
  // that a long string is copied into the output once, not again by the
  // bytes that follow it.
  if (const std::size_t needed = start + text.size() + 2; needed > out_.capacity()) out_.reserve(2 * needed);
  raw('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while ((i = skip_plain_ascii(text, i)) < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A stretch of non-ASCII bytes needs no escape, only checking: valid
      // text splits into well-formed sequences at every ASCII byte.
      std::size_t end = i + 1;
      while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
      if (!is_valid_utf8(text.substr(i, end - i))) {
        out_.resize(start);
        quoted_invalid(text);
        return;
      }
      i = end;
      continue;
    }
    if (needs_escape(c)) {
      // Bytes that need no escape need none inside an enclosing string either.
      out_.append(text.data() + run, i - run);
      char buffer[6];
      raw(escape_of(c, buffer));
      run = i + 1;
    }
    ++i;
  }
  out_.append(text.data() + run, text.size() - run);
  raw('"');
}

// What becomes of text that is not valid UTF-8 is the library's own rule, and
// so is the text of the failure: both are left to the library.
void JsonWriter::quoted_invalid(std::string_view text) {
  const json value = std::string(text);
  if (options_.bad_text == BadText::Fail && !failure_) {
    try {
      (void)value.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  }
  raw(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

void JsonWriter::value(std::string_view text) {
  before_value();
  quoted(text);
}

void JsonWriter::value(bool b) {
  before_value();
  raw(b ? std::string_view("true") : std::string_view("false"));
}

void JsonWriter::value(std::nullptr_t) {
  before_value();
  raw(std::string_view("null"));
}

void JsonWriter::value(const std::optional<std::string>& text) {
  if (text) {
    value(*text);
  } else {
    value(nullptr);
  }
}

void JsonWriter::value(const std::vector<std::string>& texts) {
  begin_array();
  for (const std::string& text : texts) value(text);
  end_array();
}

void JsonWriter::signed_integer(std::int64_t n) {
  before_value();
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  raw(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

void JsonWriter::unsigned_integer(std::uint64_t n) {
  before_value();
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  raw(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

void JsonWriter::tree(const json& v) {
  struct Frame {
    const json* node;
    json::const_iterator it;
  };
  std::vector<Frame> stack;
  // Writes a leaf, or opens a container and pushes it.
  auto open = [&](const json& x) {
    switch (x.type()) {
      case json::value_t::object:
        begin_object();
        stack.push_back(Frame{&x, x.cbegin()});
        return;
      case json::value_t::array:
        begin_array();
        stack.push_back(Frame{&x, x.cbegin()});
        return;
      case json::value_t::string: value(x.get_ref<const std::string&>()); return;
      case json::value_t::boolean: value(x.get<bool>()); return;
      case json::value_t::null: value(nullptr); return;
      case json::value_t::number_integer: value(x.get<std::int64_t>()); return;
      case json::value_t::number_unsigned: value(x.get<std::uint64_t>()); return;
      default:
        // Floating point numbers in the library's own shortest form.
        before_value();
        raw(x.dump());
        return;
    }
  };
  open(v);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.node->cend()) {
      if (f.node->is_object()) {
        end_object();
      } else {
        end_array();
      }
      stack.pop_back();
      continue;
    }
    if (f.node->is_object()) key(f.it.key());
    const json& child = *f.it;
    ++f.it;
    open(child);  // may grow the stack; `f` is not used after this
  }
}

void JsonWriter::begin_string() {
  before_value();
  raw('"');
}

void JsonWriter::end_string() { raw('"'); }

JsonWriter::Mark JsonWriter::mark() const { return Mark{out_.size(), levels_, failed()}; }

void JsonWriter::rewind(const Mark& m) {
  out_.resize(m.size);
  levels_ = m.levels;
  if (!m.failed) failure_.reset();
}

}  // namespace morvane
