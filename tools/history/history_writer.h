// Writes complete data roots in the layout the desktop application syncs:
// config.json, database/message_all.db (message_all, session_summary),
// chat_meta.db, voice_stt.db, the contact database and the per-account
// decrypted message databases, all agreeing with each other. Used by the
// tests (HistoryBuilder: small exact fixtures), the demo and the benchmarks
// (HistoryWriter: streaming, millions of rows). It never reads a history.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/message_kind.h"
#include "core/result.h"
#include "db/chat_meta.h"

namespace morvane::history {

// local_type of a shared-content message of sub-type `sub`.
constexpr std::int64_t appmsg_type(std::int64_t sub) { return (sub << 32) | base_type::kShared; }

// One row of `contact` (all ten columns the server reads).
struct Contact {
  std::string username;
  std::string nick_name;
  std::string remark;
  std::string alias;
  std::string description;
  std::int64_t local_type = 1;
  std::int64_t verify_flag = 0;
  std::int64_t flag = 0;
  std::int64_t delete_flag = 0;
  std::int64_t is_in_chat_room = 0;
};

// One row of `chat_room`; `members` are encoded into ext_buffer unless
// `ext_buffer` gives the raw bytes.
struct ChatRoom {
  std::string username;
  std::string owner;
  std::vector<std::string> members;
  std::optional<std::string> ext_buffer;
};

enum class Body {
  Text,  // message_content stored as TEXT
  Zstd,  // stored as a BLOB holding one zstd frame of the text
  Blob,  // stored as a BLOB of the bytes as given
};

// One message. It goes into message_all and into the talker's Msg_ table of
// the account database `db`; absent ids are assigned (local_id counts per
// database and talker, server_id from 1001 upwards, sort_seq = create_time *
// 1000, real_sender_id = the sender's Name2Id row id in `db`).
struct Message {
  std::string talker;
  std::int64_t create_time = 0;
  std::string content;       // the body without the group sender prefix
  std::int64_t local_type = 1;
  std::string sender;        // group member who sent it; "" for the other party of a chat
  bool self = false;         // sent by the owner (no prefix; real_sender_id of own_wxid)
  Body body = Body::Text;
  bool prefix = true;        // in chat rooms, store "<sender>:\n" before a member's body
  std::string db = "message/message_0.dec.db";  // relative to database/decrypted
  std::optional<std::int64_t> local_id;
  std::optional<std::int64_t> server_id;
  std::optional<std::int64_t> sort_seq;
  std::optional<std::int64_t> real_sender_id;
  std::int32_t status = 2;
  std::optional<std::string> media_file;  // absent: NULL
  bool recalled = false;
  std::optional<std::int64_t> orig_type;
  std::optional<std::int64_t> recall_time;
  std::optional<std::string> recall_text;
  std::optional<std::string> alt_content;
  std::optional<std::int64_t> alt_type;
};

// One row of voice_stt.
struct Transcript {
  std::string talker;
  std::int64_t server_id = 0;
  std::optional<std::string> text;
  std::string status = "done";
  std::string revised_text;  // not written with the original schema
};

enum class VoiceSttSchema {
  Original,  // the first CREATE TABLE only (no revised_text, no index)
  Current,   // every column and the index
};

// The databases a raw SQL hook runs on.
enum class Store { MessageAll, ChatMeta, Contact, VoiceStt };

struct HistoryOptions {
  std::string own_wxid = "wxid_owner";  // row id 1 of every Name2Id (when set)
  bool config = true;                   // write config.json
  bool config_my_wxid = true;           // with "my_wxid": own_wxid
  nlohmann::json config_extra = nlohmann::json::object();  // members written over the defaults
  bool message_store = true;            // write message_all.db
  bool session_summary = true;          // with session_summary
  bool chat_meta = true;                // write chat_meta.db with its four tables
  bool contact_db = true;               // write the contact database
  bool contact_db_nested = true;        // at decrypted/contact/, else decrypted/
  std::optional<VoiceSttSchema> voice_stt;  // unset: Current when there are transcripts
  bool account_bodies = true;           // copy bodies into the Msg_ tables too
};

// Streaming writer: open, add rows in any order, finish. Every call returns
// the failing statement's error text; after an error the writer is unusable.
class HistoryWriter {
 public:
  HistoryWriter(std::filesystem::path root, HistoryOptions options);
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // Creates the directories, replaces the files and starts one transaction per store.
  [[nodiscard]] Status<std::string> open();
  [[nodiscard]] Status<std::string> contact(const Contact& c);
  [[nodiscard]] Status<std::string> chat_room(const ChatRoom& r);
  // Fills the absent ids of `m` with the values written.
  [[nodiscard]] Status<std::string> message(Message& m);
  [[nodiscard]] Status<std::string> chat_remark(const std::string& talker, const std::string& local_name);
  [[nodiscard]] Status<std::string> hide(ChatList list, const std::string& talker);
  [[nodiscard]] Status<std::string> transcript(const Transcript& t);
  // Gives `user_name` the next row id of `db`'s Name2Id if it has none yet.
  [[nodiscard]] Status<std::string> name2id(const std::string& db, const std::string& user_name);
  // Writes session_summary, the indexes and config.json, commits, runs the
  // hooks (`store` is "message_all", "chat_meta", "contact", "voice_stt" or an
  // account database path) and closes every file.
  [[nodiscard]] Status<std::string> finish(const std::vector<std::pair<std::string, std::string>>& hooks = {});

  // Number of messages written so far.
  std::int64_t message_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Records a small history and writes it in one call:
//   HistoryBuilder b;
//   b.contact({.username = "wxid_a", .nick_name = "张三"});
//   b.message({.talker = "wxid_a", .create_time = 1700000000, .content = "hi"});
//   auto written = b.write(dir);
class HistoryBuilder {
 public:
  HistoryOptions options;

  void contact(Contact c) { contacts_.push_back(std::move(c)); }
  void chat_room(ChatRoom r) { rooms_.push_back(std::move(r)); }
  // Returns the message with its local_id and server_id assigned.
  Message message(Message m);
  void chat_remark(std::string talker, std::string local_name);
  void chat_block(std::string talker) { hidden_.emplace_back(ChatList::Block, std::move(talker)); }
  void chat_deleted(std::string talker) { hidden_.emplace_back(ChatList::Deleted, std::move(talker)); }
  void chat_archive(std::string talker) { hidden_.emplace_back(ChatList::Archive, std::move(talker)); }
  void transcript(Transcript t) { transcripts_.push_back(std::move(t)); }
  void name2id(std::string db, std::string user_name);
  // Raw SQL run on a store after its rows are written, to state odd values.
  void sql(Store store, std::string statement);
  // Raw SQL run on one account database (path relative to database/decrypted).
  void account_sql(std::string db, std::string statement);

  // Writes everything under `root` (created when missing).
  [[nodiscard]] Status<std::string> write(const std::filesystem::path& root) const;

 private:
  std::vector<Contact> contacts_;
  std::vector<ChatRoom> rooms_;
  std::vector<Message> messages_;
  std::vector<std::pair<std::string, std::string>> remarks_;
  std::vector<std::pair<ChatList, std::string>> hidden_;
  std::vector<Transcript> transcripts_;
  std::vector<std::pair<std::string, std::string>> name2id_;
  std::vector<std::pair<std::string, std::string>> hooks_;
  std::unordered_map<std::string, std::int64_t> next_local_id_;
  std::int64_t next_server_id_ = 1001;
};

// The chat_room.ext_buffer bytes listing `members`: one field-1 entry per
// member, each a message whose field 1 is the user name.
std::string encode_room_members(const std::vector<std::string>& members);

// One zstd frame holding `text`.
std::string zstd_frame(std::string_view text);

// Paths of the stores under a data root.
std::filesystem::path database_dir(const std::filesystem::path& root);
std::filesystem::path decrypted_dir(const std::filesystem::path& root);

}  // namespace morvane::history
