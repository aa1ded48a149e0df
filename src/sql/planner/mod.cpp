// The SELECT planner driver, the single-table FROM side, plain assembly and
// star expansion.
#include <string>

#include "sql/plan/render.h"
#include "sql/planner/util.h"
#include "sql/planner/access.h"
#include "sql/planner/expr_walk.h"
#include "sql/planner/fts.h"
#include "sql/planner/order_by.h"
#include "sql/planner/planner.h"

#include "sql/planner/join.h"
#include "sql/planner/qesh.h"
#include "sql/planner/subquery.h"

namespace orvane::planner {

using namespace orvane::sql;

namespace {

// Turns a parsed SELECT into a plan by rewriting the syntax first and binding names afterwards.
// Qualified stars are expanded, a leading RIGHT JOIN becomes a LEFT JOIN, and subqueries are
// lifted into subplans whose answers arrive in parameter slots from param_count on. A join list or
// a single table then yields a FromSide (access path, filters, steps) and a Binder, which
// finish_select passes to the aggregate, windowed or plain assembly. Rewrites must come first
// because they change the tables, names and slots that binding sees. The plain assembly may still
// swap the access path for one that makes the sort unnecessary.
constexpr char kHiddenMark = '\xFF';


// Table resolution for star expansion: the working table by exact name, else
// the catalog by folded name.
Result<const TableDef*> star_table(const Schema& schema, const WorkingTable* working, const std::string& name) {
  ORV_ASSIGN(ResolvedTable r, resolve_table(schema, working, name));
  return r.table;
}

// Items that are not stars are copied through, so positions hold: with a(p, q), `a.*, b.x` becomes
// a.p, a.q, b.x. The new columns are qualified by their FROM entry, which keeps equal column names
// of two tables apart. The caller must have checked that s.items is set.
Result<std::vector<SelectItem>> expand_qualified_stars(const Select& s, const Schema& schema,
                                                       const WorkingTable* working) {
  std::vector<SelectItem> out;
  for (const SelectItem& it : *s.items) {
    auto* qs = it.expr.get<Expr::QualifiedStar>();
    if (!qs) {
      out.push_back(it);
      continue;
    }
    if (it.alias) return EngineError::bind("`" + qs->table + ".*` cannot take an alias");
    // The entry is the name the query uses and table_name the one to resolve. In `FROM orders AS
    // o`, `o.*` sets them to o and orders, while `orders.*` matches nothing and is an error. Both
    // point into s, so s must not change while they are in use.
    const std::string* entry = nullptr;
    const std::string* table_name = nullptr;
    if (s.from_table) {
      const std::string& en = s.from_alias ? *s.from_alias : *s.from_table;
      if (ascii_iequals(en, qs->table)) entry = &en, table_name = &*s.from_table;
    }
    // The search ends at the first match, and the first table is tried before the joined ones.
    for (size_t j = 0; !entry && j < s.joins.size(); ++j) {
      const std::string& en = s.joins[j].alias ? *s.joins[j].alias : s.joins[j].name;
      if (ascii_iequals(en, qs->table)) entry = &en, table_name = &s.joins[j].name;
    }
    if (!entry) return EngineError::bind("no such table: " + qs->table);
    ORV_ASSIGN(const TableDef* t, star_table(schema, working, *table_name));
    for (const ColumnDef& c : t->user_columns())
      out.push_back(SelectItem{Expr::make(Expr::QualifiedColumn{*entry, c.name}), std::nullopt, {}});
  }
  return out;
}

// Accepts a chain with no RIGHT, or with one at position 0 whose followers are not RIGHT, FULL,
// NATURAL or USING. rewrite_right_join relies on that, since it swaps only the first two tables
// and copies the later steps as they are. A LEFT followed by a RIGHT gives first_right = 1 and is
// refused.
Status check_right_joins(const Select& s) {
  size_t first_right = s.joins.size();
  for (size_t i = 0; i < s.joins.size(); ++i)
    if (s.joins[i].kind == sql::JoinKind::Right) { first_right = i; break; }
  if (first_right == s.joins.size()) return {};
  if (first_right != 0)
    return EngineError::bind(
        "RIGHT JOIN in a multi-join chain is only supported as the FIRST join — for a RIGHT that follows another "
        "join, swap the tables and write LEFT JOIN");
  for (size_t i = 1; i < s.joins.size(); ++i) {
    const FromItem& j = s.joins[i];
    if (j.kind == sql::JoinKind::Right)
      return EngineError::bind(
          "a second RIGHT JOIN in a multi-join chain is not supported — swap the tables and write LEFT JOIN");
    if (j.kind == sql::JoinKind::Full)
      return EngineError::bind(
          "FULL JOIN following a leading RIGHT JOIN is not supported — swap the RIGHT's tables and write LEFT JOIN "
          "so the FULL sits in a plain left-deep chain");
    if (j.natural || !j.using_columns.empty())
      return EngineError::bind(
          "USING / NATURAL is not supported on a join that follows a leading RIGHT JOIN — write the ON condition "
          "explicitly");
  }
  return {};
}

// An aggregate groups the query even without GROUP BY, as in `SELECT count(*) FROM t`. A HAVING
// that holds no aggregate does not, which lets finish_select refuse it with a clear message.
bool select_is_grouped(const Select& s) {
  if (!s.group_by.empty()) return true;
  if (s.items)
    for (const SelectItem& it : *s.items)
      if (contains_aggregate(it.expr)) return true;
  if (s.having && contains_aggregate(*s.having)) return true;
  for (const OrderItem& o : s.order_by)
    if (contains_aggregate(o.expr)) return true;
  return false;
}

// finish_select asks this after select_is_grouped, so a query that is both grouped and windowed
// goes to the aggregate assembly.
bool select_is_windowed(const Select& s) {
  if (s.items)
    for (const SelectItem& it : *s.items)
      if (contains_window_call(it.expr)) return true;
  for (const OrderItem& o : s.order_by)
    if (contains_window_call(o.expr)) return true;
  return false;
}

// Names a slot for rendered expressions. In a table of three columns, 2 gives the third column's
// name and 3 gives `col#3`.
std::string column_text(const TableDef& t, uint16_t i) {
  if (i < t.columns.size()) return t.columns[i].name;
  return "col#" + std::to_string(i);
}

// Plain assembly: a SELECT that is neither grouped nor windowed.
Result<PlannedSelect> plan_plain(const Select& s, FromSide from, Binder binder, const SqlEnv& env,
                                 const PlannerHooks& hooks, std::vector<Subplan> subplans) {
  // In a joined SELECT this is the first table only, so the steps below that map order keys to its
  // columns, primary key or indexes are all kept to the unjoined case. The reference is to the
  // definition itself and survives moves out of `from`.
  const TableDef& table = *from.table;
  const bool joined = !from.joins.empty();
  auto slot_text = [&](uint16_t i) {
    return joined ? join::slot_name(from.entries, i) : column_text(table, i);
  };
  SelectPlan plan;
  std::vector<ColumnType> types;
  // A bare `*` that gets this far means every slot of the joined row in scope order. Where some
  // column must not show, an explicit item list has already taken its place.
  if (!s.items && joined) {
    types = binder.scope.column_types();
    for (size_t i = 0; i < types.size(); ++i) plan.projection.push_back(ProjectionItem::column(uint16_t(i)));
  } else if (!s.items) {
    plan.projection.reserve(table.columns.size());
    types.reserve(table.columns.size());
    for (uint16_t i = 0; i < table.columns.size(); ++i) {
      plan.projection.push_back(ProjectionItem::column(i));
      types.push_back(table.columns[i].column_type);
    }
  } else {
    plan.projection.reserve(s.items->size());
    types.reserve(s.items->size());
    for (const SelectItem& it : *s.items) {
      ORV_ASSIGN(TypedExpr bound, binder.bind_expr(it.expr));
      // The type is recorded before the two cases part, so output types and projection items stay
      // in step.
      types.push_back(bound.type);
      // A column behind a unary plus is named as written.
      if (auto* col = bound.expr.get<bound::Column>(); col && !it.alias && !col->plus) {
        // A bare column is passed on by slot, with no program to compile. This form takes no name,
        // which is why a column with an alias goes through the expression case below.
        plan.projection.push_back(ProjectionItem::column(col->index));
        continue;
      }
      ORV_ASSIGN(ExprProgram program, lower::compile_expr(bound.expr));
      // The rendered name only where the item has no written one.
      std::optional<std::string> written = written_name(it);
      std::string name = written ? std::move(*written) : explain::render_program(program, slot_text);
      plan.projection.push_back(ProjectionItem::expr(std::move(program), std::move(name)));
    }
  }

  // The plain-key pass: terms that name the table's own columns sort the
  // table's rows directly.
  std::vector<OrderKey> plain;
  // Source keys sort rows before projection, and one order_over covers the whole key list. A
  // single term that does not qualify therefore drops them all: `ORDER BY a, a + b` sorts both
  // terms on the output.
  bool all_plain = !s.distinct;
  for (size_t t = 0; all_plain && t < s.order_by.size(); ++t) {
    const OrderItem& term = s.order_by[t];
    // Taking COLLATE off first lets `name COLLATE NOCASE` still count as a plain column. The
    // peeled spec is combined with the column's own collation when the key is built.
    ORV_ASSIGN(binder::PeeledHost p, binder::peel_collate_host(term.expr, env.host_collations));
    const Expr& e = *p.inner;
    std::string name;
    if (auto* c = e.get<Expr::Column>()) {
      bool is_alias = false;
      if (s.items)
        for (const SelectItem& it : *s.items) is_alias = is_alias || (it.alias && *it.alias == c->name);
      // An output alias wins over a table column of the same name: `SELECT -a AS a FROM t ORDER BY
      // a` must sort by -a, so the resolver has to handle it.
      if (is_alias) { all_plain = false; break; }
      name = c->name;
      if (joined) { all_plain = false; break; }
    } else if (joined) {
      all_plain = false;
      break;
    } else if (auto* q = e.get<Expr::QualifiedColumn>(); q && ascii_iequals(q->table, table.name)) {
      name = q->column;
    } else {
      all_plain = false;
      break;
    }
    // A real column is looked up before a rowid alias, so a column that happens to carry such a
    // name keeps its meaning.
    auto idx = table.column_index(name);
    if (!idx) idx = table.rowid_alias(name);
    if (!idx) return EngineError::bind("unknown column `" + name + "` in ORDER BY");
    CollationRef coll = order_by::collation_ref(p.spec, table.columns[*idx].collation);
    plain.push_back(OrderKey{*idx, term.descending, term.nulls_first, std::move(coll)});
  }
  if (all_plain && s.carried_count == 0) {
    plan.order_by = std::move(plain);
    plan.order_over = OrderOver::Source;
    plan.order_junk = 0;
  } else {
    Scope scope = binder.scope;
    // With DISTINCT the resolver gets no projection to extend, because an extra sort column would
    // change which rows count as duplicates.
    ORV_ASSIGN(order_by::Resolved r, order_by::resolve(s, scope, s.distinct ? nullptr : &plan.projection, binder,
                                                        env.host_collations));
    plan.order_by = std::move(r.keys);
    plan.order_over = OrderOver::Output;
    // The sum is taken in 32 bits and clamped before narrowing: 65530 carried items plus 10
    // sort-only ones give 65535, where a bare cast would give 4.
    plan.order_junk = static_cast<uint16_t>(std::min<uint32_t>(65535u, uint32_t(s.carried_count) + r.sort_only));
  }

  // The access path may already deliver the rows in primary-key order.
  if (!joined && plan.order_over == OrderOver::Source && !plan.order_by.empty() &&
      (from.access.is<AccessPath::PkPoint>() || from.access.is<AccessPath::PkRange>() ||
       from.access.is<AccessPath::Scan>() || from.access.is<AccessPath::FtsScan>())) {
    // Key columns fixed to one value by both bounds are constant over the range, so the useful
    // order starts after them. With key (a, b, c) and bounds (5, 1) and (5, 9), prefix is 1 and
    // `ORDER BY b, c` needs no sort.
    size_t prefix = 0;
    if (auto* r = from.access.get<AccessPath::PkRange>(); r && r->lower && r->upper)
      while (prefix < r->lower->key.size() && prefix < r->upper->key.size() &&
             r->lower->key[prefix] == r->upper->key[prefix])
        ++prefix;
    // The first comparison protects the subtraction in the second, which is unsigned and would
    // wrap if prefix exceeded the key's length.
    bool served = table.primary_key.size() >= prefix && plan.order_by.size() <= table.primary_key.size() - prefix;
    for (size_t i = 0; served && i < plan.order_by.size(); ++i) {
      const OrderKey& k = plan.order_by[i];
      // The key is stored under its column's collation: only that order
      // comes for free.
      const uint16_t pk = table.primary_key[prefix + i];
      // Every order term must match the stored key column at its place, ascending and with nulls
      // first. One mismatch keeps the sort for the whole list.
      served = !k.descending && k.nulls_first && pk < table.columns.size() &&
               k.collation == CollationRef::of(table.columns[pk].collation) && k.column == pk;
    }
    // An empty order_by means the rows already arrive in order. The steps below test for it and
    // then leave the path alone.
    if (served) plan.order_by.clear();
  }
  // Or an index in the order's key order, which a LIMIT lets stop early. A
  // key range open at one end may keep most of the table, all of which a
  // sort would read: the index is read from its start instead, the range
  // checked on each row, as far as the LIMIT needs. A range over that index
  // is read in its order with or without one, so that equal keys come in
  // one order whatever the LIMIT.
  if (!joined && s.limit && plan.order_over == OrderOver::Source && !plan.order_by.empty() && from.unkeyed_filter) {
    // The empty path asks for an index by order alone, ignoring the key range chosen earlier. The
    // hook is consulted only when the table definition offers none.
    std::optional<AccessPath> ordered = access::ordered_index_path(table, AccessPath{}, plan.order_by);
    if (!ordered && hooks.index_in_order) ordered = hooks.index_in_order(from.table_id, plan.order_by);
    if (ordered) {
      from.access = std::move(*ordered);
      // Path and filter must change together, because the current filter may lack what the key
      // range absorbed. For `WHERE id > 10 ORDER BY x LIMIT 5`, an index read on x also meets rows
      // with id 3, and only the whole filter rejects them.
      from.filter = std::move(from.unkeyed_filter);
      plan.order_by.clear();
    }
  }
  if (!joined && !s.distinct && plan.order_over == OrderOver::Source && !plan.order_by.empty() &&
      (s.limit || from.access.is<AccessPath::IndexRange>())) {
    // Here the current path is passed in and the filter stays as it is, so the path returned has
    // to deliver the same rows, only in another order.
    if (auto ordered = access::ordered_index_path(table, from.access, plan.order_by)) {
      from.access = std::move(*ordered);
      plan.order_by.clear();
    }
  }
  // Or the table tree from its last key.
  if (!joined && !s.distinct && plan.order_over == OrderOver::Source && !plan.order_by.empty() &&
      (s.limit || from.access.is<AccessPath::PkRange>())) {
    // `ORDER BY id DESC LIMIT 3` on primary key id arrives here: the key-order test above turns
    // down descending terms.
    if (auto ordered = access::ordered_table_path(table, from.access, plan.order_by)) {
      from.access = std::move(*ordered);
      plan.order_by.clear();
    }
  }

  fill_from_side(plan, from, s);
  return wrap_select(std::move(plan), std::move(binder), std::move(types), std::move(subplans));
}

Result<PlannedSelect> finish_select(const Select& s, FromSide&& from, Binder&& binder, uint8_t dialect,
                                    const SqlEnv& env, const PlannerHooks& hooks, std::vector<Subplan> subplans);

}  // namespace

// Moves the access path, filters and join steps out of `from`, so any change to them has to be
// made before this call. Projection and order keys are left for the caller to set.
void fill_from_side(SelectPlan& plan, FromSide& from, const Select& s) {
  plan.table_id = from.table_id;
  plan.access = std::move(from.access);
  plan.filter = std::move(from.filter);
  plan.post_filter = std::move(from.post_filter);
  plan.joins = std::move(from.joins);
  plan.joined_filter = std::move(from.joined_filter);
  plan.limit = s.limit;
  plan.offset = s.offset;
  plan.distinct = s.distinct;
}

// Consumes the binder: finish() yields the state gathered while binding, so every expression must
// be bound before this call.
PlannedSelect wrap_select(SelectPlan&& plan, Binder&& binder, std::vector<ColumnType> types,
                          std::vector<Subplan> subplans) {
  PlannedSelect out;
  out.binder_state = std::move(binder).finish();
  out.output_types = std::move(types);
  out.stmt.node = std::move(plan);
  out.subplans = std::move(subplans);
  return out;
}

// Turns `a RIGHT JOIN b ON p LEFT JOIN c ON q` into `b LEFT JOIN a ON p LEFT JOIN c ON q`, which
// keeps every row of b just the same. The join kinds are not tested here; check_right_joins has to
// run first.
Result<Select> rewrite_right_join(const Select& s, const Schema& schema, const WorkingTable* working) {
  if (!s.from_table || s.joins.empty()) return EngineError::internal("join on a FROM-less SELECT");
  Select out = s;
  // Refers into s rather than the copy, so it stays valid when the copy's joins are cleared below.
  const FromItem& right = s.joins[0];
  if (!s.items) {
    // Keep the written column order although the tables change places.
    std::vector<SelectItem> items;
    auto add = [&](const std::string& table_name, const std::string& entry) -> Status {
      ORV_ASSIGN(const TableDef* t, star_table(schema, working, table_name));
      for (const ColumnDef& c : t->user_columns())
        items.push_back(SelectItem{Expr::make(Expr::QualifiedColumn{entry, c.name}), std::nullopt, {}});
      return {};
    };
    ORV_TRY(add(*s.from_table, s.from_alias ? *s.from_alias : *s.from_table));
    for (const FromItem& j : s.joins) ORV_TRY(add(j.name, j.alias ? *j.alias : j.name));
    out.items = std::move(items);
  }
  out.from_table = right.name;
  out.from_alias = right.alias;
  FromItem former;
  former.name = *s.from_table;
  former.alias = s.from_alias;
  former.kind = sql::JoinKind::Left;
  former.on = right.on;
  out.joins.clear();
  out.joins.push_back(std::move(former));
  for (size_t i = 1; i < s.joins.size(); ++i) out.joins.push_back(s.joins[i]);
  return out;
}

// For kind 'k' and 12 the result is the mark byte, then `k12`. The mark 0xFF does not occur in
// well-formed UTF-8, so such a name cannot equal an identifier written in it.
std::string hidden_name(char kind, size_t n) {
  std::string s(1, kHiddenMark);
  s.push_back(kind);
  s += std::to_string(n);
  return s;
}

// Inverse of hidden_name. The minimum length of 3 demands at least one digit, `n` may be null, and
// it is written only when the whole name matches.
bool is_hidden_name(std::string_view name, char kind, size_t* n) {
  if (name.size() < 3 || name[0] != kHiddenMark || name[1] != kind) return false;
  size_t v = 0;
  for (char c : name.substr(2)) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + size_t(c - '0');
  }
  if (n) *n = v;
  return true;
}

// Returns nothing when the caller has to supply the name itself: `a + b AS c` gives c, `a + b`
// gives its own text, and `t.a` gives nothing.
std::optional<std::string> written_name(const SelectItem& item) {
  if (item.alias) return item.alias;
  // A column behind a unary plus is named as written, as any expression.
  const bool column = (item.expr.get<Expr::Column>() || item.expr.get<Expr::QualifiedColumn>()) && !item.expr.plus_column();
  if (item.text.empty() || column) return std::nullopt;
  return item.text;
}

// Makes hidden names printable: the mark followed by `k3` is shown as `__k3`. Other characters
// pass unchanged.
std::string display_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == kHiddenMark) out += "__";
    else out.push_back(c);
  }
  return out;
}

// Recursion finds the aggregate in `1 + count(*)`. It stops at window calls and subqueries, since
// what they contain does not group the enclosing SELECT: `(SELECT count(*) FROM t)` yields false.
bool contains_aggregate(const Expr& e) {
  if (e.is<Expr::Aggregate>()) return true;
  if (e.is<Expr::Window>() || e.is<Expr::Subquery>() || e.is<Expr::Exists>()) return false;
  bool found = false;
  for_each_operand(e, [&](const Expr& c) { found = found || contains_aggregate(c); });
  return found;
}

// Stops at subqueries as contains_aggregate does, and at aggregates too, so a window call inside
// an aggregate's argument is not reported.
bool contains_window_call(const Expr& e) {
  if (e.is<Expr::Window>()) return true;
  if (e.is<Expr::Aggregate>() || e.is<Expr::Subquery>() || e.is<Expr::Exists>()) return false;
  bool found = false;
  for_each_operand(e, [&](const Expr& c) { found = found || contains_window_call(c); });
  return found;
}

// Lifted slots follow the ordinary parameters: with param_count 3 and two lifted slots the binder
// has five parameters, and the lifted ones are 3 and 4. Their types must be in place before
// anything is bound.
Binder select_binder(Scope scope, uint16_t param_count, uint8_t dialect, const SqlEnv& env,
                     const OuterRefs* outer_refs, const LiftedSlots& slots) {
  const size_t n = slots.types.size();
  Binder binder(std::move(scope), static_cast<uint16_t>(param_count + n));
  binder.set_env(env);
  binder.dialect = dialect;
  // Each correlation slot, this body's and those of the bodies it sits in,
  // reads like the outer column it carries.
  if (outer_refs) binder.param_columns.assign(binder.param_types.size(), nullptr);
  // Goes from the nearest enclosing query outwards. Column i of a level lives in slot base + i, so
  // each level fills its own stretch of the parameter list.
  for (const OuterRefs* refs = outer_refs; refs; refs = refs->enclosing) {
    for (size_t i = 0; i < refs->columns.size(); ++i) {
      const size_t slot = size_t(refs->base) + i;
      // Ends this level only; the walk still goes on to the enclosing ones.
      if (slot >= binder.param_types.size()) break;
      if (i < refs->collations.size()) binder.param_collations[slot] = refs->collations[i];
      binder.param_columns[slot] = refs->outer ? refs->outer->column_at(refs->columns[i]) : nullptr;
      const ColumnType t = i < refs->types.size() ? refs->types[i] : ColumnType::None;
      // A type of None carries no information, so the slot keeps what the binder already had.
      if (t != ColumnType::None) binder.param_types[slot] = t;
    }
  }
  for (size_t k = 0; k < n; ++k) binder.param_types[param_count + k] = slots.types[k];
  sql::binder::declare_answer_columns(binder, param_count, slots.types, slots.affinities);
  // A lifted IN list compares under its column's collation unless the tested
  // operand brings one of its own. Without lifted slots the list stays
  // empty: a slot past its end has no collation.
  if (n > 0) {
    // Ordinary parameters are padded with Unknown so that the list can be indexed by slot number.
    // With param_count 2 and one lifted slot it reads Unknown, Unknown, then that slot's
    // collation.
    binder.in_list_collations.assign(param_count, Collation::Unknown);
    for (size_t k = 0; k < n; ++k)
      binder.in_list_collations.push_back(k < slots.collations.size() ? slots.collations[k] : Collation::Unknown);
  }
  return binder;
}

bool LiftedSlots::any_correlated() const {
  for (uint8_t f : correlated)
    if (f) return true;
  return false;
}

// The overload below takes its Select apart, so a caller who keeps theirs pays for one copy here.
Result<PlannedSelect> plan_select(const Select& input, const Schema& schema, uint16_t param_count,
                                  const PolicySet& policies, uint8_t dialect, const SqlEnv& env,
                                  const PlannerHooks& hooks, std::vector<Value>& constants,
                                  const WorkingTable* working, const OuterRefs* outer_refs,
                                  SubplanBudget* budget) {
  Select copy = input;
  return plan_select(std::move(copy), schema, param_count, policies, dialect, env, hooks, constants, working,
                     outer_refs, budget);
}

Result<PlannedSelect> plan_select(Select&& input, const Schema& schema, uint16_t param_count,
                                  const PolicySet& policies, uint8_t dialect, const SqlEnv& env,
                                  const PlannerHooks& hooks, std::vector<Value>& constants,
                                  const WorkingTable* working, const OuterRefs* outer_refs,
                                  SubplanBudget* budget) {
  // 1. Derived bodies reaching here were not flattened by the statement.
  if (input.from_subquery)
    return EngineError::bind(
        "a derived table `FROM (SELECT …)` with a non-flattenable body is only supported in a statement's "
        "outermost FROM — not in a compound arm, a subquery body, an INSERT … SELECT source, or a recursive CTE "
        "component");
  for (const FromItem& j : input.joins)
    if (j.subquery) return EngineError::bind("a derived table in JOIN position is not supported in this context");

  Select s = std::move(input);
  // 2. `t.*` items.
  if (s.items) {
    bool any = false;
    for (const SelectItem& it : *s.items) any = any || it.expr.is<Expr::QualifiedStar>();
    if (any) {
      ORV_ASSIGN(auto items, expand_qualified_stars(s, schema, working));
      s.items = std::move(items);
    }
  }
  // 3. RIGHT JOIN rules.
  ORV_TRY(check_right_joins(s));
  // After this step no RIGHT join is left, so the planning below does not have to deal with one.
  if (!s.joins.empty() && s.joins[0].kind == sql::JoinKind::Right) {
    ORV_ASSIGN(s, rewrite_right_join(s, schema, working));
  }
  // 5. Subqueries become subplans filling the slots from `param_count` on.
  std::vector<Subplan> subplans;
  LiftedSlots slots;
  if (select_contains_subquery(s)) {
    SubplanBudget own;
    // Built after the swap above, so that the scope lists the tables in the order the rewritten
    // SELECT has.
    ORV_ASSIGN(Scope outer, from_scope(schema, s));
    subquery::LiftContext lift;
    lift.scope = std::move(outer);
    lift.catalog = &schema;
    lift.policies = &policies;
    lift.dialect = dialect;
    lift.env = &env;
    lift.hooks = &hooks;
    lift.constants = &constants;
    // Must be the same base that select_binder uses for slot types; otherwise an answer would be
    // read under another slot's type.
    lift.base = param_count;
    // A nested body draws on the budget it was given, so nesting does not start a fresh one. The
    // local budget serves calls that bring none.
    lift.budget = budget ? budget : &own;
    lift.enclosing = outer_refs;
    // The lift fills the slot lists and subplans as it rewrites s, so they can be read only after
    // it returns.
    ORV_ASSIGN(s, subquery::lift_select(lift, s));
    slots.types = std::move(lift.slot_types);
    slots.collations = std::move(lift.slot_collations);
    slots.affinities = std::move(lift.slot_affinities);
    // Computed while the subplans are still in `lift`; the next statement moves them out.
    slots.correlated = subquery::correlated_flags(lift.subplans);
    subplans = std::move(lift.subplans);
    // A grouped query passes even if it has window calls, because finish_select sends it to the
    // aggregate assembly.
    if (slots.any_correlated() && !select_is_grouped(s) && select_is_windowed(s))
      return EngineError::bind("a window function together with a correlated subquery is not supported yet");
  }

  // 6. First table.
  uint32_t table_id = kFromlessTableId;
  const TableDef* table = &fromless_table();
  if (s.from_table) {
    ORV_ASSIGN(ResolvedTable r, resolve_table(schema, working, *s.from_table));
    table_id = r.id;
    table = r.table;
  } else if (!s.items) {
    return EngineError::bind("SELECT * without a FROM clause — no tables specified");
  }
  if (!s.joins.empty()) {
    // The join order: the written one unless the search finds one strictly
    // cheaper; the subplans then read the reordered joined row.
    // The WHERE the pass bound is bound once: a correlated body binds its
    // own against the outer query as well.
    std::optional<join::BoundWhere> bound_where;
    qesh::reorder(s, schema, param_count, policies, dialect, env, hooks, subplans, slots, working,
                  outer_refs ? nullptr : &bound_where);
    ORV_ASSIGN(s, join::rewrite_select(std::move(s), schema, working));
    ORV_ASSIGN(join::JoinedFrom jf, join::plan_from(s, schema, param_count, policies, dialect, env, constants,
                                                    working, outer_refs, slots, std::move(bound_where)));
    FromSide from = std::move(jf.from);
    from.joins = std::move(jf.joins);
    from.joined_filter = std::move(jf.joined_filter);
    from.entries = std::move(jf.entries);
    return finish_select(s, std::move(from), std::move(jf.binder), dialect, env, hooks, std::move(subplans));
  }

  // FROM side. `*` over a table with an implicit rowid lists the user columns.
  if (!s.items && table->implicit_rowid) {
    std::vector<SelectItem> items;
    for (const ColumnDef& c : table->user_columns()) items.push_back(SelectItem{Expr::column(c.name), std::nullopt, {}});
    s.items = std::move(items);
  }
  Scope scope = s.from_alias ? Scope::for_table_as(*table, *s.from_alias) : Scope::for_table(*table);
  Binder binder = select_binder(std::move(scope), param_count, dialect, env, outer_refs, slots);

  std::optional<AccessPath> fts_access;
  std::optional<Expr> where_text;
  if (s.from_table) {
    // A match supplies both the access path and what remains of the WHERE, and that remainder is
    // then bound in place of the original.
    ORV_ASSIGN(auto match, fts::plan_match(s.where, *table, s.from_alias ? *s.from_alias : *s.from_table));
    if (match) {
      fts_access = std::move(match->access);
      where_text = std::move(match->rest);
    }
  }
  // Nothing past the bind reads the written WHERE: it is taken, not copied.
  if (!fts_access) where_text = std::move(s.where);
  // An optional that was moved from still reports a value, so without the reset a later test of
  // s.where would see a WHERE.
  s.where.reset();
  OptBound where;
  if (where_text) {
    Expr w = std::move(*where_text);
    // Aliases give way to their expressions before binding: with `a + b AS c`, the condition `c >
    // 3` is bound as `a + b > 3`.
    if (s.items) order_by::substitute_aliases(w, *s.items, binder.scope);
    ORV_ASSIGN(BoundExpr b, binder.bind_predicate(w));
    where = std::move(b);
  }
  // Conjuncts that read a correlated slot are set apart as flagged. Only the rest may choose an
  // access path, since a correlated answer depends on the row being read.
  PushableSplit split = split_pushable_conjuncts(std::move(where), param_count, slots.correlated);

  OptBound policy;
  if (s.from_table) {
    // Bound with the same binder as the WHERE, so parameters and slots mean the same in both and
    // the two can be joined into one filter.
    ORV_ASSIGN(policy, rls::using_filter(binder, policies, table_id, table->name, PolicyCommand::Select));
  }

  FromSide from;
  from.table_id = table_id;
  from.table = table;
  // Policy conjuncts and key atoms may both choose the path; what is left of
  // the policy still decides a row before any remaining WHERE conjunct runs.
  OptBound filter;
  // No key path is searched for here: a full-text match has already fixed the path, and the other
  // two cases are not ordinary stored tables. The policy still goes ahead of the WHERE.
  if (fts_access || table_id == kFromlessTableId || table_id == kWorkingTableId) {
    if (fts_access) from.access = std::move(*fts_access);
    filter = guard_by_policy(std::move(policy), std::move(split.rest));
  } else {
    // The filter as a whole, kept in case the key range below gives way to
    // an ordered index read (of which a table without an index has none):
    // a copy of the filter for every such statement otherwise.
    OptBound whole;
    if (s.limit && !s.order_by.empty() && !s.distinct && !table->indexes.empty())
      whole = guard_by_policy(policy, split.rest);
    // Moves both the policy and the remaining conjuncts, so the copy for `whole` has to be made
    // before this.
    ORV_ASSIGN(access::PathAndResidual chosen,
               access::choose_guarded_path(std::move(policy), std::move(split.rest), *table, constants, true));
    from.access = std::move(chosen.access);
    filter = std::move(chosen.residual);
    const auto* range = from.access.get<AccessPath::PkRange>();
    // True when exactly one bound is set: `id > 10` qualifies, while `id BETWEEN 10 AND 20` has
    // both and keeps its key range.
    if (whole && range != nullptr && range->lower.has_value() != range->upper.has_value()) {
      ORV_ASSIGN(ExprProgram p, lower::compile_expr(*whole));
      from.unkeyed_filter = std::move(p);
    }
  }
  // The residual is empty when the key absorbed every conjunct; the rows then need no filter.
  if (filter) {
    ORV_ASSIGN(ExprProgram p, lower::compile_expr(*filter));
    from.filter = std::move(p);
  }
  // Compiled as a program of its own, because these conjuncts cannot be decided until the
  // correlated answers for the row are known.
  if (split.flagged) {
    ORV_ASSIGN(ExprProgram p, lower::compile_expr(*split.flagged));
    from.post_filter = std::move(p);
  }
  return finish_select(s, std::move(from), std::move(binder), dialect, env, hooks, std::move(subplans));
}

namespace {

// The aggregate, windowed or plain assembly over a planned FROM side.
Result<PlannedSelect> finish_select(const Select& s, FromSide&& from, Binder&& binder, uint8_t dialect,
                                    const SqlEnv& env, const PlannerHooks& hooks, std::vector<Subplan> subplans) {
  ORV_TRY(order_by::check_distinct(s, from.table->name, binder.scope));
  if (select_is_grouped(s)) return plan_aggregate_select(s, std::move(from), std::move(binder), dialect, hooks,
                                                         std::move(subplans));
  // Grouped queries have left by now, so any HAVING seen here has neither GROUP BY nor an
  // aggregate, as in `SELECT a FROM t HAVING a > 1`.
  if (s.having)
    return EngineError::bind(
        "HAVING without GROUP BY or an aggregate has no group to test — move the condition into WHERE, or add "
        "GROUP BY");
  if (select_is_windowed(s)) return plan_windowed_select(s, std::move(from), std::move(binder), std::move(subplans));
  return plan_plain(s, std::move(from), std::move(binder), env, hooks, std::move(subplans));
}

}  // namespace

}  // namespace orvane::planner
