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
#include "core/database.h"
#include "core/message_kind.h"
#include "core/sql_dates.h"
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

// Expressions of the replaced statements evaluated by the engine on one bound
// value, for the rare rows whose stored value is not an integer: the engine's
// own conversions then decide, as they did inside those statements.
class Evaluator {
 public:
  Evaluator(const Connection& conn, const char* sql) : conn_(conn), sql_(sql) {}

  // The statement standing on its one row for column `col` of `row`.
  Result<const Statement*, AppError> run(const Statement& row, int col) {
    if (!st_) {
      auto st = prepare(conn_, sql_);
      if (!st) return err(st.error());
      st_ = std::move(st).value();
    }
    st_->reset();
    if (auto bound = st_->bind_column(1, row, col); !bound) return err(bound.error());
    if (st_->step() != Step::Row) return err(st_->error());
    return &*st_;
  }

 private:
  const Connection& conn_;
  const char* sql_;
  std::optional<Statement> st_;
};

// Talkers grouped like GROUP BY talker: text by its bytes; NULL, numbers and
// blobs (which no real store holds) by the engine's comparison.
class TalkerTally {
 public:
  void add(const Statement& st, int col) {
    const column::StoredValue stored = column::stored(st, col);
    if (stored.cls != StoredClass::Text) {
      ++other_[column::value(st, col)];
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

// The first `limit` of groups given in the engine's order of their keys,
// by count, largest first. This is what "GROUP BY k ORDER BY COUNT(*) DESC
// LIMIT n" returns: the engine's sort puts groups of equal count in the
// reverse of the order in which the grouping gave them, so the largest key
// comes first.
template <class Group>
std::vector<Group> top_by_count(std::vector<Group> groups, std::size_t limit) {
  std::reverse(groups.begin(), groups.end());
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.second > b.second; });
  if (groups.size() > limit) groups.resize(limit);
  return groups;
}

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

std::string chat_condition(const ChatPeriod& range) {
  std::string c = "talker = ?";
  if (range.start) c += " AND create_time >= ?";
  if (range.end) c += " AND create_time <= ?";
  return c;
}

Status<AppError> bind_range(Statement& st, const ChatPeriod& range) {
  int index = 1;
  if (auto s = st.bind_text(index++, range.talker); !s) return s;
  if (range.start) {
    if (auto s = st.bind_int64(index++, *range.start); !s) return s;
  }
  if (range.end) {
    if (auto s = st.bind_int64(index++, *range.end); !s) return s;
  }
  return Unit{};
}

// MIN or MAX of create_time as the engine takes them: NULL is skipped, the
// first of equal values stays, and the result reads as an integer or 0.
class Extreme {
 public:
  explicit Extreme(bool largest) : largest_(largest) {}

  void add_integer(std::int64_t t) {
    if (!best_) {
      best_ = SqlValue{StoredClass::Integer, t, 0, {}};
    } else if (best_->kind == StoredClass::Integer) {
      if (largest_ ? t > best_->integer : t < best_->integer) best_->integer = t;
    } else {
      add(SqlValue{StoredClass::Integer, t, 0, {}});
    }
  }
  void add(SqlValue v) {
    if (v.kind == StoredClass::Null) return;
    if (!best_) {
      best_ = std::move(v);
      return;
    }
    const int c = compare_values(v, *best_);
    if (largest_ ? c > 0 : c < 0) best_ = std::move(v);
  }
  std::int64_t result() const { return best_ && best_->kind == StoredClass::Integer ? best_->integer : 0; }

 private:
  bool largest_;
  std::optional<SqlValue> best_;
};

// The member prefix of a text message as the replaced statement took it:
// substr(message_content, 1, instr(message_content, ':' || char(10)) - 1),
// only where instr gives more than 1. instr counts characters as the engine
// does (a byte that is not a UTF-8 continuation byte starts one, and so does
// the first byte); substr takes that many characters of text, stopping at a
// NUL, but that many bytes of a blob.
std::optional<std::string_view> sender_prefix(std::string_view body, bool blob) {
  const std::size_t at = body.find(":\n");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::size_t chars = 1;  // the first byte, whatever it is
  for (std::size_t i = 1; i < at; ++i) {
    if ((static_cast<unsigned char>(body[i]) & 0xC0) != 0x80) ++chars;
  }
  if (blob) return body.substr(0, std::min(chars, body.size()));
  std::size_t end = 0;
  for (std::size_t n = 0; n < chars && end < body.size() && body[end] != '\0'; ++n) {
    if (static_cast<unsigned char>(body[end++]) >= 0xC0) {
      while (end < body.size() && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) ++end;
    }
  }
  return body.substr(0, end);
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

Result<MessageFigures, AppError> read_message_figures(const Connection& conn) {
  // The columns in the order the replaced statements named them first, so
  // that a missing column is reported the same way.
  auto st = prepare(conn, "SELECT talker, create_time, local_type FROM message_all");
  if (!st) return err(st.error());
  Evaluator odd_month(conn, "SELECT ?1 > 0, strftime('%Y-%m', ?1, 'unixepoch')");
  Evaluator odd_hour(conn, "SELECT CAST(strftime('%H', ?1, 'unixepoch', 'localtime') AS INTEGER)");
  Evaluator odd_kind(conn, "SELECT (?1 & 4294967295)");

  TalkerTally talkers;
  MonthTally months;
  KindTally kinds;
  LocalHours clock;
  std::array<std::uint64_t, kHours> hours{};
  bool hours_failed = false;  // the engine would have failed the whole hour statement
  auto add_hour = [&](std::int64_t h) {
    if (h >= 0 && h < kHours) ++hours[static_cast<std::size_t>(h)];
  };

  for (;;) {
    const Step step = st->step();
    if (step == Step::Done) break;
    if (step == Step::Error) return err(st->error());
    talkers.add(*st, 0);

    if (column::stored(*st, 1).cls == StoredClass::Integer) {
      const std::int64_t t = column::int64(*st, 1);
      if (t > 0) {
        months.add(t);
        if (const auto h = clock.hour(t)) add_hour(*h);
      }
    } else if (auto m = odd_month.run(*st, 1); !m) {
      return err(m.error());
    } else if (column::int_or(**m, 0, 0) != 0) {
      months.add_text(text_or_null(**m, 1));
      if (auto h = odd_hour.run(*st, 1); !h) {
        // The local time of the value failed; a store that fails fails the pass.
        if (is_store_failure(h.error())) return err(h.error());
        hours_failed = true;
      } else if (column::stored(**h, 0).cls == StoredClass::Integer) {
        add_hour(column::int64(**h, 0));
      }
    }

    if (column::stored(*st, 2).cls == StoredClass::Integer) {
      kinds.add(column::int64(*st, 2) & kKindMask);
    } else if (auto k = odd_kind.run(*st, 2); !k) {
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
  // For senders the talker is read too, so that the columns come in the
  // order in which the replaced statements named them.
  const std::string sql =
      (senders ? "SELECT create_time, talker, message_content, local_type FROM message_all WHERE "
               : "SELECT create_time FROM message_all WHERE ") +
      chat_condition(range);
  auto st = prepare(conn, sql);
  if (!st) return err(st.error());
  if (auto bound = bind_range(*st, range); !bound) return err(bound.error());
  Evaluator odd_date(conn, "SELECT date(?1, 'unixepoch')");
  Evaluator odd_kind(conn, "SELECT (?1 & 4294967295)");

  ChatFigures out;
  Extreme first(false);
  Extreme last(true);
  DayTally days;
  SenderTally prefixes;
  while (true) {
    const Step step = st->step();
    if (step == Step::Done) break;
    if (step == Step::Error) return err(st->error());
    ++out.total;

    if (column::stored(*st, 0).cls == StoredClass::Integer) {
      const std::int64_t t = column::int64(*st, 0);
      first.add_integer(t);
      last.add_integer(t);
      days.add(t);
    } else {
      first.add(column::value(*st, 0));
      last.add(column::value(*st, 0));
      auto d = odd_date.run(*st, 0);
      if (!d) return err(d.error());
      days.add_text(text_or_null(**d, 0));
    }
    if (!senders) continue;

    std::optional<std::int64_t> base;
    if (column::stored(*st, 3).cls == StoredClass::Integer) {
      base = column::int64(*st, 3) & kKindMask;
    } else {
      auto k = odd_kind.run(*st, 3);
      if (!k) return err(k.error());
      if (column::stored(**k, 0).cls == StoredClass::Integer) base = column::int64(**k, 0);
    }
    if (base != 1) continue;
    const column::StoredValue body = column::stored(*st, 2);
    if (body.cls != StoredClass::Text && body.cls != StoredClass::Blob) continue;
    const bool blob = body.cls == StoredClass::Blob;
    if (const auto prefix = sender_prefix(body.bytes, blob)) prefixes.add(*prefix, blob);
  }

  out.first_time = first.result();
  out.last_time = last.result();
  out.daily = days.rows();
  if (senders) out.sender_groups = prefixes.rows(kTopSenders);
  return out;
}

Result<GlobalStats, AppError> compute_global_stats(McpContext& ctx, ProgressReporter* progress) {
  StatsProgress steps(progress);
  if (auto loaded = load_directory(ctx); !loaded) return err(loaded.error());
  auto conn = open_message_store(ctx.message_all_path);
  if (!conn) return err(conn.error());

  // Locks in the order every reader takes them: the sessions, then the directory.
  const SessionIndex& sessions = ctx.sessions;
  const ContactDirectory& directory = ctx.directory;

  // Archived chats stay counted; only blocked and deleted ones are left out.
  auto hidden = load_talker_set(ctx.database_dir(), ChatList::Block);
  if (!hidden) return err(hidden.error());
  auto deleted = load_talker_set(ctx.database_dir(), ChatList::Deleted);
  if (!deleted) return err(deleted.error());
  hidden->merge(*deleted);

  std::optional<ProgressHandler> watch;
  steps.watch_pass(*conn, watch);
  auto figures = read_message_figures(*conn);
  if (!figures) return err(figures.error());
  GlobalStats out;
  add_chat_figures(figures->talkers, directory, *hidden, out);
  out.monthly_trend = std::move(figures->months);
  add_address_book(directory, out);
  out.type_distribution = std::move(figures->kinds);
  for (std::size_t h = 0; h < figures->hours.size(); ++h) {
    out.hourly_distribution.push_back({static_cast<std::uint32_t>(h), figures->hours[h]});
  }
  out.total_sessions = size32(sessions.size());
  return out;
}

Result<SessionStats, AppError> compute_session_stats(McpContext& ctx, std::string_view talker,
                                                     std::optional<std::int64_t> start,
                                                     std::optional<std::int64_t> end,
                                                     ProgressReporter* progress) {
  StatsProgress steps(progress);
  SessionStats out;
  out.talker = std::string(talker);
  // A name that cannot be found falls back to the talker; a failing store fails the call.
  auto name = session_display_name(ctx, talker);
  if (!name && is_store_failure(name.error())) return err(name.error());
  out.session = name && !name->empty() ? std::move(name).value() : out.talker;

  if (auto loaded = load_directory(ctx); !loaded) return err(loaded.error());
  auto conn = open_message_store(ctx.message_all_path);
  if (!conn) return err(conn.error());

  std::optional<ProgressHandler> watch;
  steps.watch_pass(*conn, watch);
  auto figures = read_chat_figures(*conn, ChatPeriod{talker, start, end}, is_chatroom(talker));
  if (!figures) return err(figures.error());
  out.total = figures->total;
  out.first_time = figures->first_time;
  out.last_time = figures->last_time;
  out.daily = std::move(figures->daily);
  // Prefixes holding "<" are XML, not user names.
  const ContactDirectory& directory = ctx.directory;
  for (const NamedCount& group : figures->sender_groups) {
    const std::string_view sender = trim_ws(group.name);
    if (sender.empty() || sender.find('<') != std::string_view::npos) continue;
    out.top_senders.push_back({name_in_directory(directory, sender), group.count});
  }
  return out;
}

}  // namespace morvane
