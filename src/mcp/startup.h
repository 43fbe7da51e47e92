// The process entry: command line, usage and version texts, config.json,
// the data root and its directories, the context, the ready line, and then
// the request loop. Every startup failure prints one line and returns 1.
#pragma once

namespace morvane {

// Runs the whole server; returns the process exit code.
int run_server(int argc, char** argv);

}  // namespace morvane
