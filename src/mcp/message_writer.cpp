/*
 * Writes one message through a JsonWriter, as a message object or a search hit, or appends it as a
 * Markdown list item. The writer does not sort, so the member calls stand in ascending byte order
 * of their names, and a new member has to be placed accordingly. Both JSON forms share the time
 * helper, while the message object and the Markdown item take their text from message_text.
 */
#include "mcp/message_writer.h"

#include <optional>
#include <string_view>

#include "core/message_kind.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "mcp/render.h"

namespace morvane {
namespace {

// A hit's text is cut so that a page of hits stays small.
constexpr std::size_t kHitChars = 300;

std::optional<std::string_view> spoken_of(const std::string* transcript) {
  if (transcript == nullptr) return std::nullopt;
  return std::string_view(*transcript);
}

// The time member, formatted into a buffer kept from message to message:
// exports write hundreds of thousands of them.
void time_member(JsonWriter& out, std::int64_t t) {
  // The writer puts the text into its output before member() returns, so the next message on this
  // thread can reuse the string.
  thread_local std::string text;
  text.clear();
  append_datetime(text, t);
  out.member("time", text);
}

}  // namespace

void write_message(JsonWriter& out, const MessageRecord& completed, const std::string* transcript, bool at_point) {
  const LocalType kind = split_local_type(completed.local_type);
  const std::optional<std::string_view> spoken = spoken_of(transcript);
  out.begin_object();
  if (at_point) out.member("at_point", true);
  out.member("content", message_text(completed, spoken));
  if (!completed.media_file.empty()) out.member("media_file", completed.media_file);
  out.member("self", completed.self);
  out.member("sender", completed.sender);
  time_member(out, completed.create_time);
  if (const std::string_view trimmed = spoken ? trim_ws(*spoken) : std::string_view(); !trimmed.empty()) {
    out.member("transcript", trimmed);
  }
  out.member("type", message_kind(kind.base, kind.sub));
  out.end_object();
}

void write_hit(JsonWriter& out, const SearchHit& hit) {
  const LocalType kind = split_local_type(hit.local_type);
  // Goes straight to render_content, not message_text, so no recalled prefix is added here and a
  // voice message shows its label alone.
  const std::string rendered = render_content(kind.base, kind.sub, hit.content);
  out.begin_object();
  // Trimming comes before the cut, so leading white space does not use up the 300 characters.
  out.member("content", truncate_chars(trim_ws(rendered), kHitChars));
  out.member("sender_wxid", hit.sender_wxid);
  out.member("session", hit.session);
  out.member("talker", hit.talker);
  time_member(out, hit.create_time);
  out.member("type", message_kind(kind.base, kind.sub));
  out.end_object();
}

void append_markdown_item(std::string& out, const MessageRecord& completed, const std::string* transcript) {
  out += "- [";
  append_clock(out, completed.create_time);
  out += "] ";
  out += completed.sender;
  out += "：";
  // The text "a\r\nb" becomes "a\n  b"; the indent keeps the second line inside the list item.
  for (char c : message_text(completed, spoken_of(transcript))) {
    if (c == '\r') continue;
    out.push_back(c);
    if (c == '\n') out += "  ";
  }
  out += '\n';
}

}  // namespace morvane
