// Message rendering: the one short line of text that stands for a message of
// each kind, the display text of system notices built from templates, and the
// preview of a chat's last message. Pure text in, text out: no JSON, no
// database, no failure. Length caps count characters (see truncate_chars).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/message_record.h"

namespace morvane {

// The text that stands for a completed message wherever one is shown (page
// results, JSON Lines and Markdown exports): render_content of its kind and
// display text (a system notice's built from its template first), preceded
// by "[已撤回] " when the message was recalled.
std::string message_text(const MessageRecord& completed, std::optional<std::string_view> transcript);

// The rendered text of a message from its base type, sub-type, completed
// display text and, for voice messages, its transcript (may be absent).
std::string render_content(std::int64_t base, std::int64_t sub, std::string_view display_text,
                           std::optional<std::string_view> transcript = std::nullopt);

// Display text of a system notice (base type 10000). `text` is the stored body
// already trimmed and passed through strip_sender_prefix. Fills the notice's
// template from its links, else falls back to replacemsg, content or text.
std::string system_message_text(std::string_view text);

// The one-line preview of a chat's last message, from its body and local_type.
std::string preview_text(std::string_view content, std::int64_t local_type);

}  // namespace morvane
