// The built server as a child process held open for a conversation: a request
// line written, its reply line read, as often as a test needs, with time in
// between for the test to change the store. For a whole input at once, use
// run_process (server_process.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/server_process.h"

namespace morvane::testsupport {

class ServerSession {
 public:
  // Starts the built server with `args`; a failure to start shows in finish().
  explicit ServerSession(const std::vector<std::string>& args);
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // Writes `line` and "\n", and returns the next reply line without its "\n";
  // "" when the server ends its output or no line comes within `timeout`.
  std::string request(std::string_view line, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Writes `line` and "\n" without waiting for anything; false when it could not be written.
  bool send(std::string_view line);
  // The next line of output without its "\n"; "" when the server ends its
  // output or no line comes within `timeout`.
  std::string next_line(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Closes the server's input and waits for it to end: its exit code, its
  // standard error, and any output not yet read.
  ProcessOutput finish();

 private:
  // Reads what is ready on standard output and standard error, waiting up to `wait`.
  void pump(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int to_server_ = -1;
  int from_out_ = -1;
  int from_err_ = -1;
  std::string out_;
  std::string err_;
  bool finished_ = false;
  ProcessOutput result_;
};

}  // namespace morvane::testsupport
