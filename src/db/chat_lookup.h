// Finding a chat, a member of a chat and the days of a chat from what a user
// typed: the values that completion offers for prompt arguments and resource
// templates, and the chat or member such a value names. Chats are matched as
// search_group matches them (name, remark, pinyin, initials; every kind);
// hidden chats (mcp_hidden_chats, and those the desktop application hides)
// are never offered nor named. Knows nothing of JSON.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/result.h"
#include "db/context.h"

namespace morvane {

// One value a user may pick, and what it stands for.
struct Choice {
  std::string value;  // the name, or "name（id）" when other choices share the name
  std::string id;     // the talker, or the member's user name (kOwnerSender for the owner)
  std::string name;   // the name as shown
};

struct Choices {
  std::size_t total = 0;        // every match
  std::vector<Choice> choices;  // the first ones, best first
};

// How many values completion offers at most.
inline constexpr std::size_t kCompletionLimit = 100;

// The chats whose name `typed` matches, best first: those named exactly so,
// then newest activity first. At most `limit`.
[[nodiscard]] Result<Choices, AppError> find_chats(const McpContext& ctx, std::string_view typed,
                                                   std::size_t limit = kCompletionLimit);

// The chat that `value` names: a chat's talker, a value that find_chats
// offers ("name（talker）" included), or a name that exactly one chat has or
// that matches exactly one chat. Nothing when it names none, several, or a
// hidden chat.
[[nodiscard]] Result<std::optional<Choice>, AppError> resolve_chat(const McpContext& ctx, std::string_view value);

// The members of `talker` whose name or user name `typed` matches: the owner
// ("我") first when it matches, then the room's members as the contact
// database lists them (the other person of a private chat). At most `limit`.
[[nodiscard]] Result<Choices, AppError> find_members(const McpContext& ctx, std::string_view talker,
                                                     std::string_view typed, std::size_t limit = kCompletionLimit);

// The member of `talker` that `value` names, as resolve_chat does for chats;
// "我" names the owner.
[[nodiscard]] Result<std::optional<Choice>, AppError> resolve_member(const McpContext& ctx, std::string_view talker,
                                                                     std::string_view value);

struct ChatDays {
  std::vector<std::string> days;  // "%Y-%m-%d" on the tools' clock, newest first
  bool has_more = false;          // older such days were left out
};

// The days on which `talker` has messages that begin with `typed` (a date
// being typed: "2025-06" finds the days of June 2025), newest first, at most
// `limit`. A hidden chat has none.
[[nodiscard]] Result<ChatDays, AppError> chat_days(const McpContext& ctx, std::string_view talker,
                                                   std::string_view typed, std::size_t limit = kCompletionLimit);

}  // namespace morvane
