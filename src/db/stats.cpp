#include "db/stats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/contact.h"
#include "core/sqlite_connection.h"
#include "core/sqlite_columns.h"
#include "core/sqlite_interrupt.h"
#include "db/sql_rules.h"
#include "core/message_kind.h"
#include "core/sql_dates.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "db/chat_meta.h"
#include "db/directory_loader.h"

namespace morvane {
namespace {

constexpr std::size_t kTopSessions = 5;
constexpr std::size_t kMonths = 6;
constexpr std::size_t kKinds = 20;
constexpr std::size_t kTopSenders = 10;
constexpr int kHours = 24;

std::uint32_t size32(std::size_t n) { return static_cast<std::uint32_t>(n); }

void sort_by_count(std::vector<NamedCount>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const NamedCount& a, const NamedCount& b) { return a.count > b.count; });
}

std::vector<NamedCount> first_n(const std::vector<NamedCount>& list, std::size_t n) {
  return {list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(n, list.size()))};
}

constexpr std::int64_t kKindMask = 4294967295;  // the base kind: local_type & 4294967295

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::string valid_text_or_empty(std::string_view bytes) {
  return is_valid_utf8(bytes) ? std::string(bytes) : std::string();
}

// A text result as it is, or nothing for NULL (or any other class).
std::optional<std::string> text_or_null(const Statement& st, int col) {
  const column::StoredValue v = column::stored(st, col);
  return v.cls == StoredClass::Text ? std::optional<std::string>(v.bytes) : std::nullopt;
}

// Hashing for maps keyed by text and looked up by a view of the row's bytes.
struct BytesHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using BytesMap = std::unordered_map<std::string, V, BytesHash, std::equal_to<>>;

// Counts per key with the last key remembered, since rows come in runs of
// the same chat, day or kind.
template <class Key>
class Tally {
 public:
  void add(const Key& key) {
    if (last_ == nullptr || !(last_key_ == key)) {
      last_key_ = key;
      last_ = &counts_[key];
    }
    ++*last_;
  }
  const std::unordered_map<Key, std::uint64_t>& counts() const { return counts_; }

 private:
  std::unordered_map<Key, std::uint64_t> counts_;
  Key last_key_{};
  std::uint64_t* last_ = nullptr;
};

// Talkers grouped like GROUP BY talker: text by its bytes; NULL, numbers and
// blobs (which no real store holds) by the engine's comparison.
class TalkerTally {
 public:
  void add(const Statement& st, int col) {
    const column::StoredValue stored = column::stored(st, col);
    if (stored.cls != StoredClass::Text) {
      ++other_[value_of(st, col)];
      return;
    }
    const std::string_view talker = stored.bytes;
    if (last_ == nullptr || talker != last_talker_) {
      last_talker_.assign(talker);
      auto it = text_.find(talker);
      if (it == text_.end()) it = text_.emplace(std::string(talker), 0).first;
      last_ = &it->second;
    }
    ++*last_;
  }

  // One row per group in the engine's order of the values.
  std::vector<NamedCount> rows() const {
    std::vector<std::pair<SqlValue, std::uint64_t>> groups(other_.begin(), other_.end());
    for (const auto& [talker, count] : text_) groups.push_back({SqlValue{StoredClass::Text, 0, 0, talker}, count});
    std::sort(groups.begin(), groups.end(),
              [](const auto& a, const auto& b) { return compare_values(a.first, b.first) < 0; });
    std::vector<NamedCount> out;
    out.reserve(groups.size());
    for (const auto& [value, count] : groups) {
      out.push_back({value.kind == StoredClass::Text ? valid_text_or_empty(value.bytes) : std::string(), count});
    }
    return out;
  }

 private:
  struct ValueLess {
    bool operator()(const SqlValue& a, const SqlValue& b) const { return compare_values(a, b) < 0; }
  };
  BytesMap<std::uint64_t> text_;
  std::map<SqlValue, std::uint64_t, ValueLess> other_;
  std::string last_talker_;
  std::uint64_t* last_ = nullptr;
};

// Groups keyed by text or NULL, in the engine's order (NULL first, then by bytes).
using TextGroups = std::map<std::optional<std::string>, std::uint64_t>;

// Message kinds grouped like GROUP BY (local_type & 4294967295).
class KindTally {
 public:
  KindTally() : small_(kSmallKinds, 0) {}

  void add(std::int64_t base) {
    if (base >= 0 && base < kSmallKinds) ++small_[static_cast<std::size_t>(base)];
    else kinds_.add(base);
  }
  void add_null() { ++nulls_; }

  std::vector<KindCount> rows(std::size_t limit) const {
    std::vector<std::pair<std::optional<std::int64_t>, std::uint64_t>> groups(kinds_.counts().begin(),
                                                                              kinds_.counts().end());
    for (std::int64_t kind = 0; kind < kSmallKinds; ++kind) {
      if (const std::uint64_t n = small_[static_cast<std::size_t>(kind)]; n > 0) groups.push_back({kind, n});
    }
    if (nulls_ > 0) groups.push_back({std::nullopt, nulls_});
    std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<KindCount> out;
    for (const auto& [kind, count] : top_by_count(std::move(groups), limit)) {
      const std::int64_t t = kind.value_or(0);
      out.push_back({t, type_label(t), count});
    }
    return out;
  }

 private:
  static constexpr std::int64_t kSmallKinds = 16384;  // every kind in use, counted without hashing
  std::vector<std::uint64_t> small_;
  Tally<std::int64_t> kinds_;
  std::uint64_t nulls_ = 0;
};

// Months of positive integer times, counted by year and month (each day's
// month is worked out once per run of rows on that day).
class MonthTally {
 public:
  void add(std::int64_t t) {
    const std::int64_t day = t / 86400;
    if (day != last_day_) {
      last_day_ = day;
      if (engine_dates_cover(t)) {
        const EngineDate date = engine_date_of_day(day);
        last_month_ = date.year * 16 + date.month;
      } else {
        last_month_ = kNoMonth;
      }
    }
    months_.add(last_month_);
  }
  void add_text(std::optional<std::string> month) { ++others_[std::move(month)]; }

  // Newest first, at most `limit`; the engine's NULL month sorts last.
  std::vector<MonthCount> rows(std::size_t limit) const {
    TextGroups all = others_;
    for (const auto& [key, count] : months_.counts()) {
      if (key == kNoMonth) {
        all[std::nullopt] += count;
      } else {
        all[month_text(EngineDate{static_cast<int>(key / 16), static_cast<int>(key % 16), 1})] += count;
      }
    }
    std::vector<MonthCount> out;
    for (auto it = all.rbegin(); it != all.rend() && out.size() < limit; ++it) {
      out.push_back({it->first.value_or(std::string()), it->second});
    }
    return out;
  }

 private:
  static constexpr std::int64_t kNoMonth = INT64_MIN;
  Tally<std::int64_t> months_;
  TextGroups others_;
  std::int64_t last_day_ = INT64_MIN;
  std::int64_t last_month_ = kNoMonth;
};

// Message totals, chat counts and top lists from the per-talker counts.
void add_chat_figures(const std::vector<NamedCount>& talkers, const ContactDirectory& directory,
                      const TalkerSet& hidden, GlobalStats& out) {
  std::vector<NamedCount> groups;
  std::vector<NamedCount> privates;
  for (const NamedCount& row : talkers) {
    const std::string& talker = row.name;
    if (hidden.contains(talker)) continue;
    NamedCount entry{name_in_directory(directory, talker), row.count};
    if (is_chatroom(talker)) {
      groups.push_back(std::move(entry));
    } else {
      privates.push_back(std::move(entry));
      out.private_message_count += row.count;
    }
    out.total_messages += row.count;
  }
  sort_by_count(groups);
  sort_by_count(privates);
  out.group_session_count = size32(groups.size());
  out.private_session_count = size32(privates.size());
  out.top_sessions = first_n(groups, kTopSessions);
  out.private_top_sessions = first_n(privates, kTopSessions);
}

// Address-book entries of kinds 1 to 4; strangers count only once they
// wrote; hidden chats never.
void add_address_book(const McpContext& ctx, const ContactDirectory& directory, GlobalStats& out) {
  for (const auto& [username, entry] : directory) {
    if (entry.local_type < 1 || entry.local_type > 4) continue;
    if (ctx.is_hidden(username)) continue;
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

// The hidden chats of a period, none when it names none.
ScopeCondition hidden_of(const ChatPeriod& range) {
  return range.hidden ? hidden_chats_condition(*range.hidden) : ScopeCondition{};
}

std::string chat_condition(const ChatPeriod& range) {
  std::string c = "talker = ?";
  if (const ScopeCondition hidden = hidden_of(range); !hidden.sql.empty()) c += " AND " + hidden.sql;
  if (range.start) c += " AND create_time >= ?";
  if (range.end) c += " AND create_time <= ?";
  return c;
}

Status<AppError> bind_range(Statement& st, const ChatPeriod& range) {
  int index = 1;
  if (auto s = st.bind_text(index++, range.talker); !s) return s;
  for (const std::string& talker : hidden_of(range).params) {
    if (auto s = st.bind_text(index++, talker); !s) return s;
  }
  if (range.start) {
    if (auto s = st.bind_int64(index++, *range.start); !s) return s;
  }
  if (range.end) {
    if (auto s = st.bind_int64(index++, *range.end); !s) return s;
  }
  return Unit{};
}

// Groups of sender prefixes like GROUP BY s: texts by bytes, then blobs.
class SenderTally {
 public:
  void add(std::string_view prefix, bool blob) {
    auto& groups = blob ? blobs_ : texts_;
    auto it = groups.find(prefix);
    if (it == groups.end()) it = groups.emplace(std::string(prefix), 0).first;
    ++it->second;
  }

  std::vector<NamedCount> rows(std::size_t limit) const {
    using Group = std::pair<std::pair<bool, std::string>, std::uint64_t>;
    std::vector<Group> groups;
    for (const auto& [prefix, count] : texts_) groups.push_back({{false, prefix}, count});
    for (const auto& [prefix, count] : blobs_) groups.push_back({{true, prefix}, count});
    std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.first < b.first; });
    std::vector<NamedCount> out;
    for (const auto& [key, count] : top_by_count(std::move(groups), limit)) {
      out.push_back({key.first ? std::string() : valid_text_or_empty(key.second), count});
    }
    return out;
  }

 private:
  BytesMap<std::uint64_t> texts_;
  BytesMap<std::uint64_t> blobs_;
};

// Days of a chat keyed by the UTC day of integer times, or by the engine's
// text for other values.
class DayTally {
 public:
  void add(std::int64_t t) {
    if (engine_dates_cover(t)) days_.add(floor_div(t, 86400));
    else ++others_[std::nullopt];
  }
  void add_text(std::optional<std::string> date) { ++others_[std::move(date)]; }

  std::vector<DayCount> rows() const {
    TextGroups all = others_;
    for (const auto& [day, count] : days_.counts()) all[date_text(engine_date_of_day(day))] += count;
    std::vector<DayCount> out;
    out.reserve(all.size());
    for (const auto& [date, count] : all) out.push_back({date.value_or(std::string()), count});
    return out;
  }

 private:
  Tally<std::int64_t> days_;
  TextGroups others_;
};

// Engine steps between two looks at the progress: some thousands of rows.
constexpr int kProgressInstructions = 50000;
// Looks at the progress after which the pass shows as half done. How many
// rows a pass reads is not known before it ends, so its share creeps towards
// the whole: a pass of a few million rows shows as about half done there.
constexpr double kHalfwayTicks = 2000;

// Reports the steps of one statistics call: the set-up, then the pass over
// the rows, whose share comes from the engine's signs of life.
class StatsProgress {
 public:
  explicit StatsProgress(ProgressReporter* progress) : progress_(progress) { report(0); }

  void report(double steps) {
    if (progress_) progress_->report(steps, kStatsSteps);
  }

  // Signs of life from the pass over the rows on `conn`, while `watch` holds the handler.
  void watch_pass(const Connection& conn, std::optional<ProgressHandler>& watch) {
    report(1);
    if (progress_ && progress_->active()) {
      watch.emplace(conn, kProgressInstructions, [this] {
        ++ticks_;
        // Four decimals keep the notices short; a share that rounds to the
        // last one sent is not sent again.
        report(1 + std::floor(ticks_ / (ticks_ + kHalfwayTicks) * 1e4) / 1e4);
      });
    }
  }

 private:
  ProgressReporter* progress_;
  double ticks_ = 0;
};

}  // namespace

Result<MessageFigures, AppError> read_message_figures(const Connection& conn, const ScopeCondition& rows) {
  // Of several missing columns the engine reports the first it meets, so the
  // order here (talker, create_time, local_type) decides the error text.
  MORVANE_ASSIGN_OR_RETURN(auto st, prepare(conn, "SELECT talker, create_time, local_type FROM message_all" +
                                                      (rows.sql.empty() ? std::string() : " WHERE " + rows.sql)));
  for (std::size_t i = 0; i < rows.params.size(); ++i) {
    MORVANE_TRY(st.bind_text(static_cast<int>(i) + 1, rows.params[i]));
  }
  Evaluator odd_month(conn, "SELECT ?1 > 0, strftime('%Y-%m', ?1, 'unixepoch')");
  Evaluator odd_hour(conn, "SELECT CAST(strftime('%H', ?1, 'unixepoch', 'localtime') AS INTEGER)");
  Evaluator odd_kind(conn, "SELECT (?1 & 4294967295)");

  TalkerTally talkers;
  MonthTally months;
  KindTally kinds;
  LocalHours clock;
  std::array<std::uint64_t, kHours> hours{};
  bool hours_failed = false;  // a local hour that cannot be worked out leaves every hour at 0
  auto add_hour = [&](std::int64_t h) {
    if (h >= 0 && h < kHours) ++hours[static_cast<std::size_t>(h)];
  };

  for (;;) {
    const Step step = st.step();
    if (step == Step::Done) break;
    if (step == Step::Error) return err(st.error());
    talkers.add(st, 0);

    if (column::stored(st, 1).cls == StoredClass::Integer) {
      const std::int64_t t = column::int64(st, 1);
      if (t > 0) {
        // Under a clock of the user's the months and hours are that clock's;
        // under UTC the hours are the machine's local ones.
        const std::int64_t wall = wall_time(t);
        months.add(wall);
        if (time_zone().kind != TimeZone::Kind::Utc) {
          add_hour(floor_div(wall, 3600) - floor_div(wall, 86400) * 24);
        } else if (const auto h = clock.hour(t)) {
          add_hour(*h);
        }
      }
    } else if (auto m = odd_month.run(st, 1); !m) {
      return err(m.error());
    } else if (column::int_or(**m, 0, 0) != 0) {
      months.add_text(text_or_null(**m, 1));
      if (auto h = odd_hour.run(st, 1); !h) {
        // The local time of the value failed; a store that fails fails the pass.
        if (is_store_failure(h.error())) return err(h.error());
        hours_failed = true;
      } else if (column::stored(**h, 0).cls == StoredClass::Integer) {
        add_hour(column::int64(**h, 0));
      }
    }

    if (column::stored(st, 2).cls == StoredClass::Integer) {
      kinds.add(column::int64(st, 2) & kKindMask);
    } else if (auto k = odd_kind.run(st, 2); !k) {
      return err(k.error());
    } else if (column::stored(**k, 0).cls == StoredClass::Integer) {
      kinds.add(column::int64(**k, 0));
    } else {
      kinds.add_null();
    }
  }

  MessageFigures out;
  out.talkers = talkers.rows();
  out.months = months.rows(kMonths);
  out.kinds = kinds.rows(kKinds);
  if (!hours_failed && !clock.failed()) out.hours = hours;
  return out;
}

Result<ChatFigures, AppError> read_chat_figures(const Connection& conn, const ChatPeriod& range, bool senders) {
  // For senders the talker is read too, so that a table without it fails
  // the call; of several missing columns the engine reports the first it
  // meets in this order.
  const std::string sql =
      (senders ? "SELECT create_time, talker, message_content, local_type FROM message_all WHERE "
               : "SELECT create_time FROM message_all WHERE ") +
      chat_condition(range);
  MORVANE_ASSIGN_OR_RETURN(auto st, prepare(conn, sql));
  MORVANE_TRY(bind_range(st, range));
  Evaluator odd_date(conn, "SELECT date(?1, 'unixepoch')");
  Evaluator odd_kind(conn, "SELECT (?1 & 4294967295)");

  ChatFigures out;
  Extreme first(false);
  Extreme last(true);
  DayTally days;
  SenderTally prefixes;
  while (true) {
    const Step step = st.step();
    if (step == Step::Done) break;
    if (step == Step::Error) return err(st.error());
    ++out.total;

    if (column::stored(st, 0).cls == StoredClass::Integer) {
      const std::int64_t t = column::int64(st, 0);
      first.add_integer(t);
      last.add_integer(t);
      days.add(wall_time(t));
    } else {
      first.add(value_of(st, 0));
      last.add(value_of(st, 0));
      MORVANE_ASSIGN_OR_RETURN(auto d, odd_date.run(st, 0));
      days.add_text(text_or_null(*d, 0));
    }
    if (!senders) continue;

    std::optional<std::int64_t> base;
    if (column::stored(st, 3).cls == StoredClass::Integer) {
      base = column::int64(st, 3) & kKindMask;
    } else {
      MORVANE_ASSIGN_OR_RETURN(auto k, odd_kind.run(st, 3));
      if (column::stored(*k, 0).cls == StoredClass::Integer) base = column::int64(*k, 0);
    }
    if (base != 1) continue;
    const column::StoredValue body = column::stored(st, 2);
    if (body.cls != StoredClass::Text && body.cls != StoredClass::Blob) continue;
    const bool blob = body.cls == StoredClass::Blob;
    if (const auto prefix = substr_before(body.bytes, ":\n", blob)) prefixes.add(*prefix, blob);
  }

  out.first_time = first.integer_or_zero();
  out.last_time = last.integer_or_zero();
  out.daily = days.rows();
  if (senders) out.sender_groups = prefixes.rows(kTopSenders);
  return out;
}

Result<GlobalStats, AppError> compute_global_stats(const McpContext& ctx, ProgressReporter* progress) {
  StatsProgress steps(progress);
  MORVANE_ASSIGN_OR_RETURN(const Contacts* contacts, ctx.contacts());
  MORVANE_ASSIGN_OR_RETURN(auto conn, open(ctx.message_all_path, OpenMode::MessageStore));

  const SessionIndex& sessions = ctx.sessions;
  const ContactDirectory& directory = contacts->directory;

  // Archived chats stay counted; only blocked and deleted ones are left out.
  MORVANE_ASSIGN_OR_RETURN(auto hidden, load_talker_set(ctx.database_dir(), ChatList::Block));
  MORVANE_ASSIGN_OR_RETURN(auto deleted, load_talker_set(ctx.database_dir(), ChatList::Deleted));
  hidden.merge(deleted);

  std::optional<ProgressHandler> watch;
  steps.watch_pass(conn, watch);
  MORVANE_ASSIGN_OR_RETURN(auto figures, read_message_figures(conn, hidden_chats_condition(ctx.hidden_chats)));
  GlobalStats out;
  out.hidden_left_out = !ctx.hidden_chats.empty();
  add_chat_figures(figures.talkers, directory, hidden, out);
  out.monthly_trend = std::move(figures.months);
  add_address_book(ctx, directory, out);
  out.type_distribution = std::move(figures.kinds);
  for (std::size_t h = 0; h < figures.hours.size(); ++h) {
    out.hourly_distribution.push_back({static_cast<std::uint32_t>(h), figures.hours[h]});
  }
  out.total_sessions = size32(static_cast<std::size_t>(
      std::count_if(sessions.begin(), sessions.end(), [&ctx](const auto& s) { return !ctx.is_hidden(s.first); })));
  return out;
}

Result<SessionStats, AppError> compute_session_stats(const McpContext& ctx, std::string_view talker,
                                                     std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                                     ProgressReporter* progress) {
  StatsProgress steps(progress);
  SessionStats out;
  out.talker = std::string(talker);
  // A name that cannot be found falls back to the talker; a failing store fails the call.
  MORVANE_ASSIGN_OR_RETURN(std::string name, session_name_or_talker(ctx, talker));
  out.session = name.empty() ? out.talker : std::move(name);

  MORVANE_ASSIGN_OR_RETURN(const Contacts* contacts, ctx.contacts());
  MORVANE_ASSIGN_OR_RETURN(auto conn, open(ctx.message_all_path, OpenMode::MessageStore));

  std::optional<ProgressHandler> watch;
  steps.watch_pass(conn, watch);
  MORVANE_ASSIGN_OR_RETURN(auto figures, read_chat_figures(conn, ChatPeriod{talker, start, end, &ctx.hidden_chats}, is_chatroom(talker)));
  out.total = figures.total;
  out.first_time = figures.first_time;
  out.last_time = figures.last_time;
  out.daily = std::move(figures.daily);
  // Prefixes holding "<" are XML, not user names.
  const ContactDirectory& directory = contacts->directory;
  for (const NamedCount& group : figures.sender_groups) {
    const std::string_view sender = trim_ws(group.name);
    if (sender.empty() || sender.find('<') != std::string_view::npos) continue;
    out.top_senders.push_back({name_in_directory(directory, sender), group.count});
  }
  return out;
}

}  // namespace morvane
