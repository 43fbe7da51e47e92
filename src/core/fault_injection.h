// Fault injection in the SQLite wrapper, for tests of error paths: the Nth
// open, prepare or step on the calling thread fails with a chosen result code
// of the engine, the way SQLite's own anomaly tests fail its Nth allocation
// or I/O call. Defined only in the copy of core/sqlite_connection.cpp that test
// programs link with MORVANE_FAULT_INJECTION; the server has none of it.
#pragma once

#include <cstdint>
#include <optional>

namespace morvane::fault_injection {

// The engine calls that can be made to fail. Prepare covers the statements
// run by exec (transactions, pragmas, schema) as well.
enum class Call { Open, Prepare, Step };

struct Fault {
  Call call = Call::Step;
  std::int64_t nth = 1;  // 1-based, counted per kind from start()
  int code = 0;          // a result code of the engine, such as SQLITE_CORRUPT
};

// Calls of each kind made on the counting thread since start().
struct Tally {
  std::int64_t opens = 0;
  std::int64_t prepares = 0;
  std::int64_t steps = 0;
  bool fired = false;  // the fault was injected
};

// Starts counting the engine calls of the calling thread, and injects `fault`
// when given. Calls of other threads are neither counted nor failed.
void start(std::optional<Fault> fault);
// Stops counting and injecting; returns what was counted.
Tally stop();

}  // namespace morvane::fault_injection
