// Runs a program as a child process over pipes: feeds its standard input,
// closes it, and collects standard output, standard error and the exit code
// without deadlocking on full pipes. Knows nothing of data roots or histories.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::testsupport {

struct ProcessOutput {
  int exit_code = -1;  // the exit status, or minus the signal that ended the process
  std::string out;
  std::string err;
};

// Runs `exe` with `args` (without the program path), writes `input` to its
// standard input and then closes it.
ProcessOutput run_process(const std::filesystem::path& exe, const std::vector<std::string>& args,
                          std::string_view input = {});

// The built server (MORVANE_SERVER_PATH).
std::filesystem::path server_path();

// Points the user cache directory of the processes started from now on
// (where the server keeps its search index) at `dir`.
void use_cache_dir(const std::filesystem::path& dir);

// run_process on the built server, with a cache directory of this test run.
ProcessOutput run_server(const std::vector<std::string>& args, std::string_view input = {});

}  // namespace morvane::testsupport
