/*
 * Builds the smallest data root on disk: the SQLite file first, then config.json beside it. The
 * database file is created by running statements on it, since opening alone writes nothing, and
 * its handle is closed before the config is written.
 */
#include "support/minimal_root.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <system_error>

#include "core/platform.h"

namespace morvane::testsupport {

std::filesystem::path write_minimal_root(const std::filesystem::path& root, nlohmann::json config) {
  std::filesystem::create_directories(root / "database");
  sqlite3* db = nullptr;
  std::string db_path = platform::path_to_utf8(root / "database" / "message_all.db");
  if (sqlite3_open(db_path.c_str(), &db) == SQLITE_OK) {
    // Writing and dropping a table leaves a valid database header on disk.
    sqlite3_exec(db, "CREATE TABLE t(x); DROP TABLE t;", nullptr, nullptr, nullptr);
  }
  // sqlite3_open can hand out a handle even when it fails, so the close stands outside the check.
  sqlite3_close(db);
  if (!config.contains("data_root")) config["data_root"] = platform::path_to_utf8(root);
  std::filesystem::path config_path = root / "config.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is returned.
  std::ofstream(config_path, std::ios::binary) << config.dump();
  return config_path;
}

}  // namespace morvane::testsupport
