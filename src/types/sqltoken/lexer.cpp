/*
 * Turns SQL text into tokens with a single loop that looks at the byte at offset `i` and picks a
 * scan for it. Punctuation, comments and quoted forms are settled in a switch; blobs, numbers and
 * words are tried after it, in that order. Whatever scan runs leaves `i` just past what it
 * consumed, and the first error ends the work without a partial list. Numbers outside the short
 * inline path go through `scan_number`. `ScannedText` keeps one such result, error or list, until
 * a consumer takes it away.
 */
#include "types/sqltoken/lexer.h"

#include <algorithm>

#include <charconv>
#include <cmath>

#include "types/expr/codec.h"

#include "types/expr/utf8.h"
#include "types/bytes.h"

namespace orvane::sql::token {

namespace {

// Where the custom-operator messages send the user.
constexpr std::string_view kOperatorDocs = "docs/sql-extensions.md";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Every byte of a multibyte UTF-8 character is 0x80 or above, so such a character is never split
// between two tokens.
bool word_start(unsigned char c) { return is_alpha(c) || c == '_' || c >= 0x80; }
// `$` may continue a word but not start one: `a$1` is a single word, while `$1` is a parameter.
bool word_cont(unsigned char c) { return word_start(c) || is_digit(c) || c == '$'; }

EngineError err(std::string msg, uint64_t at) { return EngineError::parse(std::move(msg), at); }

}  // namespace

Result<std::pair<TokenKind, uint64_t>> scan_number(std::string_view text, uint64_t at) {
  const size_t n = text.size();
  // Reads past the end give 0, which is no digit, letter or sign, so lookahead needs no bounds
  // test of its own. A zero byte in the text looks the same, hence `i < n` wherever the end itself
  // matters.
  auto byte = [&](size_t i) -> unsigned char { return i < n ? static_cast<unsigned char>(text[i]) : 0; };
  // At least one hex digit must follow the prefix. A bare `0x` takes the decimal path instead,
  // which reads `0`, stops at the `x` and reports a malformed literal.
  if (byte(at) == '0' && (byte(at + 1) == 'x' || byte(at + 1) == 'X') && at + 2 < n && is_hex(byte(at + 2))) {
    size_t i = at + 2;
    uint64_t v = 0;
    bool overflow = false;
    while (i < n && is_hex(byte(i))) {
      // Tested before the shift: if any of the top four bits is set, shifting by four would lose
      // it. Leading zeros therefore cost nothing, while a 1 followed by sixteen zeros overflows on
      // its last digit.
      if (v >> 60) overflow = true;
      v = (v << 4) | static_cast<uint64_t>(hex_value(byte(i)));
      ++i;
    }
    if (overflow) return err("hex integer literal out of range", at);
    // All 64 bits are usable and are reinterpreted as signed, so 0xFFFFFFFFFFFFFFFF is the integer
    // -1.
    return std::make_pair(TokenKind::integer(static_cast<int64_t>(v)), static_cast<uint64_t>(i));
  }
  size_t i = at;
  while (i < n && is_digit(byte(i))) ++i;
  bool is_float = false;
  if (i < n && byte(i) == '.') {
    is_float = true;
    ++i;
    while (i < n && is_digit(byte(i))) ++i;
  }
  if (i < n && (byte(i) == 'e' || byte(i) == 'E')) {
    // The exponent is tried with a separate offset, and `i` moves only once a digit is found. For
    // `1e` or `1e+` it stays on the `e`, which the check below then refuses.
    size_t j = i + 1;
    if (j < n && (byte(j) == '+' || byte(j) == '-')) ++j;
    if (j < n && is_digit(byte(j))) {
      while (j < n && is_digit(byte(j))) ++j;
      i = j;
      is_float = true;
    }
  }
  if (i < n && (is_alpha(byte(i)) || is_digit(byte(i)) || byte(i) == '_'))
    return err("malformed numeric literal", at);
  std::string_view lit = text.substr(at, i - at);
  if (is_float) {
    std::string s;
    s.reserve(lit.size() + 3);
    // Fills in the digit that SQL lets one leave out on either side of the point: `.5` becomes
    // `0.5`, `5.` becomes `5.0` and `1.e3` becomes `1.0e3`.
    if (!lit.empty() && lit[0] == '.') s.push_back('0');
    for (size_t k = 0; k < lit.size(); ++k) {
      s.push_back(lit[k]);
      if (lit[k] == '.' && (k + 1 == lit.size() || lit[k + 1] == 'e' || lit[k + 1] == 'E')) s.push_back('0');
    }
    // The scan above checked the form; the conversion follows no locale.
    return std::make_pair(TokenKind::real(decimal_to_double(s)), static_cast<uint64_t>(i));
  }
  int64_t iv = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), iv);
  // The literal is all digits here, so the conversion fails only when the value exceeds int64.
  // Such a number becomes a real instead of an error: 9223372036854775807 is an integer,
  // 9223372036854775808 a real.
  if (r.ec == std::errc() && r.ptr == lit.data() + lit.size())
    return std::make_pair(TokenKind::integer(iv), static_cast<uint64_t>(i));
  return std::make_pair(TokenKind::real(decimal_to_double(lit)), static_cast<uint64_t>(i));
}

bool is_int64_min_magnitude(std::string_view literal) {
  size_t i = 0;
  while (i + 1 < literal.size() && literal[i] == '0') ++i;
  return literal.substr(i) == "9223372036854775808";
}

Result<TokenList> tokenize(std::string_view text) {
  const size_t n = text.size();
  auto byte = [&](size_t i) -> unsigned char { return i < n ? static_cast<unsigned char>(text[i]) : 0; };
  TokenList out;
  // Room for a short statement's tokens in one block under glibc's
  // large-request size (1 KiB), which would first consolidate its free
  // lists; a longer text grows the list as it goes.
  constexpr size_t kFirstRoom = 960 / sizeof(Token);
  // Guesses one token for every four bytes plus a few: a text of 40 bytes reserves room for 14, if
  // the cap allows.
  out.reserve(std::min(n / 4 + 4, kFirstRoom));
  size_t i = 0;
  auto push = [&](TokenKind k, size_t start, size_t end) {
    out.push_back(Token{std::move(k), start, end});
    i = end;
  };
  // The common tokens are built where they end up, not moved there.
  auto place = [&](TokenTag t, size_t start, size_t end) -> TokenKind& {
    // The reference returned points into the list, so the caller must fill in its value at once,
    // before another append can move the tokens.
    Token& tok = out.emplace_back();
    tok.kind.tag = t;
    tok.start = start;
    tok.end = end;
    i = end;
    return tok.kind;
  };
  auto simple = [&](TokenTag t, size_t len) { place(t, i, i + len); };
  while (i < n) {
    unsigned char b = byte(i);
    // A case that deals with its byte ends in `continue`. Those that leave by `break` hand the
    // byte on to the blob, number and word tests after the switch.
    switch (b) {
      case '\t': case '\n': case '\r': case ' ': ++i; continue;
      case '%': simple(TokenTag::Percent, 1); continue;
      case '&': simple(TokenTag::BitAnd, 1); continue;
      case '(': simple(TokenTag::LParen, 1); continue;
      case ')': simple(TokenTag::RParen, 1); continue;
      case '*': simple(TokenTag::Star, 1); continue;
      case '+': simple(TokenTag::Plus, 1); continue;
      case ',': simple(TokenTag::Comma, 1); continue;
      case ';': simple(TokenTag::Semicolon, 1); continue;
      case '?': simple(TokenTag::Question, 1); continue;
      case '~': simple(TokenTag::Tilde, 1); continue;
      case '-':
        // Tested before the arrow and minus forms, so `a--1` is `a` and a comment, not two minus
        // signs. The scan stops on the newline, which the white space case then skips.
        if (byte(i + 1) == '-' && i + 1 < n) {
          size_t j = text.find('\n', i + 2);
          i = j == std::string_view::npos ? n : j;
          continue;
        }
        if (i + 1 < n && byte(i + 1) == '>') {
          // Longer operators are tried before their prefixes; otherwise `->>` would come out as an
          // arrow and a greater-than sign.
          if (i + 2 < n && byte(i + 2) == '>') simple(TokenTag::ArrowText, 3);
          else simple(TokenTag::Arrow, 2);
          continue;
        }
        simple(TokenTag::Minus, 1);
        continue;
      case '<':
        if (i + 1 < n && byte(i + 1) == '<') simple(TokenTag::Shl, 2);
        else if (i + 1 < n && byte(i + 1) == '>') simple(TokenTag::Ne, 2);
        else if (i + 1 < n && byte(i + 1) == '=') simple(TokenTag::Le, 2);
        else simple(TokenTag::Lt, 1);
        continue;
      case '>':
        if (i + 1 < n && byte(i + 1) == '>') simple(TokenTag::Shr, 2);
        else if (i + 1 < n && byte(i + 1) == '=') simple(TokenTag::Ge, 2);
        else simple(TokenTag::Gt, 1);
        continue;
      case '=':
        simple(TokenTag::Eq, (i + 1 < n && byte(i + 1) == '=') ? 2 : 1);
        continue;
      case '|':
        if (i + 1 < n && byte(i + 1) == '|') simple(TokenTag::Concat, 2);
        else simple(TokenTag::BitOr, 1);
        continue;
      case '!':
        if (i + 1 < n && byte(i + 1) == '=') { simple(TokenTag::Ne, 2); continue; }
        return err("expected `!=`", i);
      case '/':
        if (i + 1 < n && byte(i + 1) == '*') {
          size_t j = text.find("*/", i + 2);
          i = j == std::string_view::npos ? n : j + 2;
          continue;
        }
        simple(TokenTag::Slash, 1);
        continue;
      case '.':
        if (i + 1 < n && is_digit(byte(i + 1))) break;  // a number
        simple(TokenTag::Dot, 1);
        continue;
      case '\'': {
        std::string s;
        size_t j = i + 1;
        for (;;) {
          // `i` still marks the opening quote, so the error points there and not at the end of the
          // text.
          if (j >= n) return err("unterminated string literal", i);
          if (text[j] == '\'') {
            // A doubled quote stands for one quote and the text goes on: `'it''s'` yields `it's`.
            if (j + 1 < n && text[j + 1] == '\'') { s.push_back('\''); j += 2; continue; }
            break;
          }
          s.push_back(text[j++]);
        }
        push(TokenKind::str(std::move(s)), i, j + 1);
        continue;
      }
      case '"':
      case '`': {
        char q = static_cast<char>(b);
        std::string s;
        size_t j = i + 1;
        for (;;) {
          if (j >= n) return err("unterminated quoted identifier", i);
          if (text[j] == q) {
            // Only the quote that opened the name is special, and doubling it escapes it; the
            // other kind is plain text, so `"a`b"` is one name. The token also records whether the
            // quote was `"`.
            if (j + 1 < n && text[j + 1] == q) { s.push_back(q); j += 2; continue; }
            break;
          }
          s.push_back(text[j++]);
        }
        if (s.empty()) return err("empty quoted identifier", i);
        push(TokenKind::quoted_ident(std::move(s), q == '"'), i, j + 1);
        continue;
      }
      case '[': {
        // Brackets have no escape: the first `]` ends the name.
        size_t j = text.find(']', i + 1);
        if (j == std::string_view::npos) return err("unterminated quoted identifier", i);
        if (j == i + 1) return err("empty quoted identifier", i);
        push(TokenKind::quoted_ident(std::string(text.substr(i + 1, j - i - 1)), false), i, j + 1);
        continue;
      }
      case '$': {
        size_t j = i + 1;
        if (j >= n || !is_digit(byte(j))) return err("expected parameter number after `$`", i);
        uint64_t v = 0;
        bool overflow = false;
        while (j < n && is_digit(byte(j))) {
          v = v * 10 + (byte(j) - '0');
          if (v > 0xFFFFFFFFull) overflow = true;
          // Holding the value just above 32 bits keeps the multiplication from wrapping a very
          // long number back into the valid range.
          if (overflow) v = 0x100000000ull;  // keep it saturated, keep scanning digits
          ++j;
        }
        if (overflow || v >= 65536) return err("parameter number out of range", i);
        if (v == 0) return err("parameters are numbered from $1", i);
        // Stored counting from zero: `$1` becomes 0 and `$65535`, the highest accepted, becomes
        // 65534.
        push(TokenKind::dollar(static_cast<uint16_t>(v - 1)), i, j);
        continue;
      }
      case ':': {
        std::string docs(kOperatorDocs);
        std::string missing = "`:` begins a custom operator and needs a closing `:`" + std::string(26, ' ') +
                              "(`:sym:`, at most 16 characters) — see " + docs;
        size_t j = i + 1;
        for (int k = 0;; ++k, ++j) {
          if (j >= n) return err(missing, i);
          unsigned char c = byte(j);
          // The closing colon is tested before the length limit, so one that follows sixteen bytes
          // is still accepted. An empty symbol, `::`, is refused.
          if (c == ':') {
            if (j == i + 1) return err(missing, i);
            break;
          }
          if (c == '\t' || c == '\n' || c == 0x0C || c == '\r' || c == ' ')
            return err("`:` begins a custom operator (`:sym:`), which cannot" + std::string(30, ' ') +
                           "contain whitespace — see " + docs,
                       i);
          if (j == n - 1 || k == 16) return err(missing, i);
        }
        std::string_view sym = text.substr(i + 1, j - i - 1);
        if (!utf8::valid(sym)) return err("custom operator symbol is not UTF-8", i);
        push(TokenKind::custom_op(std::string(sym)), i, j + 1);
        continue;
      }
      default: break;
    }
    // Must come before the word test, which would take the `x` as an identifier. The quote has to
    // follow directly: `x 'ff'` is a word and a string.
    if ((b == 'x' || b == 'X') && i + 1 < n && byte(i + 1) == '\'') {
      size_t j = i + 2;
      for (;;) {
        if (j >= n) return err("unterminated blob literal", i);
        if (byte(j) == '\'') break;
        // Reported at the offending digit; the other blob errors point at the start of the
        // literal.
        if (!is_hex(byte(j))) return err("invalid hex digit in blob literal", j);
        ++j;
      }
      size_t digits = j - (i + 2);
      if (digits % 2) return err("blob literal must have an even number of hex digits", i);
      std::string blob;
      blob.reserve(digits / 2);
      for (size_t k = i + 2; k < j; k += 2)
        blob.push_back(static_cast<char>(hex_value(byte(k)) * 16 + hex_value(byte(k + 1))));
      push(TokenKind::blob_of(std::move(blob)), i, j + 1);
      continue;
    }
    if (is_digit(b)) {
      // A plain decimal integer (up to 18 digits, so it fits) ended by a byte
      // that neither continues a number nor makes it malformed is read in
      // line: most literals are such, and the general scan builds its token
      // to move it twice.
      size_t j = i;
      int64_t v = 0;
      while (j < n && j - i < 18 && is_digit(byte(j))) v = v * 10 + (byte(j++) - '0');
      const unsigned char after = byte(j);
      // A 19th digit, a point or a letter sends the literal to `scan_number`, which starts again
      // from `i`. This covers `0x10` too, where the loop stops at the `x`.
      if (j == n || !(is_digit(after) || is_alpha(after) || after == '_' || after == '.')) {
        place(TokenTag::Int, i, j).int_value = v;
        continue;
      }
    }
    // A point gets here only with a digit after it, because the switch has already turned any
    // other into a Dot token.
    if (is_digit(b) || b == '.') {
      auto r = scan_number(text, i);
      if (!r.ok()) return r.take_error();
      auto [kind, end] = std::move(r).value();
      push(std::move(kind), i, end);
      continue;
    }
    if (word_start(b)) {
      size_t j = i + 1;
      while (j < n && word_cont(byte(j))) ++j;
      std::string_view w = text.substr(i, j - i);
      Keyword kw;
      bool is_kw = false;
      // The upper bound also protects `up`, which has room for nine letters.
      if (w.size() >= 2 && w.size() <= 9) {
        // Reserved words are letters alone: a word with a digit, `_`, `$` or
        // a byte past ASCII (most column names) is never looked up.
        char up[9];
        bool letters = true;
        for (size_t k = 0; k < w.size(); ++k) {
          unsigned char c = w[k];
          if (!is_alpha(c)) { letters = false; break; }
          up[k] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : static_cast<char>(c);
        }
        // `kw` has no value until the lookup succeeds, so it may be read only when `is_kw` is
        // true.
        is_kw = letters && lookup_keyword(std::string_view(up, w.size()), &kw);
      }
      if (is_kw) {
        place(TokenTag::Kw, i, j).keyword = kw;
      } else {
        // Appended onto the fresh empty text: the copy without the checks
        // of a general replace.
        place(TokenTag::Ident, i, j).text.append(w.data(), w.size());
      }
      continue;
    }
    // Only ASCII reaches here: bytes of 0x80 and above start words.
    return err("unexpected character `" + std::string(1, static_cast<char>(b)) + "`", i);
  }
  return out;
}

}  // namespace orvane::sql::token

namespace orvane::sql {

const Result<TokenList>& ScannedText::tokens() {
  // An error is kept just like a list, so asking again returns it without another scan. The
  // reference is good until `take` empties the holder.
  if (!tokens_) tokens_.emplace(token::tokenize(text_));
  return *tokens_;
}

Result<TokenList> ScannedText::take() {
  // With nothing kept, the fresh result goes straight to the caller and is not stored.
  if (!tokens_) return token::tokenize(text_);
  Result<TokenList> out = std::move(*tokens_);
  // Moving from the result leaves the optional engaged, so without this reset a later `tokens`
  // call would return the emptied-out list instead of scanning again.
  tokens_.reset();
  return out;
}

}  // namespace orvane::sql
