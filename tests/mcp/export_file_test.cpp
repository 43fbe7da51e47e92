/*
 * Checks the names given to export files and the bytes written into them. A writer is taken
 * through create, an optional header, messages and finish, and its file is read back after finish,
 * since text waits in a buffer until that fills or finish writes it out. The size finish returns
 * must equal the file's length in bytes. Expected times are UTC, except in the one test that sets
 * another time zone, a setting that lives outside the writer.
 */
#include "mcp/export_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/platform.h"
#include "core/timefmt.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using testsupport::TempDir;

// Binary mode keeps "\r\n" from being folded on Windows, so the text compares byte for byte with
// the file, and its length with the size from finish.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

MessageRecord text_message(std::int64_t time, std::string sender, std::string text) {
  MessageRecord r;
  r.create_time = time;
  r.local_type = 1;
  r.sender = std::move(sender);
  r.display_text = std::move(text);
  return r;
}

TEST(ExportFileName, TalkerKeepsOnlySafeCharacters) {
  struct Case {
    std::string talker;
    std::string name;
  };
  // Letters, digits, "_", "-" and "@" pass; a dot, slash, backslash, colon, space or control
  // character becomes one "_". So "../../" turns into six underscores, which leaves no path
  // separator in the name.
  const Case cases[] = {
      {"wxid_ab.c9", "wxid_ab_c9"},
      {"12345@chatroom", "12345@chatroom"},
      {"gh-Az_09", "gh-Az_09"},
      {"张三", "__"},           // one "_" per character, whatever its length in bytes
      {"a😀b", "a_b"},
      {"../../etc/passwd", "______etc_passwd"},
      {"..\\..\\win.ini", "______win_ini"},
      {"C:\\Windows", "C__Windows"},
      {"..", "__"},
      {"a\nb\tc\x01", "a_b_c_"},
      {"a b:c*?\"<>|", "a_b_c______"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(export_file_name(c.talker, std::nullopt, std::nullopt, "20260102_030405", ExportFormat::JsonLines),
              c.name + "_begin_now_20260102_030405.jsonl")
        << c.talker;
  }
}

TEST(ExportFileName, DatesOfTheBoundsAndTheExtension) {
  // 2026-01-01 00:00:00 and 2026-01-31 23:59:59 UTC.
  EXPECT_EQ(export_file_name("wxid_a", 1767225600, 1769903999, "S", ExportFormat::Markdown),
            "wxid_a_2026-01-01_2026-01-31_S.md");
  EXPECT_EQ(export_file_name("wxid_a", 1767225600, std::nullopt, "S", ExportFormat::JsonLines),
            "wxid_a_2026-01-01_now_S.jsonl");
  EXPECT_EQ(export_file_name("wxid_a", std::nullopt, 1769903999, "S", ExportFormat::Markdown),
            "wxid_a_begin_2026-01-31_S.md");
}

TEST(ExportWriter, MarkdownGroupsByDay) {
  TempDir dir;
  const auto path = dir / "out.md";
  auto w = ExportWriter::create(path, ExportFormat::Markdown);
  ASSERT_TRUE(w.ok()) << w.error().text();
  // The total is printed as given, not counted: 9 appears although four messages follow. The empty
  // session leaves nothing after the title's colon, and the missing end prints as "最新".
  ASSERT_TRUE(w->header({.session = "", .talker = "wxid_a", .start = 1767225600, .end = std::nullopt, .total = 9,
                         .exported_at = "2026-02-03 04:05:06"})
                  .ok());
  MessageRecord recalled = text_message(1767229200, "张三", "说错了");
  recalled.recalled = true;
  // The second text mixes "\r\n", "\n" and a closing "\r". Its later lines are indented by two
  // spaces to stay inside the list item, the empty one becomes just those two spaces, and the
  // closing "\r" adds no line.
  const MessageRecord messages[] = {
      text_message(1767225600, "张三", "早上好"),
      text_message(1767225665, "我", "第一行\r\n第二行\n\n第四行\r"),
      recalled,
      text_message(1767312000, "张三", "次日"),
  };
  for (const MessageRecord& m : messages) ASSERT_TRUE(w->message(m, nullptr).ok());
  auto size = w->finish();
  ASSERT_TRUE(size.ok()) << size.error().text();
  // The two blank lines before the first day have different sources: one ends the header, the
  // other opens the day heading, as the files without a header below show.
  const std::string expected =
      "# 微信聊天记录导出：\n"
      "- 会话 ID：wxid_a\n"
      "- 时间范围：2026-01-01 00:00:00 ~ 最新\n"
      "- 消息数：9\n"
      "- 导出时间：2026-02-03 04:05:06\n"
      "\n"
      "\n"
      "## 2026-01-01 星期四\n"
      "- [00:00:00] 张三：早上好\n"
      "- [00:01:05] 我：第一行\n"
      "  第二行\n"
      "  \n"
      "  第四行\n"
      "- [01:00:00] 张三：[已撤回] 说错了\n"
      "\n"
      "## 2026-01-02 星期五\n"
      "- [00:00:00] 张三：次日\n";
  EXPECT_EQ(read_file(path), expected);
  EXPECT_EQ(*size, expected.size());
}

TEST(ExportWriter, JsonLinesAreCompactObjects) {
  TempDir dir;
  const auto path = dir / "out.jsonl";
  auto w = ExportWriter::create(path, ExportFormat::JsonLines);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->header(ExportHeader{}).ok());  // JSON Lines files have no header
  MessageRecord voice;
  voice.create_time = 1767225600;
  voice.local_type = 34;
  voice.sender = "我";
  voice.self = true;
  voice.media_file = "voice/1.silk";
  // The blanks around the transcript are trimmed, both in its own field and in the content built
  // from it.
  const std::string transcript = " 你好\t";
  ASSERT_TRUE(w->message(text_message(1767225601, "A\"B", "x\\y\n\x01"), nullptr).ok());
  ASSERT_TRUE(w->message(voice, &transcript).ok());
  auto size = w->finish();
  ASSERT_TRUE(size.ok());
  // Keys stand in alphabetical order, and lines in the order of the calls, not of time: the voice
  // message is one second earlier but comes second.
  const std::string expected =
      R"({"content":"x\\y\n\u0001","self":false,"sender":"A\"B","time":"2026-01-01 00:00:01","type":"text"})"
      "\n"
      R"({"content":"[语音] 转写：你好","media_file":"voice/1.silk","self":true,"sender":"我","time":"2026-01-01 00:00:00","transcript":"你好","type":"voice"})"
      "\n";
  EXPECT_EQ(read_file(path), expected);
  EXPECT_EQ(*size, expected.size());
}

// Many messages pass through the buffer and come out whole and in order.
TEST(ExportWriter, LongOutputPassesThroughTheBuffer) {
  TempDir dir;
  const auto path = dir / "out.md";
  auto w = ExportWriter::create(path, ExportFormat::Markdown);
  ASSERT_TRUE(w.ok());
  std::string expected = "\n## 2026-01-01 星期四\n";
  // One oversized message among the short ones brings the file to about 85 KB. All of them share
  // one second, so a single heading is expected.
  const std::string big(20000, 'x');
  for (int i = 0; i < 3000; ++i) {
    const std::string text = i == 1500 ? big : std::to_string(i);
    ASSERT_TRUE(w->message(text_message(1767225600, "s", text), nullptr).ok());
    expected += "- [00:00:00] s：" + text + "\n";
  }
  auto size = w->finish();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, expected.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both long texts.
  EXPECT_TRUE(read_file(path) == expected);
}

// A heading is written whenever the day differs from the last heading written;
// a time without a date writes none and leaves the last one in force.
TEST(ExportWriter, MarkdownHeadingFollowsTheLastDayWritten) {
  TempDir dir;
  const auto path = dir / "out.md";
  auto w = ExportWriter::create(path, ExportFormat::Markdown);
  ASSERT_TRUE(w.ok());
  const std::int64_t day1 = 1767225600;     // 2026-01-01
  const std::int64_t day2 = day1 + 86400;   // 2026-01-02
  const std::int64_t dateless = 253402300800;  // after 9999-12-31
  // The fifth message goes back to day1 and gets that heading a second time. The times -1 and
  // -86400 are the last and the first second of 1969-12-31, so they share a heading although a
  // dateless message stands between them.
  const MessageRecord messages[] = {
      text_message(day1 + 1, "a", "1"),     text_message(dateless, "a", "2"),  text_message(day1 + 2, "a", "3"),
      text_message(day2, "a", "4"),         text_message(day1 + 3, "a", "5"),  text_message(-1, "a", "6"),
      text_message(dateless + 5, "a", "7"), text_message(-86400, "a", "8"),
  };
  for (const MessageRecord& m : messages) ASSERT_TRUE(w->message(m, nullptr).ok());
  ASSERT_TRUE(w->finish().ok());
  EXPECT_EQ(read_file(path),
            "\n## 2026-01-01 星期四\n"
            "- [00:00:01] a：1\n"
            "- [] a：2\n"
            "- [00:00:02] a：3\n"
            "\n## 2026-01-02 星期五\n"
            "- [00:00:00] a：4\n"
            "\n## 2026-01-01 星期四\n"
            "- [00:00:03] a：5\n"
            "\n## 1969-12-31 星期三\n"
            "- [23:59:59] a：6\n"
            "- [] a：7\n"
            "- [00:00:00] a：8\n");
}

// Under a clock of the user's, days begin at that clock's midnight: two
// messages of one UTC day can fall on two of its days.
TEST(ExportWriter, MarkdownDaysAreTheClocks) {
  set_time_zone(parse_time_zone("+08:00").value());
  TempDir dir;
  const auto path = dir / "out.md";
  auto w = ExportWriter::create(path, ExportFormat::Markdown);
  ASSERT_TRUE(w.ok());
  // At +08:00, one hour past this is 09:00 on 1 January; sixteen hours past it is 24:00, which is
  // 00:00 on 2 January.
  const std::int64_t day1 = 1767225600;  // 2026-01-01 00:00:00 UTC
  for (const MessageRecord& m : {text_message(day1 + 3600, "a", "1"), text_message(day1 + 16 * 3600, "a", "2")}) {
    ASSERT_TRUE(w->message(m, nullptr).ok());
  }
  ASSERT_TRUE(w->finish().ok());
  // Other tests in the same process expect UTC, so the zone is reset before the result is
  // compared.
  set_time_zone({});
  EXPECT_EQ(read_file(path),
            "\n## 2026-01-01 星期四\n"
            "- [09:00:00] a：1\n"
            "\n## 2026-01-02 星期五\n"
            "- [00:00:00] a：2\n");
}

TEST(ExportWriter, FailuresCarryTheSystemText) {
  TempDir dir;
  // The system's own words: Windows describes its error codes in the user's language.
#ifdef _WIN32
  const std::string no_directory = platform::error_text(std::error_code(3, std::system_category()));  // path not found
  const std::string is_directory = platform::error_text(std::error_code(5, std::system_category()));  // access denied
#else
  const std::string no_directory = "No such file or directory";
  const std::string is_directory = "Is a directory";
#endif
  auto missing = ExportWriter::create(dir / "no" / "such" / "dir.jsonl", ExportFormat::JsonLines);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), no_directory);

  auto is_dir = ExportWriter::create(dir.path(), ExportFormat::JsonLines);
  ASSERT_FALSE(is_dir.ok());
  EXPECT_EQ(is_dir.error().text(), is_directory);

  // On Linux this device opens normally and fails each write for lack of space. The skip comes
  // after the path checks, so those run on systems without it too.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // A small export fails when the buffer is written out at the end ...
  auto small = ExportWriter::create("/dev/full", ExportFormat::JsonLines);
  ASSERT_TRUE(small.ok());
  ASSERT_TRUE(small->message(text_message(1, "s", "t"), nullptr).ok());
  auto end = small->finish();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().text(), "No space left on device");
  // ... a large one as soon as the buffer fills.
  auto large = ExportWriter::create("/dev/full", ExportFormat::JsonLines);
  ASSERT_TRUE(large.ok());
  Status<AppError> put = Unit{};
  // A line here is 88 bytes, so 1000 of them make 88,000. The buffer has to be smaller than that
  // for the failure to show in message, as finish is not called.
  for (int i = 0; i < 1000 && put.ok(); ++i) put = large->message(text_message(1, "s", "text"), nullptr);
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().text(), "No space left on device");
}

}  // namespace
}  // namespace morvane
