// The chat settings the user made in the desktop application, read from
// chat_meta.db: names given to chats, and the blocked, deleted and archived
// chats. Loaded afresh per call and never cached; any failure (no file, a
// locked or foreign file, a missing table, rows of the wrong type) reads as
// absent settings.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace morvane {

// Talker to the name the user gave the chat; the name may be empty.
using ChatRemarks = std::unordered_map<std::string, std::string>;
using TalkerSet = std::unordered_set<std::string>;

// The three lists of hidden chats; each names one fixed table.
enum class ChatList { Block, Deleted, Archive };

// Rows of chat_remark in `database_dir`/chat_meta.db; empty on any failure.
ChatRemarks load_chat_remarks(const std::filesystem::path& database_dir);

// Talkers of chat_block, chat_deleted or chat_archive; empty on any failure.
TalkerSet load_talker_set(const std::filesystem::path& database_dir, ChatList list);

}  // namespace morvane
