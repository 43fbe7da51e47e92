#include "db/directory_loader.h"

#include <climits>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/sqlite_columns.h"
#include "core/sqlite_connection.h"
#include "core/sqlite_interrupt.h"
#include "db/chat_meta.h"
#include "db/own_account.h"
#include "db/room_members.h"

namespace morvane {
namespace {

// An error while checking, such as a denied permission, counts as absent instead of throwing.
bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

struct MessageFigures {
  std::int32_t count = 0;
  std::int64_t last_time = 0;
};

// Unavailable still lets the directory load, with figures at zero; NotPreparable makes
// load_directory return success with nothing stored, so the next call starts over.
enum class FiguresOutcome { Read, Unavailable, NotPreparable };

// Message count and newest time per talker, from one grouped statement.
// A missing or unopenable store gives no figures; a store whose statement
// cannot be prepared is reported so that loading can be retried later. A
// store failure (see is_store_failure) is the error.
Result<FiguresOutcome, AppError> read_message_figures(const std::filesystem::path& message_all_path,
                                                      std::unordered_map<std::string, MessageFigures>& out) {
  if (!path_exists(message_all_path)) return FiguresOutcome::Unavailable;
  auto conn = open(message_all_path, OpenMode::MessageStore);
  if (!conn) {
    if (is_store_failure(conn.error())) return err(conn.error());
    return FiguresOutcome::Unavailable;
  }
  auto st = prepare(*conn, "SELECT talker, COUNT(*), MAX(create_time) FROM message_all GROUP BY talker");
  if (!st) {
    if (is_store_failure(st.error())) return err(st.error());
    return FiguresOutcome::NotPreparable;
  }
  for (;;) {
    const Step s = st->step();
    if (s == Step::Done) break;
    if (s == Step::Error) return err(st->error());
    auto talker = column::text_required(*st, 0);
    // A row whose talker cannot be read as text is left out of the figures but does not stop the
    // load.
    if (!talker) continue;
    const std::int64_t count = column::count(*st, 1);
    MessageFigures f;
    // Clamped because the count is read as 64 bits and the field has 32: 3000000000 is stored as
    // 2147483647.
    f.count = count > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(count);
    f.last_time = column::int_or(*st, 2, 0);
    out[std::move(talker).value()] = f;
  }
  return FiguresOutcome::Read;
}

Result<std::vector<ContactEntry>, AppError> read_contact_rows(const std::filesystem::path& contact_db) {
  MORVANE_ASSIGN_OR_RETURN(auto conn, open(contact_db, OpenMode::ReadOnly));
  MORVANE_ASSIGN_OR_RETURN(auto st, prepare(conn,
                    "SELECT username, nick_name, remark, alias, description, local_type, verify_flag, flag, "
                    "delete_flag, is_in_chat_room FROM contact WHERE local_type IN (1, 2, 3, 4, 5, 6, 7)"));
  std::vector<ContactEntry> rows;
  for (;;) {
    const Step s = st.step();
    if (s == Step::Done) break;
    if (s == Step::Error) return err(st.error());
    // User name, nickname and remark are strict: one row where any of them cannot be read fails
    // the whole load. The remaining columns fall back to empty text or 0.
    auto username = column::text_required(st, 0);
    MORVANE_TRY(username);
    auto nick_name = column::text_required(st, 1);
    MORVANE_TRY(nick_name);
    auto remark = column::text_required(st, 2);
    MORVANE_TRY(remark);
    ContactEntry e;
    e.username = std::move(username).value();
    e.nick_name = std::move(nick_name).value();
    e.remark = std::move(remark).value();
    e.alias = column::text_or_empty(st, 3);
    e.description = column::text_or_empty(st, 4);
    e.local_type = column::int_or(st, 5, 0);
    e.verify_flag = column::int_or(st, 6, 0);
    e.flag = column::int_or(st, 7, 0);
    e.delete_flag = column::int_or(st, 8, 0);
    e.is_in_chat_room = column::int_or(st, 9, 0);
    e.is_chatroom = is_chatroom(e.username);
    rows.push_back(std::move(e));
  }
  return rows;
}

// Gives chat rooms without nickname and remark a name made of the names of
// up to three members, leaving out the room's owner and the account itself.
// Member names are looked up as loaded from the contact list.
// A contact database without the chat_room table leaves every room unnamed;
// a store failure (see is_store_failure) is the error.
Status<AppError> name_unnamed_rooms(const std::filesystem::path& contact_db, const std::string& own_wxid,
                                    ContactDirectory& dir) {
  std::unordered_set<std::string> unnamed;
  for (const auto& [username, e] : dir) {
    if (e.is_chatroom && e.nick_name.empty() && e.remark.empty()) unnamed.insert(username);
  }
  // With nothing to name, the contact database is not opened a second time.
  if (unnamed.empty()) return Unit{};

  auto conn = open(contact_db, OpenMode::ReadOnly);
  if (!conn) return is_store_failure(conn.error()) ? Status<AppError>(err(conn.error())) : Unit{};
  auto st = prepare(*conn, "SELECT username, owner, ext_buffer FROM chat_room");
  if (!st) return is_store_failure(st.error()) ? Status<AppError>(err(st.error())) : Unit{};

  std::vector<std::pair<std::string, std::string>> built;
  for (;;) {
    const Step s = st->step();
    if (s == Step::Done) break;
    if (s == Step::Error) return err(st->error());
    std::string room = column::text_or_empty(*st, 0);
    if (unnamed.count(room) == 0) continue;
    const std::string owner = column::text_or_empty(*st, 1);
    const std::string ext = column::bytes_or_empty(*st, 2);
    std::vector<std::string> names;
    for (const std::string& member : room_members(ext)) {
      if (member == owner) continue;
      // When the own identifier is unknown it arrives empty, and the account may then appear in
      // the room's name.
      if (!own_wxid.empty() && member == own_wxid) continue;
      // Members missing from the directory, or known there only by their fallback name, are passed
      // over and do not count towards the three.
      auto it = dir.find(member);
      if (it == dir.end()) continue;
      std::string name = display_name(it->second);
      if (!name.empty() && name != fallback_name(member)) names.push_back(std::move(name));
    }
    if (names.empty()) continue;
    std::string joined;
    // Four usable names A, B, C and D give "A、B、C 等"; exactly three give "A、B、C" without the
    // suffix.
    for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
      if (i > 0) joined += "、";
      joined += names[i];
    }
    if (names.size() > 3) joined += " 等";
    built.emplace_back(std::move(room), std::move(joined));
  }
  // Written only after the scan, so a stepping error midway leaves every room as it was. Each room
  // here came from dir, so the lookup finds an entry and adds none.
  for (auto& [room, name] : built) dir[room].nick_name = std::move(name);
  return Unit{};
}

}  // namespace

std::optional<std::filesystem::path> locate_contact_db(const std::filesystem::path& decrypted_dir) {
  std::filesystem::path nested = decrypted_dir / "contact" / "contact.dec.db";
  if (path_exists(nested)) return nested;
  std::filesystem::path flat = decrypted_dir / "contact.dec.db";
  if (path_exists(flat)) return flat;
  return std::nullopt;
}

Result<const Contacts*, AppError> McpContext::contacts() const {
  // Rooms are named leaving out the account itself, and records completed
  // with the directory tell its messages apart: the account comes first.
  if (own_wxid_unsettled_) {
    MORVANE_ASSIGN_OR_RETURN(auto own, wxid_from_room_owners(decrypted_dir));
    if (own) contacts_.own_wxid = std::move(*own);
    own_wxid_unsettled_ = false;
  }
  if (!contacts_.directory.empty()) return &contacts_;
  const auto contact_db = locate_contact_db(decrypted_dir);
  if (!contact_db) return &contacts_;
  MORVANE_ASSIGN_OR_RETURN(auto rows, read_contact_rows(*contact_db));

  std::unordered_map<std::string, MessageFigures> figures;
  MORVANE_ASSIGN_OR_RETURN(auto outcome, read_message_figures(message_all_path, figures));
  if (outcome == FiguresOutcome::NotPreparable) return &contacts_;

  ContactDirectory loaded;
  for (ContactEntry& e : rows) {
    auto it = figures.find(e.username);
    if (it != figures.end()) {
      e.msg_count = it->second.count;
      e.last_time = it->second.last_time;
    }
    std::string key = e.username;
    loaded.insert_or_assign(std::move(key), std::move(e));
  }
  const std::string own = contacts_.own_wxid.value_or("");
  MORVANE_TRY(name_unnamed_rooms(*contact_db, own, loaded));
  // A call that was stopped may have read only part of the figures: keep nothing.
  if (interrupt_requested()) return err(AppError::database("interrupted", ErrorKind::Interrupted));
  contacts_.directory = std::move(loaded);
  return &contacts_;
}

Result<std::string, AppError> session_display_name(const McpContext& ctx, std::string_view talker) {
  if (talker == "filehelper") return std::string("文件传输助手");
  MORVANE_ASSIGN_OR_RETURN(const Contacts* contacts, ctx.contacts());
  const auto remarks = load_chat_remarks(ctx.database_dir());
  MORVANE_TRY(remarks);
  // A hidden chat is named as one that neither the directory nor the chat settings know.
  if (ctx.is_hidden(talker)) return fallback_name(talker);
  auto remark = remarks->find(std::string(talker));
  if (remark != remarks->end()) return remark->second;
  return name_in_directory(contacts->directory, talker);
}

Result<std::string, AppError> session_name_or_talker(const McpContext& ctx, std::string_view talker) {
  auto name = session_display_name(ctx, talker);
  if (!name && !is_store_failure(name.error())) return std::string(talker);
  return name;
}

}  // namespace morvane
