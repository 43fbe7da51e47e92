// The ways one message is written, side by side so that they share one
// content rule and one time format: the message object of get_messages pages
// and JSON Lines exports, the hit object of search_messages, and the line of a
// Markdown export. Knows nothing of pages, files or databases.
#pragma once

#include <string>

#include "core/message_record.h"
#include "mcp/json_writer.h"

namespace morvane {

// The message object: members at_point (true, only when `at_point`: a
// message of the second a window was asked around), content (message_text),
// media_file (when not empty), self, sender, time, transcript (trimmed, when
// given and not empty after trimming) and type. `transcript` may be null.
void write_message(JsonWriter& out, const MessageRecord& completed, const std::string* transcript,
                   bool at_point = false);

// The hit object: members content (rendered without a transcript, trimmed
// and cut to 300 characters), sender_wxid, session, talker, time and type.
void write_hit(JsonWriter& out, const SearchHit& hit);

// The Markdown list item of a message and its line end: "- [clock] sender："
// and its text, carriage returns dropped and continuation lines indented by
// two spaces. `transcript` may be null.
void append_markdown_item(std::string& out, const MessageRecord& completed, const std::string* transcript);

}  // namespace morvane
