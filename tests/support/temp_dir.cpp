/*
 * Provides scratch directories under random names and whole-file helpers that work on raw bytes.
 * Filesystem calls here take an error_code, so their failures do not throw.
 */
#include "support/temp_dir.h"

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

namespace morvane::testsupport {

TempDir::TempDir() {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  std::random_device rd;
  std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = base / ("morvane-test-" + std::to_string(gen() % 1000000000000ULL));
    // create_directory returns false for a directory that already exists, so a name in use is
    // passed over and another is drawn, up to 100 times.
    if (std::filesystem::create_directory(candidate, ec) && !ec) {
      path_ = candidate;
      return;
    }
  }
  path_ = base / "morvane-test-fallback";
  std::filesystem::create_directories(path_, ec);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Binary mode keeps "\n" as one byte on Windows too. If the parent directory could not be
  // created, the open fails and the result is false.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace morvane::testsupport
