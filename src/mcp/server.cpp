#include "mcp/server.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "mcp/catalogue.h"
#include "mcp/dispatch.h"
#include "mcp/icon.h"
#include "mcp/json_reader.h"
#include "mcp/json_writer.h"
#include "mcp/line_io.h"
#include "mcp/progress_notice.h"

namespace morvane {
namespace {

using nlohmann::json;

constexpr std::string_view kDefaultProtocol = "2024-11-05";
constexpr std::string_view kInstructions =
    "Morvane 微信聊天记录只读访问（本地已同步数据库）。典型流程：search_group 用群名换算出 talker → get_stats "
    "看规模 → 小规模直接 get_messages 分页读，全量分析用 export_messages 导出文件后分段阅读。所有工具只读，"
    "导出文件在 Morvane 数据目录 export/mcp/ 下。";

std::string error_reply(int code, std::string_view message, const json& id) {
  std::string reply;
  JsonWriter out(reply);
  out.begin_object();
  out.key("error");
  out.begin_object();
  out.member("code", code);
  out.member("message", message);
  out.end_object();
  out.key("id");
  out.tree(id);
  out.member("jsonrpc", "2.0");
  out.end_object();
  return reply;
}

void write_initialize_result(JsonWriter& out, const json& params) {
  std::string protocol(kDefaultProtocol);
  if (params.is_object()) {
    auto pv = params.find("protocolVersion");
    if (pv != params.end() && pv->is_string()) protocol = pv->get<std::string>();
    auto ci = params.find("clientInfo");
    if (ci != params.end() && ci->is_string() && !ci->get_ref<const std::string&>().empty()) {
      log_line("客户端接入: " + ci->get<std::string>() + " (协议 " + protocol + ")");
    }
  }
  out.begin_object();
  out.key("capabilities");
  out.begin_object();
  out.key("tools");
  out.begin_object();
  out.end_object();
  out.end_object();
  out.member("instructions", kInstructions);
  out.member("protocolVersion", protocol);
  out.key("serverInfo");
  out.begin_object();
  out.key("icons");
  out.begin_array();
  out.begin_object();
  out.member("mime_type", "image/png");
  out.key("sizes");
  out.begin_array();
  out.value("512x512");
  out.end_array();
  out.member("src", icon_data_uri());
  out.end_object();
  out.end_array();
  out.member("name", "morvane-mcp");
  out.member("title", "Morvane 微信备份助手");
  out.member("version", kServerVersion);
  out.end_object();
  out.end_object();
}

// Counts a tool call as in progress for as long as it lives.
class CallInFlight {
 public:
  explicit CallInFlight(McpContext& ctx) : ctx_(ctx) { ++ctx_.calls_in_flight; }
  ~CallInFlight() { --ctx_.calls_in_flight; }
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;

 private:
  McpContext& ctx_;
};

// The tool result, written once: the tool writes its indented result straight
// into the reply, as the text of the one content item. `reply` is the text
// that `out` writes into.
void write_tools_call_result(JsonWriter& out, std::string& reply, McpContext& ctx, json& params,
                             const NotificationSink& notify) {
  // The token is read first: the arguments are moved out of the same params.
  ProgressReporter progress;
  if (std::optional<json> token = notify ? progress_token(params) : std::nullopt) {
    progress = ProgressReporter([&notify, token = std::move(*token)](const ProgressReport& report) {
      notify(progress_notification(token, report));
    });
  }
  std::string name;
  json arguments = json::object();
  if (params.is_object()) {
    auto n = params.find("name");
    if (n != params.end() && n->is_string()) name = n->get<std::string>();
    auto a = params.find("arguments");
    // Moved, not copied: copying a deeply nested value recurses.
    if (a != params.end()) arguments = std::move(*a);
  }
  out.begin_object();
  out.key("content");
  out.begin_array();
  out.begin_object();
  out.key("text");
  const JsonWriter::Mark text = out.mark();
  out.begin_string();
  JsonWriter result = result_writer(reply, JsonWriter::Form::InString);
  const Status<std::string> outcome = dispatch_tool(ctx, name, arguments, result, progress);
  if (outcome.ok()) {
    out.end_string();
  } else {
    out.rewind(text);
    out.value(outcome.error());
  }
  out.member("type", "text");
  out.end_object();
  out.end_array();
  out.member("isError", !outcome.ok());
  out.end_object();
}

}  // namespace

void log_line(std::string_view text) {
  std::string out = "[MorvaneMcp] ";
  out += text;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::optional<std::string> handle_line(std::string_view line, McpContext& ctx, const NotificationSink& notify) {
  json request(json::value_t::discarded);
  // The reader would skip a leading byte-order mark and stop at a NUL byte;
  // neither can be part of JSON text.
  if (!line.starts_with("\xEF\xBB\xBF") && line.find('\0') == std::string_view::npos) request = read_json(line);
  if (request.is_discarded()) return error_reply(-32700, "Parse error: 无效的 JSON", nullptr);
  if (!request.is_object()) return std::nullopt;

  auto m = request.find("method");
  if (m == request.end() || !m->is_string() || m->get_ref<const std::string&>().empty()) return std::nullopt;
  auto i = request.find("id");
  if (i == request.end()) return std::nullopt;  // a notification
  const std::string& method = m->get_ref<const std::string&>();
  if (method != "ping" && method != "initialize" && method != "tools/list" && method != "tools/call") {
    return error_reply(-32601, "Method not found: " + method, *i);
  }
  json params;
  auto p = request.find("params");
  if (p != request.end()) params = std::move(*p);

  // {"id":…,"jsonrpc":"2.0","result":…}, the result written in place.
  std::string reply;
  JsonWriter out(reply);
  out.begin_object();
  out.key("id");
  out.tree(*i);
  out.member("jsonrpc", "2.0");
  out.key("result");
  if (method == "ping") {
    out.begin_object();
    out.end_object();
  } else if (method == "initialize") {
    write_initialize_result(out, params);
  } else if (method == "tools/list") {
    out.begin_object();
    out.key("tools");
    out.tree(tool_catalogue());
    out.end_object();
  } else {
    CallInFlight marked(ctx);
    write_tools_call_result(out, reply, ctx, params, notify);
  }
  out.end_object();
  return reply;
}

void run_request_loop(McpContext& ctx, std::FILE* in, std::FILE* out) {
  LineReader requests(in);
  LineWriter replies(out);
  std::string line;
  // A notification that cannot be written is lost; the reply after it then
  // fails too and ends the loop.
  const NotificationSink notify = [&replies](std::string_view notice) { (void)replies.write_line(notice); };
  while (requests.next(line)) {
    if (!is_valid_utf8(line)) return;
    std::string_view text = trim_ws(line);
    if (text.empty()) continue;
    std::optional<std::string> reply = handle_line(text, ctx, notify);
    if (reply && !replies.write_line(*reply)) return;
  }
}

}  // namespace morvane
