// McpContext: the state that startup builds once and every tool call borrows:
// the store's paths, the scan of the decrypted message databases, the cached
// contact directory, the account's own identifier, the chats the user keeps
// hidden, and the search index that startup may start. The db layer fills it and reads it; the tools pass it on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/contact.h"

namespace morvane {

class SearchIndex;  // db/search_index.h

// One chat's message table in one decrypted database.
struct TableRef {
  std::string db_path;  // UTF-8 path of the database file
  std::string table;    // "Msg_" + md5(user name)
  bool operator==(const TableRef&) const = default;
};

// Talker to its message tables, ordered by database path.
using SessionIndex = std::unordered_map<std::string, std::vector<TableRef>>;
// Database path to its Name2Id numbering (row id to user name).
using Name2IdMaps = std::unordered_map<std::string, std::unordered_map<std::int64_t, std::string>>;
using BizOnlyTalkers = std::unordered_set<std::string>;

// Only the thread that runs startup and then the request loop reads or
// writes these members, so none of them has a lock. The server's reader
// thread never sees the context. The one object shared with another thread
// is the SearchIndex behind `search_index`: its builder thread works on it
// under the index's own locks, and reads nothing else of the context.
struct McpContext {
  // Both paths set from the decrypted directory; every member empty.
  explicit McpContext(const std::filesystem::path& decrypted);
  // One context serves the whole process; tools fill its directory in place.
  McpContext(const McpContext&) = delete;
  McpContext& operator=(const McpContext&) = delete;

  std::filesystem::path decrypted_dir;
  std::filesystem::path message_all_path;
  std::filesystem::path export_dir;

  // Set by the scan at startup; unchanged afterwards.
  SessionIndex sessions;
  Name2IdMaps name2id;
  BizOnlyTalkers biz_only;
  // Filled once, at startup or by the first tool call that needs it.
  ContactDirectory directory;
  std::optional<std::string> own_wxid;
  // Set by startup when own-account detection met a store that failed: the
  // next load of the contact directory tries the chat-room owners again.
  bool own_wxid_unsettled = false;

  // The chats that no reply, file or index may show (mcp_hidden_chats):
  // talker identifiers, ascending, each once. Set by startup.
  std::vector<std::string> hidden_chats;
  // Whether `talker` is one of them.
  bool is_hidden(std::string_view talker) const;

  // Set by startup, before the request loop starts, when the index is on;
  // searches ask it for candidate rows.
  std::shared_ptr<SearchIndex> search_index;

  // The directory that holds message_all.db (and chat_meta.db, voice_stt.db).
  std::filesystem::path database_dir() const { return message_all_path.parent_path(); }
};

}  // namespace morvane
