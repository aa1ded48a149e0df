// Expressions stored in the schema (CHECKs, generated columns, index keys
// and partial-index predicates, DEFAULTs, row-level-security predicates),
// each compiled over a one-table scope.
#include <algorithm>

#include "sql/binder/binder_internal.h"
#include "sql/parser/statement.h"

namespace orvane::sql {

namespace {

// All three start out refused, so a caller passing `{}` grants none of them. Callers fill the
// fields by position, so a new field belongs at the end.
struct Permissions {
  bool params = false;
  bool session = false;
  bool instant = false;
};

Binder stored_binder(const TableDef& table, Permissions p) {
  Binder b(Scope::for_table(table), 0);
  b.params_allowed = p.params;
  b.session_allowed = p.session;
  b.instant_allowed = p.instant;
  return b;
}

// The parameter count is looked at only after a successful parse, so a syntax error is reported
// ahead of `param_message`. Binding never starts on a text that holds a parameter.
Result<Expr> parse_stored(std::string_view text, const char* param_message) {
  ORV_ASSIGN(ExprText parsed, parse_expr_text(text));
  if (parsed.param_count > 0) return EngineError::bind(param_message);
  return std::move(parsed.expr);
}

}  // namespace

Result<ExprProgram> compile_check_expr(std::string_view text, const TableDef& table) {
  ORV_ASSIGN(Expr e, parse_stored(text, "parameters are not allowed in CHECK expressions"));
  Binder b = stored_binder(table, {});
  ORV_ASSIGN(BoundExpr bound, b.bind_check(e));
  return lower::compile_expr(bound);
}

Result<ExprProgram> compile_generated_expr(std::string_view text, const TableDef& table, uint16_t column) {
  ORV_ASSIGN(Expr e, parse_stored(text, "parameters are not allowed in a generated column expression"));
  // Guards the read of table.columns[column] below: with three columns, 0 to 2 pass and 3 is
  // refused.
  if (column >= table.columns.size()) {
    return EngineError::bind("generated column index " + std::to_string(column) + " out of range");
  }
  Binder b = stored_binder(table, {});
  ORV_ASSIGN(BoundExpr bound, b.bind_for_column(e, table.columns[column]));
  return lower::compile_expr(bound);
}

Result<ExprProgram> compile_table_expr(std::string_view text, const TableDef& table) {
  ORV_ASSIGN(Expr e, parse_stored(text, "parameters are not allowed here"));
  Binder b = stored_binder(table, {});
  ORV_ASSIGN(TypedExpr bound, b.bind_expr(e));
  return lower::compile_expr(bound.expr);
}

// Of the three permissions only the statement instant is granted. The binder's session_keys are
// searched once binding and lowering are done, and `instant` tells the caller whether the
// instant's key was among them.
Result<DefaultProgram> compile_default_expr(std::string_view text, const TableDef& table, const SqlEnv& env) {
  ORV_ASSIGN(Expr e, parse_stored(text, "parameters are not allowed in a DEFAULT"));
  Binder b = stored_binder(table, {false, false, true});
  b.set_env(env);
  ORV_ASSIGN(TypedExpr bound, b.bind_expr(e));
  ORV_ASSIGN(ExprProgram p, lower::compile_expr(bound.expr));
  const bool instant =
      std::find(b.session_keys.begin(), b.session_keys.end(), kStatementInstantKey) != b.session_keys.end();
  return DefaultProgram{std::move(p), instant};
}

// Binds for the errors alone and drops the result. parse_stored has already refused a text with
// parameters, though the binder itself would permit them.
Status check_policy_predicate(std::string_view text, const TableDef& table) {
  ORV_ASSIGN(Expr e, parse_stored(text, "RLS policy predicates may not use `$`/`?` parameters; use current_setting()"));
  Binder b = stored_binder(table, {true, true, true});
  ORV_ASSIGN(BoundExpr bound, b.bind_predicate(e));
  (void)bound;
  return ok_status();
}

// Only equalities joined by AND from the top count, since those must hold for a row to pass: `a =
// current_setting('x') AND b > 1` gives the ordinal of a, and the same two joined by OR give
// nothing. A text that does not parse yields an empty list, not an error.
std::vector<uint16_t> policy_predicate_columns(std::string_view text, const TableDef& table) {
  auto parsed = parse_expr_text(text);
  if (!parsed.ok()) return {};
  std::vector<uint16_t> out;
  // AND chains are walked with an explicit stack: their height is unbounded
  // by nesting.
  std::vector<const Expr*> todo{&parsed->expr};
  while (!todo.empty()) {
    const Expr* e = todo.back();
    todo.pop_back();
    const auto* b = e->get<Expr::Binary>();
    if (!b) continue;
    if (b->op == BinaryOp::And) {
      todo.push_back(b->right.get());
      todo.push_back(b->left.get());
      continue;
    }
    if (b->op != BinaryOp::Eq) continue;
    const Expr* col = nullptr;
    // The column may stand on either side of the `=`; a name the table lacks is passed over below.
    if (b->left->is<Expr::Column>() && b->right->is<Expr::CurrentSetting>()) col = b->left.get();
    if (b->right->is<Expr::Column>() && b->left->is<Expr::CurrentSetting>()) col = b->right.get();
    if (!col) continue;
    if (auto ord = table.column_index(col->as<Expr::Column>().name)) out.push_back(*ord);
  }
  // std::unique drops only adjacent repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace orvane::sql
