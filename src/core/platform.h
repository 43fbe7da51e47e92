// Every call that differs between operating systems lives here: the running
// executable's directory, Unicode command-line arguments, binary-mode standard
// output (so a reply ends in "\n" alone), path text, local time, error texts,
// the user's cache directory, background thread priority and file locks.
// Everything else in the program is portable standard C++.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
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

// The calendar fields of `t` in the machine's local time zone.
std::tm local_time(std::time_t t);

// The system's text for an error code, in UTF-8.
std::string error_text(const std::error_code& ec);

// The user's cache directory: %LOCALAPPDATA% on Windows; elsewhere
// $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache. Empty when
// none of these is set.
std::filesystem::path user_cache_dir();

// Gives the calling thread a scheduling priority below normal, so that busy
// programs on the machine go first (it still gets its share).
void lower_thread_priority();

// An exclusive advisory lock on a file, held by this process until the
// object goes away.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : handle_(o.handle_) { o.handle_ = kNone; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return handle_ != kNone; }

 private:
  friend FileLock try_lock_file(const std::filesystem::path& path);
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
};

// Creates `path` when missing and locks it without waiting; the result is
// not held when another process (or another lock in this one) has it.
FileLock try_lock_file(const std::filesystem::path& path);

}  // namespace morvane::platform
