/*
 * Loads the finished voice transcripts of one talker from voice_stt.db into a map keyed by
 * server_id. A load first brings the table up to the current columns, then runs one lookup on the
 * same connection. A database that is missing, or cannot be opened or queried, gives an empty map,
 * so the caller gets no error to tell this from a talker without transcripts.
 */
#include "core/stt.h"

#include <filesystem>
#include <system_error>

#include "core/database.h"

namespace morvane {
namespace {

// Run in this order on every load; each adds what an older file lacks and
// fails harmlessly (duplicate column) on an up-to-date one.
constexpr const char* kSchemaStatements[] = {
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

// A non-empty revised_text wins over text: NULLIF turns '' into NULL and COALESCE then falls back,
// so revised '' with text 'hi' gives 'hi'. When both are NULL the comparison is NULL, which drops
// the row.
constexpr const char* kLookup =
    "SELECT server_id, COALESCE(NULLIF(revised_text, ''), text) FROM voice_stt "
    "WHERE talker = ? AND status = 'done' AND COALESCE(NULLIF(revised_text, ''), text) != ''";

// Errors are dropped: a statement that cannot run leaves the next one to try.
void upgrade_schema(const Connection& conn) {
  for (const char* sql : kSchemaStatements) {
    // Prepared only at its turn, because the index names sender_wxid, which an earlier ALTER may
    // have just added.
    auto st = prepare(conn, sql);
    if (st) (void)st->step();
  }
}

}  // namespace

std::unordered_map<std::int64_t, std::string> load_transcripts(const McpContext& ctx, std::string_view talker) {
  std::unordered_map<std::int64_t, std::string> transcripts;
  const std::filesystem::path path = ctx.database_dir() / "voice_stt.db";
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return transcripts;

  // One connection serves the schema step and then the lookup.
  auto conn = open_readwrite(path);
  if (!conn) return transcripts;
  // Must precede the lookup, which cannot be prepared while revised_text is missing.
  upgrade_schema(*conn);
  auto st = prepare(*conn, kLookup);
  if (!st) return transcripts;
  if (!st->bind_text(1, talker)) return transcripts;
  while (st->step() == Step::Row) {
    auto server_id = column::int_required(*st, 0);
    // A value that does not convert costs only its own row.
    if (!server_id) continue;
    auto text = column::text_required(*st, 1);
    if (!text) continue;
    transcripts.insert_or_assign(*server_id, std::move(*text));
  }
  return transcripts;
}

}  // namespace morvane
