// What a search asks of the search index and what the index answers: the
// scope as the index can judge it, the page with the search's condition
// (which the index uses for the rows past its chunks), and the rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/message_condition.h"

namespace morvane {

// What a search asks of the index besides its keyword.
struct PageRequest {
  std::optional<std::int64_t> start, end;  // create_time bounds, inclusive
  std::int64_t offset = 0;                 // rows before the page, in the search's order
  std::int64_t count = 0;                  // rows of the page
  // The search's whole condition: the index reads the rows past its chunks
  // and its dirty ones that meet it from the store (on the search's own
  // connection, with its functions). When null, no page is picked from the
  // index's keys.
  const SearchCondition* condition = nullptr;
};

// What a search asks of the rows besides its keyword: any of some chats,
// a text that begins with `prefix` (how group messages name their sender:
// a member's user name and ":"), any of some kinds of message. `undecided`
// stands for a condition the index cannot judge (the search judges it on
// the candidates the index gives).
struct IndexScope {
  std::vector<std::string> talkers;
  std::optional<std::string> prefix;
  std::vector<std::string> kinds;  // kind names as replies print them
  bool undecided = false;
};

// What the index is asked of `scope`: the chats and kinds as they are, a
// member as the start of a text (as scope_condition tests it); the owner's
// messages it leaves to the condition.
IndexScope index_scope_of(const MessageScope& scope);

// The index's answer for one search.
struct IndexAnswer {
  std::vector<std::int64_t> rowids;  // ascending
  // When set, `rowids` are exactly the matching rows of the page asked for
  // and this is the number of all matching rows; otherwise `rowids` are
  // every row that can match, for the search to judge.
  std::optional<std::int64_t> total;
};

}  // namespace morvane
