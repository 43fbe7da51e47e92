// Pieces of SQL text built from names and client values: quoted identifiers
// and LIKE patterns. Values themselves are always bound, never spliced in.
#pragma once

#include <string>
#include <string_view>

namespace morvane {

// `name` in double quotes with inner quotes doubled: a table name as an SQL identifier.
std::string quote_identifier(std::string_view name);

// Escapes backslash, "%" and "_" with a backslash, for LIKE ... ESCAPE '\'.
std::string escape_like(std::string_view text);

}  // namespace morvane
