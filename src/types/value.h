// The engine value and the small enumerations that describe columns.
//
// Value is a tagged union of eight kinds; the kind number is also the value's
// tag in the value wire form, so the order of Kind never changes. Values own
// their payloads: copying a value deep-copies its text, blob or list. Values
// are plain data and safe to share read-only between threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "types/result.h"

namespace orvane {

using Bytes = std::vector<uint8_t>;

class Value;
using ValueList = std::vector<Value>;

enum class Collation : uint8_t;
class MemberIndex;  // types/expr/member_index.h

// The hashed lookups membership tests build over a context list on first
// use: one per text comparison (Binary, NoCase, Rtrim), each built at most
// once even when threads probe the list together. Copies of a list share
// them: their items are equal.
struct ListIndexes {
  ListIndexes();
  ~ListIndexes();
  ListIndexes(const ListIndexes&) = delete;
  ListIndexes& operator=(const ListIndexes&) = delete;

  std::array<std::once_flag, 3> built;
  std::array<std::unique_ptr<const MemberIndex>, 3> index;
};

// A context list's items, and its lookups (none for a list short enough to
// be walked).
struct ListBody {
  ValueList items;
  std::shared_ptr<ListIndexes> indexes;
  // The rows of an IN subquery: a member of another class than the tested
  // value is unequal to it, as SQLite compares them, where a bound list
  // refuses the mix.
  bool by_class = false;
};

// The outcome of ordering two values. Unknown: a NULL was involved, or (for
// the lenient order) the two kinds have no order between them.
enum class Ordering : int8_t { Less = -1, Equal = 0, Greater = 1, Unknown = 2 };

enum class ValueKind : uint8_t {
  Null = 0,
  Int = 1,
  Float = 2,
  Bool = 3,
  Text = 4,
  Blob = 5,
  Timestamp = 6,
  List = 7,
};

class Value {
 public:
  using Kind = ValueKind;

  Value() = default;  // Null
  // The payload is built in place, straight from the other's: the library's
  // own variant copy leaves its index unset when an alternative's copy
  // throws, and unwinding then destroys garbage, while a throwing in-place
  // build leaves no value at all to destroy. (An emplace into a Null would
  // first reset it and, for text, build and move a whole second variant:
  // the copy of a row's values is the hottest copy there is.) Moves never
  // allocate.
  Value(const Value& o) : v_(copied(o.v_)) {}
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value() = default;
  static Value null() { return Value(); }
  static Value integer(int64_t v) { return Value(std::in_place_index<1>, v); }
  static Value real(double v) { return Value(std::in_place_index<2>, v); }
  static Value boolean(bool v) { return Value(std::in_place_index<3>, v); }
  // The caller guarantees valid UTF-8 (every producer from raw bytes checks).
  static Value text(std::string v) { return Value(std::in_place_index<4>, std::move(v)); }
  static Value blob(Bytes v) { return Value(std::in_place_index<5>, std::move(v)); }
  static Value blob(std::string_view bytes) { return blob(Bytes(bytes.begin(), bytes.end())); }
  static Value timestamp(int64_t micros) { return Value(std::in_place_index<6>, TimestampRep{micros}); }
  // A context list: only ever a bound parameter on the right of IN, and never
  // nested (the caller keeps that invariant). `by_class`: ListBody's.
  static Value list(ValueList v, bool by_class = false);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  uint8_t tag() const { return static_cast<uint8_t>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is(Kind k) const { return kind() == k; }

  // Payload accessors: the caller has checked kind() first.
  int64_t as_int() const { return *std::get_if<1>(&v_); }
  double as_float() const { return *std::get_if<2>(&v_); }
  bool as_bool() const { return *std::get_if<3>(&v_); }
  const std::string& as_text() const { return *std::get_if<4>(&v_); }
  std::string& as_text_mut() { return *std::get_if<4>(&v_); }
  const Bytes& as_blob() const { return *std::get_if<5>(&v_); }
  Bytes& as_blob_mut() { return *std::get_if<5>(&v_); }
  int64_t as_timestamp() const { return std::get_if<6>(&v_)->micros; }
  const ValueList& as_list() const { return (*std::get_if<7>(&v_))->items; }
  const ListBody& list_body() const { return **std::get_if<7>(&v_); }

  // The bytes of a Text or Blob payload, for code that treats both alike.
  std::string_view bytes_view() const;

  // The kind name messages print: "int64", "float64", "bool", "text",
  // "blob", "timestamp"; Null and List are both "null".
  std::string_view type_name() const { return kind_name(kind()); }
  static std::string_view kind_name(Kind kind);

  // Display form as a SQL literal (EXPLAIN, program text, messages).
  std::string to_sql_literal() const;

  // Diagnostic form: variant name and payload, for internal diagnostics only.
  std::string debug_string() const;

  // Structural equality (data equality, not SQL equality): same kind and
  // same payload; floats by IEEE equality, so NaN != NaN and -0.0 == 0.0.
  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }
  // As ==, a float compared byte for byte: a NaN matches the same NaN,
  // -0.0 does not match 0.0. Whether two values bind alike.
  friend bool same_bits(const Value& a, const Value& b);

  // --- Ordering (types/compare.cpp; helpers in types/compare.h) ---
  // Strict order of the comparison operators: NULL on either side gives
  // Unknown; Int and Float compare exactly; text is always binary; any other
  // mix of kinds, or a context list, is TypeMismatch.
  static Result<Ordering> compare(const Value& a, const Value& b);
  // Lenient order of sorting, MIN and MAX: never fails. Text under
  // `collation`; otherwise the strict order, or when that refuses the class
  // order numbers < text < blob (Unknown for a NULL, and for a Bool,
  // Timestamp or List against another kind).
  static Ordering compare_collated(const Value& a, const Value& b, Collation collation);

  // --- Conversions and wire form (types/expr/codec.cpp; see codec.h) ---
  // Text of CAST AS TEXT and the TEXT affinity ("%!.15g" for floats; empty
  // for Null, Blob and List).
  std::string to_text() const;
  // Numeric reading of any value; text and blob by their numeric prefix.
  double to_real() const;
  // The INTEGER / NUMERIC affinity applied to this value.
  Value apply_numeric_affinity() const;
  // Appends the value wire form (byte table in types/expr/codec.h). Values
  // are capped far below the form's 32-bit lengths; a text, blob or list past
  // 4,294,967,295 bytes or elements is a broken invariant (ORV_INVARIANT).
  void encode(Bytes& out) const;
  // Reads one value at `pos` and advances `pos` past it; Corrupt on damage.
  static Result<Value> decode(std::span<const uint8_t> bytes, size_t& pos);

 private:
  struct TimestampRep {
    int64_t micros;
  };
  template <std::size_t I, class... A>
  explicit Value(std::in_place_index_t<I> i, A&&... a) : v_(i, std::forward<A>(a)...) {}

  // A list whose items are copies of `body`'s, sharing its lookups.
  static std::shared_ptr<const ListBody> copy_list(const ListBody& body);

  using Payload = std::variant<std::monostate, int64_t, double, bool, std::string, Bytes, TimestampRep,
                               std::shared_ptr<const ListBody>>;
  static Payload copied(const Payload& v) {
    switch (v.index()) {
      case 1: return Payload(std::in_place_index<1>, *std::get_if<1>(&v));
      case 2: return Payload(std::in_place_index<2>, *std::get_if<2>(&v));
      case 3: return Payload(std::in_place_index<3>, *std::get_if<3>(&v));
      case 4: return Payload(std::in_place_index<4>, *std::get_if<4>(&v));
      case 5: return Payload(std::in_place_index<5>, *std::get_if<5>(&v));
      case 6: return Payload(std::in_place_index<6>, *std::get_if<6>(&v));
      case 7: return Payload(std::in_place_index<7>, copy_list(**std::get_if<7>(&v)));
      default: return Payload();
    }
  }

  // Alternative index == kind tag.
  Payload v_;
};

// The shortest decimal text that reads back as the same double, always
// marked as a float (1.0, 0.1, 1e16, 1.5e-5, -0.0, NaN, inf, -inf). The
// literal form of Float values.
std::string float_literal_text(double v);

// A text in the diagnostic form messages use: double quotes, backslash
// escapes for quotes, backslashes and control characters.
std::string debug_quoted(std::string_view s);

// A column's declared type. Stored as one byte; never renumber.
enum class ColumnType : uint8_t {
  None = 0,
  Int64 = 1,
  Float64 = 2,
  Bool = 3,
  Text = 4,
  Blob = 5,
  Timestamp = 6,
  Any = 7,
};

// SQLite's five affinities. Stored as one byte.
enum class Affinity : uint8_t {
  Integer = 1,
  Real = 2,
  Text = 3,
  Blob = 4,
  Numeric = 5,
};

// Text collations. Stored as one byte; 255 is "unknown name" from parse().
enum class Collation : uint8_t {
  Binary = 0,
  NoCase = 1,
  Rtrim = 2,
  Unknown = 255,
};

struct TypeAndAffinity {
  ColumnType type;
  Affinity affinity;
  friend bool operator==(const TypeAndAffinity&, const TypeAndAffinity&) = default;
};

// Configuration names: exact, case-sensitive; ColumnType::None when unknown.
ColumnType parse_column_type(std::string_view name);
// Type and affinity of a SQL CREATE TABLE declared type. Never fails.
TypeAndAffinity column_type_from_sql_decl(std::string_view decl);
// Display form ("int64", ..., "any"; "" for None).
std::string_view column_type_name(ColumnType t);
// Diagnostic form (the variant name: "Int64", ..., "Any"; "None").
std::string_view column_type_debug_name(ColumnType t);

std::string_view affinity_sql_name(Affinity a);    // "INTEGER", ...
std::string_view affinity_debug_name(Affinity a);  // "Integer", ...

// "binary", "nocase", "rtrim" in any ASCII case; Collation::Unknown otherwise.
Collation parse_collation(std::string_view name);
std::string_view collation_name(Collation c);  // lower-case SQL name

// ASCII-only case-insensitive equality: the rule for every table, column and
// index name comparison.
bool ascii_iequals(std::string_view a, std::string_view b);
// The text with A to Z folded to a to z; every other byte kept.
std::string ascii_lower(std::string_view s);

}  // namespace orvane
