/*
 * Turns one message record into its JSON object in two forms, a library tree and compact text
 * appended to a string. Both split the local type, view the transcript if there is one, then write
 * the members, leaving out an empty media file or transcript. The two bodies are kept in step by
 * hand: a member, condition or format changed in one must change in the other for their bytes to
 * stay equal.
 */
#include "mcp/message_object.h"

#include <optional>
#include <string_view>

#include "core/message_kind.h"
#include "mcp/render.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "mcp/json_text.h"

namespace morvane {
namespace {

// Keeps a null transcript apart from an empty one. The view points into the caller's string and
// must not outlive it.
std::optional<std::string_view> spoken_of(const std::string* transcript) {
  if (transcript == nullptr) return std::nullopt;
  return std::string_view(*transcript);
}

// The transcript member's text: the transcript trimmed; empty means no member.
std::string_view transcript_member(std::optional<std::string_view> spoken) {
  return spoken ? trim_ws(*spoken) : std::string_view();
}

}  // namespace

nlohmann::json message_object(const MessageRecord& completed, const std::string* transcript) {
  const LocalType kind = split_local_type(completed.local_type);
  const std::optional<std::string_view> spoken = spoken_of(transcript);

  // The order of these assignments does not affect the output, since the library's default object
  // keeps its members sorted by name.
  nlohmann::json object = nlohmann::json::object();
  object["content"] = message_text(completed, spoken);
  if (!completed.media_file.empty()) object["media_file"] = completed.media_file;
  object["self"] = completed.self;
  object["sender"] = completed.sender;
  object["time"] = format_datetime(completed.create_time);
  if (const std::string_view trimmed = transcript_member(spoken); !trimmed.empty()) {
    object["transcript"] = std::string(trimmed);
  }
  object["type"] = message_kind(kind.base, kind.sub);
  return object;
}

void append_message_json(std::string& out, const MessageRecord& completed, const std::string* transcript) {
  const LocalType kind = split_local_type(completed.local_type);
  const std::optional<std::string_view> spoken = spoken_of(transcript);

  // Members in the order the library writes them: by name, byte for byte.
  out += "{\"content\":";
  // Content is written unconditionally, so every later member can bring its own leading comma.
  append_json_string(out, message_text(completed, spoken));
  if (!completed.media_file.empty()) {
    out += ",\"media_file\":";
    append_json_string(out, completed.media_file);
  }
  out += completed.self ? ",\"self\":true" : ",\"self\":false";
  out += ",\"sender\":";
  append_json_string(out, completed.sender);
  // The time is digits and separators only: nothing to escape.
  out += ",\"time\":\"";
  append_datetime(out, completed.create_time);
  out += '"';
  if (const std::string_view trimmed = transcript_member(spoken); !trimmed.empty()) {
    out += ",\"transcript\":";
    append_json_string(out, trimmed);
  }
  out += ",\"type\":";
  append_json_string(out, message_kind(kind.base, kind.sub));
  out += '}';
}

}  // namespace morvane
