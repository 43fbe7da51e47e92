// Chat-name matching for the chat search: a keyword finds a name when it is
// contained in the name, in its pinyin, or in its pinyin initials, ignoring
// case and punctuation. Pure text functions; nothing here reads a database.
#pragma once

#include <string>
#include <string_view>

namespace morvane {

// A keyword made ready to be matched against many names: trimmed of
// White_Space and lower-cased once.
struct NameKeyword {
  std::string lowered;  // empty: every name matches
};

// `keyword` trimmed and lower-cased, as name_matches reads it.
NameKeyword make_name_keyword(std::string_view keyword);

// True when the White_Space-trimmed keyword is empty, or when its lower-case
// form is contained in the lower-case name, in the name's full pinyin text or
// in its initials text (see pinyin_of). Letters and digits without a reading
// enter both texts lower-cased; other characters are left out.
// The second form takes the keyword made ready once, for many names.
bool name_matches(std::string_view name, std::string_view keyword);
bool name_matches(std::string_view name, const NameKeyword& keyword);

// The toneless lower-case pinyin of a Chinese character ("zhong" for 中),
// or nullptr when the table has no reading for `c`.
const char* pinyin_of(char32_t c);

}  // namespace morvane
