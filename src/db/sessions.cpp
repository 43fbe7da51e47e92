#include "db/sessions.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/chat_meta.h"
#include "core/contact.h"
#include "db/directory_loader.h"
#include "core/sqlite_connection.h"
#include "core/sqlite_columns.h"
#include "core/name_match.h"
#include "core/message_body.h"

namespace morvane {
namespace {

// A message body as stored. The summary holds the last body of every chat,
// most of them compressed; only the few chats a search returns are decoded.
struct StoredBody {
  StoredClass cls = StoredClass::Null;
  std::string bytes;
};

// The column as message_body would read it, left undecoded.
StoredBody read_stored_body(const Statement& st, int col) {
  const column::StoredValue v = column::stored(st, col);
  if (v.cls != StoredClass::Text && v.cls != StoredClass::Blob) return {};
  return {v.cls, std::string(v.bytes)};
}

struct ChatFigures {
  std::int32_t msg_count = 0;
  std::int64_t last_time = 0;
  std::int64_t last_type = 0;
  StoredBody last_content;
};

std::int32_t clamp_count(std::int64_t n) {
  if (n < 1) return 0;
  return n > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(n);
}

// A chat the keyword found, while its figures are gathered.
struct Found {
  SessionMatch match;
  ChatFigures figures;
  bool biz_only = false;     // only a business-account table holds its messages
  bool summarised = false;   // session_summary has a row for it
};

// Fills in the figures of the found chats from the desktop application's
// per-chat summary; a later row for a talker replaces an earlier one. Rows of
// other chats are stepped over unread. A store without the table leaves
// every chat unsummarised; a store failure is the error.
Status<AppError> read_summary(const Connection& conn, std::vector<Found>& found) {
  auto st = prepare(conn, "SELECT talker, msg_count, last_time, last_type, last_content FROM session_summary");
  if (!st) return is_store_failure(st.error()) ? Status<AppError>(err(st.error())) : Unit{};
  std::unordered_map<std::string_view, Found*> by_talker;
  by_talker.reserve(found.size());
  for (Found& f : found) by_talker.emplace(f.match.talker, &f);
  for (;;) {
    const Step s = st->step();
    if (s == Step::Done) return Unit{};
    if (s == Step::Error) return err(st->error());
    const auto it = by_talker.find(column::text_or_empty(*st, 0));
    if (it == by_talker.end()) continue;
    Found& f = *it->second;
    f.summarised = true;
    f.figures.msg_count = clamp_count(column::int_or(*st, 1, 0));
    f.figures.last_time = column::int_or(*st, 2, 0);
    f.figures.last_type = column::int_or(*st, 3, 0);
    f.figures.last_content = read_stored_body(*st, 4);
  }
}

// Figures of one chat straight from message_all; zeros when the statement
// cannot be made or the count is out of range. A store failure is the error.
Result<ChatFigures, AppError> read_chat_figures(const Connection& conn, const std::string& talker) {
  auto st = prepare(conn,
                    "SELECT COUNT(*), MAX(create_time), "
                    "(SELECT message_content FROM message_all WHERE talker = ? ORDER BY create_time DESC LIMIT 1), "
                    "(SELECT local_type FROM message_all WHERE talker = ? ORDER BY create_time DESC LIMIT 1) "
                    "FROM message_all WHERE talker = ?");
  if (!st) {
    if (is_store_failure(st.error())) return err(st.error());
    return ChatFigures{};
  }
  for (int i = 1; i <= 3; ++i) {
    MORVANE_TRY(st->bind_text(i, talker));
  }
  if (st->step() != Step::Row) return err(st->error());
  auto count = column::int32_required(*st, 0);
  if (!count) return ChatFigures{};
  ChatFigures f;
  f.msg_count = *count;
  f.last_time = column::int_or(*st, 1, 0);
  f.last_content = read_stored_body(*st, 2);
  f.last_type = column::int_or(*st, 3, 0);
  return f;
}

bool kind_keeps(std::string_view kind, bool is_group) {
  if (kind == "private") return !is_group;
  if (kind == "all") return true;
  return is_group;
}

}  // namespace

Result<SessionSearch, AppError> search_sessions(const McpContext& ctx, std::string_view keyword, std::string_view kind,
                                                std::size_t limit) {
  MORVANE_ASSIGN_OR_RETURN(const Contacts* contacts, ctx.contacts());

  const SessionIndex& sessions = ctx.sessions;
  const ContactDirectory& directory = contacts->directory;

  const std::filesystem::path meta_dir = ctx.database_dir();
  MORVANE_ASSIGN_OR_RETURN(auto blocked, load_talker_set(meta_dir, ChatList::Block));
  MORVANE_ASSIGN_OR_RETURN(auto archived, load_talker_set(meta_dir, ChatList::Archive));
  MORVANE_ASSIGN_OR_RETURN(auto deleted, load_talker_set(meta_dir, ChatList::Deleted));
  MORVANE_ASSIGN_OR_RETURN(auto remarks, load_chat_remarks(meta_dir));

  // Names first: figures are read only for the chats the keyword finds.
  const NameKeyword wanted = make_name_keyword(keyword);
  std::vector<Found> found;
  const auto consider = [&](const std::string& talker, bool is_group, bool biz_only) {
    std::string display = name_in_directory(directory, talker);
    const auto remark = remarks.find(talker);
    const std::string_view local_name = remark != remarks.end() ? std::string_view(remark->second) : "";
    if (!name_matches(display, wanted) && !name_matches(local_name, wanted)) return;
    if (blocked.contains(talker) || archived.contains(talker) || deleted.contains(talker)) return;
    if (ctx.is_hidden(talker)) return;
    Found f;
    f.match.talker = talker;
    f.match.display = std::move(display);
    f.match.local_name = std::string(local_name);
    f.match.is_group = is_group;
    f.biz_only = biz_only;
    found.push_back(std::move(f));
  };
  // The chats looked at: every known chat that is not a room, and every room
  // in the directory. The two never share a talker.
  if (kind_keeps(kind, false)) {
    for (const auto& [talker, tables] : sessions) {
      if (!is_chatroom(talker)) consider(talker, false, ctx.biz_only.contains(talker));
    }
  }
  if (kind_keeps(kind, true)) {
    for (const auto& [username, entry] : directory) {
      if (is_chatroom(username)) consider(username, true, false);
    }
  }

  if (found.empty()) return SessionSearch{};
  std::optional<Connection> store;
  if (auto conn = open(ctx.message_all_path, OpenMode::MessageStore)) {
    MORVANE_TRY(read_summary(*conn, found));
    store = std::move(conn).value();
  } else if (is_store_failure(conn.error())) {
    return err(conn.error());
  }
  // A chat known only from a business-account table counts when the summary lists it.
  std::erase_if(found, [](const Found& f) { return f.biz_only && !f.summarised; });
  for (Found& f : found) {
    if (!f.summarised && store) {
      auto figures = read_chat_figures(*store, f.match.talker);
      MORVANE_TRY(figures);
      f.figures = std::move(figures).value();
    }
    f.match.msg_count = f.figures.msg_count;
    f.match.last_time = f.figures.last_time;
  }

  // Newest activity first; chats with equal times in byte order of their
  // talker. Only the chats returned need to be put in order.
  const auto shown = found.begin() + static_cast<std::ptrdiff_t>(std::min(found.size(), limit));
  std::partial_sort(found.begin(), shown, found.end(), [](const Found& a, const Found& b) {
    if (a.match.last_time != b.match.last_time) return a.match.last_time > b.match.last_time;
    return a.match.talker < b.match.talker;
  });

  SessionSearch out;
  out.total = found.size();
  found.erase(shown, found.end());
  // Only they need their last message decoded.
  for (Found& f : found) {
    const StoredBody& body = f.figures.last_content;
    f.match.last_content = decode_content(body.cls, body.bytes);
    f.match.last_type = f.figures.last_type;
    out.matches.push_back(std::move(f.match));
  }
  return out;
}

}  // namespace morvane
