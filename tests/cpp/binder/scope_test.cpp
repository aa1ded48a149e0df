// Name resolution over one- and two-table scopes, display names and the
// slots of correlated outer references.
#include "binder_fixture.h"

namespace orvane::binder_test {
namespace {

// Runs qualified and bare lookups through one table of cases. A resolved column is a position in
// the joined row: the column's index in its own table plus the widths of the tables before it.
TEST(ScopeTest, Resolution) {
  const TableDef& t = table_t();
  const TableDef& u = table_u();
  Scope one = Scope::for_table(t);
  Scope two = two_table_scope();
  // The same table definition enters twice, so only the aliases can tell the sides apart. A bare
  // column is then ambiguous, while "b.a" must land one full table width after "a.a".
  Scope self = std::move(Scope::make({{"a", &t}, {"b", &t}})).value();
  Scope aliased = Scope::for_table_as(t, "tt");
  // Table t is 11 columns wide, so column 1 of the second table resolves to 11 + 1 = 12. The sums
  // below are cast back because uint16_t arithmetic promotes to int, which braces refuse to
  // narrow.
  const uint16_t tcols = static_cast<uint16_t>(t.columns.size());
  struct Case {
    const char* name;
    const Scope* scope;
    std::string table;  // empty: bare name
    std::string column;
    // When this is empty the lookup must fail, with exactly the text in error.
    std::optional<ResolvedColumn> expected;
    std::string error;
  };
  // Lookups ignore ASCII case for tables and columns, as "U" and "B" show. An alias replaces the
  // table's own name rather than adding to it, so "t.a" fails once t is called tt. The rowid
  // spellings reach the integer key at position 0, and with two keyed tables they are ambiguous
  // like any other shared name.
  const Case cases[] = {
      {"bare in one table", &one, "", "B", ResolvedColumn{2, ColumnType::Float64}, ""},
      {"second table offset", &two, "", "name", ResolvedColumn{static_cast<uint16_t>(tcols + 1), ColumnType::Text}, ""},
      {"qualified second table", &two, "U", "v", ResolvedColumn{static_cast<uint16_t>(tcols + 2), ColumnType::Float64}, ""},
      {"self-join bare is ambiguous", &self, "", "a", std::nullopt, "column `a` is ambiguous: qualify it with a table name"},
      {"self-join left side", &self, "a", "a", ResolvedColumn{1, ColumnType::Int64}, ""},
      {"self-join right side", &self, "b", "a", ResolvedColumn{static_cast<uint16_t>(tcols + 1), ColumnType::Int64}, ""},
      {"unknown in one table", &one, "", "zz", std::nullopt, "unknown column `zz` in table `t`"},
      {"unknown in two tables", &two, "", "zz", std::nullopt, "unknown column `zz` in tables `t`, `u`"},
      {"own name behind an alias", &aliased, "t", "a", std::nullopt, "no table named `t` in this statement (table `tt`)"},
      {"unknown qualified column", &two, "u", "zz", std::nullopt, "unknown column `u.zz`"},
      {"rowid names the int64 key", &one, "", "RowId", ResolvedColumn{0, ColumnType::Int64}, ""},
      {"oid qualified", &one, "t", "_ROWID_", ResolvedColumn{0, ColumnType::Int64}, ""},
      {"rowid in a join of two keyed tables", &two, "", "rowid", std::nullopt,
       "column `rowid` is ambiguous: qualify it with a table name"},
  };
  for (const Case& c : cases) {
    auto r = c.table.empty() ? c.scope->resolve(c.column) : c.scope->resolve_qualified(c.table, c.column);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind(), ErrorKind::Bind) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
  (void)u;
}

// Names of one length sharing their first and last bytes, spread over
// tables of several widths and in a scope wide enough to chain its names by
// hash: a bare name must reach the column of that very name, at its table's
// offset, and count each table once.
TEST(ScopeTest, BareNamesAmongLookalikes) {
  // x1y and xzy differ only in the middle byte, so a lookup that trusted length, first and last
  // byte would mix them up.
  TableDef p;
  p.name = "p";
  p.columns = {column("x1y", ColumnType::Int64, Affinity::Integer), column("xzy", ColumnType::Text, Affinity::Text),
               column("k", ColumnType::Float64, Affinity::Real)};
  TableDef q;
  q.id = 1;
  q.name = "q";
  // "XZY" repeats p's xzy in another case, which makes that name ambiguous wherever p and q share
  // a scope.
  q.columns = {column("XZY", ColumnType::Float64, Affinity::Real), column("m", ColumnType::Int64, Affinity::Integer)};
  // Wide enough between p and q that its scope chains its names by hash.
  TableDef w;
  w.id = 2;
  w.name = "w";
  // Adds f0 to f14. In p_w_q, p takes positions 0 to 2, w takes 3 to 17 and q takes 18 and 19, so
  // f7 is at 3 + 7 = 10 and m is at 18 + 1 = 19.
  for (int i = 0; i < 15; ++i) w.columns.push_back(column("f" + std::to_string(i), ColumnType::Int64, Affinity::Integer));
  const Scope p_only = Scope::for_table(p);
  const Scope p_then_q = std::move(Scope::make({{"p", &p}, {"q", &q}})).value();
  // The reverse order puts the narrower table first. p now starts at 2 instead of 0, so its k
  // moves from 2 to 4, and a lookup that ignored the table order would return the wrong position.
  const Scope q_then_p = std::move(Scope::make({{"q", &q}, {"p", &p}})).value();
  const Scope p_w_q = std::move(Scope::make({{"p", &p}, {"w", &w}, {"q", &q}})).value();
  struct Case {
    const char* name;
    const Scope* scope;
    std::string column;
    std::optional<ResolvedColumn> expected;
    std::string error;
  };
  // The ambiguity errors quote the name as the query spelled it, "Xzy" or "xZy", not as a table
  // stores it. The unknown-column error lists the tables in scope order.
  const Case cases[] = {
      {"second of two lookalikes", &p_only, "XZY", ResolvedColumn{1, ColumnType::Text}, ""},
      {"first of two lookalikes", &p_only, "x1y", ResolvedColumn{0, ColumnType::Int64}, ""},
      {"lookalike of no column", &p_only, "x2y", std::nullopt, "unknown column `x2y` in table `p`"},
      {"in the second table", &p_then_q, "M", ResolvedColumn{4, ColumnType::Int64}, ""},
      {"first table after a narrower one", &q_then_p, "k", ResolvedColumn{4, ColumnType::Float64}, ""},
      {"lookalike only in the later table", &q_then_p, "x1y", ResolvedColumn{2, ColumnType::Int64}, ""},
      {"one name in both tables", &p_then_q, "xzy", std::nullopt,
       "column `xzy` is ambiguous: qualify it with a table name"},
      {"one name in both tables, other order", &q_then_p, "Xzy", std::nullopt,
       "column `Xzy` is ambiguous: qualify it with a table name"},
      {"wide: one name in the first and last tables", &p_w_q, "xZy", std::nullopt,
       "column `xZy` is ambiguous: qualify it with a table name"},
      {"wide: lookalike in the first table", &p_w_q, "X1Y", ResolvedColumn{0, ColumnType::Int64}, ""},
      {"wide: in the last table", &p_w_q, "m", ResolvedColumn{19, ColumnType::Int64}, ""},
      {"wide: in the middle table", &p_w_q, "F7", ResolvedColumn{10, ColumnType::Int64}, ""},
      {"wide: last column of the middle table", &p_w_q, "f14", ResolvedColumn{17, ColumnType::Int64}, ""},
      {"wide: lookalike of no column", &p_w_q, "x2y", std::nullopt, "unknown column `x2y` in tables `p`, `w`, `q`"},
  };
  for (const Case& c : cases) {
    auto r = c.scope->resolve(c.column);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(ScopeTest, AliasesMustDiffer) {
  // The aliases differ only in case and the tables are different ones, yet the scope is refused
  // when it is made, before any lookup. The message quotes the first spelling.
  auto s = Scope::make({{"X", &table_t()}, {"x", &table_u()}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "`X` is used for two tables in this statement: give each side of a self-join a distinct alias "
            "(`FROM t a JOIN t b ON …`)");
}

TEST(ScopeTest, LongNamesCompareBlockwise) {
  struct Case {
    std::string a, b;
    bool eq;
  };
  const std::string base = "A_Very_Long_Column_Name_Of_Many_Bytes";  // 37 bytes: the last block overlaps
  std::string flipped = base;
  // The original ends in 's', so only the very last byte differs, and not just by case. A
  // comparison that stopped after two whole 16-byte blocks, at byte 32 of 37, would wrongly call
  // the names equal.
  flipped.back() = 'T';
  // '@' (0x40) and '`' (0x60) differ only in bit 0x20, just as 'A' and 'a' do, so folding by that
  // bit without checking for a letter would match them. The same holds for 0x89 and 0xA9, the
  // second bytes of the two accented letters.
  const Case cases[] = {
      {base, "a_very_long_column_name_of_many_bytes", true},
      {base, flipped, false},
      {"ABCDEFGHIJKLMNOP", "abcdefghijklmnop", true},  // exactly one block
      {"abcdefghijklmnop@", "abcdefghijklmnop`", false},  // '@' and '`' are not a case pair
      {"\xc3\x89tagesnummernfeld", "\xc3\xa9tagesnummernfeld", false},  // only ASCII folds
      {"a1", "A2", false},  // one family, told apart by the last byte
      {"abC", "ABc", true},
      {"x", "X", true},
  };
  for (const Case& c : cases) EXPECT_EQ(names_match(c.a, c.b), c.eq) << c.a << " vs " << c.b;
}

TEST(ScopeTest, DisplayNamesAndAffinities) {
  Scope one = Scope::for_table(table_t());
  auto two = Scope::make({{"x", &table_t()}, {"y", &table_u()}});
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(one.column_display_name(1), "a");
  EXPECT_EQ(two->column_display_name(1), "t.a");  // the table's own name, not its alias
  // Position 11 + 1 = 12 is column 1 of the second table, so display names undo the offset that
  // resolution adds.
  EXPECT_EQ(two->column_display_name(static_cast<uint16_t>(table_t().columns.size() + 1)), "u.name");
  // A position past the last column yields a placeholder name, and below an affinity of 0, rather
  // than an error.
  EXPECT_EQ(one.column_display_name(99), "col#99");
  EXPECT_EQ(one.column_affinity(3), static_cast<uint8_t>(Affinity::Text));
  EXPECT_EQ(one.column_affinity(99), 0);
  // The result is not a plain number of matches: "name", which resolves to a single column of u,
  // gives 0, while the other two names give 1 and 2.
  EXPECT_EQ(two->count_matches("id"), 1);
  EXPECT_EQ(two->count_matches("name"), 0);
  EXPECT_EQ(two->count_matches("nope"), 2);
  EXPECT_EQ(Scope().column_types().size(), 0u);
}

TEST(ScopeTest, OuterReferencesShareSlots) {
  Scope outer = two_table_scope();
  OuterRefs refs;
  refs.outer = &outer;
  // Slots are numbered from base in order of first use, so the column at place k of refs.columns
  // is read through parameter base + k.
  refs.base = 7;
  const uint16_t u_name = static_cast<uint16_t>(table_t().columns.size() + 1);
  struct Step {
    uint16_t index;
    ColumnType type;
    uint16_t slot;
  };
  // The steps depend on their order because each call may extend refs. Column 3 takes slot 7,
  // u.name takes 8, column 3 again reuses 7, and column 1 takes 9, not 10.
  const Step steps[] = {{3, ColumnType::Text, 7}, {u_name, ColumnType::Text, 8}, {3, ColumnType::Text, 7}, {1, ColumnType::Int64, 9}};
  for (const Step& s : steps) {
    BoundExpr p = scope::outer_ref_slot(refs, s.index, s.type);
    EXPECT_EQ(bound_debug_string(p), "Param(" + std::to_string(s.slot) + ")");
  }
  // The repeated column is recorded once. Whoever fills the slots can walk this list in order,
  // starting at base.
  EXPECT_EQ(refs.columns, (std::vector<uint16_t>{3, u_name, 1}));
  // Runs parallel to columns, one collation per slot, so a comparison inside the subquery can keep
  // the outer column's collation.
  EXPECT_EQ(refs.collations, (std::vector<Collation>{Collation::NoCase, Collation::Rtrim, Collation::Binary}));
}

}  // namespace
}  // namespace orvane::binder_test
