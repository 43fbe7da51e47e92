/*
 * Maps an SQLite result code to the ErrorKind that callers branch on.
 */
#include "core/app_error.h"

#include <sqlite3.h>

namespace morvane {

ErrorKind kind_of_engine_code(int code) {
  // The low byte holds the primary code: SQLITE_IOERR_READ is 266, and 266 & 0xff is 10,
  // SQLITE_IOERR, so it maps to IO.
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ErrorKind::Busy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return ErrorKind::Corrupt;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_PERM:
    case SQLITE_READONLY: return ErrorKind::IO;
    case SQLITE_NOMEM: return ErrorKind::NoMemory;
    case SQLITE_INTERRUPT: return ErrorKind::Interrupted;
    case SQLITE_RANGE: return ErrorKind::BadArgument;
    case SQLITE_NOTFOUND: return ErrorKind::NotFound;
    default: return ErrorKind::Other;
  }
}

}  // namespace morvane
