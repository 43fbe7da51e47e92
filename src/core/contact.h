// Contacts as every tool names them: the ContactEntry of one address-book row
// (with its chat's message figures), the ContactDirectory that holds them by
// user name, and the naming and classification rules all tools share. Pure
// values and rules; loading the directory from the store is the db layer's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morvane {

struct ContactEntry {
  std::string username;
  std::string nick_name;
  std::string remark;
  std::string alias;
  std::string description;
  std::int64_t local_type = 0;
  std::int64_t verify_flag = 0;
  std::int64_t flag = 0;
  std::int64_t delete_flag = 0;
  std::int64_t is_in_chat_room = 0;
  bool is_chatroom = false;
  std::int32_t msg_count = 0;
  std::int64_t last_time = 0;
};

using ContactDirectory = std::unordered_map<std::string, ContactEntry>;

// True when the user name ends in "@chatroom" (byte comparison).
bool is_chatroom(std::string_view username);

// Remark, else nickname, else "企业微信联系人" for kinds 5 to 7, else fallback_name.
std::string display_name(const ContactEntry& entry);

// "" for "", "未命名群聊" for chat rooms, "企业微信联系人" for "@openim" and
// "@kefu.openim" names, else the talker itself.
std::string fallback_name(std::string_view talker);

// display_name of the directory entry of `username`, else fallback_name.
std::string name_in_directory(const ContactDirectory& directory, std::string_view username);

// "normal", "blocked", "stranger", "deleted" or "unfollowed".
const char* friend_status(const ContactEntry& entry);

}  // namespace morvane
