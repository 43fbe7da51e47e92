#include "config/app_config.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/utf8.h"

namespace morvane {
namespace {

// Where a key's value goes in the record; the member's type is the value's.
using Target = std::variant<std::string AppConfig::*, std::vector<std::string> AppConfig::*, bool AppConfig::*,
                            std::uint32_t AppConfig::*, double AppConfig::*>;

struct Field {
  std::string_view key;
  Target target;
  bool secret = false;  // the value never reaches an error message
  // Said before the reader's own words when the value cannot be read: for
  // the keys the user writes by hand.
  std::string_view expected = {};
};

// Every key the desktop application writes, in declaration order, then this
// server's own keys. The index is the position in this table.
constexpr std::array<Field, 25> kFields = {{
    {"data_dir", &AppConfig::data_dir},
    {"data_root", &AppConfig::data_root},
    {"my_wxid", &AppConfig::my_wxid},
    {"sns_capture_mode", &AppConfig::sns_capture_mode},
    {"sns_capture_whitelist", &AppConfig::sns_capture_whitelist},
    {"onboarding_done", &AppConfig::onboarding_done},
    {"config_version", &AppConfig::config_version},
    {"image_v2_key", &AppConfig::image_v2_key, true},
    {"chat_file_auto_download", &AppConfig::chat_file_auto_download},
    {"stt_enabled", &AppConfig::stt_enabled},
    {"sns_hide_shares", &AppConfig::sns_hide_shares},
    {"db_backup", &AppConfig::db_backup},
    {"db_backup_dir2", &AppConfig::db_backup_dir2},
    {"task_log_anonymize", &AppConfig::task_log_anonymize},
    {"stats_anonymize", &AppConfig::stats_anonymize},
    {"sns_thumbnails", &AppConfig::sns_thumbnails},
    {"sns_thumb_scale", &AppConfig::sns_thumb_scale},
    {"sns_page_size", &AppConfig::sns_page_size},
    {"auto_update", &AppConfig::auto_update},
    {"wal_live_sync", &AppConfig::wal_live_sync},
    {"wal_live_interval_secs", &AppConfig::wal_live_interval_secs},
    {"mcp_search_index", &AppConfig::mcp_search_index},
    {"mcp_search_index_dir", &AppConfig::mcp_search_index_dir},
    {"mcp_time_zone", &AppConfig::mcp_time_zone},
    {"mcp_hidden_chats", &AppConfig::mcp_hidden_chats, false,
     "mcp_hidden_chats 必须是字符串列表，例如 [\"wxid_abc\", \"123@chatroom\"]: "},
}};

std::optional<std::size_t> field_index(std::string_view key) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].key == key) return i;
  }
  return std::nullopt;
}

// One scalar as read from the text, enough to describe it in an error.
struct Scalar {
  // The type decides which other members mean anything: boolean for kBool, text for kNumber and
  // kString, integral for kNumber.
  enum Type { kNull, kBool, kNumber, kString } type = kNull;
  bool boolean = false;
  std::string text;      // decoded string, or the number as written
  bool integral = false;  // number written without fraction or exponent
};

// A strict JSON reader over the whole file text. Positions in errors are
// 1-based lines and characters; the first failure stops the read.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Result<AppConfig> read_config() {
    AppConfig cfg;
    // One flag per known key, so a second "data_dir" is refused. Unknown keys are not tracked and
    // may repeat.
    std::array<bool, kFields.size()> seen{};
    skip_ws();
    if (at_end()) return fail_at(pos_, "EOF while parsing a value");
    if (peek() != '{') return fail_value_type("a JSON object");
    ++pos_;
    skip_ws();
    // The empty object is settled here so that the loop can demand a key on every round.
    if (!at_end() && peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        skip_ws();
        if (at_end()) return fail_at(pos_, "EOF while parsing an object");
        if (peek() != '"') return fail_at(pos_, "key must be a string");
        std::string key;
        if (!read_string(&key)) return std::move(*error_);
        // The cursor stands just after the closing quote, so this is the quote itself. A duplicate
        // is reported there even though the colon has been read by then.
        std::size_t key_end = pos_ - 1;
        if (!read_colon()) return std::move(*error_);
        skip_ws();
        std::optional<std::size_t> idx = field_index(key);
        if (!idx) {
          // The value of an unknown key is dropped, but a syntax error inside it still fails the
          // whole read.
          if (!skip_value()) return std::move(*error_);
        } else if (seen[*idx]) {
          return fail_at(key_end, "duplicate field `" + key + "`");
        } else {
          seen[*idx] = true;
          if (!read_field(*idx, cfg)) return std::move(*error_);
        }
        skip_ws();
        if (at_end()) return fail_at(pos_, "EOF while parsing an object");
        if (peek() == '}') {
          ++pos_;
          break;
        }
        if (peek() != ',') return fail_at(pos_, "expected `,` or `}`");
        ++pos_;
        skip_ws();
        // Without this test `{"a":1,}` would go round the loop and be reported as a key that is
        // not a string.
        if (!at_end() && peek() == '}') return fail_at(pos_, "trailing comma");
      }
    }
    skip_ws();
    // Only whitespace may follow the object; a second value or stray text is an error.
    if (!at_end()) return fail_at(pos_, "trailing characters");
    return cfg;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  // Does no bounds check: call it only after at_end() has returned false.
  char peek() const { return s_[pos_]; }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // "… at line L column C" for the character at byte offset `at`.
  std::string located(std::size_t at, std::string_view what) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s_[i]);
      if (c == '\n') {
        ++line;
        // UTF-8 continuation bytes (10xxxxxx) do not advance the column, so a three-byte character
        // counts as one.
        column = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++column;
      }
    }
    return std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }

  Err<std::string> fail_at(std::size_t at, std::string_view what) { return err(located(at, what)); }

  // Returns false so that a helper can fail with `return set_error(...)`. An error already stored
  // is kept, since the first one is closest to the cause.
  bool set_error(std::size_t at, std::string_view what) {
    if (!error_) error_ = err(located(at, what));
    return false;
  }

  // The record's expected value is not what starts at pos_. `reveal` is false
  // for the member whose value must never reach a message.
  Err<std::string> fail_value_type(std::string_view expected, bool reveal = true) {
    // Saved because read_scalar moves pos_, while the message must point at the start of the
    // value.
    std::size_t at = pos_;
    std::string got;
    // Containers are named by their opening bracket alone; their content is not read. The caller
    // must have ruled out the end of the text.
    if (peek() == '{') {
      got = "map";
    } else if (peek() == '[') {
      got = "sequence";
    } else {
      // A malformed scalar reports its own syntax error instead of a type mismatch: `nul,` where a
      // string belongs gives "expected ident".
      Scalar v;
      // A copy: callers keep the first error and report it afterwards.
      if (!read_scalar(&v)) return *error_;
      got = reveal ? describe(v) : describe_kind(v);
    }
    return fail_at(at, "invalid type: " + got + ", expected " + std::string(expected));
  }

  // Names the kind without the value, for secret members: a number there reads "integer", where
  // describe would quote its digits.
  static std::string describe_kind(const Scalar& v) {
    switch (v.type) {
      case Scalar::kNull: return "null";
      case Scalar::kBool: return "boolean";
      case Scalar::kNumber: return v.integral ? "integer" : "floating point";
      case Scalar::kString: return "string";
    }
    return "value";
  }

  static std::string describe(const Scalar& v) {
    switch (v.type) {
      case Scalar::kNull: return "null";
      case Scalar::kBool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
      case Scalar::kNumber:
        return std::string(v.integral ? "integer `" : "floating point `") + v.text + "`";
      // String content is left out even when values may be shown.
      case Scalar::kString: return "string";
    }
    return "value";
  }

  bool read_colon() {
    skip_ws();
    if (at_end()) return set_error(pos_, "EOF while parsing an object");
    if (peek() != ':') return set_error(pos_, "expected `:`");
    ++pos_;
    return true;
  }

  bool read_literal(std::string_view word) {
    // Nothing is checked after the word: `truex` passes here, and the caller then rejects the x
    // when it looks for a comma or closer.
    if (s_.substr(pos_, word.size()) != word) {
      // Point at the first character that differs.
      std::size_t i = 0;
      while (pos_ + i < s_.size() && i < word.size() && s_[pos_ + i] == word[i]) ++i;
      if (pos_ + i >= s_.size()) return set_error(pos_ + i, "EOF while parsing a value");
      // For `trap` read as `true`, i is 2 and the error points at the a.
      return set_error(pos_ + i, "expected ident");
    }
    pos_ += word.size();
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Takes exactly four digits of either case and leaves the cursor after them; `00e9` gives 14 *
  // 16 + 9 = 233. `out` is written only on success.
  bool read_hex4(std::uint32_t* out) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return set_error(pos_, "EOF while parsing a string");
      int h = hex_value(peek());
      if (h < 0) return set_error(pos_, "invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
      ++pos_;
    }
    *out = v;
    return true;
  }

  // Reads a string starting at the opening quote; `out` may be null to skip.
  bool read_string(std::string* out) {
    std::size_t start = pos_;
    ++pos_;
    std::string buf;
    for (;;) {
      if (at_end()) return set_error(pos_, "EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        break;
      }
      // JSON requires control characters to be escaped, so a raw line break or tab inside a string
      // ends the read.
      if (c < 0x20) return set_error(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
      // Bytes from 0x80 up are copied unexamined here; the finished string is checked as a whole
      // below.
      if (c != '\\') {
        buf.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return set_error(pos_, "EOF while parsing a string");
      char e = peek();
      ++pos_;
      switch (e) {
        case '"': buf.push_back('"'); break;
        case '\\': buf.push_back('\\'); break;
        case '/': buf.push_back('/'); break;
        case 'b': buf.push_back('\b'); break;
        case 'f': buf.push_back('\f'); break;
        case 'n': buf.push_back('\n'); break;
        case 'r': buf.push_back('\r'); break;
        case 't': buf.push_back('\t'); break;
        case 'u': {
          // The cursor is past the `u`, so this is the backslash. Surrogate errors point at it,
          // not at the digits where the problem showed up.
          std::size_t esc = pos_ - 2;
          std::uint32_t cp = 0;
          if (!read_hex4(&cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return set_error(esc, "lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u") return set_error(esc, "lone leading surrogate in hex escape");
            pos_ += 2;
            std::uint32_t low = 0;
            if (!read_hex4(&low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return set_error(esc, "lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(buf, static_cast<char32_t>(cp));
          break;
        }
        default: return set_error(pos_ - 1, "invalid escape");
      }
    }
    // Also runs when `out` is null, so skipped strings and keys obey the same rule as stored ones.
    if (!is_valid_utf8(buf)) return set_error(start, "invalid UTF-8 in string");
    if (out) *out = std::move(buf);
    return true;
  }

  // number = -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool read_number(Scalar* out) {
    std::size_t start = pos_;
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    // Describes the notation, not the value: `1.0` and `1e2` are not integral, and a u32 member
    // refuses them.
    bool integral = true;
    if (peek() == '-') ++pos_;
    if (!digit()) return set_error(pos_, at_end() ? "EOF while parsing a value" : "invalid number");
    // A leading zero must stand alone before any fraction or exponent: `0.5` is fine, `012` fails
    // at the 1.
    if (peek() == '0') {
      ++pos_;
      if (digit()) return set_error(pos_, "invalid number");
    } else {
      while (digit()) ++pos_;
    }
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (!digit()) return set_error(pos_, "invalid number");
      while (digit()) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit()) return set_error(pos_, "invalid number");
      while (digit()) ++pos_;
    }
    out->type = Scalar::kNumber;
    // The text is kept as written, so conversion is left to to_u32 or to_f64 and messages can
    // quote the input exactly.
    out->text = std::string(s_.substr(start, pos_ - start));
    out->integral = integral;
    return true;
  }

  // The first character alone picks the kind. Brackets end in "expected value", so callers that
  // can meet a container handle it beforehand.
  bool read_scalar(Scalar* out) {
    if (at_end()) return set_error(pos_, "EOF while parsing a value");
    char c = peek();
    if (c == '"') {
      out->type = Scalar::kString;
      return read_string(&out->text);
    }
    if (c == 't' || c == 'f') {
      out->type = Scalar::kBool;
      out->boolean = c == 't';
      return read_literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      out->type = Scalar::kNull;
      return read_literal("null");
    }
    if (c == '-' || (c >= '0' && c <= '9')) return read_number(out);
    return set_error(pos_, "expected value");
  }

  bool type_error(std::string_view expected, bool reveal = true) {
    Err<std::string> e = fail_value_type(expected, reveal);
    // If the value itself was malformed, error_ is already set and stays; otherwise the mismatch
    // is stored now.
    if (!error_) error_ = std::move(e);
    return false;
  }

  bool read_field(std::size_t idx, AppConfig& cfg) {
    const Field& f = kFields[idx];
    if (at_end()) return set_error(pos_, "EOF while parsing a value");
    if (std::visit([&](auto member) { return read_value(cfg.*member, f); }, f.target)) return true;
    if (!f.expected.empty() && error_) error_ = err(std::string(f.expected) + error_->error);
    return false;
  }

  // As in the other overloads, `out` changes only after the value was read in full. null is not
  // taken as "absent": it fails as a type mismatch.
  bool read_value(std::string& out, const Field& f) {
    if (peek() != '"') return type_error("a string", !f.secret);
    std::string value;
    if (!read_string(&value)) return false;
    out = std::move(value);
    return true;
  }

  bool read_value(std::vector<std::string>& out, const Field&) {
    if (peek() != '[') return type_error("a sequence of strings");
    std::vector<std::string> items;
    if (!read_string_array(&items)) return false;
    out = std::move(items);
    return true;
  }

  bool read_value(bool& out, const Field&) {
    if (peek() != 't' && peek() != 'f') return type_error("a boolean");
    bool value = peek() == 't';
    if (!read_literal(value ? "true" : "false")) return false;
    out = value;
    return true;
  }

  bool read_value(std::uint32_t& out, const Field&) {
    if (peek() != '-' && !(peek() >= '0' && peek() <= '9')) return type_error("u32");
    std::size_t at = pos_;
    Scalar v;
    if (!read_number(&v)) return false;
    // Wrong notation is a type error and a wrong amount a value error: `20.0` gives "invalid
    // type", `-1` and `4294967296` give "invalid value".
    if (!v.integral) return set_error(at, "invalid type: " + describe(v) + ", expected u32");
    std::optional<std::uint32_t> n = to_u32(v.text);
    if (!n) return set_error(at, "invalid value: " + describe(v) + ", expected u32");
    out = *n;
    return true;
  }

  bool read_value(double& out, const Field&) {
    if (peek() != '-' && !(peek() >= '0' && peek() <= '9')) return type_error("f64");
    std::size_t at = pos_;
    Scalar v;
    if (!read_number(&v)) return false;
    std::optional<double> d = to_f64(v.text);
    if (!d) return set_error(at, "number out of range");
    out = *d;
    return true;
  }

  // Expects the cursor on the opening bracket. Items may be added before a failure, which is why
  // the caller passes a temporary list.
  bool read_string_array(std::vector<std::string>* out) {
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (at_end()) return set_error(pos_, "EOF while parsing a list");
      if (peek() != '"') return type_error("a string");
      std::string item;
      if (!read_string(&item)) return false;
      out->push_back(std::move(item));
      skip_ws();
      if (at_end()) return set_error(pos_, "EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return set_error(pos_, "expected `,` or `]`");
      ++pos_;
      skip_ws();
      if (!at_end() && peek() == ']') return set_error(pos_, "trailing comma");
    }
  }

  // Skips one well-formed value of any kind and depth, without recursion.
  bool skip_value() {
    // The closing brackets still owed, innermost last. Keeping them on the heap means deep nesting
    // cannot exhaust the call stack. For `{"a":[1,2]}` the list grows to `}` `]`, the comma after
    // 1 leads to the next value, then both closers are popped and the empty list ends the skip.
    std::vector<char> closers;
    for (;;) {
      // A value is expected here.
      skip_ws();
      if (at_end()) return set_error(pos_, "EOF while parsing a value");
      char c = peek();
      bool finished_value = true;
      if (c == '{' || c == '[') {
        char closer = c == '{' ? '}' : ']';
        ++pos_;
        skip_ws();
        // An empty container is a finished value and is never pushed.
        if (!at_end() && peek() == closer) {
          ++pos_;
        } else {
          closers.push_back(closer);
          // Key and colon are consumed as soon as an object opens or continues, so the outer loop
          // always starts at a value.
          if (closer == '}' && !skip_key()) return false;
          finished_value = false;
        }
      } else {
        Scalar ignored;
        if (!read_scalar(&ignored)) return false;
      }
      if (!finished_value) continue;
      // After a value: close containers until one continues with a comma.
      for (;;) {
        if (closers.empty()) return true;
        skip_ws();
        char closer = closers.back();
        if (at_end()) return set_error(pos_, closer == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
        if (peek() == closer) {
          ++pos_;
          closers.pop_back();
          continue;
        }
        if (peek() != ',') return set_error(pos_, closer == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
        ++pos_;
        skip_ws();
        if (!at_end() && (peek() == '}' || peek() == ']')) return set_error(pos_, "trailing comma");
        if (closer == '}' && !skip_key()) return false;
        break;
      }
    }
  }

  // Skips `"key" :` inside an object being skipped.
  bool skip_key() {
    skip_ws();
    if (at_end()) return set_error(pos_, "EOF while parsing an object");
    if (peek() != '"') return set_error(pos_, "key must be a string");
    if (!read_string(nullptr)) return false;
    return read_colon();
  }

  static std::optional<std::uint32_t> to_u32(std::string_view text) {
    bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    std::uint64_t v = 0;
    for (char c : text) {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      // Testing after each digit keeps v below 2^32 before the next multiplication, so the 64-bit
      // arithmetic cannot overflow however long the number is.
      if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    // `-0` is accepted as 0; any other negative number is refused.
    if (negative && v != 0) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }

  // Overflow to infinity is an error; underflow reads as the nearest value.
  static std::optional<double> to_f64(const std::string& text) {
    double d = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc() && ptr == text.data() + text.size()) return d;
    // from_chars reports overflow and underflow with the same code and leaves d unset, so strtod
    // tells them apart: `1e400` becomes infinity and is refused, `1e-400` becomes 0 and is
    // accepted.
    d = std::strtod(text.c_str(), nullptr);
    if (std::isinf(d)) return std::nullopt;
    return d;
  }

  // A view, not a copy: the text must stay alive while the Reader is in use.
  std::string_view s_;
  // Byte offset of the next unread character; it may equal the text's size but not exceed it.
  std::size_t pos_ = 0;
  std::optional<Err<std::string>> error_;
};

}  // namespace

Result<AppConfig, AppError> parse_app_config(std::string_view text) {
  Result<AppConfig> read = Reader(text).read_config();
  if (!read) return err(AppError::message(std::move(read.error()), ErrorKind::BadValue));
  return std::move(read).value();
}

}  // namespace morvane
