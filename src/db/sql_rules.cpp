/*
 * Works out in C++ the orderings, extremes and prefixes that a row-by-row pass needs. A column is
 * copied into an SqlValue, compare_values ranks it by storage class before looking at its
 * contents, and Extreme keeps a running winner through that same comparison. Evaluator takes the
 * other route and hands one column of the current row to a kept SQL statement.
 */
#include "db/sql_rules.h"

#include <algorithm>
#include <cmath>
#include <utility>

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
  // The two range checks must precede the cast, since converting a double outside the int64 range
  // is undefined; 2^63 itself is already too large.
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  const auto y = static_cast<std::int64_t>(r);
  if (i != y) return i < y ? -1 : 1;
  // The whole parts agree, so only a fraction can decide: 5 against 5.5 gives y = 5, then 5.0 <
  // 5.5 returns -1. From 2^53 upwards a double has no fraction, so rounding i here cannot mislead.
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

void Extreme::add_integer(std::int64_t v) {
  if (!best_) {
    best_ = SqlValue{StoredClass::Integer, v, 0, {}};
  } else if (best_->kind == StoredClass::Integer) {
    // The strict comparison leaves an equal earlier value in place.
    if (largest_ ? v > best_->integer : v < best_->integer) best_->integer = v;
  } else {
    add(SqlValue{StoredClass::Integer, v, 0, {}});
  }
}

void Extreme::add(SqlValue v) {
  if (v.kind == StoredClass::Null) return;
  if (!best_) {
    best_ = std::move(v);
    return;
  }
  const int c = compare_values(v, *best_);
  if (largest_ ? c > 0 : c < 0) best_ = std::move(v);
}

std::int64_t Extreme::integer_or_zero() const {
  return best_ && best_->kind == StoredClass::Integer ? best_->integer : 0;
}

std::optional<std::string_view> substr_before(std::string_view x, std::string_view needle, bool blob) {
  const std::size_t at = x.find(needle);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::size_t chars = 1;  // the first byte, whatever it is
  for (std::size_t i = 1; i < at; ++i) {
    if ((static_cast<unsigned char>(x[i]) & 0xC0) != 0x80) ++chars;
  }
  // For "é:\n" the needle is at byte 2 and chars is 1, because the second byte of é is a
  // continuation byte. A blob therefore yields one byte, while text yields both bytes of é.
  if (blob) return x.substr(0, std::min(chars, x.size()));
  std::size_t end = 0;
  for (std::size_t n = 0; n < chars && end < x.size() && x[end] != '\0'; ++n) {
    if (static_cast<unsigned char>(x[end++]) >= 0xC0) {
      while (end < x.size() && (static_cast<unsigned char>(x[end]) & 0xC0) == 0x80) ++end;
    }
  }
  return x.substr(0, end);
}

Result<const Statement*, AppError> Evaluator::run(const Statement& row, int col) {
  if (!st_) {
    MORVANE_ASSIGN_OR_RETURN(auto st, prepare(conn_, sql_));
    st_ = std::move(st);
  }
  // SQLite refuses to bind a statement that is still on a row, so the reset comes first. It also
  // ends the row returned by the previous run, whose columns must be read before this call.
  st_->reset();
  MORVANE_TRY(st_->bind_column(1, row, col));
  if (st_->step() != Step::Row) return err(st_->error());
  return &*st_;
}

}  // namespace morvane
