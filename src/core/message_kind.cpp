/*
 * Splits a stored local_type into base and sub-type, then names it: message_kind gives the English
 * kind, type_label the Chinese label. The sub-type matters only to message_kind, and there only
 * for kShared. A base without a case of its own still gets a result, "other" or a label that
 * carries its number.
 */
#include "core/message_kind.h"

namespace morvane {

// 21474836529 is 5 * 2^32 + 49, so it gives base 49 and sub 5.
LocalType split_local_type(std::int64_t local_type) {
  LocalType t;
  t.base = local_type <= 0xFFFFFFFFLL ? local_type : (local_type & 0xFFFFFFFFLL);
  // Floor division, also for negative values.
  const std::int64_t d = 4294967296LL;
  std::int64_t q = local_type / d;
  // Division rounds towards zero: -1 / 2^32 is 0 with a remainder, and this step makes it -1.
  if (local_type % d != 0 && local_type < 0) --q;
  t.sub = q;
  return t;
}

const char* message_kind(std::int64_t base, std::int64_t sub) {
  using namespace base_type;
  switch (base) {
    case kText: return "text";
    case kImage: return "image";
    case kVoice: return "voice";
    case kVideo: return "video";
    case kSticker: return "sticker";
    case kLocation: return "location";
    case kShared:
      if (sub == shared_type::kQuote) return "quote";
      if (sub == shared_type::kMergedForward) return "merged_forward";
      if (sub == shared_type::kFile) return "file";
      // Takes kLink and every sub-type not tested above.
      return "link_card";
    case kCall: return "call";
    case kSystemNotice:
    case kSystemMessage: return "system";
    // kFriendRequest and kContactCard land here too, although type_label has labels for them.
    default: return "other";
  }
}

// Kept by hand: a name added to message_kind must be added here as well.
const std::vector<std::string_view>& message_kind_names() {
  static const std::vector<std::string_view> names = {"text",  "image",          "voice", "video",     "sticker",
                                                      "location", "quote",       "merged_forward", "file",
                                                      "link_card", "call",       "system", "other"};
  return names;
}

std::string type_label(std::int64_t base) {
  using namespace base_type;
  switch (base) {
    case kText: return "文本";
    case kImage: return "图片";
    case kVoice: return "语音";
    case kFriendRequest: return "好友请求";
    case kContactCard: return "名片";
    case kVideo: return "视频";
    case kSticker: return "表情";
    case kLocation: return "位置";
    case kShared: return "链接/文件/引用";
    case kCall: return "音视频通话";
    case kSystemNotice: return "系统提示";
    case kSystemMessage: return "系统消息";
    default: return "其他(" + std::to_string(base) + ")";
  }
}

}  // namespace morvane
