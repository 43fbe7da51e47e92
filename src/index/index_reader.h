// Reading a fixed set of the index file's chunks (index_format.h): the
// rows that hold a gram or carry a label, the places of a gram in them, and
// the order keys, block by block. Every list, place and block read is checked
// against its checksum; one that disagrees fails the read as damage.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/sqlite_connection.h"
#include "core/result.h"
#include "index/index_format.h"
#include "index/index_grams.h"
#include "index/index_lists.h"

namespace morvane {

// Reads every label of the file; one that does not carry its own checksum fails it.
[[nodiscard]] Result<std::vector<Label>, AppError> read_labels(const Connection& conn);

// Reads postings, labels and order keys of a fixed set of chunks.
class PostingsReader {
 public:
  [[nodiscard]] static Result<PostingsReader, AppError> open(const Connection& conn,
                                                             std::vector<IndexChunk> chunks);
  // How many rows hold a gram in [first, last]: exact for one gram, and for a
  // range the sum over its grams (a row may count more than once). INT64_MAX
  // when a count cannot be read: too many to be worth reading.
  std::int64_t count(Gram first, Gram last);
  // Appends the ascending rowids of the rows that hold a gram in [first,
  // last] to `out`; a range gives every such row once. With `within`
  // (ascending), only the rowids it holds. A stored list that does not carry
  // its checksum fails it.
  [[nodiscard]] Status<AppError> rowids(Gram first, Gram last, std::vector<std::int64_t>& out,
                                        const std::vector<std::int64_t>* within = nullptr);
  // The rows that hold `gram`, only those of `within` (ascending) when given,
  // appended to `rows` with their places appended to `places`. Places that
  // do not carry their checksum, or do not fit the list they go with, fail it.
  [[nodiscard]] Status<AppError> rows_with_places(Gram gram, const std::vector<std::int64_t>* within,
                                                  std::vector<std::int64_t>& rows, RowPlaces& places);
  // The rows that carry label `id`, counted or appended as for one gram.
  std::int64_t label_count(std::int64_t id);
  [[nodiscard]] Status<AppError> label_rowids(std::int64_t id, std::vector<std::int64_t>& out,
                                              const std::vector<std::int64_t>* within = nullptr);
  // The label of the chat `name`; nothing when no row of the file has it.
  [[nodiscard]] Result<std::optional<std::int64_t>, AppError> talker_label(std::string_view name);
  // Every local_type label of the file.
  [[nodiscard]] Result<std::vector<Label>, AppError> local_type_labels();
  // Appends the key blocks of `chunk` to `out`, in order. Blocks that do not
  // carry their checksum, do not follow each other in time, or do not hold
  // the chunk's number of rows fail it, and nothing is appended.
  [[nodiscard]] Status<AppError> key_blocks(const IndexChunk& chunk, std::vector<KeyBlock>& out);
  // Appends the keys of the rows of `block` (keyed) to `out`, in the search's
  // order; keys that do not carry their checksum or disagree with the block
  // (out of order, outside the chunk, other times or count) fail it.
  [[nodiscard]] Status<AppError> block_keys(const KeyBlock& block, std::vector<SortKey>& out);
  // Calls `f` with every list of the grams (with their places), or of the
  // labels (`facets`), of chunk `chunk`, each decoded and checked; one
  // that does not carry its checksum fails it.
  using ListVisitor = std::function<void(std::uint64_t key, const std::vector<std::int64_t>& rowids,
                                         std::string_view places)>;
  [[nodiscard]] Status<AppError> chunk_lists(const IndexChunk& chunk, bool facets, const ListVisitor& f);

 private:
  // The sum over the chunks of the count `counts` gives (chunk, then
  // `keys` → a count); INT64_MAX when one cannot be read.
  std::int64_t sum_over_chunks(Statement& counts, std::initializer_list<std::int64_t> keys);
  // Appends the rows of the lists whose key lies in [first, last] with the
  // statement `lists` (chunk, first, last → rowids, key, count, checksum).
  [[nodiscard]] Status<AppError> read_lists(Statement& lists, std::int64_t first, std::int64_t last,
                                            std::vector<std::int64_t>& out, const std::vector<std::int64_t>* within);

  std::vector<IndexChunk> chunks_;
  const Connection* conn_ = nullptr;
  Statement count_;
  Statement rowids_;
  Statement places_;
  Statement label_count_;
  Statement label_rowids_;
  Statement blocks_;
  Statement keys_;
  Statement chunk_postings_;
  Statement chunk_facets_;
};

}  // namespace morvane
