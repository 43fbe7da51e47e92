#include "db/chat_lookup.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include "core/contact.h"
#include "core/name_match.h"
#include "core/sqlite_columns.h"
#include "core/sqlite_connection.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "db/completion.h"
#include "db/directory_loader.h"
#include "db/room_members.h"
#include "db/sessions.h"

namespace morvane {
namespace {

constexpr std::string_view kOpen = "（";
constexpr std::string_view kClose = "）";

// Gives each choice its value: its name, or "name（id）" when another choice
// has the same name (an empty name is the id alone).
void name_values(std::vector<Choice>& choices) {
  std::map<std::string, int> seen;
  for (const Choice& c : choices) ++seen[c.name];
  for (Choice& c : choices) {
    if (c.name.empty()) {
      c.value = c.id;
    } else {
      c.value = seen[c.name] > 1 ? c.name + std::string(kOpen) + c.id + std::string(kClose) : c.name;
    }
  }
}

// The id inside a value of the form "name（id）".
std::optional<std::string_view> id_in_value(std::string_view value) {
  if (!value.ends_with(kClose)) return std::nullopt;
  const std::size_t open = value.rfind(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t from = open + kOpen.size();
  return value.substr(from, value.size() - kClose.size() - from);
}

// The one choice that `value` names among `all` (every match of `value`):
// the one with that id, the one with that name, or the only one.
std::optional<Choice> pick(const std::vector<Choice>& all, std::size_t total, std::string_view value) {
  const std::optional<std::string_view> id = id_in_value(value);
  std::optional<Choice> named;
  int named_count = 0;
  for (const Choice& c : all) {
    if ((id && c.id == *id) || c.id == value || c.value == value) return c;
    if (c.name == value) {
      named = c;
      ++named_count;
    }
  }
  if (named_count == 1) return named;
  if (named_count == 0 && total == 1 && all.size() == 1) return all.front();
  return std::nullopt;
}

// Lower-case ASCII letters of `text`, for matching user names.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The members of a chat room as the contact database lists them; none when
// it has no such row or no such table.
Result<std::vector<std::string>, AppError> members_of_room(const McpContext& ctx, std::string_view room) {
  const auto db = locate_contact_db(ctx.decrypted_dir);
  if (!db) return std::vector<std::string>{};
  auto conn = open(*db, OpenMode::ReadOnly);
  if (!conn) {
    if (is_store_failure(conn.error())) return err(conn.error());
    return std::vector<std::string>{};
  }
  auto st = prepare(*conn, "SELECT ext_buffer FROM chat_room WHERE username = ?");
  if (!st) {
    if (is_store_failure(st.error())) return err(st.error());
    return std::vector<std::string>{};
  }
  MORVANE_TRY(st->bind_text(1, room));
  const Step step = st->step();
  if (step == Step::Error) return err(st->error());
  if (step != Step::Row) return std::vector<std::string>{};
  return room_members(column::bytes_or_empty(*st, 0));
}

}  // namespace

Result<Choices, AppError> find_chats(const McpContext& ctx, std::string_view typed, std::size_t limit) {
  MORVANE_ASSIGN_OR_RETURN(auto found, search_sessions(ctx, typed, "all", std::numeric_limits<std::size_t>::max()));
  std::vector<Choice> all;
  all.reserve(found.matches.size());
  for (SessionMatch& m : found.matches) {
    all.push_back({.value = {}, .id = m.talker, .name = m.local_name.empty() ? m.display : m.local_name});
  }
  const std::string_view wanted = trim_ws(typed);
  std::stable_partition(all.begin(), all.end(), [wanted](const Choice& c) { return c.name == wanted; });
  name_values(all);
  Choices out;
  out.total = all.size();
  if (all.size() > limit) all.resize(limit);
  out.choices = std::move(all);
  return out;
}

Result<std::optional<Choice>, AppError> resolve_chat(const McpContext& ctx, std::string_view value) {
  const std::string_view v = trim_ws(value);
  if (v.empty()) return std::optional<Choice>();
  MORVANE_ASSIGN_OR_RETURN(const Contacts* contacts, ctx.contacts());
  // A talker itself, of a chat the store or the directory knows.
  const std::string_view id = id_in_value(v).value_or(v);
  const std::string talker(id);
  if (!ctx.is_hidden(talker) && (ctx.sessions.contains(talker) || contacts->directory.contains(talker))) {
    MORVANE_ASSIGN_OR_RETURN(auto name, session_display_name(ctx, talker));
    return std::optional<Choice>(Choice{.value = talker, .id = talker, .name = std::move(name)});
  }
  MORVANE_ASSIGN_OR_RETURN(auto found, find_chats(ctx, v, std::numeric_limits<std::size_t>::max()));
  return pick(found.choices, found.total, v);
}

Result<Choices, AppError> find_members(const McpContext& ctx, std::string_view talker, std::string_view typed,
                                       std::size_t limit) {
  Choices out;
  if (ctx.is_hidden(talker)) return out;
  MORVANE_ASSIGN_OR_RETURN(const Contacts* contacts, ctx.contacts());
  std::vector<std::string> members{std::string(talker)};
  if (is_chatroom(talker)) {
    MORVANE_ASSIGN_OR_RETURN(members, members_of_room(ctx, talker));
  }
  const NameKeyword wanted = make_name_keyword(typed);
  std::vector<Choice> all;
  if (name_matches(kOwnerSender, wanted)) {
    all.push_back({.value = {}, .id = std::string(kOwnerSender), .name = std::string(kOwnerSender)});
  }
  for (const std::string& member : members) {
    if (contacts->own_wxid && member == *contacts->own_wxid) continue;
    std::string name = name_in_directory(contacts->directory, member);
    if (!name_matches(name, wanted) && ascii_lower(member).find(wanted.lowered) == std::string::npos) continue;
    all.push_back({.value = {}, .id = member, .name = std::move(name)});
  }
  const std::string_view exact = trim_ws(typed);
  std::stable_partition(all.begin(), all.end(), [exact](const Choice& c) { return c.name == exact; });
  name_values(all);
  out.total = all.size();
  if (all.size() > limit) all.resize(limit);
  out.choices = std::move(all);
  return out;
}

Result<std::optional<Choice>, AppError> resolve_member(const McpContext& ctx, std::string_view talker,
                                                       std::string_view value) {
  const std::string_view v = trim_ws(value);
  if (v.empty()) return std::optional<Choice>();
  // Every member, so that a user name or an exact name finds its own.
  MORVANE_ASSIGN_OR_RETURN(auto everyone, find_members(ctx, talker, "", std::numeric_limits<std::size_t>::max()));
  const std::optional<std::string_view> id = id_in_value(v);
  for (const Choice& c : everyone.choices) {
    if ((id && c.id == *id) || c.id == v || c.value == v) return std::optional<Choice>(c);
  }
  MORVANE_ASSIGN_OR_RETURN(auto found, find_members(ctx, talker, v, std::numeric_limits<std::size_t>::max()));
  return pick(found.choices, found.total, v);
}

Result<ChatDays, AppError> chat_days(const McpContext& ctx, std::string_view talker, std::string_view typed,
                                     std::size_t limit) {
  ChatDays out;
  if (ctx.is_hidden(talker)) return out;
  const std::string_view prefix = trim_ws(typed);
  MORVANE_ASSIGN_OR_RETURN(auto conn, open(ctx.message_all_path, OpenMode::MessageStore));
  // The newest message before `bound`, day after day, each found through the
  // store's index on (talker, create_time). Days after the prefix's are
  // stepped over; the first day before them ends the walk.
  MORVANE_ASSIGN_OR_RETURN(auto st, prepare(conn, "SELECT MAX(create_time) FROM message_all "
                                                  "WHERE talker = ? AND create_time < ? AND create_time > 0"));
  std::int64_t bound = std::numeric_limits<std::int64_t>::max();
  // Days looked at, so that a prefix far in the past cannot make the walk long.
  constexpr int kMostDays = 20000;
  for (int looked = 0; looked < kMostDays; ++looked) {
    st.reset();
    MORVANE_TRY(st.bind_text(1, talker));
    MORVANE_TRY(st.bind_int64(2, bound));
    if (st.step() != Step::Row) return err(st.error());
    if (column::stored(st, 0).cls != StoredClass::Integer) break;
    const std::int64_t newest = column::int64(st, 0);
    const std::string day = format_date(newest);
    auto start = parse_time(day, false);
    if (day.empty() || !start || *start >= bound) break;
    bound = *start;
    if (day.starts_with(prefix)) {
      if (out.days.size() == limit) {
        out.has_more = true;
        break;
      }
      out.days.push_back(day);
    } else if (day < prefix) {
      break;
    }
  }
  return out;
}

}  // namespace morvane
