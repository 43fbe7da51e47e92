/*
 * Fixes the JSON object made from one MessageRecord: its members, which of them can be absent, and
 * the content text for several message kinds. message_object returns a library object, while
 * append_message_json adds the same text directly to a string, and the last test compares the two
 * byte for byte. The transcript is passed as a pointer, where null means that there is none.
 */
#include "mcp/message_object.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane {
namespace {

// A record with a fixed sender and time, so a test states only the kind and the text. 1700000000
// is 2023-11-14 22:13:20 UTC, the time in the expected texts.
MessageRecord completed(std::int64_t local_type, std::string display_text) {
  MessageRecord r;
  r.local_type = local_type;
  r.create_time = 1700000000;
  r.display_text = std::move(display_text);
  r.sender = "张三";
  return r;
}

TEST(MessageObject, CompactBytes) {
  MessageRecord text = completed(1, " hi \"there\"\n");
  EXPECT_EQ(message_object(text, nullptr).dump(),
            R"({"content":"hi \"there\"","self":false,"sender":"张三","time":"2023-11-14 22:13:20","type":"text"})");

  // The recall mark goes in front of the content, and media_file appears only because it is set
  // here; the record above has no such member.
  MessageRecord recalled = completed(1, "hi");
  recalled.recalled = true;
  recalled.self = true;
  recalled.sender = "我";
  recalled.media_file = "a\\b.jpg";
  EXPECT_EQ(message_object(recalled, nullptr).dump(),
            R"({"content":"[已撤回] hi","media_file":"a\\b.jpg","self":true,"sender":"我",)"
            R"("time":"2023-11-14 22:13:20","type":"text"})");
}

TEST(MessageObject, Transcripts) {
  // local_type holds the base kind in its low 32 bits and the sub-type above them, so 49 + (57LL
  // << 32) is base 49 with sub-type 57, a quote. Its text "body" has neither a title nor an author
  // to show, hence the empty content. The bytes E3 80 80 are the ideographic space, which counts
  // as white space when a transcript is trimmed.
  struct Case {
    const char* name;
    std::int64_t local_type;
    const char* transcript;
    std::string content;
    const char* member;  // expected transcript member, or null when absent
  } cases[] = {
      {"voice", 34, " 你好 \n", "[语音] 转写：你好", "你好"},
      {"voice, blank transcript", 34, " \xE3\x80\x80 ", "[语音]", nullptr},
      {"voice, none", 34, nullptr, "[语音]", nullptr},
      {"text keeps its content", 1, " spoken ", "body", "spoken"},
      {"quote kind", 49 + (57LL << 32), nullptr, "", nullptr},
  };
  for (const auto& c : cases) {
    // Named here so that the pointer passed on the next line refers to a living string.
    const std::string transcript = c.transcript ? c.transcript : "";
    const auto object = message_object(completed(c.local_type, "body"), c.transcript ? &transcript : nullptr);
    EXPECT_EQ(object.at("content"), c.content) << c.name;
    if (c.member) {
      EXPECT_EQ(object.at("transcript"), c.member) << c.name;
    } else {
      EXPECT_FALSE(object.contains("transcript")) << c.name;
    }
    EXPECT_FALSE(object.contains("media_file")) << c.name;
  }
  EXPECT_EQ(message_object(completed(49 + (57LL << 32), ""), nullptr).at("type"), "quote");
  EXPECT_EQ(message_object(completed(10000, "notice"), nullptr).at("type"), "system");
}

// The direct writer and the object's dump agree byte for byte, whatever the record holds.
TEST(MessageObject, DirectTextMatchesTheObjectDump) {
  struct Case {
    const char* name;
    MessageRecord record;
    const char* transcript;  // null: none
  };
  // Takes the record by value, so base is the same for every case.
  auto with = [](MessageRecord r, auto change) {
    change(r);
    return r;
  };
  const MessageRecord base = completed(1, "hi");
  // 253402300800 is 10000-01-01 00:00:00 UTC, the first second whose year no longer fits four
  // digits.
  const Case cases[] = {
      {"text", base, nullptr},
      {"escapes everywhere", with(base, [](MessageRecord& r) {
         r.display_text = "\"q\" \\ \x01\x1F\x7F\u2028 😀";
         r.sender = "A\tB\"";
         r.media_file = "dir\\f\n.jpg";
       }), nullptr},
      {"recalled and self", with(base, [](MessageRecord& r) {
         r.recalled = true;
         r.self = true;
         r.sender = "我";
       }), nullptr},
      {"voice with transcript", completed(34, ""), " 你好\t\"x\" "},
      {"voice with blank transcript", completed(34, ""), " \n "},
      {"text with transcript", base, "spoken"},
      {"system notice", completed(10000, "<sysmsg>x</sysmsg>"), nullptr},
      {"quote", completed(49 + (57LL << 32), "<msg><appmsg><title>t</title></appmsg></msg>"), nullptr},
      {"unknown kind", completed(99999, "  long body  "), nullptr},
      {"time before year 0", with(base, [](MessageRecord& r) { r.create_time = -70000000000LL; }), nullptr},
      {"time after year 9999", with(base, [](MessageRecord& r) { r.create_time = 253402300800LL; }), nullptr},
      {"negative time", with(base, [](MessageRecord& r) { r.create_time = -1; }), nullptr},
      {"invalid bytes", with(base, [](MessageRecord& r) {
         r.display_text = "a\xFF" "b";
         r.sender = "\xE4\xB8";
         r.media_file = "\xC0\xAF";
       }), "\xED\xA0\x80"},
  };
  for (const Case& c : cases) {
    const std::string transcript = c.transcript ? c.transcript : "";
    const std::string* t = c.transcript ? &transcript : nullptr;
    std::string out = "prefix";
    append_message_json(out, c.record, t);
    // The replace handler is needed for the case with invalid bytes, on which a default dump would
    // throw.
    const std::string dumped =
        message_object(c.record, t).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(out, "prefix" + dumped) << c.name;
  }
}

}  // namespace
}  // namespace morvane
