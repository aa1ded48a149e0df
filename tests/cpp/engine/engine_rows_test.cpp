// Row writes through the engine's write transaction and reads through its
// snapshots: the adapters that bind the row-level operations to the engine.
#include <sys/wait.h>
#include <unistd.h>

#include "core/engine/index_entries.h"
#include "core/engine/read.h"
#include "core/engine/row_txn.h"
#include "core/engine/row_write.h"
#include "spine_fixture.h"

namespace orvane::spine_test {
namespace {

// Commits rows through EngineRowTxn on a write transaction, then checks what SnapshotReader
// returns for them from a snapshot. Row functions take the adapter, while commit is called on the
// transaction beneath it, and a snapshot sees only commits made before its begin_read. Rows come
// from this builder, whose names differ for each id because the table refuses a repeated name. The
// tests cover batched against single reads, the refusal of a duplicate with the counters after it,
// and a snapshot that outlives another process's commit.
ValueList item(int64_t id) {
  return {Value::integer(id), Value::text("name-" + std::to_string(id)), Value::real(id * 0.5)};
}

// The batched snapshot reads answer, key by key, what the single reads
// answer.
TEST(EngineRows, BatchedSnapshotReadsAnswerAsSingleReadsDo) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "commit");
  ASSERT_OK(e);
  const auto key = [](int64_t id) { return ValueList{Value::integer(id)}; };
  {
    auto txn = (*e)->begin_write();
    ASSERT_OK(txn);
    EngineRowTxn rows(**txn);
    for (int64_t id = 1; id <= 900; ++id) ASSERT_OK(insert_row(rows, 0, item(id)));
    // Ids 1, 4, 7 and so on up to 898 get a record, so of the 900 rows one in three has one: rec/4
    // exists and rec/5 does not.
    for (int64_t id = 1; id <= 900; id += 3) {
      ASSERT_OK((*txn)->system_record_put("rec/" + std::to_string(id), "v" + std::to_string(id)));
    }
    ASSERT_OK((*txn)->commit());
  }
  {
    // This commit touches rows only. Row 1001 therefore has no record, while rec/7 outlives row 7,
    // so for these two ids the row and record answers differ.
    auto txn = (*e)->begin_write();
    ASSERT_OK(txn);
    EngineRowTxn rows(**txn);
    ASSERT_OK(insert_row(rows, 0, item(1001)));
    ASSERT_OK(delete_row(rows, 0, key(7)));
    ASSERT_OK((*txn)->commit());
  }
  struct Case {
    const char* name;
    std::vector<int64_t> ids;
  };
  // The ids are deliberately unsorted and partly repeated, since answer i must belong to key i
  // whatever order the batch is looked up in.
  const Case cases[] = {
      {"none", {}},
      {"present, scattered", {611, 3, 287, 900, 1, 455, 12, 777, 64, 333, 599, 808, 21, 142, 500, 899, 2}},
      {"absent: below, between and above", {0, 901, -5, 1000000}},
      {"one key twice and an absent one twice", {40, 0, 40, 0}},
      {"written and deleted by a later commit", {1001, 7}},
  };
  auto snap = (*e)->begin_read();
  ASSERT_OK(snap);
  SnapshotReader reader(*snap);
  for (const Case& c : cases) {
    std::vector<ValueList> pks;
    std::vector<std::string> recs;
    for (int64_t id : c.ids) {
      pks.push_back(key(id));
      recs.push_back("rec/" + std::to_string(id));
    }
    auto rows = reader.get_rows(0, pks);
    ASSERT_OK(rows);
    auto records = reader.system_records_get(recs);
    ASSERT_OK(records);
    // Sizes are asserted before the loop indexes both results. A repeated key takes a slot each
    // time: {40, 0, 40, 0} must give four answers, and the empty list none.
    ASSERT_EQ(rows->size(), pks.size()) << c.name;
    ASSERT_EQ(records->size(), recs.size()) << c.name;
    for (size_t i = 0; i < pks.size(); ++i) {
      auto one = reader.get_row(0, pks[i]);
      ASSERT_OK(one);
      // Both sides are optionals, so an absent key matches only when both reads report it as
      // absent.
      EXPECT_EQ((*rows)[i], *one) << c.name << ", row " << c.ids[i];
      auto one_rec = reader.system_record_get(recs[i]);
      ASSERT_OK(one_rec);
      EXPECT_EQ((*records)[i], *one_rec) << c.name << ", record " << c.ids[i];
    }
  }
  // The answers are not vacuous: rows and records present and absent.
  auto mixed = reader.get_rows(0, std::vector<ValueList>{key(1001), key(7), key(4)});
  ASSERT_OK(mixed);
  EXPECT_EQ(*mixed, (std::vector<std::optional<ValueList>>{item(1001), std::nullopt, item(4)}));
  auto recs = reader.system_records_get(std::vector<std::string>{"rec/4", "rec/5"});
  ASSERT_OK(recs);
  EXPECT_EQ(*recs, (std::vector<std::optional<std::string>>{std::string("v4"), std::nullopt}));
  ASSERT_OK(snap->release());
}

TEST(EngineRows, WriteCommitAndReadBack) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "commit");
  ASSERT_OK(e);
  {
    auto txn = (*e)->begin_write();
    ASSERT_OK(txn);
    EngineRowTxn rows(**txn);
    for (int64_t id = 1; id <= 300; ++id) ASSERT_OK(insert_row(rows, 0, item(id)));
    // Id 301 is new and only the name repeats row 7, so the refusal can come from the unique name
    // alone and not from the primary key.
    ValueList dup = item(301);
    dup[1] = Value::text("name-7");
    auto refused = insert_row(rows, 0, dup);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "UNIQUE violation: items.name");
    // The transaction stays usable after the refused insert. The counts of 300 below, for the
    // table and for index 2, show that the refused row left nothing behind.
    ASSERT_OK((*txn)->commit());
  }
  auto snap = (*e)->begin_read();
  ASSERT_OK(snap);
  SnapshotReader reader(*snap);
  const Value key[] = {Value::text("name-42")};
  auto by_name = reader.index_lookup(0, 1, key);
  ASSERT_OK(by_name);
  ASSERT_EQ(by_name->size(), 1u);
  EXPECT_EQ((*by_name)[0], item(42));
  auto count = reader.count_range(0, btree::KeyBound::none(), btree::KeyBound::none());
  ASSERT_OK(count);
  EXPECT_EQ(*count, 300u);
  // An exact total after one lookup and one full count, so a read added above may change it.
  EXPECT_EQ(snap->rows_used().load(), 300u) << "the reader charges the snapshot's own counter";
  auto entries = reader.index_entry_count(0, 2);
  ASSERT_OK(entries);
  EXPECT_EQ(*entries, 300u);
  auto stamp = reader.catalog_aux(0);
  ASSERT_OK(stamp);
  // All 300 inserts went in with one commit, and the stamp stands at 1: it does not count rows.
  EXPECT_EQ(*stamp, 1u);

  // Once the slot is given back the reader sees the eviction at its next
  // liveness test.
  ASSERT_OK(snap->release());
  auto folded = reader.fold_range(0, btree::KeyBound::none(), btree::KeyBound::none(), 0, {},
                                  [](const Value&) { return ok_status(); });
  ASSERT_FALSE(folded.ok());
  EXPECT_EQ(folded.error().kind(), ErrorKind::SnapshotEvicted);
}

TEST(EngineRows, SnapshotKeepsItsRowsWhileAnotherProcessWrites) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto e = open_engine(path, "commit");
  ASSERT_OK(e);
  {
    auto txn = (*e)->begin_write();
    ASSERT_OK(txn);
    EngineRowTxn rows(**txn);
    for (int64_t id = 1; id <= 100; ++id) ASSERT_OK(insert_row(rows, 0, item(id)));
    ASSERT_OK((*txn)->commit());
  }
  auto snap = (*e)->begin_read();
  ASSERT_OK(snap);
  // The child inherits copies of dir, e and snap. It leaves through _exit, which skips their
  // destructors and the exit handlers, and reports the failed step as its exit code because a
  // gtest assertion there would not reach the parent.
  const pid_t child = ::fork();
  if (child == 0) {
    // A second process deletes half the rows and updates the rest.
    auto ce = open_engine(path, "commit");
    if (!ce.ok()) ::_exit(1);
    auto txn = (*ce)->begin_write();
    if (!txn.ok()) ::_exit(2);
    EngineRowTxn rows(**txn);
    for (int64_t id = 1; id <= 100; ++id) {
      const Value k[] = {Value::integer(id)};
      ValueList renamed = item(id);
      renamed[1] = Value::text("renamed-" + std::to_string(id));
      // Odd ids are deleted and even ids renamed: 3 goes, 2 becomes renamed-2, and 50 rows remain.
      if (id % 2 ? !delete_row(rows, 0, k).ok() : !update_row(rows, 0, renamed).ok()) ::_exit(3);
    }
    if (!(*txn)->commit().ok()) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has meaning only after a normal exit, so a child killed by a signal must fail
  // here first.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  {
    SnapshotReader old(*snap);
    auto all = old.count_range(0, btree::KeyBound::none(), btree::KeyBound::none());
    ASSERT_OK(all);
    EXPECT_EQ(*all, 100u) << "the pinned epoch is unchanged";
    // Row 3 is among those the child deleted, yet the older snapshot must still return it.
    const Value k[] = {Value::integer(3)};
    auto row = old.get_row(0, k);
    ASSERT_OK(row);
    EXPECT_TRUE(row->has_value());
  }
  auto fresh = (*e)->begin_read();
  ASSERT_OK(fresh);
  SnapshotReader now(*fresh);
  auto all = now.count_range(0, btree::KeyBound::none(), btree::KeyBound::none());
  ASSERT_OK(all);
  EXPECT_EQ(*all, 50u);
  // Finding row 2 by its new name shows that the child's update reached index 1 as well as the
  // row.
  const Value renamed[] = {Value::text("renamed-2")};
  auto hit = now.index_lookup(0, 1, renamed);
  ASSERT_OK(hit);
  ASSERT_EQ(hit->size(), 1u);
  EXPECT_EQ((*hit)[0][0], Value::integer(2));
}

}  // namespace
}  // namespace orvane::spine_test
