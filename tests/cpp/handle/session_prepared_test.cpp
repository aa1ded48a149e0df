// A plan prepared in a write session and run many times sees, at each run,
// what changed since the last one: the handle's host functions, the schema
// and the foreign-keys setting.
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>

#include "database/handle/session.h"
#include "handle_fixture.h"

namespace orvane {
namespace session_prepared_test {

using testing::TempDir;

std::shared_ptr<const HostScalarFn> adds(int64_t n) {
  return std::make_shared<const HostScalarFn>([n](std::span<const Value> args) -> Result<Value> {
    return Value::integer(args[0].as_int() + n);
  });
}

struct Case {
  const char* name;
  const char* sql;
  int64_t first;  // the value before the change
  std::function<Status(Database&, WriteSession&)> between;
  // The run after the change: its first value, or the error kind it fails
  // with.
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

// `body` inside a write session that wrote items row (1, 7, 'x'), with bump
// adding 1; the session is rolled back after.
template <typename Body>
void in_session(Body&& body) {
  TempDir dir;
  auto db = testing::open_db(dir.file("db"));
  ASSERT_TRUE(db.ok()) << db.error().display();
  (*db)->register_function("bump", 1, adds(1));
  auto s = (*db)->begin_without_context();
  ASSERT_TRUE(s.ok());
  Value row[] = {Value::integer(1), Value::integer(7), Value::text("x")};
  ASSERT_TRUE((*s)->query("INSERT INTO items VALUES ($1, $2, $3)", row).ok());
  body(**db, **s);
  WriteSession::rollback(std::move(*s));
}

void expect_one_value(const Case& c, const Result<StatementResult>& r, int64_t value) {
  ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
  ASSERT_EQ(r->rows.size(), 1u) << c.name;
  EXPECT_EQ(r->rows[0][0], Value::integer(value)) << c.name;
}

const Value kKey[] = {Value::integer(1)};

TEST(SessionPreparedTest, RunsSeeChangesMadeBetweenThem) {
  for (const Case& c : kCases) {
    in_session([&](Database& db, WriteSession& s) {
      auto plan = s.prepare(c.sql);
      ASSERT_TRUE(plan.ok()) << c.name << ": " << plan.error().display();
      expect_one_value(c, s.execute_plan(std::nullopt, **plan, kKey), c.first);
      ASSERT_TRUE(c.between(db, s).ok()) << c.name;
      auto second = s.execute_plan(std::nullopt, **plan, kKey);
      if (c.value) {
        expect_one_value(c, second, *c.value);
      } else {
        ASSERT_FALSE(second.ok()) << c.name;
        EXPECT_EQ(second.error().kind(), c.error) << c.name << ": " << second.error().display();
      }
    });
  }
}

// The same statements run by their text: the second run finds the cached
// plan, the third must still see what changed after it.
TEST(SessionPreparedTest, TextRunsSeeChangesMadeBetweenThem) {
  for (const Case& c : kCases) {
    in_session([&](Database& db, WriteSession& s) {
      for (int run = 0; run < 2; ++run) expect_one_value(c, s.query(c.sql, kKey), c.first);
      ASSERT_TRUE(c.between(db, s).ok()) << c.name;
      // A schema change in the session compiles the text afresh.
      expect_one_value(c, s.query(c.sql, kKey), c.value.value_or(c.first));
    });
  }
}

// The trace switch is read as each statement starts: a text run again
// after the environment changed prints, or stops printing, its tree-root
// lines from that run on.
TEST(SessionPreparedTest, TextRunsFollowTheTraceSwitch) {
  in_session([&](Database&, WriteSession& s) {
    const bool traced[] = {false, false, true, true, false};
    for (size_t i = 0; i < std::size(traced); ++i) {
      SCOPED_TRACE(i);
      if (traced[i]) {
        ::setenv("SP_TRACE", "1", 1);
      } else {
        ::unsetenv("SP_TRACE");
      }
      Value row[] = {Value::integer(static_cast<int64_t>(10 + i)), Value::integer(1), Value::text("y")};
      ::testing::internal::CaptureStderr();
      auto r = s.query("INSERT INTO items VALUES ($1, $2, $3)", row);
      const std::string err = ::testing::internal::GetCapturedStderr();
      ::unsetenv("SP_TRACE");
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(err.find("[sp] set_tree_root(") != std::string::npos, traced[i]) << err;
    }
  });
}

}  // namespace
}  // namespace orvane
