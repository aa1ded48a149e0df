/*
 * Pins down how a row of values becomes stored bytes and back, and checks that the different ways
 * of writing and reading it agree. Small builder functions make values and expected bytes; the
 * tests run cases through row::encode and compare the result with hand-written bytes or with
 * another encoder. Reads go through decode, decode_column and decode_views, which must give the
 * same value or the same error for a column. The later tests cover in-place rewriting, the length
 * limit, rows whose last bytes are streamed after a prefix, and damaged rows.
 */
#include "core/row/row.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace orvane {
namespace {

using CT = ColumnType;

Value I(int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::real(v); }
Value B(bool v) { return Value::boolean(v); }
Value T(std::string v) { return Value::text(std::move(v)); }
// X takes a view, so text from a C string literal ends at its first NUL byte; a blob holding one
// must be passed as a std::string with an explicit length, as RoundTrips does.
Value X(std::string_view v) { return Value::blob(v); }
Value N() { return Value::null(); }
Value TS(int64_t v) { return Value::timestamp(v); }

// Joins the parts in the order given, so an expected row can be spelled as bitmap, slots and tail.
// A brace such as {0x00} is a single byte with that value, not a count of bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes zeros(size_t n) { return Bytes(n, 0); }
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string err_of(const EngineError& e) { return e.display(); }

// The stored form of a row, byte for byte, and that it reads back.
TEST(RowEncoding, ByteExamples) {
  struct Case {
    const char* name;
    // An `any` slot is nine bytes, a tag and an eight-byte payload: in these cases tag 1 is an
    // int64, 2 a float64, 3 a bool, 4 a text, 5 a blob and 6 a timestamp. A NULL keeps tag 0, and
    // a one-byte bool is padded with seven zeros.
    std::vector<CT> types;
    ValueList values;
    // Full expected row: NULL bitmap first, then one fixed-size slot per column, then the bytes of
    // texts and blobs back to back in column order.
    Bytes bytes;
  };
  // The bitmap has one bit per column, lowest bit first, and a set bit means NULL: nine NULLs give
  // 0xFF 0x01. An int64, float64 or timestamp slot takes eight little-endian bytes, a bool one
  // byte, a text or blob a four-byte offset and a four-byte length. Offsets count from the first
  // byte after the slots, so after "ab" the text "cde" has offset 2 and length 3. A NULL's slot
  // stays in place, filled with zeros.
  const std::vector<Case> cases = {
      {"no columns", {}, {}, {}},
      {"nine null int64", std::vector<CT>(9, CT::Int64), ValueList(9), cat({{0xFF, 0x01}, zeros(72)})},
      {"bool true", {CT::Bool}, {B(true)}, {0x00, 0x01}},
      {"bool false", {CT::Bool}, {B(false)}, {0x00, 0x00}},
      {"empty text is not null", {CT::Text}, {T("")}, cat({{0x00}, zeros(8)})},
      {"two texts in column order", {CT::Text, CT::Text}, {T("ab"), T("cde")},
       cat({{0x00}, {0, 0, 0, 0, 2, 0, 0, 0}, {2, 0, 0, 0, 3, 0, 0, 0}, str("abcde")})},
      {"null text leaves no gap", {CT::Text, CT::Text, CT::Blob}, {T("ab"), N(), X("xyz")},
       cat({{0x02}, {0, 0, 0, 0, 2, 0, 0, 0}, zeros(8), {2, 0, 0, 0, 3, 0, 0, 0}, str("abxyz")})},
      {"any bool true", {CT::Any}, {B(true)}, cat({{0x00, 0x03, 0x01}, zeros(7)})},
      {"any null", {CT::Any}, {N()}, cat({{0x01}, zeros(9)})},
      {"any int and text", {CT::Any, CT::Any}, {I(-2), T("hi")},
       cat({{0x00, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
            {0x04, 0, 0, 0, 0, 2, 0, 0, 0},
            str("hi")})},
      {"any float, timestamp, blob", {CT::Any, CT::Any, CT::Any}, {F(1.0), TS(258), X("z")},
       cat({{0x00, 0x02, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F},
            {0x06, 0x02, 0x01, 0, 0, 0, 0, 0, 0},
            {0x05, 0, 0, 0, 0, 1, 0, 0, 0},
            str("z")})},
      {"fixed types little-endian", {CT::Int64, CT::Float64, CT::Timestamp}, {I(0x0102), F(-2.0), TS(-1)},
       cat({{0x00}, {0x02, 0x01, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0xC0}, Bytes(8, 0xFF)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = row::encode(c.values, c.types);
    ASSERT_TRUE(enc.ok()) << err_of(enc.error());
    EXPECT_EQ(*enc, c.bytes);
    EXPECT_EQ(row::encoded_len(c.values, c.types), c.bytes.size());

    auto parts = row::encode_parts(c.values, c.types);
    ASSERT_TRUE(parts.ok());
    // encode_parts leaves the texts and blobs out of `head`; the head followed by the pieces in
    // order must give the same bytes as encode.
    Bytes joined = parts->head;
    for (std::string_view p : parts->pieces) joined.insert(joined.end(), p.begin(), p.end());
    EXPECT_EQ(joined, c.bytes);

    auto dec = row::decode(c.bytes, c.types);
    ASSERT_TRUE(dec.ok()) << err_of(dec.error());
    EXPECT_EQ(*dec, c.values);
    for (size_t i = 0; i < c.types.size(); ++i) {
      auto one = row::decode_column(c.bytes, c.types, i);
      ASSERT_TRUE(one.ok()) << err_of(one.error());
      EXPECT_EQ(*one, c.values[i]) << "column " << i;
      EXPECT_EQ(one->kind(), c.values[i].kind());
    }
  }
}

TEST(RowEncoding, PiecesBorrowTheValues) {
  const std::vector<CT> types = {CT::Int64, CT::Blob, CT::Text};
  const ValueList values = {I(1), X(std::string(3000, 'b')), T("tail")};
  auto parts = row::encode_parts(values, types);
  ASSERT_TRUE(parts.ok());
  // One bitmap byte and three eight-byte slots; the 3000 blob bytes and the four of "tail" are not
  // in the head.
  EXPECT_EQ(parts->head.size(), 1u + 24u);
  ASSERT_EQ(parts->pieces.size(), 2u);
  // Comparing addresses rather than contents is what proves there was no copy. It also means
  // `values` has to outlive `parts`, because the pieces point into it.
  EXPECT_EQ(parts->pieces[0].data(), values[1].bytes_view().data());
  EXPECT_EQ(parts->pieces[1].data(), values[2].bytes_view().data());
}

// Every kind in every slot shape, NULLs at byte boundaries of the bitmap,
// and values whose bytes look like markers.
TEST(RowEncoding, RoundTrips) {
  std::vector<CT> types;
  ValueList values;
  // `kinds` and `samples` are matched by index, so samples[k] fits a column of kinds[k]; the `any`
  // column accepts whichever sample it is handed.
  const CT kinds[] = {CT::Int64, CT::Float64, CT::Bool, CT::Text, CT::Blob, CT::Timestamp, CT::Any};
  const ValueList samples = {I(INT64_MIN), F(-0.0), B(true), T("h\xC3\xA9llo"), X(std::string("\0\xFF", 2)),
                             TS(INT64_MAX), T("")};
  for (int round = 0; round < 3; ++round) {
    for (size_t k = 0; k < 7; ++k) {
      types.push_back(kinds[k]);
      // types.size() already counts the new column, so NULL falls on columns 7 and 15, the last
      // bit of the first two bitmap bytes. Round 1 adds columns 9, 11 and 13. The 21 columns need
      // three bitmap bytes.
      bool null_here = (types.size() % 8 == 0) || (round == 1 && k % 2 == 0);
      if (null_here) {
        values.push_back(N());
      } else if (kinds[k] == CT::Any) {
        // The `any` column gets a different sample by round: index 6 in round 0, the empty text,
        // and index 8 % 7 = 1 in round 2, which is -0.0. In round 1 it is NULL.
        values.push_back(samples[(k + round) % samples.size()]);
      } else {
        values.push_back(samples[k]);
      }
    }
  }
  auto enc = row::encode(values, types);
  ASSERT_TRUE(enc.ok()) << err_of(enc.error());
  EXPECT_EQ(enc->size(), row::encoded_len(values, types));
  auto dec = row::decode(*enc, types);
  ASSERT_TRUE(dec.ok()) << err_of(dec.error());
  ASSERT_EQ(dec->size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ((*dec)[i].kind(), values[i].kind()) << i;
    EXPECT_EQ((*dec)[i], values[i]) << i;
  }
  // Float bits survive exactly, NaN included.
  auto nan = row::encode(ValueList{F(std::numeric_limits<double>::quiet_NaN())}, std::vector<CT>{CT::Float64});
  ASSERT_TRUE(nan.ok());
  auto back = row::decode_column(*nan, std::vector<CT>{CT::Float64}, 0);
  ASSERT_TRUE(back.ok());
  // isnan is used because NaN does not compare equal to itself.
  EXPECT_TRUE(std::isnan(back->as_float()));
}

TEST(RowEncoding, DecodeWithMask) {
  const std::vector<CT> types = {CT::Int64, CT::Text, CT::Bool, CT::Text, CT::Int64};
  const ValueList values = {I(1), T("x"), B(true), T("y"), I(5)};
  auto enc = row::encode(values, types);
  ASSERT_TRUE(enc.ok());
  struct Case {
    std::vector<bool> mask;
    // What decode returns: as many values as the shorter of the mask and the column list, with
    // NULL in each place the mask leaves out. A mask of three gives three values; a mask of seven
    // over five columns gives five.
    ValueList expected;
  };
  const std::vector<Case> cases = {
      {{true, false, true}, {I(1), N(), B(true)}},
      {{false, false, false, false, false, false, false}, ValueList(5)},
      {{false, true, false, true, true}, {N(), T("x"), N(), T("y"), I(5)}},
      {{}, {}},
  };
  const row::RowLayout layout = row::row_layout(types);
  for (const Case& c : cases) {
    auto dec = row::decode(*enc, types, c.mask);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(*dec, c.expected);
    // The borrowed decoder reads just the flagged columns, in any order.
    std::vector<uint16_t> cols;
    // Walks the mask from its end, so {true, false, true} asks for columns 2 and 0 in that order.
    // Testing i before the decrement keeps the unsigned index from wrapping at zero, also for an
    // empty mask.
    for (size_t i = c.mask.size(); i-- > 0;) {
      if (c.mask[i] && i < types.size()) cols.push_back(static_cast<uint16_t>(i));
    }
    std::vector<row::ColumnView> views(cols.size());
    ASSERT_TRUE(row::decode_views(*enc, layout, cols, views.data()).ok());
    for (size_t j = 0; j < cols.size(); ++j) EXPECT_EQ(views[j].to_value(), c.expected[cols[j]]) << cols[j];
  }
  // Unwanted columns are not read: damage confined to them goes unnoticed.
  Bytes bad = *enc;
  // One bitmap byte, the int64 slot and the text slot come first, which puts the bool at byte 17;
  // 7 is neither of the two bool bytes, 0 and 1.
  bad[1 + 8 + 8] = 7;  // the bool slot
  EXPECT_FALSE(row::decode(bad, types).ok());
  EXPECT_TRUE(row::decode(bad, types, {true, true, false, true, true}).ok());
}

TEST(RowEncoding, BorrowedNumbersReadAsDecodeReadsThem) {
  // Numbers among NULLs, texts and other types, asked for in several
  // orders: each view holds what decode gives for its column.
  const std::vector<CT> types = {CT::Float64, CT::Int64, CT::Text, CT::Int64, CT::Any,
                                 CT::Float64, CT::Bool,  CT::Int64, CT::Int64};
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    ValueList values;
  };
  const std::vector<Case> cases = {
      {"plain numbers", {F(-0.0), I(7), T("t"), I(-1), I(3), F(2.5), B(true), I(0), I(9)}},
      {"NULL numbers", {N(), N(), T(""), N(), N(), N(), N(), N(), I(1)}},
      {"limits and NaN",
       {F(kNan), I(std::numeric_limits<int64_t>::min()), N(), I(std::numeric_limits<int64_t>::max()), F(1.0),
        F(-std::numeric_limits<double>::infinity()), B(false), N(), I(-5)}},
      {"NULL in the second bitmap byte", {F(1.5), I(2), T("x"), I(4), T("y"), F(6.5), B(true), I(8), N()}},
  };
  // Each list is a request order: the whole row both ways, integers only, a text before the number
  // ahead of it, mixed columns out of order, and column 8 alone.
  const std::vector<std::vector<uint16_t>> orders = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1, 0}, {1, 3, 7}, {2, 1}, {4, 0, 8, 5}, {8}};
  const row::RowLayout layout = row::row_layout(types);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = row::encode(c.values, types);
    ASSERT_TRUE(enc.ok());
    auto whole = row::decode(*enc, types);
    ASSERT_TRUE(whole.ok());
    for (const std::vector<uint16_t>& cols : orders) {
      std::vector<row::ColumnView> views(cols.size());
      ASSERT_TRUE(row::decode_views(*enc, layout, cols, views.data()).ok());
      for (size_t j = 0; j < cols.size(); ++j) {
        const Value got = views[j].to_value();
        const Value& want = (*whole)[cols[j]];
        ASSERT_EQ(got.kind(), want.kind()) << "column " << cols[j];
        // Floats are compared by bits, since NaN differs from itself under == and -0.0 equals 0.0,
        // so a lost sign would pass.
        if (want.is(ValueKind::Float)) {
          EXPECT_EQ(std::bit_cast<uint64_t>(got.as_float()), std::bit_cast<uint64_t>(want.as_float()))
              << "column " << cols[j];
        } else {
          EXPECT_EQ(got, want) << "column " << cols[j];
        }
      }
    }
  }
  // A number's slot cut short after a column read whole fails as decode does.
  auto enc = row::encode(cases[0].values, types);
  ASSERT_TRUE(enc.ok());
  const uint16_t last_two[2] = {0, 8};
  // The cut falls inside the eight-byte slot of column 8, the last one. Column 0 is still whole,
  // so only the second of the two requested columns is affected.
  Bytes cut(enc->begin(), enc->begin() + static_cast<std::ptrdiff_t>(layout.slots[8] + 4));
  std::vector<row::ColumnView> views(2);
  auto borrowed = row::decode_views(cut, layout, last_two, views.data());
  ASSERT_FALSE(borrowed.ok());
  EXPECT_EQ(borrowed.error().display(), "database corrupt: truncated row");
}

TEST(RowEncoding, DecodeErrors) {
  struct Case {
    const char* name;
    std::vector<CT> types;
    Bytes bytes;
    std::string message;  // display text
  };
  const std::string kTrunc = "database corrupt: truncated row";
  // Truncation covers more than a short bitmap or slot: an offset and length that point past the
  // tail count too. With two tail bytes, length 3 at offset 0 fails, and so does length 2 at
  // offset 1. In the largest case both are 4294967295, a sum that does not fit in 32 bits.
  const std::vector<Case> cases = {
      {"missing bitmap", {CT::Int64}, {}, kTrunc},
      {"missing second bitmap byte", std::vector<CT>(9, CT::Bool), {0x00, 0, 0, 0, 0, 0, 0, 0, 0}, kTrunc},
      {"int slot cut short", {CT::Int64}, {0x00, 1, 2, 3, 4, 5, 6, 7}, kTrunc},
      {"bool slot missing", {CT::Int64, CT::Bool}, cat({{0x00}, zeros(8)}), kTrunc},
      {"text slot cut short", {CT::Text}, {0x00, 0, 0, 0, 0, 1, 0, 0}, kTrunc},
      {"text range past the end", {CT::Text}, cat({{0x00}, {0, 0, 0, 0, 3, 0, 0, 0}, str("ab")}), kTrunc},
      {"text offset past the end", {CT::Text}, cat({{0x00}, {1, 0, 0, 0, 2, 0, 0, 0}, str("ab")}), kTrunc},
      {"largest offset and length", {CT::Blob}, cat({{0x00}, Bytes(8, 0xFF), str("ab")}), kTrunc},
      {"any tag missing", {CT::Int64, CT::Any}, cat({{0x00}, zeros(8)}), kTrunc},
      {"any payload cut short", {CT::Any}, {0x00, 0x01, 0, 0, 0}, kTrunc},
      {"any tag 0 not null", {CT::Any}, cat({{0x00}, zeros(9)}),
       "database corrupt: invalid `any` value tag 0x0 in row"},
      {"any tag 7", {CT::Any}, cat({{0x00, 0x07}, zeros(8)}), "database corrupt: invalid `any` value tag 0x7 in row"},
      {"any tag 0xab", {CT::Any}, cat({{0x00, 0xAB}, zeros(8)}),
       "database corrupt: invalid `any` value tag 0xab in row"},
      {"bool byte 2", {CT::Bool}, {0x00, 0x02}, "database corrupt: invalid bool in row"},
      {"any bool byte 2", {CT::Any}, cat({{0x00, 0x03, 0x02}, zeros(7)}), "database corrupt: invalid bool in row"},
      {"text not utf-8", {CT::Text}, cat({{0x00}, {0, 0, 0, 0, 2, 0, 0, 0}, {0xC3, 0x28}}),
       "database corrupt: invalid utf-8 in row"},
      {"any text not utf-8", {CT::Any}, cat({{0x00, 0x04}, {0, 0, 0, 0, 1, 0, 0, 0}, {0xFF}}),
       "database corrupt: invalid utf-8 in row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dec = row::decode(c.bytes, c.types);
    ASSERT_FALSE(dec.ok());
    EXPECT_EQ(dec.error().display(), c.message);
    // The failing column alone fails the same way.
    // The borrowed decoder of one column agrees with decode_column, value
    // or error.
    const row::RowLayout layout = row::row_layout(c.types);
    // A row can fail as a whole while some columns still read, so per-column failures are gathered
    // and at least one is required after the loop.
    bool some_column_fails = false;
    for (size_t i = 0; i < c.types.size(); ++i) {
      auto one = row::decode_column(c.bytes, c.types, i);
      const uint16_t col[1] = {static_cast<uint16_t>(i)};
      row::ColumnView view;
      auto borrowed = row::decode_views(c.bytes, layout, col, &view);
      ASSERT_EQ(borrowed.ok(), one.ok()) << "column " << i;
      if (!one.ok()) {
        some_column_fails = true;
        EXPECT_EQ(one.error().display(), c.message);
        EXPECT_EQ(borrowed.error().display(), c.message);
      } else {
        EXPECT_EQ(view.to_value(), *one);
      }
    }
    EXPECT_TRUE(some_column_fails);
  }
}

TEST(RowEncoding, BlobBytesSkipUtf8AndNullsSkipSlots) {
  // A blob holds any bytes; a NULL column's slot is never read.
  const std::vector<CT> types = {CT::Blob, CT::Bool, CT::Any};
  // 0x06 sets the bits of columns 1 and 2. Their slots hold 0x09, no valid bool, and nine bytes of
  // 0xEE, no valid tag, so reading either would fail. The blob's two bytes, 0xC3 0x28, are not
  // UTF-8.
  Bytes bytes = cat({{0x06}, {0, 0, 0, 0, 2, 0, 0, 0}, {0x09}, Bytes(9, 0xEE), {0xC3, 0x28}});
  auto dec = row::decode(bytes, types);
  ASSERT_TRUE(dec.ok()) << err_of(dec.error());
  EXPECT_EQ(*dec, (ValueList{X("\xC3\x28"), N(), N()}));
}

TEST(RowEncoding, DecodeColumnOutOfRange) {
  const std::vector<CT> types = {CT::Int64, CT::Int64, CT::Int64};
  // 25 bytes is exactly one bitmap byte and three int64 slots, so the row is well formed and only
  // the column number is wrong.
  auto r = row::decode_column(Bytes(25, 0), types, 3);
  ASSERT_FALSE(r.ok());
  // A bad column number is the caller's mistake and is reported as Internal; Corrupt is kept for
  // damage in the stored bytes.
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(r.error().message(), "column 3 out of range");
  // A type list holding no storable type is a caller bug, not damage.
  auto none = row::decode(cat({{0x00}, zeros(8)}), std::vector<CT>{CT::None});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), ErrorKind::Internal);
}

TEST(RowEncoding, EncodeErrors) {
  struct Case {
    const char* name;
    std::vector<CT> types;
    ValueList values;
    ErrorKind kind;
    std::string message;
  };
  // A mismatch in kind is TypeMismatch and names column, column type and value kind; a wrong
  // number of values is Internal. No value is converted: even a timestamp for an int64 column,
  // both eight bytes wide, is refused.
  const std::vector<Case> cases = {
      {"context list", {CT::Int64}, {Value::list({I(1)})}, ErrorKind::TypeMismatch,
       "a context list cannot be stored in a column"},
      {"context list in any", {CT::Text, CT::Any}, {T("a"), Value::list({})}, ErrorKind::TypeMismatch,
       "a context list cannot be stored in a column"},
      // An int64 written into a one-byte bool slot would run past the head.
      {"int in bool slot", {CT::Int64, CT::Bool}, {I(1), I(2)}, ErrorKind::TypeMismatch,
       "row column 1 is bool, value is int64"},
      {"text in int slot", {CT::Int64}, {T("1")}, ErrorKind::TypeMismatch, "row column 0 is int64, value is text"},
      {"timestamp in int slot", {CT::Int64}, {TS(1)}, ErrorKind::TypeMismatch,
       "row column 0 is int64, value is timestamp"},
      {"blob in text slot", {CT::Text}, {X("a")}, ErrorKind::TypeMismatch, "row column 0 is text, value is blob"},
      {"value for a column of no type", {CT::None}, {I(1)}, ErrorKind::TypeMismatch,
       "row column 0 is of type code 0, value is int64"},
      {"one value short", {CT::Int64, CT::Int64}, {I(1)}, ErrorKind::Internal, "row has 1 values for 2 columns"},
      {"one value too many", {CT::Int64}, {I(1), I(2)}, ErrorKind::Internal, "row has 2 values for 1 columns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = row::encode(c.values, c.types);
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.error().kind(), c.kind);
    EXPECT_EQ(whole.error().message(), c.message);
    auto parts = row::encode_parts(c.values, c.types);
    ASSERT_FALSE(parts.ok());
    EXPECT_EQ(parts.error().kind(), c.kind);
    EXPECT_EQ(parts.error().message(), c.message);
  }
  // The streamed form refuses what the other encoders refuse.
  auto streamed = row::encode_streaming(ValueList{X(""), Value::list({})}, std::vector<CT>{CT::Blob, CT::Any}, 0, 1);
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error().message(), "a context list cannot be stored in a column");
}

// The bounded encoder writes exactly what encode() writes when the row fits,
// leaves the buffer alone when it does not, and refuses what encode()
// refuses (a row it would not encode whole is not checked further here).
TEST(RowEncoding, EncodeAtMostAgreesWithEncode) {
  struct Case {
    const char* name;
    std::vector<CT> types;
    ValueList values;
  };
  const std::vector<Case> cases = {
      {"fixed columns", {CT::Int64, CT::Float64, CT::Bool, CT::Timestamp}, {I(-1), F(0.5), B(true), TS(9)}},
      {"texts and blobs", {CT::Int64, CT::Text, CT::Blob, CT::Text}, {I(1), T("hello"), X(std::string(3, '\0')), T("")}},
      {"nulls", {CT::Int64, CT::Text, CT::Any}, {N(), N(), N()}},
      {"any column", {CT::Any, CT::Any}, {T("abc"), I(4)}},
      {"no columns", {}, {}},
      {"context list", {CT::Int64, CT::Text}, {I(1), Value::list({})}},
      {"wrong kind", {CT::Int64, CT::Text}, {T("1"), T("x")}},
      {"one value short", {CT::Int64, CT::Text}, {I(1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = row::encode(c.values, c.types);
    const uint64_t len = whole.ok() ? whole->size() : row::encoded_len(c.values, c.types);
    // These limits sit at zero, just under, at, just over and far beyond the row's length. With no
    // columns the length is 0, so len - 1 is guarded or it would wrap to the largest value.
    for (const uint64_t limit : {uint64_t{0}, len > 0 ? len - 1 : 0, len, len + 1, UINT64_MAX}) {
      SCOPED_TRACE(limit);
      // Old contents show both outcomes: replaced, not appended to, when the row fits, and still
      // 7, 7, 7 when it does not.
      Bytes out = {7, 7, 7};
      const auto got = row::encode_into_at_most(c.values, c.types, limit, out);
      // A bad value is reported only if the limit would have let the row through; below that the
      // answer is simply false. A wrong count of values is an error at any limit.
      if (!whole.ok() && (limit >= len || c.values.size() != c.types.size())) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().display(), whole.error().display());
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_EQ(*got, limit >= len);
      EXPECT_EQ(out, *got ? *whole : Bytes({7, 7, 7}));
    }
  }
}

// A fixed-width column rewritten in place leaves the bytes the encoder
// gives the changed row; anything else is declined with the row untouched.
TEST(RowEncoding, OverwriteFixedAgreesWithEncode) {
  struct Case {
    const char* name;
    std::vector<CT> types;
    ValueList before;
    size_t column;
    Value value;
    bool taken;
  };
  // Ten columns, so the NULL bits of columns 8 and 9 lie in the second bitmap byte.
  const std::vector<CT> mixed = {CT::Text, CT::Int64, CT::Float64, CT::Bool, CT::Timestamp, CT::Blob,
                                 CT::Int64, CT::Int64, CT::Int64, CT::Float64};
  const ValueList full = {T("ab"), I(5), F(1.5), B(false), TS(7), X("xyz"), I(1), I(2), I(3), F(-2)};
  // Only int64, float64, bool and timestamp columns are taken. A text column is declined even for
  // the value it already holds, and an `any` column although its slot has a fixed size.
  const std::vector<Case> cases = {
      {"int", mixed, full, 1, I(-1), true},
      {"int to NULL", mixed, full, 1, N(), true},
      {"float", mixed, full, 2, F(-0.0), true},
      {"float from NULL", mixed, {T("ab"), I(5), N(), B(false), TS(7), X("xyz"), I(1), I(2), I(3), N()}, 2,
       F(3.25), true},
      {"bool", mixed, full, 3, B(true), true},
      {"bool to NULL", mixed, full, 3, N(), true},
      {"timestamp", mixed, full, 4, TS(-99), true},
      {"column past the first bitmap byte", mixed, full, 9, N(), true},
      {"column past the first bitmap byte from NULL", mixed,
       {T("ab"), I(5), F(1.5), B(false), TS(7), X("xyz"), I(1), I(2), I(3), N()}, 9, F(8), true},
      {"text column", mixed, full, 0, T("ab"), false},
      {"blob column", mixed, full, 5, X("xyz"), false},
      {"any column", {CT::Int64, CT::Any}, {I(1), I(2)}, 1, I(3), false},
      {"wrong kind", mixed, full, 1, F(1), false},
      {"text into an int", mixed, full, 1, T("1"), false},
      {"no such column", mixed, full, 10, I(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = row::encode(c.before, c.types);
    ASSERT_TRUE(before.ok()) << before.error().display();
    Bytes got = *before;
    const auto column = static_cast<uint16_t>(c.column);
    EXPECT_EQ(row::overwrite_fixed(got, row::row_layout(c.types), std::span(&column, 1), std::span(&c.value, 1)),
              c.taken);
    if (!c.taken) {
      EXPECT_EQ(got, *before);
      continue;
    }
    ValueList after = c.before;
    after[c.column] = c.value;
    const auto want = row::encode(after, c.types);
    ASSERT_TRUE(want.ok()) << want.error().display();
    // Comparing every byte checks the NULL bit and the slot together: writing NULL must set the
    // bit and zero the slot, and writing over a NULL must clear the bit.
    EXPECT_EQ(got, *want);
  }
  // A row shorter than its head is declined.
  Bytes short_row = *row::encode(full, mixed);
  // Two bitmap bytes and three of the first slot are left, so a write to column 1 would land
  // beyond the row.
  short_row.resize(5);
  const Bytes kept = short_row;
  const uint16_t one = 1;
  const Value nine = I(9);
  EXPECT_FALSE(row::overwrite_fixed(short_row, row::row_layout(mixed), std::span(&one, 1), std::span(&nine, 1)));
  EXPECT_EQ(short_row, kept);
}

// Several columns at once are all written or, when one is refused, none.
TEST(RowEncoding, OverwriteFixedTakesAllOrNone) {
  struct Case {
    const char* name;
    std::vector<uint16_t> columns;
    ValueList values;
    bool taken;
  };
  const std::vector<CT> mixed = {CT::Text, CT::Int64, CT::Float64, CT::Bool, CT::Timestamp, CT::Int64};
  const ValueList before = {T("ab"), I(5), F(1.5), B(false), TS(7), I(1)};
  // Each refused case begins with a change that could be made, column 1 to 8, and the obstacle
  // comes after it. Checking and writing in one pass would leave that first change behind.
  const std::vector<Case> cases = {
      {"three columns", {1, 2, 5}, {I(-1), N(), I(40)}, true},
      {"out of column order", {5, 3, 1}, {N(), B(true), I(2)}, true},
      {"a column twice takes its last value", {1, 2, 1}, {I(8), F(2), I(9)}, true},
      {"nothing to write", {}, {}, true},
      {"the last value does not fit", {1, 2}, {I(8), I(2)}, false},
      {"the last column is text", {1, 0}, {I(8), T("cd")}, false},
      {"the last column is out of the row", {1, 6}, {I(8), I(2)}, false},
      {"more values than columns", {1}, {I(8), I(2)}, false},
  };
  const Bytes encoded = *row::encode(before, mixed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes got = encoded;
    EXPECT_EQ(row::overwrite_fixed(got, row::row_layout(mixed), c.columns, c.values), c.taken);
    if (!c.taken) {
      EXPECT_EQ(got, encoded);
      continue;
    }
    ValueList after = before;
    // Applied in list order, so with columns {1, 2, 1} the 8 is overwritten by 9, which is the
    // result the row must show.
    for (size_t j = 0; j < c.columns.size(); ++j) after[c.columns[j]] = c.values[j];
    const auto want = row::encode(after, mixed);
    ASSERT_TRUE(want.ok()) << want.error().display();
    EXPECT_EQ(got, *want);
  }
}

TEST(RowEncoding, LengthBounds) {
  struct Case {
    uint64_t len;
    bool ok;
  };
  // A slot keeps a length in four bytes, so 4294967295 is the largest that fits and 4294967296 the
  // first to be refused.
  const std::vector<Case> cases = {{0, true}, {4294967295ull, true}, {4294967296ull, false}, {~0ull, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    auto one = row::check_value_len(c.len);
    EXPECT_EQ(one.ok(), c.ok);
    if (!one.ok()) {
      EXPECT_EQ(one.error().display(), "unsupported: value larger than 4 GiB");
    }
    // The tail as a whole has the same limit as one value, because offsets into it are four bytes
    // too.
    auto total = row::check_var_total(c.len);
    EXPECT_EQ(total.ok(), c.ok);
    if (!total.ok()) {
      EXPECT_EQ(total.error().kind(), ErrorKind::Unsupported);
    }
    // The streamed length is held to the same bound, and it is never
    // allocated, so the real path can be driven at the limit.
    auto s = row::encode_streaming(ValueList{I(1), X("")}, std::vector<CT>{CT::Int64, CT::Blob}, 1, c.len);
    EXPECT_EQ(s.ok(), c.ok);
    if (s.ok()) {
      EXPECT_EQ(s->total_len, s->prefix.size() + c.len);
    } else {
      EXPECT_EQ(s.error().display(), "unsupported: value larger than 4 GiB");
    }
  }
}

TEST(RowEncoding, Streaming) {
  const std::vector<CT> types = {CT::Text, CT::Blob, CT::Int64, CT::Text};
  // A text value after the streamed column cannot precede the streamed bytes.
  auto refused = row::encode_streaming(ValueList{T("ab"), X(""), I(3), T("later")}, types, 1, 10);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "unsupported: the streamed column must be the last variable-length column in the row");

  // The same row with NULL there: the streamed range follows "ab".
  ValueList values = {T("ab"), X(""), I(3), N()};
  // X("") in column 1 is a placeholder: it tells the kind, while the length, 5, is passed
  // separately.
  auto s = row::encode_streaming(values, types, 1, 5);
  ASSERT_TRUE(s.ok()) << err_of(s.error());
  // The prefix is 35 bytes, one of bitmap, four eight-byte slots and "ab", so the finished row has
  // 40.
  EXPECT_EQ(s->total_len, s->prefix.size() + 5);
  Bytes finished = s->prefix;
  for (char ch : std::string("hello")) finished.push_back(static_cast<uint8_t>(ch));
  auto dec = row::decode(finished, types);
  ASSERT_TRUE(dec.ok()) << err_of(dec.error());
  EXPECT_EQ(*dec, (ValueList{T("ab"), X("hello"), I(3), N()}));
  // The slot of column 1 holds offset 2 (the length of "ab") and length 5.
  const size_t slot1 = 1 + 8;
  EXPECT_EQ(Bytes(finished.begin() + slot1, finished.begin() + slot1 + 8), (Bytes{2, 0, 0, 0, 5, 0, 0, 0}));

  // Streaming into an `any` column skips its tag byte.
  const std::vector<CT> any_types = {CT::Any, CT::Text};
  // T("") as the placeholder makes the stored value a text; the prefix has to carry that tag
  // because the caller appends only raw bytes.
  auto a = row::encode_streaming(ValueList{T(""), N()}, any_types, 0, 3);
  ASSERT_TRUE(a.ok());
  Bytes af = a->prefix;
  af.insert(af.end(), {'x', 'y', 'z'});
  auto adec = row::decode(af, any_types);
  ASSERT_TRUE(adec.ok()) << err_of(adec.error());
  EXPECT_EQ(*adec, (ValueList{T("xyz"), N()}));

  // Cut short, the finished row does not read back.
  EXPECT_FALSE(row::decode(Bytes(finished.begin(), finished.end() - 1), types).ok());

  struct Bad {
    ValueList values;
    uint16_t column;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {{T("ab"), N(), I(3), N()}, 1, "streamed column 1 holds no text or blob placeholder"},
      {{T("ab"), X(""), I(3), N()}, 2, "streamed column 2 holds no text or blob placeholder"},
      {{T("ab"), X(""), I(3), N()}, 4, "column 4 out of range"},
  };
  for (const Bad& b : bad) {
    auto r = row::encode_streaming(b.values, types, b.column, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(r.error().message(), b.message);
  }
}

// Truncated or flipped stored rows give an error or values, never a crash,
// and decode and decode_column always agree.
TEST(RowEncoding, MutatedRowsNeverCrash) {
  struct Fixture {
    std::vector<CT> types;
    ValueList values;
  };
  const std::vector<Fixture> fixtures = {
      {{CT::Int64, CT::Text, CT::Bool, CT::Any, CT::Blob, CT::Any, CT::Text},
       {I(7), T("h\xC3\xA9"), B(false), F(2.5), N(), X("zz"), T("end")}},
      {std::vector<CT>(10, CT::Any),
       {I(1), N(), T("a"), B(true), TS(5), X("b"), F(0.5), N(), T("\xE2\x82\xAC"), T("last")}},
  };
  const uint8_t flips[] = {0x01, 0x80, 0xFF, 0x07};
  for (const Fixture& f : fixtures) {
    auto enc = row::encode(f.values, f.types);
    ASSERT_TRUE(enc.ok());
    const Bytes& good = *enc;
    // must_fail is set for truncated rows. A flipped row may still be valid, for instance with one
    // letter of a text changed, so there the check is only that the decoders agree and that errors
    // are Corrupt.
    auto check = [&](const Bytes& bytes, bool must_fail) {
      auto all = row::decode(bytes, f.types);
      if (must_fail) {
        EXPECT_FALSE(all.ok());
      }
      if (!all.ok()) {
        EXPECT_EQ(all.error().kind(), ErrorKind::Corrupt) << all.error().display();
      }
      // If the whole row decodes, every column must. The reverse does not hold, as an error in one
      // column leaves others readable, so a column that succeeds after a failed whole is accepted.
      for (size_t i = 0; i < f.types.size(); ++i) {
        auto one = row::decode_column(bytes, f.types, i);
        if (all.ok()) {
          ASSERT_TRUE(one.ok());
          EXPECT_EQ(one->kind(), (*all)[i].kind());
        } else if (!one.ok()) {
          EXPECT_EQ(one.error().kind(), ErrorKind::Corrupt);
        }
      }
    };
    // The last value's bytes end the row, so every cut reaches a range.
    for (size_t len = 0; len < good.size(); ++len) check(Bytes(good.begin(), good.begin() + len), true);
    for (size_t pos = 0; pos < good.size(); ++pos) {
      for (uint8_t x : flips) {
        Bytes bad = good;
        bad[pos] ^= x;
        check(bad, false);
      }
    }
  }
}

}  // namespace
}  // namespace orvane
