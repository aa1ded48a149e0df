/*
 * Checks the binary form of a Footprint and of its table sets, and the hex text form of a
 * PlanHash. Expected and damaged inputs are written as hex and turned into bytes by hex_bytes,
 * while encode supplies real encodings. Decoders take a buffer and a position, which moves past
 * the bytes read on success and stays put on failure. The tests pin fixed layouts and error
 * messages, then use round trips and mutated bytes to cover what the tables do not list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/footprint.h"

namespace orvane {
namespace {

using ByteVec = std::vector<uint8_t>;

// Collects two digits per byte, with hi holding the first one and -1 meaning that none is pending.
// Spaces are skipped wherever they stand, so rows can be grouped by field. Input must be hex
// digits and spaces with an even number of digits: nothing is validated, and a lone last digit is
// dropped.
ByteVec hex_bytes(std::string_view hex) {
  ByteVec out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    // Setting bit 0x20 turns an upper-case letter into lower case, so 'B' and 'b' both give 1 + 10
    // = 11.
    int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | d));
      hi = -1;
    }
  }
  return out;
}

ByteVec encode(const Footprint& fp) {
  ByteVec out;
  fp.encode(out);
  return out;
}

// A footprint with every field in use, for round trips and mutation.
Footprint rich_footprint() {
  Footprint fp;
  fp.tables_read = {1, 7, 4095};
  fp.tables_written = {7};
  // Bits 63, 2 and 0 are set, so both the highest and the lowest byte of the field are nonzero.
  fp.indexes_used = 0x8000000000000005ull;
  // Must stay false while tables_written has an entry, since decoding refuses a read-only
  // footprint with a write set.
  fp.read_only = false;
  fp.key = KeyRange{KeyBound{true, {{KeyPartKind::Param, 2}, {KeyPartKind::OuterCol, 9}}},
                    KeyBound{false, {{KeyPartKind::Constant, 65535}}}};
  return fp;
}

TEST(FootprintTest, ExactBytes) {
  // Fourteen bytes in all: two 16-bit table counts of zero, eight bytes of index bits, the
  // read_only flag and the key tag, 0 for a full scan.
  Footprint empty;
  empty.read_only = true;
  EXPECT_EQ(encode(empty), hex_bytes("00 00 00 00 00 00 00 00 00 00 00 00 01 00"));

  Footprint range;
  range.read_only = true;
  range.key = KeyRange{KeyBound{true, {{KeyPartKind::Param, 2}}}, std::nullopt};
  ByteVec bytes = encode(range);
  ByteVec prefix = hex_bytes("00 00 00 00 00 00 00 00 00 00 00 00 01");
  // The size is asserted first because the slices below would run past the end of a shorter
  // buffer. The prefix is the 13 bytes before the key tag.
  ASSERT_EQ(bytes.size(), prefix.size() + 8);
  EXPECT_EQ(ByteVec(bytes.begin(), bytes.begin() + prefix.size()), prefix);
  // Read in turn: tag 02 for a range, 03 for a lower bound that is present (bit 0) and inclusive
  // (bit 1), part count 1 as 01 00, kind 00 for Param, index 2 as 02 00, and 00 for the absent
  // upper bound. Multi-byte numbers are little-endian.
  EXPECT_EQ(ByteVec(bytes.begin() + prefix.size(), bytes.end()), hex_bytes("02 03 01 00 00 02 00 00"));
}

TEST(FootprintTest, RoundTripAdvancesPosition) {
  std::vector<Footprint> fps;
  fps.push_back(rich_footprint());
  Footprint point;
  point.tables_read = {3};
  point.tables_written = {3};
  point.key = KeyPoint{{{KeyPartKind::Param, 0}, {KeyPartKind::Param, 1}}};
  fps.push_back(point);
  Footprint unbounded;
  // A range without bounds must come back as a range and not collapse into KeyFull, which has its
  // own tag.
  unbounded.key = KeyRange{};
  fps.push_back(unbounded);

  for (const Footprint& fp : fps) {
    ByteVec bytes = {0xAA};  // embedded at an offset, followed by the embedder's bytes
    fp.encode(bytes);
    // Taken before the trailing 0xBB is added, so the decoder must stop exactly where the
    // footprint ends.
    size_t end = bytes.size();
    bytes.push_back(0xBB);
    size_t pos = 1;
    auto decoded = Footprint::decode(bytes, pos);
    ASSERT_TRUE(decoded.ok()) << decoded.error().display();
    EXPECT_EQ(*decoded, fp);
    EXPECT_EQ(pos, end);
  }
}

// Bit 2 of the bound byte is also set here and must be ignored. Two different encodings can
// therefore decode to equal footprints.
TEST(FootprintTest, BoundByteReadsOnlyLowBits) {
  // Bound byte 05: bit 0 set (present), bit 1 clear (exclusive).
  ByteVec bytes = hex_bytes("0000 0000 0000000000000000 00 02 05 0100 010700 00");
  size_t pos = 0;
  auto fp = Footprint::decode(bytes, pos);
  ASSERT_TRUE(fp.ok()) << fp.error().display();
  const auto& range = std::get<KeyRange>(fp->key);
  ASSERT_TRUE(range.lower.has_value());
  EXPECT_FALSE(range.lower->inclusive);
  EXPECT_EQ(range.lower->key, (FootprintKey{{KeyPartKind::Constant, 7}}));
  EXPECT_FALSE(range.upper.has_value());
  EXPECT_EQ(pos, bytes.size());
}

TEST(FootprintTest, DecodeErrors) {
  struct Case {
    const char* name;
    std::string hex;
    std::string message;
  };
  // Completes the rows that fail on a table id, so that the id is the only thing wrong with them.
  const std::string tail_full = "0000000000000000 00 00";  // indexes, read_only 0, Full
  // The rows also fix the order of the checks. "0110" is a count of 0x1001 = 4097 with no ids
  // behind it, and it reports the limit, so the count is checked before any id is read; "0104",
  // 1025 key parts, works the same way. In "00100000" the little-endian id is 0x1000 = 4096, one
  // above the largest id allowed. The read-only conflict is reported for an encoding that is
  // otherwise complete.
  const Case cases[] = {
      {"empty input", "", "truncated table set"},
      {"one count byte", "01", "truncated table set"},
      {"ids cut short", "0200 03000000 0400", "truncated table set"},
      {"duplicate ids", "0200 03000000 03000000 0000" + tail_full, "table set ids must be strictly ascending"},
      {"descending ids", "0200 05000000 04000000 0000" + tail_full, "table set ids must be strictly ascending"},
      {"id out of range", "0100 00100000 0000" + tail_full, "table id 4096 out of range"},
      {"range before order", "0200 05000000 00100000 0000" + tail_full, "table id 4096 out of range"},
      {"count over limit", "0110", "too many tables in table set"},
      {"bad write set", "0000 0100 ffffffff", "table id 4294967295 out of range"},
      {"missing indexes", "0000 0000 00000000", "truncated footprint"},
      {"missing read_only", "0000 0000 0000000000000000", "truncated footprint"},
      {"read_only 2", "0000 0000 0000000000000000 02 00", "bad read_only flag"},
      {"missing key tag", "0000 0000 0000000000000000 01", "truncated footprint"},
      {"key tag 3", "0000 0000 0000000000000000 01 03", "bad key access tag 3"},
      {"key tag 255", "0000 0000 0000000000000000 01 ff", "bad key access tag 255"},
      {"missing part count", "0000 0000 0000000000000000 01 01 00", "truncated footprint"},
      {"too many parts", "0000 0000 0000000000000000 01 01 0104", "too many key parts"},
      {"part cut short", "0000 0000 0000000000000000 01 01 0100 0001", "truncated footprint"},
      {"part kind 3", "0000 0000 0000000000000000 01 01 0100 030000", "bad key part tag"},
      {"missing lower bound", "0000 0000 0000000000000000 01 02", "truncated footprint"},
      {"missing upper bound", "0000 0000 0000000000000000 01 02 00", "truncated footprint"},
      {"read-only writer", "0000 0100 07000000 0000000000000000 01 00", "read-only footprint with write set"},
  };
  for (const Case& c : cases) {
    ByteVec bytes = hex_bytes(c.hex);
    size_t pos = 0;
    auto fp = Footprint::decode(bytes, pos);
    ASSERT_FALSE(fp.ok()) << c.name;
    EXPECT_EQ(fp.error().kind(), ErrorKind::Corrupt) << c.name;
    EXPECT_EQ(fp.error().message(), c.message) << c.name;
    EXPECT_EQ(pos, 0u) << c.name << ": a failed decode must not move the position";
  }
}

// Every truncation and every single-byte flip of a valid encoding either
// decodes or fails with Corrupt; it never crashes or reads out of bounds
// (run under the sanitizer build to see the latter).
TEST(FootprintTest, MutationNeverCrashes) {
  const ByteVec good = encode(rich_footprint());
  // Every proper prefix has to fail, because the encoding has no optional tail.
  for (size_t len = 0; len < good.size(); ++len) {
    ByteVec cut(good.begin(), good.begin() + len);
    size_t pos = 0;
    auto fp = Footprint::decode(cut, pos);
    ASSERT_FALSE(fp.ok()) << "truncated to " << len;
    EXPECT_EQ(fp.error().kind(), ErrorKind::Corrupt);
  }
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t mask : {0x01, 0x02, 0x10, 0x80, 0xFF}) {
      ByteVec flipped = good;
      flipped[i] ^= mask;
      size_t pos = 0;
      auto fp = Footprint::decode(flipped, pos);
      // Both outcomes are legitimate, since a flipped bit in indexes_used, for example, simply
      // gives another valid footprint.
      if (fp.ok()) {
        // Decoding may stop early: clearing bit 0 of the upper bound's byte makes that bound
        // absent and leaves its part count and part unread.
        EXPECT_LE(pos, flipped.size());
        // Whatever decoded must survive its own round trip unchanged (bound
        // bytes may carry ignored high bits, so the bytes themselves need not).
        ByteVec again = encode(*fp);
        size_t again_pos = 0;
        auto redecoded = Footprint::decode(again, again_pos);
        ASSERT_TRUE(redecoded.ok()) << "byte " << i << " mask " << int(mask);
        EXPECT_EQ(*redecoded, *fp) << "byte " << i << " mask " << int(mask);
        EXPECT_EQ(again_pos, again.size());
      } else {
        EXPECT_EQ(fp.error().kind(), ErrorKind::Corrupt);
      }
    }
  }
}

TEST(FootprintTest, KeyAccessEquality) {
  const FootprintKey k1 = {{KeyPartKind::Param, 1}};
  const FootprintKey k1c = {{KeyPartKind::Constant, 1}};
  struct Case {
    KeyAccess a, b;
    bool equal;
  };
  // Equality is structural and does not ask which rows are reached. A range from k1 to k1,
  // inclusive at both ends, differs from the point k1, and a point with no parts differs from a
  // full scan.
  const Case cases[] = {
      {KeyFull{}, KeyFull{}, true},
      {KeyPoint{k1}, KeyPoint{k1}, true},
      {KeyPoint{k1}, KeyPoint{k1c}, false},
      {KeyPoint{k1}, KeyRange{KeyBound{true, k1}, KeyBound{true, k1}}, false},
      {KeyPoint{{}}, KeyFull{}, false},
      {KeyRange{KeyBound{true, k1}, std::nullopt}, KeyRange{KeyBound{false, k1}, std::nullopt}, false},
      {KeyRange{KeyBound{true, k1}, std::nullopt}, KeyRange{std::nullopt, KeyBound{true, k1}}, false},
      {KeyRange{std::nullopt, KeyBound{false, k1}}, KeyRange{std::nullopt, KeyBound{false, k1}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a == c.b, c.equal);
}

// The ids stay ascending and unique after each operation; inserting a present id or removing an
// absent one changes nothing.
TEST(TableSetTest, SetOperations) {
  TableSet s = {1, 9};
  s.insert(5);
  EXPECT_EQ(s.ids(), (std::vector<uint32_t>{1, 5, 9}));
  s.insert(5);
  EXPECT_EQ(s.ids(), (std::vector<uint32_t>{1, 5, 9}));
  s.remove(4);
  EXPECT_EQ(s.ids(), (std::vector<uint32_t>{1, 5, 9}));
  s.remove(5);
  EXPECT_EQ(s.ids(), (std::vector<uint32_t>{1, 9}));
  EXPECT_TRUE(s.contains(9));
  EXPECT_FALSE(s.contains(5));

  TableSet u = {1, 9};
  u.union_with(TableSet{2, 9});
  EXPECT_EQ(u.ids(), (std::vector<uint32_t>{1, 2, 9}));

  EXPECT_EQ(TableSet{}.to_id_list_text(), "[]");
  EXPECT_EQ((TableSet{12, 3, 4095}).to_id_list_text(), "[3,12,4095]");
}

// Ids 0 to kMaxTableId fill the set completely, which shows that the size limit itself is still
// accepted by the decoder.
TEST(TableSetTest, DecodeLargestSet) {
  TableSet all;
  for (uint32_t id = 0; id <= TableSet::kMaxTableId; ++id) all.insert(id);
  ByteVec bytes;
  all.encode(bytes);
  size_t pos = 0;
  auto decoded = TableSet::decode(bytes, pos);
  ASSERT_TRUE(decoded.ok()) << decoded.error().display();
  EXPECT_EQ(decoded->size(), TableSet::kMaxTableSetSize);
  EXPECT_EQ(pos, bytes.size());
}

TEST(PlanHashTest, HexText) {
  PlanHash h;
  // The first bytes are 0a, 12, 1a and 22; the leading 0a shows that to_hex keeps a zero digit.
  // The last one, 31 * 8 + 10 = 258, wraps to 02 in the cast.
  for (size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<uint8_t>(i * 8 + 0x0a);
  const std::string hex = h.to_hex();
  EXPECT_EQ(hex.substr(0, 8), "0a121a22");
  EXPECT_EQ(hex.size(), 64u);

  std::string upper = hex;
  // std::toupper is undefined for negative values other than EOF, so the char goes through
  // unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {hex, upper}) {
    auto back = PlanHash::from_hex(text);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, h);
    EXPECT_EQ(back->to_hex(), hex);
  }
}

TEST(PlanHashTest, FromHexErrors) {
  const std::string good(64, 'a');
  struct Case {
    std::string text;
    std::string message;
  };
  // Wrong length is reported with its own message, and a sign or a space counts as invalid hex.
  // The error kind is Config, unlike the Corrupt that a damaged footprint gives.
  const Case cases[] = {
      {good.substr(0, 63), "plan hash must be 64 hex chars"},
      {good + "a", "plan hash must be 64 hex chars"},
      {"", "plan hash must be 64 hex chars"},
      // 64 bytes, but one character is non-ASCII (two bytes of UTF-8).
      {good.substr(0, 62) + "\xc3\xa9", "plan hash must be 64 hex chars"},
      {"g" + good.substr(1), "invalid hex in plan hash"},
      {good.substr(0, 63) + " ", "invalid hex in plan hash"},
      {good.substr(0, 31) + "+" + good.substr(32), "invalid hex in plan hash"},
  };
  for (const Case& c : cases) {
    auto r = PlanHash::from_hex(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Config);
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace orvane
