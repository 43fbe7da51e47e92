// Completing a page of message records: the display text and group sender of
// each body, whether the account's owner sent it, and the sender's name. Reads
// the context's scan results and the loaded contacts; writes nothing to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/message_condition.h"
#include "core/message_record.h"
#include "db/context.h"

namespace morvane {

// What completing one chat's records takes from the scan results, gathered
// once and then used for any number of batches of that chat. The per-table
// and per-sender entries are filled as records need them.
struct CompletionLookups {
  using IdSet = std::unordered_set<std::int64_t>;
  // Hashes a name given as any string type, so lookups need no copy.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class Value>
  using ByName = std::unordered_map<std::string, Value, NameHash, std::equal_to<>>;

  std::string talker;
  std::optional<std::string> own_wxid;
  const ContactDirectory* directory = nullptr;  // the contacts' directory; never null once gathered
  // Database file to the owner's row ids in its numbering.
  std::unordered_map<std::string, IdSet> own_ids_per_file;
  // The owner's row ids over every file.
  IdSet own_ids;
  // Message table name to the owner's ids in the file(s) holding that table
  // in any chat; no value when no chat has the table.
  ByName<std::optional<IdSet>> own_ids_per_table;
  // Group senders' names as found in the contact directory, by user name.
  ByName<std::string> sender_names;
};

// The lookups for `talker` from the context's scan and `contacts`, which
// must outlive them.
CompletionLookups completion_lookups(const McpContext& ctx, const Contacts& contacts, std::string_view talker);

// Fills sender_wxid, display_text, self and sender of every record of the
// lookups' chat in place; tables and names come from the context's scan
// results and the lookups' contact directory, which do not change while one
// call reads a chat. Missing names and identifiers fall back, so it never fails. A system
// notice's display text is its trimmed body without a sender prefix: the
// source its shown text is built from when the message is rendered.
void complete_records(std::vector<MessageRecord>& records, CompletionLookups& lookups, const McpContext& ctx);

// Whether the owner sent a message with this sender id, from this source
// table, whose group sender (group_sender_of) is `sender_wxid`: the rule
// complete_records sets `self` by. The lookups' talker plays no part.
bool sent_by_owner(CompletionLookups& lookups, const McpContext& ctx, std::int64_t real_sender_id,
                   std::string_view source_table, std::string_view sender_wxid);

// The group sender complete_records finds in a body of a chat room (`room`):
// the user name before the first ":\n", except in system notices; empty in
// other chats and bodies without one.
std::string_view group_sender_of(bool room, std::int64_t local_type, std::string_view content);

// The same with lookups built for this call alone.
void complete_records(std::vector<MessageRecord>& records, std::string_view talker, const McpContext& ctx,
                      const Contacts& contacts);

}  // namespace morvane
