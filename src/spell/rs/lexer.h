// Tokens of Rust-syntax procedure source. The lexer knows the whole token
// grammar of a Rust source file, so that every form the front end refuses by
// name reaches the parser as what it is: raw identifiers, lifetimes and
// labels, character, byte, byte-string, C-string and raw string literals,
// numeric literals with bases, separators and suffixes, doc comments (which
// are attributes), and nested block comments.
//
// Operators arrive one character at a time (`joint` says the next character
// is an operator character written right after it), so the parser composes
// `>>` or `..=` where an expression wants them and splits `>>` where a
// generic list closes. Delimiters are balanced here; each knows its partner.
//
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::spell::rs {

enum class TokenKind : uint8_t { Ident, Lifetime, Literal, Punct, DocComment };
enum class LitKind : uint8_t { Str, ByteStr, CStr, Char, Byte, Int, Float };

struct Token {
  TokenKind kind = TokenKind::Punct;
  uint64_t start = 0;  // byte offset of the first character
  uint64_t end = 0;    // byte offset just past the token
  // Ident: the name, a raw identifier with its "r#"; Lifetime: the name
  // after the quote; string-like literals: the value, escapes applied.
  std::string text;
  char punct = 0;
  bool joint = false;   // Punct: an operator character follows at once
  bool raw = false;     // Ident written `r#name`
  bool inner = false;   // DocComment: `//!` or `/*!`
  LitKind lit = LitKind::Int;
  std::string suffix;   // numeric literal suffix, without the digits
  // Int: the value, or `int_too_large` past 128 bits (the value is then 0).
  unsigned __int128 int_value = 0;
  bool int_too_large = false;
  bool float_ok = true;  // Float: the digits parsed
  double float_value = 0;
  uint64_t partner = 0;  // delimiters: index of the matching delimiter token
};

struct LexError {
  std::string message;
  uint64_t offset = 0;
};

// The tokens of `source` in order; false with `error` set on the first
// failure (including source that is not UTF-8).
bool tokenize(std::string_view source, std::vector<Token>& out, LexError& error);

// Whether `word` is a keyword of the language (strict or reserved), which a
// plain identifier may not be.
bool is_keyword(std::string_view word);

}  // namespace orvane::spell::rs
