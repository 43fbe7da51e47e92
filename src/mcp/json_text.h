// Writing JSON text directly into a string, byte for byte as the JSON
// library's dump writes the same values (UTF-8 kept as is, invalid bytes
// replaced), for output too large or too frequent to build as a tree first.
// Only strings and literals; objects are laid out by the caller.
#pragma once

#include <string>
#include <string_view>

namespace morvane {

// `text` as a quoted JSON string appended to `out`: `"` and `\` escaped,
// control characters below U+0020 as \b \t \n \f \r or \u00xx, everything
// else unchanged. Text that is not valid UTF-8 is written as the library
// writes it with invalid bytes replaced.
void append_json_string(std::string& out, std::string_view text);

}  // namespace morvane
