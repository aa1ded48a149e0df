// ScalarFn: the one-byte identifiers of the built-in scalar functions.
//
// The identifier is written into the binary form of expression programs
// (types/expr/program.h), so the numbers are fixed forever. Everything known
// about a function statically (its variant name, its SQL name, the argument
// counts the binder may emit, whether the null gate answers for it) lives in
// the single list below; the program decoder, the verifier, the dispatcher
// (types/expr/scalar.h) and the instruction renderer all read it.
//
// Header only; constant data, safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvane {

// X(variant, id, sql name, min args, max args, null gate)
// max args 255 means "no upper bound" (the argc of a call is 8 bits).
#define ORV_SCALAR_FNS(X)                            \
  X(Lower, 1, "lower", 1, 1, true)                   \
  X(Upper, 2, "upper", 1, 1, true)                   \
  X(Length, 3, "length", 1, 1, true)                 \
  X(Trim, 4, "trim", 1, 2, true)                     \
  X(Abs, 5, "abs", 1, 1, true)                       \
  X(Round, 6, "round", 1, 2, true)                   \
  X(Substr, 7, "substr", 2, 3, true)                 \
  X(Replace, 8, "replace", 3, 3, true)               \
  X(Ltrim, 9, "ltrim", 1, 2, true)                   \
  X(Rtrim, 10, "rtrim", 1, 2, true)                  \
  X(Instr, 11, "instr", 2, 2, true)                  \
  X(Sqrt, 12, "sqrt", 1, 1, true)                    \
  X(Pow, 13, "pow", 2, 2, true)                      \
  X(Sign, 14, "sign", 1, 1, true)                    \
  X(Ceil, 15, "ceil", 1, 1, true)                    \
  X(Floor, 16, "floor", 1, 1, true)                  \
  X(Char, 17, "char", 0, 255, true)                  \
  X(Unicode, 18, "unicode", 1, 1, true)              \
  X(Hex, 19, "hex", 1, 1, true)                      \
  X(Typeof, 20, "typeof", 1, 1, false)               \
  X(Exp, 21, "exp", 1, 1, true)                      \
  X(Ln, 22, "ln", 1, 1, true)                        \
  X(Log10, 23, "log10", 1, 1, true)                  \
  X(Log2, 24, "log2", 1, 1, true)                    \
  X(LogBase, 25, "log", 2, 2, true)                  \
  X(Sin, 26, "sin", 1, 1, true)                      \
  X(Cos, 27, "cos", 1, 1, true)                      \
  X(Tan, 28, "tan", 1, 1, true)                      \
  X(Asin, 29, "asin", 1, 1, true)                    \
  X(Acos, 30, "acos", 1, 1, true)                    \
  X(Atan, 31, "atan", 1, 1, true)                    \
  X(Atan2, 32, "atan2", 2, 2, true)                  \
  X(Sinh, 33, "sinh", 1, 1, true)                    \
  X(Cosh, 34, "cosh", 1, 1, true)                    \
  X(Tanh, 35, "tanh", 1, 1, true)                    \
  X(Radians, 36, "radians", 1, 1, true)              \
  X(Degrees, 37, "degrees", 1, 1, true)              \
  X(Pi, 38, "pi", 0, 0, true)                        \
  X(Mod, 39, "mod", 2, 2, true)                      \
  X(Trunc, 40, "trunc", 1, 1, true)                  \
  X(Printf, 41, "printf", 1, 255, false)             \
  X(Quote, 42, "quote", 1, 1, false)                 \
  X(Strftime, 43, "strftime", 2, 255, true)          \
  X(Json, 44, "json", 1, 1, true)                    \
  X(JsonValid, 45, "json_valid", 1, 2, false)        \
  X(JsonType, 46, "json_type", 1, 2, true)           \
  X(JsonQuote, 47, "json_quote", 1, 1, false)        \
  X(JsonArrayLength, 48, "json_array_length", 1, 2, true) \
  X(JsonExtract, 49, "json_extract", 2, 255, true)   \
  X(JsonArrow, 50, "->", 2, 2, true)                 \
  X(JsonArrowText, 51, "->>", 2, 2, true)            \
  X(JsonArray, 52, "json_array", 1, 255, false)      \
  X(JsonObject, 53, "json_object", 1, 255, false)    \
  X(JsonPatch, 54, "json_patch", 2, 2, true)         \
  X(JsonRemove, 55, "json_remove", 1, 255, true)     \
  X(JsonReplace, 56, "json_replace", 2, 255, false)  \
  X(JsonSet, 57, "json_set", 2, 255, false)          \
  X(JsonInsert, 58, "json_insert", 2, 255, false)    \
  X(Max2, 60, "max", 2, 255, true)                   \
  X(Min2, 61, "min", 2, 255, true)                   \
  X(Date, 62, "date", 1, 255, true)                  \
  X(Time, 63, "time", 1, 255, true)                  \
  X(DateTime, 64, "datetime", 1, 255, true)          \
  X(JulianDay, 65, "julianday", 1, 255, true)        \
  X(VecL2, 66, "vec_l2", 2, 2, true)                 \
  X(VecCosine, 67, "vec_cosine", 2, 2, true)         \
  X(Splice, 68, "splice", 4, 4, true)                \
  X(JsonQuoteExtract, 69, "json_quote", 2, 255, true)

enum class ScalarFn : uint8_t {
#define ORV_X_(v, id, sql, lo, hi, gate) v = id,
  ORV_SCALAR_FNS(ORV_X_)
#undef ORV_X_
};

struct ScalarFnInfo {
  std::string_view diag_name;  // empty for an unassigned identifier
  std::string_view sql_name;   // empty for an unassigned identifier
  uint8_t min_args = 0;
  uint8_t max_args = 0;
  bool null_gate = false;
  bool defined = false;
};

namespace scalar_fn_detail {
struct Table {
  ScalarFnInfo rows[256];
  constexpr Table() : rows{} {
#define ORV_X_(v, id, sql, lo, hi, gate) rows[id] = ScalarFnInfo{#v, sql, lo, hi, gate, true};
    ORV_SCALAR_FNS(ORV_X_)
#undef ORV_X_
  }
};
inline constexpr Table kTable{};
}  // namespace scalar_fn_detail

// Facts about identifier `id`; `defined` is false for 0, 59 and 70..255.
constexpr const ScalarFnInfo& scalar_fn_info(uint8_t id) { return scalar_fn_detail::kTable.rows[id]; }
constexpr const ScalarFnInfo& scalar_fn_info(ScalarFn f) { return scalar_fn_info(static_cast<uint8_t>(f)); }
constexpr bool scalar_fn_defined(uint8_t id) { return scalar_fn_info(id).defined; }

// The SQL name every message uses ("json_quote" for both 47 and 69; empty
// for an unassigned identifier).
constexpr std::string_view scalar_fn_name(ScalarFn f) { return scalar_fn_info(f).sql_name; }
// The variant name shown in instruction diagnostics ("Lower", "Max2").
constexpr std::string_view scalar_fn_diag_name(ScalarFn f) { return scalar_fn_info(f).diag_name; }

// Whether the binder may emit `argc` arguments for `f`.
constexpr bool scalar_fn_arity_ok(ScalarFn f, unsigned argc) {
  const ScalarFnInfo& i = scalar_fn_info(f);
  return i.defined && argc >= i.min_args && argc <= i.max_args;
}

}  // namespace orvane
