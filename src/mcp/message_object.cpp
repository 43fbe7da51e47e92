#include "mcp/message_object.h"

#include <optional>
#include <string_view>

#include "core/message_kind.h"
#include "core/render.h"
#include "core/timefmt.h"
#include "core/utf8.h"

namespace morvane {

nlohmann::json message_object(const MessageRecord& completed, const std::string* transcript) {
  const LocalType kind = split_local_type(completed.local_type);
  std::optional<std::string_view> spoken;
  if (transcript != nullptr) spoken = *transcript;

  std::string content = completed.recalled ? "[已撤回] " : "";
  content += render_content(kind.base, kind.sub, completed.display_text, spoken);

  nlohmann::json object = nlohmann::json::object();
  object["content"] = std::move(content);
  if (!completed.media_file.empty()) object["media_file"] = completed.media_file;
  object["self"] = completed.self;
  object["sender"] = completed.sender;
  object["time"] = format_datetime(completed.create_time);
  if (spoken) {
    const std::string_view trimmed = trim_ws(*spoken);
    if (!trimmed.empty()) object["transcript"] = std::string(trimmed);
  }
  object["type"] = message_kind(kind.base, kind.sub);
  return object;
}

}  // namespace morvane
