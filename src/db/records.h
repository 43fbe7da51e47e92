// Reading message rows into records: one row of message_all into a
// MessageRecord for the page queries, and one row of the cross-chat search
// into a SearchHit. Only column conversion and body decoding happen here;
// completion (senders, own messages) and rendering come later.
#pragma once

#include "core/app_error.h"
#include "core/contact.h"
#include "core/sqlite_connection.h"
#include "core/message_record.h"
#include "core/result.h"

namespace morvane {

// The current row of a statement that selects, in this order: local_id,
// server_id, local_type, sort_seq, create_time, real_sender_id, status,
// message_content, media_file, recalled, orig_type, source_table,
// recall_time, recall_text, alt_content, alt_type. Fails with the conversion
// error of the first failing column; recalled and the body never fail. The
// completion fields are left empty.
[[nodiscard]] Result<MessageRecord, AppError> read_message_row(const Statement& row);
// The same written over `into`, reusing the storage of its texts; every field
// is set, the completion fields emptied. On failure `into` holds part of the row.
[[nodiscard]] Status<AppError> read_message_row(const Statement& row, MessageRecord& into);

// The current row of a statement that selects talker, local_id, create_time,
// local_type, message_content. In chat rooms the body's sender prefix becomes
// sender_wxid; session is the chat's directory name or its fallback name.
// Fails when the talker is not valid text or an integer column is not an integer.
[[nodiscard]] Result<SearchHit, AppError> read_search_hit(const Statement& row, const ContactDirectory& directory);

}  // namespace morvane
