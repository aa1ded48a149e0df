// Row writes: index upkeep against a model, violations that leave nothing
// behind, raw writes, rowids, extents, write-blocked tables, write-side reads.
#include <algorithm>
#include <cctype>
#include <functional>
#include <random>

#include "row_fixture.h"
#include "core/row/row.h"
#include "types/fts.h"
#include "types/keycode.h"

namespace orvane::rowtest {
namespace {

// "t": id int64 pk, a int64 (unique), b text (indexed), c text NOCASE
// (unique). "seq": id int64 pk AUTOINCREMENT, v text.
std::vector<TableDef> tables() {
  // c is the fourth column, number 3. NOCASE makes its index keys ignore letter case, so "abc" and
  // "ABC" count as the same value for the unique index.
  ColumnDef c = col("c", ColumnType::Text, true);
  c.collation = Collation::NoCase;
  TableDef t = table("t", {col("id"), col("a", ColumnType::Int64, true), col("b", ColumnType::Text, true), c});
  // The index order fixes the tree numbers the tests use: tree 0 of a table holds its rows, tree 1
  // the index on a, tree 2 on b, tree 3 on c. A conflict on a is therefore expected before one on
  // c.
  t.indexes = {index_on({1}, true), index_on({2}), index_on({3}, true)};
  TableDef s = table("seq", {col("id"), col("v", ColumnType::Text, true)});
  s.autoincrement = true;
  return {t, s};
}

// One row of "t" as the test model keeps it; an empty optional stands for NULL. values() lists
// them in column order, as insert_row and update_row take them.
struct Row {
  int64_t id;
  std::optional<int64_t> a;
  std::optional<std::string> b, c;
  ValueList values() const {
    return {I(id), a ? I(*a) : N(), b ? T(*b) : N(), c ? T(*c) : N()};
  }
};

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The key bytes under which the table tree stores a row of "t". Returned as a std::string, since
// `b` dies with the call.
std::string pk_of(int64_t id) {
  Bytes b;
  EXPECT_TRUE(keycode::encode_value(b, I(id)).ok());
  return view(b);
}

// The entries each index must hold for the model's rows.
std::vector<std::set<std::pair<std::string, std::string>>> expected_indexes(const std::map<int64_t, Row>& model) {
  // One set per index, so out[i] describes tree i + 1. Each pair is an index key and the primary
  // key bytes it leads to.
  std::vector<std::set<std::pair<std::string, std::string>>> out(3);
  for (const auto& [id, r] : model) {
    const std::string pk = pk_of(id);
    if (r.a) {
      Bytes k;
      EXPECT_TRUE(keycode::encode_value(k, I(*r.a)).ok());
      // In a unique index the key is the encoded value alone, which is why two rows with the same
      // a cannot both have an entry.
      out[0].insert({view(k), pk});
    }
    if (r.b) {
      Bytes k;
      EXPECT_TRUE(keycode::encode_value(k, T(*r.b)).ok());
      // The index on b is not unique, so the primary key is appended to the value: rows 3 and 9
      // with b = "x" get two distinct keys that sort next to each other by id.
      out[1].insert({view(k) + pk, pk});
    }
    if (r.c) {
      Bytes k;
      EXPECT_TRUE(keycode::encode_value(k, T(lower(*r.c))).ok());
      out[2].insert({view(k), pk});
    }
  }
  return out;
}

// Compares a transaction's view of "t" with the model: the rows, the entries of the three indexes
// and the stored counts. An ASSERT in here leaves only this helper, not the test that called it.
void check_against_model(MemTxn& txn, const std::map<int64_t, Row>& model, const std::string& when) {
  auto rows = scan_range(txn, 0, btree::KeyBound::none(), btree::KeyBound::none());
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  std::vector<ValueList> want;
  // The map runs in id order and the scan in key order; the two match because integer keys sort as
  // their numbers do.
  for (const auto& [id, r] : model) want.push_back(r.values());
  EXPECT_EQ(*rows, want) << when;
  ASSERT_OK_AND_ASSIGN(auto t, txn.tree_root(0, 0));
  EXPECT_EQ(t.count, model.size()) << when;
  const auto expected = expected_indexes(model);
  for (uint32_t i = 0; i < 3; ++i) {
    const auto got = tree_entries(txn, 0, i + 1);
    const std::set<std::pair<std::string, std::string>> got_set(got.begin(), got.end());
    EXPECT_EQ(got_set, expected[i]) << when << ": index " << i;
    ASSERT_OK_AND_ASSIGN(auto ix, txn.tree_root(0, i + 1));
    EXPECT_EQ(ix.count, got.size()) << when << ": count of index " << i;
  }
}

TEST(RowWrite, IndexUpkeepFollowsModel) {
  MemDb db(tables());
  auto txn = std::make_unique<MemTxn>(db);
  std::map<int64_t, Row> model;
  // The fixed seed makes the run repeatable: a failure at some step comes back at the same step.
  std::mt19937 rng(7);
  const char* bs[] = {"x", "y", "z", "xy"};
  const char* cs[] = {"abc", "ABC", "def", "Def", "ghi"};
  auto random_row = [&](int64_t id) {
    Row r{id, {}, {}, {}};
    // a is NULL one time in five and otherwise one of 25 values shared among 40 possible ids, so
    // clashes are frequent. b may repeat freely; c draws on five spellings of three words.
    if (rng() % 5) r.a = static_cast<int64_t>(rng() % 25);
    if (rng() % 4) r.b = bs[rng() % 4];
    if (rng() % 3 == 0) r.c = cs[rng() % 5];
    return r;
  };
  // The model's verdict on writing `r` over the rows other than its own.
  auto conflict = [&](const Row& r) -> std::optional<std::string> {
    // The rows are checked for a clash on a before any is checked for c, because a row that breaks
    // both rules must be reported under the first index. The row's own id is skipped, so an update
    // does not clash with what it replaces.
    for (const auto& [id, o] : model) {
      if (id == r.id) continue;
      if (r.a && o.a && *r.a == *o.a) return "UNIQUE violation: t.a";
    }
    for (const auto& [id, o] : model) {
      if (id == r.id) continue;
      if (r.c && o.c && lower(*r.c) == lower(*o.c)) return "UNIQUE violation: t.c";
    }
    return std::nullopt;
  };
  int violations = 0;
  for (int step = 0; step < 1500; ++step) {
    const int64_t id = 1 + static_cast<int64_t>(rng() % 40);
    const int op = static_cast<int>(rng() % 3);
    const std::string when = "step " + std::to_string(step);
    if (op == 0) {
      const Row r = random_row(id);
      const auto vals = r.values();
      auto s = insert_row(*txn, 0, vals);
      // The key check outranks the unique checks: an insert under a taken id is expected to report
      // PRIMARY KEY even if a or c would clash too.
      if (model.count(id)) {
        expect_error(s, ErrorKind::PrimaryKey, "PRIMARY KEY violation in t.id");
        ++violations;
      } else if (auto why = conflict(r)) {
        expect_error(s, ErrorKind::Unique, *why);
        ++violations;
      } else {
        ASSERT_TRUE(s.ok()) << when << ": " << s.error().display();
        model[id] = r;
      }
    } else if (op == 1) {
      const Row r = random_row(id);
      auto s = update_row(*txn, 0, r.values());
      if (!model.count(id)) {
        // Updating an id that is not there succeeds with the answer false and writes nothing, even
        // when the values given would clash with another row.
        ASSERT_TRUE(s.ok() && !*s) << when;
      } else if (auto why = conflict(r)) {
        expect_error(s, ErrorKind::Unique, *why);
        ++violations;
      } else {
        ASSERT_TRUE(s.ok() && *s) << when << (s.ok() ? "" : s.error().display());
        model[id] = r;
      }
    } else {
      const Value key[] = {I(id)};
      ASSERT_OK_AND_ASSIGN(bool removed, delete_row(*txn, 0, key));
      // model.erase both updates the model and says whether the row was there, so this line must
      // run for the model to stay in step.
      EXPECT_EQ(removed, model.erase(id) == 1) << when;
    }
    // Every hundredth step checks the open transaction, commits, and checks again from a new one,
    // so both the uncommitted trees and the committed pages are compared with the model. Refused
    // writes since the last check are covered as well, because the model did not record them.
    if (step % 100 == 99) {
      check_against_model(*txn, model, when);
      ASSERT_OK(txn->commit());
      txn = std::make_unique<MemTxn>(db);
      check_against_model(*txn, model, when + " after commit");
    }
  }
  EXPECT_GT(violations, 50) << "the workload should exercise the refusals";
}

// A delete of many rows takes them from the table in key order, whatever
// order they come in: each row named goes once with its index entries, and
// a row named twice or not stored is not counted.
TEST(RowWrite, ManyRowDeletesTakeEachNamedRowOnce) {
  struct Case {
    const char* name;
    std::vector<int64_t> ids;
    bool as_read;  // delete_read_rows, given the rows as read
  };
  std::vector<int64_t> every_third, shuffled;
  // 200 ids from 1 to 598, spread over the table; the next line takes the 300 even ids, so there
  // half of the rows go.
  for (int64_t id = 1; id <= 600; id += 3) every_third.push_back(id);
  for (int64_t id = 600; id >= 1; id -= 2) shuffled.push_back(id);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(40));
  std::vector<int64_t> descending(every_third.rbegin(), every_third.rend());
  // Of nine ids, 700 and 2000 are not stored and 5, 9 and 600 come twice, so four rows are
  // deleted: 1, 5, 9 and 600.
  std::vector<int64_t> repeated = {5, 9, 5, 700, 1, 9, 600, 2000, 600};
  // The as-read variant of the repeated case leaves out the absent ids, because each row has to be
  // fetched before it can be handed over.
  const Case cases[] = {
      {"ascending", every_third, false},      {"ascending_as_read", every_third, true},
      {"descending", descending, false},      {"descending_as_read", descending, true},
      {"shuffled", shuffled, false},          {"shuffled_as_read", shuffled, true},
      {"repeated_and_absent", repeated, false}, {"repeated_as_read", {5, 9, 5, 1, 9, 600, 600}, true},
      {"none", {}, false},
  };
  for (const Case& c : cases) {
    MemDb db(tables());
    auto txn = std::make_unique<MemTxn>(db);
    std::map<int64_t, Row> model;
    for (int64_t id = 1; id <= 600; ++id) {
      Row r{id, id, "b" + std::to_string(id % 7), "c" + std::to_string(id)};
      ASSERT_OK(insert_row(*txn, 0, r.values()));
      model[id] = r;
    }
    ASSERT_OK(txn->commit());
    txn = std::make_unique<MemTxn>(db);
    std::vector<ValueList> given;
    for (const int64_t id : c.ids) {
      if (!c.as_read) {
        given.push_back({I(id)});
        continue;
      }
      const Value key[] = {I(id)};
      ASSERT_OK_AND_ASSIGN(auto row, get_row(*txn, 0, key));
      ASSERT_TRUE(row.has_value()) << c.name << " " << id;
      given.push_back(*row);
    }
    uint64_t expected = 0;
    // erase answers 1 the first time and 0 for a repeat or an absent id, which adds up to the
    // count the delete must return.
    for (const int64_t id : c.ids) expected += model.erase(id);
    ASSERT_OK_AND_ASSIGN(uint64_t n, c.as_read ? delete_read_rows(*txn, 0, given) : delete_rows(*txn, 0, given));
    EXPECT_EQ(n, expected) << c.name;
    check_against_model(*txn, model, c.name);
    ASSERT_OK(txn->commit());
    txn = std::make_unique<MemTxn>(db);
    check_against_model(*txn, model, std::string(c.name) + " after commit");
  }
}

// An update or delete of a row just read by key starts from where the read
// found it; writes between the read and the write (the same row written
// first, neighbours deleted or grown until their leaf splits) make it
// descend instead. Either way the trees, their counts and the pages freed
// must be what the write without the read leaves, rows kept in extents
// included, and a snapshot taken before sees none of it.
TEST(RowWrite, AWriteOfARowReadByKeyWritesWhatADescentWrites) {
  // What another write does around the read. Each step puts the transaction's pages in a different
  // state by the time the row is written; Nothing leaves them as they were.
  enum class Step { Nothing, RowWrittenFirst, FarRowWritten, NeighbourDeleted, NeighboursGrown };
  struct Case {
    const char* name;
    int64_t id;  // 150's row is kept in an extent
    Step before;   // before the read
    Step between;  // after the read, before the write
    bool remove;   // a delete (else an update)
  };
  const Case cases[] = {
      {"update", 100, Step::Nothing, Step::Nothing, false},
      {"delete", 100, Step::Nothing, Step::Nothing, true},
      {"update of a row written just before", 100, Step::RowWrittenFirst, Step::Nothing, false},
      {"delete of a row written just before", 100, Step::RowWrittenFirst, Step::Nothing, true},
      {"update after a neighbour's delete", 100, Step::Nothing, Step::NeighbourDeleted, false},
      {"delete after a neighbour's delete", 100, Step::Nothing, Step::NeighbourDeleted, true},
      {"update after its leaf split", 100, Step::Nothing, Step::NeighboursGrown, false},
      {"delete after its leaf split", 100, Step::Nothing, Step::NeighboursGrown, true},
      {"update of a row in an extent", 150, Step::Nothing, Step::Nothing, false},
      {"delete of a row in an extent", 150, Step::Nothing, Step::Nothing, true},
      {"delete of a row in an extent after a neighbour's delete", 150, Step::Nothing, Step::NeighbourDeleted, true},
      // The root is this transaction's copy before the read, so it keeps
      // its number when the neighbour's delete copies the row's leaf: only
      // the branch's child names the read's leaf as gone.
      {"update after a neighbour's delete, the root copied first", 100, Step::FarRowWritten, Step::NeighbourDeleted,
       false},
      {"delete after a neighbour's delete, the root copied first", 100, Step::FarRowWritten, Step::NeighbourDeleted,
       true},
  };
  // t with an unindexed text column d after its own.
  std::vector<TableDef> defs = tables();
  defs[0].columns.push_back(col("d", ColumnType::Text, true));
  MemDb db(defs);
  // Row 150's text of 6000 bytes puts it over this threshold and into an extent; the other rows
  // are small and stay in their leaves.
  db.extent_threshold = 4000;
  auto body = [](int64_t id) { return id == 150 ? std::string(6000, 'e') : "d" + std::to_string(id); };
  auto row = [](int64_t id, int64_t a, std::string b, std::string d) {
    return ValueList{I(id), I(a), T(std::move(b)), T("c" + std::to_string(id)), T(std::move(d))};
  };
  {
    MemTxn txn(db);
    for (int64_t id = 1; id <= 300; ++id) ASSERT_OK(insert_row(txn, 0, row(id, id, "b" + std::to_string(id % 7), body(id))));
    ASSERT_OK(txn.commit());
  }
  // Held across every case: the committed pages the writes copy.
  auto snapshot = db.reader();
  // What a run leaves behind: the entries of the table tree and the three indexes, their stored
  // counts, and the page numbers waiting to be freed.
  struct Outcome {
    std::vector<std::vector<std::pair<std::string, std::string>>> trees;
    std::vector<uint64_t> counts;
    std::set<uint64_t> freed;
  };
  for (const Case& c : cases) {
    const Value key[] = {I(c.id)};
    // a becomes id + 1000, clear of the 300 values in use, and c stays as it was, so the write
    // breaks no unique rule. For row 150 the new text of 305 bytes is under the threshold, so the
    // row leaves its extent.
    const ValueList written = row(c.id, c.id + 1000, "b0", "grown" + std::string(300, 'g'));
    // Shared by both places in a run where an extra write can happen. It returns an error if its
    // target row is missing, so a case cannot pass without having set up its state.
    auto step = [&](MemTxn& txn, Step what) -> Status {
      switch (what) {
        case Step::Nothing:
          break;
        case Step::RowWrittenFirst: {
          ORV_ASSIGN(bool found, update_row(txn, 0, row(c.id, c.id + 500, "b1", "first")));
          if (!found) return EngineError::internal("no row to write first");
          break;
        }
        case Step::FarRowWritten: {
          ORV_ASSIGN(bool found, update_row(txn, 0, row(280, 280, "b3", "far")));
          if (!found) return EngineError::internal("no far row to write");
          break;
        }
        case Step::NeighbourDeleted: {
          ORV_ASSIGN(bool gone, delete_row(txn, 0, std::vector<Value>{I(c.id - 1)}));
          if (!gone) return EngineError::internal("no neighbour to delete");
          break;
        }
        case Step::NeighboursGrown:
          // Twelve rows on either side get 500-byte texts, some 12,000 bytes in all, to split the
          // leaf they share with the row under test. That row is skipped, so it is still as it was
          // read.
          for (int64_t id = c.id - 12; id <= c.id + 12; ++id) {
            if (id == c.id) continue;
            ORV_ASSIGN(bool found, update_row(txn, 0, row(id, id, "b2", std::string(500, 'n'))));
            if (!found) return EngineError::internal("no neighbour to grow");
          }
          break;
      }
      return ok_status();
    };
    // One run takes the case through a transaction of its own: first step, optional read, second
    // step, then the write under test. Nothing is committed, so the next run starts from the same
    // committed pages and can take the same page numbers.
    auto run = [&](bool read_first, Outcome& out) {
      MemTxn txn(db);
      ASSERT_OK(step(txn, c.before));
      std::optional<ValueList> old;
      if (read_first) {
        ASSERT_OK_AND_ASSIGN(old, get_row(txn, 0, key));
        ASSERT_TRUE(old.has_value()) << c.name;
      }
      ASSERT_OK(step(txn, c.between));
      if (c.remove) {
        if (read_first) {
          ASSERT_OK_AND_ASSIGN(uint64_t n, delete_read_rows(txn, 0, std::vector<ValueList>{*old}));
          EXPECT_EQ(n, 1u) << c.name;
        } else {
          ASSERT_OK_AND_ASSIGN(bool gone, delete_row(txn, 0, key));
          EXPECT_TRUE(gone) << c.name;
        }
      } else if (read_first) {
        // This form of update_row takes the old row from its caller and returns only a status; the
        // other looks the row up and answers whether it was there.
        ASSERT_OK(update_row(txn, 0, written, *old));
      } else {
        ASSERT_OK_AND_ASSIGN(bool found, update_row(txn, 0, written));
        EXPECT_TRUE(found) << c.name;
      }
      for (uint32_t i = 0; i <= 3; ++i) {
        out.trees.push_back(tree_entries(txn, 0, i));
        out.counts.push_back(txn.tree_root(0, i)->count);
      }
      // Equal sets of freed pages show that the shortcut gave back the same pages as the descent,
      // neither more nor fewer.
      out.freed = txn.pages().pending_frees();
      ASSERT_OK_AND_ASSIGN(auto now, get_row(txn, 0, key));
      EXPECT_EQ(now, c.remove ? std::nullopt : std::optional<ValueList>(written)) << c.name;
    };
    // One transaction at a time: each writes the pages the other would.
    Outcome by_descent, by_read;
    // An ASSERT inside `run` only returns from the lambda; this wrapper makes such a failure end
    // the test.
    ASSERT_NO_FATAL_FAILURE(run(false, by_descent));
    ASSERT_NO_FATAL_FAILURE(run(true, by_read));
    EXPECT_EQ(by_read.trees, by_descent.trees) << c.name;
    EXPECT_EQ(by_read.counts, by_descent.counts) << c.name;
    EXPECT_EQ(by_read.freed, by_descent.freed) << c.name;
    // The reader was opened before any of these runs and must still give the original text, "d100"
    // or the 6000 bytes of row 150, in column 4.
    ASSERT_OK_AND_ASSIGN(auto seen, snapshot->get_row(0, key));
    ASSERT_TRUE(seen.has_value()) << c.name;
    EXPECT_EQ((*seen)[4], T(body(c.id))) << c.name;
  }
}

TEST(RowWrite, UniqueViolationInSecondIndexUndoesTheFirst) {
  MemDb db(tables());
  MemTxn txn(db);
  ASSERT_OK(insert_row(txn, 0, Row{1, 10, "x", "abc"}.values()));
  const auto before_t = tree_entries(txn, 0, 0);
  const auto before_a = tree_entries(txn, 0, 1);
  const auto before_b = tree_entries(txn, 0, 2);
  // a is new (installed first), c collides under NOCASE: everything placed
  // for the row must go again.
  expect_error(insert_row(txn, 0, Row{2, 11, "y", "ABC"}.values()), ErrorKind::Unique, "UNIQUE violation: t.c");
  EXPECT_EQ(tree_entries(txn, 0, 0), before_t);
  EXPECT_EQ(tree_entries(txn, 0, 1), before_a);
  EXPECT_EQ(tree_entries(txn, 0, 2), before_b);
  // The counts have to be put back along with the entries. Tree 3, whose entries are not compared
  // above, is covered here by its count of 1.
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_OK_AND_ASSIGN(auto r, txn.tree_root(0, i));
    EXPECT_EQ(r.count, 1u) << "tree " << i;
  }
  const Value k2[] = {I(2)};
  ASSERT_OK_AND_ASSIGN(auto gone, get_row(txn, 0, k2));
  EXPECT_FALSE(gone.has_value());
}

TEST(RowWrite, NullKeysHaveNoEntryAndNeverCollide) {
  MemDb db(tables());
  MemTxn txn(db);
  ASSERT_OK(insert_row(txn, 0, Row{1, {}, {}, {}}.values()));
  // Both rows leave a and c NULL, and neither unique index objects, because a NULL key part means
  // no entry at all.
  ASSERT_OK(insert_row(txn, 0, Row{2, {}, {}, {}}.values()));
  for (uint32_t i = 1; i <= 3; ++i) {
    EXPECT_TRUE(tree_entries(txn, 0, i).empty()) << "index " << i;
    ASSERT_OK_AND_ASSIGN(auto r, txn.tree_root(0, i));
    EXPECT_EQ(r.count, 0u);
  }
  // Looking up NULL does not find the rows holding NULL: it matches nothing and is no error.
  const Value null_key[] = {N()};
  ASSERT_OK_AND_ASSIGN(auto rows, index_lookup(txn, 0, 1, null_key));
  EXPECT_TRUE(rows.empty());
}

TEST(RowWrite, UpdateTouchesOnlyChangedIndexes) {
  MemDb db(tables());
  auto txn = std::make_unique<MemTxn>(db);
  ASSERT_OK(insert_row(*txn, 0, Row{1, 10, "x", "abc"}.values()));
  ASSERT_OK(txn->commit());
  struct Case {
    const char* name;
    Row row;
    std::vector<uint32_t> touched;  // index trees whose root changes
  };
  // Only a change in an index key counts as a change. Turning "abc" into "ABC" rewrites the row,
  // but the folded key is the same, so no index tree moves.
  const Case cases[] = {
      {"same key parts", Row{1, 10, "x", "abc"}, {}},
      {"NOCASE-equal text", Row{1, 10, "x", "ABC"}, {}},
      {"indexed int", Row{1, 11, "x", "abc"}, {1}},
      {"indexed text to NULL", Row{1, 10, {}, "abc"}, {2}},
  };
  for (const Case& c : cases) {
    txn = std::make_unique<MemTxn>(db);
    std::vector<uint64_t> before;
    // Writing to a tree copies its pages, root included, so a root number that stays the same
    // means the index was not written.
    for (uint32_t i = 1; i <= 3; ++i) before.push_back(txn->tree_root(0, i)->root);
    ASSERT_OK_AND_ASSIGN(bool found, update_row(*txn, 0, c.row.values()));
    EXPECT_TRUE(found) << c.name;
    for (uint32_t i = 1; i <= 3; ++i) {
      const bool touched = std::count(c.touched.begin(), c.touched.end(), i) != 0;
      EXPECT_EQ(txn->tree_root(0, i)->root != before[i - 1], touched) << c.name << ": index " << i;
    }
    // Abort: the next case starts from the committed row again.
  }
  txn = std::make_unique<MemTxn>(db);
  ASSERT_OK_AND_ASSIGN(bool missing, update_row(*txn, 0, Row{99, 1, "x", "q"}.values()));
  EXPECT_FALSE(missing);
  const Value k[] = {I(99)};
  ASSERT_OK_AND_ASSIGN(bool deleted, delete_row(*txn, 0, k));
  EXPECT_FALSE(deleted);
  // Looking for a row that is not there must not copy any page: the transaction holds no changed
  // root after an update and a delete that found nothing.
  EXPECT_TRUE(txn->roots().rooted_tables().empty()) << "nothing may be written";
}

// An update given the row its caller read must write what update_row writes
// after its own lookup: the row, every index entry, the counts, the refusals.
TEST(RowWrite, UpdateGivenTheRowReadWritesWhatUpdateWrites) {
  MemDb db(tables());
  {
    MemTxn txn(db);
    ASSERT_OK(insert_row(txn, 0, Row{1, 10, "x", "abc"}.values()));
    ASSERT_OK(insert_row(txn, 0, Row{2, 20, "y", "def"}.values()));
    ASSERT_OK(txn.commit());
  }
  struct Case {
    const char* name;
    Row row;
    const char* error;  // nullptr: written
  };
  const Case cases[] = {
      {"no indexed column changes", Row{1, 10, "x", "abc"}, nullptr},
      {"NOCASE-equal text", Row{1, 10, "x", "ABC"}, nullptr},
      {"unique int changes", Row{1, 11, "x", "abc"}, nullptr},
      {"plain index to NULL, unique to NULL", Row{1, {}, {}, "abc"}, nullptr},
      {"every index changes", Row{1, 12, "z", "ghi"}, nullptr},
      {"unique int taken by another row", Row{1, 20, "x", "abc"}, "UNIQUE violation: t.a"},
      {"NOCASE unique taken by another row", Row{1, 10, "x", "DEF"}, "UNIQUE violation: t.c"},
  };
  auto trees = [](MemTxn& txn) {
    std::vector<std::vector<std::pair<std::string, std::string>>> out;
    for (uint32_t i = 0; i <= 3; ++i) out.push_back(tree_entries(txn, 0, i));
    return out;
  };
  for (const Case& c : cases) {
    MemTxn looked_up(db);
    auto want = update_row(looked_up, 0, c.row.values());
    MemTxn given(db);
    const Value key[] = {I(c.row.id)};
    ASSERT_OK_AND_ASSIGN(auto old, get_row(given, 0, key));
    ASSERT_TRUE(old.has_value());
    Status got = update_row(given, 0, c.row.values(), *old);
    if (c.error) {
      expect_error(want, ErrorKind::Unique, c.error);
      expect_error(got, ErrorKind::Unique, c.error);
      // For a refused update the conflict has to be found before the first page is written;
      // undoing the writes afterwards could leave changed roots here.
      EXPECT_TRUE(given.roots().rooted_tables().empty()) << c.name << ": a refused update writes nothing";
      continue;
    }
    ASSERT_TRUE(want.ok() && *want) << c.name;
    ASSERT_OK(got);
    EXPECT_EQ(trees(given), trees(looked_up)) << c.name;
    for (uint32_t i = 0; i <= 3; ++i) {
      EXPECT_EQ(given.tree_root(0, i)->count, looked_up.tree_root(0, i)->count) << c.name << ": tree " << i;
    }
    ASSERT_OK_AND_ASSIGN(auto row, get_row(given, 0, key));
    EXPECT_EQ(row, std::optional<ValueList>(c.row.values())) << c.name;
  }
}

// Rows read first, each with where it stood, then written back one by one:
// the writes before a row's copy its leaf, split it or move the row to a
// sibling, and each write must still land where update_row puts it.
TEST(RowWrite, RowsReadAheadWriteWhatUpdateWrites) {
  MemDb db(tables());
  constexpr int64_t kRows = 300;
  {
    MemTxn txn(db);
    for (int64_t id = 1; id <= kRows; ++id) {
      ASSERT_OK(insert_row(txn, 0, Row{id, id, "b" + std::to_string(id % 7), "c" + std::to_string(id)}.values()));
    }
    ASSERT_OK(txn.commit());
  }
  struct Case {
    const char* name;
    std::function<Row(int64_t)> row;
  };
  // "C7" folds to the same key as "c7", so the first case rewrites rows without moving an index
  // entry. In the second every row gets the same 60-byte b, which leaves index 2 sorted by id
  // alone. In the third a changes sign, staying unique but reversing the order of index 1.
  const Case cases[] = {
      {"same length", [](int64_t id) { return Row{id, id, "b" + std::to_string(id % 7), "C" + std::to_string(id)}; }},
      {"grown past the leaf", [](int64_t id) { return Row{id, id, std::string(60, 'g'), "c" + std::to_string(id)}; }},
      {"shrunk, index to NULL", [](int64_t id) { return Row{id, -id, {}, "c" + std::to_string(id)}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each transaction on its own: two open at once would take the same
    // fresh pages.
    std::vector<std::vector<std::pair<std::string, std::string>>> want;
    {
      MemTxn looked_up(db);
      for (int64_t id = 1; id <= kRows; ++id) ASSERT_OK(update_row(looked_up, 0, c.row(id).values()));
      for (uint32_t i = 0; i <= 3; ++i) want.push_back(tree_entries(looked_up, 0, i));
    }
    MemTxn ahead(db);
    // One write first: the root is the transaction's own from here on, so
    // the paths read after it can still lead to their rows.
    ASSERT_OK(update_row(ahead, 0, c.row(1).values()));
    // One element more than there are rows, so that an id is also its index; elements 0 and 1 stay
    // unused.
    std::vector<std::optional<ValueList>> old(kRows + 1);
    std::vector<btree::LeafPath> at(kRows + 1);
    for (int64_t id = 2; id <= kRows; ++id) {
      const Value key[] = {I(id)};
      // This get_row also records in at[id] the path to the leaf where the row was found, for the
      // matching update_row below.
      ASSERT_OK_AND_ASSIGN(old[id], get_row(ahead, 0, key, at[id]));
      ASSERT_TRUE(old[id].has_value());
    }
    for (int64_t id = 2; id <= kRows; ++id) {
      // By now the earlier writes have changed pages on many of the recorded paths. A path only
      // says where to start, so a stale one must lead to a new descent, not to a write in the
      // wrong leaf.
      ASSERT_OK(update_row(ahead, 0, c.row(id).values(), *old[id], at[id]));
    }
    std::map<int64_t, Row> model;
    for (int64_t id = 1; id <= kRows; ++id) model[id] = c.row(id);
    check_against_model(ahead, model, c.name);
    for (uint32_t i = 0; i <= 3; ++i) EXPECT_EQ(tree_entries(ahead, 0, i), want[i]) << "tree " << i;
  }
}

// A run of rows written by insert_rows leaves each tree, row count and
// error as inserting the rows one at a time does, stopping at the same
// row: in and against key order, a row stored apart from its leaf, a
// repeated key and a refused row mid-run, and a table with index upkeep.
// Storing the held root only after a run that succeeded, or holding the
// root of a table with indexes, fails it.
TEST(RowWrite, RowsInsertedInARunLeaveWhatInsertsOneByOneLeave) {
  // "r": id int64 pk, v text not null; "t" as tables() has it.
  std::vector<TableDef> defs = tables();
  // Added after "t" and "seq", so "r" is table 2; it has no index, and its text must not be NULL.
  defs.push_back(table("r", {col("id"), col("v", ColumnType::Text)}));
  const uint32_t r_id = 2;
  struct Case {
    const char* name;
    uint32_t table;
    std::vector<int64_t> ids;
    int64_t large = -1;    // this id's text is 3000 bytes
    int64_t refused = -1;  // this id's text is NULL ("t": its `a` is the first row's)
    bool fails = false;
  };
  std::vector<int64_t> up, down;
  for (int64_t id = 1; id <= 400; ++id) up.push_back(id * 3);
  down.assign(up.rbegin(), up.rend());
  std::vector<int64_t> repeated = up;
  // Puts id 123 in again after 200 rows. It was stored as the 41st, so the run has to stop with
  // 200 rows in the table.
  repeated.insert(repeated.begin() + 200, up[40]);
  const Case cases[] = {
      {"ascending", r_id, up},
      {"descending", r_id, down},
      {"a large row mid-run", r_id, up, up[150]},
      {"a large row first and last", r_id, {up[0], up[1], up[2]}, up[0]},
      {"a repeated key mid-run", r_id, repeated, -1, -1, true},
      {"a refused row mid-run", r_id, up, -1, up[77], true},
      {"the first row refused", r_id, up, -1, up[0], true},
      {"a table with indexes", 0, up},
      {"a unique value repeated in a table with indexes", 0, up, -1, up[77], true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row_of = [&](int64_t id) -> ValueList {
      const Value v = id == c.refused ? N() : T(std::string(id == c.large ? 3000 : 5 + id % 40, 'v'));
      if (c.table == r_id) return {I(id), v};
      // For "t" the refused row takes the a of the first row, so it is a unique conflict in tree 1
      // that stops the run.
      return Row{id, id == c.refused ? c.ids[0] : id, "b" + std::to_string(id % 7), "c" + std::to_string(id)}.values();
    };
    MemDb db(defs);
    std::vector<std::vector<std::pair<std::string, std::string>>> want;
    uint64_t want_count = 0;
    std::string want_error;
    {
      MemTxn one_by_one(db);
      // The reference: single inserts up to the first error, whose text is kept. Trees and count
      // are then taken as they stand, with the rows before the refused one still in them.
      for (int64_t id : c.ids) {
        Status st = insert_row(one_by_one, c.table, row_of(id));
        if (!st.ok()) {
          want_error = st.error().display();
          break;
        }
      }
      for (uint32_t i = 0; i < (c.table == r_id ? 1u : 4u); ++i) want.push_back(tree_entries(one_by_one, c.table, i));
      ASSERT_OK_AND_ASSIGN(auto t, one_by_one.tree_root(c.table, 0));
      want_count = t.count;
    }
    ASSERT_EQ(want_error.empty(), !c.fails) << want_error;
    MemTxn run(db);
    ValueList row;
    Status st = insert_rows(run, c.table, c.ids.size(), [&](size_t i) -> std::span<const Value> {
      // One buffer for every row, as a caller lending its values would.
      row = row_of(c.ids[i]);
      // The next call overwrites this buffer, so insert_rows has to be done with a row before it
      // asks for the next.
      return row;
    });
    EXPECT_EQ(st.ok() ? std::string() : st.error().display(), want_error);
    for (uint32_t i = 0; i < want.size(); ++i) EXPECT_EQ(tree_entries(run, c.table, i), want[i]) << "tree " << i;
    ASSERT_OK_AND_ASSIGN(auto t, run.tree_root(c.table, 0));
    // For the repeated key this is 200, not 0 or 201.
    EXPECT_EQ(t.count, want_count);
  }
}

// Partial index "a > 0" on column a of a two-column table.
TEST(RowWrite, PartialIndexMembershipFollowsUpdates) {
  TableDef t = table("p", {col("id"), col("a")});
  IndexDef ix = index_on({1});
  ix.predicate = "a > 0";
  t.indexes = {ix};
  Schema s = orvane::testing::schema_of({t});
  BundlePrograms programs = compile_programs(s, nullptr, nullptr);
  // The outer list is per table, the inner per index. The program pushes column 1 and the constant
  // 0 and compares them with Gt, which is "a > 0".
  programs.partial_programs = {{orvane::testing::program(
      {Instr::u16(Op::PushCol, 1), Instr::u16(Op::PushConst, 0), Instr::plain(Op::Gt)}, {I(0)})}};
  MemDb db({t}, programs);
  MemTxn txn(db);
  // The three writes leave the row out of the index, bring it in and take it out: -5 gives no
  // entry, 5 adds one, and -1 removes it again along with its count.
  ASSERT_OK(insert_row(txn, 0, ValueList{I(1), I(-5)}));
  EXPECT_TRUE(tree_entries(txn, 0, 1).empty());
  ASSERT_OK(update_row(txn, 0, ValueList{I(1), I(5)}));
  EXPECT_EQ(tree_entries(txn, 0, 1).size(), 1u);
  ASSERT_OK(update_row(txn, 0, ValueList{I(1), I(-1)}));
  EXPECT_TRUE(tree_entries(txn, 0, 1).empty());
  EXPECT_EQ(txn.tree_root(0, 1)->count, 0u);

  MemDb bare({t});  // no compiled predicate: refused, not guessed
  MemTxn t2(bare);
  auto r = insert_row(t2, 0, ValueList{I(1), I(5)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported);
}

TEST(RowWrite, ExpressionIndexWithoutProgramsIsRefused) {
  TableDef t = table("e", {col("id"), col("a")});
  // The key part is an expression and not a column number; its text is in `expressions`, and the
  // bundle built from the table alone has no program to evaluate it.
  IndexDef ix = index_on({kExprKeyPart});
  ix.expressions = {std::string("a + 1")};
  t.indexes = {ix};
  MemDb db({t});
  MemTxn txn(db);
  expect_error(insert_row(txn, 0, ValueList{I(1), I(2)}), ErrorKind::Unsupported,
               "unsupported: index on `e` has expression key parts but no compiled programs" + std::string(22, ' ') +
                   "(this handle has no SQL layer installed). Refusing rather than" + std::string(22, ' ') +
                   "writing a key built without them.");
}

TEST(RowWrite, RawWrites) {
  MemDb db(tables());
  MemTxn txn(db);
  // The keys are real encoded ids but the values, "v1" and so on, are not rows: raw writes store
  // bytes as given, without decoding them.
  const std::string k1 = pk_of(1), k2 = pk_of(2);
  struct Case {
    const char* name;
    std::function<Result<bool>()> op;
    bool answer;
    // The cases share one transaction and build on each other, so their order matters and this
    // count is the running total.
    uint64_t count_after;
  };
  const Case cases[] = {
      {"insert_raw new", [&] { return insert_raw(txn, 1, k1, "v1"); }, true, 1},
      {"insert_raw existing", [&] { return insert_raw(txn, 1, k1, "other"); }, false, 1},
      {"put_raw replacing",
       [&]() -> Result<bool> {
         ORV_TRY(put_raw(txn, 1, k1, "v1b"));
         return true;
       },
       true, 1},
      {"put_raw new key counts",
       [&]() -> Result<bool> {
         ORV_TRY(put_raw(txn, 1, k2, "v2"));
         return true;
       },
       true, 2},
      {"delete_raw missing", [&] { return delete_raw(txn, 1, pk_of(3)); }, false, 2},
      {"delete_raw existing", [&] { return delete_raw(txn, 1, k2); }, true, 1},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(bool got, c.op());
    EXPECT_EQ(got, c.answer) << c.name;
    EXPECT_EQ(txn.tree_root(1, 0)->count, c.count_after) << c.name;
    EXPECT_EQ(tree_entries(txn, 1, 0).size(), c.count_after) << c.name;
  }
  EXPECT_EQ(tree_entries(txn, 1, 0)[0].second, "v1b");
}

TEST(RowWrite, NextRowid) {
  MemDb db(tables());
  MemTxn txn(db);
  ASSERT_OK_AND_ASSIGN(int64_t first, next_rowid(txn, 0));
  EXPECT_EQ(first, 1);
  for (int64_t id = 1; id <= 5; ++id) ASSERT_OK(insert_row(txn, 0, Row{id, {}, {}, {}}.values()));
  ASSERT_OK_AND_ASSIGN(int64_t six, next_rowid(txn, 0));
  EXPECT_EQ(six, 6);

  // AUTOINCREMENT: each call stores what it returns, so a deleted top row
  // is not handed out again.
  for (int64_t n = 1; n <= 5; ++n) {
    ASSERT_OK_AND_ASSIGN(int64_t id, next_rowid(txn, 1));
    EXPECT_EQ(id, n);
    ASSERT_OK(insert_row(txn, 1, ValueList{I(id), N()}));
  }
  const Value five[] = {I(5)};
  ASSERT_OK(delete_row(txn, 1, five));
  // The highest id in the table is 4 now, but the stored sequence is 5, so 6 comes next. The
  // second call gives 7 with no row inserted in between.
  EXPECT_EQ(*next_rowid(txn, 1), 6);
  EXPECT_EQ(*next_rowid(txn, 1), 7);

  struct Bump {
    int64_t rowid;
    int64_t stored;
  };
  // The stored number only rises: 100 sets it, 3 leaves it at 100, 101 raises it again.
  const Bump bumps[] = {{100, 100}, {3, 100}, {101, 101}};
  for (const Bump& b : bumps) {
    ASSERT_OK(bump_rowid_seq(txn, 1, b.rowid));
    ASSERT_OK_AND_ASSIGN(auto v, txn.system_record_get(rowid_seq_key(1)));
    ASSERT_TRUE(v && v->size() == 8);
    EXPECT_EQ(static_cast<int64_t>(btree::rd64(reinterpret_cast<const uint8_t*>(v->data()))), b.stored);
  }
  ASSERT_OK(bump_rowid_seq(txn, 0, 500));  // not AUTOINCREMENT: nothing stored
  ASSERT_OK_AND_ASSIGN(auto none, txn.system_record_get(rowid_seq_key(0)));
  EXPECT_FALSE(none);
  // Nine characters of prefix, then the table number in four bytes, highest byte first: 13 in all.
  EXPECT_EQ(rowid_seq_key(0x01020304), std::string("rowidseq/\x01\x02\x03\x04", 13));
}

TEST(RowWrite, NextRowidRefusesAnExhaustedRowidSpace) {
  MemDb db(tables());
  MemTxn txn(db);
  ASSERT_OK(insert_row(txn, 0, Row{INT64_MAX, {}, {}, {}}.values()));
  expect_error(next_rowid(txn, 0), ErrorKind::Unsupported, "unsupported: rowid space of table `t` is exhausted");
  // With a negative bump and no record the sequence starts at 0.
  ASSERT_OK(bump_rowid_seq(txn, 1, -7));
  ASSERT_OK_AND_ASSIGN(auto v, txn.system_record_get(rowid_seq_key(1)));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::string(8, '\0'));
  // Bumping to the largest id leaves no number for the next call, even though no row with that id
  // was inserted.
  ASSERT_OK(bump_rowid_seq(txn, 1, INT64_MAX));
  expect_error(next_rowid(txn, 1), ErrorKind::Unsupported, "unsupported: rowid space of table `seq` is exhausted");
}

TEST(RowWrite, WriteBlockedTableRefusesEveryWrite) {
  MemDb db(tables());
  MemTxn txn(db);
  ASSERT_OK(insert_row(txn, 0, Row{1, {}, {}, {}}.values()));
  CdcControlRecord ctl;
  ctl.version = 1;
  // Only table 0 is in the blocked set; the insert into table 1 at the end relies on that.
  ctl.blocked = TableSet{0};
  ASSERT_OK(txn.system_record_put(cdc::kControlKey, view(cdc::encode_control(ctl))));
  // Rows that would fail validation show that the refusal comes first.
  const ValueList bad_row{T("not an int")};
  const Value key[] = {I(1)};
  StringSource src("x");
  const std::vector<std::pair<const char*, std::function<Status()>>> in_txn = {
      {"insert", [&] { return insert_row(txn, 0, bad_row); }},
      {"update", [&]() -> Status { ORV_TRY(update_row(txn, 0, bad_row)); return ok_status(); }},
      {"delete", [&]() -> Status { ORV_TRY(delete_row(txn, 0, key)); return ok_status(); }},
      {"insert_raw", [&]() -> Status { ORV_TRY(insert_raw(txn, 0, "k", "v")); return ok_status(); }},
      {"put_raw", [&] { return put_raw(txn, 0, "k", "v"); }},
      {"delete_raw", [&]() -> Status { ORV_TRY(delete_raw(txn, 0, "k")); return ok_status(); }},
      {"delete_key_prefix", [&]() -> Status { ORV_TRY(delete_key_prefix(txn, 0, key)); return ok_status(); }},
      {"streaming", [&] { return insert_row_streaming(txn, 0, bad_row, 0, src); }},
  };
  txn.state().cdc_control.reset();  // the record was written behind the cache
  for (const auto& [name, op] : in_txn) {
    auto s = op();
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.error().kind(), ErrorKind::WriteBlocked) << name;
    EXPECT_EQ(s.error().display(), "table 0 is write-blocked (mirror frozen)") << name;
  }
  EXPECT_EQ(txn.tree_root(0, 0)->count, 1u);
  // Other tables stay writable.
  ASSERT_OK(insert_row(txn, 1, ValueList{I(1), N()}));
}

// Affinity, generated columns and CHECK are skipped for tables that have
// none of them; every row must still be stored (or refused) as shaping it
// step by step would: copy, convert, compute, validate.
TEST(RowWrite, RowsAreShapedAsEveryStepWouldShapeThem) {
  ColumnDef as_int = col("n", ColumnType::Int64, true);
  as_int.decl = "INTEGER";
  as_int.affinity = Affinity::Integer;
  ColumnDef as_real = col("r", ColumnType::Float64, true);
  as_real.decl = "REAL";
  as_real.affinity = Affinity::Real;
  ColumnDef as_text = col("s", ColumnType::Text, true);
  as_text.decl = "TEXT";
  as_text.affinity = Affinity::Text;
  ColumnDef any = col("x", ColumnType::Any, true);
  any.affinity = Affinity::Numeric;
  ColumnDef sum = col("g", ColumnType::Int64, true);
  // g is computed from columns 0 and 1, so what a caller passes for it does not decide the result:
  // one case passes 5, and the stored row must hold what compute_generated gives.
  sum.generated = orvane::testing::generated_reading({0, 1});
  ColumnDef checked = col("c", ColumnType::Int64, true);
  checked.check = "c > 0";
  ColumnDef unchecked = col("u", ColumnType::Int64, true);
  unchecked.check = "u > 0";  // no program: every write refused
  const std::vector<TableDef> defs = {
      table("plain", {col("id"), col("v", ColumnType::Text, true), col("f", ColumnType::Float64, true)}),
      table("converts", {col("id"), as_int, as_real, as_text, any}),
      table("generates", {col("id"), col("a", ColumnType::Int64, true), sum}),
      table("checks", {col("id"), checked}),
      table("unenforced", {col("id"), unchecked}),
  };
  BundlePrograms programs = compile_programs(orvane::testing::schema_of(defs), nullptr, nullptr);
  // check_programs is indexed by table and then by column. Table 3 gets a program for its column
  // 1; table 4 also declares a CHECK but is left without one.
  programs.check_programs[3].resize(2);
  programs.check_programs[3][1] = orvane::testing::program(
      {Instr::u16(Op::PushCol, 1), Instr::u16(Op::PushConst, 0), Instr::plain(Op::Gt)}, {I(0)});
  MemDb db(defs, programs);
  MemTxn txn(db);
  // Hides the helper function F in this test: from here on F is the value 2.5.
  const Value F = Value::real(2.5);
  struct Case {
    const char* name;
    uint32_t table;
    ValueList row;
  };
  // Rows of one table use different ids because every case writes to the same transaction, and a
  // repeated key would be refused for the wrong reason.
  const std::vector<Case> cases = {
      {"plain row", 0, {I(1), T("v"), F}},
      {"plain row with NULLs", 0, {I(2), N(), N()}},
      {"plain row, wrong kind", 0, {I(3), I(4), F}},
      {"plain row, NULL key", 0, {N(), T("v"), F}},
      {"plain row, one value short", 0, {I(5), T("v")}},
      {"plain row, context list", 0, {I(6), Value::list({}), F}},
      {"values already of their affinity", 1, {I(1), I(2), F, T("s"), I(3)}},
      {"text to integer", 1, {I(2), T("12"), N(), N(), N()}},
      {"integer to real", 1, {I(3), N(), I(7), N(), N()}},
      {"integer to text", 1, {I(4), N(), N(), I(8), N()}},
      {"numeric text in an any column", 1, {I(5), N(), N(), N(), T("9")}},
      {"text that stays text in an integer column", 1, {I(6), T("abc"), N(), N(), N()}},
      {"generated from two columns", 2, {I(1), I(41), N()}},
      {"generated over a NULL", 2, {I(2), N(), I(5)}},
      {"CHECK passes", 3, {I(1), I(5)}},
      {"CHECK fails", 3, {I(2), I(-5)}},
      {"CHECK of NULL", 3, {I(3), N()}},
      {"CHECK without a program", 4, {I(1), I(5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TableDef& def = db.bundle->schema.tables[c.table];
    // `want` is shaped here by the separate steps, in the order that matters: conversion first, so
    // that a generated column reads converted values; then the generated values; then validation
    // of the complete row. The first step that fails supplies the expected error.
    std::vector<Value> want(c.row.begin(), c.row.end());
    Status expected = ok_status();
    if (def.row_needs_coercion(want)) def.coerce_row(want);
    if (Status g = def.compute_generated(want); !g.ok()) {
      expected = std::move(g);
    } else {
      expected = db.bundle->validate_row(c.table, want);
    }
    // Shaped rows the encoder refuses.
    if (expected.ok()) {
      // Validation does not have the last word: the encoder may refuse a row that passed it, and
      // its error is then the expected one.
      auto encoded = row::encode(want, db.bundle->column_types[c.table]);
      if (!encoded.ok()) expected = encoded.take_error();
    }
    const Status got = insert_row(txn, c.table, c.row);
    EXPECT_EQ(got.ok() ? "stored" : got.error().display(), expected.ok() ? "stored" : expected.error().display());
    if (!got.ok() || !expected.ok()) continue;
    auto stored = get_row(txn, c.table, std::span<const Value>(want).first(1));
    EXPECT_TRUE(stored.ok() && stored->has_value());
    if (stored.ok() && stored->has_value()) { EXPECT_EQ(**stored, want); }
  }
}

// A row's table key is the encoding of its primary-key values under the
// key's part forms, however it is reached: one integer column, a collated
// or any-typed key column, a key column that is not the first, a key of two
// columns. Integer keys of one table also sort as their numbers do.
TEST(RowWrite, PrimaryKeysEncodeAsTheirPartFormsSay) {
  // A collation on an integer column has no text to fold, yet the column carries it; its keys must
  // still sort as numbers.
  ColumnDef nocase_int = col("n");
  nocase_int.collation = Collation::NoCase;
  ColumnDef nocase_text = col("s", ColumnType::Text);
  nocase_text.collation = Collation::NoCase;
  // Two tables depart from a single key in column 0: "key_second" has it in column 1, "two_ints"
  // in columns 0 and 1.
  const std::vector<TableDef> defs = {
      table("ints", {col("id"), col("v", ColumnType::Text, true)}),
      table("collated_int", {nocase_int, col("v", ColumnType::Text, true)}),
      table("any_key", {col("k", ColumnType::Any), col("v", ColumnType::Text, true)}),
      table("key_second", {col("v", ColumnType::Text, true), col("id")}, {1}),
      table("two_ints", {col("a"), col("b"), col("v", ColumnType::Text, true)}, {0, 1}),
      table("text_key", {nocase_text, col("v", ColumnType::Text, true)}),
      table("float_key", {col("f", ColumnType::Float64), col("v", ColumnType::Text, true)}),
  };
  MemDb db(defs);
  const SchemaBundle& b = *db.bundle;
  // The ends of the range, both sides of zero, and values where another byte starts to be used,
  // such as 255 and 256. They are in ascending order, which the sort check at the end needs.
  const int64_t ints[] = {INT64_MIN, INT64_MIN + 1, -256, -1, 0, 1, 255, 256, 65536, INT64_MAX - 1, INT64_MAX};
  struct Case {
    const char* name;
    uint32_t table;
    std::function<ValueList(int64_t)> row;
  };
  // Halving before negating in the two-column case keeps INT64_MIN in range, since -INT64_MIN
  // cannot be represented. The remainder by 4096 keeps the reals whole and exact.
  const std::vector<Case> cases = {
      {"integer key", 0, [](int64_t i) { return ValueList{I(i), T("v")}; }},
      {"collated integer key", 1, [](int64_t i) { return ValueList{I(i), T("v")}; }},
      {"integer in an any-typed key", 2, [](int64_t i) { return ValueList{I(i), T("v")}; }},
      {"whole real in an any-typed key", 2,
       [](int64_t i) { return ValueList{Value::real(static_cast<double>(i % 4096)), T("v")}; }},
      {"text in an any-typed key", 2, [](int64_t i) { return ValueList{T(std::to_string(i)), T("v")}; }},
      {"integer key in the second column", 3, [](int64_t i) { return ValueList{T("v"), I(i)}; }},
      {"two integer columns", 4, [](int64_t i) { return ValueList{I(i), I(-(i / 2)), T("v")}; }},
      {"collated text key", 5, [](int64_t i) { return ValueList{T("Key" + std::to_string(i)), T("v")}; }},
      {"real key", 6, [](int64_t i) { return ValueList{Value::real(static_cast<double>(i)), T("v")}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TableDef& def = b.schema.tables[c.table];
    std::vector<Bytes> keys;
    for (int64_t i : ints) {
      const ValueList row = c.row(i);
      std::vector<Value> key_values;
      // Picked in the order of the key definition, which need not be the start of the row: for
      // "key_second" it is column 1.
      for (uint16_t o : def.primary_key) key_values.push_back(row[o]);
      ASSERT_OK_AND_ASSIGN(Bytes want, b.encode_primary_key(c.table, key_values));
      ASSERT_OK_AND_ASSIGN(Bytes got, primary_key_of_row(b, c.table, row));
      EXPECT_EQ(view(got), view(want)) << i;
      Bytes into = {0x55, 0x66};  // left over from an earlier row
      // The buffer has to be replaced, not added to; otherwise the two old bytes would stand
      // before the key.
      ASSERT_OK(primary_key_of_row_into(b, c.table, row, into));
      EXPECT_EQ(view(into), view(want)) << i;
      keys.push_back(std::move(got));
    }
    // Tables 0, 1 and 3 have a single integer key column. Their keys are compared byte by byte, so
    // this holds only if the encoding puts negative numbers before positive ones.
    if (c.table <= 1 || c.table == 3) { EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << "integer order"; }
  }
}

// A run of rows into one table looks up its capture, block and watermark
// state once; a change to that state between two rows of the transaction
// must reach the second row.
TEST(RowWrite, StateChangedBetweenRowsReachesTheNextRow) {
  // Writes the control record and then sets the transaction's cached copy, either to the same
  // record or to nothing. In the second case the next row has to read the stored record again.
  const auto put_control = [](MemTxn& txn, CdcControlRecord ctl, bool keep) {
    ASSERT_OK(txn.system_record_put(cdc::kControlKey, view(cdc::encode_control(ctl))));
    if (keep) {
      txn.state().cdc_control = ctl;  // as the writer of the record keeps it
    } else {
      txn.state().cdc_control.reset();  // or as a rollback forgets it
    }
  };
  struct Case {
    const char* name;
    std::function<void(MemTxn&)> change;
    bool refused;
    int dirty_entries;  // system records the second row writes (a dirty entry and its sequence entry)
    bool mark_left;
  };
  // In each record the first set names the captured tables and the second the blocked ones.
  // Capture of table 0 costs two system records for the row, capture of table 1 none, and
  // switching capture off for the transaction overrides the record.
  const Case cases[] = {
      {"nothing changed", [](MemTxn&) {}, false, 0, false},
      {"capture turned on", [&](MemTxn& t) { put_control(t, {1, TableSet{0}, TableSet{}}, true); }, false, 2, false},
      {"write block turned on", [&](MemTxn& t) { put_control(t, {1, TableSet{}, TableSet{0}}, true); }, true, 0, false},
      {"control record read again", [&](MemTxn& t) { put_control(t, {1, TableSet{0}, TableSet{}}, false); }, false, 2,
       false},
      {"another table captured", [&](MemTxn& t) { put_control(t, {1, TableSet{1}, TableSet{}}, true); }, false, 0,
       false},
      {"capture switched off for the transaction",
       [&](MemTxn& t) {
         put_control(t, {1, TableSet{0}, TableSet{}}, true);
         t.capture = false;
       },
       false, 0, false},
      {"watermark read again",
       [](MemTxn& t) {
         ASSERT_OK(t.system_record_put(segment_watermark_key(0), std::string(16, '\0')));
         t.state().watermarks.clear();
       },
       false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemDb db(tables());
    MemTxn txn(db);
    // Table 0, then 1, then 0 again, so the state looked up last belongs to table 0, the table of
    // the row after the change.
    ASSERT_OK(insert_row(txn, 0, Row{1, {}, {}, {}}.values()));
    ASSERT_OK(insert_row(txn, 1, ValueList{I(1), N()}));
    ASSERT_OK(insert_row(txn, 0, Row{2, {}, {}, {}}.values()));
    c.change(txn);
    const int writes_before = txn.sysrec_writes;
    const Status s = insert_row(txn, 0, Row{3, {}, {}, {}}.values());
    if (c.refused) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().kind(), ErrorKind::WriteBlocked);
    } else {
      ASSERT_OK(s);
    }
    EXPECT_EQ(txn.sysrec_writes - writes_before, c.dirty_entries);
    ASSERT_OK_AND_ASSIGN(auto mark, txn.system_record_get(segment_watermark_key(0)));
    // The watermark case stores a mark and clears the cache; the insert must read the state again
    // and remove the mark, so that none is left.
    EXPECT_EQ(mark.has_value(), c.mark_left);
    EXPECT_EQ(txn.tree_root(0, 0)->count, c.refused ? 2u : 3u);
  }
}

TEST(RowWrite, LargeRowsGoToExtentsAboveTheThreshold) {
  // One text column: the encoded row is 1 (bitmap) + 8 (id) + 8 (slot) + n.
  TableDef t = table("big", {col("id"), col("body", ColumnType::Text)});
  TableDef u = table("ubig", {col("id"), col("k"), col("body", ColumnType::Text)});
  u.indexes = {index_on({1}, true)};
  MemDb db({t, u});
  db.extent_threshold = 32768;
  struct Case {
    int64_t id;
    size_t encoded;
    bool extent;
  };
  // The threshold itself is still inline: 32768 bytes stay in the tree, and one more byte sends
  // the row to an extent.
  const Case cases[] = {{1, 32768, false}, {2, 32769, true}, {3, 2000, false}};
  for (const Case& c : cases) {
    MemTxn txn(db);
    ASSERT_OK(insert_row(txn, 0, ValueList{I(c.id), T(std::string(c.encoded - 17, 'q'))}));
    ASSERT_OK(txn.commit());
  }
  auto reader = db.reader();
  ASSERT_OK_AND_ASSIGN(auto root, reader->tree_root(0, 0));
  for (const Case& c : cases) {
    // Fetches how the row is stored rather than the row itself, to tell an inline value from an
    // extent.
    ASSERT_OK_AND_ASSIGN(auto ref, btree::get_ref_snap(db.space, root.root, pk_of(c.id)));
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->kind == btree::StoredRef::Kind::Extent, c.extent) << c.encoded;
    if (c.extent) { EXPECT_EQ(ref->length, c.encoded); }
    const Value k[] = {I(c.id)};
    ASSERT_OK_AND_ASSIGN(auto row, reader->get_row(0, k));
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)[1].as_text().size(), c.encoded - 17);
  }
  // Conflicts of a large row are found before any page is allocated.
  MemTxn again(db);
  const std::string body(40000, 'z');
  ASSERT_OK(insert_row(again, 1, ValueList{I(1), I(7), T(body)}));
  // Taken after the first large insert, so that its extent is already counted and only the two
  // refused rows could change the number.
  const uint64_t pages = again.pages().pages_allocated();
  expect_error(insert_row(again, 0, ValueList{I(2), T(body)}), ErrorKind::PrimaryKey,
               "PRIMARY KEY violation in big.id");
  expect_error(insert_row(again, 1, ValueList{I(2), I(7), T(body)}), ErrorKind::Unique, "UNIQUE violation: ubig.k");
  EXPECT_EQ(again.pages().pages_allocated(), pages);

  db.extent_threshold.reset();  // no threshold: never an extent
  MemTxn plain(db);
  ASSERT_OK(insert_row(plain, 0, ValueList{I(9), T(body)}));
  ASSERT_OK_AND_ASSIGN(auto r9, plain.tree_root(0, 0));
  ASSERT_OK_AND_ASSIGN(auto v9, btree::get_txn(plain.pages(), r9.root, pk_of(9)));
  ASSERT_TRUE(v9);
  EXPECT_EQ(v9->size(), body.size() + 17);
}

// The transaction's encode buffer lives until commit: an update to a large
// row, stored inline or as an extent, must not leave the row's size in it.
TEST(RowWrite, AnUpdateToALargeRowLeavesTheTransactionsBufferSmall) {
  const TableDef t = table("big", {col("id"), col("body", ColumnType::Text)});
  const std::string body(1 << 20, 'u');
  // No threshold keeps the row inline, 32768 makes it an extent; the two ways of writing are both
  // covered.
  for (const std::optional<uint64_t> threshold : {std::optional<uint64_t>(), std::optional<uint64_t>(32768)}) {
    MemDb db({t});
    db.extent_threshold = threshold;
    MemTxn txn(db);
    ASSERT_OK(insert_row(txn, 0, ValueList{I(1), T("small")}));
    ASSERT_OK_AND_ASSIGN(bool found, update_row(txn, 0, ValueList{I(1), T(body)}));
    ASSERT_TRUE(found);
    // Capacity, not size, is what stays allocated after a buffer is cleared. A buffer that had
    // once held this row would have room for more than a mebibyte.
    EXPECT_LT(txn.state().row_buf.capacity(), body.size()) << threshold.has_value();
    ASSERT_OK(txn.commit());
    const Value k[] = {I(1)};
    ASSERT_OK_AND_ASSIGN(auto row, db.reader()->get_row(0, k));
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)[1].as_text(), body);
  }
}

TEST(RowWrite, FullTextTreeFollowsRowWrites) {
  TableDef docs = table("docs", {col("id"), col("body", ColumnType::Text, true)});
  docs.kind = TableKind::full_text(FtsTokenizer::Unicode61, FtsModule::Fts5);
  MemDb db({docs});
  MemTxn txn(db);
  // Number of rows found for a term. A failed search yields 99, a number no check below expects.
  auto hits = [&](const char* term) {
    auto r = fts_search(txn, 0, fts::term_prefix(term));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->size() : size_t{99};
  };
  ASSERT_OK(insert_row(txn, 0, ValueList{I(1), T("hello world")}));
  EXPECT_EQ(hits("hello"), 1u);
  ASSERT_OK(update_row(txn, 0, ValueList{I(1), T("goodbye world")}));
  EXPECT_EQ(hits("hello"), 0u) << "the old row's tokens go";
  EXPECT_EQ(hits("goodbye"), 1u);
  const Value k[] = {I(1)};
  ASSERT_OK(delete_row(txn, 0, k));
  EXPECT_EQ(hits("goodbye"), 0u);
  EXPECT_EQ(hits("world"), 0u);
}

TEST(RowWrite, WriteSideReadsSeeOwnWritesAndCharge) {
  TableDef t = table("w", {col("id"), col("a", ColumnType::Int64), col("b", ColumnType::Text)});
  ColumnDef nc = col("n", ColumnType::Text, true);
  nc.collation = Collation::NoCase;
  t.columns.push_back(nc);
  // Tree 1 is the unique index on a and b together, tree 2 the plain index on a, tree 3 the one on
  // n, which folds case.
  t.indexes = {index_on({1, 2}, true), index_on({1}), index_on({3})};
  MemDb db({t});
  db.work_budget = 10;
  MemTxn txn(db);
  const std::vector<ValueList> rows = {
      {I(1), I(1), T("ab"), T("abc")}, {I(2), I(1), T("abc"), N()}, {I(3), I(2), T("ab"), N()},
      {I(4), I(1), T("b"), N()},
  };
  for (const auto& r : rows) ASSERT_OK(insert_row(txn, 0, r));
  struct Case {
    const char* name;
    uint32_t tree;
    ValueList key;
    std::vector<int64_t> ids;
  };
  // A key may name fewer columns than the index has: {1} finds rows 1, 2 and 4. A column that is
  // named must match whole, though: "a" does not find "ab".
  const Case cases[] = {
      {"full unique key", 1, {I(1), T("ab")}, {1}},
      {"text parts match exactly", 1, {I(2), T("a")}, {}},
      {"prefix of a unique index", 1, {I(1)}, {1, 2, 4}},
      {"non-unique equal keys in pk order", 2, {I(1)}, {1, 2, 4}},
      {"NOCASE lookup", 3, {T("ABC")}, {1}},
      {"NULL matches nothing", 2, {N()}, {}},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(auto got, index_lookup(txn, 0, c.tree, c.key));
    std::vector<int64_t> ids;
    for (const auto& r : got) ids.push_back(r[0].as_int());
    EXPECT_EQ(ids, c.ids) << c.name;
  }
  const Value k3[] = {I(3)};
  const uint16_t ords[] = {2, 0};
  ASSERT_OK_AND_ASSIGN(auto cols, get_row_columns(txn, 0, k3, ords));
  ASSERT_TRUE(cols);
  EXPECT_EQ(*cols, (ValueList{T("ab"), I(3)}));

  // Budget 10: the reads above charged 7 entries; the scan of 4 rows
  // passes it on its fourth.
  EXPECT_EQ(txn.rows_used().load(), 7u);
  // Three rows bring the total from 7 to 10, which is still allowed; the fourth makes it 11, the
  // number in the message.
  expect_error(scan_range(txn, 0, btree::KeyBound::none(), btree::KeyBound::none()), ErrorKind::BudgetExceeded,
               "runtime budget exceeded: 11 work-rows > limit 10 while evaluating scan of table \"w\"; "
               "raise [runtime] max_work_rows in the config to allow more");
}

}  // namespace
}  // namespace orvane::rowtest

namespace orvane::rowtest {
namespace {

// A prefix of key columns names exactly the rows holding those values:
// never a row whose text merely begins with them ("ab" against "ab\0x", whose
// key bytes begin the same way) nor one of a neighbouring value. The prefix
// read hands over the rows the prefix delete then removes, in key order.
TEST(RowWrite, KeyPrefixDeleteTakesExactlyTheNamedRows) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes inside the strings; a plain literal would end at them. The
  // row with "ab\0x" must not count as "ab", nor "x\0" as "x", although they lie close together in
  // the tree.
  const std::vector<std::tuple<std::string, std::string, int64_t>> rows = {
      {"a", "x", 1},  {"ab", "x", 1},       {"ab", "x", 2},   {"ab", "x\0"s, 1}, {"ab", "y", 1},
      {"ab\0x"s, "x", 1}, {"abc", "x", 1}, {"b", "", 1},    {"", "x", 1},
  };
  struct Case {
    const char* name;
    ValueList prefix;
    std::vector<size_t> gone;  // indexes into `rows`
  };
  // {"ab"} names the four rows 1 to 4 but neither "ab\0x" nor "abc". Adding "x" leaves out "x\0"
  // and "y". An empty text is a value and names one row, while an empty prefix names all nine.
  const Case cases[] = {
      {"first column", {T("ab")}, {1, 2, 3, 4}},
      {"two columns", {T("ab"), T("x")}, {1, 2}},
      {"whole key", {T("ab"), T("x"), I(2)}, {2}},
      {"empty text", {T("")}, {8}},
      {"no such value", {T("aa")}, {}},
      {"no prefix: every row", {}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    // The key is all three columns, so the rows are nothing but key, and the table has no index. A
    // new database per case lets each start with the nine rows.
    MemDb db({table("m", {col("s", ColumnType::Text), col("t", ColumnType::Text), col("n")}, {0, 1, 2})});
    MemTxn txn(db);
    for (const auto& [s, t, n] : rows) ASSERT_OK(insert_row(txn, 0, ValueList{T(s), T(t), I(n)}));
    const auto in_key_order = [&](bool gone) {
      std::vector<ValueList> want;
      for (size_t i = 0; i < rows.size(); ++i) {
        if ((std::find(c.gone.begin(), c.gone.end(), i) != c.gone.end()) != gone) continue;
        const auto& [s, t, n] = rows[i];
        want.push_back(ValueList{T(s), T(t), I(n)});
      }
      // Sorted by the encoded keys, because that is the order of the tree; encoding the whole row
      // works as its columns are the key in order.
      std::sort(want.begin(), want.end(), [&](const ValueList& x, const ValueList& y) {
        Bytes kx, ky;
        EXPECT_TRUE(keycode::encode_key(kx, x).ok());
        EXPECT_TRUE(keycode::encode_key(ky, y).ok());
        return kx < ky;
      });
      return want;
    };
    std::vector<ValueList> read;
    // Returning true asks for the next row. The read comes before the delete, which would leave it
    // nothing to find.
    ASSERT_OK(scan_key_prefix_each(txn, 0, c.prefix, [&](ValueList&& row) -> Result<bool> {
      read.push_back(std::move(row));
      return true;
    }));
    EXPECT_EQ(read, in_key_order(true)) << c.name;
    ASSERT_OK_AND_ASSIGN(auto removed, delete_key_prefix(txn, 0, c.prefix));
    // An empty result would mean the table was declined, as in the next test; here the delete is
    // done and reports how many rows went.
    ASSERT_TRUE(removed.has_value()) << c.name;
    EXPECT_EQ(*removed, c.gone.size()) << c.name;
    ASSERT_OK_AND_ASSIGN(auto left, scan_range(txn, 0, btree::KeyBound::none(), btree::KeyBound::none()));
    const std::vector<ValueList> want = in_key_order(false);
    EXPECT_EQ(left, want) << c.name;
    EXPECT_EQ(txn.tree_root(0, 0)->count, want.size()) << c.name;
  }
}

// Rows whose indexes must follow them are left to the row-by-row delete.
TEST(RowWrite, KeyPrefixDeleteLeavesIndexedTablesToTheCaller) {
  MemDb db(tables());
  MemTxn txn(db);
  ASSERT_OK(insert_row(txn, 0, Row{1, 5, "b", "c"}.values()));
  const Value key[] = {I(1)};
  ASSERT_OK_AND_ASSIGN(auto removed, delete_key_prefix(txn, 0, key));
  // No value rather than 0: 0 would say that no row matched, while this tells the caller to delete
  // row by row.
  EXPECT_FALSE(removed.has_value());
  EXPECT_EQ(txn.tree_root(0, 0)->count, 1u);
}

}  // namespace
}  // namespace orvane::rowtest
