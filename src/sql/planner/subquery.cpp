// Subquery lifting, outer-reference rebinding and the planning of one
// lifted body.
#include "sql/planner/subquery.h"

#include <string>
#include <utility>

#include "sql/format_text.h"
#include "sql/planner/compound.h"
#include "sql/planner/derived.h"
#include "sql/planner/expr_walk.h"
#include "sql/planner/util.h"
#include "types/expr/codec.h"
#include "types/stack_depth.h"

namespace orvane::planner::subquery {

using namespace orvane::sql;

namespace {

// Bounds the lifts of one query level: lift_one compares it with c.subplans, so the sixteenth lift
// of a level passes and the seventeenth is refused. The shared budget is a second, separate limit
// that also counts nested bodies.
constexpr size_t kMaxLevelSubplans = 16;
constexpr int kMaxDerivedNameDepth = 16;

// ---------------------------------------------------------------------------
// The names one SELECT core's FROM list brings into scope: catalog tables by
// their scope, derived tables by their alias and output names.

struct DerivedNames {
  // Absent for a FROM subquery written without an alias. find_qualified skips such an entry, so no
  // qualified name can reach its columns.
  std::optional<std::string> alias;
  std::vector<std::string> columns;
};

// The names one SELECT can see. Catalog tables go through a Scope, while FROM subqueries have no
// TableDef at this stage and are kept as plain lists of output names, enough to decide whether a
// name belongs here but not to give it a type.
struct Level {
  Scope scope;
  std::vector<DerivedNames> derived;
};

// Mutually recursive with from_names: a `*` body takes its names from its FROM entries, and such
// an entry may itself be a subquery with a `*` body. Each step down into a FROM subquery adds 1 to
// the depth.
void output_names(const Schema& catalog, const Query& q, int depth, std::vector<std::string>& out);

// The user columns of a FROM entry, for a `*` body.
void from_names(const Schema& catalog, const Select& s, int depth, std::vector<std::string>& out) {
  auto table_cols = [&](const std::string& name) {
    auto id = catalog.table_id(name);
    // An unknown table contributes no names here and raises no error. This helper has no way to
    // report one; level_of does so for the tables of the level it builds.
    if (!id || *id >= catalog.tables.size()) return;
    for (const ColumnDef& c : catalog.tables[*id].user_columns()) out.push_back(c.name);
  };
  if (s.from_table) table_cols(*s.from_table);
  if (s.from_subquery) output_names(catalog, *s.from_subquery, depth + 1, out);
  for (const FromItem& j : s.joins) {
    if (j.subquery) output_names(catalog, *j.subquery, depth + 1, out);
    else table_cols(j.name);
  }
}

void output_names(const Schema& catalog, const Query& q, int depth, std::vector<std::string>& out) {
  // level_of starts at depth 1, so sixteen nested `*` bodies are looked through and a seventeenth
  // adds no names. This bounds the recursion, and passing the limit is not an error.
  if (depth > kMaxDerivedNameDepth) return;
  const Select* s = q.is_select() ? &q.select() : nullptr;
  // The columns of a compound query are named by its first arm, as in SQL generally, so the other
  // arms are not looked at.
  if (!s && !q.compound().arms.empty()) s = &q.compound().arms[0];
  if (!s) return;
  if (!s->items) {
    from_names(catalog, *s, depth, out);
    return;
  }
  // An expression that has no alias and is not a plain column adds nothing: `SELECT a, b + 1, c AS
  // d` yields a and d. The list can therefore be shorter than the select list, and its positions
  // must not be used as column numbers.
  for (const SelectItem& it : *s->items) {
    if (it.alias) out.push_back(*it.alias);
    else if (const auto* c = it.expr.get<Expr::Column>()) out.push_back(c->name);
    else if (const auto* qc = it.expr.get<Expr::QualifiedColumn>()) out.push_back(qc->column);
  }
}

// Builds the level from the FROM list alone, before anything is bound. An unknown catalog table
// fails here, as does whatever Scope::make rejects.
Result<Level> level_of(const Schema& catalog, const Select& s) {
  Level level;
  std::vector<std::pair<std::string, const TableDef*>> entries;
  auto add = [&](const std::string& name, const std::optional<std::string>& alias) -> Status {
    auto id = catalog.table_id(name);
    if (!id || *id >= catalog.tables.size()) return EngineError::bind("unknown table `" + name + "`");
    // An alias replaces the table's name instead of adding to it: `FROM t AS x` is known as x
    // only. The entry points into catalog.tables, so the catalog must not change while entries are
    // in use.
    entries.emplace_back(alias ? *alias : name, &catalog.tables[*id]);
    return ok_status();
  };
  if (s.from_table) ORV_TRY(add(*s.from_table, s.from_alias));
  if (s.from_subquery) {
    DerivedNames d{s.from_alias, {}};
    output_names(catalog, *s.from_subquery, 1, d.columns);
    level.derived.push_back(std::move(d));
  }
  for (const FromItem& j : s.joins) {
    if (j.subquery) {
      // A joined subquery without an alias falls back to its item name, so unlike the leading FROM
      // subquery it can be addressed with a qualifier.
      DerivedNames d{j.alias ? j.alias : std::optional<std::string>(j.name), {}};
      output_names(catalog, *j.subquery, 1, d.columns);
      level.derived.push_back(std::move(d));
    } else {
      ORV_TRY(add(j.name, j.alias));
    }
  }
  ORV_ASSIGN(level.scope, Scope::make(std::move(entries)));
  return level;
}

// Ambiguous arises for bare names only; a qualified name is judged by its table and gives Here or
// No.
enum class Found { Here, Ambiguous, No };

Found find_bare(const Level& level, std::string_view name) {
  size_t n = 0;
  switch (level.scope.count_matches(name)) {
    case 0: n = 1; break;
    case 1: n = 2; break;
    default: break;
  }
  for (const DerivedNames& d : level.derived)
    for (const std::string& c : d.columns)
      if (names_match(c, name)) {
        ++n;
        break;
      }
  return n == 0 ? Found::No : n == 1 ? Found::Here : Found::Ambiguous;
}

// A table name belongs to the nearest level that names it, as a derived
// table's does: `q.c` for a `q` of the body that lacks c is the body's error
// to report, never a silent read of an enclosing `q`.
bool find_qualified(const Level& level, std::string_view table) {
  for (const std::string& alias : level.scope.aliases())
    if (names_match(alias, table)) return true;
  for (const DerivedNames& d : level.derived)
    if (d.alias && names_match(*d.alias, table)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Outer-reference rebinding

struct RebindContext {
  // State of one rebinding pass over a subquery body. `inner` holds the names of the body's own
  // FROM list, `nested` those of the SELECTs currently being walked inside it, and `refs` collects
  // the enclosing query's columns that were found, in slot order from refs.base.
  Level inner;
  std::vector<Level> nested;  // innermost last
  OuterRefs refs;
  const Schema* catalog = nullptr;
};

Status rebind_expr(RebindContext& rc, Expr& e);
Status rebind_query(RebindContext& rc, Query& q);

// Innermost level first: a name the nearest SELECT knows is its own; a name
// it knows twice is an error there, never a reference to an enclosing query.
Result<bool> resolves_inside(const RebindContext& rc, const Expr& e) {
  auto visit = [&](const Level& level) -> Result<Found> {
    if (const auto* c = e.get<Expr::Column>()) {
      Found f = find_bare(level, c->name);
      if (f == Found::Ambiguous)
        return EngineError::bind("column `" + c->name + "` is ambiguous: qualify it with a table name");
      return f;
    }
    const auto& q = e.as<Expr::QualifiedColumn>();
    return find_qualified(level, q.table) ? Found::Here : Found::No;
  };
  // Nested levels are tried from the innermost outwards, and `inner` comes last because it
  // encloses them all. An ambiguity error at a nearer level ends the search before a farther one
  // is asked.
  for (size_t i = rc.nested.size(); i-- > 0;) {
    ORV_ASSIGN(Found f, visit(rc.nested[i]));
    if (f == Found::Here) return true;
  }
  ORV_ASSIGN(Found f, visit(rc.inner));
  return f == Found::Here;
}

// Turns a reference to the enclosing row into a parameter slot and leaves other names alone. A
// name inside a nested subquery that belongs to this body also stays a name: it is correlated with
// the body, not with the body's enclosing query, and is dealt with when the nested subquery is
// lifted in turn.
Status rebind_column(RebindContext& rc, Expr& e) {
  ORV_ASSIGN(bool inside, resolves_inside(rc, e));
  if (inside) return ok_status();
  Result<ResolvedColumn> outer = [&]() {
    if (const auto* c = e.get<Expr::Column>()) return rc.refs.outer->resolve(c->name);
    const auto& q = e.as<Expr::QualifiedColumn>();
    return rc.refs.outer->resolve_qualified(q.table, q.column);
  }();
  // Unknown everywhere: the body's binder reports it in its own words.
  if (!outer.ok()) return ok_status();
  if (rc.refs.columns.size() >= kMaxCorrelationArgs)
    return EngineError::bind("a subquery reads too many columns of its enclosing query");
  BoundExpr slot = scope::outer_ref_slot(rc.refs, outer->index, outer->type);
  // Read before `e` is overwritten. The new parameter node must carry the unary plus mark on,
  // because a column behind a unary plus has no affinity and operand_affinity looks for that mark.
  const bool plus = e.plus_column();
  e = Expr::param(slot.as<bound::Param>().index);
  e.as<Expr::Param>().plus = plus;
  return ok_status();
}

Status rebind_children(RebindContext& rc, Expr& e) {
  // for_each_child cannot be stopped early, so the first error is kept and the remaining children
  // are passed over.
  Status st = ok_status();
  for_each_child(e, [&](Expr& c) {
    if (st.ok()) st = rebind_expr(rc, c);
  });
  return st;
}

Status rebind_node(RebindContext& rc, Expr& e) {
  switch (e.tag()) {
    case Expr::kColumn:
    case Expr::kQualifiedColumn: return rebind_column(rc, e);
    // Nested subqueries are walked as well. A column two levels out must become a slot of this
    // body now, since planning the nested subquery later only offers it this body's scope.
    case Expr::kSubquery: return rebind_query(rc, *e.as<Expr::Subquery>().query);
    case Expr::kExists: return rebind_query(rc, *e.as<Expr::Exists>().query);
    case Expr::kInSubquery: {
      auto& in = e.as<Expr::InSubquery>();
      // The operand belongs to the current level and is rebound before the query's own level is
      // pushed.
      ORV_TRY(rebind_expr(rc, *in.operand));
      return rebind_query(rc, *in.query);
    }
    case Expr::kCall: {
      const auto& call = e.as<Expr::Call>();
      // Checked while the arguments are still as written; rebinding the children may replace a
      // column with a parameter.
      ORV_TRY(funcs::check_json_args(call.name, call.args));
      return rebind_children(rc, e);
    }
    // These nodes are not entered, so names inside them stay names.
    case Expr::kWindow:
    case Expr::kRaise: return ok_status();
    default: return rebind_children(rc, e);
  }
}

// Left-deep operator chains are followed in a loop, so a chain as long as
// the text costs no stack; operands are rewritten left to right.
Status rebind_expr(RebindContext& rc, Expr& e) {
  ORV_TRY(enter_expression_level());
  // For `a AND b AND c` the loop collects c, then b, and stops at a. The node a is rebound first,
  // then the list is read backwards: b, then c. The pointers stay valid because each node is
  // rewritten in place and its parent operator is not moved.
  std::vector<Expr*> rights;
  Expr* cur = &e;
  while (auto* b = cur->get<Expr::Binary>()) {
    rights.push_back(b->right.get());
    cur = b->left.get();
  }
  ORV_TRY(rebind_node(rc, *cur));
  for (size_t i = rights.size(); i-- > 0;) ORV_TRY(rebind_expr(rc, *rights[i]));
  return ok_status();
}

// Slots are numbered in the order references are met here: ON conditions, select list, WHERE,
// GROUP BY, HAVING, ORDER BY. A subquery in FROM is not visited, so names inside it are not
// rebound.
Status rebind_select(RebindContext& rc, Select& s) {
  for (FromItem& j : s.joins) ORV_TRY(rebind_expr(rc, j.on));
  if (s.items)
    for (SelectItem& it : *s.items) ORV_TRY(rebind_expr(rc, it.expr));
  if (s.where) ORV_TRY(rebind_expr(rc, *s.where));
  for (Expr& g : s.group_by) ORV_TRY(rebind_expr(rc, g));
  if (s.having) ORV_TRY(rebind_expr(rc, *s.having));
  for (OrderItem& o : s.order_by) ORV_TRY(rebind_expr(rc, o.expr));
  return ok_status();
}

Status rebind_nested_select(RebindContext& rc, Select& s) {
  ORV_ASSIGN(Level level, level_of(*rc.catalog, s));
  rc.nested.push_back(std::move(level));
  // The status is held back instead of returned at once so that the level is popped on failure
  // too; `nested` must be as it was when the caller continues or returns.
  Status st = rebind_select(rc, s);
  rc.nested.pop_back();
  return st;
}

// Each arm of a compound sees its own FROM list only, so each gets a level of its own.
Status rebind_query(RebindContext& rc, Query& q) {
  if (q.is_select()) return rebind_nested_select(rc, q.select());
  for (Select& arm : q.compound().arms) ORV_TRY(rebind_nested_select(rc, arm));
  return ok_status();
}

// ---------------------------------------------------------------------------
// Planning one body

// A scalar body needs at most two rows to be told apart from a bad one, an
// EXISTS body one; a parameter LIMIT is the author's.
void clamp_limit(std::optional<IntOrParam>& limit, uint64_t cap) {
  if (!limit) {
    limit = IntOrParam{};
    limit->value = cap;
    return;
  }
  // The comparison is unsigned, so a negative limit, which SQLite reads as no limit, counts as
  // huge and is cut down: with a cap of 2, LIMIT -1 becomes 2, LIMIT 5 becomes 2, and LIMIT 1 or 0
  // stays.
  if (!limit->is_param && static_cast<uint64_t>(limit->value) > cap) limit->value = cap;
}

// Registers a planned body and hands out the parameter slot its answer will arrive in. subplans,
// slot_affinities, slot_types and slot_collations are parallel, so entry k of each describes slot
// c.base + k: with base 3 and two lifts done, the next slot is 5.
Result<uint16_t> append_subplan(LiftContext& c, Subplan sp, ColumnType type, Collation coll) {
  const uint16_t slot = static_cast<uint16_t>(c.base + c.subplans.size());
  // The affinity is taken from sp.body, so this has to come before sp is moved into the list.
  // EXISTS yields a truth value and no column's answer, hence no affinity.
  c.slot_affinities.push_back(sp.kind == SubplanKind::Exists ? std::nullopt
                                                             : derived::answer_affinity(sp.body, *c.catalog));
  c.subplans.push_back(std::move(sp));
  c.slot_types.push_back(type);
  c.slot_collations.push_back(coll);
  return slot;
}

// Compares how the body used each outer column with the type that column really has. Correlation
// argument j sits in parameter slot base + j, the same numbering rebinding used. A slot beyond the
// recorded types, or one of type None, placed no demand on the column and passes.
Status check_correlation_types(const RebindContext& rc, uint16_t base, const std::vector<ColumnType>& inner) {
  for (size_t j = 0; j < rc.refs.types.size(); ++j) {
    const size_t slot = size_t(base) + j;
    if (slot >= inner.size()) continue;
    const ColumnType in = inner[slot];
    const ColumnType out = rc.refs.types[j];
    if (in != ColumnType::None && in != out)
      return EngineError::bind(format_text("correlated reference is {} in the outer query but used as {} inside the subquery",
                                           column_type_name(out), column_type_name(in)));
  }
  return ok_status();
}

// Plans a single SELECT as a subplan: clamp the limit, rebind outer columns to slots, plan, then
// check types and width. The subplan is appended only after all of these succeed, so a failed body
// takes no slot.
Result<uint16_t> plan_select_body(LiftContext& c, const Select& body, SubplanKind kind) {
  ORV_ASSIGN(Level level, level_of(*c.catalog, body));
  RebindContext rc;
  rc.inner = std::move(level);
  rc.refs.outer = &c.scope;
  rc.refs.base = c.base;
  rc.refs.enclosing = c.enclosing;
  rc.catalog = c.catalog;
  // Clamping and rebinding edit the tree in place, so they work on a copy; the caller's body keeps
  // its column names, which the collation lookup below still reads.
  Select copy = body;
  // Two rows are enough to notice that a scalar subquery returned more than one. An IN list keeps
  // its limit, since it needs the whole set.
  if (kind == SubplanKind::Scalar) clamp_limit(copy.limit, 2);
  if (kind == SubplanKind::Exists) clamp_limit(copy.limit, 1);
  ORV_TRY(rebind_select(rc, copy));
  // Inside the body the correlation arguments fill the slots from c.base, and whatever the body
  // lifts itself starts after them. With base 2 and outer columns a and b, these take slots 2 and
  // 3 and sub_base is 4.
  const uint16_t sub_base = static_cast<uint16_t>(c.base + rc.refs.columns.size());
  PlannedSelect ps;
  if (copy.from_subquery) {
    ORV_ASSIGN(ps, derived::plan_derived_select(copy, *c.catalog, sub_base, *c.policies, c.dialect, *c.env, *c.hooks,
                                                *c.constants, c.budget));
  } else {
    ORV_ASSIGN(ps, plan_select(copy, *c.catalog, sub_base, *c.policies, c.dialect, *c.env, *c.hooks, *c.constants,
                               nullptr, &rc.refs, c.budget));
  }
  if (!ps.binder_state.session_keys.empty())
    return EngineError::bind("current_setting() inside a subquery is not supported yet");
  const SelectPlan* plan = ps.stmt.get<SelectPlan>();
  // With a subquery in FROM, the outer select of the derived plan is the one that produces the
  // answer, so its projection is measured.
  if (const DerivedTable* d = ps.stmt.get<DerivedTable>()) plan = &d->outer;
  if (!plan) return EngineError::internal("subquery planned to a non-select");
  ORV_TRY(check_correlation_types(rc, c.base, ps.binder_state.param_types));
  ColumnType slot_type = ColumnType::Bool;
  if (kind != SubplanKind::Exists) {
    // Columns carried only for ordering sit in the projection but are no part of the answer: three
    // projected columns with two of junk give a width of 1. The std::min keeps the unsigned
    // subtraction from wrapping.
    const size_t width = plan->projection.size() - std::min<size_t>(plan->order_junk, plan->projection.size());
    if (width != 1)
      return EngineError::bind(kind == SubplanKind::InList ? "an IN subquery must select exactly one column"
                                                           : "a scalar subquery must select exactly one column");
    // Only a scalar answer has a single value whose type can be passed on; an IN list leaves the
    // slot typed None.
    slot_type = kind == SubplanKind::Scalar && !ps.output_types.empty() ? ps.output_types[0] : ColumnType::None;
  }
  Subplan sp;
  sp.kind = kind;
  sp.sub_base = sub_base;
  sp.slot_type = static_cast<uint8_t>(slot_type);
  sp.correlation_args = rc.refs.columns;
  if (Box<DerivedTable>* d = ps.stmt.held<DerivedTable>()) sp.body = std::move(*d);
  else sp.body = std::move(*ps.stmt.get<SelectPlan>());
  sp.nested = std::move(ps.subplans);
  ORV_ASSIGN(uint16_t slot, append_subplan(c, std::move(sp), slot_type, single_column_collation(*c.catalog, body, 0)));
  // An answer read from a column behind a unary plus brings no affinity.
  if (body.items && !body.items->empty() && (*body.items)[0].expr.plus_column()) c.slot_affinities.back().reset();
  return slot;
}

// A compound body: each arm is rebound over its own FROM list, and a column
// of the enclosing row read by two arms takes one correlation argument.
Result<uint16_t> plan_compound_body(LiftContext& c, const Compound& body, SubplanKind kind) {
  RebindContext rc;
  rc.refs.outer = &c.scope;
  rc.refs.base = c.base;
  rc.catalog = c.catalog;
  Compound copy = body;
  for (Select& arm : copy.arms) {
    // `inner` is replaced for each arm while rc.refs lives on across the loop. That is what lets
    // arms share correlation slots, and why sub_base can be worked out only after the last arm.
    ORV_ASSIGN(rc.inner, level_of(*c.catalog, arm));
    ORV_TRY(rebind_select(rc, arm));
  }
  const uint16_t sub_base = static_cast<uint16_t>(c.base + rc.refs.columns.size());
  ORV_ASSIGN(PlannedSelect ps, compound::plan_compound(copy, *c.catalog, sub_base, *c.policies, c.dialect, *c.env,
                                                       *c.hooks, *c.constants, c.budget));
  if (!ps.binder_state.session_keys.empty())
    return EngineError::bind("current_setting() inside a subquery is not supported yet");
  // Arms are expected to keep their lifted subqueries in their own plans. One left at the compound
  // level would be lost, as nothing below copies ps.subplans into the subplan.
  if (!ps.subplans.empty()) return EngineError::internal("compound arms did not own their lifts");
  CompoundPlan* plan = ps.stmt.get<CompoundPlan>();
  if (!plan) return EngineError::internal("compound body planned to a non-compound");
  ORV_TRY(check_correlation_types(rc, c.base, ps.binder_state.param_types));
  ColumnType slot_type = ColumnType::Bool;
  if (kind == SubplanKind::Exists) {
    // Here the cap goes on the plan's limit, which covers the combined result, and the limits of
    // the arms are not touched.
    clamp_limit(plan->limit, 1);
  } else {
    if (ps.output_types.size() != 1)
      return EngineError::bind(kind == SubplanKind::InList ? "an IN subquery must select exactly one column"
                                                           : "a scalar subquery must select exactly one column");
    if (kind == SubplanKind::Scalar) clamp_limit(plan->limit, 2);
    slot_type = kind == SubplanKind::Scalar ? ps.output_types[0] : ColumnType::None;
  }
  Subplan sp;
  sp.kind = kind;
  sp.sub_base = sub_base;
  sp.slot_type = static_cast<uint8_t>(slot_type);
  sp.correlation_args = rc.refs.columns;
  sp.body = std::move(*plan);
  const Collation coll =
      body.arms.empty() ? Collation::Unknown : single_column_collation(*c.catalog, body.arms.back(), 1);
  return append_subplan(c, std::move(sp), slot_type, coll);
}

Result<uint16_t> lift_one(LiftContext& c, const Query& q, SubplanKind kind) {
  if (c.subplans.size() >= kMaxLevelSubplans) return EngineError::bind("too many subqueries in one statement (max 16)");
  if (c.budget->created >= kMaxPlanSubplans)
    return EngineError::bind("too many subqueries in one statement (max 16, including nested)");
  // Counted before the body is planned, so that lifts nested inside it, which receive the same
  // budget, already see this one. A body that then fails does not give its count back.
  ++c.budget->created;
  if (!q.is_select()) return plan_compound_body(c, q.compound(), kind);
  return plan_select_body(c, q.select(), kind);
}

// ---------------------------------------------------------------------------
// Row values compared with subqueries: the comparison moves inside the
// subquery, where the row value's elements become correlated references.

bool row_shape(const Query& q) {
  // Tells whether a comparison may be moved into the select list or WHERE without changing the
  // rows it sees. DISTINCT would remove duplicate comparison results instead of duplicate rows, a
  // new WHERE term would act before grouping, and `SELECT *` has no written items to pair with the
  // row's elements.
  if (!q.is_select()) return false;
  const Select& s = q.select();
  return !s.distinct && s.group_by.empty() && !s.having && !s.from_subquery && s.items.has_value();
}

bool has_aggregate_or_window(const Expr& e) { return contains_aggregate(e) || contains_window_call(e); }

// Prepares the row's elements for evaluation inside the subquery by qualifying their columns with
// the outer table's name: `a` of an outer t becomes `t.a`, so that a column a of the inner table
// cannot capture it. Rebinding then finds t outside the body and makes it a slot.
Result<std::vector<Expr>> qualify_row_probe(const LiftContext& c, const ExprList& elements, const Select& sub) {
  std::vector<std::string> used;
  std::vector<Expr> out;
  for (const Expr& e : elements) {
    std::optional<Expr> q = qualify_outer_columns(e, c.scope, used);
    if (!q)
      return EngineError::bind(
          "a row value compared with a subquery must name outer columns the outer query binds unambiguously — an "
          "unqualified name that the outer query does not resolve would be resolved INSIDE the subquery instead, "
          "which silently changes what is compared");
    out.push_back(std::move(*q));
  }
  // The names the subquery's own FROM list answers to. If the outer query used one of them for the
  // probe, `t.a` would mean the inner t, so the pair is refused.
  std::vector<const std::string*> exposed;
  if (sub.from_table) exposed.push_back(sub.from_alias ? &*sub.from_alias : &*sub.from_table);
  for (const FromItem& j : sub.joins) exposed.push_back(j.alias ? &*j.alias : &j.name);
  for (const std::string& u : used)
    for (const std::string* name : exposed)
      if (ascii_iequals(u, *name))
        return EngineError::bind(
            "a row value cannot be compared with a subquery that reads a table addressed by the SAME name as the outer "
            "one — qualifying the probe is what keeps the outer columns from being resolved inside the subquery, and "
            "it cannot distinguish two identical names. Alias one of them.");
  return out;
}

// Requires sub.items to be present; both callers establish that through row_shape first.
Status check_arity(const ExprList& row, const Select& sub) {
  if (sub.items->size() != row.size())
    return EngineError::bind(format_text("row value has {} column(s) but the subquery selects {}", row.size(),
                                         sub.items->size()));
  return ok_status();
}

Expr subquery_of(Select s) {
  Query q;
  q.node = std::move(s);
  return Expr::make(Expr::Subquery{Box<Query>(std::move(q))});
}

// (a, b) = (SELECT x, y ...) becomes (SELECT (t.a, t.b) = (x, y) ...).
Result<std::optional<Expr>> rewrite_row_comparison(const LiftContext& c, const Expr::Binary& node) {
  if (node.op != BinaryOp::Eq && node.op != BinaryOp::Ne) return std::optional<Expr>();
  const bool row_left = node.left->is<Expr::Row>() && node.right->is<Expr::Subquery>();
  const bool row_right = node.right->is<Expr::Row>() && node.left->is<Expr::Subquery>();
  if (!row_left && !row_right) return std::optional<Expr>();
  const ExprList& row = (row_left ? node.left : node.right)->as<Expr::Row>().items;
  const Query& q = *(row_left ? node.right : node.left)->as<Expr::Subquery>().query;
  if (!row_shape(q)) return std::optional<Expr>();
  const Select& sub = q.select();
  // ORDER BY 2 names an output column by position. The rewritten select list has a single column,
  // so the number would no longer mean the same thing.
  for (const OrderItem& o : sub.order_by)
    if (const auto* lit = o.expr.get<Expr::Literal>(); lit && lit->value.is(ValueKind::Int)) return std::optional<Expr>();
  ORV_TRY(check_arity(row, sub));
  for (const Expr& e : row)
    if (has_aggregate_or_window(e))
      return EngineError::bind(
          "a row value carrying an aggregate or window function cannot be compared with a subquery: the comparison "
          "is evaluated inside the subquery, where the aggregate would run over the subquery's rows instead of the "
          "outer group");
  ORV_ASSIGN(std::vector<Expr> probe, qualify_row_probe(c, row, sub));
  Expr mine = Expr::make(Expr::Row{std::move(probe)});
  ExprList theirs_items;
  for (const SelectItem& it : *sub.items) theirs_items.push_back(it.expr.clone());
  Expr theirs = Expr::make(Expr::Row{std::move(theirs_items)});
  Select copy = sub;
  std::vector<SelectItem> items;
  // The operands keep their written sides, since SQLite's comparison gives the left operand's
  // collation precedence.
  items.push_back(SelectItem{row_left ? Expr::binary(node.op, std::move(mine), std::move(theirs))
                                      : Expr::binary(node.op, std::move(theirs), std::move(mine)),
                             std::nullopt, {}});
  copy.items = std::move(items);
  return std::optional<Expr>(subquery_of(std::move(copy)));
}

// Asks whether a row of the subquery satisfies the predicate. WHERE keeps a row only when the
// condition is TRUE, so a NULL predicate drops the row just as FALSE does; that is why
// rewrite_row_in needs a second probe for NULL.
Select exists_probe_body(const Select& sub, Expr predicate) {
  Select copy = sub;
  std::vector<SelectItem> items;
  items.push_back(SelectItem{Expr::literal(Value::integer(1)), std::nullopt, {}});
  copy.items = std::move(items);
  copy.where = sub.where ? Expr::binary(BinaryOp::And, sub.where->clone(), std::move(predicate)) : std::move(predicate);
  return copy;
}

Expr exists_of(Select s) {
  Query q;
  q.node = std::move(s);
  return Expr::make(Expr::Exists{Box<Query>(std::move(q)), false});
}

// (a, b) IN (SELECT x, y ...): TRUE when a row of the subquery equals the
// probe, NULL when none does but one compares NULL, FALSE otherwise.
Result<std::optional<Expr>> rewrite_row_in(const LiftContext& c, const Expr::InSubquery& node) {
  const ExprList& row = node.operand->as<Expr::Row>().items;
  const Query& q = *node.query;
  if (!row_shape(q)) return std::optional<Expr>();
  const Select& sub = q.select();
  // The probe goes into WHERE, which runs before LIMIT and OFFSET. With LIMIT 1 the original tests
  // the first row only, while the rewritten form would search all of them.
  if (sub.limit || sub.offset) return std::optional<Expr>();
  ORV_TRY(check_arity(row, sub));
  // An aggregate or window call cannot stand in the WHERE clause the items are about to move to.
  for (const SelectItem& it : *sub.items)
    if (has_aggregate_or_window(it.expr)) return std::optional<Expr>();
  ORV_ASSIGN(std::vector<Expr> probe, qualify_row_probe(c, row, sub));
  std::optional<Expr> p;
  for (size_t i = 0; i < probe.size(); ++i) {
    Expr eq = Expr::binary(BinaryOp::Eq, std::move(probe[i]), (*sub.items)[i].expr.clone());
    p = p ? Expr::binary(BinaryOp::And, std::move(*p), std::move(eq)) : std::move(eq);
  }
  // Cloned before the first probe takes `p` away by move.
  Expr is_null = Expr::make(Expr::IsNull{ExprBox(p->clone()), false});
  // For the probe (1, 2), a row (1, NULL) gives TRUE AND NULL, which is NULL: the first EXISTS
  // fails, the second holds, and the answer is NULL. A row (3, NULL) gives FALSE AND NULL, which
  // is FALSE, so both fail and ELSE applies. The two EXISTS bodies are lifted separately and use
  // up two subplans.
  Expr::Case kase;
  kase.branches.push_back(Expr::CaseBranch{exists_of(exists_probe_body(sub, std::move(*p))),
                                           Expr::literal(Value::boolean(true))});
  kase.branches.push_back(Expr::CaseBranch{exists_of(exists_probe_body(sub, std::move(is_null))), Expr()});
  kase.else_value = ExprBox(Expr::literal(Value::boolean(false)));
  Expr out = Expr::make(std::move(kase));
  // NOT leaves NULL as NULL, so negating the whole CASE gives NOT IN its three-valued answer.
  if (node.negated) out = Expr::unary(UnaryOp::Not, std::move(out));
  return std::optional<Expr>(std::move(out));
}

// ---------------------------------------------------------------------------
// The lifting walk, in place on a copy

Status lift_expr(LiftContext& c, Expr& e);

// The affinity SQLite gives the operand of an IN test: a column's (of the
// enclosing row, or an outer one a correlated body reads through its slot),
// a CAST's target or a lifted subquery's answer's; none for anything else.
// The binder reports a name that does not resolve.
std::optional<Affinity> operand_affinity(const LiftContext& c, const Expr& operand) {
  // A COLLATE wrapper changes how values compare, not their affinity, so it is looked through
  // first.
  const Expr* e = &operand;
  while (const auto* k = e->get<Expr::Collate>()) e = k->operand.get();
  auto of_index = [&](const Result<ResolvedColumn>& r) -> std::optional<Affinity> {
    const ColumnDef* d = r.ok() ? c.scope.column_at(r->index) : nullptr;
    return d ? std::optional<Affinity>(d->affinity) : std::nullopt;
  };
  // A column behind a unary plus is an expression of no affinity.
  if (e->plus_column()) return std::nullopt;
  if (const auto* col = e->get<Expr::Column>()) return of_index(c.scope.resolve(col->name));
  if (const auto* q = e->get<Expr::QualifiedColumn>()) return of_index(c.scope.resolve_qualified(q->table, q->column));
  if (const auto* cast = e->get<Expr::Cast>()) return binder::cast_affinity(cast->type_name);
  const auto* p = e->get<Expr::Param>();
  if (!p) return std::nullopt;
  // Slots from c.base upwards hold the answers of subqueries lifted at this level; their affinity
  // was recorded by append_subplan.
  if (p->slot >= c.base && size_t(p->slot - c.base) < c.slot_affinities.size())
    return c.slot_affinities[p->slot - c.base];
  // A lower slot may be a correlation argument. The chain is followed outwards until one body's
  // range covers it: with base 2 and two columns, that body owns slots 2 and 3.
  for (const OuterRefs* refs = c.enclosing; refs; refs = refs->enclosing) {
    if (p->slot < refs->base || size_t(p->slot - refs->base) >= refs->columns.size()) continue;
    const ColumnDef* d = refs->outer ? refs->outer->column_at(refs->columns[p->slot - refs->base]) : nullptr;
    return d ? std::optional<Affinity>(d->affinity) : std::nullopt;
  }
  return std::nullopt;
}

// The rows of an IN body converted by `affinity` as they are produced, as
// SQLite stores them into the set it seeks the operand in.
Status convert_answers(SubplanBody& body, Affinity affinity) {
  auto convert = [&](SelectPlan& s) -> Status {
    if (s.projection.empty()) return ok_status();
    ProjectionItem& item = s.projection[0];
    std::vector<Instr> instrs;
    ValueList consts;
    std::string name;
    // A plain column has no program to extend, so one is built that pushes it; an expression's
    // program is taken over. In both cases the conversion becomes the last instruction and the
    // result is verified again.
    if (const auto* col = std::get_if<ProjectionItem::Column>(&item.node)) {
      instrs.push_back(Instr::u16(Op::PushCol, col->column));
    } else {
      auto& e = std::get<ProjectionItem::Expr>(item.node);
      instrs = std::move(e.program.instrs);
      consts = std::move(e.program.consts);
      name = std::move(e.name);
    }
    instrs.push_back(Instr::aff(Op::InAffinity, affinity));
    ORV_ASSIGN(ExprProgram program, ExprProgram::verify(std::move(instrs), std::move(consts)));
    item = ProjectionItem::expr(std::move(program), std::move(name));
    return ok_status();
  };
  if (auto* s = std::get_if<SelectPlan>(&body)) return convert(*s);
  if (auto* d = std::get_if<Box<DerivedTable>>(&body)) return convert((*d)->outer);
  // Every arm feeds the same set, so each is converted, whichever of the two plan forms it has.
  for (CompoundArm& arm : std::get<CompoundPlan>(body).arms) {
    if (auto* s = std::get_if<SelectPlan>(&arm)) ORV_TRY(convert(*s));
    else ORV_TRY(convert(std::get<Box<DerivedTable>>(arm)->outer));
  }
  return ok_status();
}

Status lift_children(LiftContext& c, Expr& e) {
  Status st = ok_status();
  for_each_child(e, [&](Expr& child) {
    if (st.ok()) st = lift_expr(c, child);
  });
  return st;
}

Status lift_node(LiftContext& c, Expr& e) {
  switch (e.tag()) {
    case Expr::kSubquery: {
      ORV_ASSIGN(uint16_t slot, lift_one(c, *e.as<Expr::Subquery>().query, SubplanKind::Scalar));
      // The assignment destroys the query node, so it has to follow lift_one, which still reads
      // it.
      e = Expr::param(slot);
      return ok_status();
    }
    case Expr::kExists: {
      const bool negated = e.as<Expr::Exists>().negated;
      ORV_ASSIGN(uint16_t slot, lift_one(c, *e.as<Expr::Exists>().query, SubplanKind::Exists));
      e = negated ? Expr::unary(UnaryOp::Not, Expr::param(slot)) : Expr::param(slot);
      return ok_status();
    }
    case Expr::kInSubquery: {
      auto& in = e.as<Expr::InSubquery>();
      if (in.operand->is<Expr::Row>()) {
        ORV_ASSIGN(std::optional<Expr> replacement, rewrite_row_in(c, in));
        if (replacement) {
          // The replacement owns clones of everything it needs, because `in` refers into the node
          // being overwritten and is dead from here on. The new tree contains fresh subqueries and
          // must itself be walked.
          e = std::move(*replacement);
          return lift_expr(c, e);
        }
      }
      // The operand goes first: its own subqueries get the lower slots, and operand_affinity below
      // can then recognise a lifted operand by its parameter.
      ORV_TRY(lift_expr(c, *in.operand));
      ORV_ASSIGN(uint16_t slot, lift_one(c, *in.query, SubplanKind::InList));
      const size_t k = slot - c.base;
      const Affinity affinity = comparison_affinity_of(operand_affinity(c, *in.operand), c.slot_affinities[k]);
      // BLOB affinity converts nothing, so the body is left as planned. Otherwise the answers are
      // converted here and the node carries the same affinity for its operand.
      if (affinity != Affinity::Blob) ORV_TRY(convert_answers(c.subplans[k].body, affinity));
      // Moved to a local first, since `in` lives inside the node that is assigned next.
      Expr operand = std::move(*in.operand);
      const bool negated = in.negated;
      e = Expr::make(Expr::InListParam{ExprBox(std::move(operand)), slot, negated, affinity});
      return ok_status();
    }
    case Expr::kCall: {
      const auto& call = e.as<Expr::Call>();
      ORV_TRY(funcs::check_json_args(call.name, call.args));
      return lift_children(c, e);
    }
    // The binder refuses a subquery left inside these.
    case Expr::kWindow:
    case Expr::kRaise: return ok_status();
    default: return lift_children(c, e);
  }
}

Status lift_expr(LiftContext& c, Expr& e) {
  ORV_TRY(enter_expression_level());
  std::vector<Expr*> rights;
  Expr* cur = &e;
  Expr* deepest = nullptr;
  while (auto* b = cur->get<Expr::Binary>()) {
    rights.push_back(b->right.get());
    deepest = cur;
    cur = b->left.get();
  }
  // Only the innermost operator of a left-deep chain can compare a row value
  // with a subquery: every other one has an operator as its left operand.
  if (deepest) {
    // Tried before any child is lifted; afterwards the subquery would already be a parameter and
    // the row comparison could not be recognised.
    ORV_ASSIGN(std::optional<Expr> replacement, rewrite_row_comparison(c, deepest->as<Expr::Binary>()));
    if (replacement) {
      *deepest = std::move(*replacement);
      ORV_TRY(lift_node(c, *deepest));
      // The last entry is the right operand of the operator just replaced, and it was destroyed
      // with it. For `(a, b) = (SELECT ...) AND x AND y` the list is y, x, subquery; after the
      // pop, x and then y are lifted.
      rights.pop_back();
      for (size_t i = rights.size(); i-- > 0;) ORV_TRY(lift_expr(c, *rights[i]));
      return ok_status();
    }
  }
  ORV_TRY(lift_node(c, *cur));
  for (size_t i = rights.size(); i-- > 0;) ORV_TRY(lift_expr(c, *rights[i]));
  return ok_status();
}

}  // namespace

// Entry i belongs to subplan i: 1 when it takes arguments from the enclosing row, so its answer
// can differ from row to row, and 0 otherwise.
std::vector<uint8_t> correlated_flags(const std::vector<Subplan>& subplans) {
  std::vector<uint8_t> out;
  out.reserve(subplans.size());
  for (const Subplan& s : subplans) out.push_back(s.correlation_args.empty() ? 0 : 1);
  return out;
}

// The caller's expression is left untouched, but the context is not rolled back on failure:
// subqueries lifted before the error remain in it.
Result<Expr> lift_subqueries(LiftContext& context, const Expr& e) {
  Expr out = e.clone();
  ORV_TRY(lift_expr(context, out));
  return out;
}

Result<Select> lift_select(LiftContext& context, const Select& select) {
  for (const FromItem& j : select.joins)
    if (expr_contains_subquery(j.on)) return EngineError::bind("a subquery in a JOIN's ON condition is not supported yet");
  // Lifting rewrites this copy. The clause order below also fixes the slot order, so a subquery in
  // the select list gets a lower slot than one in WHERE.
  Select s = select;
  if (s.items)
    for (SelectItem& it : *s.items) ORV_TRY(lift_expr(context, it.expr));
  if (s.where) ORV_TRY(lift_expr(context, *s.where));
  for (Expr& g : s.group_by) ORV_TRY(lift_expr(context, g));
  if (s.having) ORV_TRY(lift_expr(context, *s.having));
  for (OrderItem& o : s.order_by) ORV_TRY(lift_expr(context, o.expr));
  return s;
}

Collation single_column_collation(const Schema& catalog, const Select& select, int depth) {
  const Select* s = &select;
  for (;;) {
    if (!s->items || s->items->size() != 1) return Collation::Unknown;
    // A column under a CAST still supplies its collation in SQLite, so casts are peeled off before
    // the column test.
    const Expr* e = &(*s->items)[0].expr;
    while (const auto* cast = e->get<Expr::Cast>()) e = cast->operand.get();
    const auto* bare = e->get<Expr::Column>();
    const auto* qualified = e->get<Expr::QualifiedColumn>();
    if (!bare && !qualified) return Collation::Unknown;
    if (s->from_subquery) {
      // A plain subquery costs 1 and a compound 2. Starting from 0, sixteen plain levels are
      // followed and a seventeenth gives Unknown; a compound met at depth 15 would reach 17 and is
      // refused below.
      if (depth > 15) return Collation::Unknown;
      const Query& q = *s->from_subquery;
      if (q.is_select()) {
        // The walk goes down by position, not by name: the next round requires the inner select to
        // have exactly one item, and that item is the column being traced.
        s = &q.select();
        depth += 1;
      } else {
        if (q.compound().arms.empty()) return Collation::Unknown;
        s = &q.compound().arms[0];
        depth += 2;
      }
      if (depth > 16) return Collation::Unknown;
      continue;
    }
    struct Entry {
      const std::string* exposed;
      const std::string* table;
    };
    std::vector<Entry> entries;
    if (s->from_table) entries.push_back({s->from_alias ? &*s->from_alias : &*s->from_table, &*s->from_table});
    for (const FromItem& j : s->joins) entries.push_back({j.alias ? &*j.alias : &j.name, &j.name});
    if (entries.empty()) return Collation::Unknown;
    const std::string& column = bare ? bare->name : qualified->column;
    std::optional<Collation> found;
    for (const Entry& en : entries) {
      if (qualified && !ascii_iequals(*en.exposed, qualified->table)) continue;
      auto id = catalog.table_id(*en.table);
      if (!id || *id >= catalog.tables.size()) continue;
      const TableDef& t = catalog.tables[*id];
      auto idx = t.column_index(column);
      if (!idx) continue;
      // A second table with a matching column makes the name ambiguous, so no collation is
      // claimed. Tables missing from the catalog or lacking the column were passed over above.
      if (found) return Collation::Unknown;
      found = t.columns[*idx].collation;
    }
    return found.value_or(Collation::Unknown);
  }
}

}  // namespace orvane::planner::subquery
