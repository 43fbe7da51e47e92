// The header of a WAL-mode store's shared memory (the "-shm" file beside
// it), read and put back through the file, so that a test can keep readers
// from seeing a commit whose frames are in the WAL, as they are for a
// moment during every commit. On Linux the engine's mapped view of the file
// shows what is written here.
#pragma once

#include <filesystem>
#include <string>

namespace morvane::testsupport {

// Both copies of the header of the shared memory of `store`.
std::string wal_index_head(const std::filesystem::path& store);

// Writes `head` (from wal_index_head) back in place.
void put_wal_index_head(const std::filesystem::path& store, const std::string& head);

}  // namespace morvane::testsupport
