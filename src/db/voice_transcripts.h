// Voice transcripts: the finished transcripts of one chat, read from the
// desktop application's voice_stt.db next to message_all.db. Brings the file's
// schema up to date first; never creates the file and never writes rows.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app_error.h"
#include "db/context.h"
#include "core/result.h"

namespace morvane {

// The schema statements of voice_stt.db, run in this order on every load:
// the table as first created, the columns added later, then the index.
inline constexpr std::size_t kVoiceSttSchemaSize = 9;
extern const char* const kVoiceSttSchema[kVoiceSttSchemaSize];

using Transcripts = std::unordered_map<std::int64_t, std::string>;

// server_id to transcript text (the revised text when there is one) for every
// finished transcript of `talker`. Empty when the file is missing, is not a
// database or lacks the table; rows that do not convert are skipped. A store
// failure (see is_store_failure) is the error.
[[nodiscard]] Result<Transcripts, AppError> load_transcripts(const McpContext& ctx, std::string_view talker);

// The same restricted to the messages `server_ids`: what one page needs,
// without reading the chat's other transcripts.
[[nodiscard]] Result<Transcripts, AppError> load_transcripts(const McpContext& ctx, std::string_view talker,
                                                             const std::vector<std::int64_t>& server_ids);

}  // namespace morvane
