#include "db/search.h"

#include <utility>

#include "core/database.h"
#include "db/records.h"
#include "db/keyword_expression.h"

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
constexpr const char* kTallyFunction = "search_hit_tally";

// Binds the keyword patterns, then the bounds, from index 1; returns the next free index.
Result<int, AppError> bind_condition(Statement& st, const CompiledKeyword& keyword, std::optional<std::int64_t> start,
                                     std::optional<std::int64_t> end) {
  int index = 1;
  for (const std::string& pattern : keyword.params) {
    if (auto b = st.bind_text(index++, pattern); !b) return err(b.error());
  }
  if (start) {
    if (auto b = st.bind_int64(index++, *start); !b) return err(b.error());
  }
  if (end) {
    if (auto b = st.bind_int64(index++, *end); !b) return err(b.error());
  }
  return index;
}

// The number of matching messages by a statement of its own; 0 when it fails.
std::int64_t count_matches(const Connection& conn, const std::string& condition, const CompiledKeyword& keyword,
                           std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
  auto st = prepare(conn, "SELECT COUNT(*) FROM message_all WHERE " + condition);
  if (!st || !bind_condition(*st, keyword, start, end) || st->step() != Step::Row) return 0;
  return column::count(*st, 0);
}

}  // namespace

Result<SearchPage, AppError> search_message_rows(McpContext& ctx, std::string_view keyword, std::uint32_t page,
                                                 std::uint32_t per_page, std::optional<std::int64_t> start,
                                                 std::optional<std::int64_t> end) {
  SearchPage out;
  out.page = page;
  out.per_page = per_page;
  if (keyword.empty()) return out;

  std::int64_t tally = 0;  // declared before the connection, which may call into it until it closes
  auto conn = open_message_store(ctx.message_all_path);
  if (!conn) return err(conn.error());

  // Sessions are named from the directory while the rows are read.
  const auto directory = ctx.directory.read();
  const std::optional<CompiledKeyword> compiled = compile_keyword(keyword);
  if (!compiled) return out;

  std::string condition = compiled->sql;
  if (start) condition += " AND create_time >= ?";
  if (end) condition += " AND create_time <= ?";

  if (auto r = add_row_counter(*conn, kTallyFunction, tally); !r) return err(r.error());
  auto st = prepare(*conn, "SELECT talker, local_id, create_time, local_type, message_content FROM message_all "
                           "WHERE CASE WHEN " + condition + " THEN " + kTallyFunction + "() ELSE 0 END "
                           "ORDER BY +create_time DESC, +local_id DESC LIMIT ? OFFSET ?");
  if (!st) return err(st.error());
  auto next = bind_condition(*st, *compiled, start, end);
  if (!next) return err(next.error());
  const std::int64_t offset = static_cast<std::int64_t>(per_page) * (static_cast<std::int64_t>(page) - 1);
  if (auto b = st->bind_int64(*next, per_page); !b) return err(b.error());
  if (auto b = st->bind_int64(*next + 1, offset); !b) return err(b.error());

  while (st->step() == Step::Row) {
    auto hit = read_search_hit(*st, *directory);
    if (hit) out.hits.push_back(std::move(hit).value());
  }
  // A page past the end still has its total in the tally. Only when the
  // sort never ran (the reading failed before it, or there was nothing to
  // read for) is the tally short, and the count statement gives the total.
  out.total = st->has_sorted() ? tally : count_matches(*conn, condition, *compiled, start, end);
  out.terms = keyword_terms(keyword);
  return out;
}

}  // namespace morvane
