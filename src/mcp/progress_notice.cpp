/*
 * Reads the progress token out of a call's params and writes the notification that sends it back
 * with a report. The token stays a JSON value between the two, so the string "7" and the number 7
 * remain distinct. Members are written in byte order of their names, as JsonWriter requires.
 */
#include "mcp/progress_notice.h"

#include <cmath>
#include <cstdint>

#include "mcp/json_writer.h"

namespace morvane {
namespace {

using nlohmann::json;

// Whole numbers below 2^53 are written as integers ("12", not "12.0").
void write_figure(JsonWriter& out, double figure) {
  // 12.0 passes and is written as 12, while 12.5, NaN, infinities and larger whole numbers go to
  // the library. The bound also keeps the cast within the range of int64.
  if (std::trunc(figure) == figure && std::fabs(figure) < 9007199254740992.0) {
    out.value(static_cast<std::int64_t>(figure));
  } else {
    out.tree(json(figure));
  }
}

}  // namespace

std::optional<json> progress_token(const json& params) {
  if (!params.is_object()) return std::nullopt;
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return std::nullopt;
  auto token = meta->find("progressToken");
  // A token such as 1.0 is held as a float and is refused, although its value is whole.
  if (token == meta->end() || !(token->is_string() || token->is_number_integer())) return std::nullopt;
  return *token;
}

std::string progress_notification(const json& token, const ProgressReport& report) {
  std::string line;
  JsonWriter out(line);
  out.begin_object();
  out.member("jsonrpc", "2.0");
  out.member("method", "notifications/progress");
  out.key("params");
  out.begin_object();
  out.key("progress");
  write_figure(out, report.progress);
  out.key("progressToken");
  out.tree(token);
  if (report.total) {
    out.key("total");
    write_figure(out, *report.total);
  }
  out.end_object();
  out.end_object();
  return line;
}

}  // namespace morvane
