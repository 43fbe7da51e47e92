#include "core/keyword_expression.h"

#include "core/sqlite_connection.h"
#include "core/sqlite_columns.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <string>
#include <vector>

namespace morvane {
namespace {

// Expands each "L" of a shape such as "((L OR L))" into one LIKE test.
std::string sql_of(const std::string& shape) {
  std::string out;
  for (char c : shape) {
    if (c == 'L') {
      out += "(message_content LIKE ? ESCAPE '\\')";
    } else {
      out += c;
    }
  }
  return out;
}

std::string words(int from, int to, const char* sep) {
  std::string out;
  for (int i = from; i < to; ++i) {
    if (i > from) out += sep;
    out += "w" + std::to_string(100 + i);
  }
  return out;
}

std::vector<std::string> patterns(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("%w" + std::to_string(100 + i) + "%");
  return out;
}

std::vector<std::string> plain(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("w" + std::to_string(100 + i));
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string like_chain(int n, const char* joiner) {
  std::string out = "((";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += joiner;
    out += "L";
  }
  return out + "))";
}

// "(L AND (L AND ... L))" with n tests.
// An AND of n terms nested one level per term, as written past 16 levels:
// the deepest group first.
std::string nested_and(int n) {
  std::string out = "L";
  for (int i = 1; i < n; ++i) out = "(" + out + " AND L)";
  return out;
}

struct Case {
  std::string keyword;
  std::string shape;  // "" when the keyword has no usable term
  std::vector<std::string> params;
  std::vector<std::string> terms;
};

void check(const Case& c) {
  SCOPED_TRACE("keyword: " + c.keyword);
  const auto compiled = compile_keyword(c.keyword);
  if (c.shape.empty()) {
    EXPECT_FALSE(compiled.has_value());
  } else {
    ASSERT_TRUE(compiled.has_value());
    EXPECT_EQ(compiled->sql, sql_of(c.shape));
    EXPECT_EQ(compiled->params, c.params);
  }
  EXPECT_EQ(keyword_terms(c.keyword), c.terms);
}

TEST(SnsKeyword, OperatorsAndGrouping) {
  const Case cases[] = {
      {"会议 排期", "((L OR L))", {"%会议%", "%排期%"}, {"会议", "排期"}},
      {"排期 会议", "((L OR L))", {"%排期%", "%会议%"}, {"会议", "排期"}},
      {"项目进度+验收", "((L AND L))", {"%项目进度%", "%验收%"}, {"项目进度", "验收"}},
      {"a b+c", "((L OR (L AND L)))", {"%a%", "%b%", "%c%"}, {"a", "b", "c"}},
      {"(a b)+c", "(((L OR L) AND L))", {"%a%", "%b%", "%c%"}, {"a", "b", "c"}},
      {"a+b c+d", "(((L AND L) OR (L AND L)))", {"%a%", "%b%", "%c%", "%d%"}, {"a", "b", "c", "d"}},
      {"a b+c d", "((L OR (L AND L) OR L))", {"%a%", "%b%", "%c%", "%d%"}, {"a", "b", "c", "d"}},
      {"a+(b c)+d", "((L AND (L OR L) AND L))", {"%a%", "%b%", "%c%", "%d%"}, {"a", "b", "c", "d"}},
      {"a + b", "((L AND L))", {"%a%", "%b%"}, {"a", "b"}},
      {"a+ b", "((L AND L))", {"%a%", "%b%"}, {"a", "b"}},
      {"a +b", "((L AND L))", {"%a%", "%b%"}, {"a", "b"}},
      {"a++b", "((L AND L))", {"%a%", "%b%"}, {"a", "b"}},
      {"+a", "(L)", {"%a%"}, {"a"}},
      {"a+", "(L)", {"%a%"}, {"a"}},
      {"  a  ", "(L)", {"%a%"}, {"a"}},
      {"((a))", "(L)", {"%a%"}, {"a"}},
      {"a (+b)", "((L OR L))", {"%a%", "%b%"}, {"a", "b"}},
      {"(a) (b)", "((L OR L))", {"%a%", "%b%"}, {"a", "b"}},
      {"a+()", "(L)", {"%a%"}, {"a"}},
  };
  for (const auto& c : cases) check(c);
}

TEST(SnsKeyword, AdjacentPartsAndIgnoredTail) {
  const Case cases[] = {
      {"a(b)", "(L)", {"%a%"}, {"a"}},
      {"(a)b", "(L)", {"%a%"}, {"a"}},
      {"a (b)", "((L OR L))", {"%a%", "%b%"}, {"a", "b"}},
      {"a) b", "(L)", {"%a%"}, {"a"}},
      {"a )( b", "(L)", {"%a%"}, {"a"}},
      {"(a b", "((L OR L))", {"%a%", "%b%"}, {"a", "b"}},
      {"(a+(b c", "((L AND (L OR L)))", {"%a%", "%b%", "%c%"}, {"a", "b", "c"}},
      {")", "", {}, {}},
      {") a", "", {}, {}},
      {"()", "", {}, {}},
      {"() a", "", {}, {}},
      {"+", "", {}, {}},
      {"+ + (", "", {}, {}},
      {"", "", {}, {}},
      {"  \xE3\x80\x80 ", "", {}, {}},
  };
  for (const auto& c : cases) check(c);
}

TEST(SnsKeyword, TermCharactersAndEscaping) {
  const Case cases[] = {
      {"50%", "(L)", {"%50\\%%"}, {"50%"}},
      {"a_b\\c", "(L)", {"%a\\_b\\\\c%"}, {"a_b\\c"}},
      {"a\xE3\x80\x80" "b", "((L OR L))", {"%a%", "%b%"}, {"a", "b"}},  // U+3000
      {"a\tb\nc", "((L OR L OR L))", {"%a%", "%b%", "%c%"}, {"a", "b", "c"}},
      {"a\xEF\xBC\x8B" "b", "(L)", {"%a＋b%"}, {"a＋b"}},                  // full-width plus
      {"（a）", "(L)", {"%（a）%"}, {"（a）"}},                              // full-width parentheses
      {"a-b,c|d", "(L)", {"%a-b,c|d%"}, {"a-b,c|d"}},
      {"OR AND", "((L OR L))", {"%OR%", "%AND%"}, {"AND", "OR"}},
      {"a\xFF b", "((L OR L))", {"%a\xFF%", "%b%"}, {"a\xFF", "b"}},  // stray byte kept as is
  };
  for (const auto& c : cases) check(c);
}

TEST(SnsKeyword, TermListOrder) {
  const Case cases[] = {
      {"a b b", "((L OR L OR L))", {"%a%", "%b%", "%b%"}, {"a", "b"}},
      // Longest first by characters (中 is three bytes but one character);
      // equal lengths in ascending byte order.
      {"bb a 中 ab ccc a",
       "((L OR L OR L OR L OR L OR L))",
       {"%bb%", "%a%", "%中%", "%ab%", "%ccc%", "%a%"},
       {"ccc", "ab", "bb", "a", "中"}},
      {"验收+项目进度 项目", "(((L AND L) OR L))", {"%验收%", "%项目进度%", "%项目%"},
       {"项目进度", "项目", "验收"}},
  };
  for (const auto& c : cases) check(c);
}

TEST(SnsKeyword, Limits) {
  const std::string x298 = repeat("x", 298);
  const Case cases[] = {
      // Sixty words: the first fifty are searched and listed.
      {words(0, 60, " "), like_chain(50, " OR "), patterns(0, 50), plain(0, 50)},
      {words(0, 60, "+"), like_chain(50, " AND "), patterns(0, 50), plain(0, 50)},
      // An AND whose right side was dropped by the limit ends the conjunction.
      {words(0, 50, " ") + "+zzz", like_chain(50, " OR "), patterns(0, 50), plain(0, 50)},
      {words(0, 50, " ") + " (zzz) yyy", like_chain(50, " OR "), patterns(0, 50), plain(0, 50)},
      // Only the first 300 characters are read; a term across the cut is cut.
      {x298 + " abc", "((L OR L))", {"%" + x298 + "%", "%a%"}, {x298, "a"}},
      {repeat("中", 301), "(L)", {"%" + repeat("中", 300) + "%"}, {repeat("中", 300)}},
      {repeat("x", 300) + "+y", "(L)", {"%" + repeat("x", 300) + "%"}, {repeat("x", 300)}},
      // Deep nesting stays cheap; the 301st character is already cut.
      {repeat("(", 299) + "a", "(L)", {"%a%"}, {"a"}},
      {repeat("(", 300) + "a", "", {}, {}},
      {repeat("(", 150) + repeat(")", 150), "", {}, {}},
      // 100 nested groups: the limit keeps 50 terms, each AND one level deeper,
      // written deepest group first.
      {repeat("(a+", 100), "(" + nested_and(50) + ")", std::vector<std::string>(50, "%a%"), {"a"}},
  };
  for (const auto& c : cases) check(c);
}

constexpr const char* kBodies[] = {"50%折扣", "500 元", "a_b", "axb", "ABC", "a\\b", "项目进度已验收", "项目验收", "会议排期"};

// Runs the compiled condition over the bodies above and returns those found.
std::vector<std::string> matches(const std::string& keyword) {
  std::vector<std::string> found;
  auto compiled = compile_keyword(keyword);
  if (!compiled) return found;
  auto conn = open(":memory:", OpenMode::ReadWriteCreate);
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) return found;
  EXPECT_TRUE(exec(*conn, "CREATE TABLE m(message_content TEXT)").ok());
  for (const char* body : kBodies) {
    auto ins = prepare(*conn, "INSERT INTO m VALUES (?)");
    EXPECT_TRUE(ins.ok() && ins->bind_text(1, body).ok() && ins->step() == Step::Done);
  }
  auto st = prepare(*conn, "SELECT message_content FROM m WHERE " + compiled->sql + " ORDER BY rowid");
  EXPECT_TRUE(st.ok()) << compiled->sql;
  if (!st.ok()) return found;
  for (std::size_t i = 0; i < compiled->params.size(); ++i) {
    EXPECT_TRUE(st->bind_text(static_cast<int>(i + 1), compiled->params[i]).ok());
  }
  while (st->step() == Step::Row) found.push_back(column::text_or_empty(*st, 0));
  return found;
}

TEST(SnsKeyword, ConditionRunsInSqlite) {
  struct {
    std::string keyword;
    std::vector<std::string> found;
  } cases[] = {
      {"50%", {"50%折扣"}},
      {"a_b", {"a_b"}},
      {"a\\b", {"a\\b"}},
      {"abc", {"ABC"}},
      {"项目+验收", {"项目进度已验收", "项目验收"}},
      {"进度 排期", {"项目进度已验收", "会议排期"}},
      {"(进度 排期)+会议", {"会议排期"}},
      {"不存在", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(c.keyword), c.found) << c.keyword;
}

// A group of terms joined by one operator, with nested groups among them
// until the terms run out: most levels hold one term, so the groups go deep.
std::string random_group(std::mt19937& rng, int& budget, int depth_left) {
  static const char* const kTerms[] = {"项目", "验收", "排期", "会议", "abc", "a_b", "50%", "进度", "zz"};
  const char* op = rng() % 2 ? "+" : " ";
  std::vector<std::string> parts;
  for (int n = 1 + (rng() % 4 == 0 ? rng() % 3 : 0); n > 0 && budget > 0; --n, --budget) {
    parts.push_back(kTerms[rng() % std::size(kTerms)]);
  }
  for (int k = rng() % 5 == 0 ? 2 : 1; k > 0 && depth_left > 0 && budget > 0; --k) {
    const std::string inner = "(" + random_group(rng, budget, depth_left - 1) + ")";
    parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(rng() % (parts.size() + 1)), inner);
  }
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : op) + part;
  return out;
}

// SQLite's LIKE on a term without wildcards: a substring, ASCII letters in either case.
bool contains_like(std::string body, std::string term) {
  for (std::string* s : {&body, &term}) {
    for (char& c : *s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return body.find(term) != std::string::npos;
}

bool holds(const KeywordNode& node, const std::string& body) {
  switch (node.kind) {
    case KeywordKind::Term:
      return contains_like(body, node.text);
    case KeywordKind::And:
      return std::all_of(node.children.begin(), node.children.end(), [&](auto& c) { return holds(c, body); });
    case KeywordKind::Or:
      return std::any_of(node.children.begin(), node.children.end(), [&](auto& c) { return holds(c, body); });
  }
  return false;
}

// Groups nested up to the 50 terms prepare in the engine (whose parser stack
// may be fixed at 100 entries) and find what the expression means.
TEST(SnsKeyword, DeepGroupsRunInSqliteAndKeepTheirMeaning) {
  std::mt19937 rng(20261214);
  for (int round = 0; round < 300; ++round) {
    int budget = 50;
    const std::string keyword = random_group(rng, budget, 49);
    const std::optional<KeywordNode> tree = parse_keyword(keyword);
    ASSERT_TRUE(tree) << keyword;
    std::vector<std::string> expected;
    for (const char* body : kBodies) {
      if (holds(*tree, body)) expected.push_back(body);
    }
    EXPECT_EQ(matches(keyword), expected) << keyword;
  }
}

}  // namespace
}  // namespace morvane
