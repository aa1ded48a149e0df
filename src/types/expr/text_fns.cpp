/*
 * Computes the text and blob functions behind two entry points: handles tells a dispatcher which
 * identifiers belong here, and call switches over the same identifiers and runs the matching
 * helper. A helper reads its arguments as borrowed views, returns the reader's error at once if a
 * kind is wrong, and then builds a new string for any text or blob result. Character positions are
 * turned into byte offsets by walking the UTF-8 from the front, so position work is linear in the
 * text. The helpers keep no state between calls.
 */
#include "types/expr/text_fns.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "types/expr/scalar.h"
#include "types/expr/utf8.h"

namespace orvane::text_fns {

namespace {

// Error messages are built with +, which needs a std::string rather than the view the table
// returns.
std::string fn_name(ScalarFn f) { return std::string(scalar_fn_name(f)); }

Result<Value> case_map(ScalarFn f, const Value& arg) {
  ORV_ASSIGN(std::string_view text, scalar::arg_text(f, arg));
  std::string out;
  // This is a starting size, not a bound: full mappings can lengthen text. Upper-casing U+0149,
  // two bytes, gives U+02BC and N, three bytes.
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale ("") gives the default full mappings: no Turkish dotless
  // i, whatever the process locale is. Final sigma is handled by context.
  const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  if (f == ScalarFn::Lower) {
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
  } else {
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
  }
  // ICU reports failure through status alone, so it has to be tested before out is returned.
  if (U_FAILURE(status))
    return EngineError::internal(fn_name(f) + "(): case mapping failed: " + u_errorName(status));
  return Value::text(std::move(out));
}

enum class TrimEnds { Both, Start, End };

// Narrows the byte range [begin, end) from one or both sides and copies what is left. Text made up
// of removable characters alone ends with begin == end and gives an empty text.
Result<Value> trim(ScalarFn f, std::span<const Value> args) {
  const TrimEnds ends = f == ScalarFn::Trim ? TrimEnds::Both : f == ScalarFn::Ltrim ? TrimEnds::Start : TrimEnds::End;
  ORV_ASSIGN(std::string_view text, scalar::arg_text(f, args[0]));
  std::vector<char32_t> set;
  const bool custom = args.size() >= 2;
  if (custom) {
    ORV_ASSIGN(std::string_view chars, scalar::arg_text(f, args[1]));
    // The loop has no step of its own because utf8::next moves pos past the character it decodes.
    for (size_t pos = 0; pos < chars.size();) set.push_back(utf8::next(chars, pos));
    // The binary search below needs the set sorted; repeated characters in the argument are
    // dropped.
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
  }
  auto removable = [&](char32_t c) {
    // An empty second argument still counts as custom, so its empty set removes nothing instead of
    // falling back to white space.
    return custom ? std::binary_search(set.begin(), set.end(), c) : utf8::is_space(c);
  };

  size_t begin = 0;
  size_t end = text.size();
  if (ends != TrimEnds::End) {
    while (begin < end) {
      // Decoding advances a copy, so begin stays on the character when it turns out not to be
      // removable.
      size_t next = begin;
      if (!removable(utf8::next(text, next))) break;
      begin = next;
    }
  }
  if (ends != TrimEnds::Start) {
    while (end > begin) {
      // UTF-8 is read backwards by stepping over continuation bytes (10xxxxxx) to the lead byte.
      // For a final é, stored as C3 A9, start goes from A9 back to C3. The start > begin test
      // keeps the walk inside the range.
      size_t start = end - 1;
      while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
      size_t probe = start;
      if (!removable(utf8::next(text, probe))) break;
      end = start;
    }
  }
  return Value::text(std::string(text.substr(begin, end - begin)));
}

// Byte offset of the character at 0-based index `index` (the text's length
// when the index is at or past the end).
size_t byte_offset_of_char(std::string_view text, int64_t index) {
  size_t pos = 0;
  for (int64_t i = 0; i < index && pos < text.size(); ++i) utf8::next(text, pos);
  return pos;
}

// Works in 1-based character positions: p is the first one wanted and len how many. The window is
// clamped to 1..n only after signs are resolved, so positions outside the text use up length
// without giving characters.
Result<Value> substr(std::span<const Value> args) {
  constexpr ScalarFn f = ScalarFn::Substr;
  ORV_ASSIGN(std::string_view text, scalar::arg_text(f, args[0]));
  ORV_ASSIGN(int64_t start_arg, scalar::arg_int(f, args[1]));
  const bool has_len = args.size() >= 3;
  int64_t len_arg = 0;
  if (has_len) {
    ORV_ASSIGN(len_arg, scalar::arg_int(f, args[2]));
  }
  // 128-bit arithmetic: no 64-bit start and length can overflow it.
  const __int128 n = static_cast<__int128>(utf8::char_count(text));
  // A negative start counts from the end: with n = 5, -2 becomes 4, the second-last character.
  // Start 0 stays 0, the empty position before the first character, so substr('abc', 0, 2) gives
  // 'a'.
  __int128 p = start_arg >= 0 ? __int128{start_arg} : __int128{start_arg} + n + 1;
  __int128 len = has_len ? __int128{len_arg} : n + 1 - p;
  // A negative length takes the characters before the start. For substr('abcde', 4, -2), p becomes
  // 2 and len 2, which gives 'bc'. A missing length with a start past the end also comes through
  // here and ends up empty.
  if (len < 0) {
    p += len;
    len = -len;
  }
  const __int128 first = std::max<__int128>(p, 1);
  const __int128 last = std::min<__int128>(p + len - 1, n);
  if (first > last) return Value::text(std::string());
  // The 1-based inclusive range first..last becomes a half-open byte range: first - 1 is the
  // 0-based index of the first character, and last is the index just after the final one.
  const size_t from = byte_offset_of_char(text, static_cast<int64_t>(first - 1));
  const size_t to = byte_offset_of_char(text, static_cast<int64_t>(last));
  return Value::text(std::string(text.substr(from, to - from)));
}

Result<Value> replace(std::span<const Value> args) {
  constexpr ScalarFn f = ScalarFn::Replace;
  ORV_ASSIGN(std::string_view text, scalar::arg_text(f, args[0]));
  ORV_ASSIGN(std::string_view from, scalar::arg_text(f, args[1]));
  ORV_ASSIGN(std::string_view to, scalar::arg_text(f, args[2]));
  // An empty needle would match at pos without moving it, and the loop below would not end.
  if (from.empty()) return Value::text(std::string(text));
  // Byte search is character search here: in valid UTF-8 a match of a whole
  // encoded needle can only start at a character boundary.
  std::string out;
  size_t pos = 0;
  // The search resumes after the match in the source text, so matches do not overlap and inserted
  // text is not searched again: replacing 'aa' with 'b' in 'aaa' gives 'ba'.
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return Value::text(std::move(out));
}

Result<Value> instr(std::span<const Value> args) {
  ORV_ASSIGN(std::string_view text, scalar::arg_text(ScalarFn::Instr, args[0]));
  ORV_ASSIGN(std::string_view needle, scalar::arg_text(ScalarFn::Instr, args[1]));
  return Value::integer(find_chars(text, needle));
}

Result<Value> char_fn(std::span<const Value> args) {
  std::string out;
  for (const Value& arg : args) {
    ORV_ASSIGN(int64_t cp, scalar::arg_int(ScalarFn::Char, arg));
    // Negative numbers, surrogates and numbers above 0x10FFFF become U+FFFD instead of an error,
    // which also meets the scalar-value precondition of utf8::append. With no arguments the result
    // is an empty text.
    const bool scalar_value = cp >= 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    utf8::append(out, scalar_value ? static_cast<char32_t>(cp) : char32_t{0xFFFD});
  }
  return Value::text(std::move(out));
}

Result<Value> unicode_fn(std::span<const Value> args) {
  ORV_ASSIGN(std::string_view text, scalar::arg_text(ScalarFn::Unicode, args[0]));
  // There is no code point to report, and utf8::next reads a byte at pos without checking the
  // length.
  if (text.empty()) return Value::null();
  size_t pos = 0;
  return Value::integer(static_cast<int64_t>(utf8::next(text, pos)));
}

Result<Value> hex(std::span<const Value> args) {
  const Value& v = args[0];
  if (!v.is(ValueKind::Text) && !v.is(ValueKind::Blob))
    return EngineError::type_mismatch("hex() expects text or blob, got " + std::string(v.type_name()));
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::string_view bytes = v.bytes_view();
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto b = static_cast<uint8_t>(ch);
    // High four bits first: byte 0x4A gives '4' then 'A'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return Value::text(std::move(out));
}

// True when offset does not fall on a continuation byte. The caller must have checked offset <=
// bytes.size(), since other offsets are used as an index.
bool char_boundary(std::string_view bytes, uint64_t offset) {
  return offset == 0 || offset == bytes.size() || (static_cast<uint8_t>(bytes[offset]) & 0xC0) != 0x80;
}

// Replaces `remove` bytes at byte offset `at` with the insert, keeping the target's kind. In
// 'héllo', where é takes bytes 1 and 2, at = 1 with remove = 2 replaces é, while at = 2 is
// refused.
Result<Value> splice(std::span<const Value> args) {
  const Value& target = args[0];
  if (!target.is(ValueKind::Text) && !target.is(ValueKind::Blob))
    return EngineError::type_mismatch("splice(): first argument must be text or blob, got " +
                                      std::string(target.type_name()));
  ORV_ASSIGN(int64_t at, scalar::arg_int(ScalarFn::Splice, args[1]));
  ORV_ASSIGN(int64_t remove, scalar::arg_int(ScalarFn::Splice, args[2]));
  const Value& insert = args[3];
  if (!insert.is(ValueKind::Text) && !insert.is(ValueKind::Blob))
    return EngineError::type_mismatch("splice(): insert must be text or blob, got " +
                                      std::string(insert.type_name()));
  if (at < 0 || remove < 0)
    return EngineError::type_mismatch("splice(): negative offset or length (at=" + std::to_string(at) +
                                      ", remove=" + std::to_string(remove) + ")");
  const std::string_view bytes = target.bytes_view();
  // Negative values were refused above, so the conversions to unsigned keep the numbers unchanged.
  const auto uat = static_cast<uint64_t>(at);
  uint64_t range_end;
  if (__builtin_add_overflow(uat, static_cast<uint64_t>(remove), &range_end))
    range_end = std::numeric_limits<uint64_t>::max();
  // A range ending exactly at the size is allowed, so at = size with remove = 0 appends. This test
  // must come before char_boundary, which indexes the bytes.
  if (range_end > bytes.size())
    return EngineError::type_mismatch("splice(): range " + std::to_string(at) + ".." + std::to_string(range_end) +
                                      " is outside a value of " + std::to_string(bytes.size()) + " bytes");
  const std::string_view added = insert.bytes_view();
  const bool is_text = target.is(ValueKind::Text);
  if (is_text) {
    // Looking at one byte finds a character boundary only in well-formed text, so validity is
    // established first.
    if (!utf8::valid(bytes)) return EngineError::type_mismatch("splice(): text argument is not valid UTF-8");
    if (!char_boundary(bytes, uat))
      return EngineError::type_mismatch("splice(): at = " + std::to_string(at) + " is inside a multi-byte character");
    if (!char_boundary(bytes, range_end))
      return EngineError::type_mismatch("splice(): at + remove = " + std::to_string(range_end) +
                                        " is inside a multi-byte character");
    if (!utf8::valid(added)) return EngineError::type_mismatch("splice(): inserting non-UTF-8 bytes into text");
  }
  std::string out;
  out.reserve(bytes.size() - remove + added.size());
  out.append(bytes.substr(0, uat));
  out.append(added);
  out.append(bytes.substr(range_end));
  // A blob target accepts any bytes at any offset, so it skips the UTF-8 checks.
  if (!is_text) return Value::blob(std::string_view(out));
  if (!utf8::valid(out)) return EngineError::corrupt("splice(): produced invalid UTF-8 despite boundary checks");
  return Value::text(std::move(out));
}

}  // namespace

// Keep this list in step with the switch in call: an identifier listed here alone would reach the
// internal error there.
bool handles(ScalarFn func) {
  switch (func) {
    case ScalarFn::Lower:
    case ScalarFn::Upper:
    case ScalarFn::Length:
    case ScalarFn::Trim:
    case ScalarFn::Ltrim:
    case ScalarFn::Rtrim:
    case ScalarFn::Substr:
    case ScalarFn::Replace:
    case ScalarFn::Instr:
    case ScalarFn::Char:
    case ScalarFn::Unicode:
    case ScalarFn::Hex:
    case ScalarFn::Splice: return true;
    default: return false;
  }
}

int64_t find_chars(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 1;
  const size_t hit = haystack.find(needle);
  if (hit == std::string_view::npos) return 0;
  // Turns the byte offset into a position by counting the characters before the hit. For 'l' in
  // 'héllo' the hit is at byte 3, two characters precede it, and the result is 3.
  return static_cast<int64_t>(utf8::char_count(haystack.substr(0, hit))) + 1;
}

Result<Value> call(ScalarFn func, std::span<const Value> args) {
  switch (func) {
    case ScalarFn::Lower:
    case ScalarFn::Upper: return case_map(func, args[0]);
    case ScalarFn::Length: {
      ORV_ASSIGN(std::string_view text, scalar::arg_text(func, args[0]));
      return Value::integer(static_cast<int64_t>(utf8::char_count(text)));
    }
    case ScalarFn::Trim:
    case ScalarFn::Ltrim:
    case ScalarFn::Rtrim: return trim(func, args);
    case ScalarFn::Substr: return substr(args);
    case ScalarFn::Replace: return replace(args);
    case ScalarFn::Instr: return instr(args);
    case ScalarFn::Char: return char_fn(args);
    case ScalarFn::Unicode: return unicode_fn(args);
    case ScalarFn::Hex: return hex(args);
    case ScalarFn::Splice: return splice(args);
    default: return EngineError::internal(fn_name(func) + "() is not a text function");
  }
}

}  // namespace orvane::text_fns
