// make_seeds: writes the seed corpora of the fuzz targets into
// <dir>/<target>/ (the committed tests/fuzz/<target>/ directories):
//   build-sanitize/tests/fuzz/make_seeds tests/fuzz
// Every seed is a case of the unit and end-to-end tests, or bytes the history
// writer makes (zstd frames, room member lists). Files of other names, such as
// inputs kept from fixed faults, are left alone.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/history_writer.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Seeds = std::vector<std::pair<std::string, std::string>>;

// Builds one JSON-RPC tools/call request as a single compact line. The id is fixed at 3, since no
// seed here depends on telling two calls apart. The library's default object sorts its keys, so
// "arguments" comes out before "name" whatever the order written here; a seed that needs a certain
// key order or malformed text has to be a raw literal instead. dump() throws on strings that are
// not valid UTF-8, so such bytes cannot be passed through this helper.
std::string call(const std::string& tool, const json& arguments) {
  return json{{"id", 3}, {"jsonrpc", "2.0"}, {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", arguments}}}}
      .dump();
}

// `n` counts copies, not bytes: repeat("长", 310) is 310 characters but 930 bytes. Zero or a
// negative `n` gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Request lines, one per seed. json_writer() takes this list over with a mode byte in front, so an
// entry added here also lands in that corpus.
Seeds handle_line() {
  // Raw literals hold what must reach the reader byte for byte: the cut-off "{", a method that is
  // a number, or progress tokens at the smallest signed and largest unsigned 64-bit values. The
  // lines made with call() are well-formed by construction, and what varies in them is the tool
  // and its arguments.
  return {
      {"initialize", R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"inspector","version":"1"}}})"},
      {"initialize-client-line", R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":"cli 1.0"}})"},
      {"initialized", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {"tools-list", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
      {"ping", R"({"id":"a","method":"ping"})"},
      {"ping-null-id", R"({"id":null,"method":"ping","params":[1]})"},
      {"unknown-method", R"({"id":7,"method":"notes/list"})"},
      {"prompts-list", R"({"id":20,"method":"prompts/list"})"},
      {"prompts-get", R"({"id":21,"method":"prompts/get","params":{"name":"summarize_chat","arguments":{"chat":"proj@chatroom"}}})"},
      {"completion", R"({"id":22,"method":"completion/complete","params":{"ref":{"type":"ref/prompt","name":"summarize_chat"},"argument":{"name":"chat","value":"xm"}}})"},
      {"resource-templates", R"({"id":23,"method":"resources/templates/list"})"},
      {"resources-list", R"({"id":24,"method":"resources/list","params":{"cursor":"x"}})"},
      {"resources-read", R"({"id":25,"method":"resources/read","params":{"uri":"morvane://export/..%2Fconfig.json"}})"},
      {"parse-error", "{"},
      {"array", "[1,2]"},
      {"method-number", R"({"id":1,"method":5})"},
      {"search-group", call("search_group", {{"name", "项目"}})},
      {"search-group-private", call("search_group", {{"name", "ali"}, {"kind", "private"}})},
      {"search-group-pinyin", call("search_group", {{"name", "xmq"}, {"kind", "all"}})},
      {"get-messages", call("get_messages", {{"talker", "wxid_alice"}, {"start", "2026-01-01"},
                                             {"end", "2026-01-02 12:30"}, {"page", 1}, {"per_page", 2}})},
      {"get-messages-sender", call("get_messages", {{"talker", "proj@chatroom"}, {"sender", "wxid_bob"}})},
      {"search-messages-and", call("search_messages", {{"keyword", "项目进度+验收"}})},
      {"search-messages-or", call("search_messages", {{"keyword", "会议 排期"}, {"page", 2}, {"per_page", 1}})},
      {"export-markdown", call("export_messages", {{"talker", "wxid_alice"}, {"format", "markdown"}})},
      {"export-jsonl", call("export_messages", {{"talker", "proj@chatroom"}, {"start", "1767225600"}})},
      {"stats", call("get_stats", json::object())},
      {"stats-chat", call("get_stats", {{"talker", "proj@chatroom"}, {"end", "2026-01-01T12:30:00Z"}})},
      {"missing-talker", call("get_messages", json::object())},
      {"bad-date", call("get_messages", {{"talker", "wxid_alice"}, {"start", "2026-02-30"}})},
      {"short-number", call("get_stats", {{"start", "20260101"}})},
      {"negative-page", call("get_messages", {{"talker", "wxid_alice"}, {"page", -1}})},
      {"fraction-per-page", call("search_messages", {{"keyword", "a"}, {"per_page", 1.5}})},
      {"blank-keyword", call("search_messages", {{"keyword", " \u3000"}})},
      {"unknown-tool", call("delete_everything", json::object())},
      {"arguments-null", R"({"id":4,"method":"tools/call","params":{"name":"get_stats","arguments":null}})"},
      {"params-array", R"({"id":5,"method":"tools/call","params":["get_stats"]})"},
      {"progress-stats", R"({"id":6,"method":"tools/call","params":{"_meta":{"progressToken":"p1"},"name":"get_stats","arguments":{}}})"},
      {"progress-search", R"({"id":7,"method":"tools/call","params":{"_meta":{"progressToken":-9223372036854775808},"name":"search_messages","arguments":{"keyword":"项目"}}})"},
      {"progress-export", R"({"id":8,"method":"tools/call","params":{"_meta":{"progressToken":18446744073709551615},"name":"export_messages","arguments":{"talker":"wxid_alice"}}})"},
      {"progress-float-token", R"({"id":9,"method":"tools/call","params":{"_meta":{"progressToken":1.5},"name":"get_stats","arguments":{}}})"},
      {"discover", R"({"id":10,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})"},
      {"stateless-call", R"({"id":11,"method":"tools/call","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"progressToken":3},"name":"get_stats","arguments":{}}})"},
      {"stateless-ping", R"({"id":12,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})"},
      {"unsupported-version", R"({"id":13,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-03-26"}}})"},
      {"cancelled", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":8,"reason":"stop"}})"},
  };
}

Seeds app_config() {
  // The outer braces become an object because each element is a pair that starts with a string.
  // The inner {"a", "b"} stays an array of two strings, as its elements are not pairs themselves;
  // writing it as {{"a", "b"}} would turn it into an object.
  const json full = {{"data_dir", "C:\\Users\\me\\xwechat_files\\wxid_abc_12ab"}, {"data_root", "D:\\Morvane"},
                     {"my_wxid", "wxid_abc"}, {"sns_capture_mode", "all"}, {"sns_capture_whitelist", {"a", "b"}},
                     {"onboarding_done", true}, {"config_version", 3}, {"image_v2_key", "k"},
                     {"chat_file_auto_download", false}, {"stt_enabled", true}, {"sns_hide_shares", false},
                     {"db_backup", "daily"}, {"db_backup_dir2", ""}, {"task_log_anonymize", false},
                     {"stats_anonymize", true}, {"sns_thumbnails", true}, {"sns_thumb_scale", 1.5},
                     {"sns_page_size", 20}, {"auto_update", true}, {"wal_live_sync", false},
                     {"wal_live_interval_secs", 2}};
  return {
      {"empty-object", "{}"},
      {"every-key", full.dump(2)},
      {"unknown-keys", R"({"future_key":{"a":[1,{"b":null}],"c":-0.5e-3},"Data_Dir":7,"data_root":"D:\\root"})"},
      {"duplicate", R"({"data_dir":"a","data_dir":"a"})"},
      {"null-root", R"({"data_root":null})"},
      {"negative-page-size", R"({"sns_page_size":-1})"},
      {"fraction-page-size", R"({"sns_page_size":1.5})"},
      {"u32-limit", R"({"config_version":4294967295,"wal_live_interval_secs":4294967296})"},
      {"scale-integer", R"({"sns_thumb_scale":2, "sns_page_size": -0})"},
      {"escapes", R"({"my_wxid":"wxid_\u4e2d\ud83d\ude00\n\t\"\\\/"})"},
      {"trailing-comma", R"({"data_dir":"a",})"},
      {"wrong-type-key", R"({"image_v2_key":12345})"},
  };
}

// The empty parameter list keeps the call time() in main apart from the C library's time(time_t*),
// should that be declared too.
Seeds time() {
  // Several seeds spell the same moment in different forms: 1767225600 seconds is 20454 days of
  // 86400 seconds, which is 2026-01-01 00:00:00 UTC, and "milliseconds" is that times 1000. The
  // digit-only seeds differ in length, from 8 digits up to the 19 of the largest signed 64-bit
  // value.
  return {
      {"date", "2026-01-01"}, {"date-time", "2026-01-01 12:30:00"}, {"iso-z", "2026-01-01T12:30:00Z"},
      {"minutes", "2026-01-01 12:30"}, {"iso-minutes", "2026-01-01T12:30"}, {"seconds", "1767225600"},
      {"milliseconds", "1767225600000"}, {"negative", "-1767225600"}, {"nine-digits", "100000000"},
      {"twelve-digits", "100000000000"}, {"eight-digits", "20260101"}, {"no-such-day", "2026-02-30"},
      {"no-such-month", "2026-13-01"}, {"lower-z", "2026-01-01z"}, {"blank", " \u3000 "},
      {"int64-max", "9223372036854775807"}, {"first-day", "0000-01-01"}, {"last-second", "9999-12-31 23:59:59"},
      {"padded", "\t 2026-01-01ZZ \n"},
  };
}

Seeds keyword() {
  std::string sixty;
  // Gives "w0 " to "w59 ": 10 words of 3 bytes and 50 of 4, space included, so 230 characters.
  // That passes the 50 terms the keyword target allows while staying under its 300 characters, so
  // the limit on terms is met without the one on length. "long" below does the reverse, with one
  // word of 310 characters.
  for (int i = 0; i < 60; ++i) sixty += "w" + std::to_string(i) + " ";
  return {
      {"or", "会议 排期"}, {"and", "项目进度+验收"}, {"precedence", "a b+c"}, {"group", "(a b)+c"},
      {"spaced-plus", "a + b"}, {"double-plus", "a++b"}, {"leading-plus", "+a"}, {"glued-paren", "a(b)"},
      {"glued-after", "(a)b"}, {"spaced-paren", "a (b)"}, {"leading-close", ") a"}, {"empty-group", "()"},
      {"lone-plus", "+"}, {"unclosed", "(a b"}, {"repeated", "a b b"}, {"percent", "50%"},
      {"sixty-words", sixty}, {"long", repeat("长", 310)}, {"ideographic-space", "会议\u3000排期"},
      {"full-width-plus", "a＋b"}, {"escapes", "x_y\\z%"},
  };
}

// Message bodies from the rendering and XML tests.
Seeds bodies() {
  // main writes this list twice, for "xml" and for "render", so an entry has to make sense as
  // input to both. Adjacent literals join into one body; the comma after the closing brace is what
  // ends a seed. In "entities", &amp;lt; tells one round of decoding (&lt;) from two (<). In
  // "template-separator" just $x$ has a link: $y$ has none, and the $ of $5 is never closed.
  return {
      {"cdata-title", "<title><![CDATA[ Hello ]]></title>"},
      {"blank-then-title", "<title>  </title><title>B</title>"},
      {"empty-cdata", "<title><![CDATA[]]></title><title>B</title>"},
      {"unclosed-cdata", "<title><![CDATA[ x </title>"},
      {"location", "<msg><location x=\"1\" poiname=\"Cafe\" label=\"St\"/></msg>"},
      {"location-label", "<location poiname=\"\" label=\"Main Street\"/>"},
      {"tab-attribute", "<location\tpoiname=\"A\"\tlabel=\"B\">"},
      {"glued-attribute", "<location xpoiname=\"A\"/>"},
      {"file", "<appmsg><title>a.pdf</title></appmsg>"},
      {"link", "<appmsg><title><![CDATA[News]]></title><des>d</des></appmsg>"},
      {"quote", "<appmsg><title>ok</title><refermsg><displayname>A</displayname>"
                "<content>wxid_x:\n&lt;b&gt;</content></refermsg></appmsg>"},
      {"entities", "&amp;lt; &quot;a&quot; &#39;b&#39; &gt;"},
      {"template", "<sysmsg type=\"sysmsgtemplate\"><sysmsgtemplate><content_template><template>$username$ joined"
                   "</template><link_list><link name=\"username\" type=\"link_profile\"><memberlist><member>"
                   "<nickname>A</nickname></member><member><nickname>B</nickname></member></memberlist></link>"
                   "</link_list></content_template></sysmsgtemplate></sysmsg>"},
      {"template-separator", "<sysmsgtemplate><template>$x$ and $y$ pay $5</template><separator>, </separator>"
                             "<link name=\"x\"><nickname></nickname><nickname>C</nickname></link></sysmsgtemplate>"},
      {"replacemsg", "<sysmsg><revokemsg><replacemsg><![CDATA[\"A\" 撤回了一条消息]]></replacemsg></revokemsg></sysmsg>"},
      {"call", "<voipmsg><msg>通话时长 00:12</msg></voipmsg>"},
      {"prefixed-text", "wxid_a:\na\n\nb   c"},
  };
}

Seeds message_body() {
  using morvane::history::zstd_frame;
  // Shared by the whole and the cut seed. A frame starts with 0x28, an even byte, so the body
  // target takes it as raw input. The cut below needs at least 3 bytes here: on a shorter string
  // size() - 3 would wrap round and substr would return it uncut.
  const std::string frame = zstd_frame("你好，世界 <msg/>");
  // In "built-frames" the "\x01" is a literal of its own because a hex escape takes as many hex
  // digits as follow, and would swallow the "f" of "frame". FuzzedDataProvider reads integers from
  // the end: the last two 0x02 bytes give 1 + 2 % 3 = 3 frames and level 1 + 2 % 5 = 3. The other
  // six join the text as the first part, leaving two empty parts and a cut of 0.
  return {
      {"frame", frame},
      {"two-frames", zstd_frame("first ") + zstd_frame("second")},
      {"cut-frame", frame.substr(0, frame.size() - 3)},
      {"magic-only", std::string("\x28\xB5\x2F", 3)},
      {"invalid-utf8", "\xFF\xFE abc \xE4\xBD"},
      // Built input: the first byte is odd.
      {"built-frames", "\x01" + std::string("frame text \xE4\xBD\xA0") + std::string(8, '\x02')},
  };
}

Seeds room_members() {
  using morvane::history::encode_room_members;
  // One encoded list serves three seeds: whole, behind five extra bytes, and without its last four
  // bytes.
  const std::string members = encode_room_members({"wxid_a", "wxid_b", "张三"});
  return {
      {"members", members},
      {"field-4-first", std::string("\x22\x03xyz") + members},
      {"cut", members.substr(0, members.size() - 4)},
      {"built", "\x01wxid_owner\x08wxid_a\x10"},
  };
}

// The second half of each pair is file content and is never used as a path, so "../../etc/passwd"
// is simply text in a file called dot-dot. A plain literal turns into a string up to its first
// zero byte; a seed that contains one needs an explicit length.
Seeds export_name() {
  return {
      {"wxid", "wxid_abc"}, {"room", "12345@chatroom"}, {"dot-dot", "../../etc/passwd"},
      {"separators", "a/b\\c:d*e?f"}, {"chinese", "张三"}, {"invalid", "\xFF\xC0x"},
  };
}

Seeds json_writer() {
  Seeds seeds;
  // Mode byte "0" (even): the rest is JSON text; "1" (odd): a built value.
  for (const auto& [name, line] : handle_line()) seeds.push_back({"request-" + name, "0" + line});
  // 1e400 does not fit a double, so the library's parse discards the whole array and the target
  // goes on with the text itself as one string, full of quotes and backslashes to escape.
  seeds.push_back({"escapes", "0" + std::string(R"(["\u0000\u001f\"\\\/","\u007f\u2028",1e400,-0,1.5e-7])")});
  // The innermost array is at depth 5000, far above the target's kDumpDepth of 200, so this seed
  // skips the comparisons with the recursive dump.
  seeds.push_back({"deep", "0" + repeat("[", 5000) + repeat("]", 5000)});
  // The largest unsigned and smallest signed 64-bit integers, then a 30-digit number that fits
  // neither and is read as a double.
  seeds.push_back({"big-numbers", "0[18446744073709551615,-9223372036854775808,123456789012345678901234567890]"});
  // build() takes its choices from the end and its strings from the front. 0x05 picks a double,
  // made from the eight bytes before it; "e" is 101, and 101 % 11 = 2 picks a bool, true because
  // "k" is odd; 0x06 picks a string, the remaining 0x08 0x09. The value is an array of those
  // three.
  seeds.push_back({"built", "1" + std::string("\x08\x09\x06key\xFF\x07value\x05")});
  return seeds;
}

// Returns false at the first file that fails, leaving the ones before it written. A directory that
// cannot be created throws instead; one that already exists is fine. Names must be unique within a
// list, or the later seed replaces the earlier.
bool write_all(const fs::path& dir, const Seeds& seeds) {
  fs::create_directories(dir);
  for (const auto& [name, bytes] : seeds) {
    // Binary mode keeps newlines and other control bytes unchanged on each platform. Opening
    // truncates, so a rerun replaces a seed rather than appending to it.
    std::ofstream out(dir / name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Covers a failed open too, since write does nothing on a stream that has already failed.
    if (!out) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <tests/fuzz>\n");
    return 2;
  }
  const fs::path root = argv[1];
  // The first half of each pair is the directory name under `root`. The lists are all built before
  // the first file is written, so an exception while building one leaves the corpora untouched.
  const std::vector<std::pair<const char*, Seeds>> targets = {
      {"handle_line", handle_line()}, {"app_config", app_config()},   {"time", time()},
      {"keyword", keyword()},         {"xml", bodies()},              {"render", bodies()},
      {"message_body", message_body()}, {"room_members", room_members()}, {"export_name", export_name()},
      {"json_writer", json_writer()},
  };
  for (const auto& [target, seeds] : targets) {
    if (!write_all(root / target, seeds)) {
      // The temporary path lives until the call returns, so the pointer from c_str() stays valid
      // while the message is printed.
      std::fprintf(stderr, "make_seeds: cannot write %s\n", (root / target).c_str());
      return 1;
    }
  }
  return 0;
}
