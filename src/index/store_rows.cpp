#include "index/store_rows.h"

#include <climits>
#include <utility>

#include "core/platform.h"
#include "core/sqlite_columns.h"
#include "index/index_grams.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Rows read from the store per statement: each statement is its own short
// read transaction, so the desktop application's writer never waits long.
constexpr std::int64_t kReadBatch = 4096;

}  // namespace

Status<AppError> read_rows(const Connection& store, std::int64_t after, std::int64_t upto,
                           const std::vector<std::string>& hidden, std::vector<StoredRow>& out) {
  out.clear();
  const ScopeCondition shown = hidden_chats_condition(hidden);
  auto st = prepare(store, "SELECT rowid, message_content, create_time, local_id, talker, local_type FROM message_all "
                           "WHERE rowid > ? AND rowid <= ? " +
                               (shown.sql.empty() ? std::string() : "AND " + shown.sql + " ") +
                               "ORDER BY rowid LIMIT ?");
  MORVANE_TRY(st);
  int index = 1;
  if (auto b = st->bind_int64(index++, after); !b) return b;
  if (auto b = st->bind_int64(index++, upto); !b) return b;
  for (const std::string& talker : shown.params) {
    if (auto b = st->bind_text(index++, talker); !b) return b;
  }
  if (auto b = st->bind_int64(index, kReadBatch); !b) return b;
  for (;;) {
    const Step step = st->step();
    if (step == Step::Done) return Unit{};
    if (step == Step::Error) return err(st->error());
    StoredRow row;
    row.rowid = column::int_or(*st, 0, 0);
    row.value_class = static_cast<int>(column::stored(*st, 1).cls);
    if (auto text = column::like_text(*st, 1)) {
      row.comparable = true;
      row.text.assign(*text);
    }
    row.key = SortKey{row.rowid, column::int_or(*st, 2, 0), column::int_or(*st, 3, 0)};
    row.keyed =
        column::stored(*st, 2).cls == StoredClass::Integer && column::stored(*st, 3).cls == StoredClass::Integer;
    if (const column::StoredValue talker = column::stored(*st, 4); talker.cls == StoredClass::Text) {
      row.talker.emplace(talker.bytes);
    }
    if (column::stored(*st, 5).cls == StoredClass::Integer) row.local_type = column::int64(*st, 5);
    out.push_back(std::move(row));
  }
}

std::uint64_t digest_of(const StoredRow& row) {
  const std::int64_t keys[] = {row.keyed ? 1 : 0, row.keyed ? row.key.create_time : 0,
                               row.keyed ? row.key.local_id : 0, row.talker ? 1 : 0, row.local_type ? 1 : 0,
                               row.local_type.value_or(0)};
  const std::string_view text = row.comparable ? std::string_view(row.text) : std::string_view();
  const std::uint64_t of_keys = digest_bytes(std::string_view(reinterpret_cast<const char*>(keys), sizeof keys),
                                             row_digest(row.rowid, row.value_class, text));
  return digest_bytes(row.talker.value_or(std::string()), of_keys);
}

Result<std::int64_t, AppError> min_rowid(const Connection& store) {
  return query_int(store, "SELECT MIN(rowid) FROM message_all", 1);
}

Result<std::int64_t, AppError> max_rowid(const Connection& store) {
  return query_int(store, "SELECT MAX(rowid) FROM message_all");
}

std::string store_stamp(const fs::path& store) {
  const platform::FileStamp main = platform::file_stamp(store);
  if (!main.exists) return {};
  std::string out = platform::read_locked_file_head(store, 100);
  if (out.size() < 100) return {};
  auto add = [&out](const platform::FileStamp& f) {
    const std::uint64_t fields[] = {f.exists ? 1u : 0u, f.size, static_cast<std::uint64_t>(f.modified_ns), f.id};
    out.append(reinterpret_cast<const char*>(fields), sizeof fields);
  };
  add(main);
  fs::path wal = store;
  wal += "-wal";
  const platform::FileStamp w = platform::file_stamp(wal);
  add(w);
  if (w.exists && w.size >= 32) {
    // A WAL is made anew whenever the last connection to the store closes;
    // no lock of SQLite's lies on it, so it is opened and closed each time.
    const std::string head = platform::read_file_head(wal, 32);
    if (head.size() < 32) return {};
    out += head;
  }
  fs::path journal = store;
  journal += "-journal";
  add(platform::file_stamp(journal));
  return out;
}

bool talkers_compared_as_text(const Connection& store) {
  auto type = prepare(store, "SELECT upper(type) FROM pragma_table_info('message_all') WHERE name = 'talker'");
  if (!type || type->step() != Step::Row) return false;
  const std::string declared = column::text_or_empty(*type, 0);
  auto has = [&declared](const char* part) { return declared.find(part) != std::string::npos; };
  // The engine's rules for a declared type's affinity, in their order.
  if (has("INT")) return false;
  const bool text = has("CHAR") || has("CLOB") || has("TEXT");
  if (!text && !declared.empty() && !has("BLOB")) return false;
  auto sql = prepare(store, "SELECT upper(sql) LIKE '%COLLATE%' FROM sqlite_schema WHERE type = 'table' AND "
                            "name = 'message_all'");
  if (!sql || sql->step() != Step::Row || column::int_or(*sql, 0, 1) != 0) return false;
  auto encoding = prepare(store, "PRAGMA encoding");
  return encoding && encoding->step() == Step::Row && column::text_or_empty(*encoding, 0) == "UTF-8";
}

std::optional<std::vector<SortKey>> tail_matches(const Connection& store, std::int64_t after,
                                                 const std::vector<RowidRange>& ranges,
                                                 const SearchCondition& condition) {
  auto st = prepare(store, "SELECT rowid, create_time, local_id FROM message_all NOT INDEXED "
                           "WHERE rowid > ?1 AND rowid <= ?2 AND " + condition.sql() + " ORDER BY rowid");
  if (!st) return std::nullopt;
  std::vector<RowidRange> all = ranges;
  all.push_back({after, INT64_MAX});
  std::vector<SortKey> out;
  for (const RowidRange& r : all) {
    st->reset();
    if (!st->bind_int64(1, r.after) || !st->bind_int64(2, r.last) || !bind_condition(*st, 3, condition)) {
      return std::nullopt;
    }
    for (;;) {
      const Step step = st->step();
      if (step == Step::Done) break;
      if (step != Step::Row) return std::nullopt;
      if (column::stored(*st, 1).cls != StoredClass::Integer || column::stored(*st, 2).cls != StoredClass::Integer) {
        return std::nullopt;
      }
      out.push_back(SortKey{column::int64(*st, 0), column::int64(*st, 1), column::int64(*st, 2)});
    }
  }
  return out;
}

}  // namespace morvane
