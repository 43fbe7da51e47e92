// The small XML extraction rules that message bodies are read with: the text
// of an element, the value of an attribute, and the five basic entities.
// These are byte searches with fixed limits, not a parser: malformed markup
// is plain text, nothing is built into a tree, and nothing here fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// Content of the first "<tag>…</tag>" whose content is not empty after
// trimming (a CDATA section is unwrapped first). An open tag with attributes
// never matches. Absent when no such element exists; never empty.
std::optional<std::string> xml_tag_text(std::string_view text, std::string_view tag);

// The first non-empty, trimmed, double-quoted value of `attribute` inside a
// start tag of `element`; the attribute must follow ASCII white space.
// Absent when none is found or a start tag has no closing ">".
std::optional<std::string> xml_attr_value(std::string_view text, std::string_view element,
                                          std::string_view attribute);

// Replaces "&amp;", "&lt;", "&gt;", "&quot;" and "&#39;", one after the other,
// each over the whole result of the previous; nothing else is decoded.
std::string xml_unescape(std::string_view text);

}  // namespace morvane
