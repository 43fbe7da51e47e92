/*
 * Checks the texts made from messages: write_message and write_hit put JSON through a JsonWriter,
 * and append_markdown_item adds a list item for a record. The JSON is compared with a library
 * object built here with message_text, format_datetime and message_kind, which holds the writers
 * to the same members, order and escapes. As the library sorts members by name, the writers have
 * to emit them in that order themselves. Literal expected texts cover the content.
 */
#include "mcp/message_writer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/message_kind.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "mcp/render.h"

namespace morvane {
namespace {

using nlohmann::json;

// 1700000000 is 2023-11-14 22:13:20 UTC, hence the full date in the JSON texts and the bare
// [22:13:20] in the Markdown items.
MessageRecord completed(std::int64_t local_type, std::string display_text) {
  MessageRecord r;
  r.local_type = local_type;
  r.create_time = 1700000000;
  r.display_text = std::move(display_text);
  r.sender = "张三";
  return r;
}

// The writer gets no options here; the tests count on its defaults being the compact layout.
std::string compact(const MessageRecord& r, const std::string* transcript) {
  std::string out;
  JsonWriter w(out);
  write_message(w, r, transcript);
  return out;
}

// The message object built member by member as the library holds it.
json library_object(const MessageRecord& r, const std::string* transcript) {
  // A null pointer becomes an empty optional, while a blank transcript is still passed on as a
  // value. The view refers to the caller's string.
  std::optional<std::string_view> spoken;
  if (transcript) spoken = *transcript;
  // The low 32 bits are the base kind and the bits above them the sub-type: 49 + (57LL << 32)
  // gives 49 and 57.
  const LocalType kind = split_local_type(r.local_type);
  json object = json::object();
  object["content"] = message_text(r, spoken);
  if (!r.media_file.empty()) object["media_file"] = r.media_file;
  object["self"] = r.self;
  object["sender"] = r.sender;
  object["time"] = format_datetime(r.create_time);
  // The member is left out unless something remains after trimming: " \n " gives no member, and "
  // spoken " gives "spoken".
  if (transcript && !trim_ws(*transcript).empty()) object["transcript"] = std::string(trim_ws(*transcript));
  object["type"] = message_kind(kind.base, kind.sub);
  return object;
}

TEST(MessageWriter, CompactBytes) {
  EXPECT_EQ(compact(completed(1, " hi \"there\"\n"), nullptr),
            R"({"content":"hi \"there\"","self":false,"sender":"张三","time":"2023-11-14 22:13:20","type":"text"})");
  MessageRecord recalled = completed(1, "hi");
  recalled.recalled = true;
  recalled.self = true;
  recalled.sender = "我";
  recalled.media_file = "a\\b.jpg";
  EXPECT_EQ(compact(recalled, nullptr),
            R"({"content":"[已撤回] hi","media_file":"a\\b.jpg","self":true,"sender":"我",)"
            R"("time":"2023-11-14 22:13:20","type":"text"})");
}

TEST(MessageWriter, Transcripts) {
  // Only the voice kind works the transcript into its content. A text message keeps its own
  // content and carries the transcript as a separate member.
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
    const std::string transcript = c.transcript ? c.transcript : "";
    // Parsed back so that members can be looked up by name and their absence can be checked.
    const json object = json::parse(compact(completed(c.local_type, "body"), c.transcript ? &transcript : nullptr));
    EXPECT_EQ(object.at("content"), c.content) << c.name;
    if (c.member) {
      EXPECT_EQ(object.at("transcript"), c.member) << c.name;
    } else {
      EXPECT_FALSE(object.contains("transcript")) << c.name;
    }
    EXPECT_FALSE(object.contains("media_file")) << c.name;
  }
  EXPECT_EQ(json::parse(compact(completed(49 + (57LL << 32), ""), nullptr)).at("type"), "quote");
  EXPECT_EQ(json::parse(compact(completed(10000, "notice"), nullptr)).at("type"), "system");
}

// The writer and the library agree byte for byte, compact and indented,
// whatever the record holds.
TEST(MessageWriter, SameBytesAsTheLibrary) {
  struct Case {
    const char* name;
    MessageRecord record;
    const char* transcript;  // null: none
  };
  // Changes a copy, so the cases do not affect each other or base.
  auto with = [](MessageRecord r, auto change) {
    change(r);
    return r;
  };
  const MessageRecord base = completed(1, "hi");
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
    // Built once for both layouts: only the dump's indent differs between the two comparisons
    // below.
    const json expected = library_object(c.record, t);
    std::string out = "prefix";
    // This writer starts on a string that already has text in it, and that text must stay in front
    // untouched.
    JsonWriter compact_writer(out);
    write_message(compact_writer, c.record, t);
    EXPECT_EQ(out, "prefix" + expected.dump(-1, ' ', false, json::error_handler_t::replace)) << c.name;
    std::string indented;
    // The layout belongs to the writer, so the same write_message call has to give both forms.
    JsonWriter indented_writer(indented, {.layout = JsonWriter::Layout::Indented});
    write_message(indented_writer, c.record, t);
    EXPECT_EQ(indented, expected.dump(2, ' ', false, json::error_handler_t::replace)) << c.name;
  }
}

TEST(MessageWriter, HitsAreRenderedTrimmedAndCut) {
  std::string long_text;
  // One character more than the limit of 300. Each takes three bytes in UTF-8, so a cut that
  // counted bytes would come out much shorter.
  for (int i = 0; i < 301; ++i) long_text += "字";
  struct Case {
    SearchHit hit;
    // Null marks the case whose expected content is the cut text, worked out below.
    const char* content;
  } cases[] = {
      {{.talker = "r@chatroom", .session = "项目群", .content = " 会议\n", .sender_wxid = "wxid_a", .create_time = 10,
        .local_type = 1},
       "会议"},
      {{.talker = "wxid_f", .session = "老友", .content = "<msg/>", .create_time = 0, .local_type = 3}, "[图片]"},
      {{.talker = "wxid_f", .session = "老友", .content = long_text, .local_type = 1},
       nullptr},  // 300 characters and "…"
  };
  for (const Case& c : cases) {
    std::string out;
    JsonWriter w(out);
    write_hit(w, c.hit);
    const LocalType kind = split_local_type(c.hit.local_type);
    // Each entry is a pair that begins with a string, so the library reads the list as an object.
    // A hit has no self, media_file or transcript member, but it names its session and talker.
    const json expected = {
        {"content", c.content ? std::string(c.content) : truncate_chars(long_text, 300)},
        {"sender_wxid", c.hit.sender_wxid},
        {"session", c.hit.session},
        {"talker", c.hit.talker},
        {"time", format_datetime(c.hit.create_time)},
        {"type", message_kind(kind.base, kind.sub)},
    };
    EXPECT_EQ(out, expected.dump()) << c.hit.content;
  }
}

TEST(MessageWriter, MarkdownItems) {
  // Both \r\n and \n end a line, and the \r at the end adds nothing. Lines after the first are
  // indented by two spaces, which keeps them inside the list item; the empty third line becomes
  // just those two spaces.
  MessageRecord multi = completed(1, "第一行\r\n第二行\n\n第四行\r");
  MessageRecord recalled = completed(1, "说错了");
  recalled.recalled = true;
  const std::string transcript = "你好";
  std::string out;
  append_markdown_item(out, multi, nullptr);
  append_markdown_item(out, recalled, nullptr);
  append_markdown_item(out, completed(34, ""), &transcript);
  // Items follow each other directly because each one ends with its own line break.
  EXPECT_EQ(out,
            "- [22:13:20] 张三：第一行\n  第二行\n  \n  第四行\n"
            "- [22:13:20] 张三：[已撤回] 说错了\n"
            "- [22:13:20] 张三：[语音] 转写：你好\n");
}

}  // namespace
}  // namespace morvane
