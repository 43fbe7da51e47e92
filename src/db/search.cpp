#include "db/search.h"

#include <utility>

#include "core/keyword_expression.h"
#include "core/row_counter.h"
#include "core/rowid_list.h"
#include "core/sqlite_columns.h"
#include "core/sqlite_connection.h"
#include "core/sqlite_interrupt.h"
#include "db/directory_loader.h"
#include "db/message_scope.h"
#include "db/records.h"
#include "index/index_query.h"
#include "index/search_index.h"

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

// The number of matching messages by a statement of its own.
Result<std::int64_t, AppError> count_matches(const Connection& conn, const Source& source,
                                             const SearchCondition& condition) {
  MORVANE_ASSIGN_OR_RETURN(auto st,
                           prepare(conn, "SELECT COUNT(*) FROM " + source.from() + " WHERE " + condition.sql()));
  MORVANE_ASSIGN_OR_RETURN(auto first, source.bind(st));
  MORVANE_TRY(bind_condition(st, first, condition));
  if (st.step() != Step::Row) return err(st.error());
  return column::count(st, 0);
}

}  // namespace

Result<SearchPage, AppError> search_message_rows(const McpContext& ctx, std::string_view keyword,
                                                 const MessageScope& scope, std::uint32_t page, std::uint32_t per_page,
                                                 std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                                 ProgressReporter* progress) {
  SearchPage out;
  out.page = page;
  out.per_page = per_page;
  if (keyword.empty() && scope.empty()) return out;

  std::int64_t tally = 0;  // declared before the connection, which may call into it until it closes
  if (progress) progress->report(0);
  // Chats are named from the directory, which startup may have failed to load.
  MORVANE_ASSIGN_OR_RETURN(const Contacts* contacts, ctx.contacts());
  MORVANE_ASSIGN_OR_RETURN(auto conn, open(ctx.message_all_path, OpenMode::MessageStore));
  MORVANE_TRY(add_scope_functions(conn, ctx, *contacts));
  // The page statement reads and sorts every matching row before it gives
  // the first, so its signs of life come from inside the engine.
  std::uint64_t ticks = 0;
  std::optional<ProgressHandler> heartbeat;
  if (progress && progress->active()) {
    heartbeat.emplace(conn, kProgressInstructions,
                      [&ticks, progress] { progress->report(static_cast<double>(++ticks)); });
  }

  // Sessions are named from the directory while the rows are read.
  const ContactDirectory& directory = contacts->directory;
  // A keyword without a usable term finds nothing, scope or not; without a
  // keyword the scope alone decides. The keyword is parsed once: its tree
  // gives the condition, the index's plan and the terms.
  const std::optional<KeywordNode> tree = keyword.empty() ? std::nullopt : parse_keyword(keyword);
  if (!keyword.empty() && !tree) return out;
  const std::optional<CompiledKeyword> compiled =
      tree ? std::optional<CompiledKeyword>(compile_keyword(*tree)) : std::nullopt;
  const SearchCondition condition =
      search_condition(compiled ? &*compiled : nullptr, scope, start, end, ctx.hidden_chats);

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
  std::optional<Transaction> snapshot;
  // A commit that lands while the search starts leaves its transaction on a
  // moment the index has not caught up with: a second transaction, begun
  // once it has, is answered instead.
  const bool indexed = ctx.search_index && ctx.search_index->ready() && register_rowid_list(conn);
  const IndexScope asked = index_scope_of(scope);
  for (int attempt = 0; attempt < 2 && indexed && (tree || !scope.empty()); ++attempt) {
    snapshot.emplace(conn);
    bool moved = false;
    if (!snapshot->open()) {
      // the whole table is read
    } else {
      const PageRequest request{
          .start = start, .end = end, .offset = offset, .count = per_page, .condition = &condition};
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
  if (tree) out.terms = keyword_terms(*tree);
  return out;
}

}  // namespace morvane
