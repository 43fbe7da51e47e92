// The table-valued function rowid_list(?): a vector of rowids handed to a
// statement as one bound value, so that a statement visits only those rows
// of a table, each by its rowid.
#pragma once

#include <cstdint>
#include <vector>

#include "core/app_error.h"
#include "core/result.h"
#include "core/sqlite_connection.h"

namespace morvane {

// Makes rowid_list(?) available on `conn`: one column, candidate_rowid,
// listing a vector bound with bind_rowid_list in its order. Used as the outer
// side of a CROSS JOIN. Fails with the engine's error.
[[nodiscard]] Status<AppError> register_rowid_list(const Connection& conn);

// Binds `rowids` as the argument of rowid_list(?) at parameter `index` of
// `st`; the vector must outlive every step of the statement.
[[nodiscard]] Status<AppError> bind_rowid_list(Statement& st, int index, const std::vector<std::int64_t>& rowids);

}  // namespace morvane
