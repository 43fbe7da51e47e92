#include "db/records.h"

#include <optional>
#include <string_view>
#include <utility>

#include "core/sqlite_columns.h"
#include "core/message_body.h"

namespace morvane {
namespace {

// Each reader stores a converted column into its field, or keeps the first error.
class RowReader {
 public:
  explicit RowReader(const Statement& row) : row_(row) {}

  void required(int col, std::int64_t& field) {
    if (failed()) return;
    auto v = column::int_required(row_, col);
    if (!v) return fail(v.error());
    field = *v;
  }

  void required32(int col, std::int32_t& field) {
    if (failed()) return;
    auto v = column::int32_required(row_, col);
    if (!v) return fail(v.error());
    field = *v;
  }

  void integer_or_zero(int col, std::int64_t& field) {
    if (failed()) return;
    auto v = column::int_nullable(row_, col);
    if (!v) return fail(v.error());
    field = v->value_or(0);
  }

  void text_or_empty(int col, std::string& field) {
    if (failed()) return;
    auto v = column::text_view_nullable(row_, col);
    if (!v) return fail(v.error());
    field.assign(v->value_or(std::string_view()));
  }

  bool failed() const { return error_.has_value(); }
  const AppError& error() const { return *error_; }

 private:
  void fail(const AppError& e) { error_ = e; }

  const Statement& row_;
  std::optional<AppError> error_;
};

}  // namespace

Result<MessageRecord, AppError> read_message_row(const Statement& row) {
  MessageRecord r;
  MORVANE_TRY(read_message_row(row, r));
  return r;
}

Status<AppError> read_message_row(const Statement& row, MessageRecord& r) {
  RowReader in(row);
  in.required(0, r.local_id);
  in.required(1, r.server_id);
  in.required(2, r.local_type);
  in.required(3, r.sort_seq);
  in.required(4, r.create_time);
  in.required(5, r.real_sender_id);
  in.required32(6, r.status);
  column::message_body_into(row, 7, r.content);
  in.text_or_empty(8, r.media_file);
  // Anything but a non-zero integer means "not recalled".
  r.recalled = column::int_or(row, 9, 0) != 0;
  in.integer_or_zero(10, r.orig_type);
  in.text_or_empty(11, r.source_table);
  in.integer_or_zero(12, r.recall_time);
  in.text_or_empty(13, r.recall_text);
  in.text_or_empty(14, r.alt_content);
  in.integer_or_zero(15, r.alt_type);
  if (in.failed()) return err(in.error());
  r.sender_wxid.clear();
  r.sender.clear();
  r.display_text.clear();
  r.self = false;
  return Unit{};
}

Result<SearchHit, AppError> read_search_hit(const Statement& row, const ContactDirectory& directory) {
  auto talker = column::text_required(row, 0);
  MORVANE_TRY(talker);
  SearchHit hit;
  hit.talker = std::move(*talker);
  std::string body = column::message_body(row, 4);
  if (is_chatroom(hit.talker)) {
    const auto [sender, rest] = split_sender_prefix(body);
    hit.sender_wxid = std::string(sender);
    hit.content = std::string(rest);
  } else {
    hit.content = std::move(body);
  }
  RowReader in(row);
  in.required(1, hit.local_id);
  in.required(2, hit.create_time);
  in.required(3, hit.local_type);
  if (in.failed()) return err(in.error());
  hit.session = name_in_directory(directory, hit.talker);
  return hit;
}

}  // namespace morvane
