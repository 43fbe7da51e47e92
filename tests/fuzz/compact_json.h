// A value written compactly by the server's own JSON writer, as a reply line
// carries it: the reference the fuzz targets compare replies against.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "mcp/json_writer.h"

namespace morvane::fuzz {

inline std::string compact_json(const nlohmann::json& v) {
  std::string out;
  JsonWriter w(out);
  w.tree(v);
  return out;
}

}  // namespace morvane::fuzz
