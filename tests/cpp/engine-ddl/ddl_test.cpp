/*
 * Runs the engine's schema changes directly, without SQL, and checks what they leave in the
 * catalog, the trees, the rows and the change-capture records. A typical pass makes a table
 * through the fixture, changes it in a write transaction, commits, has the engine verify the file
 * and reads the result back by snapshot or row scan. When the same transaction goes on to use the
 * new shape, it must call reload_schema first. The cases of a test share one database file, which
 * is why many number their table names. Expected rows come from a small model or formula kept next
 * to the inserts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/btree/btree.h"
#include "core/btree/cursor.h"
#include "core/engine/cdc.h"
#include "core/engine/ddl.h"
#include "core/engine/savepoint.h"
#include "core/shm/layout.h"
#include "engine-ddl/ddl_fixture.h"

namespace orvane::ddltest {
namespace {

using orvane::testing::generated_reading;

// For indexes that are part of a TableDef before create_table runs. The columns are ordinals in
// that table.
IndexDef named_index(std::vector<uint16_t> cols, std::string name, bool unique = false) {
  IndexDef ix = orvane::testing::index_on(std::move(cols), unique);
  ix.name = std::move(name);
  return ix;
}

// The argument of create_index, which adds an index to a table that exists already and fills it
// from the rows there.
ddl::NewIndex new_index(std::vector<uint16_t> cols, bool unique, std::string name) {
  ddl::NewIndex ix;
  ix.columns = std::move(cols);
  ix.unique = unique;
  ix.name = std::move(name);
  return ix;
}

// Takes the first value of each row, so it suits only tables whose first column is an integer id.
// The order of the rows is kept, and the scan test relies on that.
std::vector<int64_t> ids_of(const std::vector<ValueList>& rows) {
  std::vector<int64_t> out;
  for (const ValueList& r : rows) out.push_back(r[0].as_int());
  return out;
}

// --- CREATE TABLE ----------------------------------------------------------

TEST_F(DdlDb, CreateTableMakesEmptyEntriesForEveryTree) {
  struct Case {
    std::string name;
    bool fulltext;
  };
  const Case cases[] = {{"plain", false}, {"docs", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableDef def;
    if (c.fulltext) {
      // The full-text table is keyed by its implicit rowid, here ordinal 1, just after the one
      // text column.
      def = table(c.name, {col("body", ColumnType::Text, true), col("rowid", ColumnType::Int64)}, {1});
      def.implicit_rowid = true;
      def.kind = TableKind::full_text(FtsTokenizer::Unicode61, FtsModule::Fts5);
    } else {
      def = table(c.name, {col("id"), col("a", ColumnType::Int64, true), col("b", ColumnType::Text, true)});
      def.indexes = {named_index({1}, c.name + "_a"), named_index({2}, c.name + "_b", true)};
    }
    auto txn = begin();
    ASSERT_OK_AND(t, ddl::create_table(*txn, def));
    // A table id is the table's position in the schema, so a new table takes the last slot.
    EXPECT_EQ(txn->bundle()->schema.tables.size(), t + 1);
    EXPECT_EQ(txn->bundle()->schema.tables[t].name, c.name);
    // The bundle of the transaction already carries the epoch that its commit will bring, one
    // ahead of the meta.
    EXPECT_EQ(txn->bundle()->epoch, txn->meta().schema_epoch + 1);
    EXPECT_TRUE(txn->schema_changed());

    // Tree 0 holds the rows, and the indexes follow from 1 in the order of the definition, so two
    // indexes give trees 1 and 2. A full-text table has a tree under kFtsIndexId instead.
    std::vector<uint32_t> trees = c.fulltext ? std::vector<uint32_t>{0, kFtsIndexId} : std::vector<uint32_t>{0, 1, 2};
    for (uint32_t id : trees) {
      ASSERT_OK_AND(v, btree::get_txn(*txn, txn->catalog_root(), catalog_key(t, id)));
      ASSERT_TRUE(v.has_value()) << "tree " << id;
      // A tree without rows still has its catalog entry, made of sixteen zero bytes; a missing
      // entry is reported as corruption.
      EXPECT_EQ(*v, std::string(16, '\0')) << "tree " << id;
    }
    // Looks up the first id that should be unused, 3 for the plain table and 1 for the full-text
    // one, to show that no entry too many was made.
    ASSERT_OK_AND(extra, btree::get_txn(*txn, txn->catalog_root(), catalog_key(t, c.fulltext ? 1 : 3)));
    EXPECT_FALSE(extra.has_value());
    ASSERT_OK(txn->commit());
    ASSERT_OK_AND(snap, engine_->begin_read());
    EXPECT_EQ(snap.bundle()->schema.table_id(c.name), t);
  }
  EXPECT_TRUE(verified());
}

TEST_F(DdlDb, CreateTableRefusesAnIdTheCatalogAlreadyHas) {
  struct Case {
    uint32_t index_id;
    bool fulltext;
    std::string message;
  };
  const Case cases[] = {
      {0, false, "database corrupt: catalog already has tree entries for new table id 1"},
      {kFtsIndexId, true, "database corrupt: catalog already has an FTS tree entry for new table id 1"},
  };
  // Both cases expect table id 1, the slot after "seed". That holds for the second case only
  // because the first ends in an abort.
  for (const Case& c : cases) {
    auto txn = begin();
    ASSERT_OK_AND(r, btree::insert(*txn, txn->catalog_root(), catalog_key(1, c.index_id),
                                   btree::ValuePayload::bytes(std::string(16, '\0')), false));
    // The insert answers a catalog root, which has to be handed to the transaction; otherwise
    // create_table would look in the tree without the planted entry.
    txn->set_catalog_root(r.root);
    TableDef def = table("clash", {col("body", ColumnType::Text, true), col("rowid", ColumnType::Int64)}, {1});
    def.implicit_rowid = true;
    if (c.fulltext) def.kind = TableKind::full_text(FtsTokenizer::Ascii, FtsModule::Fts5);
    auto t = ddl::create_table(*txn, def);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().display(), c.message);
    txn->abort();
  }
}

// All cases run in one transaction, so a refusal must leave no trace: the next case starts from
// the same catalog root and with the schema still unchanged.
TEST_F(DdlDb, SchemaEvolutionRefusalsChangeNothing) {
  const uint32_t t = make_table(table("people", {col("id"), col("name", ColumnType::Text, true)}));
  auto txn = begin();
  const uint64_t catalog = txn->catalog_root();
  struct Case {
    std::string what;
    std::function<Status()> run;
  };
  const Case cases[] = {
      {"duplicate table",
       [&]() -> Status {
         // Table names clash regardless of case, as do the column names in "duplicate column" and
         // "rename to taken".
         auto r = ddl::create_table(*txn, table("PEOPLE", {col("id")}));
         if (r.ok()) return ok_status();
         return r.take_error();
       }},
      {"drop unknown", [&] { return ddl::drop_table(*txn, 77); }},
      {"index on bad ordinal", [&] { return ddl::create_index(*txn, t, new_index({9}, false, "ix")); }},
      {"drop missing index", [&] { return ddl::drop_index(*txn, t, 0); }},
      {"duplicate column", [&] { return ddl::add_column(*txn, t, col("NAME", ColumnType::Text, true), N()); }},
      {"drop primary key", [&] { return ddl::drop_column(*txn, t, "id"); }},
      {"rename to taken", [&] { return ddl::rename_column(*txn, t, "name", "ID", {}, {}); }},
      // Texts the catalog reader would refuse: storing one would make the
      // file unopenable.
      {"overlong table name", [&] { return ddl::rename_table(*txn, t, "p\xC0\xA1"); }},
      {"surrogate column name", [&] { return ddl::rename_column(*txn, t, "name", "\xED\xA0\x80", {}, {}); }},
      {"CHECK text holding FF",
       [&] {
         // The byte FF cannot occur in valid UTF-8. It sits in the text of the check here, which
         // shows that more than names is examined.
         ColumnDef c = col("checked", ColumnType::Int64, true);
         c.check = "checked > 0 \xFF";
         return ddl::add_column(*txn, t, c, N());
       }},
  };
  for (const Case& c : cases) {
    Status st = c.run();
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().kind(), ErrorKind::Schema) << c.what << ": " << st.error().display();
    EXPECT_EQ(txn->catalog_root(), catalog) << c.what;
    EXPECT_FALSE(txn->schema_changed()) << c.what;
  }
  txn->abort();
}

// --- CREATE INDEX ----------------------------------------------------------

TEST_F(DdlDb, CreateIndexBuildsFromRows) {
  struct Case {
    std::string what;
    std::vector<std::pair<int64_t, Value>> rows;  // (id, name)
    bool unique;
    bool fails;  // Unique violation
  };
  // NULLs neither clash in a unique index nor get an entry in any index: the first case has four
  // rows but ends with a single entry, for "a".
  const Case cases[] = {
      {"nulls repeat in a unique index", {{1, N()}, {2, N()}, {3, T("a")}, {4, N()}}, true, false},
      {"distinct names", {{1, T("b")}, {2, T("a")}, {3, T("c")}}, true, false},
      {"two rows share a name", {{1, T("a")}, {2, T("b")}, {3, T("a")}}, true, true},
      {"shared names, not unique", {{1, T("a")}, {2, T("b")}, {3, T("a")}, {4, N()}}, false, false},
      {"empty table", {}, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "p" + std::to_string(n++);
    const uint32_t t = make_table(table(name, {col("id"), col("name", ColumnType::Text, true)}));
    auto txn = begin();
    // Maps a name to the ids of its rows and leaves NULL names out, so its size is the number of
    // entries the index must hold.
    std::multimap<std::string, int64_t> model;
    for (const auto& [id, v] : c.rows) {
      ASSERT_OK(insert(*txn, t, {I(id), v}));
      if (!v.is_null()) model.emplace(v.as_text(), id);
    }
    Status st = ddl::create_index(*txn, t, new_index({1}, c.unique, name + "_ix"));
    if (c.fails) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().kind(), ErrorKind::Unique);
      // The message names the table and column, not the index that was being built.
      EXPECT_EQ(st.error().display(), "UNIQUE violation: " + name + ".name");
      txn->abort();
      continue;
    }
    ASSERT_OK(st);
    // The bundle learns the index only when reloaded.
    EXPECT_TRUE(txn->bundle()->schema.tables[t].indexes.empty());
    // The new tree is reachable under id 1 straight away, before the schema lists the index.
    ASSERT_OK_AND(ix, txn->tree_root(t, 1));
    EXPECT_EQ(ix.count, model.size());
    if (model.empty()) {
      // An index without entries has no page at all, which shows as root 0. This covers the empty
      // table.
      EXPECT_EQ(ix.root, 0u);
    }
    // Needed before the next insert, which goes by the bundle's schema: without the index in it,
    // the new row would get no entry and the index would no longer match the table.
    ASSERT_OK(ddl::reload_schema(*txn));
    ASSERT_EQ(txn->bundle()->schema.tables[t].indexes.size(), 1u);
    // Writes after the reload keep the new index in step.
    ASSERT_OK(insert(*txn, t, {I(100), T("z")}));
    model.emplace("z", 100);
    ASSERT_OK(txn->commit());
    ASSERT_TRUE(verified());

    ASSERT_OK_AND(snap, engine_->begin_read());
    SnapshotReader reader(snap);
    // "q" occurs in no case, so it checks a lookup that finds nothing.
    for (const std::string key : {"a", "b", "c", "z", "q"}) {
      ASSERT_OK_AND(rows, reader.index_lookup(t, 1, std::vector<Value>{T(key)}));
      // Multisets ignore the order of the rows but still show an id that is returned twice.
      std::multiset<int64_t> got, want;
      for (int64_t id : ids_of(rows)) got.insert(id);
      auto [lo, hi] = model.equal_range(key);
      for (auto it = lo; it != hi; ++it) want.insert(it->second);
      EXPECT_EQ(got, want) << key;
    }
    // Counts the whole index, which would reveal stray entries under keys the lookups above did
    // not ask for.
    ASSERT_OK_AND(count, reader.index_entry_count(t, 1));
    EXPECT_EQ(count, model.size());
  }
}

TEST_F(DdlDb, CreateIndexWithExpressionPartsNeedsACompiler) {
  const uint32_t t = make_table(table("e", {col("id"), col("name", ColumnType::Text, true)}));
  auto txn = begin();
  ASSERT_OK(insert(*txn, t, {I(1), T("x")}));
  // kExprKeyPart takes the place of a column ordinal, and the text of the expression travels
  // separately in `expressions`.
  ddl::NewIndex ix = new_index({kExprKeyPart}, false, "e_lower");
  ix.expressions = {std::string("lower(name)")};
  Status st = ddl::create_index(*txn, t, ix);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(),
            "unsupported: CREATE INDEX with expression key parts needs the SQL layer's compiler; this handle has "
            "none, and building the index without evaluating them would store the wrong keys");
  // The refusal has to come before any schema change, or the transaction could commit an index
  // with no usable keys.
  EXPECT_FALSE(txn->schema_changed());
  txn->abort();
}

// --- DROP INDEX ------------------------------------------------------------

TEST_F(DdlDb, DropIndexRekeysTheIndexesAfterIt) {
  struct Case {
    uint32_t position;
    int rows;
  };
  // Drops the first, the middle and the last of three indexes, and once the first on an empty
  // table. A position counts from 0, whereas the tree id of the same index is one higher.
  const Case cases[] = {{0, 60}, {1, 60}, {2, 60}, {0, 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("position " + std::to_string(c.position) + ", rows " + std::to_string(c.rows));
    const std::string name = "w" + std::to_string(n++);
    TableDef def = table(name, {col("id"), col("a", ColumnType::Int64, true), col("b", ColumnType::Int64, true),
                                col("c", ColumnType::Int64, true)});
    def.indexes = {named_index({1}, name + "_a"), named_index({2}, name + "_b"), named_index({3}, name + "_c")};
    const uint32_t t = make_table(def);
    auto txn = begin();
    // Spreads the ids over a few keys: column 0 holds id * 2 % 5, column 1 id * 3 % 6 and column 2
    // id * 4 % 7. Row 4 therefore has 16 % 7 = 2 in column 2. The checks below call it again to
    // work out the expected ids.
    auto value = [](int64_t id, int col) { return (id * (col + 2)) % (col + 5); };
    for (int64_t id = 1; id <= c.rows; ++id) {
      ASSERT_OK(insert(*txn, t, {I(id), I(value(id, 0)), id % 9 == 0 ? N() : I(value(id, 1)), I(value(id, 2))}));
    }
    ASSERT_OK(txn->commit());

    txn = begin();
    // Filled from tree id 1, so before[0] is the tree of index id 1.
    std::vector<TreeRoots::Item> before;
    for (uint32_t j = 1; j <= 3; ++j) {
      ASSERT_OK_AND(item, txn->tree_root(t, j));
      before.push_back(item);
    }
    ASSERT_OK(ddl::drop_index(*txn, t, c.position));
    // The later trees keep their pages under the lower ids.
    for (uint32_t j = c.position + 1; j < 3; ++j) {
      ASSERT_OK_AND(item, txn->tree_root(t, j));
      EXPECT_EQ(item.root, before[j].root) << "index id " << j;
      EXPECT_EQ(item.count, before[j].count) << "index id " << j;
    }
    ASSERT_OK(ddl::reload_schema(*txn));
    // Checks that writes follow the moved ids. Row 1000 holds 1, 2 and 3 in a, b and c, hence the
    // `key == column + 1` test below.
    ASSERT_OK(insert(*txn, t, {I(1000), I(1), I(2), I(3)}));
    ASSERT_OK(txn->commit());
    ASSERT_TRUE(verified());

    ASSERT_OK_AND(snap, engine_->begin_read());
    // With two indexes left, the highest old id is the one that must vanish, whichever index was
    // dropped.
    auto gone = snap.tree_root(t, 3);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().display(), "database corrupt: missing catalog entry for table " + std::to_string(t) +
                                          " index 3");
    SnapshotReader reader(snap);
    // Links the new ids to the columns they now cover: a drop at position 1 leaves {0, 2}, so
    // index id 2 answers for column c.
    std::vector<int> kept;
    for (int k = 0; k < 3; ++k) {
      if (k != static_cast<int>(c.position)) kept.push_back(k);
    }
    for (uint32_t id = 1; id <= 2; ++id) {
      const int column = kept[id - 1];
      // The formula gives at most 6, so keys 0 to 7 cover every stored value and one that is
      // absent.
      for (int64_t key = 0; key < 8; ++key) {
        std::set<int64_t> want;
        for (int64_t row = 1; row <= c.rows; ++row) {
          // Every ninth row has NULL in column b and thus no entry in its index.
          if (column == 1 && row % 9 == 0) continue;
          if (value(row, column) == key) want.insert(row);
        }
        if (key == column + 1) want.insert(1000);
        ASSERT_OK_AND(rows, reader.index_lookup(t, id, std::vector<Value>{I(key)}));
        std::vector<int64_t> got_ids = ids_of(rows);
        EXPECT_EQ(std::set<int64_t>(got_ids.begin(), got_ids.end()), want) << "index " << id << " key " << key;
      }
    }
  }
}

// --- ADD COLUMN ------------------------------------------------------------

ColumnDef with_decl(ColumnDef c, std::string decl) {
  c.decl = std::move(decl);
  return c;
}

// A nullable integer column whose expression reads ordinal 1, the column v, so each row is
// expected to show its own v.
ColumnDef generated_col(std::string name, GeneratedKind kind) {
  ColumnDef c = col(std::move(name), ColumnType::Int64, true);
  c.generated = generated_reading({1}, "v");
  c.generated->kind = kind;
  return c;
}

TEST_F(DdlDb, AddColumnRewritesEveryRow) {
  struct Case {
    std::string what;
    ColumnDef column;
    Value fill;
    int rows;
    std::optional<ErrorKind> error;
    std::optional<Value> stored;  // none: the row's own v (generated)
  };
  // Some refusals depend on the rows: NOT NULL without a default and a stored generated column
  // both fail when rows exist and pass on an empty table, where there is nothing to fill. A
  // virtual generated column is accepted with rows present.
  const Case cases[] = {
      {"nullable text", col("x", ColumnType::Text, true), T("fill"), 300, std::nullopt, T("fill")},
      {"not null int", col("x", ColumnType::Int64), I(7), 300, std::nullopt, I(7)},
      {"nullable, null fill", col("x", ColumnType::Float64, true), N(), 40, std::nullopt, N()},
      {"not null without a default", col("x", ColumnType::Int64), N(), 40, ErrorKind::NotNull, std::nullopt},
      {"not null without a default, empty table", col("x", ColumnType::Int64), N(), 0, std::nullopt, N()},
      {"fill of the wrong kind", col("x", ColumnType::Int64, true), T("abc"), 40, ErrorKind::TypeMismatch,
       std::nullopt},
      {"convertible column takes a numeric text", with_decl(col("x", ColumnType::Int64, true), "INTEGER"), T("12"),
       40, std::nullopt, I(12)},
      {"stored generated, rows", generated_col("g", GeneratedKind::Stored), N(), 5, ErrorKind::Schema, std::nullopt},
      {"stored generated, empty", generated_col("g", GeneratedKind::Stored), N(), 0, std::nullopt, std::nullopt},
      {"virtual generated", generated_col("g", GeneratedKind::Virtual), N(), 50, std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t t = make_table(table("a" + std::to_string(n++), {col("id"), col("v", ColumnType::Int64, true)}));
    auto txn = begin();
    // v is three times the id, so a generated column that read the id by mistake would show up
    // from row 1 on.
    for (int64_t id = 0; id < c.rows; ++id) ASSERT_OK(insert(*txn, t, {I(id), I(id * 3)}));
    ASSERT_OK(txn->commit());

    txn = begin();
    Status st = ddl::add_column(*txn, t, c.column, c.fill);
    if (c.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().kind(), *c.error) << st.error().display();
      // A refused column must leave the transaction with no schema change to commit.
      EXPECT_FALSE(txn->schema_changed());
      txn->abort();
      continue;
    }
    ASSERT_OK(st);
    ASSERT_OK_AND(table_root, txn->tree_root(t, 0));
    // Rewriting the rows must neither lose nor double any, so the count in the tree's root stays
    // at the number inserted.
    EXPECT_EQ(table_root.count, static_cast<uint64_t>(c.rows));
    ASSERT_OK(txn->commit());
    ASSERT_TRUE(verified());

    // A new transaction starts from the committed schema, so the added column is visible here
    // without a reload.
    txn = begin();
    ASSERT_EQ(txn->bundle()->schema.tables[t].columns.size(), 3u);
    ASSERT_OK_AND(rows, ddl::scan_rows(*txn, t, ddl::RowBound::unbounded(), ddl::RowBound::unbounded()));
    ASSERT_EQ(rows.size(), static_cast<size_t>(c.rows));
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i].size(), 3u);
      EXPECT_EQ(rows[i][0], I(static_cast<int64_t>(i)));
      // Without a stored value the column is generated and must equal the row's own v; in the
      // virtual case, row 4 shows 12.
      EXPECT_EQ(rows[i][2], c.stored ? *c.stored : rows[i][1]) << "row " << i;
    }
    txn->abort();
  }
}

TEST_F(DdlDb, AddColumnKeepsTheRowidSlotLast) {
  TableDef def = table("r", {col("v", ColumnType::Text, true), col("rowid", ColumnType::Int64)}, {1});
  def.implicit_rowid = true;
  const uint32_t t = make_table(def);
  auto txn = begin();
  for (int64_t id = 1; id <= 20; ++id) ASSERT_OK(insert(*txn, t, {T("v" + std::to_string(id)), I(id)}));
  // The new column goes in before the implicit rowid, so w takes ordinal 1 and the key column
  // moves from 1 to 2. The rows have to be laid out anew as well as the schema.
  ASSERT_OK(ddl::add_column(*txn, t, col("w", ColumnType::Int64, true), I(-1)));
  ASSERT_OK(ddl::reload_schema(*txn));
  const TableDef& now = txn->bundle()->schema.tables[t];
  ASSERT_EQ(now.columns.size(), 3u);
  EXPECT_EQ(now.columns[1].name, "w");
  EXPECT_EQ(now.columns[2].name, "rowid");
  ASSERT_OK_AND(rows, ddl::scan_rows(*txn, t, ddl::RowBound::unbounded(), ddl::RowBound::unbounded()));
  ASSERT_EQ(rows.size(), 20u);
  for (size_t i = 0; i < rows.size(); ++i) {
    const int64_t id = static_cast<int64_t>(i) + 1;
    // The key must keep its value while its place changes: the first row goes from {"v1", 1} to
    // {"v1", -1, 1}.
    EXPECT_EQ(rows[i], (ValueList{T("v" + std::to_string(id)), I(-1), I(id)}));
  }
  // The widened table takes ordinary writes.
  ASSERT_OK(insert(*txn, t, {T("new"), I(5), I(21)}));
  ASSERT_OK(txn->commit());
  EXPECT_TRUE(verified());
}

// --- DROP COLUMN -----------------------------------------------------------

TEST_F(DdlDb, DropColumnRewritesEveryRow) {
  struct Case {
    std::string name;
    std::string error;  // empty: succeeds
    size_t slot;        // the column that goes
  };
  // Columns are found regardless of case, so "B" drops b at slot 2 and moves c and d down, while d
  // is last and moves nothing. Columns of the key or of an index are refused, as is an unknown
  // name.
  const Case cases[] = {
      {"B", "", 2},
      {"d", "", 4},
      {"zz", "schema error: no column `zz` in table id {t}", 0},
      {"ID", "schema error: cannot drop column `ID`: it is part of the PRIMARY KEY of `{name}`", 0},
      {"a", "schema error: cannot drop column `a`: it is part of an index/UNIQUE on `{name}`", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "d" + std::to_string(n++);
    TableDef def = table(name, {col("id"), col("a", ColumnType::Int64, true), col("b", ColumnType::Text, true),
                                col("c", ColumnType::Int64, true), col("d", ColumnType::Blob, true)});
    def.indexes = {named_index({1}, name + "_a")};
    const uint32_t t = make_table(def);
    auto txn = begin();
    std::vector<ValueList> model;
    for (int64_t id = 0; id < 80; ++id) {
      // Mixes NULLs, texts of growing length and blobs from 0 to 1580 bytes, so that a value
      // decoded from the wrong place does not match the model by chance.
      ValueList row{I(id), I(id % 4), id % 5 == 0 ? N() : T(std::string(id, 'b')), I(-id),
                    Value::blob(std::string(static_cast<size_t>(id * 20), 'x'))};
      ASSERT_OK(insert(*txn, t, row));
      model.push_back(row);
    }
    Status st = ddl::drop_column(*txn, t, c.name);
    if (!c.error.empty()) {
      std::string want = c.error;
      // The placeholders are filled in here because the table's id and numbered name are known
      // only inside the loop.
      if (auto p = want.find("{t}"); p != std::string::npos) want.replace(p, 3, std::to_string(t));
      if (auto p = want.find("{name}"); p != std::string::npos) want.replace(p, 6, name);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().display(), want);
      txn->abort();
      continue;
    }
    ASSERT_OK(st);
    ASSERT_OK(ddl::reload_schema(*txn));
    EXPECT_EQ(txn->bundle()->schema.tables[t].columns.size(), 4u);
    ASSERT_OK_AND(rows, ddl::scan_rows(*txn, t, ddl::RowBound::unbounded(), ddl::RowBound::unbounded()));
    ASSERT_EQ(rows.size(), model.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      ValueList want = model[i];
      // The expected row is the inserted one with the dropped slot cut out; the other values keep
      // their order.
      want.erase(want.begin() + static_cast<std::ptrdiff_t>(c.slot));
      EXPECT_EQ(rows[i], want) << "row " << i;
    }
    ASSERT_OK(txn->commit());
    ASSERT_TRUE(verified());
    // The index on `a` still answers.
    ASSERT_OK_AND(snap, engine_->begin_read());
    SnapshotReader reader(snap);
    ASSERT_OK_AND(hits, reader.index_lookup(t, 1, std::vector<Value>{I(3)}));
    // a is id % 4, so 3 belongs to 20 of the 80 rows. The index on ordinal 1 must survive the
    // rewrite of the table beneath it.
    EXPECT_EQ(hits.size(), 20u);
  }
}

// --- Renames -----------------------------------------------------------------

TEST_F(DdlDb, RenamesTouchOnlyTheSchema) {
  const uint32_t t = make_table(table("old", {col("id"), col("a", ColumnType::Int64, true)}));
  auto txn = begin();
  for (int64_t id = 0; id < 30; ++id) ASSERT_OK(insert(*txn, t, {I(id), I(id)}));
  ASSERT_OK(txn->commit());

  txn = begin();
  // Kept to show that a rename does not rewrite the rows: the table's tree must have the same root
  // afterwards.
  ASSERT_OK_AND(before, txn->tree_root(t, 0));
  ASSERT_OK(ddl::rename_table(*txn, t, "fresh"));
  ASSERT_OK(ddl::reload_schema(*txn));
  // The old name is matched regardless of case, so "A" finds column a. The reload before this call
  // gives it the schema with the new table name.
  ASSERT_OK(ddl::rename_column(*txn, t, "A", "alpha", {}, {}));
  ASSERT_OK(ddl::reload_schema(*txn));
  ASSERT_OK_AND(after, txn->tree_root(t, 0));
  EXPECT_EQ(after.root, before.root);
  // Beyond the equal root, the transaction must hold no new root for any table, so no tree was
  // touched on the way.
  EXPECT_TRUE(txn->roots().rooted_tables().empty());
  ASSERT_OK(txn->commit());
  ASSERT_TRUE(verified());

  const Schema& s = engine_->bundle()->schema;
  EXPECT_EQ(s.table_id("FRESH"), t);
  EXPECT_FALSE(s.table_id("old").has_value());
  EXPECT_EQ(s.tables[t].column_index("alpha"), 1);
  ASSERT_OK_AND(snap, engine_->begin_read());
  ASSERT_OK_AND(count, SnapshotReader(snap).row_count(t));
  EXPECT_EQ(count, 30u);
}

// --- DROP TABLE --------------------------------------------------------------

// Rows of every storage form: inline, overflow chain and extent.
Status fill_big(EngineTxn& txn, uint32_t t, int rows) {
  for (int64_t id = 0; id < rows; ++id) {
    // Lengths go by id % 3: 50, 2500 and 9000 bytes. DropTableFreesItsPagesAndExtents sets the
    // extent threshold to 4096, so only the last kind exceeds it.
    const size_t len = id % 3 == 0 ? 50 : id % 3 == 1 ? 2500 : 9000;
    EngineRowTxn rt(txn);
    ORV_TRY(insert_row(rt, t, std::vector<Value>{I(id), Value::blob(std::string(len, static_cast<char>('a' + id % 26))),
                                                 T("tag" + std::to_string(id % 4))}));
  }
  return ok_status();
}

TEST_F(DdlDb, DropTableFreesItsPagesAndExtents) {
  engine_->set_extent_threshold(4096);
  struct Case {
    std::string what;
    bool committed_first;
  };
  // Pages from an earlier commit and pages allocated in the running transaction must both be given
  // back, so the drop is tried on each.
  const Case cases[] = {{"committed rows", true}, {"rows of the same transaction", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "big" + std::to_string(n++);
    TableDef def = table(name, {col("id"), col("payload", ColumnType::Blob, true), col("tag", ColumnType::Text, true)});
    def.indexes = {named_index({2}, name + "_tag")};
    // A neighbour that is written in the same transaction and must still have its one row after
    // the drop.
    const uint32_t keep = make_table(table(name + "_keep", {col("id")}));
    auto txn = begin();
    // Created in the open transaction and not through make_table, which commits; otherwise the
    // second case could not drop a table its own transaction made.
    ASSERT_OK_AND(t, ddl::create_table(*txn, def));
    ASSERT_OK(fill_big(*txn, t, 45));
    ASSERT_OK(insert(*txn, keep, {I(1)}));
    if (c.committed_first) {
      ASSERT_OK(txn->commit());
      ASSERT_TRUE(verified());
      txn = begin();
    }
    ASSERT_OK(ddl::drop_table(*txn, t));
    // The slot stays and is only marked dead, since table ids are positions and removing it would
    // shift the ids of later tables.
    EXPECT_TRUE(txn->bundle()->schema.tables[t].dead);
    // The roots changed by the inserts must be forgotten as well, so that none is left for the
    // commit to record for a dropped table.
    EXPECT_EQ(txn->roots().rooted_tables().count(t), 0u);
    ASSERT_OK(txn->commit());
    ASSERT_TRUE(verified());

    ASSERT_OK_AND(snap, engine_->begin_read());
    EXPECT_FALSE(snap.bundle()->schema.table_id(name).has_value());
    // Tree 0 is the table and tree 1 its index; neither may keep a catalog entry.
    for (uint32_t id : {0u, 1u}) EXPECT_FALSE(snap.tree_root(t, id).ok());
    ASSERT_OK_AND(kept, SnapshotReader(snap).row_count(keep));
    EXPECT_EQ(kept, 1u);
  }

  // The space comes back: filling and dropping again and again stays within
  // the pages the first round needed.
  uint64_t high_water = 0;
  for (int round = 0; round < 4; ++round) {
    TableDef def = table("cycle" + std::to_string(round),
                         {col("id"), col("payload", ColumnType::Blob, true), col("tag", ColumnType::Text, true)});
    const uint32_t t = make_table(def);
    auto txn = begin();
    ASSERT_OK(fill_big(*txn, t, 45));
    ASSERT_OK(txn->commit());
    txn = begin();
    ASSERT_OK(ddl::drop_table(*txn, t));
    ASSERT_OK(txn->commit());
    ASSERT_TRUE(verified());
    // Opened after the drop is committed, so the mark read here takes in the pages used by the
    // drop itself.
    txn = begin();
    // The measure is taken after round 1, and rounds 2 and 3 must not go above it. A single leaked
    // extent per round would raise the mark.
    if (round == 1) high_water = txn->high_water();
    if (round > 1) {
      EXPECT_LE(txn->high_water(), high_water) << "round " << round;
    }
    txn->abort();
  }
}

TEST_F(DdlDb, DropTableRemovesItsChangeCapture) {
  struct Case {
    bool captured;
    bool blocked;
  };
  // In the last case the control record does not name the table at all, so the drop must leave
  // that record as it is.
  const Case cases[] = {{true, false}, {false, true}, {false, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.captured) + std::to_string(c.blocked));
    const uint32_t t = make_table(table("cap" + std::to_string(n), {col("id")}));
    const uint32_t other = make_table(table("other" + std::to_string(n++), {col("id")}));
    auto txn = begin();
    CdcControlRecord ctl;
    ctl.version = 5;
    // The second table is captured in every case, as the neighbour whose records must outlive the
    // drop.
    ctl.captured.insert(other);
    if (c.captured) ctl.captured.insert(t);
    // Held in a variable because the string_view passed on the next line only points at these
    // bytes.
    const Bytes bytes = cdc::encode_control(ctl);
    ASSERT_OK(txn->system_record_put(cdc::kControlKey, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                                        bytes.size())));
    ASSERT_OK(txn->commit());
    txn = begin();
    for (int64_t id = 0; id < 10; ++id) {
      ASSERT_OK(insert(*txn, t, {I(id)}));
      ASSERT_OK(insert(*txn, other, {I(id)}));
    }
    ASSERT_OK(txn->commit());
    if (c.blocked) {
      // Block the table only now, so that the rows above could be written.
      txn = begin();
      CdcControlRecord blocked = ctl;
      blocked.blocked.insert(t);
      const Bytes b2 = cdc::encode_control(blocked);
      ASSERT_OK(txn->system_record_put(cdc::kControlKey,
                                       std::string_view(reinterpret_cast<const char*>(b2.data()), b2.size())));
      ASSERT_OK(txn->commit());
      // The record just written becomes the base for the expected one after the drop.
      ctl = blocked;
    }

    // Counts records whose key is the prefix followed by the table id, high byte first. That byte
    // order makes keys sort by id, so table 5 is the range from 00 00 00 05 up to 00 00 00 06. A
    // failed scan answers 999, which matches none of the expected counts.
    auto dirty_of = [&](EngineTxn& x, uint32_t table_id) {
      std::string from(cdc::kDirtyPrefix), to(cdc::kDirtyPrefix);
      for (int i = 3; i >= 0; --i) from.push_back(static_cast<char>(table_id >> (8 * i)));
      for (int i = 3; i >= 0; --i) to.push_back(static_cast<char>((table_id + 1) >> (8 * i)));
      auto r = x.system_record_scan(from, to);
      return r.ok() ? r->size() : size_t{999};
    };
    // Counts the queued changes of one table, from sequence 0 to the end of its range, with the
    // same 999 for a failed scan.
    auto queued_of = [&](EngineTxn& x, uint32_t table_id) {
      auto r = x.system_record_scan(cdc::seq_scan_start(table_id, 0), cdc::seq_scan_end(table_id));
      return r.ok() ? r->size() : size_t{999};
    };
    txn = begin();
    // Checked before the drop, so that the zeros after it prove removal and not merely that
    // nothing was captured.
    EXPECT_EQ(dirty_of(*txn, t), c.captured ? 10u : 0u);
    EXPECT_EQ(queued_of(*txn, t), c.captured ? 10u : 0u);
    ASSERT_OK(ddl::drop_table(*txn, t));
    EXPECT_EQ(dirty_of(*txn, t), 0u);
    EXPECT_EQ(queued_of(*txn, t), 0u);
    // The drop works on key ranges, so the records of the neighbouring table show that the range
    // did not reach too far.
    EXPECT_EQ(dirty_of(*txn, other), 10u);
    EXPECT_EQ(queued_of(*txn, other), 10u);
    ASSERT_OK_AND(raw, txn->system_record_get(cdc::kControlKey));
    ASSERT_TRUE(raw.has_value());
    ASSERT_OK_AND(now, cdc::decode_control(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw->data()),
                                                                      raw->size())));
    // The version rises only when the drop takes the table out of one of the two sets, here from 5
    // to 6. Otherwise the whole record must equal the one written.
    CdcControlRecord want = ctl;
    if (c.captured || c.blocked) {
      want.captured.remove(t);
      want.blocked.remove(t);
      want.version += 1;
    }
    EXPECT_EQ(now, want);
    ASSERT_OK(txn->commit());
    ASSERT_TRUE(verified());
  }
}

// --- scan_rows ---------------------------------------------------------------

TEST_F(DdlDb, ScanRowsHonoursItsBounds) {
  using B = ddl::RowBound;
  const uint32_t t = make_table(table("s", {col("id"), col("v", ColumnType::Text, true)}));
  const uint32_t empty = make_table(table("s_empty", {col("id")}));
  auto txn = begin();
  // Ids on both sides of zero check that negative keys sort before positive ones.
  for (int64_t id = -5; id <= 5; ++id) ASSERT_OK(insert(*txn, t, {I(id), T("v")}));
  struct Case {
    B lower, upper;
    std::vector<int64_t> ids;
  };
  // Included and excluded bounds differ by exactly one row: from -1 included the scan starts at
  // -1, from -1 excluded at 0. Between 3 and 4, both excluded, there is no integer, so the result
  // is empty.
  const Case cases[] = {
      {B::unbounded(), B::unbounded(), {-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5}},
      {B::included({I(-1)}), B::excluded({I(2)}), {-1, 0, 1}},
      {B::excluded({I(-1)}), B::included({I(2)}), {0, 1, 2}},
      {B::included({I(4)}), B::unbounded(), {4, 5}},
      {B::unbounded(), B::excluded({I(-4)}), {-5}},
      {B::excluded({I(3)}), B::excluded({I(4)}), {}},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND(rows, ddl::scan_rows(*txn, t, c.lower, c.upper));
    // Compares vectors, not sets, so the rows must also come in key order.
    EXPECT_EQ(ids_of(rows), c.ids);
  }
  ASSERT_OK_AND(none, ddl::scan_rows(*txn, empty, B::unbounded(), B::unbounded()));
  EXPECT_TRUE(none.empty());
  txn->abort();
}

// --- DDL undone by a savepoint ----------------------------------------------

// The change counter of the notify-board entry of table `t`.
uint64_t notify_count(Engine& engine, uint32_t t) {
  const SharedFile& f = engine.file();
  uint64_t seq = 0;
  // Entries are 24 bytes apart and there are 64 of them, so tables share them by id: tables 1 and
  // 65 read the same one. memcpy takes the counter from raw shared memory without requiring
  // alignment.
  std::memcpy(&seq, f.base() + layout::notify_board_offset(f.max_readers()) + 24 * (t % 64), 8);
  return seq;
}

// Rows go into `kept`, then a savepoint, then DDL that a rollback to the
// savepoint undoes. The commit must stand with the rows, raise the change
// stamp and notify entry of `kept` once, and know nothing of the undone DDL.
TEST_F(DdlDb, SavepointRollbackOfDdlCommitsWhatItKept) {
  const uint32_t kept = make_table(table("kept", {col("id"), col("v", ColumnType::Text, true)}));
  struct Case {
    std::string what;
    std::function<Status(EngineTxn&)> ddl;
  };
  // The DDL touches either a new table or `kept` itself, whose uncommitted row has to come back
  // when the drop is undone.
  const Case cases[] = {
      {"CREATE TABLE written to",
       [&](EngineTxn& txn) -> Status {
         ORV_ASSIGN(uint32_t t, ddl::create_table(txn, table("fresh", {col("id")})));
         return insert(txn, t, {I(1)});
       }},
      {"CREATE TABLE left empty",
       [&](EngineTxn& txn) -> Status {
         ORV_TRY(ddl::create_table(txn, table("empty", {col("id")})));
         return ok_status();
       }},
      {"DROP TABLE of the written table", [&](EngineTxn& txn) { return ddl::drop_table(txn, kept); }},
      {"DROP TABLE, then a new table in the freed id space",
       [&](EngineTxn& txn) -> Status {
         ORV_TRY(ddl::drop_table(txn, kept));
         ORV_ASSIGN(uint32_t t, ddl::create_table(txn, table("kept", {col("id")})));
         return insert(txn, t, {I(9)});
       }},
  };
  // Runs on over the cases because the committed rows stay in `kept`, so after each case it is
  // also the expected row count.
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t stamp = 0;
    {
      // The stamp is read in its own block, so the snapshot is gone before the write transaction
      // begins.
      ASSERT_OK_AND(snap, engine_->begin_read());
      ASSERT_OK_AND(s, snap.catalog_aux(kept));
      stamp = s;
    }
    const uint64_t notified = notify_count(*engine_, kept);
    const size_t tables = engine_->bundle()->schema.tables.size();

    auto txn = begin();
    ASSERT_OK(insert(*txn, kept, {I(++id), T("row")}));
    // Taken after the insert, so the rollback removes the DDL but not the row.
    const SavepointToken sp = savepoint_full(*txn);
    ASSERT_OK(c.ddl(*txn));
    ASSERT_OK(rollback_to_savepoint(*txn, sp));
    // Rolling back leaves the savepoint in place, so it is released separately before the commit.
    ASSERT_OK(release_savepoint(*txn, sp));
    // Brings the bundle in line with the catalog again, so that the commit does not work from a
    // schema with the undone tables.
    ASSERT_OK(ddl::reload_schema(*txn));
    const Status committed = txn->commit();
    EXPECT_TRUE(committed.ok()) << committed.error().display();
    if (!committed.ok()) continue;
    ASSERT_TRUE(verified());

    ASSERT_OK_AND(snap, engine_->begin_read());
    // An undone CREATE TABLE must leave no slot behind, not even a dead one.
    EXPECT_EQ(snap.bundle()->schema.tables.size(), tables);
    ASSERT_OK_AND(rows, SnapshotReader(snap).row_count(kept));
    EXPECT_EQ(rows, static_cast<uint64_t>(id));
    ASSERT_OK_AND(after, snap.catalog_aux(kept));
    // Exactly one step, for the kept row. No step would hide the commit from readers that watch
    // the stamp, and two would mean the undone DDL was counted.
    EXPECT_EQ(after, stamp + 1);
    EXPECT_EQ(notify_count(*engine_, kept), notified + 1);
  }
}

}  // namespace
}  // namespace orvane::ddltest
