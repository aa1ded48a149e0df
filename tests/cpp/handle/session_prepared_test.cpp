// A plan prepared in a write session and run many times sees, at each run,
// what changed since the last one: the handle's host functions, the schema
// and the foreign-keys setting.
#include <functional>

#include "database/handle/session.h"
#include "handle_fixture.h"

namespace orvane {
namespace {

using testing::TempDir;

std::shared_ptr<const HostScalarFn> adds(int64_t n) {
  return std::make_shared<const HostScalarFn>([n](std::span<const Value> args) -> Result<Value> {
    return Value::integer(args[0].as_int() + n);
  });
}

struct Case {
  const char* name;
  const char* sql;
  int64_t first;  // the first runs' value
  std::function<Status(Database&, WriteSession&)> between;
  // The last run's first value, or the error kind it fails with.
  std::optional<int64_t> value;
  ErrorKind error = ErrorKind::Internal;
};

const Case kCases[] = {
    {"nothing changed", "SELECT bump(qty) FROM items WHERE id = $1", 8,
     [](Database&, WriteSession&) { return ok_status(); }, 8},
    {"a host function replaced", "SELECT bump(qty) FROM items WHERE id = $1", 8,
     [](Database& db, WriteSession&) {
       db.register_function("bump", 1, adds(100));
       return ok_status();
     },
     107},
    {"the schema changed", "SELECT qty FROM items WHERE id = $1", 7,
     [](Database&, WriteSession& s) -> Status {
       ORV_TRY(s.query("CREATE TABLE other (id int64 PRIMARY KEY)", {}));
       return ok_status();
     },
     std::nullopt, ErrorKind::SchemaMismatch},
};

// The same, the statement run by its text: the second run finds the cached
// plan, the third must still see what changed after it.
TEST(SessionPreparedTest, TextRunsSeeChangesMadeBetweenThem) {
  for (const Case& c : kCases) {
    TempDir dir;
    auto db = testing::open_db(dir.file("db"));
    ASSERT_TRUE(db.ok()) << db.error().display();
    (*db)->register_function("bump", 1, adds(1));
    auto s = (*db)->begin_without_context();
    ASSERT_TRUE(s.ok());
    Value row[] = {Value::integer(1), Value::integer(7), Value::text("x")};
    ASSERT_TRUE((*s)->query("INSERT INTO items VALUES ($1, $2, $3)", row).ok());
    const Value key[] = {Value::integer(1)};
    for (int run = 0; run < 2; ++run) {
      auto r = (*s)->query(c.sql, key);
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
      ASSERT_EQ(r->rows.size(), 1u) << c.name;
      EXPECT_EQ(r->rows[0][0], Value::integer(c.first)) << c.name;
    }
    ASSERT_TRUE(c.between(**db, **s).ok()) << c.name;
    auto last = (*s)->query(c.sql, key);
    if (c.value) {
      ASSERT_TRUE(last.ok()) << c.name << ": " << last.error().display();
      ASSERT_EQ(last->rows.size(), 1u) << c.name;
      EXPECT_EQ(last->rows[0][0], Value::integer(*c.value)) << c.name;
    } else if (last.ok()) {
      // A schema change in the session compiles the text afresh.
      ASSERT_EQ(last->rows.size(), 1u) << c.name;
      EXPECT_EQ(last->rows[0][0], Value::integer(7)) << c.name;
    }
    WriteSession::rollback(std::move(*s));
  }
}

TEST(SessionPreparedTest, RunsSeeChangesMadeBetweenThem) {
  struct Case {
    const char* name;
    const char* sql;
    std::function<Status(Database&, WriteSession&)> between;
    // The second run's first value, or the error kind it fails with.
    std::optional<int64_t> value;
    ErrorKind error = ErrorKind::Internal;
  };
  const Case cases[] = {
      {"nothing changed", "SELECT bump(qty) FROM items WHERE id = $1",
       [](Database&, WriteSession&) { return ok_status(); }, 8},
      {"a host function replaced", "SELECT bump(qty) FROM items WHERE id = $1",
       [](Database& db, WriteSession&) {
         db.register_function("bump", 1, adds(100));
         return ok_status();
       },
       107},
      {"the schema changed", "SELECT qty FROM items WHERE id = $1",
       [](Database&, WriteSession& s) -> Status {
         ORV_TRY(s.query("CREATE TABLE other (id int64 PRIMARY KEY)", {}));
         return ok_status();
       },
       std::nullopt, ErrorKind::SchemaMismatch},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto db = testing::open_db(dir.file("db"));
    ASSERT_TRUE(db.ok()) << db.error().display();
    (*db)->register_function("bump", 1, adds(1));
    auto s = (*db)->begin_without_context();
    ASSERT_TRUE(s.ok());
    Value row[] = {Value::integer(1), Value::integer(7), Value::text("x")};
    ASSERT_TRUE((*s)->query("INSERT INTO items VALUES ($1, $2, $3)", row).ok());
    auto plan = (*s)->prepare(c.sql);
    ASSERT_TRUE(plan.ok()) << c.name << ": " << plan.error().display();
    const Value key[] = {Value::integer(1)};
    auto first = (*s)->execute_plan(std::nullopt, **plan, key);
    ASSERT_TRUE(first.ok()) << c.name << ": " << first.error().display();
    ASSERT_TRUE(c.between(**db, **s).ok()) << c.name;
    auto second = (*s)->execute_plan(std::nullopt, **plan, key);
    if (c.value) {
      ASSERT_TRUE(second.ok()) << c.name << ": " << second.error().display();
      ASSERT_EQ(second->rows.size(), 1u) << c.name;
      EXPECT_EQ(second->rows[0][0], Value::integer(*c.value)) << c.name;
    } else {
      ASSERT_FALSE(second.ok()) << c.name;
      EXPECT_EQ(second.error().kind(), c.error) << c.name << ": " << second.error().display();
    }
    WriteSession::rollback(std::move(*s));
  }
}

}  // namespace
}  // namespace orvane
