// Picking the page a search asks for from the order keys that the index
// keeps of every row, when the index knows the matching rows exactly: the
// rows of the page and the total, without reading the other rows.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/sqlite_connection.h"
#include "index/index_format.h"
#include "index/index_planner.h"
#include "index/index_query.h"
#include "index/index_reader.h"
#include "index/store_pages.h"

namespace morvane {

// The page of `page` among the rows `found` (exactly the matching rows of
// `chunks` outside `dirty`: runs of ascending rowids, each run's below the
// next's) and the rows of `store` past
// `covered` or within `dirty` that match the page's condition, picked by the
// order keys of the index: the key blocks are visited newest first, and once
// the page is full with rows newer than a block's newest, no row of it or of
// the blocks after it can enter. Without bounds of time the total is the
// number of rows; with them, every block the bounds reach is read to count
// them. Nothing when the keys cannot order the rows (a chunk with a key that
// is not an integer, the tail unreadable), or when reading the keys would
// cost more than reading the candidates (more than `key_rows_per_read` rows
// of keys for each); `damaged` is set when the file disagrees with itself.
// The blocks that bounds reach are shared out between `readers` (the first
// reads the rest), a thread each, each reader on a connection of its own.
std::optional<IndexAnswer> exact_page(const std::vector<PostingsReader*>& readers, const Connection& store,
                                      const std::vector<IndexChunk>& chunks,
                                      const std::vector<RowSet>& found, std::int64_t covered,
                                      const std::vector<RowidRange>& dirty, const PageRequest& page,
                                      std::int64_t key_rows_per_read, bool& damaged);

}  // namespace morvane
