// Stored message bodies: decoding the raw column value into text (plain text,
// or zstd frames), and the sender prefix ("user name:\n") that group messages
// carry, split off in two variants: one to attribute, one to display.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace morvane {

// SQLite storage class of a raw column value.
enum class StoredClass { Null, Integer, Real, Text, Blob };

// Text of a stored body. Text is made valid UTF-8 (U+FFFD by maximal subparts);
// a blob that starts with the zstd magic is decompressed (every frame; any
// decoding error gives ""); any other blob is converted like text; NULL,
// integers and reals give "". Never fails.
std::string decode_content(StoredClass cls, std::string_view bytes);
// The same text written over `out`, reusing its storage; `bytes` must not lie inside `out`.
void decode_content_into(std::string& out, StoredClass cls, std::string_view bytes);

// Attribution variant: (sender, rest) split at the first ":\n"; ("", body) without one.
std::pair<std::string_view, std::string_view> split_sender_prefix(std::string_view body);

// Display variant: the text after the first ":\n", trimmed, when the part before
// it is empty, or 1 to 127 bytes without "<" or a space; else `text` unchanged.
std::string_view strip_sender_prefix(std::string_view text);

}  // namespace morvane
