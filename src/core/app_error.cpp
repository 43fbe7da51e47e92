#include "core/app_error.h"

#include <sqlite3.h>

namespace morvane {

ErrorKind kind_of_engine_code(int code) {
  switch (code & 0xff) {
    case SQLITE_OK: return ErrorKind::Other;
    case SQLITE_ERROR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB: return ErrorKind::NotThere;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ErrorKind::Busy;
    case SQLITE_INTERRUPT: return ErrorKind::Interrupted;
    default: return ErrorKind::StoreFailing;
  }
}

bool is_store_failure(const AppError& e) {
  return e.kind == ErrorKind::Busy || e.kind == ErrorKind::Interrupted || e.kind == ErrorKind::StoreFailing;
}

}  // namespace morvane
