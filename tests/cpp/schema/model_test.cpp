/*
 * Checks the schema types on their own: indexes derived from column flags, lookups by name, the
 * building of a validated Schema, index helpers, and the byte form of PolicyRecord.
 * derive_flag_indexes changes a TableDef in place, whereas Schema::from_tables takes a list,
 * derives those indexes, sorts the tables and returns a Schema or an error. Name lookups fold
 * ASCII letters and nothing else, while sorting compares raw bytes, so the two can disagree about
 * which names are alike. Policy tests go through encode and decode, with the name kept outside the
 * bytes.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "types/schema/policy.h"
#include "types/schema/schema.h"

namespace orvane {
namespace {

using namespace orvane::testing;

// Derived indexes come first in column order, explicit ones follow, and an exact duplicate is
// dropped. The flags are tidied too: unique absorbs indexed, since one unique index serves both,
// and flags on a sole key column are cleared because the key already covers it. In a two-column
// key a single column need not be unique, so its flag and index stay.
TEST(Model, DeriveFlagIndexes) {
  // Differs from index_on({2}) in its name alone, which is enough to keep it from being treated as
  // a duplicate.
  IndexDef named = index_on({2});
  named.name = "n";
  struct Case {
    const char* what;
    std::vector<uint16_t> pk;
    std::vector<std::pair<bool, bool>> flags;  // (unique, indexed) per column a, b, c
    std::vector<IndexDef> explicit_indexes;
    std::vector<IndexDef> expected;
    std::vector<std::pair<bool, bool>> flags_after;
  };
  // In the last case b is indexed and c is unique, giving (1) and unique (2). Then `n` follows,
  // kept although it covers column 2 again, and of the two equal indexes on (1, 2) one remains.
  const Case cases[] = {
      {"unique and indexed: one unique index", {0}, {{false, false}, {true, true}, {false, false}}, {},
       {index_on({1}, true)}, {{false, false}, {true, false}, {false, false}}},
      {"sole key column flagged: nothing", {0}, {{true, true}, {false, false}, {false, false}}, {}, {},
       {{false, false}, {false, false}, {false, false}}},
      {"flagged column of a two-column key keeps its index", {0, 1}, {{true, false}, {false, false}, {false, false}},
       {}, {index_on({0}, true)}, {{true, false}, {false, false}, {false, false}}},
      {"explicit copy of the derived index collapses, a named one stays", {0},
       {{false, false}, {false, false}, {false, true}}, {index_on({2}), named}, {index_on({2}), named},
       {{false, false}, {false, false}, {false, true}}},
      {"derived first in column order, explicit after, duplicates dropped", {0},
       {{false, false}, {false, true}, {true, false}}, {named, index_on({1, 2}), index_on({1, 2})},
       {index_on({1}), index_on({2}, true), named, index_on({1, 2})},
       {{false, false}, {false, true}, {true, false}}},
  };
  for (const Case& c : cases) {
    TableDef t = table("t", {col("a"), col("b"), col("c")}, c.pk);
    for (size_t i = 0; i < 3; ++i) {
      t.columns[i].unique = c.flags[i].first;
      t.columns[i].indexed = c.flags[i].second;
    }
    t.indexes = c.explicit_indexes;
    // Has to run after the flags and the explicit indexes are set, since it reads both and leaves
    // the merged list in t.indexes.
    t.derive_flag_indexes();
    EXPECT_EQ(t.indexes, c.expected) << c.what;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(t.columns[i].unique, c.flags_after[i].first) << c.what << " column " << i;
      EXPECT_EQ(t.columns[i].indexed, c.flags_after[i].second) << c.what << " column " << i;
    }
  }
}

TEST(Model, Lookups) {
  // The key is ordinal 1, an integer column called `id`. That makes it the column the rowid
  // aliases below resolve to, although the table has no column of such a name.
  TableDef plain = table("t", {col("Name", ColumnType::Text), col("id"), col("x", ColumnType::Text, true)}, {1});
  EXPECT_EQ(plain.column_index("NAME"), 0);
  EXPECT_EQ(plain.column_index("X"), 2);
  // A lookup needs the whole name; a prefix of `Name` finds nothing.
  EXPECT_FALSE(plain.column_index("nam").has_value());
  TableDef accent = table("t", {col("\xC3\xA9t\xC3\xA9")});  // a non-ASCII letter does not fold
  EXPECT_FALSE(accent.column_index("\xC3\x89T\xC3\x89").has_value());

  TableDef implicit = table("r", {col("a", ColumnType::Text, true), col("b"), col("rowid")}, {2});
  implicit.implicit_rowid = true;
  // An alias needs a key made of one integer column. This table fails on the type and the next one
  // on the number of key columns.
  TableDef text_key = table("k", {col("a", ColumnType::Text)});
  TableDef two_key = table("k", {col("a"), col("b")}, {0, 1});
  for (const char* alias : {"rowid", "OID", "_RowId_"}) {
    EXPECT_EQ(implicit.rowid_alias(alias), 2) << alias;
    EXPECT_EQ(plain.rowid_alias(alias), 1) << alias;
    EXPECT_FALSE(text_key.rowid_alias(alias).has_value()) << alias;
    EXPECT_FALSE(two_key.rowid_alias(alias).has_value()) << alias;
  }
  EXPECT_FALSE(plain.rowid_alias("").has_value());
  EXPECT_FALSE(plain.rowid_alias("row_id").has_value());

  // The implicit rowid is the third column and is left out of the user's columns. In `plain` the
  // key was declared by the user, so its three columns count.
  EXPECT_EQ(implicit.user_columns().size(), 2u);
  EXPECT_EQ(plain.user_columns().size(), 3u);

  // value_position numbers the columns outside the key. With b as the key, a gets 0 and c moves up
  // to 1, while the key column and the ordinal 3 past the end have no position.
  TableDef abc = table("t", {col("a"), col("b"), col("c")}, {1});
  EXPECT_EQ(abc.value_position(0), 0u);
  EXPECT_FALSE(abc.value_position(1).has_value());
  EXPECT_EQ(abc.value_position(2), 1u);
  EXPECT_FALSE(abc.value_position(3).has_value());
}

TEST(Model, FromTablesSortsByteWiseAndValidates) {
  auto got = Schema::from_tables({table("b", {col("x")}), table("C", {col("x")}), table("a", {col("x")})});
  ASSERT_TRUE(got.ok()) << got.error().display();
  // `C` is byte 0x43 and `a` is 0x61, so an upper-case name sorts ahead of a lower-case one even
  // though lookups treat the two cases as equal.
  EXPECT_EQ(got->tables[0].name, "C");
  EXPECT_EQ(got->tables[1].name, "a");
  EXPECT_EQ(got->tables[2].name, "b");
  // The three inputs had id 0. After sorting, `b` is found under its new position, 2, which also
  // shows that the id lookup ignores case.
  EXPECT_EQ(got->table_id("B"), 2u);
  EXPECT_FALSE(got->table_id("d").has_value());

  // When one name is the beginning of the other, the shorter one sorts first.
  auto prefix = Schema::from_tables({table("ab", {col("x")}), table("a", {col("x")})});
  ASSERT_TRUE(prefix.ok());
  EXPECT_EQ(prefix->tables[0].name, "a");

  TableDef flagged = table("t", {col("a"), col("u", ColumnType::Text, true)});
  // Just the flag is set; from_tables must derive the index itself, without a separate call to
  // derive_flag_indexes.
  flagged.columns[1].unique = true;
  auto derived = Schema::from_tables({flagged});
  ASSERT_TRUE(derived.ok());
  EXPECT_EQ(derived->tables[0].indexes, std::vector<IndexDef>{index_on({1}, true)});

  // The empty last argument replaces the fixture's default key of column 0, leaving a table that
  // validation must reject.
  auto bad = Schema::from_tables({table("t", {col("a")}, {})});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Schema);
  EXPECT_EQ(bad.error().message(), "table `t` has no primary key");
}

TEST(Model, TableLookupFoldsAsciiLettersOnly) {
  // `t@` and `t\`` agree but for bit 5 of their last byte, as `tA` and `ta`
  // do; only the letters may fold. A dropped table of a live one's name
  // is passed over.
  auto got = Schema::from_tables({table("t1", {col("x")}), table("tA", {col("x")}), table("t@", {col("x")}),
                                  table("t`", {col("x")}), table("Tab_x", {col("x")}),
                                  table("\xC3\xA9" "1", {col("x")}), table("gone", {col("x")})});
  ASSERT_TRUE(got.ok()) << got.error().display();
  Schema schema = std::move(got).value();
  // Goes in after from_tables, which leaves it out of sorting and validation. It equals `t1` once
  // case is folded and stands at the front, where a search that ignored the dead mark could return
  // it.
  TableDef dead = table("T1", {col("y")});
  dead.dead = true;
  schema.tables.insert(schema.tables.begin(), dead);
  // Sets the mark but leaves the name in place, so a lookup of `gone` fails because of the mark
  // and not for want of a matching name.
  for (TableDef& t : schema.tables)
    if (t.name == "gone") t.dead = true;
  struct Case {
    const char* name;
    const char* found;  // null: none
  };
  // The non-ASCII names are split into two literals because a hex escape takes in the hex digits
  // that follow it, and the `1` would become part of the escape.
  const Case cases[] = {
      {"t1", "t1"},       {"T1", "t1"},       {"ta", "tA"},   {"TA", "tA"},         {"t@", "t@"},
      {"T`", "t`"},       {"tab_X", "Tab_x"}, {"TAB_X", "Tab_x"}, {"\xC3\x89" "1", nullptr}, {"gone", nullptr},
      {"\xC3\xA9" "1", "\xC3\xA9" "1"}, {"t", nullptr}, {"t12", nullptr},   {"", nullptr},  {"tb", nullptr},      {"t2", nullptr},
  };
  for (const Case& c : cases) {
    const TableDef* t = schema.live_table(c.name);
    if (c.found == nullptr) {
      EXPECT_EQ(t, nullptr) << c.name;
    } else {
      ASSERT_NE(t, nullptr) << c.name;
      EXPECT_EQ(t->name, c.found) << c.name;
      EXPECT_FALSE(t->dead) << c.name;
    }
  }
}

TEST(Model, IndexHelpers) {
  // columns and expressions run in parallel: parts 1 and 3 are expressions, so their texts sit at
  // indexes 1 and 3. The helpers separate the two kinds and keep the order, giving ordinals {1, 3}
  // and texts `a+1` and `b`.
  IndexDef ix = index_on({1, kExprKeyPart, 3, kExprKeyPart});
  ix.expressions = {std::nullopt, std::string("a+1"), std::nullopt, std::string("b")};
  EXPECT_EQ(index_column_ordinals(ix), (std::vector<uint16_t>{1, 3}));
  EXPECT_EQ(index_expression_texts(ix), (std::vector<std::string>{"a+1", "b"}));
  IndexDef other = ix;
  EXPECT_TRUE(IndexDef::eq(ix, other));
  // Leaves the columns equal and removes one text, so equality has to look at the expressions as
  // well.
  other.expressions[3] = std::nullopt;
  EXPECT_FALSE(IndexDef::eq(ix, other));
  other = ix;
  other.name = "";
  EXPECT_FALSE(IndexDef::eq(ix, other)) << "an absent and an empty name differ";
}

TEST(Policy, EncodeAndDecode) {
  PolicyRecord r;
  r.name = "p";
  r.command = PolicyCommand::Delete;
  r.permissive = false;
  r.with_check = "x > 0";
  Bytes b = r.encode();
  // The bytes are the command tag 4, permissive 0, a 0 for the absent USING text, a 1 for the
  // present check, its length 5 in four bytes with the lowest first, and the text. The name is not
  // among them, so decode takes it as an argument.
  EXPECT_EQ(b, (Bytes{4, 0, 0, 1, 5, 0, 0, 0, 'x', ' ', '>', ' ', '0'}));
  auto back = PolicyRecord::decode("p", b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), r);

  PolicyRecord using_only;
  using_only.using_text = std::string(10, 'u');
  // Four single bytes for tag, permissive and the two presence marks, four for the length and ten
  // of text make 18.
  EXPECT_EQ(using_only.encode().size(), 18u);
}

TEST(Policy, DecodeCases) {
  struct Case {
    Bytes bytes;
    std::string message;  // empty: decodes
    bool permissive = true;
    bool has_using = false;
  };
  // Decoding is lenient about flags and strict about the rest. A permissive byte of 7 reads as
  // true and a presence byte of 2 as present, but an unknown tag, a length of 5 followed by four
  // bytes, or a leftover byte is an error. The tag is checked first, so {5} reports a bad tag and
  // not a truncated record. The byte 0xFF cannot occur in UTF-8.
  const Case cases[] = {
      {{}, "policy record truncated"},
      {{5}, "bad policy command tag"},
      {{0}, "policy record truncated"},
      {{0, 1}, "policy record truncated"},
      {{0, 1, 0}, "policy record truncated"},
      {{0, 1, 0, 0}, ""},
      {{0, 7, 0, 0}, "", true},
      {{0, 0, 0, 0}, "", false},
      {{0, 1, 2, 1, 0, 0, 0, 'a', 0}, "", true, true},
      {{0, 1, 1, 5, 0}, "policy record truncated (str len)"},
      {{0, 1, 1, 5, 0, 0, 0, 'a', 'b', 'c', 'd'}, "policy record truncated (str body)"},
      {{0, 1, 1, 1, 0, 0, 0, 0xFF, 0}, "policy source is not valid utf-8"},
      {{0, 1, 0, 0, 9}, "trailing bytes in policy record"},
  };
  for (const Case& c : cases) {
    auto got = PolicyRecord::decode("p", c.bytes);
    if (c.message.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_EQ(got->permissive, c.permissive);
      EXPECT_EQ(got->using_text.has_value(), c.has_using);
      EXPECT_EQ(got->name, "p");
    } else {
      ASSERT_FALSE(got.ok()) << c.message;
      EXPECT_EQ(got.error().kind(), ErrorKind::Corrupt);
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  // A normalising re-encode: permissive 7 is written back as 1.
  EXPECT_EQ(PolicyRecord::decode("p", Bytes{0, 7, 0, 0})->encode(), (Bytes{0, 1, 0, 0}));
}

}  // namespace
}  // namespace orvane
