#include "types/fts.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace orvane {
namespace {

// The code point at `i`, advancing `i` past it; a negative number for bytes
// that are not well-formed UTF-8 (then `i` skips the maximal ill-formed part).
int32_t next_char(const uint8_t* s, size_t& i, size_t n) {
  UChar32 c;
  U8_NEXT(s, i, n, c);
  return c;
}

void append_utf8(std::string& out, UChar32 c) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, c);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
}

// ---------------------------------------------------------------- ascii

constexpr std::array<bool, 256> make_ascii_token_bytes() {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) {
    t[b] = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b >= 0x80;
  }
  return t;
}
constexpr std::array<bool, 256> kAsciiTokenByte = make_ascii_token_bytes();

// Sets 0x20 on the bytes of `x` that are A to Z and leaves every other byte,
// those of 0x80 and above included, as it is.
uint64_t ascii_lower8(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t low7 = x & ~kHigh;
  // Neither sum carries into the next byte: low7 <= 0x7F per byte.
  uint64_t above_z = low7 + kOnes * (0x7F - 'Z');
  uint64_t from_a = low7 + kOnes * (0x80 - 'A');
  uint64_t upper = (from_a ^ above_z) & ~x & kHigh;
  return x | (upper >> 2);
}

void append_ascii_lower(std::string& out, const uint8_t* s, size_t n) {
  size_t base = out.size();
  out.resize(base + n);
  char* d = out.data() + base;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    w = ascii_lower8(w);
    std::memcpy(d + i, &w, 8);
  }
  for (; i < n; ++i) {
    uint8_t b = s[i];
    d[i] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  }
}

std::vector<FtsToken> tokenize_ascii(std::string_view text) {
  std::vector<FtsToken> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  uint32_t position = 0;
  size_t i = 0;
  while (i < n) {
    while (i < n && !kAsciiTokenByte[s[i]]) ++i;
    size_t start = i;
    while (i < n && kAsciiTokenByte[s[i]]) ++i;
    if (i == start) break;
    FtsToken tok{std::string(), position++};
    append_ascii_lower(tok.term, s + start, i - start);
    out.push_back(std::move(tok));
  }
  return out;
}

// ---------------------------------------------------------------- unicode61

// Base letters of the lowercase letters of Latin-1 and Latin Extended-A that
// carry a mark, indexed from U+00E0; 0 keeps the letter as it is.
constexpr UChar32 kFoldFirst = 0x00E0;
constexpr UChar32 kFoldLast = 0x017F;

constexpr std::array<char, kFoldLast - kFoldFirst + 1> make_base_letters() {
  std::array<char, kFoldLast - kFoldFirst + 1> t{};
  auto set = [&t](char base, std::initializer_list<UChar32> cps) {
    for (UChar32 c : cps) t[c - kFoldFirst] = base;
  };
  auto range = [&t](char base, UChar32 lo, UChar32 hi) {
    for (UChar32 c = lo; c <= hi; ++c) t[c - kFoldFirst] = base;
  };
  range('a', 0x00E0, 0x00E5);
  set('a', {0x0101, 0x0103, 0x0105});
  set('c', {0x00E7, 0x0107, 0x0109, 0x010B, 0x010D});
  set('d', {0x00F0, 0x010F, 0x0111});
  range('e', 0x00E8, 0x00EB);
  set('e', {0x0113, 0x0115, 0x0117, 0x0119, 0x011B});
  set('g', {0x011D, 0x011F, 0x0121, 0x0123});
  set('h', {0x0125, 0x0127});
  range('i', 0x00EC, 0x00EF);
  set('i', {0x0129, 0x012B, 0x012D, 0x012F, 0x0131});
  set('j', {0x0135});
  set('k', {0x0137});
  set('l', {0x013A, 0x013C, 0x013E, 0x0140, 0x0142});
  set('n', {0x00F1, 0x0144, 0x0146, 0x0148, 0x014B});
  range('o', 0x00F2, 0x00F6);
  set('o', {0x00F8, 0x014D, 0x014F, 0x0151});
  set('r', {0x0155, 0x0157, 0x0159});
  set('s', {0x015B, 0x015D, 0x015F, 0x0161});
  set('t', {0x0163, 0x0165, 0x0167});
  range('u', 0x00F9, 0x00FC);
  set('u', {0x0169, 0x016B, 0x016D, 0x016F, 0x0171, 0x0173});
  set('w', {0x0175});
  set('y', {0x00FD, 0x00FF, 0x0177});
  set('z', {0x017A, 0x017C, 0x017E});
  return t;
}
constexpr auto kBaseLetters = make_base_letters();

bool is_token_char(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

// Appends one character of a lowercase mapping: marks dropped, the letters
// of the table replaced by their base.
void append_stripped(std::string& term, UChar32 c) {
  if (c >= 0x0300 && c <= 0x036F) return;
  if (c >= kFoldFirst && c <= kFoldLast) {
    char base = kBaseLetters[c - kFoldFirst];
    if (base != 0) {
      term.push_back(base);
      return;
    }
  }
  append_utf8(term, c);
}

void append_folded(std::string& term, UChar32 c) {
  if (c < 0xC0) {
    if (c >= 'A' && c <= 'Z') c += 32;
    append_utf8(term, c);
    return;
  }
  // Most characters do not change when lowercased; the property spares them
  // the full mapping, which may yield several characters (U+0130 -> i U+0307).
  if (!u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED)) {
    append_stripped(term, c);
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, c);
  UChar lower[16];
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = u_strToLower(lower, 16, src, src_len, "", &status);
  if (U_FAILURE(status) || len > 16) {
    // No full lowercase mapping is this long; fall back to the simple one.
    append_stripped(term, u_tolower(c));
    return;
  }
  for (int32_t k = 0; k < len;) {
    UChar32 r;
    U16_NEXT(lower, k, len, r);
    append_stripped(term, r);
  }
}

std::vector<FtsToken> tokenize_unicode61(std::string_view text) {
  std::vector<FtsToken> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  uint32_t position = 0;
  std::string term;
  bool in_run = false;
  auto end_run = [&] {
    // A run of marks alone folds to nothing and takes no position.
    if (!term.empty()) out.push_back(FtsToken{std::move(term), position++});
    term.clear();
    in_run = false;
  };
  size_t i = 0;
  while (i < n) {
    int32_t c = next_char(s, i, n);
    if (c >= 0 && is_token_char(c)) {
      append_folded(term, c);
      in_run = true;
    } else if (in_run) {
      end_run();
    }
  }
  if (in_run) end_run();
  return out;
}

// ---------------------------------------------------------------- doclist

void put_varint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

uint64_t zigzag(int64_t d) {
  return (static_cast<uint64_t>(d) << 1) ^ static_cast<uint64_t>(d >> 63);
}

int64_t unzigzag(uint64_t z) {
  return static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
}

// Room reserved before a count read from disk is proven by actual entries.
constexpr uint64_t kMaxReserve = 65536;

}  // namespace

uint8_t fts::parse_tokenizer(std::string_view name) {
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const size_t n = name.size();
  size_t start = n;
  size_t end = 0;
  for (size_t i = 0; i < n;) {
    size_t at = i;
    int32_t c = next_char(s, i, n);
    if (c >= 0 && u_isUWhiteSpace(c)) continue;
    if (start == n) start = at;
    end = i;
  }
  if (start >= end) return kUnknownTokenizer;
  std::string_view trimmed = name.substr(start, end - start);
  if (ascii_iequals(trimmed, "unicode61")) return 0;
  if (ascii_iequals(trimmed, "ascii")) return 1;
  return kUnknownTokenizer;
}

std::vector<FtsToken> fts::tokenize(FtsTokenizer tokenizer, std::string_view text) {
  if (tokenizer == kAscii) return tokenize_ascii(text);
  return tokenize_unicode61(text);
}

Bytes fts::term_key(std::string_view term, uint16_t column) {
  Bytes key;
  key.reserve(term.size() + 3);
  key.assign(term.begin(), term.end());
  key.push_back(0x00);
  key.push_back(static_cast<uint8_t>(column >> 8));
  key.push_back(static_cast<uint8_t>(column & 0xFF));
  return key;
}

Bytes fts::term_prefix(std::string_view term) {
  Bytes key;
  key.reserve(term.size() + 1);
  key.assign(term.begin(), term.end());
  key.push_back(0x00);
  return key;
}

Result<uint64_t> fts::read_varint(std::span<const uint8_t> bytes, size_t& cursor) {
  uint64_t v = 0;
  for (int k = 0; k < 10; ++k) {
    if (cursor >= bytes.size()) return EngineError::corrupt("truncated doclist varint");
    uint8_t b = bytes[cursor++];
    // The tenth byte holds bit 63 alone; anything more (a continuation
    // included) cannot fit a u64.
    if (k == 9 && b > 1) return EngineError::corrupt("doclist varint overflows u64");
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * k);
    if ((b & 0x80) == 0) return v;
  }
  return EngineError::internal("varint reader ran past ten bytes");
}

Bytes Doclist::encode() const {
  Bytes out;
  out.reserve(3 * entries.size() + 4);
  put_varint(out, entries.size());
  int64_t prev = 0;
  for (const DoclistEntry& e : entries) {
    // Wrapping difference: rowids further apart than INT64_MAX still get a
    // delta, which decode undoes with the same wrap.
    put_varint(out, zigzag(static_cast<int64_t>(static_cast<uint64_t>(e.docid) - static_cast<uint64_t>(prev))));
    prev = e.docid;
    put_varint(out, e.positions.size());
    uint32_t prev_pos = 0;
    for (uint32_t p : e.positions) {
      put_varint(out, static_cast<uint32_t>(p - prev_pos));
      prev_pos = p;
    }
  }
  return out;
}

Result<Doclist> Doclist::decode(std::span<const uint8_t> bytes) {
  size_t cursor = 0;
  ORV_ASSIGN(uint64_t count, fts::read_varint(bytes, cursor));
  if (count > bytes.size()) return EngineError::corrupt("doclist doc count exceeds buffer");
  Doclist list;
  list.entries.reserve(std::min(count, kMaxReserve));
  int64_t prev = 0;
  for (uint64_t k = 0; k < count; ++k) {
    ORV_ASSIGN(uint64_t zz, fts::read_varint(bytes, cursor));
    int64_t delta = unzigzag(zz);
    int64_t docid = static_cast<int64_t>(static_cast<uint64_t>(prev) + static_cast<uint64_t>(delta));
    if (k > 0 && docid <= prev) {
      // The wrapped sum is the encoder's reading; when it does not ascend,
      // say whether the delta as written left the i64 range or merely went
      // backwards.
      int64_t unused;
      if (__builtin_add_overflow(prev, delta, &unused)) {
        return EngineError::corrupt("doclist docid delta overflows i64");
      }
      return EngineError::corrupt("doclist docids not strictly ascending");
    }
    prev = docid;
    ORV_ASSIGN(uint64_t npos, fts::read_varint(bytes, cursor));
    if (npos == 0) return EngineError::corrupt("doclist entry has no positions");
    DoclistEntry entry{docid, {}};
    entry.positions.reserve(std::min(npos, kMaxReserve));
    uint64_t pos = 0;
    for (uint64_t j = 0; j < npos; ++j) {
      ORV_ASSIGN(uint64_t d, fts::read_varint(bytes, cursor));
      if (j > 0 && d == 0) return EngineError::corrupt("doclist positions not strictly ascending");
      if (d > UINT32_MAX) return EngineError::corrupt("doclist position delta exceeds u32");
      pos += d;  // both at most 2^32 - 1: no u64 wrap
      if (pos > UINT32_MAX) return EngineError::corrupt("doclist position exceeds u32");
      entry.positions.push_back(static_cast<uint32_t>(pos));
    }
    list.entries.push_back(std::move(entry));
  }
  if (cursor != bytes.size()) return EngineError::corrupt("trailing bytes in doclist");
  return list;
}

void Doclist::upsert(int64_t docid, std::vector<uint32_t> positions) {
  auto it = std::lower_bound(entries.begin(), entries.end(), docid,
                             [](const DoclistEntry& e, int64_t id) { return e.docid < id; });
  if (it != entries.end() && it->docid == docid) {
    it->positions = std::move(positions);
  } else {
    entries.insert(it, DoclistEntry{docid, std::move(positions)});
  }
}

bool fts::is_word_char(char32_t c) { return is_token_char(static_cast<UChar32>(c)); }

}  // namespace orvane
