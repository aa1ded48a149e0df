/*
 * Feeds hand-built table definitions to Schema::validate and pins the outcome, either acceptance
 * or the exact refusal message. Apart from two tests that call validate directly, the tests pass
 * rows of Case to run(), which builds the tables, numbers them by position and compares the
 * result. Local wrappers such as gen, t3 and fts start from a table that passes and hand it to the
 * row's edit, so a message can be traced to that edit. Several rows break more than one rule on
 * purpose: their expected message fixes which check is reported first, so reordering checks in the
 * validator can fail them.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fixtures.h"
#include "types/schema/schema.h"

namespace orvane {
namespace {

using namespace orvane::testing;

// A row holds a recipe for its tables rather than the tables themselves, so an edit made for one
// row cannot leak into another.
struct Case {
  const char* what;
  std::function<std::vector<TableDef>()> build;
  // Compared in full, not searched for, so a change of wording, quoting or a printed number fails
  // the row.
  std::string message;  // empty: valid
};

// The ASSERT in the loop returns from this function alone. A row that is wrongly accepted
// therefore skips the rows after it, while a wrong kind or message is recorded and the loop goes
// on.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::vector<TableDef> tables = c.build();
    // Gives tables their position as id, so rows need not number them and the dense-id check does
    // not hide the rule under test. A tombstone with a nonzero id keeps it; one with id 0 is
    // treated as not yet numbered.
    for (size_t i = 0; i < tables.size(); ++i)
      if (!tables[i].dead || tables[i].id == 0) tables[i].id = static_cast<uint32_t>(i);
    Status st = Schema::validate(tables);
    if (c.message.empty()) {
      EXPECT_TRUE(st.ok()) << c.what << ": " << (st.ok() ? "" : st.error().display());
    } else {
      // Must be an ASSERT, because the next two lines read error(), which is meaningful only for a
      // failed status.
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_EQ(st.error().kind(), ErrorKind::Schema) << c.what;
      EXPECT_EQ(st.error().message(), c.message) << c.what;
    }
  }
}

// The usual starting point: key column `a` at ordinal 0 and nullable text column `b` at ordinal 1.
// Rows mostly edit columns[1], which lies outside the primary key, so key rules stay out of the
// way.
TableDef t1(std::string name = "t") { return table(std::move(name), {col("a"), col("b", ColumnType::Text, true)}); }

// Live tables come first, named t0, t1 and so on, followed by the tombstones. Both kinds use up a
// slot, but the live limit counts only the first kind.
std::vector<TableDef> many_tables(size_t live, size_t dead) {
  std::vector<TableDef> out;
  for (size_t i = 0; i < live; ++i) out.push_back(table("t" + std::to_string(i), {col("a")}));
  for (size_t i = 0; i < dead; ++i) out.push_back(tombstone(0));
  // The tombstones were all made with id 0, so ids are dealt out again across both groups. With 10
  // live and 4087 dead tables, the dead ones take ids 10 to 4096.
  for (size_t i = 0; i < out.size(); ++i) out[i].id = static_cast<uint32_t>(i);
  return out;
}

// Two limits meet here. 4088 live plus 8 dead tables fill 4096 slots and pass, while 10 live plus
// 4087 dead make 4097 slots and exhaust the id space, although few tables are live.
TEST(Validate, SchemaWideRulesInOrder) {
  run({
      {"empty", [] { return std::vector<TableDef>{}; }, ""},
      {"4088 live", [] { return many_tables(4088, 8); }, ""},
      {"4089 live beats slot count and duplicates",
       [] {
         // 4089 live and 8 dead tables break the live limit and, with 4097 slots in total, the
         // slot limit too. The live count has to be the one reported.
         auto t = many_tables(4089, 8);
         // Clashes with `t0` at position 0, since table names are compared without regard to case.
         // That adds a third broken rule to this row.
         t[1].name = "T0";
         return t;
       },
       "too many tables (4089 > 4088)"},
      {"4097 slots", [] { return many_tables(10, 4087); }, "table-id space exhausted"},
      {"Users and users", [] { return std::vector<TableDef>{t1("Users"), t1("users")}; }, "duplicate table name"},
      {"live beside tombstone", [] { return std::vector<TableDef>{t1("x"), tombstone(1)}; }, ""},
      {"empty table name",
       [] {
         // run() numbers these 0 and 1, so the id check passes and the empty name is reached. The
         // dense-id test below uses the same two names with a wrong id.
         auto t = std::vector<TableDef>{t1("a"), t1("")};
         return t;
       },
       "invalid table name ``"},
      {"tombstone with a name",
       [] {
         // A dead slot keeps its id but must give up its name, columns, key, indexes and kind.
         // Setting one of them is enough for a refusal.
         TableDef d = tombstone(1);
         d.name = "x";
         return std::vector<TableDef>{t1("a"), d};
       },
       "tombstone slot id 1 must be empty (no name/columns/pk/indexes/kind)"},
      {"tombstone with foreign keys and autoincrement",
       [] {
         // Foreign keys and autoincrement are not among the things a tombstone must lack, so
         // leftovers of either are accepted.
         TableDef d = tombstone(1);
         d.autoincrement = true;
         ForeignKeyDef fk;
         // Ordinal 0 refers to no column, as a tombstone has none. The row still passes, which
         // shows that a dead slot's foreign keys are not checked against its columns.
         fk.columns = {0};
         fk.parent_table = "a";
         d.foreign_keys = {fk};
         return std::vector<TableDef>{t1("a"), d};
       },
       ""},
  });
}

// Calls validate directly because run() would overwrite the wrong id with the table's position.
TEST(Validate, DenseIdsAreCheckedBeforeTables) {
  std::vector<TableDef> tables = {t1("a"), t1("")};
  // The second table now has two faults, an empty name and id 5 at position 1. The id is reported,
  // and the empty name shows up as an empty pair of backquotes in the message.
  tables[1].id = 5;
  Status st = Schema::validate(tables);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "table `` has id 5 at position 1: ids must be dense 0..n");
}

// Covers length (255 bytes pass, 256 do not), control characters, the reserved prefix in any mix
// of case, and clashes between columns. The control characters include U+0085, written as the
// bytes C2 85, while its neighbour row U+00A0 passes. In the last row the table has neither
// columns nor a key, and the column count is what gets reported.
TEST(Validate, Names) {
  const std::string prefix = "__orvane";
  // The inner lambda copies the name, since it runs inside run(), long after the parameter of the
  // outer one is gone.
  auto named = [](std::string n) { return [n] { return std::vector<TableDef>{t1(n)}; }; };
  run({
      {"255 bytes", named(std::string(255, 'n')), ""},
      {"256 bytes", named(std::string(256, 'n')), "invalid table name `" + std::string(256, 'n') + "`"},
      {"tab", named("a\tb"), "invalid table name `a\tb`"},
      {"DEL", named("a\x7f"), "invalid table name `a\x7f`"},
      {"U+0085", named("a\xC2\x85"), "invalid table name `a\xC2\x85`"},
      {"U+00A0 is printable", named("a\xC2\xA0"), ""},
      {"reserved prefix", named(prefix + "_x"), "invalid table name `__orvane_x`"},
      {"reserved prefix, other case", named("__ORVANE_x"), "invalid table name `__ORVANE_x`"},
      {"reserved prefix, first letter capital", named("__Orvane"), "invalid table name `__Orvane`"},
      {"one underscore", named("_orvane_x"), ""},
      {"column name",
       [] {
         TableDef t = t1();
         // A bad column name is reported together with its table, as `t.b` followed by the raw
         // newline; the character is not escaped in the message.
         t.columns[1].name = "b\n";
         return std::vector<TableDef>{t};
       },
       "invalid column name `t.b\n`"},
      {"columns A and a",
       [] {
         TableDef t = t1();
         // Differs from column `a` by case alone, which counts as a duplicate. The message names
         // the table but not the column.
         t.columns[1].name = "A";
         return std::vector<TableDef>{t};
       },
       "duplicate column in `t`"},
      {"no columns", [] { return std::vector<TableDef>{table("t", {}, {})}; }, "table `t` must have 1..=1024 columns"},
  });
}

// Checks how a column's type limits its default, affinity and collation, and how long its stored
// texts may be. The length limit is inclusive: a CHECK text of kMaxSchemaText (1048576) bytes
// passes, one byte more is refused.
TEST(Validate, ColumnRules) {
  // Hands column `b` to the edit. Rows that need another type assign a whole new column first and
  // set the remaining fields after it, because the assignment would wipe out anything set earlier.
  auto with = [](std::function<void(ColumnDef&)> edit) {
    return [edit] {
      TableDef t = t1();
      edit(t.columns[1]);
      return std::vector<TableDef>{t};
    };
  };
  run({
      {"int default on text", with([](ColumnDef& c) { c.default_value = DefaultValue::of(Value::integer(5)); }),
       "default for `t.b` has type int64, column is text"},
      {"any takes every scalar",
       with([](ColumnDef& c) {
         c = col("b", ColumnType::Any, true);
         c.default_value = DefaultValue::of(Value::blob("x"));
       }),
       ""},
      {"any with a scalar default skips the affinity rule",
       with([](ColumnDef& c) {
         // The same NUMERIC affinity that is refused on an int64 column is allowed on an untyped
         // one, and a real default beside it changes nothing.
         c = col("b", ColumnType::Any, true);
         c.affinity = Affinity::Numeric;
         c.default_value = DefaultValue::of(Value::real(1));
       }),
       ""},
      {"NOT NULL any with NULL default",
       with([](ColumnDef& c) {
         // An untyped column takes a value of any scalar type, but NULL still depends on
         // nullability, so the false here is what makes the default invalid.
         c = col("b", ColumnType::Any, false);
         c.default_value = DefaultValue::of(Value::null());
       }),
       "NULL default on NOT NULL column `t.b`"},
      {"list default", with([](ColumnDef& c) { c.default_value = DefaultValue::of(Value::list({})); }),
       "default for `t.b` is a context list, which no column can store"},
      {"int64 with NUMERIC",
       with([](ColumnDef& c) {
         c = col("b", ColumnType::Int64, true);
         c.affinity = Affinity::Numeric;
       }),
       "column `t.b` is int64 with NUMERIC affinity: a rigid column refuses a mismatched value instead of "
       "converting it, so its affinity can only be INTEGER"},
      {"any with NUMERIC", with([](ColumnDef& c) { c = col("b", ColumnType::Any, true); c.affinity = Affinity::Numeric; }), ""},
      {"now() on int64",
       with([](ColumnDef& c) {
         // now() is tied to timestamp columns. The next row keeps the int64 column and swaps in
         // CURRENT_DATE, which is accepted, so the two tags must not share one type rule.
         c = col("b", ColumnType::Int64, true);
         c.default_value = DefaultValue::of(DefaultValue::Tag::Now);
       }),
       "now() default requires timestamp column, `t.b` is int64"},
      {"CURRENT_DATE on int64",
       with([](ColumnDef& c) {
         c = col("b", ColumnType::Int64, true);
         c.default_value = DefaultValue::of(DefaultValue::Tag::CurrentDate);
       }),
       ""},
      {"NOCASE on any",
       with([](ColumnDef& c) {
         c = col("b", ColumnType::Any, true);
         c.collation = Collation::NoCase;
       }),
       "column `t.b`: COLLATE NOCASE may only be declared on a text column (collation affects text comparison only)"},
      {"CHECK text past the reader's limit",
       with([](ColumnDef& c) { c.check = std::string(kMaxSchemaText + 1, 'x'); }),
       "the CHECK text of `t.b` is 1048577 bytes long; a schema text may be at most 1048576 bytes"},
      {"CHECK text at the limit", with([](ColumnDef& c) { c.check = std::string(kMaxSchemaText, 'x'); }), ""},
      {"DEFAULT expression past the limit",
       with([](ColumnDef& c) {
         c = col("b", ColumnType::Any, true);
         // The program is tiny and the column untyped, which leaves the length of the source text
         // as the one thing to refuse.
         c.default_value = DefaultValue::expr(std::string(kMaxSchemaText + 1, 'x'), program({Instr::u16(Op::PushConst, 0)}, {Value::integer(1)}));
       }),
       "the DEFAULT expression of `t.b` is 1048577 bytes long; a schema text may be at most 1048576 bytes"},
      {"generated text past the limit",
       with([](ColumnDef& c) { c.generated = generated_reading({0}, std::string(kMaxSchemaText + 1, 'x')); }),
       "the generated expression of `t.b` is 1048577 bytes long; a schema text may be at most 1048576 bytes"},
  });
}

// Only a schema derived from another database's file lets an untyped
// column compare under a collation; every other type rule stays.
TEST(Validate, CollatedUntypedColumnsOnlyWhenDerived) {
  // Carries the schema origin, for which Case has no field. As there, an empty message means the
  // table must be accepted.
  struct Origin {
    SchemaOrigin origin;
    ColumnType type;
    Collation collation;
    std::string message;
  };
  const std::string refusal = " may only be declared on a text column (collation affects text comparison only)";
  // The native rows and the derived ones differ for untyped columns only: NOCASE and RTRIM are
  // refused in the first and allowed in the second. The int64 row shows that a derived schema gets
  // no wider exemption.
  const Origin cases[] = {
      {SchemaOrigin::Native, ColumnType::Any, Collation::NoCase, "column `t.b`: COLLATE NOCASE" + refusal},
      {SchemaOrigin::Native, ColumnType::Any, Collation::Rtrim, "column `t.b`: COLLATE RTRIM" + refusal},
      {SchemaOrigin::Derived, ColumnType::Any, Collation::NoCase, ""},
      {SchemaOrigin::Derived, ColumnType::Any, Collation::Rtrim, ""},
      {SchemaOrigin::Derived, ColumnType::Text, Collation::NoCase, ""},
      {SchemaOrigin::Derived, ColumnType::Int64, Collation::NoCase, "column `t.b`: COLLATE NOCASE" + refusal},
  };
  for (const Origin& c : cases) {
    TableDef t = t1();
    // The column has to be replaced before its collation is set, or the assignment would reset the
    // collation.
    t.columns[1] = col("b", c.type, true);
    t.columns[1].collation = c.collation;
    const std::vector<TableDef> tables{t};
    Status st = Schema::validate(tables, c.origin);
    // Folds both outcomes into one comparison by letting an accepted schema stand for the empty
    // message. As an EXPECT it also lets the remaining rows run.
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.message) << column_type_name(c.type);
  }
}

// Numbers passed to generated_reading are column ordinals, 0 for `a` to 5 for `f`. Ordinal 6 is
// therefore one past the end and is refused as out of range.
TEST(Validate, GeneratedColumns) {
  // Columns: a (key), b, c, d, e, f; generated columns set per case.
  auto gen = [](std::function<void(TableDef&)> edit) {
    return [edit] {
      TableDef t = table("t", {col("a"), col("b", ColumnType::Int64, true), col("c", ColumnType::Int64, true),
                               col("d", ColumnType::Int64, true), col("e", ColumnType::Int64, true),
                               col("f", ColumnType::Int64, true)});
      edit(t);
      return std::vector<TableDef>{t};
    };
  };
  run({
      {"DEFAULT reported before PRIMARY KEY",
       gen([](TableDef& t) {
         t.columns[0].generated = generated_reading({1});
         // Column `a` now breaks two rules, having a DEFAULT and being the key. The next row drops
         // the DEFAULT, and then the key rule is reported.
         t.columns[0].default_value = DefaultValue::of(Value::integer(1));
       }),
       "generated column `t.a` cannot also have a DEFAULT"},
      {"in the primary key", gen([](TableDef& t) { t.columns[0].generated = generated_reading({1}); }),
       "generated column `t.a` cannot be part of the PRIMARY KEY"},
      {"3 reads generated 1",
       gen([](TableDef& t) {
         t.columns[1].generated = generated_reading({0});
         // `d` at ordinal 3 reads `b` at ordinal 1, which is itself generated but declared
         // earlier, so its value is ready in time.
         t.columns[3].generated = generated_reading({1});
       }),
       ""},
      {"3 reads itself", gen([](TableDef& t) { t.columns[3].generated = generated_reading({3}); }),
       "generated column `t.d` reads generated column `d`, which is declared at or after it: orvane evaluates "
       "generated columns in declaration order, so a generated column may only read ones declared before it"},
      {"3 reads generated 5",
       gen([](TableDef& t) {
         t.columns[3].generated = generated_reading({5});
         // Making `f` generated is what turns this read into an error. The row after it reads the
         // same later column as a plain one and passes.
         t.columns[5].generated = generated_reading({0});
       }),
       "generated column `t.d` reads generated column `f`, which is declared at or after it: orvane evaluates "
       "generated columns in declaration order, so a generated column may only read ones declared before it"},
      {"3 reads plain 5", gen([](TableDef& t) { t.columns[3].generated = generated_reading({5}); }), ""},
      {"reads column 6", gen([](TableDef& t) { t.columns[3].generated = generated_reading({6}); }),
       "generated column `t.d` reads column 6, out of range"},
      {"PushParam then HostCall: the host call is reported",
       gen([](TableDef& t) {
         GeneratedColumn g;
         g.text = "f(?)";
         // The parameter is pushed before the host call, yet the host call must be reported. A
         // single pass that stops at the first forbidden instruction would give the wrong message.
         g.program = program({Instr::u16(Op::PushParam, 0), Instr::u16x2(Op::HostCall, 0, 1)}, {Value::text("f")});
         t.columns[3].generated = g;
       }),
       "generated column `t.d` calls a host-registered function: the expression is stored in the schema and every "
       "writer must be able to evaluate it, so a connection-local UDF cannot appear in one"},
      {"PushParam",
       gen([](TableDef& t) {
         GeneratedColumn g;
         // Without a host call in the program, the parameter itself is refused.
         g.program = program({Instr::u16(Op::PushParam, 0)});
         t.columns[3].generated = g;
       }),
       "generated column `t.d` references a parameter"},
  });
}

// Key rules come first, then indexes, then the shape of foreign keys. The key {7, 7} is both
// repeated and outside ordinals 0 to 2, and the repetition wins; a single 7 gets the range
// message.
TEST(Validate, PrimaryKeyAndIndexes) {
  auto t3 = [](std::function<void(TableDef&)> edit) {
    return [edit] {
      TableDef t = table("t", {col("a"), col("b", ColumnType::Text, true), col("c", ColumnType::Text, true)});
      edit(t);
      return std::vector<TableDef>{t};
    };
  };
  IndexDef named_ix = index_on({1});
  named_ix.name = "ix";
  run({
      {"no primary key", t3([](TableDef& t) { t.primary_key.clear(); }), "table `t` has no primary key"},
      {"(2, 2) duplicate before range", t3([](TableDef& t) { t.primary_key = {7, 7}; }),
       "duplicate primary key column in `t`"},
      {"(7) out of range", t3([](TableDef& t) { t.primary_key = {7}; }), "primary key index 7 out of range in `t`"},
      {"nullable key column", t3([](TableDef& t) { t.primary_key = {0, 1}; }),
       "primary key column `t.b` must be NOT NULL"},
      {"33 indexes",
       t3([](TableDef& t) {
         for (int i = 0; i < 33; ++i) {
           IndexDef ix = index_on({1});
           // Distinct names keep the 33 equal shapes from counting as duplicates, so the limit of
           // 32 is the rule that is broken.
           ix.name = "i" + std::to_string(i);
           t.indexes.push_back(ix);
         }
       }),
       "table `t` has 33 indexes (max 32)"},
      {"empty key parts", t3([](TableDef& t) { t.indexes = {index_on({})}; }), "empty index column list in `t`"},
      {"duplicate key column", t3([](TableDef& t) { t.indexes = {index_on({1, 1})}; }),
       "duplicate column in an index on `t`"},
      {"two different expressions",
       t3([](TableDef& t) {
         IndexDef ix = index_on({1, kExprKeyPart, kExprKeyPart});
         // The expression list runs parallel to the key parts, with an empty entry for the plain
         // column. The marker kExprKeyPart may repeat, because expression parts are told apart by
         // their text.
         ix.expressions = {std::nullopt, std::string("lower(b)"), std::string("upper(b)")};
         t.indexes = {ix};
       }),
       ""},
      {"two equal expressions",
       t3([](TableDef& t) {
         IndexDef ix = index_on({1, kExprKeyPart, kExprKeyPart});
         // Here the texts match as well, which makes the second expression a duplicate.
         ix.expressions = {std::nullopt, std::string("lower(b)"), std::string("lower(b)")};
         t.indexes = {ix};
       }),
       "duplicate expression in an index on `t`"},
      {"ordinal out of range", t3([](TableDef& t) { t.indexes = {index_on({5})}; }),
       "index column ordinal 5 out of range in `t`"},
      {"same shape", t3([](TableDef& t) { t.indexes = {index_on({1}), index_on({2}), index_on({1})}; }),
       "duplicate index shape on `t`"},
      {"same shape, different names",
       t3([](TableDef& t) {
         IndexDef a = index_on({1}), b = index_on({1});
         // Names make two indexes of the same shape distinct. The row before has unnamed ones on
         // column 1 twice, and those are refused.
         a.name = "x";
         b.name = "y";
         t.indexes = {a, b};
       }),
       ""},
      {"ix and IX",
       t3([named_ix](TableDef& t) {
         IndexDef b = index_on({2});
         // This index is on another column, so the shapes differ and the clash is between the
         // names alone, compared without regard to case.
         b.name = "IX";
         t.indexes = {named_ix, b};
       }),
       "duplicate index name `ix` on `t`"},
      {"expression list shorter than key parts",
       t3([](TableDef& t) {
         IndexDef ix = index_on({1, kExprKeyPart});
         // One entry for two key parts: the plain column needs its empty entry too.
         ix.expressions = {std::string("lower(b)")};
         t.indexes = {ix};
       }),
       "an index on `t` has 1 expression entries for 2 key parts"},
      {"index expression past the limit",
       t3([](TableDef& t) {
         IndexDef ix = index_on({kExprKeyPart});
         ix.expressions = {std::string(kMaxSchemaText + 1, 'x')};
         t.indexes = {ix};
       }),
       "an expression of an index on `t` is 1048577 bytes long; a schema text may be at most 1048576 bytes"},
      {"foreign key without child columns",
       t3([](TableDef& t) {
         ForeignKeyDef fk;
         fk.parent_table = "t";
         t.foreign_keys = {fk};
       }),
       "a foreign key of `t` must have 1..=1024 child columns"},
      {"foreign key parent count differs",
       t3([](TableDef& t) {
         ForeignKeyDef fk;
         fk.columns = {1, 2};
         fk.parent_table = "t";
         // Parent columns are given by name and child columns by ordinal, but the counts must
         // agree, and here it is one against two.
         fk.parent_columns = {"b"};
         t.foreign_keys = {fk};
       }),
       "a foreign key of `t` names 1 parent columns for 2 child columns"},
  });
}

// Both special table forms pin down their key. The rows that move it also make the new key column
// NOT NULL, so the general rule on nullable keys cannot answer in place of the special one.
TEST(Validate, FtsAndImplicitRowid) {
  auto fts = [](std::function<void(TableDef&)> edit) {
    return [edit] {
      TableDef t = table("f", {col("rowid"), col("body", ColumnType::Text, true), col("title", ColumnType::Text, true)});
      t.kind = TableKind::full_text(FtsTokenizer::Unicode61, FtsModule::Fts5);
      edit(t);
      return std::vector<TableDef>{t};
    };
  };
  // The hidden key sits last, at ordinal 1, hence the explicit {1}. Its name is matched exactly:
  // `ROWID` is refused, although duplicate names are found without regard to case.
  auto rowid = [](std::function<void(TableDef&)> edit) {
    return [edit] {
      TableDef t = table("r", {col("a", ColumnType::Text, true), col("rowid")}, {1});
      t.implicit_rowid = true;
      edit(t);
      return std::vector<TableDef>{t};
    };
  };
  run({
      {"fts valid", fts([](TableDef&) {}), ""},
      {"fts blob content", fts([](TableDef& t) { t.columns[2] = col("title", ColumnType::Blob, true); }),
       "FTS table `f` column `title` must be text (FTS content columns are tokenized text)"},
      {"fts with an index", fts([](TableDef& t) { t.indexes = {index_on({1})}; }),
       "FTS table `f` must not declare secondary indexes"},
      {"fts text key", fts([](TableDef& t) { t.primary_key = {1}; t.columns[1].nullable = false; }),
       "FTS table `f` must have a single INTEGER rowid primary key"},
      {"implicit rowid valid", rowid([](TableDef&) {}), ""},
      {"ROWID in capitals", rowid([](TableDef& t) { t.columns[1].name = "ROWID"; }),
       "table `r` has implicit_rowid set but its last column is not a NOT-NULL Int64 `rowid` sole primary key"},
      {"rowid not last key", rowid([](TableDef& t) { t.columns[0].nullable = false; t.primary_key = {0}; }),
       "table `r` has implicit_rowid set but its last column is not a NOT-NULL Int64 `rowid` sole primary key"},
  });
}

}  // namespace
}  // namespace orvane
