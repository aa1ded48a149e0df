// Column segments: the decoder's checks and values, predicate extraction,
// and every segment fold of the aggregate executor against the row fold of
// a write transaction (which never reads segments) over the same rows.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/exec/colseg.h"
#include "exec/engine_fixture.h"
#include "fold_fixture.h"
#include "support/colseg_writer.h"

namespace orvane::exec_test {
namespace {

using colseg::ColumnSegment;
using colseg::SegmentPredicate;
using orvane::testing::encode_segment;
using orvane::testing::SegmentImage;

constexpr uint8_t kInt = 1, kFloat = 2, kText = 4, kBlob = 5, kTs = 6;

// ---------------------------------------------------------------------------
// Decoder

// "unusable", the error's message, or the values as SQL literals.
std::string decoded(const std::string& bytes, uint64_t stamp, uint8_t tag) {
  // Three outcomes have to stay apart: an error means corrupt bytes, an ok result without a
  // segment means a version, stamp, type or encoding that does not fit, and a decoded segment can
  // still fail later while its values are read.
  auto seg = ColumnSegment::decode(bytes, stamp, tag);
  if (!seg.ok()) return seg.error().message();
  if (!*seg) return "unusable";
  std::string out;
  Status st = (*seg)->for_each_value([&](const Value& v) -> Status {
    out += (out.empty() ? "" : " ") + v.to_sql_literal();
    return ok_status();
  });
  if (!st.ok()) return st.error().message();
  return out;
}

// Three int64 values 5, -2, 9 in plain encoding, stamp 7.
SegmentImage plain_ints() {
  // Encoding 2 stores a value as 8 bytes, so the body is 24 bytes, without a NULL bitmap. Many
  // decoder cases start from this image and damage one part of it, so the stamp 7 here must equal
  // the one they decode with.
  const ValueList v{I(5), I(-2), I(9)};
  return encode_segment(7, ColumnType::Int64, 2, v);
}

TEST(ColumnSegmentDecode, HeaderAndBodyChecks) {
  struct Case {
    const char* what;
    std::function<std::string()> bytes;
    std::string want;
    // Last and with a default, so int64 cases can leave it out. Text cases must pass kText, or the
    // type mismatch would hide the check they aim at.
    uint8_t tag = kInt;
  };
  // Returns a function that builds a new image per call, so one case's damage cannot reach the
  // next. `f` is captured by value because the returned function outlives this call.
  auto with = [](std::function<void(SegmentImage&)> f) {
    return [f] {
      SegmentImage s = plain_ints();
      f(s);
      return s.bytes();
    };
  };
  auto cut = [](size_t n) { return [n] { return plain_ints().bytes().substr(0, n); }; };
  // The cuts walk through the header: 41 bytes end inside min and max, while 42 leave nothing for
  // the bitmap. Broken structure is an error, but another version, stamp, type or an encoding that
  // does not apply is "unusable", which is not corruption.
  const std::vector<Case> cases = {
      {"well formed", with([](SegmentImage&) {}), "5 -2 9"},
      {"three bytes", cut(3), "column segment: truncated"},
      {"bad magic", with([](SegmentImage& s) { s.magic = "ZCOM"; }), "column segment: bad magic"},
      {"no version", cut(5), "column segment: truncated"},
      {"version 2", with([](SegmentImage& s) { s.version = 2; }), "unusable"},
      {"no stamp", cut(13), "column segment: truncated"},
      {"stale stamp", with([](SegmentImage& s) { s.stamp = 6; }), "unusable"},
      {"no counts", cut(20), "column segment: truncated"},
      {"too many rows",
       with([](SegmentImage& s) {
         // 65537 is one more than 2^16. Three values stay below the row count, so the row limit
         // alone can object.
         s.rows = 65537;
         s.values = 3;
       }),
       "column segment: impossible row counts"},
      {"more values than rows", with([](SegmentImage& s) { s.values = 4; }), "column segment: impossible row counts"},
      {"other type tag", with([](SegmentImage& s) { s.tag = kTs; }), "unusable"},
      {"bit width 65", with([](SegmentImage& s) { s.width = 65; }), "column segment: bad bit width"},
      {"has_nulls 2", with([](SegmentImage& s) { s.has_nulls = 2; }), "column segment: bad has_nulls"},
      {"41 bytes: no room for min and max", cut(41), "column segment: truncated"},
      {"null-free flag disagrees",
       with([](SegmentImage& s) {
         // Two values in three rows mean one NULL, which contradicts has_nulls 0. The body shrinks
         // to two words so that its length fits and cannot be the reason for the failure.
         s.values = 2;
         s.body.resize(16);
       }),
       "column segment: null-free flag disagrees"},
      {"bitmap cut short",
       [] {
         SegmentImage s = plain_ints();
         s.has_nulls = 1;
         return s.bytes().substr(0, 42);
       },
       "column segment: truncated"},
      {"plain words short", with([](SegmentImage& s) { s.body.resize(20); }), "column segment: truncated"},
      {"trailing bytes", with([](SegmentImage& s) { s.body += "x"; }), "column segment: trailing bytes"},
      {"encoding 4 on int64", with([](SegmentImage& s) { s.encoding = 4; }), "unusable"},
      {"encoding 9", with([](SegmentImage& s) { s.encoding = 9; }), "unusable"},
      {"encoding 1 on text",
       [] {
         const ValueList v{T("a")};
         SegmentImage s = encode_segment(7, ColumnType::Text, 4, v);
         s.encoding = 1;
         return s.bytes();
       },
       "unusable", kText},
      {"empty numeric dict",
       with([](SegmentImage& s) {
         s.encoding = 3;
         s.body = std::string(4, '\0');
       }),
       "column segment: empty dict"},
      {"empty text dict",
       [] {
         const ValueList v{T("a")};
         SegmentImage s = encode_segment(7, ColumnType::Text, 3, v);
         s.body = std::string(4, '\0');
         return s.bytes();
       },
       "column segment: empty dict", kText},
      {"text length past the end",
       [] {
         const ValueList v{T("abc")};
         SegmentImage s = encode_segment(7, ColumnType::Text, 4, v);
         // The length prefix still says 3 while two bytes of text are left.
         s.body.resize(s.body.size() - 1);
         return s.bytes();
       },
       "column segment: truncated", kText},
      {"too many exceptions",
       with([](SegmentImage& s) {
         // Encoding 5 is an 8-byte constant, a 4-byte exception count, then pairs of index and
         // value. Four exceptions cannot fit three values.
         s.encoding = 5;
         s.body = std::string(8, '\0');
         append_le32(s.body, 4);
       }),
       "column segment: too many exceptions"},
      {"exception index past the values",
       with([](SegmentImage& s) {
         s.encoding = 5;
         s.body = std::string(8, '\0');
         append_le32(s.body, 1);
         // With three values the indexes run from 0 to 2, so 3 is the first one out of range.
         append_le32(s.body, 3);
         append_le64(s.body, 1);
       }),
       "column segment: bad exception index"},
      {"exception indexes not increasing",
       with([](SegmentImage& s) {
         s.encoding = 5;
         s.body = std::string(8, '\0');
         append_le32(s.body, 2);
         for (uint32_t idx : {1u, 1u}) {
           append_le32(s.body, idx);
           append_le64(s.body, 1);
         }
       }),
       "column segment: bad exception index"},
      // Iteration failures.
      {"dict code past the dictionary",
       with([](SegmentImage& s) {
         s.encoding = 3;
         // Two-bit codes can hold 0 to 3, but the dictionary has just the entries 0 and 1. Codes 0
         // and 1 give values, then 2 fails, so the message comes from reading the values and what
         // was gathered before it is thrown away.
         s.width = 2;
         s.body.clear();
         append_le32(s.body, 2);
         append_le64(s.body, 10);
         append_le64(s.body, 20);
         s.body += orvane::testing::pack_codes({0, 1, 2}, 2);
       }),
       "column segment: dict code"},
      {"bitmap marks too few rows NULL",
       with([](SegmentImage& s) {
         // Four rows with three values need one NULL bit, and the bitmap has none set.
         s.rows = 4;
         s.has_nulls = 1;
         s.bitmap = std::string(1, '\0');
       }),
       "column segment: null bitmap disagrees"},
      {"bitmap marks too many rows NULL",
       with([](SegmentImage& s) {
         // Three values in three rows leave no room for a NULL, yet bit 0 marks one.
         s.has_nulls = 1;
         s.bitmap = std::string(1, '\x01');
       }),
       "column segment: null bitmap disagrees"},
      {"text that is not utf-8",
       [] {
         const ValueList v{T("a")};
         SegmentImage s = encode_segment(7, ColumnType::Text, 4, v);
         // The length prefix is right, so the bounds checks pass and the bytes 0xff 0xfe reach the
         // text check.
         s.body = orvane::testing::length_prefixed("\xff\xfe");
         return s.bytes();
       },
       "column segment: invalid utf-8", kText},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded(c.bytes(), 7, c.tag), c.want) << c.what;
}

// Truncated and bit-flipped segments of every encoding decode to a value
// or an error, never a crash (run under the sanitizer build).
TEST(ColumnSegmentDecode, MutationsNeverCrash) {
  const ValueList ints{I(3), N(), I(-7), I(3), I(40), N()};
  const ValueList texts{T("ab"), N(), T(""), T("ab"), T("zz")};
  std::vector<std::pair<std::string, uint8_t>> images;
  for (uint8_t enc : {1, 2, 3, 5}) images.emplace_back(encode_segment(7, ColumnType::Int64, enc, ints).bytes(), kInt);
  for (uint8_t enc : {3, 4}) images.emplace_back(encode_segment(7, ColumnType::Text, enc, texts).bytes(), kText);
  for (const auto& [bytes, tag] : images) {
    // Every shorter length is tried, from 0 to one byte less than the whole. Results are thrown
    // away, since a value and a message are equally fine here.
    for (size_t n = 0; n < bytes.size(); ++n) (void)decoded(bytes.substr(0, n), 7, tag);
    for (size_t i = 0; i < bytes.size(); ++i)
      for (uint8_t bit : {0x01, 0x10, 0x80}) {
        std::string m = bytes;
        m[i] = static_cast<char>(m[i] ^ bit);
        (void)decoded(m, 7, tag);
      }
  }
}

TEST(ColumnSegmentDecode, ValuesOfEveryEncoding) {
  struct Case {
    const char* what;
    ColumnType type;
    uint8_t encoding;
    ValueList rows;
  };
  // The frame case over the whole range needs all 64 bits: INT64_MAX minus INT64_MIN is 2^64 - 1,
  // which signed arithmetic cannot hold. A segment of NULLs alone still yields its rows, and one
  // without rows yields an empty string, not an error.
  const std::vector<Case> cases = {
      {"frame of reference with NULLs", ColumnType::Int64, 1, {I(-5), N(), I(1000), I(-5), N(), I(7)}},
      {"frame of reference over the whole range", ColumnType::Int64, 1, {I(INT64_MIN), I(INT64_MAX), I(0)}},
      {"plain", ColumnType::Int64, 2, {I(1), I(-1), I(INT64_MAX)}},
      {"dictionary", ColumnType::Int64, 3, {I(4), I(4), I(9), N(), I(4), I(-3)}},
      {"constant with exceptions", ColumnType::Int64, 5, {I(2), I(2), I(8), I(2), N(), I(-1), I(2)}},
      {"constant without exceptions", ColumnType::Int64, 5, {I(2), I(2)}},
      {"float plain", ColumnType::Float64, 2, {F(1.5), F(-0.0), N(), F(1e300)}},
      {"float dictionary", ColumnType::Float64, 3, {F(0.25), F(0.25), F(3.0)}},
      {"timestamps by frame", ColumnType::Timestamp, 1, {Value::timestamp(1000), N(), Value::timestamp(-5)}},
      {"text dictionary", ColumnType::Text, 3, {T("x"), T("héllo"), N(), T("x"), T("")}},
      {"text plain", ColumnType::Text, 4, {T("a"), N(), N(), T("bc")}},
      {"blob dictionary", ColumnType::Blob, 3, {Value::blob(std::string("\x00\x01", 2)), Value::blob("q")}},
      {"blob plain", ColumnType::Blob, 4, {Value::blob(""), N(), Value::blob("zz")}},
      {"all NULL", ColumnType::Int64, 2, {N(), N(), N()}},
      {"no rows", ColumnType::Text, 4, {}},
  };
  for (const Case& c : cases) {
    const std::string bytes = encode_segment(7, c.type, c.encoding, c.rows).bytes();
    std::string want;
    for (const Value& v : c.rows) want += (want.empty() ? "" : " ") + v.to_sql_literal();
    EXPECT_EQ(decoded(bytes, 7, static_cast<uint8_t>(c.type)), want) << c.what;
  }
  // Bit width 0 over a dictionary: every row takes entry 0.
  SegmentImage s = plain_ints();
  s.encoding = 3;
  // Codes of zero bits take no bytes, so the body ends after the two dictionary entries.
  s.width = 0;
  s.body.clear();
  append_le32(s.body, 2);
  append_le64(s.body, 42);
  append_le64(s.body, 43);
  EXPECT_EQ(decoded(s.bytes(), 7, kInt), "42 42 42");
}

TEST(ColumnSegmentDecode, Float64Sums) {
  struct Case {
    const char* what;
    uint8_t encoding;
    ValueList rows;
    std::optional<uint64_t> count;
  };
  // Declining is not an error: a frame of reference or a NULL gives no count, and the caller has
  // to add the values up another way.
  const std::vector<Case> cases = {
      {"plain", 2, {F(0.1), F(0.2), F(0.3)}, 3},
      {"dictionary", 3, {F(0.5), F(0.5), F(2.0)}, 3},
      {"constant", 5, {F(1.0), F(1.0), F(-4.0)}, 3},
      {"frame of reference", 1, {F(1.0), F(2.0)}, std::nullopt},
      {"a NULL", 2, {F(1.0), N()}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string bytes = encode_segment(7, ColumnType::Float64, c.encoding, c.rows).bytes();
    auto seg = ColumnSegment::decode(bytes, 7, kFloat);
    ASSERT_TRUE(seg.ok() && *seg) << c.what;
    // Starting at 10 shows that the segment adds to what is already there, and that a declined one
    // leaves it untouched.
    double sum = 10.0, want = 10.0;
    // Added in row order, since the comparison is exact and the rounding of 0.1 + 0.2 + 0.3
    // depends on the order.
    for (const Value& v : c.rows)
      if (!v.is_null()) want += v.as_float();
    auto n = (*seg)->sum_float64(sum);
    ASSERT_TRUE(n.ok()) << c.what;
    EXPECT_EQ(*n, c.count) << c.what;
    EXPECT_EQ(sum, c.count ? want : 10.0) << c.what;
  }
}

TEST(ColumnSegmentPredicate, Extraction) {
  using P = SegmentPredicate::Op;
  struct Case {
    const char* what;
    ExprProgram filter;
    // Column, constant, operator, and whether the constant is a timestamp; nullopt when the filter
    // does not qualify.
    std::optional<std::tuple<uint16_t, int64_t, P, bool>> want;
  };
  const ValueList params{I(12), T("s"), Value::timestamp(99)};
  // The column ends up on the left, so a constant on the left mirrors the operator: 5 >= x becomes
  // x <= 5, while = stays. The accepted filters are three instructions with one column and one
  // int64 or timestamp constant; <> is turned down. Parameters count from 0 here, so param(2) is
  // ?3 and gives 99.
  const std::vector<Case> cases = {
      {"x > 10", prog({col(1), konst(0), op(Op::Gt)}, {I(10)}), std::tuple{1, 10, P::Gt, false}},
      {"5 < x becomes x > 5", prog({konst(0), col(2), op(Op::Lt)}, {I(5)}), std::tuple{2, 5, P::Gt, false}},
      {"5 >= x becomes x <= 5", prog({konst(0), col(2), op(Op::Ge)}, {I(5)}), std::tuple{2, 5, P::Le, false}},
      {"x = ?", prog({col(3), param(0), op(Op::Eq)}), std::tuple{3, 12, P::Eq, false}},
      {"? = x", prog({param(0), col(3), op(Op::Eq)}), std::tuple{3, 12, P::Eq, false}},
      {"x <= ?3 timestamp", prog({col(4), param(2), op(Op::Le)}), std::tuple{4, 99, P::Le, true}},
      {"x < 1", prog({col(0), konst(0), op(Op::Lt)}, {I(1)}), std::tuple{0, 1, P::Lt, false}},
      {"x >= 1", prog({col(0), konst(0), op(Op::Ge)}, {I(1)}), std::tuple{0, 1, P::Ge, false}},
      {"x <> 5", prog({col(1), konst(0), op(Op::Ne)}, {I(5)}), std::nullopt},
      {"float constant", prog({col(1), konst(0), op(Op::Gt)}, {F(1.5)}), std::nullopt},
      {"text parameter", prog({col(1), param(1), op(Op::Gt)}), std::nullopt},
      {"parameter past the list", prog({col(1), param(5), op(Op::Gt)}), std::nullopt},
      {"two columns", prog({col(1), col(2), op(Op::Gt)}), std::nullopt},
      {"four instructions", prog({col(1), konst(0), op(Op::Gt), op(Op::Not)}, {I(1)}), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = colseg::extract_predicate(c.filter, params);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (!got) continue;
    const auto& [column, constant, o, ts] = *c.want;
    EXPECT_EQ(got->column, column) << c.what;
    EXPECT_EQ(got->constant, constant) << c.what;
    EXPECT_EQ(got->op, o) << c.what;
    EXPECT_EQ(got->timestamp, ts) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Folds against the row fold

// Columns of table s.
constexpr uint16_t cId = 0, cI = 1, cF = 2, cG = 3, cS = 4, cB = 5, cTs = 6, cX = 7;
// Indexed by the column constants above, so the order must match the columns in seg_config.
const ColumnType kTypes[] = {ColumnType::Int64, ColumnType::Int64,  ColumnType::Float64, ColumnType::Float64,
                             ColumnType::Text,  ColumnType::Blob,   ColumnType::Timestamp, ColumnType::Any};

// `runtime` goes in front of the first table, so it has to bring its own section header and end in
// a newline.
std::string seg_config(const std::string& runtime) {
  return "[database]\npath = \":memory:\"\nsize_mb = 16\nmax_readers = 8\ndurability = \"none\"\n" + runtime +
         "[[table]]\nname = \"s\"\nprimary_key = [\"id\"]\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n"
         "[[table.column]]\nname = \"i\"\ntype = \"int64\"\n"
         "[[table.column]]\nname = \"f\"\ntype = \"float64\"\n"
         "[[table.column]]\nname = \"g\"\ntype = \"float64\"\n"
         "[[table.column]]\nname = \"s\"\ntype = \"text\"\n"
         "[[table.column]]\nname = \"b\"\ntype = \"blob\"\n"
         "[[table.column]]\nname = \"ts\"\ntype = \"timestamp\"\n"
         "[[table.column]]\nname = \"x\"\ntype = \"any\"\n";
}

// A row follows from its id alone, so segments can be built without reading the table. Row 1 has i
// = 37 % 50 - 20 = 17, and i stays within -20 to 29. NULLs come at a different step per column (9,
// 7, 11, 6, 8), while id, f and x have none.
ValueList s_row(int64_t k) {
  return {I(k),
          k % 9 == 0 ? N() : I((k * 37) % 50 - 20),
          F(static_cast<double>(k % 17) * 0.1 - 0.7),
          k % 7 == 0 ? N() : F(static_cast<double>(k % 23) * 0.5),
          k % 11 == 0 ? N() : T("s" + std::to_string(k % 13)),
          k % 6 == 0 ? N() : Value::blob(std::string(1, static_cast<char>('a' + k % 5))),
          k % 8 == 0 ? N() : Value::timestamp((k * 1000) % 7000),
          I(k)};
}

// An in-memory database whose table s is filled with rows from 1 up. A test adds segments by hand,
// then runs one plan through by_rows and by_snapshot and compares the answers. Rows go in first: a
// later write to the table moves its stamp, and segments made before it are no longer current.
class SegmentDb {
 public:
  // One query thread by default, because with more a filtered single-column plan leaves the
  // segment fold.
  explicit SegmentDb(int64_t rows, const std::string& runtime = "[runtime]\nmax_query_threads = 1\n") {
    auto c = Config::from_toml(seg_config(runtime));
    EXPECT_TRUE(c.ok());
    std::vector<std::vector<ProgramSlot>> checks(c->schema.tables.size());
    auto e = Engine::open(*c, std::move(checks));
    EXPECT_TRUE(e.ok()) << e.error().display();
    engine_ = *e;
    insert(1, rows);
  }

  void insert(int64_t from, int64_t to) {
    auto txn = engine_->begin_write();
    ASSERT_TRUE(txn.ok());
    WriteTxnCtx w(**txn, nullptr);
    for (int64_t k = from; k <= to; ++k) ASSERT_TRUE(w.context().insert_row(0, s_row(k)).ok());
    ASSERT_TRUE((*txn)->commit().ok());
  }

  // Read from a new snapshot so that it sees the last commit. Storing segments must leave this
  // value alone, or the columns write_all stores first would be out of date by the end.
  uint64_t stamp() {
    auto snap = engine_->begin_read();
    EXPECT_TRUE(snap.ok());
    auto st = snap->catalog_aux(0);
    EXPECT_TRUE(st.ok());
    return *st;
  }

  // Segments of `column` over rows first..first+sum(sizes)-1, one per size.
  void write_column(uint16_t column, uint8_t encoding, std::vector<uint32_t> sizes,
                    std::optional<uint64_t> stamp = std::nullopt, int64_t first = 1) {
    const uint64_t st = stamp ? *stamp : this->stamp();
    std::vector<std::string> images;
    int64_t k = first;
    for (uint32_t n : sizes) {
      // `k` runs on across segments: sizes 100, 100, 100 put rows 101 to 200 into segment 1.
      ValueList vals;
      for (uint32_t r = 0; r < n; ++r, ++k) vals.push_back(s_row(k)[column]);
      images.push_back(encode_segment(st, kTypes[column], encoding, vals).bytes());
    }
    put(column, images);
  }

  void put(uint16_t column, const std::vector<std::string>& images) {
    auto txn = engine_->begin_write();
    ASSERT_TRUE(txn.ok());
    // Numbers start at 0 on each call, so a second put for a column replaces the low ones and
    // leaves higher ones standing.
    for (uint32_t n = 0; n < images.size(); ++n)
      EXEC_ASSERT_OK(orvane::testing::put_extent_record(**txn, colseg::segment_key(0, column, n), images[n]));
    EXEC_ASSERT_OK((*txn)->commit());
  }

  // Records that segments with `stamp` cover the first `rows` rows, up to and including the key
  // `last_id`.
  void put_watermark(uint64_t stamp, uint64_t rows, int64_t last_id) {
    auto txn = engine_->begin_write();
    ASSERT_TRUE(txn.ok());
    EXEC_ASSERT_OK((*txn)->system_record_put(
        segment_watermark_key(0), orvane::testing::watermark_value(stamp, rows, orvane::testing::int_key_bytes(last_id))));
    EXEC_ASSERT_OK((*txn)->commit());
  }

  // The plan's rows (or error) by the row fold of a write transaction.
  std::string by_rows(const CompiledPlan& plan, const ValueList& params = {}) {
    // The transaction ends without a commit. An error comes back as text, so plans that have to
    // fail are compared the same way as plans with rows.
    auto txn = engine_->begin_write();
    EXPECT_TRUE(txn.ok());
    WriteTxnCtx w(**txn, nullptr);
    bool changed = false;
    auto r = exec::execute_plan(w.context(), schema(), plan, params, changed);
    return r.ok() ? show(r->rows) : r.error().display();
  }

  // The plan's rows (or error) on a snapshot, and the rows it read.
  std::pair<std::string, uint64_t> by_snapshot(const CompiledPlan& plan, const ValueList& params = {}) {
    auto snap = engine_->begin_read();
    EXPECT_TRUE(snap.ok());
    SnapshotCtx sc(*snap, nullptr);
    bool changed = false;
    auto r = exec::execute_plan(sc.context(), schema(), plan, params, changed);
    // The count is taken after the plan has run; 0 means that the answer came without reading a
    // table row.
    return {r.ok() ? show(r->rows) : r.error().display(), snap->rows_used().load()};
  }

  const Schema& schema() { return engine_->bundle()->schema; }
  Engine& engine() { return *engine_; }

 private:
  std::shared_ptr<Engine> engine_;
};

constexpr int64_t kRows = 300;

// Each column in the encoding of `set` (two sets vary every encoding).
void write_all(SegmentDb& db, int set, std::vector<uint32_t> sizes = {100, 100, 100}) {
  // Indexed by set, then by column. The last entry belongs to cX, which the loop below skips, so a
  // plan that groups by x has to read rows.
  const uint8_t enc[2][8] = {{1, 1, 2, 3, 3, 4, 5, 2}, {2, 3, 5, 2, 4, 3, 1, 2}};
  for (uint16_t c : {cId, cI, cF, cG, cS, cB, cTs}) db.write_column(c, enc[set][c], sizes);
}

AggregateSpec distinct_of(AggKind kind, uint16_t column) { return agg_of(kind, column, true); }

CompiledPlan grouped(std::vector<uint16_t> keys, std::vector<AggregateSpec> aggs) {
  SelectPlan body;
  body.table_id = 0;
  Aggregation agg;
  for (uint16_t k : keys) agg.group_keys.push_back(GroupKey{GroupKey::Column{k}});
  agg.aggregates = std::move(aggs);
  // Taken before `agg` is moved into the body, after which its vectors can no longer be relied on.
  const size_t width = agg.group_keys.size() + agg.aggregates.size();
  body.aggregation = std::move(agg);
  // Output columns are the group keys first, then the aggregates, both by position.
  for (uint16_t i = 0; i < width; ++i) body.projection.push_back(pcol(i));
  return select_plan(std::move(body));
}

CompiledPlan ungrouped(std::vector<AggregateSpec> aggs, std::optional<ExprProgram> filter = std::nullopt,
                       std::vector<uint8_t> param_types = {}) {
  SelectPlan body;
  body.table_id = 0;
  body.filter = std::move(filter);
  Aggregation agg;
  agg.aggregates = std::move(aggs);
  for (uint16_t i = 0; i < agg.aggregates.size(); ++i) body.projection.push_back(pcol(i));
  body.aggregation = std::move(agg);
  return select_plan(std::move(body), {}, std::move(param_types));
}

// The flag holds for current segments that cover the whole table, with one query thread; tests
// that change any of this judge the rows read in their own way.
struct FoldCase {
  const char* what;
  CompiledPlan plan;
  bool from_segments;  // no table row read
  ValueList params = {};
};

std::vector<FoldCase> fold_cases() {
  using K = AggKind;
  const uint8_t int_param = static_cast<uint8_t>(ColumnType::Int64);
  // The filter constants are picked to suit s_row. i does not drop below -20, so i <= -21 rules
  // out each segment; ids start at 1, so id >= 1 takes them whole; i = 17 hits ids 1, 51, 101,
  // 151, 201 and 251, two per segment of 100. Plans that fail are in the list to check that both
  // paths give the same error text.
  return {
      // Grouped folds.
      {"GROUP BY i", grouped({cI}, {agg_of(K::Count, {}), agg_of(K::Sum, cF), agg_of(K::Min, cS), agg_of(K::Max, cTs)}),
       true},
      {"GROUP BY s", grouped({cS}, {agg_of(K::Count, cG), agg_of(K::Avg, cI), agg_of(K::GroupConcat, cS),
                                    agg_of(K::Total, cG)}),
       true},
      {"GROUP BY b, ts", grouped({cB, cTs}, {agg_of(K::Count, {}), agg_of(K::Max, cF)}), true},
      {"GROUP BY ts, DISTINCT", grouped({cTs}, {distinct_of(K::Count, cI), distinct_of(K::Sum, cI)}), true},
      {"GROUP BY g", grouped({cG}, {agg_of(K::Min, cId), agg_of(K::Max, cB)}), true},
      {"GROUP BY i with sum over text fails as rows do", grouped({cI}, {agg_of(K::Sum, cS)}), true},
      {"GROUP BY an any column reads rows", grouped({cX}, {agg_of(K::Count, {})}), false},
      // Single-column folds.
      {"sum of a float column", ungrouped({agg_of(K::Sum, cF)}), true},
      {"sum of a float column with NULLs", ungrouped({agg_of(K::Sum, cG)}), true},
      {"count, min, max, avg of i", ungrouped({agg_of(K::Count, {}), agg_of(K::Min, cI), agg_of(K::Max, cI),
                                               agg_of(K::Avg, cI), agg_of(K::Count, cI)}),
       true},
      {"text column", ungrouped({agg_of(K::Count, cS), agg_of(K::Max, cS), agg_of(K::GroupConcat, cS)}), true},
      {"blob column", ungrouped({agg_of(K::Min, cB), agg_of(K::Max, cB)}), true},
      {"timestamp column", ungrouped({agg_of(K::Min, cTs), distinct_of(K::Count, cTs)}), true},
      {"sum over text fails as rows do", ungrouped({agg_of(K::Sum, cS)}), true},
      // Filtered folds.
      {"sum(f) WHERE i > 5", ungrouped({agg_of(K::Sum, cF)}, prog({col(cI), konst(0), op(Op::Gt)}, {I(5)})), true},
      {"count(i) WHERE 5 < i", ungrouped({agg_of(K::Count, cI)}, prog({konst(0), col(cI), op(Op::Lt)}, {I(5)})),
       true},
      {"sum(i) WHERE i <= -21 passes every segment over",
       ungrouped({agg_of(K::Sum, cI)}, prog({col(cI), konst(0), op(Op::Le)}, {I(-21)})), true},
      {"count(s) WHERE id >= 1 takes whole segments",
       ungrouped({agg_of(K::Count, cS)}, prog({col(cId), konst(0), op(Op::Ge)}, {I(1)})), true},
      {"max(b) WHERE i = ?", ungrouped({agg_of(K::Max, cB)}, prog({col(cI), param(0), op(Op::Eq)}), {int_param}),
       true, {I(17)}},
      {"min(s) WHERE ts < timestamp",
       ungrouped({agg_of(K::Min, cS)}, prog({col(cTs), konst(0), op(Op::Lt)}, {Value::timestamp(3000)})), true},
      {"count(g) WHERE g > 5 (float predicate column)",
       ungrouped({agg_of(K::Count, cG)}, prog({col(cG), konst(0), op(Op::Gt)}, {I(5)})), false},
      {"sum(i) WHERE f > 0 (float predicate column)",
       ungrouped({agg_of(K::Sum, cI)}, prog({col(cF), konst(0), op(Op::Gt)}, {I(0)})), false},
      {"count(i) WHERE i > timestamp fails as rows do",
       ungrouped({agg_of(K::Count, cI)}, prog({col(cI), konst(0), op(Op::Gt)}, {Value::timestamp(3)})), false},
      {"count(s) WHERE s > 5 fails as rows do",
       ungrouped({agg_of(K::Count, cS)}, prog({col(cS), konst(0), op(Op::Gt)}, {I(5)})), false},
      {"count(i) WHERE i <> 5 reads rows",
       ungrouped({agg_of(K::Count, cI)}, prog({col(cI), konst(0), op(Op::Ne)}, {I(5)})), false},
  };
}

TEST(ColumnSegmentFold, EqualsTheRowFold) {
  for (int set : {0, 1}) {
    SegmentDb db(kRows);
    write_all(db, set);
    for (const FoldCase& c : fold_cases()) {
      const std::string want = db.by_rows(c.plan, c.params);
      const auto [got, read] = db.by_snapshot(c.plan, c.params);
      EXPECT_EQ(got, want) << c.what << " (encodings " << set << ")";
      if (c.from_segments) {
        // The right answer alone would not show that segments were used, as falling back to rows
        // gives it too.
        EXPECT_EQ(read, 0u) << c.what << " (encodings " << set << ")";
      } else {
        EXPECT_GT(read, 0u) << c.what << " (encodings " << set << ")";
      }
    }
  }
}

// Segments that are not current are never used: the answer is the row
// fold's, read from the rows.
TEST(ColumnSegmentFold, SegmentsNotCurrentAreNotUsed) {
  struct Case {
    const char* what;
    std::function<void(SegmentDb&)> setup;
    // The least number of rows a successful plan has to read; one case adds a row and raises it to
    // 301.
    uint64_t rows = kRows;
  };
  const std::vector<Case> cases = {
      {"no segments", [](SegmentDb&) {}},
      {"an older stamp", [](SegmentDb& db) {
         const uint64_t st = db.stamp();
         // Text and blob columns get encoding 2 + 2 = 4, the others 2. The stamp st + 1 differs
         // from the table's, which is enough for the segments to be passed over.
         for (uint16_t c : {cId, cI, cF, cG, cS, cB, cTs}) db.write_column(c, 2 + (c == cS || c == cB) * 2, {100, 100, 100}, st + 1);
       }},
      {"99 of 100 rows per column", [](SegmentDb& db) { write_all(db, 0, {100, 100, 99}); }},
      {"rows written after the segments", [](SegmentDb& db) {
         write_all(db, 0);
         // The insert moves the table's stamp, and no watermark says that the old segments still
         // cover rows 1 to 300.
         db.insert(kRows + 1, kRows + 1);
       },
       kRows + 1},
      {"one row too many", [](SegmentDb& db) {
         write_all(db, 0, {100, 100, 99});
         const uint64_t st = db.stamp();
         for (uint16_t c : {cId, cI, cF, cG, cS, cB, cTs}) {
           // 100 + 100 + 99 rows plus these two make 301 for a table of 300, so the segments
           // cannot stand for it.
           ValueList extra{s_row(1)[c], s_row(2)[c]};
           auto txn = db.engine().begin_write();
           ASSERT_TRUE(txn.ok());
           EXEC_ASSERT_OK(orvane::testing::put_extent_record(
               **txn, colseg::segment_key(0, c, 3),
               encode_segment(st, kTypes[c], c == cS || c == cB ? 4 : 2, extra).bytes()));
           EXEC_ASSERT_OK((*txn)->commit());
         }
       }},
      {"a segment of another version", [](SegmentDb& db) {
         write_all(db, 0);
         for (uint16_t c : {cId, cI, cF, cG, cS, cB, cTs}) {
           ValueList vals;
           // The same rows as in the segment it replaces, 201 to 300, so the version set below is
           // what makes it unusable.
           for (int64_t k = 201; k <= 300; ++k) vals.push_back(s_row(k)[c]);
           SegmentImage s = encode_segment(db.stamp(), kTypes[c], c == cS || c == cB ? 4 : 2, vals);
           s.version = 2;
           auto txn = db.engine().begin_write();
           ASSERT_TRUE(txn.ok());
           EXEC_ASSERT_OK(orvane::testing::put_extent_record(**txn, colseg::segment_key(0, c, 2), s.bytes()));
           EXEC_ASSERT_OK((*txn)->commit());
         }
       }},
  };
  for (const Case& c : cases) {
    SegmentDb db(kRows);
    c.setup(db);
    for (const FoldCase& f : fold_cases()) {
      const std::string want = db.by_rows(f.plan, f.params);
      const auto [got, read] = db.by_snapshot(f.plan, f.params);
      EXPECT_EQ(got, want) << c.what << ": " << f.what;
      // A failing fold stops at the first bad row.
      if (want.starts_with("(")) { EXPECT_GE(read, c.rows) << c.what << ": " << f.what; }
    }
  }
}

// Columns whose segments are each current but cut differently.
TEST(ColumnSegmentFold, ColumnsCutDifferently) {
  SegmentDb db(kRows);
  write_all(db, 0);
  // Five times 60 also covers the 300 rows, so the column is complete by itself; it just has five
  // segments where i has three.
  db.write_column(cS, 4, {60, 60, 60, 60, 60});
  // Different segment counts: the grouped fold reads rows.
  const CompiledPlan by_s = grouped({cS}, {agg_of(AggKind::Count, cI)});
  auto [got, read] = db.by_snapshot(by_s);
  EXPECT_EQ(got, db.by_rows(by_s));
  EXPECT_EQ(read, static_cast<uint64_t>(kRows));
  // Equal counts, different cuts: corrupt.
  db.write_column(cG, 2, {50, 150, 100});
  // Both columns have three segments, but g starts with 50 rows against 100 for i. Rows can no
  // longer be paired by their place in a segment, so the query fails instead of falling back.
  const CompiledPlan by_g = grouped({cG}, {agg_of(AggKind::Count, cI)});
  EXPECT_EQ(db.by_snapshot(by_g).first,
            EngineError::corrupt("group column segments disagree on block size").display());
  const CompiledPlan filtered =
      ungrouped({agg_of(AggKind::Sum, cG)}, prog({col(cI), konst(0), op(Op::Gt)}, {I(0)}));
  EXPECT_EQ(db.by_snapshot(filtered).first,
            EngineError::corrupt("paired column segments disagree on block size").display());
}

TEST(ColumnSegmentFold, CorruptSegmentsFailTheQuery) {
  SegmentDb db(kRows);
  write_all(db, 0);
  // This becomes segment 1. Segment 0 stays good, so the damage does not sit at the start of the
  // column.
  SegmentImage bad = encode_segment(db.stamp(), ColumnType::Int64, 2, ValueList(100, I(1)));
  bad.magic = "ZCOX";
  db.put(cI, {encode_segment(db.stamp(), ColumnType::Int64, 2, ValueList(100, I(1))).bytes(), bad.bytes()});
  // Unlike a stale segment, a damaged one must surface as an error; reading the rows instead would
  // hide the corruption.
  EXPECT_EQ(db.by_snapshot(ungrouped({agg_of(AggKind::Sum, cI)})).first,
            EngineError::corrupt("column segment: bad magic").display());
  EXPECT_EQ(db.by_snapshot(grouped({cI}, {agg_of(AggKind::Count, {})})).first,
            EngineError::corrupt("column segment: bad magic").display());
}

// A record stored in its leaf, not as an extent, is not a segment.
TEST(ColumnSegmentFold, InlineRecordsAreNotFound) {
  SegmentDb db(3);
  const ValueList vals{s_row(1)[cI], s_row(2)[cI], s_row(3)[cI]};
  const std::string image = encode_segment(db.stamp(), ColumnType::Int64, 2, vals).bytes();
  {
    auto txn = db.engine().begin_write();
    ASSERT_TRUE(txn.ok());
    // Stores the image under the right key but through the plain record call, which keeps it in
    // the leaf.
    EXEC_ASSERT_OK((*txn)->system_record_put(colseg::segment_key(0, cI, 0), image));
    EXEC_ASSERT_OK((*txn)->commit());
  }
  auto snap = db.engine().begin_read();
  ASSERT_TRUE(snap.ok());
  SnapshotReader reader(*snap);
  auto got = colseg::read_segment(reader, 0, cI, 0);
  // Not found is an ok result without a value, not an error, so a caller can go on to read rows.
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  db.put(cI, {image});
  auto snap2 = db.engine().begin_read();
  ASSERT_TRUE(snap2.ok());
  SnapshotReader reader2(*snap2);
  auto again = colseg::read_segment(reader2, 0, cI, 0);
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ(**again, image);
}

// Where a record says its extent lies is checked against the mapping
// before any byte is copied; a reader whose slot was taken over copies
// nothing.
TEST(ColumnSegmentRead, ExtentLocationsAndEviction) {
  SegmentDb db(3);
  struct Case {
    const char* what;
    uint64_t page, length;
    std::string want;
  };
  // The snapshot lives inside the lambda and is gone before the writes below begin.
  const uint64_t pages = [&] {
    auto snap = db.engine().begin_read();
    return snap.ok() ? snap->space().page_count() : 0;
  }();
  // Page 2^52 times 4096 is 2^64, just too much for 64 bits. 4097 bytes from the last page run one
  // byte over, and `pages` itself is the first page outside.
  const std::vector<Case> cases = {
      {"page 2^52", uint64_t{1} << 52, 10, "extent offset overflow"},
      {"end past the last page", pages - 1, 4097, "byte range beyond the mapping"},
      {"end past the mapping", pages, 1, "byte range beyond the mapping"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto txn = db.engine().begin_write();
    ASSERT_TRUE(txn.ok());
    // The records go straight into the catalog tree, with locations no stored extent has. The
    // insert returns a root, which has to be set before the commit for the record to be found.
    // Page counts round up: 4097 bytes give 2.
    auto r = btree::insert(**txn, (*txn)->catalog_root(), catalog_system_key(colseg::segment_key(0, cI, i)),
                           btree::ValuePayload::extent(cases[i].page, cases[i].length,
                                                       static_cast<uint32_t>((cases[i].length + 4095) / 4096)), true);
    ASSERT_TRUE(r.ok()) << cases[i].what << ": " << r.error().display();
    (*txn)->set_catalog_root(r->root);
    EXEC_ASSERT_OK((*txn)->commit());
  }
  auto snap = db.engine().begin_read();
  ASSERT_TRUE(snap.ok());
  SnapshotReader reader(*snap);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto got = colseg::read_segment(reader, 0, cI, i);
    ASSERT_FALSE(got.ok()) << cases[i].what;
    EXPECT_EQ(got.error().display(), EngineError::corrupt(cases[i].want).display()) << cases[i].what;
  }
  db.write_column(cF, 2, {3});
  auto snap2 = db.engine().begin_read();
  ASSERT_TRUE(snap2.ok());
  // The callback answers false, standing for a reader slot that was lost. The segment itself is
  // well formed, so eviction is what has to stop the read.
  SnapshotReader evicted(snap2->space(), snap2->catalog_root(), snap2->bundle(), 0, [] { return false; });
  auto got = colseg::read_segment(evicted, 0, cF, 0);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::SnapshotEvicted);
}

// Segments stamped before later rows were written serve the rows up to the
// watermark key; exactly the rows after it are read from the table. A
// write at or below the key drops the watermark.
TEST(ColumnSegmentFold, WatermarkServesTheCoveredRows) {
  SegmentDb db(200);
  // Taken before the insert below, because segments and watermark must both carry the stamp of the
  // table with 200 rows.
  const uint64_t st = db.stamp();
  // 64 + 64 + 72 gives the 200 rows; text and blob take encoding 3, the others 1.
  for (uint16_t c : {cId, cI, cF, cG, cS, cB, cTs}) db.write_column(c, c == cS || c == cB ? 3 : 1, {64, 64, 72});
  db.put_watermark(st, 200, 200);
  db.insert(201, kRows);
  // If the stamp had not moved, the segments would simply be current and the watermark would go
  // untested.
  ASSERT_NE(db.stamp(), st);
  for (const FoldCase& c : fold_cases()) {
    // The float sum fold has no watermark route; its fallback has one.
    const std::string want = db.by_rows(c.plan, c.params);
    const auto [got, read] = db.by_snapshot(c.plan, c.params);
    EXPECT_EQ(got, want) << c.what;
    // The 100 rows after key 200 are read, no more. A result without a leading bracket is an
    // error, which can stop early, so its count is not checked.
    if (c.from_segments && want.starts_with("(")) { EXPECT_EQ(read, static_cast<uint64_t>(kRows - 200)) << c.what; }
  }
  // A row written below the key: the watermark goes, rows are read.
  {
    auto txn = db.engine().begin_write();
    ASSERT_TRUE(txn.ok());
    WriteTxnCtx w(**txn, nullptr);
    ValueList r = s_row(50);
    // 1000 lies above the highest i in the segments, 29, so an answer taken from them would show.
    r[cI] = I(1000);
    ASSERT_TRUE(w.context().update_row(0, r).ok());
    ASSERT_TRUE((*txn)->commit().ok());
  }
  const CompiledPlan plan = ungrouped({agg_of(AggKind::Max, cI)});
  const auto [got, read] = db.by_snapshot(plan);
  EXPECT_EQ(got, db.by_rows(plan));
  EXPECT_EQ(got, "(1000) ");
  // All 300 rows, not just the later 100: without the watermark the old segments serve none of
  // them.
  EXPECT_EQ(read, static_cast<uint64_t>(kRows));
}

// With fold threads possible, a filtered single-column plan goes to the
// batch fold instead; unfiltered ones still take segments.
TEST(ColumnSegmentFold, ParallelSettingsKeepTheAnswers) {
  SegmentDb db(kRows, "[runtime]\nmax_query_threads = 4\n");
  write_all(db, 1);
  for (const FoldCase& c : fold_cases()) {
    const std::string want = db.by_rows(c.plan, c.params);
    // The rows read are not checked, as filtered plans may take them from the table here.
    EXPECT_EQ(db.by_snapshot(c.plan, c.params).first, want) << c.what;
  }
}

}  // namespace
}  // namespace orvane::exec_test
