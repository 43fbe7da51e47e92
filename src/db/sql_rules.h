// The engine's own rules where the statistics count rows in one pass rather
// than in grouped statements: the order of stored values, the order of groups
// of equal count, MIN and MAX over mixed storage classes, substr/instr on
// text and blobs, and the engine itself for values whose conversion is not
// reproduced here. Each rule gives what the engine gives for the same input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/message_body.h"
#include "core/app_error.h"
#include "core/result.h"
#include "core/sqlite_columns.h"
#include "core/sqlite_connection.h"

namespace morvane {

// One stored value, for code that must group or order values the way the
// engine does.
struct SqlValue {
  StoredClass kind = StoredClass::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // the text or blob
};

// Column `col` of the current row of `st`, whole.
SqlValue value_of(const Statement& st, int col);

// The engine's order of values under the binary collation: NULL first, then
// integers and reals by exact numeric value (a NaN below every number), then
// text, then blobs, each by bytes. Negative, zero or positive, like memcmp.
int compare_values(const SqlValue& a, const SqlValue& b);

// The first `limit` of `groups` by count, largest first, where `groups`
// holds (key, count) pairs in the engine's order of their keys. This is what
// "GROUP BY k ORDER BY COUNT(*) DESC LIMIT n" returns: the engine's sort puts
// groups of equal count in the reverse of the order in which the grouping
// gave them, so of equal counts the largest key comes first.
template <class Group>
std::vector<Group> top_by_count(std::vector<Group> groups, std::size_t limit) {
  std::reverse(groups.begin(), groups.end());
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.second > b.second; });
  if (groups.size() > limit) groups.resize(limit);
  return groups;
}

// MIN or MAX of a column as the engine takes them: NULL is skipped, values of
// different storage classes compare as compare_values orders them, and of
// equal values the first one stays.
class Extreme {
 public:
  explicit Extreme(bool largest) : largest_(largest) {}

  // An INTEGER value, without building a SqlValue while every value so far
  // has been an integer.
  void add_integer(std::int64_t v);
  void add(SqlValue v);
  // The value chosen so far; nothing while only NULL was added.
  const std::optional<SqlValue>& best() const { return best_; }
  // The chosen value read as an integer: 0 when there is none or it is not an INTEGER.
  std::int64_t integer_or_zero() const;

 private:
  bool largest_;
  std::optional<SqlValue> best_;
};

// substr(x, 1, instr(x, needle) - 1) as the engine computes it for a TEXT
// value (`blob` false) or a BLOB value (`blob` true), where instr gives more
// than 1; nothing where it gives 0 or 1. instr counts characters as the
// engine does for text (a byte that is not a UTF-8 continuation byte starts
// one, and so does the first byte); substr then takes that many characters
// of text, stopping at a NUL, but that many bytes of a blob.
std::optional<std::string_view> substr_before(std::string_view x, std::string_view needle, bool blob);

// One SQL expression of one parameter (?1), evaluated by the engine for the
// rare values whose conversion the code does not reproduce itself (times or
// kinds stored as text, reals or blobs): the engine's own conversions decide.
// The statement is prepared on first use and kept for the next.
class Evaluator {
 public:
  Evaluator(const Connection& conn, const char* sql) : conn_(conn), sql_(sql) {}

  // The statement standing on its one row, with ?1 bound to column `col` of
  // the current row of `row`. Fails with the engine's error.
  [[nodiscard]] Result<const Statement*, AppError> run(const Statement& row, int col);

 private:
  const Connection& conn_;
  const char* sql_;
  std::optional<Statement> st_;
};

}  // namespace morvane
