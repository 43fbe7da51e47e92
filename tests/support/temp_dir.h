// A fresh, empty directory under the system's temporary directory, removed
// with everything in it when the object goes away; and a one-call file writer
// for fixtures that are not databases.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace morvane::testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating missing parent directories. False on failure.
bool write_file(const std::filesystem::path& path, std::string_view bytes);

// The bytes of the file `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace morvane::testsupport
