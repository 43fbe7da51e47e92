#include "db/voice_transcripts.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/sqlite_connection.h"
#include "core/sqlite_columns.h"

namespace morvane {

// Run in this order on every load; each adds what an older file lacks and
// fails harmlessly (duplicate column) on an up-to-date one.
const char* const kVoiceSttSchema[kVoiceSttSchemaSize] = {
    "CREATE TABLE IF NOT EXISTS voice_stt (\n"
    "                talker TEXT NOT NULL,\n"
    "                server_id INTEGER NOT NULL,\n"
    "                text TEXT,\n"
    "                status TEXT DEFAULT 'pending',\n"
    "                error TEXT,\n"
    "                sender TEXT DEFAULT '',\n"
    "                create_time INTEGER DEFAULT 0,\n"
    "                created_at TEXT DEFAULT (datetime('now')),\n"
    "                updated_at TEXT DEFAULT (datetime('now')),\n"
    "                PRIMARY KEY (talker, server_id)\n"
    "            )",
    "ALTER TABLE voice_stt ADD COLUMN sender TEXT DEFAULT ''",
    "ALTER TABLE voice_stt ADD COLUMN create_time INTEGER DEFAULT 0",
    "ALTER TABLE voice_stt ADD COLUMN manual_revised INTEGER DEFAULT 0",
    "ALTER TABLE voice_stt ADD COLUMN revised_text TEXT DEFAULT ''",
    "ALTER TABLE voice_stt ADD COLUMN sender_wxid TEXT DEFAULT ''",
    "ALTER TABLE voice_stt ADD COLUMN duration_ms INTEGER DEFAULT 0",
    "ALTER TABLE voice_stt ADD COLUMN index_tried INTEGER DEFAULT 0",
    "CREATE INDEX IF NOT EXISTS idx_voice_person ON voice_stt(sender_wxid, create_time DESC)",
};

namespace {

constexpr const char* kLookup =
    "SELECT server_id, COALESCE(NULLIF(revised_text, ''), text) FROM voice_stt "
    "WHERE talker = ? AND status = 'done' AND COALESCE(NULLIF(revised_text, ''), text) != ''";
// Followed by one "?" per message id and ")".
constexpr const char* kLookupIds =
    "SELECT server_id, COALESCE(NULLIF(revised_text, ''), text) FROM voice_stt "
    "WHERE talker = ? AND status = 'done' AND COALESCE(NULLIF(revised_text, ''), text) != '' "
    "AND server_id IN (";

// Errors are dropped: a statement that cannot run leaves the next one to try.
void upgrade_schema(const Connection& conn) {
  for (const char* sql : kVoiceSttSchema) {
    auto st = prepare(conn, sql);
    if (st) (void)st->step();
  }
}

// The store with its schema brought up to date, or nothing when it is missing
// or cannot be opened. The file is opened only if it exists: never created,
// even when it goes away between a look and the open.
Result<std::optional<Connection>, AppError> open_store(const McpContext& ctx) {
  auto conn = open(ctx.database_dir() / "voice_stt.db", OpenMode::ReadWriteExisting);
  if (!conn) {
    if (is_store_failure(conn.error())) return err(conn.error());
    return std::optional<Connection>();
  }
  // One connection serves the schema step and then the lookup.
  upgrade_schema(*conn);
  return std::optional<Connection>(std::move(conn).value());
}

// Prepares `sql` for the lookup: nothing when the store lacks what it names.
Result<std::optional<Statement>, AppError> prepare_lookup(const Connection& conn, std::string_view sql) {
  auto st = prepare(conn, sql);
  if (!st) {
    if (is_store_failure(st.error())) return err(st.error());
    return std::optional<Statement>();
  }
  return std::optional<Statement>(std::move(st).value());
}

// Runs a prepared and bound lookup; rows that do not convert are skipped.
Result<Transcripts, AppError> read_transcripts(Statement& st) {
  Transcripts transcripts;
  for (;;) {
    const Step s = st.step();
    if (s == Step::Done) return transcripts;
    if (s == Step::Error) return err(st.error());
    auto server_id = column::int_required(st, 0);
    if (!server_id) continue;
    auto text = column::text_required(st, 1);
    if (!text) continue;
    transcripts.insert_or_assign(*server_id, std::move(*text));
  }
}

}  // namespace

Result<Transcripts, AppError> load_transcripts(const McpContext& ctx, std::string_view talker) {
  MORVANE_ASSIGN_OR_RETURN(auto conn, open_store(ctx));
  if (!conn) return Transcripts{};
  MORVANE_ASSIGN_OR_RETURN(auto st, prepare_lookup(*conn, kLookup));
  if (!st) return Transcripts{};
  MORVANE_TRY(st->bind_text(1, talker));
  return read_transcripts(*st);
}

Result<Transcripts, AppError> load_transcripts(const McpContext& ctx, std::string_view talker,
                                               const std::vector<std::int64_t>& server_ids) {
  MORVANE_ASSIGN_OR_RETURN(auto conn, open_store(ctx));
  if (!conn || server_ids.empty()) return Transcripts{};
  std::string sql = kLookupIds;
  for (std::size_t i = 0; i < server_ids.size(); ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  MORVANE_ASSIGN_OR_RETURN(auto st, prepare_lookup(*conn, sql));
  if (!st) return Transcripts{};
  MORVANE_TRY(st->bind_text(1, talker));
  for (std::size_t i = 0; i < server_ids.size(); ++i) {
    MORVANE_TRY(st->bind_int64(static_cast<int>(i) + 2, server_ids[i]));
  }
  return read_transcripts(*st);
}

}  // namespace morvane
