#include "types/blake3.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "types/bytes.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace orvane {
namespace {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr size_t kChunkLen = 1024;

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(uint32_t s[16], int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

void load_words(const uint8_t block[64], uint32_t m[16]) {
  for (int i = 0; i < 16; ++i)
    m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
           uint32_t(block[4 * i + 3]) << 24;
}

// Round r reads message word kSchedule[r][i] where round 0 reads word i:
// the permutation applied r times.
struct Schedule {
  uint8_t at[7][16];
};
constexpr Schedule make_schedule() {
  Schedule s{};
  for (int i = 0; i < 16; ++i) s.at[0][i] = static_cast<uint8_t>(i);
  for (int r = 1; r < 7; ++r) {
    for (int i = 0; i < 16; ++i) s.at[r][i] = s.at[r - 1][kPermutation[i]];
  }
  return s;
}
constexpr Schedule kSchedule = make_schedule();

// The full 16-word output of the compression function.
void compress_portable(const uint32_t cv[8], const uint8_t block[64], uint64_t counter, uint32_t block_len,
              uint32_t flags, uint32_t out[16]) {
  uint32_t m[16];
  load_words(block, m);
  uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                    kIv[0], kIv[1], kIv[2], kIv[3], uint32_t(counter), uint32_t(counter >> 32), block_len, flags};
  for (int round = 0; round < 7; ++round) {
    const uint8_t* at = kSchedule.at[round];
    g(s, 0, 4, 8, 12, m[at[0]], m[at[1]]);
    g(s, 1, 5, 9, 13, m[at[2]], m[at[3]]);
    g(s, 2, 6, 10, 14, m[at[4]], m[at[5]]);
    g(s, 3, 7, 11, 15, m[at[6]], m[at[7]]);
    g(s, 0, 5, 10, 15, m[at[8]], m[at[9]]);
    g(s, 1, 6, 11, 12, m[at[10]], m[at[11]]);
    g(s, 2, 7, 8, 13, m[at[12]], m[at[13]]);
    g(s, 3, 4, 9, 14, m[at[14]], m[at[15]]);
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define ORV_SSE41 __attribute__((target("sse4.1")))

struct Rows4 {
  __m128i a, b, c, d;
};

ORV_SSE41 inline __m128i rotr_bits(__m128i x, int n) {
  return _mm_or_si128(_mm_srli_epi32(x, n), _mm_slli_epi32(x, 32 - n));
}

ORV_SSE41 inline void g4(Rows4& s, __m128i mx, __m128i my) {
  const __m128i rot16 = _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  const __m128i rot8 = _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
  s.a = _mm_add_epi32(_mm_add_epi32(s.a, s.b), mx);
  s.d = _mm_shuffle_epi8(_mm_xor_si128(s.d, s.a), rot16);
  s.c = _mm_add_epi32(s.c, s.d);
  s.b = rotr_bits(_mm_xor_si128(s.b, s.c), 12);
  s.a = _mm_add_epi32(_mm_add_epi32(s.a, s.b), my);
  s.d = _mm_shuffle_epi8(_mm_xor_si128(s.d, s.a), rot8);
  s.c = _mm_add_epi32(s.c, s.d);
  s.b = rotr_bits(_mm_xor_si128(s.b, s.c), 7);
}

ORV_SSE41 inline __m128i words4(const uint32_t m[16], const uint8_t* at, int w, int x, int y, int z) {
  return _mm_setr_epi32(int(m[at[w]]), int(m[at[x]]), int(m[at[y]]), int(m[at[z]]));
}

// The same function on the four rows of the state at once, the four G of a
// column step (then of a diagonal step) side by side in the lanes. A hash of
// a short row is one or two compressions, so this is where its time goes.
ORV_SSE41 void compress_sse41(const uint32_t cv[8], const uint8_t block[64], uint64_t counter, uint32_t block_len,
                              uint32_t flags, uint32_t out[16]) {
  uint32_t m[16];
  load_words(block, m);
  const __m128i cv_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  const __m128i cv_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  Rows4 s{cv_lo, cv_hi, _mm_setr_epi32(int(kIv[0]), int(kIv[1]), int(kIv[2]), int(kIv[3])),
          _mm_setr_epi32(int(uint32_t(counter)), int(uint32_t(counter >> 32)), int(block_len), int(flags))};
  for (int r = 0; r < 7; ++r) {
    const uint8_t* at = kSchedule.at[r];
    g4(s, words4(m, at, 0, 2, 4, 6), words4(m, at, 1, 3, 5, 7));
    // Lane i of b holds word 4 + i: the diagonals' a, c and d turn under it.
    s.a = _mm_shuffle_epi32(s.a, _MM_SHUFFLE(2, 1, 0, 3));
    s.d = _mm_shuffle_epi32(s.d, _MM_SHUFFLE(1, 0, 3, 2));
    s.c = _mm_shuffle_epi32(s.c, _MM_SHUFFLE(0, 3, 2, 1));
    g4(s, words4(m, at, 14, 8, 10, 12), words4(m, at, 15, 9, 11, 13));
    s.a = _mm_shuffle_epi32(s.a, _MM_SHUFFLE(0, 3, 2, 1));
    s.d = _mm_shuffle_epi32(s.d, _MM_SHUFFLE(1, 0, 3, 2));
    s.c = _mm_shuffle_epi32(s.c, _MM_SHUFFLE(2, 1, 0, 3));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(s.a, s.c));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_xor_si128(s.b, s.d));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_xor_si128(s.c, cv_lo));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_xor_si128(s.d, cv_hi));
}
#undef ORV_SSE41

#define ORV_AVX2 __attribute__((target("avx2")))

ORV_AVX2 inline __m256i rotr8x(__m256i x, int n) {
  return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
}

ORV_AVX2 __attribute__((always_inline)) inline void g8(__m256i s[16], int a, int b, int c, int d, __m256i mx, __m256i my) {
  const __m256i rot16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4,
                                         5, 10, 11, 8, 9, 14, 15, 12, 13);
  const __m256i rot8 = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6, 7,
                                        4, 9, 10, 11, 8, 13, 14, 15, 12);
  s[a] = _mm256_add_epi32(_mm256_add_epi32(s[a], s[b]), mx);
  s[d] = _mm256_shuffle_epi8(_mm256_xor_si256(s[d], s[a]), rot16);
  s[c] = _mm256_add_epi32(s[c], s[d]);
  s[b] = rotr8x(_mm256_xor_si256(s[b], s[c]), 12);
  s[a] = _mm256_add_epi32(_mm256_add_epi32(s[a], s[b]), my);
  s[d] = _mm256_shuffle_epi8(_mm256_xor_si256(s[d], s[a]), rot8);
  s[c] = _mm256_add_epi32(s[c], s[d]);
  s[b] = rotr8x(_mm256_xor_si256(s[b], s[c]), 7);
}

// Word w of each of eight rows into row w: v[i] holds eight words of lane i
// before, word i of the eight lanes after.
ORV_AVX2 inline void transpose8(__m256i v[8]) {
  const __m256i ab_lo = _mm256_unpacklo_epi32(v[0], v[1]), ab_hi = _mm256_unpackhi_epi32(v[0], v[1]);
  const __m256i cd_lo = _mm256_unpacklo_epi32(v[2], v[3]), cd_hi = _mm256_unpackhi_epi32(v[2], v[3]);
  const __m256i ef_lo = _mm256_unpacklo_epi32(v[4], v[5]), ef_hi = _mm256_unpackhi_epi32(v[4], v[5]);
  const __m256i gh_lo = _mm256_unpacklo_epi32(v[6], v[7]), gh_hi = _mm256_unpackhi_epi32(v[6], v[7]);
  const __m256i abcd_04 = _mm256_unpacklo_epi64(ab_lo, cd_lo), abcd_15 = _mm256_unpackhi_epi64(ab_lo, cd_lo);
  const __m256i abcd_26 = _mm256_unpacklo_epi64(ab_hi, cd_hi), abcd_37 = _mm256_unpackhi_epi64(ab_hi, cd_hi);
  const __m256i efgh_04 = _mm256_unpacklo_epi64(ef_lo, gh_lo), efgh_15 = _mm256_unpackhi_epi64(ef_lo, gh_lo);
  const __m256i efgh_26 = _mm256_unpacklo_epi64(ef_hi, gh_hi), efgh_37 = _mm256_unpackhi_epi64(ef_hi, gh_hi);
  v[0] = _mm256_permute2x128_si256(abcd_04, efgh_04, 0x20);
  v[1] = _mm256_permute2x128_si256(abcd_15, efgh_15, 0x20);
  v[2] = _mm256_permute2x128_si256(abcd_26, efgh_26, 0x20);
  v[3] = _mm256_permute2x128_si256(abcd_37, efgh_37, 0x20);
  v[4] = _mm256_permute2x128_si256(abcd_04, efgh_04, 0x31);
  v[5] = _mm256_permute2x128_si256(abcd_15, efgh_15, 0x31);
  v[6] = _mm256_permute2x128_si256(abcd_26, efgh_26, 0x31);
  v[7] = _mm256_permute2x128_si256(abcd_37, efgh_37, 0x31);
}

// Eight single-chunk inputs (each at most kChunkLen bytes), lane i hashing
// input i: block by block, a lane whose input has ended keeps its value.
// Message words are read as the processor stores them (little-endian).
// `chained`: the eight are chunks `counter`, `counter` + 1, ... of one
// longer input, and each out is that chunk's chaining value; else each is
// an input of its own and out its hash.
ORV_AVX2 void hash8_avx2(const std::string_view in[8], Blake3Digest* out[8], bool chained = false,
                         uint64_t counter = 0) {
  alignas(32) static const uint8_t kZero[64] = {};
  size_t blocks[8];
  size_t most = 1;
  for (int l = 0; l < 8; ++l) {
    blocks[l] = in[l].size() == 0 ? 1 : (in[l].size() + 63) / 64;
    most = std::max(most, blocks[l]);
  }
  __m256i cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = _mm256_set1_epi32(int(kIv[i]));
  alignas(32) uint8_t tails[8][64];
  alignas(32) uint32_t lens[8], flags[8], live[8], counter_lo[8], counter_hi[8];
  for (int l = 0; l < 8; ++l) {
    const uint64_t c = chained ? counter + static_cast<uint64_t>(l) : 0;
    counter_lo[l] = uint32_t(c);
    counter_hi[l] = uint32_t(c >> 32);
  }
  const uint32_t last = chained ? kChunkEnd : kChunkEnd | kRoot;
  for (size_t b = 0; b < most; ++b) {
    const uint8_t* block[8];
    for (int l = 0; l < 8; ++l) {
      live[l] = b < blocks[l] ? 0xFFFFFFFFu : 0;
      size_t len = 0;
      block[l] = kZero;
      if (live[l]) {
        len = std::min<size_t>(64, in[l].size() - 64 * b);
        const uint8_t* from = reinterpret_cast<const uint8_t*>(in[l].data()) + 64 * b;
        if (len == 64) {
          block[l] = from;
        } else {
          std::memset(tails[l], 0, 64);
          if (len > 0) std::memcpy(tails[l], from, len);
          block[l] = tails[l];
        }
      }
      lens[l] = uint32_t(len);
      flags[l] = (b == 0 ? kChunkStart : 0) | (b + 1 == blocks[l] ? last : 0);
    }
    __m256i m[16];
    for (int l = 0; l < 8; ++l) {
      m[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block[l]));
      m[8 + l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block[l] + 32));
    }
    transpose8(m);
    transpose8(m + 8);
    __m256i s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                     _mm256_set1_epi32(int(kIv[0])), _mm256_set1_epi32(int(kIv[1])),
                     _mm256_set1_epi32(int(kIv[2])), _mm256_set1_epi32(int(kIv[3])),
                     _mm256_load_si256(reinterpret_cast<const __m256i*>(counter_lo)),
                     _mm256_load_si256(reinterpret_cast<const __m256i*>(counter_hi)),
                     _mm256_load_si256(reinterpret_cast<const __m256i*>(lens)),
                     _mm256_load_si256(reinterpret_cast<const __m256i*>(flags))};
    for (int r = 0; r < 7; ++r) {
      const uint8_t* at = kSchedule.at[r];
      g8(s, 0, 4, 8, 12, m[at[0]], m[at[1]]);
      g8(s, 1, 5, 9, 13, m[at[2]], m[at[3]]);
      g8(s, 2, 6, 10, 14, m[at[4]], m[at[5]]);
      g8(s, 3, 7, 11, 15, m[at[6]], m[at[7]]);
      g8(s, 0, 5, 10, 15, m[at[8]], m[at[9]]);
      g8(s, 1, 6, 11, 12, m[at[10]], m[at[11]]);
      g8(s, 2, 7, 8, 13, m[at[12]], m[at[13]]);
      g8(s, 3, 4, 9, 14, m[at[14]], m[at[15]]);
    }
    const __m256i keep = _mm256_load_si256(reinterpret_cast<const __m256i*>(live));
    for (int i = 0; i < 8; ++i) cv[i] = _mm256_blendv_epi8(cv[i], _mm256_xor_si256(s[i], s[i + 8]), keep);
  }
  transpose8(cv);
  for (int l = 0; l < 8; ++l) {
    if (out[l]) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[l]->data()), cv[l]);
  }
}
#undef ORV_AVX2
#endif

// Whether eight inputs can be hashed side by side in wide lanes.
bool wide_lanes() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool wide = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return wide;
#else
  return false;
#endif
}

// Eight whole chunks of one input, from chunk `counter` on, to their
// chaining values; only where wide_lanes().
void hash8_chunks(const std::string_view in[8], Blake3Digest* out[8], uint64_t counter) {
#if defined(__x86_64__) && defined(__GNUC__)
  hash8_avx2(in, out, true, counter);
#else
  (void)in;
  (void)out;
  (void)counter;
#endif
}

using CompressFn = void (*)(const uint32_t*, const uint8_t*, uint64_t, uint32_t, uint32_t, uint32_t*);

CompressFn pick_compress() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse4.1")) return compress_sse41;
#endif
  return compress_portable;
}

// Chosen on first use, not at load: a hash may be taken while other
// files' statics are still being made.
inline void compress(const uint32_t cv[8], const uint8_t block[64], uint64_t counter, uint32_t block_len,
                     uint32_t flags, uint32_t out[16]) {
  static const CompressFn fn = pick_compress();
  fn(cv, block, counter, block_len, flags, out);
}

// A node whose compression is still to be done: either a chunk's last block
// or a parent. The root is such a node compressed with ROOT at every output
// block counter.
struct Output {
  uint32_t cv[8];
  uint8_t block[64];
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  void chaining_value(uint32_t out_cv[8]) const {
    uint32_t out[16];
    compress(cv, block, counter, block_len, flags, out);
    std::memcpy(out_cv, out, 32);
  }
};

Output parent_output(const uint32_t left[8], const uint32_t right[8]) {
  Output o;
  std::memcpy(o.cv, kIv, 32);
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b) {
      o.block[4 * i + b] = uint8_t(left[i] >> (8 * b));
      o.block[32 + 4 * i + b] = uint8_t(right[i] >> (8 * b));
    }
  }
  o.counter = 0;
  o.block_len = 64;
  o.flags = kParent;
  return o;
}

}  // namespace

Blake3::Blake3() { tree_.reset_chunk(0); }

void Blake3::Tree::reset_chunk(uint64_t counter) {
  std::memcpy(chunk.cv, kIv, 32);
  chunk.counter = counter;
  std::memset(chunk.block, 0, 64);
  chunk.block_len = 0;
  chunk.blocks_compressed = 0;
}

void Blake3::Tree::push_chunk_cv(const uint32_t cv_in[8], uint64_t total_chunks) {
  uint32_t cv[8];
  std::memcpy(cv, cv_in, 32);
  // Each trailing zero bit of the chunk count completes one subtree.
  while ((total_chunks & 1) == 0) {
    --stack_len;
    parent_output(stack[stack_len], cv).chaining_value(cv);
    total_chunks >>= 1;
  }
  std::memcpy(stack[stack_len], cv, 32);
  ++stack_len;
}

void Blake3::Tree::update(const uint8_t* in, size_t len) {
  while (len > 0) {
    // A full chunk is finished only once more input arrives: the last chunk
    // must stay open for finalize to mark it as the root where it is one.
    if (chunk.len() == kChunkLen) {
      Output o;
      std::memcpy(o.cv, chunk.cv, 32);
      std::memcpy(o.block, chunk.block, 64);
      o.counter = chunk.counter;
      o.block_len = chunk.block_len;
      o.flags = kChunkEnd | (chunk.blocks_compressed == 0 ? kChunkStart : 0);
      uint32_t cv[8];
      o.chaining_value(cv);
      uint64_t total = chunk.counter + 1;
      push_chunk_cv(cv, total);
      reset_chunk(total);
    }
    size_t take = std::min(len, kChunkLen - chunk.len());
    while (take > 0) {
      if (chunk.block_len == 64) {
        uint32_t out[16];
        compress(chunk.cv, chunk.block, chunk.counter, 64,
                 chunk.blocks_compressed == 0 ? kChunkStart : 0, out);
        std::memcpy(chunk.cv, out, 32);
        ++chunk.blocks_compressed;
        std::memset(chunk.block, 0, 64);
        chunk.block_len = 0;
      }
      size_t n = std::min<size_t>(take, 64 - chunk.block_len);
      std::memcpy(chunk.block + chunk.block_len, in, n);
      chunk.block_len = uint8_t(chunk.block_len + n);
      in += n;
      len -= n;
      take -= n;
    }
  }
}

void Blake3::Tree::finalize(uint8_t* out, size_t out_len) const {
  Output o;
  std::memcpy(o.cv, chunk.cv, 32);
  std::memcpy(o.block, chunk.block, 64);
  o.counter = chunk.counter;
  o.block_len = chunk.block_len;
  o.flags = kChunkEnd | (chunk.blocks_compressed == 0 ? kChunkStart : 0);
  for (int i = int(stack_len) - 1; i >= 0; --i) {
    uint32_t right[8];
    o.chaining_value(right);
    o = parent_output(stack[i], right);
  }
  uint64_t block_counter = 0;
  while (out_len > 0) {
    uint32_t words[16];
    compress(o.cv, o.block, block_counter, o.block_len, o.flags | kRoot, words);
    size_t n = std::min<size_t>(out_len, 64);
    std::memcpy(out, words, n);
    out += n;
    out_len -= n;
    ++block_counter;
  }
}

void Blake3::update_slow(const void* data, size_t len) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  if (!wide_lanes()) {
    tree_.update(in, len);
    return;
  }
  while (len > 0) {
    if (ahead_len_ == kAhead) {
      // More input follows: none of the eight is the last chunk.
      std::string_view lane[8];
      Blake3Digest cvs[8];
      Blake3Digest* to[8];
      for (int l = 0; l < 8; ++l) {
        lane[l] = std::string_view(reinterpret_cast<const char*>(ahead_) + l * kChunkLen, kChunkLen);
        to[l] = &cvs[l];
      }
      const uint64_t first = tree_.chunk.counter;
      hash8_chunks(lane, to, first);
      for (int l = 0; l < 8; ++l) {
        uint32_t cv[8];
        for (int w = 0; w < 8; ++w) cv[w] = load_le32(cvs[l].data() + 4 * w);
        tree_.push_chunk_cv(cv, first + l + 1);
      }
      tree_.reset_chunk(first + 8);
      ahead_len_ = 0;
    }
    const size_t n = std::min(len, kAhead - ahead_len_);
    std::memcpy(ahead_ + ahead_len_, in, n);
    ahead_len_ += n;
    in += n;
    len -= n;
  }
}

void Blake3::finalize(uint8_t* out, size_t out_len) const {
  if (ahead_len_ == 0) {
    tree_.finalize(out, out_len);
    return;
  }
  // What is held ahead goes through the tree one chunk at a time, on a copy:
  // the state stays as it was for more input.
  Tree rest;
  rest.chunk = tree_.chunk;
  rest.stack_len = tree_.stack_len;
  std::memcpy(rest.stack, tree_.stack, sizeof(rest.stack[0]) * tree_.stack_len);
  rest.update(ahead_, ahead_len_);
  rest.finalize(out, out_len);
}

Blake3Digest Blake3::digest() const {
  Blake3Digest d;
  finalize(d.data(), d.size());
  return d;
}

Blake3Digest blake3(std::string_view data) {
  if (data.size() > kChunkLen) {
    Blake3 h;
    h.update(data);
    return h.digest();
  }
  // One chunk, which is the root: its blocks in turn, the last one (even an
  // empty input's) marked as the chunk's end and the root.
  uint32_t cv[8];
  std::memcpy(cv, kIv, 32);
  uint32_t start = kChunkStart;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(data.data());
  size_t left = data.size();
  uint32_t out[16];
  while (left > 64) {
    compress(cv, in, 0, 64, start, out);
    std::memcpy(cv, out, 32);
    start = 0;
    in += 64;
    left -= 64;
  }
  uint8_t block[64] = {};
  if (left > 0) std::memcpy(block, in, left);
  compress(cv, block, 0, uint32_t(left), start | kChunkEnd | kRoot, out);
  Blake3Digest d;
  // The output words are little-endian already: their bytes in order.
  std::memcpy(d.data(), out, d.size());
  return d;
}

void blake3_many(std::span<const std::string_view> inputs, Blake3Digest* out) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (wide_lanes()) {
    std::string_view lane[8];
    Blake3Digest* to[8];
    int filled = 0;
    auto flush = [&] {
      for (int l = filled; l < 8; ++l) {
        lane[l] = std::string_view();
        to[l] = nullptr;
      }
      hash8_avx2(lane, to);
      filled = 0;
    };
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].size() > kChunkLen) {
        out[i] = blake3(inputs[i]);
        continue;
      }
      lane[filled] = inputs[i];
      to[filled] = &out[i];
      if (++filled == 8) flush();
    }
    // A few left over cost as much in the lanes as eight.
    if (filled > 2) {
      flush();
    } else {
      for (int l = 0; l < filled; ++l) *to[l] = blake3(lane[l]);
    }
    return;
  }
#endif
  for (size_t i = 0; i < inputs.size(); ++i) out[i] = blake3(inputs[i]);
}

namespace {

// Each byte's two digits, made once: a digest's text is a copy a byte.
struct HexPairs {
  char pairs[256][2];
  constexpr HexPairs() : pairs{} {
    const char* digits = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
      pairs[b][0] = digits[b >> 4];
      pairs[b][1] = digits[b & 15];
    }
  }
};
constexpr HexPairs kHexPairs;

}  // namespace

std::string to_hex(const uint8_t* data, size_t len) {
  std::string s(2 * len, '\0');
  char* out = s.data();
  for (size_t i = 0; i < len; ++i) std::memcpy(out + 2 * i, kHexPairs.pairs[data[i]], 2);
  return s;
}

}  // namespace orvane
