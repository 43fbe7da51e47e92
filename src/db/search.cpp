#include "db/search.h"

#include <utility>

#include "core/database.h"
#include "db/records.h"
#include "db/sns_keyword.h"

namespace morvane {
namespace {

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

}  // namespace

Result<SearchPage, AppError> search_message_rows(McpContext& ctx, std::string_view keyword, std::uint32_t page,
                                                 std::uint32_t per_page, std::optional<std::int64_t> start,
                                                 std::optional<std::int64_t> end) {
  SearchPage out;
  out.page = page;
  out.per_page = per_page;
  if (keyword.empty()) return out;

  auto conn = open_message_store(ctx.message_all_path);
  if (!conn) return err(conn.error());

  // Sessions are named from the directory while the rows are read.
  const auto directory = ctx.directory.read();
  const std::optional<CompiledKeyword> compiled = compile_keyword(keyword);
  if (!compiled) return out;

  std::string condition = compiled->sql;
  if (start) condition += " AND create_time >= ?";
  if (end) condition += " AND create_time <= ?";

  if (auto st = prepare(*conn, "SELECT COUNT(*) FROM message_all WHERE " + condition); st) {
    if (bind_condition(*st, *compiled, start, end) && st->step() == Step::Row) out.total = column::count(*st, 0);
  }

  auto st = prepare(*conn, "SELECT talker, local_id, create_time, local_type, message_content FROM message_all WHERE " +
                               condition + " ORDER BY create_time DESC, local_id DESC LIMIT ? OFFSET ?");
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
  out.terms = keyword_terms(keyword);
  return out;
}

}  // namespace morvane
