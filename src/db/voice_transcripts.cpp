#include "db/voice_transcripts.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/database.h"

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

// The store with its schema brought up to date, or nothing when it is missing or cannot be opened.
std::optional<Connection> open_store(const McpContext& ctx) {
  const std::filesystem::path path = ctx.database_dir() / "voice_stt.db";
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return std::nullopt;

  // One connection serves the schema step and then the lookup.
  auto conn = open_readwrite(path);
  if (!conn) return std::nullopt;
  upgrade_schema(*conn);
  return std::move(conn).value();
}

// Runs a prepared and bound lookup; rows that do not convert are skipped.
std::unordered_map<std::int64_t, std::string> read_transcripts(Statement& st) {
  std::unordered_map<std::int64_t, std::string> transcripts;
  while (st.step() == Step::Row) {
    auto server_id = column::int_required(st, 0);
    if (!server_id) continue;
    auto text = column::text_required(st, 1);
    if (!text) continue;
    transcripts.insert_or_assign(*server_id, std::move(*text));
  }
  return transcripts;
}

}  // namespace

std::unordered_map<std::int64_t, std::string> load_transcripts(const McpContext& ctx, std::string_view talker) {
  auto conn = open_store(ctx);
  if (!conn) return {};
  auto st = prepare(*conn, kLookup);
  if (!st || !st->bind_text(1, talker)) return {};
  return read_transcripts(*st);
}

std::unordered_map<std::int64_t, std::string> load_transcripts(const McpContext& ctx, std::string_view talker,
                                                               const std::vector<std::int64_t>& server_ids) {
  auto conn = open_store(ctx);
  if (!conn || server_ids.empty()) return {};
  std::string sql = kLookupIds;
  for (std::size_t i = 0; i < server_ids.size(); ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  auto st = prepare(*conn, sql);
  if (!st || !st->bind_text(1, talker)) return {};
  for (std::size_t i = 0; i < server_ids.size(); ++i) {
    if (!st->bind_int64(static_cast<int>(i) + 2, server_ids[i])) return {};
  }
  return read_transcripts(*st);
}

}  // namespace morvane
