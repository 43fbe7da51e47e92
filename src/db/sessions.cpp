#include "db/sessions.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/chat_meta.h"
#include "core/contacts.h"
#include "core/database.h"
#include "core/name_match.h"
#include "core/render.h"

namespace morvane {
namespace {

struct ChatFigures {
  std::int32_t msg_count = 0;
  std::int64_t last_time = 0;
  std::int64_t last_type = 0;
  std::string last_content;
};

using SummaryMap = std::unordered_map<std::string, ChatFigures>;

std::int32_t clamp_count(std::int64_t n) {
  if (n < 1) return 0;
  return n > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(n);
}

// The desktop application's per-chat summary. A store without the table (or
// one that cannot be read) gives an empty map; figures then come per chat.
SummaryMap read_summary(const Connection& conn) {
  SummaryMap out;
  auto st = prepare(conn, "SELECT talker, msg_count, last_time, last_type, last_content FROM session_summary");
  if (!st) return out;
  while (st->step() == Step::Row) {
    ChatFigures f;
    f.msg_count = clamp_count(column::int_or(*st, 1, 0));
    f.last_time = column::int_or(*st, 2, 0);
    f.last_type = column::int_or(*st, 3, 0);
    f.last_content = column::message_body(*st, 4);
    out[column::text_or_empty(*st, 0)] = std::move(f);
  }
  return out;
}

// Figures of one chat straight from message_all; zeros when anything fails.
ChatFigures read_chat_figures(const Connection& conn, const std::string& talker) {
  auto st = prepare(conn,
                    "SELECT COUNT(*), MAX(create_time), "
                    "(SELECT message_content FROM message_all WHERE talker = ? ORDER BY create_time DESC LIMIT 1), "
                    "(SELECT local_type FROM message_all WHERE talker = ? ORDER BY create_time DESC LIMIT 1) "
                    "FROM message_all WHERE talker = ?");
  if (!st) return {};
  for (int i = 1; i <= 3; ++i) {
    if (!st->bind_text(i, talker)) return {};
  }
  if (st->step() != Step::Row) return {};
  auto count = column::int32_required(*st, 0);
  if (!count) return {};
  ChatFigures f;
  f.msg_count = *count;
  f.last_time = column::int_or(*st, 1, 0);
  f.last_content = column::message_body(*st, 2);
  f.last_type = column::int_or(*st, 3, 0);
  return f;
}

bool kind_keeps(std::string_view kind, bool is_group) {
  if (kind == "private") return !is_group;
  if (kind == "all") return true;
  return is_group;
}

}  // namespace

Result<SessionSearch, AppError> search_sessions(McpContext& ctx, std::string_view keyword, std::string_view kind) {
  if (auto loaded = load_directory(ctx); !loaded) return err(loaded.error());

  const auto sessions = ctx.sessions.read();
  const auto directory = ctx.directory.read();

  std::optional<Connection> store;
  SummaryMap summary;
  if (auto conn = open_message_store(ctx.message_all_path)) {
    summary = read_summary(*conn);
    store = std::move(conn).value();
  }

  const std::filesystem::path meta_dir = ctx.database_dir();
  const TalkerSet blocked = load_talker_set(meta_dir, ChatList::Block);
  const TalkerSet archived = load_talker_set(meta_dir, ChatList::Archive);
  const TalkerSet deleted = load_talker_set(meta_dir, ChatList::Deleted);
  const ChatRemarks remarks = load_chat_remarks(meta_dir);

  std::vector<std::string> candidates;
  {
    const auto biz_only = ctx.biz_only.read();
    for (const auto& [talker, tables] : *sessions) {
      if (is_chatroom(talker)) continue;
      if (biz_only->contains(talker) && !summary.contains(talker)) continue;
      candidates.push_back(talker);
    }
  }
  for (const auto& [username, entry] : *directory) {
    if (is_chatroom(username)) candidates.push_back(username);
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  std::vector<SessionMatch> matches;
  for (const std::string& talker : candidates) {
    SessionMatch m;
    m.talker = talker;
    m.display = name_in_directory(*directory, talker);
    if (auto it = remarks.find(talker); it != remarks.end()) m.local_name = it->second;
    if (!name_matches(m.display, keyword) && !name_matches(m.local_name, keyword)) continue;
    m.is_group = is_chatroom(talker);
    if (!kind_keeps(kind, m.is_group)) continue;
    if (blocked.contains(talker) || archived.contains(talker) || deleted.contains(talker)) continue;

    ChatFigures figures;
    if (auto it = summary.find(talker); it != summary.end()) {
      figures = it->second;
    } else if (store) {
      figures = read_chat_figures(*store, talker);
    }
    m.msg_count = figures.msg_count;
    m.last_time = figures.last_time;
    m.preview = preview_text(figures.last_content, figures.last_type);
    matches.push_back(std::move(m));
  }

  // Stable: chats with equal times stay in byte order of their talker.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const SessionMatch& a, const SessionMatch& b) { return a.last_time > b.last_time; });

  SessionSearch out;
  out.total = matches.size();
  if (matches.size() > kSessionMatchLimit) matches.resize(kSessionMatchLimit);
  out.matches = std::move(matches);
  return out;
}

}  // namespace morvane
