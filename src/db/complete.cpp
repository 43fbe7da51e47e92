/*
 * Fills in the shown text, group sender, owner flag and sender name of message records from what
 * the context holds. completion_lookups first works out which row ids stand for the account's
 * owner; complete_records then goes through the records and settles text and group sender before
 * the owner flag and name, which depend on them. The lookups carry state between calls: a sender
 * name found for one batch is kept in them for the next.
 */
#include "db/complete.h"

#include <utility>

#include "core/contacts.h"
#include "core/message_kind.h"
#include "core/render.h"
#include "core/text.h"
#include "core/utf8.h"

namespace morvane {
namespace {

using IdSet = CompletionLookups::IdSet;

IdSet ids_of(const std::unordered_map<std::int64_t, std::string>& numbering, const std::string& own) {
  IdSet ids;
  for (const auto& [id, user_name] : numbering) {
    if (user_name == own) ids.insert(id);
  }
  return ids;
}

// The set that decides a record from `source_table`.
const IdSet& own_ids_for_table(const CompletionLookups& lookups, const std::string& source_table) {
  // Ids count only within their own file: if the owner is 5 in the file holding this table and 9
  // in another, id 9 here is someone else. The union over all files serves only a table that no
  // session lists.
  if (!lookups.own_ids_per_table.empty()) {
    auto it = lookups.own_ids_per_table.find(source_table);
    if (it != lookups.own_ids_per_table.end()) return it->second;
  }
  return lookups.own_ids;
}

}  // namespace

CompletionLookups completion_lookups(const McpContext& ctx, std::string_view talker) {
  CompletionLookups out;
  out.talker = std::string(talker);
  out.own_wxid = *ctx.own_wxid.read();
  const auto sessions = ctx.sessions.read();
  const auto name2id = ctx.name2id.read();
  const bool known = out.own_wxid.has_value() && !out.own_wxid->empty();

  std::unordered_map<std::string, IdSet> per_file;
  if (known) {
    for (const auto& [path, numbering] : *name2id) {
      IdSet ids = ids_of(numbering, *out.own_wxid);
      out.own_ids.insert(ids.begin(), ids.end());
      per_file.emplace(path, std::move(ids));
    }
  }
  // A table of one chat may sit in several files under the same name; its set
  // then holds the owner's ids of each of those files.
  for (const auto& [session, tables] : *sessions) {
    for (const TableRef& ref : tables) {
      // Creates the entry even when the file adds no ids, so a listed table with an empty set does
      // not fall back to the union.
      IdSet& set = out.own_ids_per_table[ref.table];
      auto it = per_file.find(ref.db_path);
      if (it != per_file.end()) set.insert(it->second.begin(), it->second.end());
    }
  }
  return out;
}

void complete_records(std::vector<MessageRecord>& records, CompletionLookups& lookups, const McpContext& ctx) {
  const std::optional<std::string>& own = lookups.own_wxid;
  const bool room = is_chatroom(lookups.talker);
  const auto directory = ctx.directory.read();
  const auto chat_entry = directory->find(lookups.talker);
  // The name of the other side of the chat, for records without a sender of their own.
  const std::string chat_name = chat_entry != directory->end() ? display_name(chat_entry->second) : "对方";

  // Texts are assigned rather than replaced, so records read into again keep their storage.
  for (MessageRecord& r : records) {
    // Cleared first because a reused record may still hold an earlier sender, and the steps below
    // test it for emptiness.
    r.sender_wxid.clear();
    if (split_local_type(r.local_type).base == 10000) {
      r.display_text = system_message_text(strip_sender_prefix(trim_ws(r.content)));
    } else if (room && r.content.find(":\n") != std::string::npos) {
      const auto [sender, rest] = split_sender_prefix(r.content);
      r.sender_wxid.assign(sender);
      r.display_text.assign(rest);
    } else {
      r.display_text = r.content;
    }

    // Needs the group sender set above. The last test applies only when no file gave an owner id:
    // with own_ids empty, id 1 counts as the owner; with own_ids {7}, that test does not hold.
    r.self = own_ids_for_table(lookups, r.source_table).contains(r.real_sender_id) ||
             (!r.sender_wxid.empty() && own.has_value() && r.sender_wxid == *own) ||
             (lookups.own_ids.empty() && r.real_sender_id == 1);

    if (r.self) {
      r.sender = "我";
    } else if (!r.sender_wxid.empty()) {
      auto known = lookups.sender_names.find(std::string_view(r.sender_wxid));
      if (known == lookups.sender_names.end()) {
        known = lookups.sender_names.emplace(r.sender_wxid, name_in_directory(*directory, r.sender_wxid)).first;
      }
      r.sender = known->second;
    } else {
      r.sender = chat_name;
    }
  }
}

void complete_records(std::vector<MessageRecord>& records, std::string_view talker, const McpContext& ctx) {
  CompletionLookups lookups = completion_lookups(ctx, talker);
  complete_records(records, lookups, ctx);
}

}  // namespace morvane
