#include "db/chat_meta.h"

#include "core/database.h"

namespace morvane {
namespace {

// The statement is fixed per list: no table name is ever taken from input.
const char* talker_query(ChatList list) {
  switch (list) {
    case ChatList::Block: return "SELECT talker FROM chat_block";
    case ChatList::Deleted: return "SELECT talker FROM chat_deleted";
    case ChatList::Archive: return "SELECT talker FROM chat_archive";
  }
  return "SELECT talker FROM chat_block";
}

std::filesystem::path chat_meta_path(const std::filesystem::path& database_dir) {
  return database_dir / "chat_meta.db";
}

}  // namespace

ChatRemarks load_chat_remarks(const std::filesystem::path& database_dir) {
  ChatRemarks out;
  auto conn = open_readonly(chat_meta_path(database_dir));
  if (!conn) return out;
  auto st = prepare(*conn, "SELECT talker, local_name FROM chat_remark");
  if (!st) return out;
  while (st->step() == Step::Row) {
    auto talker = column::text_required(*st, 0);
    auto name = column::text_required(*st, 1);
    if (!talker || !name) continue;
    out[std::move(talker).value()] = std::move(name).value();
  }
  return out;
}

TalkerSet load_talker_set(const std::filesystem::path& database_dir, ChatList list) {
  TalkerSet out;
  auto conn = open_readonly(chat_meta_path(database_dir));
  if (!conn) return out;
  auto st = prepare(*conn, talker_query(list));
  if (!st) return out;
  while (st->step() == Step::Row) {
    auto talker = column::text_required(*st, 0);
    if (talker) out.insert(std::move(talker).value());
  }
  return out;
}

}  // namespace morvane
