// rows_present and rows_by_keys answer each key in the order it was given,
// whatever that order: ascending, descending, shuffled, with keys that
// have no row, repeated, and none at all. Text keys whose order as values
// differs from the order of their lengths show a sort that was skipped.
#include <algorithm>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace orvane
