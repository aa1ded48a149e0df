// INSERT, ON CONFLICT and RETURNING planning.
#include "prepare_fixture.h"

namespace orvane::prepare_test {
namespace {

// Dereferences without a check: `get` yields a null pointer when the statement is of another kind,
// so pass only output known to hold an INSERT. The reference points into `out`, which must outlive
// it.
const InsertPlan& insert_of(const CompileOutput& out) { return *out.plan.stmt.get<InsertPlan>(); }

// Statements that must fail to compile, with the exact message wanted. The neighbouring cases pin
// which check wins: `(id, total, total)` is reported as a duplicate, while `(id, total)` gets as
// far as the generated-column refusal.
TEST(InsertPlanning, Refusals) {
  struct Case {
    const char* sql;
    // The whole message, or "*" when any failure will do.
    const char* error;
    // Rows that leave this out compile as SQLite. The Postgres rows exist because that dialect
    // refuses int64 and bool conversions that SQLite accepts: `active` takes 1 and `qty` takes
    // TRUE under SQLite, as RowsInTableOrderWithConvertedConstants shows.
    uint8_t dialect = sql::kDialectSqlite;
  };
  // Name matching differs by clause. The target list ignores case, so `(name, NAME)` is a
  // duplicate, but the conflict target, DO UPDATE SET and RETURNING match exactly, so `Name` and
  // `N` are unknown there. For an int64 column 3.5 fails for its fraction and 1e30 for its size,
  // though 3.0 is accepted as 3.
  const Case cases[] = {
      {"INSERT INTO nope VALUES (1)", "unknown table `nope`"},
      {"INSERT INTO tags (name, zz) VALUES ('a', 1)", "unknown column `zz` in table `tags`"},
      {"INSERT INTO tags (name, NAME) VALUES ('a', 'b')", "duplicate column `NAME` in INSERT"},
      {"INSERT INTO items (id, total, total) VALUES (1, 2, 3)", "duplicate column `total` in INSERT"},
      {"INSERT INTO items (id, total) VALUES (1, 2)", "cannot INSERT into generated column `total`"},
      {"INSERT INTO tags (name) VALUES ('a', 'b')", "INSERT row has 2 values, expected 1"},
      {"INSERT INTO accounts (id, owner, balance) VALUES (1, 'o', 'x')",
       "value of type text cannot be inserted into column `balance` of type float64"},
      {"INSERT INTO items (id, qty) VALUES (1, 3.5)",
       "value of type float64 cannot be inserted into column `qty` of type int64 — it is not exactly an integer in "
       "the int64 range"},
      {"INSERT INTO items (id, qty) VALUES (1, 1e30)",
       "value of type float64 cannot be inserted into column `qty` of type int64 — it is not exactly an integer in "
       "the int64 range"},
      {"INSERT INTO accounts (id, owner, active) VALUES (1, 'o', 2)",
       "value of type int64 cannot be inserted into column `active` of type bool"},
      {"INSERT INTO accounts (id, owner, active) VALUES (1, 'o', 1)",
       "value of type int64 cannot be inserted into column `active` of type bool", sql::kDialectPostgres},
      {"INSERT INTO items (id, qty) VALUES (1, TRUE)", "value of type bool cannot be inserted into column `qty` of type int64",
       sql::kDialectPostgres},
      {"INSERT INTO accounts (id, owner, email) VALUES ($1, $1, $1)",
       "parameter $1 already inferred as int64, but column `owner` is text"},
      {"INSERT INTO tags (name) SELECT 1, 2", "INSERT … SELECT: the source has 2 column(s), but 1 are expected"},
      {"INSERT INTO tags (name, label) SELECT v, v FROM pairs WHERE v = $1 ON CONFLICT (name) DO UPDATE SET n = 1 "
       "WHERE n = $1",
       "parameter $1 used as both int64 and text"},
      {"INSERT INTO tags (name, n) VALUES ('a', $1) ON CONFLICT (Name) DO UPDATE SET n = 1",
       "unknown conflict-target column `Name`"},
      {"INSERT INTO tags (name, n) VALUES ('a', 1) ON CONFLICT (n) DO UPDATE SET n = 1",
       "ON CONFLICT (n) is not supported: the target must be a key this can probe to find the row you conflicted "
       "with — the primary key, or a UNIQUE index's column set. Usable here: (name)."},
      {"INSERT INTO accounts (id, owner) VALUES (1, 'o') ON CONFLICT (owner) DO UPDATE SET owner = 'p'",
       "ON CONFLICT (owner) is not supported: the target must be a key this can probe to find the row you "
       "conflicted with — the primary key, or a UNIQUE index's column set. Usable here: (id), (email)."},
      {"INSERT INTO tags (name, n) VALUES ('a', 1) ON CONFLICT (name) DO UPDATE SET N = 1",
       "unknown column `N` in DO UPDATE SET"},
      {"INSERT INTO items (id) VALUES (1) ON CONFLICT (id) DO UPDATE SET total = 1",
       "cannot UPDATE generated column `total`"},
      {"INSERT INTO tags (name, n) VALUES ('a', 1) ON CONFLICT (name) DO UPDATE SET n = 'x'",
       "cannot assign text to column `n` of type int64"},
      {"INSERT INTO tags (name, n) VALUES ('a', 1) ON CONFLICT (name) DO UPDATE SET n = 1 WHERE 1",
       "ON CONFLICT ... WHERE must be a bool condition", sql::kDialectPostgres},
      {"INSERT INTO tags (name, n) VALUES ('a', 1) RETURNING Name", "unknown column `Name` in RETURNING"},
      {"INSERT INTO tags (name, n) VALUES ('a', excluded.n)", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = compile(c.sql, {}, {}, c.dialect);
    // An ASSERT leaves the whole test, so a statement that compiles stops the cases after it;
    // `error()` below is read only on a failed result.
    ASSERT_FALSE(r.ok());
    // The std::string makes this compare the characters; two `const char*` would be compared by
    // address.
    if (std::string(c.error) != "*") {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// A missing value is caught while planning, before any row is written. `owner` is NOT NULL with no
// default, so both leaving it out and DEFAULT VALUES fail. `n` does have a default, 0, but an
// explicit NULL does not fall back to it.
TEST(InsertPlanning, MissingRequiredColumnsAndNullsAreNotNullErrors) {
  const char* cases[] = {
      "INSERT INTO accounts (id) VALUES (1)",          // owner left out
      "INSERT INTO accounts (id, owner) VALUES (1, NULL)",
      "INSERT INTO tags (name, n) VALUES ('a', NULL)",  // a DEFAULT covers only a column left out
      "INSERT INTO accounts DEFAULT VALUES",
  };
  for (const char* sql : cases) {
    SCOPED_TRACE(sql);
    auto r = compile(sql);
    ASSERT_FALSE(r.ok());
    // Compares the kind of error and not its wording, so a NOT NULL failure must stay
    // distinguishable from a type or name error.
    EXPECT_EQ(r.error().kind(), ErrorKind::NotNull);
  }
}

// The sources of one planned row, as text: P<slot>, C<constant>, D, E.
std::string sources(const CompiledPlan& p, size_t row = 0) {
  std::string out;
  // `rows[row]` is unchecked. A plan whose values come from a SELECT has no rows at all, so this
  // works only for plans that keep their VALUES list.
  for (const InsertSource& s : p.stmt.get<InsertPlan>()->rows[row]) {
    if (!out.empty()) out += " ";
    // The node holds one alternative at a time, so at most one of these four tests appends a
    // letter.
    if (auto* x = std::get_if<InsertSource::Param>(&s.node)) out += "P" + std::to_string(x->slot);
    // Looks the constant up in the plan's pool and prints it as a SQL literal, which makes a
    // conversion visible: 7 stored for a float64 column prints as `C7.0`, and 12 stored as text
    // prints as `C'12'`.
    if (auto* x = std::get_if<InsertSource::Const>(&s.node)) out += "C" + p.constants[x->index].to_sql_literal();
    if (std::holds_alternative<InsertSource::Default>(s.node)) out += "D";
    if (std::holds_alternative<InsertSource::Expr>(s.node)) out += "E";
  }
  return out;
}

// Joins the parameter type tags in slot order without a separator, so "14" is two parameters
// tagged 1 and 4. The tags are uint8_t; to_string prints them as numbers, where appending them
// directly would add raw characters.
std::string param_types(const CompiledPlan& p) {
  std::string out;
  for (uint8_t t : p.param_types) out += std::to_string(t);
  return out;
}

// Successful plans of VALUES lists, checked through the first row's sources and the inferred
// parameter types. One source is expected for each table column, in table order, whatever order
// the statement used.
TEST(InsertPlanning, RowsInTableOrderWithConvertedConstants) {
  struct Case {
    const char* sql;
    const char* sources;
    const char* params;
  };
  // In `(id, qty) VALUES (1, 3.0)` the five columns of items give `C1 D D C3 D`: id, two columns
  // left out, qty converted to an integer, and the generated `total`, which also shows as a
  // default. In the first case `$1` feeds the int64 id and `$2` the text owner, hence "14".
  const Case cases[] = {
      // The target list's order does not survive; left-out columns default.
      {"INSERT INTO accounts (owner, id) VALUES ($2, $1)", "P0 P1 D D D D", "14"},
      // NULL into the sole int64 key is the executor's automatic id.
      {"INSERT INTO items (id, account_id) VALUES (NULL, 7)", "D C7 D D D", ""},
      {"INSERT INTO items (id, qty) VALUES (1, 3.0)", "C1 D D C3 D", ""},
      {"INSERT INTO accounts (id, owner, balance) VALUES (1, 'o', 7)", "C1 C'o' C7.0 D D D", ""},
      {"INSERT INTO accounts (id, owner, active) VALUES (1, 'o', 1)", "C1 C'o' D D Ctrue D", ""},
      {"INSERT INTO items (id, qty) VALUES (1, TRUE)", "C1 D D C1 D", ""},
      // A column with a declared type converts by affinity and leaves its
      // parameter untyped; the validator accepts that for such a column.
      {"INSERT INTO accounts (id, owner, note) VALUES (1, 'o', 12)", "C1 C'o' D D D C'12'", ""},
      {"INSERT INTO accounts (id, owner, note) VALUES ($1, 'o', $1)", "P0 C'o' D D D P0", "1"},
      {"INSERT INTO accounts (id, owner, note) VALUES (1, 'o', $1)", "C1 C'o' D D D P0", "0"},
      // 1 + 1 folds to a constant: no rewrite into a SELECT.
      {"INSERT INTO items (id, qty) VALUES (1 + 1, 2)", "C2 D D C2 D", ""},
      {"INSERT INTO tags DEFAULT VALUES", "D D D", ""},
      // Two rows: the first keeps its computed value as a program.
      {"INSERT INTO tags (name, n) VALUES ($1 || 'x', 1), ('b', 2)", "E C1 D", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = compile(c.sql);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(sources(r.value().plan), c.sources);
    EXPECT_EQ(param_types(r.value().plan), c.params);
    // Beyond the text comparison, the plan must decode to an equal plan with the same footprint.
    expect_round_trip(r.value().plan);
  }
}

// The limit counts uses, not distinct values: 65535 rows of the same 'x' fill 65535 pool entries.
// Two constants in each of 32768 rows make 65536, one too many.
TEST(InsertPlanning, ConstantPoolHoldsAtMost65535Values) {
  // Repeats one row text `n` times with commas between; the test on `i` keeps a comma from leading
  // the list.
  auto rows = [](int n, const char* row) {
    std::string sql;
    for (int i = 0; i < n; ++i) sql += (i ? ", " : "") + std::string(row);
    return sql;
  };
  auto full = compile("INSERT INTO tags (name) VALUES " + rows(65535, "('x')"));
  ASSERT_TRUE(full.ok()) << full.error().display();
  EXPECT_EQ(full.value().plan.constants.size(), 65535u);
  auto over = compile("INSERT INTO tags (name, label) VALUES " + rows(32768, "('x', 'y')"));
  EXPECT_EQ(error_of(over), "statement has too many constants");
}

// Covers how the conflict clause is resolved: which key finds the conflicting row, and which
// alternative of the action variant is stored.
TEST(InsertPlanning, OnConflictActions) {
  auto up = compile("INSERT INTO accounts (id, owner, balance) VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET "
                    "balance = excluded.balance + balance WHERE excluded.balance > balance");
  ASSERT_TRUE(up.ok()) << up.error().display();
  const auto* du = std::get_if<OnConflict::DoUpdate>(&insert_of(up.value()).on_conflict.node);
  ASSERT_NE(du, nullptr);
  // An empty probe stands for the primary key. A conflict target that matches a UNIQUE index puts
  // a value here, as the email statement below shows.
  EXPECT_FALSE(du->probe.has_value());  // the primary key
  // Targets are stored as column positions in the table, so `id` is 0 and, below, `balance` is 2.
  EXPECT_EQ(du->target, std::vector<uint16_t>{0});
  ASSERT_EQ(du->set.size(), 1u);
  EXPECT_EQ(du->set[0].column, 2);
  EXPECT_TRUE(du->where.has_value());
  expect_round_trip(up.value().plan);

  auto by_email = compile("INSERT INTO accounts (id, owner, email) VALUES (1, 'o', 'e') ON CONFLICT (email) DO UPDATE "
                          "SET owner = excluded.owner");
  ASSERT_TRUE(by_email.ok()) << by_email.error().display();
  du = std::get_if<OnConflict::DoUpdate>(&insert_of(by_email.value()).on_conflict.node);
  ASSERT_NE(du, nullptr);
  // The UNIQUE index on email sits at position 0 of the table's `indexes`, yet the expected probe
  // is 1, so do not use this value as a subscript into that vector.
  EXPECT_EQ(du->probe, std::optional<uint32_t>(1));

  struct Simple {
    const char* sql;
    // Position of the alternative inside the `on_conflict` variant. Reordering those alternatives
    // changes these numbers even if planning stays the same.
    size_t index;
  };
  // OR IGNORE and ON CONFLICT DO NOTHING must land on the same alternative, 1, while a plain
  // INSERT keeps 0.
  const Simple simple[] = {
      {"INSERT INTO tags (name) VALUES ('a')", 0},
      {"INSERT OR IGNORE INTO tags (name) VALUES ('a')", 1},
      {"INSERT INTO tags (name) VALUES ('a') ON CONFLICT DO NOTHING", 1},
      {"INSERT OR REPLACE INTO tags (name) VALUES ('a')", 3},
  };
  for (const Simple& s : simple) {
    SCOPED_TRACE(s.sql);
    auto r = compile(s.sql);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(insert_of(r.value()).on_conflict.node.index(), s.index);
  }
  // SET n = NULL and SET n = $1 pass the type rule.
  EXPECT_TRUE(compile("INSERT INTO tags (name) VALUES ('a') ON CONFLICT (name) DO UPDATE SET n = NULL").ok());
  // `n` is NOT NULL, yet assigning NULL compiles here, whereas a NULL for it in VALUES is refused
  // at planning. A parameter has no type of its own to clash with, unlike the 'x' in Refusals.
  EXPECT_TRUE(compile("INSERT INTO tags (name) VALUES ('a') ON CONFLICT (name) DO UPDATE SET n = $1").ok());
}

TEST(InsertPlanning, Returning) {
  auto star = compile("INSERT INTO tags (name) VALUES ('a') RETURNING *");
  ASSERT_TRUE(star.ok()) << star.error().display();
  const OptionalProjection& all = insert_of(star.value()).returning;
  ASSERT_TRUE(all.has_value());
  // The star is expanded at planning time into one item for each of the three columns of tags.
  EXPECT_EQ(all->size(), 3u);

  auto mixed = compile("INSERT INTO tags (name) VALUES ('a') RETURNING n, n + 1, \"tags\".\"name\"");
  ASSERT_TRUE(mixed.ok()) << mixed.error().display();
  const OptionalProjection& items = insert_of(mixed.value()).returning;
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 3u);
  // A bare column is kept as its table position, and `n` is 1. The other two items are stored as
  // expressions that carry an output name.
  EXPECT_EQ((*items)[0], ProjectionItem::column(1));
  const auto* e = std::get_if<ProjectionItem::Expr>(&(*items)[1].node);
  ASSERT_NE(e, nullptr);
  // An expression without an alias takes its own text as its name, but a qualified column, checked
  // next, is named by its last part alone and without quotes.
  EXPECT_EQ(e->name, "n + 1");
  const auto* q = std::get_if<ProjectionItem::Expr>(&(*items)[2].node);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->name, "name");
  expect_round_trip(mixed.value().plan);

  // Without the clause the projection is absent, not an empty list. The temporary result lives
  // until the end of this statement, so the reference from `insert_of` is still valid when it is
  // read.
  EXPECT_FALSE(insert_of(compile("INSERT INTO tags (name) VALUES ('a')").value()).returning.has_value());

  // An AS name names the output column, a plain column's too.
  auto named = compile("INSERT INTO tags (name) VALUES ('a') RETURNING n + 1 AS next, name AS who");
  ASSERT_TRUE(named.ok()) << named.error().display();
  const OptionalProjection& as = insert_of(named.value()).returning;
  ASSERT_TRUE(as.has_value());
  ASSERT_EQ(as->size(), 2u);
  // Both items must be expressions, even the plain `name`, because the bare-column form is built
  // from a position and has no place for "who".
  for (size_t i = 0; i < 2; ++i) {
    const auto* item = std::get_if<ProjectionItem::Expr>(&(*as)[i].node);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->name, i == 0 ? "next" : "who");
  }
}

// The session slots follow the declared parameters and the source's
// subquery slots, one per key in order of first use: the source's keys
// first, then those only the INSERT reads.
TEST(InsertPlanning, SessionSlotsInOrderOfFirstUse) {
  struct Case {
    const char* sql;
    std::vector<std::string> keys;
  };
  // The expected order, zz then aa, is the reverse of alphabetical, so sorting the keys would
  // fail. In the last case `aa` is read by both the source and RETURNING but gets a single slot.
  const Case cases[] = {
      {"INSERT INTO tags (name) SELECT v FROM pairs WHERE v = current_setting('zz') RETURNING label = "
       "current_setting('aa')",
       {"zz", "aa"}},
      {"INSERT INTO tags (name, label) VALUES ('a', 'b') RETURNING label = current_setting('zz'), name = "
       "current_setting('aa')",
       {"zz", "aa"}},
      {"INSERT INTO tags (name) SELECT v FROM pairs WHERE v = current_setting('zz') AND v = current_setting('aa') "
       "RETURNING label = current_setting('aa')",
       {"zz", "aa"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = compile(c.sql);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->plan.session_slots, c.keys);
  }
}

}  // namespace
}  // namespace orvane::prepare_test
