// Every call that differs between operating systems lives here: the running
// executable's directory, Unicode command-line arguments, binary-mode standard
// output (so a reply ends in "\n" alone), path text, local time, error texts.
// Everything else in the program is portable standard C++.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace morvane::platform {

// Directory of the running executable; "." when it cannot be found or has no parent.
std::filesystem::path executable_dir();

// The process arguments as UTF-8 text, without the program path.
std::vector<std::string> arguments(int argc, char** argv);

// Switches standard output to binary mode (no "\r" added before "\n").
void set_binary_stdout();

// Makes a write to a closed pipe fail with an error instead of ending the process.
void ignore_broken_pipe();

// A path in the platform's display form, as UTF-8 text.
std::string display_path(const std::filesystem::path& path);

// UTF-8 text of a path, and a path from UTF-8 text.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(const std::string& text);

// The platform separator as text ("\\" on Windows, "/" elsewhere).
const char* path_separator();

// The calendar fields of Unix second `t` in the machine's local time zone, as
// the C library's local-time conversion gives them; nothing when it fails
// (for example for times before 1970 on Windows). The only caller of that
// conversion in the program.
std::optional<std::tm> local_time(std::int64_t t);

// The system's text for an error code, in UTF-8.
std::string error_text(const std::error_code& ec);

}  // namespace morvane::platform
