// JSON text written in one pass straight into a string, byte for byte as the
// JSON library writes the same values: compact (replies, JSON Lines) or
// indented by two spaces (tool results), and either as JSON text or already
// escaped as the contents of a JSON string, so that a tool result lands in the
// reply line that carries it without being written twice. The writer does not
// sort: members come out in the order they are written, which must be the
// ascending byte order of their names that every object of the server keeps.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace morvane {

class JsonWriter {
 public:
  enum class Layout {
    Compact,   // no white space
    Indented,  // two spaces per level, one member or element per line
  };
  enum class Form {
    Plain,     // JSON text
    InString,  // the same text escaped as the contents of a JSON string that
               // an enclosing writer opened with begin_string()
  };
  // What a string that is not valid UTF-8 becomes: the library's replacement
  // of the invalid bytes by U+FFFD, or a failure (see failed()).
  enum class BadText { Replace, Fail };

  struct Options {
    Layout layout = Layout::Compact;
    Form form = Form::Plain;
    BadText bad_text = BadText::Replace;
  };

  // Appends to `out`, which must outlive the writer.
  explicit JsonWriter(std::string& out) : JsonWriter(out, Options{}) {}
  JsonWriter(std::string& out, Options options);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();

  // The name of the next member of the open object; one value call follows.
  void key(std::string_view name);

  void value(std::string_view text);
  void value(const std::string& text) { value(std::string_view(text)); }
  void value(const char* text) { value(std::string_view(text)); }
  void value(bool b);
  void value(std::nullptr_t);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void value(T n) {
    if constexpr (std::is_signed_v<T>) {
      signed_integer(n);
    } else {
      unsigned_integer(n);
    }
  }
  // The text, or null when absent.
  void value(const std::optional<std::string>& text);
  // An array of the texts.
  void value(const std::vector<std::string>& texts);
  // A value held as a library tree, at any depth, without recursion.
  void tree(const nlohmann::json& v);

  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

  // A string value whose contents a second writer over the same text, in
  // Form::InString, writes between these two calls.
  void begin_string();
  void end_string();

  // True once a string that is not valid UTF-8 was written under
  // BadText::Fail; failure() is then the library's text for the first one.
  bool failed() const { return failure_.has_value(); }
  const std::string& failure() const { return *failure_; }

  // A position in the text; rewind() drops everything written after it.
  struct Mark {
    std::size_t size = 0;
    std::string levels;
    bool failed = false;
  };
  Mark mark() const;
  void rewind(const Mark& m);

 private:
  void signed_integer(std::int64_t n);
  void unsigned_integer(std::uint64_t n);
  // Text of the JSON being written, escaped again when it goes into a string.
  void raw(std::string_view text);
  void raw(char c);
  // Separator and line break before a member or an array element.
  void next_item();
  void before_value();
  void begin(char open, char level);
  void end(char close);
  void newline_and_indent(std::size_t depth);
  void quoted(std::string_view text);
  void quoted_invalid(std::string_view text);

  std::string& out_;
  Options options_;
  // One character per open container: 'o' an object and 'a' an array without
  // anything in it yet, 'O' and 'A' once they hold a member or an element.
  std::string levels_;
  std::optional<std::string> failure_;
};

}  // namespace morvane
