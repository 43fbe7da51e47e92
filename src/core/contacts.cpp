/*
 * Fills the shared contact directory on first use and answers display names from it.
 * load_directory reads the contact rows, adds message figures, builds names for unnamed rooms and
 * only then puts the finished map in place. An empty directory stands for "not loaded", so a call
 * that leaves it empty makes the next one try again. session_display_name loads the directory
 * first, then lets a chat remark override what it says.
 */
#include "core/contacts.h"

#include <climits>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/chat_meta.h"
#include "core/context.h"
#include "core/database.h"
#include "core/utf8.h"

namespace morvane {
namespace {

// The error_code overload does not throw on file system errors; a path that cannot be examined
// counts as absent.
bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

struct MessageFigures {
  std::int32_t count = 0;
  std::int64_t last_time = 0;
};

// NotPreparable is kept apart from Unavailable because load_directory reacts differently: it gives
// up loading for now, whereas without a store it goes on with zero figures.
enum class FiguresOutcome { Read, Unavailable, NotPreparable };

// Message count and newest time per talker, from one grouped statement.
// A missing or unopenable store gives no figures; a store whose statement
// cannot be prepared is reported so that loading can be retried later.
FiguresOutcome read_message_figures(const std::filesystem::path& message_all_path,
                                    std::unordered_map<std::string, MessageFigures>& out) {
  if (!path_exists(message_all_path)) return FiguresOutcome::Unavailable;
  auto conn = open_message_store(message_all_path);
  if (!conn) return FiguresOutcome::Unavailable;
  auto st = prepare(*conn, "SELECT talker, COUNT(*), MAX(create_time) FROM message_all GROUP BY talker");
  if (!st) return FiguresOutcome::NotPreparable;
  // Anything other than a row ends the loop, and the figures gathered up to then are used.
  while (st->step() == Step::Row) {
    auto talker = column::text_required(*st, 0);
    if (!talker) continue;
    const std::int64_t count = column::count(*st, 1);
    MessageFigures f;
    // COUNT(*) is 64-bit but the record's counter has 32 bits, so larger counts stay at INT32_MAX
    // instead of wrapping.
    f.count = count > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(count);
    f.last_time = column::int_or(*st, 2, 0);
    out[std::move(talker).value()] = f;
  }
  return FiguresOutcome::Read;
}

// All or nothing: an error on any row discards the rows before it, so a partial contact list never
// reaches the directory.
Result<std::vector<ContactEntry>, AppError> read_contact_rows(const std::filesystem::path& contact_db) {
  auto conn = open_plain_readonly(contact_db);
  if (!conn) return err(conn.error());
  auto st = prepare(*conn,
                    "SELECT username, nick_name, remark, alias, description, local_type, verify_flag, flag, "
                    "delete_flag, is_in_chat_room FROM contact WHERE local_type IN (1, 2, 3, 4, 5, 6, 7)");
  if (!st) return err(st.error());
  std::vector<ContactEntry> rows;
  for (;;) {
    const Step s = st->step();
    if (s == Step::Done) break;
    if (s == Step::Error) return err(st->error());
    // The user name, nickname and remark must be readable as text or the whole read fails. The
    // columns after them fall back to an empty string or 0.
    auto username = column::text_required(*st, 0);
    if (!username) return err(username.error());
    auto nick_name = column::text_required(*st, 1);
    if (!nick_name) return err(nick_name.error());
    auto remark = column::text_required(*st, 2);
    if (!remark) return err(remark.error());
    ContactEntry e;
    e.username = std::move(username).value();
    e.nick_name = std::move(nick_name).value();
    e.remark = std::move(remark).value();
    e.alias = column::text_or_empty(*st, 3);
    e.description = column::text_or_empty(*st, 4);
    e.local_type = column::int_or(*st, 5, 0);
    e.verify_flag = column::int_or(*st, 6, 0);
    e.flag = column::int_or(*st, 7, 0);
    e.delete_flag = column::int_or(*st, 8, 0);
    e.is_in_chat_room = column::int_or(*st, 9, 0);
    // Taken from the user name's ending, not from the is_in_chat_room column.
    e.is_chatroom = is_chatroom(e.username);
    rows.push_back(std::move(e));
  }
  return rows;
}

// Gives chat rooms without nickname and remark a name made of the names of
// up to three members, leaving out the room's owner and the account itself.
// Member names are looked up as loaded from the contact list.
void name_unnamed_rooms(const std::filesystem::path& contact_db, const std::string& own_wxid,
                        ContactDirectory& dir) {
  // Collected first so that the database is not opened again when every room has a name.
  std::unordered_set<std::string> unnamed;
  for (const auto& [username, e] : dir) {
    if (e.is_chatroom && e.nick_name.empty() && e.remark.empty()) unnamed.insert(username);
  }
  if (unnamed.empty()) return;

  auto conn = open_plain_readonly(contact_db);
  if (!conn) return;
  auto st = prepare(*conn, "SELECT username, owner, ext_buffer FROM chat_room");
  if (!st) return;

  // Held back until all rows are read, so a name built for one room cannot influence the lookups
  // for another.
  std::vector<std::pair<std::string, std::string>> built;
  while (st->step() == Step::Row) {
    std::string room = column::text_or_empty(*st, 0);
    if (unnamed.count(room) == 0) continue;
    const std::string owner = column::text_or_empty(*st, 1);
    const std::string ext = column::bytes_or_empty(*st, 2);
    std::vector<std::string> names;
    for (const std::string& member : room_members(ext)) {
      if (member == owner) continue;
      if (!own_wxid.empty() && member == own_wxid) continue;
      auto it = dir.find(member);
      if (it == dir.end()) continue;
      std::string name = display_name(it->second);
      // A name equal to the fallback adds nothing to the user name, so such a member is left out
      // of the room's name.
      if (!name.empty() && name != fallback_name(member)) names.push_back(std::move(name));
    }
    if (names.empty()) continue;
    std::string joined;
    // Four names A, B, C, D give "A、B、C 等"; exactly three give "A、B、C" without the suffix.
    for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
      if (i > 0) joined += "、";
      joined += names[i];
    }
    if (names.size() > 3) joined += " 等";
    built.emplace_back(std::move(room), std::move(joined));
  }
  // Each room was found in `dir` above, so the subscript never inserts. Stored as the nickname,
  // the name is picked up by display_name, since the remark is empty.
  for (auto& [room, name] : built) dir[room].nick_name = std::move(name);
}

// Reads a base-128 varint at `pos`; stops at the end of the buffer. Bits
// beyond 64 are dropped.
std::uint64_t read_varint(std::string_view buf, std::size_t& pos) {
  // Seven bits per byte, lowest group first, with the high bit meaning that more follow: AC 02
  // gives 0x2C + (2 << 7) = 44 + 256 = 300.
  std::uint64_t value = 0;
  unsigned shift = 0;
  while (pos < buf.size()) {
    const auto byte = static_cast<unsigned char>(buf[pos++]);
    // Shifting a 64-bit value by 64 or more is undefined, so surplus bytes are consumed without
    // being added.
    if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

// Moves `pos` forward by `len` bytes, stopping at the end of the buffer.
std::size_t advance(std::string_view buf, std::size_t pos, std::uint64_t len) {
  // Comparing with the remaining bytes avoids computing pos + len, which a huge length could
  // overflow. `pos` must not exceed the buffer's size.
  const std::size_t left = buf.size() - pos;
  return len >= left ? buf.size() : pos + static_cast<std::size_t>(len);
}

// The user name (field 1) of one member message; empty when it has none.
std::string member_user_name(std::string_view msg) {
  std::string name;
  std::size_t pos = 0;
  while (pos < msg.size()) {
    const auto tag = static_cast<unsigned char>(msg[pos++]);
    // A protobuf tag holds the field number above its three lowest bits, the wire type. 0 is a
    // varint and 2 a length-prefixed block; any other type ends the scan with the name found so
    // far.
    const unsigned wire = tag & 0x07;
    if (wire == 0) {
      (void)read_varint(msg, pos);
    } else if (wire == 2) {
      const std::uint64_t len = read_varint(msg, pos);
      const std::size_t end = advance(msg, pos, len);
      // 0x0A is field 1 with wire type 2. If the field is repeated, the last one wins.
      if (tag == 0x0A) name = utf8_lossy(msg.substr(pos, end - pos));
      pos = end;
    } else {
      break;
    }
  }
  return name;
}

}  // namespace

// The copy in the "contact" subfolder takes precedence over one directly in the folder.
std::optional<std::filesystem::path> locate_contact_db(const std::filesystem::path& decrypted_dir) {
  std::filesystem::path nested = decrypted_dir / "contact" / "contact.dec.db";
  if (path_exists(nested)) return nested;
  std::filesystem::path flat = decrypted_dir / "contact.dec.db";
  if (path_exists(flat)) return flat;
  return std::nullopt;
}

bool is_chatroom(std::string_view username) { return username.ends_with("@chatroom"); }

std::string fallback_name(std::string_view talker) {
  if (talker.empty()) return {};
  if (is_chatroom(talker)) return "未命名群聊";
  if (talker.ends_with("@openim") || talker.ends_with("@kefu.openim")) return "企业微信联系人";
  return std::string(talker);
}

std::string display_name(const ContactEntry& entry) {
  if (!entry.remark.empty()) return entry.remark;
  if (!entry.nick_name.empty()) return entry.nick_name;
  if (entry.local_type >= 5 && entry.local_type <= 7) return "企业微信联系人";
  return fallback_name(entry.username);
}

std::string name_in_directory(const ContactDirectory& directory, std::string_view username) {
  auto it = directory.find(std::string(username));
  return it != directory.end() ? display_name(it->second) : fallback_name(username);
}

const char* friend_status(const ContactEntry& entry) {
  if (entry.is_chatroom) return entry.delete_flag > 0 ? "deleted" : "normal";
  if (entry.verify_flag > 0) return entry.delete_flag > 0 ? "unfollowed" : "normal";
  if (entry.delete_flag > 0) return "deleted";
  if (entry.flag & 8388608) return "blocked";
  if (entry.local_type == 3) return "stranger";
  return "normal";
}

Status<AppError> load_directory(McpContext& ctx) {
  if (!ctx.directory.read()->empty()) return Unit{};
  const auto contact_db = locate_contact_db(ctx.decrypted_dir);
  // A missing contact database is not an error: the directory stays empty and names come from the
  // fallback rules.
  if (!contact_db) return Unit{};
  auto rows = read_contact_rows(*contact_db);
  if (!rows) return err(rows.error());

  auto dir = ctx.directory.write();
  // Checked again because another caller may have filled the directory while the rows were being
  // read without write access.
  if (!dir->empty()) return Unit{};

  std::unordered_map<std::string, MessageFigures> figures;
  // Returning before anything is stored leaves the directory empty, which is what makes a later
  // call retry.
  if (read_message_figures(ctx.message_all_path, figures) == FiguresOutcome::NotPreparable) return Unit{};

  ContactDirectory loaded;
  for (ContactEntry& e : *rows) {
    auto it = figures.find(e.username);
    if (it != figures.end()) {
      e.msg_count = it->second.count;
      e.last_time = it->second.last_time;
    }
    // The key needs its own copy because the entry, user name included, is moved in the next
    // statement. If a user name repeats, the later row replaces the earlier one.
    std::string key = e.username;
    loaded.insert_or_assign(std::move(key), std::move(e));
  }
  const std::string own = ctx.own_wxid.read()->value_or("");
  name_unnamed_rooms(*contact_db, own, loaded);
  *dir = std::move(loaded);
  return Unit{};
}

Result<std::string, AppError> session_display_name(McpContext& ctx, std::string_view talker) {
  // This name is fixed, so it is answered without loading anything.
  if (talker == "filehelper") return std::string("文件传输助手");
  auto loaded = load_directory(ctx);
  if (!loaded) return err(loaded.error());
  const ChatRemarks remarks = load_chat_remarks(ctx.database_dir());
  auto remark = remarks.find(std::string(talker));
  // A chat remark wins over the contact's own remark and nickname.
  if (remark != remarks.end()) return remark->second;
  return name_in_directory(*ctx.directory.read(), talker);
}

std::vector<std::string> room_members(std::string_view ext_buffer) {
  std::vector<std::string> members;
  std::size_t pos = 0;
  while (pos < ext_buffer.size()) {
    const auto tag = static_cast<unsigned char>(ext_buffer[pos++]);
    // 0x22 is field 4, length-prefixed, and is passed over whole so that its content is not taken
    // for tags.
    if (tag == 0x22) {
      const std::uint64_t len = read_varint(ext_buffer, pos);
      pos = advance(ext_buffer, pos, len);
    } else if (tag == 0x0A) {
      // Each field 1 block is one member message. In 0A 03 0A 01 61 the outer length is 3, and the
      // inner 0A 01 61 yields the user name "a".
      const std::uint64_t len = read_varint(ext_buffer, pos);
      const std::size_t end = advance(ext_buffer, pos, len);
      std::string name = member_user_name(ext_buffer.substr(pos, end - pos));
      // Members without a user name are dropped; the others keep the buffer's order, which decides
      // whose names a room shows.
      if (!name.empty()) members.push_back(std::move(name));
      pos = end;
    }
  }
  return members;
}

}  // namespace morvane
