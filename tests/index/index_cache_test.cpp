#include "index/index_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/platform.h"
#include "core/sqlite_connection.h"
#include "index/index_format.h"
#include "index/index_reader.h"
#include "index/index_writer.h"
#include "index/search_index.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

using Days = std::chrono::duration<int, std::ratio<86400>>;

// What lies in an index's place.
enum class Content { Index, Damaged, OtherDatabase, Missing };

// The cache folder and, apart from it, the stores its indexes were built from.
class IndexCacheTest : public ::testing::Test {
 protected:
  // The path of the store `name`, written when `exists`.
  fs::path store(const std::string& name, bool exists) {
    const fs::path path = stores_ / name / "database" / "message_all.db";
    if (exists) {
      EXPECT_TRUE(write_file(path, "the store"));
    }
    return path;
  }

  // The index of `store` as a server leaves it: the file, recording the store, and its lock file.
  fs::path write_index(const fs::path& store) {
    const fs::path file = index_file_for(cache_.path(), store);
    auto conn = open_index_file(file);
    EXPECT_TRUE(conn.ok());
    if (conn) {
      EXPECT_TRUE(reset_index(*conn, platform::path_to_utf8(store)).ok());
    }
    EXPECT_TRUE(write_file(with_suffix(file, ".lock"), ""));
    return file;
  }

  // Every entry of the cache folder, with the time of its last write.
  std::map<std::string, long long> listing() const {
    std::map<std::string, long long> out;
    for (const auto& e : fs::directory_iterator(cache_.path())) {
      out[e.path().filename().string()] = e.last_write_time().time_since_epoch().count();
    }
    return out;
  }

  static fs::path with_suffix(fs::path file, const std::string& suffix) { return file += suffix; }

  static void set_age(const fs::path& path, Days age) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }

  TempDir cache_;
  TempDir stores_;
};

// One prune over a folder that holds indexes in every state and files of
// others: exactly the indexes no server will use again go, with all their
// files; everything else stays as it was, its times included, and no lock is
// left held.
TEST_F(IndexCacheTest, RemovesTheIndexesNoServerWillUseAgain) {
  struct Case {
    const char* what;
    Content content = Content::Index;
    bool store_exists = true;
    Days age{0};       // of the index file and the files besides it but the lock
    Days lock_age{0};  // of its lock file
    std::vector<std::string> suffixes = {".db", ".db.lock"};
    bool held = false;  // another lock object holds its lock
    bool kept = true;
  };
  const Case cases[] = {
      {.what = "in use"},
      {.what = "store deleted", .store_exists = false, .kept = false},
      {.what = "store deleted, lock held", .store_exists = false, .held = true},
      {.what = "unused for 29 days", .age = Days{29}, .lock_age = Days{29}},
      {.what = "unused for 31 days",
       .age = Days{31},
       .lock_age = Days{31},
       .suffixes = {".db", ".db-wal", ".db-shm", ".db-journal", ".db.lock"},
       .kept = false},
      {.what = "unused for 31 days, lock held", .age = Days{31}, .lock_age = Days{31}, .held = true},
      {.what = "unused for 31 days, no lock file", .age = Days{31}, .suffixes = {".db"}, .kept = false},
      {.what = "written 31 days ago, opened yesterday", .age = Days{31}, .lock_age = Days{1}},
      {.what = "opened 31 days ago, written yesterday", .age = Days{1}, .lock_age = Days{31}},
      {.what = "damaged", .content = Content::Damaged, .store_exists = false},
      {.what = "damaged, old", .content = Content::Damaged, .age = Days{31}, .lock_age = Days{31}, .kept = false},
      {.what = "another database", .content = Content::OtherDatabase, .store_exists = false},
      {.what = "another database, old",
       .content = Content::OtherDatabase,
       .age = Days{31},
       .lock_age = Days{31},
       .kept = false},
      {.what = "lock file alone", .content = Content::Missing, .suffixes = {".db.lock"}, .kept = false},
      {.what = "WAL and shared memory alone",
       .content = Content::Missing,
       .suffixes = {".db-wal", ".db-shm"},
       .kept = false},
      {.what = "lock file alone, held", .content = Content::Missing, .suffixes = {".db.lock"}, .held = true},
  };
  // Old, and named like an index's files but not quite, or not at all.
  const std::vector<std::string> others = {"notes.txt",
                                           "index.db",
                                           "0123456789abcdef.db.bak",
                                           "0123456789ABCDEF.db",
                                           "0123456789abcde.db",
                                           "0123456789abcdef0.db",
                                           "0123456789abcdeg.db",
                                           "0123456789abcdef.db.lock.old"};

  std::vector<platform::FileLock> held;
  std::vector<fs::path> free_locks;
  std::map<std::string, long long> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path store_path = store(c.what, c.store_exists);
    const fs::path file = index_file_for(cache_.path(), store_path);
    switch (c.content) {
      case Content::Index: write_index(store_path); break;
      case Content::Damaged: ASSERT_TRUE(write_file(file, std::string(4096, 'x'))); break;
      case Content::OtherDatabase: {
        auto conn = open(file, OpenMode::ReadWriteCreate);
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(exec(*conn, "CREATE TABLE t(x); INSERT INTO t VALUES (1)").ok());
        break;
      }
      case Content::Missing: break;
    }
    for (const std::string& suffix : c.suffixes) {
      const fs::path path = with_suffix(cache_.path() / file.stem(), suffix);
      if (!fs::exists(path)) {
        ASSERT_TRUE(write_file(path, ""));
      }
    }
    if (std::find(c.suffixes.begin(), c.suffixes.end(), ".db.lock") == c.suffixes.end()) {
      fs::remove(with_suffix(file, ".lock"));
    }
    for (const std::string& suffix : c.suffixes) {
      set_age(with_suffix(cache_.path() / file.stem(), suffix), suffix == ".db.lock" ? c.lock_age : c.age);
    }
    if (c.held) {
      held.push_back(platform::try_lock_file(with_suffix(file, ".lock")));
      ASSERT_TRUE(held.back().held());
    } else if (c.kept) {
      free_locks.push_back(with_suffix(file, ".lock"));
    }
    if (c.kept) {
      for (const std::string& suffix : c.suffixes) expected[file.stem().string() + suffix] = 0;
    }
  }
  ASSERT_TRUE(fs::create_directory(cache_ / "fedcba9876543210.db"));  // a folder named like an index
  expected["fedcba9876543210.db"] = 0;
  for (const std::string& name : others) {
    ASSERT_TRUE(write_file(cache_ / name, "not ours"));
    set_age(cache_ / name, Days{400});
    expected[name] = 0;
  }
  const std::map<std::string, long long> before = listing();
  for (auto& [name, time] : expected) time = before.at(name);

  const fs::path own = index_file_for(cache_.path(), store("own", true));
  ASSERT_TRUE(prune_index_cache(own).ok());

  EXPECT_EQ(listing(), expected);
  for (const fs::path& lock : free_locks) EXPECT_TRUE(platform::try_lock_file(lock).held()) << lock;
}

// The starting server's own index is never removed, and is marked as used
// then: a later prune by another server keeps it for its age, though not
// once its store is gone.
TEST_F(IndexCacheTest, KeepsTheStartingServersOwnIndexAndMarksItUsed) {
  for (const bool store_exists : {true, false}) {
    SCOPED_TRACE(store_exists ? "store exists" : "store deleted");
    const fs::path file = write_index(store(store_exists ? "kept" : "deleted", store_exists));
    set_age(file, Days{31});
    set_age(with_suffix(file, ".lock"), Days{31});

    ASSERT_TRUE(prune_index_cache(file).ok());
    EXPECT_TRUE(fs::exists(file));
    const auto marked = fs::last_write_time(with_suffix(file, ".lock"));
    EXPECT_GT(marked, fs::file_time_type::clock::now() - std::chrono::hours(1));

    ASSERT_TRUE(prune_index_cache(cache_ / "ffffffffffffffff.db").ok());
    EXPECT_EQ(fs::exists(file), store_exists);
  }
}

// On a first start there is no folder yet: nothing to do, and nothing is created.
TEST_F(IndexCacheTest, MissingFolderIsNoError) {
  const fs::path dir = cache_ / "search-index";
  EXPECT_TRUE(prune_index_cache(index_file_for(dir, store("first", true))).ok());
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace morvane
