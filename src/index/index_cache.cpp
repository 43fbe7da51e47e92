#include "index/index_cache.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/platform.h"
#include "core/sqlite_connection.h"
#include "index/index_format.h"
#include "index/index_reader.h"
#include "index/index_writer.h"
#include "index/index_identity.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using FileTime = fs::file_time_type;

// index_file_for names an index with 16 lower-case hexadecimal digits; these
// are the files that go with such a name.
constexpr std::size_t kDigits = 16;
constexpr std::array<std::string_view, 5> kSuffixes = {".db", ".db-wal", ".db-shm", ".db-journal", ".db.lock"};

// The 16 digits of the index the file `name` belongs to; nothing when the name
// is not one of an index's files.
std::optional<std::string> index_name(std::string_view name) {
  if (name.size() <= kDigits) return std::nullopt;
  for (std::size_t i = 0; i < kDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  if (std::find(kSuffixes.begin(), kSuffixes.end(), name.substr(kDigits)) == kSuffixes.end()) return std::nullopt;
  return std::string(name.substr(0, kDigits));
}

fs::path with_suffix(fs::path index, const char* suffix) { return index += suffix; }

fs::path lock_file_of(const fs::path& index) { return with_suffix(index, ".lock"); }

// How an index's use is recorded: a server sets the modification time of the
// index's lock file to now when it starts (nothing else writes that file; the
// builder creates it when missing, which sets the time as well). The index
// was last used at the later of that time and the index file's own, which
// the builder's writes move. A time that cannot be read counts as now.
FileTime last_used(const fs::path& index, FileTime now) {
  std::optional<FileTime> latest;
  for (const fs::path& p : {index, lock_file_of(index)}) {
    std::error_code ec;
    const FileTime t = fs::last_write_time(p, ec);
    if (ec) {
      if (fs::exists(p, ec) || ec) return now;  // there, but its time cannot be read
      continue;
    }
    latest = latest ? std::max(*latest, t) : t;
  }
  return latest.value_or(now);
}

// Whether the store whose index is `index` is known to be gone: the file
// records an absolute path that names nothing. An index that cannot be read,
// a relative path (of another working directory) and a path on a drive that
// is not there now (unplugged, perhaps) tell nothing. Called with the index's
// lock held, so that no server has the file open: the engine, even reading
// only, creates the WAL and shared-memory files of a file in WAL mode and
// leaves them, and those that were not there before are removed again.
bool store_gone(const fs::path& index) {
  std::vector<fs::path> created;
  for (const char* suffix : {"-wal", "-shm"}) {
    std::error_code ec;
    fs::path side = with_suffix(index, suffix);
    if (!fs::exists(side, ec) && !ec) created.push_back(std::move(side));
  }
  std::string recorded;
  {
    auto conn = open(index, OpenMode::ReadOnly);
    if (conn) {
      auto state = read_index_state(*conn);
      if (state) recorded = std::move(state->store);
    }
  }
  for (const fs::path& side : created) platform::remove_file(side);
  if (recorded.empty()) return false;
  const fs::path store = store_of_index_identity(recorded);
  if (!store.is_absolute()) return false;
  std::error_code ec;
  if (!fs::exists(store.root_path(), ec)) return false;
  const bool there = fs::exists(store, ec);
  return !there && !ec;
}

// Removes the index `index` (whose file is missing when not `has_index`)
// with its other files when no server will use it again, under its lock;
// keeps it when another holds the lock. The error names what remains.
Status<AppError> prune_index(const fs::path& index, bool has_index, FileTime now) {
  const fs::path lock_path = lock_file_of(index);
  // Judged before the lock is taken: taking it creates a missing lock file, and with it a new time.
  const bool idle = !has_index || last_used(index, now) < now - kIndexIdleLimit;
  std::error_code ec;
  const bool had_lock_file = fs::exists(lock_path, ec) || ec;
  platform::FileLock lock = platform::try_lock_file(lock_path);
  if (!lock.held()) return Unit{};  // another process keeps the index (or the folder is read-only)
  if (!idle && !store_gone(index)) {
    if (!had_lock_file) (void)platform::remove_lock_file(lock_path, lock);
    return Unit{};
  }
  const bool removed = remove_index_file(index);
  const bool unlocked = platform::remove_lock_file(lock_path, lock);
  if (!removed) return err(AppError::message("无法删除 " + platform::display_path(index), ErrorKind::Other));
  if (!unlocked) return err(AppError::message("无法删除 " + platform::display_path(lock_path), ErrorKind::Other));
  return Unit{};
}

}  // namespace

Status<AppError> prune_index_cache(const fs::path& own) {
  const fs::path dir = own.parent_path();
  const FileTime now = FileTime::clock::now();
  std::error_code ec;
  fs::last_write_time(lock_file_of(own), now, ec);  // missing on a first start: the builder creates it

  // Index name to whether its index file is there.
  std::map<std::string, bool> found;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (!fs::exists(dir, ec) && !ec) return Unit{};
    return err(
        AppError::message("无法读取 " + platform::display_path(dir) + ": " + platform::error_text(ec), ErrorKind::Other));
  }
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string file = platform::path_to_utf8(it->path().filename());
    const std::optional<std::string> name = index_name(file);
    if (!name) continue;
    found[*name] = found[*name] || std::string_view(file).substr(kDigits) == ".db";
  }

  const std::string own_name = platform::path_to_utf8(own.filename());
  std::optional<AppError> first_failure;
  for (const auto& [name, has_index] : found) {
    if (name + ".db" == own_name) continue;
    auto pruned = prune_index(dir / (name + ".db"), has_index, now);
    if (!pruned && !first_failure) first_failure = pruned.error();
  }
  if (first_failure) return err(*first_failure);
  return Unit{};
}

}  // namespace morvane
