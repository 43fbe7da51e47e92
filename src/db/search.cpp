#include "db/search.h"

#include <utility>

#include "core/sqlite_connection.h"
#include "core/sqlite_columns.h"
#include "core/sqlite_interrupt.h"
#include "core/rowid_list.h"
#include "core/row_counter.h"
#include "db/directory_loader.h"
#include "db/records.h"
#include "db/keyword_expression.h"
#include "db/message_scope.h"
#include "db/search_index.h"

namespace morvane {
namespace {

// A LIKE with a leading "%" cannot use an index, so every search reads all of
// message_all. To read it once, the page statement counts the rows that pass
// the condition as it goes: the condition is wrapped as
//   CASE WHEN <condition> THEN search_hit_tally() ELSE 0 END
// (CASE evaluates its THEN branch only for passing rows), and the function
// adds one to the tally below each time it runs. The page is ordered by a
// sort, which takes in every passing row before the first one comes out, so
// once the sort has run the tally is the total. The order terms are written
// with a unary plus (a no-op on every value) so that no index on the time can
// give the order and let the engine stop reading at the end of the page.
// Rows with equal keys come in rowid order, whatever order the engine meets
// them in (a scope's chats are read through the index on talker).
constexpr const char* kTallyFunction = "search_hit_tally";

// Engine steps between two looks at the progress: some hundreds of rows.
constexpr int kProgressInstructions = 20000;

// The rows a search reads: all of message_all, or when the search index
// can narrow it, only the candidate rows (ascending by rowid, the order in
// which the full scan meets them, so that rows with equal sort keys come out
// alike), each found by its rowid. Either way the condition decides.
struct Source {
  std::optional<std::vector<std::int64_t>> candidates;

  std::string from() const {
    return candidates ? "rowid_list(?1) CROSS JOIN message_all ON message_all.rowid = candidate_rowid"
                      : "message_all";
  }
  // Binds the candidate list (when there is one); returns the first index left for the condition.
  Result<int, AppError> bind(Statement& st) const {
    if (!candidates) return 1;
    MORVANE_TRY(bind_rowid_list(st, 1, *candidates));
    return 2;
  }
};

// The condition of a search and its values. The chats of a scope come
// first and apart (`chats`), so that a statement can keep them outside the
// expression that counts the rows, where the engine finds their rows by the
// store's index on talker; then the keyword, the rest of the scope and the
// time bounds (`rest`), the hidden chats' rows left out first. The values
// follow in the same order.
struct Condition {
  std::string chats;
  std::string rest;
  std::vector<std::string> texts;  // the chats, the keyword's patterns, the rest of the scope's values
  std::optional<std::int64_t> start, end;

  // The rest, or a condition every row meets.
  std::string rest_or_true() const { return rest.empty() ? "1" : rest; }
  // The whole condition.
  std::string sql() const { return chats.empty() ? rest_or_true() : rest.empty() ? chats : chats + " AND " + rest; }
};

Condition condition_of(const CompiledKeyword* keyword, const MessageScope& scope, std::optional<std::int64_t> start,
                       std::optional<std::int64_t> end, const std::vector<std::string>& hidden) {
  Condition c{.chats = {}, .rest = {}, .texts = {}, .start = start, .end = end};
  auto add = [&c](const std::string& sql) {
    if (!c.rest.empty()) c.rest += " AND ";
    c.rest += sql;
  };
  const ScopeCondition chats = scope_condition({.talkers = scope.talkers});
  c.chats = chats.sql;
  c.texts = chats.params;
  // The same condition as the search index's, which holds no row of these chats.
  if (const ScopeCondition left_out = hidden_chats_condition(hidden); !left_out.sql.empty()) {
    add(left_out.sql);
    c.texts.insert(c.texts.end(), left_out.params.begin(), left_out.params.end());
  }
  if (keyword) {
    add(keyword->sql);
    c.texts.insert(c.texts.end(), keyword->params.begin(), keyword->params.end());
  }
  MessageScope others = scope;
  others.talkers.clear();
  const ScopeCondition scoped = scope_condition(others);
  if (!scoped.sql.empty()) {
    add(scoped.sql);
    c.texts.insert(c.texts.end(), scoped.params.begin(), scoped.params.end());
  }
  if (start) add("create_time >= ?");
  if (end) add("create_time <= ?");
  return c;
}

// Binds the condition's values from index `first`; returns the next free index.
Result<int, AppError> bind_condition(Statement& st, int first, const Condition& condition) {
  int index = first;
  for (const std::string& text : condition.texts) {
    MORVANE_TRY(st.bind_text(index++, text));
  }
  if (condition.start) {
    MORVANE_TRY(st.bind_int64(index++, *condition.start));
  }
  if (condition.end) {
    MORVANE_TRY(st.bind_int64(index++, *condition.end));
  }
  return index;
}

// The number of matching messages by a statement of its own.
Result<std::int64_t, AppError> count_matches(const Connection& conn, const Source& source,
                                             const Condition& condition) {
  MORVANE_ASSIGN_OR_RETURN(auto st,
                           prepare(conn, "SELECT COUNT(*) FROM " + source.from() + " WHERE " + condition.sql()));
  MORVANE_ASSIGN_OR_RETURN(auto first, source.bind(st));
  MORVANE_TRY(bind_condition(st, first, condition));
  if (st.step() != Step::Row) return err(st.error());
  return column::count(st, 0);
}

// The rows past `after` or within one of `ranges` (ascending, below
// `after`) that pass the condition, with their order keys, in rowid order;
// nothing when they cannot be read or a key is not an integer. Each range is
// read by a statement of its own, so that each is a range of the rowid (and
// never the rows of a chat through the index on talker, however many).
std::optional<std::vector<SortKey>> tail_matches(const Connection& conn, std::int64_t after,
                                                 const std::vector<RowidRange>& ranges, const Condition& condition) {
  auto st = prepare(conn, "SELECT rowid, create_time, local_id FROM message_all NOT INDEXED "
                          "WHERE rowid > ?1 AND rowid <= ?2 AND " + condition.sql() + " ORDER BY rowid");
  if (!st) return std::nullopt;
  std::vector<RowidRange> all = ranges;
  all.push_back({after, INT64_MAX});
  std::vector<SortKey> out;
  for (const RowidRange& r : all) {
    st->reset();
    if (!st->bind_int64(1, r.after) || !st->bind_int64(2, r.last) || !bind_condition(*st, 3, condition)) {
      return std::nullopt;
    }
    for (;;) {
      const Step step = st->step();
      if (step == Step::Done) break;
      if (step != Step::Row) return std::nullopt;
      if (column::stored(*st, 1).cls != StoredClass::Integer || column::stored(*st, 2).cls != StoredClass::Integer) {
        return std::nullopt;
      }
      out.push_back(SortKey{column::int64(*st, 0), column::int64(*st, 1), column::int64(*st, 2)});
    }
  }
  return out;
}

}  // namespace

Result<SearchPage, AppError> search_message_rows(McpContext& ctx, std::string_view keyword, const MessageScope& scope,
                                                 std::uint32_t page, std::uint32_t per_page,
                                                 std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                                 ProgressReporter* progress) {
  SearchPage out;
  out.page = page;
  out.per_page = per_page;
  if (keyword.empty() && scope.empty()) return out;

  std::int64_t tally = 0;  // declared before the connection, which may call into it until it closes
  if (progress) progress->report(0);
  // Chats are named from the directory, which startup may have failed to load.
  MORVANE_TRY(load_directory(ctx));
  MORVANE_ASSIGN_OR_RETURN(auto conn, open(ctx.message_all_path, OpenMode::MessageStore));
  MORVANE_TRY(add_scope_functions(conn, ctx));
  // The page statement reads and sorts every matching row before it gives
  // the first, so its signs of life come from inside the engine.
  std::uint64_t ticks = 0;
  std::optional<ProgressHandler> heartbeat;
  if (progress && progress->active()) {
    heartbeat.emplace(conn, kProgressInstructions,
                      [&ticks, progress] { progress->report(static_cast<double>(++ticks)); });
  }

  // Sessions are named from the directory while the rows are read.
  const ContactDirectory& directory = ctx.directory;
  // A keyword without a usable term finds nothing, scope or not; without a
  // keyword the scope alone decides.
  const std::optional<CompiledKeyword> compiled =
      keyword.empty() ? std::nullopt : compile_keyword(keyword);
  if (!keyword.empty() && !compiled) return out;
  const Condition condition = condition_of(compiled ? &*compiled : nullptr, scope, start, end, ctx.hidden_chats);

  const std::int64_t offset = static_cast<std::int64_t>(per_page) * (static_cast<std::int64_t>(page) - 1);
  MORVANE_TRY(add_row_counter(conn, kTallyFunction, tally));

  // The index, when it can narrow this keyword, gives the candidate rows, or
  // when it knows the matching rows exactly, the rows of the page and the
  // total; any failure on that way leaves the full scan. What the index gives
  // and the rows it leads to are read in one transaction, so they are of one
  // moment.
  Source source;
  bool exact = false;  // the index gave the page's rows and the total
  std::int64_t exact_total = 0;
  std::optional<ReadTransaction> snapshot;
  // A commit that lands while the search starts leaves its transaction on a
  // moment the index has not caught up with: a second transaction, begun
  // once it has, is answered instead.
  const bool indexed = ctx.search_index && ctx.search_index->ready() && register_rowid_list(conn);
  const std::optional<KeywordNode> tree = indexed && compiled ? parse_keyword(keyword) : std::nullopt;
  const IndexScope asked = index_scope_of(scope);
  for (int attempt = 0; attempt < 2 && indexed && (tree || !scope.empty()); ++attempt) {
    snapshot.emplace(conn);
    bool moved = false;
    if (!snapshot->open()) {
      // the whole table is read
    } else {
      PageRequest request{start, end, offset, per_page,
                          [&](std::int64_t after, const std::vector<RowidRange>& ranges) {
                            return tail_matches(conn, after, ranges, condition);
                          }};
      if (auto answer = ctx.search_index->answer(tree ? &*tree : nullptr, asked, conn, request, &moved)) {
        source.candidates = std::move(answer->rowids);
        exact = answer->total.has_value();
        exact_total = answer->total.value_or(0);
      }
    }
    if (source.candidates) break;
    snapshot.reset();
    if (!moved) break;
  }

  auto page_statement = [&] {
    return prepare(conn, "SELECT talker, local_id, create_time, local_type, message_content FROM " + source.from() +
                              " WHERE " + (condition.chats.empty() ? "" : condition.chats + " AND ") + "CASE WHEN " +
                              condition.rest_or_true() + " THEN " + kTallyFunction + "() ELSE 0 END "
                              "ORDER BY +create_time DESC, +local_id DESC, +message_all.rowid LIMIT ? OFFSET ?");
  };
  auto leave_index = [&] {
    source.candidates.reset();
    exact = false;
    snapshot.reset();
  };
  for (;;) {
    auto st = page_statement();
    if (!st && source.candidates) {
      leave_index();
      st = page_statement();
    }
    MORVANE_TRY(st);
    MORVANE_ASSIGN_OR_RETURN(auto first, source.bind(*st));
    MORVANE_ASSIGN_OR_RETURN(auto next, bind_condition(*st, first, condition));
    // The rows of an exact page are the page.
    MORVANE_TRY(st->bind_int64(next, per_page));
    MORVANE_TRY(st->bind_int64(next + 1, exact ? 0 : offset));

    tally = 0;
    out.hits.clear();
    for (;;) {
      const Step step = st->step();
      if (step == Step::Done) break;
      if (step == Step::Error) return err(st->error());
      auto hit = read_search_hit(*st, directory);
      if (hit) out.hits.push_back(std::move(hit).value());
    }
    if (exact) {
      // Every row of an exact page matches; one that does not means the
      // index is wrong about this moment, and the scan answers instead.
      if (tally != static_cast<std::int64_t>(source.candidates->size())) {
        leave_index();
        continue;
      }
      out.total = exact_total;
      break;
    }
    // A page past the end still has its total in the tally. Only when the
    // sort never ran (there was nothing to read for) is the tally short, and
    // the count statement gives the total.
    if (st->has_sorted()) {
      out.total = tally;
    } else {
      MORVANE_ASSIGN_OR_RETURN(out.total, count_matches(conn, source, condition));
    }
    break;
  }
  if (compiled) out.terms = keyword_terms(keyword);
  return out;
}

}  // namespace morvane
