#include "core/keyword_expression.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "core/sql_text.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace morvane {
namespace {

constexpr std::size_t kMaxChars = 300;
constexpr std::size_t kMaxTerms = 50;

enum class TokenKind { Term, And, Or, LParen, RParen };

struct Token {
  TokenKind kind;
  std::string text;  // only for Term
};

using NodeKind = KeywordKind;
using Node = KeywordNode;

class Tokenizer {
 public:
  std::vector<Token> run(std::string_view keyword) {
    const std::string_view text = first_chars(keyword, kMaxChars);
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t start = pos;
      const char32_t c = next_char(text, pos);
      if (is_white_space(c)) {
        flush();
        if (last_is_operand()) pending_or_ = true;
      } else if (c == U'(') {
        flush();
        if (pending_or_ && last_is_operand()) push(TokenKind::Or);
        push(TokenKind::LParen);
        pending_or_ = false;
      } else if (c == U')') {
        flush();
        push(TokenKind::RParen);
        pending_or_ = false;
      } else if (c == U'+') {
        flush();
        if (last_is_operand()) push(TokenKind::And);  // a "+" with nothing before it is dropped
        pending_or_ = false;
      } else {
        if (pending_or_ && last_is_operand()) push(TokenKind::Or);
        // The original bytes, so that an invalid byte stays what it was.
        term_.append(text.substr(start, pos - start));
        pending_or_ = false;
      }
    }
    flush();
    return std::move(tokens_);
  }

 private:
  void push(TokenKind kind) { tokens_.push_back({kind, {}}); }

  void flush() {
    if (term_.empty()) return;
    tokens_.push_back({TokenKind::Term, std::move(term_)});
    term_.clear();
  }

  bool last_is_operand() const {
    return !tokens_.empty() &&
           (tokens_.back().kind == TokenKind::Term || tokens_.back().kind == TokenKind::RParen);
  }

  std::vector<Token> tokens_;
  std::string term_;
  bool pending_or_ = false;
};

// Drops every TERM after the first kMaxTerms; operators stay.
void limit_terms(std::vector<Token>& tokens) {
  std::size_t seen = 0;
  std::erase_if(tokens, [&](const Token& t) {
    return t.kind == TokenKind::Term && ++seen > kMaxTerms;
  });
}

// Recursive descent over the tokens. Nesting depth is bounded by the number
// of "(" tokens, at most kMaxChars.
class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  // conjunction (OR conjunction)*; an OR followed by nothing ends the list.
  std::optional<Node> expression() {
    std::optional<Node> first = conjunction();
    if (!first) return std::nullopt;
    std::vector<Node> members;
    members.push_back(std::move(*first));
    while (peek(TokenKind::Or)) {
      ++pos_;
      std::optional<Node> next = conjunction();
      if (!next) break;
      members.push_back(std::move(*next));
    }
    return combine(NodeKind::Or, std::move(members));
  }

 private:
  // primary (AND primary)*; an AND followed by nothing ends the list.
  std::optional<Node> conjunction() {
    std::optional<Node> first = primary();
    if (!first) return std::nullopt;
    std::vector<Node> members;
    members.push_back(std::move(*first));
    while (peek(TokenKind::And)) {
      ++pos_;
      std::optional<Node> next = primary();
      if (!next) break;
      members.push_back(std::move(*next));
    }
    return combine(NodeKind::And, std::move(members));
  }

  static Node combine(NodeKind kind, std::vector<Node> members) {
    if (members.size() == 1) return std::move(members.front());
    return Node{kind, {}, std::move(members)};
  }

  std::optional<Node> primary() {
    while (peek(TokenKind::And) || peek(TokenKind::Or)) ++pos_;
    if (pos_ >= tokens_.size()) return std::nullopt;
    const Token& t = tokens_[pos_];
    if (t.kind == TokenKind::Term) {
      ++pos_;
      return Node{NodeKind::Term, t.text, {}};
    }
    if (t.kind == TokenKind::LParen) {
      ++pos_;
      std::optional<Node> inner = expression();
      if (peek(TokenKind::RParen)) ++pos_;  // a missing ")" is tolerated
      return inner;
    }
    return std::nullopt;  // ")" is left for the caller
  }

  bool peek(TokenKind kind) const { return pos_ < tokens_.size() && tokens_[pos_].kind == kind; }

  const std::vector<Token>& tokens_;
  std::size_t pos_ = 0;
};

// Levels of AND and OR nodes above the deepest term: 0 for a term.
std::size_t depth_of(const Node& node) {
  std::size_t deepest = 0;
  for (const Node& child : node.children) deepest = std::max(deepest, depth_of(child) + 1);
  return deepest;
}

// Deeper than this, a condition written in input order can overflow the SQL
// parser's stack: an engine whose stack is fixed at 100 entries (Debian 12's
// 3.40; later ones grow it) fails from about 30 levels, since each level it
// has not finished holds "(", the operand before it and the operator. Writing each node's
// deepest child first closes the inner groups before the outer ones go on,
// so every level holds only its "("; AND and OR give the same answer in
// either order, and the 50 terms bound how many levels can hold more.
constexpr std::size_t kInputOrderDepth = 16;

void emit(const Node& node, bool deepest_first, CompiledKeyword& out) {
  if (node.kind == NodeKind::Term) {
    out.sql.append("(message_content LIKE ? ESCAPE '\\')");
    std::string pattern = "%";
    pattern.append(escape_like(node.text));
    pattern.push_back('%');
    out.params.push_back(std::move(pattern));
    return;
  }
  std::vector<const Node*> children;
  for (const Node& child : node.children) children.push_back(&child);
  if (deepest_first) {
    std::stable_sort(children.begin(), children.end(),
                     [](const Node* a, const Node* b) { return depth_of(*a) > depth_of(*b); });
  }
  const char* joiner = node.kind == NodeKind::And ? " AND " : " OR ";
  out.sql.push_back('(');
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i > 0) out.sql.append(joiner);
    emit(*children[i], deepest_first, out);
  }
  out.sql.push_back(')');
}

void collect_terms(const Node& node, std::vector<std::string>& out) {
  if (node.kind == NodeKind::Term) {
    out.push_back(node.text);
    return;
  }
  for (const Node& child : node.children) collect_terms(child, out);
}

}  // namespace

std::optional<KeywordNode> parse_keyword(std::string_view keyword) {
  std::vector<Token> tokens = Tokenizer().run(keyword);
  limit_terms(tokens);
  return Parser(tokens).expression();
}

CompiledKeyword compile_keyword(const KeywordNode& root) {
  CompiledKeyword out;
  out.sql.push_back('(');
  emit(root, depth_of(root) > kInputOrderDepth, out);
  out.sql.push_back(')');
  return out;
}

std::optional<CompiledKeyword> compile_keyword(std::string_view keyword) {
  std::optional<Node> root = parse_keyword(keyword);
  if (!root) return std::nullopt;
  return compile_keyword(*root);
}

std::vector<std::string> keyword_terms(const KeywordNode& root) {
  std::vector<std::string> terms;
  collect_terms(root, terms);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  std::stable_sort(terms.begin(), terms.end(), [](const std::string& a, const std::string& b) {
    return char_count(a) > char_count(b);
  });
  return terms;
}

std::vector<std::string> keyword_terms(std::string_view keyword) {
  std::optional<Node> root = parse_keyword(keyword);
  if (!root) return {};
  return keyword_terms(*root);
}

}  // namespace morvane
