#include "index/index_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace morvane {
namespace {

// A list as the index writes it: random ascending rowids of one chunk, each
// with one to three places, sealed.
struct Written {
  std::vector<std::int64_t> rowids;
  std::vector<std::vector<std::uint32_t>> places;
  std::string rowid_bytes, place_bytes;
  ListSeal seal;

  StoredList view() const {
    return StoredList{7, 42, static_cast<std::int64_t>(rowids.size()), seal.checksum, seal.places_checksum,
                      seal.skips, rowid_bytes, place_bytes};
  }
};

Written write_list(std::mt19937& rng, std::size_t count, std::int64_t first) {
  Written w;
  std::int64_t rowid = first;
  std::int64_t before = 0;
  for (std::size_t i = 0; i < count; ++i) {
    rowid += 1 + static_cast<std::int64_t>(rng() % (i % 50 == 0 ? 300 : 3));
    w.rowids.push_back(rowid);
    put_varint(w.rowid_bytes, static_cast<std::uint64_t>(rowid - before));
    before = rowid;
    std::vector<GramAt> at;
    std::uint32_t place = static_cast<std::uint32_t>(rng() % 70);
    for (std::size_t k = 0, n = 1 + rng() % 3; k < n; ++k) {
      at.push_back(GramAt{1, place});
      place += 1 + static_cast<std::uint32_t>(rng() % 200);
    }
    w.places.emplace_back();
    for (const GramAt& g : at) w.places.back().push_back(g.at);
    append_places(w.place_bytes, at.data(), at.data() + at.size());
  }
  w.seal = seal_list(7, 42, static_cast<std::int64_t>(count), w.rowid_bytes, w.place_bytes);
  return w;
}

// Short lists and lists of one and many blocks: every rowid, those among a
// few or many others, and the places of some rows come back as written,
// whether the blocks that hold them are found through the table or read
// one after the other.
TEST(IndexLists, ListsOfEverySizeReadBackWholeOrInPart) {
  std::mt19937 rng(20270103);
  for (const std::size_t count : {1u, 5u, 128u, 129u, 300u, 5000u}) {
    SCOPED_TRACE(count);
    const Written w = write_list(rng, count, 1000);
    EXPECT_EQ(w.seal.skips.empty(), static_cast<std::int64_t>(count) <= kSkipRows);
    std::vector<std::int64_t> all;
    ASSERT_TRUE(decode_list(w.view(), all));
    EXPECT_EQ(all, w.rowids);
    EXPECT_TRUE(check_places(w.view()));
    std::vector<std::int64_t> every;
    RowPlaces every_place;
    std::size_t from = 0;
    ASSERT_TRUE(decode_list_places(w.view(), nullptr, from, INT64_MAX, every, every_place));
    EXPECT_EQ(every, w.rowids);
    for (std::size_t i = 0; i < every.size(); ++i) {
      const auto span = every_place.of(i);
      ASSERT_EQ(std::vector<std::uint32_t>(span.begin(), span.end()), w.places[i]);
    }

    std::vector<std::uint64_t> bits((w.rowids.back() - 1000) / 64 + 1, 0);
    ASSERT_TRUE(decode_list_into(w.view(), 1000, bits));
    std::size_t set = 0;
    for (std::uint64_t word : bits) set += static_cast<std::size_t>(std::popcount(word));
    EXPECT_EQ(set, count);

    for (const std::size_t wanted : {1u, 3u, 40u, 4000u}) {
      // Rows of the list and rows it does not hold, some before and after it.
      std::vector<std::int64_t> within;
      for (std::size_t i = 0; i < wanted; ++i) {
        const std::int64_t r = rng() % 3 == 0 ? 900 + static_cast<std::int64_t>(rng() % (w.rowids.back() - 800))
                                              : w.rowids[rng() % w.rowids.size()];
        within.push_back(r);
      }
      std::sort(within.begin(), within.end());
      within.erase(std::unique(within.begin(), within.end()), within.end());
      std::vector<std::int64_t> expected;
      std::set_intersection(within.begin(), within.end(), w.rowids.begin(), w.rowids.end(),
                            std::back_inserter(expected));
      std::vector<std::int64_t> got;
      std::size_t at = 0;
      ASSERT_TRUE(decode_list_within(w.view(), within, at, INT64_MAX, got));
      EXPECT_EQ(got, expected) << "of " << within.size();

      RowPlaces places;
      std::vector<std::int64_t> placed;
      at = 0;
      ASSERT_TRUE(decode_list_places(w.view(), &within, at, INT64_MAX, placed, places));
      EXPECT_EQ(placed, expected);
      ASSERT_EQ(places.begin.size(), placed.size() + 1);
      for (std::size_t i = 0; i < placed.size(); ++i) {
        const auto it = std::lower_bound(w.rowids.begin(), w.rowids.end(), placed[i]);
        const auto span = places.of(i);
        EXPECT_EQ(std::vector<std::uint32_t>(span.begin(), span.end()),
                  w.places[static_cast<std::size_t>(it - w.rowids.begin())])
            << "row " << placed[i];
      }
    }
  }
}

// A flipped bit anywhere (the rowids, the places, the table, or a checksum
// given with it) is never read as a list: every read that reaches it fails.
// A read that reaches only other blocks may still succeed, with their rows.
TEST(IndexLists, DamageFailsEveryReadThatReachesIt) {
  std::mt19937 rng(7);
  const Written pristine = write_list(rng, 1000, 0);
  enum Part { Rowids, Places, Skips, Checksum };
  for (const Part part : {Rowids, Places, Skips, Checksum}) {
    for (int round = 0; round < 40; ++round) {
      Written w = pristine;
      std::string* bytes = part == Rowids ? &w.rowid_bytes : part == Places ? &w.place_bytes : &w.seal.skips;
      if (part == Checksum) {
        w.seal.checksum ^= std::uint64_t{1} << (rng() % 64);
      } else {
        const std::size_t at = rng() % bytes->size();
        (*bytes)[at] = static_cast<char>((*bytes)[at] ^ (1 << (rng() % 8)));
      }
      std::vector<std::int64_t> all;
      std::vector<std::int64_t> got;
      std::size_t at = 0;
      RowPlaces places;
      std::size_t from = 0;
      if (part != Places) {
        EXPECT_FALSE(decode_list(w.view(), all)) << part << " " << round;
      }
      if (part != Rowids) {
        EXPECT_FALSE(check_places(w.view())) << part << " " << round;
      }
      // The whole list asked for, with its places.
      EXPECT_FALSE(decode_list_places(w.view(), nullptr, from, INT64_MAX, all, places)) << part << " " << round;
      if (part != Places) {
        std::vector<std::int64_t> every_tenth;
        for (std::size_t i = 0; i < pristine.rowids.size(); i += 10) every_tenth.push_back(pristine.rowids[i]);
        const bool read = decode_list_within(w.view(), every_tenth, at, INT64_MAX, got);
        EXPECT_FALSE(read) << part << " " << round;
      }
    }
  }
}

}  // namespace
}  // namespace morvane
