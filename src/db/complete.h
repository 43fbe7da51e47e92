// Completing a page of message records: the display text and group sender of
// each body, whether the account's owner sent it, and the sender's name. Reads
// the context's scan results and contact directory; writes nothing to it.
#pragma once

#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/message.h"

namespace morvane {

// Fills sender_wxid, display_text, self and sender of every record of one
// chat's page in place. The own-account id sets are built once per call from
// the context; missing names and identifiers fall back, so it never fails.
void complete_records(std::vector<MessageRecord>& records, std::string_view talker, const McpContext& ctx);

}  // namespace morvane
