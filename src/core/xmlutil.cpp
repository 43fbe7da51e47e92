#include "core/xmlutil.h"

#include "core/unicode.h"
#include "core/utf8.h"

namespace morvane {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view kCdataOpen = "<![CDATA[";

// Repeated "first occurrence at or after `from`" searches over one text.
// A result found from an earlier start is still the answer for every later
// start up to it, so a body with thousands of unclosed elements is searched
// once instead of once per element.
class FirstFrom {
 public:
  FirstFrom(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}

  std::size_t find(std::size_t from) {
    if (!valid_ || from < from_ || (found_ != npos && from > found_)) {
      from_ = from;
      found_ = text_.find(needle_, from);
      valid_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view needle_;
  std::size_t from_ = 0;
  std::size_t found_ = npos;
  bool valid_ = false;
};

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_white_space(next_char(text, next))) break;
    pos = next;
  }
  return pos;
}

// Space, tab, line feed, form feed, carriage return; vertical tab is not one.
bool ascii_space_before_attribute(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The first usable value of `pattern` (attribute + "=\"") inside one start tag.
std::optional<std::string> attribute_in_tag(std::string_view tag, std::string_view pattern) {
  for (std::size_t at = tag.find(pattern); at != npos; at = tag.find(pattern, at + 1)) {
    if (at == 0 || !ascii_space_before_attribute(tag[at - 1])) continue;
    const std::size_t begin = at + pattern.size();
    const std::size_t quote = tag.find('"', begin);
    if (quote == npos) continue;
    const std::string_view value = trim_ws(tag.substr(begin, quote - begin));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at == npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (; at != npos; at = text.find(from, done)) {
    out.append(text, done, at - done);
    out.append(to);
    done = at + from.size();
  }
  out.append(text, done, npos);
  text = std::move(out);
}

}  // namespace

std::optional<std::string> xml_tag_text(std::string_view text, std::string_view tag) {
  std::string open = "<";
  open.append(tag).append(">");
  std::string close = "</";
  close.append(tag).append(">");
  FirstFrom close_at(text, close);
  FirstFrom cdata_end(text, "]]>");
  std::size_t pos = 0;
  for (;;) {
    const std::size_t found = text.find(open, pos);
    if (found == npos) return std::nullopt;
    const std::size_t start = found + open.size();
    pos = start;

    // A CDATA section ends at the first "]]>", wherever the close tag is; an
    // empty section moves on to the next element without trying the close tag.
    const std::size_t lead = skip_white_space(text, start);
    if (text.size() - lead >= kCdataOpen.size() && text.compare(lead, kCdataOpen.size(), kCdataOpen) == 0) {
      const std::size_t inner = lead + kCdataOpen.size();
      const std::size_t end = cdata_end.find(inner);
      if (end != npos) {
        const std::string_view candidate = trim_ws(text.substr(inner, end - inner));
        if (!candidate.empty()) return std::string(candidate);
        continue;
      }
    }

    const std::size_t end = close_at.find(start);
    if (end == npos) continue;
    const std::string_view candidate = trim_ws(text.substr(start, end - start));
    if (!candidate.empty()) return std::string(candidate);
  }
}

std::optional<std::string> xml_attr_value(std::string_view text, std::string_view element,
                                          std::string_view attribute) {
  std::string element_pattern = "<";
  element_pattern.append(element);
  std::string attribute_pattern(attribute);
  attribute_pattern.append("=\"");
  std::size_t pos = 0;
  for (;;) {
    const std::size_t found = text.find(element_pattern, pos);
    if (found == npos) return std::nullopt;
    const std::size_t after = found + element_pattern.size();
    pos = after;
    if (after >= text.size()) continue;
    std::size_t next = after;
    const char32_t c = next_char(text, next);
    if (!is_white_space(c) && c != '/' && c != '>') continue;

    const std::size_t tag_end = text.find('>', found);
    if (tag_end == npos) return std::nullopt;
    if (auto value = attribute_in_tag(text.substr(found, tag_end - found), attribute_pattern)) return value;
    // Any later element pattern before `tag_end` lies inside this start tag and
    // sees a subset of its attributes, none of them usable: skip to its end.
    pos = tag_end;
  }
}

std::string xml_unescape(std::string_view text) {
  std::string out(text);
  replace_all(out, "&amp;", "&");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  return out;
}

}  // namespace morvane
