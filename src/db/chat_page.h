// Reading one chat's messages out of message_all: a page counted from the
// newest end (get_messages), and the whole range oldest first in batches
// (export), each inside one read transaction. Records come back completed; nothing
// here renders them or knows about JSON or files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/sqlite_connection.h"
#include "core/message_record.h"
#include "core/result.h"
#include "db/completion.h"
#include "db/context.h"

namespace morvane {

// Which messages of one chat take part.
struct ChatRange {
  std::string talker;
  std::optional<std::string> sender;  // group member user name the stored body starts with, or kOwnerSender
  std::vector<std::string> kinds;     // kind names of the messages taken; every kind when empty
  std::optional<std::int64_t> start;  // inclusive
  std::optional<std::int64_t> end;    // inclusive
};

struct ChatPage {
  std::vector<MessageRecord> records;  // newest first
  std::int64_t total = 0;              // matching messages in the whole range
};

// Page `page` (1 = newest) of `per_page` messages, both at least 1, completed
// with complete_records. The count and the page come from one read
// transaction. The store failing to open, the count or the page statement
// failing, or the first row that fails to convert is the error, with no
// records.
[[nodiscard]] Result<ChatPage, AppError> read_chat_page(const McpContext& ctx, const ChatRange& range,
                                                        std::uint32_t page, std::uint32_t per_page);

struct ChatWindow {
  std::vector<MessageRecord> records;  // oldest first
  std::int64_t at_point = 0;           // messages of the point's second, all of them among the records
  bool has_earlier = false;            // older messages of the range lie before the window
  bool has_later = false;              // newer ones after it
};

// The messages of the range around the second `point`: every message of that
// second (at most `at_most`; has_later tells of more), `before` older and
// `after` newer ones, oldest first (ties by ascending local_id, as pages
// order them), completed, from one read transaction. Fails as read_chat_page.
[[nodiscard]] Result<ChatWindow, AppError> read_chat_window(const McpContext& ctx, const ChatRange& range,
                                                            std::int64_t point, std::uint32_t before,
                                                            std::uint32_t after, std::uint32_t at_most);

// The whole range oldest first (ties by ascending local_id), read once. The
// count and the rows come from one read transaction, so they agree even while
// the store is being written. Holds one batch of records at a time.
class ChatReader {
 public:
  // Loads the contacts (see McpContext::contacts), opens the store,
  // begins the transaction, counts and prepares the ascending statement;
  // any of them failing is the error.
  [[nodiscard]] static Result<ChatReader, AppError> open(const McpContext& ctx, ChatRange range);

  ChatReader(ChatReader&&) = default;
  ChatReader& operator=(ChatReader&&) = delete;

  std::int64_t total() const { return total_; }

  // The next `limit` records (fewer at the end of the range; empty once it is
  // over), completed. A row that fails to convert or a stepping error is the
  // error; the reader is then over.
  [[nodiscard]] Result<std::vector<MessageRecord>, AppError> next_batch(std::size_t limit);
  // The same into `batch`, replacing what it holds and reusing the storage of
  // its records, so that reading batch after batch allocates little.
  [[nodiscard]] Status<AppError> next_batch(std::size_t limit, std::vector<MessageRecord>& batch);

 private:
  ChatReader(const McpContext& ctx, const Contacts& contacts, ChatRange range, Connection conn);

  const McpContext* ctx_;
  ChatRange range_;
  CompletionLookups lookups_;  // gathered once, for every batch
  // Destroyed in reverse order: the statement, then the transaction, then the connection.
  Connection conn_;
  Transaction snapshot_;
  Statement rows_;
  std::int64_t total_ = 0;
  bool done_ = false;
};

}  // namespace morvane
