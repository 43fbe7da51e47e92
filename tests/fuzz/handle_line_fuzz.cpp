// The request line handler on any line, as the request loop passes it on
// (valid UTF-8, trimmed, not empty), against a small fixed data root that the
// history writer makes at start. One line in gives at most one reply line
// out: text that is not JSON gets the parse error; an object with a method
// and an id gets one compact reply that parses, carries the request's id and
// either a result or an error (tool calls: one text item and isError);
// anything else gets none. The store's files never change.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/context.h"
#include "core/utf8.h"
#include "db/directory_loader.h"
#include "db/discovery.h"
#include "db/own_account.h"
#include "compact_json.h"
#include "fuzz_check.h"
#include "history/history_writer.h"
#include "mcp/server.h"

using namespace morvane;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDay0 = 1767225600;  // 2026-01-01 00:00:00 UTC
// The reply is compared with this text byte for byte, so the members stand in byte order, and the
// id is null because no request could be read to take one from.
const std::string kParseError = R"({"error":{"code":-32700,"message":"Parse error: 无效的 JSON"},"id":null,"jsonrpc":"2.0"})";

// A few chats with every kind of body the tools render.
history::HistoryBuilder fixture() {
  using history::Body;
  history::HistoryBuilder b;
  b.contact({.username = "wxid_alice", .nick_name = "Alice", .remark = "爱丽丝"});
  b.contact({.username = "wxid_bob", .nick_name = "Bob"});
  b.contact({.username = "proj@chatroom", .nick_name = "项目群", .local_type = 2});
  b.contact({.username = "quiet@chatroom", .local_type = 2});
  b.chat_room({.username = "proj@chatroom", .owner = "wxid_alice", .members = {"wxid_alice", "wxid_bob"}});
  b.chat_room({.username = "quiet@chatroom", .owner = "wxid_owner", .members = {"wxid_alice", "wxid_bob"}});
  b.chat_remark("wxid_bob", "老鲍");
  // A running clock for the fixture: add stamps a message with t and then moves it on an hour, so
  // the first two messages fall at 00:00 and 01:00 and the voice message at 02:00.
  std::int64_t t = kDay0;
  auto add = [&](history::Message m) {
    m.create_time = t;
    t += 3600;
    b.message(std::move(m));
  };
  add({.talker = "wxid_alice", .content = "项目进度 50% 已验收"});
  add({.talker = "wxid_alice", .content = "好的", .self = true});
  // This message goes in without add because the record that comes back is needed: its server_id
  // ties the transcript to it. The t++ moves the clock by one second, so the location message that
  // follows is stamped 02:00:01.
  const history::Message voice = b.message({.talker = "wxid_alice", .create_time = t++, .content = "<msg/>", .local_type = 34});
  b.transcript({.talker = "wxid_alice", .server_id = *voice.server_id, .text = "明天开会"});
  add({.talker = "wxid_alice", .content = "<msg><location poiname=\"Main Street\"/></msg>", .local_type = 48,
       .body = Body::Zstd});
  add({.talker = "proj@chatroom", .content = "会议 排期", .sender = "wxid_bob"});
  // The quoted content holds a line break and escaped markup, so a reply that renders it has to
  // escape the break to stay on one line, as check_reply demands.
  add({.talker = "proj@chatroom",
       .content = "<msg><appmsg><title>ok</title><refermsg><displayname>A</displayname>"
                  "<content>wxid_x:\n&lt;b&gt;</content></refermsg></appmsg></msg>",
       .local_type = history::appmsg_type(57), .sender = "wxid_alice", .body = Body::Zstd});
  add({.talker = "proj@chatroom",
       .content = "<sysmsg type=\"sysmsgtemplate\"><sysmsgtemplate><content_template><template>$username$ 加入了群聊"
                  "</template><link_list><link name=\"username\"><memberlist><member><nickname>Bob</nickname></member>"
                  "</memberlist></link></link_list></content_template></sysmsgtemplate></sysmsg>",
       .local_type = 10000});
  add({.talker = "proj@chatroom", .content = "<msg><appmsg><title>报告.pdf</title></appmsg></msg>",
       .local_type = history::appmsg_type(6), .sender = "wxid_bob", .media_file = "file/报告.pdf"});
  add({.talker = "quiet@chatroom", .content = "hi", .sender = "wxid_alice", .recalled = true});
  return b;
}

// What is remembered of a file to notice a change without reading its contents; the defaulted
// comparison lets whole maps of stamps be compared with one ==.
struct Stamp {
  std::uintmax_t size = 0;
  fs::file_time_type written;
  bool operator==(const Stamp&) const = default;
};

// Size and time of every store file except voice_stt.db, whose schema the server keeps.
std::map<fs::path, Stamp> store_stamps(const fs::path& dir) {
  std::map<fs::path, Stamp> stamps;
  // The path is the map's key, so a file that appears or disappears makes two maps differ just as
  // a changed size or time does.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename() == "voice_stt.db") continue;
    stamps[e.path()] = {e.file_size(), e.last_write_time()};
  }
  return stamps;
}

// Owns the temporary directory and the context opened on it. The destructor passes an error_code
// so that a failed removal is ignored instead of throwing; a failed FUZZ_CHECK aborts, which skips
// the destructor and leaves the directory in place.
struct Root {
  fs::path path;
  std::optional<McpContext> ctx;
  std::map<fs::path, Stamp> stamps;
  ~Root() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Builds the data root and the context on the first call and hands back the same ones afterwards,
// so every input runs against one context, and what a request leaves in it is still there for the
// next.
Root& root() {
  static Root r;
  if (r.path.empty()) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/morvane-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(dir) != nullptr, "a temporary directory for the data root");
    r.path = dir;
    auto written = fixture().write(r.path);
    FUZZ_CHECK(written.ok(), "the history writer writes the data root");
  }
  if (!r.ctx) {
    McpContext& ctx = r.ctx.emplace(history::decrypted_dir(r.path));
    if (auto own = detect_own_wxid("", "", ctx.decrypted_dir)) ctx.set_own_wxid(std::move(*own));
    scan_databases(ctx);
    (void)ctx.contacts();
    ctx.export_dir = r.path / "export" / "mcp";
    fs::create_directories(ctx.export_dir);
    // Taken last, after the context has been set up, so that later comparisons measure what
    // handling requests does to the files and not what the set-up did.
    r.stamps = store_stamps(history::database_dir(r.path));
  }
  return r;
}

// The reply a parsed request must get, checked against the reply given.
void check_reply(const json& request, const std::optional<std::string>& reply) {
  // This covers arrays too: a batch such as [{"id":1,"method":"ping"}] must get no reply.
  if (!request.is_object()) {
    FUZZ_CHECK(!reply, "a value that is not an object gets no reply");
    return;
  }
  auto method = request.find("method");
  auto id = request.find("id");
  // The order matters: get_ref throws on a value that is not a string, so is_string is asked
  // first. Only the presence of the id counts, so {"id":null,"method":"ping"} still has to be
  // answered.
  if (method == request.end() || !method->is_string() || method->get_ref<const std::string&>().empty() ||
      id == request.end()) {
    FUZZ_CHECK(!reply, "no usable method, or no id: no reply");
    return;
  }
  FUZZ_CHECK(reply.has_value(), "a request with a method and an id gets a reply");
  FUZZ_CHECK(reply->find('\n') == std::string::npos, "a reply is one line");
  const json r = json::parse(*reply, nullptr, false);
  FUZZ_CHECK(!r.is_discarded() && r.is_object(), "a reply parses as a JSON object");
  // nlohmann::json keeps object members sorted by key, so writing the parsed reply again gives the
  // one compact form; a stray space or members in another order make the texts differ.
  FUZZ_CHECK(fuzz::compact_json(r) == *reply, "a reply is compact, members in byte order");
  FUZZ_CHECK(r.value("jsonrpc", "") == "2.0", "a reply says jsonrpc 2.0");
  // The ids are compared as written text because nlohmann's == takes 1 and 1.0 as equal.
  FUZZ_CHECK(r.contains("id") && fuzz::compact_json(r["id"]) == fuzz::compact_json(*id), "a reply carries the request's id");
  // Comparing the two contains results with != is an exclusive or. With jsonrpc and id already
  // found, a size of 3 leaves room for nothing beyond that one member.
  FUZZ_CHECK(r.size() == 3 && r.contains("result") != r.contains("error"), "a reply has a result or an error");

  const std::string& name = method->get_ref<const std::string&>();
  // A request that names its version in params._meta: 2026-07-28 is served
  // without a handshake, a handshake version as the session is, anything else
  // is refused.
  bool stateless = false;
  const auto params = request.find("params");
  // Each level is tested before it is indexed, since operator[] on a const json must not be given
  // a missing key. If a level is absent or of another type, the request is judged by the session's
  // rules.
  if (params != request.end() && params->is_object() && params->contains("_meta") && (*params)["_meta"].is_object() &&
      (*params)["_meta"].contains("io.modelcontextprotocol/protocolVersion")) {
    const json& meta = (*params)["_meta"];
    const json& version = meta["io.modelcontextprotocol/protocolVersion"];
    const bool handshake = version == "2024-11-05" || version == "2025-06-18" || version == "2025-11-25";
    // Capabilities are demanded only with 2026-07-28: that version without them, or the version 5
    // as a number, must give -32602, while "2025-06-18" without them passes on. Malformed values
    // are settled first, so what reaches the next test is a string.
    if (!version.is_string() || (version == "2026-07-28" && !(meta.contains("io.modelcontextprotocol/clientCapabilities") &&
                                                              meta["io.modelcontextprotocol/clientCapabilities"].is_object()))) {
      FUZZ_CHECK(r.contains("error") && r["error"]["code"] == -32602, "a malformed version or capabilities: -32602");
      return;
    }
    if (version != "2026-07-28" && !handshake) {
      FUZZ_CHECK(r.contains("error") && r["error"]["code"] == -32022 && r["error"]["data"]["requested"] == version,
                 "a version the server does not speak: -32022 naming it");
      return;
    }
    stateless = version == "2026-07-28";
  }
  // Prompts, completion and resources in every version: a result, or the
  // errors their parameters and resources can give.
  const bool context = name == "prompts/list" || name == "prompts/get" || name == "completion/complete" ||
                       name == "resources/templates/list" || name == "resources/list" || name == "resources/read";
  // The two sets differ both ways: ping or initialize under 2026-07-28 is unknown, and so is
  // server/discover without it.
  const bool known = context || (stateless ? (name == "server/discover" || name == "tools/list" || name == "tools/call")
                                           : (name == "initialize" || name == "ping" || name == "tools/list" ||
                                              name == "tools/call"));
  if (!known) {
    // The whole error object is compared, so an extra member such as data would fail the check.
    const json expected = {{"code", -32601}, {"message", "Method not found: " + name}};
    FUZZ_CHECK(r.contains("error") && r["error"] == expected, "an unknown method gets the method-not-found error");
    return;
  }
  if (context && r.contains("error")) {
    FUZZ_CHECK(r["error"]["code"] == -32602 || r["error"]["code"] == -32002,
               "prompts, completion and resources fail with invalid params or resource not found");
    return;
  }
  // The remaining methods have no error way out here: a tools/call with bad arguments must still
  // come back as a result, with isError to tell how it went.
  FUZZ_CHECK(r.contains("result") && r["result"].is_object(), "a known method gets a result object");
  const json& result = r["result"];
  if (stateless) {
    FUZZ_CHECK(result.value("resultType", "") == "complete" && result.contains("_meta"),
               "a result of 2026-07-28 says it is complete and names the server");
  }
  if (name != "tools/call") return;
  // Four members are content, isError, resultType and _meta; without the stateless version only
  // the first two remain.
  FUZZ_CHECK(result.size() == (stateless ? 4u : 2u) && result.contains("isError") && result["isError"].is_boolean(),
             "a tool result has content and isError");
  const json& content = result["content"];
  FUZZ_CHECK(content.is_array() && content.size() == 1 && content[0].size() == 2 &&
                 content[0].value("type", "") == "text" && content[0]["text"].is_string(),
             "a tool result holds one text item");
}

// Progress notifications come only for a tools/call with a string or integer
// token, before a reply; each is one compact JSON-RPC notification carrying
// that token, with figures that grow.
void check_notices(const json& request, const std::optional<std::string>& reply, const std::vector<std::string>& notices) {
  // Sending no progress is fine for any request, even one with a token; the rules below bind only
  // what was sent.
  if (notices.empty()) return;
  FUZZ_CHECK(reply.has_value() && request.is_object() && request.value("method", json()) == "tools/call",
             "only an answered tool call sends progress");
  const json* token = nullptr;
  const auto params = request.find("params");
  if (params != request.end() && params->is_object()) {
    const auto meta = params->find("_meta");
    if (meta != params->end() && meta->is_object()) {
      const auto t = meta->find("progressToken");
      // Points into request, which outlives the loop below; it stays null when no token was given,
      // and any notice then fails the check.
      if (t != meta->end()) token = &*t;
    }
  }
  FUZZ_CHECK(token != nullptr && (token->is_string() || token->is_number_integer() || token->is_number_unsigned()),
             "progress only for a string or integer token");
  // Starting below zero lets the first figure be 0. The comparison is strict, so 0, 1, 2 passes
  // and 1, 1 does not.
  double last = -1;
  for (const std::string& text : notices) {
    const json n = json::parse(text, nullptr, false);
    FUZZ_CHECK(n.is_object() && fuzz::compact_json(n) == text, "a notification is one compact object in byte order");
    FUZZ_CHECK(n.value("jsonrpc", "") == "2.0" && n.value("method", "") == "notifications/progress" && !n.contains("id"),
               "a notification is a JSON-RPC progress notification");
    const json& p = n["params"];
    FUZZ_CHECK(p.is_object() && p["progressToken"] == *token, "a notification carries the request's token");
    FUZZ_CHECK(p["progress"].is_number() && p["progress"].get<double>() > last, "progress grows");
    last = p["progress"].get<double>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Root& r = root();
  // The request loop splits lines at "\n", stops at invalid UTF-8, trims and skips blank lines.
  std::string_view line = fuzz::as_text(data, size);
  // Without a line break find gives npos, and substr then keeps the whole input.
  line = line.substr(0, line.find('\n'));
  if (!is_valid_utf8(line)) return 0;
  line = trim_ws(line);
  if (line.empty()) return 0;

  std::vector<std::string> notices;
  // Each notice is copied into a string, so the checks after the call don't depend on how long the
  // view passed to the callback stays valid.
  const std::optional<std::string> reply =
      handle_line(line, *r.ctx, [&notices](std::string_view notice) { notices.emplace_back(notice); });

  json request(json::value_t::discarded);
  // nlohmann skips a leading byte-order mark and takes a NUL as the end of input, so it would
  // accept such text. Leaving request discarded makes the parse error the expected reply.
  if (!line.starts_with("\xEF\xBB\xBF") && line.find('\0') == std::string_view::npos) {
    request = json::parse(line, nullptr, false);
  }
  if (request.is_discarded()) {
    FUZZ_CHECK(reply == kParseError, "text that is not JSON gets the parse error");
  } else {
    check_reply(request, reply);
  }
  check_notices(request, reply, notices);

  static unsigned runs = 0;
  // Walking the store for each input would be slow, so it is done on every 512th line that was
  // handled; inputs that returned early are not counted. A change is therefore reported at the end
  // of its batch, not necessarily on the input that caused it.
  if (++runs % 512 == 0) {
    FUZZ_CHECK(store_stamps(history::database_dir(r.path)) == r.stamps, "the store's files never change");
    std::error_code ec;
    // Exports pile up as tool calls write them, so the directory is emptied at the same interval.
    for (const auto& e : fs::directory_iterator(r.ctx->export_dir, ec)) fs::remove(e.path(), ec);
  }
  return 0;
}
