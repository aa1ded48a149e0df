/*
 * Checks the engine's value type and the parsers for declared column types, type names and
 * collations. Most tests walk a table of cases, so a new rule usually means a new row. The copy
 * test under a memory limit works differently: a child process lowers its own address-space limit,
 * tries copies that cannot fit, and reports through its exit code, so the limit never touches the
 * process that runs the other tests.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include "types/value.h"

namespace orvane {
namespace {

// The kind is part of equality: integer 1 differs from real 1.0, and text "ab" from blob "ab".
// Reals follow the floating-point rules, so NaN differs from itself while -0.0 equals 0.0. Text
// compares by its full length, so a NUL byte inside it does not end the comparison.
TEST(ValueTest, StructuralEquality) {
  struct Case {
    Value a, b;
    bool equal;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {Value(), Value(), true},
      {Value::integer(1), Value::integer(1), true},
      {Value::integer(1), Value::real(1.0), false},
      {Value::integer(5), Value::timestamp(5), false},
      {Value::real(nan), Value::real(nan), false},
      {Value::real(-0.0), Value::real(0.0), true},
      {Value::boolean(true), Value::boolean(true), true},
      {Value::text("ab"), Value::text("ab"), true},
      {Value::text("ab"), Value::blob("ab"), false},
      {Value::text(std::string("a\0b", 3)), Value::text("a"), false},
      {Value::list({Value::integer(1)}), Value::list({Value::integer(1), Value::integer(2)}), false},
      {Value::list({Value::integer(1), Value::text("x")}), Value::list({Value::integer(1), Value::text("x")}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.debug_string() << " vs " << c.b.debug_string();
  }
}

TEST(ValueTest, CopyIsDeep) {
  Value original = Value::text("hello");
  Value copy = original;
  copy.as_text_mut()[0] = 'j';
  EXPECT_EQ(original.as_text(), "hello");
  EXPECT_EQ(copy.as_text(), "jello");
  Value list = Value::list({Value::blob("\x01"), Value::integer(2)});
  Value list_copy = list;
  EXPECT_EQ(list, list_copy);
  // Equal contents would also hold for two lists sharing one blob; different addresses show that
  // the nested blob was copied too.
  EXPECT_NE(&list.as_list()[0].as_blob(), &list_copy.as_list()[0].as_blob());
}

// Tags are written as numbers so that renumbering a kind fails here. A list answers to the name
// "null" like the null value, so the tag is what tells the two apart.
TEST(ValueTest, KindTagsAndNames) {
  struct Case {
    Value v;
    uint8_t tag;
    const char* name;
  };
  const Case cases[] = {
      {Value(), 0, "null"},           {Value::integer(0), 1, "int64"}, {Value::real(0), 2, "float64"},
      {Value::boolean(false), 3, "bool"}, {Value::text(""), 4, "text"},   {Value::blob(Bytes{}), 5, "blob"},
      {Value::timestamp(0), 6, "timestamp"}, {Value::list({}), 7, "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.tag(), c.tag);
    EXPECT_EQ(c.v.type_name(), c.name);
  }
}

// A real keeps a ".0" or an exponent, so 1.0 does not read back as an integer. The exponent form
// starts at 1e16 and below 0.0001: 1e15 is written out in full, and 0.00001 becomes 1e-5. The
// smallest int64 is listed because its magnitude does not fit in an int64, which breaks a printer
// that negates first.
TEST(ValueTest, SqlLiteral) {
  struct Case {
    Value v;
    const char* literal;
  };
  const Case cases[] = {
      {Value(), "NULL"},
      {Value::integer(-42), "-42"},
      {Value::integer(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value::real(1.0), "1.0"},
      {Value::real(0.1), "0.1"},
      {Value::real(100.0), "100.0"},
      {Value::real(1e16), "1e16"},
      {Value::real(1e15), "1000000000000000.0"},
      {Value::real(1.2345678901234568e17), "1.2345678901234568e17"},
      {Value::real(0.0001), "0.0001"},
      {Value::real(0.00001), "1e-5"},
      {Value::real(1.5e-5), "1.5e-5"},
      {Value::real(1e-300), "1e-300"},
      {Value::real(0.0), "0.0"},
      {Value::real(-0.0), "-0.0"},
      {Value::real(std::nan("")), "NaN"},
      {Value::real(INFINITY), "inf"},
      {Value::real(-INFINITY), "-inf"},
      {Value::boolean(true), "true"},
      {Value::text("it's"), "'it''s'"},
      {Value::blob(Bytes{0x00, 0xFF}), "x'00ff'"},
      {Value::blob(Bytes{}), "x''"},
      {Value::timestamp(-5), "timestamp(-5)"},
      {Value::list({}), "()"},
      {Value::list({Value::integer(1), Value::text("a")}), "(1, 'a')"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.to_sql_literal(), c.literal) << c.v.debug_string();
}

// Unlike the SQL literal, this form escapes a quote with a backslash and prints blob bytes in
// decimal.
TEST(ValueTest, DebugForm) {
  EXPECT_EQ(Value().debug_string(), "Null");
  EXPECT_EQ(Value::text("a\"b").debug_string(), "Text(\"a\\\"b\")");
  EXPECT_EQ(Value::blob(Bytes{1, 255}).debug_string(), "Blob([1, 255])");
  EXPECT_EQ(Value::list({Value::integer(1)}).debug_string(), "List([Int(1)])");
}

// The address space in use by this process, in bytes.
size_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives this figure in kB, hence the factor of 1024. The number starts after the
    // seven characters of the label; stoull skips the blanks before it and stops at the unit.
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Copies that cannot allocate throw with every value still whole, so the
// engine's guard turns them into OutOfMemory and unwinding destroys only
// real values. Runs in a child under an address-space limit that leaves room
// for one more 64 MiB text, not four; exits 0 when every copy was refused
// and nothing was damaged.
[[noreturn]] void copy_under_a_limit() {
  // These five texts, 320 MiB in all, must exist before the limit is set, because the limit is
  // measured from what is in use by then. Copying the list needs another 256 MiB and gets 100, so
  // the first text fits and the second fails, leaving a half-built list to unwind.
  const Value big = Value::text(std::string(size_t{64} << 20, 'x'));
  const ValueList four(4, big);
  const rlimit limit{address_space_in_use() + (size_t{100} << 20), RLIM_INFINITY};
  setrlimit(RLIMIT_AS, &limit);
  struct Case {
    const char* what;
    std::function<void()> copy;
  };
  // Starts with a known value, so that a failed assignment can be seen to have left it alone.
  Value target = Value::integer(7);
  const Case cases[] = {
      {"a list", [&] { ValueList copy = four; }},
      {"a list value", [&] { Value copy = Value::list(four); }},
      {"an assignment", [&] { target = Value::list(four); }},
  };
  for (const Case& c : cases) {
    // A failed copy frees what it had built before the next case runs, so each case starts with
    // the same room.
    Status r = run_guarded("a copy", [&]() -> Status {
      c.copy();
      return ok_status();
    });
    if (r.ok() || r.error().kind() != ErrorKind::OutOfMemory) {
      fprintf(stderr, "%s: not refused\n", c.what);
      std::_Exit(1);
    }
  }
  // Status 2 means that a value was damaged, as against 1 for a copy that went through.
  std::_Exit(target == Value::integer(7) && big.as_text().size() == (size_t{64} << 20) ? 0 : 2);
}

TEST(ValueTest, ACopyThatCannotAllocateLeavesTheValuesWhole) {
#ifndef __SANITIZE_ADDRESS__
  EXPECT_EXIT(copy_under_a_limit(), ::testing::ExitedWithCode(0), "");
#endif
}

// The rules look for substrings, and their order decides. INT wins first, so CHARINT and even
// FLOATING POINT, through POINT, are integers. The text words come next, then BLOB, then the real
// words, and what is left is numeric. Any goes with both Blob and Numeric affinity, so the type
// alone does not carry the result.
TEST(ColumnTypeTest, FromSqlDecl) {
  struct Case {
    const char* decl;
    ColumnType type;
    Affinity affinity;
  };
  const Case cases[] = {
      {"", ColumnType::Any, Affinity::Blob},
      {"   ", ColumnType::Any, Affinity::Blob},
      {"\xE2\x80\x83\t", ColumnType::Any, Affinity::Blob},  // EM SPACE, TAB
      {"ANY", ColumnType::Any, Affinity::Blob},
      {"  Boolean ", ColumnType::Bool, Affinity::Integer},
      {"bool", ColumnType::Bool, Affinity::Integer},
      {"BIGINT", ColumnType::Int64, Affinity::Integer},
      {"INTEGER", ColumnType::Int64, Affinity::Integer},
      {"VARCHAR(10)", ColumnType::Text, Affinity::Text},
      {"NCHAR", ColumnType::Text, Affinity::Text},
      {"CLOB", ColumnType::Text, Affinity::Text},
      {"TEXT", ColumnType::Text, Affinity::Text},
      {"BLOB", ColumnType::Any, Affinity::Blob},
      {"DOUBLE PRECISION", ColumnType::Float64, Affinity::Real},
      {"FLOAT", ColumnType::Float64, Affinity::Real},
      {"REAL", ColumnType::Float64, Affinity::Real},
      {"FLOATING POINT", ColumnType::Int64, Affinity::Integer},
      {"CHARINT", ColumnType::Int64, Affinity::Integer},
      {"TIMESTAMP", ColumnType::Any, Affinity::Numeric},
      {"DATE", ColumnType::Any, Affinity::Numeric},
      {"STRING", ColumnType::Any, Affinity::Numeric},
      {"DECIMAL(10,2)", ColumnType::Any, Affinity::Numeric},
      {"TEXTBLOB", ColumnType::Text, Affinity::Text},  // blob does not override text
      {"REALBLOB", ColumnType::Any, Affinity::Blob},   // blob overrides real
      {"BLOBDOUBLE", ColumnType::Any, Affinity::Blob},  // doub only from numeric
  };
  for (const Case& c : cases) {
    TypeAndAffinity got = column_type_from_sql_decl(c.decl);
    EXPECT_EQ(got.type, c.type) << c.decl;
    EXPECT_EQ(got.affinity, c.affinity) << c.decl;
  }
}

// Case matters here, unlike in a SQL declaration: "Int" and "TEXT" give None. These names also
// reach Blob and Timestamp, which no declaration in the test above does.
TEST(ColumnTypeTest, ParseNamesAreExact) {
  struct Case {
    const char* name;
    ColumnType type;
  };
  const Case cases[] = {
      {"int", ColumnType::Int64},      {"integer", ColumnType::Int64}, {"Int", ColumnType::None},
      {"TEXT", ColumnType::None},      {"double", ColumnType::Float64}, {"bytes", ColumnType::Blob},
      {"string", ColumnType::Text},    {"boolean", ColumnType::Bool},  {"timestamp", ColumnType::Timestamp},
      {"any", ColumnType::Any},        {"", ColumnType::None},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_column_type(c.name), c.type) << c.name;
}

// Case is ignored but blanks are not trimmed, so "rtrim " is unknown. The last check pins the
// number itself, not just the enumerator.
TEST(CollationTest, Parse) {
  EXPECT_EQ(parse_collation("NoCase"), Collation::NoCase);
  EXPECT_EQ(parse_collation("BINARY"), Collation::Binary);
  EXPECT_EQ(parse_collation("RTrim"), Collation::Rtrim);
  EXPECT_EQ(parse_collation("rtrim "), Collation::Unknown);
  EXPECT_EQ(static_cast<int>(parse_collation("c")), 255);
}

}  // namespace
}  // namespace orvane
