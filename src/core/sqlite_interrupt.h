// Stopping and watching the engine's work from inside a statement: an
// InterruptScope makes the connections of one thread stop on request, and a
// ProgressHandler gives signs of life from inside one long statement. Knows
// nothing of what the statements read.
#pragma once

#include <atomic>
#include <functional>

#include "core/sqlite_connection.h"

struct sqlite3;

namespace morvane {

// Stops the engine work of one thread on request: while a scope lives, every
// connection that its thread opens checks `flag` every few thousand steps of
// the engine's virtual machine and fails the running statement with
// SQLITE_INTERRUPT once it is set, and Statement::step() fails at once (error
// "interrupted"). Connections of other threads, and those opened outside a
// scope, never stop. Scopes nest; the innermost one counts.
class InterruptScope {
 public:
  explicit InterruptScope(const std::atomic<bool>& flag);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  const std::atomic<bool>* outer_;
};

// Whether the flag of this thread's innermost InterruptScope is set: work
// that is stopping should keep nothing it has built.
bool interrupt_requested();

// While it lives, calls `tick` after about every `instructions` steps of the
// engine's virtual machine in any statement run on `conn`: a sign of life
// from inside one long statement, whose rows may come only at its end. The
// statement goes on unless an InterruptScope stops it. Must be destroyed
// before `conn` is closed.
class ProgressHandler {
 public:
  ProgressHandler(const Connection& conn, int instructions, std::function<void()> tick);
  ~ProgressHandler();
  ProgressHandler(const ProgressHandler&) = delete;
  ProgressHandler& operator=(const ProgressHandler&) = delete;

 private:
  static int call(void* self);

  sqlite3* db_;
  std::function<void()> tick_;
};

// For the connection wrapper: sets the busy timeout of the connection
// defaults (5 seconds) on `db` and, inside an InterruptScope, lets its
// statements and its waits for a lock stop when the scope asks. Returns the
// engine's result code of setting the timeout.
int set_busy_timeout(sqlite3* db);

// For the connection wrapper: inside an InterruptScope, lets the statements
// of `db` and its waits for a lock stop when the scope asks; nothing outside one.
void watch_interrupt(sqlite3* db);

}  // namespace morvane
