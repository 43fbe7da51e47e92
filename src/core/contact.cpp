/*
 * Turns contact entries and bare user names into display names and a status word, without touching
 * shared state. A known user name goes through display_name, which ends in fallback_name; an
 * unknown one goes there directly.
 */
#include "core/contact.h"

namespace morvane {

bool is_chatroom(std::string_view username) { return username.ends_with("@chatroom"); }

std::string fallback_name(std::string_view talker) {
  if (talker.empty()) return {};
  if (is_chatroom(talker)) return "未命名群聊";
  if (talker.ends_with("@openim") || talker.ends_with("@kefu.openim")) return "企业微信联系人";
  return std::string(talker);
}

std::string display_name(const ContactEntry& entry) {
  if (!entry.remark.empty()) return entry.remark;
  if (!entry.nick_name.empty()) return entry.nick_name;
  if (entry.local_type >= 5 && entry.local_type <= 7) return "企业微信联系人";
  return fallback_name(entry.username);
}

std::string name_in_directory(const ContactDirectory& directory, std::string_view username) {
  auto it = directory.find(std::string(username));
  return it != directory.end() ? display_name(it->second) : fallback_name(username);
}

const char* friend_status(const ContactEntry& entry) {
  // The order decides: rooms and verified accounts are settled before `flag` is examined, so
  // neither can be reported as blocked.
  if (entry.is_chatroom) return entry.delete_flag > 0 ? "deleted" : "normal";
  if (entry.verify_flag > 0) return entry.delete_flag > 0 ? "unfollowed" : "normal";
  if (entry.delete_flag > 0) return "deleted";
  // 8388608 is 1 << 23, a single bit of the flag word.
  if (entry.flag & 8388608) return "blocked";
  if (entry.local_type == 3) return "stranger";
  return "normal";
}

}  // namespace morvane
