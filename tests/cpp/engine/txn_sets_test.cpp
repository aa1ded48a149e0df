/*
 * Checks how a transaction sums up the keys, ranges, prefixes and deltas it touched, and how that
 * summary is held against commits in the ring. Most tests are tables of cases: one case feeds
 * accesses into a new object and compares the outcome with a value worked out apart from it. A
 * TxnSets built with a starting commit keeps a read set beside its write set, one built without
 * keeps the write set alone. The ring test has to publish its commit records before it asks about
 * them.
 */
#include "core/engine/txn_sets.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/shm/commit_ring.h"
#include "core/shm/shared_file.h"

namespace orvane {
namespace {

struct Access {
  bool keyed;
  uint64_t hash;
};

// The flag is the "all" mark: false means the vector holds the exact hashes, true means the list
// was given up and stays empty.
KeyList listed(std::vector<uint64_t> keys) { return KeyList{false, std::move(keys)}; }
KeyList all_keys() { return KeyList{true, {}}; }

// A hash picks bit hash % 64, so 0x41 (65) and 0x81 (129) both give bit 1 and the mask cannot tell
// them apart.
uint64_t bits(std::initializer_list<uint64_t> hashes) {
  uint64_t m = 0;
  for (uint64_t h : hashes) m |= uint64_t{1} << (h % 64);
  return m;
}

// The read and the write side summarise the same accesses the same way.
TEST(TxnSets, KeyListsMasksAndSingleKey) {
  struct Case {
    const char* name;
    std::vector<Access> accesses;
    KeyList keys;
    uint64_t mask;
    // 1 while one distinct key was seen; 0 with no key, several keys or an unkeyed access.
    uint64_t single_kind;
  };
  std::vector<Access> eight, nine;
  // Odd hashes 1 to 17 make nine keys: `eight` stops at 15 and fits the list, `nine` adds 17 and
  // overflows it.
  for (uint64_t h = 1; h <= 17; h += 2) {
    if (eight.size() < 8) eight.push_back({true, h});
    nine.push_back({true, h});
  }
  // The list has room for eight distinct keys. The ninth empties it and sets "all", yet the mask
  // gains just bit 17, while an unkeyed access sets all 64 bits. Repeating a listed key takes no
  // room. Once a second key was seen the single kind stays 0, even if the first key comes back.
  const std::vector<Case> cases = {
      {"nothing", {}, listed({}), 0, 0},
      {"same key twice", {{true, 0x41}, {true, 0x41}}, listed({0x41}), bits({0x41}), 1},
      {"second key", {{true, 0x41}, {true, 0x43}}, listed({0x41, 0x43}), bits({0x41, 0x43}), 0},
      {"kind stays 0", {{true, 0x41}, {true, 0x43}, {true, 0x41}}, listed({0x41, 0x43}), bits({0x41, 0x43}), 0},
      {"eight keys", eight, listed({1, 3, 5, 7, 9, 11, 13, 15}), bits({1, 3, 5, 7, 9, 11, 13, 15}), 0},
      {"ninth key", nine, all_keys(), bits({1, 3, 5, 7, 9, 11, 13, 15, 17}), 0},
      {"ninth access of a listed key", [&] { auto a = eight; a.push_back({true, 1}); return a; }(),
       listed({1, 3, 5, 7, 9, 11, 13, 15}), bits({1, 3, 5, 7, 9, 11, 13, 15}), 0},
      {"unkeyed", {{false, 0}}, all_keys(), ~0ull, 0},
      {"keyed after unkeyed", {{true, 0x41}, {false, 0}, {true, 0x43}}, all_keys(), ~0ull, 0},
      {"hashes sharing a mask bit", {{true, 0x41}, {true, 0x81}}, listed({0x41, 0x81}), bits({0x41}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxnSets sets(10);
    for (const Access& a : c.accesses) {
      sets.note_read_key(a.keyed, a.hash);
      sets.note_read_statement(a.keyed, a.hash);
      sets.note_write_key(a.keyed, a.hash);
      sets.note_write_statement(a.keyed, a.hash);
    }
    auto rs = sets.read_set();
    ASSERT_TRUE(rs.has_value());
    EXPECT_EQ(rs->since, 10u);
    EXPECT_EQ(rs->keys, c.keys);
    EXPECT_EQ(rs->key_mask, c.mask);
    EXPECT_EQ(rs->single.kind, c.single_kind);
    // `seen` tells apart the two meanings of kind 0: nothing accessed yet, or accesses that do not
    // come down to one key.
    EXPECT_EQ(rs->single.seen, !c.accesses.empty());
    const WriteSet& ws = sets.write_set();
    EXPECT_EQ(ws.keys, c.keys);
    EXPECT_EQ(ws.key_mask, c.mask);
    EXPECT_EQ(ws.single, rs->single);
  }
}

// Keys of written rows reach the write summary as their hashes: every
// key's mask bit, also once the list turned "all", and past the point where
// every bit a hash can set is set; nothing without `keys_from_rows`.
TEST(TxnSets, WrittenRowsSetTheirKeysMaskBits) {
  // The index goes in as two bytes, high byte first, so indexes up to 65535 stay distinct, which
  // covers the limit of 60000 below.
  const auto key_of = [](uint32_t i) {
    return Bytes{0x10, uint8_t(i >> 8), uint8_t(i)};
  };
  const auto hash_bit = [&](uint32_t i) {
    const Bytes k = key_of(i);
    return uint64_t{1} << (stored_key_hash(std::span<const uint8_t>(k)) % 64);
  };
  // The first key past the ninth whose mask bit none of the first nine set.
  uint32_t fresh = 9;
  uint64_t nine_bits = 0;
  for (uint32_t i = 0; i < 9; ++i) nine_bits |= hash_bit(i);
  while (nine_bits & hash_bit(fresh)) ++fresh;
  // Enough keys to set every bit a key hash can set (odd ones: a key hash
  // is odd), then some more.
  constexpr uint64_t kOddBits = 0xAAAAAAAAAAAAAAAAULL;
  // After the loop `full` is the number of keys it took to set all 32 odd bits. The limit ends the
  // loop should the hash never reach one of them, and the assertion then stops the test.
  uint32_t full = 0;
  for (uint64_t m = 0; (m & kOddBits) != kOddBits && full < 60000; ++full) m |= hash_bit(full);
  ASSERT_LT(full, 60000u);
  struct Case {
    const char* name;
    std::vector<uint32_t> keys;
    bool from_rows;
  };
  std::vector<uint32_t> nine_then_fresh, past_full;
  for (uint32_t i = 0; i < 9; ++i) nine_then_fresh.push_back(i);
  nine_then_fresh.push_back(fresh);
  for (uint32_t i = 0; i < full + 20; ++i) past_full.push_back(i);
  const std::vector<Case> cases = {
      {"one key", {7}, true},
      {"the same key twice", {7, 7}, true},
      {"eight keys", {0, 1, 2, 3, 4, 5, 6, 7}, true},
      {"a key with a new bit after the list turned all", nine_then_fresh, true},
      {"keys past a full mask", past_full, true},
      {"keys not listed", {1, 2, 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxnSets sets;
    sets.write_set().keys_from_rows = c.from_rows;
    uint64_t mask = 0;
    // The expected list is built with KeyList's own add, so it turns "all" at the ninth key too;
    // the expected mask is gathered apart from it.
    KeyList keys;
    for (uint32_t i : c.keys) {
      const Bytes k = key_of(i);
      sets.note_written_row(3, std::span<const uint8_t>(k));
      if (c.from_rows) {
        mask |= hash_bit(i);
        keys.add(stored_key_hash(std::span<const uint8_t>(k)));
      }
    }
    EXPECT_EQ(sets.write_set().key_mask, mask);
    EXPECT_EQ(sets.write_set().keys, keys);
  }
}

TEST(TxnSets, WithoutReadSetOnlyWritesAreRecorded) {
  TxnSets sets;
  EXPECT_FALSE(sets.has_read_set());
  EXPECT_EQ(sets.read_set_mut(), nullptr);
  // Read notes without a read set are dropped. The read key 0x41 (bit 1) differs from the written
  // 0x45 (bit 5), and the unkeyed read would fill the whole mask, so a leak into the write side
  // would show.
  sets.note_read_key(true, 0x41);
  sets.note_read_key(false, 0);
  sets.note_read_statement(true, 0x41);
  sets.note_write_key(true, 0x45);
  sets.note_write_statement(true, 0x45);
  EXPECT_FALSE(sets.read_set().has_value());
  EXPECT_EQ(sets.write_set().keys, listed({0x45}));
  EXPECT_EQ(sets.write_set().key_mask, bits({0x45}));
  EXPECT_EQ(sets.write_set().single.kind, 1u);
  EXPECT_EQ(sets.write_set().single.key, 0x45u);
}

TEST(TxnSets, ReadSetIsACopy) {
  TxnSets sets(3);
  sets.note_read_key(true, 0x41);
  ReadSet copy = *sets.read_set();
  sets.note_read_key(true, 0x43);
  EXPECT_EQ(copy.keys, listed({0x41}));
  EXPECT_EQ(sets.read_set()->keys, listed({0x41, 0x43}));
}

TEST(TxnSets, KeyRanges) {
  using Range = std::optional<std::pair<uint32_t, uint32_t>>;
  struct Case {
    const char* name;
    std::vector<Range> statements;
    KeyRangeSummary expected;
  };
  // A range is start and length; the summary is a valid flag, the lowest start and the highest
  // end. Starting from 0xFFFFFFFF and 0 lets the first range set both bounds. Starts 10, 2, 12
  // with ends 15, 5, 32 give 2 to 32. Once the flag is cleared the bounds stay as they were.
  const std::vector<Case> cases = {
      {"nothing yet", {}, {true, 0xFFFFFFFFu, 0}},
      {"one range", {Range({10, 5})}, {true, 10, 15}},
      {"ranges widen", {Range({10, 5}), Range({2, 3}), Range({12, 20})}, {true, 2, 32}},
      {"a statement without a range clears for good", {Range({10, 5}), std::nullopt, Range({1, 1})},
       {false, 10, 15}},
      {"an end past u32 clears", {Range({10, 5}), Range({0xFFFFFFF0u, 0x20})}, {false, 10, 15}},
      {"an end at the u32 limit is kept", {Range({0xFFFFFFF0u, 0x0F})}, {true, 0xFFFFFFF0u, 0xFFFFFFFFu}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRangeSummary r;
    for (const Range& s : c.statements) r.note(s);
    EXPECT_EQ(r, c.expected);
  }
}

TEST(TxnSets, KeyPrefixes) {
  using Key = std::optional<Bytes>;
  struct Case {
    const char* name;
    std::vector<Key> writes;  // to table 5
    std::optional<Bytes> expected;
  };
  // The prefix can only shrink: 1 2 3 against 1 2 7 leaves 1 2. When no byte is left, or a write
  // has no key, it becomes nullopt, and later keys do not bring it back.
  const std::vector<Case> cases = {
      {"one key", {Bytes{1, 2, 3}}, Bytes{1, 2, 3}},
      {"common prefix", {Bytes{1, 2, 3}, Bytes{1, 2, 7}}, Bytes{1, 2}},
      {"no common first byte", {Bytes{1, 2, 3}, Bytes{1, 2, 7}, Bytes{9}}, std::nullopt},
      {"shorter key cuts", {Bytes{1, 2, 3}, Bytes{1}}, Bytes{1}},
      {"longer key keeps", {Bytes{1, 2}, Bytes{1, 2, 3, 4}}, Bytes{1, 2}},
      {"the same key again keeps", {Bytes{1, 2, 3}, Bytes{1, 2, 3}}, Bytes{1, 2, 3}},
      {"longer key differing in the prefix's last byte", {Bytes{1, 2, 3}, Bytes{1, 2, 3, 9}, Bytes{1, 2, 4, 9}},
       Bytes{1, 2}},
      {"longer key differing in the first byte", {Bytes{1, 2}, Bytes{2, 2, 3}}, std::nullopt},
      {"empty key first", {Bytes{}}, std::nullopt},
      {"empty key later", {Bytes{1}, Bytes{}}, std::nullopt},
      {"unkeyed write", {Bytes{1, 2}, std::nullopt}, std::nullopt},
      {"none stays none", {std::nullopt, Bytes{1}, Bytes{1}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyPrefixMap m;
    for (const Key& k : c.writes) {
      if (k) {
        narrow_table_key_prefix(m, 5, std::span<const uint8_t>(*k));
      } else {
        narrow_table_key_prefix(m, 5, std::nullopt);
      }
    }
    // The table keeps its entry even when no prefix is left, so a written table differs from one
    // that was not touched.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.at(5), c.expected);
  }
  // Tables are narrowed independently.
  KeyPrefixMap m;
  const Bytes a{1, 2}, b{9, 9};
  narrow_table_key_prefix(m, 1, std::span<const uint8_t>(a));
  narrow_table_key_prefix(m, 2, std::span<const uint8_t>(b));
  EXPECT_EQ(m.at(1), a);
  EXPECT_EQ(m.at(2), b);
}

TEST(TxnSets, DeltaSumSaturatesAndRootedTables) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::vector<int64_t> deltas;
    int64_t sum;
  };
  // The sum is clamped after each step, not at the end: kMax + 1 stays kMax, and -1 then gives
  // kMax - 1, though the exact total is kMax.
  const std::vector<Case> cases = {
      {{3, -5}, -2}, {{kMax, 1}, kMax}, {{kMin, -1}, kMin}, {{kMax, 1, -1}, kMax - 1},
  };
  for (const Case& c : cases) {
    WriteSet ws;
    for (int64_t d : c.deltas) ws.add_delta(d);
    EXPECT_EQ(ws.delta_sum, c.sum);
  }
  WriteSet ws;
  // Table 70 falls on bit 70 % 64 = 6, the bit of table 6, so three tables leave two bits; the set
  // keeps them apart.
  for (uint32_t t : {70u, 6u, 3u, 70u}) ws.note_rooted(t);
  EXPECT_EQ(ws.rooted_mask, bits({6, 3}));
  EXPECT_EQ(ws.rooted_tables, (std::set<uint32_t>{3, 6, 70}));
}

TEST(TxnSets, RingConflicts) {
  SchemaHash hash{};
  auto opened = SharedFile::open(":memory:", 512 * 4096, 8, Durability::None, hash, {});
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  const SharedFile& file = **opened;

  // Without a read set nothing is asked: cannot tell, key unchanged.
  TxnSets plain;
  EXPECT_EQ(plain.check_ring_conflicts(file, 5, 1, 0x41, 0, 7, 1, false, 0), (std::pair<uint64_t, uint64_t>{2, 0x41}));

  // Commit 3 wrote key 0x41 of table 1, replacing [5, 10) with 12 bytes;
  // commit 4 wrote table 2 only.
  CommitRecordFields c3;
  c3.kind = 1;
  c3.table_mask = uint64_t{1} << 1;
  c3.key = 0x41;
  c3.items = {0x41};
  // Start 5 sits in the high half and end 10 in the low half.
  c3.range = (uint64_t{5} << 32) | 10;
  c3.delta = 2;
  CommitRing::publish(file, 3, c3);
  CommitRecordFields c4;
  c4.kind = 2;
  c4.table_mask = uint64_t{1} << 2;
  CommitRing::publish(file, 4, c4);
  CommitRing::publish(file, 2, CommitRecordFields{});

  TxnSets sets(/*read_since=*/2);
  struct Case {
    const char* name;
    uint32_t table;
    uint64_t key, start, length;
    bool use_epoch;
    uint64_t epoch;
    std::pair<uint64_t, uint64_t> expected;
  };
  // The first number is 0 for no conflict, 1 for a conflict and 2 for cannot tell; the second is
  // the start after earlier edits moved it. The window is commits 3 and 4. Tables are compared by
  // mask bit, so 65 hits the bit of table 1 and counts as a conflict, while 67 lands on bit 3 and
  // does not. Epoch 3 leaves just commit 4 in the window; epoch 1 lies before the read start 2.
  const std::vector<Case> cases = {
      {"overlapping range of the written key", 1, 0x41, 8, 1, false, 0, {1, 8}},
      {"range after the edit moves by its delta", 1, 0x41, 20, 1, false, 0, {0, 22}},
      {"range before the edit stays", 1, 0x41, 1, 2, false, 0, {0, 1}},
      {"other key", 1, 0x43, 8, 1, false, 0, {0, 8}},
      {"other table", 65 + 2, 0x41, 8, 1, false, 0, {0, 8}},
      {"table sharing the mask bit", 65, 0x41, 8, 1, false, 0, {1, 8}},
      {"window starting after commit 3", 1, 0x41, 8, 1, true, 3, {0, 8}},
      {"epoch before since is ignored", 1, 0x41, 8, 1, true, 1, {1, 8}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sets.check_ring_conflicts(file, 4, c.table, c.key, 0, c.start, c.length, c.use_epoch, c.epoch),
              c.expected)
        << c.name;
  }
  // A window wider than the ring cannot be told.
  TxnSets old(0);
  EXPECT_EQ(old.check_ring_conflicts(file, 300, 1, 0x41, 0, 8, 1, false, 0).first, 2u);
}

}  // namespace
}  // namespace orvane
