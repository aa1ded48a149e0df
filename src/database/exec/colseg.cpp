/*
 * Serves column values and float sums from stored column segments, so that table rows need not be
 * decoded when the segments match the snapshot. Segment bytes are copied out of the page space,
 * decoded and bounds-checked into a ColumnSegment that borrows that copy, then walked value by
 * value into a visitor. The folds first check that a column's segments carry the expected stamp
 * and add up to the expected row count, and hand out values after that. When the current stamp
 * does not fit, some folds retry with a watermark: segments up to its key, then table rows after
 * it. An unusable segment yields none or false, so the caller can take another route, while
 * malformed bytes yield an error.
 */
#include "database/exec/colseg.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "types/bytes.h"
#include "types/expr/utf8.h"

namespace orvane::colseg {

namespace {

// The explicit length keeps the trailing NUL in the view; built from the literal alone, the view
// would stop after six bytes and every key would change.
constexpr std::string_view kNamespace{"colseg\0", 7};
// Tested before a page number is multiplied by the page size. With pages of up to 4096 bytes, a
// page below 2^52 gives a start offset that fits in 64 bits.
constexpr uint64_t kMaxExtentPage = uint64_t{1} << 52;

EngineError corrupt(std::string_view what) { return EngineError::corrupt("column segment: " + std::string(what)); }

const uint8_t* u8p(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

Result<uint8_t> take_u8(std::string_view b, size_t& pos) {
  ORV_ASSIGN(std::string_view v, take(b, pos, 1));
  return static_cast<uint8_t>(v[0]);
}
Result<uint16_t> take_u16(std::string_view b, size_t& pos) {
  ORV_ASSIGN(std::string_view v, take(b, pos, 2));
  return load_le16(u8p(v));
}
Result<uint32_t> take_u32(std::string_view b, size_t& pos) {
  ORV_ASSIGN(std::string_view v, take(b, pos, 4));
  return load_le32(u8p(v));
}
Result<uint64_t> take_u64(std::string_view b, size_t& pos) {
  ORV_ASSIGN(std::string_view v, take(b, pos, 8));
  return load_le64(u8p(v));
}

// Decides which set of body encodings applies: encoding 3 means a dictionary of length-prefixed
// strings for these tags and a dictionary of 8-byte words for the others.
bool is_bytes_tag(uint8_t tag) {
  return tag == static_cast<uint8_t>(ColumnType::Text) || tag == static_cast<uint8_t>(ColumnType::Blob);
}

// The word is reinterpreted, not converted: a Float64 takes its bit pattern, and an integer word
// with all bits set becomes -1.
Value value_of_word(uint8_t tag, uint64_t w) {
  if (tag == static_cast<uint8_t>(ColumnType::Float64)) return Value::real(std::bit_cast<double>(w));
  if (tag == static_cast<uint8_t>(ColumnType::Timestamp)) return Value::timestamp(static_cast<int64_t>(w));
  return Value::integer(static_cast<int64_t>(w));
}

// UTF-8 is checked here, when a value is read, and not in decode. A bad string therefore surfaces
// during iteration, possibly after earlier values have reached the visitor.
Result<Value> value_of_bytes(uint8_t tag, std::string_view b) {
  if (tag == static_cast<uint8_t>(ColumnType::Text)) {
    if (!utf8::valid(b)) return corrupt("invalid utf-8");
    return Value::text(std::string(b));
  }
  return Value::blob(b);
}

bool passes(const SegmentPredicate& p, int64_t v) {
  switch (p.op) {
    case SegmentPredicate::Op::Lt: return v < p.constant;
    case SegmentPredicate::Op::Le: return v <= p.constant;
    case SegmentPredicate::Op::Gt: return v > p.constant;
    case SegmentPredicate::Op::Ge: return v >= p.constant;
    case SegmentPredicate::Op::Eq: return v == p.constant;
    case SegmentPredicate::Op::None: return false;
  }
  return false;
}

// The predicate test of a decoded value: only values of the constant's kind
// compare.
bool value_passes(const SegmentPredicate& p, const Value& v) {
  // A NULL is of neither kind, so it fails every comparison, as does a value whose kind differs
  // from the constant's.
  if (p.timestamp) return v.is(ValueKind::Timestamp) && passes(p, v.as_timestamp());
  return v.is(ValueKind::Int) && passes(p, v.as_int());
}

// Whether no value in [min, max] can pass / every one must.
bool none_can_pass(const SegmentPredicate& p, int64_t mn, int64_t mx) {
  const int64_t k = p.constant;
  switch (p.op) {
    // Each case compares the constant with the end of the range most likely to pass. For `< 10`
    // that is the minimum: with [10, 40] even 10 fails, so the whole segment can be skipped.
    case SegmentPredicate::Op::Lt: return mn >= k;
    case SegmentPredicate::Op::Le: return mn > k;
    case SegmentPredicate::Op::Gt: return mx <= k;
    case SegmentPredicate::Op::Ge: return mx < k;
    case SegmentPredicate::Op::Eq: return k < mn || k > mx;
    case SegmentPredicate::Op::None: return true;
  }
  return true;
}
// The mirror of none_can_pass, testing the end of the range least likely to pass: `> 100` holds
// for all of [101, 250] because 101 passes. The range says nothing about NULL rows, so the caller
// must rule those out first.
bool all_must_pass(const SegmentPredicate& p, int64_t mn, int64_t mx) {
  const int64_t k = p.constant;
  switch (p.op) {
    case SegmentPredicate::Op::Lt: return mx < k;
    case SegmentPredicate::Op::Le: return mx <= k;
    case SegmentPredicate::Op::Gt: return mn > k;
    case SegmentPredicate::Op::Ge: return mn >= k;
    case SegmentPredicate::Op::Eq: return mn == k && mx == k;
    case SegmentPredicate::Op::None: return false;
  }
  return false;
}

// A segment decoded again for folding after a check pass accepted it.
Result<ColumnSegment> decode_again(std::string_view bytes, uint64_t stamp, uint8_t tag) {
  // The first pass already matched this stamp and tag, so a result of none here means the bytes
  // differ from those checked. Values may already have been handed out by then, which is why this
  // is an error and not a "not served".
  ORV_ASSIGN(std::optional<ColumnSegment> seg, ColumnSegment::decode(bytes, stamp, tag));
  if (!seg) return EngineError::corrupt("column segment changed mid-scan");
  return std::move(*seg);
}

// What the segments must match to stand for the whole table: the same stamp, and rows that add up
// to this count.
struct Current {
  uint64_t stamp = 0;
  uint64_t rows = 0;
};

// The table's segment stamp and row count; none when either cannot be read.
std::optional<Current> current_of(SnapshotReader& reader, uint32_t table) {
  auto stamp = reader.catalog_aux(table);
  auto rows = reader.row_count(table);
  // A failed read is turned into none instead of being passed on, so the callers answer "not
  // served" or try the watermark.
  if (!stamp.ok() || !rows.ok()) return std::nullopt;
  return Current{*stamp, *rows};
}

bool predicate_fits(const SegmentPredicate& p, uint8_t predicate_tag) {
  if (p.op == SegmentPredicate::Op::None) return false;
  return p.timestamp ? predicate_tag == static_cast<uint8_t>(ColumnType::Timestamp)
                     : predicate_tag == static_cast<uint8_t>(ColumnType::Int64);
}

// Serves the column in two parts that meet at the watermark key. The segments must add up to the
// watermark's row count, not the table's, and every one is checked before the first value is
// visited.
Result<bool> fold_column_with_watermark(SnapshotReader& reader, uint32_t table, uint16_t column, uint8_t tag,
                                        const ValueVisitor& visit) {
  ORV_ASSIGN(std::optional<SegmentWatermark> wm, reader.segment_watermark(table));
  if (!wm) return false;
  ORV_ASSIGN(auto segments, load_column(reader, table, column, tag, wm->stamp, wm->row_count));
  if (!segments) return false;
  for (const std::string& bytes : *segments) {
    ORV_ASSIGN(ColumnSegment seg, decode_again(bytes, wm->stamp, tag));
    ORV_TRY(seg.for_each_value(visit));
  }
  // The bound excludes the watermark key itself, whose row the segments already cover; including
  // it would visit that row twice.
  ORV_ASSIGN(auto tail, reader.fold_range(table, btree::KeyBound::excl(wm->key), btree::KeyBound::none(), column,
                                          FoldOptions{}, visit));
  (void)tail;
  return true;
}

// Pairs segment n of the value column with segment n of the predicate column and uses the latter
// to choose rows. Each false return comes before the first visit, so a caller may try again with
// another stamp and row count without handing out values twice.
Result<bool> fold_filtered_segments(SnapshotReader& reader, uint32_t table, uint16_t column, uint8_t tag,
                                    const SegmentPredicate& p, uint8_t ptag, uint64_t stamp, uint64_t rows,
                                    const ValueVisitor& visit) {
  ORV_ASSIGN(auto values, load_column(reader, table, column, tag, stamp, rows));
  if (!values) return false;
  // When a column is filtered on itself, one loaded list serves both roles and the second read is
  // saved.
  const bool shared = p.column == column && ptag == tag;
  std::optional<std::vector<std::string>> own_preds;
  if (!shared) {
    ORV_ASSIGN(own_preds, load_column(reader, table, p.column, ptag, stamp, rows));
    if (!own_preds || own_preds->size() != values->size()) return false;
  }
  const std::vector<std::string>& preds = shared ? *values : *own_preds;
  std::vector<uint8_t> pass;
  for (size_t n = 0; n < values->size(); ++n) {
    ORV_ASSIGN(ColumnSegment vseg, decode_again((*values)[n], stamp, tag));
    ORV_ASSIGN(ColumnSegment pseg, decode_again(preds[n], stamp, ptag));
    // Rows are matched by position within the segment, so equal segment counts are not enough:
    // blocks of 100 and 90 rows would pair values with the wrong rows.
    if (vseg.row_count() != pseg.row_count())
      return EngineError::corrupt("paired column segments disagree on block size");
    if (vseg.row_count() == 0) continue;
    // The predicate column is int64 or timestamp (predicate_fits): its min
    // and max bound every value, and a segment of NULLs passes nothing.
    if (pseg.value_count() == 0 || none_can_pass(p, pseg.min(), pseg.max())) continue;
    // The null test is needed because min and max describe non-NULL values alone. A segment
    // holding 5, NULL, 7 under `> 1` must still drop its middle row, so it goes through the
    // per-row flags below.
    if (!pseg.has_nulls() && all_must_pass(p, pseg.min(), pseg.max())) {
      ORV_TRY(vseg.for_each_value(visit));
      continue;
    }
    // One flag per row, NULL rows included, so that a flag's index equals the row position in the
    // value segment.
    pass.clear();
    ORV_TRY(pseg.for_each_value([&](const Value& v) -> Status {
      pass.push_back(value_passes(p, v) ? 1 : 0);
      return ok_status();
    }));
    size_t row = 0;
    ORV_TRY(vseg.for_each_value([&](const Value& v) -> Status {
      const bool take_it = row < pass.size() && pass[row] != 0;
      ++row;
      return take_it ? visit(v) : ok_status();
    }));
  }
  return true;
}

}  // namespace

bool foldable(uint8_t tag) {
  switch (static_cast<ColumnType>(tag)) {
    case ColumnType::Int64:
    case ColumnType::Float64:
    case ColumnType::Text:
    case ColumnType::Blob:
    case ColumnType::Timestamp: return true;
    default: return false;
  }
}

// The numbers are big-endian so that keys sort bytewise by table, then column, then segment
// number. The length is 7 + 4 + 2 + 4 = 17 bytes.
std::string segment_key(uint32_t table, uint16_t column, uint32_t number) {
  std::string k(kNamespace);
  append_be32(k, table);
  k.push_back(static_cast<char>(column >> 8));
  k.push_back(static_cast<char>(column & 0xFF));
  append_be32(k, number);
  return k;
}

Result<std::string_view> take(std::string_view bytes, size_t& pos, size_t n) {
  // Testing pos first keeps the subtraction from wrapping, and comparing the remainder with n
  // avoids computing pos + n, which could overflow. On failure pos stays where it was.
  if (pos > bytes.size() || bytes.size() - pos < n) return corrupt("truncated");
  std::string_view out = bytes.substr(pos, n);
  pos += n;
  return out;
}

// When the length is readable but the bytes are cut short, pos has already moved past the length,
// so a caller cannot simply retry from it.
Result<std::string_view> take_bytes(std::string_view bytes, size_t& pos) {
  ORV_ASSIGN(uint32_t len, take_u32(bytes, pos));
  return take(bytes, pos, len);
}

Result<std::optional<std::string>> read_segment(SnapshotReader& reader, uint32_t table, uint16_t column,
                                                uint32_t number) {
  using Out = std::optional<std::string>;
  ORV_ASSIGN(auto ref, reader.system_record_ref(segment_key(table, column, number)));
  if (!ref) return Out();
  const auto [page, length] = *ref;
  if (page >= kMaxExtentPage) return EngineError::corrupt("extent offset overflow");
  const uint64_t start = page * kPageSize;
  // Written as a subtraction because start + length could wrap to a small number and slip past the
  // mapping check below.
  if (length > UINT64_MAX - start) return EngineError::corrupt("byte range overflow");
  const uint64_t end = start + length;
  const PageSpace& space = reader.space();
  if (end > space.page_count() * kPageSize) return EngineError::corrupt("byte range beyond the mapping");
  // The copy must come before the liveness check: a check made first would say nothing about pages
  // reused while the bytes were being copied.
  std::string copy(reinterpret_cast<const char*>(space.base() + start), length);
  // The pages may have been reused once the reader slot was taken over.
  ORV_TRY(reader.check_live());
  return Out(std::move(copy));
}

// ---------------------------------------------------------------------------
// ColumnSegment

Result<std::optional<ColumnSegment>> ColumnSegment::decode(std::string_view b, uint64_t stamp, uint8_t type_tag) {
  using Out = std::optional<ColumnSegment>;
  size_t pos = 0;
  ORV_ASSIGN(std::string_view magic, take(b, pos, 4));
  if (magic != "ZCOL") return corrupt("bad magic");
  ORV_ASSIGN(uint16_t version, take_u16(b, pos));
  // Version and stamp are tested as soon as they are read, so a segment of another version or
  // stamp gives none even if the rest of it is malformed.
  if (version != 1) return Out();
  ORV_ASSIGN(uint64_t got_stamp, take_u64(b, pos));
  if (got_stamp != stamp) return Out();
  ColumnSegment s;
  ORV_ASSIGN(s.rows_, take_u32(b, pos));
  ORV_ASSIGN(s.values_, take_u32(b, pos));
  // These limits also bound every size computed below from the two counts: at most 65,536 values
  // of 8 bytes each.
  if (s.rows_ > kMaxSegmentRows || s.values_ > s.rows_) return corrupt("impossible row counts");
  ORV_ASSIGN(s.tag_, take_u8(b, pos));
  if (s.tag_ != type_tag) return Out();
  ORV_ASSIGN(uint8_t encoding, take_u8(b, pos));
  ORV_ASSIGN(s.width_, take_u8(b, pos));
  if (s.width_ > 64) return corrupt("bad bit width");
  ORV_ASSIGN(uint8_t has_nulls, take_u8(b, pos));
  if (has_nulls > 1) return corrupt("bad has_nulls");
  ORV_ASSIGN(uint64_t mn, take_u64(b, pos));
  ORV_ASSIGN(uint64_t mx, take_u64(b, pos));
  s.min_ = static_cast<int64_t>(mn);
  s.max_ = static_cast<int64_t>(mx);
  if (has_nulls == 1) {
    s.has_nulls_ = true;
    // Rounded up to whole bytes: 10 rows take (10 + 7) / 8 = 2 bytes.
    ORV_ASSIGN(s.bitmap_, take(b, pos, (s.rows_ + 7) / 8));
  } else if (s.values_ != s.rows_) {
    return corrupt("null-free flag disagrees");
  }
  // Five codes of 3 bits are 15 bits, so 2 bytes. A width of 0 takes no bytes at all, and every
  // code then reads as 0.
  const size_t code_bytes = (static_cast<size_t>(s.width_) * s.values_ + 7) / 8;
  if (!is_bytes_tag(s.tag_)) {
    switch (encoding) {
      case 1: {
        s.shape_ = Shape::Frame;
        ORV_ASSIGN(s.codes_, take(b, pos, code_bytes));
        break;
      }
      case 2: {
        s.shape_ = Shape::Plain;
        ORV_ASSIGN(s.words_, take(b, pos, static_cast<size_t>(s.values_) * 8));
        break;
      }
      case 3: {
        s.shape_ = Shape::NumDict;
        ORV_ASSIGN(s.dict_size_, take_u32(b, pos));
        // With values present, even code 0 needs an entry to point at. An empty dictionary is
        // accepted when the segment holds no values, as when all rows are NULL.
        if (s.dict_size_ == 0 && s.values_ > 0) return corrupt("empty dict");
        ORV_ASSIGN(s.words_, take(b, pos, static_cast<size_t>(s.dict_size_) * 8));
        ORV_ASSIGN(s.codes_, take(b, pos, code_bytes));
        break;
      }
      case 5: {
        s.shape_ = Shape::Constant;
        ORV_ASSIGN(s.constant_, take_u64(b, pos));
        ORV_ASSIGN(uint32_t x, take_u32(b, pos));
        if (x > s.values_) return corrupt("too many exceptions");
        ORV_ASSIGN(s.words_, take(b, pos, static_cast<size_t>(x) * 12));
        // Starts at -1, in a signed type, so that index 0 is accepted as the first exception.
        // Strict growth matters because word() moves through the list with a single forward cursor
        // and would never reach an index that is out of order.
        int64_t last = -1;
        for (uint32_t i = 0; i < x; ++i) {
          const uint32_t idx = load_le32(u8p(s.words_) + 12 * i);
          if (idx >= s.values_ || static_cast<int64_t>(idx) <= last) return corrupt("bad exception index");
          last = idx;
        }
        break;
      }
      default: return Out();
    }
  } else {
    switch (encoding) {
      case 3: {
        s.shape_ = Shape::ByteDict;
        ORV_ASSIGN(uint32_t d, take_u32(b, pos));
        if (d == 0 && s.values_ > 0) return corrupt("empty dict");
        s.dict_size_ = d;
        // Each entry takes at least its 4-byte length: a count the value
        // cannot hold is truncated before anything is reserved for it.
        if (d > (b.size() - pos) / 4) return corrupt("truncated");
        s.entries_.reserve(d);
        for (uint32_t i = 0; i < d; ++i) {
          ORV_ASSIGN(std::string_view e, take_bytes(b, pos));
          s.entries_.push_back(e);
        }
        ORV_ASSIGN(s.codes_, take(b, pos, code_bytes));
        break;
      }
      case 4: {
        s.shape_ = Shape::PlainBytes;
        const size_t start = pos;
        // The strings have no total length, so the body's end is found by stepping over each one.
        // This also proves that every length fits, before for_each_value parses the same list
        // again.
        for (uint32_t i = 0; i < s.values_; ++i) ORV_TRY(take_bytes(b, pos));
        s.strings_ = b.substr(start, pos - start);
        break;
      }
      default: return Out();
    }
  }
  // The body must end exactly where the value does, so a count or width that leaves bytes over is
  // caught here.
  if (pos != b.size()) return corrupt("trailing bytes");
  return Out(std::move(s));
}

// Bits run from the lowest up: row 10 is bit 2 of byte 1.
bool ColumnSegment::is_null(uint32_t row) const {
  if (!has_nulls_) return false;
  return (static_cast<uint8_t>(bitmap_[row / 8]) >> (row % 8)) & 1;
}

// Extracts one packed code without reading its neighbours. With width 5 and k = 3 the code starts
// at bit 15, so byte 1 with shift 7; (7 + 5 + 7) / 8 = 2 bytes are gathered, shifted down by 7 and
// masked to 5 bits. The caller must keep k below the value count.
uint64_t ColumnSegment::code(uint32_t k) const {
  if (width_ == 0) return 0;
  const uint64_t bit = static_cast<uint64_t>(k) * width_;
  const uint8_t* p = u8p(codes_) + bit / 8;
  const unsigned shift = bit % 8;
  const size_t nbytes = (shift + width_ + 7) / 8;  // at most 9
  // Wider than 64 bits because a code can straddle nine bytes: width 63 at k = 1 starts at bit 63,
  // shift 7, and spans 70 bits.
  unsigned __int128 acc = 0;
  for (size_t i = 0; i < nbytes; ++i) acc |= static_cast<unsigned __int128>(p[i]) << (8 * i);
  acc >>= shift;
  const uint64_t v = static_cast<uint64_t>(acc);
  // Width 64 skips the mask because shifting a 64-bit one by 64 is undefined.
  return width_ == 64 ? v : v & ((uint64_t{1} << width_) - 1);
}

// Value k of a numeric segment. `exception` walks the exception list of a
// constant segment in step with k.
Result<uint64_t> ColumnSegment::word(uint32_t k, const uint8_t*& exception, const uint8_t* exceptions_end) const {
  switch (shape_) {
    case Shape::Plain:
      if (static_cast<size_t>(k) * 8 + 8 > words_.size()) return corrupt("short raw64");
      return load_le64(u8p(words_) + static_cast<size_t>(k) * 8);
    // Unsigned addition wraps, so a negative base works: min -5 with code 3 gives the word of -2.
    case Shape::Frame: return static_cast<uint64_t>(min_) + code(k);
    case Shape::NumDict: {
      const uint64_t c = code(k);
      // The bit width can express codes beyond the dictionary: three entries need 2 bits, which
      // also allow code 3. Without this test the load would run past the entries.
      if (c >= dict_size_) return corrupt("dict code");
      return load_le64(u8p(words_) + c * 8);
    }
    case Shape::Constant:
      // The cursor advances on a match alone, so callers must ask for k = 0, 1, 2 and so on
      // without gaps. Skipping an excepted index would leave the cursor stuck and return the
      // constant for all later exceptions.
      if (exception < exceptions_end && load_le32(exception) == k) {
        const uint64_t v = load_le64(exception + 4);
        exception += 12;
        return v;
      }
      return constant_;
    default: return EngineError::internal("column segment: a byte segment read as words");
  }
}

// Walks two counters: i over rows and k over stored values, which leave out NULLs. With three rows
// and row 1 NULL, rows 0 and 2 read values 0 and 1.
Status ColumnSegment::for_each_value(const ValueVisitor& visit) const {
  uint32_t k = 0;
  const uint8_t* exception = u8p(words_);
  const uint8_t* exceptions_end = exception + words_.size();
  size_t spos = 0;  // PlainBytes cursor
  const Value null;
  for (uint32_t i = 0; i < rows_; ++i) {
    if (is_null(i)) {
      ORV_TRY(visit(null));
      continue;
    }
    // Checked before the value is read, because a bitmap with too few NULL bits would otherwise
    // send k past the end of the codes. The test after the loop catches the opposite case, too
    // many NULL bits.
    if (k == values_) return corrupt("null bitmap disagrees");
    if (shape_ == Shape::ByteDict) {
      const uint64_t c = code(k);
      if (c >= entries_.size()) return corrupt("dict code");
      ORV_ASSIGN(Value v, value_of_bytes(tag_, entries_[c]));
      ORV_TRY(visit(v));
    } else if (shape_ == Shape::PlainBytes) {
      auto s = take_bytes(strings_, spos);
      if (!s.ok()) return corrupt("short raw-text");
      ORV_ASSIGN(Value v, value_of_bytes(tag_, *s));
      ORV_TRY(visit(v));
    } else {
      ORV_ASSIGN(uint64_t w, word(k, exception, exceptions_end));
      ORV_TRY(visit(value_of_word(tag_, w)));
    }
    ++k;
  }
  if (k != values_) return corrupt("null bitmap disagrees");
  return ok_status();
}

Result<std::optional<uint64_t>> ColumnSegment::sum_float64(double& sum) const {
  using Out = std::optional<uint64_t>;
  // Without NULLs, value k is row k, so the loop below needs no bitmap.
  if (tag_ != static_cast<uint8_t>(ColumnType::Float64) || has_nulls()) return Out();
  if (shape_ != Shape::Plain && shape_ != Shape::NumDict && shape_ != Shape::Constant) return Out();
  // Adds into a local copy and stores it at the end, so an error in the middle leaves the caller's
  // sum as it was.
  double s = sum;
  const uint8_t* exception = u8p(words_);
  const uint8_t* exceptions_end = exception + words_.size();
  for (uint32_t k = 0; k < values_; ++k) {
    ORV_ASSIGN(uint64_t w, word(k, exception, exceptions_end));
    s += std::bit_cast<double>(w);
  }
  sum = s;
  // An empty segment answers 0, which differs from none: the first counts as summed, the second
  // makes the caller give up.
  return Out(values_);
}

// ---------------------------------------------------------------------------
// Folds

Result<std::optional<std::vector<std::string>>> load_column(SnapshotReader& reader, uint32_t table, uint16_t column,
                                                            uint8_t tag, uint64_t stamp, uint64_t rows) {
  using Out = std::optional<std::vector<std::string>>;
  // Collects copies of all segments before returning any, so a caller that gets a list knows the
  // whole column is covered. The price is holding the column's encoded bytes in memory at once.
  if (!foldable(tag)) return Out();
  std::vector<std::string> out;
  uint64_t total = 0;
  for (uint32_t n = 0;; ++n) {
    ORV_ASSIGN(std::optional<std::string> bytes, read_segment(reader, table, column, n));
    if (!bytes) break;
    ORV_ASSIGN(std::optional<ColumnSegment> seg, ColumnSegment::decode(*bytes, stamp, tag));
    if (!seg) return Out();
    total += seg->row_count();
    if (total > rows) return Out();
    // The decoded segment borrows from these bytes, so its row count is taken before they are
    // moved and it is not used afterwards.
    out.push_back(std::move(*bytes));
    // Stops before the increment wraps to 0, which would start reading the column again.
    if (n == UINT32_MAX) break;
  }
  // Catches a list that ends early: for 70,000 rows, a lone segment of 65,536 is refused, and a
  // second one of 4,464 completes it. A column with no segments is refused even when the expected
  // row count is 0.
  if (out.empty() || total != rows) return Out();
  return Out(std::move(out));
}

// Turns columns back into rows one block at a time: segment n of each listed column is decoded
// into its own list, then the lists are read across. All columns are loaded and compared first, so
// false is returned before any row is folded.
Result<bool> fold_groups(SnapshotReader& reader, uint32_t table, uint16_t column_count,
                         std::span<const std::pair<uint16_t, uint8_t>> columns, uint64_t stamp, uint64_t rows,
                         const RowFold& fold) {
  if (columns.empty()) return false;
  std::vector<std::vector<std::string>> lists;
  for (const auto& [ordinal, tag] : columns) {
    if (ordinal >= column_count) return false;
    ORV_ASSIGN(auto list, load_column(reader, table, ordinal, tag, stamp, rows));
    if (!list) return false;
    if (!lists.empty() && list->size() != lists.front().size()) return false;
    lists.push_back(std::move(*list));
  }
  // One row buffer is reused for the whole fold. Listed slots are overwritten for each row and the
  // rest keep their initial NULL, so `fold` must copy whatever it wants to keep beyond the call.
  ValueList working(column_count);
  std::vector<ValueList> values(columns.size());
  for (size_t n = 0; n < lists.front().size(); ++n) {
    uint32_t block = 0;
    for (size_t c = 0; c < columns.size(); ++c) {
      ORV_ASSIGN(ColumnSegment seg, decode_again(lists[c][n], stamp, columns[c].second));
      if (c == 0) {
        block = seg.row_count();
      } else if (seg.row_count() != block) {
        return EngineError::corrupt("group column segments disagree on block size");
      }
      values[c].clear();
      values[c].reserve(seg.row_count());
      ORV_TRY(seg.for_each_value([&](const Value& v) -> Status {
        values[c].push_back(v);
        return ok_status();
      }));
    }
    for (uint32_t r = 0; r < block; ++r) {
      // Values can be moved out because each list is cleared and refilled for the next block.
      for (size_t c = 0; c < columns.size(); ++c) working[columns[c].first] = std::move(values[c][r]);
      ORV_TRY(fold(working));
    }
  }
  return true;
}

// Reads the segments twice: a first pass that checks stamps and row counts, then a second that
// visits. This holds one segment in memory at a time, and nothing reaches the visitor until the
// whole column has been checked.
Result<bool> fold_column(SnapshotReader& reader, uint32_t table, uint16_t column, uint8_t tag,
                         const ValueVisitor& visit) {
  if (!foldable(tag)) return false;
  const std::optional<Current> cur = current_of(reader, table);
  if (!cur) return false;
  uint64_t total = 0;
  uint32_t count = 0;
  bool watermark = false;
  for (uint32_t n = 0;; ++n) {
    ORV_ASSIGN(std::optional<std::string> bytes, read_segment(reader, table, column, n));
    if (!bytes) break;
    ORV_ASSIGN(std::optional<ColumnSegment> seg, ColumnSegment::decode(*bytes, cur->stamp, tag));
    if (!seg) {
      watermark = true;
      break;
    }
    total += seg->row_count();
    if (total > cur->rows) return false;
    ++count;
    if (n == UINT32_MAX) break;
  }
  // Segments that are absent, unusable or too few for the whole table may still match the
  // watermark's stamp and row count.
  if (watermark || count == 0 || total != cur->rows)
    return fold_column_with_watermark(reader, table, column, tag, visit);
  for (uint32_t n = 0; n < count; ++n) {
    ORV_ASSIGN(std::optional<std::string> bytes, read_segment(reader, table, column, n));
    // Earlier segments may already have been visited, so answering "not served" here could make
    // the caller count their values again.
    if (!bytes) return EngineError::corrupt("column segment vanished mid-scan");
    ORV_ASSIGN(ColumnSegment seg, decode_again(*bytes, cur->stamp, tag));
    ORV_TRY(seg.for_each_value(visit));
  }
  return true;
}

Result<bool> fold_column_filtered(SnapshotReader& reader, uint32_t table, uint16_t column, uint8_t tag,
                                  const SegmentPredicate& p, uint8_t ptag, const ValueVisitor& visit) {
  if (!foldable(tag) || !foldable(ptag) || !predicate_fits(p, ptag)) return false;
  if (const std::optional<Current> cur = current_of(reader, table)) {
    ORV_ASSIGN(bool served, fold_filtered_segments(reader, table, column, tag, p, ptag, cur->stamp, cur->rows, visit));
    // A refusal has visited nothing, so falling through to the watermark cannot repeat values.
    if (served) return true;
  }
  ORV_ASSIGN(std::optional<SegmentWatermark> wm, reader.segment_watermark(table));
  if (!wm) return false;
  ORV_ASSIGN(bool served, fold_filtered_segments(reader, table, column, tag, p, ptag, wm->stamp, wm->row_count, visit));
  if (!served) return false;
  // The column list for the tail is made ascending and free of duplicates: value column 5 with
  // predicate column 2 gives 2, 5, and a column filtered on itself is listed once.
  std::vector<uint16_t> ordinals{column, p.column};
  std::sort(ordinals.begin(), ordinals.end());
  ordinals.erase(std::unique(ordinals.begin(), ordinals.end()), ordinals.end());
  ORV_TRY(reader.fold_columns_range(table, btree::KeyBound::excl(wm->key), btree::KeyBound::none(), ordinals,
                                    FoldOptions{}, [&](const ValueList& row) -> Status {
                                      if (p.column >= row.size() || column >= row.size())
                                        return EngineError::internal("segment tail row narrower than its columns");
                                      // Rows after the watermark have no segment min and max to
                                      // lean on, so each is tested by itself, with the same rule
                                      // the segments use.
                                      if (!value_passes(p, row[p.column])) return ok_status();
                                      return visit(row[column]);
                                    }));
  return true;
}

// Needs a single pass, unlike fold_column: the running sum is local and simply dropped when a
// later segment proves unusable or the rows do not add up. There is no watermark retry here.
Result<std::optional<std::pair<double, uint64_t>>> sum_float64(SnapshotReader& reader, uint32_t table,
                                                                uint16_t column) {
  using Out = std::optional<std::pair<double, uint64_t>>;
  const uint8_t tag = static_cast<uint8_t>(ColumnType::Float64);
  const std::optional<Current> cur = current_of(reader, table);
  if (!cur) return Out();
  // -0.0 is the identity of addition: a column of one -0.0 sums to -0.0, as
  // the row fold's sum does.
  double sum = -0.0;
  uint64_t values = 0, total = 0;
  uint32_t count = 0;
  for (uint32_t n = 0;; ++n) {
    ORV_ASSIGN(std::optional<std::string> bytes, read_segment(reader, table, column, n));
    if (!bytes) break;
    ORV_ASSIGN(std::optional<ColumnSegment> seg, ColumnSegment::decode(*bytes, cur->stamp, tag));
    if (!seg) return Out();
    total += seg->row_count();
    if (total > cur->rows) return Out();
    ORV_ASSIGN(std::optional<uint64_t> added, seg->sum_float64(sum));
    if (!added) return Out();
    values += *added;
    ++count;
    if (n == UINT32_MAX) break;
  }
  if (count == 0 || total != cur->rows) return Out();
  return Out(std::make_pair(sum, values));
}

// Recognises one exact shape: two operand pushes followed by a comparison, with a column on one
// side and a constant or parameter on the other. Anything longer or different gives none.
std::optional<SegmentPredicate> extract_predicate(const ExprProgram& filter, std::span<const Value> params) {
  if (filter.instrs.size() != 3) return std::nullopt;
  const Instr& a = filter.instrs[0];
  const Instr& b = filter.instrs[1];
  const Instr& cmp = filter.instrs[2];
  // Gives a pointer into the filter's constants or the parameters, or null when the instruction is
  // another kind or its index is out of range.
  auto operand = [&](const Instr& in) -> const Value* {
    if (in.op == Op::PushConst && in.idx() < filter.consts.size()) return &filter.consts[in.idx()];
    if (in.op == Op::PushParam && in.idx() < params.size()) return &params[in.idx()];
    return nullptr;
  };
  using P = SegmentPredicate::Op;
  P op;
  switch (cmp.op) {
    case Op::Eq: op = P::Eq; break;
    case Op::Lt: op = P::Lt; break;
    case Op::Le: op = P::Le; break;
    case Op::Gt: op = P::Gt; break;
    case Op::Ge: op = P::Ge; break;
    default: return std::nullopt;
  }
  const Value* value = nullptr;
  uint16_t column = 0;
  if (a.op == Op::PushCol && (value = operand(b)) != nullptr) {
    column = a.col();
  } else if (b.op == Op::PushCol && (value = operand(a)) != nullptr) {
    column = b.col();
    // The column stood on the right, so the comparison is turned around to put it on the left: `5
    // < col` becomes `col > 5`. Equality reads the same both ways.
    switch (op) {
      case P::Lt: op = P::Gt; break;
      case P::Gt: op = P::Lt; break;
      case P::Le: op = P::Ge; break;
      case P::Ge: op = P::Le; break;
      default: break;
    }
  } else {
    return std::nullopt;
  }
  SegmentPredicate p;
  p.column = column;
  p.op = op;
  if (value->is(ValueKind::Int)) {
    p.constant = value->as_int();
  } else if (value->is(ValueKind::Timestamp)) {
    p.constant = value->as_timestamp();
    p.timestamp = true;
  } else {
    // Other kinds, such as a Float or NULL, cannot be held in the predicate's 64-bit integer
    // constant.
    return std::nullopt;
  }
  return p;
}

}  // namespace orvane::colseg
