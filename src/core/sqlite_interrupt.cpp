#include "core/sqlite_interrupt.h"

#include <sqlite3.h>

#include <utility>

namespace morvane {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// Steps of the virtual machine between two looks at the interrupt flag.
constexpr int kInterruptCheckEvery = 4096;
// Milliseconds between two tries of a locked database inside an InterruptScope.
constexpr int kBusyStepMs = 5;

// The flag of this thread's innermost InterruptScope.
thread_local const std::atomic<bool>* t_interrupt = nullptr;

int check_interrupt(void*) { return interrupt_requested() ? 1 : 0; }

// The busy timeout, waited in short steps that end early when the call is
// asked to stop.
int wait_unless_interrupted(void*, int tries) {
  if (interrupt_requested() || tries >= kBusyTimeoutMs / kBusyStepMs) return 0;
  sqlite3_sleep(kBusyStepMs);
  return 1;
}

}  // namespace

void watch_interrupt(sqlite3* db) {
  if (!db || !t_interrupt) return;
  sqlite3_progress_handler(db, kInterruptCheckEvery, &check_interrupt, nullptr);
  sqlite3_busy_handler(db, &wait_unless_interrupted, nullptr);
}

int set_busy_timeout(sqlite3* db) {
  const int rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  watch_interrupt(db);
  return rc;
}

InterruptScope::InterruptScope(const std::atomic<bool>& flag) : outer_(t_interrupt) { t_interrupt = &flag; }

InterruptScope::~InterruptScope() { t_interrupt = outer_; }

bool interrupt_requested() { return t_interrupt && t_interrupt->load(std::memory_order_relaxed); }

ProgressHandler::ProgressHandler(const Connection& conn, int instructions, std::function<void()> tick)
    : db_(conn.get()), tick_(std::move(tick)) {
  if (db_ && tick_) sqlite3_progress_handler(db_, instructions, &ProgressHandler::call, this);
}

ProgressHandler::~ProgressHandler() {
  if (db_ && tick_) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    watch_interrupt(db_);
  }
}

int ProgressHandler::call(void* self) {
  // Nothing may unwind through the engine's frames.
  try {
    static_cast<ProgressHandler*>(self)->tick_();
  } catch (...) {
  }
  return check_interrupt(nullptr);
}

}  // namespace morvane
