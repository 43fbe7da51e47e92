// Message kinds: local_type split into base type and sub-type, the English
// kind names of the JSON output and the Chinese labels of the statistics.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace morvane {

struct LocalType {
  std::int64_t base = 0;
  std::int64_t sub = 0;
};

// Base type: local_type itself up to 0xFFFFFFFF, else its low 32 bits.
// Sub-type: floor(local_type / 2^32).
LocalType split_local_type(std::int64_t local_type);

// "text", "image", "voice", "video", "sticker", "location", "quote",
// "merged_forward", "file", "link_card", "call", "system" or "other".
const char* message_kind(std::int64_t base, std::int64_t sub);

// The Chinese label of a base type; "其他(<n>)" for kinds without one.
std::string type_label(std::int64_t base);

}  // namespace morvane
