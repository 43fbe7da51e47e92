// Keyword expressions on any text. Whatever the input, the condition is made
// only of the fixed fragments (one LIKE test per term, parentheses, AND, OR),
// prepares in the engine with exactly one bound parameter per term, takes at
// most 50 terms of at most 300 characters in all, and the term list is the
// set of those terms, longest first.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/unicode.h"
#include "core/utf8.h"
#include "core/keyword_expression.h"
#include "fuzz_check.h"

using namespace morvane;

namespace {

constexpr std::string_view kLike = "(message_content LIKE ? ESCAPE '\\')";

// True when `sql` is a sequence of the fixed fragments and nothing else.
bool only_fixed_fragments(std::string_view sql) {
  static constexpr std::string_view kFragments[] = {kLike, "(", ")", " AND ", " OR "};
  while (!sql.empty()) {
    bool matched = false;
    for (std::string_view f : kFragments) {
      if (sql.starts_with(f)) {
        sql.remove_prefix(f.size());
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

// The term a LIKE pattern was made from, or false when the pattern is not
// "%" + the escaped term + "%" with every "\", "%" and "_" escaped.
bool term_of_pattern(std::string_view pattern, std::string& term) {
  if (pattern.size() < 2 || pattern.front() != '%' || pattern.back() != '%') return false;
  pattern = pattern.substr(1, pattern.size() - 2);
  term.clear();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '%' || c == '_') return false;
    if (c == '\\') {
      if (i + 1 == pattern.size()) return false;
      const char next = pattern[++i];
      if (next != '\\' && next != '%' && next != '_') return false;
      term.push_back(next);
    } else {
      term.push_back(c);
    }
  }
  return !term.empty();
}

// The number of parameters the engine finds in the condition, or -1 when it
// does not prepare.
int prepared_parameters(const std::string& condition) {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    sqlite3_open(":memory:", &d);
    sqlite3_exec(d, "CREATE TABLE message_all(message_content TEXT)", nullptr, nullptr, nullptr);
    return d;
  }();
  const std::string sql = "SELECT 1 FROM message_all WHERE " + condition;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return -1;
  }
  const int n = sqlite3_bind_parameter_count(st);
  sqlite3_finalize(st);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view keyword = morvane::fuzz::as_text(data, size);
  const std::optional<CompiledKeyword> compiled = compile_keyword(keyword);
  const std::vector<std::string> terms = keyword_terms(keyword);
  if (!compiled) {
    FUZZ_CHECK(terms.empty(), "no condition means no terms");
    return 0;
  }
  const CompiledKeyword& c = *compiled;
  FUZZ_CHECK(!c.params.empty() && c.params.size() <= 50, "one to fifty bound terms");
  FUZZ_CHECK(only_fixed_fragments(c.sql), "the condition holds only the fixed fragments");
  FUZZ_CHECK(static_cast<std::size_t>(std::count(c.sql.begin(), c.sql.end(), '?')) == c.params.size(),
             "one placeholder per parameter");
  FUZZ_CHECK(prepared_parameters(c.sql) == static_cast<int>(c.params.size()),
             "the condition prepares with one parameter per term");

  const bool valid = is_valid_utf8(keyword);
  std::set<std::string> distinct;
  std::size_t chars = 0;
  std::string term;
  for (const std::string& pattern : c.params) {
    FUZZ_CHECK(term_of_pattern(pattern, term), "a parameter is an escaped term between two \"%\"");
    FUZZ_CHECK(keyword.find(term) != std::string_view::npos, "a term is a piece of the keyword");
    std::size_t pos = 0;
    while (pos < term.size()) {
      const char32_t ch = next_char(term, pos);
      FUZZ_CHECK(!is_white_space(ch) && ch != U'(' && ch != U')' && ch != U'+', "terms hold no operator");
    }
    if (valid) chars += char_count(term);
    distinct.insert(term);
  }
  FUZZ_CHECK(chars <= 300, "terms come from the first 300 characters");

  FUZZ_CHECK(std::set<std::string>(terms.begin(), terms.end()) == distinct, "the term list is the set of terms");
  FUZZ_CHECK(terms.size() == distinct.size(), "the term list has no duplicates");
  for (std::size_t i = 1; i < terms.size(); ++i) {
    const std::size_t a = char_count(terms[i - 1]);
    const std::size_t b = char_count(terms[i]);
    FUZZ_CHECK(a > b || (a == b && terms[i - 1] < terms[i]), "longest first, then in byte order");
  }
  return 0;
}
