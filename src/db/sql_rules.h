// The engine's own rules, for the statistics that count rows in one pass
// instead of running grouped statements: the order of stored values.
#pragma once

#include <cstdint>
#include <string>

#include "core/message_body.h"
#include "core/sqlite_columns.h"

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

}  // namespace morvane
