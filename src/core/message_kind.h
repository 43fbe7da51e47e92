// Message kinds: local_type split into base type and sub-type, the English
// kind names of the JSON output and the Chinese labels of the statistics.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

namespace morvane {

// The base types the server tells apart.
namespace base_type {
inline constexpr std::int64_t kText = 1;
inline constexpr std::int64_t kImage = 3;
inline constexpr std::int64_t kVoice = 34;
inline constexpr std::int64_t kFriendRequest = 37;
inline constexpr std::int64_t kContactCard = 42;
inline constexpr std::int64_t kVideo = 43;
inline constexpr std::int64_t kSticker = 47;
inline constexpr std::int64_t kLocation = 48;
inline constexpr std::int64_t kShared = 49;  // link, file, quote, forwarded bundle: told apart by the sub-type
inline constexpr std::int64_t kCall = 50;
inline constexpr std::int64_t kSystemNotice = 10000;
inline constexpr std::int64_t kSystemMessage = 10002;
}  // namespace base_type

// The sub-types of base_type::kShared the server tells apart.
namespace shared_type {
inline constexpr std::int64_t kLink = 5;
inline constexpr std::int64_t kFile = 6;
inline constexpr std::int64_t kMergedForward = 19;
inline constexpr std::int64_t kQuote = 57;
}  // namespace shared_type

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

// Every name message_kind gives, in the order listed above.
const std::vector<std::string_view>& message_kind_names();

// The Chinese label of a base type; "其他(<n>)" for kinds without one.
std::string type_label(std::int64_t base);

}  // namespace morvane
