#include "db/stats.h"

#include <algorithm>
#include <array>
#include <utility>

#include "db/chat_meta.h"
#include "core/contact.h"
#include "db/directory_loader.h"
#include "core/database.h"
#include "core/message_kind.h"
#include "core/utf8.h"

namespace morvane {
namespace {

constexpr std::size_t kTopSessions = 5;
constexpr int kHours = 24;

std::uint64_t count_at(const Statement& st, int col) {
  return static_cast<std::uint64_t>(column::count(st, col));
}

std::uint32_t size32(std::size_t n) { return static_cast<std::uint32_t>(n); }

void sort_by_count(std::vector<NamedCount>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const NamedCount& a, const NamedCount& b) { return a.count > b.count; });
}

std::vector<NamedCount> first_n(const std::vector<NamedCount>& list, std::size_t n) {
  return {list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(n, list.size()))};
}

// Message totals, chat counts and top lists from the per-talker counts.
Status<AppError> add_chat_figures(const Connection& conn, const ContactDirectory& directory,
                                  const TalkerSet& hidden, GlobalStats& out) {
  auto st = prepare(conn, "SELECT talker, COUNT(*) FROM message_all GROUP BY talker");
  if (!st) return err(st.error());
  std::vector<NamedCount> groups;
  std::vector<NamedCount> privates;
  while (st->step() == Step::Row) {
    const std::string talker = column::text_or_empty(*st, 0);
    if (hidden.contains(talker)) continue;
    const std::uint64_t count = count_at(*st, 1);
    NamedCount entry{name_in_directory(directory, talker), count};
    if (is_chatroom(talker)) {
      groups.push_back(std::move(entry));
    } else {
      privates.push_back(std::move(entry));
      out.private_message_count += count;
    }
    out.total_messages += count;
  }
  sort_by_count(groups);
  sort_by_count(privates);
  out.group_session_count = size32(groups.size());
  out.private_session_count = size32(privates.size());
  out.top_sessions = first_n(groups, kTopSessions);
  out.private_top_sessions = first_n(privates, kTopSessions);
  return Unit{};
}

Status<AppError> add_monthly_trend(const Connection& conn, GlobalStats& out) {
  auto st = prepare(conn,
                    "SELECT strftime('%Y-%m', create_time, 'unixepoch') AS m, COUNT(*) FROM message_all "
                    "WHERE create_time > 0 GROUP BY m ORDER BY m DESC LIMIT 6");
  if (!st) return err(st.error());
  while (st->step() == Step::Row) {
    out.monthly_trend.push_back({column::text_or_empty(*st, 0), count_at(*st, 1)});
  }
  return Unit{};
}

// Address-book entries of kinds 1 to 4; strangers count only once they wrote.
void add_address_book(const ContactDirectory& directory, GlobalStats& out) {
  for (const auto& [username, entry] : directory) {
    if (entry.local_type < 1 || entry.local_type > 4) continue;
    if (entry.local_type == 3 && entry.msg_count == 0) continue;
    ++out.total_contacts;
    if (is_chatroom(username)) {
      ++out.group_count;
    } else if (entry.verify_flag <= 0) {
      ++out.friend_count;
      const std::string_view status = friend_status(entry);
      if (status == "stranger") ++out.friend_stranger;
      else if (status == "blocked") ++out.friend_blocked;
      else if (status == "deleted") ++out.friend_deleted;
      else ++out.friend_normal;
    } else {
      ++out.biz_count;
    }
  }
}

Status<AppError> add_type_distribution(const Connection& conn, GlobalStats& out) {
  auto st = prepare(conn,
                    "SELECT (local_type & 4294967295) AS t, COUNT(*)\n"
                    "FROM message_all GROUP BY t ORDER BY COUNT(*) DESC LIMIT 20");
  if (!st) return err(st.error());
  while (st->step() == Step::Row) {
    const std::int64_t t = column::int_or(*st, 0, 0);
    out.type_distribution.push_back({t, type_label(t), count_at(*st, 1)});
  }
  return Unit{};
}

Status<AppError> add_hourly_distribution(const Connection& conn, GlobalStats& out) {
  auto st = prepare(conn,
                    "SELECT CAST(strftime('%H', create_time, 'unixepoch', 'localtime') AS INTEGER) AS h, COUNT(*) "
                    "FROM message_all WHERE create_time > 0 GROUP BY h");
  if (!st) return err(st.error());
  std::array<std::uint64_t, kHours> counts{};
  while (st->step() == Step::Row) {
    const std::int64_t h = column::int_or(*st, 0, -1);
    if (h >= 0 && h < kHours) counts[static_cast<std::size_t>(h)] = count_at(*st, 1);
  }
  for (int h = 0; h < kHours; ++h) {
    out.hourly_distribution.push_back({static_cast<std::uint32_t>(h), counts[static_cast<std::size_t>(h)]});
  }
  return Unit{};
}

// One chat within optional bounds: the WHERE condition and its parameters,
// bound from index 1 in the order the condition names them.
struct StatsRange {
  std::string_view talker;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;

  std::string condition() const {
    std::string c = "talker = ?";
    if (start) c += " AND create_time >= ?";
    if (end) c += " AND create_time <= ?";
    return c;
  }

  Status<AppError> bind(Statement& st) const {
    int index = 1;
    if (auto s = st.bind_text(index++, talker); !s) return s;
    if (start) {
      if (auto s = st.bind_int64(index++, *start); !s) return s;
    }
    if (end) {
      if (auto s = st.bind_int64(index++, *end); !s) return s;
    }
    return Unit{};
  }
};

Result<Statement, AppError> prepare_bound(const Connection& conn, const std::string& sql, const StatsRange& range) {
  auto st = prepare(conn, sql);
  if (!st) return err(st.error());
  if (auto bound = range.bind(*st); !bound) return err(bound.error());
  return std::move(st).value();
}

Status<AppError> add_range_figures(const Connection& conn, const StatsRange& range, SessionStats& out) {
  auto st = prepare_bound(conn,
                          "SELECT COUNT(*), COALESCE(MIN(create_time), 0), COALESCE(MAX(create_time), 0) "
                          "FROM message_all WHERE " +
                              range.condition(),
                          range);
  if (!st) return err(st.error());
  switch (st->step()) {
    case Step::Error: return err(st->error());
    case Step::Done: return Unit{};
    case Step::Row: break;
  }
  out.total = count_at(*st, 0);
  out.first_time = column::int_or(*st, 1, 0);
  out.last_time = column::int_or(*st, 2, 0);
  return Unit{};
}

Status<AppError> add_daily(const Connection& conn, const StatsRange& range, SessionStats& out) {
  auto st = prepare_bound(conn,
                          "SELECT date(create_time, 'unixepoch') AS d, COUNT(*) FROM message_all WHERE " +
                              range.condition() + " GROUP BY d ORDER BY d",
                          range);
  if (!st) return err(st.error());
  while (st->step() == Step::Row) {
    out.daily.push_back({column::text_or_empty(*st, 0), count_at(*st, 1)});
  }
  return Unit{};
}

// Senders of text messages, from the member prefix the store keeps before
// each body in chat rooms. Prefixes holding "<" are XML, not user names.
Status<AppError> add_top_senders(McpContext& ctx, const Connection& conn, const StatsRange& range,
                                 SessionStats& out) {
  auto st = prepare_bound(conn,
                          "SELECT substr(message_content, 1, instr(message_content, ':' || char(10)) - 1) AS s, "
                          "COUNT(*) AS cnt FROM message_all WHERE " +
                              range.condition() +
                              " AND (local_type & 4294967295) = 1 AND instr(message_content, ':' || char(10)) > 1 "
                              "GROUP BY s ORDER BY cnt DESC LIMIT 10",
                          range);
  if (!st) return err(st.error());
  const auto directory = ctx.directory.read();
  while (st->step() == Step::Row) {
    const std::string raw = column::text_or_empty(*st, 0);
    const std::string_view sender = trim_ws(raw);
    if (sender.empty() || sender.find('<') != std::string_view::npos) continue;
    out.top_senders.push_back({name_in_directory(*directory, sender), count_at(*st, 1)});
  }
  return Unit{};
}

}  // namespace

Result<GlobalStats, AppError> compute_global_stats(McpContext& ctx) {
  if (auto loaded = load_directory(ctx); !loaded) return err(loaded.error());
  auto conn = open_message_store(ctx.message_all_path);
  if (!conn) return err(conn.error());

  const auto directory = ctx.directory.read();
  const auto sessions = ctx.sessions.read();

  // Archived chats stay counted; only blocked and deleted ones are left out.
  TalkerSet hidden = load_talker_set(ctx.database_dir(), ChatList::Block);
  hidden.merge(load_talker_set(ctx.database_dir(), ChatList::Deleted));

  GlobalStats out;
  if (auto s = add_chat_figures(*conn, *directory, hidden, out); !s) return err(s.error());
  if (auto s = add_monthly_trend(*conn, out); !s) return err(s.error());
  add_address_book(*directory, out);
  if (auto s = add_type_distribution(*conn, out); !s) return err(s.error());
  if (auto s = add_hourly_distribution(*conn, out); !s) return err(s.error());
  out.total_sessions = size32(sessions->size());
  return out;
}

Result<SessionStats, AppError> compute_session_stats(McpContext& ctx, std::string_view talker,
                                                     std::optional<std::int64_t> start,
                                                     std::optional<std::int64_t> end) {
  SessionStats out;
  out.talker = std::string(talker);
  auto name = session_display_name(ctx, talker);
  out.session = name && !name->empty() ? std::move(name).value() : out.talker;

  if (auto loaded = load_directory(ctx); !loaded) return err(loaded.error());
  auto conn = open_message_store(ctx.message_all_path);
  if (!conn) return err(conn.error());

  const StatsRange range{talker, start, end};
  if (auto s = add_range_figures(*conn, range, out); !s) return err(s.error());
  if (auto s = add_daily(*conn, range, out); !s) return err(s.error());
  if (is_chatroom(talker)) {
    if (auto s = add_top_senders(ctx, *conn, range, out); !s) return err(s.error());
  }
  return out;
}

}  // namespace morvane
