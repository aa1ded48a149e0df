/*
 * Turns source text into a flat list of tokens in one forward pass. `tokenize` first checks that
 * the text is valid UTF-8, which the character decoding then relies on, and starts a `Lexer`. Its
 * `run` loop skips space and comments and picks a reader by the next character; a reader starts at
 * the shared position `i_`, appends its token and moves `i_` past it. The first failure fills the
 * error and comes back as false through the callers, leaving the tokens made so far in the output.
 * Brackets are matched along the way, so each pair knows its partner's index.
 */
#include "spell/rs/lexer.h"

#include <charconv>
#include <limits>
#include <unordered_set>

#include "types/expr/utf8.h"
#include "types/bytes.h"

namespace orvane::spell::rs {

namespace {

constexpr std::string_view kOperatorChars = "=<>!~+-*/%^&|@.,;:#$?";
constexpr size_t kMaxRawHashes = 255;

bool is_operator_char(char c) { return c != 0 && kOperatorChars.find(c) != std::string_view::npos; }

// The language's white space (Pattern_White_Space).
bool is_space(char32_t c) {
  // The last five are non-ASCII: next line, the two direction marks, and the line and paragraph
  // separators. No-break space (0xA0) is not among them and ends up as an unknown token.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x200E ||
         c == 0x200F || c == 0x2028 || c == 0x2029;
}

// Identifier characters beyond ASCII. Without the Unicode identifier tables
// this keeps letters of every script and refuses the blocks that hold only
// punctuation, symbols, controls, emoji and private use, which is where
// a stray character in procedure text comes from.
bool is_wide_ident(char32_t c, bool start) {
  if (c < 0x80 || is_space(c)) return false;
  if (c <= 0x9F || c == 0xD7 || c == 0xF7) return false;
  // Of this Latin-1 stretch only the letter-like ª, µ and º may start a name, and the middle dot
  // may continue one.
  if (c >= 0xA0 && c <= 0xBF) return c == 0xAA || c == 0xB5 || c == 0xBA || (!start && c == 0xB7);
  if (c >= 0x300 && c <= 0x36F) return !start;  // combining marks continue a name
  struct Range {
    char32_t lo, hi;
  };
  // Both ends are inclusive, and the table is scanned from end to end, so its order does not
  // matter. The euro sign, 0x20AC, falls in 0x20A0 to 0x20CF and is refused, while é, 0xE9,
  // matches no entry and is accepted.
  static constexpr Range kNotIdent[] = {
      {0x2000, 0x206F}, {0x20A0, 0x20CF}, {0x2190, 0x2BFF},   {0x2E00, 0x2E7F},   {0x3000, 0x3004},
      {0x3008, 0x3020}, {0x3030, 0x3030}, {0xD800, 0xF8FF},   {0xFE10, 0xFE1F},   {0xFE30, 0xFE6F},
      {0xFF01, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF3E},   {0xFF40, 0xFF40},   {0xFF5B, 0xFF65},
      {0xFFF0, 0xFFFF}, {0x1F000, 0x1FAFF}, {0xF0000, 0x10FFFF},
  };
  for (const Range& r : kNotIdent) {
    if (c >= r.lo && c <= r.hi) return false;
  }
  return true;
}

bool is_ident_start(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || is_wide_ident(c, true);
}
// The second wide test is not redundant: with `start` false it also admits combining marks and the
// middle dot, which `is_ident_start` refuses.
bool is_ident_continue(char32_t c) { return is_ident_start(c) || (c >= '0' && c <= '9') || is_wide_ident(c, false); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }


// How a quoted literal's escapes and characters are judged.
enum class Quoted { Str, ByteStr, CStr, Char, Byte };

bool byte_kind(Quoted q) { return q == Quoted::ByteStr || q == Quoted::Byte; }
bool char_kind(Quoted q) { return q == Quoted::Char || q == Quoted::Byte; }

// Holds the read position and the stack of open brackets, and writes to the caller's token list
// and error. The helpers taking offsets look ahead freely; `i_` is moved once a piece has been
// recognised.
class Lexer {
 public:
  Lexer(std::string_view s, std::vector<Token>& out, LexError& err) : s_(s), out_(out), err_(err) {}

  bool run();

 private:
  bool fail(std::string message, size_t at) {
    err_.message = std::move(message);
    err_.offset = at;
    return false;
  }
  // Lets lookahead run past the end without a bounds check at the call. A NUL byte in the source
  // looks the same as the end, so loops that must tell them apart compare with the size.
  char at(size_t k) const { return k < s_.size() ? s_[k] : '\0'; }
  // The character at byte `k` (0 at the end) and its length.
  char32_t cp(size_t k, size_t* len = nullptr) const {
    if (k >= s_.size()) {
      if (len) *len = 0;
      return 0;
    }
    size_t p = k;
    const char32_t c = utf8::next(s_, p);
    if (len) *len = p - k;
    return c;
  }
  // The reference points into the growing vector and is valid only until the next push.
  Token& push(TokenKind kind, size_t start, size_t end) {
    Token& t = out_.emplace_back();
    t.kind = kind;
    t.start = start;
    t.end = end;
    return t;
  }

  // Returns `k` itself when no name character stands there, so a caller that needs a name tests
  // for one first.
  size_t ident_end(size_t k) const {
    size_t len = 0;
    while (k < s_.size() && is_ident_continue(cp(k, &len))) k += len;
    return k;
  }
  bool skip_space_and_comments();
  bool block_comment(size_t start);
  bool ident_or_prefixed();
  bool number();
  bool quote(bool byte_prefix);
  bool string(size_t start, size_t body, Quoted q, LitKind kind);
  bool raw_string(size_t start, size_t hashes_at, LitKind kind);
  // The literal token of a string whose closing delimiter ends before `end`.
  bool string_token(size_t start, size_t end, LitKind kind, std::string value);
  // `k` enters at the backslash and leaves just past the escape; its value means nothing after a
  // failure.
  bool escape(size_t& k, Quoted q, std::string& value);
  bool no_suffix(size_t k) {
    size_t len = 0;
    if (is_ident_start(cp(k, &len))) return fail("suffixes on string and character literals are invalid", k);
    return true;
  }
  bool delimiter(char c);

  std::string_view s_;
  std::vector<Token>& out_;
  LexError& err_;
  size_t i_ = 0;
  // Indices into `out_`, not pointers, because the vector may move its tokens as it grows.
  std::vector<size_t> open_;
};

bool Lexer::run() {
  // A byte order mark is skipped, yet offsets still count from the start of the text, so they fit
  // the caller's string.
  if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
  // A first line `#!…` that does not open an inner attribute is an
  // interpreter line, not source.
  if (s_.substr(i_, 2) == "#!") {
    size_t k = i_ + 2;
    while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
    // `#![...]`, also with blanks before the bracket, is left for the loop to read as ordinary
    // tokens.
    if (at(k) != '[') {
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    }
  }
  while (true) {
    if (!skip_space_and_comments()) return false;
    if (i_ >= s_.size()) break;
    const char c = s_[i_];
    size_t len = 0;
    const char32_t u = cp(i_, &len);
    // Names are tried first, so the prefixes of `r"..."`, `b'x'` and `c"..."` are sorted out
    // inside `ident_or_prefixed` and do not reach the quote branches below.
    if (is_ident_start(u)) {
      if (!ident_or_prefixed()) return false;
    } else if (is_digit(c)) {
      if (!number()) return false;
    } else if (c == '\'') {
      if (!quote(false)) return false;
    } else if (c == '"') {
      if (!string(i_, i_ + 1, Quoted::Str, LitKind::Str)) return false;
    } else if (c == '(' || c == '[' || c == '{' || c == ')' || c == ']' || c == '}') {
      if (!delimiter(c)) return false;
    } else if (is_operator_char(c)) {
      // Operators come out one character at a time, and `joint` records that another operator
      // character follows directly. `<<=` before a space gives three tokens with joint true, true,
      // false, from which they can be put together again.
      Token& t = push(TokenKind::Punct, i_, i_ + 1);
      t.punct = c;
      t.joint = is_operator_char(at(i_ + 1));
      ++i_;
    } else {
      std::string shown;
      if (u < 0x20 || u == 0x7F) {
        static constexpr char kHex[] = "0123456789abcdef";
        shown = std::string("\\u{") + kHex[(u >> 4) & 0xF] + kHex[u & 0xF] + "}";
      } else {
        shown = std::string(s_.substr(i_, len));
      }
      return fail("unknown start of token: " + shown, i_);
    }
  }
  // Names the innermost bracket still open: for `( [` at the end of the text it is the `[`.
  if (!open_.empty()) {
    const Token& t = out_[open_.back()];
    return fail(std::string("unclosed delimiter `") + t.punct + "`", t.start);
  }
  return true;
}

// True means that a token or the end of the text comes next; false comes solely from a block
// comment without an end. Plain comments leave no token, doc comments do.
bool Lexer::skip_space_and_comments() {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    size_t len = 1;
    if (static_cast<unsigned char>(c) >= 0x80) {
      if (!is_space(cp(i_, &len))) return true;
      i_ += len;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C) {
      ++i_;
      continue;
    }
    if (c != '/') return true;
    if (at(i_ + 1) == '/') {
      const size_t start = i_;
      // Exactly three slashes make an outer doc comment: `/// x` is one, while `//// x` is a plain
      // comment and is dropped.
      const bool outer = at(i_ + 2) == '/' && at(i_ + 3) != '/';
      const bool inner = at(i_ + 2) == '!';
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      if (outer || inner) push(TokenKind::DocComment, start, i_).inner = inner;
      continue;
    }
    if (at(i_ + 1) == '*') {
      if (!block_comment(i_)) return false;
      continue;
    }
    return true;
  }
  return true;
}

bool Lexer::block_comment(size_t start) {
  const bool outer = at(start + 2) == '*' && at(start + 3) != '*' && at(start + 3) != '/';
  const bool inner = at(start + 2) == '!';
  size_t depth = 0;
  size_t k = start;
  while (k < s_.size()) {
    if (s_[k] == '/' && at(k + 1) == '*') {
      ++depth;
      k += 2;
    } else if (s_[k] == '*' && at(k + 1) == '/') {
      k += 2;
      if (--depth == 0) {
        i_ = k;
        if (outer || inner) push(TokenKind::DocComment, start, k).inner = inner;
        return true;
      }
    } else {
      ++k;
    }
  }
  return fail("unterminated block comment", start);
}

bool Lexer::ident_or_prefixed() {
  const size_t start = i_;
  const char c = s_[i_];
  const char n = at(i_ + 1);
  // Separates raw strings from raw identifiers: after `r#` a quote or another `#` means a string,
  // while a letter means a name such as `r#type`.
  const bool raw_delim = n == '"' || (n == '#' && (at(i_ + 2) == '"' || at(i_ + 2) == '#'));
  if (c == 'r' && raw_delim) return raw_string(start, i_ + 1, LitKind::Str);
  if (c == 'r' && n == '#' && is_ident_start(cp(i_ + 2))) {
    const size_t end = ident_end(i_ + 2);
    const std::string_view word = s_.substr(i_ + 2, end - i_ - 2);
    // These words cannot be made into ordinary names, even in raw form.
    if (word == "_" || word == "crate" || word == "self" || word == "super" || word == "Self") {
      return fail("`r#" + std::string(word) + "` cannot be a raw identifier", start);
    }
    Token& t = push(TokenKind::Ident, start, end);
    // The text keeps its `r#`, so `r#type` does not compare equal to the keyword `type`.
    t.text = std::string(s_.substr(start, end - start));
    t.raw = true;
    i_ = end;
    return true;
  }
  if (c == 'b' && n == '"') return string(start, i_ + 2, Quoted::ByteStr, LitKind::ByteStr);
  if (c == 'b' && n == '\'') {
    // `quote` expects `i_` at the quote mark and steps back one byte for the token's start, so the
    // `b` is still part of the token.
    i_ += 1;
    return quote(true);
  }
  if (c == 'c' && n == '"') return string(start, i_ + 2, Quoted::CStr, LitKind::CStr);
  if ((c == 'b' || c == 'c') && n == 'r' && (at(i_ + 2) == '"' || at(i_ + 2) == '#')) {
    return raw_string(start, i_ + 2, c == 'b' ? LitKind::ByteStr : LitKind::CStr);
  }
  const size_t end = ident_end(i_);
  // A name that touches a quote or `#` is refused instead of being split in two, so `k"x"` is an
  // error while `k "x"` is a name and a string. The known prefixes have returned before this
  // point.
  if (at(end) == '"' || at(end) == '\'' || at(end) == '#') {
    return fail("prefix `" + std::string(s_.substr(start, end - start)) + "` is unknown", start);
  }
  Token& t = push(TokenKind::Ident, start, end);
  t.text = std::string(s_.substr(start, end - start));
  i_ = end;
  return true;
}

bool Lexer::number() {
  const size_t start = i_;
  int base = 10;
  // Only the lower-case prefixes count. `0X1F` reads as 0 with the suffix `X1F`, which is then
  // refused.
  if (s_[i_] == '0' && (at(i_ + 1) == 'x' || at(i_ + 1) == 'o' || at(i_ + 1) == 'b')) {
    base = at(i_ + 1) == 'x' ? 16 : at(i_ + 1) == 'o' ? 8 : 2;
    i_ += 2;
  }
  unsigned __int128 value = 0;
  bool too_large = false;
  bool any_digit = false;
  std::string cleaned;  // digits for a float parse
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  while (i_ < s_.size()) {
    const char d = s_[i_];
    int v = -1;
    if (d == '_') {
      ++i_;
      continue;
    }
    if (base == 16) {
      v = hex_value(d);
    } else if (is_digit(d)) {
      v = d - '0';
      // A wrong digit stops the number at once, so `0b12` fails at the 2 instead of being read as
      // `0b1` followed by something else.
      if (v >= base) return fail("invalid digit for a base " + std::to_string(base) + " literal", i_);
    }
    if (v < 0) break;
    any_digit = true;
    cleaned.push_back(d);
    // Asks whether value * base + v would pass 2^128 - 1 without computing it. That limit ends in
    // 5: with all digits before the last in place, a final 5 still passes, while a final 6 lowers
    // the quotient by one and sets the flag. The flag stays set, so the wrapped product afterwards
    // does no harm.
    if (value > (kMax - static_cast<unsigned>(v)) / static_cast<unsigned>(base)) too_large = true;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(v);
    ++i_;
  }
  if (!any_digit) return fail("no valid digits found for number", start);
  bool is_float = false;
  if (base == 10) {
    size_t len = 0;
    // The dot belongs to the number in `1.5` and `1.`, but not in the range `1..5` or the call
    // `1.len()`, where it must remain a token of its own.
    if (at(i_) == '.' && at(i_ + 1) != '.' && !is_ident_start(cp(i_ + 1, &len))) {
      is_float = true;
      cleaned.push_back('.');
      ++i_;
      if (is_digit(at(i_))) {
        while (is_digit(at(i_)) || at(i_) == '_') {
          if (at(i_) != '_') cleaned.push_back(s_[i_]);
          ++i_;
        }
      }
    }
    // An exponent makes a float even without a dot, as in `2e5`. This is reached for base 10
    // alone; in hex an `e` was already taken as a digit.
    if (at(i_) == 'e' || at(i_) == 'E') {
      is_float = true;
      cleaned.push_back('e');
      ++i_;
      if (at(i_) == '+' || at(i_) == '-') cleaned.push_back(s_[i_++]);
      bool exp_digit = false;
      while (is_digit(at(i_)) || at(i_) == '_') {
        if (at(i_) != '_') {
          cleaned.push_back(s_[i_]);
          exp_digit = true;
        }
        ++i_;
      }
      if (!exp_digit) return fail("expected at least one digit in exponent", start);
    }
  }
  std::string suffix;
  const size_t suffix_at = i_;
  if (is_ident_start(cp(i_))) {
    const size_t end = ident_end(i_);
    suffix = std::string(s_.substr(i_, end - i_));
    i_ = end;
  }
  static constexpr std::string_view kIntSuffixes[] = {"i8", "i16", "i32", "i64", "i128", "isize",
                                                      "u8", "u16", "u32", "u64", "u128", "usize"};
  const bool float_suffix = suffix == "f32" || suffix == "f64";
  bool int_suffix = false;
  for (std::string_view s : kIntSuffixes) int_suffix = int_suffix || suffix == s;
  if (!suffix.empty()) {
    // A float takes only f32 or f64. An integer takes the integer suffixes, and in base 10 the
    // float ones as well: `1f64` passes, `0b1f64` does not, and in `0x1f64` those characters are
    // digits.
    const bool fits = is_float ? float_suffix : (int_suffix || (float_suffix && base == 10));
    if (!fits) {
      return fail("invalid suffix `" + suffix + "` for " + (is_float ? "float" : "number") + " literal", suffix_at);
    }
  }
  Token& t = push(TokenKind::Literal, start, i_);
  t.suffix = std::move(suffix);
  if (!is_float) {
    t.lit = LitKind::Int;
    // An oversized value is stored as 0 with the flag set, so readers must look at `int_too_large`
    // before using the number.
    t.int_value = too_large ? 0 : value;
    t.int_too_large = too_large;
    return true;
  }
  t.lit = LitKind::Float;
  double v = 0;
  // Parses the collected copy, since `from_chars` knows nothing of the `_` separators that the
  // source may contain.
  auto [p, ec] = std::from_chars(cleaned.data(), cleaned.data() + cleaned.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Past the range of a double the value is infinite, below it zero.
    v = cleaned.find("e-") != std::string::npos ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || p != cleaned.data() + cleaned.size()) {
    t.float_ok = false;
  }
  t.float_value = v;
  return true;
}

// At a quote: a character or byte literal (`byte_prefix`: a `b` just before
// `i_`), or a lifetime or label.
bool Lexer::quote(bool byte_prefix) {
  const size_t quote_at = i_;
  const size_t start = byte_prefix ? quote_at - 1 : quote_at;
  const Quoted q = byte_prefix ? Quoted::Byte : Quoted::Char;
  size_t k = quote_at + 1;
  std::string value;
  if (at(k) == '\\') {
    if (!escape(k, q, value)) return false;
  } else {
    size_t len = 0;
    const char32_t c = cp(k, &len);
    // Checked before the character is judged, because `cp` gives 0 at the end of the text.
    if (k >= s_.size()) return fail("unterminated character literal", start);
    if (c == '\'') return fail("empty character literal", start);
    // A character literal has its closing quote right after one character. Hence `'a'` is a
    // literal, `'ab` a lifetime, and `'ab'` an error, found by looking for a quote behind the
    // whole name. Byte literals skip this, as `b'ab` cannot be a lifetime.
    if (at(k + len) != '\'' && !byte_prefix && is_ident_start(c)) {
      // A lifetime or a label: the quote and a name.
      const size_t end = ident_end(k);
      if (at(end) == '\'') return fail("character literal may only contain one codepoint", start);
      Token& t = push(TokenKind::Lifetime, start, end);
      t.text = std::string(s_.substr(k, end - k));
      i_ = end;
      return true;
    }
    if (c == '\n' || c == '\r' || c == '\t') return fail("character constant must be escaped", k);
    if (byte_prefix && c >= 0x80) return fail("non-ASCII character in byte literal", k);
    value = std::string(s_.substr(k, len));
    k += len;
  }
  // The message depends on what stands there: more text on the line suggests too many characters,
  // a line break or the end suggests a missing quote.
  if (at(k) != '\'') {
    return fail(k < s_.size() && s_[k] != '\n' ? "character literal may only contain one codepoint"
                                              : "unterminated character literal",
                start);
  }
  ++k;
  if (!no_suffix(k)) return false;
  Token& t = push(TokenKind::Literal, start, k);
  t.lit = byte_prefix ? LitKind::Byte : LitKind::Char;
  t.text = std::move(value);
  i_ = k;
  return true;
}

bool Lexer::escape(size_t& k, Quoted q, std::string& value) {
  const size_t at_backslash = k;
  const char e = at(k + 1);
  // Moves past the backslash and the letter, so the cases below start at whatever follows them.
  k += 2;
  switch (e) {
    case 'n': value.push_back('\n'); return true;
    case 'r': value.push_back('\r'); return true;
    case 't': value.push_back('\t'); return true;
    case '\\': value.push_back('\\'); return true;
    case '0': value.push_back('\0'); return true;
    case '\'': value.push_back('\''); return true;
    case '"': value.push_back('"'); return true;
    case 'x': {
      const int hi = hex_value(at(k)), lo = hex_value(at(k + 1));
      if (hi < 0 || lo < 0) return fail("numeric character escape is too short", at_backslash);
      const int v = hi * 16 + lo;
      // Text literals hold characters, and a lone byte above 0x7F would break their UTF-8. So
      // `\xe9` is refused in `"..."` but accepted in `b"..."` and `c"..."`.
      if (v > 0x7F && !byte_kind(q) && q != Quoted::CStr) {
        return fail("out of range hex escape: must be a character in the range [\\x00-\\x7f]", at_backslash);
      }
      k += 2;
      value.push_back(static_cast<char>(v));
      return true;
    }
    case 'u': {
      if (byte_kind(q)) return fail("unicode escape in byte string", at_backslash);
      if (at(k) != '{') return fail("incorrect unicode escape sequence", at_backslash);
      ++k;
      uint32_t v = 0;
      int digits = 0;
      // Text that ends before the brace also ends the loop: `at` then gives NUL, which is no hex
      // digit and fails below.
      while (at(k) != '}') {
        const int h = hex_value(at(k));
        if (at(k) == '_' && digits > 0) {
          ++k;
          continue;
        }
        if (h < 0 || digits == 6) return fail("invalid unicode character escape", at_backslash);
        v = v * 16 + static_cast<uint32_t>(h);
        ++digits;
        ++k;
      }
      ++k;
      // Refuses an empty escape, values beyond the last code point and the surrogates 0xD800 to
      // 0xDFFF, which UTF-8 cannot encode.
      if (digits == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        return fail("invalid unicode character escape", at_backslash);
      }
      utf8::append(value, static_cast<char32_t>(v));
      return true;
    }
    case '\n':
    case '\r':
      // Character and byte literals have no line continuation, so there the escape counts as
      // unknown.
      if (char_kind(q)) break;
      // A line continuation: the line break and the white space after it.
      k = at_backslash + 1;
      while (at(k) == ' ' || at(k) == '\t' || at(k) == '\n' || at(k) == '\r') ++k;
      return true;
    default:
      break;
  }
  // `k - 1` is the place of the escape letter; if it lies past the end, the backslash was the last
  // byte of the text.
  if (k - 1 >= s_.size()) return fail("unterminated literal", at_backslash);
  return fail(std::string("unknown character escape: `") + e + "`", at_backslash);
}

bool Lexer::string(size_t start, size_t body, Quoted q, LitKind kind) {
  std::string value;
  size_t k = body;
  while (true) {
    if (k >= s_.size()) return fail("unterminated double quote string", start);
    const char c = s_[k];
    if (c == '"') break;
    if (c == '\\') {
      if (!escape(k, q, value)) return false;
      continue;
    }
    if (c == '\r') {
      // Only the CR of a CRLF pair is dropped; the next turn copies the newline.
      if (at(k + 1) != '\n') return fail("bare CR not allowed in string, use \\r instead", k);
      ++k;  // a line ends in one newline however the file was saved
      continue;
    }
    if (byte_kind(q) && static_cast<unsigned char>(c) >= 0x80) {
      return fail("non-ASCII character in byte string literal", k);
    }
    // Copying byte by byte keeps wide characters whole, because the bytes of a multi-byte UTF-8
    // character are all 0x80 or above and cannot be mistaken for a quote or a backslash.
    value.push_back(c);
    ++k;
  }
  return string_token(start, k + 1, kind, std::move(value));
}

bool Lexer::string_token(size_t start, size_t end, LitKind kind, std::string value) {
  // Checked on the decoded value, so a NUL is caught whether it was written as `\0`, as `\x00` or
  // directly in a raw string.
  if (kind == LitKind::CStr && value.find('\0') != std::string::npos) {
    return fail("null characters in C string literals are not supported", start);
  }
  if (!no_suffix(end)) return false;
  Token& t = push(TokenKind::Literal, start, end);
  t.lit = kind;
  t.text = std::move(value);
  i_ = end;
  return true;
}

bool Lexer::raw_string(size_t start, size_t hashes_at, LitKind kind) {
  size_t k = hashes_at;
  size_t hashes = 0;
  while (at(k) == '#') {
    ++hashes;
    ++k;
  }
  if (hashes > kMaxRawHashes) return fail("too many `#` symbols: raw strings may be delimited by up to 255", start);
  if (at(k) != '"') return fail("found invalid character; only `#` is allowed in raw string delimitation", k);
  ++k;
  std::string value;
  while (true) {
    if (k >= s_.size()) return fail("unterminated raw string", start);
    // A quote closes the string only when as many `#` follow as opened it. In `r##"a"#b"##` the
    // second quote has one and stays in the value; the third has two and ends it.
    if (s_[k] == '"') {
      size_t h = 0;
      while (h < hashes && at(k + 1 + h) == '#') ++h;
      if (h == hashes) {
        k += 1 + hashes;
        break;
      }
    }
    if (s_[k] == '\r') {
      if (at(k + 1) != '\n') return fail("bare CR not allowed in raw string", k);
      ++k;
      continue;
    }
    if (kind == LitKind::ByteStr && static_cast<unsigned char>(s_[k]) >= 0x80) {
      return fail("non-ASCII character in raw byte string literal", k);
    }
    value.push_back(s_[k]);
    ++k;
  }
  return string_token(start, k, kind, std::move(value));
}

bool Lexer::delimiter(char c) {
  // Taken before the push, so it is the new token's own index. For `(a)` the opener at 0 gets
  // partner 2 and the closer at 2 gets partner 0.
  const size_t index = out_.size();
  Token& t = push(TokenKind::Punct, i_, i_ + 1);
  t.punct = c;
  if (c == '(' || c == '[' || c == '{') {
    open_.push_back(index);
  } else {
    if (open_.empty()) return fail(std::string("unexpected closing delimiter: `") + c + "`", i_);
    Token& opener = out_[open_.back()];
    const char want = opener.punct == '(' ? ')' : opener.punct == '[' ? ']' : '}';
    // The closer must fit the most recently opened bracket, so `([)]` fails at the `)`.
    if (c != want) return fail(std::string("mismatched closing delimiter: `") + c + "`", i_);
    opener.partner = index;
    out_[index].partner = open_.back();
    open_.pop_back();
  }
  ++i_;
  return true;
}

}  // namespace

// Compares the bare word, including words that are merely reserved. The lexer itself does not call
// this: keywords leave it as ordinary identifier tokens.
bool is_keyword(std::string_view w) {
  static const std::unordered_set<std::string_view> kWords = {
      "as",     "break",  "const",  "continue", "crate",  "else",    "enum",   "extern", "false",  "fn",
      "for",    "if",     "impl",   "in",       "let",    "loop",    "match",  "mod",    "move",   "mut",
      "pub",    "ref",    "return", "self",     "Self",   "static",  "struct", "super",  "trait",  "true",
      "type",   "unsafe", "use",    "where",    "while",  "async",   "await",  "dyn",    "abstract",
      "become", "box",    "do",     "final",    "macro",  "override", "priv",  "typeof", "unsized",
      "virtual", "yield", "try"};
  return kWords.count(w) > 0;
}

bool tokenize(std::string_view source, std::vector<Token>& out, LexError& error) {
  if (!utf8::valid(source)) {
    size_t k = 0;
    // Runs only for invalid text, to find the offset to report: `k` advances after each character
    // that decodes and so stops at the first one that does not.
    while (k < source.size()) {
      size_t p = k;
      if (!utf8::decode(source, p)) break;
      k = p;
    }
    error.message = "source is not valid UTF-8";
    error.offset = k;
    return false;
  }
  Lexer lexer(source, out, error);
  return lexer.run();
}

}  // namespace orvane::spell::rs
