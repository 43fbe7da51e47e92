// The tool catalogue that tools/list returns: the five tools in their fixed
// order, each with its Chinese description and the JSON Schema of its
// arguments. Constant texts only; it never looks at the databases.
#pragma once

#include <nlohmann/json.hpp>

namespace morvane {

// The array of tool descriptors: search_group, get_messages, search_messages,
// export_messages, get_stats.
nlohmann::json tool_catalogue();

}  // namespace morvane
