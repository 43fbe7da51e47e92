// The chat search behind search_group: which chats a keyword finds by name,
// remark, chat-settings name or pinyin, with each chat's message figures and
// last message, newest activity first. Knows nothing of JSON or rendering;
// chats hidden in the desktop application (blocked, deleted, archived) or by
// mcp_hidden_chats are never returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "db/context.h"
#include "core/result.h"

namespace morvane {

// One chat the keyword found.
struct SessionMatch {
  std::string talker;
  std::string display;     // directory name, or the talker's fallback name
  std::string local_name;  // the name given in chat_meta.db, "" when none
  bool is_group = false;
  std::int32_t msg_count = 0;
  std::int64_t last_time = 0;  // Unix seconds of the newest message, 0 when none
  std::int64_t last_type = 0;  // local_type of the newest message
  std::string last_content;    // decoded body of the newest message, "" when none
  bool operator==(const SessionMatch&) const = default;
};

struct SessionSearch {
  std::size_t total = 0;              // every matching chat
  std::vector<SessionMatch> matches;  // the first ones (ten, or the limit) in rank order
};

// How many matches a search returns at most.
inline constexpr std::size_t kSessionMatchLimit = 10;

// Finds the chats whose display or local name `keyword` (already trimmed)
// matches. `kind` is compared exactly: "private" keeps non-room chats, "all"
// keeps every chat, anything else keeps chat rooms; at most `limit` are
// returned. Fails only when the contact directory cannot be loaded; an
// unavailable message store just leaves the figures at zero.
[[nodiscard]] Result<SessionSearch, AppError> search_sessions(const McpContext& ctx, std::string_view keyword,
                                                              std::string_view kind,
                                                              std::size_t limit = kSessionMatchLimit);

}  // namespace morvane
