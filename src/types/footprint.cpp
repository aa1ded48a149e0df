/*
 * Converts footprints to and from a compact little-endian byte form, maintains the sorted id sets
 * inside them, and converts plan hashes to and from hex. A footprint is written as the read set,
 * the write set, the index word, the read-only byte and a tagged key access, and decoding reads
 * the same order. Decoders treat their input as possibly damaged: they return a corrupt error for
 * short or out-of-range data and move the caller's position only after everything has passed. Set
 * operations rely on ids being strictly ascending, which insert maintains and decode verifies.
 */
#include "types/footprint.h"

#include <algorithm>

#include "types/bytes.h"

namespace orvane {

namespace {

// Sets rarely name more than a handful of tables; reserving this much up
// front avoids regrowth without trusting the stored count.
constexpr size_t kReserveIds = 64;
// Caps the first reservation for a key in the same way; a longer key, up to kMaxKeyParts, still
// decodes by growing.
constexpr size_t kReserveParts = 8;

// Little-endian reads over a bounded window; each returns false when the
// input ends first.
class Reader {
 public:
  Reader(std::span<const uint8_t> bytes, size_t pos) : bytes_(bytes), pos_(pos) {}
  size_t pos() const { return pos_; }

  // Like the wider reads below, it leaves the position and the output untouched when too few bytes
  // remain.
  bool u8(uint8_t& v) {
    if (remaining() < 1) return false;
    v = bytes_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (remaining() < 2) return false;
    v = load_le16(bytes_.data() + pos_);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (remaining() < 4) return false;
    v = load_le32(bytes_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool u64(uint64_t& v) {
    if (remaining() < 8) return false;
    v = load_le64(bytes_.data() + pos_);
    pos_ += 8;
    return true;
  }

 private:
  // A start position past the end counts as no input; without that test the unsigned subtraction
  // would wrap to a huge size.
  size_t remaining() const { return pos_ <= bytes_.size() ? bytes_.size() - pos_ : 0; }
  std::span<const uint8_t> bytes_;
  size_t pos_;
};

EngineError truncated_footprint() { return EngineError::corrupt("truncated footprint"); }

// Writes a 2-byte part count, then 3 bytes for each part, so a key of two parts takes 8 bytes.
void encode_key(std::vector<uint8_t>& out, const FootprintKey& key) {
  append_le16(out, static_cast<uint16_t>(key.size()));
  for (const KeyPart& part : key) {
    out.push_back(static_cast<uint8_t>(part.kind));
    append_le16(out, part.index);
  }
}

Result<FootprintKey> decode_key(Reader& r) {
  uint16_t count = 0;
  if (!r.u16(count)) return truncated_footprint();
  // The limit is tested before any part is read, so an oversized count is reported as such even if
  // the input is also short.
  if (count > kMaxKeyParts) return EngineError::corrupt("too many key parts");
  FootprintKey key;
  key.reserve(std::min<size_t>(count, kReserveParts));
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t kind = 0;
    uint16_t index = 0;
    if (!r.u8(kind) || !r.u16(index)) return truncated_footprint();
    // Checked before the cast, so a KeyPartKind is made only from tags 0, 1 and 2.
    if (kind > 2) return EngineError::corrupt("bad key part tag");
    key.push_back(KeyPart{static_cast<KeyPartKind>(kind), index});
  }
  return key;
}

// The leading byte is 0 for no bound, 1 for an exclusive one and 3 for an inclusive one; a key
// follows only when bit 0 is set.
void encode_bound(std::vector<uint8_t>& out, const std::optional<KeyBound>& bound) {
  if (!bound) {
    out.push_back(0);
    return;
  }
  out.push_back(bound->inclusive ? 3 : 1);
  encode_key(out, bound->key);
}

Result<std::optional<KeyBound>> decode_bound(Reader& r) {
  uint8_t flags = 0;
  if (!r.u8(flags)) return truncated_footprint();
  // Only bits 0 (present) and 1 (inclusive) carry meaning; the rest are
  // ignored rather than refused, as the writer never sets them.
  if ((flags & 1) == 0) return std::optional<KeyBound>();
  ORV_ASSIGN(FootprintKey key, decode_key(r));
  return std::optional<KeyBound>(KeyBound{(flags & 2) != 0, std::move(key)});
}

}  // namespace

TableSet::TableSet(std::initializer_list<uint32_t> ids) {
  for (uint32_t id : ids) insert(id);
}

// Finds the first id not below the new one and inserts there, which keeps the vector sorted and
// free of duplicates: inserting 5, 2, 5 leaves 2, 5.
void TableSet::insert(uint32_t id) {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it == ids_.end() || *it != id) ids_.insert(it, id);
}

void TableSet::remove(uint32_t id) {
  // lower_bound may stop at a larger id, so equality is tested before erasing; removing an absent
  // id changes nothing.
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it != ids_.end() && *it == id) ids_.erase(it);
}

// A set can be joined with itself: its ids are already present, so insert does not alter the
// vector being walked.
void TableSet::union_with(const TableSet& other) {
  for (uint32_t id : other.ids_) insert(id);
}

bool TableSet::contains(uint32_t id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }

// Writes a 2-byte count and 4 bytes per id in ascending order, so equal sets give equal bytes. The
// set {3, 7} takes 10 bytes.
void TableSet::encode(std::vector<uint8_t>& out) const {
  append_le16(out, static_cast<uint16_t>(ids_.size()));
  for (uint32_t id : ids_) append_le32(out, id);
}

Result<TableSet> TableSet::decode(std::span<const uint8_t> bytes, size_t& pos) {
  Reader r(bytes, pos);
  uint16_t count = 0;
  if (!r.u16(count)) return EngineError::corrupt("truncated table set");
  if (count > kMaxTableSetSize) return EngineError::corrupt("too many tables in table set");
  TableSet set;
  set.ids_.reserve(std::min<size_t>(count, kReserveIds));
  for (uint16_t i = 0; i < count; ++i) {
    uint32_t id = 0;
    if (!r.u32(id)) return EngineError::corrupt("truncated table set");
    // Appended as stored instead of through insert, which would sort and merge the ids and so hide
    // the disorder the loop below must report.
    set.ids_.push_back(id);
  }
  // Validation runs after the read so that truncation is reported first,
  // then position by position with the range test before the order test.
  for (size_t i = 0; i < set.ids_.size(); ++i) {
    uint32_t id = set.ids_[i];
    if (id > kMaxTableId) return EngineError::corrupt("table id " + std::to_string(id) + " out of range");
    // Using <= refuses repeats as well as descending ids: both 3, 3 and 5, 2 fail. The binary
    // searches in this class depend on this order.
    if (i > 0 && id <= set.ids_[i - 1]) return EngineError::corrupt("table set ids must be strictly ascending");
  }
  pos = r.pos();
  return set;
}

// Gives "[3,7]" with no spaces, and "[]" for an empty set.
std::string TableSet::to_id_list_text() const {
  std::string out = "[";
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(ids_[i]);
  }
  out.push_back(']');
  return out;
}

void Footprint::encode(std::vector<uint8_t>& out) const {
  tables_read.encode(out);
  tables_written.encode(out);
  append_le64(out, indexes_used);
  out.push_back(read_only ? 1 : 0);
  if (const auto* point = std::get_if<KeyPoint>(&key)) {
    out.push_back(1);
    encode_key(out, point->key);
  } else if (const auto* range = std::get_if<KeyRange>(&key)) {
    out.push_back(2);
    encode_bound(out, range->lower);
    encode_bound(out, range->upper);
  } else {
    // Reached when the key is neither a point nor a range; decode turns tag 0 into KeyFull.
    out.push_back(0);
  }
}

Result<Footprint> Footprint::decode(std::span<const uint8_t> bytes, size_t& pos) {
  // Works on a copy of the position, so a failure partway leaves the caller's pos where it was.
  size_t at = pos;
  Footprint fp;
  ORV_ASSIGN(fp.tables_read, TableSet::decode(bytes, at));
  ORV_ASSIGN(fp.tables_written, TableSet::decode(bytes, at));
  // Each set decode moved `at` past its own bytes, so this reader starts at the index word.
  Reader r(bytes, at);
  uint8_t read_only = 0;
  if (!r.u64(fp.indexes_used) || !r.u8(read_only)) return truncated_footprint();
  // Values other than 0 and 1 are refused instead of being taken as true.
  if (read_only > 1) return EngineError::corrupt("bad read_only flag");
  fp.read_only = read_only == 1;
  uint8_t tag = 0;
  if (!r.u8(tag)) return truncated_footprint();
  switch (tag) {
    case 0:
      fp.key = KeyFull{};
      break;
    case 1: {
      ORV_ASSIGN(FootprintKey key, decode_key(r));
      fp.key = KeyPoint{std::move(key)};
      break;
    }
    case 2: {
      KeyRange range;
      // Lower comes before upper, matching encode; the two bounds carry no label that tells them
      // apart.
      ORV_ASSIGN(range.lower, decode_bound(r));
      ORV_ASSIGN(range.upper, decode_bound(r));
      fp.key = std::move(range);
      break;
    }
    default:
      return EngineError::corrupt("bad key access tag " + std::to_string(tag));
  }
  // Each field can be valid alone while the pair conflicts, so this is tested once the whole
  // footprint has been read.
  if (fp.read_only && !fp.tables_written.empty()) {
    return EngineError::corrupt("read-only footprint with write set");
  }
  pos = r.pos();
  return fp;
}

std::string PlanHash::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : bytes) {
    // Two digits per byte, high half first, with leading zeros kept: 0x0F gives "0f".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Result<PlanHash> PlanHash::from_hex(std::string_view text) {
  // The size counts bytes, so 64 bytes containing non-ASCII characters are not 64 characters; they
  // get the length message rather than the digit one.
  if (text.size() != 64 ||
      std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return EngineError::config("plan hash must be 64 hex chars");
  }
  PlanHash hash;
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    // A negative result marks a non-digit and must be caught before the shift. For "a3", hi is 10
    // and lo is 3, which gives 163.
    if (hi < 0 || lo < 0) return EngineError::config("invalid hex in plan hash");
    hash.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return hash;
}

}  // namespace orvane
