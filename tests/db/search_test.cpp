#include "db/search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/directory_loader.h"
#include "history/history_writer.h"
#include "mcp/catalogue.h"
#include "mcp/tools/tools.h"
#include "support/search_ids.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using history::HistoryBuilder;
using testsupport::TempDir;

// The tool's result as compact JSON text, or its error text as the client
// reads it (behind the tool's failure prefix).
Result<std::string> search_tool(McpContext& ctx, const SearchMessagesArgs& args) {
  std::string text;
  JsonWriter out(text);
  ProgressReporter unheard;
  ToolStatus done = search_messages_tool(ctx, args, out, unheard);
  if (!done) return err(find_tool("search_messages")->failure_prefix + done.error().text());
  return text;
}

// The count n is in pieces, not bytes: three bytes are added per round for a Chinese character.
// Zero or a negative n gives an empty string.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HistoryBuilder b;
    b.contact({.username = "r@chatroom", .nick_name = "项目群", .local_type = 2});
    b.contact({.username = "wxid_f", .nick_name = "老友"});
    auto room = [&b](std::int64_t id, std::int64_t time, std::string text, std::string sender) {
      b.message({.talker = "r@chatroom", .create_time = time, .content = std::move(text), .sender = std::move(sender),
                 .local_id = id});
    };
    auto chat = [&b](std::int64_t id, std::int64_t time, std::string text) {
      b.message({.talker = "wxid_f", .create_time = time, .content = std::move(text), .local_id = id});
    };
    room(1, 10, "项目进度顺利，等验收", "wxid_a");
    room(2, 20, "会议改期", "wxid_b");
    b.message({.talker = "r@chatroom", .create_time = 30, .content = "排期表", .self = true, .local_id = 3});
    chat(4, 40, "项目进度");
    chat(5, 50, "验收通过");
    chat(6, 60, "打了50%的折扣");
    chat(7, 70, "打了50折");
    chat(8, 80, "it's C:\\path a_b");
    chat(9, 80, "同一秒的会议");  // same time as 8, higher local_id
    b.message({.talker = "wxid_f", .create_time = 90, .content = "压缩的项目进度+验收", .body = history::Body::Zstd,
               .local_id = 10});
    ASSERT_TRUE(b.write(root_.path()).ok());
    ASSERT_TRUE(ctx_.contacts().ok());
  }

  // Returns the hits' local ids in result order. The time bounds are optional on either side, and
  // callers preset the total to -1 so that a total left unwritten fails the check.
  std::vector<std::int64_t> ids(std::string_view keyword, std::uint32_t page = 1, std::uint32_t per_page = 50,
                                std::optional<std::int64_t> start = std::nullopt,
                                std::optional<std::int64_t> end = std::nullopt, std::int64_t* total = nullptr) {
    return testsupport::search_ids(ctx_, keyword, {}, page, per_page, start, end, total);
  }

  // The order of these two members matters: ctx_ is initialised from root_.path(), so root_ must
  // be declared first. Destruction runs the other way, and the context goes before the directory.
  TempDir root_;
  McpContext ctx_{history::decrypted_dir(root_.path())};
};

// A space means either side may match, "+" means both must, and "+" binds tighter. So "表 会议+改期"
// finds 3 through 表 and 2 through 会议 with 改期, while 9 has 会议 alone and stays out. Brackets
// regroup: "(会议 排期)+表" leaves just 3. Expressions without a word, such as "()", give no hits and
// no error.
TEST_F(SearchTest, KeywordExpressions) {
  using Ids = std::vector<std::int64_t>;
  using Terms = std::vector<std::string>;
  struct Case {
    std::string keyword;
    Ids ids;
    // Expected terms are not in typing order. Longer ones come first and equal lengths follow byte
    // order: "验收 项目进度" lists 项目进度 first, and "折扣 压缩" lists 压缩 first.
    Terms terms;
  };
  const Case cases[] = {
      {"会议 排期", {9, 3, 2}, {"会议", "排期"}},
      {"项目进度+验收", {1}, {"项目进度", "验收"}},
      {"验收 项目进度", {5, 4, 1}, {"项目进度", "验收"}},
      {"(会议 排期)+表", {3}, {"会议", "排期", "表"}},
      {"表 会议+改期", {3, 2}, {"会议", "改期", "表"}},
      {"(项目进度 会议", {9, 4, 2, 1}, {"项目进度", "会议"}},  // the missing ")" is tolerated
      {"50%", {6}, {"50%"}},
      {"a_b", {8}, {"a_b"}},
      {"IT'S", {8}, {"IT'S"}},  // ASCII case ignored
      {"C:\\path", {8}, {"C:\\path"}},
      {"折扣 压缩", {6}, {"压缩", "折扣"}},  // compressed bodies are not found by their words
      {")", {}, {}},
      {"+", {}, {}},
      {"()", {}, {}},
  };
  for (const Case& c : cases) {
    auto found = search_message_rows(ctx_, c.keyword, {}, 1, 50, std::nullopt, std::nullopt);
    ASSERT_TRUE(found.ok()) << c.keyword << ": " << found.error().text();
    Ids got;
    for (const SearchHit& h : found->hits) got.push_back(h.local_id);
    EXPECT_EQ(got, c.ids) << c.keyword;
    // A page of 50 holds every match of this fixture, so the total must equal the length of the id
    // list.
    EXPECT_EQ(found->total, static_cast<std::int64_t>(c.ids.size())) << c.keyword;
    EXPECT_EQ(found->terms, c.terms) << c.keyword;
  }
}

// Client text only ever reaches the query as bound patterns.
TEST_F(SearchTest, AnyKeywordShapeIsAnsweredWithoutError) {
  const std::string shapes[] = {
      "%", "_", "\\", "'", "\"", "' OR 1=1 --", "a'); DROP TABLE message_all; --", "+++", "((((", "))))a",
      ")(+)(", repeat("会", 10000), repeat("(", 5000) + "会议", repeat("x ", 100),
  };
  for (const std::string& keyword : shapes) {
    auto found = search_message_rows(ctx_, keyword, {}, 1, 50, std::nullopt, std::nullopt);
    // The keyword is cut to 40 bytes to keep a failure message readable, since some shapes run to
    // thousands.
    ASSERT_TRUE(found.ok()) << keyword.substr(0, 40) << ": " << found.error().text();
  }
  // As a wildcard this would match every message; taken literally it is found in 6 alone.
  EXPECT_EQ(ids("%"), std::vector<std::int64_t>{6});
  EXPECT_EQ(ids("'"), std::vector<std::int64_t>{8});
  EXPECT_EQ(ids("\\"), std::vector<std::int64_t>{8});
  // Message 3 is in the same room but was sent by oneself, so it has no sender prefix and no
  // underscore.
  EXPECT_EQ(ids("_"), (std::vector<std::int64_t>{8, 2, 1}));  // the stored "wxid_a:" prefixes count too
  // The first 300 characters are all opening brackets, so 会议 is dropped and no term remains to
  // search for.
  EXPECT_EQ(ids(repeat("(", 5000) + "会议"), std::vector<std::int64_t>{});  // past the 300-character cut
  EXPECT_EQ(ids("' OR 1=1 --"), std::vector<std::int64_t>{8});  // four terms, the quote among them
  EXPECT_EQ(ids("会议"), (std::vector<std::int64_t>{9, 2}));  // the table is still there
}

TEST_F(SearchTest, PagesAreNewestFirstWithTiesByLocalId) {
  struct Case {
    std::uint32_t page, per_page;
    std::vector<std::int64_t> ids;
  };
  // The keyword used below matches messages 1 to 9, each through at least one of its words, and
  // misses the compressed 10. Pages of three thus end exactly at page 3, and page 2 skips 9, 8 and
  // 7.
  const Case cases[] = {
      {1, 3, {9, 8, 7}},
      {2, 3, {6, 5, 4}},
      {3, 3, {3, 2, 1}},
      {4, 3, {}},  // past the end: the total is unchanged
  };
  for (const Case& c : cases) {
    std::int64_t total = -1;
    EXPECT_EQ(ids("项目进度 验收 会议 排期 50 path", c.page, c.per_page, std::nullopt, std::nullopt, &total), c.ids)
        << c.page;
    EXPECT_EQ(total, 9) << c.page;
  }
}

TEST_F(SearchTest, TimeBoundsLimitHitsAndTotal) {
  std::int64_t total = -1;
  // Both bounds are inclusive: 2 at time 20 and 5 at time 50 are kept, while 1 at 10 and 9 at 80
  // fall outside.
  EXPECT_EQ(ids("项目进度 验收 会议", 1, 50, 20, 50, &total), (std::vector<std::int64_t>{5, 4, 2}));
  EXPECT_EQ(total, 3);
  EXPECT_EQ(ids("项目进度 验收 会议", 1, 50, 80, std::nullopt, &total), (std::vector<std::int64_t>{9}));
  EXPECT_EQ(total, 1);
  // A start later than the end is an empty range, with a total of 0.
  EXPECT_EQ(ids("项目进度 验收 会议", 1, 50, 50, 40, &total), std::vector<std::int64_t>{});
  EXPECT_EQ(total, 0);
}

// A direct chat shows the contact's nickname and leaves the sender empty. In a group the sender is
// reported in its own field, and the content comes back without the stored "wxid_a:" prefix.
TEST_F(SearchTest, HitsNameTheirChatAndSender) {
  auto found = search_message_rows(ctx_, "验收", {}, 1, 50, std::nullopt, std::nullopt);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->hits.size(), 2u);
  const SearchHit& direct = found->hits[0];
  EXPECT_EQ(direct.talker, "wxid_f");
  EXPECT_EQ(direct.session, "老友");
  EXPECT_EQ(direct.sender_wxid, "");
  EXPECT_EQ(direct.content, "验收通过");
  const SearchHit& room = found->hits[1];
  EXPECT_EQ(room.talker, "r@chatroom");
  EXPECT_EQ(room.session, "项目群");
  EXPECT_EQ(room.sender_wxid, "wxid_a");
  EXPECT_EQ(room.content, "项目进度顺利，等验收");
  EXPECT_EQ(room.create_time, 10);
}

// Nothing is written to the directory, so the store is absent. It is looked for beside the
// decrypted directory, one level up.
TEST(Search, MissingStoreIsAnErrorAndEmptyKeywordIsNot) {
  TempDir root;
  McpContext ctx(root.path() / "database" / "decrypted");
  auto missing = search_message_rows(ctx, "会议", {}, 1, 50, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "message_all.db 不存在: " + (root.path() / "database" / "message_all.db").string());
  // The same context still lacks its store, so success shows that an empty keyword is answered
  // without it. The requested page and size are echoed back.
  auto empty = search_message_rows(ctx, "", {}, 3, 7, std::nullopt, std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->page, 3u);
  EXPECT_EQ(empty->per_page, 7u);
  EXPECT_EQ(empty->total, 0);

  auto tool = search_tool(ctx, {.keyword = "会议"});
  ASSERT_FALSE(tool.ok());
  EXPECT_EQ(tool.error(), "搜索失败: " + missing.error().text());
}

TEST(Search, UnconvertibleRowsAreLeftOut) {
  TempDir root;
  HistoryBuilder b;
  b.message({.talker = "wxid_f", .create_time = 1, .content = "会议一", .local_id = 1});
  b.message({.talker = "wxid_f", .create_time = 2, .content = "会议二", .local_id = 2});
  b.message({.talker = "wxid_f", .create_time = 3, .content = "会议三", .local_id = 3});
  // Puts text where a number is expected, in the middle row, so that the rows on both sides prove
  // the search carries on past it.
  b.sql(history::Store::MessageAll, "UPDATE message_all SET local_type = 'x' WHERE local_id = 2");
  ASSERT_TRUE(b.write(root.path()).ok());
  McpContext ctx(history::decrypted_dir(root.path()));
  auto found = search_message_rows(ctx, "会议", {}, 1, 50, std::nullopt, std::nullopt);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->hits.size(), 2u);
  EXPECT_EQ(found->hits[0].local_id, 3);
  EXPECT_EQ(found->hits[1].local_id, 1);
  // The total counts matches in the store, including the row that could not be converted, so it
  // can exceed the number of hits even on a single page.
  EXPECT_EQ(found->total, 3);
}

// The hit text as the tool shows it: rendered, trimmed, cut at 300 characters.
TEST(Search, HitTextIsCutAt300Characters) {
  TempDir root;
  HistoryBuilder b;
  // One letter and 299 Chinese characters make 300 characters but 898 bytes, so a limit counted in
  // bytes would cut this text too. The next string is one character over.
  const std::string exactly = "Q" + repeat("字", 299);
  const std::string longer = "Q" + repeat("字", 300);
  b.message({.talker = "wxid_f", .create_time = 1, .content = exactly, .local_id = 1});
  b.message({.talker = "wxid_f", .create_time = 2, .content = longer, .local_id = 2});
  b.message({.talker = "wxid_f", .create_time = 3, .content = "\u3000 Q 前后空白 \n", .local_id = 3});
  // The search matches the stored "Q", while the shown text depends on the message type: type 3 is
  // rendered as a placeholder.
  b.message({.talker = "wxid_f", .create_time = 4, .content = "Q", .local_type = 3, .local_id = 4});
  ASSERT_TRUE(b.write(root.path()).ok());
  McpContext ctx(history::decrypted_dir(root.path()));
  auto text = search_tool(ctx, {.keyword = "q"});
  ASSERT_TRUE(text.ok()) << text.error();
  const nlohmann::json result = nlohmann::json::parse(*text);
  const nlohmann::json& hits = result.at("results");
  ASSERT_EQ(hits.size(), 4u);
  // Newest first, so hits[0] is message 4 and hits[3] is message 1.
  EXPECT_EQ(hits[0]["content"], "[图片]");
  EXPECT_EQ(hits[1]["content"], "Q 前后空白");
  EXPECT_EQ(hits[2]["content"], "Q" + repeat("字", 299) + "…");
  EXPECT_EQ(hits[3]["content"], exactly);
  EXPECT_EQ(result.at("keyword"), "q");
  EXPECT_EQ(result.at("has_more"), false);
}

// The total comes with the page: on the last page, on an empty page past the
// end, and when nothing matches at all.
TEST_F(SearchTest, EveryPageCarriesTheTotal) {
  using Ids = std::vector<std::int64_t>;
  struct Case {
    std::string keyword;
    std::uint32_t page, per_page;
    std::optional<std::int64_t> start, end;
    Ids ids;
    std::int64_t total;
  };
  // In the range 20 to 50 the matches are 5, 4 and 2, so page 2 of size 2 holds just 2, and page 3
  // is empty with the total still 3. The page number 1000000 tries a very large offset.
  const Case cases[] = {
      {"会议 排期", 1, 2, std::nullopt, std::nullopt, {9, 3}, 3},
      {"会议 排期", 2, 2, std::nullopt, std::nullopt, {2}, 3},
      {"会议 排期", 3, 2, std::nullopt, std::nullopt, {}, 3},
      {"会议 排期", 1000000, 200, std::nullopt, std::nullopt, {}, 3},
      {"项目进度 验收 会议", 2, 2, 20, 50, {2}, 3},
      {"项目进度 验收 会议", 3, 2, 20, 50, {}, 3},
      {"没有这个词", 1, 50, std::nullopt, std::nullopt, {}, 0},
      {"没有这个词", 5, 50, std::nullopt, std::nullopt, {}, 0},
      {"会议", 1, 50, 100, std::nullopt, {}, 0},
  };
  for (const Case& c : cases) {
    std::int64_t total = -1;
    EXPECT_EQ(ids(c.keyword, c.page, c.per_page, c.start, c.end, &total), c.ids) << c.keyword << " page " << c.page;
    EXPECT_EQ(total, c.total) << c.keyword << " page " << c.page;
  }
}

TEST_F(SearchTest, ToolReportsTheTotalPastTheLastPage) {
  auto result = search_tool(ctx_, {.keyword = "会议 排期", .page = 4, .per_page = 1});
  ASSERT_TRUE(result.ok()) << result.error();
  // Compared as exact text, which also pins the compact form and the alphabetical key order. The
  // field returned counts the rows of this page, total all matches.
  EXPECT_EQ(*result,
            R"({"has_more":false,"keyword":"会议 排期","page":4,"per_page":1,"results":[],"returned":0,)"
            R"("terms":["会议","排期"],"total":3})");
  auto last = search_tool(ctx_, {.keyword = "会议 排期", .page = 2, .per_page = 2});
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_EQ(nlohmann::json::parse(*last).at("total"), 3);
  // Page 2 of size 2 reaches past the third and last match, so nothing follows; page 1 below
  // covers two of three.
  EXPECT_EQ(nlohmann::json::parse(*last).at("has_more"), false);
  auto first = search_tool(ctx_, {.keyword = "会议 排期", .page = 1, .per_page = 2});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(nlohmann::json::parse(*first).at("has_more"), true);
}

// Stores with an index on the time: the total still counts every match, not
// only those read up to the end of the page.
TEST(Search, TotalIsCompleteWithAnIndexOnTheTime) {
  // The first index covers the whole sort order. The second lacks local_id, so rows of equal time
  // still need ordering among themselves.
  const char* indexes[] = {
      "CREATE INDEX by_time ON message_all(create_time, local_id)",
      "CREATE INDEX by_time ON message_all(create_time)",
  };
  for (const char* index : indexes) {
    TempDir root;
    HistoryBuilder b;
    // Odd ids match and even ones do not, giving 1, 3, 5 and 7. Message 8 shares time 70 with 7,
    // so the order is 8, 7, 5, 3, 1: five matches, with the tie inside the first page of two.
    for (std::int64_t id = 1; id <= 7; ++id) {
      b.message({.talker = "wxid_f", .create_time = id * 10, .content = id % 2 ? "会议" : "别的", .local_id = id});
    }
    b.message({.talker = "wxid_f", .create_time = 70, .content = "会议", .local_id = 8});
    b.sql(history::Store::MessageAll, index);
    ASSERT_TRUE(b.write(root.path()).ok());
    McpContext ctx(history::decrypted_dir(root.path()));
    struct Case {
      std::uint32_t page;
      std::vector<std::int64_t> ids;
    };
    const Case cases[] = {{1, {8, 7}}, {2, {5, 3}}, {3, {1}}, {4, {}}};
    for (const Case& c : cases) {
      auto found = search_message_rows(ctx, "会议", {}, c.page, 2, std::nullopt, std::nullopt);
      ASSERT_TRUE(found.ok()) << found.error().text();
      std::vector<std::int64_t> got;
      for (const SearchHit& h : found->hits) got.push_back(h.local_id);
      EXPECT_EQ(got, c.ids) << index << " page " << c.page;
      EXPECT_EQ(found->total, 5) << index << " page " << c.page;
    }
  }
}

// A page of no rows reads nothing; the total is then counted on its own.
TEST_F(SearchTest, EmptyPageSizeStillCounts) {
  std::int64_t total = -1;
  EXPECT_EQ(ids("会议 排期", 1, 0, std::nullopt, std::nullopt, &total), std::vector<std::int64_t>{});
  EXPECT_EQ(total, 3);
  EXPECT_EQ(ids("没有这个词", 1, 0, std::nullopt, std::nullopt, &total), std::vector<std::int64_t>{});
  EXPECT_EQ(total, 0);
}

}  // namespace
}  // namespace morvane
