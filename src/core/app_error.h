// AppError: the error value of fallible calls from the engine up to the
// reply. It carries a kind that callers branch on (the store failing,
// something not there, a bad value, ...), the text the user sees, and how
// that text is shown: an engine error behind "数据处理错误: ", a complete
// message as it is. How it is shown never decides the kind, nor the kind how
// it is shown.
#pragma once

#include <string>

namespace morvane {

// What went wrong, as far as callers act on it: code that reads a missing
// source as empty goes on past NotThere and stops at a store failure
// (is_store_failure); the builder of the search index reads the pages again
// when the store changed while it read them (Busy without an engine code).
enum class ErrorKind {
  Other,         // nothing callers tell apart: an error of our own, such as a file that cannot be written
  NotThere,      // what was asked for is not there, or fails on its own values: a missing file, table or
                 // column, a file that is not a database, a statement the engine refuses (SQLITE_CANTOPEN,
                 // SQLITE_NOTADB, SQLITE_ERROR)
  BadValue,      // a value that cannot be used: an argument or a setting as given, or a stored value that a
                 // conversion rule refuses
  Busy,          // the store is locked by another program (SQLITE_BUSY, SQLITE_LOCKED), or changed while it was read
  Interrupted,   // the call was asked to stop (SQLITE_INTERRUPT)
  StoreFailing,  // the engine could not read the store as it is: damaged, unreadable, full, out of memory, or
                 // any other failure of the engine
};

// The kind of a failed engine call, from its result code (extended or
// primary); Other for 0.
ErrorKind kind_of_engine_code(int code);

struct AppError {
  // How text() shows the detail.
  enum class Shown {
    Database,  // behind "数据处理错误: ": the engine's text, or a value it gave
    Message,   // as it is: a complete message, behind the failure prefix of the tool that read it
    Reply,     // as it is, the whole text of a tool's failure: no prefix goes before it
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
  // The whole text of a tool's failure, which says itself what failed (an
  // export file that cannot be written, a cancelled call).
  static AppError reply(std::string text, ErrorKind kind = ErrorKind::Other) {
    return {Shown::Reply, kind, std::move(text), 0};
  }

  // The text a user sees.
  std::string text() const { return shown == Shown::Database ? "数据处理错误: " + detail : detail; }
};

// Whether the store failed under the call: it was locked, interrupted or
// could not be read as it is (kinds Busy, Interrupted, StoreFailing). Code
// that reads a missing table or file as empty still fails with such an error.
bool is_store_failure(const AppError& e);

}  // namespace morvane
