// The binder: turns syntax-tree expressions into typed, bound expressions
// over a scope of tables, and (through lower.h) into verified expression
// programs. This is the header the statement planners include.
//
// One Binder holds the binding state of one statement: its scope, one type
// byte per parameter slot, the session-context keys, a copy of the SQL
// vocabulary, and the flags that say what the expression being bound may
// contain. It is used by one thread; nothing is kept between statements.
//
// Slots: the statement's declared parameters come first, then the slots the
// query planner gives lifted subqueries and outer references, then one slot
// per distinct session-context key (and "@statement_instant", which a literal
// 'now' binds to), in order of first use. Parameters and session slots
// together fit in 65535.
//
// Typing is rigid: operands of mismatched static types are refused with
// EngineError::Bind. The only implicit conversions are int64-to-float64
// widening, the absorption of `any` and, under the sqlite dialect, the
// conversions SQLite makes that can be decided at prepare time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/binder/bound.h"
#include "sql/binder/lower.h"
#include "sql/binder/scope.h"
#include "sql/parser/parser.h"
#include "types/result.h"
#include "types/schema/schema.h"

namespace orvane::sql {

inline constexpr uint8_t kDialectSqlite = 0;
inline constexpr uint8_t kDialectPostgres = 1;

// The session key a literal 'now' of the date and time functions binds to.
inline constexpr std::string_view kStatementInstantKey = "@statement_instant";

struct HostFunction {
  std::string name;
  int32_t arity = -1;  // -1: any number of arguments
};

struct StoredFunction {
  std::string name;
  std::array<uint8_t, 32> hash{};
  uint16_t arity = 0;
};

// The non-built-in SQL vocabulary the database handle hands to a compile.
struct SqlEnv {
  std::vector<HostFunction> host_functions;
  std::vector<StoredFunction> stored_functions;
  OperatorEnv operators;  // the catalog is shared, never copied
  std::vector<HostAggregate> host_aggregates;
  std::vector<std::string> host_collations;
  std::vector<std::string> names;  // handed to the parser unread

  // Replaces every stored function whose name equals `name` under the same
  // ASCII case folding the call lookup uses, then appends the new entry.
  void register_function(std::string name, const std::array<uint8_t, 32>& hash, uint16_t arity);
};

struct BinderOutput {
  std::vector<ColumnType> param_types;
  std::vector<std::string> session_keys;
  std::set<std::string> in_list_keys;
};

// The environment of a binder that was given none.
extern const SqlEnv kEmptySqlEnv;

class Binder {
 public:
  Binder(Scope scope, uint16_t declared_params);
  static Binder for_table(const TableDef& table, uint16_t declared_params);
  // The state moved onto another clause's scope; excluded_in_scope and
  // no_fold reset, the other flags kept.
  Binder with_scope(Scope scope) &&;
  // Borrows `env`: the caller keeps it alive as long as the binder (a
  // compile holds its environment throughout).
  void set_env(const SqlEnv& env);
  BinderOutput finish() &&;

  // Any expression to its bound form and static type.
  Result<TypedExpr> bind_expr(const Expr& e);
  // A truth value: WHERE, ON, HAVING, policy predicates.
  Result<BoundExpr> bind_predicate(const Expr& e);
  // A CHECK constraint: a bool result is demanded.
  Result<BoundExpr> bind_check(const Expr& e);
  // A value to be stored into `column`.
  Result<BoundExpr> bind_for_column(const Expr& e, const ColumnDef& column);
  // The sqlite truth value of a non-boolean (x <> 0); unchanged under the
  // postgres dialect and for bool or untyped operands.
  static Result<TypedExpr> coerce(bool no_fold, uint8_t dialect, TypedExpr e);
  // Scope::collation_of, plus a Param's companion byte in param_collations.
  Collation collation_of(Collation explicit_coll, const BoundExpr& operand) const;

  // Fields, in this order.
  Scope scope;
  std::vector<ColumnType> param_types;
  // The per-slot "companion byte" (255 = none): the collation of a slot the
  // query planner creates for a correlated outer reference. Read for Param
  // operands of comparisons.
  std::vector<Collation> param_collations;
  // Per slot: the enclosing query's column a correlated outer reference's
  // slot stands for, or the column a lifted subquery's answer reads as
  // (declare_answer_columns); null for any other slot. Its affinity and
  // declared type decide comparisons as the column's own would at the top
  // level. Sized only when some slot stands for a column: a slot past the
  // end stands for none.
  std::vector<const ColumnDef*> param_columns;
  // The per-slot "parameter-collation list", indexed by slot (empty unless
  // installed; 255 = none): the collation of a slot holding a lifted IN
  // subquery's values, read when an operand without a collation of its own
  // is tested against a List-valued slot.
  std::vector<Collation> in_list_collations;
  std::vector<std::string> session_keys;
  // Borrowed, never copied: a binder is made for every clause of a
  // statement and moved along its planning.
  const SqlEnv* env = &kEmptySqlEnv;
  std::set<std::string> in_list_keys;
  uint16_t declared_params = 0;
  bool excluded_in_scope = false;
  bool no_fold = false;
  bool params_allowed = true;
  bool session_allowed = true;
  bool instant_allowed = true;
  uint8_t dialect = kDialectSqlite;
};

namespace binder {

// Slots `first` + k hold lifted subqueries' answers of type `types`[k]:
// each with an affinity in `affinities`[k] reads, where it is compared, like
// a column of that type and affinity, as SQLite weighs a subquery by the
// column it selects.
void declare_answer_columns(Binder& b, size_t first, std::span<const ColumnType> types,
                            std::span<const std::optional<Affinity>> affinities);
// The affinity of CAST(x AS `type_name`), by SQLite's rule over the name.
Affinity cast_affinity(std::string_view type_name);
// An untyped bare Param with an empty slot takes `wanted`.
TypedExpr infer_param_type(std::vector<ColumnType>& slots, TypedExpr e, ColumnType wanted);
// The operand, or NOT of it when `negate`.
BoundExpr negate_if(BoundExpr e, bool negate);
// Lowers a candidate operator node over constants and evaluates it once;
// anything else is returned unchanged. Evaluation errors are returned.
Result<BoundExpr> fold_constant(BoundExpr e);
Result<std::vector<bound::CaseArm>> fold_case_arms(std::vector<bound::CaseArm> arms);
// The static type of a bound tree, as the built-in functions type their
// arguments: a pass-through call (abs, round, ceil, floor, trunc) is its
// first argument's type; None where the tree does not say.
ColumnType static_type(const Binder& b, const BoundExpr& e);
// The innermost non-COLLATE expression and the outermost built-in collation
// (Unknown when there was none).
struct Peeled {
  const Expr* inner;
  Collation collation;
};
Result<Peeled> peel_collate(const Expr& e);
// The same with host collations allowed; a host one is returned by its
// registered spelling.
struct CollationSpec {
  enum class Kind : uint8_t { None, Builtin, Host };
  Kind kind = Kind::None;
  Collation builtin = Collation::Binary;
  std::string host_name;
  friend bool operator==(const CollationSpec&, const CollationSpec&) = default;
};
struct PeeledHost {
  const Expr* inner;
  CollationSpec spec;
};
Result<PeeledHost> peel_collate_host(const Expr& e, const std::vector<std::string>& host_collations);
Result<CollationSpec> resolve_collation_name(std::string_view name, const std::vector<std::string>& host_collations);
// Whether the expression is (or a CASE result / COALESCE argument of it is)
// a scalar subquery.
bool contains_scalar_subquery(const Expr& e);
// The display name of a type in messages ("int64", ..., "any"; "untyped").
std::string_view type_label(ColumnType t);
EngineError param_out_of_range(uint32_t index, size_t slot_count);

}  // namespace binder

namespace funcs {
// Whether `fn` accepts `argc` arguments (the JSON writers' mask counted).
bool arity_ok(ScalarFn fn, uint8_t argc);
// For json_set, json_insert and json_replace (document, path, value, path,
// value, ...): the pair number of a value argument at 0-based position `p`.
std::optional<uint32_t> json_pair_value_arg(size_t p);
// Refuses a call whose JSON value arguments hang on a scalar subquery.
Status check_json_args(std::string_view name, const ExprList& args);
}  // namespace funcs

// Expressions stored in the schema, each compiled over its own table.
Result<ExprProgram> compile_check_expr(std::string_view text, const TableDef& table);
Result<ExprProgram> compile_generated_expr(std::string_view text, const TableDef& table, uint16_t column);
Result<ExprProgram> compile_table_expr(std::string_view text, const TableDef& table);
struct DefaultProgram {
  ExprProgram program;
  bool reads_statement_instant = false;
};
Result<DefaultProgram> compile_default_expr(std::string_view text, const TableDef& table, const SqlEnv& env);
Status check_policy_predicate(std::string_view text, const TableDef& table);
// The columns a policy predicate pins with `column = current_setting(...)`
// conjuncts; ascending, without duplicates. Never fails.
std::vector<uint16_t> policy_predicate_columns(std::string_view text, const TableDef& table);

}  // namespace orvane::sql
