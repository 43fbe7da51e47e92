/*
 * Registers a zero-argument SQL function over a captured counter; its result, 1, counts as true in
 * a condition.
 */
#include "core/row_counter.h"

#include "core/sql_function.h"

namespace morvane {

Status<AppError> add_row_counter(const Connection& conn, const char* name, std::int64_t& counter) {
  return add_sql_function(conn, name, 0, false, [&counter](SqlCall& call) {
    ++counter;
    call.result_int(1);
  });
}

}  // namespace morvane
