// McpContext: what startup fixes once and every tool call reads, passed
// const: the store's paths, the scan of the decrypted message databases, the
// chats the user keeps hidden, the export folder and the search index that
// startup may start. Beside it, what is loaded on first use: the contact
// directory and the account's own identifier (Contacts), behind the one
// accessor contacts(), which every reader that needs them calls itself.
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

#include "core/app_error.h"
#include "core/contact.h"
#include "core/result.h"

namespace morvane {

class SearchIndex;  // index/search_index.h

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

// The contact directory and the account's own identifier, as contacts()
// gives them.
struct Contacts {
  ContactDirectory directory;
  std::optional<std::string> own_wxid;
};

// Only the thread that runs startup and then the request loop reads or
// writes the context, so none of it has a lock. The server's reader thread
// never sees it. The one object shared with another thread is the
// SearchIndex behind `search_index`: its builder thread works on it under the
// index's own locks, and reads nothing else of the context.
struct McpContext {
  // Both paths set from the decrypted directory; every member empty.
  explicit McpContext(const std::filesystem::path& decrypted);
  // One context serves the whole process.
  McpContext(const McpContext&) = delete;
  McpContext& operator=(const McpContext&) = delete;

  std::filesystem::path decrypted_dir;
  std::filesystem::path message_all_path;
  std::filesystem::path export_dir;

  // Set by the scan at startup; unchanged afterwards.
  SessionIndex sessions;
  Name2IdMaps name2id;
  BizOnlyTalkers biz_only;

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

  // The contact directory and the own identifier, loaded by the first call
  // that finds the contact database readable and kept from then on (defined
  // in db/directory_loader.cpp): the identifier is settled first when
  // startup could not (it names rooms leaving out the account), then the
  // directory read. Fails, loading nothing, when the contact list cannot be
  // read or a store failure (see is_store_failure) interrupts the own
  // identifier, the message figures or the room names; the next call tries
  // again. Without a contact database, or with a store whose figures cannot
  // be read, the directory is empty and the next call looks again.
  [[nodiscard]] Result<const Contacts*, AppError> contacts() const;

  // Startup's finding of the own identifier (detect_own_wxid): the
  // identifier or nothing. `settled` false when its detection met a store
  // that failed: contacts() then asks the chat-room owners again.
  void set_own_wxid(std::optional<std::string> own, bool settled = true);
  // The contacts as loaded so far, without loading: startup's report names
  // the identifier from it. Readers call contacts().
  const Contacts& loaded_so_far() const { return contacts_; }
  // Forgets the loaded directory (a new scan): the next contacts() reads it anew.
  void forget_directory() { contacts_.directory.clear(); }

 private:
  // The loaded part, filled by contacts() through a const context.
  mutable Contacts contacts_;
  mutable bool own_wxid_unsettled_ = false;
};

}  // namespace morvane
