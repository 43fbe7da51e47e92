/*
 * Checks how a 64-bit local type is split into a base and a sub value, and which kind name and
 * label follow from them. split_local_type comes first; message_kind then needs both parts,
 * type_label the base alone.
 */
#include "core/message_kind.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace morvane {
namespace {

// This is 2^32, so sub * kHigh + base builds a packed value.
constexpr std::int64_t kHigh = 4294967296LL;

TEST(MessageKind, SplitLocalType) {
  struct Case {
    // For values from 0 up, base is the low 32 bits and sub the rest: 57 * 2^32 + 49 gives 49 and
    // 57. A negative value stays whole as base, and sub is rounded down, so -2^32 - 1 gives -2.
    std::int64_t local_type, base, sub;
  } cases[] = {
      {1, 1, 0},
      {57 * kHigh + 49, 49, 57},
      {4294967295LL, 4294967295LL, 0},
      {kHigh, 0, 1},
      {0, 0, 0},
      {-1, -1, -1},
      {-kHigh, -kHigh, -1},
      {-kHigh - 1, -kHigh - 1, -2},
      {std::numeric_limits<std::int64_t>::max(), 4294967295LL, 2147483647LL},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(), -2147483648LL},
  };
  for (const Case& c : cases) {
    const LocalType t = split_local_type(c.local_type);
    EXPECT_EQ(t.base, c.base) << c.local_type;
    EXPECT_EQ(t.sub, c.sub) << c.local_type;
  }
}

TEST(MessageKind, KindNamesAndLabels) {
  struct Case {
    // Base 49 takes its kind from the sub value, with link_card as the fallback, but has one label
    // throughout. An unlisted base puts its number in the label, and that is the base, not the
    // packed value: 2^32 gives 其他(0).
    std::int64_t local_type;
    const char* kind;
    const char* label;
  } cases[] = {
      {1, "text", "文本"},
      {7 * kHigh + 1, "text", "文本"},  // a sub-type only matters for 49
      {3, "image", "图片"},
      {34, "voice", "语音"},
      {43, "video", "视频"},
      {47, "sticker", "表情"},
      {48, "location", "位置"},
      {57 * kHigh + 49, "quote", "链接/文件/引用"},
      {19 * kHigh + 49, "merged_forward", "链接/文件/引用"},
      {6 * kHigh + 49, "file", "链接/文件/引用"},
      {5 * kHigh + 49, "link_card", "链接/文件/引用"},
      {49, "link_card", "链接/文件/引用"},
      {50, "call", "音视频通话"},
      {10000, "system", "系统提示"},
      {10002, "system", "系统消息"},
      {37, "other", "好友请求"},
      {42, "other", "名片"},
      {10001, "other", "其他(10001)"},
      {0, "other", "其他(0)"},
      {-5, "other", "其他(-5)"},
      {kHigh, "other", "其他(0)"},
  };
  for (const Case& c : cases) {
    const LocalType t = split_local_type(c.local_type);
    EXPECT_STREQ(message_kind(t.base, t.sub), c.kind) << c.local_type;
    EXPECT_EQ(type_label(t.base), c.label) << c.local_type;
  }
}

}  // namespace
}  // namespace morvane
