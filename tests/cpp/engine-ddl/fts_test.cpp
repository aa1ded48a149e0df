/*
 * Checks the full-text building blocks: choosing a tokenizer by name, splitting text into
 * positioned terms, building term keys, and packing a Doclist into bytes and back. Expected tokens
 * are written as text through render and doclists as hex, so a table row shows an input beside its
 * exact result. Docids must ascend strictly in a list, and positions must ascend strictly in an
 * entry; the codec tests work that rule from both sides, with valid lists and with bytes that
 * break it. Random text and flipped bytes then test the invariants on inputs nobody listed by
 * hand.
 */
#include "types/fts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <unicode/utf8.h>

#include "types/schema/schema.h"
#include "support/hex.h"

namespace orvane {
namespace {

using testing::hex;
using testing::to_hex;

// The docid extremes matter because docids are stored as signed differences, and the distance
// between these two does not fit in an int64_t.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The largest position an entry can hold; as a varint it takes five bytes, FF FF FF FF 0F.
constexpr uint32_t kMaxPos = std::numeric_limits<uint32_t>::max();

// "61 62 00" -> bytes; "" -> no bytes.
// Tokens as "term/position term/position ...".
std::string render(const std::vector<FtsToken>& tokens) {
  // No tokens gives an empty string, so an expected value of "" in the tables means that the text
  // holds no term at all.
  std::string out;
  for (const FtsToken& t : tokens) {
    if (!out.empty()) out.push_back(' ');
    out += t.term + "/" + std::to_string(t.position);
  }
  return out;
}

Doclist list(std::vector<DoclistEntry> entries) { return Doclist{std::move(entries)}; }

// The decode error text, or "ok".
std::string decode_outcome(const Bytes& bytes) {
  // The checks on kind and display text do not stop the test, so the message still reaches the
  // caller and is compared with the expected one even when one of them fails.
  Result<Doclist> r = Doclist::decode(bytes);
  if (r.ok()) return "ok";
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(r.error().display(), "database corrupt: " + r.error().message());
  return r.error().message();
}

// The result is a code: 0 for unicode61, 1 for ascii and 2 for a name that matches neither.
// Unicode white space is trimmed at both ends and ASCII case is ignored, but what remains must
// match in full, so an option after the name or a trailing NUL byte gives 2.
TEST(FtsTokenizerName, Parse) {
  struct Case {
    std::string name;
    uint8_t expected;
  };
  const Case cases[] = {
      {"  Unicode61 ", 0},
      {"unicode61", 0},
      {"ASCII", 1},
      {"\t\nascii\r\n", 1},
      {"\xE3\x80\x80" "ascii\xC2\xA0", 1},  // ideographic space, no-break space
      {"\xE2\x80\xA8unicode61\xE2\x80\x83", 0},  // line separator, em space
      {"porter", 2},
      {"unicode", 2},
      {"asci", 2},
      {"", 2},
      {"   ", 2},
      {"unicode61 remove_diacritics 0", 2},
      {"ascii\xFF", 2},
      {std::string("ascii\0", 6), 2},
      {"\xC4\xB0" "ascii", 2},  // only ASCII letters fold
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fts::parse_tokenizer(c.name), c.expected) << "name: " << c.name;
  }
}

struct TokenCase {
  std::string text;
  std::string expected;
};

// Letters, digits and bytes from 0x80 up make a term here, and other bytes end it. Positions count
// terms, not bytes: "x²y 3.14" gives x²y at 0, then 3 at 1 and 14 at 2, because the dot separates.
TEST(FtsTokenize, Ascii) {
  const TokenCase cases[] = {
      {"Hello, WORLD-wide 42", "hello/0 world/1 wide/2 42/3"},
      {"Café—bar", "café—bar/0"},
      {"CRÈME ÉTÉ", "crÈme/0 ÉtÉ/1"},  // no Unicode folding, no diacritic removal
      {"a_b", "a/0 b/1"},
      {"東京タワー 北京。上海", "東京タワー/0 北京。上海/1"},
      {"x²y 3.14 1,000", "x²y/0 3/1 14/2 1/3 000/4"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "abcdefghijklmnopqrstuvwxyz0123456789/0"},
      // Bytes whose low seven bits spell A to Z stay as they are, in the
      // eight-byte path and in the tail.
      {"\xC1\xDA\xC1\xDA\xC1\xDA\xC1\xDAQ\xC1", "\xC1\xDA\xC1\xDA\xC1\xDA\xC1\xDAq\xC1/0"},
      {"ab\xFF" "cd ef", "ab\xFF" "cd/0 ef/1"},
      {"\x80\x80 \xC3", "\x80\x80/0 \xC3/1"},
      {std::string("a\0B", 3), "a/0 b/1"},
      {"@[`{AZ}~", "az/0"},
      {"", ""},
      {"   \t\n", ""},
      {"!!! --- ...", ""},
  };
  for (const TokenCase& c : cases) {
    EXPECT_EQ(render(fts::tokenize(fts::kAscii, c.text)), c.expected) << "text: " << c.text;
  }
}

// Works on code points instead of bytes, so punctuation outside ASCII separates too: "Café—bar" is
// one term for the ASCII tokenizer and two here, with the accent folded away.
TEST(FtsTokenize, Unicode61) {
  const TokenCase cases[] = {
      {"Hello, WORLD-wide 42", "hello/0 world/1 wide/2 42/3"},
      {"Crème Brûlée, ÉTÉ", "creme/0 brulee/1 ete/2"},
      {"Café—bar", "cafe/0 bar/1"},
      {"İstanbul", "istanbul/0"},
      {"x²y", "x²y/0"},
      {"nai\xCC\x88ve", "nai/0 ve/1"},  // i + combining diaeresis splits the word
      {"e\xCC\x81t\xCC\x81" "e\xCC\x81", "e/0 t/1 e/2"},
      {"Straße ẞ", "straße/0 ß/1"},
      {"a_b", "a/0 b/1"},
      {"ŁÓDŹ Ğİ Ŵŷ", "lodz/0 gi/1 wy/2"},
      // Letters outside the table keep their marks or shapes.
      {"Æsir Þór ŒUVRE ǍB Ĳ ĸ", "æsir/0 þor/1 œuvre/2 ǎb/3 ĳ/4 ĸ/5"},
      // Each character lowercased on its own: no final-sigma context.
      {"ΣΑΣ Ωμέγα", "σασ/0 ωμέγα/1"},
      {"\xE2\x84\xAA" "elvin", "kelvin/0"},  // KELVIN SIGN lowercases to k
      {"ＡＢＣ", "ａｂｃ/0"},
      {"東京タワー 北京。上海", "東京タワー/0 北京/1 上海/2"},
      {"Ⅻ ٣٤ ½ 3.14", "ⅻ/0 ٣٤/1 ½/2 3/3 14/4"},
      // U+0345 is Alphabetic but folds to nothing: its run takes no position.
      {"a \xCD\x85 b x\xCD\x85y", "a/0 b/1 xy/2"},
      // Ill-formed UTF-8 separates: stray byte, truncated, overlong,
      // surrogate, above U+10FFFF.
      {"ab\xFF" "cd", "ab/0 cd/1"},
      {"caf\xC3", "caf/0"},
      {"a\xC0\x80" "b", "a/0 b/1"},
      {"x\xED\xA0\x80y", "x/0 y/1"},
      {"p\xF4\x90\x80\x80q", "p/0 q/1"},
      {"\xC3\xA9\xC3", "e/0"},
      {std::string("a\0B", 3), "a/0 b/1"},
      {"", ""},
      {"   \t\n\xE3\x80\x80", ""},
      {"!!! --- ... \xE2\x80\x94 \xCC\x81", ""},
  };
  for (const TokenCase& c : cases) {
    EXPECT_EQ(render(fts::tokenize(fts::kUnicode61, c.text)), c.expected) << "text: " << c.text;
  }
}

// A byte at a time, for comparison with the tokenizer's wide lower-casing.
std::string reference_ascii(std::string_view text) {
  std::vector<FtsToken> out;
  std::string term;
  auto flush = [&] {
    // The number of terms already emitted is the position of the next one, so a run of several
    // separators uses up no positions.
    if (!term.empty()) out.push_back(FtsToken{term, static_cast<uint32_t>(out.size())});
    term.clear();
  };
  // The loop variable must be unsigned: where char is signed, a byte such as 0xC1 would be
  // negative and fail the test for 0x80 and above.
  for (unsigned char b : text) {
    bool token = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b >= 0x80;
    if (!token) {
      flush();
    } else {
      // Upper and lower case ASCII letters lie 32 apart: 'A' is 65 and 'a' is 97.
      term.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
    }
  }
  // Text that ends inside a term has no separator after it, so the last term is emitted here.
  flush();
  return render(out);
}

bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    UChar32 c;
    // U8_NEXT moves i past one sequence and sets c to a negative value when that sequence is
    // ill-formed, so the loop ends for any input.
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, s.size(), c);
    if (c < 0) return false;
  }
  return true;
}

TEST(FtsTokenize, RandomBytesKeepTokenInvariants) {
  // The fixed seed makes a failing text come back on the next run.
  std::mt19937_64 rng(42);
  // Mostly letters with some separators, high bytes and valid accents.
  const std::string pieces[] = {"A", "z", "Q", "7", " ", ",", "\x80", "\xC1", "\xFF", "é", "É", "İ", "\xCC\x81", "\xCD\x85"};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // Between 0 and 59 pieces, so the texts include the empty one as well as some long enough for
    // the eight-byte path plus a tail.
    size_t len = rng() % 60;
    for (size_t i = 0; i < len; ++i) text += pieces[rng() % std::size(pieces)];

    // The ASCII result is compared in full with the reference; unicode61 has no second
    // implementation here, so below it is held to its invariants instead.
    EXPECT_EQ(render(fts::tokenize(fts::kAscii, text)), reference_ascii(text)) << text;

    std::vector<FtsToken> toks = fts::tokenize(fts::kUnicode61, text);
    for (size_t k = 0; k < toks.size(); ++k) {
      // Positions must have no gaps. A run that folds to nothing, such as a lone U+0345, must not
      // leave a hole.
      EXPECT_EQ(toks[k].position, k);
      EXPECT_FALSE(toks[k].term.empty());
      // A term key marks the end of its term with a 00 byte, so a NUL inside a term would make the
      // key ambiguous.
      EXPECT_EQ(toks[k].term.find('\0'), std::string::npos);
      EXPECT_TRUE(valid_utf8(toks[k].term)) << text;
    }
  }
}

// A key is the term's bytes, a 00 byte and the column as two bytes, high byte first: "ab" with
// column 3 gives 61 62, 00, 00 03. The prefix stops after the 00.
TEST(FtsTermKey, Bytes) {
  EXPECT_EQ(to_hex(fts::term_key("ab", 3)), "61 62 00 00 03");
  EXPECT_EQ(to_hex(fts::term_prefix("ab")), "61 62 00");
  EXPECT_EQ(to_hex(fts::term_key("abc", 0)), "61 62 63 00 00 00");
  EXPECT_EQ(to_hex(fts::term_key("é", 0x1234)), "c3 a9 00 12 34");

  // A range scan over the prefix of "ab" visits its columns in order and
  // never a longer term.
  Bytes prefix = fts::term_prefix("ab");
  auto starts_with_prefix = [&](const Bytes& key) {
    return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
  };
  EXPECT_TRUE(starts_with_prefix(fts::term_key("ab", 0)));
  EXPECT_TRUE(starts_with_prefix(fts::term_key("ab", 0xFFFF)));
  EXPECT_FALSE(starts_with_prefix(fts::term_key("abc", 0)));
  // This holds because the high byte comes first: 00 FF sorts before 01 00, while low byte first
  // would compare FF 00 with 00 01 and reverse them.
  EXPECT_LT(fts::term_key("ab", 0x00FF), fts::term_key("ab", 0x0100));
  // The 00 after "ab" meets 63, the "c" of "abc", so the shorter term sorts first whatever its
  // column is.
  EXPECT_LT(fts::term_key("ab", 0xFFFF), fts::term_key("abc", 0));
}

// The layout is a doc count, then per entry the zigzag docid difference, the position count and
// the position differences, all as varints. For docids 5 and 7 the differences 5 and 2 become 0A
// and 04, and positions 0 and 3 are stored as 00 03.
TEST(FtsDoclist, EncodeBytes) {
  struct Case {
    Doclist list;
    std::string bytes;
  };
  const Case cases[] = {
      {list({{5, {0, 3}}, {7, {1}}}), "02 0A 02 00 03 04 01 01"},
      {list({}), "00"},
      {list({{-1, {0}}}), "01 01 01 00"},
      {list({{0, {kMaxPos}}}), "01 00 01 FF FF FF FF 0F"},
      {list({{kMax, {0}}}), "01 FE FF FF FF FF FF FF FF FF 01 01 00"},
      {list({{kMin, {0}}}), "01 FF FF FF FF FF FF FF FF FF 01 01 00"},
      // MIN then MAX: the difference wraps to -1.
      {list({{kMin, {0}}, {kMax, {0}}}), "02 FF FF FF FF FF FF FF FF FF 01 01 00 01 01 00"},
  };
  for (const Case& c : cases) {
    Bytes encoded = c.list.encode();
    // Passing the table's text through hex and to_hex brings it to the lower-case form that to_hex
    // prints.
    EXPECT_EQ(to_hex(encoded), to_hex(hex(c.bytes)));
    Result<Doclist> back = Doclist::decode(encoded);
    ASSERT_TRUE(back.ok()) << c.bytes << ": " << back.error().display();
    EXPECT_EQ(*back, c.list) << c.bytes;
  }
}

TEST(FtsDoclist, RoundTrip) {
  std::vector<uint32_t> many_positions;
  // A count of 300 and steps of 1000 both need two-byte varints.
  for (uint32_t p = 0; p < 300; ++p) many_positions.push_back(p * 1000);
  Doclist long_list;
  // Docids run from -100000 to 109997 in steps of 3, so the list crosses zero, and its count of
  // 70000 takes a three-byte varint.
  for (int64_t d = 0; d < 70000; ++d) long_list.entries.push_back({d * 3 - 100000, {static_cast<uint32_t>(d)}});

  const Doclist cases[] = {
      list({{kMin, {0, kMaxPos}}}),
      list({{kMin, {1}}, {-1, {2}}, {0, {3}}, {1, {4}}, {kMax, {5}}}),
      // Rowids further apart than INT64_MAX round-trip through the wrap.
      list({{kMin + 1, {0}}, {kMax - 1, {0}}}),
      list({{-5, {0}}, {kMax, {0}}}),
      list({{kMin, {0}}, {1, {0}}, {kMax, {0}}}),
      list({{12, many_positions}}),
      long_list,
  };
  for (const Doclist& c : cases) {
    Result<Doclist> back = Doclist::decode(c.encode());
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, c);
  }
}

// The decoder takes padded numbers: 80 00 reads as 0 and 81 00 as 1. Such input would not encode
// back to the same bytes, so the decoded lists are compared.
TEST(FtsDoclist, DecodeAcceptsOverlongVarints) {
  struct Case {
    std::string bytes;
    Doclist expected;
  };
  const Case cases[] = {
      {"01 80 00 01 00", list({{0, {0}}})},
      {"01 80 80 80 80 80 80 80 80 80 01 01 00", list({{int64_t{1} << 62, {0}}})},
      {"01 0A 81 00 00", list({{5, {0}}})},
  };
  for (const Case& c : cases) {
    Result<Doclist> r = Doclist::decode(hex(c.bytes));
    ASSERT_TRUE(r.ok()) << c.bytes << ": " << r.error().display();
    EXPECT_EQ(*r, c.expected) << c.bytes;
  }
}

// The tenth byte of a varint can add just bit 63, so 01 is accepted there while 02 or a
// continuation bit overflows. For positions, 80 80 80 80 10 is 2^32, too large by itself, whereas
// FF FF FF FF 0F followed by 01 fails on the sum.
TEST(FtsDoclist, DecodeErrors) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"01 0A 00", "doclist entry has no positions"},
      {"02 0A 01 00 00 01 00", "doclist docids not strictly ascending"},
      {"02 0A 01 00 01 01 00", "doclist docids not strictly ascending"},  // 5 then 4
      {"01 0A 02 03 00", "doclist positions not strictly ascending"},
      {"01 0A 01 80", "truncated doclist varint"},
      {"", "truncated doclist varint"},
      {"01", "truncated doclist varint"},
      {"02 0A 01 00", "truncated doclist varint"},
      {"00 00", "trailing bytes in doclist"},
      {"01 00 01 00 00", "trailing bytes in doclist"},
      {"05 00", "doclist doc count exceeds buffer"},
      {"FF FF FF FF FF FF FF FF FF 01", "doclist doc count exceeds buffer"},
      {"FF FF FF FF FF FF FF FF FF 02", "doclist varint overflows u64"},
      {"01 FF FF FF FF FF FF FF FF FF 81 01 01 00", "doclist varint overflows u64"},
      {"01 00 01 80 80 80 80 80 80 80 80 80 7F", "doclist varint overflows u64"},
      // MAX, then +1: the delta as written leaves the range and the wrapped
      // sum does not ascend.
      {"02 FE FF FF FF FF FF FF FF FF 01 01 00 02 01 00", "doclist docid delta overflows i64"},
      {"01 00 01 80 80 80 80 10", "doclist position delta exceeds u32"},
      {"01 00 01 FF FF FF FF FF FF FF FF FF 01", "doclist position delta exceeds u32"},
      {"01 00 02 FF FF FF FF 0F 01", "doclist position exceeds u32"},
      {"01 00 02 01 FF FF FF FF 0F", "doclist position exceeds u32"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_outcome(hex(c.bytes)), c.message) << c.bytes;
  }
}

// AC 02 gives 0x2C + 2 * 128 = 300 and moves the cursor from 1 to 3. Padded 80 00 still moves it
// by two bytes, so the cursor follows the bytes read and not the value.
TEST(FtsDoclist, ReadVarintAdvancesCursor) {
  Bytes bytes = hex("05 AC 02 80 00 FF FF FF FF FF FF FF FF FF 01");
  size_t cursor = 0;
  const uint64_t expected[] = {5, 300, 0, std::numeric_limits<uint64_t>::max()};
  const size_t cursor_after[] = {1, 3, 5, 15};
  for (size_t k = 0; k < std::size(expected); ++k) {
    Result<uint64_t> v = fts::read_varint(bytes, cursor);
    ASSERT_TRUE(v.ok()) << k;
    EXPECT_EQ(*v, expected[k]);
    EXPECT_EQ(cursor, cursor_after[k]);
  }
  // The cursor now equals the buffer size, and reading there must report an error instead of
  // touching memory past the end.
  Result<uint64_t> end = fts::read_varint(bytes, cursor);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().message(), "truncated doclist varint");
}

// Every strict prefix of a valid list is refused, and no flipped byte
// crashes the decoder; what still decodes is a well-formed list.
TEST(FtsDoclist, TruncatedAndFlippedBytes) {
  const Doclist seeds[] = {
      list({{5, {0, 3}}, {7, {1}}}),
      list({{kMin, {0, 200, kMaxPos}}, {-1, {7}}, {300, {1, 2}}, {kMax, {9}}}),
      list({{1, {0}}, {128, {127, 128, 16384}}}),
  };
  // 0x80 flips just the continuation bit, which joins or splits neighbouring varints; 0x7F flips
  // the value bits and leaves the length alone.
  const uint8_t masks[] = {0x01, 0x02, 0x40, 0x7F, 0x80, 0xFF};
  for (const Doclist& seed : seeds) {
    const Bytes good = seed.encode();
    for (size_t len = 0; len < good.size(); ++len) {
      Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
      EXPECT_FALSE(Doclist::decode(cut).ok()) << to_hex(good) << " cut to " << len;
    }
    for (size_t i = 0; i < good.size(); ++i) {
      for (uint8_t m : masks) {
        Bytes bad = good;
        bad[i] ^= m;
        Result<Doclist> r = Doclist::decode(bad);
        if (!r.ok()) {
          EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
          continue;
        }
        for (size_t k = 0; k < r->entries.size(); ++k) {
          const DoclistEntry& e = r->entries[k];
          ASSERT_FALSE(e.positions.empty());
          if (k > 0) { EXPECT_LT(r->entries[k - 1].docid, e.docid); }
          for (size_t j = 1; j < e.positions.size(); ++j) EXPECT_LT(e.positions[j - 1], e.positions[j]);
        }
        // A flipped byte can yield a padded varint that encodes shorter, so the second round
        // compares lists and not bytes.
        Result<Doclist> again = Doclist::decode(r->encode());
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, *r);
      }
    }
  }
}

// Upsert keeps docid order and replaces the positions of an existing docid without merging: docid
// 5 with {0} given {4, 8} ends as {4, 8}.
TEST(FtsDoclist, Upsert) {
  struct Case {
    Doclist start;
    int64_t docid;
    std::vector<uint32_t> positions;
    Doclist expected;
  };
  const Case cases[] = {
      {list({{5, {0}}, {7, {1}}}), 6, {2}, list({{5, {0}}, {6, {2}}, {7, {1}}})},
      {list({{5, {0}}, {7, {1}}}), 5, {4, 8}, list({{5, {4, 8}}, {7, {1}}})},
      {list({{5, {0}}, {7, {1}}}), 7, {3}, list({{5, {0}}, {7, {3}}})},
      {list({{5, {0}}, {7, {1}}}), kMin, {1}, list({{kMin, {1}}, {5, {0}}, {7, {1}}})},
      {list({{5, {0}}, {7, {1}}}), kMax, {1}, list({{5, {0}}, {7, {1}}, {kMax, {1}}})},
      {list({}), -3, {0}, list({{-3, {0}}})},
  };
  for (const Case& c : cases) {
    Doclist d = c.start;
    d.upsert(c.docid, c.positions);
    EXPECT_EQ(d, c.expected) << "docid " << c.docid;
  }
}

}  // namespace
}  // namespace orvane
