// The JSON-RPC error that a method other than tools/call answers with: its
// code, message and optional data. The server writes it as the reply's
// "error" member; tool failures never use it.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace morvane {

struct RpcError {
  int code = -32603;
  std::string message;
  nlohmann::json data = nullptr;  // written when not null
};

// -32602 "Invalid params: " + `what`.
inline RpcError invalid_params(const std::string& what, nlohmann::json data = nullptr) {
  return RpcError{-32602, "Invalid params: " + what, std::move(data)};
}

// -32603 "Internal error: " + `what`: the store failed under the request.
inline RpcError internal_error(const std::string& what) { return RpcError{-32603, "Internal error: " + what}; }

}  // namespace morvane
