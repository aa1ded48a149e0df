/*
 * Checks the byte keys that let rows be ordered by memcmp alone. Fixed examples pin the layouts:
 * the plain form for a column of one type, the class form for mixed kinds, and the typed form that
 * keeps kinds apart. Gen then supplies seeded random values; column_order and class_order state
 * the order expected of them, and memcmp_order reads the order from the encoded bytes. The last
 * tests decode keys again, comparing with normalised values, and feed damaged keys to the decoder,
 * which must answer with Corrupt or a value.
 */
#include "types/keycode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "types/compare.h"
#include "support/hex.h"

namespace orvane {
namespace keycode_test {

using testing::hex;
using testing::to_hex;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const Ordering L = Ordering::Less, E = Ordering::Equal, G = Ordering::Greater;

Value I(int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::real(v); }
Value T(std::string s) { return Value::text(std::move(s)); }
Value Bl(std::string s) { return Value::blob(s); }

// Compares the common prefix as unsigned bytes and, if that ties, puts the shorter key first. The
// n == 0 branch avoids memcmp on an empty vector, whose data() may be null.
Ordering memcmp_order(const Bytes& a, const Bytes& b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? L : G;
  return a.size() < b.size() ? L : (a.size() > b.size() ? G : E);
}

// The checks compare these pointers by address, so both sides must come from this function, where
// each word is a single literal.
const char* name(Ordering o) { return o == L ? "less" : (o == G ? "greater" : (o == E ? "equal" : "unknown")); }

// Returns the plain component of one value. EXPECT is used because gtest's ASSERT macros can only
// return from void functions.
Bytes plain(const Value& v, Collation c = Collation::Binary) {
  Bytes out;
  EXPECT_TRUE(keycode::encode_collated_value(out, v, c).ok());
  return out;
}

// Returns the class form of one value, whose first byte gives the value's class, so that different
// kinds can share a column.
Bytes group(const Value& v, Collation c = Collation::Binary) {
  Bytes out;
  EXPECT_TRUE(keycode::encode_group_value(out, v, c).ok());
  return out;
}

// Compares representations, since == would call -0.0 and 0.0 equal and a NaN different from
// itself.
bool same_bits(double a, double b) {
  uint64_t x, y;
  std::memcpy(&x, &a, 8);
  std::memcpy(&y, &b, 8);
  return x == y;
}

TEST(Keycode, ByteExamples) {
  struct Case {
    Bytes got;
    const char* expected;
  };
  // Each spec pairs a flag, true for the class form, with a collation. Values beyond the end of
  // specs use the plain form with Binary, which is why "C" stays 43 in the three-part example
  // below.
  auto index_key = [](std::vector<Value> values, std::vector<keycode::KeyPartSpec> specs) {
    Bytes out;
    EXPECT_TRUE(keycode::encode_index_key(out, values, specs).ok());
    return out;
  };
  // Puts a kind tag in front of each plain component, so NULL takes two bytes, 00 00.
  auto typed_key = [](std::vector<Value> values) {
    Bytes out;
    EXPECT_TRUE(keycode::encode_typed_key(out, values).ok());
    return out;
  };
  auto key = [](std::vector<Value> values) {
    Bytes out;
    EXPECT_TRUE(keycode::encode_key(out, values).ok());
    return out;
  };
  // In plain form 00 is NULL and 01 precedes a value. Integers are big-endian with the sign bit
  // flipped: -1 becomes 7f ff and so on, just below 0 at 80 00. Positive floats get the sign bit
  // set and negative ones have all bits inverted, so 1.0 (3f f0) becomes bf f0 and -1.0 (bf f0)
  // becomes 40 0f ff. Text and blobs end in 00, with an inner 00 written as 00 ff. Class-form
  // numbers hold the floor, then a sub-tag: -0.5 is -1, 02 and its float bytes.
  const std::vector<Case> cases = {
      {plain(Value::null()), "00"},
      {plain(I(INT64_MIN)), "01 00 00 00 00 00 00 00 00"},
      {plain(I(0)), "01 80 00 00 00 00 00 00 00"},
      {plain(I(-1)), "01 7f ff ff ff ff ff ff ff"},
      {plain(Value::timestamp(0)), "01 80 00 00 00 00 00 00 00"},
      {plain(F(-0.0)), "01 80 00 00 00 00 00 00 00"},
      {plain(F(0.0)), "01 80 00 00 00 00 00 00 00"},
      {plain(F(1.0)), "01 bf f0 00 00 00 00 00 00"},
      {plain(F(-1.0)), "01 40 0f ff ff ff ff ff ff"},
      {plain(F(kInf)), "01 ff f0 00 00 00 00 00 00"},
      {plain(F(-kNaN)), "01 ff f8 00 00 00 00 00 00"},
      {plain(Value::boolean(false)), "01 00"},
      {plain(Value::boolean(true)), "01 01"},
      {plain(T("")), "01 00"},
      {plain(Bl("")), "01 00"},
      {plain(T(std::string("a\0b", 3))), "01 61 00 ff 62 00"},
      {plain(Bl(std::string("\0\0", 2))), "01 00 ff 00 ff 00"},
      {plain(Bl(std::string("\0ab\0", 4))), "01 00 ff 61 62 00 ff 00"},
      {plain(T(std::string("ab\0\0c", 5))), "01 61 62 00 ff 00 ff 63 00"},
      {group(Bl(std::string("x\0", 2))), "03 78 00 ff 00"},
      {plain(T("AbC "), Collation::NoCase), "01 61 62 63 20 00"},
      {plain(T("ab  "), Collation::Rtrim), "01 61 62 00"},
      {plain(Bl("AB "), Collation::NoCase), "01 41 42 20 00"},
      {group(I(1)), "01 80 00 00 00 00 00 00 01 01"},
      {group(F(1.0)), "01 80 00 00 00 00 00 00 01 01"},
      {group(F(-0.0)), "01 80 00 00 00 00 00 00 00 01"},
      {group(F(1.5)), "01 80 00 00 00 00 00 00 01 02 bf f8 00 00 00 00 00 00"},
      {group(F(-0.5)), "01 7f ff ff ff ff ff ff ff 02 40 1f ff ff ff ff ff ff"},
      {group(F(kInf)), "01 ff ff ff ff ff ff ff ff 02 ff f0 00 00 00 00 00 00"},
      {group(F(-kInf)), "01 00 00 00 00 00 00 00 00 00 00 0f ff ff ff ff ff ff"},
      {group(F(kNaN)), "01 ff ff ff ff ff ff ff ff 03 ff f8 00 00 00 00 00 00"},
      {group(T("ABC"), Collation::NoCase), "02 61 62 63 00"},
      {group(T("abc"), Collation::NoCase), "02 61 62 63 00"},
      {group(Bl("x")), "03 78 00"},
      {group(Value::boolean(true)), "04 01"},
      {group(Value::timestamp(-1)), "05 7f ff ff ff ff ff ff ff"},
      {group(Value::null()), "00"},
      {index_key({T("A"), T("B"), T("C")}, {{true, Collation::NoCase}, {false, Collation::NoCase}}),
       "02 61 00 01 62 00 01 43 00"},
      {index_key({I(1), F(1.0)}, {}), "01 80 00 00 00 00 00 00 01 01 bf f0 00 00 00 00 00 00"},
      {typed_key({Value::null(), I(1)}), "00 00 01 01 80 00 00 00 00 00 00 01"},
      {typed_key({Value::timestamp(1), F(0.0)}), "06 01 80 00 00 00 00 00 00 01 02 01 80 00 00 00 00 00 00 00"},
      {key({T("a"), Value::null()}), "01 61 00 00"},
  };
  // Passing the expected text through hex and to_hex gives both sides the same spacing.
  for (const Case& c : cases) EXPECT_EQ(to_hex(c.got), to_hex(hex(c.expected)));
}

// A key is its components side by side: whole keys, appended after bytes
// already in the buffer, equal each value's own plain component in turn,
// whatever mix of fixed-width and escaped values they hold.
TEST(Keycode, KeysAreTheirComponentsInTurn) {
  // The explicit length is needed because the literal contains NUL bytes, one in front and two at
  // the end, each of which must be escaped.
  const std::string zeros("\0a\0\0", 4);
  const std::vector<std::vector<Value>> tuples = {
      {I(INT64_MIN)},
      {I(INT64_MAX)},
      {I(0)},
      {I(-1)},
      {I(1)},
      {I(-4096)},
      {I(INT64_MIN + 1), I(INT64_MAX - 1)},
      {I(-7), I(0), I(7)},
      {Value::timestamp(INT64_MIN), Value::timestamp(-1), Value::timestamp(INT64_MAX)},
      {F(-0.0), F(kNaN), F(-kInf), F(kInf), F(-2.5)},
      {Value::null(), I(3), Value::null()},
      {Value::boolean(true), Value::boolean(false), I(-9)},
      {T("src"), T("t"), Bl(std::string(32, '\x7f'))},
      {T("src"), T("t"), Bl(zeros + std::string(28, '\0'))},
      {T(""), Bl(""), I(INT64_MIN)},
      {T(zeros), I(-2), F(0.5), Bl(zeros), Value::timestamp(5)},
      {T(std::string(3000, 'k')), I(1)},
      {},
  };
  // Encoders append, so these bytes must survive in front of the key. The 00 looks like a NULL
  // component or a terminator and must not be taken for one.
  const Bytes prefix = {0xAA, 0x00};
  for (size_t t = 0; t < tuples.size(); ++t) {
    const std::vector<Value>& values = tuples[t];
    Bytes expected = prefix;
    // The expected key is built one value at a time, so the whole-key encoders are checked against
    // the single-value encoder.
    for (const Value& v : values) ASSERT_TRUE(keycode::encode_value(expected, v).ok());
    Bytes whole = prefix;
    ASSERT_TRUE(keycode::encode_key(whole, values).ok());
    EXPECT_EQ(to_hex(whole), to_hex(expected)) << "tuple " << t;
    // Spelled-out plain specs, shorter or longer than the tuple.
    for (const size_t n : {size_t{1}, values.size() + 2}) {
      // Default specs are plain parts with Binary. With n = 1 the remaining values have no spec,
      // and with size + 2 the extra specs must be ignored.
      const std::vector<keycode::KeyPartSpec> specs(n);
      Bytes specified = prefix;
      ASSERT_TRUE(keycode::encode_index_key(specified, values, specs).ok());
      EXPECT_EQ(to_hex(specified), to_hex(expected)) << "tuple " << t << " with " << n << " plain specs";
    }
    // A collated part anywhere changes only the texts it folds.
    std::vector<keycode::KeyPartSpec> folded(values.size());
    Bytes folded_expected = prefix;
    for (size_t i = 0; i < values.size(); ++i) {
      // Rtrim goes to the odd positions only, which leaves plain parts around each collated one.
      if (i % 2 == 1) folded[i].collation = Collation::Rtrim;
      ASSERT_TRUE(keycode::encode_collated_value(folded_expected, values[i], folded[i].collation).ok());
    }
    Bytes folded_key = prefix;
    ASSERT_TRUE(keycode::encode_index_key(folded_key, values, folded).ok());
    EXPECT_EQ(to_hex(folded_key), to_hex(folded_expected)) << "tuple " << t << " folded";
  }
}

TEST(Keycode, GroupKeyCollationsPerColumn) {
  Bytes a, b;
  // One collation for two columns: the first folds case, so "X" and "x" give the same key.
  std::vector<Collation> colls = {Collation::NoCase};
  ASSERT_TRUE(keycode::encode_group_key(a, std::vector<Value>{T("X"), T("Y")}, colls).ok());
  ASSERT_TRUE(keycode::encode_group_key(b, std::vector<Value>{T("x"), T("Y")}, colls).ok());
  EXPECT_EQ(a, b);
  Bytes c;
  ASSERT_TRUE(keycode::encode_group_key(c, std::vector<Value>{T("x"), T("y")}, colls).ok());
  EXPECT_NE(a, c);  // the second column folds by Binary
}

// A context list is a bound parameter: user input can route one anywhere,
// so every encoder reports it instead of aborting, and writes nothing.
TEST(Keycode, ContextListIsRefused) {
  const Value list = Value::list({I(1)});
  // The integer in front is encodable, so a row encoder that meets the list second must still
  // leave none of the integer's bytes behind.
  const std::vector<Value> row = {I(7), list};
  // A nonempty buffer shows that a refused call neither appends to it nor clears it.
  const Bytes before = {0xAA};
  std::vector<std::pair<const char*, Status>> results;
  Bytes out = before;
  // The buffer is checked after each call, because the next call appends to the same one; the
  // statuses are collected and examined together at the end.
  results.emplace_back("encode_value", keycode::encode_value(out, list));
  EXPECT_EQ(out, before);
  results.emplace_back("encode_collated_value", keycode::encode_collated_value(out, list, Collation::NoCase));
  EXPECT_EQ(out, before);
  results.emplace_back("encode_group_value", keycode::encode_group_value(out, list, Collation::Binary));
  EXPECT_EQ(out, before);
  results.emplace_back("encode_key", keycode::encode_key(out, row));
  EXPECT_EQ(out, before);
  results.emplace_back("encode_index_key", keycode::encode_index_key(out, row, {}));
  EXPECT_EQ(out, before);
  results.emplace_back("encode_group_key", keycode::encode_group_key(out, row, {}));
  EXPECT_EQ(out, before);
  results.emplace_back("encode_typed_key", keycode::encode_typed_key(out, row));
  EXPECT_EQ(out, before);
  for (auto& [what, st] : results) {
    ASSERT_FALSE(st.ok()) << what;
    EXPECT_EQ(st.error().kind(), ErrorKind::TypeMismatch) << what;
  }
}

// --- Property test: memcmp of keys agrees with the value orders. ---

class Gen {
 public:
  // The seed fixes the whole sequence. Draws use % instead of the standard distributions, whose
  // results differ between libraries, so a failing iteration can be repeated elsewhere.
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // A third of the draws come from the edges, a third from -1000 to 1000, and a third from all
  // 64-bit patterns. The edges around 2^53 are where doubles stop holding every integer.
  int64_t integer() {
    static const int64_t edges[] = {0,  1,  -1, INT64_MIN, INT64_MAX, INT64_MIN + 1, INT64_MAX - 1,
                                    (int64_t{1} << 53) - 1, int64_t{1} << 53, (int64_t{1} << 53) + 1,
                                    -(int64_t{1} << 53) - 1, 2, -2, 1000};
    switch (rng_() % 3) {
      case 0: return edges[rng_() % std::size(edges)];
      case 1: return static_cast<int64_t>(rng_() % 2001) - 1000;
      default: return static_cast<int64_t>(rng_());
    }
  }

  double real() {
    // 9223372036854774784 is the largest double below 2^63, and 9223372036854775808 is 2^63
    // itself, the first one too large for int64_t. The pair tests both sides of the class form's
    // integer range.
    static const double edges[] = {0.0,   -0.0,  kInf, -kInf, kNaN, -kNaN, 1.0, -1.0, 0.5, -0.5, 1.5, 2.0,
                                   9007199254740992.0, 9007199254740994.0, 9223372036854775808.0,
                                   -9223372036854775808.0, 1e19, -1e19, 9223372036854774784.0,
                                   -9223372036854777856.0, 4.9e-324, -4.9e-324, 1.7976931348623157e308};
    switch (rng_() % 5) {
      case 0:
      case 4: return edges[rng_() % std::size(edges)];
      // Gives quarters from -250 to 250, which are exact in binary and often have a fraction.
      case 1: return static_cast<double>(static_cast<int64_t>(rng_() % 2001) - 1000) / 4.0;
      // Whole-number floats, rounded where the integer needs more than 53 bits, exercise the class
      // form's integer sub-tag.
      case 2: return static_cast<double>(integer());
      default: {
        double d;
        // Any bit pattern can appear here, including subnormals, infinities and NaNs with unusual
        // payloads.
        uint64_t bits = rng_();
        std::memcpy(&d, &bits, 8);
        return d;
      }
    }
  }

  std::string text() {
    // Index 4 stands for a NUL byte.
    static const char* atoms[] = {"a", "A", "b", "B", "", " ", "\xC3\xA9", "\xC3\x89", "z", "\x01", "\x7f"};
    std::string s;
    // At most four atoms keep strings short, so equal pairs and pairs where one is a prefix of the
    // other turn up often.
    for (size_t n = rng_() % 5; n > 0; --n) {
      const size_t k = rng_() % std::size(atoms);
      if (k == 4) {
        s.push_back('\0');
      } else {
        s += atoms[k];
      }
    }
    return s;
  }

  std::string blob() {
    // A zero byte followed by 0xff looks exactly like the escape for an inner zero, so blobs
    // containing that pair test that the escaping stays unambiguous.
    static const char bytes[] = {'\0', '\x01', '\xff', 'a', ' '};
    std::string s;
    for (size_t n = rng_() % 5; n > 0; --n) s.push_back(bytes[rng_() % std::size(bytes)]);
    return s;
  }

  Value of_kind(ValueKind k) {
    switch (k) {
      case ValueKind::Null: return Value::null();
      case ValueKind::Int: return I(integer());
      case ValueKind::Float: return F(real());
      case ValueKind::Bool: return Value::boolean(rng_() & 1);
      case ValueKind::Text: return T(text());
      case ValueKind::Blob: return Bl(blob());
      case ValueKind::Timestamp: return Value::timestamp(integer());
      default: return Value::null();
    }
  }

  // Covers the kinds numbered 0 to 6; of_kind returns NULL for a kind it does not handle, so no
  // context list reaches the encoders.
  Value any() { return of_kind(static_cast<ValueKind>(rng_() % 7)); }
  Collation collation() { return static_cast<Collation>(rng_() % 3); }
  uint64_t next() { return rng_(); }

 private:
  // Every draw advances this one generator, so adding or removing a draw in a test changes all the
  // values that follow it.
  std::mt19937_64 rng_;
};

// The order a plain key must reproduce for two values of one column: NULL
// first, then the strict order (text under the collation).
Ordering column_order(const Value& a, const Value& b, Collation c) {
  // NULL has to be settled first, because Value::compare answers Unknown for it while a key must
  // have a definite place.
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null() ? E : (a.is_null() ? L : G);
  // Value::compare takes no collation, so text goes to collation_compare instead.
  if (a.is(ValueKind::Text)) return collation_compare(c, a.as_text(), b.as_text());
  Result<Ordering> r = Value::compare(a, b);
  EXPECT_TRUE(r.ok());
  // Equal is only a stand-by after the failure above has been recorded, since a failed Result must
  // not be dereferenced.
  return r.ok() ? *r : E;
}

// Int and Float share a rank so that 1 and 1.0 meet as equals. The ranks follow the leading class
// bytes pinned in ByteExamples, 00 for NULL up to 05 for timestamps.
int class_rank(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return 0;
    case ValueKind::Int:
    case ValueKind::Float: return 1;
    case ValueKind::Text: return 2;
    case ValueKind::Blob: return 3;
    case ValueKind::Bool: return 4;
    default: return 5;
  }
}

// The class order: rank, then the value order inside the rank.
Ordering class_order(const Value& a, const Value& b, Collation c) {
  const int ra = class_rank(a), rb = class_rank(b);
  if (ra != rb) return ra < rb ? L : G;
  // Equal ranks mean that both values are NULL here.
  if (a.is_null()) return E;
  return column_order(a, b, c);
}

// Both values come from one kind, as in a typed column. Plain keys do not order an integer against
// a float: 1 starts 01 80 while 1.0 starts 01 bf.
TEST(Keycode, PlainKeysSortAsColumnsCompare) {
  Gen gen(20261213);
  const ValueKind kinds[] = {ValueKind::Int, ValueKind::Float, ValueKind::Bool, ValueKind::Text, ValueKind::Blob,
                             ValueKind::Timestamp};
  for (int iter = 0; iter < 40000; ++iter) {
    const ValueKind k = kinds[gen.next() % std::size(kinds)];
    const Collation c = k == ValueKind::Text ? gen.collation() : Collation::Binary;
    // About one value in ten is NULL, so NULL meets both NULL and ordinary values.
    const Value a = gen.next() % 10 == 0 ? Value::null() : gen.of_kind(k);
    const Value b = gen.next() % 10 == 0 ? Value::null() : gen.of_kind(k);
    // A second component after each: the first must decide whenever it differs.
    const Value a2 = gen.of_kind(k), b2 = gen.of_kind(k);
    Bytes ka = plain(a, c), kb = plain(b, c);
    const Ordering expected = column_order(a, b, c);
    ASSERT_EQ(name(memcmp_order(ka, kb)), name(expected)) << a.debug_string() << " vs " << b.debug_string();
    Bytes la = ka, lb = kb;
    const Bytes ka2 = plain(a2, c), kb2 = plain(b2, c);
    // Joining must not let the second component leak into the first. For "a" against "a\0" the
    // first key goes on 00 and then a next component starting 00 or 01, while the second goes on
    // 00 ff, so the shorter text still sorts first.
    la.insert(la.end(), ka2.begin(), ka2.end());
    lb.insert(lb.end(), kb2.begin(), kb2.end());
    // The second pair counts only when the first is equal.
    const Ordering expected2 = expected != E ? expected : column_order(a2, b2, c);
    ASSERT_EQ(name(memcmp_order(la, lb)), name(expected2))
        << a.debug_string() << "," << a2.debug_string() << " vs " << b.debug_string() << "," << b2.debug_string();
  }
}

// Here the two values may be of any kinds, so the leading class byte must decide between classes
// and the numeric form must order integers against floats exactly.
TEST(Keycode, ClassKeysSortInTheClassOrder) {
  Gen gen(99);
  for (int iter = 0; iter < 40000; ++iter) {
    const Collation c = gen.collation();
    const Value a = gen.any(), b = gen.any();
    const Value a2 = gen.any(), b2 = gen.any();
    const Ordering expected = class_order(a, b, c);
    Bytes ka = group(a, c), kb = group(b, c);
    ASSERT_EQ(name(memcmp_order(ka, kb)), name(expected)) << a.debug_string() << " vs " << b.debug_string();
    // Both columns get the same collation, because class_order below is given c for each pair.
    std::vector<Collation> colls = {c, c};
    Bytes la, lb;
    ASSERT_TRUE(keycode::encode_group_key(la, std::vector<Value>{a, a2}, colls).ok());
    ASSERT_TRUE(keycode::encode_group_key(lb, std::vector<Value>{b, b2}, colls).ok());
    const Ordering expected2 = expected != E ? expected : class_order(a2, b2, c);
    ASSERT_EQ(name(memcmp_order(la, lb)), name(expected2));
  }
}

TEST(Keycode, TypedKeysKeepKindsApart) {
  Gen gen(5);
  for (int iter = 0; iter < 20000; ++iter) {
    const Value a = gen.any(), b = gen.any();
    Bytes ka, kb;
    ASSERT_TRUE(keycode::encode_typed_key(ka, std::vector<Value>{a}).ok());
    ASSERT_TRUE(keycode::encode_typed_key(kb, std::vector<Value>{b}).ok());
    Ordering expected;
    if (a.kind() != b.kind()) {
      // Between kinds the leading tag alone decides, so even an integer and a float do not compare
      // by value in this form.
      expected = a.tag() < b.tag() ? L : G;
    } else {
      expected = column_order(a, b, Collation::Binary);
    }
    ASSERT_EQ(name(memcmp_order(ka, kb)), name(expected)) << a.debug_string() << " vs " << b.debug_string();
  }
  // An integer and a timestamp with the same number have identical plain components; only the kind
  // tag in front separates them.
  Bytes one, stamp;
  ASSERT_TRUE(keycode::encode_typed_key(one, std::vector<Value>{I(1)}).ok());
  ASSERT_TRUE(keycode::encode_typed_key(stamp, std::vector<Value>{Value::timestamp(1)}).ok());
  EXPECT_NE(one, stamp);
}

ColumnType type_of(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Int: return ColumnType::Int64;
    case ValueKind::Float: return ColumnType::Float64;
    case ValueKind::Bool: return ColumnType::Bool;
    case ValueKind::Text: return ColumnType::Text;
    case ValueKind::Blob: return ColumnType::Blob;
    case ValueKind::Timestamp: return ColumnType::Timestamp;
    // This branch serves NULL, whose plain component is the single byte 00 and reads back the same
    // under whichever column type is named.
    default: return ColumnType::Int64;
  }
}

// What a key gives back: -0.0 as +0.0, every NaN as the one NaN, text as
// folded; in the class form an integral in-range float as Int.
Value normalised(const Value& v, Collation c, bool class_form) {
  if (v.is(ValueKind::Float)) {
    double x = v.as_float();
    // All NaNs are encoded alike, whatever their sign or payload, so one bit pattern is expected
    // back.
    if (std::isnan(x)) return F(std::bit_cast<double>(uint64_t{0x7FF8000000000000}));
    // The test is also true for -0.0, and the assignment then drops its sign.
    if (x == 0.0) x = 0.0;
    // The upper bound is exclusive because 2^63 does not fit in int64_t, while -2^63 does. The
    // range check has to come before the cast, which is undefined for values outside it; it also
    // keeps infinities as floats.
    if (class_form && x >= -9223372036854775808.0 && x < 9223372036854775808.0 && x == std::floor(x)) {
      return I(static_cast<int64_t>(x));
    }
    return F(x);
  }
  if (v.is(ValueKind::Text)) {
    std::string scratch;
    // The folded view may point into scratch, which ends with this block, so it is copied into a
    // string first.
    return T(std::string(collation_fold(c, v.as_text(), scratch)));
  }
  return v;
}

// Kinds are compared first, so an integer that should have come back as a float is noticed, and
// floats are compared bit by bit so that the sign of zero counts.
bool identical(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is(ValueKind::Float)) return same_bits(a.as_float(), b.as_float());
  return a == b;
}

TEST(Keycode, DecodingRoundTrips) {
  Gen gen(31337);
  for (int iter = 0; iter < 20000; ++iter) {
    const Collation c = gen.collation();
    std::vector<Value> row;
    std::vector<ColumnType> types;
    std::vector<keycode::KeyPartSpec> specs;
    for (size_t n = 1 + gen.next() % 4; n > 0; --n) {
      Value v = gen.any();
      const bool any = gen.next() % 3 == 0;
      // The column type and the spec must agree: Any goes with the class form, any other type with
      // the plain form. The decoder has only the types to tell it which layout to expect.
      types.push_back(any ? ColumnType::Any : type_of(v));
      specs.push_back({any, c});
      // The move comes last because type_of still reads v above.
      row.push_back(std::move(v));
    }
    Bytes key;
    ASSERT_TRUE(keycode::encode_index_key(key, row, specs).ok());
    Result<ValueList> back = keycode::decode_key(key, types);
    ASSERT_TRUE(back.ok()) << back.error().display();
    ASSERT_EQ(back->size(), row.size());
    for (size_t i = 0; i < row.size(); ++i) {
      const Value want = normalised(row[i], c, specs[i].any);
      EXPECT_TRUE(identical((*back)[i], want)) << row[i].debug_string() << " came back as " << (*back)[i].debug_string();
    }
  }
}

TEST(Keycode, DecodeRefusesDamage) {
  struct Case {
    const char* bytes;
    std::vector<ColumnType> types;
    const char* message;
  };
  // Plain and class columns report truncation with different messages. In "01 61 00 ff" the 00 ff
  // is an escaped zero and not an end, so the blob is unterminated. In "01 00 00" the blob is
  // already complete and empty after two bytes, which leaves one byte over; "00 00" is likewise a
  // NULL and a stray byte.
  const std::vector<Case> cases = {
      {"", {ColumnType::Int64}, "truncated key"},
      {"01 80 00 00 00 00 00 00", {ColumnType::Int64}, "truncated key"},
      {"01 80", {ColumnType::Float64}, "truncated key"},
      {"01 80", {ColumnType::Timestamp}, "truncated key"},
      {"02", {ColumnType::Int64}, "invalid key tag 2"},
      {"01", {ColumnType::Bool}, "truncated key"},
      {"01 02", {ColumnType::Bool}, "invalid bool in key"},
      {"01 ff fe 00", {ColumnType::Text}, "invalid utf-8 in key"},
      {"01 61 62", {ColumnType::Text}, "unterminated key bytes"},
      {"01 61 00 ff", {ColumnType::Blob}, "unterminated key bytes"},
      {"01 00 00", {ColumnType::Blob}, "trailing bytes in key"},
      {"00 00", {ColumnType::Int64}, "trailing bytes in key"},
      {"", {ColumnType::Any}, "truncated class key"},
      {"01 80 00 00 00 00 00 00 00", {ColumnType::Any}, "truncated class key"},
      {"01 80 00 00 00 00 00 00 00 04", {ColumnType::Any}, "invalid numeric sub-tag 4 in key"},
      {"01 80 00 00 00 00 00 00 00 02 bf f0", {ColumnType::Any}, "truncated class key"},
      {"06", {ColumnType::Any}, "invalid class key tag 6"},
      {"04", {ColumnType::Any}, "truncated class key"},
      {"04 07", {ColumnType::Any}, "invalid bool in key"},
      {"05 00 00", {ColumnType::Any}, "truncated class key"},
      {"02 c0 80 00", {ColumnType::Any}, "invalid utf-8 in key"},
      {"03 00 ff", {ColumnType::Any}, "unterminated key bytes"},
  };
  for (const Case& c : cases) {
    Bytes bytes = hex(c.bytes);
    Result<ValueList> r = keycode::decode_key(bytes, c.types);
    ASSERT_FALSE(r.ok()) << c.bytes;
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
    EXPECT_EQ(r.error().message(), c.message) << c.bytes;
  }
  // The sub-tag below the smallest integer and the NaN sub-tag decode as floats.
  for (const char* b : {"01 00 00 00 00 00 00 00 00 00 00 0f ff ff ff ff ff ff",
                        "01 ff ff ff ff ff ff ff ff 03 ff f8 00 00 00 00 00 00"}) {
    Bytes bytes = hex(b);
    size_t pos = 0;
    Result<Value> v = keycode::decode_group_value(bytes, pos);
    ASSERT_TRUE(v.ok()) << b;
    EXPECT_TRUE(v->is(ValueKind::Float));
    // Decoding one value must consume the sub-tag and the eight float bytes after it, not just the
    // integer part.
    EXPECT_EQ(pos, bytes.size());
  }
}

TEST(Keycode, TruncateAndFlipMutation) {
  Gen gen(4242);
  for (int iter = 0; iter < 1500; ++iter) {
    std::vector<Value> row;
    std::vector<ColumnType> types;
    std::vector<keycode::KeyPartSpec> specs;
    for (size_t n = 1 + gen.next() % 3; n > 0; --n) {
      Value v = gen.any();
      const bool any = gen.next() % 2 == 0;
      types.push_back(any ? ColumnType::Any : type_of(v));
      specs.push_back({any, Collation::Binary});
      row.push_back(std::move(v));
    }
    Bytes key;
    ASSERT_TRUE(keycode::encode_index_key(key, row, specs).ok());
    // The cut at 0 is included. Each row has at least one value and each value writes at least one
    // byte, so the empty key is refused and part.back() below is reached only for a nonempty part.
    for (size_t cut = 0; cut < key.size(); ++cut) {
      Bytes part(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(cut));
      Result<ValueList> r = keycode::decode_key(part, types);
      // A cut key reads back only where it splits an escaped 00 FF pair, so
      // that the 00 reads as a terminator; everywhere else it is refused.
      if (r.ok()) {
        // For example, a blob of one zero byte is 01 00 ff 00; cut to 01 00 it reads as an empty
        // blob, and the next byte of the full key is the ff.
        EXPECT_EQ(part.back(), 0x00);
        EXPECT_EQ(key[cut], 0xFF);
      } else {
        EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
      }
    }
    for (int flip = 0; flip < 10; ++flip) {
      Bytes bad = key;
      // Flips one random bit. The result may still be a valid key for other values, so success is
      // accepted and only the kind of a failure is checked.
      bad[gen.next() % bad.size()] ^= static_cast<uint8_t>(1u << (gen.next() % 8));
      Result<ValueList> r = keycode::decode_key(bad, types);
      if (!r.ok()) {
        EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
      }
    }
  }
}

}  // namespace
}  // namespace orvane
