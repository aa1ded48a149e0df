// Receipts on small tables: stored rows and chunks under a policy and mode
// to the table, the report, the conflicts and the seen-marks; and the
// faults a receipt must not have (values compared in another form than the
// table stores, an empty dump wiping a table, a dropped source's receipt
// sweeping later).
#include <stdlib.h>

#include <functional>
#include <set>

#include "database/ingest/ingest.h"
#include "database/ingest/ingest_run.h"
#include "ingest_fixture.h"

namespace orvane {
namespace {

using testing::F;
using testing::I;
using testing::IngestDb;
using testing::T;

// Returns the TOML of source `s` with two edges over one table: `t_dump`, whose strategy is dump,
// and `t_delta`, which names the cursor `u`. A cursor must be a column of its table, so a table
// used with this text needs a column `u` even when a test never fills it. The dump edge comes
// first, and the cursor test relies on that order when it indexes the state list.
std::string source_spec(std::string_view policy, std::string_view table = "t") {
  const std::string t(table);
  return "[source]\nname = \"s\"\npolicy = \"" + std::string(policy) +
         "\"\n[[source.edge]]\nname = \"" + t + "_dump\"\ntable = \"" + t +
         "\"\nstrategy = \"dump\"\n[[source.edge]]\nname = \"" + t + "_delta\"\ntable = \"" + t +
         "\"\ncursor = \"u\"\n";
}

// Inserts the rows directly, past any receipt, so they leave no seen-marks. `$1` is bound twice,
// so `u` gets the same number as `id`: the pair {2, "b"} becomes the row (2, "b", 2).
void fill(IngestDb& db, const std::vector<std::pair<int64_t, std::string>>& rows) {
  for (const auto& [id, v] : rows) db.exec("INSERT INTO t (id, v, u) VALUES ($1, $2, $1)", {I(id), T(v)});
}

// The (id, v) pairs handed over in one `ingest_rows` call, in that order. The order matters when a
// key repeats, because a later row is compared with what the earlier one wrote.
struct Chunk {
  std::vector<std::pair<int64_t, std::string>> rows;
};

// Takes each case through begin, one `ingest_rows` call per chunk and finish on a fresh database.
// The seen-marks are checked between the last chunk and finish, the table and the report after it.
TEST(IngestReceiptTest, DiffsAgainstTheStoredTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, std::string>> stored;
    std::vector<Chunk> chunks;
    std::string policy;
    IngestMode mode;
    std::vector<std::string> table;  // "id v" after finish
    // `updated` and `unchanged` count incoming rows, not distinct keys: {1, "x"} and {1, "y"} over
    // a stored {1, "a"} make two updates. A stored row absent from a dump counts as deleted under
    // policy source and as a conflict under local.
    int64_t inserted, updated, deleted, unchanged, conflicts;
    std::vector<std::string> conflict_rows;  // "k kind"
  };
  // In "dump replaces" the table holds 1 a, 2 b, 3 c and the chunks bring 1 a, 2 B and then 4 d.
  // Key 1 is unchanged, 2 updated and 4 inserted, and finish deletes 3 because no chunk marked it.
  // Under local the same kind of dump leaves the rows alone and records 2 as differing and 3 as
  // vanished.
  const Case cases[] = {
      {"dump into empty", {}, {{{{1, "a"}, {2, "b"}}}}, "source", IngestMode::Dump, {"1 a", "2 b"}, 2, 0, 0, 0, 0, {}},
      // The second row is compared with what the first one wrote, and the
      // key is marked once.
      {"a row seen twice in one chunk",
       {{1, "a"}, {2, "b"}},
       {{{{1, "x"}, {1, "y"}}}},
       "source",
       IngestMode::Dump,
       {"1 y"},
       0, 2, 1, 0, 0,
       {}},
      // Each later row of a key sees what the earlier one wrote: a change
      // undone in the same chunk is written back, a new row is inserted once.
      {"a row changed and changed back in one chunk",
       {{1, "a"}},
       {{{{1, "x"}, {5, "n"}, {1, "a"}, {5, "n"}}}},
       "source",
       IngestMode::Dump,
       {"1 a", "5 n"},
       1, 2, 0, 1, 0,
       {}},
      {"dump replaces",
       {{1, "a"}, {2, "b"}, {3, "c"}},
       {{{{1, "a"}, {2, "B"}}}, {{{4, "d"}}}},
       "source",
       IngestMode::Dump,
       {"1 a", "2 B", "4 d"},
       1, 1, 1, 1, 0,
       {}},
      {"dump under local keeps",
       {{1, "a"}, {2, "b"}, {3, "c"}},
       {{{{1, "a"}, {2, "B"}}}},
       "local",
       IngestMode::Dump,
       {"1 a", "2 b", "3 c"},
       0, 0, 0, 1, 2,
       {"Int(2) differs", "Int(3) vanished"}},
      {"delta never deletes",
       {{1, "a"}, {2, "b"}},
       {{{{2, "B"}, {5, "e"}}}},
       "source",
       IngestMode::Delta,
       {"1 a", "2 B", "5 e"},
       1, 1, 0, 0, 0,
       {}},
      {"a row seen twice in one dump",
       {{1, "a"}},
       {{{{1, "x"}}}, {{{1, "x"}}}},
       "source",
       IngestMode::Dump,
       {"1 x"},
       0, 1, 0, 1, 0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IngestDb db;
    db.exec("CREATE TABLE t (id int64 PRIMARY KEY, v text, u int64)");
    fill(db, c.stored);
    ASSERT_TRUE(ingest_define(*db, source_spec(c.policy)).ok());
    // The target is the table name here, so the mode decides which of the two edges over `t` the
    // receipt goes through.
    auto run = ingest_begin(*db, "s", "t", c.mode);
    ASSERT_TRUE(run.ok()) << run.error().display();
    for (const Chunk& chunk : c.chunks) {
      std::vector<ValueList> rows;
      for (const auto& [id, v] : chunk.rows) rows.push_back({I(id), T(v)});
      // Each chunk reports a cost of one call and 10 bytes, so the calls in the final report must
      // add up to the number of chunks.
      auto r = ingest_rows(*db, *run, {"id", "v"}, rows, 1, 10);
      ASSERT_TRUE(r.ok()) << r.error().display();
    }
    // A set, since a key is marked once however often it is pushed, within a chunk or across
    // chunks.
    std::set<int64_t> pushed;
    for (const Chunk& chunk : c.chunks)
      for (const auto& [id, v] : chunk.rows) pushed.insert(id);
    // A delta leaves no marks: it never sweeps, so it has no need to remember which keys it saw.
    const int64_t marks = c.mode == IngestMode::Dump ? static_cast<int64_t>(pushed.size()) : 0;
    // This has to be read before finish, which clears the marks; the check after finish expects
    // none.
    EXPECT_EQ(db.rows("SELECT count(*) FROM ingest_seen")[0][0], I(marks));
    auto done = ingest_finish(*db, *run);
    ASSERT_TRUE(done.ok()) << done.error().display();
    std::vector<std::string> table;
    for (const ValueList& r : db.rows("SELECT id, v FROM t ORDER BY id")) {
      table.push_back(std::to_string(r[0].as_int()) + " " + r[1].as_text());
    }
    EXPECT_EQ(table, c.table);
    EXPECT_EQ(done->inserted, c.inserted);
    EXPECT_EQ(done->updated, c.updated);
    EXPECT_EQ(done->deleted, c.deleted);
    EXPECT_EQ(done->unchanged, c.unchanged);
    EXPECT_EQ(done->conflicts, c.conflicts);
    EXPECT_EQ(done->calls, static_cast<int64_t>(c.chunks.size()));
    EXPECT_EQ(done->complete, c.mode == IngestMode::Dump);
    std::vector<std::string> conflicts;
    // Ordering by the key fixes the sequence, so the conflicts can be compared as a list.
    for (const ValueList& r : db.rows("SELECT k, kind FROM ingest_conflicts ORDER BY k")) {
      conflicts.push_back(r[0].debug_string() + " " + r[1].as_text());
    }
    EXPECT_EQ(conflicts, c.conflict_rows);
    EXPECT_TRUE(db.rows("SELECT * FROM ingest_seen").empty());
    // `changed` is 1 as soon as a row was inserted, updated or deleted. Conflicts do not count:
    // the local case records two of them, touches no row and expects 0.
    EXPECT_EQ(db.dump("SELECT state, changed FROM ingest_stats"),
              std::vector<std::string>{std::string("Text(\"closed\") Int(") +
                                       (c.inserted + c.updated + c.deleted > 0 ? "1" : "0") + ")"});
  }
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

using testing::F;
using testing::I;
using testing::IngestDb;
using testing::T;

// Table t (id, `columns`, u) and source s over it under policy source.
void make_source(IngestDb& db, const std::string& columns) {
  db.exec("CREATE TABLE t (id int64 PRIMARY KEY, " + columns + ", u int64)");
  // The ASSERT below only leaves this helper, not the test that called it. Callers therefore wrap
  // the call in ASSERT_NO_FATAL_FAILURE, so that they stop too and do not go on without a source.
  auto defined = ingest_define(*db, source_spec("source"));
  ASSERT_TRUE(defined.ok()) << defined.error().display();
}

// One dump of `rows` (id, price) through t_dump; the report.
IngestReceipt dump_prices(IngestDb& db, const std::vector<ValueList>& rows) {
  // One call takes the whole receipt from begin to the sweep, so a stored key that is not in
  // `rows` is deleted or becomes a conflict, depending on the policy.
  auto r = ingest_dump(*db, "s", "t", {"id", "price"}, rows, 1, 0);
  // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. On
  // failure the caller gets a default report instead of reading a result that holds an error.
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? *r : IngestReceipt{};
}

// Dumps the same rows twice under both policies. A value compared in its incoming form would show
// up in the second dump as an update under source and as a conflict under local. A key marked as
// Float 2.0 would not match the stored Int 2, and the sweep would take its row for an absent one.
TEST(IngestReceiptFaultTest, ValuesAreComparedInTheFormTheTableStores) {
  for (const char* policy : {"source", "local"}) {
    SCOPED_TRACE(policy);
    IngestDb db;
    db.exec("CREATE TABLE t (id int64 PRIMARY KEY, price float64, u int64)");
    ASSERT_TRUE(ingest_define(*db, source_spec(policy)).ok());
    // Int 10 into a float64 column is stored as Float 10.0; a key handed
    // as Float 2.0 is stored as Int 2.
    const std::vector<ValueList> rows = {{I(1), I(10)}, {F(2.0), F(2.5)}};
    IngestReceipt first = dump_prices(db, rows);
    EXPECT_EQ(first.inserted, 2);
    EXPECT_EQ(first.deleted, 0);
    EXPECT_EQ(db.dump("SELECT id, price FROM t ORDER BY id"),
              (std::vector<std::string>{"Int(1) Float(10.0)", "Int(2) Float(2.5)"}));
    // The same input again: Int 10 must equal the stored Float 10.0 and the key Float 2.0 must
    // find Int 2, so both rows are unchanged and neither is swept.
    IngestReceipt again = dump_prices(db, rows);
    EXPECT_EQ(again.unchanged, 2);
    EXPECT_EQ(again.updated, 0);
    EXPECT_EQ(again.deleted, 0);
    EXPECT_EQ(again.conflicts, 0);
    EXPECT_EQ(db.rows("SELECT count(*) FROM t")[0][0], I(2));
  }
}

// A chunk naming every column of the table: a stored row is unchanged
// only when each value is the incoming one bit for bit, whichever order
// the chunk names the columns in.
TEST(IngestReceiptTest, ChunksNamingEveryColumnCompareEachValue) {
  struct Case {
    const char* name;
    // Always in the table's column order, as it is bound to $1 to $4 of the INSERT, whereas
    // `incoming` follows the order of `columns`.
    ValueList stored;  // id, a, b, u
    std::vector<std::string> columns;
    ValueList incoming;
    int64_t updated, unchanged;
    std::string table;  // the row after the dump
  };
  const std::vector<std::string> in_order = {"id", "a", "b", "u"};
  // In "two columns swapped" the values 1, 5, 0.5, 6 arrive under id, u, b, a, so `u` becomes 5
  // and `a` becomes 6. A comparison by position would see the stored 1, 5, 0.5, 6 and wrongly
  // report the row unchanged.
  const Case cases[] = {
      {"same row", {I(1), I(5), F(0.5), T("x y")}, in_order, {I(1), I(5), F(0.5), T("x y")}, 0, 1,
       "Int(1) Int(5) Float(0.5) Text(\"x y\")"},
      {"same row, columns in another order", {I(1), I(5), F(0.5), I(7)}, {"u", "b", "id", "a"},
       {I(7), F(0.5), I(1), I(5)}, 0, 1, "Int(1) Int(5) Float(0.5) Int(7)"},
      // In the table's order these values are the stored row's.
      {"two columns swapped", {I(1), I(5), F(0.5), I(6)}, {"id", "u", "b", "a"}, {I(1), I(5), F(0.5), I(6)}, 1, 0,
       "Int(1) Int(6) Float(0.5) Int(5)"},
      {"one value differs", {I(1), I(5), F(0.5), I(7)}, in_order, {I(1), I(6), F(0.5), I(7)}, 1, 0,
       "Int(1) Int(6) Float(0.5) Int(7)"},
      // The column stores -0.0 as 0.0, as the INSERT would.
      {"negative zero", {I(1), I(5), F(0.0), I(7)}, in_order, {I(1), I(5), F(-0.0), I(7)}, 0, 1,
       "Int(1) Int(5) Float(0.0) Int(7)"},
      {"another kind in the any column", {I(1), I(5), F(0.5), I(2)}, in_order, {I(1), I(5), F(0.5), F(2.0)}, 1, 0,
       "Int(1) Int(5) Float(0.5) Float(2.0)"},
      {"NULL for a value", {I(1), I(5), F(0.5), I(7)}, in_order, {I(1), Value::null(), F(0.5), I(7)}, 1, 0,
       "Int(1) Null Float(0.5) Int(7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IngestDb db;
    // `u` is declared any, so it keeps the kind it is given: Int 2 and Float 2.0 are different
    // values there, while in the typed columns a value takes the column's form first.
    db.exec("CREATE TABLE t (id int64 PRIMARY KEY, a int64, b float64, u any)");
    ASSERT_TRUE(ingest_define(*db, source_spec("source")).ok());
    db.exec("INSERT INTO t (id, a, b, u) VALUES ($1, $2, $3, $4)", c.stored);
    // The dump carries the only stored row, so a nonzero insert or delete count would mean its key
    // was not matched.
    auto r = ingest_dump(*db, "s", "t", c.columns, {c.incoming}, 1, 0);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->inserted, 0);
    EXPECT_EQ(r->deleted, 0);
    EXPECT_EQ(r->updated, c.updated);
    EXPECT_EQ(r->unchanged, c.unchanged);
    EXPECT_EQ(db.dump("SELECT id, a, b, u FROM t"), std::vector<std::string>{c.table});
  }
}

TEST(IngestReceiptFaultTest, AValueTheColumnRefusesFailsTheChunk) {
  IngestDb db;
  ASSERT_NO_FATAL_FAILURE(make_source(db, "price float64"));
  auto run = ingest_begin(*db, "s", "t", IngestMode::Delta);
  ASSERT_TRUE(run.ok());
  // The first row is valid and the second has the key Float 2.5, which has no int64 form, unlike
  // the Float 2.0 accepted above. The chunk stands or falls as a whole, so the good first row must
  // not stay either.
  auto r = ingest_rows(*db, *run, {"id", "price"}, {{I(1), F(1.0)}, {F(2.5), F(1.0)}}, 1, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::TypeMismatch) << r.error().display();
  EXPECT_NE(r.error().display().find("ingest: Float(2.5) does not fit column `id` (Int64)"), std::string::npos)
      << r.error().display();
  EXPECT_TRUE(db.rows("SELECT * FROM t").empty());
  // A refused chunk adds nothing to the totals, not even the one call it reported, and the receipt
  // stays open.
  EXPECT_EQ(db.dump("SELECT rows_in, calls, state FROM ingest_stats"),
            std::vector<std::string>{"Int(0) Int(0) Text(\"open\")"});
}

TEST(IngestReceiptFaultTest, ChunkRefusalsLeaveTableAndTotals) {
  struct Case {
    std::vector<std::string> columns;
    std::vector<ValueList> rows;
    int64_t calls;
    std::string error;
  };
  // Each entry breaks one rule, and the error text is compared in full. In the NULL case two valid
  // rows come before the bad one, so a row-by-row write would leave keys 1 and 2 behind. `V`
  // counts as a repeat of `v` because column names are matched without regard to case.
  const Case cases[] = {
      {{}, {{I(1)}}, 1, "unsupported: ingest: a receipt chunk must name its columns"},
      {{"id", "w"}, {{I(1), T("a")}}, 1,
       "unsupported: ingest: `t` has no column `w` — the row keys must be columns of the table the edge fills"},
      {{"v"}, {{T("a")}}, 1,
       "unsupported: ingest: every row must carry `id`, the row identity of `t` — without it a re-read cannot be "
       "harmless"},
      {{"id", "v"}, {{I(1), T("a")}, {I(2)}}, 1, "unsupported: ingest: a row has 1 value(s) but 2 column(s) were named"},
      {{"id", "v"}, {{I(1), T("a")}, {I(2), T("b")}, {Value(), T("c")}}, 1,
       "unsupported: ingest: a row carries NULL in `id`, the row identity"},
      // The UPDATE would keep the last of the two, the INSERT refuse them.
      {{"id", "v", "V"}, {{I(1), T("a"), T("b")}}, 1, "unsupported: ingest: a receipt chunk names column `V` twice"},
      // A negative report would raise the budget left.
      {{"id", "v"}, {{I(1), T("a")}}, -1,
       "unsupported: ingest: calls and bytes are what the fetch cost and cannot be negative (got calls -1, bytes 0)"},
  };
  for (const Case& c : cases) {
    IngestDb db;
    db.exec("CREATE TABLE t (id int64 PRIMARY KEY, v text, u int64)");
    db.exec("INSERT INTO t VALUES (9, 'z', 1)");
    ASSERT_TRUE(ingest_define(*db, source_spec("source")).ok());
    auto run = ingest_begin(*db, "s", "t", IngestMode::Dump);
    ASSERT_TRUE(run.ok());
    // A good chunk goes first so that the table, the totals and the marks are not empty when the
    // bad one arrives. A refusal that reset them would show as clearly as one that added to them.
    ASSERT_TRUE(ingest_rows(*db, *run, {"id", "v"}, {{I(9), T("z")}}, 2, 5).ok());
    auto r = ingest_rows(*db, *run, c.columns, c.rows, c.calls, 0);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(db.dump("SELECT id, v FROM t"), std::vector<std::string>{"Int(9) Text(\"z\")"});
    // These are the figures of the good chunk alone: one row in, found unchanged, at 2 calls and 5
    // bytes.
    EXPECT_EQ(db.dump("SELECT rows_in, unchanged, calls, bytes, state FROM ingest_stats"),
              std::vector<std::string>{"Int(1) Int(1) Int(2) Int(5) Text(\"open\")"});
    // The single mark is that of key 9; the refused chunk must not have marked its own keys, or
    // the sweep would take them as seen.
    EXPECT_EQ(db.rows("SELECT count(*) FROM ingest_seen")[0][0], I(1));
  }
}

TEST(IngestReceiptFaultTest, IdentifiersAreQuoted) {
  IngestDb db;
  // The key column is named i"d, with the quote doubled inside the SQL identifier, and the text
  // column has a space in its name. Receipts take the plain names and must do the quoting
  // themselves.
  db.exec("CREATE TABLE t (\"i\"\"d\" int64 PRIMARY KEY, \"v w\" text, u int64)");
  ASSERT_TRUE(ingest_define(*db, source_spec("source")).ok());
  auto r = ingest_dump(*db, "s", "t", {"i\"d", "v w"}, {{I(1), T("a")}, {I(2), T("b")}}, 1, 0);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->inserted, 2);
  // The first dump only inserts. This one changes key 2 and leaves out key 1, so the names also
  // pass through the update and the sweep's delete.
  r = ingest_dump(*db, "s", "t", {"i\"d", "v w"}, {{I(2), T("c")}}, 1, 0);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->updated, 1);
  EXPECT_EQ(r->deleted, 1);
  EXPECT_EQ(db.dump("SELECT \"i\"\"d\", \"v w\" FROM t"), std::vector<std::string>{"Int(2) Text(\"c\")"});
}

TEST(IngestReceiptFaultTest, AnEmptyDumpDoesNotWipeTheTable) {
  IngestDb db;
  ASSERT_NO_FATAL_FAILURE(make_source(db, "v text"));
  // On an empty table an empty dump is simply a dump.
  auto empty = ingest_dump(*db, "s", "t", {}, {}, 1, 0);
  ASSERT_TRUE(empty.ok()) << empty.error().display();
  fill(db, {{1, "a"}, {2, "b"}});
  // Receipt 2, since the empty dump on the empty table was receipt 1. With two rows stored and no
  // marks, a sweep would delete both, so finishing is refused.
  auto r = ingest_dump(*db, "s", "t", {}, {}, 1, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "unsupported: ingest: receipt 2 is a dump that received no rows, but `t` holds 2 row(s) — finishing it "
            "would delete them all. If the fetch failed, `ingest_abandon` the receipt; if the source really is empty, "
            "delete the rows yourself");
  EXPECT_EQ(db.rows("SELECT count(*) FROM t")[0][0], I(2));
  // The refused receipt is left open, so the caller still has to choose between abandoning it and
  // dealing with the rows.
  EXPECT_EQ(db.dump("SELECT state FROM ingest_stats WHERE run_id = 2"), std::vector<std::string>{"Text(\"open\")"});
  // Abandoning closes the receipt without a sweep, so both rows stay.
  ASSERT_TRUE(ingest_abandon(*db, 2).ok());
  EXPECT_EQ(db.rows("SELECT count(*) FROM t")[0][0], I(2));
}

TEST(IngestReceiptFaultTest, DroppingASourceAbandonsItsOpenReceipts) {
  IngestDb db;
  ASSERT_NO_FATAL_FAILURE(make_source(db, "v text"));
  auto run = ingest_begin(*db, "s", "t", IngestMode::Dump);
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(ingest_rows(*db, *run, {"id", "v"}, {{I(1), T("a")}, {I(2), T("b")}}, 1, 0).ok());
  // The receipt is still open here, with keys 1 and 2 written and marked. Dropping the source must
  // close it as well.
  ASSERT_EQ(*ingest_drop(*db, "s"), true);
  // The source is defined again under the same name and text, so the old handle finds a source to
  // work with and the refusal can only come from the receipt's own state.
  ASSERT_TRUE(ingest_define(*db, source_spec("source")).ok());
  auto finish = ingest_finish(*db, *run);
  ASSERT_FALSE(finish.ok());
  EXPECT_EQ(finish.error().display(), "unsupported: ingest: receipt 1 is already closed");
  // The rows written before the drop stay: abandoning a receipt neither undoes its chunks nor
  // sweeps.
  EXPECT_EQ(db.rows("SELECT count(*) FROM t")[0][0], I(2));
  EXPECT_EQ(db.dump("SELECT state FROM ingest_stats"), std::vector<std::string>{"Text(\"abandoned\")"});
  // The table is free for the next receipt.
  EXPECT_TRUE(ingest_begin(*db, "s", "t", IngestMode::Dump).ok());
}

TEST(IngestReceiptTest, SweepPagesThroughTheTable) {
  // Pages of 3 over 10 rows, one of them exactly full at the end.
  for (const char* chunk : {"3", "5", "4096"}) {
    // Pages of 3 leave a last page with one row, pages of 5 split the ten rows into two full ones,
    // and 4096 takes them all at once. The result must be the same each time.
    SCOPED_TRACE(chunk);
    ::setenv("ORVANE_RRETL_CHUNK", chunk, 1);
    IngestDb db;
    db.exec("CREATE TABLE t (id int64 PRIMARY KEY, v text, u int64)");
    for (int64_t i = 1; i <= 10; ++i) fill(db, {{i, "x"}});
    ASSERT_TRUE(ingest_define(*db, source_spec("source")).ok());
    std::vector<ValueList> keep;
    // Keys 1, 4, 5, 6, 8 and 9 are left out, which gives the six deletes expected below. The kept
    // keys include the last row of the table.
    for (int64_t i : {2, 3, 7, 10}) keep.push_back({I(i), T("x")});
    auto r = ingest_dump(*db, "s", "t", {"id", "v"}, keep, 1, 0);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->deleted, 6);
    EXPECT_EQ(db.dump("SELECT id FROM t ORDER BY id"),
              (std::vector<std::string>{"Int(2)", "Int(3)", "Int(7)", "Int(10)"}));
  }
  ::unsetenv("ORVANE_RRETL_CHUNK");
}

TEST(IngestReceiptTest, FinishClearsOnlyItsOwnMarks) {
  // Two sources fill one table; the first finishes while the second's dump
  // is open, after a row it saw was deleted by hand; its sweep deletes the
  // row the other source alone saw.
  IngestDb db;
  db.exec("CREATE TABLE t (id int64 PRIMARY KEY, v text, u int64)");
  fill(db, {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}});
  ASSERT_TRUE(ingest_define(*db, source_spec("source")).ok());
  std::string other = source_spec("source");
  // Only the quoted name matches: the policy reads "source", so a search for "s" with both quotes
  // finds the name line.
  other.replace(other.find("\"s\""), 3, "\"o\"");
  ASSERT_TRUE(ingest_define(*db, other).ok());
  auto mine = ingest_begin(*db, "s", "t", IngestMode::Dump);
  // Two dumps may be open on one table because they belong to different sources; within one source
  // the second begin would be refused.
  auto theirs = ingest_begin(*db, "o", "t", IngestMode::Dump);
  ASSERT_TRUE(mine.ok() && theirs.ok());
  ASSERT_TRUE(ingest_rows(*db, *mine, {"id", "v"}, {{I(1), T("a")}, {I(2), T("b")}, {I(3), T("c")}}, 1, 0).ok());
  ASSERT_TRUE(ingest_rows(*db, *theirs, {"id", "v"}, {{I(1), T("a")}, {I(4), T("d")}}, 1, 0).ok());
  // Key 3 now has a mark from `s` but no row, so finish must clear marks by receipt and not just
  // for the rows its sweep comes across.
  db.exec("DELETE FROM t WHERE id = 3");
  auto r = ingest_finish(*db, *mine);
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The one delete is row 4, which `s` never saw. That `o` has marked it does not protect it.
  EXPECT_EQ(r->deleted, 1);
  EXPECT_EQ(db.dump("SELECT id FROM t ORDER BY id"), (std::vector<std::string>{"Int(1)", "Int(2)"}));
  // The marks of `o` for keys 1 and 4 must outlive the other finish. Without them its own sweep
  // would take row 1 for absent and delete it.
  EXPECT_EQ(db.dump("SELECT source, count(*) FROM ingest_seen GROUP BY source"),
            std::vector<std::string>{"Text(\"o\") Int(2)"});
  r = ingest_finish(*db, *theirs);
  ASSERT_TRUE(r.ok()) << r.error().display();
  // `o` saw 1 and 4, so row 2 goes. Row 4 is already gone and is not counted again.
  EXPECT_EQ(r->deleted, 1);
  // Counted when the chunk came in, so row 4 is still among the two although it was deleted since.
  EXPECT_EQ(r->unchanged, 2);
  EXPECT_EQ(db.dump("SELECT id FROM t ORDER BY id"), (std::vector<std::string>{"Int(1)"}));
  EXPECT_TRUE(db.rows("SELECT * FROM ingest_seen").empty());
}

TEST(IngestReceiptTest, SweepLooksUpMarksInBatchesOfPages) {
  // Marks are looked up 64 pages of keys at a time, asked four pages at a
  // time in digest order: with pages of 1 and 2 keys the 301 rows span
  // several batches and many slices, a last batch and a last slice that are
  // not full, and rows on both sides of each batch's edges go. Most rows
  // stay, so a slice whose answers are lost or misplaced loses kept rows.
  std::vector<int64_t> kept;
  // With pages of one key a batch is 64 keys, so 64 and 65 lie on both sides of the first edge and
  // 256 and 257 on both sides of the fourth. With pages of two a batch is 128 keys: 129 opens the
  // second and 256 and 257 lie around its end. 301 is the last row.
  const std::set<int64_t> dropped = {2, 64, 65, 129, 192, 256, 257, 301};
  for (int64_t i = 1; i <= 301; ++i) {
    // Every seventh key goes too, which spreads deletes through all batches. That is 43 keys, 301
    // among them, plus the seven others listed above: 50 deletes and 251 rows kept.
    if (i % 7 != 0 && !dropped.contains(i)) kept.push_back(i);
  }
  for (const char* chunk : {"1", "2"}) {
    SCOPED_TRACE(chunk);
    ::setenv("ORVANE_RRETL_CHUNK", chunk, 1);
    IngestDb db;
    db.exec("CREATE TABLE t (id int64 PRIMARY KEY, v text, u int64)");
    for (int64_t i = 1; i <= 301; ++i) fill(db, {{i, "x"}});
    ASSERT_TRUE(ingest_define(*db, source_spec("source")).ok());
    std::vector<ValueList> rows;
    std::vector<std::string> want;
    // `kept` is ascending, so `want` is already in the order of the query's ORDER BY id.
    for (int64_t i : kept) {
      rows.push_back({I(i), T("x")});
      want.push_back("Int(" + std::to_string(i) + ")");
    }
    auto r = ingest_dump(*db, "s", "t", {"id", "v"}, rows, 1, 0);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->deleted, 301 - static_cast<int64_t>(kept.size()));
    EXPECT_EQ(db.dump("SELECT id FROM t ORDER BY id"), want);
  }
  ::unsetenv("ORVANE_RRETL_CHUNK");
}

TEST(IngestReceiptTest, SweepDeletesTheUnseenKeysOfEveryKeyKind) {
  // The key column stands second, and its keys sort in another order as
  // values than as they were written: texts that extend one another, blobs
  // of several lengths, negative numbers. Twenty rows span batch edges at
  // pages of one key.
  struct Case {
    const char* key_decl;
    // Must give twenty different keys for 0 to 19, since each becomes a primary key. Under NOCASE
    // they must also differ when case is ignored.
    std::function<Value(int64_t)> key;
  };
  // The int64 keys run 0, 7, -2, 21, -4 and so on, and the texts start with "a", "ab", "aac",
  // "aaad", "e". Insertion order is thus not key order, and a sweep relying on it would pair marks
  // with the wrong rows.
  const std::vector<Case> cases = {
      {"int64", [](int64_t i) { return I(i % 2 == 0 ? -i : i * 7); }},
      {"text", [](int64_t i) { return T(std::string(size_t(i % 4), 'a') + std::string(1, char('a' + i))); }},
      {"text COLLATE NOCASE", [](int64_t i) { return T(std::string(1, char(i % 2 ? 'A' + i : 'a' + i)) + "x"); }},
      {"blob", [](int64_t i) { return Value::blob(Bytes(size_t(i % 3) + 1, uint8_t(20 - i))); }},
      {"timestamp", [](int64_t i) { return Value::timestamp(i % 3 == 0 ? -i : i * 1000); }},
      {"float64", [](int64_t i) { return F(i % 2 == 0 ? -0.5 * double(i + 1) : double(i)); }},
      {"INTEGER", [](int64_t i) { return I(i * 3 - 30); }},
      {"TEXT", [](int64_t i) { return T(std::to_string(i)); }},
  };
  for (const char* chunk : {"1", "4096"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.key_decl) + " at pages of " + chunk);
      ::setenv("ORVANE_RRETL_CHUNK", chunk, 1);
      IngestDb db;
      db.exec("CREATE TABLE t (v text, id " + std::string(c.key_decl) + " PRIMARY KEY, u int64)");
      for (int64_t i = 0; i < 20; ++i) db.exec("INSERT INTO t (id, v, u) VALUES ($1, 'x', 1)", {c.key(i)});
      ASSERT_TRUE(ingest_define(*db, source_spec("source")).ok());
      std::vector<ValueList> rows;
      std::set<std::string> want;
      for (int64_t i = 0; i < 20; ++i) {
        // Leaves out 1, 4, 7, 10, 13, 16 and 19, so seven rows are to be deleted and thirteen
        // stay. The last one written is among those that go.
        if (i % 3 == 1 || i == 19) continue;
        rows.push_back({c.key(i), T("x")});
        // The key is read back from the table, so the expectation holds the stored form and not
        // the form it was handed in.
        want.insert(db.rows("SELECT id FROM t WHERE id = $1", {c.key(i)}).at(0).at(0).debug_string());
      }
      auto r = ingest_dump(*db, "s", "t", {"id", "v"}, rows, 1, 0);
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r->deleted, 20 - static_cast<int64_t>(rows.size()));
      const std::vector<std::string> left = db.dump("SELECT id FROM t");
      // Compared as sets, because the query has no ORDER BY and promises no order.
      EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), want);
    }
  }
  ::unsetenv("ORVANE_RRETL_CHUNK");
}

TEST(IngestReceiptTest, CursorTrialJudgesTheDeltaEdge) {
  IngestDb db;
  ASSERT_NO_FATAL_FAILURE(make_source(db, "v text"));
  // Names `u` so that the stored rows carry cursor values the later comparison can be judged by.
  ASSERT_TRUE(ingest_dump(*db, "s", "t", {"id", "v", "u"}, {{I(1), T("a"), I(50)}, {I(2), T("b"), I(90)}}, 1, 0).ok());
  auto delta = ingest_delta(*db, "s", "t", {"id", "v", "u"}, {{I(3), T("c"), I(100)}}, 1, 0);
  ASSERT_TRUE(delta.ok()) << delta.error().display();
  // The watermark is the cursor value the delta reached. The next dump is judged against it: a
  // changed row at or below 100 would have been missed by a delta, one above it caught.
  EXPECT_EQ(delta->watermark, I(100));
  EXPECT_EQ(delta->summary_text(),
            "delta on `t`: 1 row(s) in — +1 ~0 -0 =0, 0 conflict(s), 1 call(s) 0 byte(s) — a delta cannot see deletes");
  // Row 2 changed behind the cursor (90 <= 100): missed; row 4 is new at 150: caught.
  auto run = ingest_begin(*db, "s", "t", IngestMode::Dump);
  ASSERT_TRUE(run.ok());
  // Rows 1 and 3 come back as stored and say nothing about the cursor. Only the changed row 2 and
  // the new row 4 are judged, hence one missed and one caught.
  auto chunk = ingest_rows(*db, *run, {"id", "v", "u"},
                           {{I(1), T("a"), I(50)}, {I(2), T("B"), I(90)}, {I(3), T("c"), I(100)}, {I(4), T("d"), I(150)}},
                           1, 0);
  ASSERT_TRUE(chunk.ok()) << chunk.error().display();
  EXPECT_EQ(chunk->caught, 1);
  EXPECT_EQ(chunk->missed, 1);
  EXPECT_EQ(chunk->missed_example, I(2));
  auto done = ingest_finish(*db, *run);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->cursor_state, "unsafe");
  // The example key is given in the report of the chunk that found it; the report of finish
  // carries the counts and the verdict without it.
  EXPECT_TRUE(done->missed_example.is_null());
  EXPECT_EQ(done->cursor_verdict_text(), "cursor UNSAFE: 1 of 2 changed rows would NOT have been caught by it");
  auto state = ingest_state(*db, "s");
  ASSERT_TRUE(state.ok());
  ASSERT_EQ(state->size(), 2u);
  // Entry 1 is the delta edge. The verdict is stored there, although a dump found the evidence,
  // because it is the delta's cursor that was on trial.
  EXPECT_EQ((*state)[1].state.cursor_state, "unsafe");
  // The dump saw 150 but does not move the delta's watermark.
  EXPECT_EQ((*state)[1].state.watermark, I(100));
  // Entry 0 is the dump edge. Both its receipts changed rows: the first inserted two, the second
  // updated row 2 and inserted row 4.
  EXPECT_EQ((*state)[0].state.receipts, 2);
  EXPECT_EQ((*state)[0].state.changed_receipts, 2);
}

TEST(IngestReceiptTest, BeginChoosesOneEdge) {
  IngestDb db;
  ASSERT_NO_FATAL_FAILURE(make_source(db, "v text"));
  struct Case {
    std::string target;
    IngestMode mode;
    std::string error;
  };
  // A target may be an edge name or a table name, and `T_DUMP` shows that case is ignored. Naming
  // an edge does not override the mode: when the two disagree the begin is refused.
  const Case cases[] = {
      {"t_delta", IngestMode::Dump,
       "unsupported: ingest `s`: edge `t_delta` is a delta, which does not present the whole table — a dump receipt "
       "through it would read every absent row as a delete"},
      {"T_DUMP", IngestMode::Delta,
       "unsupported: ingest `s`: edge `t_dump` presents the WHOLE table, so a delta receipt through it would record a "
       "partial read as a complete one. Name the delta edge for `t`, or take this one as a dump"},
      {"u", IngestMode::Dump,
       "unsupported: ingest `s`: no edge presents `u` as a dump. Declared edges: t_dump (dump t), t_delta (delta t)"},
  };
  for (const Case& c : cases) {
    auto r = ingest_begin(*db, "s", c.target, c.mode);
    ASSERT_FALSE(r.ok()) << c.target;
    EXPECT_EQ(r.error().display(), c.error);
  }
  // The refused begins opened nothing and used up no number, so this is receipt 1, as the next
  // error text confirms.
  auto first = ingest_begin(*db, "s", "t", IngestMode::Dump);
  ASSERT_TRUE(first.ok());
  // Asks for the other edge in the other mode, but it fills the same table, and the limit is per
  // table.
  auto second = ingest_begin(*db, "s", "t_delta", IngestMode::Delta);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().display(),
            "unsupported: ingest `s`: receipt 1 is still open on `t` — one receipt per table at a time, so a dump and a "
            "delta cannot interleave. Finish it, or `ingest abandon` it");
}

}  // namespace
}  // namespace orvane
