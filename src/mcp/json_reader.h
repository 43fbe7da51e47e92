// Reading one request line into the JSON library's value, exactly as the
// library reads it, but without letting the library copy long strings byte
// by byte: a line that carries tens of megabytes in a few strings is read in
// a small fraction of the library's time. The library still decides, alone,
// whether the text is JSON; only the contents of long strings are set aside
// while it reads and put back afterwards.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane {

// The one JSON value that `text` holds, or a discarded value when `text` is
// not exactly one JSON value (white space around it allowed), as
// nlohmann::json::parse(text, nullptr, false) would give.
nlohmann::json read_json(std::string_view text);

}  // namespace morvane
