/*
 * Checks how the account's own wxid is found: from the data directory path, from the owners of the
 * chat rooms in the contact database, and by the detection that tries the configured value first,
 * then the path, then the rooms. The tests are tables of cases. The path cases are plain strings,
 * while the others write a small history into a temporary directory and read back its decrypted
 * directory. Finding nothing is an expected outcome, written as an empty optional.
 */
#include "db/own_account.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "history/history_writer.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using history::HistoryBuilder;
using testsupport::TempDir;

const std::optional<std::string> kNone;

// The id is the component right after the last marker folder, which must match as a whole name but
// in any letter case; runs of separators count as one. An ending of an underscore and one to four
// hex digits is cut: "wxid_a_ABCD" gives "wxid_a", while "wxid_a_g1" stays because g is no hex
// digit.
TEST(OwnWxidFromDataDir, PathRules) {
  struct Case {
    const char* data_dir;
    std::optional<std::string> wxid;
  } cases[] = {
      {"C:\\Users\\x\\Documents\\xwechat_files\\wxid_abc123_1a2b\\", "wxid_abc123"},
      {"C:/Users/x/Documents/xwechat_files/wxid_abc123_1a2b/", "wxid_abc123"},
      {"D:\\WeChat Files\\wxid_plain\\FileStorage", "wxid_plain"},
      {"D:\\WECHAT FILES\\my_id_12345", "my_id_12345"},  // five digits: not a suffix
      {"D:\\XWeChat_Files\\wxid_a_ABCD", "wxid_a"},
      {"D:\\xwechat_files\\wxid_a_f", "wxid_a"},
      {"D:\\xwechat_files\\wxid_a_g1", "wxid_a_g1"},
      {"D:\\xwechat_files\\abc_", "abc_"},
      {"D:\\xwechat_files\\abc", "abc"},
      {"D:\\xwechat_files\\_1a2b", kNone},  // nothing left after the cut
      {"C:\\xwechat_files\\first_ab\\xwechat_files\\second_cd", "second"},
      {"C:\\\\xwechat_files\\\\\\\\wxid_q\\\\", "wxid_q"},
      {"C:\\Users\\x\\xwechat_files", kNone},
      {"C:\\Users\\x\\xwechat_files\\\\", kNone},
      {"C:\\xwechat_files_backup\\wxid_a", kNone},
      {"", kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(wxid_from_data_dir(c.data_dir), c.wxid) << c.data_dir;
}

// Chat rooms owned by each owner: the owner of the most rooms that looks
// like a person wins.
void add_rooms(HistoryBuilder& b, const std::string& owner, int count) {
  // Keeps counting across calls, so rooms of different owners never share a username, also when
  // one builder is filled by several calls.
  static int serial = 0;
  for (int i = 0; i < count; ++i) {
    b.chat_room({.username = std::to_string(++serial) + "@chatroom", .owner = owner, .members = {owner}});
  }
}

TEST(OwnWxidFromRooms, OwnerFilterAndContactLookup) {
  // The counts fall from 9 to 3, so each owner that must be refused has more rooms than the
  // expected one with 4. "alice" would be acceptable but has only 3.
  auto typical = [](HistoryBuilder& b) {
    add_rooms(b, "gh_official", 9);
    add_rooms(b, "123@chatroom", 8);
    add_rooms(b, "wxid_short1234", 7);  // 14 bytes: too short for a wxid
    add_rooms(b, "notifymessage", 6);
    add_rooms(b, "", 5);
    add_rooms(b, "wxid_realowner01", 4);
    add_rooms(b, "alice", 3);
    // Ten rooms without an owner, one more than the largest group above: if NULL owners were
    // counted as a group, that group would come first. add_rooms takes a string and can't store
    // NULL.
    b.sql(history::Store::Contact, "INSERT INTO chat_room (username, owner) VALUES ('n1@chatroom', NULL), "
                                   "('n2@chatroom', NULL), ('n3@chatroom', NULL), ('n4@chatroom', NULL), "
                                   "('n5@chatroom', NULL), ('n6@chatroom', NULL), ('n7@chatroom', NULL), "
                                   "('n8@chatroom', NULL), ('n9@chatroom', NULL), ('n10@chatroom', NULL)");
  };
  struct Case {
    const char* name;
    std::function<void(HistoryBuilder&)> build;
    std::optional<std::string> wxid;
  } cases[] = {
      {"first person owner", typical, "wxid_realowner01"},
      {"a wxid of 15 bytes counts",
       [](HistoryBuilder& b) {
         add_rooms(b, "gh_x", 3);
         add_rooms(b, "wxid_0123456789", 2);
       },
       "wxid_0123456789"},
      {"custom account name", [](HistoryBuilder& b) { add_rooms(b, "alice", 1); }, "alice"},
      {"contact database in the decrypted directory itself",
       [&](HistoryBuilder& b) {
         typical(b);
         b.options.contact_db_nested = false;
       },
       "wxid_realowner01"},
      {"only non-persons",
       [](HistoryBuilder& b) {
         add_rooms(b, "gh_x", 3);
         add_rooms(b, "notifymessage", 2);
       },
       kNone},
      {"contact lookup fails", [&](HistoryBuilder& b) {
         typical(b);
         // The rooms still name a plausible owner, yet the expected result is none: an owner that
         // can't be looked up among the contacts is not reported.
         b.sql(history::Store::Contact, "DROP TABLE contact");
       },
       kNone},
      {"no chat_room table", [](HistoryBuilder& b) { b.sql(history::Store::Contact, "DROP TABLE chat_room"); }, kNone},
      {"no contact database", [](HistoryBuilder& b) { b.options.contact_db = false; }, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    HistoryBuilder b;
    c.build(b);
    ASSERT_TRUE(b.write(root.path()).ok());
    // value() unwraps the result, leaving the optional to compare, so a missing table or database
    // has to arrive here as "no wxid".
    EXPECT_EQ(wxid_from_room_owners(history::decrypted_dir(root.path())).value(), c.wxid);
  }
}

TEST(DetectOwnWxid, SourcesInOrder) {
  TempDir root;
  HistoryBuilder b;
  add_rooms(b, "wxid_roomowner001", 2);
  ASSERT_TRUE(b.write(root.path()).ok());
  const auto dec = history::decrypted_dir(root.path());
  // Nothing is written below this root, so the last case has no contact database to fall back on.
  TempDir empty;

  struct Case {
    const char* name;
    // An empty string means not configured. Any other value is returned as it stands, including
    // the spaces around " wxid_cfg ".
    std::string my_wxid;
    std::string data_dir;
    std::filesystem::path decrypted;
    std::optional<std::string> wxid;
  } cases[] = {
      {"configuration wins, untrimmed", " wxid_cfg ", "C:\\xwechat_files\\wxid_path_1a2b", dec, " wxid_cfg "},
      {"path next", "", "C:\\xwechat_files\\wxid_path_1a2b", dec, "wxid_path"},
      {"path without a component after the marker falls through", "", "C:\\xwechat_files\\", dec,
       "wxid_roomowner001"},
      {"room owners last", "", "", dec, "wxid_roomowner001"},
      {"nothing anywhere", "", "C:\\data", empty.path() / "database" / "decrypted", kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_own_wxid(c.my_wxid, c.data_dir, c.decrypted).value(), c.wxid);
  }
}

}  // namespace
}  // namespace morvane
