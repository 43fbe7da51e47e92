#include "core/row_counter.h"

#include <sqlite3.h>

namespace morvane {
namespace {

void count_row(sqlite3_context* call, int /*argc*/, sqlite3_value** /*argv*/) {
  ++*static_cast<std::int64_t*>(sqlite3_user_data(call));
  sqlite3_result_int(call, 1);
}

}  // namespace

Status<AppError> add_row_counter(const Connection& conn, const char* name, std::int64_t& counter) {
  const int rc = sqlite3_create_function_v2(conn.get(), name, 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, &counter, count_row,
                                            nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return err(engine_error(conn.get(), rc));
  return Unit{};
}

}  // namespace morvane
