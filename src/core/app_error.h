// AppError: the error value of fallible calls from the database up to the
// tools. It carries a kind that callers branch on (busy, corrupt, not found,
// ...), the text the user sees, and how that text is shown: an engine error
// behind "数据处理错误: ", a complete message as it is. How it is shown never
// decides the kind, nor the kind how it is shown.
#pragma once

#include <string>

namespace morvane {

// What went wrong, for callers that act on it.
enum class ErrorKind {
  Other,        // nothing more specific: an SQL error such as a missing table or column, or a value out of range
  Busy,         // the store is locked by another program (SQLITE_BUSY, SQLITE_LOCKED)
  Corrupt,      // the file is damaged or not a database (SQLITE_CORRUPT, SQLITE_NOTADB)
  NotFound,     // a file or entry that is not there
  BadArgument,  // a value given by the caller that cannot be used
  BadValue,     // a stored value that a conversion rule refuses
  IO,           // the file cannot be opened, read or written (SQLITE_CANTOPEN, SQLITE_IOERR, SQLITE_FULL, ...)
  NoMemory,     // SQLITE_NOMEM
  Interrupted,  // the call was asked to stop (SQLITE_INTERRUPT)
};

// The kind of a failed engine call, from its result code (extended or
// primary); Other for 0 and for codes that say nothing more specific.
ErrorKind kind_of_engine_code(int code);

struct AppError {
  // How text() shows the detail.
  enum class Shown {
    Database,  // behind "数据处理错误: ": the engine's text, or a value it gave
    Message,   // as it is: a complete message
  };
  Shown shown = Shown::Message;
  ErrorKind kind = ErrorKind::Other;
  std::string detail;
  // The engine's result code when a failed engine call is the cause (an
  // extended code, whose low byte is the primary one); 0 for other errors.
  int code = 0;

  // An engine error (kind from `code`; 0 for none) shown behind the database prefix.
  static AppError database(std::string detail, int code = 0) {
    return {Shown::Database, kind_of_engine_code(code), std::move(detail), code};
  }
  // An error of our own shown behind the database prefix.
  static AppError database(std::string detail, ErrorKind kind) {
    return {Shown::Database, kind, std::move(detail), 0};
  }
  // A complete message, caused by a failed engine call when `code` is not 0 (kind from `code`).
  static AppError message(std::string text, int code = 0) {
    return {Shown::Message, kind_of_engine_code(code), std::move(text), code};
  }
  // A complete message of our own.
  static AppError message(std::string text, ErrorKind kind) { return {Shown::Message, kind, std::move(text), 0}; }

  // The text a user sees.
  std::string text() const { return shown == Shown::Database ? "数据处理错误: " + detail : detail; }
};

}  // namespace morvane
