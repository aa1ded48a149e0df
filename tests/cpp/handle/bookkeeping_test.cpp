// Bookkeeping-table services: shapes, typed values, canonical bytes, the
// chunk size switch and the table listing.
#include <cmath>
#include <cstring>

#include "core/engine/ddl.h"
#include "database/bookkeeping/bookkeeping.h"
#include "handle_fixture.h"

namespace orvane {
namespace {

using testing::TempDir;

// Checks the bookkeeping helpers, mostly on values built in place. The encoding tests build on one
// another: exact canonical bytes are fixed for a few values, canonical equality must agree with
// those bytes, and digests taken in a batch must agree with digests taken singly. The chunk size
// is driven through the process environment, and the listing test alone opens a database.
TEST(BookkeepingTest, TableShapes) {
  const TableListing tables = {{"rretl_lineage", {"id", "src", "dst"}}, {"other", {"a"}}};
  struct Case {
    const char* name;
    std::vector<std::string> expected;
    int result;  // 1 exists, 0 absent, -1 refused
  };
  // Column order and count both matter: the same three names reordered, or two of the three, are
  // refused. Table names compare by case, so RRETL_LINEAGE is absent rather than a table of the
  // wrong shape.
  const Case cases[] = {
      {"rretl_lineage", {"id", "src", "dst"}, 1},
      {"rretl_lineage", {"id", "dst", "src"}, -1},
      {"rretl_lineage", {"id", "src"}, -1},
      {"RRETL_LINEAGE", {"id", "src", "dst"}, 0},
      {"missing", {"x"}, 0},
  };
  for (const Case& c : cases) {
    auto r = check_system_table_shape(tables, c.name, c.expected);
    // A refused case holds no value, so it must leave the loop before the result is dereferenced
    // below.
    if (c.result < 0) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.result == 1) << c.name;
  }
  // Column names are quoted and escaped in the message: a"b appears as "a\"b", and the single
  // backslash in c\d is doubled.
  auto r = check_system_table_shape({{"t", {"a\"b", "c\\d"}}}, "t", {"x"});
  EXPECT_EQ(r.error().message(),
            "a table named `t` already exists but is NOT rretl's bookkeeping table (columns [\"a\\\"b\", \"c\\\\d\"], "
            "expected [\"x\"]) — rename or drop it; rretl will not write into a shape it does not own");
}

TEST(BookkeepingTest, TypedValuesAndCanonicalBytes) {
  EXPECT_EQ(*expect_int(Value::integer(-3)), -3);
  // A float is refused even when it is a whole number; there is no conversion from 1.0 to 1.
  auto bad = expect_int(Value::real(1.0));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(bad.error().message(), "lineage: expected int, got Float(1.0)");
  // Text comes out bare, while an integer is wrapped in the name of its kind.
  EXPECT_EQ(value_as_text(Value::integer(5)), "Int(5)");
  EXPECT_EQ(value_as_text(Value::text("plain")), "plain");

  struct Case {
    const char* name;
    Value v;
    std::string bytes;
  };
  // Each encoding is a kind byte followed by the payload, with no length field. Numbers take eight
  // bytes, low byte first: 1.0 has the bits 0x3FF0000000000000, so its bytes end in F0 3F. The
  // lengths are given to std::string because a plain C string would stop at the first zero byte.
  const Case cases[] = {
      {"int 1", Value::integer(1), std::string("\x02\x01\x00\x00\x00\x00\x00\x00\x00", 9)},
      {"bool true", Value::boolean(true), std::string("\x01\x01", 2)},
      {"empty text", Value::text(""), std::string("\x04", 1)},
      {"null", Value::null(), std::string("\x00", 1)},
      {"blob", Value::blob({7, 8}), std::string("\x05\x07\x08", 3)},
      {"float 1", Value::real(1.0), std::string("\x03\x00\x00\x00\x00\x00\x00\xF0\x3F", 9)},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_value_bytes(c.v), c.bytes) << c.name;

  double nan_a = std::nan(""), nan_b;
  // An exponent of all ones with a nonzero fraction is a NaN, here with other bits than std::nan
  // gives. memcpy carries the pattern over unchanged.
  uint64_t bits = 0x7FF0000000000123ULL;
  std::memcpy(&nan_b, &bits, 8);
  // NaN differs from itself under ==, yet the two must count as one value here and share a digest.
  EXPECT_TRUE(values_equal_canonical(Value::real(nan_a), Value::real(nan_b)));
  EXPECT_EQ(value_digest(Value::real(nan_a)), value_digest(Value::real(nan_b)));
  // Kind is part of the value, so integer 1, float 1.0 and timestamp 1 are all distinct. 0.0 and
  // -0.0 compare equal as doubles but differ in the sign bit, which keeps them apart here.
  const std::pair<Value, Value> differ[] = {
      {Value::integer(1), Value::real(1.0)},
      {Value::real(0.0), Value::real(-0.0)},
      {Value::text("a"), Value::blob({'a'})},
      {Value::integer(1), Value::timestamp(1)},
  };
  for (const auto& [a, b] : differ) {
    EXPECT_FALSE(values_equal_canonical(a, b)) << a.debug_string() << " " << b.debug_string();
  }
  // Equal exactly when the canonical bytes are, over every pair: kinds
  // side by side, values that differ only past a shared prefix or a zero
  // byte, and floats whose bits differ while they compare equal or not.
  const Value grid[] = {
      Value::null(),
      Value::boolean(false),
      Value::boolean(true),
      Value::integer(0),
      Value::integer(-1),
      Value::integer(INT64_MIN),
      Value::real(0.0),
      Value::real(-0.0),
      Value::real(1.0),
      Value::real(nan_a),
      Value::real(nan_b),
      Value::real(-nan_a),
      Value::text(""),
      Value::text("ab"),
      Value::text(std::string("ab\0", 3)),
      Value::text(std::string("ab\0c", 4)),
      Value::blob(Bytes{}),
      Value::blob({'a', 'b'}),
      Value::blob({'a', 'b', 0}),
      Value::timestamp(0),
      Value::timestamp(-1),
  };
  // The loops take the full square, 21 by 21 or 441 pairs, so each value also meets itself and
  // each pair is tried in both orders.
  for (const Value& a : grid) {
    for (const Value& b : grid) {
      EXPECT_EQ(values_equal_canonical(a, b), canonical_value_bytes(a) == canonical_value_bytes(b))
          << a.debug_string() << " " << b.debug_string();
    }
  }
}

TEST(BookkeepingTest, DigestsTakenSideBySideMatchOneByOne) {
  // Lists shorter and longer than the eight lanes hashed together, values
  // of every kind, empty ones, and texts longer than a lane takes (1,024
  // bytes) among short ones.
  const std::vector<Value> kinds = {
      Value::integer(-7), Value::real(2.5), Value::boolean(false), Value::text(""), Value::text("key"),
      Value::blob(Bytes{}), Value::blob({0, 1, 2}), Value::timestamp(-50), Value::null(), Value::text(std::string(1024, 'x')),
      Value::text(std::string(1025, 'y')), Value::integer(INT64_MAX), Value::text(std::string(5000, 'z')),
      Value::integer(0), Value::blob(Bytes(64, 9)),
  };
  // Sizes sit around the group of eight: 7 leaves a lane empty, 9 spills one value, and all 15
  // give a full group and seven more. Only the full list reaches the texts of 1,024 bytes and up,
  // which start at position 9.
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, kinds.size()}) {
    const std::span<const Value> values(kinds.data(), n);
    const std::vector<std::array<uint8_t, 32>> got = value_digests(values);
    ASSERT_EQ(got.size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], value_digest(values[i])) << n << " values, at " << i;
  }
}

TEST(BookkeepingTest, BatchReusedAfterClearHashesOnlyItsNewInputs) {
  // Raw inputs around the 1,024 bytes a lane takes, empty ones between
  // long ones, more than eight; the second fill follows a clear() of a
  // longer first one, whose bytes must not leak into the new pieces.
  const std::vector<std::string> first = {std::string(3000, 'a'), "", "b", std::string(1024, 'c'),
                                          std::string(1025, 'd'), "", "ef", std::string(64, 'g'),
                                          std::string(2049, 'h'), "i"};
  const std::vector<std::string> second = {"", std::string(1023, 'j'), "k", ""};
  HashBatch batch;
  // One batch serves both fills; a new batch per fill would not test what clear() leaves behind.
  for (const auto* inputs : {&first, &second}) {
    batch.clear();
    for (const std::string& in : *inputs) {
      // Bytes go straight into the batch's buffer, and end() closes them off as one input. An
      // empty string appends nothing but still counts, because end() is called for it.
      batch.bytes().append(in);
      batch.end();
    }
    ASSERT_EQ(batch.size(), inputs->size());
    const std::vector<Blake3Digest> got = batch.digests();
    std::vector<Blake3Digest> into(inputs->size());
    // This form writes through a bare pointer, so the caller must provide room for size() digests.
    batch.digests(into.data());
    ASSERT_EQ(got.size(), inputs->size());
    for (size_t i = 0; i < inputs->size(); ++i) {
      EXPECT_EQ(got[i], blake3((*inputs)[i])) << i;
      EXPECT_EQ(into[i], got[i]) << i;
    }
  }
  batch.clear();
  // add_value closes its own input: no end() follows, and the batch still counts two.
  batch.add_value(Value::text("key"));
  batch.add_value(Value::integer(-7));
  const std::vector<Blake3Digest> values = batch.digests();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], value_digest(Value::text("key")));
  EXPECT_EQ(values[1], value_digest(Value::integer(-7)));
}

TEST(BookkeepingTest, ChunkSizeSwitch) {
  // A leading plus sign is accepted, but a leading space is not. Zero, negatives, a lone sign,
  // words and a number too large for 64 bits all fall back to 4096 without an error.
  const std::pair<const char*, uint64_t> cases[] = {
      {"+512", 512}, {"512", 512}, {"0", 4096}, {"-5", 4096}, {" 512", 4096}, {"abc", 4096}, {"+", 4096},
      {"99999999999999999999999", 4096},
  };
  for (const auto& [text, expected] : cases) {
    ::setenv("ORVANE_RRETL_CHUNK", text, 1);
    // The variable changes on every turn in the same process, so the function must read it afresh
    // on each call; a value kept from the first call would fail the third case.
    EXPECT_EQ(rretl_chunk_size(), expected) << text;
  }
  ::unsetenv("ORVANE_RRETL_CHUNK");
  EXPECT_EQ(rretl_chunk_size(), 4096u);
  // The bound is in microseconds since the Unix epoch; a clock counting in milliseconds would fall
  // far below it.
  EXPECT_GT(now_micros(), 1700000000000000);
}

TEST(BookkeepingTest, ListingSkipsDroppedTables) {
  TempDir dir;
  auto db = testing::open_db(dir.file("db"));
  ASSERT_TRUE(db.ok());
  auto before = (*db)->list_tables();
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(*before, (TableListing{{"items", {"id", "qty", "name"}}, {"notes", {"id", "body"}}}));
  {
    auto txn = (*db)->engine().begin_write();
    // Table 0 is items, the first entry of the listing above, so only notes may remain.
    ASSERT_TRUE(ddl::drop_table(**txn, 0).ok());
    ASSERT_TRUE(ddl::reload_schema(**txn).ok());
    ASSERT_TRUE((*txn)->commit().ok());
  }
  auto after = (*db)->list_tables();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, (TableListing{{"notes", {"id", "body"}}}));
}

}  // namespace
}  // namespace orvane
