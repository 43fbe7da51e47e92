// The folder of search index files: each data root ever served leaves one
// there (see index_file_for), and it stays after the data root is gone. At
// startup the server prunes it of the indexes no server will use again: those
// whose store is gone and those no server has opened for a long time. It
// touches only files named as an index's files are, never one another process
// keeps, and never the starting server's own.
#pragma once

#include <chrono>
#include <filesystem>

#include "core/app_error.h"
#include "core/result.h"

namespace morvane {

// An index that no server has opened for this long is removed.
inline constexpr std::chrono::hours kIndexIdleLimit{24 * 30};

// Records that a server opens the index `own` now (the time of its lock
// file), then removes from its folder, each with its WAL, shared-memory,
// journal and lock files:
// - the index files whose store (as recorded in the file) no longer exists;
// - those not opened for kIndexIdleLimit, and those that cannot be read
//   (damaged, another format) and are as old;
// - the WAL, shared-memory, journal and lock files with no index file beside
//   them.
// An index whose lock another process (or another lock in this one) holds is
// kept. A folder that does not exist is no error. Carries on past a file it
// cannot remove; the first such failure is the error.
[[nodiscard]] Status<AppError> prune_index_cache(const std::filesystem::path& own);

}  // namespace morvane
