#include "db/chat_meta.h"

#include <system_error>

#include "core/sqlite_connection.h"
#include "core/sqlite_columns.h"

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

// Runs `sql` over chat_meta.db and hands each row to `add`. Nothing is read
// when the file (a directory is none) or the table is not there; a store
// failure is the error.
template <class Add>
Status<AppError> read_rows(const std::filesystem::path& database_dir, const char* sql, Add add) {
  const std::filesystem::path path = chat_meta_path(database_dir);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return Unit{};
  auto conn = open(path, OpenMode::ReadOnlyQueryOnly);
  if (!conn) return is_store_failure(conn.error()) ? Status<AppError>(err(conn.error())) : Unit{};
  auto st = prepare(*conn, sql);
  if (!st) return is_store_failure(st.error()) ? Status<AppError>(err(st.error())) : Unit{};
  for (;;) {
    const Step s = st->step();
    if (s == Step::Done) return Unit{};
    if (s == Step::Error) return err(st->error());
    add(*st);
  }
}

}  // namespace

Result<ChatRemarks, AppError> load_chat_remarks(const std::filesystem::path& database_dir) {
  ChatRemarks out;
  auto read = read_rows(database_dir, "SELECT talker, local_name FROM chat_remark", [&out](const Statement& st) {
    auto talker = column::text_required(st, 0);
    auto name = column::text_required(st, 1);
    if (talker && name) out[std::move(talker).value()] = std::move(name).value();
  });
  MORVANE_TRY(read);
  return out;
}

Result<TalkerSet, AppError> load_talker_set(const std::filesystem::path& database_dir, ChatList list) {
  TalkerSet out;
  auto read = read_rows(database_dir, talker_query(list), [&out](const Statement& st) {
    if (auto talker = column::text_required(st, 0)) out.insert(std::move(talker).value());
  });
  MORVANE_TRY(read);
  return out;
}

}  // namespace morvane
