#include "db/sql_rules.h"

#include <cmath>

namespace morvane {

SqlValue value_of(const Statement& st, int col) {
  const column::StoredValue raw = column::stored(st, col);
  SqlValue v;
  v.kind = raw.cls;
  if (raw.cls == StoredClass::Integer) v.integer = column::int64(st, col);
  else if (raw.cls == StoredClass::Real) v.real = column::real(st, col);
  else v.bytes = std::string(raw.bytes);
  return v;
}

namespace {

// Integer against real, exactly (no rounding of the integer to a double).
// A NaN is below every number, as the engine takes it for NULL.
int compare_integer_real(std::int64_t i, double r) {
  if (std::isnan(r)) return 1;
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  const auto y = static_cast<std::int64_t>(r);
  if (i != y) return i < y ? -1 : 1;
  const auto s = static_cast<double>(i);
  return s < r ? -1 : (s > r ? 1 : 0);
}

int rank(StoredClass c) {
  switch (c) {
    case StoredClass::Null: return 0;
    case StoredClass::Integer:
    case StoredClass::Real: return 1;
    case StoredClass::Text: return 2;
    case StoredClass::Blob: return 3;
  }
  return 0;
}

}  // namespace

int compare_values(const SqlValue& a, const SqlValue& b) {
  const int ra = rank(a.kind);
  const int rb = rank(b.kind);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0: return 0;
    case 1:
      if (a.kind == StoredClass::Integer && b.kind == StoredClass::Integer) {
        return a.integer < b.integer ? -1 : (a.integer > b.integer ? 1 : 0);
      }
      if (a.kind == StoredClass::Real && b.kind == StoredClass::Real) {
        if (std::isnan(a.real) || std::isnan(b.real)) return std::isnan(b.real) - std::isnan(a.real);
        return a.real < b.real ? -1 : (a.real > b.real ? 1 : 0);
      }
      if (a.kind == StoredClass::Integer) return compare_integer_real(a.integer, b.real);
      return -compare_integer_real(b.integer, a.real);
    default: return a.bytes.compare(b.bytes) < 0 ? -1 : (a.bytes == b.bytes ? 0 : 1);
  }
}

}  // namespace morvane
