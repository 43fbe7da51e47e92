// Runs a program as a child process over pipes: feeds its standard input,
// closes it, and collects standard output, standard error and the exit code
// without deadlocking on full pipes (fork and poll on POSIX systems,
// CreateProcessW and threads on Windows). Knows nothing of data roots or histories.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::testsupport {

struct ProcessOutput {
  int exit_code = -1;  // the exit status, or minus the signal that ended the process; -1 when it did not start
  std::string out;
  std::string err;
};

// Runs `exe` with `args` (UTF-8, without the program path), writes `input`
// to its standard input and then closes it.
ProcessOutput run_process(const std::filesystem::path& exe, const std::vector<std::string>& args,
                          std::string_view input = {});

// The built server (MORVANE_SERVER_PATH).
std::filesystem::path server_path();

// run_process on the built server.
ProcessOutput run_server(const std::vector<std::string>& args, std::string_view input = {});

}  // namespace morvane::testsupport
