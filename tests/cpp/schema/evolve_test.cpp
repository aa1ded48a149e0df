/*
 * Runs the schema-editing functions of evolve and compares either the resulting table list or the
 * exact error text. An operation takes a Schema plus a change and returns a complete new list of
 * tables, leaving its argument as it was, so a test that chains changes must store the result in
 * Schema::tables before the next call. A table's id is also its position in that list, which is
 * why a drop leaves a marker in the slot. Columns are renumbered instead, so the column tests
 * follow ordinals through keys, indexes, foreign keys and generated programs, and follow names
 * through SQL texts.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fixtures.h"
#include "types/schema/evolve.h"

namespace orvane {
namespace {

using namespace orvane::testing;
using evolve::Rewrite;
using evolve::Tables;

// Turns a success into `<ok>`, which matches none of the expected messages, so an operation that
// wrongly succeeds shows as a text mismatch and error() is not called on a result that holds a
// value.
std::string failure(const Result<Tables>& r) { return r.ok() ? std::string("<ok>") : r.error().message(); }

// Three tables: p(id), q(a, b, c) with a foreign key on c to p, r(x).
Schema three() {
  TableDef p = table("p", {col("id")});
  TableDef q = table("q", {col("a"), col("b", ColumnType::Int64, true), col("c", ColumnType::Int64, true)});
  ForeignKeyDef fk;
  fk.columns = {2};
  // The parent is spelled `P` although the table is `p`, so tests that start from this schema also
  // depend on foreign-key parents being matched without regard to case.
  fk.parent_table = "P";
  fk.parent_columns = {"id"};
  q.foreign_keys = {fk};
  TableDef r = table("r", {col("x")});
  // schema_of overwrites the ids with positions, giving p, q and r the ids 0, 1 and 2 that the
  // tests pass as plain numbers.
  return schema_of({p, q, r});
}

// The slot decides the identity of a new table: three() fills positions 0 to 2, so the result has
// id 3 and is live, whatever id and dead mark came in.
TEST(Evolve, CreateTakesTheNextSlotWhateverTheCallerSet) {
  TableDef t = table("new", {col("a"), col("u", ColumnType::Text, true)});
  t.id = 77;
  t.dead = true;
  // At this point the flag has no index behind it. create_table has to derive one, which is why
  // the result is expected to hold a unique index on ordinal 1.
  t.columns[1].unique = true;
  auto got = evolve::create_table(three(), t);
  ASSERT_TRUE(got.ok()) << failure(got);
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[3].id, 3u);
  EXPECT_FALSE((*got)[3].dead);
  EXPECT_EQ((*got)[3].indexes, std::vector<IndexDef>{index_on({1}, true)});
}

// Dropped tables still use up ids. Positions 0 to 4094 are filled here, nearly all by tombstones,
// so one more create succeeds with id 4095, and the next fails although just two tables are live.
TEST(Evolve, TableIdSpaceIsLifetime) {
  Schema s;
  for (uint32_t i = 0; i < 4095; ++i) s.tables.push_back(tombstone(i));
  s.tables[0] = table("keep", {col("a")});
  auto got = evolve::create_table(s, table("last", {col("a")}));
  ASSERT_TRUE(got.ok()) << failure(got);
  EXPECT_EQ(got->back().id, 4095u);
  // With the result stored, the list is 4096 entries long and the last id, 4095, is taken.
  s.tables = *got;
  EXPECT_EQ(failure(evolve::create_table(s, table("more", {col("a")}))),
            "table-id space exhausted (MAX_TABLES lifetime creates); rebuild required");
}

// A dropped slot is compared with a fresh tombstone, which holds nothing but its id and the dead
// mark. Because the slot stays in the list, creating `r` again yields id 3, not 2. Dropping id 2
// twice fails in the same way as dropping id 9, which lies past the end.
TEST(Evolve, DropLeavesATombstoneAndIdsAreNeverReused) {
  auto dropped = evolve::drop_table(three(), 2);
  ASSERT_TRUE(dropped.ok()) << failure(dropped);
  ASSERT_EQ(dropped->size(), 3u);
  EXPECT_EQ((*dropped)[2], tombstone(2));
  Schema s;
  s.tables = *dropped;
  auto created = evolve::create_table(s, table("r", {col("x")}));
  ASSERT_TRUE(created.ok()) << failure(created);
  EXPECT_EQ(created->back().id, 3u);
  EXPECT_EQ(failure(evolve::drop_table(s, 2)), "no live table with id 2 to drop");
  EXPECT_EQ(failure(evolve::drop_table(s, 9)), "no live table with id 9 to drop");
}

TEST(Evolve, RenameTableFollowsForeignKeys) {
  Schema s = three();
  // Adds a foreign key from p to itself, so the rename must update the renamed table as well as
  // its child q.
  s.tables[0].foreign_keys = {ForeignKeyDef{{0}, "p", {}, FkAction::NoAction, FkAction::NoAction, false, {}}};
  auto got = evolve::rename_table(s, 0, "pp");
  ASSERT_TRUE(got.ok()) << failure(got);
  EXPECT_EQ((*got)[0].name, "pp");
  EXPECT_EQ((*got)[0].foreign_keys[0].parent_table, "pp");  // self-reference
  EXPECT_EQ((*got)[1].foreign_keys[0].parent_table, "pp");  // written as P
  // The earlier result was not stored, so s still has its old names. `R` clashes with the live
  // table `r` because the duplicate check ignores case.
  EXPECT_EQ(failure(evolve::rename_table(s, 0, "R")), "duplicate table name");
  EXPECT_EQ(failure(evolve::rename_table(s, 5, "z")), "no live table with id 5 to rename");
}

TEST(Evolve, IndexCreateAndDrop) {
  Schema s = schema_of({table("t", {col("a"), col("u", ColumnType::Text, true)})});
  s.tables[0].columns[1].unique = true;
  // Turns the unique flag into an unnamed index at position 0. The positions used below count from
  // it: 0 is the derived index, and 1 is past the end until `ix` is added.
  s.tables[0].derive_flag_indexes();
  struct Case {
    const char* what;
    // Holds the call unevaluated, so it runs inside the loop beside the label that identifies it.
    std::function<Result<Tables>()> op;
    // Empty when the operation must succeed.
    std::string message;
  };
  // kExprKeyPart marks a key part that is an expression, so it must not go through the range check
  // that rejects ordinal 2. The text sits at the same index in expressions, and a plain column
  // part has nullopt there: part 0 is `a + 1`, part 1 is column 0.
  IndexDef named = index_on({kExprKeyPart, 0});
  named.name = "ix";
  named.expressions = {std::string("a + 1"), std::nullopt};
  const Case cases[] = {
      {"expression part on a 2-column table", [&] { return evolve::create_index(s, 0, named); }, ""},
      {"ordinal 2", [&] { return evolve::create_index(s, 0, index_on({0, 2})); },
       "CREATE INDEX on `t`: column ordinal 2 out of range"},
      {"dead table", [&] { return evolve::create_index(s, 4, index_on({0})); }, "no live table with id 4"},
      {"derived index", [&] { return evolve::drop_index(s, 0, 0); },
       "the index on `t` was derived from a column flag and has no name \xE2\x80\x94 drop it by editing the "
       "declaration, not with DROP INDEX"},
      {"position past the end", [&] { return evolve::drop_index(s, 0, 1); }, "table `t` has no index at position 1"},
  };
  for (const Case& c : cases) {
    auto got = c.op();
    if (c.message.empty()) EXPECT_TRUE(got.ok()) << c.what << ": " << failure(got);
    else EXPECT_EQ(failure(got), c.message) << c.what;
  }
  Schema with;
  // Dereferences without a check, relying on the first case above, which makes the same call and
  // expects success.
  with.tables = *evolve::create_index(s, 0, named);
  auto loc = with.find_index("IX");
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(loc->table_id, 0u);
  // The derived index keeps position 0 and the created one is appended after it, so the two
  // numbers needed by drop_index come straight from the lookup.
  EXPECT_EQ(loc->position, 1u);
  auto dropped = evolve::drop_index(with, 0, 1);
  ASSERT_TRUE(dropped.ok()) << failure(dropped);
  EXPECT_EQ((*dropped)[0].indexes.size(), 1u);
}

TEST(Evolve, FindIndexSkipsDeadTablesAndUnnamedIndexes) {
  TableDef a = table("a", {col("x"), col("y", ColumnType::Text, true)});
  IndexDef ix = index_on({1});
  ix.name = "ix";
  // The unnamed index stands first so that `ix` lands at position 1: the search passes over
  // unnamed entries but still counts them.
  a.indexes = {index_on({1}, true), ix};
  // The copy carries an index of the same name, so find_index has two candidates and must return
  // the one in the earlier live table.
  TableDef b = a;
  b.name = "b";
  Schema s = schema_of({a, b});
  auto first = s.find_index("IX");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->table_id, 0u);
  EXPECT_EQ(first->position, 1u);
  // Dropping table 0 moves the answer to table 1, and dropping that one too leaves nothing to
  // find.
  s.tables = *evolve::drop_table(s, 0);
  EXPECT_EQ(s.find_index("ix")->table_id, 1u);
  s.tables = *evolve::drop_table(s, 1);
  EXPECT_FALSE(s.find_index("ix").has_value());
}

// A column added to a table with an implicit rowid goes in front of it, which keeps the rowid
// last. The rowid moves from ordinal 1 to 2, and the key, indexes, foreign keys and programs that
// refer to it must move along, while `a` stays at 0.
TEST(Evolve, AddColumnBeforeImplicitRowidRenumbers) {
  // (a, rowid), key (1), an index on (1) plus an expression index, a
  // generated column reading the rowid... placed as the new column itself.
  TableDef t = table("t", {col("a", ColumnType::Text, true), col("rowid")}, {1});
  t.implicit_rowid = true;
  IndexDef expr = index_on({kExprKeyPart, 1});
  expr.name = "e";
  expr.expressions = {std::string("lower(a)"), std::nullopt};
  IndexDef on_rowid = index_on({1});
  on_rowid.name = "r";
  t.indexes = {on_rowid, expr};
  ForeignKeyDef fk;
  fk.columns = {1};
  fk.parent_table = "t";
  t.foreign_keys = {fk};
  Schema s = schema_of({t});

  ColumnDef c = col("c", ColumnType::Int64, true);
  // These ordinals refer to the table before the insertion, where 1 is the rowid. Once `c` itself
  // takes ordinal 1 the read has to become 2, or the column would read its own value. The check
  // below expects {0, 2} because read_columns lists ordinals in ascending order.
  c.generated = generated_reading({1, 0});
  auto got = evolve::add_column(s, 0, c);
  ASSERT_TRUE(got.ok()) << failure(got);
  const TableDef& n = (*got)[0];
  ASSERT_EQ(n.columns.size(), 3u);
  EXPECT_EQ(n.columns[1].name, "c");
  EXPECT_EQ(n.columns[2].name, "rowid");
  EXPECT_EQ(n.primary_key, (std::vector<uint16_t>{2}));
  EXPECT_EQ(n.indexes[0].columns, (std::vector<uint16_t>{2}));
  // The expression marker is not an ordinal and must come through the renumbering unchanged; just
  // the part after it goes from 1 to 2.
  EXPECT_EQ(n.indexes[1].columns, (std::vector<uint16_t>{kExprKeyPart, 2}));
  EXPECT_EQ(n.foreign_keys[0].columns, (std::vector<uint16_t>{2}));
  EXPECT_EQ(n.columns[1].generated->program.read_columns(), (std::vector<uint16_t>{0, 2}));

  // The clash with `a` is found without regard to case, and the message repeats the spelling that
  // was passed in.
  EXPECT_EQ(failure(evolve::add_column(s, 0, col("A"))), "column `A` already exists in table `t`");
}

// Removing ordinal 1 shifts what lies behind it down by one: `c` goes from 2 to 1 and `g` from 3
// to 2. Ordinals below the removed one, such as the key on 0, keep their value.
TEST(Evolve, DropColumnRenumbers) {
  // (a, b, c, g) key (0), index on (2), g generated reading c.
  TableDef t = table("t", {col("a"), col("b", ColumnType::Int64, true), col("c", ColumnType::Int64, true),
                           col("g", ColumnType::Int64, true)});
  t.indexes = {index_on({2})};
  t.columns[3].generated = generated_reading({2, 0});
  auto got = evolve::drop_column(schema_of({t}), 0, "B");
  ASSERT_TRUE(got.ok()) << failure(got);
  const TableDef& n = (*got)[0];
  ASSERT_EQ(n.columns.size(), 3u);
  EXPECT_EQ(n.columns[1].name, "c");
  EXPECT_EQ(n.indexes[0].columns, (std::vector<uint16_t>{1}));
  // The program read {2, 0} before the drop. Leaving the 2 in place would make `g` read itself,
  // since that is its own new ordinal.
  EXPECT_EQ(n.columns[2].generated->program.read_columns(), (std::vector<uint16_t>{0, 1}));
  EXPECT_EQ(n.primary_key, (std::vector<uint16_t>{0}));
}

// Gives drop_column a table in which something holds the column and expects the message for that
// holder. Where two reasons apply, the order of the checks shows: the key is reported ahead of an
// index and ahead of the last-column rule.
TEST(Evolve, DropColumnRefusals) {
  auto base = [] {
    return table("t", {col("a"), col("b", ColumnType::Text, true), col("c", ColumnType::Text, true),
                       col("d", ColumnType::Int64, true)});
  };
  struct Case {
    const char* what;
    // Builds a new table for the case, so a change made for one case cannot reach another.
    std::function<TableDef()> build;
    const char* column;
    std::string message;
  };
  const Case cases[] = {
      {"missing", base, "zz", "no column `zz` in table `t`"},
      {"key and indexed: the key is reported",
       [&] {
         TableDef t = base();
         t.indexes = {index_on({0, 1})};
         return t;
       },
       "A", "cannot drop column `A`: it is part of the PRIMARY KEY of `t`"},
      {"only column, also the key", [] { return table("t", {col("a")}); }, "a",
       "cannot drop column `a`: it is part of the PRIMARY KEY of `t`"},
      {"only column beside the implicit rowid",
       [] {
         // The implicit rowid is the key here and does not count as a remaining column, so `k` is
         // the last one although the table has two.
         TableDef t = table("t", {col("k", ColumnType::Int64, true), col("rowid")}, {1});
         t.implicit_rowid = true;
         return t;
       },
       "K", "cannot drop the last column of table `t`"},
      {"indexed",
       [&] {
         TableDef t = base();
         // `b` has ordinal 1 and is the second part of the index, so a match in a later part must
         // hold the column just as the leading one does.
         t.indexes = {index_on({2, 1})};
         return t;
       },
       "b", "cannot drop column `b`: it is part of an index/UNIQUE on `t`"},
      {"read by a generated column",
       [&] {
         TableDef t = base();
         t.columns[3].generated = generated_reading({1});
         return t;
       },
       "B", "cannot drop column `b` of `t`: the generated column `d` reads it"},
      {"foreign-key child column",
       [&] {
         TableDef t = base();
         t.foreign_keys = {ForeignKeyDef{{3}, "t", {}, FkAction::NoAction, FkAction::NoAction, false, {}}};
         return t;
       },
       "d", "cannot drop column `d`: it is a child column of a foreign key of `t`"},
      {"named by an index expression",
       [&] {
         TableDef t = base();
         // The index has no plain column part, so the column can be found just by reading the
         // expression text, where a quoted `B` stands for `b`.
         IndexDef ix = index_on({kExprKeyPart});
         ix.expressions = {std::string("lower(\"B\")")};
         t.indexes = {ix};
         return t;
       },
       "b", "cannot drop column `b`: an index expression on `t` names it"},
      {"named by a partial-index predicate",
       [&] {
         TableDef t = base();
         // The index is on `c`, and `d` occurs solely in the predicate. Looking at key parts alone
         // would miss it.
         IndexDef ix = index_on({2});
         ix.predicate = "d > 0";
         t.indexes = {ix};
         return t;
       },
       "d", "cannot drop column `d`: the predicate of a partial index on `t` names it"},
      {"named by another column's CHECK",
       [&] {
         TableDef t = base();
         // The bracketed `[C]` is a quoted identifier and matches `c` without regard to case. The
         // CHECK belongs to `b`, so it would outlive the dropped column.
         t.columns[1].check = "length(b) < [C]";
         return t;
       },
       "c", "cannot drop column `c`: the CHECK of column `b` of `t` names it"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(evolve::drop_column(schema_of({c.build()}), 0, c.column)), c.message) << c.what;

  // Texts that mention the name only inside a string literal or as part of
  // a longer word do not hold the column.
  TableDef t = base();
  // The trailing `-- c` is an SQL comment and holds the column as little as the literal or the
  // word `cc` does.
  t.columns[1].check = "b <> 'c' AND cc > 0 -- c";
  auto ok = evolve::drop_column(schema_of({t}), 0, "c");
  EXPECT_TRUE(ok.ok()) << failure(ok);
  // Its own CHECK goes with the column.
  TableDef own = base();
  own.columns[2].check = "c <> ''";
  EXPECT_TRUE(evolve::drop_column(schema_of({own}), 0, "c").ok());
}

// What a word means depends on where it stands: before an opening parenthesis it is a function,
// before a dot a qualifier, after COLLATE a collation, after AS in a CAST a type. A quoted word
// can be a column even if it is reserved when bare. Text that cannot be split into tokens answers
// true for a name it does not contain, which makes a drop refuse instead of leaving a broken
// reference.
TEST(Evolve, WhichIdentifiersNameAColumn) {
  struct Case {
    const char* text;
    const char* name;
    bool names;
  };
  const Case cases[] = {
      {"length(b) > 0", "length", false},  // a function name
      {"length (b) > 0", "length", false},
      {"length > 0", "length", true},
      {"\"LENGTH\" > 0", "length", true},
      {"`length` + [length]", "length", true},
      {"t.length > 0", "length", true},
      {"length.b > 0", "length", false},  // a table qualifier
      {"b COLLATE nocase = 'x'", "nocase", false},
      {"CAST(b AS integer) > 0", "integer", false},
      {"b <> 'length' -- length", "length", false},
      {"b /* length */ > 0", "length", false},
      {"lengthy > 0", "length", false},
      {"b IN (1, 2)", "in", false},  // a reserved word never names a column
      {"b > 0 AND \"and\" > 0", "and", true},
      {"b > 'unterminated", "zz", true},  // text that does not lex holds every column
  };
  for (const Case& c : cases) EXPECT_EQ(evolve::sql_text_names(c.text, c.name), c.names) << c.text;
}

TEST(Evolve, DropColumnNamedLikeAFunction) {
  // A CHECK calling length() holds no column called `length`; one reading it
  // does.
  TableDef t = table("t", {col("a"), col("b", ColumnType::Text, true), col("length", ColumnType::Int64, true)});
  t.columns[1].check = "length(b) < 10";
  auto ok = evolve::drop_column(schema_of({t}), 0, "length");
  ASSERT_TRUE(ok.ok()) << failure(ok);
  EXPECT_EQ((*ok)[0].columns.size(), 2u);
  // The second `length` has no parenthesis after it, so it reads the column, and the same table
  // that allowed the drop above now refuses it.
  t.columns[1].check = "length(b) < length";
  EXPECT_EQ(failure(evolve::drop_column(schema_of({t}), 0, "length")),
            "cannot drop column `length`: the CHECK of column `b` of `t` names it");
}

// References to the column are replaced, while functions, collations, cast types, qualifiers,
// literals and comments with the same spelling stay: `x.x` becomes `x.y`. The old quoting goes
// with the old name. The new one is written bare if it can be, otherwise in backquotes with an
// inner backquote doubled, so a`b comes out as `a``b`.
TEST(Evolve, RenameColumnRewritesIndexTexts) {
  struct Case {
    const char* text;
    const char* to;
    std::string want;
  };
  const Case cases[] = {
      {"lower(x) || x", "y", "lower(y) || y"},
      {"\"X\" + t.x + [x] + `x`", "y", "y + t.y + y + y"},
      {"x(x) + 'x' -- x", "y", "x(y) + 'x' -- x"},
      {"x COLLATE x", "y", "y COLLATE x"},
      {"CAST(x AS x)", "y", "CAST(y AS x)"},
      {"x.x", "y", "x.y"},
      {"x + 1", "select", "`select` + 1"},
      {"x + 1", "my col", "`my col` + 1"},
      {"x + 1", "a`b", "`a``b` + 1"},
      {"x + 1", "_9z", "_9z + 1"},
      {"x + 1", "9z", "`9z` + 1"},
  };
  for (const Case& c : cases) {
    TableDef t = table("t", {col("a"), col("x", ColumnType::Int64, true)});
    IndexDef ix = index_on({kExprKeyPart});
    ix.expressions = {std::string(c.text)};
    // Sends the same text through the predicate, which must be rewritten by the same rules. In the
    // case that ends in `-- x` the added ` > 0` falls inside the SQL comment and passes through
    // untouched.
    ix.predicate = std::string(c.text) + " > 0";
    t.indexes = {ix};
    // The two empty lists supply no rewrites for generated columns or CHECKs, which is enough here
    // because the table has neither.
    auto got = evolve::rename_column(schema_of({t}), 0, "X", c.to, {}, {});
    ASSERT_TRUE(got.ok()) << c.text << ": " << failure(got);
    const IndexDef& out = (*got)[0].indexes[0];
    EXPECT_EQ(out.expressions[0], c.want) << c.text;
    EXPECT_EQ(out.predicate, c.want + " > 0") << c.text;
  }
  TableDef broken = table("t", {col("a"), col("x", ColumnType::Int64, true)});
  IndexDef ix = index_on({kExprKeyPart});
  // The string literal is left open, so references cannot be told apart from other text. The
  // rename is refused instead of keeping an index that names the old column.
  ix.expressions = {std::string("x || 'open")};
  broken.indexes = {ix};
  EXPECT_EQ(failure(evolve::rename_column(schema_of({broken}), 0, "x", "y", {}, {})),
            "cannot rename column `x`: an index expression on `t` does not read as SQL");
}

// Generated expressions and CHECK texts are supplied by the caller as pairs of ordinal and new
// text, unlike index texts, which rename_column rewrites itself. A generated column needs a
// rewrite even if it does not read the renamed column: with one for g1 alone, the call fails on
// g2.
TEST(Evolve, RenameColumn) {
  // (a, x, g1, g2): g1 and g2 generated, neither reading x; x has a CHECK.
  auto base = [] {
    TableDef t = table("t", {col("a"), col("x", ColumnType::Int64, true), col("g1", ColumnType::Int64, true),
                             col("g2", ColumnType::Int64, true)});
    t.columns[1].check = "x > 0";
    t.columns[2].generated = generated_reading({0}, "a + 1");
    t.columns[3].generated = generated_reading({0}, "a + 2");
    return t;
  };
  TableDef child = table("c", {col("k")});
  // Refers to the parent as `T` and its column as `X`, so the rename has to find this reference in
  // another table despite the different case.
  child.foreign_keys = {ForeignKeyDef{{0}, "T", {"X"}, FkAction::NoAction, FkAction::NoAction, false, {}}};
  Schema s = schema_of({base(), child});
  // Ordinals 2 and 3 are g1 and g2. Their texts stay the same because neither mentions x, but they
  // still have to be supplied.
  const std::vector<Rewrite> both = {{2, "a + 1"}, {3, "a + 2"}};
  struct Case {
    const char* what;
    const char* from;
    const char* to;
    std::vector<Rewrite> gen, checks;
    std::string message;
  };
  // A rewrite aimed at a missing ordinal, or at a column with nothing of that kind to replace, is
  // an error and is not silently ignored. The cases about CHECKs and names pass the full generated
  // list, so that they get past the requirement for it.
  const Case cases[] = {
      {"one rewrite for two generated columns", "x", "y", {{2, "a + 1"}}, {},
       "cannot rename a column of `t`: the generated column `g2` names its inputs as text, and no rewritten "
       "expression was supplied"},
      {"to another column's name", "x", "A", both, {}, "column `A` already exists in table `t`"},
      {"generated rewrite out of range", "x", "y", {{2, "a"}, {3, "a"}, {9, "a"}}, {},
       "rewritten generated expression for column ordinal 9, which table `t` does not have"},
      {"generated rewrite of a plain column", "x", "y", {{2, "a"}, {3, "a"}, {1, "a"}}, {},
       "rewritten generated expression for `t.x`, which is not generated"},
      {"CHECK rewrite out of range", "x", "y", both, {{4, "y > 0"}},
       "rewritten CHECK for column ordinal 4, which table `t` does not have"},
      {"CHECK rewrite where none", "x", "y", both, {{0, "y > 0"}}, "rewritten CHECK for `t.a`, which has none"},
      {"missing column after the rewrites", "nope", "y", both, {{1, "y > 0"}}, "no column `nope` in table `t`"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failure(evolve::rename_column(s, 0, c.from, c.to, c.gen, c.checks)), c.message) << c.what;

  auto got = evolve::rename_column(s, 0, "x", "y", both, {{1, "y > 0"}});
  ASSERT_TRUE(got.ok()) << failure(got);
  EXPECT_EQ((*got)[0].columns[1].name, "y");
  EXPECT_EQ((*got)[0].columns[1].check, "y > 0");
  EXPECT_EQ((*got)[1].foreign_keys[0].parent_columns, (std::vector<std::string>{"y"}));

  Schema plain = schema_of({table("t", {col("a"), col("x", ColumnType::Int64, true)})});
  // Changing just the case makes the new name match the column being renamed. That match must not
  // count as a duplicate.
  auto respelled = evolve::rename_column(plain, 0, "x", "X", {}, {});
  ASSERT_TRUE(respelled.ok()) << failure(respelled);
  EXPECT_EQ((*respelled)[0].columns[1].name, "X");
}

// The table is q, whose key is `a`: dropping `a` is refused, and so is adding a second one.
// Dropping `b` succeeds, yet s is still equal to its copy, so the guarantee covers successful
// edits as well.
TEST(Evolve, FailedOperationsLeaveTheInputAlone) {
  Schema s = three();
  const Schema before = s;
  EXPECT_FALSE(evolve::drop_column(s, 1, "a").ok());
  EXPECT_FALSE(evolve::add_column(s, 1, col("a")).ok());
  EXPECT_TRUE(evolve::drop_column(s, 1, "b").ok());
  EXPECT_EQ(s, before);
}

}  // namespace
}  // namespace orvane
