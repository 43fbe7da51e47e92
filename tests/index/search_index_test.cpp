#include "index/search_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>
#include <random>
#include <string>
#include <vector>

#include "core/sqlite_connection.h"
#include "core/sqlite_columns.h"
#include "db/directory_loader.h"
#include "db/message_scope.h"
#include "index/index_format.h"
#include "index/index_reader.h"
#include "index/index_writer.h"
#include "db/search.h"
#include "history/history_writer.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/wal_shared_memory.h"

namespace morvane {
namespace {

using history::HistoryBuilder;
using testsupport::put_wal_index_head;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::wal_index_head;
using testsupport::write_file;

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
  MessageScope scope = {};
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

// A query of random_query within a random scope: some chats (one that does
// not exist among them at times), a member or the owner, some kinds; at
// times without its keyword.
Query random_scoped_query(History& h) {
  auto& rng = h.rng();
  Query q = random_query(h);
  const std::string talkers[] = {"wxid_a", "wxid_b", "r1@chatroom", "r2@chatroom", "nobody"};
  const std::string senders[] = {"wxid_m0", "wxid_m1", "WXID_M2", std::string(kOwnerSender)};
  const std::string kinds[] = {"text", "image", "other", "file"};
  while (q.scope.empty()) {
    if (rng() % 2 == 0) {
      for (const std::string& t : talkers) {
        if (rng() % 3 == 0) q.scope.talkers.push_back(t);
      }
    }
    if (rng() % 3 == 0) q.scope.sender = senders[rng() % 4];
    if (rng() % 3 == 0) {
      for (const std::string& k : kinds) {
        if (rng() % 2 == 0) q.scope.kinds.push_back(k);
      }
    }
  }
  if (rng() % 5 == 0) q.keyword.clear();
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
    ASSERT_TRUE(scan_.contacts().ok());
    ASSERT_TRUE(indexed_.contacts().ok());
  }

  SearchIndexOptions options() const {
    SearchIndexOptions o;
    o.store = scan_.message_all_path;
    o.file = index_file_for(cache_.path(), o.store);
    o.max_share = 1.0;  // use the index whenever it can narrow at all
    o.key_rows_per_read = INT64_MAX;  // and pick pages from its keys whenever it knows them
    o.flush_rows = 1;
    o.flush_after = std::chrono::seconds(0);
    o.chunk_rows = 400;  // several chunks, so that one is built again among others
    o.key_block_rows = 16;  // and several blocks of keys in each
    o.search_threads = 3;  // runs of chunks on connections of their own, whatever the machine
    return o;
  }

  void use_index(std::shared_ptr<SearchIndex> index) { indexed_.search_index = std::move(index); }

  // Replaces `index`, the one the searches use, by a new one with `o`: the
  // old one goes first, since one process keeps an index.
  void reopen(std::shared_ptr<SearchIndex>& index, const SearchIndexOptions& o) {
    index.reset();
    indexed_.search_index.reset();
    index = std::make_shared<SearchIndex>(o);
    use_index(index);
  }

  // Runs `count` random queries through the full scan and through the index
  // and compares them; returns how many the index narrowed.
  int compare(int count) {
    int narrowed = 0;
    for (int i = 0; i < count; ++i) {
      if (compare(random_query(history_))) ++narrowed;
    }
    return narrowed;
  }

  // As compare(count), with random scoped queries.
  int compare_scoped(int count) {
    int narrowed = 0;
    for (int i = 0; i < count; ++i) {
      if (compare(random_scoped_query(history_))) ++narrowed;
    }
    return narrowed;
  }

  // Compares one query's page through the scan and through the index; true
  // when the index narrowed it. Counts in exact_answers_ the queries whose
  // page the index picked itself.
  bool compare(const Query& q) {
    auto scanned = search_message_rows(scan_, q.keyword, q.scope, q.page, q.per_page, q.start, q.end);
    auto indexed = search_message_rows(indexed_, q.keyword, q.scope, q.page, q.per_page, q.start, q.end);
    EXPECT_EQ(describe(indexed), describe(scanned))
        << "keyword " << q.keyword << " scope " << scope_condition(q.scope).sql << " page " << q.page << " of "
        << q.per_page;
    auto tree = parse_keyword(q.keyword);
    auto store = open(scan_.message_all_path, OpenMode::MessageStore);
    if ((!tree && q.scope.empty()) || !indexed_.search_index || !store) return false;
    auto contacts = indexed_.contacts();
    if (!contacts) return false;
    EXPECT_TRUE(add_scope_functions(*store, indexed_, **contacts).ok());
    // The rows past the chunks are read with the search's own condition.
    const std::optional<CompiledKeyword> compiled =
        tree ? std::optional<CompiledKeyword>(compile_keyword(*tree)) : std::nullopt;
    const SearchCondition condition =
        search_condition(compiled ? &*compiled : nullptr, q.scope, q.start, q.end, indexed_.hidden_chats);
    const PageRequest request{.start = q.start, .end = q.end, .offset = 0, .count = q.per_page,
                              .condition = &condition};
    // As a search does: a second transaction when the store changed as this
    // one started (in WAL mode opening a connection can create the WAL).
    std::optional<IndexAnswer> answer;
    for (int attempt = 0; attempt < 2 && !answer; ++attempt) {
      Transaction tx(*store);
      bool moved = false;
      answer = indexed_.search_index->answer(tree ? &*tree : nullptr, index_scope_of(q.scope), *store, request,
                                             &moved);
      if (!moved) break;
    }
    if (answer && answer->total) ++exact_answers_;
    return answer.has_value();
  }

  // Appends rows to message_all as the desktop application does.
  void append(int count, std::int64_t first_time) {
    auto conn = open(scan_.message_all_path, OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn.ok());
    auto st = prepare(*conn, "INSERT INTO message_all (talker, local_id, server_id, local_type, sort_seq, create_time, "
                             "real_sender_id, status, message_content, recalled) VALUES (?1, ?2, 1, 1, 0, ?3, 1, 2, ?4, 0)");
    ASSERT_TRUE(st.ok());
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(st->bind_text(1, i % 2 ? "wxid_a" : "wxid_b").ok());
      ASSERT_TRUE(st->bind_int64(2, 1 + i % 30).ok());
      ASSERT_TRUE(st->bind_int64(3, first_time + i % 40).ok());
      ASSERT_TRUE(st->bind_text(4, history_.text()).ok());
      auto ran = st->run();
      ASSERT_TRUE(ran.ok()) << ran.error().text();
    }
  }

  void update(const std::string& sql) { update_store(scan_.message_all_path, sql); }

  static void update_store(const std::filesystem::path& path, const std::string& sql) {
    auto conn = open(path, OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn.ok());
    auto done = exec(*conn, sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().text();
  }

  // The scan's and the index's page for `keyword` must be the same.
  void expect_same(const std::string& keyword) {
    EXPECT_EQ(describe(search_message_rows(indexed_, keyword, {}, 1, 50, std::nullopt, std::nullopt)),
              describe(search_message_rows(scan_, keyword, {}, 1, 50, std::nullopt, std::nullopt)))
        << "keyword " << keyword;
  }

  // Waits (without a time it must meet) until the background thread has the index ready.
  static bool wait_ready(const SearchIndex& index) {
    for (int i = 0; i < 6000 && !index.ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return index.ready();
  }

  bool narrows(SearchIndex& index, const std::string& keyword) {
    auto store = open(scan_.message_all_path, OpenMode::MessageStore);
    if (!store) return false;
    Transaction tx(*store);
    return index.candidates(*parse_keyword(keyword), *store).has_value();
  }

  // A store that keeps changing in `journal_mode`, as while its user chats:
  // rows appended, a recent one recalled, an old one rewritten. The builder
  // finds each commit in the store's pages; a search right after it waits
  // for the builder, then uses the index, and gives the scan's answer.
  void serve_while_changing(const std::string& journal_mode) {
    write(3000);
    update("PRAGMA journal_mode = " + journal_mode);
    SearchIndexOptions o = options();
    o.poll = std::chrono::milliseconds(20);
    o.catch_up_wait = std::chrono::seconds(60);  // the test never depends on the machine's speed
    auto index = std::make_shared<SearchIndex>(o);
    index->start();
    ASSERT_TRUE(wait_ready(*index));
    use_index(index);
    const std::vector<Query> narrowed = {{"会议"}, {"明天 OK", 2, 5}, {"会议+项目进度"}, {"好的", 1, 3, 1010, 1030}};
    int asked = 0, answered = 0;
    for (int round = 0; round < 24; ++round) {
      const std::string token = "zq" + std::to_string(round);
      switch (round % 3) {
        case 0: append(1 + round % 4, 1100 + round); break;
        case 1:
          update("UPDATE message_all SET message_content = '撤回了一条消息 " + token +
                 "' WHERE rowid = (SELECT MAX(rowid) - 5 FROM message_all)");
          break;
        default:
          update("UPDATE message_all SET message_content = '" + token + " 会议' WHERE rowid = " +
                 std::to_string(100 + 97 * round));
      }
      if (round % 3 != 0) expect_same(token);
      for (const Query& q : narrowed) {
        ++asked;
        if (compare(q)) ++answered;
      }
      compare(4);
    }
    // Every reply is the scan's (compare checks each); nearly every one comes
    // from the index. A search whose store changes again while it starts,
    // after the builder caught up and once more in its second transaction,
    // reads the whole table: rare, but here each search follows a change at
    // once, and under Wine a connection that opens can create the WAL.
    EXPECT_GE(answered * 10, asked * 9) << answered << " of " << asked << " answered by the index";
  }

  TempDir root_;
  TempDir cache_;
  History history_{7};
  int exact_answers_ = 0;
  McpContext scan_{history::decrypted_dir(root_.path())};
  McpContext indexed_{history::decrypted_dir(root_.path())};
};

TEST_F(SearchIndexTest, AnswersExactlyAsTheScanWhileRowsAreAppended) {
  write(3000);
  auto index = std::make_shared<SearchIndex>(options());
  ASSERT_TRUE(index->maintain());
  use_index(index);
  EXPECT_GT(compare(800), 500);

  // Right after rows are appended the calls are exact and read the whole
  // table, until the builder has seen that the indexed rows are unchanged...
  append(300, 1100);
  EXPECT_EQ(compare(100), 0);
  ASSERT_TRUE(index->maintain());
  EXPECT_GT(compare(200), 120);
  // ...and it takes the new rows in; small chunks are merged as they pile up.
  for (int round = 0; round < 10; ++round) {
    append(20, 1200 + round);
    ASSERT_TRUE(index->maintain());
  }
  EXPECT_GT(compare(300), 180);
  // The same answers when one connection works out every chunk.
  SearchIndexOptions one = options();
  one.search_threads = 1;
  reopen(index, one);
  ASSERT_TRUE(index->maintain());
  EXPECT_GT(compare(300), 180);
}

// Searches within chats, a member or kinds, with or without a keyword, are
// counted and paged by the index (its labels of each row's chat and
// local_type, and the places of a member's name at the start of a text);
// within the owner's messages it gives candidates that the whole condition
// judges. Either way the scan's answers.
TEST_F(SearchIndexTest, ScopedSearchesAreTheScansAnswers) {
  write(3000);
  auto index = std::make_shared<SearchIndex>(options());
  ASSERT_TRUE(index->maintain());
  use_index(index);
  int decidable = 0, narrowed = 0;
  for (int i = 0; i < 400; ++i) {
    const Query q = random_scoped_query(history_);
    const int exact_before = exact_answers_;
    const bool by_index = compare(q);
    const bool no_nul = q.keyword.find('\0') == std::string::npos;
    if (!q.scope.sender || *q.scope.sender != kOwnerSender) {
      if (no_nul) {
        ++decidable;
        EXPECT_EQ(exact_answers_, exact_before + 1) << "keyword " << q.keyword << " scope "
                                                    << scope_condition(q.scope).sql;
      }
    } else if (by_index) {
      ++narrowed;
    }
  }
  EXPECT_GT(decidable, 200);
  EXPECT_GT(narrowed, 20);  // the owner's messages among the index's candidates
}

TEST_F(SearchIndexTest, ChangedRowsMakeTheIndexStartOver) {
  write(1000);
  {
    auto index = std::make_shared<SearchIndex>(options());
    ASSERT_TRUE(index->maintain());
  }
  // A row in the middle rewritten while no server ran, and others moved to
  // another chat and another kind: the next process's check of every chunk
  // finds them.
  update("UPDATE message_all SET message_content = 'zzqq 新词' WHERE rowid = 500; "
         "UPDATE message_all SET talker = 'moved@chatroom' WHERE rowid = 300; "
         "UPDATE message_all SET local_type = 49 WHERE rowid = 700");
  auto index = std::make_shared<SearchIndex>(options());
  ASSERT_TRUE(index->maintain());
  use_index(index);
  compare(200);
  auto found = search_message_rows(indexed_, "zzqq", {}, 1, 50, std::nullopt, std::nullopt);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->total, 1);
  exact_answers_ = 0;
  compare(Query{.keyword = "", .scope = {.talkers = {"moved@chatroom"}}});
  compare(Query{.keyword = "", .scope = {.kinds = {"link_card", "file"}}});
  EXPECT_EQ(exact_answers_, 2);

  // The last row replaced under a running server: calls stop using the index
  // at once, and its next round starts over.
  update("UPDATE message_all SET message_content = 'qqzz' WHERE rowid = (SELECT MAX(rowid) FROM message_all)");
  auto store = open(scan_.message_all_path, OpenMode::MessageStore);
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
  ASSERT_TRUE(write_file(file, "not a database at all, just text"));
  auto index = std::make_shared<SearchIndex>(options());
  ASSERT_TRUE(index->maintain());
  use_index(index);
  EXPECT_GT(compare(100), 50);
  index.reset();
  indexed_.search_index.reset();
  {
    auto conn = open(file, OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(exec(*conn, "PRAGMA user_version = 99").ok());
  }
  index = std::make_shared<SearchIndex>(options());
  ASSERT_TRUE(index->maintain());
  use_index(index);
  EXPECT_GT(compare(100), 50);
}

// Under the default share, broad keywords give no candidates: the scan
// reads them. One whose terms the grams decide is still counted and paged
// from the index, however broad, up to max_exact_rows matching rows.
TEST_F(SearchIndexTest, BroadKeywordsAreLeftToTheScanUnlessTheGramsDecideThem) {
  write(400);
  SearchIndexOptions o = options();
  o.max_share = SearchIndexOptions().max_share;
  auto index = std::make_shared<SearchIndex>(o);
  ASSERT_TRUE(index->maintain());
  auto store = open(scan_.message_all_path, OpenMode::MessageStore);
  ASSERT_TRUE(store.ok());
  EXPECT_FALSE(index->candidates(*parse_keyword("会"), *store).has_value());
  EXPECT_FALSE(index->candidates(*parse_keyword("😀 会议 明天"), *store).has_value());
  EXPECT_TRUE(index->candidates(*parse_keyword("项目进度+Deadline+验收"), *store).has_value());

  use_index(index);
  const std::vector<Query> broad = {{"会"}, {"会议"}, {"会 议", 2, 7}, {"会+x"}, {"会议 OK", 1, 3, 1010, 1030},
                                    {"(会 ok)+好的"}, {"k"}};
  for (const Query& q : broad) EXPECT_TRUE(compare(q)) << q.keyword;
  EXPECT_EQ(exact_answers_, std::ssize(broad));

  // Past max_exact_rows (or the share, when that is more) the rows are not
  // held: the scan answers.
  o.max_exact_rows = 20;
  reopen(index, o);
  ASSERT_TRUE(index->maintain());
  EXPECT_FALSE(compare(Query{"会"}));
  EXPECT_TRUE(compare(Query{"😀+ok"}));
}

// Keywords whose terms the grams decide (with their places for terms of
// three characters or more): the index counts them and picks the page by its
// order keys among rows whose keys tie; the pages must be the scan's. Keys
// that are not integers leave the page to the statement.
TEST_F(SearchIndexTest, DecidedTermsAreCountedAndPagedFromTheIndex) {
  write(3000);
  auto index = std::make_shared<SearchIndex>(options());
  ASSERT_TRUE(index->maintain());
  use_index(index);
  std::vector<std::string> exact = {"会", "议", "会议", "x", "X", "y", "ok", "OK", "oK", "5", "50", "%", "_",
                                          "\\", "é", "É", "😀", "a_", "0%", "会议+明天", "会议 明天",
                                          "(会 x)+好的", "\xc1", "\x80", "\xe4\xbc",
                                          // terms of three characters or more, ASCII in either case
                                          "项目进度", "dead", "DeadLINE", "会议+项目进度", "eadl", "100%_d", "C:\\p",
                                          "好的好", "哈哈哈", "会议会", "a_b", "k 会议"};
  // Groups nested 40 levels deep, past what the SQL parser reads in input order.
  std::string deep_short = "好";
  std::string deep_long = "dead";
  for (int i = 0; i < 40; ++i) {
    deep_short = (i % 2 ? "x (" : "会+(") + deep_short + ")";
    deep_long = (i % 2 ? "dead (" : "项目进度+(") + deep_long + ")";
  }
  exact.push_back(deep_short);
  exact.push_back(deep_long);
  // A NUL byte ends the pattern before its closing "%".
  const std::vector<std::string> inexact = {std::string("a\0b", 3), std::string("项目\0进度", 10)};
  for (const std::string& k : {deep_short, deep_long}) {
    auto scanned = search_message_rows(scan_, k, {}, 1, 50, std::nullopt, std::nullopt);
    ASSERT_TRUE(scanned.ok()) << scanned.error().text();
    EXPECT_GT(scanned->total, 0);
  }
  struct Window {
    std::uint32_t page, per_page;
    std::optional<std::int64_t> start, end;
  };
  const std::vector<Window> windows = {{1, 50, {}, {}}, {2, 7, {}, {}},    {5, 1, {}, {}},       {1, 0, {}, {}},
                                       {90, 50, {}, {}}, {1, 9, 1010, {}}, {3, 4, {}, 1020},     {2, 3, 1015, 1015},
                                       {1, 5, 2000, {}}};
  auto run = [&] {
    for (const std::string& k : exact) {
      for (const Window& w : windows) compare(Query{k, w.page, w.per_page, w.start, w.end});
    }
    for (const std::string& k : inexact) compare(Query{k, 2, 5});
  };
  run();
  EXPECT_EQ(exact_answers_, static_cast<int>(exact.size() * windows.size()));

  // Rows appended since the last chunk are judged by the statement and
  // ordered among the others, by an index that leaves them waiting.
  SearchIndexOptions o = options();
  o.flush_rows = 100000;
  o.flush_after = std::chrono::hours(1);
  reopen(index, o);
  append(50, 1030);
  ASSERT_TRUE(index->maintain());
  ASSERT_TRUE(narrows(*index, "会议"));
  run();

  // More of them than a search reads by rowid (as while the builder checks
  // the chunks after a change): a keyword the grams decide still comes from
  // the index, its rows past the chunks found by the statement; any other is
  // left to the scan.
  o.max_tail = 10;
  reopen(index, o);
  ASSERT_TRUE(index->maintain());
  EXPECT_FALSE(narrows(*index, std::string("a\0b", 3)));
  exact_answers_ = 0;
  run();
  EXPECT_EQ(exact_answers_, static_cast<int>(exact.size() * windows.size()));

  // A create_time stored as text, then as a real number. While the row is
  // read from the store as a changed one, only the keywords it matches leave
  // the page to the statement; once its chunk is built again (here at once),
  // that block's keys order nothing.
  o.max_dirty_ranges = 0;
  reopen(index, o);
  ASSERT_TRUE(index->maintain());
  for (const char* value : {"'1020'", "1020.0"}) {
    update(std::string("UPDATE message_all SET create_time = ") + value + " WHERE rowid = 1500");
    ASSERT_TRUE(index->maintain());
    exact_answers_ = 0;
    run();
    EXPECT_LT(exact_answers_, static_cast<int>(exact.size() * windows.size()));
  }
}

std::int64_t query_int(const std::filesystem::path& db, const std::string& sql) {
  auto conn = open(db, OpenMode::ReadWriteCreate);
  if (!conn) return 0;
  auto st = prepare(*conn, sql);
  if (!st || st->step() != Step::Row) return 0;
  return column::int_or(*st, 0, 0);
}

std::string insert_row(std::int64_t rowid, const std::string& text) {
  return "INSERT INTO message_all (rowid, talker, local_id, server_id, local_type, sort_seq, create_time, "
         "real_sender_id, status, message_content, recalled) VALUES (" +
         std::to_string(rowid) + ", 'wxid_a', 7, 1, 1, 0, 1020, 1, 2, '" + text + "', 0)";
}

// Every kind of change a store may go through while a server runs, in an
// order drawn at random, each followed by searches through the index and
// through the scan, while the builder works in its own thread.
TEST_F(SearchIndexTest, ExactWhileTheStoreChangesUnderARunningBuilder) {
#ifdef _WIN32
  // Under Wine a reader can take the journal of a writer that is committing
  // for a hot one and fail with "attempt to write a readonly database"; the
  // busy-store test stays on POSIX systems for the same reason.
  GTEST_SKIP() << "concurrent writers and readers of one store: POSIX systems only";
#endif
  write(2000);
  SearchIndexOptions o = options();
  o.poll = std::chrono::milliseconds(5);
  // While the builder checks the chunks one after the other, the rows past
  // those checked are a long tail: short terms are answered over it.
  o.max_tail = 5;
  auto index = std::make_shared<SearchIndex>(o);
  index->start();
  ASSERT_TRUE(wait_ready(*index));
  use_index(index);

  const std::filesystem::path store = scan_.message_all_path;
  const std::filesystem::path copy = root_.path() / "copy.db";
  enum Change {
    Rewrite, Delete, ReuseRowid, InsertBelow, Append, Vacuum, ReplaceFile, RewriteFile, Rekey, BelowFirst, Relabel,
    kChanges
  };
  std::vector<int> order;
  for (int round = 0; round < 44; ++round) order.push_back(round % kChanges);
  std::shuffle(order.begin(), order.end(), history_.rng());
  std::vector<std::string> moved_to;  // chats that rows were moved to
  for (std::size_t round = 0; round < order.size(); ++round) {
    const std::string token = "zq" + std::to_string(round) + "会议";
    const std::int64_t rowid = query_int(store, "SELECT rowid FROM message_all ORDER BY rowid LIMIT 1 OFFSET " +
                                                    std::to_string(100 + history_.rng()() % 1500));
    const std::string rewrite =
        "UPDATE message_all SET message_content = '" + token + "' WHERE rowid = " + std::to_string(rowid);
    switch (order[round]) {
      case Rewrite: update(rewrite); break;
      case Delete: update("DELETE FROM message_all WHERE rowid = " + std::to_string(rowid)); break;
      case ReuseRowid:
        update("DELETE FROM message_all WHERE rowid = " + std::to_string(rowid) + "; " + insert_row(rowid, token));
        break;
      case InsertBelow: {
        // A row deleted in one commit, and a new one in its place in the next.
        update("DELETE FROM message_all WHERE rowid = " + std::to_string(rowid));
        expect_same("会议");
        update(insert_row(rowid, token));
        break;
      }
      case Append: append(1 + static_cast<int>(history_.rng()() % 40), 1030); break;
      case Rekey:  // the order keys of a row changed, its text not: it comes first for "会议"
        update("UPDATE message_all SET create_time = " + std::to_string(2000 + round) +
               ", local_id = 30 WHERE rowid = (SELECT rowid FROM message_all WHERE message_content LIKE '%会议%' "
               "ORDER BY rowid LIMIT 1 OFFSET " + std::to_string(round) + ")");
        break;
      case Vacuum: update(rewrite + "; DELETE FROM message_all WHERE rowid % 50 = 3; VACUUM"); break;
      case Relabel: {  // a row moved to another chat, another one to another kind, their texts unchanged
        const std::string chat = "r" + std::to_string(round) + "@chatroom";
        moved_to.push_back(chat);
        update("UPDATE message_all SET talker = '" + chat + "' WHERE rowid = " + std::to_string(rowid) +
               "; UPDATE message_all SET local_type = 3 WHERE rowid = " + std::to_string(rowid + 1));
        compare(Query{.keyword = "", .scope = {.talkers = {chat}}});
        compare(Query{.keyword = "", .scope = {.talkers = {"wxid_a", chat}, .kinds = {"image"}}});
        break;
      }
      case BelowFirst: {  // a row below every rowid the index can cover, there for one search
        const std::int64_t below = -static_cast<std::int64_t>(round);
        update(insert_row(below, token));
        for (int i = 0; i < 50 && !narrows(*index, "会议+明天"); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        expect_same(token);
        compare(Query{"会议", 1, 3});
        update("DELETE FROM message_all WHERE rowid = " + std::to_string(below));
        break;
      }
      case ReplaceFile:
      case RewriteFile: {
        std::filesystem::remove(copy);
        update("VACUUM INTO '" + copy.generic_string() + "'");
        update_store(copy, rewrite);
#ifndef _WIN32
        // Windows lets no file that a program holds open be replaced.
        if (order[round] == ReplaceFile) {
          std::filesystem::rename(copy, store);
        } else
#endif
        {
          write_file(store, read_file(copy));  // the same file, every byte written again
        }
        break;
      }
    }
    expect_same(token);
    compare(12);
    std::this_thread::sleep_for(std::chrono::milliseconds(history_.rng()() % 30));
    expect_same(token);
    // Short terms, whose pages the index picks by its order keys.
    compare(Query{"会议", 1, 3});
    compare(Query{"x", 2, 5, 1039});
    compare_scoped(6);
  }
  // Once the builder has caught up, the index narrows again.
  for (int i = 0; i < 600 && !narrows(*index, "会议+明天"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(compare(100), 0);
  // Rows moved to other chats and kinds are found there by the index.
  const int exact_before = exact_answers_;
  for (const std::string& chat : moved_to) {
    compare(Query{.keyword = "", .scope = {.talkers = {chat}}});
    compare(Query{.keyword = "", .scope = {.kinds = {"image"}}});
  }
  EXPECT_GT(exact_answers_, exact_before);
}

#ifndef _WIN32
// The builder looks at the store's files while searches read it. A lock that
// a search holds on the store must outlast those looks: closing any
// descriptor of a file drops every POSIX lock the process holds on it, and a
// writer that then commits under the search hands it pages of two versions
// of the file (a "malformed" error, or a wrong answer without one).
TEST_F(SearchIndexTest, LookingAtTheStoreKeepsTheLocksOfSearches) {
  write(300);
  const std::filesystem::path sqlite3 = "/usr/bin/sqlite3";
  ASSERT_TRUE(std::filesystem::exists(sqlite3)) << "the sqlite3 shell plays the desktop application";
  // Another process that commits at once or gives up (the shell does not wait).
  auto writer_commits = [&] {
    auto ran = testsupport::run_process(sqlite3, {scan_.message_all_path.string(), "BEGIN EXCLUSIVE; COMMIT;"});
    return ran.exit_code == 0;
  };
  auto store = open(scan_.message_all_path, OpenMode::MessageStore);
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(writer_commits());
  {
    Transaction search(*store);
    ASSERT_TRUE(search.open());
    auto st = prepare(*store, "SELECT COUNT(*) FROM message_all");
    ASSERT_TRUE(st.ok());
    ASSERT_EQ(st->step(), Step::Row);
    ASSERT_FALSE(writer_commits()) << "a read transaction must keep writers out";

    // The builder's whole round, then another search's look at the store,
    // while the transaction above holds its lock.
    SearchIndex index(options());
    ASSERT_TRUE(index.maintain());
    EXPECT_FALSE(writer_commits()) << "the builder's round dropped the search's lock";
    (void)index.candidates(*parse_keyword("会议"), *store);
    EXPECT_FALSE(writer_commits()) << "a search's look at the store dropped the lock of another";
  }
  EXPECT_TRUE(writer_commits());
}
#endif

#ifndef _WIN32
// In WAL mode a reader's locks live in the store's -shm file: the builder's
// and a search's looks at the WAL, a file made anew by every writer, leave
// them alone, so a checkpoint cannot run past a search that still reads.
TEST_F(SearchIndexTest, LookingAtTheWalKeepsTheLocksOfSearches) {
  write(300);
  update("PRAGMA journal_mode = WAL");
  const std::filesystem::path sqlite3 = "/usr/bin/sqlite3";
  ASSERT_TRUE(std::filesystem::exists(sqlite3)) << "the sqlite3 shell plays the desktop application";
  // Another process's commit and a checkpoint that must start the WAL over:
  // its first column is 1 when a reader kept it from doing so.
  auto truncated = [&] {
    auto ran = testsupport::run_process(
        sqlite3, {scan_.message_all_path.string(),
                  "INSERT INTO message_all (talker, local_id, create_time, message_content) VALUES ('wxid_a', 1, 1, 'x');"
                  "PRAGMA wal_checkpoint(TRUNCATE);"});
    return ran.exit_code == 0 && ran.out.starts_with("0|");
  };
  auto store = open(scan_.message_all_path, OpenMode::MessageStore);
  ASSERT_TRUE(store.ok());
  {
    Transaction search(*store);
    ASSERT_TRUE(search.open());
    auto st = prepare(*store, "SELECT COUNT(*) FROM message_all");
    ASSERT_TRUE(st.ok());
    ASSERT_EQ(st->step(), Step::Row);
    ASSERT_FALSE(truncated()) << "a read transaction must keep the WAL from being started over";
    SearchIndex index(options());
    ASSERT_TRUE(index.maintain());
    (void)index.candidates(*parse_keyword("会议"), *store);
    EXPECT_FALSE(truncated()) << "a look at the WAL dropped the search's lock";
  }
  EXPECT_TRUE(truncated());
}
#endif

TEST_F(SearchIndexTest, ServesFromTheIndexWhileARollbackJournalStoreChanges) {
#ifdef _WIN32
  // As above: under Wine a reader can take a committing writer's journal for a hot one.
  GTEST_SKIP() << "concurrent writers and readers of a rollback-journal store: POSIX systems only";
#endif
  serve_while_changing("DELETE");
}

TEST_F(SearchIndexTest, ServesFromTheIndexWhileAWalStoreChanges) {
  serve_while_changing("WAL");
}

// In WAL mode a commit's frames lie in the WAL a moment before the engine
// lets readers see them: the builder's ledger has the commit while the rows
// it reads next do not. Here the moment is held: the shared memory's header
// is put back to what it was before the commit while the builder indexes the
// rows appended, then let go. A row the commit rewrote is still found.
TEST_F(SearchIndexTest, RowsReadBeforeACommitIsSeenAreReadAgain) {
#ifdef _WIN32
  GTEST_SKIP() << "the shared memory is written through the file here, which mapped views on Windows need not show";
#else
  write(3000);
  // The writer stays connected, so that the WAL and its shared memory stay.
  auto writer = open(scan_.message_all_path, OpenMode::ReadWriteExisting);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(exec(*writer, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0").ok());
  auto index = std::make_shared<SearchIndex>(options());
  ASSERT_TRUE(index->maintain());
  use_index(index);
  ASSERT_TRUE(exec(*writer, "INSERT INTO message_all SELECT * FROM message_all WHERE rowid > (SELECT MAX(rowid) - 5 "
                            "FROM message_all)")
                  .ok());
  const auto& store = scan_.message_all_path;
  const std::string before = wal_index_head(store);
  ASSERT_TRUE(exec(*writer, "UPDATE message_all SET message_content = 'zqhidden 会议' WHERE rowid = (SELECT MAX(rowid) "
                            "- 2 FROM message_all)")
                  .ok());
  const std::string after = wal_index_head(store);
  put_wal_index_head(store, before);
  ASSERT_TRUE(index->maintain());  // the ledger has the rewrite, the rows indexed do not
  put_wal_index_head(store, after);
  expect_same("zqhidden");
  expect_same("会议");
#endif
}

// A new process on an unchanged store answers from its first search; one on
// a changed store reads the whole table until the builder has checked it.
TEST_F(SearchIndexTest, FirstSearchAfterARestartUsesAnIndexTheStoreStillMatches) {
  write(1500);
  {
    SearchIndex first(options());
    ASSERT_TRUE(first.maintain());
  }
  {
    auto index = std::make_shared<SearchIndex>(options());
    ASSERT_TRUE(index->resume());
    EXPECT_TRUE(narrows(*index, "会议+明天"));
    use_index(index);
    EXPECT_GT(compare(100), 50);
  }
  indexed_.search_index.reset();
  update("UPDATE message_all SET message_content = 'qzq 明天' WHERE rowid = 700");
  auto index = std::make_shared<SearchIndex>(options());
  EXPECT_FALSE(index->resume());
  EXPECT_FALSE(narrows(*index, "qzq"));
  use_index(index);
  expect_same("qzq");
  ASSERT_TRUE(index->maintain());
  EXPECT_TRUE(narrows(*index, "qzq"));
  expect_same("qzq");
  compare(100);
}

// The index file damaged, cut short, zeroed or replaced by another database
// between two runs, or removed or replaced while the server runs: searches
// give what the scan gives, and the builder writes the index again.
TEST_F(SearchIndexTest, DamagedOrReplacedIndexFilesAreNeverTrusted) {
  write(1500);
  const std::filesystem::path file = options().file;
  {
    SearchIndex built(options());
    ASSERT_TRUE(built.maintain());
  }
  const std::string pristine = read_file(file);
  ASSERT_GT(pristine.size(), 8192u * 4);

  // One bit flipped in the middle of every value of `column` in `table`.
  auto flip = [](std::string table, std::string column) {
    return [table, column](const std::filesystem::path& f) {
      auto conn = open(f, OpenMode::ReadWriteCreate);
      ASSERT_TRUE(conn.ok());
      auto rows = prepare(*conn, "SELECT rowid, " + column + " FROM " + table + " WHERE length(" + column + ") > 1");
      ASSERT_TRUE(rows.ok());
      std::vector<std::tuple<std::int64_t, std::string>> changed;
      while (rows->step() == Step::Row) {
        std::string bytes = column::bytes_or_empty(*rows, 1);
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
        changed.emplace_back(column::int_or(*rows, 0, 0), bytes);
      }
      ASSERT_FALSE(changed.empty());
      rows = Statement();
      auto st = prepare(*conn, "UPDATE " + table + " SET " + column + " = ?2 WHERE rowid = ?1");
      ASSERT_TRUE(st.ok());
      for (const auto& [rowid, bytes] : changed) {
        ASSERT_TRUE(st->bind_int64(1, rowid).ok() && st->bind_blob(2, bytes).ok());
        ASSERT_TRUE(st->run().ok());
      }
    };
  };
  auto sql = [](std::string text) {
    return [text](const std::filesystem::path& f) { update_store(f, text); };
  };
  const std::string page_zeroed = [&] {
    std::string b = pristine;
    std::fill(b.begin() + 8192 * 2, b.begin() + 8192 * 3, '\0');
    return b;
  }();
  struct Round {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
  };
  const std::vector<Round> rounds = {
      {"postings bytes", flip("postings", "rowids")},
      {"postings counts", sql("UPDATE postings SET count = count + 1")},
      {"places bytes", flip("postings", "places")},
      {"places of another gram", sql("UPDATE postings SET places = COALESCE((SELECT p.places FROM postings p "
                                     "WHERE p.chunk = postings.chunk AND p.gram > postings.gram LIMIT 1), x'')")},
      {"label rows bytes", flip("facets", "rowids")},
      {"label rows counts", sql("UPDATE facets SET count = count - 1 WHERE count > 1")},
      {"label checksums", sql("UPDATE labels SET checksum = checksum + 1 WHERE kind = 1")},
      {"label local_types", sql("UPDATE labels SET value = value + 1 WHERE kind = 2")},
      {"order keys bytes", sql("UPDATE keys SET bytes = substr(bytes, 1, 3) || x'7f' || substr(bytes, 5) "
                               "WHERE length(bytes) > 4")},
      {"order keys times", sql("UPDATE blocks SET min_time = min_time - 1")},
      {"order keys missing", sql("DELETE FROM blocks WHERE block = 1")},
      {"chunk digest", sql("UPDATE chunks SET digest = digest + 1 WHERE id = (SELECT MIN(id) FROM chunks)")},
      {"chunk bounds", sql("UPDATE chunks SET last_rowid = last_rowid - 3")},
      {"proof", sql("UPDATE meta SET value = x'00' WHERE key = 'proof'")},
      {"store path", sql("UPDATE meta SET value = 'elsewhere.db' WHERE key = 'store'")},
      {"cut short", [&](const std::filesystem::path& f) { write_file(f, pristine.substr(0, pristine.size() / 2)); }},
      {"zeroed page", [&](const std::filesystem::path& f) { write_file(f, page_zeroed); }},
      {"another database", [&](const std::filesystem::path& f) { write_file(f, read_file(scan_.message_all_path)); }},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    ASSERT_TRUE(remove_index_file(file));
    write_file(file, pristine);
    round.damage(file);
    SearchIndexOptions o = options();
    o.poll = std::chrono::milliseconds(5);
    auto index = std::make_shared<SearchIndex>(o);
    index->start();
    use_index(index);
    compare(60);
    compare_scoped(30);
    expect_same("会议+明天");
    ASSERT_TRUE(wait_ready(*index));
    compare(40);
    compare_scoped(20);
    indexed_.search_index.reset();
  }

#ifndef _WIN32
  // Removed, then replaced by a file of an earlier state of the store, while
  // running (Windows lets no file that a program holds open go).
  auto index = std::make_shared<SearchIndex>(options());
  ASSERT_TRUE(index->maintain());
  use_index(index);
  EXPECT_GT(compare(40), 0);
  ASSERT_TRUE(remove_index_file(file));
  compare(40);
  ASSERT_TRUE(index->maintain());
  EXPECT_GT(compare(40), 0);
  update("UPDATE message_all SET message_content = 'qzq' WHERE rowid = 900");
  ASSERT_TRUE(index->maintain());
  const std::filesystem::path earlier = cache_.path() / "earlier.db";
  write_file(earlier, pristine);
  std::filesystem::rename(earlier, file);
  expect_same("qzq");
  compare(40);
  ASSERT_TRUE(index->maintain());
  expect_same("qzq");
  EXPECT_GT(compare(40), 0);
#endif
}

// A failing builder says why once, and the searches read the whole table.
TEST_F(SearchIndexTest, BuilderFailuresAreReportedOnce) {
  write(300);
  ASSERT_TRUE(write_file(cache_.path() / "blocked", "a file where the folder should be"));
  SearchIndexOptions o = options();
  o.file = cache_.path() / "blocked" / "index.db";
  std::vector<std::string> reports;
  o.report = [&reports](const std::string& text) { reports.push_back(text); };
  auto index = std::make_shared<SearchIndex>(o);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(index->maintain());
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_FALSE(index->last_error().empty());
  use_index(index);
  EXPECT_EQ(compare(30), 0);
}

#ifndef _WIN32
// What the index holds is what the messages say: its folders and files are
// the user's alone, also a file left readable by an earlier version.
// A hidden chat's rows never reach the index file: no label names it, no
// list holds its rows or the grams only its texts have, and searches within
// it or for its words are answered from the index with nothing.
TEST_F(SearchIndexTest, HiddenChatsNeverReachTheIndexFile) {
  write(1000);
  update("UPDATE message_all SET message_content = '秘密约定 ᚠᚢᚦ' WHERE talker = 'wxid_b'");
  scan_.hidden_chats = indexed_.hidden_chats = {"wxid_b"};
  SearchIndexOptions o = options();
  o.hidden_chats = {"wxid_b"};
  auto index = std::make_shared<SearchIndex>(o);
  ASSERT_TRUE(index->maintain());
  use_index(index);

  auto file = open(o.file, OpenMode::ReadOnly);
  ASSERT_TRUE(file.ok());
  auto count = [&](const std::string& sql, const std::vector<std::int64_t>& values = {}) {
    auto st = prepare(*file, sql);
    EXPECT_TRUE(st.ok());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(st->bind_int64(static_cast<int>(i) + 1, values[i]).ok());
    EXPECT_EQ(st->step(), Step::Row);
    return column::int_or(*st, 0, -1);
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM labels WHERE CAST(value AS TEXT) = 'wxid_b'"), 0);
  EXPECT_GT(count("SELECT COUNT(*) FROM labels WHERE CAST(value AS TEXT) = 'wxid_a'"), 0);
  std::vector<Gram> grams;
  text_grams("秘密约定 ᚠᚢᚦ", grams);
  for (Gram g : grams) EXPECT_EQ(count("SELECT COUNT(*) FROM postings WHERE gram = ?1", {static_cast<std::int64_t>(g)}), 0);
  // The chunks cover every rowid, the hidden chat's rows counted in none.
  EXPECT_EQ(count("SELECT SUM(rows) FROM chunks"),
            query_int(scan_.message_all_path, "SELECT COUNT(*) FROM message_all WHERE talker <> 'wxid_b'"));

  exact_answers_ = 0;
  compare(Query{"ᚠᚢᚦ"});
  compare(Query{"秘密约定"});
  compare(Query{.keyword = "", .scope = {.talkers = {"wxid_b"}}});
  compare(Query{.keyword = "会议", .scope = {.talkers = {"wxid_a", "wxid_b"}}});
  EXPECT_EQ(exact_answers_, 4);
  auto found = search_message_rows(indexed_, "ᚠᚢ", {}, 1, 50, std::nullopt, std::nullopt);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->total, 0);
}

TEST_F(SearchIndexTest, FoldersAndFilesAreTheUsersAlone) {
  namespace fs = std::filesystem;
  write(200);
  SearchIndexOptions o = options();
  o.file = cache_.path() / "made" / "here" / "index.db";
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  auto check = [&] {
    EXPECT_EQ(mode(cache_.path() / "made"), fs::perms::owner_all);
    EXPECT_EQ(mode(cache_.path() / "made" / "here"), fs::perms::owner_all);
    for (const char* suffix : {"", "-wal", "-shm", ".lock"}) {
      fs::path p = o.file;
      p += suffix;
      if (fs::exists(p)) {
        EXPECT_EQ(mode(p), fs::perms::owner_read | fs::perms::owner_write) << p;
      }
    }
  };
  {
    SearchIndex index(o);
    ASSERT_TRUE(index.maintain());
    check();
  }
  fs::permissions(o.file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  SearchIndex index(o);
  ASSERT_TRUE(index.maintain());
  check();
}
#endif

}  // namespace
}  // namespace morvane
