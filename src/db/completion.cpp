#include "db/completion.h"

#include <utility>

#include "core/contact.h"
#include "core/message_kind.h"
#include "core/message_body.h"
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

// The set that decides a record from `source_table`: the owner's ids in the
// files that hold the table (a table of one chat may sit in several files
// under the same name), or those of every file for a table no chat has.
const IdSet& own_ids_for_table(CompletionLookups& lookups, const SessionIndex& sessions,
                               std::string_view source_table) {
  auto it = lookups.own_ids_per_table.find(source_table);
  if (it == lookups.own_ids_per_table.end()) {
    std::optional<IdSet> ids;
    for (const auto& [session, tables] : sessions) {
      for (const TableRef& ref : tables) {
        if (ref.table != source_table) continue;
        if (!ids) ids.emplace();
        auto file = lookups.own_ids_per_file.find(ref.db_path);
        if (file != lookups.own_ids_per_file.end()) ids->insert(file->second.begin(), file->second.end());
      }
    }
    it = lookups.own_ids_per_table.emplace(std::string(source_table), std::move(ids)).first;
  }
  return it->second ? *it->second : lookups.own_ids;
}

}  // namespace

CompletionLookups completion_lookups(const McpContext& ctx, const Contacts& contacts, std::string_view talker) {
  CompletionLookups out;
  out.talker = std::string(talker);
  out.own_wxid = contacts.own_wxid;
  out.directory = &contacts.directory;
  if (!out.own_wxid.has_value() || out.own_wxid->empty()) return out;
  for (const auto& [path, numbering] : ctx.name2id) {
    IdSet ids = ids_of(numbering, *out.own_wxid);
    out.own_ids.insert(ids.begin(), ids.end());
    out.own_ids_per_file.emplace(path, std::move(ids));
  }
  return out;
}

void complete_records(std::vector<MessageRecord>& records, CompletionLookups& lookups, const McpContext& ctx) {
  const bool room = is_chatroom(lookups.talker);
  const ContactDirectory& directory = *lookups.directory;
  const auto chat_entry = directory.find(lookups.talker);
  // The name of the other side of the chat, for records without a sender of their own.
  const std::string chat_name = chat_entry != directory.end() ? display_name(chat_entry->second) : "对方";

  // Texts are assigned rather than replaced, so records read into again keep their storage.
  for (MessageRecord& r : records) {
    r.sender_wxid.clear();
    if (split_local_type(r.local_type).base == base_type::kSystemNotice) {
      // A notice's text is built from its template when it is rendered.
      r.display_text.assign(strip_sender_prefix(trim_ws(r.content)));
    } else if (room && r.content.find(":\n") != std::string::npos) {
      const auto [sender, rest] = split_sender_prefix(r.content);
      r.sender_wxid.assign(sender);
      r.display_text.assign(rest);
    } else {
      r.display_text = r.content;
    }

    r.self = sent_by_owner(lookups, ctx, r.real_sender_id, r.source_table, r.sender_wxid);

    if (r.self) {
      r.sender = kOwnerSender;
    } else if (!r.sender_wxid.empty()) {
      auto known = lookups.sender_names.find(std::string_view(r.sender_wxid));
      if (known == lookups.sender_names.end()) {
        known = lookups.sender_names.emplace(r.sender_wxid, name_in_directory(directory, r.sender_wxid)).first;
      }
      r.sender = known->second;
    } else {
      r.sender = chat_name;
    }
  }
}

bool sent_by_owner(CompletionLookups& lookups, const McpContext& ctx, std::int64_t real_sender_id,
                   std::string_view source_table, std::string_view sender_wxid) {
  return own_ids_for_table(lookups, ctx.sessions, source_table).contains(real_sender_id) ||
         (!sender_wxid.empty() && lookups.own_wxid.has_value() && sender_wxid == *lookups.own_wxid) ||
         (lookups.own_ids.empty() && real_sender_id == 1);
}

std::string_view group_sender_of(bool room, std::int64_t local_type, std::string_view content) {
  if (!room || split_local_type(local_type).base == base_type::kSystemNotice) return {};
  if (content.find(":\n") == std::string_view::npos) return {};
  return split_sender_prefix(content).first;
}

void complete_records(std::vector<MessageRecord>& records, std::string_view talker, const McpContext& ctx,
                      const Contacts& contacts) {
  CompletionLookups lookups = completion_lookups(ctx, contacts, talker);
  complete_records(records, lookups, ctx);
}

}  // namespace morvane
