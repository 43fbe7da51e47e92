// The JSON object that stands for one completed message in get_messages
// results and JSON Lines exports: rendered content, kind, time, sender and
// the optional media file and transcript. Knows nothing of pages or files.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/message_record.h"

namespace morvane {

// Members content, media_file (when not empty), self, sender, time, transcript
// (trimmed, when given and not empty after trimming) and type. `transcript`
// may be null.
nlohmann::json message_object(const MessageRecord& completed, const std::string* transcript);

// The same object as compact JSON text, exactly the bytes of
// message_object(...).dump(), appended to `out` without building the object.
void append_message_json(std::string& out, const MessageRecord& completed, const std::string* transcript);

}  // namespace morvane
