// XML extraction on any body. Each rule gives what a plain, unoptimised
// reading of its definition gives (first element with non-empty content,
// CDATA unwrapped; first usable attribute value; the five entities replaced
// in turn), its results are trimmed, non-empty pieces of the body, and valid
// UTF-8 in gives valid UTF-8 out. Work per input is bounded by the run's
// time limit per input (tests/fuzz/run.sh).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/unicode.h"
#include "core/utf8.h"
#include "core/xmlutil.h"
#include "fuzz_check.h"

using namespace morvane;

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The names the product looks for, and a few others.
constexpr std::string_view kNames[] = {"title", "des", "content", "displayname", "template", "separator",
                                       "replacemsg", "text", "nickname", "msg", "location", "poiname",
                                       "label", "link", "a", ""};

// Half the draws are free bytes, up to eight, which may be empty, hold "<" or quotes, or not be
// UTF-8. The rest come from kNames, whose last entry is empty, so patterns such as "<>" and a bare
// "=\"" are tried too.
std::string pick_name(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeRandomLengthString(8);
  return std::string(in.PickValueInArray(kNames));
}

// Gives the first position at or after pos that holds no white space, or text.size(). next_char
// moves `next`, and pos follows only once the character proves to be white space, so a multi-byte
// space is passed whole and other characters are left unread.
std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_white_space(next_char(text, next))) break;
    pos = next;
  }
  return pos;
}

// Tries each exact "<tag>" in turn until one has content that is not blank. For tag "a", "<a>
// </a><a>x</a>" gives "x": the first candidate trims to nothing, and the search goes on after the
// first open tag.
std::optional<std::string> plain_tag_text(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  std::size_t pos = 0;
  for (;;) {
    const std::size_t found = text.find(open, pos);
    if (found == npos) return std::nullopt;
    const std::size_t start = found + open.size();
    // Moved on before any of the continues below, so every retry starts past this open tag and the
    // loop ends. Starting there, not after the close tag, keeps nested elements of the same name
    // in play.
    pos = start;
    const std::size_t lead = skip_white_space(text, start);
    // CDATA counts only as the first thing after leading white space, and then needs no close tag.
    // The 9 below is the length of "<![CDATA[". Without a "]]>" the element is read as plain text
    // instead.
    if (text.substr(lead).starts_with("<![CDATA[")) {
      const std::size_t end = text.find("]]>", lead + 9);
      if (end != npos) {
        const std::string_view candidate = trim_ws(text.substr(lead + 9, end - lead - 9));
        if (!candidate.empty()) return std::string(candidate);
        continue;
      }
    }
    const std::size_t end = text.find(close, start);
    // A later open tag may still give a result through CDATA, which needs no close tag:
    // "<a>x<a><![CDATA[y]]>" gives "y". Returning here would lose it.
    if (end == npos) continue;
    const std::string_view candidate = trim_ws(text.substr(start, end - start));
    if (!candidate.empty()) return std::string(candidate);
  }
}

// Finds tags that start with the element's name, then looks in each for attribute="value" and
// returns the first value that is not blank. A tag without a usable value passes the search on to
// the next one.
std::optional<std::string> plain_attr_value(std::string_view text, std::string_view element,
                                            std::string_view attribute) {
  const std::string element_pattern = "<" + std::string(element);
  const std::string attribute_pattern = std::string(attribute) + "=\"";
  std::size_t pos = 0;
  for (;;) {
    const std::size_t found = text.find(element_pattern, pos);
    if (found == npos) return std::nullopt;
    const std::size_t after = found + element_pattern.size();
    pos = after;
    if (after >= text.size()) continue;
    std::size_t next = after;
    const char32_t c = next_char(text, next);
    // The name must end here, or element "a" would also match "<app". The size check above keeps
    // next_char from being called at the end of the text.
    if (!is_white_space(c) && c != U'/' && c != U'>') continue;
    const std::size_t tag_end = text.find('>', found);
    // With no ">" after this tag there is none after a later one either, so the search can end.
    if (tag_end == npos) return std::nullopt;
    const std::string_view tag = text.substr(found, tag_end - found);
    for (std::size_t at = tag.find(attribute_pattern); at != npos; at = tag.find(attribute_pattern, at + 1)) {
      // The attribute must follow ASCII white space, so "subtitle=\"" is not taken for "title". At
      // position 0 there is no character before, and 'x' makes that case fail the test.
      const char before = at == 0 ? 'x' : tag[at - 1];
      if (before != ' ' && before != '\t' && before != '\n' && before != '\f' && before != '\r') continue;
      const std::size_t begin = at + attribute_pattern.size();
      const std::size_t quote = tag.find('"', begin);
      if (quote == npos) continue;
      const std::string_view value = trim_ws(tag.substr(begin, quote - begin));
      if (!value.empty()) return std::string(value);
    }
  }
}

// Makes one whole pass per entity, and the order shows in the result: "&amp;lt;" becomes "&lt;" in
// the first pass and "<" in the second.
std::string plain_unescape(std::string_view text) {
  std::string s(text);
  for (auto [from, to] : {std::pair{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}}) {
    const std::string_view f = from;
    std::string out;
    std::size_t done = 0;
    // The search goes on in s, not in out, so a replacement is not read again within its own pass:
    // "&amp;amp;" ends as "&amp;".
    for (std::size_t at = s.find(f); at != npos; at = s.find(f, done)) {
      out.append(s, done, at - done).append(to);
      done = at + f.size();
    }
    out.append(s, done);
    s = std::move(out);
  }
  return s;
}

void check_piece(const std::optional<std::string>& found, std::string_view text, bool valid) {
  if (!found) return;
  FUZZ_CHECK(!found->empty() && trim_ws(*found) == *found, "a found text is trimmed and not empty");
  FUZZ_CHECK(text.find(*found) != npos, "a found text is a piece of the body");
  FUZZ_CHECK(!valid || is_valid_utf8(*found), "valid UTF-8 in, valid UTF-8 out");
}

}  // namespace

// The three names are drawn first because the body takes all bytes that remain.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string tag = pick_name(in);
  const std::string element = pick_name(in);
  const std::string attribute = pick_name(in);
  const std::string text = in.ConsumeRemainingBytesAsString();
  const bool valid = is_valid_utf8(text);

  const std::optional<std::string> tag_text = xml_tag_text(text, tag);
  FUZZ_CHECK(tag_text == plain_tag_text(text, tag), "xml_tag_text reads as defined");
  check_piece(tag_text, text, valid);

  const std::optional<std::string> attr = xml_attr_value(text, element, attribute);
  FUZZ_CHECK(attr == plain_attr_value(text, element, attribute), "xml_attr_value reads as defined");
  check_piece(attr, text, valid);
  if (attr) FUZZ_CHECK(attr->find('"') == npos, "an attribute value ends at its quote");

  const std::string unescaped = xml_unescape(text);
  FUZZ_CHECK(unescaped == plain_unescape(text), "xml_unescape replaces the five entities in turn");
  // Each entity is longer than the one character that replaces it.
  FUZZ_CHECK(unescaped.size() <= text.size(), "unescaping never grows the text");
  FUZZ_CHECK(!valid || is_valid_utf8(unescaped), "valid UTF-8 in, valid UTF-8 out");
  return 0;
}
