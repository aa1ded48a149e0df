// Full-text index pieces that are pure computation: the two tokenizers that
// split a text into terms with positions, the key a term's posting list is
// stored under, and the posting list (Doclist) of one term in one column with
// its byte format.
//
// Everything here is a pure function of its arguments: no I/O, no shared
// state, safe on any number of threads at once. Returned values are owned by
// the caller. Only Doclist::decode and read_varint can fail (Corrupt).
//
// Term key, the key of one posting list in a table's full-text tree (compared
// byte-wise):
//
//   | offset | size | content                                         |
//   |--------|------|-------------------------------------------------|
//   | 0      | n    | the term's UTF-8 bytes (never a 00 byte)        |
//   | n      | 1    | 00                                              |
//   | n + 1  | 2    | column number, unsigned 16-bit, big-endian      |
//
// The term prefix is the first n + 1 bytes. Since a term holds no 00 byte,
// a range scan over the prefix visits exactly that term's lists in column
// order, and never a longer term that merely starts with the same bytes.
//
// Posting-list bytes (every integer an unsigned LEB128 varint: 7 bits a byte,
// low group first, 0x80 on every byte but the last, at most 10 bytes; an
// over-long form such as 80 00 reads as 0):
//
//   | field        | content                                              |
//   |--------------|------------------------------------------------------|
//   | varint N     | number of entries; never more than the byte length   |
//   | N entries    | varint docid delta, varint P (>= 1),                 |
//   |              | P varint position deltas                             |
//
//   docid delta:    zigzag((docid - previous docid) mod 2^64), the previous
//                   docid of the first entry being 0; zigzag(d) =
//                   (d << 1) ^ (d >> 63), so 0, -1, 1, -2 -> 0, 1, 2, 3.
//                   Docids are strictly ascending.
//   position delta: the first position itself, then the difference to the
//                   previous position (>= 1); every position fits in u32.
//   Nothing follows the N-th entry.
//
// The docid difference wraps on both sides, so two rowids further apart than
// 2^63 - 1 (a very negative and a very positive one) still round-trip: the
// decoder takes the wrapped sum whenever it lands above the previous docid,
// the only reading an ascending list allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"
#include "types/value.h"

namespace orvane {

// The tokenizer of a full-text table, stored as one byte with the table in
// the schema catalog; never renumber.
enum class FtsTokenizer : uint8_t { Unicode61 = 0, Ascii = 1 };

struct FtsToken {
  std::string term;   // never empty, never holds a 00 byte
  uint32_t position;  // 0, 1, 2, ... in token order

  friend bool operator==(const FtsToken&, const FtsToken&) = default;
};

namespace fts {

inline constexpr FtsTokenizer kUnicode61 = FtsTokenizer::Unicode61;
inline constexpr FtsTokenizer kAscii = FtsTokenizer::Ascii;
// What parse_tokenizer gives for a name it does not know.
inline constexpr uint8_t kUnknownTokenizer = 2;

// The tokenizer a name stands for: 0 (unicode61), 1 (ascii) or
// kUnknownTokenizer. Unicode white space around the name is ignored, ASCII
// letters compare case-insensitively; arguments after the name are not part
// of it, so "unicode61 remove_diacritics 0" is unknown.
uint8_t parse_tokenizer(std::string_view name);

// Whether a character belongs to a word: an ASCII letter or digit, or an
// alphabetic or numeric character above U+007F.
bool is_word_char(char32_t c);

// Splits `text` into tokens in position order. Never fails: bytes that are
// not well-formed UTF-8 separate tokens under unicode61 and are kept as they
// are under ascii (which works on bytes). A tokenizer byte other than 0 or 1
// tokenizes as unicode61.
std::vector<FtsToken> tokenize(FtsTokenizer tokenizer, std::string_view text);

// The key of `term`'s posting list in `column`, and the prefix shared by the
// keys of `term` in every column. The caller passes a term without 00 bytes
// (every term a tokenizer produces).
Bytes term_key(std::string_view term, uint16_t column);
Bytes term_prefix(std::string_view term);

// Reads the varint at `cursor` and advances `cursor` past it. Corrupt
// "truncated doclist varint" when the bytes end first, "doclist varint
// overflows u64" when a tenth byte is above 1; `cursor` is then meaningless.
Result<uint64_t> read_varint(std::span<const uint8_t> bytes, size_t& cursor);

}  // namespace fts

struct DoclistEntry {
  int64_t docid;                    // the row's integer rowid
  std::vector<uint32_t> positions;  // non-empty, strictly ascending

  friend bool operator==(const DoclistEntry&, const DoclistEntry&) = default;
};

// The posting list of one term in one column: entries in strictly ascending
// docid order. A plain value; the full-text upkeep keeps the invariants, the
// decoder checks them.
struct Doclist {
  std::vector<DoclistEntry> entries;

  // The posting-list bytes of the entries as they stand. Never fails; a
  // list that breaks the invariants encodes to bytes decode refuses.
  Bytes encode() const;

  // Reads a whole posting list; any damage or trailing byte is Corrupt and
  // nothing partly decoded is returned.
  static Result<Doclist> decode(std::span<const uint8_t> bytes);

  // Sets the positions of `docid`, inserting the entry in docid order when
  // it is not there yet. Never fails.
  void upsert(int64_t docid, std::vector<uint32_t> positions);

  friend bool operator==(const Doclist&, const Doclist&) = default;
};

}  // namespace orvane
