// A limited range read inside a write session reads as far as its limit,
// not the whole range: the work-row budget of the transaction shows it.
#include "database/handle/session.h"
#include "handle_fixture.h"

namespace orvane {
namespace {

using testing::TempDir;

TEST(SessionLimitTest, RangeReadStopsAtItsLimit) {
  TempDir dir;
  auto db = testing::open_db(dir.file("db"), "[runtime]\nmax_work_rows = 1000\n");
  ASSERT_TRUE(db.ok()) << db.error().display();
  for (int64_t chunk = 0; chunk < 5; ++chunk) {
    auto s = (*db)->begin_without_context();
    ASSERT_TRUE(s.ok());
    for (int64_t i = chunk * 600; i < (chunk + 1) * 600; ++i) {
      Value p[] = {Value::integer(i), Value::integer(1), Value::text("x")};
      ASSERT_TRUE((*s)->query("INSERT INTO items VALUES ($1, $2, $3)", p).ok());
    }
    ASSERT_TRUE(WriteSession::commit(std::move(*s)).ok());
  }
  const char* reads[] = {
      "SELECT id FROM items WHERE id > $1 ORDER BY id LIMIT 10",
      "SELECT id FROM items WHERE id > $1 LIMIT 10",
      "SELECT id FROM items WHERE id > $1 AND qty = 1 LIMIT 10",
  };
  for (const char* sql : reads) {
    auto s = (*db)->begin_without_context();
    ASSERT_TRUE(s.ok());
    // 2,990 rows lie past the bound: reading them all exceeds the budget.
    for (int round = 0; round < 3; ++round) {
      Value p[] = {Value::integer(5 + round)};
      auto r = (*s)->query(sql, p);
      ASSERT_TRUE(r.ok()) << sql << ": " << r.error().display();
      ASSERT_EQ(r->rows.size(), 10u) << sql;
      EXPECT_EQ(r->rows[0][0], Value::integer(6 + round)) << sql;
    }
    WriteSession::rollback(std::move(*s));
  }
}

}  // namespace
}  // namespace orvane
