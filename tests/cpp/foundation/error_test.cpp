/*
 * The engine's error type and the helpers that carry errors between functions are pinned here. The
 * first test fixes the exact display text of each error kind and fails if a kind has no row. Later
 * ones cover operating system errors and copies, then the macros that pass an error up to the
 * caller, using three small functions that halve numbers. The last runs code under run_guarded and
 * expects a failed allocation and a broken invariant to come back as errors.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "types/result.h"

namespace orvane {
namespace {

TEST(EngineErrorTest, DisplayTextOfEveryKind) {
  PlanHashBytes hash{};
  // Setting just the first and last bytes makes the order visible in the printed hash. The zeros
  // between them must print as two digits each, 64 digits in all.
  hash[0] = 0x01;
  hash[31] = 0xab;
  struct Case {
    EngineError error;
    ErrorKind kind;
    const char* text;
  };
  // Some kinds have more than one row because the text depends on the arguments. utf8() with a
  // column name is worded quite differently from the form without one. foreign_key() with an empty
  // context still prints empty brackets, unlike a call with no context. budget_exceeded() takes
  // the limit before the amount used, so 100 and 101 print as 101 > limit 100, and the Budget
  // value picks both the unit and the config key named.
  const Case cases[] = {
      {EngineError::io("disk gone"), ErrorKind::Io, "i/o error: disk gone"},
      {EngineError::config("bad"), ErrorKind::Config, "config error: bad"},
      {EngineError::schema("bad"), ErrorKind::Schema, "schema error: bad"},
      {EngineError::corrupt("truncated key"), ErrorKind::Corrupt, "database corrupt: truncated key"},
      {EngineError::type_mismatch("x"), ErrorKind::TypeMismatch, "type mismatch: x"},
      {EngineError::utf8("\\xff"), ErrorKind::Utf8, "|| produced bytes that are not valid UTF-8: '\\xff'"},
      {EngineError::utf8("abc", "col"), ErrorKind::Utf8, "Could not decode to UTF-8 column 'col' with text 'abc'"},
      {EngineError::not_null("t", "c"), ErrorKind::NotNull, "NOT NULL violation: t.c"},
      {EngineError::unique("t", "t.email"), ErrorKind::Unique, "UNIQUE violation: t.email"},
      {EngineError::check("t", "c", "c > 0"), ErrorKind::Check, "CHECK violation: t.c failed `c > 0`"},
      {EngineError::spell("line 3: bad"), ErrorKind::Spell, "line 3: bad"},
      {EngineError::primary_key("t", "t.id"), ErrorKind::PrimaryKey, "PRIMARY KEY violation in t.id"},
      {EngineError::foreign_key("d"), ErrorKind::ForeignKey, "FOREIGN KEY violation: d"},
      {EngineError::foreign_key("d", ""), ErrorKind::ForeignKey, "FOREIGN KEY violation: d ()"},
      {EngineError::foreign_key("d", "ctx"), ErrorKind::ForeignKey, "FOREIGN KEY violation: d (ctx)"},
      {EngineError::policy_violation("t"), ErrorKind::PolicyViolation, "row violates row-level security policy on t"},
      {EngineError::constraint_rejected("t"), ErrorKind::ConstraintRejected, "write to t rejected by a constraint"},
      {EngineError::parse("unexpected", 12), ErrorKind::Parse, "SQL parse error at byte 12: unexpected"},
      {EngineError::bind("unknown table `x`"), ErrorKind::Bind, "bind error: unknown table `x`"},
      {EngineError::unknown_plan(hash), ErrorKind::UnknownPlan,
       "unknown plan hash 01000000000000000000000000000000000000000000000000000000000000ab"},
      {EngineError::schema_mismatch(), ErrorKind::SchemaMismatch,
       "plan was built against a different schema; re-prepare"},
      {EngineError::param_count(2, 3), ErrorKind::ParamCount, "wrong parameter count: expected 2, got 3"},
      {EngineError::readers_full(), ErrorKind::ReadersFull, "all reader slots are in use"},
      {EngineError::db_full(), ErrorKind::DbFull, "database is out of space"},
      {EngineError::snapshot_evicted(), ErrorKind::SnapshotEvicted,
       "read snapshot was evicted; retry the read transaction"},
      {EngineError::write_conflict(), ErrorKind::WriteConflict, "optimistic write conflict; retry the transaction"},
      {EngineError::busy(), ErrorKind::Busy,
       "database is busy: another process held the writer lock past the busy timeout"},
      {EngineError::division_by_zero(), ErrorKind::DivisionByZero, "division by zero"},
      {EngineError::overflow(), ErrorKind::Overflow, "arithmetic overflow"},
      {EngineError::budget_exceeded("the join", 100, 101, Budget::WorkRows), ErrorKind::BudgetExceeded,
       "runtime budget exceeded: 101 work-rows > limit 100 while evaluating the join; raise [runtime] "
       "max_work_rows in the config to allow more"},
      {EngineError::budget_exceeded("the join", 5, 9, Budget::JoinCells), ErrorKind::BudgetExceeded,
       "runtime budget exceeded: 9 live joined cells > limit 5 while evaluating the join; raise [runtime] "
       "max_join_cells in the config to allow more"},
      {EngineError::out_of_memory("the sort"), ErrorKind::OutOfMemory,
       "out of memory: allocation failed while materializing the sort; the statement was aborted (set "
       "[runtime] max_join_cells to fail deterministically before memory pressure)"},
      {EngineError::unsupported("x"), ErrorKind::Unsupported, "unsupported: x"},
      {EngineError::write_blocked(42), ErrorKind::WriteBlocked, "table 42 is write-blocked (mirror frozen)"},
      {EngineError::internal("x"), ErrorKind::Internal, "internal error (bug in orvane): x"},
  };
  // One flag for each kind number, so the kind numbers must run from 0 without gaps.
  bool seen[kErrorKindCount] = {};
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.text);
    seen[c.error.kind_number()] = true;
  }
  // A new kind without a row in the table fails here, even when the rows above still pass.
  for (int k = 0; k < kErrorKindCount; ++k) EXPECT_TRUE(seen[k]) << "kind " << k << " has no case";
  // Fixes the number itself, which the comparisons of display text would not notice changing.
  EXPECT_EQ(static_cast<int>(ErrorKind::Internal), 30);
}

// The number and the text both come from the platform: on Linux ENOENT is 2 and EACCES is 13. The
// optional second argument goes in front as context.
TEST(EngineErrorTest, OsErrorText) {
  EXPECT_EQ(EngineError::io_errno(ENOENT).display(), "i/o error: No such file or directory (os error 2)");
  EXPECT_EQ(EngineError::io_errno(EACCES, "open").display(), "i/o error: open: Permission denied (os error 13)");
}

// The table and expression names must survive both a copy and a move, and the source of the copy
// must stay intact. After the move b is not read again.
TEST(EngineErrorTest, CopiesCarryPayload) {
  EngineError a = EngineError::check("t", "n", "e");
  EngineError b = a;
  EXPECT_EQ(b.display(), a.display());
  EXPECT_EQ(b.table(), "t");
  EngineError moved = std::move(b);
  EXPECT_EQ(moved.expr(), "e");
}

// Returns either the error or the value through the same Result, so callers must check which one
// they hold. Odd input is the error case.
Result<int> half(int v) {
  if (v % 2) return EngineError::type_mismatch("odd");
  return v / 2;
}

// Halves twice, and either step can end the function early. 8 goes to 4 and then 2, while 6 goes
// to 3, where the second call fails.
Result<int> quarter(int v) {
  // The first use declares h and the next assigns to the same h, so both forms of the macro are
  // exercised.
  ORV_ASSIGN(int h, half(v));
  ORV_ASSIGN(h, half(h));
  return h;
}

// Checks that an error can pass from a Result<int> into a Status. On success the halved value is
// dropped.
Status check_even(int v) {
  ORV_TRY(half(v));
  return ok_status();
}

TEST(ResultTest, PropagatesFirstError) {
  // Reading the value directly needs a successful result, and 8 divides evenly both times.
  EXPECT_EQ(*quarter(8), 2);
  Result<int> r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "type mismatch: odd");
  EXPECT_TRUE(check_even(4).ok());
  EXPECT_FALSE(check_even(5).ok());
}

TEST(ResultTest, GuardTurnsFaultsIntoErrors) {
#ifndef __SANITIZE_ADDRESS__
  // The sanitizer's operator new reports and dies instead of throwing, so
  // the refused allocation can only be shown in the ordinary build.
  Status oom = run_guarded("the probe", []() -> Status {
    std::vector<char> v;
    // The cast comes first because shifting a plain int by 62 is undefined. On 64-bit libstdc++
    // the size is still below the vector's own maximum, so the request reaches the allocator and
    // throws bad_alloc instead of length_error.
    v.reserve(size_t(1) << 62);
    return ok_status();
  });
  ASSERT_FALSE(oom.ok());
  EXPECT_EQ(oom.error().kind(), ErrorKind::OutOfMemory);
#endif

  Result<int> broken = run_guarded("the probe", []() -> Result<int> {
    // The condition is false on purpose, so the return below is not reached. The caller sees an
    // Internal error that carries the invariant's text after the fixed prefix.
    ORV_INVARIANT(1 + 1 == 3, "arithmetic still works");
    return 0;
  });
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().display(), "internal error (bug in orvane): arithmetic still works");
}

}  // namespace
}  // namespace orvane
