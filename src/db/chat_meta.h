// The chat settings the user made in the desktop application, read from
// chat_meta.db: names given to chats, and the blocked, deleted and archived
// chats. Loaded afresh per call and never cached. No file, a file that is not
// a database, a missing table or rows of the wrong type read as absent
// settings; a store failure (see is_store_failure) is the error.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/app_error.h"
#include "core/result.h"

namespace morvane {

// Talker to the name the user gave the chat; the name may be empty.
using ChatRemarks = std::unordered_map<std::string, std::string>;
using TalkerSet = std::unordered_set<std::string>;

// The three lists of hidden chats; each names one fixed table.
enum class ChatList { Block, Deleted, Archive };

// Rows of chat_remark in `database_dir`/chat_meta.db.
[[nodiscard]] Result<ChatRemarks, AppError> load_chat_remarks(const std::filesystem::path& database_dir);

// Talkers of chat_block, chat_deleted or chat_archive.
[[nodiscard]] Result<TalkerSet, AppError> load_talker_set(const std::filesystem::path& database_dir, ChatList list);

}  // namespace morvane
