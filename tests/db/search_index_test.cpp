#include "db/search_index.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/database.h"
#include "db/directory_loader.h"
#include "db/index_file.h"
#include "db/search.h"
#include "history/history_writer.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using history::HistoryBuilder;
using testsupport::TempDir;

const std::vector<std::string> kWords = {
    "会议", "明天", "项目进度", "验收", "火锅", "爬山", "好的", "收到", "哈哈", "Deadline", "deadline", "OK", "ok",
    "Meeting", "50%", "a_b", "C:\\path", "100%_done", "\\", "é", "É", "😀", "会", "议", "\u3000", "x", "Y"};

// A history whose texts mix the words above with ASCII of both cases,
// LIKE's special characters, numbers and NULL stored in place of text,
// invalid UTF-8, compressed bodies, and rows whose order keys tie.
class History {
 public:
  explicit History(unsigned seed) : rng_(seed) {}

  std::string text() {
    std::string out;
    const int n = 1 + static_cast<int>(rng_() % 5);
    for (int i = 0; i < n; ++i) {
      if (i > 0 && rng_() % 3 == 0) out += ' ';
      out += kWords[rng_() % kWords.size()];
    }
    return out;
  }

  void add(HistoryBuilder& b, int count, std::int64_t first_time) {
    const std::string talkers[] = {"wxid_a", "wxid_b", "r1@chatroom", "r2@chatroom"};
    for (int i = 0; i < count; ++i) {
      history::Message m;
      m.talker = talkers[rng_() % 4];
      // Few distinct times, so that rows of different chats tie on time and local_id.
      m.create_time = first_time + static_cast<std::int64_t>(rng_() % 40);
      m.content = text();
      m.sender = m.talker.ends_with("@chatroom") ? "wxid_m" + std::to_string(rng_() % 3) : "";
      if (rng_() % 20 == 0) m.body = history::Body::Zstd;
      m.local_id = 1 + static_cast<std::int64_t>(rng_() % 30);
      b.message(std::move(m));
    }
  }

  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

// Odd stored values: numbers, NULL, invalid UTF-8 text, a BLOB of plain text.
void add_odd_rows(HistoryBuilder& b) {
  b.sql(history::Store::MessageAll, "UPDATE message_all SET message_content = 5012345 WHERE rowid % 97 = 1");
  b.sql(history::Store::MessageAll, "UPDATE message_all SET message_content = 50.5 WHERE rowid % 97 = 2");
  b.sql(history::Store::MessageAll, "UPDATE message_all SET message_content = NULL WHERE rowid % 97 = 3");
  b.sql(history::Store::MessageAll,
        "UPDATE message_all SET message_content = CAST(x'e4bc9ae8aee4b8ad80c1815a' AS TEXT) WHERE rowid % 97 = 4");
  b.sql(history::Store::MessageAll, "UPDATE message_all SET message_content = CAST('会议 blob' AS BLOB) WHERE rowid % 97 = 5");
}

struct Query {
  std::string keyword;
  std::uint32_t page = 1;
  std::uint32_t per_page = 50;
  std::optional<std::int64_t> start, end;
};

// Keywords as a client might send them: terms cut from stored texts, single
// characters, ASCII in another case, LIKE's special characters, AND, OR and
// parentheses, with time limits and pages.
Query random_query(History& h) {
  auto& rng = h.rng();
  auto term = [&]() -> std::string {
    switch (rng() % 4) {
      case 0: return kWords[rng() % kWords.size()];
      case 1: {  // a piece of a stored text, by characters
        const std::string t = h.text();
        std::vector<std::string> chars;
        for (std::size_t i = 0; i < t.size();) {
          std::size_t n = 1;
          while (i + n < t.size() && (static_cast<unsigned char>(t[i + n]) & 0xC0) == 0x80) ++n;
          chars.push_back(t.substr(i, n));
          i += n;
        }
        const std::size_t from = rng() % chars.size();
        std::string out;
        for (std::size_t k = from; k < chars.size() && k < from + 1 + rng() % 4; ++k) out += chars[k];
        return out == " " ? "x" : out;
      }
      case 2: {  // ASCII in mixed case
        std::string w = kWords[9 + rng() % 6];
        for (char& c : w) {
          if (rng() % 2) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return w;
      }
      default: return std::string(1, "%_\\5a"[rng() % 5]);
    }
  };
  Query q;
  const int terms = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < terms; ++i) {
    if (i > 0) q.keyword += rng() % 2 ? "+" : " ";
    const bool group = terms > 2 && rng() % 4 == 0;
    if (group) q.keyword += "(";
    q.keyword += term();
    if (group) q.keyword += rng() % 2 ? " " + term() + ")" : ")";
  }
  if (rng() % 4 == 0) q.start = 1000 + static_cast<std::int64_t>(rng() % 40);
  if (rng() % 4 == 0) q.end = 1000 + static_cast<std::int64_t>(rng() % 80);
  if (rng() % 5 == 0) q.page = 1 + static_cast<std::uint32_t>(rng() % 4);
  if (rng() % 5 == 0) q.per_page = static_cast<std::uint32_t>(rng() % 8);
  return q;
}

std::string describe(const Result<SearchPage, AppError>& r) {
  if (!r) return "error: " + r.error().text();
  std::string out = "total " + std::to_string(r->total) + " terms";
  for (const std::string& t : r->terms) out += " [" + t + "]";
  for (const SearchHit& h : r->hits) {
    out += "\n" + h.talker + " " + std::to_string(h.local_id) + " " + std::to_string(h.create_time) + " " +
           std::to_string(h.local_type) + " " + h.sender_wxid + " " + h.session + " " + h.content;
  }
  return out;
}

class SearchIndexTest : public ::testing::Test {
 protected:
  void write(int messages) {
    HistoryBuilder b;
    b.contact({.username = "wxid_a", .nick_name = "甲"});
    b.contact({.username = "r1@chatroom", .nick_name = "群一", .local_type = 2});
    history_.add(b, messages, 1000);
    add_odd_rows(b);
    ASSERT_TRUE(b.write(root_.path()).ok());
    ASSERT_TRUE(load_directory(scan_).ok());
    ASSERT_TRUE(load_directory(indexed_).ok());
  }

  SearchIndexOptions options() const {
    SearchIndexOptions o;
    o.store = scan_.message_all_path;
    o.file = index_file_for(cache_.path(), o.store);
    o.max_share = 1.0;  // use the index whenever it can narrow at all
    o.flush_rows = 1;
    o.flush_after = std::chrono::seconds(0);
    return o;
  }

  void use_index(std::shared_ptr<SearchIndex> index) { indexed_.search_index = std::move(index); }

  // Runs `count` random queries through the full scan and through the index
  // and compares them; returns how many the index narrowed.
  int compare(int count) {
    int narrowed = 0;
    auto store = open_message_store(scan_.message_all_path);
    EXPECT_TRUE(store.ok());
    for (int i = 0; i < count; ++i) {
      const Query q = random_query(history_);
      auto scanned = search_message_rows(scan_, q.keyword, q.page, q.per_page, q.start, q.end);
      auto indexed = search_message_rows(indexed_, q.keyword, q.page, q.per_page, q.start, q.end);
      EXPECT_EQ(describe(indexed), describe(scanned)) << "keyword " << q.keyword << " page " << q.page;
      if (auto tree = parse_keyword(q.keyword); tree && indexed_.search_index) {
        ReadTransaction tx(*store);
        if (indexed_.search_index->candidates(*tree, *store)) ++narrowed;
      }
    }
    return narrowed;
  }

  // Appends rows to message_all as the desktop application does.
  void append(int count, std::int64_t first_time) {
    auto conn = open_readwrite(scan_.message_all_path);
    ASSERT_TRUE(conn.ok());
    auto st = prepare(*conn, "INSERT INTO message_all (talker, local_id, server_id, local_type, sort_seq, create_time, "
                             "real_sender_id, status, message_content, recalled) VALUES (?1, ?2, 1, 1, 0, ?3, 1, 2, ?4, 0)");
    ASSERT_TRUE(st.ok());
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(st->bind_text(1, i % 2 ? "wxid_a" : "wxid_b").ok());
      ASSERT_TRUE(st->bind_int64(2, 1 + i % 30).ok());
      ASSERT_TRUE(st->bind_int64(3, first_time + i % 40).ok());
      ASSERT_TRUE(st->bind_text(4, history_.text()).ok());
      ASSERT_TRUE(st->run().ok());
    }
  }

  void update(const std::string& sql) {
    auto conn = open_readwrite(scan_.message_all_path);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(exec(*conn, sql).ok());
  }

  TempDir root_;
  TempDir cache_;
  History history_{7};
  McpContext scan_{history::decrypted_dir(root_.path())};
  McpContext indexed_{history::decrypted_dir(root_.path())};
};

TEST_F(SearchIndexTest, AnswersExactlyAsTheScanWhileRowsAreAppended) {
  write(3000);
  auto index = std::make_shared<SearchIndex>(options());
  ASSERT_TRUE(index->maintain());
  use_index(index);
  EXPECT_GT(compare(800), 500);

  // Rows appended after the index was written are read by the calls themselves...
  append(300, 1100);
  EXPECT_GT(compare(200), 120);
  // ...until the index takes them in; small chunks are merged as they pile up.
  for (int round = 0; round < 10; ++round) {
    append(20, 1200 + round);
    ASSERT_TRUE(index->maintain());
  }
  EXPECT_GT(compare(300), 180);
}

TEST_F(SearchIndexTest, ChangedRowsMakeTheIndexStartOver) {
  write(1000);
  {
    auto index = std::make_shared<SearchIndex>(options());
    ASSERT_TRUE(index->maintain());
  }
  // A row in the middle rewritten while no server ran: the next process's
  // check of every chunk finds it.
  update("UPDATE message_all SET message_content = 'zzqq 新词' WHERE rowid = 500");
  auto index = std::make_shared<SearchIndex>(options());
  ASSERT_TRUE(index->maintain());
  use_index(index);
  compare(200);
  auto found = search_message_rows(indexed_, "zzqq", 1, 50, std::nullopt, std::nullopt);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->total, 1);

  // The last row replaced under a running server: calls stop using the index
  // at once, and its next round starts over.
  update("UPDATE message_all SET message_content = 'qqzz' WHERE rowid = (SELECT MAX(rowid) FROM message_all)");
  auto store = open_message_store(scan_.message_all_path);
  ASSERT_TRUE(store.ok());
  EXPECT_FALSE(index->candidates(*parse_keyword("qqzz"), *store).has_value());
  ASSERT_TRUE(index->maintain());
  EXPECT_TRUE(index->candidates(*parse_keyword("qqzz"), *store).has_value());
  compare(200);

  // Rows deleted at the end and others appended in their place.
  update("DELETE FROM message_all WHERE rowid > (SELECT MAX(rowid) - 10 FROM message_all)");
  append(30, 1300);
  compare(200);
  ASSERT_TRUE(index->maintain());
  compare(200);
}

TEST_F(SearchIndexTest, OneProcessKeepsAnIndexAndDamagedFilesAreReplaced) {
  write(200);
  auto first = std::make_shared<SearchIndex>(options());
  ASSERT_TRUE(first->maintain());
  SearchIndex second(options());
  EXPECT_FALSE(second.maintain());  // the first holds the lock
  EXPECT_FALSE(second.ready());
  first.reset();

  // Not a database, then a database of another format: both are written anew.
  const std::filesystem::path file = options().file;
  ASSERT_TRUE(remove_index_file(file));
  ASSERT_TRUE(testsupport::write_file(file, "not a database at all, just text"));
  auto index = std::make_shared<SearchIndex>(options());
  ASSERT_TRUE(index->maintain());
  use_index(index);
  EXPECT_GT(compare(100), 50);
  index.reset();
  indexed_.search_index.reset();
  {
    auto conn = open_readwrite(file);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(exec(*conn, "PRAGMA user_version = 99").ok());
  }
  index = std::make_shared<SearchIndex>(options());
  ASSERT_TRUE(index->maintain());
  use_index(index);
  EXPECT_GT(compare(100), 50);
}

// Broad keywords are left to the scan under the default share.
TEST_F(SearchIndexTest, BroadKeywordsAreLeftToTheScan) {
  write(400);
  SearchIndexOptions o = options();
  o.max_share = SearchIndexOptions().max_share;
  SearchIndex index(o);
  ASSERT_TRUE(index.maintain());
  auto store = open_message_store(scan_.message_all_path);
  ASSERT_TRUE(store.ok());
  EXPECT_FALSE(index.candidates(*parse_keyword("会"), *store).has_value());
  EXPECT_FALSE(index.candidates(*parse_keyword("😀 会议 明天"), *store).has_value());
  EXPECT_TRUE(index.candidates(*parse_keyword("项目进度+Deadline+验收"), *store).has_value());
}

}  // namespace
}  // namespace morvane
