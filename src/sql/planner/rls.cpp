/*
 * Turns a table's row-level security policies into one bound predicate for a given command. The
 * two entry points, using_filter and check_filter, first enforce the require_policy declaration,
 * then return no filter when row security is off for the table, and otherwise fold its policies
 * together. Each policy's text is parsed, has its table names adapted to the statement's aliases,
 * and is bound in the caller's binder. Permissive policies are joined with OR and restrictive ones
 * with AND, starting from false when no permissive policy applies.
 */
#include "sql/planner/rls.h"

#include <algorithm>
#include <string>

#include "sql/parser/statement.h"
#include "sql/planner/expr_walk.h"
#include "sql/planner/util.h"

namespace orvane::planner::rls {

using namespace orvane::sql;

std::string_view command_name(PolicyCommand c) {
  switch (c) {
    case PolicyCommand::All: return "All";
    case PolicyCommand::Select: return "Select";
    case PolicyCommand::Insert: return "Insert";
    case PolicyCommand::Update: return "Update";
    case PolicyCommand::Delete: return "Delete";
  }
  return "?";
}

// Does nothing for tables outside the require_policy set. For those in it, row security must be
// enabled and some policy must cover the command: with only a Select policy, an Update is reported
// as an error here instead of quietly matching no rows.
Status require_policy_check(const PolicySet& policies, uint32_t table_id, std::string_view table_name,
                            PolicyCommand command) {
  if (!policies.require_policy.contains(table_id)) return {};
  const TablePolicies* t = policies.find(table_id);
  if (!t || !t->enabled)
    return EngineError::config("table `" + std::string(table_name) +
                               "` is declared require_policy = true but row-level security is not enabled on it — "
                               "refusing to compile a plan that would expose every row (run `ALTER TABLE " +
                               std::string(table_name) + " ENABLE ROW LEVEL SECURITY`)");
  for (const PolicyRecord& p : t->policies)
    if (p.command == PolicyCommand::All || p.command == command) return {};
  return EngineError::config("table `" + std::string(table_name) + "` is declared require_policy = true but no policy governs " +
                             std::string(command_name(command)) + " — every " + std::string(command_name(command)) +
                             " would be denied by default-deny; declare the intent explicitly with a policy for this "
                             "command");
}

namespace {

// A policy names its table by the table's own name, while the statement may
// read the table under an alias, the only name its scope answers to. Left
// alone, the name would fail, or bind to an enclosing query's table of that
// name and filter this one by another row.
void name_tables_as_read(Expr& e, const Scope& scope) {
  if (auto* q = e.get<Expr::QualifiedColumn>()) {
    const std::vector<std::string>& aliases = scope.aliases();
    // A qualifier that already matches an alias is left alone, even if it is also some table's own
    // name, because the alias is what the scope resolves.
    if (std::any_of(aliases.begin(), aliases.end(), [&](const std::string& a) { return names_match(a, q->table); })) {
      return;
    }
    // Aliases and tables are parallel lists, so index i names the same entry in both. With
    // `orders` read as `o`, `orders.owner` becomes `o.owner`.
    for (size_t i = 0; i < aliases.size(); ++i) {
      if (names_match(scope.tables()[i]->name, q->table)) {
        q->table = aliases[i];
        return;
      }
    }
    return;
  }
  for_each_operand(e, [&](Expr& c) { name_tables_as_read(c, scope); });
}

}  // namespace

Result<BoundExpr> policy_predicate(Binder& binder, std::string_view text) {
  ORV_ASSIGN(auto parsed, parse_expr_text(text));
  if (parsed.param_count > 0) return EngineError::bind("RLS policy predicate must not use `$`/`?` parameters");
  // Must come before binding, which resolves qualifiers against the scope's aliases.
  name_tables_as_read(parsed.expr, binder.scope);
  return binder.bind_predicate(parsed.expr);
}

// Folds from the left: A, B, C become (A OR B) OR C, and a single predicate is returned as it is.
// An empty list gives nullopt, which lets the caller choose what having no predicate means.
std::optional<BoundExpr> or_fold_predicates(std::vector<BoundExpr> predicates) {
  std::optional<BoundExpr> acc;
  for (BoundExpr& p : predicates)
    acc = acc ? bound_binary(BinaryOp::Or, std::move(*acc), std::move(p)) : std::move(p);
  return acc;
}

// With permissive A and B and restrictive R, the result is (A OR B) AND R. Policies for other
// commands are skipped, as are those without a text for the chosen clause, so neither kind grants
// or restricts anything.
Result<BoundExpr> policy_filter(Binder& binder, const std::vector<PolicyRecord>& policies, PolicyCommand command,
                                TextChoice choice) {
  std::vector<BoundExpr> permissive, restrictive;
  for (const PolicyRecord& p : policies) {
    if (p.command != PolicyCommand::All && p.command != command) continue;
    const std::optional<std::string>* text = &p.using_text;
    // Only a policy that has its own WITH CHECK text switches to it; otherwise its USING text
    // serves as the check.
    if (choice == TextChoice::CheckElseUsing && p.with_check) text = &p.with_check;
    if (!*text) continue;
    ORV_ASSIGN(BoundExpr pred, policy_predicate(binder, **text));
    (p.permissive ? permissive : restrictive).push_back(std::move(pred));
  }
  std::optional<BoundExpr> folded = or_fold_predicates(std::move(permissive));
  // Default-deny: restrictive policies alone give false AND R, which admits no row.
  BoundExpr acc = folded ? std::move(*folded) : bound_const(Value::boolean(false));
  for (BoundExpr& r : restrictive) acc = and_of(std::move(acc), std::move(r));
  return acc;
}

// An empty optional means row security does not apply and the caller has nothing to add; it
// differs from a constant false filter, which rejects every row.
Result<std::optional<BoundExpr>> using_filter(Binder& binder, const PolicySet& policies, uint32_t table_id,
                                              std::string_view table_name, PolicyCommand command) {
  ORV_TRY(require_policy_check(policies, table_id, table_name, command));
  const TablePolicies* t = policies.find(table_id);
  if (!t || !t->enabled) return std::optional<BoundExpr>();
  ORV_ASSIGN(BoundExpr f, policy_filter(binder, t->policies, command, TextChoice::Using));
  // A row to be changed or removed must also pass the Select policies: Update policy U and Select
  // policy S give U AND S. With no permissive policy covering Select, that half is false and no
  // row qualifies.
  if (command == PolicyCommand::Update || command == PolicyCommand::Delete) {
    ORV_ASSIGN(BoundExpr s, policy_filter(binder, t->policies, PolicyCommand::Select, TextChoice::Using));
    f = and_of(std::move(f), std::move(s));
  }
  return std::optional<BoundExpr>(std::move(f));
}

// Uses the command's own policies alone, without adding the Select filter that using_filter adds
// for Update and Delete.
Result<std::optional<BoundExpr>> check_filter(Binder& binder, const PolicySet& policies, uint32_t table_id,
                                              std::string_view table_name, PolicyCommand command) {
  ORV_TRY(require_policy_check(policies, table_id, table_name, command));
  const TablePolicies* t = policies.find(table_id);
  if (!t || !t->enabled) return std::optional<BoundExpr>();
  ORV_ASSIGN(BoundExpr f, policy_filter(binder, t->policies, command, TextChoice::CheckElseUsing));
  return std::optional<BoundExpr>(std::move(f));
}

}  // namespace orvane::planner::rls
