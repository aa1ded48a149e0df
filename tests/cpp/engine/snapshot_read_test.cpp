// Snapshot reads, folds, counts, probes and table scans over committed
// states written by the row writes.
#include <random>
#include <thread>

#include "row_fixture.h"
#include "types/keycode.h"

namespace orvane::rowtest {
namespace snapshot_read_test {

// Encodes an id the way primary keys are stored, so the result can serve as a scan bound, be
// compared with a returned key, or be appended to a hand-built index entry.
std::string pk_of(int64_t id) {
  Bytes b;
  EXPECT_TRUE(keycode::encode_value(b, I(id)).ok());
  return view(b);
}

// "items" (0): id, a int64?, b text?, n text? NOCASE; indexes 1 (a, b),
// 2 unique (b), 3 (a). "nc" (1): id, n text NOCASE, index 1 (n).
// "wide" (2): id, v int64?, index 1 (v).
std::vector<TableDef> tables() {
  ColumnDef n = col("n", ColumnType::Text, true);
  n.collation = Collation::NoCase;
  TableDef items = table("items", {col("id"), col("a", ColumnType::Int64, true), col("b", ColumnType::Text, true), n});
  // index_on takes column ordinals, while tests name an index by its position here plus one.
  // Number 0 is the primary-key tree, so reordering this list changes what the numbers in the
  // tests refer to.
  items.indexes = {index_on({1, 2}), index_on({2}, true), index_on({1})};
  TableDef nc = table("nc", {col("id"), n});
  nc.indexes = {index_on({1})};
  TableDef wide = table("wide", {col("id"), col("v", ColumnType::Int64, true)});
  wide.indexes = {index_on({1})};
  return {items, nc, wide};
}

class SnapshotRead : public ::testing::Test {
 protected:
  // Tests pass table ids as plain numbers, which are the positions in tables(): 0 items, 1 nc, 2
  // wide.
  SnapshotRead() : db(tables()) {}

  // Runs f inside one transaction and commits it, so each call is exactly one commit;
  // ChangeStampAndWatermark counts on that. The callback returns void because the ASSERT macros
  // used inside it leave by a bare return.
  void write(const std::function<void(MemTxn&)>& f) {
    MemTxn txn(db);
    f(txn);
    ASSERT_OK(txn.commit());
  }

  // Rows id 1..n of "items" with a = id % 7 (NULL when 0), b = "b<id>".
  void fill_items(int64_t n) {
    // Ids start at 1 on every call, so a second call with n above 0 would insert the same keys
    // again. With n = 0 the loop is skipped and an empty transaction is committed.
    write([&](MemTxn& txn) {
      for (int64_t id = 1; id <= n; ++id) {
        // For example, id 7 gets NULL, id 8 gets 1 and id 13 gets 6. Tests that count index
        // entries or look for NULLs depend on this pattern.
        const Value a = id % 7 ? I(id % 7) : N();
        ASSERT_OK(insert_row(txn, 0, ValueList{I(id), a, T("b" + std::to_string(id)), N()}));
      }
    });
  }

  MemDb db;
};

TEST_F(SnapshotRead, RowsByKeyAndThroughIndexes) {
  write([](MemTxn& txn) {
    // Ids 3, 2 and 1 share a = 1 but have b = x, xa, y, so index order is the reverse of key
    // order. Inserting out of order as well keeps insertion order from passing for either one.
    const std::vector<ValueList> rows = {
        {I(3), I(1), T("x"), T("Abc")}, {I(1), I(1), T("y"), N()}, {I(2), I(1), T("xa"), N()},
        {I(4), I(2), T("z"), N()},      {I(5), N(), T("w"), N()},
    };
    for (const auto& r : rows) ASSERT_OK(insert_row(txn, 0, r));
  });
  auto r = db.reader();
  const Value k3[] = {I(3)}, k9[] = {I(9)};
  ASSERT_OK_AND_ASSIGN(auto row3, r->get_row(0, k3));
  ASSERT_TRUE(row3);
  EXPECT_EQ(*row3, (ValueList{I(3), I(1), T("x"), T("Abc")}));
  ASSERT_OK_AND_ASSIGN(auto none, r->get_row(0, k9));
  EXPECT_FALSE(none);
  // The ordinals are not ascending on purpose: the values must come back in the order asked for,
  // not in table order.
  const uint16_t ords[] = {3, 0};
  ASSERT_OK_AND_ASSIGN(auto cols, r->get_row_columns(0, k3, ords));
  EXPECT_EQ(*cols, (ValueList{T("Abc"), I(3)}));

  struct Case {
    const char* name;
    uint32_t index;
    ValueList key;
    std::vector<int64_t> ids;
  };
  // In the first case index 1 holds (1, x, 3), (1, xa, 2), (1, y, 1), so the prefix a = 1 yields
  // ids 3, 2, 1. The expected ids are compared in order, not as a set.
  const Case cases[] = {
      {"prefix of (a, b): (a, b, pk) order", 1, {I(1)}, {3, 2, 1}},
      {"full key of a non-unique index", 1, {I(1), T("x")}, {3}},
      {"NULL matches nothing", 1, {N()}, {}},
      {"NULL after a value", 1, {I(1), N()}, {}},
      {"unique full key", 2, {T("xa")}, {2}},
      {"unique key not stored", 2, {T("q")}, {}},
      {"text is not a prefix match", 2, {T("x")}, {3}},
      {"rows with NULL have no entry", 3, {I(2)}, {4}},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(auto rows, r->index_lookup(0, c.index, c.key));
    std::vector<int64_t> ids;
    for (const auto& row : rows) ids.push_back(row[0].as_int());
    EXPECT_EQ(ids, c.ids) << c.name;
  }
  // Row 4 is the one with b = "z"; this call answers a single optional row where index_lookup
  // answers a list.
  const Value kb[] = {T("z")};
  ASSERT_OK_AND_ASSIGN(auto by_unique, r->get_by_unique_index(0, 2, kb));
  ASSERT_TRUE(by_unique);
  EXPECT_EQ((*by_unique)[0], I(4));

  // The upper bound follows the same logic from the other side. Row 4's entry is the encoding of 2
  // followed by its primary key, so it sorts after the bare 2, and even an inclusive bound leaves
  // it out.
  Bytes lo, hi;
  ASSERT_OK(keycode::encode_value(lo, I(1)));
  ASSERT_OK(keycode::encode_value(hi, I(2)));
  // Non-unique entries carry the primary key after the value, so an
  // exclusive bound at the bare value still includes the value's rows.
  ASSERT_OK_AND_ASSIGN(auto range, r->index_range(0, 3, btree::KeyBound::excl(view(lo)), btree::KeyBound::incl(view(hi))));
  std::vector<int64_t> ids;
  for (const auto& row : range) ids.push_back(row[0].as_int());
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3}));
  // The 5 comes from the lookups above: three entries for the prefix, one for the full non-unique
  // key and one for a = 2. The range adds 3; the NULL cases, the unique keys and get_row add
  // nothing.
  EXPECT_EQ(r->rows_used(), 5u + 3u) << "walked entries are charged, unique point lookups are not";
}

TEST_F(SnapshotRead, CorruptCatalogAndDanglingIndexEntries) {
  write([](MemTxn& txn) {
    ASSERT_OK(insert_row(txn, 0, ValueList{I(1), I(1), T("x"), N()}));
    // An index entry whose row is not in the table.
    auto ix = txn.tree_root(0, 3);
    Bytes key;
    // The entry is built by hand in the layout of a non-unique index: the encoded value 9, then
    // the primary key 42, with the key repeated as payload. Only row 1 exists, so following this
    // entry finds no row.
    ASSERT_OK(keycode::encode_value(key, I(9)));
    const std::string pk = pk_of(42);
    ASSERT_OK_AND_ASSIGN(auto r, btree::insert(txn.pages(), ix->root, view(key) + pk,
                                               btree::ValuePayload::bytes(pk), false));
    // The root answered by the insert has to be stored, or the catalog could go on describing the
    // tree without the new entry. The count goes up by one to match.
    txn.set_tree_root(0, 3, r.root, ix->count + 1);
    // Catalog entries of 16 and 20 bytes for a table id nobody uses.
    for (auto [index, len] : {std::pair<uint32_t, size_t>{0, 16}, {1, 20}}) {
      // The two lengths lead to different answers below: 16 bytes is read as an entry, 20 bytes is
      // refused as a bad size. Index 2 of table 77 is not written, which gives the missing-entry
      // case.
      ASSERT_OK_AND_ASSIGN(auto c, btree::insert(txn.pages(), txn.pages().catalog_root(), catalog_key(77, index),
                                                 btree::ValuePayload::bytes(std::string(len, '\0')), true));
      // Set inside the loop so that the second insert starts from the tree that already holds the
      // first entry.
      txn.pages().set_catalog_root(c.root);
    }
  });
  auto r = db.reader();
  const Value k9[] = {I(9)};
  expect_error(r->index_lookup(0, 3, k9), ErrorKind::Corrupt, "database corrupt: index entry points at a missing row");
  // Several keys read together fail as reads of one key after another
  // would: the dangling entry's key met before a later key runs out of
  // budget reports the damage.
  struct KeysCase {
    std::vector<Value> keys;
    uint64_t budget;
    ErrorKind kind;
  };
  // A budget of 0 means no limit. With budget 1 and keys 9, 1, the dangling entry uses the one
  // allowed row and its missing row is then reported. With keys 1, 9, row 1 uses up the budget, so
  // the entry for 9 is refused before its row is looked for.
  const KeysCase keys_cases[] = {
      {{I(9), I(1)}, 0, ErrorKind::Corrupt},
      {{I(9), I(1)}, 1, ErrorKind::Corrupt},
      {{I(1), I(9)}, 1, ErrorKind::BudgetExceeded},
      {{I(1), I(9)}, 0, ErrorKind::Corrupt},
  };
  for (const KeysCase& c : keys_cases) {
    std::vector<size_t> ends;
    // Each case opens its own reader because the charged count belongs to the reader and would
    // otherwise carry over into the next case.
    auto got = db.reader(c.budget)->index_lookup_keys(0, 3, c.keys, {}, ends);
    ASSERT_FALSE(got.ok()) << "first key " << c.keys[0].as_int() << ", budget " << c.budget;
    EXPECT_EQ(got.error().kind(), c.kind) << "first key " << c.keys[0].as_int() << ", budget " << c.budget;
  }
  ASSERT_OK_AND_ASSIGN(auto e16, r->tree_root(77, 0));
  EXPECT_EQ(e16.change_stamp, 0u);
  expect_error(r->tree_root(77, 1), ErrorKind::Corrupt, "database corrupt: bad catalog entry size");
  expect_error(r->tree_root(77, 2), ErrorKind::Corrupt, "database corrupt: missing catalog entry for table 77 index 2");
  // The bad entries for table 77 do not get in the way of reading the stored schema. The two
  // schemas are compared through their encoded form.
  ASSERT_OK_AND_ASSIGN(Schema stored, r->stored_schema());
  EXPECT_EQ(stored.encode(), db.bundle->schema.encode());
}

TEST_F(SnapshotRead, SystemRecords) {
  write([](MemTxn& txn) {
    // The explicit length 4 is needed because the keys contain a NUL byte, at which a string built
    // from the bare literal would end.
    for (const std::string& k : {std::string("ns\0a", 4), std::string("ns\0b", 4), std::string("ns\0c", 4), std::string("zz")}) {
      ASSERT_OK(txn.system_record_put(k, "v"));
    }
  });
  auto r = db.reader();
  // The scan is half-open: the key ending in c is the upper bound itself and is left out, so two
  // records come back.
  ASSERT_OK_AND_ASSIGN(auto scan, r->system_record_scan(std::string("ns\0a", 4), std::string("ns\0c", 4)));
  ASSERT_EQ(scan.size(), 2u);
  EXPECT_EQ(scan[0].first, std::string("ns\0a", 4));
  EXPECT_EQ(scan[1].first, std::string("ns\0b", 4));
  ASSERT_OK_AND_ASSIGN(auto empty, r->system_record_scan("ns", "ns"));
  EXPECT_TRUE(empty.empty());
  // The bounds are plain byte strings, not namespaces. "ns" sorts before the three keys that
  // extend it, and "zz" sorts before "zzz", so all four fall inside.
  ASSERT_OK_AND_ASSIGN(auto keys, r->system_record_keys("ns", "zzz"));
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys.back(), "zz");
  ASSERT_OK_AND_ASSIGN(auto ref, r->system_record_ref("zz"));
  EXPECT_FALSE(ref) << "a small record is not an extent";
  ASSERT_OK_AND_ASSIGN(auto got, r->system_record_get("zz"));
  EXPECT_EQ(got, std::optional<std::string>("v"));
  // Reading system records costs no work-rows, whether by scan, key list or single get.
  EXPECT_EQ(r->rows_used(), 0u);
}

// Charges rows directly, without reading any, to pin down the limit, the stored count after a
// refusal and the error text. The limit itself is allowed: with 10, the tenth row passes and the
// eleventh is refused.
TEST_F(SnapshotRead, WorkBudget) {
  auto r = db.reader(10);
  for (int i = 0; i < 10; ++i) ASSERT_OK(r->charge_row(0));
  expect_error(r->charge_row(0), ErrorKind::BudgetExceeded,
               "runtime budget exceeded: 11 work-rows > limit 10 while evaluating scan of table \"items\"; "
               "raise [runtime] max_work_rows in the config to allow more");
  EXPECT_EQ(r->rows_used(), 11u) << "the refused row stays counted";
  struct Case {
    uint64_t used_before, n;
    bool ok;
    uint64_t used_after;
  };
  // A refused batch stores at most budget + 1, and a later refusal keeps it.
  const Case cases[] = {{0, 10, true, 10}, {8, 5, false, 11}, {30, 5, false, 11}, {3, 0, true, 3}};
  for (const Case& c : cases) {
    auto s = db.reader(10);
    // A starting charge above 10 is expected to be refused, so its result is only required to be
    // ok for smaller ones.
    if (c.used_before) { ASSERT_TRUE(s->charge_rows(c.used_before, 0).ok() || c.used_before > 10); }
    auto res = s->charge_rows(c.n, 0);
    EXPECT_EQ(res.ok(), c.ok) << c.used_before << "+" << c.n;
    EXPECT_EQ(s->rows_used(), c.used_after) << c.used_before << "+" << c.n;
  }
  auto unlimited = db.reader(0);
  // Budget 0 refuses nothing, but the count is still kept. Adding 5 to UINT64_MAX - 1 would wrap
  // round to 3; it must stop at the maximum instead.
  ASSERT_OK(unlimited->charge_rows(UINT64_MAX - 1, 99));
  ASSERT_OK(unlimited->charge_rows(5, 99));
  EXPECT_EQ(unlimited->rows_used(), UINT64_MAX) << "saturates";
  // Table 99 is not in the schema, so the message falls back to the number where the earlier one
  // could name "items".
  expect_error(db.reader(1)->charge_rows(2, 99), ErrorKind::BudgetExceeded,
               "runtime budget exceeded: 2 work-rows > limit 1 while evaluating scan of table #99; "
               "raise [runtime] max_work_rows in the config to allow more");
}

TEST_F(SnapshotRead, CountsAgainstModel) {
  auto empty = db.reader();
  ASSERT_OK_AND_ASSIGN(uint64_t zero, empty->count_range(0, btree::KeyBound::none(), btree::KeyBound::none()));
  EXPECT_EQ(zero, 0u);
  fill_items(700);
  auto r = db.reader();
  // The fixed seed makes every run try the same forty ranges.
  std::mt19937 rng(3);
  for (int i = 0; i < 40; ++i) {
    // Bounds run from 0 to 749 while ids run from 1 to 700, so some can miss the rows at either
    // end. lo may also exceed hi; the model then counts 0 and count_range has to agree.
    int64_t lo = static_cast<int64_t>(rng() % 750), hi = static_cast<int64_t>(rng() % 750);
    const bool lo_in = rng() % 2, hi_in = rng() % 2;
    int64_t want = 0;
    for (int64_t id = 1; id <= 700; ++id) {
      if ((lo_in ? id >= lo : id > lo) && (hi_in ? id <= hi : id < hi)) ++want;
    }
    // The reader is shared by all rounds and its count keeps growing, so the charge of one round
    // is taken as a difference.
    const uint64_t used = r->rows_used();
    ASSERT_OK_AND_ASSIGN(uint64_t got, r->count_range(0, btree::KeyBound{true, pk_of(lo), lo_in},
                                                      btree::KeyBound{true, pk_of(hi), hi_in}));
    EXPECT_EQ(got, static_cast<uint64_t>(want)) << lo << ".." << hi;
    EXPECT_EQ(r->rows_used() - used, got) << "charged what it counted";
  }
  // Rows with a NULL `a` (every seventh) have no entry in its indexes.
  ASSERT_OK_AND_ASSIGN(uint64_t entries, r->index_entry_count(0, 3));
  EXPECT_EQ(entries, 700u - 100u);
  ASSERT_OK_AND_ASSIGN(uint64_t unique_entries, r->index_entry_count(0, 2));
  EXPECT_EQ(unique_entries, 700u);
}

TEST_F(SnapshotRead, FoldRangeCapsAndResumes) {
  fill_items(10);
  auto r = db.reader();
  struct Case {
    std::optional<uint64_t> cap;
    std::vector<int64_t> ids;
    std::optional<int64_t> resume;
  };
  // A cap of 0 still visits one row. The resume key is that of the last row visited. With ten
  // rows, cap 10 stops on reaching the cap and still answers key 10, while cap 11 runs out of rows
  // first and answers none.
  const Case cases[] = {
      {0, {1}, 1}, {1, {1}, 1}, {3, {1, 2, 3}, 3}, {std::nullopt, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, std::nullopt},
      {10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10}, {11, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> ids;
    ASSERT_OK_AND_ASSIGN(auto resume, r->fold_range(0, btree::KeyBound::none(), btree::KeyBound::none(), 0,
                                                    FoldOptions{c.cap, 1}, [&](const Value& v) {
                                                      ids.push_back(v.as_int());
                                                      return ok_status();
                                                    }));
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(resume, c.resume ? std::optional<std::string>(pk_of(*c.resume)) : std::nullopt);
  }
  // Resuming after the third row continues with the fourth, in batches.
  std::vector<int64_t> rest;
  // Seven rows in batches of 4 make one full batch and a remainder of 3, and both must show up in
  // the difference.
  const uint64_t used = r->rows_used();
  ASSERT_OK_AND_ASSIGN(auto end, r->fold_range(0, btree::KeyBound::excl(pk_of(3)), btree::KeyBound::none(), 0,
                                               FoldOptions{std::nullopt, 4}, [&](const Value& v) {
                                                 rest.push_back(v.as_int());
                                                 return ok_status();
                                               }));
  EXPECT_FALSE(end);
  EXPECT_EQ(rest, (std::vector<int64_t>{4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(r->rows_used() - used, 7u) << "the final partial batch is charged";

  const uint16_t ords[] = {2};
  std::vector<ValueList> seen;
  ASSERT_OK(r->fold_columns_range(0, btree::KeyBound::none(), btree::KeyBound::incl(pk_of(2)), ords, {},
                                  [&](const ValueList& row) {
                                    seen.push_back(row);
                                    return ok_status();
                                  }));
  // Rows keep their full width, with NULL in the columns not asked for. Row 1 really has id 1 and
  // a = 1, yet only b is filled in.
  EXPECT_EQ(seen, (std::vector<ValueList>{{N(), N(), T("b1"), N()}, {N(), N(), T("b2"), N()}}));
  const uint16_t bad[] = {9};
  // Taken before the call to show that a bad ordinal is refused without charging a row.
  const uint64_t before = r->rows_used();
  expect_error(r->fold_columns_range(0, btree::KeyBound::none(), btree::KeyBound::none(), bad, {},
                                     [](const ValueList&) { return ok_status(); }),
               ErrorKind::Internal, "internal error (bug in orvane): fold column out of row bounds");
  EXPECT_EQ(r->rows_used(), before);
  expect_error(r->fold_range(7, btree::KeyBound::none(), btree::KeyBound::none(), 0, {},
                             [](const Value&) { return ok_status(); }),
               ErrorKind::Internal, "internal error (bug in orvane): table id out of range");
  // A visitor's error ends the fold and is answered as is.
  int visits = 0;
  expect_error(r->fold_range(0, btree::KeyBound::none(), btree::KeyBound::none(), 0, {},
                             [&](const Value&) -> Status {
                               // The second visit fails, so the expected error can only come out
                               // if the fold passes the visitor's status on.
                               if (++visits == 2) return EngineError::internal("stop");
                               return ok_status();
                             }),
               ErrorKind::Internal, "internal error (bug in orvane): stop");
}

TEST_F(SnapshotRead, EvictionIsSeenEvery256Rows) {
  // There must be more than 256 rows, or the fold would finish before it next looks at the flag.
  fill_items(600);
  bool live = true;
  auto r = db.reader(0, [&] { return live; });
  int visited = 0;
  // The callback reads this variable by reference. It is already false before the first row, yet
  // the fold hands 256 rows to the visitor before it reports the eviction.
  live = false;
  expect_error(r->fold_range(0, btree::KeyBound::none(), btree::KeyBound::none(), 0, {},
                             [&](const Value&) {
                               ++visited;
                               return ok_status();
                             }),
               ErrorKind::SnapshotEvicted, "read snapshot was evicted; retry the read transaction");
  EXPECT_EQ(visited, 256);
  ASSERT_OK_AND_ASSIGN(auto scan, r->open_scan(0, btree::KeyBound::none(), btree::KeyBound::none(), 1));
  // A scan meets the check one row earlier from the caller's view: 255 calls succeed and the 256th
  // answers the error instead of a row.
  for (int i = 0; i < 255; ++i) ASSERT_OK(r->scan_next(scan));
  expect_error(r->scan_next(scan), ErrorKind::SnapshotEvicted, "read snapshot was evicted; retry the read transaction");
  expect_error(r->count_range(0, btree::KeyBound::none(), btree::KeyBound::none()), ErrorKind::SnapshotEvicted,
               "read snapshot was evicted; retry the read transaction");
}

TEST_F(SnapshotRead, TableScanBatchesAndResumes) {
  fill_items(100);
  auto r = db.reader();
  ASSERT_OK_AND_ASSIGN(auto scan, r->open_scan(0, btree::KeyBound::none(), btree::KeyBound::none(), 64));
  // One flag per column: id and b are decoded, a and n are not. Row 1 has a = 1, so a NULL in that
  // place below comes from the mask and not from the data.
  std::vector<bool> mask = {true, false, true, false};
  std::string key;
  std::vector<int64_t> ids;
  for (;;) {
    ASSERT_OK_AND_ASSIGN(auto row, r->scan_next(scan, &mask, &key));
    if (!row) break;
    EXPECT_TRUE((*row)[1].is_null()) << "unmasked columns are not decoded";
    EXPECT_EQ(key, pk_of((*row)[0].as_int()));
    ids.push_back((*row)[0].as_int());
    if (ids.size() == 50) {
      // The scan state carries across calls; nothing is charged before 64.
      EXPECT_EQ(r->rows_used(), 0u);
    }
  }
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.back(), 100);
  // 100 rows make one full batch of 64 and an open one of 36. This differs from fold_range, which
  // charges its last partial batch.
  EXPECT_EQ(r->rows_used(), 64u) << "the last 36 rows are not charged";
  // Calling again after the end is allowed and answers no row again.
  ASSERT_OK_AND_ASSIGN(auto after_end, r->scan_next(scan));
  EXPECT_FALSE(after_end);

  // With a batch of 1 each row is charged as it is read, so five rows fit the budget of 5 and the
  // sixth call fails.
  auto budget = db.reader(5);
  ASSERT_OK_AND_ASSIGN(auto one_by_one, budget->open_scan(0, btree::KeyBound::incl(pk_of(10)), btree::KeyBound::none(), 1));
  for (int i = 0; i < 5; ++i) ASSERT_OK(budget->scan_next(one_by_one));
  EXPECT_FALSE(budget->scan_next(one_by_one).ok());
}

TEST_F(SnapshotRead, BorrowedRowsAgreeWithOwnedRows) {
  fill_items(300);
  // A row too large for its leaf is read through the scan's buffer.
  const std::string big(5000, 'q');
  write([&](MemTxn& txn) { ASSERT_OK(insert_row(txn, 0, ValueList{I(1000), I(1), T("big"), T(big)})); });
  auto r = db.reader();
  // Both scans start at id 50 on the same reader and are stepped together. They cover ids 50 to
  // 300, which is 251 rows, plus the large row 1000, giving the 252 checked below.
  ASSERT_OK_AND_ASSIGN(auto owned, r->open_scan(0, btree::KeyBound::incl(pk_of(50)), btree::KeyBound::none(), 1));
  ASSERT_OK_AND_ASSIGN(auto borrowed, r->open_scan(0, btree::KeyBound::incl(pk_of(50)), btree::KeyBound::none(), 1));
  const uint16_t cols[] = {3, 2, 1, 0};  // any order; NULLs in 1 and 3
  size_t rows = 0;
  for (;;) {
    std::string key;
    ASSERT_OK_AND_ASSIGN(auto want, r->scan_next(owned, nullptr, &key));
    ASSERT_OK_AND_ASSIGN(const RowView* got, r->scan_row(borrowed, cols));
    // Both scans must end in the same round. The owned scan signals the end with an empty
    // optional, the borrowed one with a null pointer.
    ASSERT_EQ(want.has_value(), got != nullptr);
    if (!got) break;
    ++rows;
    EXPECT_EQ(got->key, key);
    ASSERT_EQ(got->columns.size(), 4u);
    // Position j of a borrowed row holds column cols[j], while the owned row is indexed by table
    // ordinal, hence the two different subscripts.
    for (size_t j = 0; j < 4; ++j) EXPECT_EQ(got->columns[j].to_value(), (*want)[cols[j]]) << "column " << cols[j];
  }
  EXPECT_EQ(rows, 252u);
  EXPECT_EQ(r->rows_used(), 2 * 252u) << "each scan charges its rows";

  // Point reads, borrowed, agree with get_row; one RowRead serves them all.
  RowRead read;
  // Id 7 has a NULL in a, and 1000 is the large row. Ids 301 and 0 do not exist; asking for them
  // after a hit shows that the reused RowRead does not pass off an earlier row as found.
  for (int64_t id : {1, 7, 300, 1000, 301, 0}) {
    SCOPED_TRACE(id);
    const Value pk[1] = {I(id)};
    ASSERT_OK_AND_ASSIGN(auto want, r->get_row(0, pk));
    ASSERT_OK_AND_ASSIGN(bool found, r->get_row_view(0, pk, cols, read));
    ASSERT_EQ(found, want.has_value());
    if (!found) continue;
    EXPECT_EQ(read.row.key, pk_of(id));
    for (size_t j = 0; j < 4; ++j) EXPECT_EQ(read.row.columns[j].to_value(), (*want)[cols[j]]) << cols[j];
  }

  ASSERT_OK_AND_ASSIGN(auto none, r->open_scan(0, btree::KeyBound::none(), btree::KeyBound::none(), 1));
  // The table has columns 0 to 3, so 4 is the first ordinal out of bounds.
  const uint16_t past[] = {4};
  const Value one[1] = {I(1)};
  expect_error(r->get_row_view(0, one, past, read), ErrorKind::Internal,
               "internal error (bug in orvane): scan column out of row bounds");
  expect_error(r->scan_row(none, past), ErrorKind::Internal,
               "internal error (bug in orvane): scan column out of row bounds");
  // An empty column list answers just the key. Getting key 1 here also shows that the refused call
  // before it did not move the scan.
  ASSERT_OK_AND_ASSIGN(const RowView* key_only, r->scan_row(none, {}));
  ASSERT_NE(key_only, nullptr);
  EXPECT_EQ(key_only->key, pk_of(1));
  EXPECT_TRUE(key_only->columns.empty());
}

TEST_F(SnapshotRead, IndexAggregatesAndProbes) {
  write([](MemTxn& txn) {
    // The value 5 appears under ids 10 and 12, which matters for the fold, where it must appear
    // twice, and for the probe of the largest value.
    const std::vector<std::pair<int64_t, int64_t>> rows = {{10, 5}, {11, 1}, {12, 5}, {13, 3}};
    for (auto [id, a] : rows) ASSERT_OK(insert_row(txn, 0, ValueList{I(id), I(a), T(std::to_string(id)), N()}));
    ASSERT_OK(insert_row(txn, 1, ValueList{I(1), T("x")}));
  });
  auto r = db.reader();
  std::vector<int64_t> leading;
  ASSERT_OK(r->index_leading_fold(0, 3, [&](const Value& v) {
    leading.push_back(v.as_int());
    return ok_status();
  }));
  EXPECT_EQ(leading, (std::vector<int64_t>{1, 3, 5, 5}));
  struct Case {
    bool last;
    int64_t id;
  };
  // The smallest value is 1, in row 11. The largest is 5, held by rows 10 and 12, and the probe
  // answers 10: the first row of the largest value, not the last entry in the tree.
  for (const Case& c : {Case{false, 11}, Case{true, 10}}) {
    ASSERT_OK_AND_ASSIGN(auto row, r->index_boundary_probe(0, 3, c.last));
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)[0], I(c.id)) << "last=" << c.last;
  }
  ASSERT_OK_AND_ASSIGN(auto empty, r->index_boundary_probe(2, 1, true));
  EXPECT_FALSE(empty);
  ASSERT_OK_AND_ASSIGN(auto nc_first, r->index_boundary_probe(1, 1, false));
  EXPECT_TRUE(nc_first) << "a collation is allowed for the probe";
  expect_error(r->index_leading_fold(1, 1, [](const Value&) { return ok_status(); }), ErrorKind::Unsupported,
               "unsupported: index-tree aggregate over a collated or typeless key column");
  struct Bad {
    uint32_t table, index;
    const char* text;
  };
  // "items" has indexes 1 to 3, so 4 is just past the end. An unknown table id gets the same text
  // as a bad index number.
  const Bad bad[] = {
      {0, 0, "internal error (bug in orvane): index aggregate over the PK tree"},
      {0, 4, "internal error (bug in orvane): index number out of range"},
      {9, 1, "internal error (bug in orvane): index number out of range"},
  };
  for (const Bad& b : bad) {
    auto res = r->index_leading_column(b.table, b.index);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().display(), b.text);
  }
  // Asking for the leading column of the collated index succeeds and reports its collation; it is
  // the fold over that index that is refused.
  ASSERT_OK_AND_ASSIGN(LeadingColumn lc, r->index_leading_column(1, 1));
  EXPECT_EQ(lc.type, ColumnType::Text);
  EXPECT_EQ(lc.collation, Collation::NoCase);
}

TEST_F(SnapshotRead, SplitPoints) {
  fill_items(20);
  auto small = db.reader();
  ASSERT_OK_AND_ASSIGN(auto one_leaf, small->split_points(0, std::nullopt, std::nullopt, 4));
  EXPECT_TRUE(one_leaf.empty());
  fill_items(0);
  write([](MemTxn& txn) {
    // Ids continue at 21 because 1 to 20 are already stored. With a NULL, these rows add no
    // entries to the indexes on a, while b stays distinct for the unique index.
    for (int64_t id = 21; id <= 6000; ++id) ASSERT_OK(insert_row(txn, 0, ValueList{I(id), N(), T("b" + std::to_string(id)), N()}));
  });
  auto r = db.reader();
  ASSERT_OK_AND_ASSIGN(auto none, r->split_points(0, std::nullopt, std::nullopt, 1));
  EXPECT_TRUE(none.empty());
  struct Case {
    std::optional<int64_t> lo, hi;
    uint64_t parts;
  };
  // Cutting a range into p parts takes at most p - 1 keys. The last case spans only a few ids, so
  // fewer keys than asked for are accepted there.
  const Case cases[] = {{std::nullopt, std::nullopt, 4}, {1000, 3000, 3}, {100, std::nullopt, 8}, {5990, 5995, 4}};
  for (const Case& c : cases) {
    const std::optional<std::string> lo = c.lo ? std::optional<std::string>(pk_of(*c.lo)) : std::nullopt;
    const std::optional<std::string> hi = c.hi ? std::optional<std::string>(pk_of(*c.hi)) : std::nullopt;
    ASSERT_OK_AND_ASSIGN(auto keys, r->split_points(0, lo, hi, c.parts));
    EXPECT_LE(keys.size(), c.parts - 1);
    for (size_t i = 0; i < keys.size(); ++i) {
      // Split keys lie strictly inside the bounds and strictly increase. A key equal to a bound or
      // to its neighbour would make an empty piece.
      if (lo) { EXPECT_GT(keys[i], *lo); }
      if (hi) { EXPECT_LT(keys[i], *hi); }
      if (i) { EXPECT_LT(keys[i - 1], keys[i]); }
    }
    if (!c.lo && !c.hi) { EXPECT_EQ(keys.size(), c.parts - 1) << "a tree of this size divides fully"; }
  }
}

TEST_F(SnapshotRead, ParallelFoldsShareTheBudget) {
  fill_items(5000);
  auto r = db.reader();
  ASSERT_OK_AND_ASSIGN(auto splits, r->split_points(0, std::nullopt, std::nullopt, 4));
  ASSERT_FALSE(splits.empty());
  // The list is the open start, the split keys and the open end, so n split keys give n + 1
  // pieces, one for each neighbouring pair.
  std::vector<btree::KeyBound> bounds{btree::KeyBound::none()};
  for (const auto& k : splits) bounds.push_back(btree::KeyBound::incl(k));
  bounds.push_back(btree::KeyBound::none());
  // Sized before the threads start, and each worker writes only its own slot, so the sums need no
  // lock.
  std::vector<int64_t> sums(bounds.size() - 1, 0);
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    workers.emplace_back([&, i] {
      // A piece ends just before the next split key.
      btree::KeyBound upper = bounds[i + 1];
      // The split key is the inclusive start of the next piece. Were it inclusive here too, its
      // row would be summed twice. The change is made on a copy, since the other workers read the
      // shared list.
      upper.inclusive = false;
      auto res = r->fold_range(0, bounds[i], upper, 0, FoldOptions{std::nullopt, 64}, [&](const Value& v) {
        sums[i] += v.as_int();
        return ok_status();
      });
      // Failures are counted and checked after the join, because an ASSERT in a worker would only
      // leave that worker's lambda.
      if (!res.ok()) ++failures;
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  int64_t total = 0;
  for (int64_t s : sums) total += s;
  EXPECT_EQ(total, 5000 * 5001 / 2) << "the pieces cover every row once";
  EXPECT_EQ(r->rows_used(), 5000u) << "no charge is lost between threads";
}

TEST_F(SnapshotRead, WideRangeScan) {
  // Builds the half-open range [lo, hi) over values of v. Bare encoded values are enough for this,
  // since an index entry continues with the primary key and so sorts after its bare value.
  auto range_of = [](int64_t lo, int64_t hi) {
    Bytes a, b;
    EXPECT_TRUE(keycode::encode_value(a, I(lo)).ok());
    EXPECT_TRUE(keycode::encode_value(b, I(hi)).ok());
    return std::make_pair(btree::KeyBound::incl(view(a)), btree::KeyBound::excl(view(b)));
  };
  write([](MemTxn& txn) {
    // 4095 is one row short of the size at which a scan is considered, and the range below covers
    // all of them, so the table size alone decides.
    for (int64_t id = 1; id <= 4095; ++id) ASSERT_OK(insert_row(txn, 2, ValueList{I(id), I(id)}));
  });
  {
    auto r = db.reader();
    auto [lo, hi] = range_of(0, 5000);
    ASSERT_OK_AND_ASSIGN(auto small, r->wide_range_scan(2, 1, lo, hi));
    EXPECT_FALSE(small) << "tables under 4096 rows keep the index path";
  }
  // 8000 rows: v = id except every tenth row NULL; the limit is 1001 entries.
  write([](MemTxn& txn) {
    for (int64_t id = 4096; id <= 8000; ++id) ASSERT_OK(insert_row(txn, 2, ValueList{I(id), I(id)}));
    // Setting v to NULL takes the row out of the index but leaves it in the table: 8000 rows, 7200
    // entries. The scan must therefore leave out rows the index would not answer.
    for (int64_t id = 10; id <= 8000; id += 10) ASSERT_OK(update_row(txn, 2, ValueList{I(id), N()}));
  });
  auto r = db.reader();
  struct Case {
    int64_t lo, hi;
    bool scanned;
  };
  // [1, 1112) holds 1111 - 111 = 1000 entries; [1, 1113) holds 1001.
  const Case cases[] = {{1, 1112, false}, {1, 1113, true}, {500, 8001, true}};
  for (const Case& c : cases) {
    auto [lo, hi] = range_of(c.lo, c.hi);
    ASSERT_OK_AND_ASSIGN(auto got, r->wide_range_scan(2, 1, lo, hi));
    ASSERT_EQ(got.has_value(), c.scanned) << c.lo << ".." << c.hi;
    // No value means the table scan was declined and the caller should use the index, so there are
    // no rows to compare.
    if (!got) continue;
    ASSERT_OK_AND_ASSIGN(auto via_index, r->index_range(2, 1, lo, hi));
    EXPECT_EQ(*got, via_index) << "same rows, and v = id keeps both in primary-key order";
  }
  auto [lo, hi] = range_of(0, 10);
  // Index 0 simply declines here, whereas index_leading_column treats the same number as an error.
  ASSERT_OK_AND_ASSIGN(auto pk_index, r->wide_range_scan(2, 0, lo, hi));
  EXPECT_FALSE(pk_index);
}

TEST_F(SnapshotRead, ChangeStampAndWatermark) {
  ASSERT_OK_AND_ASSIGN(uint64_t s0, db.reader()->catalog_aux(0));
  EXPECT_EQ(s0, 0u);
  fill_items(3);
  fill_items(0);  // commits without touching the table
  write([](MemTxn& txn) {
    ASSERT_OK(txn.system_record_put(segment_watermark_key(0), std::string(16, '\x01')));
    // The three records cover the layout: 16 bytes and no key, one byte too short, and 16 bytes
    // followed by a key. The short one is read as no watermark rather than as an error.
    ASSERT_OK(txn.system_record_put(segment_watermark_key(1), std::string(15, '\x01')));
    ASSERT_OK(txn.system_record_put(segment_watermark_key(2), std::string(16, '\0') + "key"));
  });
  auto r = db.reader();
  ASSERT_OK_AND_ASSIGN(uint64_t s1, r->catalog_aux(0));
  // One commit changed the table, so the stamp is 1 even though it wrote three rows. Neither the
  // empty commit nor the system records for the table moved it.
  EXPECT_EQ(s1, 1u);
  ASSERT_OK_AND_ASSIGN(auto w0, r->segment_watermark(0));
  ASSERT_TRUE(w0);
  EXPECT_EQ(w0->stamp, 0x0101010101010101ull);
  EXPECT_EQ(w0->key, "");
  ASSERT_OK_AND_ASSIGN(auto w1, r->segment_watermark(1));
  EXPECT_FALSE(w1);
  ASSERT_OK_AND_ASSIGN(auto w2, r->segment_watermark(2));
  EXPECT_EQ(w2->key, "key");
  // The key is a NUL byte, the letter w and the table id as four bytes, highest first. The length
  // is given because of the leading NUL.
  EXPECT_EQ(segment_watermark_key(0x01020304), std::string("\0w\x01\x02\x03\x04", 6));
}

}  // namespace
}  // namespace orvane::rowtest
