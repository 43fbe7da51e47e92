// The records a tool works on: MessageRecord, one message of a chat as read
// from message_all and then completed, and SearchHit, one hit of the
// cross-chat search. Plain values, owned by the list that holds them.
#pragma once

#include <cstdint>
#include <string>

namespace morvane {

struct MessageRecord {
  std::int64_t local_id = 0;
  std::int64_t server_id = 0;
  std::int64_t local_type = 0;
  std::int64_t sort_seq = 0;
  std::int64_t create_time = 0;
  std::int64_t real_sender_id = 0;
  std::int32_t status = 0;
  std::string content;
  std::string media_file;
  bool recalled = false;
  std::int64_t orig_type = 0;
  std::string source_table;
  std::int64_t recall_time = 0;
  std::string recall_text;
  std::string alt_content;
  std::int64_t alt_type = 0;
  // Filled by completion.
  std::string sender_wxid;
  std::string sender;
  std::string display_text;
  bool self = false;
};

struct SearchHit {
  std::string talker;
  std::string session;
  std::string content;
  std::string sender_wxid;
  std::int64_t local_id = 0;
  std::int64_t create_time = 0;
  std::int64_t local_type = 0;
};

}  // namespace morvane
