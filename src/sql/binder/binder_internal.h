// Helpers shared by the binder's own units; not for other stages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/binder/binder.h"

namespace orvane::sql::binder {

// Restores the binder's no_fold flag on every path out of a scope.
class NoFoldGuard {
 public:
  NoFoldGuard(Binder& b, bool value) : b_(b), saved_(b.no_fold) { b.no_fold = value; }
  ~NoFoldGuard() { b_.no_fold = saved_; }
  NoFoldGuard(const NoFoldGuard&) = delete;
  NoFoldGuard& operator=(const NoFoldGuard&) = delete;

 private:
  Binder& b_;
  bool saved_;
};

// fold_constant unless the binder's no_fold is set.
Result<BoundExpr> maybe_fold(const Binder& b, BoundExpr e);
// The double constant an integer constant widens to, or none: the
// commonest fold, made without a program (or a node to fold).
std::optional<BoundExpr> widened_int_const(const BoundExpr& e);

bool is_comparison(BinaryOp op);
bool untyped_bare_param(const Binder& b, const TypedExpr& e);

// Operator typing (ops.cpp).
Result<TypedExpr> type_operator(Binder& b, BinaryOp op, const Expr& left, const Expr& right);
// The family rules for already-bound operands of a non-comparison operator.
Result<TypedExpr> combine_operator(Binder& b, BinaryOp op, TypedExpr left, TypedExpr right);
struct Unified {
  TypedExpr left, right;
  ColumnType type;
};
Result<Unified> unify_operand_types(bool no_fold, TypedExpr left, TypedExpr right, std::string_view phrase);
Result<Unified> unify_arithmetic(Binder& b, TypedExpr left, TypedExpr right, std::string_view phrase);
Result<TypedExpr> require_int_operand(TypedExpr e, std::string_view spelling);
Result<TypedExpr> require_text(TypedExpr e, std::string_view label, bool lenient);
ColumnType cast_result_type(Affinity a, ColumnType operand);
std::string_view bit_op_name(BinaryOp op);
void flatten_concat(BoundExpr e, BoundList& parts);

// Comparisons, lists, CASE and COALESCE (cmp.cpp).
Result<TypedExpr> bind_comparison(Binder& b, BinaryOp op, const Expr& left, const Expr& right);
void reconcile_bool_int(TypedExpr& left, TypedExpr& right);
Expr desugar_row_cmp(BinaryOp op, const ExprList& left, const ExprList& right);
Result<TypedExpr> expand_in_list(Binder& b, const Expr& row, const ExprList& items, bool negated);
// The affinity an IN list compares under: the left operand's alone, as
// SQLite has it, whatever the items' own; Blob (no conversion) for an
// operand without one.
Affinity in_list_affinity(const Binder& b, const BoundExpr& operand);
struct UnifiedList {
  BoundList items;
  ColumnType type = ColumnType::None;
};
// `membership`: the operand and items of an IN list, which are only tested
// for equality, and that exactly, integer against float: only an integer
// constant a double holds exactly becomes a float; a column or expression
// past 2^53 would be rounded to a float it then equals. (An untyped
// parameter still takes the list's type, as everywhere.)
Result<UnifiedList> unify_list_types(Binder& b, std::vector<TypedExpr> items, bool membership = false);
Result<UnifiedList> unify_arm_types(Binder& b, std::vector<TypedExpr> items, std::string_view phrase);
Result<BoundExpr> build_case(std::vector<bound::CaseArm> arms, BoundExpr else_value);
Result<BoundExpr> build_coalesce(BoundList items);
BoundExpr take_first(BoundList& items);

// Function calls (funcs.cpp).
Result<TypedExpr> bind_builtin_call(Binder& b, const std::string& name, const ExprList& args);
// The session slot of a key, created on first use; `limit_message` names the
// refusal when the slots are full.
Result<uint16_t> session_slot(Binder& b, std::string_view key, std::string_view limit_message);

}  // namespace orvane::sql::binder
