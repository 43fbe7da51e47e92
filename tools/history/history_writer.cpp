#include "history/history_writer.h"

#include <zstd.h>

#include <fstream>
#include <map>
#include <system_error>
#include <tuple>

#include "core/contact.h"
#include "core/sqlite_connection.h"
#include "core/sql_text.h"
#include "core/platform.h"
#include "db/voice_transcripts.h"
#include "db/discovery.h"

namespace morvane::history {
namespace fs = std::filesystem;

namespace {

// The columns have no declared type, so SQLite applies no conversion and a body keeps the storage
// class it was bound with, text or blob.
constexpr const char* kMessageAllTable =
    "CREATE TABLE message_all (talker, local_id, server_id, local_type, sort_seq, create_time, "
    "real_sender_id, status, message_content, media_file, recalled, orig_type, source_table, "
    "recall_time, recall_text, alt_content, alt_type)";
// The parameter numbers are the ones HistoryWriter::message() binds by hand; a column added here
// needs a new bind there.
constexpr const char* kInsertMessage =
    "INSERT INTO message_all (talker, local_id, server_id, local_type, sort_seq, create_time, "
    "real_sender_id, status, message_content, media_file, recalled, orig_type, source_table, "
    "recall_time, recall_text, alt_content, alt_type) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";
constexpr const char* kSummaryTable =
    "CREATE TABLE session_summary (talker, msg_count, last_time, last_type, last_content)";
constexpr const char* kContactTable =
    "CREATE TABLE contact (username, nick_name, remark, alias, description, local_type, verify_flag, "
    "flag, delete_flag, is_in_chat_room)";
constexpr const char* kChatRoomTable = "CREATE TABLE chat_room (username, owner, ext_buffer)";


// Base-128 encoding with the low seven bits first and the high bit set on all but the last byte:
// 300 becomes AC 02, and 0 becomes a single zero byte.
void append_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

Status<std::string> exec_sql(const Connection& conn, const std::string& sql) {
  auto done = morvane::exec(conn, sql);
  if (!done) return err(done.error().detail + " (" + sql + ")");
  return Unit{};
}

// Opens a fresh database file for writing, fast and without a journal.
Result<Connection, std::string> create_db(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return err("cannot create " + platform::path_to_utf8(path.parent_path()) + ": " + ec.message());
  fs::remove(path, ec);
  auto conn = open(path, OpenMode::ReadWriteCreate);
  if (!conn) return err(conn.error().text());
  MORVANE_TRY(exec_sql(*conn, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-65536; BEGIN"));
  return std::move(conn).value();
}

Result<Statement, std::string> prepare_write(const Connection& conn, const std::string& sql) {
  auto st = prepare(conn, sql);
  if (!st) return err(st.error().detail + " (" + sql + ")");
  return std::move(st).value();
}

// Binding fails only for an index the statement does not have, which the
// fixed statements here never use.
void bind_int(Statement& st, int i, std::int64_t v) { (void)st.bind_int64(i, v); }
void bind_text(Statement& st, int i, std::string_view v) { (void)st.bind_text(i, v); }
void bind_blob(Statement& st, int i, std::string_view v) { (void)st.bind_blob(i, v); }
// An absent value is stored as NULL, which keeps it distinct from 0 or an empty string.
void bind_opt_int(Statement& st, int i, const std::optional<std::int64_t>& v) {
  if (v) bind_int(st, i, *v);
  else (void)st.bind_null(i);
}
void bind_opt_text(Statement& st, int i, const std::optional<std::string>& v) {
  if (v) bind_text(st, i, *v);
  else (void)st.bind_null(i);
}

// Runs a statement that returns no rows; a row counts as failure just like an error. The error
// text is copied before the reset, and the reset happens on both paths so the statement can be
// bound again for the next row.
Status<std::string> run(Statement& st) {
  const Step step = st.step();
  std::string error;
  if (step != Step::Done) error = st.error().detail;
  st.reset();
  if (step != Step::Done) return err(error);
  return Unit{};
}

// One account database. The connection is declared first so that it is destroyed last, after the
// statements prepared on it. ids caches the Name2Id rowids, and next_local_id counts separately
// for each talker within this database.
struct Account {
  Connection conn;
  Statement insert_name;
  std::unordered_map<std::string, std::int64_t> ids;
  std::unordered_map<std::string, Statement> tables;  // talker to its insert statement
  std::unordered_map<std::string, std::int64_t> next_local_id;
};

// Running totals for one talker over all account databases. The last message is the one with the
// highest create_time and then local_id, not simply the one written last.
struct Summary {
  std::int64_t count = 0;
  std::int64_t last_time = 0;
  std::int64_t last_local_id = 0;
  std::int64_t last_type = 0;
  std::string last_body;
  bool last_is_blob = false;
};

}  // namespace

struct HistoryWriter::Impl {
  fs::path root;
  HistoryOptions opt;
  bool opened = false;

  // Each connection is declared before its statements, so a writer destroyed without finish()
  // still finalises the statements before their connection closes.
  Connection message_all;
  Statement insert_message;
  Connection chat_meta;
  Statement insert_remark, insert_block, insert_deleted, insert_archive;
  Connection contact;
  Statement insert_contact, insert_room;
  Connection voice;
  Statement insert_transcript;
  // Set once the voice store exists; transcript() reads it to know whether the insert has a fifth
  // parameter.
  std::optional<VoiceSttSchema> voice_schema;

  // References to map elements survive later inserts, which lets account() hand out pointers to
  // entries.
  std::map<std::string, Account> accounts;
  std::unordered_map<std::string, Summary> summaries;
  // The hash map above has no fixed iteration order; this list gives the summary rows a repeatable
  // one.
  std::vector<std::string> summary_order;
  std::int64_t next_server_id = 1001;
  std::int64_t messages = 0;
  ZSTD_CCtx* cctx = nullptr;
  // Reused output buffer of compress(); its contents last only until the next call.
  std::string scratch;

  fs::path database() const { return database_dir(root); }

  Status<std::string> open_voice(VoiceSttSchema schema) {
    if (voice.get() != nullptr) return Unit{};
    MORVANE_ASSIGN_OR_RETURN(voice, create_db(database() / "voice_stt.db"));
    // The table as first created (sender and create_time included); the
    // current schema adds the later columns and the index (statements 4 to 9).
    MORVANE_TRY(exec_sql(voice, kVoiceSttSchema[0]));
    if (schema == VoiceSttSchema::Current) {
      for (std::size_t i = 3; i < kVoiceSttSchemaSize; ++i) {
        MORVANE_TRY(exec_sql(voice, kVoiceSttSchema[i]));
      }
    }
    voice_schema = schema;
    MORVANE_ASSIGN_OR_RETURN(insert_transcript,
                             prepare_write(voice, schema == VoiceSttSchema::Current
                                                      ? "INSERT INTO voice_stt (talker, server_id, text, status, "
                                                        "revised_text) VALUES (?1, ?2, ?3, ?4, ?5)"
                                                      : "INSERT INTO voice_stt (talker, server_id, text, status) "
                                                        "VALUES (?1, ?2, ?3, ?4)"));
    return Unit{};
  }

  Result<Account*, std::string> account(const std::string& db) {
    auto it = accounts.find(db);
    if (it != accounts.end()) return &it->second;
    Account a;
    MORVANE_ASSIGN_OR_RETURN(a.conn, create_db(decrypted_dir(root) / platform::path_from_utf8(db)));
    MORVANE_TRY(exec_sql(a.conn, "CREATE TABLE Name2Id (user_name, is_session INTEGER DEFAULT 0)"));
    MORVANE_ASSIGN_OR_RETURN(a.insert_name, prepare_write(a.conn, "INSERT INTO Name2Id (user_name) VALUES (?1)"));
    Account* out = &accounts.emplace(db, std::move(a)).first->second;
    if (!opt.own_wxid.empty()) {
      MORVANE_TRY(name_id(*out, opt.own_wxid));
    }
    return out;
  }

  Result<std::int64_t, std::string> name_id(Account& a, const std::string& user) {
    auto it = a.ids.find(user);
    if (it != a.ids.end()) return it->second;
    bind_text(a.insert_name, 1, user);
    MORVANE_TRY(run(a.insert_name));
    const std::int64_t id = a.conn.last_insert_rowid();
    a.ids.emplace(user, id);
    return id;
  }

  Result<Statement*, std::string> message_table(Account& a, const std::string& talker) {
    auto it = a.tables.find(talker);
    if (it != a.tables.end()) return &it->second;
    const std::string table = quote_identifier(message_table_name(talker));
    MORVANE_TRY(exec_sql(a.conn, "CREATE TABLE " + table +
                                     " (local_id INTEGER, server_id INTEGER, local_type INTEGER, sort_seq INTEGER, "
                                     "real_sender_id INTEGER, create_time INTEGER, status INTEGER, message_content)"));
    auto st = prepare_write(a.conn, "INSERT INTO " + table +
                                        " (local_id, server_id, local_type, sort_seq, real_sender_id, create_time, "
                                        "status, message_content) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    MORVANE_TRY(st);
    return &a.tables.emplace(talker, std::move(st).value()).first->second;
  }

  const std::string& compress(std::string_view text) {
    // Sized to the worst case so that the output fits, then cut to the real length. The returned
    // reference points at this shared buffer, so a caller must use or copy it before compressing
    // again.
    scratch.resize(ZSTD_compressBound(text.size()));
    const std::size_t n = ZSTD_compressCCtx(cctx, scratch.data(), scratch.size(), text.data(), text.size(), 1);
    scratch.resize(ZSTD_isError(n) ? 0 : n);
    return scratch;
  }

  fs::path contact_path() const {
    return opt.contact_db_nested ? decrypted_dir(root) / "contact" / "contact.dec.db"
                                 : decrypted_dir(root) / "contact.dec.db";
  }

  // One session_summary row per talker, in the order the talkers first came.
  Status<std::string> write_session_summary() {
    if (!opt.session_summary) return Unit{};
    auto st = prepare_write(message_all,
                            "INSERT INTO session_summary (talker, msg_count, last_time, last_type, last_content) "
                            "VALUES (?1, ?2, ?3, ?4, ?5)");
    MORVANE_TRY(st);
    for (const std::string& talker : summary_order) {
      const Summary& s = summaries[talker];
      bind_text(*st, 1, talker);
      bind_int(*st, 2, s.count);
      bind_int(*st, 3, s.last_time);
      bind_int(*st, 4, s.last_type);
      if (s.last_is_blob) bind_blob(*st, 5, s.last_body);
      else bind_text(*st, 5, s.last_body);
      MORVANE_TRY(run(*st));
    }
    return Unit{};
  }

  // Statements go before their connections close.
  void release_statements() {
    for (Statement* st : {&insert_message, &insert_remark, &insert_block, &insert_deleted, &insert_archive,
                          &insert_contact, &insert_room, &insert_transcript}) {
      *st = Statement();
    }
    for (auto& [db, a] : accounts) {
      a.tables.clear();
      a.insert_name = Statement();
    }
  }

  // Ends the transaction of every open store.
  Status<std::string> commit() {
    std::vector<Connection*> open_conns = {&message_all, &chat_meta, &contact, &voice};
    for (auto& [db, a] : accounts) open_conns.push_back(&a.conn);
    for (Connection* c : open_conns) {
      if (c->get() == nullptr) continue;
      MORVANE_TRY(exec_sql(*c, "COMMIT"));
    }
    return Unit{};
  }

  // config.json: the absolute data root, my_wxid when asked for, and the extra members.
  Status<std::string> write_config() {
    nlohmann::json cfg = nlohmann::json::object();
    std::error_code ec;
    fs::path absolute = fs::absolute(root, ec);
    cfg["data_root"] = platform::path_to_utf8(ec ? root : absolute);
    if (opt.config_my_wxid) cfg["my_wxid"] = opt.own_wxid;
    if (opt.config_extra.is_object()) {
      // Copied last, so an extra member with the same key replaces data_root or my_wxid.
      for (const auto& [key, value] : opt.config_extra.items()) cfg[key] = value;
    }
    std::ofstream out(root / "config.json", std::ios::binary | std::ios::trunc);
    // Invalid UTF-8 is replaced in the output; with the default handler dump() would throw on it.
    out << cfg.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    if (!out) return err("cannot write " + platform::path_to_utf8(root / "config.json"));
    return Unit{};
  }

  // Runs `sql` on `store` ("message_all", "chat_meta", "contact", "voice_stt"
  // or an account database), opening the file when the writer did not.
  Status<std::string> run_hook(const std::string& store, const std::string& sql) {
    Connection* target = nullptr;
    fs::path path;
    if (store == "message_all") {
      target = &message_all;
      path = database() / "message_all.db";
    } else if (store == "chat_meta") {
      target = &chat_meta;
      path = database() / "chat_meta.db";
    } else if (store == "contact") {
      target = &contact;
      path = contact_path();
    } else if (store == "voice_stt") {
      target = &voice;
      path = database() / "voice_stt.db";
    } else {
      // Any other name is taken as an account path. An account the writer already has open is
      // reused, otherwise the file is opened below.
      auto it = accounts.find(store);
      if (it != accounts.end()) target = &it->second.conn;
      path = decrypted_dir(root) / platform::path_from_utf8(store);
    }
    Connection extra;
    // Unlike create_db(), this keeps an existing file and starts no transaction, so the statements
    // commit on their own. The temporary connection closes on return.
    if (target == nullptr || target->get() == nullptr) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      // Qualified because a plain open inside this nested struct would find the HistoryWriter
      // member first.
      auto conn = morvane::open(path, OpenMode::ReadWriteCreate);
      if (!conn) return err(conn.error().text());
      extra = std::move(conn).value();
      target = &extra;
    }
    return exec_sql(*target, sql);
  }

  // Statements must already be released. With the accounts cleared, a further message() would
  // create its account file anew and drop the rows already there, so nothing may be written after
  // this.
  void close() {
    message_all = Connection();
    chat_meta = Connection();
    contact = Connection();
    voice = Connection();
    accounts.clear();
  }
};

// Only stores the settings and creates the compression context; no file is touched before open().
HistoryWriter::HistoryWriter(fs::path root, HistoryOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
  impl_->opt = std::move(options);
  impl_->cctx = ZSTD_createCCtx();
}

// Frees the context, which is a raw pointer. It does not commit: only finish() does. The null
// check covers a writer whose contents were moved away.
HistoryWriter::~HistoryWriter() {
  if (impl_ && impl_->cctx) ZSTD_freeCCtx(impl_->cctx);
}

std::int64_t HistoryWriter::message_count() const { return impl_->messages; }

Status<std::string> HistoryWriter::open() {
  Impl& w = *impl_;
  std::error_code ec;
  fs::create_directories(decrypted_dir(w.root), ec);
  if (ec) return err("cannot create " + platform::path_to_utf8(decrypted_dir(w.root)) + ": " + ec.message());
  if (w.opt.message_store) {
    MORVANE_ASSIGN_OR_RETURN(w.message_all, create_db(w.database() / "message_all.db"));
    MORVANE_TRY(exec_sql(w.message_all, kMessageAllTable));
    if (w.opt.session_summary) {
      MORVANE_TRY(exec_sql(w.message_all, kSummaryTable));
    }
    MORVANE_ASSIGN_OR_RETURN(w.insert_message, prepare_write(w.message_all, kInsertMessage));
  }
  if (w.opt.chat_meta) {
    MORVANE_ASSIGN_OR_RETURN(w.chat_meta, create_db(w.database() / "chat_meta.db"));
    MORVANE_TRY(exec_sql(w.chat_meta,
                         "CREATE TABLE chat_remark (talker, local_name, updated_at INTEGER DEFAULT 0);"
                         "CREATE TABLE chat_block (talker);"
                         "CREATE TABLE chat_deleted (talker);"
                         "CREATE TABLE chat_archive (talker)"));
    const std::pair<Statement*, const char*> statements[] = {
        {&w.insert_remark, "INSERT INTO chat_remark (talker, local_name) VALUES (?1, ?2)"},
        {&w.insert_block, "INSERT INTO chat_block (talker) VALUES (?1)"},
        {&w.insert_deleted, "INSERT INTO chat_deleted (talker) VALUES (?1)"},
        {&w.insert_archive, "INSERT INTO chat_archive (talker) VALUES (?1)"},
    };
    for (const auto& [target, sql] : statements) {
      MORVANE_ASSIGN_OR_RETURN(*target, prepare_write(w.chat_meta, sql));
    }
  }
  if (w.opt.contact_db) {
    MORVANE_ASSIGN_OR_RETURN(w.contact, create_db(w.contact_path()));
    MORVANE_TRY(exec_sql(w.contact, std::string(kContactTable) + ";" + kChatRoomTable));
    MORVANE_ASSIGN_OR_RETURN(w.insert_contact,
                             prepare_write(w.contact,
                                           "INSERT INTO contact (username, nick_name, remark, alias, description, "
                                           "local_type, verify_flag, flag, delete_flag, is_in_chat_room) "
                                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
    MORVANE_ASSIGN_OR_RETURN(w.insert_room, prepare_write(w.contact,
                                                          "INSERT INTO chat_room (username, owner, "
                                                          "ext_buffer) VALUES (?1, ?2, ?3)"));
  }
  if (w.opt.voice_stt) {
    MORVANE_TRY(w.open_voice(*w.opt.voice_stt));
  }
  w.opened = true;
  return Unit{};
}

Status<std::string> HistoryWriter::contact(const Contact& c) {
  Impl& w = *impl_;
  if (w.contact.get() == nullptr) return Unit{};
  Statement& st = w.insert_contact;
  bind_text(st, 1, c.username);
  bind_text(st, 2, c.nick_name);
  bind_text(st, 3, c.remark);
  bind_text(st, 4, c.alias);
  bind_text(st, 5, c.description);
  bind_int(st, 6, c.local_type);
  bind_int(st, 7, c.verify_flag);
  bind_int(st, 8, c.flag);
  bind_int(st, 9, c.delete_flag);
  bind_int(st, 10, c.is_in_chat_room);
  return run(st);
}

Status<std::string> HistoryWriter::chat_room(const ChatRoom& r) {
  Impl& w = *impl_;
  if (w.contact.get() == nullptr) return Unit{};
  Statement& st = w.insert_room;
  bind_text(st, 1, r.username);
  bind_text(st, 2, r.owner);
  // A given ext_buffer is stored byte for byte and takes the place of the member list, which
  // allows contents the encoder would not produce.
  bind_blob(st, 3, r.ext_buffer ? *r.ext_buffer : encode_room_members(r.members));
  return run(st);
}

Status<std::string> HistoryWriter::name2id(const std::string& db, const std::string& user_name) {
  MORVANE_ASSIGN_OR_RETURN(auto a, impl_->account(db));
  MORVANE_TRY(impl_->name_id(*a, user_name));
  return Unit{};
}

Status<std::string> HistoryWriter::message(Message& m) {
  Impl& w = *impl_;
  auto acc = w.account(m.db);
  MORVANE_TRY(acc);
  Account& a = **acc;
  const bool room = is_chatroom(m.talker);

  MORVANE_TRY(w.name_id(a, m.talker));
  if (!m.real_sender_id) {
    const std::string& who = m.self && !w.opt.own_wxid.empty() ? w.opt.own_wxid
                             : !m.sender.empty()                ? m.sender
                                                                : m.talker;
    auto id = w.name_id(a, who);
    MORVANE_TRY(id);
    m.real_sender_id = *id;
  }
  if (!m.local_id) m.local_id = ++a.next_local_id[m.talker];
  if (!m.server_id) m.server_id = w.next_server_id++;
  // Times at the ends of the 64-bit range (written by the tests) wrap
  // instead of overflowing.
  if (!m.sort_seq) m.sort_seq = static_cast<std::int64_t>(static_cast<std::uint64_t>(m.create_time) * 1000u);

  std::string stored;
  if (room && !m.self && m.prefix && !m.sender.empty()) {
    stored.reserve(m.sender.size() + 2 + m.content.size());
    stored = m.sender + ":\n" + m.content;
  } else {
    stored = m.content;
  }
  std::string_view body = stored;
  if (m.body == Body::Zstd) body = w.compress(stored);
  const bool blob = m.body != Body::Text;
  const std::string table_name = message_table_name(m.talker);

  if (w.message_all.get() != nullptr) {
    Statement& st = w.insert_message;
    bind_text(st, 1, m.talker);
    bind_int(st, 2, *m.local_id);
    bind_int(st, 3, *m.server_id);
    bind_int(st, 4, m.local_type);
    bind_int(st, 5, *m.sort_seq);
    bind_int(st, 6, m.create_time);
    bind_int(st, 7, *m.real_sender_id);
    bind_int(st, 8, m.status);
    if (blob) bind_blob(st, 9, body);
    else bind_text(st, 9, body);
    bind_opt_text(st, 10, m.media_file);
    bind_int(st, 11, m.recalled ? 1 : 0);
    bind_opt_int(st, 12, m.orig_type);
    bind_text(st, 13, table_name);
    bind_opt_int(st, 14, m.recall_time);
    bind_opt_text(st, 15, m.recall_text);
    bind_opt_text(st, 16, m.alt_content);
    bind_opt_int(st, 17, m.alt_type);
    MORVANE_TRY(run(st));
  }

  auto table = w.message_table(a, m.talker);
  MORVANE_TRY(table);
  Statement& ins = **table;
  bind_int(ins, 1, *m.local_id);
  bind_int(ins, 2, *m.server_id);
  bind_int(ins, 3, m.local_type);
  bind_int(ins, 4, *m.sort_seq);
  bind_int(ins, 5, *m.real_sender_id);
  bind_int(ins, 6, m.create_time);
  bind_int(ins, 7, m.status);
  if (w.opt.account_bodies) {
    if (blob) bind_blob(ins, 8, body);
    else bind_text(ins, 8, body);
  }
  MORVANE_TRY(run(ins));

  auto [it, fresh] = w.summaries.try_emplace(m.talker);
  if (fresh) w.summary_order.push_back(m.talker);
  Summary& sum = it->second;
  ++sum.count;
  if (sum.count == 1 || std::tie(m.create_time, *m.local_id) >= std::tie(sum.last_time, sum.last_local_id)) {
    sum.last_time = m.create_time;
    sum.last_local_id = *m.local_id;
    sum.last_type = m.local_type;
    sum.last_body.assign(body);
    sum.last_is_blob = blob;
  }
  ++w.messages;
  return Unit{};
}

Status<std::string> HistoryWriter::chat_remark(const std::string& talker, const std::string& local_name) {
  Impl& w = *impl_;
  if (w.chat_meta.get() == nullptr) return Unit{};
  bind_text(w.insert_remark, 1, talker);
  bind_text(w.insert_remark, 2, local_name);
  return run(w.insert_remark);
}

// Any list other than Block and Deleted goes to the archive table. The tables have no unique
// constraint, so hiding a talker twice adds two rows.
Status<std::string> HistoryWriter::hide(ChatList list, const std::string& talker) {
  Impl& w = *impl_;
  if (w.chat_meta.get() == nullptr) return Unit{};
  Statement& st = list == ChatList::Block     ? w.insert_block
                  : list == ChatList::Deleted ? w.insert_deleted
                                              : w.insert_archive;
  bind_text(st, 1, talker);
  return run(st);
}

Status<std::string> HistoryWriter::transcript(const Transcript& t) {
  Impl& w = *impl_;
  MORVANE_TRY(w.open_voice(w.opt.voice_stt.value_or(VoiceSttSchema::Current)));
  Statement& st = w.insert_transcript;
  bind_text(st, 1, t.talker);
  bind_int(st, 2, t.server_id);
  bind_opt_text(st, 3, t.text);
  bind_text(st, 4, t.status);
  if (w.voice_schema == VoiceSttSchema::Current) bind_text(st, 5, t.revised_text);
  return run(st);
}

Status<std::string> HistoryWriter::finish(const std::vector<std::pair<std::string, std::string>>& hooks) {
  Impl& w = *impl_;
  if (w.message_all.get() != nullptr) {
    MORVANE_TRY(w.write_session_summary());
    MORVANE_TRY(
        exec_sql(w.message_all, "CREATE INDEX idx_message_all_talker_time ON message_all(talker, create_time)"));
  }
  w.release_statements();
  MORVANE_TRY(w.commit());
  if (w.opt.config) {
    MORVANE_TRY(w.write_config());
  }
  for (const auto& [store, sql] : hooks) {
    MORVANE_TRY(w.run_hook(store, sql));
  }
  w.close();
  return Unit{};
}

// Assigns the ids now and returns the completed copy, so a caller can refer to a message, for
// example in a transcript, before anything is written. The sender id and sort_seq are still filled
// in by the writer.
Message HistoryBuilder::message(Message m) {
  // The zero byte separates the two parts of the key: without it, db ab with talker c and db a
  // with talker bc would share one counter.
  if (!m.local_id) m.local_id = ++next_local_id_[m.db + '\0' + m.talker];
  if (!m.server_id) m.server_id = next_server_id_++;
  messages_.push_back(m);
  return m;
}

void HistoryBuilder::chat_remark(std::string talker, std::string local_name) {
  remarks_.emplace_back(std::move(talker), std::move(local_name));
}

void HistoryBuilder::name2id(std::string db, std::string user_name) {
  name2id_.emplace_back(std::move(db), std::move(user_name));
}

// These names must match the ones run_hook() compares against; a different spelling would be
// treated as an account path.
void HistoryBuilder::sql(Store store, std::string statement) {
  const char* name = store == Store::MessageAll ? "message_all"
                     : store == Store::ChatMeta ? "chat_meta"
                     : store == Store::Contact  ? "contact"
                                                : "voice_stt";
  hooks_.emplace_back(name, std::move(statement));
}

// Shares the list with sql(), so statements for all stores run in the order they were added.
void HistoryBuilder::account_sql(std::string db, std::string statement) {
  hooks_.emplace_back(std::move(db), std::move(statement));
}

Status<std::string> HistoryBuilder::write(const fs::path& root) const {
  HistoryWriter w(root, options);
  MORVANE_TRY(w.open());
  for (const auto& [db, user] : name2id_) {
    MORVANE_TRY(w.name2id(db, user));
  }
  for (const Contact& c : contacts_) {
    MORVANE_TRY(w.contact(c));
  }
  for (const ChatRoom& r : rooms_) {
    MORVANE_TRY(w.chat_room(r));
  }
  for (Message m : messages_) {
    MORVANE_TRY(w.message(m));
  }
  for (const auto& [talker, name] : remarks_) {
    MORVANE_TRY(w.chat_remark(talker, name));
  }
  for (const auto& [list, talker] : hidden_) {
    MORVANE_TRY(w.hide(list, talker));
  }
  for (const Transcript& t : transcripts_) {
    MORVANE_TRY(w.transcript(t));
  }
  return w.finish(hooks_);
}

// Encodes a protobuf message with one length-delimited field 1 per member, itself holding the name
// as field 1. The member ab gives 0A 06 0A 02 61 62 10 01. An empty list still produces the six
// trailing bytes.
std::string encode_room_members(const std::vector<std::string>& members) {
  std::string out;
  for (const std::string& m : members) {
    std::string inner;
    inner.push_back('\x0A');
    append_varint(inner, m.size());
    inner += m;
    inner.push_back('\x10');  // field 2, a varint the reader skips
    append_varint(inner, 1);
    out.push_back('\x0A');
    append_varint(out, inner.size());
    out += inner;
  }
  // A trailing field 4 whose bytes look like a member entry; readers skip it whole.
  out += std::string("\x22\x04\x0A\x02zz", 6);
  return out;
}

// Returns a complete frame in a string of its own, unlike Impl::compress(), whose result lives in
// a shared buffer. It needs no writer, so callers can build compressed content beforehand.
std::string zstd_frame(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

fs::path database_dir(const fs::path& root) { return root / "database"; }

// Lies inside the database directory, so creating this path creates its parent as well.
fs::path decrypted_dir(const fs::path& root) { return database_dir(root) / "decrypted"; }

}  // namespace morvane::history
