/*
 * Tests how a schema bundle, built from a schema plus the programs compiled for it, checks rows,
 * encodes keys, describes indexes and is swapped for a newer one. Most tests are tables of cases:
 * a loop runs each case against one bundle and compares the result, often as the full error text,
 * so rewording a message breaks them. A fake compiler takes the place of the SQL layer, and its
 * programs go through compile_programs into SchemaBundle::build before validate_row can run them.
 * Tests of keys, labels and layouts pass empty programs, since those answers come from the schema
 * alone. The last two tests cover the slot holding the current bundle, first step by step and then
 * with threads.
 */
#include "core/engine/schema_bundle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/catalog_tree.h"
#include "schema/fixtures.h"
#include "types/keycode.h"

namespace orvane {
namespace schema_bundle_test {

using testing::col;
using testing::index_on;
using testing::program;
using testing::schema_of;
using testing::table;

Value I(int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::real(v); }
Value B(bool v) { return Value::boolean(v); }
Value T(std::string v) { return Value::text(std::move(v)); }
Value N() { return Value::null(); }

// CHECK "c > 0" over column `ordinal`.
ExprProgram positive(uint16_t ordinal) {
  // Stack order matters: the column goes first and constant 0 of the pool, the integer 0, second,
  // so Gt asks column > 0. A column holding -5 gives false and one holding 5 gives true.
  return program({Instr::u16(Op::PushCol, ordinal), Instr::u16(Op::PushConst, 0), Instr::plain(Op::Gt)}, {I(0)});
}
// CHECK "d": the column's own value as the verdict.
ExprProgram itself(uint16_t ordinal) { return program({Instr::u16(Op::PushCol, ordinal)}); }

// Stands in for the SQL layer: compiles the texts it knows, fails on others.
class FakeCompiler : public CheckCompiler {
 public:
  // Maps the exact source text to its program. The text is the whole lookup key, so a program
  // carries a fixed ordinal and fits only tables where the column sits at that position.
  std::map<std::string, ExprProgram> known;
  // Mutable because compile is const. It is a plain int, so a compiler shared between threads
  // would need an atomic here.
  mutable int calls = 0;

  // Walks the tables in order and appends one entry per table to each of the three lists, because
  // the caller compares the list count with the table count. The first unknown CHECK text ends the
  // whole compile with an error, so programs already gathered for earlier tables are dropped as
  // well.
  Result<BundlePrograms> compile(std::span<const TableDef> tables) const override {
    ++calls;
    BundlePrograms out;
    for (const TableDef& t : tables) {
      // One slot per column, left empty where a column has no CHECK, so that the slot index equals
      // the column ordinal.
      std::vector<ProgramSlot> checks(t.columns.size());
      for (size_t i = 0; i < t.columns.size(); ++i) {
        const auto& text = t.columns[i].check;
        if (!text) continue;
        auto it = known.find(*text);
        if (it == known.end()) {
          return EngineError::schema("CHECK on `" + t.name + "." + t.columns[i].name + "` failed to compile: no");
        }
        checks[i] = it->second;
      }
      std::vector<ProgramSlot> partial(t.indexes.size());
      for (size_t x = 0; x < t.indexes.size(); ++x) {
        // An unknown predicate throws from at, unlike an unknown CHECK text, which returns an
        // error. A test that gives an index a predicate must therefore register its text in known
        // first.
        if (t.indexes[x].predicate) partial[x] = known.at(*t.indexes[x].predicate);
      }
      out.check_programs.push_back(std::move(checks));
      out.partial_programs.push_back(std::move(partial));
      out.key_expr_programs.emplace_back(t.indexes.size());
    }
    return out;
  }
};

// t(a int64 NOT NULL PRIMARY KEY, b text, c int64 CHECK (c > 0), d any CHECK (d),
//   e int64 NOT NULL declared INTEGER)
TableDef checked_table() {
  // The columns c and d land at ordinals 2 and 3, which compiler_for_checked hard-codes. Inserting
  // a column before them means changing those numbers too.
  ColumnDef c = col("c", ColumnType::Int64, true);
  c.check = "c > 0";
  ColumnDef d = col("d", ColumnType::Any, true);
  d.check = "d";
  ColumnDef e = col("e", ColumnType::Int64, false);
  // The declared type does not change what the column accepts. It only adds the affinity hint to
  // the message when a text arrives.
  e.decl = "INTEGER";
  return table("t", {col("a"), col("b", ColumnType::Text, true), c, d, e});
}

FakeCompiler compiler_for_checked() {
  FakeCompiler fc;
  fc.known.emplace("c > 0", positive(2));
  fc.known.emplace("d", itself(3));
  return fc;
}

std::shared_ptr<SchemaBundle> compiled_bundle(const Schema& s, const CheckCompiler& cc) {
  // The null last argument means there is no previous bundle, so the programs can come only from
  // the compiler passed in.
  return SchemaBundle::build(s, compile_programs(s, &cc, nullptr));
}

// Folds success and failure into one string, so a case table can hold either in the same field.
std::string outcome(const Status& s) { return s.ok() ? "ok" : s.error().display(); }
// The kind of a refusal; Internal stands in for an unexpected success.
ErrorKind kind_of(const Status& s) { return s.ok() ? ErrorKind::Internal : s.error().kind(); }

// Pins the order of the checks as well as their results. An unknown table or a wrong value count
// is refused first, then type and NOT NULL failures, then CHECKs in column order. For example, the
// row (1, NULL, -1, NULL, NULL) breaks the CHECK on c and the NOT NULL on e; e is reported
// although c comes earlier, so no CHECK runs until the whole row has passed the other tests.
TEST(SchemaBundle, ValidateRow) {
  const Schema s = schema_of({checked_table()});
  FakeCompiler fc = compiler_for_checked();
  auto bundle = compiled_bundle(s, fc);
  struct Case {
    const char* name;
    uint32_t table;
    ValueList row;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"valid", 0, {I(1), T("x"), I(5), B(true), I(9)}, "ok"},
      {"nulls where allowed, CHECK of NULL passes", 0, {I(1), N(), N(), N(), I(9)}, "ok"},
      {"one value short", 0, {I(1), T("x"), I(5), B(true)}, "type mismatch: table `t` has 5 columns, row has 4"},
      {"unknown table", 3, {}, "internal error (bug in orvane): no table id 3"},
      {"text in a config int64 column", 0, {T("1"), N(), N(), N(), I(9)},
       "type mismatch: column `t.a` is int64, value is text"},
      {"text in a column declared INTEGER", 0, {I(1), N(), N(), N(), T("z")},
       "type mismatch: column `t.e` is int64, value is text (sqlite's INTEGER affinity left it a text, which "
       "this column cannot hold)"},
      {"float in a text column", 0, {I(1), F(1.5), N(), N(), I(9)},
       "type mismatch: column `t.b` is text, value is float64"},
      {"NOT NULL", 0, {N(), N(), N(), N(), I(9)}, "NOT NULL violation: t.a"},
      {"earlier type failure first", 0, {I(1), I(2), N(), N(), N()},
       "type mismatch: column `t.b` is text, value is int64"},
      {"NOT NULL before CHECK", 0, {I(1), N(), I(-1), N(), N()}, "NOT NULL violation: t.e"},
      {"CHECK false", 0, {I(1), N(), I(-1), N(), I(9)}, "CHECK violation: t.c failed `c > 0`"},
      {"CHECK bool false", 0, {I(1), N(), N(), B(false), I(9)}, "CHECK violation: t.d failed `d`"},
      {"CHECK of an integer", 0, {I(1), N(), N(), I(1), I(9)}, "type mismatch: CHECK evaluated to int64, expected bool"},
      {"CHECKs in column order", 0, {I(1), N(), I(0), I(1), I(9)}, "CHECK violation: t.c failed `c > 0`"},
      {"context list in an any column", 0, {I(1), N(), N(), Value::list({}), I(9)},
       "type mismatch: column `t.d` is any, value is null"},
      // The row encoding refuses it; validation lets it through here.
      {"context list in a typed column", 0, {I(1), Value::list({}), N(), N(), I(9)}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(bundle->validate_row(c.table, c.row)), c.expected);
  }
}

// A CHECK without a compiled program refuses the write instead of skipping.
TEST(SchemaBundle, ChecksWithoutProgramsRefuseWrites) {
  const Schema s = schema_of({checked_table(), table("plain", {col("k"), col("v", ColumnType::Text, true)})});
  // Breaks c > 0 and nothing else, so with a program it would be a CHECK violation. Both c and d
  // lack programs here, and the message names c, the first of them.
  const ValueList row = {I(1), N(), I(-5), N(), I(9)};
  const ValueList plain_row = {I(1), T("v")};

  FakeCompiler failing;  // knows no text
  struct Case {
    const char* name;
    const CheckCompiler* compiler;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no compiler", nullptr, "this handle has no SQL layer installed"},
      {"compile failure", &failing, "it failed to compile: schema error: CHECK on `t.c` failed to compile: no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both causes leave the bundle without programs; the recorded failure text is what tells them
    // apart in the message.
    auto bundle = SchemaBundle::build(s, compile_programs(s, c.compiler, nullptr));
    Status st = bundle->validate_row(0, row);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(st.error().message(), "CHECK on `t.c` cannot be enforced here: `c > 0` has no compiled program (" +
                                        c.reason + "). Refusing the write rather than skipping the constraint.");
    // Tables without CHECK texts stay writable.
    EXPECT_TRUE(bundle->validate_row(1, plain_row).ok());
    // Type and NOT NULL failures still come first.
    EXPECT_EQ(kind_of(bundle->validate_row(0, ValueList{N(), N(), N(), N(), I(9)})), ErrorKind::NotNull);
  }
}

// Covers what compile_programs does when the compiler fails but an earlier bundle exists. A table
// keeps its old programs only if its column list is unchanged, since a program addresses columns
// by ordinal. Otherwise the slots stay empty and writes are refused. The error kind shows which
// happened: Check means a program ran, Unsupported means there was none.
TEST(SchemaBundle, CompileProgramsFallsBackSafely) {
  const Schema before = schema_of({checked_table()});
  FakeCompiler good = compiler_for_checked();
  auto previous = compiled_bundle(before, good);
  const ValueList violating = {I(1), N(), I(-5), N(), I(9)};

  FakeCompiler failing;
  // Rename of the table only: the column list is unchanged, programs stay.
  Schema renamed = before;
  renamed.tables[0].name = "t2";
  // A column added at the end: ordinals of the old columns are unchanged but
  // the list differs, so nothing is carried over.
  Schema widened = before;
  widened.tables[0].columns.push_back(col("f", ColumnType::Int64, true));
  // A dropped column shifts the CHECK column's ordinal.
  Schema narrowed = before;
  // Removing b moves c from ordinal 2 to 1. The old program would then read d, which is NULL in
  // this case's row, and a CHECK of NULL passes, so c = -5 would be accepted if the program were
  // kept.
  narrowed.tables[0].columns.erase(narrowed.tables[0].columns.begin() + 1);
  // A new table with a CHECK of its own.
  Schema grown = before;
  {
    ColumnDef x = col("x", ColumnType::Int64, true);
    // The same text as the CHECK in table t, on another column at another ordinal. The match in
    // text must not lend it the program of t.
    x.check = "c > 0";
    TableDef n = table("n", {col("k"), x});
    // The table is appended by hand, so its id is set by hand to equal its position in the list,
    // which is what validate_row is called with below.
    n.id = 1;
    grown.tables.push_back(n);
  }

  struct Case {
    const char* name;
    const Schema* schema;
    uint32_t table;
    ValueList row;
    ErrorKind kind;  // of the refusal of a violating row
  };
  const std::vector<Case> cases = {
      {"unchanged columns keep programs", &renamed, 0, violating, ErrorKind::Check},
      {"added column drops programs", &widened, 0, {I(1), N(), I(-5), N(), I(9), N()}, ErrorKind::Unsupported},
      {"dropped column drops programs", &narrowed, 0, {I(1), I(-5), N(), I(9)}, ErrorKind::Unsupported},
      {"old table of a grown schema", &grown, 0, violating, ErrorKind::Check},
      {"new table without programs", &grown, 1, {I(1), I(-5)}, ErrorKind::Unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundlePrograms p = compile_programs(*c.schema, &failing, previous.get());
    // The lists keep one entry per table even when compiling failed, so build can index them by
    // table id.
    EXPECT_EQ(p.check_programs.size(), c.schema->tables.size());
    EXPECT_EQ(p.partial_programs.size(), c.schema->tables.size());
    auto bundle = SchemaBundle::build(*c.schema, std::move(p));
    Status st = bundle->validate_row(c.table, c.row);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), c.kind) << st.error().display();
  }

  // A compiler that answers the wrong number of lists is not trusted.
  class ShortCompiler : public CheckCompiler {
    // Returns success with empty lists, so only a comparison of counts can reveal the problem. The
    // override is private but still reachable, because the call goes through the base class.
    Result<BundlePrograms> compile(std::span<const TableDef>) const override { return BundlePrograms{}; }
  } short_compiler;
  // With no previous bundle there is nothing to fall back on. The mismatch ends up in failure like
  // any other compile error, and the write below is refused.
  BundlePrograms p = compile_programs(before, &short_compiler, nullptr);
  ASSERT_TRUE(p.failure.has_value());
  EXPECT_EQ(*p.failure, "the compiler answered 0 CHECK lists for 1 tables");
  auto bundle = SchemaBundle::build(before, std::move(p));
  EXPECT_EQ(kind_of(bundle->validate_row(0, violating)), ErrorKind::Unsupported);

  // A working compiler is asked every time.
  good.calls = 0;
  BundlePrograms fresh = compile_programs(widened, &good, previous.get());
  EXPECT_EQ(good.calls, 1);
  EXPECT_FALSE(fresh.failure.has_value());
  auto rebuilt = SchemaBundle::build(widened, std::move(fresh));
  EXPECT_EQ(kind_of(rebuilt->validate_row(0, ValueList{I(1), N(), I(-5), N(), I(9), N()})), ErrorKind::Check);
}

// Membership differs from a CHECK on NULL: a CHECK passes, while a row whose predicate is NULL
// stays out of the index. A null program has two meanings, told apart by the predicate text.
// Without a text every row is a member; with one the answer is a refusal, since guessing would put
// wrong rows in the index.
TEST(SchemaBundle, PartialIndexMember) {
  // The cases keep a pointer to this program, so it has to outlive them.
  const ExprProgram pred = itself(0);
  const std::optional<std::string> text = "flag";
  struct Case {
    const char* name;
    const ExprProgram* program;
    std::optional<std::string> predicate;
    ValueList row;
    std::string expected;  // "true", "false" or the error display
  };
  const std::vector<Case> cases = {
      {"no predicate: every row", nullptr, std::nullopt, {N()}, "true"},
      {"true", &pred, text, {B(true)}, "true"},
      {"false", &pred, text, {B(false)}, "false"},
      {"NULL is not a member", &pred, text, {N()}, "false"},
      {"integer", &pred, text, {I(1)},
       "type mismatch: partial index predicate on `ix` evaluated to int64, expected bool"},
      {"no program", nullptr, text, {B(true)},
       "unsupported: partial index on `ix` cannot be enforced here: its predicate `flag` has no compiled program "
       "(this handle has no SQL layer installed). Refusing rather than treating every row as a member."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SchemaBundle::partial_index_member(c.program, c.predicate, "ix", c.row);
    EXPECT_EQ(r.ok() ? (*r ? "true" : "false") : r.error().display(), c.expected);
  }
}

// Each key part has a flag, set here for the column of type any, and a collation. The index's own
// collation wins over the column's, and an expression part stays Binary even when the index lists
// Rtrim for it.
TEST(SchemaBundle, KeySpecs) {
  ColumnDef name = col("name", ColumnType::Text, false);
  name.collation = Collation::NoCase;
  IndexDef by_expr = index_on({kExprKeyPart, 1});
  by_expr.collations = {Collation::Rtrim, Collation::Rtrim};
  IndexDef overridden = index_on({1});
  overridden.collations = {Collation::Rtrim};
  IndexDef unset = index_on({1});
  // An empty collation entry means the index does not override the column. Column b sets none, so
  // Binary is expected below.
  unset.collations = {std::nullopt};
  const Schema s = schema_of({
      table("plain", {col("a"), col("b", ColumnType::Text, true)}, {0}),
      table("nocase", {name, col("v", ColumnType::Any, true)}, {0}),
      table("anykey", {col("k", ColumnType::Any, false), col("v", ColumnType::Text, true)}, {0}),
      table("idx", {col("a"), col("b", ColumnType::Text, true)}, {0}),
  });
  Schema with_idx = s;
  with_idx.tables[3].indexes = {by_expr, overridden, unset};
  auto b = SchemaBundle::build(with_idx, {});
  using KS = KeyPartSpec;
  EXPECT_EQ(b->column_types[1], (std::vector<ColumnType>{ColumnType::Text, ColumnType::Any}));
  EXPECT_EQ(b->primary_key_spec[0], (std::vector<KS>{{false, Collation::Binary}}));
  EXPECT_EQ(b->primary_key_spec[1], (std::vector<KS>{{false, Collation::NoCase}}));
  EXPECT_EQ(b->primary_key_spec[2], (std::vector<KS>{{true, Collation::Binary}}));
  EXPECT_EQ(b->index_key_specs[3][0], (std::vector<KS>{{false, Collation::Binary}, {false, Collation::Rtrim}}));
  EXPECT_EQ(b->index_key_specs[3][1], (std::vector<KS>{{false, Collation::Rtrim}}));
  EXPECT_EQ(b->index_key_specs[3][2], (std::vector<KS>{{false, Collation::Binary}}));
  // One flag per table, raised when any of its keys needs more than the plain encoding. Table 3
  // has a plain primary key and is flagged only because of its Rtrim index parts.
  EXPECT_EQ(b->special_key, (std::vector<uint8_t>{0, 1, 1, 1}));
  EXPECT_EQ(b->index_columns[3][0], (std::vector<uint16_t>{kExprKeyPart, 1}));
  // A fresh bundle has epoch 0; the slot sets the real epoch on installing it.
  EXPECT_EQ(b->epoch, 0u);

  // Primary keys: plain binary unless the table needs its spec.
  struct Case {
    uint32_t table;
    Value a, b;
    bool same_key;
  };
  const std::vector<Case> cases = {
      {0, I(1), I(1), true},
      {1, T("ABC"), T("abc"), true},
      {1, T("ABC"), T("abd"), false},
      {2, I(1), F(1.0), true},
      {2, I(1), F(1.5), false},
  };
  // Keys are compared as bytes. Under NOCASE, ABC and abc give one key, and in an any column 1 and
  // 1.0 do too, so inserting both would be a duplicate.
  for (const Case& c : cases) {
    auto ka = b->encode_primary_key(c.table, ValueList{c.a});
    auto kb = b->encode_primary_key(c.table, ValueList{c.b});
    ASSERT_TRUE(ka.ok() && kb.ok());
    EXPECT_EQ(*ka == *kb, c.same_key) << c.table << " " << c.a.debug_string() << " " << c.b.debug_string();
  }
  Bytes plain;
  ASSERT_TRUE(keycode::encode_key(plain, ValueList{I(7)}).ok());
  EXPECT_EQ(*b->encode_primary_key(0, ValueList{I(7)}), plain);
  EXPECT_FALSE(b->encode_primary_key(0, ValueList{Value::list({})}).ok());

  EXPECT_EQ(b->table_column_types(0), (std::vector<ColumnType>{ColumnType::Int64, ColumnType::Text}));
  // The schema has tables 0 to 3, so id 4 gives an empty optional, not an error.
  EXPECT_FALSE(b->table_column_types(4).has_value());
}

// A row keyed by one int64 column gets its key bytes straight from the
// integer; every row must get the bytes the general key encoder gives its
// key values, whatever else the table's keys need.
TEST(SchemaBundle, RowKeysMatchTheKeyEncoder) {
  ColumnDef nocase_int = col("n", ColumnType::Int64, false);
  nocase_int.collation = Collation::NoCase;
  ColumnDef name = col("name", ColumnType::Text, false);
  name.collation = Collation::NoCase;
  // The primary key is a plain int64, but the NOCASE index on name makes the table's keys need
  // special treatment. The row key must come out the same regardless.
  TableDef special = table("special", {col("id"), name}, {0});
  special.indexes = {index_on({1})};
  const Schema s = schema_of({
      table("int", {col("id"), col("v", ColumnType::Text, true)}, {0}),
      table("int second", {col("v", ColumnType::Text, true), col("id", ColumnType::Int64, true)}, {1}),
      table("int nocase", {nocase_int}, {0}),
      special,
      table("any", {col("k", ColumnType::Any, false)}, {0}),
      table("pair", {col("a"), col("b")}, {0, 1}),
      table("timestamp", {col("t", ColumnType::Timestamp, false)}, {0}),
      table("pair later", {col("v", ColumnType::Text, true), col("a"), col("b", ColumnType::Blob, false)}, {1, 2}),
      table("pair reversed", {col("a"), col("b", ColumnType::Text, false)}, {1, 0}),
      table("pair apart", {col("a"), col("v", ColumnType::Text, true), col("b", ColumnType::Blob, false)}, {0, 2}),
      table("pair nocase", {col("a"), name}, {0, 1}),
  });
  auto b = SchemaBundle::build(s, {});
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    uint32_t table;
    ValueList row;
  };
  // The integers cover both signs, zero and the two limits, and 0x0102030405060708 has eight
  // different bytes, so a wrong byte order would show. Rows with NULL, text, float or list in the
  // key column check that the shortcut for integers gives way to the general encoder.
  const std::vector<Case> cases = {
      {0, {I(0), N()}},          {0, {I(1), N()}},         {0, {I(-1), N()}},
      {0, {I(kMin), N()}},       {0, {I(kMax), N()}},      {0, {I(0x0102030405060708), T("x")}},
      {0, {N(), N()}},           {0, {T("7"), N()}},       {0, {F(1.5), N()}},
      {0, {Value::list({}), N()}}, {1, {T("x"), I(-42)}},  {1, {N(), N()}},
      {2, {I(kMin)}},            {2, {I(3)}},              {3, {I(-9), T("Ab")}},
      {3, {I(kMax), T("ab")}},   {4, {I(5)}},              {4, {F(5.0)}},
      {4, {T("5")}},             {5, {I(1), I(-1)}},       {6, {Value::timestamp(-5)}},
      // Composite keys over adjacent columns, in and out of declared order,
      // and over columns apart.
      {7, {T("x"), I(3), Value::blob(Bytes{0, 1, 0, 0xFF})}},
      {7, {N(), I(kMin), Value::blob(Bytes{})}},
      {8, {I(4), T("bc")}},
      {9, {I(5), T("skipped"), Value::blob(Bytes{0xFF, 0})}},
      {10, {I(6), T("MiXeD")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "table " << c.table << " row " << c.row[0].debug_string());
    ValueList key_values;
    // Collects the values in the order the key declares them, not in row order. For the table
    // keyed by {1, 0}, the row (4, bc) gives (bc, 4).
    for (uint16_t o : b->schema.tables[c.table].primary_key) key_values.push_back(c.row[o]);
    const auto want = b->encode_primary_key(c.table, key_values);
    Bytes got = {0xAA, 0xBB};  // replaced, not appended to
    const Status st = primary_key_of_row_into(*b, c.table, c.row, got);
    // The test does not say which keys are valid; it requires both routes to agree, down to the
    // error text. After a failure the contents of got are not looked at.
    ASSERT_EQ(st.ok(), want.ok()) << (st.ok() ? want.error().display() : st.error().display());
    if (!st.ok()) {
      EXPECT_EQ(st.error().display(), want.error().display());
      continue;
    }
    EXPECT_EQ(got, *want);
  }
}

TEST(SchemaBundle, KeyValueEqual) {
  struct Case {
    Value a, b;
    KeyPartSpec spec;
    bool equal;
  };
  // Unlike in SQL, NULL equals NULL here. An integer and a float match only with the flag for any
  // columns set, and a list does not equal even another empty list.
  const std::vector<Case> cases = {
      {T("A"), T("a"), {false, Collation::NoCase}, true},
      {T("A"), T("a"), {false, Collation::Binary}, false},
      {T("a  "), T("a"), {false, Collation::Rtrim}, true},
      {I(1), F(1.0), {true, Collation::Binary}, true},
      {I(1), F(1.0), {false, Collation::Binary}, false},
      {N(), N(), {false, Collation::Binary}, true},
      {N(), I(0), {false, Collation::Binary}, false},
      {I(0), N(), {true, Collation::Binary}, false},
      {Value::list({}), Value::list({}), {false, Collation::Binary}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_value_equal(c.a, c.b, c.spec), c.equal) << c.a.debug_string() << " " << c.b.debug_string();
  }
}

// An index entry holds the indexed columns plus the primary key, and a layout exists only when a
// row, or the wanted part of it, can be rebuilt from those. NOCASE and any columns are ruled out
// because different values can share the same key bytes, so the stored value cannot be recovered.
TEST(SchemaBundle, IndexLayouts) {
  ColumnDef nocase = col("b", ColumnType::Text, true);
  nocase.collation = Collation::NoCase;
  IndexDef on_b = index_on({1});
  const Schema s = schema_of({
      table("two", {col("a"), col("b", ColumnType::Text, true)}, {0}),
      table("three", {col("a"), col("b", ColumnType::Text, true), col("c")}, {0}),
      table("nocase", {col("a"), nocase}, {0}),
      table("anycol", {col("a"), col("b", ColumnType::Any, true)}, {0}),
      table("wide_key", {col("a"), col("b", ColumnType::Text, true), col("c")}, {0, 2}),
  });
  Schema with = s;
  // Index number 0 means the table's own tree, so entry n of this list is asked for as n + 1.
  // Table 0 has numbers 1 to 4, and 5 is past the end.
  with.tables[0].indexes = {on_b, index_on({1, 0}), index_on({kExprKeyPart}), index_on({1}, true)};
  with.tables[1].indexes = {on_b};
  with.tables[2].indexes = {on_b};
  with.tables[3].indexes = {on_b};
  with.tables[4].indexes = {on_b};
  auto b = SchemaBundle::build(with, {});
  using P = IndexLayout::Part;
  struct Case {
    const char* name;
    uint32_t table, index;
    bool has;
  };
  const std::vector<Case> cases = {
      {"index on b of (a PK, b)", 0, 1, true},
      {"the table's own tree", 0, 0, false},
      {"repeats a key column", 0, 2, false},
      {"expression part", 0, 3, false},
      {"unique index", 0, 4, true},
      {"index beyond the list", 0, 5, false},
      {"table of three columns", 1, 1, false},
      {"NOCASE column", 2, 1, false},
      {"any column", 3, 1, false},
      {"composite key completes the row", 4, 1, true},
      {"unknown table", 9, 1, false},
  };
  for (const Case& c : cases) {
    // An empty mask asks for every column. Table 1 fails because its entry holds b and the key a
    // but not c, while table 4 passes because its key {0, 2} supplies both other columns.
    EXPECT_EQ(b->index_layout_for(c.table, c.index, {}) != nullptr, c.has) << c.name;
  }
  const IndexLayout* l = b->index_layout_for(0, 1, {});
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->index_parts, (std::vector<P>{{1, ColumnType::Text}}));
  EXPECT_EQ(l->key_parts, (std::vector<P>{{0, ColumnType::Int64}}));
  EXPECT_EQ(l->column_count, 2u);
  EXPECT_FALSE(l->unique);
  EXPECT_TRUE(b->index_layout_for(0, 4, {})->unique);
  const IndexLayout* wide = b->index_layout_for(4, 1, {});
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->key_parts, (std::vector<P>{{0, ColumnType::Int64}, {2, ColumnType::Int64}}));

  // A read of some columns: the entry answers when it holds each one marked.
  struct Narrow {
    const char* name;
    uint32_t table, index;
    std::vector<uint8_t> needed;
    bool has;
  };
  // Only the value 1 marks a column as needed, so {0, 1, 2} does not ask for the third one.
  // Columns past the end of a short mask are not needed either.
  const std::vector<Narrow> narrow = {
      {"key and indexed column of three", 1, 1, {1, 1, 0}, true},
      {"the indexed column alone", 1, 1, {0, 1, 0}, true},
      {"the key alone", 1, 1, {1, 0, 0}, true},
      {"a column the entry lacks", 1, 1, {0, 1, 1}, false},
      {"a mask shorter than the row", 1, 1, {1, 1}, true},
      {"only 2 marks the column", 1, 1, {0, 1, 2}, true},
      {"every column, three", 1, 1, {}, false},
      {"every column, two", 0, 1, {}, true},
      {"repeats a key column", 0, 2, {0, 1}, false},
      {"NOCASE column", 2, 1, {1, 0}, false},
      {"the table's own tree", 1, 0, {1, 0, 0}, false},
      {"index beyond the list", 1, 2, {1, 0, 0}, false},
  };
  for (const Narrow& c : narrow) {
    const IndexLayout* got = b->index_layout_for(c.table, c.index, c.needed);
    EXPECT_EQ(got != nullptr, c.has) << c.name;
    if (got != nullptr) {
      // The count stays the full width of the table even if the entry lacks a column: for table 1
      // it is 3, though the entry holds two.
      EXPECT_EQ(got->column_count, b->column_types[c.table].size()) << c.name;
      EXPECT_EQ(got->index_parts, (std::vector<P>{{1, ColumnType::Text}})) << c.name;
    }
  }
}

// Decodes entries made by hand with the key encoder. A non-unique index keeps the primary key at
// the end of the entry key, a unique one keeps it in the entry value. Both decode to the row (42,
// bee) in column order, although the key bytes start with bee.
TEST(SchemaBundle, DecodeCoveringEntries) {
  IndexLayout non_unique{{{1, ColumnType::Text}}, {{0, ColumnType::Int64}}, 2, false, {}};
  IndexLayout unique = non_unique;
  unique.unique = true;
  auto key = [](ValueList v) {
    Bytes out;
    // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in a
    // lambda that returns Bytes.
    EXPECT_TRUE(keycode::encode_key(out, v).ok());
    return out;
  };
  const Bytes kb = key({T("bee")});
  const Bytes kba = key({T("bee"), I(42)});
  const Bytes ka = key({I(42)});
  Bytes trailing = kba;
  trailing.push_back(0x00);
  Bytes trailing_value = ka;
  trailing_value.push_back(0x07);
  // Drops the last byte of the encoded 42, so the text still decodes and the failure falls in the
  // integer.
  const Bytes cut(kba.begin(), kba.end() - 1);
  struct Case {
    const char* name;
    const IndexLayout* layout;
    Bytes key, value;
    std::string expected;  // "ok" or the error display
  };
  const std::string kTrailing = "database corrupt: covering index entry: trailing key bytes";
  const std::vector<Case> cases = {
      {"non-unique: key carries the primary key", &non_unique, kba, {}, "ok"},
      {"unique: value carries the primary key", &unique, kb, ka, "ok"},
      {"non-unique trailing byte", &non_unique, trailing, {}, kTrailing},
      {"unique trailing value byte", &unique, kb, trailing_value, kTrailing},
      {"non-unique cut short", &non_unique, cut, {}, ""},
      {"unique empty value", &unique, kb, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.layout->decode_entry(c.key, c.value);
    if (c.expected == "ok") {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(*r, (ValueList{I(42), T("bee")}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
      // An empty expected text means that only the error kind is checked and the wording is left
      // open.
      if (!c.expected.empty()) {
        EXPECT_EQ(r.error().display(), c.expected);
      }
    }
  }
}

// Labels go into messages, so they must cope with bad input. An unknown ordinal becomes col9, an
// unknown table leaves the name before the dot empty, and a tombstone or missing table has an
// empty primary key label.
TEST(SchemaBundle, KeyLabels) {
  Schema s = schema_of({table("users", {col("id"), col("org"), col("mail", ColumnType::Text, true)}, {1, 0}),
                        testing::tombstone(1)});
  auto b = SchemaBundle::build(s, {});
  // The key is declared as {1, 0}, so org is named before id.
  EXPECT_EQ(b->primary_key_label(0), "users.org, users.id");
  EXPECT_EQ(b->primary_key_label(1), "");
  EXPECT_EQ(b->primary_key_label(7), "");
  struct Case {
    uint32_t table;
    std::vector<uint16_t> ordinals;
    std::string label;
  };
  const std::vector<Case> cases = {
      {0, {2}, "users.mail"},
      {0, {2, kExprKeyPart}, "users.mail, users.<expression>"},
      {0, {9}, "users.col9"},
      {7, {2}, ".col2"},
      {7, {kExprKeyPart}, ".<expression>"},
      {0, {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(b->unique_key_label(c.table, c.ordinals), c.label);
}

TEST(SchemaBundleSlot, NeverGoesBackToAnOlderSchema) {
  const Schema s = schema_of({table("t", {col("a")})});
  auto first = SchemaBundle::build(s, {});
  first->epoch = 4;
  SchemaBundleSlot slot(first);

  struct Step {
    uint64_t epoch;
    bool installed;
    uint64_t current_after;
  };
  // The steps share one slot and build on each other, so their order matters. An equal epoch is
  // accepted, which lets a bundle with newly compiled programs replace one of the same schema; a
  // lower epoch is refused.
  const std::vector<Step> steps = {
      {3, false, 4},  // a reload that lost the race with a newer one
      {4, true, 4},   // the same schema with newly compiled programs
      {6, true, 6},
      {5, false, 6},
      {0, false, 6},
      {7, true, 7},
  };
  for (const Step& st : steps) {
    auto candidate = SchemaBundle::build(s, {});
    // The local candidate keeps its own reference, so this pointer stays valid after a refusal,
    // when the slot holds no reference.
    auto* raw = candidate.get();
    EXPECT_EQ(slot.replace(candidate, st.epoch), st.installed) << st.epoch;
    EXPECT_EQ(slot.current()->epoch, st.current_after);
    EXPECT_EQ(slot.current().get() == raw, st.installed);
    if (!st.installed) {
      EXPECT_EQ(raw->epoch, 0u);  // a refused bundle is untouched
    }
  }
  // A null bundle is refused even with a higher epoch, so current does not become null.
  EXPECT_FALSE(slot.replace(nullptr, 99));
  EXPECT_EQ(slot.current()->epoch, 7u);
}

// Installers racing in any order leave the newest epoch, and no reader ever
// sees the epoch go down.
TEST(SchemaBundleSlot, ConcurrentReplaceIsMonotonic) {
  const Schema s = schema_of({table("t", {col("a")})});
  SchemaBundleSlot slot(SchemaBundle::build(s, {}));
  constexpr int kWriters = 4;
  constexpr uint64_t kPerWriter = 300;
  std::atomic<bool> done{false};
  std::atomic<int> regressions{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      while (!done.load()) {
        uint64_t e = slot.current()->epoch;
        // Counted in an atomic and asserted after the joins, so the threads themselves make no
        // test assertions.
        if (e < last) regressions.fetch_add(1);
        last = e;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each writer walks its own interleaved, partly descending sequence.
      for (uint64_t i = 0; i < kPerWriter; ++i) {
        // Even steps climb and odd steps descend: writer 0 goes 0, 1196, 8, 1188 and so on. Over
        // its 300 steps a writer uses each multiplier from 0 to 299 once, and adding w keeps the
        // epochs of different writers apart. The high values come early, so many later calls must
        // be refused.
        uint64_t e = (i % 2 == 0) ? i * kWriters + w : (kPerWriter - i) * kWriters + w;
        (void)slot.replace(SchemaBundle::build(s, {}), e);
      }
    });
  }
  // The writers are joined before done is set, so the readers keep watching until the last replace
  // has returned.
  for (auto& t : writers) t.join();
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(regressions.load(), 0);
  // The highest epoch offered is 299 * 4 + 3 = 1199, from the last writer, and it must win
  // whatever the thread order.
  EXPECT_EQ(slot.current()->epoch, (kPerWriter - 1) * kWriters + (kWriters - 1));
}

}  // namespace
}  // namespace orvane
