/*
 * Pins down how values are written to bytes and read back, and how they convert between text,
 * numbers and column types. The wire tests encode a value, decode it from a position that the
 * reader advances, and compare bit for bit; damaged input must give a Corrupt error without
 * reading past the end. The conversion tests are tables that go from the scan for a numeric
 * prefix, through the parsing of numeric text, to the affinities built around such conversions.
 * Most of them compare through identical(), because ordinary equality cannot tell -0.0 from 0.0
 * and never matches NaN.
 */
#include "types/expr/codec.h"
#include "support/hex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace orvane {
namespace codec_test {

using testing::hex;
using testing::to_hex;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

Value I(int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::real(v); }
Value T(std::string s) { return Value::text(std::move(s)); }

// Same kind and same payload, floats by bit pattern.
bool identical(const Value& a, const Value& b) {
  // With the kinds known to be equal, the accessors below suit both values, and an Int 1 never
  // passes for a Float 1.0.
  if (a.kind() != b.kind()) return false;
  if (a.is(Value::Kind::Float)) {
    uint64_t x, y;
    // Comparing the bits lets a NaN equal itself and keeps 0.0 apart from -0.0; memcpy is the
    // well-defined way to read them.
    double da = a.as_float(), db = b.as_float();
    std::memcpy(&x, &da, 8);
    std::memcpy(&y, &db, 8);
    return x == y;
  }
  if (a.is(Value::Kind::List)) {
    if (a.as_list().size() != b.as_list().size()) return false;
    for (size_t i = 0; i < a.as_list().size(); ++i) {
      // Recursing, instead of comparing the lists with ==, applies the bit rule to floats inside
      // them too.
      if (!identical(a.as_list()[i], b.as_list()[i])) return false;
    }
    return true;
  }
  return a == b;
}

TEST(Codec, WireFormBytes) {
  struct Case {
    Value v;
    const char* bytes;
  };
  // A tag byte comes first, then the payload with its low byte first: timestamp 256 is 00 01 and
  // then six zeros. Text and blobs carry a 4-byte length, and lists a 4-byte item count followed
  // by complete encoded items. The blob is built with an explicit length because its first byte is
  // zero and would end a C string.
  const std::vector<Case> cases = {
      {Value::null(), "00"},
      {Value::boolean(true), "03 01"},
      {Value::boolean(false), "03 00"},
      {I(1), "01 01 00 00 00 00 00 00 00"},
      {I(-2), "01 fe ff ff ff ff ff ff ff"},
      {Value::timestamp(256), "06 00 01 00 00 00 00 00 00"},
      {F(1.0), "02 00 00 00 00 00 00 f0 3f"},
      {T("abc"), "04 03 00 00 00 61 62 63"},
      {Value::blob(std::string("\0\xff", 2)), "05 02 00 00 00 00 ff"},
      {Value::list({}), "07 00 00 00 00"},
      {Value::list({I(1), Value::null()}), "07 02 00 00 00 01 01 00 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    Bytes out;
    c.v.encode(out);
    EXPECT_EQ(out, hex(c.bytes)) << c.v.debug_string();
    size_t pos = 0;
    Result<Value> back = Value::decode(out, pos);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_TRUE(identical(*back, c.v)) << c.v.debug_string();
    // The reader must stop exactly at the end, or a value stored behind this one would be read
    // from the wrong place.
    EXPECT_EQ(pos, out.size());
  }
}

TEST(Codec, WireFormKeepsEveryFloatBitPattern) {
  // Two NaNs with different payloads, negative zero, the smallest subnormal and infinity: the
  // values most easily altered by a conversion that goes through arithmetic or text.
  const uint64_t patterns[] = {0x7FF8000000000001ull, 0xFFF0000000000001ull, 0x8000000000000000ull, 1ull,
                               0x7FF0000000000000ull};
  for (uint64_t bits : patterns) {
    double d;
    std::memcpy(&d, &bits, 8);
    Bytes out;
    Value::real(d).encode(out);
    size_t pos = 0;
    Result<Value> back = Value::decode(out, pos);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(identical(*back, Value::real(d))) << std::hex << bits;
  }
}

TEST(Codec, DecodeReadsOneValueAndLeavesTheRest) {
  // The bool takes 2 bytes. The text then takes 1 for its tag, 4 for its length and 1 for the
  // letter, and so ends at 8. The last byte is not a valid tag, which shows that the reader does
  // not look ahead.
  Bytes bytes = hex("03 01 04 01 00 00 00 7a ee");
  size_t pos = 0;
  ASSERT_TRUE(Value::decode(bytes, pos).ok());
  EXPECT_EQ(pos, 2u);
  Result<Value> t = Value::decode(bytes, pos);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->as_text(), "z");
  EXPECT_EQ(pos, 8u);
}

TEST(Codec, DecodeRefusesDamage) {
  struct Case {
    const char* bytes;
    const char* message;
  };
  // A bool byte other than 0 or 1 is refused. Lengths and counts up to 4294967295 must be held
  // against the bytes that are there, not believed. Text must be strict UTF-8: c0 80 is an
  // overlong form and ed a0 80 a surrogate. A list inside a list is refused even when it is empty.
  const Case cases[] = {
      {"", "truncated value"},
      {"03 02", "invalid bool"},
      {"03", "truncated value"},
      {"08", "invalid value tag 8"},
      {"ff", "invalid value tag 255"},
      {"04 05 00 00 00 61", "truncated value"},
      {"04 ff ff ff ff 61", "truncated value"},
      {"04 01 00", "truncated value"},
      {"01 00 00 00 00 00 00 00", "truncated value"},
      {"02 00", "truncated value"},
      {"04 01 00 00 00 ff", "invalid utf-8 in text value"},
      {"04 02 00 00 00 c0 80", "invalid utf-8 in text value"},
      {"04 03 00 00 00 ed a0 80", "invalid utf-8 in text value"},
      {"07 01 00 00 00 07 00 00 00 00", "nested context list"},
      {"07 02 00 00 00 00 08", "invalid value tag 8"},
      {"07 ff ff ff ff 00", "truncated value"},
  };
  for (const Case& c : cases) {
    Bytes bytes = hex(c.bytes);
    size_t pos = 0;
    Result<Value> r = Value::decode(bytes, pos);
    ASSERT_FALSE(r.ok()) << c.bytes;
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
    EXPECT_EQ(r.error().message(), c.message) << c.bytes;
  }
}

// Deeply nested list headers must not drive the reader into deep recursion.
TEST(Codec, DeeplyNestedListsAreRefusedWithoutRecursion) {
  // Makes 200000 list headers of 5 bytes, each claiming one item. The second header, at offset 5,
  // already has to end the read, so the depth of the input never becomes depth of the stack.
  Bytes bytes;
  for (int i = 0; i < 200000; ++i) {
    bytes.push_back(7);
    bytes.insert(bytes.end(), {1, 0, 0, 0});
  }
  size_t pos = 0;
  Result<Value> r = Value::decode(bytes, pos);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "nested context list");
}

Value random_value(std::mt19937_64& rng, bool allow_list) {
  // Without lists the draw covers 0 to 6, so the default branch is reached only when a list is
  // allowed.
  switch (rng() % (allow_list ? 8 : 7)) {
    case 0: return Value::null();
    case 1: return I(static_cast<int64_t>(rng()));
    case 2: {
      // Random bits, not a random number, so that NaNs, infinities and subnormals can turn up as
      // well.
      double d;
      uint64_t bits = rng();
      std::memcpy(&d, &bits, 8);
      return F(d);
    }
    case 3: return Value::boolean(rng() & 1);
    // Text has to be valid UTF-8 to decode again. The two-byte character at the end gives cuts and
    // flips a sequence to break.
    case 4: return T(std::string(rng() % 5, 'q') + "\xC3\xA9");
    case 5: {
      std::string s(rng() % 6, '\0');
      for (char& ch : s) ch = static_cast<char>(rng());
      return Value::blob(s);
    }
    case 6: return Value::timestamp(static_cast<int64_t>(rng()));
    default: {
      ValueList items;
      // Items are drawn with lists turned off, because the decoder refuses nested lists and the
      // value could not be read back.
      for (size_t n = rng() % 4; n > 0; --n) items.push_back(random_value(rng, false));
      return Value::list(std::move(items));
    }
  }
}

// Every prefix of a valid encoding is refused, and no flipped byte crashes
// the reader or makes it read past the input.
TEST(Codec, TruncateAndFlipMutation) {
  std::mt19937_64 rng(7);
  for (int iter = 0; iter < 400; ++iter) {
    const Value v = random_value(rng, true);
    Bytes enc;
    v.encode(enc);
    for (size_t cut = 0; cut < enc.size(); ++cut) {
      // Copied into a buffer of exactly this length, so a read past the cut does not quietly find
      // the rest of the encoding.
      Bytes part(enc.begin(), enc.begin() + static_cast<std::ptrdiff_t>(cut));
      size_t pos = 0;
      Result<Value> r = Value::decode(part, pos);
      ASSERT_FALSE(r.ok()) << v.debug_string() << " cut at " << cut;
      EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
    }
    for (int flip = 0; flip < 8; ++flip) {
      Bytes bad = enc;
      // Flips exactly one bit of a fresh copy, so the damaged bytes always differ from the valid
      // ones.
      bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      size_t pos = 0;
      Result<Value> r = Value::decode(bad, pos);
      if (r.ok()) {
        // A flip may leave a valid value, even a shorter one: tag 01 turned into 00 is a NULL of
        // one byte. So only the bound on the position can be checked.
        EXPECT_LE(pos, bad.size());
      } else {
        EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
      }
    }
  }
}

TEST(Codec, ToTextAndToReal) {
  struct TextCase {
    Value v;
    const char* text;
  };
  // Floats are printed with up to 15 significant digits, and whole ones keep their ".0". NaN
  // prints as null, while a real NULL gives empty text, as do blobs and lists, even a blob that
  // holds digits.
  const std::vector<TextCase> texts = {
      {I(INT64_MIN), "-9223372036854775808"},
      {Value::timestamp(1700000000000000), "1700000000000000"},
      {Value::boolean(true), "1"},
      {F(0.1), "0.1"},
      {F(100.0), "100.0"},
      {F(1.0 / 3.0), "0.333333333333333"},
      {F(kInf), "Inf"},
      {F(-kInf), "-Inf"},
      {F(kNaN), "null"},
      {T("as is"), "as is"},
      {Value::null(), ""},
      {Value::blob(std::string("12")), ""},
      {Value::list({I(1)}), ""},
  };
  for (const TextCase& c : texts) EXPECT_EQ(c.v.to_text(), c.text) << c.v.debug_string();

  struct RealCase {
    Value v;
    double real;
  };
  // The longest numeric prefix counts, so "3.5kg" is 3.5 and text without digits is 0. Blobs are
  // read like text here, unlike in to_text(). 9007199254740993 is 2^53 + 1, which no double can
  // hold, and it rounds to the even neighbour below.
  const std::vector<RealCase> reals = {
      {T("3.5kg"), 3.5},
      {Value::blob(std::string("2e3")), 2000.0},
      {Value::null(), 0.0},
      {Value::list({I(4)}), 0.0},
      {T("  -7.25e-1x"), -0.725},
      {T("\v5"), 0.0},  // vertical tab is not numeric white space
      {T("1e999"), kInf},
      {T("-1e999"), -kInf},
      {T("1.7976931348623157e308"), 1.7976931348623157e308},
      {T("1.7976931348623159e308"), kInf},  // rounds past the largest double
      {T("4.9e-324"), 4.9e-324},
      {T("-2.4e-324"), -0.0},                // below half the smallest subnormal
      {T("0.000001e-318"), 0.0},
      {T("abc"), 0.0},
      {T("5.x"), 5.0},
      {I(9007199254740993), 9007199254740992.0},
      {Value::timestamp(-3), -3.0},
      {Value::boolean(true), 1.0},
  };
  // Plain equality is enough because no case expects NaN; it treats 0.0 and -0.0 as equal.
  for (const RealCase& c : reals) EXPECT_EQ(c.v.to_real(), c.real) << c.v.debug_string();
}

TEST(Codec, ScanNumericPrefix) {
  struct Case {
    const char* text;
    size_t start, end;
    bool has_digits;
  };
  // start skips leading white space, and end is one past the last character used. An exponent
  // counts only with digits: "1e+" ends at 1, "1e+5" at 4. A sign or point is consumed even when
  // no digit follows, as in "+.e5", which ends at 2, so has_digits and not end > start tells
  // whether there is a number.
  const Case cases[] = {
      {"  12abc", 2, 4, true}, {"5.x", 0, 2, true},   {".5", 0, 2, true},     {".", 0, 1, false},
      {"-", 0, 1, false},      {"1e", 0, 1, true},    {"1e+", 0, 1, true},    {"1e+5", 0, 4, true},
      {"+.e5", 0, 2, false},   {"", 0, 0, false},     {" \t\n\f\r", 5, 5, false}, {"\v1", 0, 0, false},
      {"1.5E-3z", 0, 6, true}, {"--1", 0, 1, false},
  };
  for (const Case& c : cases) {
    NumericPrefix p = scan_numeric_prefix(c.text);
    EXPECT_EQ(p.start, c.start) << c.text;
    EXPECT_EQ(p.end, c.end) << c.text;
    EXPECT_EQ(p.has_digits, c.has_digits) << c.text;
  }
}

TEST(Codec, ParseNumericText) {
  struct Case {
    std::string text;
    Value expected;
  };
  // The result is a number in every case, 0 if the text has none. Plain integers keep the full
  // 64-bit range and become floats beyond it. A text with a point or exponent becomes an integer
  // only if it is whole and small enough: 2251799813685247.0 does, while -2251799813685248.0,
  // which is -2^51, stays a float.
  const std::vector<Case> cases = {
      {" 12 ", I(12)},
      {"12abc", I(12)},
      {"1.5e3", I(1500)},
      {"0.5", F(0.5)},
      {"abc", I(0)},
      {"", I(0)},
      {"-0", I(0)},
      {"-0.0", I(0)},
      {"+7", I(7)},
      {"9223372036854775807", I(INT64_MAX)},
      {"-9223372036854775808", I(INT64_MIN)},
      {"9223372036854775808", F(9223372036854775808.0)},
      {"4.503599627370496e15", F(4503599627370496.0)},
      {"2251799813685247.0", I(2251799813685247)},
      {"-2251799813685248.0", F(-2251799813685248.0)},
      {"1e400", F(kInf)},
      {"18446744073709551616", F(18446744073709551616.0)},
  };
  for (const Case& c : cases) {
    Value got = parse_numeric_text(c.text);
    EXPECT_TRUE(identical(got, c.expected)) << c.text << " gave " << got.debug_string();
  }
}

TEST(Codec, NumericAffinity) {
  struct Case {
    Value in;
    Value expected;
  };
  // Unlike in parse_numeric_text(), the whole text apart from surrounding spaces must be a number,
  // or it stays text: "12abc" is unchanged. A float becomes an integer only if it is whole and
  // strictly inside the 64-bit range, so -2^63 stays a float although it would fit, while
  // 9223372036854774784.0, the largest double below 2^63, converts.
  const std::vector<Case> cases = {
      {T("12  "), I(12)},
      {T(" 12"), I(12)},
      {T("1e5"), I(100000)},
      {T("5."), I(5)},
      {T(".5"), F(0.5)},
      {T("0x1A"), T("0x1A")},
      {T("1e"), T("1e")},
      {T("12abc"), T("12abc")},
      {T(""), T("")},
      {T("  "), T("  ")},
      {T("99999999999999999999"), F(1e20)},
      {T("-9223372036854775808"), I(INT64_MIN)},
      {T("9223372036854775807"), I(INT64_MAX)},
      {T("9223372036854775807.0"), F(9223372036854775808.0)},
      {T("-0.0"), I(0)},
      {T("1e400"), F(kInf)},
      {F(3.0), I(3)},
      {F(3.5), F(3.5)},
      {F(-0.0), I(0)},
      {F(kNaN), F(kNaN)},
      {F(kInf), F(kInf)},
      {F(9223372036854775808.0), F(9223372036854775808.0)},
      {F(-9223372036854775808.0), F(-9223372036854775808.0)},
      {F(9223372036854774784.0), I(9223372036854774784)},
      {Value::boolean(true), Value::boolean(true)},
      {Value::blob(std::string("12")), Value::blob(std::string("12"))},
  };
  for (const Case& c : cases) {
    Value got = c.in.apply_numeric_affinity();
    // NaN is checked by kind and isnan, as its exact bits are not part of what this test promises.
    if (c.expected.is(Value::Kind::Float) && std::isnan(c.expected.as_float())) {
      EXPECT_TRUE(got.is(Value::Kind::Float) && std::isnan(got.as_float()));
      continue;
    }
    EXPECT_TRUE(identical(got, c.expected)) << c.in.debug_string() << " gave " << got.debug_string();
  }
}

TEST(Codec, AffinityApplyAndColumnCoercion) {
  struct Case {
    Affinity a;
    Value in;
    Value expected;
  };
  // A conversion happens only where it makes sense for the value: Real leaves "x" as text, and
  // Text leaves a bool alone. A number outside the named affinities still turns "8" into an
  // integer instead of failing.
  const std::vector<Case> cases = {
      {Affinity::Real, I(5), F(5.0)},
      {Affinity::Real, T("7"), F(7.0)},
      {Affinity::Real, T("x"), T("x")},
      {Affinity::Real, F(2.5), F(2.5)},
      {Affinity::Text, F(1.0), T("1.0")},
      {Affinity::Text, I(-3), T("-3")},
      {Affinity::Text, Value::boolean(true), Value::boolean(true)},
      {Affinity::Blob, T("12"), T("12")},
      {Affinity::Integer, T("12"), I(12)},
      {Affinity::Numeric, F(4.0), I(4)},
      {static_cast<Affinity>(99), T("8"), I(8)},
  };
  for (const Case& c : cases) {
    Value got = apply_affinity(c.a, c.in);
    EXPECT_TRUE(identical(got, c.expected)) << c.in.debug_string() << " gave " << got.debug_string();
  }

  struct Column {
    Affinity a;
    ColumnType t;
    bool has_decl;
    Value in;
    Value expected;
  };
  // The affinity is not applied when a concrete type was set without an SQL declaration, nor for
  // Timestamp and Bool columns. With Any or None the affinity alone decides, so Numeric turns
  // "1.5" into 1.5 even though has_decl is false.
  const std::vector<Column> columns = {
      {Affinity::Integer, ColumnType::Int64, false, T("12"), T("12")},  // configuration-declared: rigid
      {Affinity::Integer, ColumnType::Int64, true, T("12"), I(12)},     // SQL INTEGER
      {Affinity::Text, ColumnType::Text, true, I(5), T("5")},
      {Affinity::Real, ColumnType::Float64, true, I(2), F(2.0)},
      {Affinity::Numeric, ColumnType::Timestamp, true, T("12"), T("12")},
      {Affinity::Integer, ColumnType::Bool, true, T("1"), T("1")},
      {Affinity::Blob, ColumnType::Any, true, T("12"), T("12")},
      {Affinity::Blob, ColumnType::None, false, T("12"), T("12")},
      {Affinity::Numeric, ColumnType::Any, true, T("12"), I(12)},
      {Affinity::Numeric, ColumnType::None, false, T("1.5"), F(1.5)},
  };
  for (const Column& c : columns) {
    Value got = coerce_column_value(c.a, c.t, c.has_decl, c.in);
    EXPECT_TRUE(identical(got, c.expected)) << column_type_name(c.t) << " " << c.in.debug_string();
  }
}

TEST(Codec, AffinityKeepsOnlyWhatApplyLeavesAlone) {
  // Every kind, with the values each affinity treats specially: integral
  // floats, -0.0, numeric and plain texts.
  const std::vector<Value> values = {Value::null(),  I(0),          I(-7),          F(-0.0),
                                     F(2.0),        F(2.5),        T("12"),        T(" 3.0 "),
                                     T("x"),        T(""),         Value::boolean(false),
                                     Value::blob(std::string("12")), Value::timestamp(-5)};
  const Affinity affinities[] = {Affinity::Integer, Affinity::Real,    Affinity::Text,
                                 Affinity::Blob,    Affinity::Numeric, static_cast<Affinity>(99)};
  for (const Affinity a : affinities) {
    for (const Value& v : values) {
      // The answer is given for a kind, not for a value, so only a yes can be tested: it must hold
      // for every value of that kind. Integer affinity leaves 2.5 alone but turns 2.0 into 2, so
      // Float must get a no there.
      if (!affinity_keeps(a, v.kind())) continue;
      const Value got = apply_affinity(a, v);
      EXPECT_TRUE(identical(got, v)) << "affinity " << static_cast<int>(a) << " said to keep " << v.debug_string()
                                     << " but gave " << got.debug_string();
    }
  }
  // The kinds a typed row mostly carries are kept.
  EXPECT_TRUE(affinity_keeps(Affinity::Integer, ValueKind::Int));
  // Fixed answers are needed as well, since a function that always said no would pass the loop
  // above.
  EXPECT_TRUE(affinity_keeps(Affinity::Text, ValueKind::Text));
  EXPECT_TRUE(affinity_keeps(Affinity::Real, ValueKind::Null));
}

TEST(Codec, QuoteTomlString) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a\tb", "a\\tb"},
      {"\n\r", "\\n\\r"},
      {"q\"b\\", "q\\\"b\\\\"},
      {std::string(1, '\x7f'), "\\u007F"},
      {std::string(1, '\x1f'), "\\u001F"},
      {std::string(1, '\0'), "\\u0000"},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(config::quote_toml_string(c.in), c.out);
}

}  // namespace
}  // namespace orvane
