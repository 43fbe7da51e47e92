// The contact directory: the address book held in memory, with each chat's
// message figures, and the naming rules every tool shares (display_name,
// fallback_name, session_display_name, friend_status). Unnamed chat rooms
// are named after their members when the directory is loaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app_error.h"
#include "core/result.h"

namespace morvane {

struct McpContext;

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

// decrypted_dir/contact/contact.dec.db when it exists, else
// decrypted_dir/contact.dec.db when it exists, else nothing (not an error).
std::optional<std::filesystem::path> locate_contact_db(const std::filesystem::path& decrypted_dir);

// Fills the context's directory once (a no-op when it holds entries). Fails
// only when the contact list cannot be read.
[[nodiscard]] Status<AppError> load_directory(McpContext& ctx);

// The chat's name: "文件传输助手" for filehelper, else the user-given name of
// chat_meta.db (even when empty), else display_name, else fallback_name.
[[nodiscard]] Result<std::string, AppError> session_display_name(McpContext& ctx, std::string_view talker);

// Member user names listed in a chat_room.ext_buffer, in stored order.
std::vector<std::string> room_members(std::string_view ext_buffer);

}  // namespace morvane
