#include "mcp/server.h"

#include <utility>
#include <vector>

#include "core/utf8.h"
#include "mcp/catalogue.h"
#include "mcp/dispatch.h"
#include "mcp/icon.h"

namespace morvane {
namespace {

using nlohmann::json;

constexpr std::string_view kDefaultProtocol = "2024-11-05";
constexpr std::string_view kInstructions =
    "Morvane 微信聊天记录只读访问（本地已同步数据库）。典型流程：search_group 用群名换算出 talker → get_stats "
    "看规模 → 小规模直接 get_messages 分页读，全量分析用 export_messages 导出文件后分段阅读。所有工具只读，"
    "导出文件在 Morvane 数据目录 export/mcp/ 下。";

json error_envelope(int code, std::string message, json id) {
  json error = json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  json reply = json::object();
  reply["error"] = std::move(error);
  reply["id"] = std::move(id);
  reply["jsonrpc"] = "2.0";
  return reply;
}

json success_envelope(json id, json result) {
  json reply = json::object();
  reply["id"] = std::move(id);
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  return reply;
}

json initialize_result(const json& params) {
  std::string protocol(kDefaultProtocol);
  if (params.is_object()) {
    auto pv = params.find("protocolVersion");
    if (pv != params.end() && pv->is_string()) protocol = pv->get<std::string>();
    auto ci = params.find("clientInfo");
    if (ci != params.end() && ci->is_string() && !ci->get_ref<const std::string&>().empty()) {
      log_line("客户端接入: " + ci->get<std::string>() + " (协议 " + protocol + ")");
    }
  }

  json icon = json::object();
  icon["mime_type"] = "image/png";
  icon["sizes"] = json::array({"512x512"});
  icon["src"] = icon_data_uri();
  json server_info = json::object();
  server_info["icons"] = json::array({std::move(icon)});
  server_info["name"] = "morvane-mcp";
  server_info["title"] = "Morvane 微信备份助手";
  server_info["version"] = kServerVersion;

  json capabilities = json::object();
  capabilities["tools"] = json::object();
  json result = json::object();
  result["capabilities"] = std::move(capabilities);
  result["instructions"] = kInstructions;
  result["protocolVersion"] = std::move(protocol);
  result["serverInfo"] = std::move(server_info);
  return result;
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

json tools_call_result(McpContext& ctx, json& params) {
  std::string name;
  json arguments = json::object();
  if (params.is_object()) {
    auto n = params.find("name");
    if (n != params.end() && n->is_string()) name = n->get<std::string>();
    auto a = params.find("arguments");
    // Moved, not copied: copying a deeply nested value recurses.
    if (a != params.end()) arguments = std::move(*a);
  }
  ToolOutcome outcome = dispatch_tool(ctx, name, arguments);
  json item = json::object();
  item["text"] = outcome.ok() ? std::move(outcome.value()) : std::move(outcome.error());
  item["type"] = "text";
  json result = json::object();
  result["content"] = json::array({std::move(item)});
  result["isError"] = !outcome.ok();
  return result;
}

// Reads one line (up to and including "\n", or to the end of input). False
// when nothing could be read or reading failed.
bool read_line(std::FILE* in, std::string& line) {
  line.clear();
  for (;;) {
    int c = std::getc(in);
    if (c == EOF) {
      if (std::ferror(in)) return false;
      return !line.empty();
    }
    line.push_back(static_cast<char>(c));
    if (c == '\n') return true;
  }
}

}  // namespace

void log_line(std::string_view text) {
  std::string out = "[MorvaneMcp] ";
  out += text;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::string compact_json(const json& value) {
  struct Frame {
    const json* node;
    json::const_iterator it;
    bool first;
  };
  std::string out;
  std::vector<Frame> stack;
  // Writes a leaf, or opens a non-empty container and pushes it.
  auto open = [&](const json& v) {
    if (v.is_object() || v.is_array()) {
      if (v.empty()) {
        out += v.is_object() ? "{}" : "[]";
        return;
      }
      out += v.is_object() ? '{' : '[';
      stack.push_back(Frame{&v, v.cbegin(), true});
      return;
    }
    out += v.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  open(value);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.node->cend()) {
      out += f.node->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    if (f.node->is_object()) {
      out += json(f.it.key()).dump(-1, ' ', false, json::error_handler_t::replace);
      out += ':';
    }
    const json& child = *f.it;
    ++f.it;
    open(child);  // may grow the stack; `f` is not used after this
  }
  return out;
}

std::optional<std::string> handle_line(std::string_view line, McpContext& ctx) {
  json request(json::value_t::discarded);
  // The reader would skip a leading byte-order mark and stop at a NUL byte;
  // neither can be part of JSON text.
  if (!line.starts_with("\xEF\xBB\xBF") && line.find('\0') == std::string_view::npos) {
    try {
      request = json::parse(line.begin(), line.end(), nullptr, false);
    } catch (const std::exception&) {
      request = json(json::value_t::discarded);
    }
  }
  if (request.is_discarded()) return compact_json(error_envelope(-32700, "Parse error: 无效的 JSON", nullptr));
  if (!request.is_object()) return std::nullopt;

  auto m = request.find("method");
  if (m == request.end() || !m->is_string() || m->get_ref<const std::string&>().empty()) return std::nullopt;
  auto i = request.find("id");
  if (i == request.end()) return std::nullopt;  // a notification
  std::string method = m->get<std::string>();
  json id = std::move(*i);
  json params;
  auto p = request.find("params");
  if (p != request.end()) params = std::move(*p);

  json result;
  if (method == "ping") {
    result = json::object();
  } else if (method == "initialize") {
    result = initialize_result(params);
  } else if (method == "tools/list") {
    result = json::object();
    result["tools"] = tool_catalogue();
  } else if (method == "tools/call") {
    CallInFlight marked(ctx);
    result = tools_call_result(ctx, params);
  } else {
    return compact_json(error_envelope(-32601, "Method not found: " + method, std::move(id)));
  }
  return compact_json(success_envelope(std::move(id), std::move(result)));
}

void run_request_loop(McpContext& ctx, std::FILE* in, std::FILE* out) {
  std::string line;
  while (read_line(in, line)) {
    if (!is_valid_utf8(line)) return;
    std::string_view text = trim_ws(line);
    if (text.empty()) continue;
    std::optional<std::string> reply = handle_line(text, ctx);
    if (!reply) continue;
    reply->push_back('\n');
    if (std::fwrite(reply->data(), 1, reply->size(), out) != reply->size()) return;
    std::fflush(out);
  }
}

}  // namespace morvane
