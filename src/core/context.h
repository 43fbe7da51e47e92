// McpContext: the state that startup builds once and every tool call borrows:
// the store's paths, the scan of the decrypted message databases, the cached
// contact directory and the account's own identifier, each behind its lock;
// and the search index that startup may start (kept by the db layer).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/contact.h"
#include "core/shared.h"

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

struct McpContext {
  // Both paths set from the decrypted directory; every member empty.
  explicit McpContext(const std::filesystem::path& decrypted);

  std::filesystem::path decrypted_dir;
  std::filesystem::path message_all_path;
  std::filesystem::path export_dir;

  Shared<SessionIndex> sessions;
  Shared<Name2IdMaps> name2id;
  Shared<BizOnlyTalkers> biz_only;
  Shared<ContactDirectory> directory;
  Shared<std::optional<std::string>> own_wxid;
  // Set by startup when own-account detection met a store that failed: the
  // next load of the contact directory tries the chat-room owners again.
  std::atomic<bool> own_wxid_unsettled{false};

  // Set by startup when the index is on; searches ask it for candidate rows.
  std::shared_ptr<SearchIndex> search_index;

  // The directory that holds message_all.db (and chat_meta.db, voice_stt.db).
  std::filesystem::path database_dir() const { return message_all_path.parent_path(); }
};

}  // namespace morvane
