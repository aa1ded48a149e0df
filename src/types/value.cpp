/*
 * Builds list values, compares values, renders them as SQL literals or debug text, and translates
 * type, affinity and collation names to and from their enums. Both renderers switch on the value's
 * kind, share the float formatter and call themselves for list elements. Declared SQL types take a
 * separate path from plain type names: they are searched for substrings to yield a storage type
 * together with an affinity. The free functions keep no state between calls.
 */
#include "types/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "types/expr/member_index.h"
#include "types/expr/utf8.h"


namespace orvane {

// Takes over the items and freezes them in a shared const body. Alternative 7 of the variant is
// named by index, so reordering the alternatives would break this line.
Value Value::list(ValueList v, bool by_class) {
  // Only a list long enough to be hashed gets room for its lookups.
  std::shared_ptr<ListIndexes> indexes;
  // Below the threshold the pointer stays null, so code that uses the indexes must cope with a
  // list that has none.
  if (v.size() >= kMemberIndexMinItems) indexes = std::make_shared<ListIndexes>();
  return Value(std::in_place_index<7>,
               std::make_shared<const ListBody>(ListBody{std::move(v), std::move(indexes), by_class}));
}

// Copies the items into a new body but passes on the existing index pointer instead of making a
// fresh one. Items and indexes must therefore stay in step between the original and its copy.
std::shared_ptr<const ListBody> Value::copy_list(const ListBody& body) {
  return std::make_shared<const ListBody>(ListBody{body.items, body.indexes, body.by_class});
}

// Alternative 4 holds text and alternative 5 the blob bytes. The view borrows from this value and
// must not outlive it. Other kinds give an empty view, so the result alone can't tell an empty
// text from an Int.
std::string_view Value::bytes_view() const {
  if (auto* t = std::get_if<4>(&v_)) return *t;
  if (auto* b = std::get_if<5>(&v_)) return {reinterpret_cast<const char*>(b->data()), b->size()};
  return {};
}

std::string_view Value::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Int: return "int64";
    case Kind::Float: return "float64";
    case Kind::Bool: return "bool";
    case Kind::Text: return "text";
    case Kind::Blob: return "blob";
    case Kind::Timestamp: return "timestamp";
    case Kind::Null:
    // A list has no type name of its own and reports the same one as Null.
    case Kind::List: return "null";
  }
  return "null";
}

// Kinds must match first, so Int 1 and Float 1.0 are unequal. Unlike SQL's `=`, Null equals Null
// here. Floats follow IEEE rules: NaN differs from itself, and 0.0 equals -0.0.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Null: return true;
    case ValueKind::Int: return a.as_int() == b.as_int();
    case ValueKind::Float: return a.as_float() == b.as_float();
    case ValueKind::Bool: return a.as_bool() == b.as_bool();
    case ValueKind::Text: return a.as_text() == b.as_text();
    case ValueKind::Blob: return a.as_blob() == b.as_blob();
    case ValueKind::Timestamp: return a.as_timestamp() == b.as_timestamp();
    case ValueKind::List: return a.as_list() == b.as_list();
  }
  return false;
}

// Stricter and looser than operator== for a Float: 0.0 and -0.0 differ, while two NaNs with the
// same bit pattern match. Only a Float passed directly is compared by its bits; other kinds go to
// operator==.
bool same_bits(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is(ValueKind::Float)) {
    const double x = a.as_float(), y = b.as_float();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return a == b;
}

std::string float_literal_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const double mag = std::fabs(v);
  // Zero is excluded from the small-number test so that it prints as 0.0 and not in exponent form.
  if (mag >= 1e16 || (mag < 1e-4 && mag != 0.0)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, end);
    // to_chars writes e+16 / e-05; the literal form has neither sign nor
    // leading zeros on a positive exponent, and no leading zeros on a negative one.
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = exp[0] == '-';
    // Skips the sign, then the loop strips zeros while leaving one digit. For 1e-5, to_chars gives
    // "1e-05": the mantissa is "1", the exponent text "-05", and the result "1e-5".
    size_t i = (exp[0] == '+' || exp[0] == '-') ? 1 : 0;
    while (i + 1 < exp.size() && exp[i] == '0') ++i;
    return mant + "e" + (neg ? "-" : "") + exp.substr(i);
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, end);
  // Keeps a whole number recognisable as a float: 3.0 arrives as "3" and leaves as "3.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

namespace {

const char kHex[] = "0123456789abcdef";

}  // namespace

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Iterating as unsigned char matters: with a signed char, bytes from 0x80 up would be negative
  // and fall under the control-character test. As written they pass through unchanged, so UTF-8
  // text stays intact.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 16) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string Value::to_sql_literal() const {
  switch (kind()) {
    case Kind::Null: return "NULL";
    case Kind::Int: return std::to_string(as_int());
    case Kind::Float: return float_literal_text(as_float());
    case Kind::Bool: return as_bool() ? "true" : "false";
    case Kind::Text: {
      std::string out = "'";
      for (char c : as_text()) {
        // A quote inside the text is doubled, as SQL requires, so it's becomes 'it''s'.
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
      }
      out.push_back('\'');
      return out;
    }
    case Kind::Blob: {
      std::string out = "x'";
      for (uint8_t b : as_blob()) {
        // Every byte takes exactly two digits, high half first: the bytes 15 and 160 give x'0fa0'.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      }
      out.push_back('\'');
      return out;
    }
    case Kind::Timestamp: return "timestamp(" + std::to_string(as_timestamp()) + ")";
    case Kind::List: {
      std::string out = "(";
      bool first = true;
      for (const Value& e : as_list()) {
        if (!first) out += ", ";
        first = false;
        // Each element is rendered as its own literal, so quoting also holds inside a list: the
        // items 1 and a'b give (1, 'a''b').
        out += e.to_sql_literal();
      }
      out.push_back(')');
      return out;
    }
  }
  return "NULL";
}

// Unlike the SQL literal, this form names the kind, so Int(1) and Float(1.0) can't be confused.
// Text is escaped through debug_quoted, blob bytes are printed in decimal, and lists nest, as in
// List([Int(1), Null]).
std::string Value::debug_string() const {
  switch (kind()) {
    case Kind::Null: return "Null";
    case Kind::Int: return "Int(" + std::to_string(as_int()) + ")";
    case Kind::Float: return "Float(" + float_literal_text(as_float()) + ")";
    case Kind::Bool: return std::string("Bool(") + (as_bool() ? "true" : "false") + ")";
    case Kind::Text: {
      return "Text(" + debug_quoted(as_text()) + ")";
    }
    case Kind::Blob: {
      std::string out = "Blob([";
      bool first = true;
      for (uint8_t b : as_blob()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(b);
      }
      return out + "])";
    }
    case Kind::Timestamp: return "Timestamp(" + std::to_string(as_timestamp()) + ")";
    case Kind::List: {
      std::string out = "List([";
      bool first = true;
      for (const Value& e : as_list()) {
        if (!first) out += ", ";
        first = false;
        out += e.debug_string();
      }
      return out + "])";
    }
  }
  return "Null";
}

// Matches whole names in lower case only, so "INT" gives None. Callers that accept any case have
// to fold the name first.
ColumnType parse_column_type(std::string_view n) {
  if (n == "int" || n == "int64" || n == "integer") return ColumnType::Int64;
  if (n == "real" || n == "float" || n == "double" || n == "float64") return ColumnType::Float64;
  if (n == "bool" || n == "boolean") return ColumnType::Bool;
  if (n == "text" || n == "string") return ColumnType::Text;
  if (n == "blob" || n == "bytes") return ColumnType::Blob;
  if (n == "timestamp") return ColumnType::Timestamp;
  if (n == "any") return ColumnType::Any;
  return ColumnType::None;
}

namespace {

// Packs four letters with the first in the top byte, the same layout the rolling window below
// produces. The array length of 5 counts the terminating NUL and rejects words of another length
// at compile time.
constexpr uint32_t word(const char (&w)[5]) {
  return (uint32_t(uint8_t(w[0])) << 24) | (uint32_t(uint8_t(w[1])) << 16) | (uint32_t(uint8_t(w[2])) << 8) |
         uint32_t(uint8_t(w[3]));
}

}  // namespace

// Derives type and affinity from substrings of the declaration, whatever its case. "int" anywhere
// wins at once; after that text words beat "blob", which beats the real words, and no match leaves
// Numeric. So "varchar(10)" is Text, while "floating point" first turns Real at "floa" and then
// ends as Int64 because "point" contains "int".
TypeAndAffinity column_type_from_sql_decl(std::string_view decl) {
  std::string_view t = utf8::trim_space(decl);
  if (t.empty()) return {ColumnType::Any, Affinity::Blob};
  std::string folded(t);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (folded == "any") return {ColumnType::Any, Affinity::Blob};
  // Must be tested before the scan, which finds no known word in "bool" and would answer Any with
  // Numeric.
  if (folded == "bool" || folded == "boolean") return {ColumnType::Bool, Affinity::Integer};

  Affinity aff = Affinity::Numeric;
  uint32_t window = 0;
  for (char ch : folded) {
    // Shifting a 32-bit value drops the oldest byte, so the window holds the last four characters.
    // The "int" test masks off the top byte to look at just three.
    window = (window << 8) + static_cast<uint8_t>(ch);
    if (window == word("char") || window == word("clob") || window == word("text")) {
      aff = Affinity::Text;
    } else if (window == word("blob") && (aff == Affinity::Numeric || aff == Affinity::Real)) {
      aff = Affinity::Blob;
    } else if ((window == word("real") || window == word("floa") || window == word("doub")) &&
               aff == Affinity::Numeric) {
      aff = Affinity::Real;
    } else if ((window & 0x00FFFFFF) == ((uint32_t('i') << 16) | (uint32_t('n') << 8) | uint32_t('t'))) {
      return {ColumnType::Int64, Affinity::Integer};
    }
  }
  switch (aff) {
    case Affinity::Real: return {ColumnType::Float64, Affinity::Real};
    case Affinity::Text: return {ColumnType::Text, Affinity::Text};
    // Blob and Numeric affinities don't restrict the stored type, so a column declared "blob"
    // comes out as Any with Blob affinity.
    default: return {ColumnType::Any, aff};
  }
}

// For the types other than None, parse_column_type maps the name given here back to the same type.
// Changing a spelling on one side needs the same change on the other.
std::string_view column_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::None: return "";
    case ColumnType::Int64: return "int64";
    case ColumnType::Float64: return "float64";
    case ColumnType::Bool: return "bool";
    case ColumnType::Text: return "text";
    case ColumnType::Blob: return "blob";
    case ColumnType::Timestamp: return "timestamp";
    case ColumnType::Any: return "any";
  }
  return "";
}

std::string_view column_type_debug_name(ColumnType t) {
  switch (t) {
    case ColumnType::None: return "None";
    case ColumnType::Int64: return "Int64";
    case ColumnType::Float64: return "Float64";
    case ColumnType::Bool: return "Bool";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Timestamp: return "Timestamp";
    case ColumnType::Any: return "Any";
  }
  return "None";
}

std::string_view affinity_sql_name(Affinity a) {
  switch (a) {
    case Affinity::Integer: return "INTEGER";
    case Affinity::Real: return "REAL";
    case Affinity::Text: return "TEXT";
    case Affinity::Blob: return "BLOB";
    case Affinity::Numeric: return "NUMERIC";
  }
  return "";
}

std::string_view affinity_debug_name(Affinity a) {
  switch (a) {
    case Affinity::Integer: return "Integer";
    case Affinity::Real: return "Real";
    case Affinity::Text: return "Text";
    case Affinity::Blob: return "Blob";
    case Affinity::Numeric: return "Numeric";
  }
  return "";
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Equal lengths let one index serve both views. Only A to Z are folded, independent of locale;
  // bytes outside ASCII must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Ignores ASCII case, so "NOCASE" and "nocase" both work. An unrecognised name is reported as
// Unknown, which the caller has to check for.
Collation parse_collation(std::string_view name) {
  if (ascii_iequals(name, "binary")) return Collation::Binary;
  if (ascii_iequals(name, "nocase")) return Collation::NoCase;
  if (ascii_iequals(name, "rtrim")) return Collation::Rtrim;
  return Collation::Unknown;
}

std::string_view collation_name(Collation c) {
  switch (c) {
    case Collation::Binary: return "binary";
    case Collation::NoCase: return "nocase";
    case Collation::Rtrim: return "rtrim";
    case Collation::Unknown: return "";
  }
  return "";
}

}  // namespace orvane
