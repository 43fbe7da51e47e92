// Progress notifications of a tool call: the token a client sends to ask for
// them, and the JSON-RPC notification line that carries one report. What is
// reported, and how often, is up to the tools and their ProgressReporter.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/progress.h"

namespace morvane {

// The progress token of a tools/call request: params._meta.progressToken when
// it is a JSON string or an integer (any sign, any size that the reader keeps
// as an integer). Nothing for anything else, so that such a call is answered
// exactly as one without a token.
std::optional<nlohmann::json> progress_token(const nlohmann::json& params);

// {"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":…,
// "progressToken":…,"total":…}} in compact form, without a line end: the
// token as the client sent it, figures that are whole numbers without a
// fraction, and "total" only when the report has one.
std::string progress_notification(const nlohmann::json& token, const ProgressReport& report);

}  // namespace morvane
