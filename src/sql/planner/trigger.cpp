/*
 * Compiles the SQL text of a trigger into pieces that run without name lookups on the fired row.
 * Each text is parsed, its NEW.column and OLD.column reads are replaced by numbered parameters,
 * and the result is bound and lowered to an expression program or planned as a statement. The list
 * of replaced references ties these stages together: its length tells the binder or planner how
 * many slots are taken, so rewriting has to be complete before binding starts. A body is first cut
 * at its semicolons, and each statement then gets a list of its own, with slots counted from 0.
 */
#include "sql/planner/util.h"
#include "sql/planner/trigger.h"

#include "sql/format_text.h"
#include "types/sqltoken/lexer.h"
#include "sql/parser/statement.h"
#include "sql/planner/expr_walk.h"
#include "types/stack_depth.h"

namespace orvane::planner::trigger {

using namespace orvane::sql;

namespace {

// Slots and slot counts are uint16_t. With at most 65535 references the highest slot is 65534 and
// the count itself still fits, so the casts of references.size() below cannot truncate.
constexpr size_t kMaxRefs = 65535;

EngineError refuse(std::string_view m) { return EngineError::bind(std::string(m)); }


bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the same text, so nothing is copied; a text of nothing but blanks becomes
// empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A chain's spine is followed in a loop: rewrite_impl acts at no binary node.
template <class F>
Status each_child(Expr& e, F&& f) {
  // for_each_operand has no early exit here, so the first error is kept and the remaining operands
  // are passed over untouched. The expression may then be half rewritten, and callers drop it.
  Status st = ok_status();
  for_each_operand(e, [&](Expr& c) {
    if (st.ok()) st = f(c);
  });
  return st;
}

// Replaces pseudo-row reads in place, depth first, and appends one entry to refs for each.
// Constructs a trigger expression cannot hold are refused here, before binding, so the user gets a
// message that speaks of triggers. An expression must pass through only once: the parameters put
// in by a first pass would be refused by a second.
Status rewrite_impl(Expr& e, const TriggerRowAvailability& rows, PseudoRefs& refs) {
  switch (e.tag()) {
    case Expr::kQualifiedColumn: {
      const auto& q = e.as<Expr::QualifiedColumn>();
      // Any other qualifier is left as it is, for the binder to resolve: in an UPDATE body, t.x
      // stays a column of t while new.x or NEW.x becomes a slot.
      if (q.table.size() == 3 && (ascii_iequals(q.table, "new") || ascii_iequals(q.table, "old"))) {
        auto side = ascii_iequals(q.table, "new") ? PseudoRowRef::Side::New : PseudoRowRef::Side::Old;
        // The replacement is complete before e is overwritten, because q refers to memory inside
        // e.
        ORV_ASSIGN(Expr p, resolve_pseudo_column(rows, side, q.column, refs));
        e = std::move(p);
      }
      return ok_status();
    }
    // The slots made here are numbered from 0 as parameters too, so a parameter written by the
    // user would be mixed up with a NEW/OLD slot.
    case Expr::kParam: return refuse("query parameters ($1 / ?) are not allowed in a trigger body/WHEN");
    case Expr::kSubquery:
    case Expr::kExists:
    case Expr::kInSubquery:
    case Expr::kInListParam: return refuse("subqueries are not supported in a trigger body/WHEN yet");
    case Expr::kCurrentSetting:
    case Expr::kInCurrentSetting: return refuse("current_setting() is not supported in a trigger body/WHEN yet");
    // The permitted form is taken out by compile_statement_text before its item is rewritten, so a
    // RAISE that gets here is nested in an expression, stands beside other items, or sits in a
    // WHEN or an argument.
    case Expr::kRaise:
      return refuse(
          "RAISE is only supported as its own `SELECT RAISE(...) [WHERE <cond>]` statement in a trigger body");
    case Expr::kWindow: return refuse("window functions are not supported in a trigger body/WHEN yet");
    default: break;
  }
  // Nested operands are handled by recursion, so the depth check comes before the descent and its
  // error ends the rewrite.
  ORV_TRY(enter_expression_level());
  ORV_TRY(each_child(e, [&](Expr& c) { return rewrite_impl(c, rows, refs); }));
  remake_chain(e);
  return ok_status();
}

// One list is shared by all clauses, so slots run on from one clause to the next: with NEW.a in
// the items and OLD.b in the WHERE, a list that was empty gives them slots 0 and 1.
Status rewrite_select(Select& s, const TriggerRowAvailability& rows, PseudoRefs& refs) {
  if (s.items) {
    for (SelectItem& i : *s.items) ORV_TRY(rewrite_pseudo_rows(i.expr, rows, refs));
  }
  if (s.where) ORV_TRY(rewrite_pseudo_rows(*s.where, rows, refs));
  for (Expr& g : s.group_by) ORV_TRY(rewrite_pseudo_rows(g, rows, refs));
  if (s.having) ORV_TRY(rewrite_pseudo_rows(*s.having, rows, refs));
  for (OrderItem& o : s.order_by) ORV_TRY(rewrite_pseudo_rows(o.expr, rows, refs));
  for (FromItem& j : s.joins) ORV_TRY(rewrite_pseudo_rows(j.on, rows, refs));
  return ok_status();
}

// RETURNING expressions share the statement's list, so their slots follow those of the clauses
// rewritten before them.
Status rewrite_returning(Returning& r, const TriggerRowAvailability& rows, PseudoRefs& refs) {
  for (Expr& e : r.exprs) ORV_TRY(rewrite_pseudo_rows(e, rows, refs));
  return ok_status();
}

// Host functions and collations bind by the environment's names.
Binder empty_binder(size_t slots, const SqlEnv& env) {
  // The scope is the FROM-less table, which has no columns, so trigger row values can reach the
  // expression only through its parameter slots.
  Binder b(Scope::for_table(fromless_table()), static_cast<uint16_t>(slots));
  b.set_env(env);
  return b;
}

enum class ExprUse : uint8_t { When, Argument };

// The shared path for WHEN conditions and procedure arguments. They differ in the wording of the
// parameter error and in how the expression is bound: a WHEN as a predicate, an argument as a
// value of whatever type it has.
Result<TriggerProgram> compile_text(std::string_view text, const TableDef& table, bool new_available,
                                    bool old_available, ExprUse use, const SqlEnv& env) {
  ORV_ASSIGN(ExprText parsed, parse_expr_text(text));
  if (parsed.param_count > 0) {
    return refuse(use == ExprUse::When ? "query parameters ($1 / ?) are not allowed in a trigger WHEN"
                                       : "query parameters ($1 / ?) are not allowed in a trigger procedure argument");
  }
  TriggerRowAvailability rows{&table, new_available, old_available};
  TriggerProgram out;
  ORV_TRY(rewrite_pseudo_rows(parsed.expr, rows, out.references));
  // The binder is given the slot count, so it is made after the rewrite has found every reference.
  Binder b = empty_binder(out.references.size(), env);
  BoundExpr bound;
  if (use == ExprUse::When) {
    ORV_ASSIGN(bound, b.bind_predicate(parsed.expr));
  } else {
    ORV_ASSIGN(TypedExpr t, b.bind_expr(parsed.expr));
    bound = std::move(t.expr);
  }
  ORV_ASSIGN(out.program, lower::compile_expr(bound));
  return out;
}

// SELECT <items> [WHERE <cond>] with nothing else.
bool bare_select(const Select& s) {
  // An absent or empty item list does not qualify, which lets the caller dereference items without
  // a further check.
  return !s.from_table && !s.from_subquery && s.joins.empty() && !s.distinct && s.group_by.empty() && !s.having &&
         s.order_by.empty() && !s.limit && !s.offset && s.items && !s.items->empty();
}

// Turns one statement into one of three steps: a lone RAISE becomes a veto, another SELECT without
// FROM becomes a list of expression programs, and INSERT, UPDATE or DELETE becomes a plan. A
// SELECT that reads a table, or has any other clause bare_select excludes, falls through to the
// refusal at the end.
Result<TriggerStep> compile_statement_text(std::string_view text, const TableDef& table, const Schema& schema,
                                           const PolicySet& policies, const TriggerRowAvailability& rows,
                                           const SqlEnv& env) {
  ORV_ASSIGN(ParsedStatement parsed, parse_statement_text(text, {}, {}, OperatorEnv{}));
  if (parsed.explain) return refuse("EXPLAIN is not allowed in a trigger body");
  if (parsed.param_count > 0) return refuse("query parameters ($1 / ?) are not allowed in a trigger body");
  if (!parsed.ctes.empty()) return refuse("WITH (CTE) is not supported in a trigger body yet");
  Statement& stmt = parsed.statement;
  if (stmt.is<Select>() && bare_select(stmt.as<Select>())) {
    Select& s = stmt.as<Select>();
    const auto& items = *s.items;
    // Only a single item that is itself a RAISE makes a veto. `SELECT RAISE(...), 1` goes on to
    // the expression path, where the rewrite refuses it.
    if (items.size() == 1 && items[0].expr.is<Expr::Raise>()) {
      const auto& r = items[0].expr.as<Expr::Raise>();
      if (r.action == RaiseAction::Fail) {
        return refuse(
            "RAISE(FAIL) is not supported — its keep-earlier-rows semantics contradict orvane's atomic statements; "
            "use RAISE(ABORT, …)");
      }
      if (r.action == RaiseAction::Rollback) {
        return refuse("RAISE(ROLLBACK) is not supported until its WriteSession scope is pinned; use RAISE(ABORT, …)");
      }
      VetoStep veto;
      veto.ignore = r.action == RaiseAction::Ignore;
      if (!veto.ignore) veto.message = r.message;
      // The condition has a reference list of its own, and stays unset when the statement has no
      // WHERE.
      if (s.where) {
        Expr cond = s.where->clone();
        TriggerProgram tp;
        ORV_TRY(rewrite_pseudo_rows(cond, rows, tp.references));
        Binder b = empty_binder(tp.references.size(), env);
        ORV_ASSIGN(BoundExpr bound, b.bind_predicate(cond));
        ORV_ASSIGN(tp.program, lower::compile_expr(bound));
        veto.condition = std::move(tp);
      }
      return TriggerStep{std::move(veto)};
    }
    ExprsStep step;
    std::vector<Expr> exprs;
    for (const SelectItem& i : items) exprs.push_back(i.expr.clone());
    if (s.where) exprs.push_back(s.where->clone());
    // All programs of the step share one list, so every expression is rewritten before the first
    // is bound. `SELECT f(NEW.a), g(OLD.b) WHERE NEW.a > 0` takes slots 0, 1 and 2, and each of
    // its three programs is bound with room for 3 slots.
    for (Expr& e : exprs) ORV_TRY(rewrite_pseudo_rows(e, rows, step.references));
    for (const Expr& e : exprs) {
      Binder b = empty_binder(step.references.size(), env);
      ORV_ASSIGN(TypedExpr t, b.bind_expr(e));
      ORV_ASSIGN(ExprProgram p, lower::compile_expr(t.expr));
      step.programs.push_back(std::move(p));
    }
    return TriggerStep{std::move(step)};
  }
  DmlStep step;
  switch (stmt.tag()) {
    case Statement::kInsert: {
      InsertStmt& ins = stmt.as<InsertStmt>();
      if (ins.select) ORV_TRY(rewrite_select(*ins.select, rows, step.references));
      for (ExprList& row : ins.rows) {
        for (Expr& e : row) ORV_TRY(rewrite_pseudo_rows(e, rows, step.references));
      }
      // The conflict clause's assignments and condition may read the pseudo-rows as well; left as
      // they are, NEW and OLD would be taken for table names.
      for (sql::Assignment& a : ins.conflict.assignments) ORV_TRY(rewrite_pseudo_rows(a.value, rows, step.references));
      if (ins.conflict.where) ORV_TRY(rewrite_pseudo_rows(*ins.conflict.where, rows, step.references));
      ORV_TRY(rewrite_returning(ins.returning, rows, step.references));
      break;
    }
    case Statement::kUpdate: {
      auto& upd = stmt.as<Statement::Update>();
      for (sql::Assignment& a : upd.assignments) ORV_TRY(rewrite_pseudo_rows(a.value, rows, step.references));
      if (upd.where) ORV_TRY(rewrite_pseudo_rows(*upd.where, rows, step.references));
      ORV_TRY(rewrite_returning(upd.returning, rows, step.references));
      break;
    }
    case Statement::kDelete: {
      auto& del = stmt.as<Statement::Delete>();
      if (del.where) ORV_TRY(rewrite_pseudo_rows(*del.where, rows, step.references));
      ORV_TRY(rewrite_returning(del.returning, rows, step.references));
      break;
    }
    default:
      return refuse(
          "a trigger body statement must be an INSERT, UPDATE, or DELETE — or the `SELECT RAISE(...) [WHERE "
          "<cond>]` veto form");
  }
  // The reference count reserves slots 0 to count - 1, so every clause must have been rewritten by
  // now; a reference added later would overlap the slots the planner hands out from there.
  ORV_ASSIGN(CompiledPlan plan, plan_statement(stmt, schema, static_cast<uint16_t>(step.references.size()), policies,
                                               kDialectSqlite, env, hooks_without_statistics()));
  step.plan = Box<CompiledPlan>(std::move(plan));
  (void)table;
  return TriggerStep{std::move(step)};
}

}  // namespace

// Checks that the event has the row asked for, finds the column, and appends a reference whose
// index becomes the slot. Repeats are not merged: NEW.a read twice takes two slots, both fed from
// the same column. On error refs is unchanged.
Result<Expr> resolve_pseudo_column(const TriggerRowAvailability& rows, PseudoRowRef::Side side, std::string_view column,
                                   PseudoRefs& refs) {
  if (side == PseudoRowRef::Side::New && !rows.new_available) return refuse("NEW is not available in a DELETE trigger");
  if (side == PseudoRowRef::Side::Old && !rows.old_available) {
    return refuse("OLD is only available in UPDATE/DELETE triggers");
  }
  std::optional<uint16_t> ordinal;
  // Names match without regard to ASCII case, and the first match wins. The position found is what
  // is recorded, so the compiled piece depends on the table's column order.
  for (size_t i = 0; i < rows.table->columns.size(); ++i) {
    const std::string& name = rows.table->columns[i].name;
    if (name.size() == column.size() && ascii_iequals(name, column)) {
      ordinal = static_cast<uint16_t>(i);
      break;
    }
  }
  if (!ordinal) {
    return EngineError::bind(format_text("unknown column `{}.{}` on table `{}`",
                                         side == PseudoRowRef::Side::New ? "NEW" : "OLD", column, rows.table->name));
  }
  if (refs.size() >= kMaxRefs) return refuse("too many NEW/OLD references in one trigger body");
  uint16_t slot = static_cast<uint16_t>(refs.size());
  refs.push_back(PseudoRowRef{side, *ordinal});
  return Expr::param(slot);
}

Status rewrite_pseudo_rows(Expr& e, const TriggerRowAvailability& rows, PseudoRefs& refs) {
  return rewrite_impl(e, rows, refs);
}

Result<TriggerProgram> compile_when(std::string_view text, const TableDef& table, bool new_available,
                                    bool old_available, const SqlEnv& env) {
  return compile_text(text, table, new_available, old_available, ExprUse::When, env);
}

Result<TriggerProgram> compile_procedure_args(std::string_view text, const TableDef& table, bool new_available,
                                              bool old_available, const SqlEnv& env) {
  return compile_text(text, table, new_available, old_available, ExprUse::Argument, env);
}

// Statements are compiled in the order written, and the first error ends the whole body, so no
// partial list of steps is returned.
Result<std::vector<TriggerStep>> compile_body(std::string_view body, const TableDef& table, const Schema& schema,
                                              const PolicySet& policies, bool new_available, bool old_available,
                                              const SqlEnv& env) {
  // Cutting at semicolon tokens rather than characters keeps a `;` inside a string literal from
  // ending a statement.
  ORV_ASSIGN(TokenList tokens, token::tokenize(body));
  // A piece between semicolons is a statement only if it holds a token: one
  // that holds nothing but a comment (`...; -- note`) is as empty as `;;`.
  std::vector<std::string_view> texts;
  size_t start = 0;
  bool holds_token = false;
  for (const Token& t : tokens) {
    if (!t.kind.is(TokenTag::Semicolon)) {
      holds_token = true;
      continue;
    }
    // Token offsets count from the start of the body. In `DELETE FROM a; ; DELETE FROM b` the
    // semicolons are at 13 and 15: the first piece is [0, 13), the blank one between them is
    // dropped, and the last starts at 16.
    if (holds_token) texts.push_back(trim(body.substr(start, t.start - start)));
    start = t.start + 1;
    holds_token = false;
  }
  // The last statement needs no closing semicolon.
  if (holds_token) texts.push_back(trim(body.substr(start)));
  if (texts.empty()) return refuse("a trigger body must contain at least one statement");
  TriggerRowAvailability rows{&table, new_available, old_available};
  std::vector<TriggerStep> steps;
  for (std::string_view text : texts) {
    ORV_ASSIGN(TriggerStep step, compile_statement_text(text, table, schema, policies, rows, env));
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace orvane::planner::trigger
