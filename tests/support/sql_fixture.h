// A database file made in one call, for tests of the SQLite wrapper whose
// fixture is a few SQL statements rather than a whole history.
#pragma once

#include <filesystem>
#include <string>

namespace morvane::testsupport {

// Creates a database file at `path` and runs `sql` on it; a failure fails
// the running test.
void make_db(const std::filesystem::path& path, const std::string& sql);

}  // namespace morvane::testsupport
