/*
 * Matches text against LIKE and GLOB patterns, scans IN lists and reads operands of bitwise
 * operators as integers. A LIKE pattern is compiled once into a shape: simple shapes compare bytes
 * with a literal, and the rest walk the pattern character by character. The compiled form is kept
 * per thread until the pattern or escape changes. GLOB patterns are parsed on each call into
 * tokens and run through the same walk. Both decode with next_code_point(), which gives malformed
 * bytes a value of their own so that any byte string can be matched.
 */
#include "types/expr/pattern.h"

#include <string.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "types/compare.h"
#include "types/expr/utf8.h"

namespace orvane {

namespace {

// Pattern markers sit above the last code point, so they never equal a
// character of the subject.
constexpr char32_t kAnyRun = 0x110000;
// Must stay above kAnyRun, because compile_like() counts both markers with one test, c >= kAnyRun.
constexpr char32_t kOneChar = 0x110001;

// A byte that does not decode becomes this base plus the byte, so 0xFF gives 0xDCFF. The values
// fall among the surrogates, which valid UTF-8 cannot encode, so they never equal a real
// character.
constexpr char32_t kStrayByteBase = 0xDC00;

inline char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
// Bytes of multi-byte UTF-8 characters are 0x80 or higher and pass unchanged, so folding byte by
// byte cannot damage a character. Letters outside ASCII keep their case.
inline unsigned char ascii_lower_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// ---- LIKE compilation ------------------------------------------------------

enum class LikeShape : uint8_t { Exact, Prefix, Suffix, Contains, General, Never };

// The shape decides which fields count: General uses `marked`, Never uses nothing, the others use
// the two literals.
struct CompiledLike {
  // Starts as Never so that compile_like() can return early on a broken pattern with a result that
  // matches nothing.
  LikeShape shape = LikeShape::Never;
  // Exact, prefix, suffix and contains: the literal as UTF-8, and the same
  // with ASCII letters lowered for the case-insensitive comparisons.
  std::string literal;
  std::string literal_lower;
  // General: the pattern with escapes resolved and each run of any-run
  // markers collapsed to one (a run matches exactly what one marker does).
  std::u32string marked;
};

// First decodes the pattern into characters and markers, then picks the cheapest shape by the
// number and place of the markers. For 'ab%' there is one marker, at the end, so the shape is
// Prefix with literal 'ab'; 'a%b' and 'a_' fit no simple shape and become General.
CompiledLike compile_like(std::string_view pattern, std::optional<char32_t> escape) {
  CompiledLike out;
  std::u32string marked;
  size_t pos = 0;
  while (pos < pattern.size()) {
    char32_t c = next_code_point(pattern, pos);
    // The escape is tested before the wildcards, so a pattern whose escape is '%' itself treats
    // '%' as the escape.
    if (escape && c == *escape) {
      if (pos >= pattern.size()) return out;  // unpaired escape: matches nothing
      // Pushed as a plain character whatever it is, so an escaped '%' or '_' never turns into a
      // marker.
      marked.push_back(next_code_point(pattern, pos));
    } else if (c == '%') {
      if (marked.empty() || marked.back() != kAnyRun) marked.push_back(kAnyRun);
    } else if (c == '_') {
      marked.push_back(kOneChar);
    } else {
      marked.push_back(c);
    }
  }

  size_t markers = 0;
  bool stray = false;
  for (char32_t c : marked) {
    if (c >= kAnyRun) ++markers;
    if (is_surrogate(c)) stray = true;
  }
  const bool starts_any = !marked.empty() && marked.front() == kAnyRun;
  const bool ends_any = !marked.empty() && marked.back() == kAnyRun;
  size_t lit_begin = 0, lit_end = marked.size();
  if (markers == 0) {
    // An empty pattern lands here too and matches only an empty subject.
    out.shape = LikeShape::Exact;
  } else if (markers == 1 && ends_any && !starts_any) {
    out.shape = LikeShape::Prefix;
    lit_end -= 1;
  } else if (markers == 1 && starts_any && !ends_any) {
    out.shape = LikeShape::Suffix;
    lit_begin = 1;
  } else if (starts_any && ends_any && markers == (marked.size() == 1 ? 1u : 2u)) {
    // A lone '%' is one marker that is both first and last, and its literal is empty. '%ab%' has
    // two markers and the literal between them, while '%_%' has three and is left to General.
    out.shape = LikeShape::Contains;
    lit_begin = 1;
    lit_end = marked.size() == 1 ? 1 : marked.size() - 1;
  } else {
    out.shape = LikeShape::General;
  }
  // A stray byte has no UTF-8 spelling of its own, so byte-wise comparison
  // cannot stand in for the code-point rule; the general walk handles it.
  if (out.shape != LikeShape::General && stray) out.shape = LikeShape::General;

  if (out.shape == LikeShape::General) {
    out.marked = std::move(marked);
  } else {
    std::span<const char32_t> lit(marked.data() + lit_begin, lit_end - lit_begin);
    std::optional<std::string> text = text_from_code_points(lit);
    if (!text) {  // unreachable: markers were cut off and decoding yields code points only
      out.shape = LikeShape::General;
      out.marked = std::move(marked);
      return out;
    }
    out.literal = std::move(*text);
    out.literal_lower = out.literal;
    // Lowered once here so that a case-insensitive match has to fold only the subject.
    for (char& ch : out.literal_lower) ch = static_cast<char>(ascii_lower_byte(static_cast<unsigned char>(ch)));
  }
  return out;
}

// Folds only `a`; `b` must already be lowered, or an upper-case letter in it could never match.
// Both must have at least `n` bytes.
bool bytes_equal_fold(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (ascii_lower_byte(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i])) return false;
  }
  return true;
}

// `lower` is already folded; `subject` is folded as it is compared.
bool contains_fold(std::string_view subject, std::string_view lower) {
  // Must come before lower[0] is read.
  if (lower.empty()) return true;
  // Keeps the unsigned subtraction for last_start from wrapping.
  if (subject.size() < lower.size()) return false;
  const unsigned char first = static_cast<unsigned char>(lower[0]);
  const size_t last_start = subject.size() - lower.size();
  for (size_t i = 0; i <= last_start; ++i) {
    // One cheap test of the first byte skips most starts; only then is the rest compared, from the
    // second byte on.
    if (ascii_lower_byte(static_cast<unsigned char>(subject[i])) != first) continue;
    if (bytes_equal_fold(subject.data() + i + 1, lower.data() + 1, lower.size() - 1)) return true;
  }
  return false;
}

// The single-backtracking-point walk shared by LIKE and GLOB. `Tok` is the
// compiled pattern element; `is_any(t)` says whether it is the any-run and
// `accepts(t, c)` whether it matches subject character c.
template <class Tok, class IsAny, class Accepts>
bool wildcard_walk(std::span<const Tok> pat, std::string_view subject, IsAny is_any, Accepts accepts) {
  // `p` counts pattern elements and `s` bytes of the subject. For a%bc on 'abxbc', the run saves
  // pattern place 2 and subject place 1; 'c' fails on 'x', so the run takes one more character and
  // tries again from 2, then from 3, where 'bc' fits and both ends are reached.
  size_t p = 0, s = 0;
  bool saved = false;
  size_t saved_p = 0, saved_s = 0;
  while (s < subject.size()) {
    if (p < pat.size() && is_any(pat[p])) {
      while (p < pat.size() && is_any(pat[p])) ++p;
      // A run at the end of the pattern takes whatever is left of the subject.
      if (p == pat.size()) return true;
      // A newer run replaces the saved one. Earlier runs need no second try, since this one can
      // take up any characters they might have.
      saved = true;
      saved_p = p;
      saved_s = s;
      continue;
    }
    size_t next_s = s;
    char32_t c = next_code_point(subject, next_s);
    // When the pattern is used up but the subject is not, this fails too and control goes to the
    // retry below.
    if (p < pat.size() && accepts(pat[p], c)) {
      ++p;
      s = next_s;
      continue;
    }
    if (!saved) return false;
    // Moves the saved place on by a whole character, so a retry never starts inside one.
    next_code_point(subject, saved_s);
    s = saved_s;
    p = saved_p;
  }
  while (p < pat.size() && is_any(pat[p])) ++p;
  // The subject has ended, so only runs, which may be empty, can be left in the pattern.
  return p == pat.size();
}

bool like_general(const std::u32string& marked, std::string_view subject, bool ci) {
  auto is_any = [](char32_t t) { return t == kAnyRun; };
  std::span<const char32_t> pat(marked.data(), marked.size());
  if (ci) {
    return wildcard_walk(pat, subject, is_any, [](char32_t t, char32_t c) {
      // `marked` keeps the pattern's own case, unlike literal_lower, so both sides are folded
      // here. Markers lie outside A to Z and are not changed.
      return t == kOneChar || ascii_lower(t) == ascii_lower(c);
    });
  }
  return wildcard_walk(pat, subject, is_any, [](char32_t t, char32_t c) { return t == kOneChar || t == c; });
}

bool run_like(const CompiledLike& like, std::string_view subject, bool ci) {
  const std::string& lit = ci ? like.literal_lower : like.literal;
  const size_t n = lit.size();
  switch (like.shape) {
    case LikeShape::Never:
      return false;
    case LikeShape::Exact:
      // Folding ASCII does not change the length, so sizes can be compared in bytes for both
      // modes.
      if (subject.size() != n) return false;
      return ci ? bytes_equal_fold(subject.data(), lit.data(), n) : subject == lit;
    case LikeShape::Prefix:
      if (subject.size() < n) return false;
      return ci ? bytes_equal_fold(subject.data(), lit.data(), n) : subject.substr(0, n) == lit;
    case LikeShape::Suffix:
      // Also keeps the subtraction below from wrapping.
      if (subject.size() < n) return false;
      return ci ? bytes_equal_fold(subject.data() + subject.size() - n, lit.data(), n)
                : subject.substr(subject.size() - n) == lit;
    case LikeShape::Contains:
      // The literal is empty for a lone '%', which matches every subject, the empty one included.
      if (n == 0) return true;
      if (ci) return contains_fold(subject, lit);
      // A byte search is enough: the literal starts with the first byte of a character, so a hit
      // cannot begin in the middle of one.
      return memmem(subject.data(), subject.size(), lit.data(), n) != nullptr;
    case LikeShape::General:
      return like_general(like.marked, subject, ci);
  }
  return false;
}

struct LikeCacheEntry {
  // The other fields mean something only while this is true.
  bool filled = false;
  std::string pattern;
  std::optional<char32_t> escape;
  CompiledLike compiled;
};

// ---- GLOB -------------------------------------------------------------------

struct GlobTok {
  // `c` is used by Char alone, `negated` and the range by Class alone.
  enum class Kind : uint8_t { Char, One, Any, Class } kind;
  bool negated = false;
  char32_t c = 0;
  // The range is half open: `last` is one past the final member.
  uint32_t first = 0, last = 0;  // this class's members in the range table
};

// Both ends belong to the range, and a single character has lo equal to hi. A range written
// backwards, such as z-a, contains nothing.
struct ClassRange {
  char32_t lo, hi;
};

// Parses a GLOB pattern; false when a class is left open, which makes the
// whole match false.
bool compile_glob(std::string_view pattern, std::u32string& cps, std::vector<GlobTok>& toks,
                  std::vector<ClassRange>& ranges) {
  // Appends to `cps`, `toks` and `ranges`, so the caller has to pass them empty. All classes share
  // `ranges`, and each token remembers its own part.
  for (size_t pos = 0; pos < pattern.size();) cps.push_back(next_code_point(pattern, pos));
  const size_t n = cps.size();
  size_t i = 0;
  while (i < n) {
    char32_t c = cps[i++];
    if (c == '*') {
      toks.push_back({GlobTok::Kind::Any});
    } else if (c == '?') {
      toks.push_back({GlobTok::Kind::One});
    } else if (c == '[') {
      GlobTok tok{GlobTok::Kind::Class};
      if (i < n && cps[i] == '^') {
        tok.negated = true;
        ++i;
      }
      tok.first = static_cast<uint32_t>(ranges.size());
      bool first_member = true;
      bool after_range = false;
      bool closed = false;
      while (i < n) {
        char32_t m = cps[i];
        // A ']' directly after '[' or '[^' is a member and does not close the class: '[]a]'
        // accepts ']' or 'a'.
        if (m == ']' && !first_member) {
          ++i;
          closed = true;
          break;
        }
        // "x-y" is a range unless the "-" comes first, last, or right after
        // another range; in those places it is a literal "-".
        if (m == '-' && !first_member && !after_range && i + 1 < n && cps[i + 1] != ']') {
          // The start was already stored as a single member, so only its upper end is moved: for
          // 'a-c' the entry a to a becomes a to c.
          ranges.back().hi = cps[i + 1];
          i += 2;
          // Keeps a finished range from being extended: '[a-c-e]' holds a to c, '-' and 'e'.
          after_range = true;
        } else {
          ranges.push_back({m, m});
          ++i;
          after_range = false;
        }
        first_member = false;
      }
      if (!closed) return false;
      tok.last = static_cast<uint32_t>(ranges.size());
      toks.push_back(tok);
    } else {
      GlobTok tok{GlobTok::Kind::Char};
      tok.c = c;
      toks.push_back(tok);
    }
  }
  return true;
}

}  // namespace

// `pos` must be below the size of `s`, since the fallback reads that byte. The callers here test
// this first.
char32_t next_code_point(std::string_view s, size_t& pos) {
  if (const std::optional<char32_t> cp = utf8::decode(s, pos)) return *cp;
  // Consumes exactly one byte, so loops over malformed text still move forward.
  return kStrayByteBase + static_cast<unsigned char>(s[pos++]);
}

std::optional<std::string> text_from_code_points(std::span<const char32_t> code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) {
    // Refuses the pattern markers, which lie above this limit. Surrogates are not refused and
    // would be written as three bytes, so compile_like() sends patterns with stray bytes to
    // General before the result is used.
    if (c > 0x10FFFF) return std::nullopt;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // The first byte carries the high bits and each later one six more bits: 0xE9 gives 0xC3 and
      // 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool sql_like(std::string_view pattern, std::string_view subject, bool case_insensitive,
              std::optional<char32_t> escape) {
  // Holds one pattern per thread, so a scan with a fixed pattern compiles once, while two patterns
  // in turn compile on every call. The escape belongs to the key because it changes how the same
  // pattern compiles.
  thread_local LikeCacheEntry cache;
  // The case flag is applied at match time, so it is not part of the key.
  if (!cache.filled || cache.escape != escape || cache.pattern != pattern) {
    cache.filled = false;  // stays unusable if an allocation below fails
    cache.compiled = compile_like(pattern, escape);
    cache.pattern.assign(pattern);
    cache.escape = escape;
    cache.filled = true;
  }
  return run_like(cache.compiled, subject, case_insensitive);
}

Result<char32_t> like_escape_char(const Value& escape) {
  if (escape.is(ValueKind::Text)) {
    const std::string& t = escape.as_text();
    if (!t.empty()) {
      size_t pos = 0;
      char32_t c = next_code_point(t, pos);
      // One character must use up the whole text, so 'ab' is refused, and so is a lone malformed
      // byte.
      if (pos == t.size() && !is_surrogate(c)) return c;
    }
  }
  return EngineError::type_mismatch("ESCAPE expression must be a single character");
}

bool sql_glob(std::string_view pattern, std::string_view subject) {
  // GLOB keeps no compiled pattern between calls; these only spare a scan
  // the allocations of parsing the pattern again for every row.
  thread_local std::u32string cps;
  thread_local std::vector<GlobTok> toks;
  thread_local std::vector<ClassRange> ranges;
  // The vectors still hold the previous call's pattern. Clearing them before parsing matters
  // because compile_glob() appends.
  cps.clear();
  toks.clear();
  ranges.clear();
  if (!compile_glob(pattern, cps, toks, ranges)) return false;
  auto is_any = [](const GlobTok& t) { return t.kind == GlobTok::Kind::Any; };
  auto accepts = [&ranges](const GlobTok& t, char32_t c) {
    switch (t.kind) {
      case GlobTok::Kind::Char:
        return t.c == c;
      case GlobTok::Kind::One:
        return true;
      case GlobTok::Kind::Class: {
        bool member = false;
        for (uint32_t k = t.first; k < t.last && !member; ++k) member = ranges[k].lo <= c && c <= ranges[k].hi;
        // Negation flips the membership: for '[^a]' and 'b', `member` is false and `negated` true,
        // so the character is accepted.
        return member != t.negated;
      }
      case GlobTok::Kind::Any:
        // wildcard_walk() handles runs before it calls this, so the case is there only to complete
        // the switch.
        return false;
    }
    return false;
  };
  return wildcard_walk(std::span<const GlobTok>(toks), subject, is_any, accepts);
}

Result<Value> in_list_contains(const Value& x, std::span<const Value> list, bool strict, Collation collation) {
  // Comes before the Null test, so even a Null probe gives false on an empty list.
  if (list.empty()) return Value::boolean(false);
  if (x.is_null()) return Value::null();
  bool saw_null = false;
  for (const Value& item : list) {
    if (item.is_null()) {
      // A Null item does not end the scan, since a later item may still be equal: 1 IN (NULL, 1)
      // is true, 1 IN (NULL, 2) is Null.
      saw_null = true;
      continue;
    }
    if (x.is(ValueKind::Text) && item.is(ValueKind::Text)) {
      if (collation_compare(collation, x.as_text(), item.as_text()) == Ordering::Equal) return Value::boolean(true);
      // Two texts are settled by the collation alone and must not reach Value::compare() as well.
      continue;
    }
    Result<Ordering> ord = Value::compare(x, item);
    if (!ord.ok()) {
      // The scan goes in list order, so this error appears only when no equal item came earlier;
      // in_param() keeps the same order when it uses an index.
      if (strict) return ord.take_error();
      continue;
    }
    if (*ord == Ordering::Equal) return Value::boolean(true);
  }
  return saw_null ? Value::null() : Value::boolean(false);
}

// An empty optional stands for SQL Null and is not an error. Numbers outside the 64-bit range go
// to the nearest end, and a text is read up to its first byte that is not a digit.
Result<std::optional<int64_t>> bitwise_operand(const Value& v) {
  using Out = std::optional<int64_t>;
  switch (v.kind()) {
    case ValueKind::Null:
      return Out();
    case ValueKind::Int:
      return Out(v.as_int());
    case ValueKind::Bool:
      return Out(v.as_bool() ? 1 : 0);
    case ValueKind::Float: {
      const double d = v.as_float();
      // NaN would pass both range tests below and reach a cast that C++ leaves undefined.
      if (std::isnan(d)) return Out(0);
      // 2^63 is exact as a double; anything at or beyond it saturates.
      if (d >= 9223372036854775808.0) return Out(std::numeric_limits<int64_t>::max());
      if (d <= -9223372036854775808.0) return Out(std::numeric_limits<int64_t>::min());
      return Out(static_cast<int64_t>(d));
    }
    case ValueKind::Text:
    case ValueKind::Blob: {
      const std::string_view s = v.bytes_view();
      size_t i = 0;
      while (i < s.size() && (s[i] == ' ' || (s[i] >= 9 && s[i] <= 13))) ++i;
      bool negative = false;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
      // Accumulate the magnitude as unsigned; 2^63 itself is still in range
      // for a negative number.
      constexpr uint64_t kLimit = uint64_t{1} << 63;
      uint64_t mag = 0;
      bool over = false;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // The remaining digits are passed over, since the result is already fixed by the sign.
        if (over) continue;
        const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
        // Keeps `mag` at 2^63 or below without computing a product that might wrap.
        if (mag > (kLimit - digit) / 10) {
          over = true;
        } else {
          mag = mag * 10 + digit;
        }
      }
      if (negative) {
        // A magnitude of exactly 2^63 has to be caught here, because the signed cast and negation
        // below cannot express it.
        if (over || mag >= kLimit) return Out(std::numeric_limits<int64_t>::min());
        return Out(-static_cast<int64_t>(mag));
      }
      // For a positive number 2^63 is already one too many, so '9223372036854775808' gives the
      // maximum.
      if (over || mag >= kLimit) return Out(std::numeric_limits<int64_t>::max());
      return Out(static_cast<int64_t>(mag));
    }
    case ValueKind::Timestamp:
    case ValueKind::List:
      break;
  }
  return EngineError::type_mismatch("a bitwise operator has no sqlite meaning for " + std::string(v.type_name()));
}

}  // namespace orvane
