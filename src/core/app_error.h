// AppError: the error value of database code and the tools built on it.
// A database error carries the engine's own text and is shown behind
// "数据处理错误: "; a message error is a complete text shown as it is.
#pragma once

#include <string>

namespace morvane {

struct AppError {
  enum class Kind { Database, Message };
  Kind kind = Kind::Message;
  std::string detail;
  // The engine's result code when a failed engine call is the cause (an
  // extended code, whose low byte is the primary one); 0 for other errors.
  int code = 0;

  static AppError database(std::string detail, int code = 0) { return {Kind::Database, std::move(detail), code}; }
  static AppError message(std::string text, int code = 0) { return {Kind::Message, std::move(text), code}; }

  // The text a user sees.
  std::string text() const {
    return kind == Kind::Database ? "数据处理错误: " + detail : detail;
  }
};

}  // namespace morvane
