// The payload envelope and delta-v1: headers, every refusal with its exact
// text, the encoder's matching rule, round trips and damaged inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "database/rretl/codec.h"
#include "rretl/huge_zeros.h"
#include "types/bytes.h"

namespace orvane {
namespace {

using rretl_codec::delta_decode;
using rretl_codec::delta_encode;
using rretl_codec::open_envelope;
using rretl_codec::seal_envelope;
using Buf = std::vector<uint8_t>;

// Exercises the payload envelope (a kind byte, a four-byte little-endian length, the payload) and
// the delta format (two eight-byte lengths, then INSERT and COPY instructions). Refusals are
// driven by hand-made bytes, built with bytes_of for envelopes and DeltaText for deltas, because
// the encoder would not produce them. The encoder is checked against one delta written out by hand
// and by round trips over edited pairs drawn from fixed seeds. The last test chains all the
// functions: encode, seal, damage, open, decode.
Buf bytes_of(std::initializer_list<int> v) {
  Buf b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

Buf random_bytes(std::mt19937_64& rng, size_t n) {
  Buf b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// A delta built instruction by instruction, for the decoder's refusals.
struct DeltaText {
  Buf b;
  DeltaText(uint64_t base_len, uint64_t target_len) {
    append_le64(b, base_len);
    append_le64(b, target_len);
  }
  // An INSERT is 0x00, a four-byte literal length and the literal, 5 bytes plus its text.
  // Returning the builder lets a case chain instructions and copy out b before the temporary dies.
  DeltaText& insert(const std::string& lit) {
    b.push_back(0x00);
    append_le32(b, static_cast<uint32_t>(lit.size()));
    b.insert(b.end(), lit.begin(), lit.end());
    return *this;
  }
  // A COPY is 0x01 with an eight-byte base offset and an eight-byte length, 17 bytes whatever it
  // copies. Both numbers are written unchecked, so a case can ask for a range that overflows.
  DeltaText& copy(uint64_t off, uint64_t n) {
    b.push_back(0x01);
    append_le64(b, off);
    append_le64(b, n);
    return *this;
  }
  DeltaText& raw(std::initializer_list<int> v) {
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return *this;
  }
};

TEST(Envelope, SealsAndOpensEveryKindAsAView) {
  EXPECT_EQ(seal_envelope(1, {}).value(), bytes_of({1, 0, 0, 0, 0}));
  for (uint8_t kind : {1, 2, 3}) {
    const Buf payload = {'a', 'b', 'c'};
    const auto env = seal_envelope(kind, payload);
    ASSERT_TRUE(env.ok());
    EXPECT_EQ(env.value(), bytes_of({kind, 3, 0, 0, 0, 'a', 'b', 'c'}));
    const auto opened = open_envelope(env.value());
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->kind, kind);
    // The payload has to be a view five bytes into the sealed buffer, not a copy. Whoever opens an
    // envelope must keep its buffer alive while the payload is in use.
    EXPECT_EQ(opened->payload.data(), env->data() + 5);
    EXPECT_EQ(Buf(opened->payload.begin(), opened->payload.end()), payload);
  }
  const auto empty = open_envelope(bytes_of({1, 0, 0, 0, 0}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->payload.empty());
}

TEST(Envelope, SealRefusesAPayloadPastTheCap) {
  HugeZeros huge;
  ASSERT_NE(huge.p, MAP_FAILED);
  // The length field has 32 bits, so 4294967295 is the largest size it can state; the region is
  // 2^32 bytes, exactly one more.
  const auto env = seal_envelope(1, huge.span());
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(env.error().message(), "payload is 4294967296 bytes; the envelope caps at 4294967295");
}

TEST(Envelope, OpenRefusals) {
  struct Case {
    Buf input;
    ErrorKind kind;
    std::string message;
  };
  // The two truncated inputs have fewer than the five header bytes. Kind 0 gets the same text as
  // kinds above 3, so the accepted range is 1 to 3. The claimed length must match exactly: a byte
  // too many is refused just like a byte too few.
  const Case cases[] = {
      {{}, ErrorKind::Corrupt, "envelope truncated before its header"},
      {bytes_of({1, 0, 0, 0}), ErrorKind::Corrupt, "envelope truncated before its header"},
      {bytes_of({0, 0, 0, 0, 0}), ErrorKind::Unsupported,
       "envelope kind 0 is newer than this build supports (max 3) — refusing rather than guessing"},
      {bytes_of({4, 0, 0, 0, 0}), ErrorKind::Unsupported,
       "envelope kind 4 is newer than this build supports (max 3) — refusing rather than guessing"},
      {bytes_of({255, 0, 0, 0, 0}), ErrorKind::Unsupported,
       "envelope kind 255 is newer than this build supports (max 3) — refusing rather than guessing"},
      {bytes_of({1, 3, 0, 0, 0, 'a', 'b', 'c', 'd'}), ErrorKind::Corrupt,
       "envelope claims 3 payload bytes but carries 4"},
      {bytes_of({2, 3, 0, 0, 0, 'a', 'b'}), ErrorKind::Corrupt, "envelope claims 3 payload bytes but carries 2"},
      {bytes_of({3, 0xff, 0xff, 0xff, 0xff}), ErrorKind::Corrupt,
       "envelope claims 4294967295 payload bytes but carries 0"},
  };
  for (const Case& c : cases) {
    const auto r = open_envelope(c.input);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(DeltaEncode, MatchingRule) {
  std::mt19937_64 rng(7);
  const Buf base = random_bytes(rng, 1000);

  const auto same = delta_encode(base, base);
  ASSERT_TRUE(same.has_value());
  // One COPY of the whole base: 16 header bytes plus 17 for the instruction.
  EXPECT_EQ(same->size(), 33u);
  EXPECT_EQ(delta_decode(base, *same).value(), base);

  // Matches start on the base's 16-byte blocks only: dropping the first byte
  // leaves 15 literal bytes before the copy of block 1 onwards.
  const Buf shifted(base.begin() + 1, base.end());
  DeltaText expected(1000, 999);
  // The literal is base[1] to base[15]; the copy starts at offset 16 and takes the other 984
  // bytes, and 15 + 984 = 999.
  expected.insert(std::string(base.begin() + 1, base.begin() + 16)).copy(16, 984);
  const auto d = delta_encode(base, shifted);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, expected.b);

  const Buf small(15, 'x');
  const Buf sixteen(16, 'x');
  EXPECT_FALSE(delta_encode(base, Buf{}).has_value());
  EXPECT_FALSE(delta_encode(base, small).has_value());
  EXPECT_FALSE(delta_encode(small, small).has_value());
  EXPECT_FALSE(delta_encode(Buf(15, 'x'), Buf(100, 'x')).has_value());
  // 16 equal bytes: a 33-byte delta is not below 16 + 5.
  EXPECT_FALSE(delta_encode(sixteen, sixteen).has_value());
  // Unrelated bytes are kept whole.
  EXPECT_FALSE(delta_encode(base, random_bytes(rng, 1000)).has_value());
}

TEST(DeltaDecode, Refusals) {
  const Buf base10(10, 'b');
  struct Case {
    Buf delta;
    std::string detail;
  };
  // Some inputs break more than one rule, so the texts also fix which one is reported. COPY 3+8
  // ends at 11, past the 10-byte base, and would exceed the target length of 4 too; the bounds
  // win. UINT64_MAX + 1 wraps to 0, which a bounds comparison would accept, so the overflow has
  // its own refusal. With offset 0 and length UINT64_MAX the sum still fits, and that case falls
  // to the bounds check.
  const Case cases[] = {
      {Buf(15, 0), "truncated before the header"},
      {DeltaText(9, 0).b, "base is 10 bytes but the delta was made against 9 — wrong base"},
      {DeltaText(10, uint64_t{1} << 32).b, "target_len 4294967296 exceeds the envelope cap"},
      {DeltaText(10, 4).raw({0, 4, 0, 0}).b, "truncated INSERT header"},
      {DeltaText(10, 4).raw({0, 4, 0, 0, 0, 'a', 'b', 'c'}).b, "truncated INSERT body"},
      {DeltaText(10, 4).raw({1, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0}).b, "truncated COPY"},
      {DeltaText(10, 4).copy(UINT64_MAX, 1).b, "COPY overflows"},
      {DeltaText(10, 4).copy(3, 8).b, "COPY 3+8 reaches past the 10-byte base"},
      {DeltaText(10, 4).insert("ab").copy(0, UINT64_MAX).b, "COPY 0+18446744073709551615 reaches past the 10-byte base"},
      {DeltaText(10, 12).insert("0123456789").insert("abc").b, "instructions produce more than target_len"},
      {DeltaText(10, 12).insert("0123456789").b, "instructions produce 10 bytes, header promises 12"},
      {DeltaText(10, 1).raw({0x02}).b, "unknown instruction 0x02"},
      {DeltaText(10, 1).raw({0xff}).b, "unknown instruction 0xff"},
      {DeltaText(10, 1).b, "instructions produce 0 bytes, header promises 1"},
      // The crossing instruction decides, before a later malformed one.
      {DeltaText(10, 2).insert("abc").raw({0x07}).b, "instructions produce more than target_len"},
  };
  for (const Case& c : cases) {
    const auto r = delta_decode(base10, c.delta);
    ASSERT_FALSE(r.ok()) << c.detail;
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
    EXPECT_EQ(r.error().message(), "delta-v1: " + c.detail);
  }
  // The running length is checked for overflow even when every COPY is in
  // bounds of a huge base (seen through the zero region, never read).
  HugeZeros huge;
  ASSERT_NE(huge.p, MAP_FAILED);
  // The header names the region's own length as the base, so the wrong-base check passes and the
  // COPY is in bounds. What remains to refuse is 2^32 bytes of output against a promised 1.
  const Buf wrap = DeltaText(HugeZeros::kLen, 1).copy(0, HugeZeros::kLen).b;
  EXPECT_EQ(delta_decode(huge.span(), wrap).error().message(), "delta-v1: instructions produce more than target_len");
}

TEST(DeltaDecode, EdgeAcceptances) {
  const Buf base = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  struct Case {
    Buf delta;
    std::string target;
  };
  // Limits that still count as valid: 0 bytes at offset 10 and 3 bytes at offset 7 both end at 10,
  // which is not past the base. Empty instructions are accepted too.
  const Case cases[] = {
      {DeltaText(10, 0).b, ""},
      {DeltaText(10, 0).copy(10, 0).insert("").b, ""},
      {DeltaText(10, 3).copy(7, 3).b, "789"},
      {DeltaText(10, 5).insert("ab").copy(0, 2).insert("z").b, "ab01z"},
  };
  for (const Case& c : cases) {
    const auto r = delta_decode(base, c.delta);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(std::string(r->begin(), r->end()), c.target);
  }
  EXPECT_EQ(delta_decode(Buf(999, 0), delta_encode(Buf(1000, 'q'), Buf(1000, 'q')).value()).error().message(),
            "delta-v1: base is 999 bytes but the delta was made against 1000 — wrong base");
}

// Seeded edits of the kinds a document sees between versions: overwrites,
// insertions and deletions, in text-like and random content.
Buf edited(std::mt19937_64& rng, const Buf& from, int edits) {
  Buf b = from;
  for (int i = 0; i < edits; ++i) {
    // A deletion can empty the buffer, and a remainder by zero is undefined, so an empty buffer is
    // edited at 0.
    const size_t at = b.empty() ? 0 : rng() % b.size();
    const size_t n = 1 + rng() % 40;
    switch (rng() % 3) {
      case 0:
        // The end is clamped to the buffer, so an overwrite near the tail changes fewer than n
        // bytes and the length stays as it was.
        for (size_t k = at; k < std::min(b.size(), at + n); ++k) b[k] = static_cast<uint8_t>(rng());
        break;
      case 1: {
        const Buf lit = random_bytes(rng, n);
        b.insert(b.begin() + at, lit.begin(), lit.end());
        break;
      }
      default:
        b.erase(b.begin() + at, b.begin() + std::min(b.size(), at + n));
    }
  }
  return b;
}

Buf text_like(std::mt19937_64& rng, size_t n) {
  static const char* words[] = {"the ", "store ", "keeps ", "every ", "version ", "of ", "a ", "document\n"};
  Buf b;
  while (b.size() < n) {
    const char* w = words[rng() % 8];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  b.resize(n);
  return b;
}

TEST(Delta, RoundTripsOnSeededPairs) {
  std::mt19937_64 rng(47);
  int deltas = 0;
  for (int round = 0; round < 200; ++round) {
    // Every tenth round takes a base of 0 to 63 bytes, the others 16 to 20015. Multiples of ten
    // are even, so the short bases are all random bytes, not text.
    const size_t len = (round % 10 == 0) ? rng() % 64 : 16 + rng() % 20000;
    const Buf base = (round % 2) ? text_like(rng, len) : random_bytes(rng, len);
    const Buf target = edited(rng, base, static_cast<int>(rng() % 12));
    for (const auto& [b, t] : {std::pair{&base, &target}, std::pair{&target, &base}}) {
      const auto d = delta_encode(*b, *t);
      if (!d) continue;
      ++deltas;
      EXPECT_LT(d->size(), t->size() + 5);
      const auto back = delta_decode(*b, *d);
      ASSERT_TRUE(back.ok()) << back.error().display();
      ASSERT_EQ(back.value(), *t) << "round " << round;
    }
  }
  // Pairs without a delta are skipped and assert nothing, so a floor is needed: of 400 attempts,
  // two directions in 200 rounds, more than 300 must yield one.
  EXPECT_GT(deltas, 300);
}

// Damaged envelopes and deltas are refused or decode to something of the
// promised length; never a crash or a read out of bounds (run under the
// sanitizer build).
TEST(Delta, TruncationsAndByteFlipsNeverCrash) {
  std::mt19937_64 rng(4747);
  for (int round = 0; round < 30; ++round) {
    const Buf base = text_like(rng, 200 + rng() % 3000);
    const Buf target = edited(rng, base, 1 + static_cast<int>(rng() % 6));
    const auto d = delta_encode(base, target);
    if (!d) continue;
    const Buf env = seal_envelope(2, *d).value();
    for (size_t cut = 0; cut < env.size(); ++cut) {
      const Buf shorter(env.begin(), env.begin() + cut);
      EXPECT_FALSE(open_envelope(shorter).ok()) << cut;
      // The envelope is five bytes longer than the delta, so cut can run past the delta's end; the
      // clamp makes sure that at least its last byte is dropped.
      const Buf delta_cut(d->begin(), d->begin() + std::min(cut, d->size() - 1));
      // The encoder emits no empty instruction, so every cut loses output.
      EXPECT_FALSE(delta_decode(base, delta_cut).ok()) << cut;
    }
    for (int flip = 0; flip < 400; ++flip) {
      Buf bad = env;
      const size_t at = rng() % bad.size();
      // The mask is 1 to 255 and cannot be 0, so the byte really changes.
      bad[at] ^= static_cast<uint8_t>(1 + rng() % 255);
      const auto opened = open_envelope(bad);
      // A change to byte 0 alters the kind; one in bytes 1 to 4 alters the length, which then no
      // longer matches the payload. Kind 2 can become 1 or 3 and still open, so the check is that
      // kind and size are not both as before.
      if (at < 5) {
        EXPECT_FALSE(opened.ok() && opened->kind == 2 && opened->payload.size() == d->size()) << at;
      }
      if (!opened.ok()) continue;
      const auto out = delta_decode(base, opened->payload);
      if (out.ok()) {
        // Damage inside a literal can decode to wrong bytes without an error, so just the length
        // is compared. It is read from the damaged payload, because the flipped byte may lie in
        // the target length itself.
        EXPECT_EQ(out->size(), load_le64(opened->payload.data() + 8));
      }
    }
  }
}

}  // namespace
}  // namespace orvane
