#include "core/message_kind.h"

namespace morvane {

LocalType split_local_type(std::int64_t local_type) {
  LocalType t;
  t.base = local_type <= 0xFFFFFFFFLL ? local_type : (local_type & 0xFFFFFFFFLL);
  // Floor division, also for negative values.
  const std::int64_t d = 4294967296LL;
  std::int64_t q = local_type / d;
  if (local_type % d != 0 && local_type < 0) --q;
  t.sub = q;
  return t;
}

const char* message_kind(std::int64_t base, std::int64_t sub) {
  switch (base) {
    case 1: return "text";
    case 3: return "image";
    case 34: return "voice";
    case 43: return "video";
    case 47: return "sticker";
    case 48: return "location";
    case 49:
      if (sub == 57) return "quote";
      if (sub == 19) return "merged_forward";
      if (sub == 6) return "file";
      return "link_card";
    case 50: return "call";
    case 10000:
    case 10002: return "system";
    default: return "other";
  }
}

std::string type_label(std::int64_t base) {
  switch (base) {
    case 1: return "文本";
    case 3: return "图片";
    case 34: return "语音";
    case 37: return "好友请求";
    case 42: return "名片";
    case 43: return "视频";
    case 47: return "表情";
    case 48: return "位置";
    case 49: return "链接/文件/引用";
    case 50: return "音视频通话";
    case 10000: return "系统提示";
    case 10002: return "系统消息";
    default: return "其他(" + std::to_string(base) + ")";
  }
}

}  // namespace morvane
