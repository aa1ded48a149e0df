// Function calls: special forms, the JSON family, built-in scalars, stored
// and host functions.
#include <algorithm>

#include "sql/binder/binder_internal.h"

namespace orvane::sql {

namespace funcs {

// The count arrives already narrowed to uint8_t, so a caller must first refuse more than 255
// arguments: 256 would wrap to 0 and be judged as an empty call. An id with no defined function is
// a programming error and trips the invariant rather than giving false.
bool arity_ok(ScalarFn fn, uint8_t argc) {
  ORV_INVARIANT(scalar_fn_defined(static_cast<uint8_t>(fn)), "arity asked for an unassigned function id");
  return scalar_fn_arity_ok(fn, argc);
}

// json_set, json_insert, json_replace: document, path, value, path, value, ...
std::optional<uint32_t> json_pair_value_arg(size_t p) {
  // Position 0 is the document and odd positions are paths, so values sit at 2, 4, 6 and map to 0,
  // 1, 2; for p = 4, 4 / 2 - 1 = 1. The `p > 1` test keeps the document, which is also at an even
  // position, from being taken for a value.
  if (p % 2 == 0 && p > 1) return static_cast<uint32_t>(p / 2 - 1);
  return std::nullopt;
}

}  // namespace funcs

namespace binder {
namespace {

using funcs::arity_ok;

std::string fn_type_label(ColumnType t) { return std::string(type_label(t)); }

// Which argument positions of a JSON writer hold values, and their index in
// the subtype mask.
enum class JsonWriter : uint8_t { None, Pairs, Object, Array, Quote };

// The comparison is exact, so the name must already be in lower case; check_json_args folds it
// before asking.
JsonWriter json_writer_kind(std::string_view name) {
  if (name == "json_set" || name == "json_insert" || name == "json_replace") return JsonWriter::Pairs;
  if (name == "json_object") return JsonWriter::Object;
  if (name == "json_array") return JsonWriter::Array;
  if (name == "json_quote") return JsonWriter::Quote;
  return JsonWriter::None;
}

// Gives the value's index, which is also its bit in the mask that bind_json builds, or nothing
// when the position holds a document, path or key. For an object, keys are at even positions and
// values at odd ones: position 3 gives (3 - 1) / 2 = 1. An array's positions are all values and
// map to themselves.
std::optional<uint32_t> json_value_index(JsonWriter k, size_t pos) {
  switch (k) {
    case JsonWriter::Pairs: return funcs::json_pair_value_arg(pos);
    case JsonWriter::Object: return pos % 2 == 1 ? std::optional<uint32_t>(static_cast<uint32_t>((pos - 1) / 2)) : std::nullopt;
    case JsonWriter::Array: return static_cast<uint32_t>(pos);
    case JsonWriter::Quote: return pos == 0 ? std::optional<uint32_t>(0) : std::nullopt;
    case JsonWriter::None: break;
  }
  return std::nullopt;
}

EngineError subtype_refusal(std::string_view label, std::string_view reason) {
  return EngineError::bind(std::string(label) +
                           ": orvane cannot tell whether this argument is JSON text or a plain string, because " +
                           std::string(reason) +
                           ". sqlite decides it from a per-value JSON subtype that orvane's values do not carry. Wrap "
                           "the argument in `json(…)` to splice it as JSON, or in `'' || …` to force the "
                           "quoted-string reading");
}

// 1 JSON, 0 plain.
Result<int> json_subtype(const Expr& e, std::string_view label);

// Folds the arms into one answer. A refusal from inside an arm is passed up as it is; `reason` is
// used when two arms are each decidable but differ. Arms `json(x)` and NULL give 1, while arms
// `json(x)` and 'abc' give 1 and then 0, which is refused.
Result<int> json_subtype_arms(const std::vector<const Expr*>& arms, std::string_view label, std::string_view reason) {
  int state = 2;  // no information yet
  for (const Expr* a : arms) {
    // A literal NULL is neither JSON nor plain text, so it must not count as a disagreement with
    // the other arms.
    if (const auto* lit = a->get<Expr::Literal>(); lit && lit->value.is_null()) continue;
    ORV_ASSIGN(int s, json_subtype(*a, label));
    if (state == 2) {
      state = s;
    } else if (state != s) {
      return subtype_refusal(label, reason);
    }
  }
  // With no arms, or with NULL literals alone, nothing asked for JSON and the argument counts as
  // plain.
  return state == 2 ? 0 : state;
}

// Decides from the unbound parse tree, by the shape of the expression alone. CASE and COALESCE
// recurse through json_subtype_arms, so a nested CASE is settled from its innermost arms outwards.
// Shapes whose answer depends on the data, or on where the value came from, are refused instead of
// guessed.
Result<int> json_subtype(const Expr& e, std::string_view label) {
  // Of the binary operators, `->` alone yields JSON. `->>` and `||` land on 0, which is why the
  // refusal text can offer `'' || …` as the way to force the plain reading.
  if (const auto* b = e.get<Expr::Binary>()) return b->op == BinaryOp::JsonArrow ? 1 : 0;
  if (const auto* c = e.get<Expr::Case>()) {
    std::vector<const Expr*> arms;
    for (const auto& br : c->branches) arms.push_back(&br.then);
    // A missing ELSE adds no arm. Its implied NULL would be skipped by json_subtype_arms anyway.
    if (c->else_value) arms.push_back(c->else_value.get());
    return json_subtype_arms(arms, label, "its CASE arms disagree — some are JSON, some are plain text");
  }
  if (const auto* c = e.get<Expr::Coalesce>()) {
    std::vector<const Expr*> arms;
    for (const Expr& a : c->args) arms.push_back(&a);
    return json_subtype_arms(arms, label, "its coalesce/ifnull arms disagree — some are JSON, some are plain text");
  }
  if (const auto* c = e.get<Expr::Call>()) {
    // Folded here because the list below is compared byte for byte.
    const std::string n = ascii_lower(c->name);
    static const char* const kJson[] = {"json", "json_array", "json_object", "json_patch", "json_quote",
                                        "json_set", "json_insert", "json_remove", "json_replace"};
    for (const char* j : kJson) {
      if (n == j) return 1;
    }
    if (n == "json_extract") {
      return subtype_refusal(label, "`json_extract()` is JSON only when the extracted node is an object or an array");
    }
    // Any other call counts as plain, stored and host functions included, even if the text it
    // returns happens to be JSON.
    return 0;
  }
  if (e.is<Expr::Subquery>()) {
    return subtype_refusal(label,
                           "it is a scalar subquery, and sqlite propagates the subtype out of one but not out of a "
                           "FROM-subquery column or an aggregate");
  }
  // Columns, parameters, literals and the remaining shapes are plain: a column holding the text
  // [1] is spliced as a quoted string unless it is wrapped in `json(…)`.
  return 0;
}

// An argument that must be text (or untyped, or any); an untyped parameter
// becomes `want`.
Result<BoundExpr> typed_json_arg(Binder& b, const Expr& arg, std::string_view fn, size_t pos, ColumnType want,
                                 bool any_type) {
  // Inference runs before the check, so an untyped parameter has its chance to become `want`
  // first. Types None and Any pass the check because nothing known at bind time contradicts them.
  // `any_type` lifts the check but not the inference. `pos` is 0-based and is reported 1-based.
  ORV_ASSIGN(TypedExpr t, b.bind_expr(arg));
  t = infer_param_type(b.param_types, std::move(t), want);
  if (!any_type && t.type != ColumnType::None && t.type != want && t.type != ColumnType::Any) {
    return EngineError::bind(std::string(fn) + "() argument " + std::to_string(pos + 1) + " must be " + fn_type_label(want) +
                             ", got " + fn_type_label(t.type));
  }
  return std::move(t.expr);
}

// One row for each function that takes JSON and needs no subtype mask. `result` is the static type
// given to the call; json_extract has Any because the node it finds may be of any kind.
struct JsonReader {
  const char* name;
  ScalarFn fn;
  ColumnType result;
};
constexpr JsonReader kJsonReaders[] = {
    {"json", ScalarFn::Json, ColumnType::Text},
    {"json_valid", ScalarFn::JsonValid, ColumnType::Int64},
    {"json_type", ScalarFn::JsonType, ColumnType::Text},
    {"json_array_length", ScalarFn::JsonArrayLength, ColumnType::Int64},
    {"json_extract", ScalarFn::JsonExtract, ColumnType::Any},
    {"json_patch", ScalarFn::JsonPatch, ColumnType::Text},
    {"json_remove", ScalarFn::JsonRemove, ColumnType::Text},
};

EngineError too_many(std::string_view name) {
  return EngineError::bind(std::string(name) + "() called with too many arguments");
}
EngineError bad_arity(std::string_view name, size_t n) {
  return EngineError::bind(std::string(name) + "() cannot take " + std::to_string(n) + " argument(s)");
}

// Empty optional: the name is no JSON function.
Result<std::optional<TypedExpr>> bind_json(Binder& b, const std::string& name, const ExprList& args) {
  // Refused by name before any lookup, so the user gets the specific reason and not the
  // unknown-function message. It also means that a stored or host function with one of these names
  // is not reached through bind_builtin_call.
  if (name == "json_each" || name == "json_tree" || name == "json_group_array" || name == "json_group_object") {
    return EngineError::bind(name +
                             "() is not implemented: `json_each`/`json_tree` are TABLE-VALUED functions and "
                             "`json_group_array`/`json_group_object` are AGGREGATES, neither of which orvane's "
                             "scalar-function machinery can express");
  }
  // A prefix test, so it covers the whole family, such as jsonb_set, as well as jsonb itself.
  if (name.size() >= 5 && name.compare(0, 5, "jsonb") == 0) {
    return EngineError::bind(name +
                             "() is not implemented: sqlite 3.45's JSONB is a BINARY encoding stored in a BLOB, and "
                             "orvane implements the TEXT JSON functions only");
  }
  for (const JsonReader& r : kJsonReaders) {
    if (name != r.name) continue;
    // Must come before the cast on the next line, which would turn 256 into 0.
    if (args.size() > 255) return too_many(name);
    if (!arity_ok(r.fn, static_cast<uint8_t>(args.size()))) return bad_arity(name, args.size());
    // json_valid differs from the other readers twice: its first argument may be of any type,
    // since judging it is the function's purpose, and its second is an integer rather than text.
    const bool valid = r.fn == ScalarFn::JsonValid;
    BoundList bound_args;
    for (size_t i = 0; i < args.size(); ++i) {
      const ColumnType want = (valid && i == 1) ? ColumnType::Int64 : ColumnType::Text;
      ORV_ASSIGN(BoundExpr a, typed_json_arg(b, args[i], name, i, want, valid && i == 0));
      bound_args.push_back(std::move(a));
    }
    return std::optional<TypedExpr>(TypedExpr{BoundExpr::of(bound::Call{r.fn, std::move(bound_args)}), r.result});
  }
  if (name == "json_quote") {
    if (args.size() != 1) {
      return EngineError::bind("json_quote() takes exactly 1 argument, got " + std::to_string(args.size()));
    }
    // json_quote over json_extract becomes a single call that extracts and quotes together. This
    // has to be tested before json_subtype, which refuses every json_extract because its subtype
    // depends on the node found. With fewer than two inner arguments the shortcut is skipped and
    // that refusal applies.
    if (const auto* inner = args[0].get<Expr::Call>();
        inner && ascii_iequals(inner->name, "json_extract") && inner->args.size() >= 2) {
      if (inner->args.size() > 255) return too_many("json_extract");
      BoundList bound_args;
      for (const Expr& a : inner->args) {
        ORV_ASSIGN(TypedExpr t, b.bind_expr(a));
        t = infer_param_type(b.param_types, std::move(t), ColumnType::Text);
        bound_args.push_back(std::move(t.expr));
      }
      return std::optional<TypedExpr>(
          TypedExpr{BoundExpr::of(bound::Call{ScalarFn::JsonQuoteExtract, std::move(bound_args)}), ColumnType::Text});
    }
    // Asked of the parse tree before binding, because the bound expression no longer shows the
    // shapes the decision rests on.
    ORV_ASSIGN(int json, json_subtype(args[0], "json_quote()"));
    ORV_ASSIGN(TypedExpr t, b.bind_expr(args[0]));
    // Text that is already JSON needs no quoting, so the argument itself is the result and no call
    // is built.
    if (json == 1) return std::optional<TypedExpr>(TypedExpr{std::move(t.expr), ColumnType::Text});
    BoundList one;
    one.push_back(std::move(t.expr));
    return std::optional<TypedExpr>(TypedExpr{BoundExpr::of(bound::Call{ScalarFn::JsonQuote, std::move(one)}), ColumnType::Text});
  }
  const JsonWriter kind = json_writer_kind(name);
  // The empty result sends bind_builtin_call on to the built-in table and then to the registered
  // functions, so an unrecognised name starting with json can still be a stored or host function.
  // json_quote has returned above, so pairs, object and array are the kinds left below.
  if (kind == JsonWriter::None) return std::optional<TypedExpr>();
  // The default stands for json_array, the one remaining writer that has no line of its own here.
  ScalarFn fn = ScalarFn::JsonArray;
  if (name == "json_object") fn = ScalarFn::JsonObject;
  if (name == "json_set") fn = ScalarFn::JsonSet;
  if (name == "json_insert") fn = ScalarFn::JsonInsert;
  if (name == "json_replace") fn = ScalarFn::JsonReplace;
  const std::string label = name + "()";
  // Bit k is set when value k is to be spliced as JSON. For json_set(d, '$.a', json('[1]'), '$.b',
  // 'x') the values sit at positions 2 and 4 with indexes 0 and 1; only the first is JSON, so the
  // mask is 1.
  uint64_t mask = 0;
  BoundList bound_args;
  // Slot 0 is held back now because the mask is known only after the loop. From here on, written
  // argument i sits at bound_args[i + 1].
  bound_args.push_back(BoundExpr());  // the mask, filled below
  for (size_t i = 0; i < args.size(); ++i) {
    if (std::optional<uint32_t> k = json_value_index(kind, i)) {
      // Also guards the shift below: shifting a 64-bit value by 64 or more is undefined. In
      // json_array the 65th argument has index 64 and is refused here.
      if (*k > 63) {
        return EngineError::bind(name +
                                 "() takes at most 64 value arguments in orvane: the JSON subtype of each value is "
                                 "carried as a 64-bit mask on the compiled call");
      }
      ORV_ASSIGN(int json, json_subtype(args[i], label));
      if (json == 1) mask |= uint64_t{1} << *k;
      ORV_ASSIGN(TypedExpr t, b.bind_expr(args[i]));
      bound_args.push_back(std::move(t.expr));
    } else {
      // Documents, paths and keys must be text, or of a type not known yet; values above may be of
      // any type, so they are bound without a check.
      ORV_ASSIGN(BoundExpr a, typed_json_arg(b, args[i], name, i, ColumnType::Text, false));
      bound_args.push_back(std::move(a));
    }
  }
  // The cast keeps the bit pattern. If value 63 is JSON the constant is a negative integer, so its
  // bits and not its numeric value carry the meaning.
  bound_args[0] = bound_const(Value::integer(static_cast<int64_t>(mask)));
  if (bound_args.size() > 255) return too_many(name);
  // The arity checked includes the mask, while the message reports the arguments as written:
  // json_set(d, p, v) is checked as 4 and would be reported as 3.
  if (!arity_ok(fn, static_cast<uint8_t>(bound_args.size()))) return bad_arity(name, args.size());
  return std::optional<TypedExpr>(TypedExpr{BoundExpr::of(bound::Call{fn, std::move(bound_args)}), ColumnType::Text});
}

// ---- the built-in table ----

enum class Result_ : uint8_t { Fixed, Same, Splice };
// One row of the built-in table, interpreted by bind_general. Under Fixed the call has type
// `result`; under Same it has the first argument's type; under Splice it has the first argument's
// type if that is text or blob. Entries left out of `typed` are zero-initialised, so
// ColumnType::None must stay the zero value for them to mean no requirement.
struct Builtin {
  const char* name;
  ScalarFn fn;
  ColumnType typed[3];  // required types of the leading arguments (None: no requirement)
  ColumnType result;
  Result_ rule = Result_::Fixed;
  // When set, a first argument known to be bool, text, blob or timestamp is refused.
  bool number_check = false;
  int8_t instant_arg = -1;  // 0-based position where a literal 'now' is the statement instant
};

constexpr ColumnType T = ColumnType::Text, I = ColumnType::Int64, F = ColumnType::Float64, N = ColumnType::None;

// Searched by exact lower-case name. Several names may share one function, as substr and substring
// do. The permitted argument count is not in the row but comes from the ScalarFn through arity_ok.
// max, min, printf, char, log and the JSON family are missing because bind_builtin_call handles
// them before it gets here.
const Builtin kBuiltins[] = {
    {"lower", ScalarFn::Lower, {T}, T},
    {"upper", ScalarFn::Upper, {T}, T},
    {"length", ScalarFn::Length, {T}, I},
    {"trim", ScalarFn::Trim, {T, T}, T},
    {"abs", ScalarFn::Abs, {}, N, Result_::Same, true},
    {"round", ScalarFn::Round, {}, F, Result_::Fixed, true},
    {"substr", ScalarFn::Substr, {T, I, I}, T},
    {"substring", ScalarFn::Substr, {T, I, I}, T},
    {"replace", ScalarFn::Replace, {T, T, T}, T},
    {"ltrim", ScalarFn::Ltrim, {T, T}, T},
    {"rtrim", ScalarFn::Rtrim, {T, T}, T},
    {"instr", ScalarFn::Instr, {T, T}, I},
    {"sqrt", ScalarFn::Sqrt, {}, F},
    {"pow", ScalarFn::Pow, {}, F},
    {"power", ScalarFn::Pow, {}, F},
    {"sign", ScalarFn::Sign, {}, I},
    {"ceil", ScalarFn::Ceil, {}, N, Result_::Same, true},
    {"ceiling", ScalarFn::Ceil, {}, N, Result_::Same, true},
    {"floor", ScalarFn::Floor, {}, N, Result_::Same, true},
    {"unicode", ScalarFn::Unicode, {T}, I},
    {"hex", ScalarFn::Hex, {}, T},
    {"typeof", ScalarFn::Typeof, {}, T},
    {"exp", ScalarFn::Exp, {}, F},
    {"ln", ScalarFn::Ln, {}, F},
    {"log10", ScalarFn::Log10, {}, F},
    {"log2", ScalarFn::Log2, {}, F},
    {"sin", ScalarFn::Sin, {}, F},
    {"cos", ScalarFn::Cos, {}, F},
    {"tan", ScalarFn::Tan, {}, F},
    {"asin", ScalarFn::Asin, {}, F},
    {"acos", ScalarFn::Acos, {}, F},
    {"atan", ScalarFn::Atan, {}, F},
    {"atan2", ScalarFn::Atan2, {}, F},
    {"sinh", ScalarFn::Sinh, {}, F},
    {"cosh", ScalarFn::Cosh, {}, F},
    {"tanh", ScalarFn::Tanh, {}, F},
    {"radians", ScalarFn::Radians, {}, F},
    {"degrees", ScalarFn::Degrees, {}, F},
    {"pi", ScalarFn::Pi, {}, F},
    {"mod", ScalarFn::Mod, {}, F},
    {"trunc", ScalarFn::Trunc, {}, N, Result_::Same, true},
    {"quote", ScalarFn::Quote, {}, T},
    {"strftime", ScalarFn::Strftime, {T, T}, T, Result_::Fixed, false, 1},
    {"date", ScalarFn::Date, {T}, T, Result_::Fixed, false, 0},
    {"time", ScalarFn::Time, {T}, T, Result_::Fixed, false, 0},
    {"datetime", ScalarFn::DateTime, {T}, T, Result_::Fixed, false, 0},
    {"julianday", ScalarFn::JulianDay, {T}, F, Result_::Fixed, false, 0},
    {"vec_l2", ScalarFn::VecL2, {}, F},
    {"vec_cosine", ScalarFn::VecCosine, {}, F},
    {"splice", ScalarFn::Splice, {N, I, I}, N, Result_::Splice},
};

// `log` means a different function for each argument count, which a lookup by name cannot express,
// so its two rows stand apart and bind_builtin_call picks one by count.
const Builtin kLog1 = {"log", ScalarFn::Log10, {}, F};
const Builtin kLog2 = {"log", ScalarFn::LogBase, {}, F};

// Matches a text literal in any letter case, with surrounding spaces and the control characters
// from tab to carriage return ignored: ' NOW ' counts. A parameter or column that holds the word
// at run time does not match and is bound as an ordinary argument.
bool is_now_literal(const Expr& e) {
  const auto* lit = e.get<Expr::Literal>();
  if (!lit || !lit->value.is(ValueKind::Text)) return false;
  std::string_view s = lit->value.as_text();
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return ascii_iequals(s, "now");
}

// Replaces the literal with a parameter slot obtained under kStatementInstantKey, so no clock
// value is fixed into the bound tree. Where neither a session value nor the instant is allowed, it
// refuses before a slot is requested.
Result<TypedExpr> statement_instant(Binder& b) {
  if (!b.session_allowed && !b.instant_allowed) {
    return EngineError::bind(
        "'now' is not allowed in this expression: it binds the statement instant, and this expression is stored and "
        "re-evaluated later (a CHECK, a DEFAULT or an index expression), where a time-dependent answer would silently "
        "change under it");
  }
  ORV_ASSIGN(uint16_t slot, session_slot(b, kStatementInstantKey, "too many parameters (including reserved slots)"));
  // Only an untyped slot is given the text type; one that already has a type keeps it.
  if (b.param_types[slot] == ColumnType::None) b.param_types[slot] = ColumnType::Text;
  return TypedExpr{bound_param(slot), ColumnType::Text};
}

// Binds the arguments first, then checks count, leading types and the rules of particular
// functions, and last works out the result type. An error inside an argument is therefore reported
// ahead of a wrong argument count.
Result<TypedExpr> bind_general(Binder& b, const std::string& name, const Builtin& f, const ExprList& args) {
  std::vector<TypedExpr> bound_args;
  for (size_t i = 0; i < args.size(); ++i) {
    // Only the row's instant position is special: index 0 for date, index 1 for strftime, whose
    // format comes first. At any other position 'now' is bound as plain text.
    if (f.instant_arg >= 0 && i == static_cast<size_t>(f.instant_arg) && is_now_literal(args[i])) {
      ORV_ASSIGN(TypedExpr t, statement_instant(b));
      bound_args.push_back(std::move(t));
      continue;
    }
    ORV_ASSIGN(TypedExpr t, b.bind_expr(args[i]));
    bound_args.push_back(std::move(t));
  }
  if (args.size() > 255) return too_many(name);
  if (!arity_ok(f.fn, static_cast<uint8_t>(args.size()))) return bad_arity(name, args.size());
  // The bound of 3 is the length of `typed`; later arguments carry no type requirement from the
  // table.
  for (size_t i = 0; i < bound_args.size() && i < 3; ++i) {
    const ColumnType want = f.typed[i];
    if (want == ColumnType::None) continue;
    TypedExpr& a = bound_args[i];
    a = infer_param_type(b.param_types, std::move(a), want);
    if (a.type != ColumnType::None && a.type != ColumnType::Any && a.type != want) {
      return EngineError::bind(name + "() argument " + std::to_string(i + 1) + " must be " + fn_type_label(want) + ", got " +
                               fn_type_label(a.type));
    }
  }
  ColumnType result = f.result;
  // Read after the loop above, so a parameter that has just been given a type is seen with it. A
  // call without arguments, such as pi(), has None here.
  const ColumnType first = bound_args.empty() ? ColumnType::None : bound_args[0].type;
  if (f.number_check && (first == ColumnType::Bool || first == ColumnType::Text || first == ColumnType::Blob ||
                         first == ColumnType::Timestamp)) {
    return EngineError::bind(name + "() expects a number, got " + fn_type_label(first));
  }
  // abs over an int64 is int64 and over a float64 is float64; over an untyped parameter the call
  // stays untyped as well.
  if (f.rule == Result_::Same) result = first;
  if (f.fn == ScalarFn::Hex && first != ColumnType::None && first != ColumnType::Text && first != ColumnType::Blob &&
      first != ColumnType::Any) {
    return EngineError::bind("hex() expects text or blob, got " + fn_type_label(first));
  }
  if (f.fn == ScalarFn::VecL2 || f.fn == ScalarFn::VecCosine) {
    for (size_t i = 0; i < 2 && i < bound_args.size(); ++i) {
      const ColumnType t = bound_args[i].type;
      if (t != ColumnType::None && t != ColumnType::Blob && t != ColumnType::Any) {
        return EngineError::bind(name + "() argument " + std::to_string(i + 1) + " must be a blob embedding, got " + fn_type_label(t));
      }
    }
  }
  if (f.rule == Result_::Splice) {
    // Arguments 1 and 4 are the ones that may be text or blob; 2 and 3 were already held to int64
    // by `typed`. An absent fourth argument reads as None and passes.
    for (size_t i : {size_t{0}, size_t{3}}) {
      const ColumnType t = i < bound_args.size() ? bound_args[i].type : ColumnType::None;
      if (t != ColumnType::None && t != ColumnType::Text && t != ColumnType::Blob && t != ColumnType::Any) {
        return EngineError::bind("splice() argument " + std::to_string(i + 1) + " must be text or blob, got " + fn_type_label(t));
      }
    }
    // When the first argument is untyped or of type any, the result is left untyped, since it
    // could be either text or blob.
    result = (first == ColumnType::Text || first == ColumnType::Blob) ? first : ColumnType::None;
  }
  BoundList out;
  for (TypedExpr& a : bound_args) out.push_back(std::move(a.expr));
  return TypedExpr{BoundExpr::of(bound::Call{f.fn, std::move(out)}), result};
}

// Collation of scalar max/min: the first column argument's, looking through
// CASTs.
std::optional<Collation> first_column_collation(const ExprList& args, const Scope& scope) {
  // The first argument that is a column, bare or under casts, ends the search, and later columns
  // have no say: in max(a, b) the collation of `a` decides even if `b` has another. A column
  // inside a larger expression, such as a || 'x', is passed over.
  for (const Expr& a : args) {
    const Expr* cur = &a;
    while (const auto* c = cur->get<Expr::Cast>()) cur = c->operand.get();
    if (cur->is<Expr::Column>() || cur->is<Expr::QualifiedColumn>()) return scope.column_collation(*cur);
  }
  return std::nullopt;
}

// Gives untyped parameters the type of their siblings, but only if those siblings agree on exactly
// one: in max(?, 3) the parameter becomes int64. With no typed argument, or with several types,
// the parameters stay untyped.
BoundList settle_param_types(Binder& b, std::vector<TypedExpr> args, const std::vector<ColumnType>& distinct) {
  BoundList out;
  for (TypedExpr& a : args) {
    if (distinct.size() == 1) {
      if (const auto* p = as_param(a.expr); p && a.type == ColumnType::None) {
        ORV_INVARIANT(p->index < b.param_types.size(), "parameter slot outside the binder's slots");
        // The slot is checked again because a parameter may occur twice in one call; the first
        // occurrence sets the type and the next leaves it alone.
        if (b.param_types[p->index] == ColumnType::None) b.param_types[p->index] = distinct[0];
      }
    }
    out.push_back(std::move(a.expr));
  }
  return out;
}

// Collects the distinct known types while binding, then settles result type, parameters and
// collation from them. Untyped arguments add nothing to `distinct`.
Result<TypedExpr> bind_max_min(Binder& b, const std::string& name, const ExprList& args) {
  if (args.size() > 255) return EngineError::bind(name + "() takes at most 255 arguments");
  std::vector<TypedExpr> bound_args;
  std::vector<ColumnType> distinct;
  for (const Expr& a : args) {
    ORV_ASSIGN(TypedExpr t, b.bind_expr(a));
    if (t.type != ColumnType::None && std::find(distinct.begin(), distinct.end(), t.type) == distinct.end()) {
      distinct.push_back(t.type);
    }
    bound_args.push_back(std::move(t));
  }
  ColumnType result = distinct.empty() ? ColumnType::None : distinct[0];
  if (distinct.size() > 1) {
    // Differing types pass if one of them is Any or if all are numbers: int64 with float64 gives
    // Any, text with Any gives Any, text with int64 is refused.
    const bool has_any = std::find(distinct.begin(), distinct.end(), ColumnType::Any) != distinct.end();
    const bool numeric = std::all_of(distinct.begin(), distinct.end(), [](ColumnType t) {
      return t == ColumnType::Int64 || t == ColumnType::Float64 || t == ColumnType::Any;
    });
    if (!has_any && !numeric) {
      std::string names;
      for (size_t i = 0; i < distinct.size(); ++i) names += (i ? " and " : "") + fn_type_label(distinct[i]);
      return EngineError::bind(name + "() cannot order arguments of different types (" + names +
                               ") — sqlite would rank them by storage class, which is the cross-type comparison "
                               "orvane refuses everywhere else; CAST them to one type");
    }
    result = ColumnType::Any;
  }
  BoundList plain = settle_param_types(b, std::move(bound_args), distinct);
  // Any name but max means min, so the caller must pass no other name.
  const ScalarFn fn = name == "max" ? ScalarFn::Max2 : ScalarFn::Min2;
  const std::optional<Collation> coll = first_column_collation(args, b.scope);
  // CallColl is built only for these two collations; otherwise, and when no column was found, the
  // plain call is enough.
  if (coll && (*coll == Collation::NoCase || *coll == Collation::Rtrim)) {
    return TypedExpr{BoundExpr::of(bound::CallColl{fn, std::move(plain), *coll}), result};
  }
  return TypedExpr{BoundExpr::of(bound::Call{fn, std::move(plain)}), result};
}

Result<TypedExpr> bind_printf(Binder& b, const ExprList& args) {
  if (args.empty()) return EngineError::bind("printf()/format() requires at least a format string argument");
  ORV_ASSIGN(TypedExpr fmt, b.bind_expr(args[0]));
  fmt = infer_param_type(b.param_types, std::move(fmt), ColumnType::Text);
  // Stricter than the text arguments in bind_general: a format of type any is refused too, and
  // only text or a still untyped expression passes.
  if (fmt.type != ColumnType::Text && fmt.type != ColumnType::None) {
    return EngineError::bind("printf()/format() format string must be text, got " + fn_type_label(fmt.type));
  }
  BoundList out;
  out.push_back(std::move(fmt.expr));
  // The values after the format are neither checked nor used for inference, so an untyped
  // parameter among them stays untyped.
  for (size_t i = 1; i < args.size(); ++i) {
    ORV_ASSIGN(TypedExpr t, b.bind_expr(args[i]));
    out.push_back(std::move(t.expr));
  }
  // The count includes the format string, which leaves room for 254 values.
  if (out.size() > 255) return EngineError::bind("printf()/format() takes at most 255 arguments");
  return TypedExpr{BoundExpr::of(bound::Call{ScalarFn::Printf, std::move(out)}), ColumnType::Text};
}

Result<TypedExpr> bind_char(Binder& b, const ExprList& args) {
  BoundList out;
  for (const Expr& a : args) {
    ORV_ASSIGN(TypedExpr t, b.bind_expr(a));
    t = infer_param_type(b.param_types, std::move(t), ColumnType::Int64);
    // Type any is refused here as well; a column of that type needs a CAST to be used as a code
    // point.
    if (t.type != ColumnType::None && t.type != ColumnType::Int64) {
      return EngineError::bind("char() arguments must be int64 code points, got " + fn_type_label(t.type));
    }
    out.push_back(std::move(t.expr));
  }
  if (out.size() > 255) return EngineError::bind("char() takes at most 255 arguments");
  return TypedExpr{BoundExpr::of(bound::Call{ScalarFn::Char, std::move(out)}), ColumnType::Text};
}

Result<BoundList> bind_plain_args(Binder& b, const ExprList& args) {
  BoundList out;
  for (const Expr& a : args) {
    ORV_ASSIGN(TypedExpr t, b.bind_expr(a));
    out.push_back(std::move(t.expr));
  }
  return out;
}

// Looks among the stored functions first, so one of them hides a host function of the same name.
// Both kinds of call are typed Any, because nothing is known of their results while binding.
Result<TypedExpr> bind_registered(Binder& b, const std::string& name, const ExprList& args) {
  for (const StoredFunction& f : b.env->stored_functions) {
    if (!ascii_iequals(f.name, name)) continue;
    // A stored function is settled by name alone: a wrong count ends the search with an error and
    // does not fall through to the host functions.
    if (args.size() != f.arity) {
      return EngineError::bind(name + "() takes " + std::to_string(f.arity) + " argument(s), got " +
                               std::to_string(args.size()));
    }
    ORV_ASSIGN(BoundList out, bind_plain_args(b, args));
    // The call carries the function's hash and not its name.
    return TypedExpr{BoundExpr::of(bound::SpellCall{f.hash, std::move(out)}), ColumnType::Any};
  }
  // The parser folds call names, so host names are matched without case and
  // the call carries the registered spelling the run-time registry knows.
  for (const HostFunction& f : b.env->host_functions) {
    if (!ascii_iequals(f.name, name)) continue;
    // Host functions are matched by name and count together, so one name may be registered several
    // times with different arities; -1 accepts any count. If no entry fits the count, the search
    // ends in the unknown-function error below.
    if (f.arity != -1 && static_cast<size_t>(f.arity) != args.size()) continue;
    // Host calls have the wider limit of 65535 arguments, against 255 for a built-in Call.
    if (args.size() > 65535) return too_many(name);
    ORV_ASSIGN(BoundList out, bind_plain_args(b, args));
    return TypedExpr{BoundExpr::of(bound::HostCall{f.name, std::move(out)}), ColumnType::Any};
  }
  return EngineError::bind(
      "unknown function `" + name +
      "()`; available: lower, upper, length, trim, ltrim, rtrim, replace, instr, substr, substring, char, unicode, "
      "hex, typeof, abs, round, ceil, floor, trunc, sqrt, pow, sign, exp, ln, log, log10, log2, sin, cos, tan, asin, "
      "acos, atan, atan2, sinh, cosh, tanh, radians, degrees, pi, mod, printf, format, quote, strftime, date, time, "
      "datetime, julianday, json, json_valid, json_type, json_quote, json_array_length, json_extract, json_array, "
      "json_object, json_patch, json_remove, json_replace, json_set, json_insert, iif, coalesce, ifnull, nullif");
}

}  // namespace

// The order of the tests is the order of precedence: rewrites and special forms, JSON, the table,
// and registered functions last, so a built-in cannot be replaced by a stored or host function of
// the same name. Names are compared exactly and must arrive in lower case.
Result<TypedExpr> bind_builtin_call(Binder& b, const std::string& name, const ExprList& args) {
  if (name == "iif") {
    if (args.size() != 3) return EngineError::bind("iif() takes exactly 3 arguments");
    // iif(a, b, c) becomes CASE WHEN a THEN b ELSE c END and goes back through bind_expr, so it
    // follows the rules of CASE without code of its own.
    Expr::Case c;
    c.branches.push_back(Expr::CaseBranch{args[0], args[1]});
    c.else_value = ExprBox(args[2]);
    return b.bind_expr(Expr::make(std::move(c)));
  }
  // With a single argument these names are not the scalar form and pass on to the lookups below.
  if ((name == "max" || name == "min") && args.size() >= 2) return bind_max_min(b, name, args);
  if (name == "nullif") {
    if (args.size() != 2) return EngineError::bind("nullif() takes exactly 2 arguments");
    // nullif(a, b) becomes a CASE that tests a = b and has `a` as its ELSE. The first argument is
    // copied into both places and so is bound twice. If either side is NULL the comparison is not
    // true, and the result is `a`.
    Expr::Case c;
    c.branches.push_back(Expr::CaseBranch{Expr::binary(BinaryOp::Eq, args[0], args[1]), Expr()});
    c.else_value = ExprBox(args[0]);
    return b.bind_expr(Expr::make(std::move(c)));
  }
  if (name == "printf" || name == "format") return bind_printf(b, args);
  if (name == "char") return bind_char(b, args);
  if (name.size() >= 4 && name.compare(0, 4, "json") == 0) {
    ORV_ASSIGN(std::optional<TypedExpr> j, bind_json(b, name, args));
    // An empty answer means that the name merely starts with json, and the search goes on.
    if (j) return std::move(*j);
  }
  if (name == "log") {
    if (args.size() == 1) return bind_general(b, name, kLog1, args);
    if (args.size() == 2) return bind_general(b, name, kLog2, args);
    return EngineError::bind("log() takes 1 argument (base-10) or 2 (log(base, x)), got " + std::to_string(args.size()));
  }
  for (const Builtin& f : kBuiltins) {
    if (name == f.name) return bind_general(b, name, f, args);
  }
  return bind_registered(b, name, args);
}

}  // namespace binder

namespace funcs {

// Works on the parse tree alone and needs no Binder. It looks at value positions only, so a
// subquery used as a document, path or key is accepted, and names that are not JSON writers pass
// at once. The name is folded first because json_writer_kind compares exactly.
Status check_json_args(std::string_view name, const ExprList& args) {
  const std::string lname = ascii_lower(name);
  const binder::JsonWriter kind = binder::json_writer_kind(lname);
  if (kind == binder::JsonWriter::None) return ok_status();
  for (size_t i = 0; i < args.size(); ++i) {
    if (!binder::json_value_index(kind, i)) continue;
    if (binder::contains_scalar_subquery(args[i])) {
      return EngineError::bind(
          lname +
          "(): orvane cannot tell whether this argument is JSON text or a plain string, because it is a scalar "
          "subquery, and sqlite decides it from a per-value JSON subtype that orvane's values do not carry — one that "
          "sqlite propagates out of a scalar subquery but not out of a FROM-subquery column or an aggregate. Wrap the "
          "argument in `json(…)` to splice it as JSON, or in `'' || …` to force the quoted-string reading");
    }
  }
  return ok_status();
}

}  // namespace funcs
}  // namespace orvane::sql
