// rows_present and rows_by_keys answer each key in the order it was given,
// whatever that order: ascending, descending, shuffled, with keys that
// have no row, repeated, and none at all. Text keys whose order as values
// differs from the order of their lengths show a sort that was skipped.
// first_rows answers parameter lists laid end to end as first_row answers
// each, for a key of two columns. rows_present of keys given as shared
// first parts and one last part each answers as it does for whole keys,
// where the table's key needs its spec (an `any` part, a collation) and
// where it does not.
#include <algorithm>
#include <utility>
#include <string>
#include <vector>

#include "core/row/row.h"
#include "database/handle/session.h"
#include "handle_fixture.h"

namespace orvane {
namespace {

using testing::TempDir;

struct KeysCase {
  const char* name;
  std::vector<std::string> keys;
};

TEST(SessionRowsByKeysTest, AnswersEachKeyInTheOrderGiven) {
  const std::vector<std::string> stored = {"a", "ab", "b", "ba", "bb", "c", "zz"};
  const std::vector<KeysCase> cases = {
      {"ascending", {"a", "ab", "b", "c", "zz"}},
      {"descending", {"zz", "c", "bb", "ab", "a"}},
      {"shuffled", {"c", "a", "zz", "ba", "ab"}},
      {"missing_keys_between", {"b", "aa", "zz", "bc", "a", "zzz", ""}},
      {"ascending_with_missing", {"", "a", "aa", "b", "bc", "zz", "zzz"}},
      {"repeated", {"ba", "a", "ba", "a"}},
      {"all_missing", {"x", "d", "aaa"}},
      {"none", {}},
  };
  TempDir dir;
  std::shared_ptr<Database> db;
  std::unique_ptr<WriteSession> session;
  std::vector<std::string> setup = {"CREATE TABLE t (k text PRIMARY KEY, n int64)"};
  for (size_t i = 0; i < stored.size(); ++i) {
    setup.push_back("INSERT INTO t (k, n) VALUES ('" + stored[i] + "', " + std::to_string(i) + ")");
  }
  ASSERT_EQ(testing::open_and_begin(dir.file("db"), "", setup, db, session), "");
  uint32_t table = 0;
  for (const TableDef& t : session->txn().bundle()->schema.tables)
    if (t.name == "t") table = t.id;
  for (const KeysCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ValueList> pks;
    for (const std::string& k : c.keys) pks.push_back({Value::text(k)});
    auto present = session->rows_present(table, pks);
    ASSERT_TRUE(present.ok()) << present.error().display();
    auto rows = session->rows_by_keys(table, pks);
    ASSERT_TRUE(rows.ok()) << rows.error().display();
    ASSERT_EQ(present->size(), c.keys.size());
    ASSERT_EQ(rows->size(), c.keys.size());
    for (size_t i = 0; i < c.keys.size(); ++i) {
      const auto at = std::find(stored.begin(), stored.end(), c.keys[i]);
      const bool there = at != stored.end();
      EXPECT_EQ((*present)[i], there) << c.keys[i];
      ASSERT_EQ((*rows)[i].has_value(), there) << c.keys[i];
      if (!there) continue;
      EXPECT_EQ((*rows)[i]->at(0).debug_string(), Value::text(c.keys[i]).debug_string());
      EXPECT_EQ((*rows)[i]->at(1).debug_string(), Value::integer(at - stored.begin()).debug_string());
    }
  }
  WriteSession::rollback(std::move(session));
}

struct ListsCase {
  const char* name;
  std::vector<std::pair<int64_t, std::string>> keys;
};

TEST(SessionRowsByKeysTest, FirstRowsAnswerListsLaidEndToEndAsFirstRowDoes) {
  const std::vector<ListsCase> cases = {
      {"ascending", {{1, "a"}, {1, "b"}, {2, "a"}, {3, "c"}}},
      {"shuffled", {{3, "c"}, {1, "b"}, {2, "a"}, {1, "a"}}},
      {"missing_between", {{1, "c"}, {2, "a"}, {0, "a"}, {2, "b"}, {3, "c"}}},
      // The same first column with another second one names another row.
      {"repeated", {{2, "a"}, {1, "a"}, {2, "a"}, {1, "b"}, {1, "a"}}},
      {"one", {{3, "c"}}},
      {"none", {}},
  };
  TempDir dir;
  std::shared_ptr<Database> db;
  std::unique_ptr<WriteSession> session;
  const std::vector<std::string> setup = {
      "CREATE TABLE t (a int64, b text, n int64, big text, PRIMARY KEY (a, b))",
      "INSERT INTO t (a, b, n) VALUES (1, 'a', 10), (1, 'b', 11), (2, 'a', 20), (3, 'c', 30)",
      // A row stored past its leaf, between rows that are not.
      "UPDATE t SET big = printf('%.*c', 100000, 'x') WHERE a = 2"};
  ASSERT_EQ(testing::open_and_begin(dir.file("db"), "", setup, db, session), "");
  auto plan = session->prepare("SELECT n, b, big FROM t WHERE a = $1 AND b = $2");
  ASSERT_TRUE(plan.ok()) << plan.error().display();
  for (const ListsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each list's two values, then one the lists skip over.
    std::vector<Value> laid;
    for (const auto& [a, b] : c.keys) {
      laid.push_back(Value::integer(a));
      laid.push_back(Value::text(b));
      laid.push_back(Value::text("between"));
    }
    auto rows = session->first_rows(**plan, WriteSession::ParamRows{laid.data(), c.keys.size(), 3, 2});
    ASSERT_TRUE(rows.ok()) << rows.error().display();
    ASSERT_TRUE(rows->has_value());
    const WriteSession::PointRows& got = **rows;
    ASSERT_EQ(got.stored.size(), c.keys.size());
    ASSERT_EQ(got.repeated.size(), c.keys.size());
    for (size_t i = 0; i < c.keys.size(); ++i) {
      Value list[] = {laid[3 * i], laid[3 * i + 1]};
      auto one = session->first_row(**plan, list);
      ASSERT_TRUE(one.ok()) << one.error().display();
      ASSERT_EQ(got.stored.has(i), one->has_value()) << i;
      const bool earlier = std::find(c.keys.begin(), c.keys.begin() + static_cast<ptrdiff_t>(i), c.keys[i]) !=
                           c.keys.begin() + static_cast<ptrdiff_t>(i);
      EXPECT_EQ(got.repeated[i], earlier) << i;
      if (!one->has_value()) continue;
      auto whole = row::decode(as_bytes(got.stored.row(i)), got.types);
      ASSERT_TRUE(whole.ok()) << whole.error().display();
      ASSERT_EQ(got.columns.size(), (*one)->size());
      for (size_t j = 0; j < got.columns.size(); ++j) {
        EXPECT_EQ(whole->at(got.columns[j]).debug_string(), (*one)->at(j).debug_string()) << i;
      }
    }
  }
  WriteSession::rollback(std::move(session));
}

TEST(SessionRowsByKeysTest, PresentKeysGivenAsSharedPartsAndALastAnswerAsWholeKeys) {
  struct PrefixCase {
    const char* name;
    const char* table;
    std::vector<std::string> rows;  // VALUES lists
    std::vector<Value> prefix;
    std::vector<Value> lasts;
  };
  const Bytes zeros = {0x00, 0x7f, 0x00};
  const std::vector<PrefixCase> cases = {
      {"plain_text_text_blob",
       "t (s text, k text, d blob, PRIMARY KEY (s, k, d))",
       {"('src', 't', x'007f00')", "('src', 't', x'01')", "('src', 'u', x'01')", "('srd', 't', x'02')"},
       {Value::text("src"), Value::text("t")},
       {Value::blob(zeros), Value::blob(Bytes{0x01}), Value::blob(Bytes{0x02}), Value::blob(Bytes{}),
        Value::blob(Bytes{0x01}), Value::blob(Bytes{0x00})}},
      // The last part takes its own place's spec, not the first part's.
      {"any_then_nocase",
       "t (s any, k text COLLATE NOCASE, PRIMARY KEY (s, k))",
       {"(1, 'Ab')", "(1, 'c')", "('1', 'ab')", "(2, 'x')"},
       {Value::integer(1)},
       {Value::text("ab"), Value::text("AB"), Value::text("C"), Value::text("x"), Value::text("abc")}},
      {"nocase_then_any",
       "t (s text COLLATE NOCASE, k any, PRIMARY KEY (s, k))",
       {"('Src', 1)", "('src', 'one')", "('x', 2)"},
       {Value::text("SRC")},
       {Value::integer(1), Value::text("one"), Value::text("ONE"), Value::integer(2), Value::real(1.0)}},
      {"no_shared_parts",
       "t (k int64 PRIMARY KEY)",
       {"(1)", "(5)", "(9)"},
       {},
       {Value::integer(9), Value::integer(2), Value::integer(1), Value::integer(9)}},
      {"no_keys", "t (s text, k int64, PRIMARY KEY (s, k))", {"('a', 1)"}, {Value::text("a")}, {}},
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::shared_ptr<Database> db;
    std::unique_ptr<WriteSession> session;
    std::vector<std::string> setup = {std::string("CREATE TABLE ") + c.table};
    for (const std::string& r : c.rows) setup.push_back("INSERT INTO t VALUES " + r);
    ASSERT_EQ(testing::open_and_begin(dir.file("db"), "", setup, db, session), "");
    uint32_t table = 0;
    for (const TableDef& t : session->txn().bundle()->schema.tables)
      if (t.name == "t") table = t.id;
    std::vector<ValueList> whole;
    for (const Value& last : c.lasts) {
      whole.push_back(c.prefix);
      whole.back().push_back(last);
    }
    auto expected = session->rows_present(table, whole);
    ASSERT_TRUE(expected.ok()) << expected.error().display();
    auto got = session->rows_present(table, c.prefix, c.lasts);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(*got, *expected);
    // The cases hold keys both there and not.
    if (c.lasts.size() > 1) {
      EXPECT_NE(std::count(expected->begin(), expected->end(), true), 0);
      EXPECT_NE(std::count(expected->begin(), expected->end(), false), 0);
    }
    WriteSession::rollback(std::move(session));
  }
}

}  // namespace
}  // namespace orvane
