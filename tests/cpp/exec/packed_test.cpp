// Packed values read back as the values stored: kind, sign of zero, NaN
// bits, texts and blobs with NUL bytes and of every small length, empty
// text apart from empty blob, slots set out of order and left NULL.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "database/exec/packed.h"

namespace orvane::exec {
namespace {

// Same kind and the same payload bit for bit (== joins -0.0 with 0.0 and
// never matches NaN).
bool identical(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is(ValueKind::Float)) {
    const double x = a.as_float(), y = b.as_float();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return a == b;
}

std::vector<Value> every_kind() {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  std::vector<Value> out = {
      Value::null(),
      Value::integer(0),
      Value::integer(-1),
      Value::integer(kMax),
      Value::integer(kMin),
      Value::real(0.0),
      Value::real(-0.0),
      Value::real(std::numeric_limits<double>::quiet_NaN()),
      Value::real(-std::numeric_limits<double>::infinity()),
      Value::real(1e-310),
      Value::boolean(true),
      Value::boolean(false),
      Value::timestamp(kMin),
      Value::timestamp(-1),
      Value::text(""),
      Value::blob(std::string_view("")),
      Value::text(std::string("a\0b", 3)),
      Value::blob(std::string_view("\0\xff\x00", 3)),
      Value::text("a text longer than the small-string buffer of the library"),
      Value::list({Value::integer(1), Value::text("x")}),
  };
  for (size_t n = 1; n < 20; ++n) out.push_back(Value::text(std::string(n, static_cast<char>('a' + n))));
  return out;
}

TEST(PackedValues, ReadBackAsStored) {
  const std::vector<Value> values = every_kind();
  PackedValues appended;
  for (const Value& v : values) appended.push_back(v);
  // The same values set into NULL slots from the last to the first, every
  // other slot left NULL.
  PackedValues placed;
  placed.resize(2 * values.size());
  for (size_t i = values.size(); i-- > 0;) placed.set(2 * i, values[i]);
  ASSERT_EQ(appended.size(), values.size());
  ASSERT_EQ(placed.size(), 2 * values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_TRUE(identical(appended.get(i), values[i])) << i << ": " << appended.get(i).debug_string();
    EXPECT_TRUE(identical(placed.get(2 * i), values[i])) << i << ": " << placed.get(2 * i).debug_string();
    EXPECT_TRUE(placed.get(2 * i + 1).is_null()) << i;
  }
}

}  // namespace
}  // namespace orvane::exec
