#include "db/chat_page.h"

#include <iterator>
#include <utility>
#include <variant>

#include "core/sqlite_columns.h"
#include "db/directory_loader.h"
#include "db/message_scope.h"
#include "db/records.h"

namespace morvane {
namespace {

// Both texts end in "WHERE ", so the condition added to them must not be empty; where_of ensures
// that by starting with the talker.
constexpr const char* kCountSql = "SELECT COUNT(*) FROM message_all WHERE ";
constexpr const char* kRowsSql =
    "SELECT local_id, server_id, local_type, sort_seq, create_time, real_sender_id, status, message_content, "
    "media_file, recalled, orig_type, source_table, recall_time, recall_text, alt_content, alt_type "
    "FROM message_all WHERE ";

using Param = std::variant<std::string, std::int64_t>;

// The WHERE condition of a chat range and its parameters, in the order of their "?".
struct Where {
  std::string sql;
  std::vector<Param> params;
};

// A hidden chat has no rows, as a chat the store does not know.
Where where_of(const ChatRange& range, const std::vector<std::string>& hidden) {
  Where w;
  auto add = [&w](const char* condition, Param value) {
    if (!w.sql.empty()) w.sql += " AND ";
    w.sql += condition;
    w.params.push_back(std::move(value));
  };
  auto add_scope = [&w](const ScopeCondition& scope) {
    if (scope.sql.empty()) return;
    w.sql += " AND " + scope.sql;
    w.params.insert(w.params.end(), scope.params.begin(), scope.params.end());
  };
  add("talker = ?", range.talker);
  add_scope(hidden_chats_condition(hidden));
  add_scope(scope_condition({.sender = range.sender, .kinds = range.kinds}));
  if (range.start) add("create_time >= ?", *range.start);
  if (range.end) add("create_time <= ?", *range.end);
  return w;
}

// Binds the condition's parameters from index 1; returns the next free index.
Result<int, AppError> bind_where(Statement& st, const Where& where) {
  // SQLite numbers parameters from 1. After three values the result is 4, where the callers bind
  // what follows the condition, such as LIMIT.
  int index = 1;
  for (const Param& p : where.params) {
    Status<AppError> bound = std::holds_alternative<std::string>(p) ? st.bind_text(index, std::get<std::string>(p))
                                                                    : st.bind_int64(index, std::get<std::int64_t>(p));
    MORVANE_TRY(bound);
    ++index;
  }
  return index;
}

// The number of matching rows.
Result<std::int64_t, AppError> count_rows(const Connection& conn, const Where& where) {
  MORVANE_ASSIGN_OR_RETURN(auto st, prepare(conn, kCountSql + where.sql));
  MORVANE_TRY(bind_where(st, where));
  // COUNT(*) yields one row even when nothing matches, so any other step result is treated as a
  // failure.
  if (st.step() != Step::Row) return err(st.error());
  return column::count(st, 0);
}

// The count and the rows of one page, in one read transaction, so that they
// see the same rows while the desktop application writes the store.
Result<ChatPage, AppError> read_page_rows(const Connection& conn, const Where& where, std::uint32_t page,
                                          std::uint32_t per_page) {
  const Transaction snapshot(conn);
  if (!snapshot.open()) return err(snapshot.begun().error());

  ChatPage out;
  auto total = count_rows(conn, where);
  MORVANE_TRY(total);
  out.total = *total;

  MORVANE_ASSIGN_OR_RETURN(
      auto st, prepare(conn, kRowsSql + where.sql + " ORDER BY create_time DESC, local_id DESC LIMIT ? OFFSET ?"));
  MORVANE_ASSIGN_OR_RETURN(auto next, bind_where(st, where));
  const std::int64_t offset = static_cast<std::int64_t>(per_page) * (static_cast<std::int64_t>(page) - 1);
  MORVANE_TRY(st.bind_int64(next, per_page));
  MORVANE_TRY(st.bind_int64(next + 1, offset));

  for (;;) {
    const Step s = st.step();
    if (s == Step::Done) break;
    if (s == Step::Error) return err(st.error());
    MORVANE_ASSIGN_OR_RETURN(auto record, read_message_row(st));
    out.records.push_back(std::move(record));
  }
  return out;
}

// Up to `limit` rows of the range that also meet `extra` (one "?" for
// `point`), in `order`, appended to `out`.
Status<AppError> read_rows_where(const Connection& conn, const Where& where, const std::string& extra,
                                 std::int64_t point, const char* order, std::int64_t limit,
                                 std::vector<MessageRecord>& out) {
  // `extra` and `order` become part of the SQL text, so they must be fixed strings, as the callers
  // here pass. The "?" of `extra` comes after those of the range and before LIMIT, which sets the
  // binding order below.
  MORVANE_ASSIGN_OR_RETURN(auto st, prepare(conn, kRowsSql + where.sql + " AND " + extra + " ORDER BY " + order +
                                                      " LIMIT ?"));
  MORVANE_ASSIGN_OR_RETURN(auto next, bind_where(st, where));
  MORVANE_TRY(st.bind_int64(next, point));
  MORVANE_TRY(st.bind_int64(next + 1, limit));
  for (;;) {
    const Step s = st.step();
    if (s == Step::Done) return Unit{};
    if (s == Step::Error) return err(st.error());
    MORVANE_ASSIGN_OR_RETURN(auto record, read_message_row(st));
    out.push_back(std::move(record));
  }
}

}  // namespace

Result<ChatWindow, AppError> read_chat_window(const McpContext& ctx, const ChatRange& range, std::int64_t point,
                                              std::uint32_t before, std::uint32_t after, std::uint32_t at_most) {
  MORVANE_ASSIGN_OR_RETURN(const Contacts* contacts, ctx.contacts());
  MORVANE_ASSIGN_OR_RETURN(auto conn, open(ctx.message_all_path, OpenMode::MessageStore));
  MORVANE_TRY(add_scope_functions(conn, ctx, *contacts));
  const Transaction snapshot(conn);
  if (!snapshot.open()) return err(snapshot.begun().error());
  const Where where = where_of(range, ctx.hidden_chats);

  // One row past each count tells whether there is more.
  ChatWindow out;
  std::vector<MessageRecord> older;
  MORVANE_TRY(read_rows_where(conn, where, "create_time < ?", point, "create_time DESC, local_id DESC",
                              std::int64_t{before} + 1, older));
  out.has_earlier = older.size() > before;
  if (out.has_earlier) older.pop_back();
  out.records.assign(std::make_move_iterator(older.rbegin()), std::make_move_iterator(older.rend()));

  std::vector<MessageRecord> later;
  MORVANE_TRY(read_rows_where(conn, where, "create_time = ?", point, "create_time ASC, local_id ASC",
                              std::int64_t{at_most} + 1, later));
  bool more_at_point = later.size() > at_most;
  if (more_at_point) later.pop_back();
  out.at_point = std::ssize(later);
  if (!more_at_point) {
    MORVANE_TRY(read_rows_where(conn, where, "create_time > ?", point, "create_time ASC, local_id ASC",
                                std::int64_t{after} + 1, later));
    out.has_later = std::ssize(later) - out.at_point > after;
    if (out.has_later) later.pop_back();
  } else {
    out.has_later = true;
  }
  for (MessageRecord& r : later) out.records.push_back(std::move(r));
  complete_records(out.records, range.talker, ctx, *contacts);
  return out;
}

Result<ChatPage, AppError> read_chat_page(const McpContext& ctx, const ChatRange& range, std::uint32_t page,
                                          std::uint32_t per_page) {
  // Senders are named from the directory, which startup may have failed to load.
  MORVANE_ASSIGN_OR_RETURN(const Contacts* contacts, ctx.contacts());
  MORVANE_ASSIGN_OR_RETURN(auto conn, open(ctx.message_all_path, OpenMode::MessageStore));
  MORVANE_TRY(add_scope_functions(conn, ctx, *contacts));
  auto out = read_page_rows(conn, where_of(range, ctx.hidden_chats), page, per_page);
  if (!out) return out;
  complete_records(out->records, range.talker, ctx, *contacts);
  return out;
}

ChatReader::ChatReader(const McpContext& ctx, const Contacts& contacts, ChatRange range, Connection conn)
    : ctx_(&ctx),
      range_(std::move(range)),
      lookups_(completion_lookups(ctx, contacts, range_.talker)),
      conn_(std::move(conn)),
      snapshot_(conn_) {}

Result<ChatReader, AppError> ChatReader::open(const McpContext& ctx, ChatRange range) {
  // Senders are named from the directory, which startup may have failed to
  // load; nothing before this reader is sure to have loaded it.
  MORVANE_ASSIGN_OR_RETURN(const Contacts* contacts, ctx.contacts());
  MORVANE_ASSIGN_OR_RETURN(auto conn, morvane::open(ctx.message_all_path, OpenMode::MessageStore));
  MORVANE_TRY(add_scope_functions(conn, ctx, *contacts));
  ChatReader reader(ctx, *contacts, std::move(range), std::move(conn));

  MORVANE_TRY(reader.snapshot_.begun());
  const Where where = where_of(reader.range_, ctx.hidden_chats);
  MORVANE_ASSIGN_OR_RETURN(auto total, count_rows(reader.conn_, where));
  reader.total_ = total;

  MORVANE_ASSIGN_OR_RETURN(
      auto st, prepare(reader.conn_, kRowsSql + where.sql + " ORDER BY create_time ASC, local_id ASC"));
  MORVANE_TRY(bind_where(st, where));
  reader.rows_ = std::move(st);
  return reader;
}

Result<std::vector<MessageRecord>, AppError> ChatReader::next_batch(std::size_t limit) {
  std::vector<MessageRecord> batch;
  MORVANE_TRY(next_batch(limit, batch));
  return batch;
}

// Refills `batch` in place, reusing the records it already holds. For a limit above 0, an empty
// batch with success means the end. After an error done_ is set, so further calls also return an
// empty batch and success; the caller must stop at the first error.
Status<AppError> ChatReader::next_batch(std::size_t limit, std::vector<MessageRecord>& batch) {
  std::size_t filled = 0;
  while (!done_ && filled < limit) {
    const Step s = rows_.step();
    if (s == Step::Done) {
      done_ = true;
      break;
    }
    if (s == Step::Error) {
      done_ = true;
      batch.clear();
      return err(rows_.error());
    }
    // Grows only when the old records are used up. A reused record still holds an earlier row, so
    // read_message_row has to overwrite all of it.
    if (filled == batch.size()) batch.emplace_back();
    if (auto read = read_message_row(rows_, batch[filled]); !read) {
      done_ = true;
      batch.clear();
      return err(read.error());
    }
    ++filled;
  }
  // Drops records left from a longer earlier batch: with 100 in the vector and 30 rows remaining,
  // the last 70 are removed before completion.
  batch.resize(filled);
  complete_records(batch, lookups_, *ctx_);
  return Unit{};
}

}  // namespace morvane
