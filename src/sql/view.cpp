/*
 * Rewrites a parsed statement in place so that views, CTEs and simple derived tables give way to
 * the tables beneath them. expand_statement sets up the shared context (the name maps, the schema
 * and a copy budget), and expand_select handles one SELECT: its joins, then the subqueries in its
 * clauses, then a derived FROM, and last its FROM name. A body is parsed from text, expanded
 * itself one level deeper, and then spliced: its table moves into the FROM under the body's name,
 * its filter is ANDed in, and its renamed or computed columns are copied over the references to
 * them. Checks for columns the body hides have to run before the splice, because afterwards the
 * base table would answer for them. A body that cannot be flattened either stays a derived table
 * or is refused with a bind error.
 */
#include "sql/view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include "sql/format_text.h"
#include <unordered_map>

#include "sql/parser/parser.h"
#include "sql/parser/statement.h"
#include "sql/planner/expr_walk.h"
#include "types/stack_depth.h"

namespace orvane::sql::view {

namespace {

// The statement itself is depth 0 and each body inside another adds one, so depth 16 is accepted
// and 17 refused. This is also what ends a view or CTE that refers to itself.
constexpr uint32_t kMaxNesting = 16;
// Bounds the loops that peel pass-through layers off a derived table; layers beyond it are left in
// place, which is still correct.
constexpr int kMaxPassThrough = 16;

// ---------------------------------------------------------------------------
// Child visitors. `each_child` visits the expressions directly below a node
// (never the inside of a subquery); `each_query` the queries of its
// subquery forms.

// An operator chain's spine is followed in a loop (none of the walkers here
// acts at a binary node), so a chain as long as the text costs no stack.
template <class E, class F>
void each_child(E& e, F&& f) {
  // The node's operands only: callers that must see inside subqueries pair this with each_query.
  planner::for_each_operand(e, f);
}

template <class E, class F>
void each_query(E& e, F&& f) {
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::Subquery> || std::is_same_v<T, Expr::Exists> ||
                      std::is_same_v<T, Expr::InSubquery>) {
          if (n.query) f(*n.query);
        }
      },
      e.node());
}

// Marks the nodes at which the qualifier helpers stop, leaving aggregate and window arguments as
// they are.
bool is_agg_or_window(const Expr& e) { return e.is<Expr::Aggregate>() || e.is<Expr::Window>(); }

// Every expression of a SELECT core's own clauses, ON conditions included.
template <class S, class F>
void each_clause_expr(S& s, F&& f) {
  // Visits items, ON, WHERE, GROUP BY, HAVING and ORDER BY in that order. Queries in the FROM list
  // and LIMIT/OFFSET are not visited, so a caller that needs them must handle them itself.
  if (s.items) {
    for (auto& item : *s.items) f(item.expr);
  }
  for (auto& j : s.joins) f(j.on);
  if (s.where) f(*s.where);
  for (auto& g : s.group_by) f(g);
  if (s.having) f(*s.having);
  for (auto& o : s.order_by) f(o.expr);
}

// The key form of SubstMap: insertion and lookup must both go through it.
std::string fold(std::string_view s) { return ascii_lower(s); }

bool in_names(std::span<const std::string> names, std::string_view n) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& x) { return ascii_iequals(x, n); });
}

EngineError too_deep() { return expression_too_deep(); }

// ---------------------------------------------------------------------------
// Expansion state

struct Ctx {
  // Held by reference, so both maps must outlive the expansion.
  const NameMap& views;
  const NameMap& ctes;
  // May be null; no name is then known as a catalog table, and checks that need the table's
  // columns find nothing.
  const Schema* schema;
  // Nodes copied so far by column substitution, against `budget`. It runs across the whole
  // statement, since nested bodies can multiply copies at each level.
  uint64_t copied = 0;
  uint64_t budget = 0;
};

// Rebuilds the node's cached height and size from its (final) children.
Status remake(Expr& e) {
  // Call this after the children are final: it recomputes from them, and a stale child would give
  // a wrong height. Substitution can deepen a tree the parser accepted, hence the limit check
  // here.
  planner::remake_chain(e);
  if (e.height > kMaxTreeHeight) return too_deep();
  return ok_status();
}

// ---------------------------------------------------------------------------
// Small rewrites

std::optional<Expr> and_where(std::optional<Expr> a, std::optional<Expr> b) {
  // Keeps `a` on the left. Callers splicing a body pass its filter as `a`, so it stands before the
  // referencing query's own condition.
  if (!a) return b;
  if (!b) return a;
  return Expr::binary(BinaryOp::And, std::move(*a), std::move(*b));
}

using QualifiedRefs = std::vector<std::pair<std::string, std::string>>;

// Collects the pairs in tree order, duplicates included, without entering subqueries.
void qualified_column_refs(const Expr& e, QualifiedRefs& out) {
  if (const auto* q = e.get<Expr::QualifiedColumn>()) {
    out.emplace_back(q->table, q->column);
    return;
  }
  each_child(e, [&](const Expr& c) { qualified_column_refs(c, out); });
}

// Returns the first qualified reference that names some other table than `name`, or none when all
// agree. Aggregate and window calls are not examined.
std::optional<std::pair<std::string, std::string>> check_qualifiers(const Expr& e, std::string_view name) {
  if (is_agg_or_window(e)) return std::nullopt;
  if (const auto* q = e.get<Expr::QualifiedColumn>()) {
    if (!ascii_iequals(q->table, name)) return std::make_pair(q->table, q->column);
    return std::nullopt;
  }
  std::optional<std::pair<std::string, std::string>> found;
  each_child(e, [&](const Expr& c) {
    if (!found) found = check_qualifiers(c, name);
  });
  return found;
}

void qualify_bare_columns(Expr& e, std::string_view name) {
  if (is_agg_or_window(e)) return;
  if (auto* c = e.get<Expr::Column>()) {
    // The new node is fully built from `c` before the assignment destroys the column it points to.
    // `plus` is carried over so that a column written with a leading plus keeps it.
    e = Expr::make(Expr::QualifiedColumn{std::string(name), c->name, c->plus});
    return;
  }
  each_child(e, [&](Expr& c) { qualify_bare_columns(c, name); });
}

// Like qualify_bare_columns, for the names `base` has (all without a base).
void qualify_base_columns(Expr& e, std::string_view name, const TableDef* base) {
  if (is_agg_or_window(e)) return;
  if (auto* c = e.get<Expr::Column>()) {
    // With a known base, a name it lacks stays bare, so that an enclosing query can still answer
    // it. Rowid aliases count as the base's own names.
    if (!base || base->column_index(c->name) || base->rowid_alias(c->name)) {
      e = Expr::make(Expr::QualifiedColumn{std::string(name), c->name, c->plus});
    }
    return;
  }
  each_child(e, [&](Expr& c) { qualify_base_columns(c, name, base); });
}

// Whether a SELECT's own FROM answers to `name`, hiding the same name of an
// enclosing query.
bool from_binds(const Select& s, std::string_view name) {
  // An alias replaces the table's name: `FROM t AS x` answers to x and not to t.
  if (s.from_alias ? ascii_iequals(*s.from_alias, name) : s.from_table && ascii_iequals(*s.from_table, name)) {
    return true;
  }
  return std::any_of(s.joins.begin(), s.joins.end(), [&](const FromItem& j) {
    return j.alias ? ascii_iequals(*j.alias, name) : ascii_iequals(j.name, name);
  });
}

// Also inside subqueries: a body's correlated subquery names the body's
// table, and once the table answers to another name, a reference left
// behind would escape to whatever enclosing table has the old one. A
// subquery whose own FROM takes the old name keeps its references.
void rename_qualifier(Expr& e, std::string_view from, std::string_view to) {
  if (auto* q = e.get<Expr::QualifiedColumn>()) {
    if (q->table == from) q->table = std::string(to);
    return;
  }
  if (auto* s = e.get<Expr::QualifiedStar>()) {
    if (s->table == from) s->table = std::string(to);
    return;
  }
  each_child(e, [&](Expr& c) { rename_qualifier(c, from, to); });
  auto in_select = [&](Select& sub) {
    // The subquery's own table captures the old name, so everything in its clauses that uses the
    // name means that table.
    if (from_binds(sub, from)) return;
    each_clause_expr(sub, [&](Expr& c) { rename_qualifier(c, from, to); });
  };
  each_query(e, [&](Query& q) {
    if (q.is_select()) {
      in_select(q.select());
    } else {
      // Each arm has its own FROM, so one arm may hide the name while the next does not.
      for (Select& arm : q.compound().arms) in_select(arm);
    }
  });
}

using SubstMap = std::unordered_map<std::string, Expr>;

// Returns a pointer into the map, or null when the name is not mapped.
const Expr* find_by_name(const SubstMap& map, std::string_view name) {
  auto it = map.find(fold(name));
  return it == map.end() ? nullptr : &it->second;
}

// Declared early because scope lookups need it before the catalog helpers are defined.
bool own_tables_have(const Ctx& ctx, const Select& s, std::string_view column);

// The subqueries a reference sits in, innermost last: their own tables
// answer a name before the body does.
using Scopes = std::vector<const Select*>;

// Asks for a bare column, which any enclosing subquery's tables may answer; scopes_bind asks for a
// qualifier.
bool scopes_have(const Ctx& ctx, const Scopes& scopes, std::string_view column) {
  return std::any_of(scopes.begin(), scopes.end(), [&](const Select* s) { return own_tables_have(ctx, *s, column); });
}

bool scopes_bind(const Scopes& scopes, std::string_view name) {
  return std::any_of(scopes.begin(), scopes.end(), [&](const Select* s) { return from_binds(*s, name); });
}

// Replaces references to the map's names (bare, or qualified by `q1`/`q2`)
// by copies of the mapped expressions, inside subqueries too, unless a
// subquery's own FROM answers the name first.
Status substitute_columns(Expr& e, const SubstMap& map, std::string_view q1, std::string_view q2, Ctx& ctx,
                          Scopes* scopes = nullptr) {
  // `scopes` is null while the walk is outside any subquery. Inside one, a name is replaced only
  // if none of the subqueries around it answers it first.
  const Expr* repl = nullptr;
  if (const auto* c = e.get<Expr::Column>()) {
    if (!scopes || !scopes_have(ctx, *scopes, c->name)) repl = find_by_name(map, c->name);
  } else if (const auto* q = e.get<Expr::QualifiedColumn>()) {
    // A body answers both to its own name and to the alias in the query, so either qualifier
    // counts.
    bool ours = ascii_iequals(q->table, q1) || ascii_iequals(q->table, q2);
    if (ours && !(scopes && scopes_bind(*scopes, q->table))) repl = find_by_name(map, q->column);
  }
  if (repl) {
    // The size is added before cloning, so an over-budget copy is refused before its nodes are
    // allocated. Repeated references to a large expression, nested over several views, would
    // otherwise grow exponentially.
    ctx.copied += repl->size;
    if (ctx.copied > ctx.budget) {
      return EngineError::parse(
          format_text("expression too large: copies of view and CTE columns exceed {} nodes", ctx.budget), 0);
    }
    // The copy is not walked again. A body column defined through its own name, such as `a + 1 AS
    // a`, is therefore replaced once instead of without end.
    e = repl->clone();
    return ok_status();
  }
  Status st = ok_status();
  bool changed = false;
  each_child(e, [&](Expr& c) {
    if (!st.ok()) return;
    st = substitute_columns(c, map, q1, q2, ctx, scopes);
    changed = true;
  });
  Scopes outermost;
  // One stack serves the whole walk: the first subquery starts it here, and deeper levels share
  // it.
  Scopes& inner = scopes ? *scopes : outermost;
  auto in_select = [&](Select& sub) {
    inner.push_back(&sub);
    each_clause_expr(sub, [&](Expr& c) {
      if (st.ok()) st = substitute_columns(c, map, q1, q2, ctx, &inner);
    });
    // Runs after an error too, since the walk merely skips the remaining expressions; the stack
    // stays balanced for the caller.
    inner.pop_back();
    changed = true;
  };
  each_query(e, [&](Query& q) {
    if (q.is_select()) {
      in_select(q.select());
    } else {
      for (Select& arm : q.compound().arms) in_select(arm);
    }
  });
  ORV_TRY(std::move(st));
  // A child may have been replaced by a larger tree, so height and size are recomputed on the way
  // up. Leaves that were not replaced skip this.
  if (changed) return remake(e);
  return ok_status();
}

// ---------------------------------------------------------------------------
// Column-use questions

bool has_aggregate_or_window(const Expr& e) {
  if (is_agg_or_window(e)) return true;
  // Aggregates inside a subquery belong to that subquery and do not make the outer expression an
  // aggregate.
  if (e.is<Expr::Subquery>() || e.is<Expr::Exists>() || e.is<Expr::InSubquery>()) return false;
  bool found = false;
  each_child(e, [&](const Expr& c) { found = found || has_aggregate_or_window(c); });
  return found;
}

}  // namespace

bool expr_has_aggregate_or_window(const Expr& e) { return has_aggregate_or_window(e); }

// Qualifiers are ignored, so `other.x` counts as a use of x. The answer can say yes too often,
// which makes splice_from_derived keep a layer it could have dropped, but it does not miss a use
// in these clauses.
bool expr_uses_columns(const Expr& e, std::span<const std::string> names) {
  if (const auto* c = e.get<Expr::Column>()) return in_names(names, c->name);
  if (const auto* q = e.get<Expr::QualifiedColumn>()) return in_names(names, q->column);
  bool found = false;
  each_child(e, [&](const Expr& c) { found = found || expr_uses_columns(c, names); });
  each_query(e, [&](const Query& q) { found = found || query_uses_columns(q, names); });
  return found;
}

bool select_uses_columns(const Select& s, std::span<const std::string> names) {
  bool found = false;
  each_clause_expr(s, [&](const Expr& e) { found = found || expr_uses_columns(e, names); });
  return found;
}

bool query_uses_columns(const Query& q, std::span<const std::string> names) {
  if (q.is_select()) return select_uses_columns(q.select(), names);
  // Any arm suffices, since every arm's clauses may refer to the enclosing query's columns.
  for (const Select& arm : q.compound().arms) {
    if (select_uses_columns(arm, names)) return true;
  }
  return false;
}

// Every place expansion reaches is walked, so that a WITH-order check never
// misses a name that expansion would substitute.
void collect_table_names_in_expr(const Expr& e, std::vector<std::string>& out) {
  // The operand of `x IN (SELECT ...)` is walked here, ahead of the query, and the return below
  // keeps each_child from walking it a second time.
  if (const auto* in = e.get<Expr::InSubquery>(); in && in->operand) collect_table_names_in_expr(*in->operand, out);
  each_query(e, [&](const Query& q) {
    if (q.is_select()) {
      collect_table_names(q.select(), out);
    } else {
      for (const Select& arm : q.compound().arms) collect_table_names(arm, out);
    }
  });
  if (e.is<Expr::InSubquery>()) return;
  each_child(e, [&](const Expr& c) { collect_table_names_in_expr(c, out); });
}

// Appends names as written, duplicates included, and a derived join's own name as well. CTE and
// view names appear like any table's, which is what a check on WITH order needs.
void collect_table_names(const Select& s, std::vector<std::string>& out) {
  if (s.from_table) out.push_back(*s.from_table);
  for (const FromItem& j : s.joins) out.push_back(j.name);
  if (s.from_subquery) {
    const Query& q = *s.from_subquery;
    if (q.is_select()) {
      collect_table_names(q.select(), out);
    } else {
      for (const Select& arm : q.compound().arms) collect_table_names(arm, out);
    }
  }
  for (const FromItem& j : s.joins) {
    if (!j.subquery) continue;
    if (j.subquery->is_select()) {
      collect_table_names(j.subquery->select(), out);
    } else {
      for (const Select& arm : j.subquery->compound().arms) collect_table_names(arm, out);
    }
  }
  each_clause_expr(s, [&](const Expr& e) { collect_table_names_in_expr(e, out); });
}

// Returns a pointer to the body text inside the map, or null. The length test comes first as a
// cheap way to skip most keys.
const std::string* lookup_ci(const NameMap& map, std::string_view name) {
  for (const auto& [k, v] : map) {
    if (k.size() == name.size() && ascii_iequals(k, name)) return &v;
  }
  return nullptr;
}

// Accepts `SELECT cols FROM t [WHERE ...]` with bare, unaliased columns or `*`. Success guarantees
// that from_table is set, which the splicing code relies on when it dereferences it. It is also
// used as a plain yes/no test, where the message is dropped.
Status check_simple(const Select& body, std::string_view name) {
  std::vector<std::string_view> reasons;
  auto add = [&](std::string_view r) {
    // Each reason is listed once, however many items cause it. A body with DISTINCT and a LIMIT
    // reports "DISTINCT + LIMIT/OFFSET".
    if (std::find(reasons.begin(), reasons.end(), r) == reasons.end()) reasons.push_back(r);
  };
  if (!body.from_table) add("a FROM-less body");
  if (!body.joins.empty()) add("a JOIN");
  if (body.distinct) add("DISTINCT");
  if (!body.group_by.empty() || body.having) add("GROUP BY/HAVING");
  if (!body.order_by.empty()) add("ORDER BY");
  if (body.limit || body.offset) add("LIMIT/OFFSET");
  if (body.items) {
    // One loop per reason keeps their order in the message fixed, whatever the order of the items.
    for (const SelectItem& i : *body.items) {
      if (i.alias) add("an aliased/renamed column");
    }
    for (const SelectItem& i : *body.items) {
      if (i.expr.is<Expr::QualifiedColumn>()) add("a qualified column (`t.c`) in the projection");
    }
    for (const SelectItem& i : *body.items) {
      if (!i.expr.is<Expr::Column>() && !i.expr.is<Expr::QualifiedColumn>()) add("a computed (non-column) projection");
    }
    // With a GROUP BY the body is already refused for that reason, so its aggregates are not
    // reported as well.
    if (body.group_by.empty()) {
      for (const SelectItem& i : *body.items) {
        if (has_aggregate_or_window(i.expr)) add("an aggregate");
      }
    }
  }
  if (reasons.empty()) return ok_status();
  std::string joined;
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i) joined += " + ";
    joined += reasons[i];
  }
  return EngineError::bind(format_text(
      "`{}` uses {}, which is not supported yet (only a single-table projection/filter source can be flattened)", name,
      joined));
}

namespace {

// These functions call each other: a SELECT holds expressions, expressions hold queries, and
// queries hold SELECTs.
Status expand_select(Select& s, Ctx& ctx, uint32_t depth, bool clauses_hold_queries = true);
Status expand_query(Query& q, Ctx& ctx, uint32_t depth);
Status expand_expr(Expr& e, Ctx& ctx, uint32_t depth);
void flatten_compound_arms(Compound& c);
void collapse_star_derived(Query& q);

std::string star_message(std::string_view name) {
  return format_text(
      "`SELECT *` over a JOIN with a projecting CTE (`{}`) is not supported yet; list the output columns explicitly",
      name);
}

// ---------------------------------------------------------------------------
// What a flattened body exposes

struct Exposure {
  std::vector<std::string> visible;      // every output name of the body
  std::vector<std::string> passthrough;  // names that are the base column of that name
};

// Output names of a body with a FROM clause; none for a `SELECT *` body.
std::optional<Exposure> exposure_of(const Select& body) {
  // A `SELECT *` body shows all its table's columns, so there is nothing hidden to check and
  // callers skip the checks.
  if (!body.items) return std::nullopt;
  Exposure ex;
  for (const SelectItem& i : *body.items) {
    std::string base;
    if (const auto* c = i.expr.get<Expr::Column>()) base = c->name;
    if (const auto* q = i.expr.get<Expr::QualifiedColumn>()) base = q->column;
    std::string out = i.alias ? *i.alias : base;
    // A computed column without an alias has no name a query could ask for. `SELECT a, b AS c, a +
    // 1` shows a and c.
    if (out.empty()) continue;
    ex.visible.push_back(out);
    if (!base.empty() && ascii_iequals(base, out)) ex.passthrough.push_back(out);
  }
  return ex;
}

// Null when there is no schema or the name is not in it, which includes CTE and view names. The
// pointer reaches into the schema's table list.
const TableDef* catalog_table(const Ctx& ctx, std::string_view name) {
  if (!ctx.schema) return nullptr;
  auto id = ctx.schema->table_id(name);
  if (!id || *id >= ctx.schema->tables.size()) return nullptr;
  return &ctx.schema->tables[*id];
}

bool table_has(const TableDef* t, std::string_view column) {
  return t && (t->column_index(column) || t->rowid_alias(column));
}

// The tables of a SELECT's own FROM other than a spliced base, by catalog
// name; a derived join item counts as having every column.
bool others_have(const Ctx& ctx, const Select& s, std::string_view column) {
  // A derived table's columns are not worked out here; assuming it has the name avoids refusing a
  // valid reference.
  for (const FromItem& j : s.joins) {
    if (j.subquery) return true;
    if (table_has(catalog_table(ctx, j.name), column)) return true;
  }
  return false;
}

// Used for subquery scopes, where the SELECT's own FROM table counts as well as its joins.
bool own_tables_have(const Ctx& ctx, const Select& s, std::string_view column) {
  if (s.from_subquery) return true;
  if (s.from_table && table_has(catalog_table(ctx, *s.from_table), column)) return true;
  return others_have(ctx, s, column);
}

struct HiddenCheck {
  // Finds references to columns that the base table has but the body does not show. Take v as
  // `SELECT a FROM t` where t also has b: after the splice `SELECT b FROM v` would quietly read
  // t.b, so it has to be refused beforehand.
  const Ctx& ctx;
  const Exposure& ex;
  // Null when the body's table is not in the catalog; bare names are then not refused.
  const TableDef* base;
  std::vector<std::string> qualifiers;  // names the spliced base answers to
  std::string report;                   // the body's name in messages

  bool qualifies(std::string_view q) const { return in_names(qualifiers, q); }

  EngineError bare(std::string_view c) const {
    return EngineError::bind(format_text("unknown column `{}` in table `{}`", c, report));
  }
  EngineError qualified(std::string_view q, std::string_view c) const {
    return EngineError::bind(format_text("unknown column `{}.{}`", q, c));
  }

  // References of the referencing SELECT's own clauses.
  Status outer(const Expr& e, const Select& s) const {
    if (const auto* c = e.get<Expr::Column>()) {
      // All three conditions are needed. A name the base lacks is left for the binder to resolve
      // or refuse, and a name another joined table has may rightly mean that table.
      if (!in_names(ex.visible, c->name) && table_has(base, c->name) && !others_have(ctx, s, c->name)) {
        return bare(c->name);
      }
      return ok_status();
    }
    if (const auto* q = e.get<Expr::QualifiedColumn>()) {
      // The qualifier already names the body, so here the base's columns need not be consulted.
      if (qualifies(q->table) && !in_names(ex.visible, q->column)) return qualified(q->table, q->column);
      return ok_status();
    }
    Status st = ok_status();
    each_child(e, [&](const Expr& c) {
      if (st.ok()) st = outer(c, s);
    });
    ORV_TRY(std::move(st));
    // Subqueries begin with an empty scope stack, because the referencing SELECT's own tables are
    // judged by outer() instead.
    Scopes scopes;
    each_query(e, [&](const Query& q) {
      if (st.ok()) st = inner_query(q, scopes);
    });
    return st;
  }

  // Inside a subquery a name its own tables answer is not the body's; any
  // other reference to a shown name is substituted like an outer one.
  Status inner(const Expr& e, Scopes& scopes) const {
    if (const auto* c = e.get<Expr::Column>()) {
      if (!in_names(ex.visible, c->name) && table_has(base, c->name) && !scopes_have(ctx, scopes, c->name)) {
        return bare(c->name);
      }
      return ok_status();
    }
    if (const auto* q = e.get<Expr::QualifiedColumn>()) {
      // A subquery table that takes the same name hides the body, so the reference is not the
      // body's to judge.
      if (qualifies(q->table) && !in_names(ex.visible, q->column) && !scopes_bind(scopes, q->table)) {
        return qualified(q->table, q->column);
      }
      return ok_status();
    }
    Status st = ok_status();
    each_child(e, [&](const Expr& c) {
      if (st.ok()) st = inner(c, scopes);
    });
    ORV_TRY(std::move(st));
    each_query(e, [&](const Query& q) {
      if (st.ok()) st = inner_query(q, scopes);
    });
    return st;
  }

  Status inner_select(const Select& sub, Scopes& scopes) const {
    // The subquery is on the stack exactly while its clauses are walked, so that its tables hide
    // names from nothing else.
    scopes.push_back(&sub);
    Status st = ok_status();
    each_clause_expr(sub, [&](const Expr& e) {
      if (st.ok()) st = inner(e, scopes);
    });
    scopes.pop_back();
    return st;
  }

  Status inner_query(const Query& q, Scopes& scopes) const {
    if (q.is_select()) return inner_select(q.select(), scopes);
    // Arms are checked one after another, each with its own scope entry.
    for (const Select& arm : q.compound().arms) ORV_TRY(inner_select(arm, scopes));
    return ok_status();
  }

  // Runs over the clauses as written; call it before anything is substituted or the table is
  // replaced.
  Status select(const Select& s) const {
    Status st = ok_status();
    each_clause_expr(s, [&](const Expr& e) {
      if (st.ok()) st = outer(e, s);
    });
    return st;
  }
};

// `q.*` for a spliced body answers the body's output columns only: the
// base table behind it has columns the body chose not to show.
Status expand_body_star(std::optional<std::vector<SelectItem>>& items, std::span<const std::string> qualifiers,
                        const Exposure& ex, const Select& body, const std::string& qualifier) {
  // Matches `q.*` when q is one of the names the body answers to; stars of other tables pass
  // through unchanged.
  auto starred = [&](const SelectItem& i) {
    const auto* star = i.expr.get<Expr::QualifiedStar>();
    return star && in_names(qualifiers, star->table);
  };
  if (!items || std::none_of(items->begin(), items->end(), starred)) return ok_status();
  // An Exposure exists only for a body with an explicit list, so `body.items` is set here. A
  // computed column without a name could not be written as a qualified reference, and leaving it
  // out would silently drop an output column.
  const bool unnamed = std::any_of(body.items->begin(), body.items->end(), [](const SelectItem& i) {
    return !i.alias && !i.expr.is<Expr::Column>() && !i.expr.is<Expr::QualifiedColumn>();
  });
  if (unnamed) {
    return EngineError::bind(format_text(
        "`{}.*` over a body with an unnamed computed column is not supported; name the column with AS", qualifier));
  }
  std::vector<SelectItem> out;
  for (SelectItem& item : *items) {
    if (!starred(item)) {
      out.push_back(std::move(item));
      continue;
    }
    // The star becomes one reference per shown column, in the body's order. For a body showing a
    // and b, `SELECT v.*, x` turns into `v.a, v.b, x`.
    for (const std::string& v : ex.visible) {
      out.push_back(SelectItem{Expr::make(Expr::QualifiedColumn{qualifier, v}), std::nullopt, {}});
    }
  }
  items = std::move(out);
  return ok_status();
}

// The user columns of a catalog table, none when `name` is not one.
std::optional<std::vector<std::string>> catalog_columns(const Ctx& ctx, std::string_view name) {
  // Rowid aliases are not in this list, since it is made of user columns alone.
  const TableDef* t = catalog_table(ctx, name);
  if (!t) return std::nullopt;
  std::vector<std::string> out;
  for (const ColumnDef& c : t->user_columns()) out.push_back(c.name);
  return out;
}

// The columns left of join `k`: the FROM item's (`from_body` when that is a
// spliced body) and those of the joins before k; none when one of them is
// not a catalog table.
std::optional<std::vector<std::string>> left_columns(const Ctx& ctx, const Select& s, size_t k,
                                                     const Exposure* from_body) {
  std::vector<std::string> out;
  // For a spliced body the shown names replace the base table's, or a NATURAL join could match on
  // a hidden column.
  if (from_body) {
    out = from_body->visible;
  } else {
    if (s.from_subquery || !s.from_table) return std::nullopt;
    auto cols = catalog_columns(ctx, *s.from_table);
    if (!cols) return std::nullopt;
    out = std::move(*cols);
  }
  for (size_t m = 0; m < k; ++m) {
    if (s.joins[m].subquery) return std::nullopt;
    auto cols = catalog_columns(ctx, s.joins[m].name);
    if (!cols) return std::nullopt;
    // Names present in several tables stay duplicated here; join_over_shown removes repeats when
    // it builds a USING list.
    out.insert(out.end(), cols->begin(), cols->end());
  }
  return out;
}

// NATURAL and USING next to a spliced body see the body's output columns,
// not its base table's: NATURAL becomes the USING list it means over what
// each side shows, and a USING column a side does not show is refused.
Status join_over_shown(FromItem& j, const std::optional<std::vector<std::string>>& left,
                       const std::optional<std::vector<std::string>>& right) {
  if (!j.natural && j.using_columns.empty()) return ok_status();
  // Without both column lists a USING clause is passed on unchecked, but NATURAL cannot be turned
  // into a list and is refused.
  if (!left || !right) {
    if (!j.natural) return ok_status();
    return EngineError::bind(
        "NATURAL JOIN next to a view, CTE or derived table that hides columns is not supported here; write the join "
        "with USING or ON");
  }
  if (!j.natural) {
    for (const std::string& c : j.using_columns) {
      if (!in_names(*left, c) || !in_names(*right, c)) {
        return EngineError::bind(format_text("cannot join using column {} - column not present in both tables", c));
      }
    }
    return ok_status();
  }
  // Follows the right side's order, each name once: left {a, b} and right {b, c, a} give USING (b,
  // a).
  std::vector<std::string> common;
  for (const std::string& c : *right) {
    if (in_names(*left, c) && !in_names(common, c)) common.push_back(c);
  }
  // Clearing the flag stops a later step from working out the join again from the base tables.
  // With no common column the list is empty and the join keeps the condition it holds.
  j.natural = false;
  j.using_columns = std::move(common);
  return ok_status();
}

// Every join of a SELECT whose FROM is the spliced body `ex`.
Status joins_over_visible(Select& s, const Ctx& ctx, const Exposure& ex) {
  // Goes from left to right, since the columns to the left of join k include those of the joins
  // before it.
  for (size_t k = 0; k < s.joins.size(); ++k) {
    FromItem& j = s.joins[k];
    if (!j.natural && j.using_columns.empty()) continue;
    std::optional<std::vector<std::string>> right;
    if (!j.subquery) right = catalog_columns(ctx, j.name);
    ORV_TRY(join_over_shown(j, left_columns(ctx, s, k, &ex), right));
  }
  return ok_status();
}

// ---------------------------------------------------------------------------
// FROM-less bodies

std::string shortest_real(double d) {
  // Whole numbers print without a decimal point, so 3.0 gives "3". The bound keeps the value
  // inside int64_t, where the cast is defined.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e18) return std::to_string(static_cast<int64_t>(d));
  char buf[64];
  // Takes the fewest decimals that read back as the same double: 0.25 fails with one digit and
  // stops at "0.25" with two.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*f", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string s = buf;
  // Zeros are cut only behind a decimal point. 1e18 skips the integer branch, prints as
  // "1000000000000000000.0" and ends up without the ".0".
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

// The name by which a query can refer to a column of a constant row: the alias, else the literal's
// text, so `SELECT 5` is reached as "5".
std::string fromless_name(const SelectItem& item) {
  if (item.alias) return *item.alias;
  if (const auto* l = item.expr.get<Expr::Literal>()) {
    const Value& v = l->value;
    switch (v.kind()) {
      case ValueKind::Null: return "NULL";
      case ValueKind::Int: return std::to_string(v.as_int());
      case ValueKind::Bool: return v.as_bool() ? "1" : "0";
      case ValueKind::Text: return v.as_text();
      case ValueKind::Float: return shortest_real(v.as_float());
      default: return v.debug_string();
    }
  }
  if (const auto* c = item.expr.get<Expr::Column>()) return c->name;
  return "?column?";
}

// Replaces the FROM by nothing at all: the body's one row becomes expressions copied into the
// query, and its WHERE becomes part of the query's. Anything that changes the number of rows in
// another way is refused.
Status splice_fromless(Select& s, std::string_view name, Select body, std::string_view second, Ctx& ctx) {
  std::vector<std::string_view> reasons;
  if (!body.joins.empty()) reasons.push_back("a JOIN");
  if (body.distinct) reasons.push_back("DISTINCT");
  if (!body.group_by.empty() || body.having) reasons.push_back("GROUP BY/HAVING");
  if (!body.order_by.empty()) reasons.push_back("ORDER BY");
  if (body.limit || body.offset) reasons.push_back("LIMIT/OFFSET");
  // Checked before the loops below, which dereference the item list.
  if (!body.items) return EngineError::bind(format_text("CTE `{}` body is `SELECT *` without a FROM clause — no columns", name));
  for (const SelectItem& i : *body.items) {
    if (has_aggregate_or_window(i.expr)) {
      reasons.push_back("an aggregate");
      break;
    }
  }
  if (!reasons.empty()) {
    std::string joined;
    for (size_t i = 0; i < reasons.size(); ++i) {
      if (i) joined += " + ";
      joined += reasons[i];
    }
    return EngineError::bind(format_text(
        "`{}` uses a FROM-less body + {}, which is not supported yet (only a constant-row projection is flattenable)",
        name, joined));
  }
  if (!s.joins.empty()) return EngineError::bind(format_text("a FROM-less CTE (`{}`) cannot appear in a JOIN yet", name));
  SubstMap map;
  // When two items share a name the first one wins, because try_emplace does not overwrite.
  for (const SelectItem& i : *body.items) map.try_emplace(fold(fromless_name(i)), i.expr);
  if (!s.items) {
    s.items = *body.items;
  } else {
    for (SelectItem& item : *s.items) {
      // A reference loses its name once a constant replaces it. Noting the name first lets the
      // output column keep it: `SELECT x` over `SELECT 1 AS x` becomes `SELECT 1 AS x`.
      bool bare = !item.alias && (item.expr.is<Expr::Column>() || item.expr.is<Expr::QualifiedColumn>());
      std::string written;
      if (bare) written = item.expr.is<Expr::Column>() ? item.expr.as<Expr::Column>().name
                                                       : item.expr.as<Expr::QualifiedColumn>().column;
      ORV_TRY(substitute_columns(item.expr, map, name, second, ctx));
      if (bare && !item.expr.is<Expr::Column>() && !item.expr.is<Expr::QualifiedColumn>()) item.alias = written;
    }
  }
  if (s.where) ORV_TRY(substitute_columns(*s.where, map, name, second, ctx));
  // The query's own condition was substituted on the line above; the body's needs nothing, having
  // no table of its own.
  s.where = and_where(std::move(body.where), std::move(s.where));
  s.from_table.reset();
  s.from_alias.reset();
  return ok_status();
}

// ---------------------------------------------------------------------------
// Splices

std::string body_old_name(const Select& body) {
  // The one name the body's references can use for its table: the alias if there is one, since
  // that hides the table name.
  if (body.from_alias) return *body.from_alias;
  return body.from_table ? *body.from_table : std::string();
}

// Substitutes every clause that reads the body's columns; an unaliased item
// that is replaced keeps the name the query wrote.
Status substitute_select(Select& s, const SubstMap& map, std::string_view q1, std::string_view q2, Ctx& ctx) {
  // WHERE is left out; expand_cte_from handles it separately, because it is needed for `*` queries
  // too.
  if (s.items) {
    for (SelectItem& item : *s.items) {
      std::string written;
      if (const auto* c = item.expr.get<Expr::Column>()) written = c->name;
      if (const auto* q = item.expr.get<Expr::QualifiedColumn>()) written = q->column;
      bool was_ref = !written.empty();
      ORV_TRY(substitute_columns(item.expr, map, q1, q2, ctx));
      if (was_ref && !item.alias) {
        std::string now;
        if (const auto* c = item.expr.get<Expr::Column>()) now = c->name;
        if (const auto* q = item.expr.get<Expr::QualifiedColumn>()) now = q->column;
        // Set only when the name would change. If x stands for `a`, `SELECT x` becomes `a AS x`,
        // whereas a column that keeps its name needs no alias.
        if (now != written) item.alias = written;
      }
    }
  }
  for (Expr& g : s.group_by) ORV_TRY(substitute_columns(g, map, q1, q2, ctx));
  if (s.having) ORV_TRY(substitute_columns(*s.having, map, q1, q2, ctx));
  for (OrderItem& o : s.order_by) ORV_TRY(substitute_columns(o.expr, map, q1, q2, ctx));
  for (FromItem& j : s.joins) ORV_TRY(substitute_columns(j.on, map, q1, q2, ctx));
  return ok_status();
}

// `params` may be null when the caller does not need the count. Compound bodies are refused, as a
// join can only be spliced with a single table.
Result<Select> parse_body(std::string_view text, std::string_view what, std::string_view name, uint16_t* params) {
  auto parsed = parse_select_text(text);
  if (!parsed.ok()) {
    return EngineError::bind(format_text("{} `{}` body does not parse: {}", what, name, parsed.error().display()));
  }
  SelectText body = std::move(parsed).value();
  if (params) *params = body.param_count;
  if (!body.statement.is<Select>()) {
    return EngineError::bind(format_text("{} `{}` body is not a simple SELECT", what, name));
  }
  return std::move(body.statement.as<Select>());
}

// A spliced body's WHERE joins the referencing query's, where other tables
// may share a column name: its bare names of the base's columns take the
// name the base now answers to.
void qualify_body_where(Select& body, const Ctx& ctx, std::string_view now) {
  // Call this before from_table is moved out of the body, since both the old name and the base
  // come from it. For the name v, `FROM t AS x WHERE x.a > 1 AND b < 2` gives `v.a > 1 AND v.b <
  // 2`.
  if (!body.where || !body.from_table) return;
  const std::string old = body_old_name(body);
  const TableDef* base = catalog_table(ctx, *body.from_table);
  // Bare names first get the old name, so the one renaming below covers them together with the
  // references that were already qualified.
  qualify_base_columns(*body.where, old, base);
  rename_qualifier(*body.where, old, now);
}

// Whether a RIGHT or FULL join null-extends the FROM item. A filtering body
// spliced there would have its WHERE judge the null-extended rows too and
// drop them: such a body stays a derived table.
bool from_null_extended(const Select& s) {
  return std::any_of(s.joins.begin(), s.joins.end(),
                     [](const FromItem& j) { return j.kind == JoinKind::Right || j.kind == JoinKind::Full; });
}

void keep_derived(Select& s, Select body, std::string alias) {
  s.from_table.reset();
  // Wraps the body, expanded by now, as a derived table under the name the query uses.
  s.from_subquery = Box<Query>(Query{std::move(body)});
  s.from_alias = std::move(alias);
}

// A body column written `+n` with no alias is named "+n", as it is listed by
// `SELECT *`; its base name `n` keeps reaching the base column, as it did for
// the views stored before the plus was kept. A reference by the listed name
// is that column (behind its plus), never the string a double-quoted unknown
// name falls back to.
// The body item listed as `name`, when that is an unaliased `+col`.
const SelectItem* plus_item(const Select& body, std::string_view name) {
  // `body.items` must be set. An aliased item is found by its alias as usual and is not considered
  // here.
  for (const SelectItem& i : *body.items) {
    if (i.alias || i.text.empty() || !ascii_iequals(i.text, name)) continue;
    if (i.expr.plus_column() && (i.expr.is<Expr::Column>() || i.expr.is<Expr::QualifiedColumn>())) return &i;
  }
  return nullptr;
}

// The listed name a reference asks for: a bare name, or one qualified by the
// name the body answers to.
std::optional<std::string_view> asked_name(const Expr& e, std::string_view qualifier) {
  // None for other expressions and for references qualified by some other table.
  if (const auto* c = e.get<Expr::Column>()) return c->name;
  if (const auto* q = e.get<Expr::QualifiedColumn>(); q && ascii_iequals(q->table, qualifier)) return q->column;
  return std::nullopt;
}

// Into aggregate and window arguments too: they read the view's columns as
// any other clause does.
void resolve_plus_names(Expr& e, const Select& body, std::string_view qualifier) {
  if (e.is<Expr::Column>() || e.is<Expr::QualifiedColumn>()) {
    auto asked = asked_name(e, qualifier);
    if (const SelectItem* i = asked ? plus_item(body, *asked) : nullptr) {
      const auto* q = i->expr.get<Expr::QualifiedColumn>();
      std::string base = q ? q->column : i->expr.as<Expr::Column>().name;
      // The rewritten reference keeps the plus, and its qualifier ties it to the body, so no
      // output alias can capture the name.
      e = Expr::make(Expr::QualifiedColumn{std::string(qualifier), std::move(base), true});
    }
    return;
  }
  each_child(e, [&](Expr& c) { resolve_plus_names(c, body, qualifier); });
}

void resolve_plus_names(Select& s, const Select& body, std::string_view qualifier) {
  if (!body.items) return;
  // The aliases are set first: the walk below replaces the references, after which the listed name
  // could no longer be read from them.
  if (s.items) {
    for (SelectItem& item : *s.items) {
      // Asked for by itself, the answer takes the body's name for it.
      auto asked = item.alias ? std::nullopt : asked_name(item.expr, qualifier);
      if (const SelectItem* listed = asked ? plus_item(body, *asked) : nullptr) item.alias = listed->text;
    }
  }
  each_clause_expr(s, [&](Expr& e) { resolve_plus_names(e, body, qualifier); });
}

// Splices a view named in FROM. The steps depend on their order: expand the body, make sure it is
// simple, judge the query's references against what the body shows, and only then replace the
// table.
Status expand_view_from(Select& s, std::string_view name, const std::string& text, Ctx& ctx, uint32_t depth) {
  if (s.from_alias) return EngineError::bind(format_text("aliasing a view (`{}`) is not supported yet", name));
  auto parsed = parse_select_text(text);
  if (!parsed.ok()) {
    return EngineError::bind(format_text("view `{}` body does not parse: {}", name, parsed.error().display()));
  }
  SelectText bt = std::move(parsed).value();
  if (bt.param_count > 0) return EngineError::bind(format_text("view `{}` body must not use parameters", name));
  if (!bt.statement.is<Select>()) return EngineError::bind(format_text("view `{}` body is not a simple SELECT", name));
  Select body = std::move(bt.statement.as<Select>());
  // A view sees the views only: the statement's CTEs are not in its scope.
  NameMap no_ctes;
  // The nested context starts from the current copy count and hands it back below, so that views
  // within views draw on one budget.
  Ctx inner{ctx.views, no_ctes, ctx.schema, ctx.copied, ctx.budget};
  ORV_TRY(expand_select(body, inner, depth + 1));
  ctx.copied = inner.copied;
  ORV_TRY(check_simple(body, name));
  // Kept derived, the view's filter runs before the outer join adds its null rows.
  if (body.where && from_null_extended(s)) {
    keep_derived(s, std::move(body), std::string(name));
    return ok_status();
  }
  if (!s.items && body.items && !s.joins.empty()) return EngineError::bind(star_message(name));
  // Must precede the hidden-column check: the body is listed there by base names, so `v."+n"`
  // would be refused if it had not yet become v.n.
  resolve_plus_names(s, body, name);
  if (auto ex = exposure_of(body)) {
    HiddenCheck check{ctx, *ex, catalog_table(ctx, *body.from_table), {std::string(name)}, std::string(name)};
    ORV_TRY(check.select(s));
    ORV_TRY(expand_body_star(s.items, check.qualifiers, *ex, body, std::string(name)));
    ORV_TRY(joins_over_visible(s, ctx, *ex));
  }
  // The base answers to the view's name only: left under its own name it
  // would capture an enclosing query's references to that table.
  qualify_body_where(body, ctx, name);
  s.from_table = std::move(body.from_table);
  s.from_alias = std::string(name);
  // Safe to merge with the query's WHERE because a body in a null-extended FROM position has
  // already returned above.
  s.where = and_where(std::move(body.where), std::move(s.where));
  if (!s.items) s.items = std::move(body.items);
  return ok_status();
}

// Unlike a view, a CTE may be aliased, may be compound, may lack a FROM and may rename or compute
// columns. The renamed and computed ones are copied into the query through a substitution map,
// which leaves a simple body to splice.
Status expand_cte_from(Select& s, std::string_view name, const std::string& text, Ctx& ctx, uint32_t depth) {
  std::string alias = s.from_alias ? *s.from_alias : std::string(name);
  auto parsed = parse_select_text(text);
  if (!parsed.ok()) {
    return EngineError::bind(format_text("CTE `{}` body does not parse: {}", name, parsed.error().display()));
  }
  SelectText bt = std::move(parsed).value();
  if (bt.statement.is<Compound>()) {
    // A SELECT has a single slot for a derived FROM, and a compound body needs it.
    if (s.from_subquery) {
      return EngineError::bind(
          format_text("CTE `{}` has a compound body and the statement already has a derived table in its FROM", name));
    }
    Compound c = std::move(bt.statement.as<Compound>());
    // The arms are expanded like any compound body, with this statement's
    // CTEs and views in scope.
    for (Select& arm : c.arms) ORV_TRY(expand_select(arm, ctx, depth + 1));
    // After the arms are expanded, since that is when an arm may turn out to be a bare `*` over
    // another compound.
    flatten_compound_arms(c);
    s.from_table.reset();
    s.from_alias = alias;
    s.from_subquery = Box<Query>(Query{std::move(c)});
    return ok_status();
  }
  if (!bt.statement.is<Select>()) return EngineError::bind(format_text("CTE `{}` body is not a simple SELECT", name));
  Select body = std::move(bt.statement.as<Select>());
  // The same context is passed on, so a CTE body can use other CTEs and views. One that names
  // itself returns here until kMaxNesting refuses it.
  ORV_TRY(expand_select(body, ctx, depth + 1));
  if (!body.from_table) return splice_fromless(s, name, std::move(body), alias, ctx);
  if (body.where && from_null_extended(s)) {
    keep_derived(s, std::move(body), alias);
    return ok_status();
  }
  resolve_plus_names(s, body, alias);

  const TableDef* base = catalog_table(ctx, *body.from_table);
  std::optional<Exposure> ex = exposure_of(body);
  // No map is needed when each output name already is the base column's name. Aggregates must not
  // be copied into a query either: without a map their items stay in place and check_simple
  // refuses them.
  bool build_map = body.items.has_value();
  if (build_map) {
    bool all_bare = std::all_of(body.items->begin(), body.items->end(),
                                [](const SelectItem& i) { return !i.alias && i.expr.is<Expr::Column>(); });
    bool agg = body.group_by.empty() &&
               std::any_of(body.items->begin(), body.items->end(),
                           [](const SelectItem& i) { return has_aggregate_or_window(i.expr); });
    if (all_bare || agg) build_map = false;
  }
  SubstMap map;
  if (build_map) {
    for (const SelectItem& i : *body.items) {
      std::string key;
      if (i.alias) key = *i.alias;
      else if (const auto* c = i.expr.get<Expr::Column>()) key = c->name;
      else if (const auto* q = i.expr.get<Expr::QualifiedColumn>()) key = q->column;
      if (key.empty()) continue;
      // Duplicate output names resolve to the first item. The map's values are still in the body's
      // own terms here and are requalified below.
      map.try_emplace(fold(key), i.expr);
    }
    if (map.empty()) build_map = false;
  }
  const std::string old = body_old_name(body);
  // Judged on the names as written, reported once the body is known to be
  // flattenable at all.
  Status hidden = ok_status();
  if (ex) {
    HiddenCheck check{ctx, *ex, base, {std::string(name), alias}, std::string(name)};
    // Has to look at the references before substitution turns them into base columns. The error
    // waits so that an unsupported body is reported as such first.
    hidden = check.select(s);
    ORV_TRY(expand_body_star(s.items, check.qualifiers, *ex, body, alias));
    ORV_TRY(joins_over_visible(s, ctx, *ex));
  }
  if (build_map) {
    // Qualified, so a substituted term is never captured by an output alias
    // of the referencing SELECT that happens to share the base column's name.
    for (auto& [k, v] : map) {
      // Take c as `SELECT a + 1 AS x FROM t WHERE b > 0`. x maps to `c.a + 1`, and `SELECT x FROM
      // c WHERE x < 5` ends as `SELECT c.a + 1 AS x FROM t AS c WHERE c.b > 0 AND c.a + 1 < 5`.
      rename_qualifier(v, old, alias);
      qualify_bare_columns(v, alias);
    }
    if (s.items) {
      ORV_TRY(substitute_select(s, map, name, alias, ctx));
    } else if (s.joins.empty()) {
      // A `*` over the CTE alone takes the body's items whole, aliases included, so no
      // substitution is needed in the list.
      std::vector<SelectItem> items = *body.items;
      for (SelectItem& i : items) rename_qualifier(i.expr, old, alias);
      s.items = std::move(items);
    } else {
      return EngineError::bind(star_message(name));
    }
    // Before the body's filter is merged in below; that filter is written in base columns and must
    // not be substituted.
    if (s.where) ORV_TRY(substitute_columns(*s.where, map, name, alias, ctx));
    // The references now hold the body's expressions, so its list has done its work. Dropping it
    // lets check_simple judge the rest of the body without objecting to aliases and computed
    // columns.
    body.items.reset();
  }
  ORV_TRY(check_simple(body, name));
  ORV_TRY(std::move(hidden));
  qualify_body_where(body, ctx, alias);
  s.from_table = std::move(body.from_table);
  // The base table takes the name the query uses, which is also the qualifier given to the
  // substituted columns.
  s.from_alias = alias;
  s.where = and_where(std::move(body.where), std::move(s.where));
  if (!s.items && body.items) {
    if (!s.joins.empty()) return EngineError::bind(star_message(name));
    s.items = std::move(body.items);
  }
  return ok_status();
}


Status splice_join(Select& outer, size_t index, std::string_view name, Select body, Ctx& ctx, uint32_t depth,
                   bool explicit_projection, const QualifiedRefs& refs) {
  // Stays valid during the splice, because only the body is expanded here and the outer join list
  // does not change size.
  FromItem& j = outer.joins[index];
  // In these joins the body's rows survive without a match, so a filter moved into ON would no
  // longer remove any of them.
  if (j.kind == JoinKind::Right || j.kind == JoinKind::Full) {
    return EngineError::bind(format_text("`{}` on the preserved side of a RIGHT/FULL JOIN is not supported yet", name));
  }
  std::string alias = j.alias ? *j.alias : std::string(name);
  ORV_TRY(expand_select(body, ctx, depth + 1));
  ORV_TRY(check_simple(body, name));
  // `*` would expand to all columns of the base table, including those the body left out.
  if (body.items && !explicit_projection) return EngineError::bind(star_message(name));
  if (body.items) {
    // `refs` holds the qualified references as the query wrote them. Those under this join's name
    // must be in the body's list; other qualifiers belong to other tables.
    for (const auto& [q, c] : refs) {
      if (!ascii_iequals(q, alias)) continue;
      bool selected = std::any_of(body.items->begin(), body.items->end(), [&](const SelectItem& i) {
        if (i.alias) return ascii_iequals(*i.alias, c);
        if (const auto* col = i.expr.get<Expr::Column>()) return ascii_iequals(col->name, c);
        if (const auto* qc = i.expr.get<Expr::QualifiedColumn>()) return ascii_iequals(qc->column, c);
        return false;
      });
      if (!selected) {
        return EngineError::bind(format_text(
            "`{}.{}`: the CTE `{}` does not select `{}`. Joining a CTE splices its base table in under the CTE's "
            "name, so a column the CTE hid would be read from the base instead of refused — add it to the CTE's "
            "select list.",
            alias, c, name, c));
      }
    }
  }
  if (auto ex = exposure_of(body)) {
    const std::vector<std::string> qualifiers{alias};
    ORV_TRY(expand_body_star(outer.items, qualifiers, *ex, body, alias));
    // May turn NATURAL into USING, so it has to come before the test for USING/NATURAL further
    // down.
    ORV_TRY(join_over_shown(j, left_columns(ctx, outer, index, nullptr), ex->visible));
  }
  const std::string old = body_old_name(body);
  if (body.where) {
    // The body has a single table, so any other qualifier in its filter is an error. It is
    // reported here because, once inside ON, the name could match a table of the outer query.
    if (auto bad = check_qualifiers(*body.where, old)) {
      return EngineError::bind(format_text("no such column: {}.{}", bad->first, bad->second));
    }
    qualify_bare_columns(*body.where, old);
    rename_qualifier(*body.where, old, alias);
    // The subtree goes into a larger expression next, and its cached height and size have to be
    // right for that.
    ORV_TRY(remake(*body.where));
  }
  j.name = *body.from_table;
  j.alias = alias;
  if (body.where) {
    if (!j.using_columns.empty() || j.natural) {
      return EngineError::bind(format_text(
          "CTE `{}` has a WHERE and is joined with USING/NATURAL, whose join condition is built later from the "
          "column list — the CTE's filter would be dropped. Write the join with an explicit ON.",
          name));
    }
    // The filter goes into ON rather than WHERE: under a LEFT JOIN, a left row whose partners are
    // all filtered out must still appear once with nulls, and a WHERE would drop it.
    j.on = Expr::binary(BinaryOp::And, std::move(j.on), std::move(*body.where));
  }
  return ok_status();
}

Status expand_cte_join(Select& outer, size_t index, const std::string& text, Ctx& ctx, uint32_t depth,
                       bool explicit_projection, const QualifiedRefs& refs) {
  // A copy, because splice_join overwrites the join's name while still using this one in messages.
  const std::string name = outer.joins[index].name;
  uint16_t params = 0;
  ORV_ASSIGN(Select body, parse_body(text, "CTE", name, &params));
  if (params > 0) return EngineError::bind(format_text("CTE `{}` body must not use parameters", name));
  return splice_join(outer, index, name, std::move(body), ctx, depth, explicit_projection, refs);
}

// True when the SELECT adds nothing to its derived table: every clause that could filter, order,
// rename or limit is absent.
bool plain_star_over_derived(const Select& s) {
  return s.from_subquery && !s.items && s.joins.empty() && !s.distinct && !s.where && s.group_by.empty() &&
         !s.having && s.order_by.empty() && !s.limit && !s.offset;
}

void collapse_star_derived(Query& q) {
  for (int i = 0; i < kMaxPassThrough; ++i) {
    if (!q.is_select() || !plain_star_over_derived(q.select())) return;
    // Moved out first, since the inner query is owned by `q` and assigning over `q` directly would
    // destroy its own source.
    Query inner = std::move(*q.select().from_subquery);
    q = std::move(inner);
  }
}

// The names a SELECT picks when it does nothing but pick columns from one derived table; none as
// soon as it renames, computes, filters or orders.
std::optional<std::vector<std::string>> projection_passthrough(const Select& s) {
  if (!s.from_subquery || !s.joins.empty() || s.distinct || s.where || !s.group_by.empty() || s.having ||
      !s.order_by.empty() || s.limit || s.offset || !s.items) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const SelectItem& i : *s.items) {
    if (i.alias) return std::nullopt;
    if (const auto* c = i.expr.get<Expr::Column>()) {
      names.push_back(c->name);
    } else if (const auto* q = i.expr.get<Expr::QualifiedColumn>(); q && s.from_alias && q->table == *s.from_alias) {
      names.push_back(q->column);
    } else {
      return std::nullopt;
    }
  }
  return names;
}

std::optional<std::vector<std::string>> output_names(const Query& q) {
  const Select* s = nullptr;
  if (q.is_select()) {
    s = &q.select();
  } else if (!q.compound().arms.empty()) {
    // A compound takes its column names from its first arm.
    s = &q.compound().arms[0];
  }
  if (!s || !s->items) return std::nullopt;
  std::vector<std::string> names;
  for (const SelectItem& i : *s->items) {
    // A single unnamed column makes the whole answer absent, so callers can rely on the names
    // lining up with the items.
    if (i.alias) names.push_back(*i.alias);
    else if (const auto* c = i.expr.get<Expr::Column>()) names.push_back(c->name);
    else if (const auto* qc = i.expr.get<Expr::QualifiedColumn>()) names.push_back(qc->column);
    else return std::nullopt;
  }
  return names;
}

// Removes `SELECT *` wrappers around arms, merging nested compounds into the list where that keeps
// the result. ops[i - 1] is the operator between arm i and what stands to its left.
void flatten_compound_arms(Compound& c) {
  for (size_t i = 0; i < c.arms.size();) {
    Select& arm = c.arms[i];
    if (!plain_star_over_derived(arm)) {
      ++i;
      continue;
    }
    Query& q = *arm.from_subquery;
    if (!q.is_select()) {
      Compound& inner = q.compound();
      bool plain = inner.order_by.empty() && !inner.limit && !inner.offset;
      // Operators apply from left to right, so a first arm can be opened whatever it holds.
      // Further right the inner operators must equal the outer one: `a UNION (b UNION c)` opens,
      // but `a EXCEPT (b EXCEPT c)` would mean something else.
      bool ops_ok = i == 0 || (c.ops[i - 1] != SetOp::Except &&
                               std::all_of(inner.ops.begin(), inner.ops.end(), [&](SetOp o) { return o == c.ops[i - 1]; }));
      if (!plain || !ops_ok) {
        ++i;
        continue;
      }
      // Taken out before the erase below, which destroys the arm that owns them.
      std::vector<Select> arms = std::move(inner.arms);
      std::vector<SetOp> ops = std::move(inner.ops);
      size_t n = arms.size();
      c.arms.erase(c.arms.begin() + static_cast<ptrdiff_t>(i));
      c.arms.insert(c.arms.begin() + static_cast<ptrdiff_t>(i), std::make_move_iterator(arms.begin()),
                    std::make_move_iterator(arms.end()));
      // Arms {x, D, z} with operators {p, q}, where D holds {b, c} joined by r, become {x, b, c,
      // z} with {p, r, q}: inserting at i puts r behind the operator that led to D.
      c.ops.insert(c.ops.begin() + static_cast<ptrdiff_t>(i), ops.begin(), ops.end());
      i += n;
      continue;
    }
    Select& inner = q.select();
    // ORDER BY and LIMIT of an arm would apply to the whole compound if the wrapper went away, so
    // the arm keeps it.
    if (!inner.order_by.empty() || inner.limit || inner.offset) {
      ++i;
      continue;
    }
    // Goes through a local because `inner` lives inside the very arm being assigned.
    Select moved = std::move(inner);
    c.arms[i] = std::move(moved);
    ++i;
  }
}

bool qualifies_simple(const Select& body, std::string_view name) { return check_simple(body, name).ok(); }

Status splice_from_derived(Select& s, Ctx& ctx, uint32_t depth) {
  // The query is taken out of the SELECT; a successful path either splices it or puts it back as
  // from_subquery at the end.
  Query body = std::move(*s.from_subquery);
  s.from_subquery.reset();
  if (body.is_select()) {
    ORV_TRY(expand_select(body.select(), ctx, depth + 1));
  } else {
    for (Select& arm : body.compound().arms) ORV_TRY(expand_select(arm, ctx, depth + 1));
    flatten_compound_arms(body.compound());
  }
  for (int i = 0; i < kMaxPassThrough; ++i) {
    collapse_star_derived(body);
    if (!body.is_select()) break;
    // A layer that only picks columns can be dropped if the layer below provides all of them by
    // name.
    auto names = projection_passthrough(body.select());
    if (!names) break;
    Query& inner = *body.select().from_subquery;
    auto inner_names = output_names(inner);
    if (!inner_names) break;
    if (!std::all_of(names->begin(), names->end(), [&](const std::string& n) { return in_names(*inner_names, n); })) break;
    std::vector<std::string> hidden;
    for (const std::string& n : *inner_names) {
      if (!in_names(*names, n)) hidden.push_back(n);
    }
    if (!s.items && !s.joins.empty()) break;
    // If the query mentions a column the layer hides, the layer stays. Without it, `SELECT b` over
    // a layer showing only a would find b one level down instead of being refused.
    if (!hidden.empty() && select_uses_columns(s, hidden)) break;
    // Writing out `*` preserves the layer's choice and order of columns once the layer is gone.
    if (!s.items) {
      std::vector<SelectItem> items;
      for (const std::string& n : *names) items.push_back(SelectItem{Expr::column(n), std::nullopt, {}});
      s.items = std::move(items);
    }
    // Again through a local, since `inner` is owned by the body it replaces.
    Query next = std::move(inner);
    body = std::move(next);
  }
  if (!body.is_select()) flatten_compound_arms(body.compound());
  if (s.from_alias && body.is_select() && qualifies_simple(body.select(), *s.from_alias)) {
    Select& b = body.select();
    // A body that hides columns the query names stays a derived table: the
    // planner then refuses the name against the body's own output.
    bool keep = (!s.items && b.items && !s.joins.empty()) || (b.where && from_null_extended(s));
    if (!keep) {
      if (auto ex = exposure_of(b)) {
        HiddenCheck check{ctx, *ex, catalog_table(ctx, *b.from_table), {*s.from_alias}, *s.from_alias};
        // A hidden column is no error at this point: it only means that the body is kept as a
        // derived table.
        keep = !check.select(s).ok();
      }
    }
    if (!keep) {
      if (auto ex = exposure_of(b)) {
        const std::vector<std::string> qualifiers{*s.from_alias};
        ORV_TRY(expand_body_star(s.items, qualifiers, *ex, b, *s.from_alias));
        ORV_TRY(joins_over_visible(s, ctx, *ex));
      }
      std::string old = body_old_name(b);
      // The alias stays on the SELECT and now names the base table, so the query's references hold
      // without substitution; only the body's filter needs the new name.
      qualify_body_where(b, ctx, *s.from_alias);
      s.from_table = std::move(b.from_table);
      s.where = and_where(std::move(b.where), std::move(s.where));
      if (!s.items) s.items = std::move(b.items);
      return ok_status();
    }
  }
  // Whatever still reads from somewhere stays a derived table. What is left is a constant row,
  // which can be folded into the query.
  if (!body.is_select() || body.select().from_table || body.select().from_subquery || !body.select().joins.empty()) {
    s.from_subquery = Box<Query>(std::move(body));
    return ok_status();
  }
  std::string alias = s.from_alias ? *s.from_alias : std::string();
  return splice_fromless(s, alias, std::move(body.select()), alias, ctx);
}

// `moved` is set when a subquery at or below `e` was expanded. Only then can
// the cached height and size of `e` change, so only then is it rebuilt: a
// rebuild moves every node of the chain into a fresh one, and most trees
// hold no subquery at all.
Status expand_expr_noting(Expr& e, Ctx& ctx, uint32_t depth, bool& moved) {
  // One level per recursion, so a deeply nested expression gives an error instead of exhausting
  // the stack.
  ORV_TRY(enter_expression_level());
  Status st = ok_status();
  bool below = false;
  each_child(e, [&](Expr& c) {
    if (!st.ok()) return;
    st = expand_expr_noting(c, ctx, depth, below);
  });
  ORV_TRY(std::move(st));
  each_query(e, [&](Query& q) {
    if (!st.ok()) return;
    st = expand_query(q, ctx, depth);
    below = true;
  });
  ORV_TRY(std::move(st));
  // Nothing below was expanded, so the cached height still holds and is merely compared with the
  // limit.
  if (!below) return e.height > kMaxTreeHeight ? too_deep() : ok_status();
  moved = true;
  return remake(e);
}

Status expand_expr(Expr& e, Ctx& ctx, uint32_t depth) {
  bool moved = false;
  return expand_expr_noting(e, ctx, depth, moved);
}

// Expands a query inside an expression, then removes wrapper layers around the result. It has no
// referencing FROM to splice into, so only the query itself changes shape.
Status expand_query(Query& q, Ctx& ctx, uint32_t depth) {
  if (q.is_select()) {
    ORV_TRY(expand_select(q.select(), ctx, depth));
  } else {
    for (Select& arm : q.compound().arms) ORV_TRY(expand_select(arm, ctx, depth));
    flatten_compound_arms(q.compound());
  }
  collapse_star_derived(q);
  if (q.is_select()) {
    Select& s = q.select();
    if (auto names = projection_passthrough(s)) {
      Query& inner_q = *s.from_subquery;
      auto inner_names = output_names(inner_q);
      // The inner query needs an item list with names for all its columns, as the picks are
      // matched to items by position.
      bool usable = inner_q.is_select() && inner_names && inner_q.select().items &&
                    std::all_of(names->begin(), names->end(),
                                [&](const std::string& n) { return in_names(*inner_names, n); });
      if (usable) {
        Select inner = std::move(inner_q.select());
        std::vector<SelectItem>& items = *inner.items;
        size_t pairs = std::min(items.size(), inner_names->size());
        std::vector<bool> taken(pairs, false);
        std::vector<SelectItem> out;
        // The picked columns move to the front in the order asked for and the rest follow. With
        // inner columns a, b, c and picks c, a the list becomes c, a, b, and carried_count is 1
        // for the trailing b.
        for (const std::string& n : *names) {
          for (size_t k = 0; k < pairs; ++k) {
            if (!taken[k] && ascii_iequals((*inner_names)[k], n)) {
              out.push_back(items[k]);
              taken[k] = true;
              break;
            }
          }
        }
        for (size_t k = 0; k < pairs; ++k) {
          if (!taken[k]) out.push_back(items[k]);
        }
        inner.carried_count = static_cast<uint16_t>(out.size() - names->size());
        inner.items = std::move(out);
        // Built separately from `q`, which until the assignment still owns what `s` and `inner_q`
        // refer to.
        Query replaced{std::move(inner)};
        q = std::move(replaced);
      }
    }
  }
  if (!q.is_select()) flatten_compound_arms(q.compound());
  return ok_status();
}

// `clauses_hold_queries` false: the parser found no query in the clauses as
// written, so their walk (which acts only at queries) is left out.
Status expand_select(Select& s, Ctx& ctx, uint32_t depth, bool clauses_hold_queries) {
  // Each body, view or derived table is expanded with depth + 1, so this one test covers all kinds
  // of nesting.
  if (depth > kMaxNesting) return EngineError::bind("view nesting too deep (recursive view?)");
  // The qualified references of the clauses as written, gathered only when a
  // join is spliced (nothing before the first splice changes a clause).
  std::optional<QualifiedRefs> written_refs;
  // Computed at the first splice and reused for later joins, because splicing adds the bodies' own
  // references to the ON conditions.
  auto refs = [&]() -> const QualifiedRefs& {
    if (!written_refs) {
      written_refs.emplace();
      each_clause_expr(s, [&](const Expr& e) { qualified_column_refs(e, *written_refs); });
    }
    return *written_refs;
  };
  // Recorded now, since the steps below may fill in an item list for a query that wrote `*`.
  const bool explicit_projection = s.items.has_value();
  std::optional<size_t> kept;
  for (size_t i = 0; i < s.joins.size(); ++i) {
    FromItem& j = s.joins[i];
    if (!j.subquery) {
      // CTEs are looked up before views, so a CTE hides a view of the same name.
      if (const std::string* body = lookup_ci(ctx.ctes, j.name)) {
        ORV_TRY(expand_cte_join(s, i, *body, ctx, depth, explicit_projection, refs()));
      } else if (lookup_ci(ctx.views, j.name)) {
        return EngineError::bind(format_text("view `{}` used in a JOIN is not supported yet", j.name));
      }
      continue;
    }
    Query q = std::move(*j.subquery);
    j.subquery.reset();
    if (q.is_select() && check_simple(q.select(), j.name).ok()) {
      // Copied because the splice overwrites j.name while the name is still in use.
      const std::string derived_name = j.name;
      ORV_TRY(splice_join(s, i, derived_name, std::move(q.select()), ctx, depth, explicit_projection, refs()));
      continue;
    }
    // A derived table that cannot be flattened can run only as the leading FROM source. Swapping
    // it with the FROM table is sound for a first INNER join with a plain ON, where the order of
    // the sides does not affect which rows match.
    bool movable = i == 0 && !j.natural && j.kind == JoinKind::Inner && j.using_columns.empty() && !s.from_subquery &&
                   s.from_table.has_value();
    if (!movable) {
      return EngineError::bind(format_text(
          "the derived table `{}` in JOIN position has a body that cannot be spliced (join/aggregate/DISTINCT/compound "
          "bodies need materialization), and materialization is only available for the FIRST join, INNER, with a "
          "plain ON — write it as the leading FROM source or as a CTE",
          j.name));
    }
    j.subquery = Box<Query>(std::move(q));
    // At most one join can set this, as `movable` requires i == 0.
    kept = i;
  }
  if (kept) {
    // `FROM t JOIN (...) d ON c` becomes `FROM (...) d JOIN t ON c`; the joins after it keep their
    // places.
    FromItem j = std::move(s.joins[0]);
    s.joins.erase(s.joins.begin());
    std::string t = std::move(*s.from_table);
    std::optional<std::string> a = std::move(s.from_alias);
    s.from_table.reset();
    std::string derived_name = j.alias ? *j.alias : j.name;
    // The derived table now comes first: a `*` keeps the written order.
    if (!s.items) {
      std::vector<SelectItem> items;
      items.push_back(SelectItem{Expr::make(Expr::QualifiedStar{a ? *a : t}), std::nullopt, {}});
      items.push_back(SelectItem{Expr::make(Expr::QualifiedStar{derived_name}), std::nullopt, {}});
      s.items = std::move(items);
    }
    s.from_subquery = std::move(j.subquery);
    s.from_alias = derived_name;
    FromItem moved;
    moved.name = std::move(t);
    moved.alias = std::move(a);
    moved.on = std::move(j.on);
    s.joins.insert(s.joins.begin(), std::move(moved));
  }
  // Follows the join splices, so that subqueries brought in by a body's filter are in place before
  // the walk.
  if (clauses_hold_queries) {
    Status st = ok_status();
    each_clause_expr(s, [&](Expr& e) {
      if (st.ok()) st = expand_expr(e, ctx, depth);
    });
    ORV_TRY(std::move(st));
  }
  if (s.from_subquery) ORV_TRY(splice_from_derived(s, ctx, depth));
  if (!s.from_table) return ok_status();
  // Copied because the callee replaces s.from_table while still using the name.
  const std::string name = *s.from_table;
  if (const std::string* body = lookup_ci(ctx.ctes, name)) return expand_cte_from(s, name, *body, ctx, depth);
  if (const std::string* body = lookup_ci(ctx.views, name)) return expand_view_from(s, name, *body, ctx, depth);
  return ok_status();
}

// A write needs a real table, so a target that names a CTE or view is refused with the statement's
// own verb in the message.
Status target_check(std::string_view word, std::string_view name, const Ctx& ctx) {
  if (lookup_ci(ctx.ctes, name)) return EngineError::bind(format_text("cannot {} a CTE (`{}`)", word, name));
  if (lookup_ci(ctx.views, name)) return EngineError::bind(format_text("cannot {} a view (`{}`)", word, name));
  return ok_status();
}

uint64_t statement_nodes(const Statement& stmt) {
  uint64_t n = 0;
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        // Other statements count as zero and get just the fixed part of the budget.
        if constexpr (std::is_same_v<T, Select> || std::is_same_v<T, Compound>) n = query_size(node);
      },
      stmt.node);
  return n;
}

}  // namespace

Status expand_statement(Statement& stmt, const NameMap& views, const NameMap& ctes, const Schema* schema,
                        bool nested_queries) {
  Ctx ctx{views, ctes, schema};
  // A fixed allowance plus a share that grows with the statement: 100 nodes give 65536 + 1600 =
  // 67136 copied nodes.
  ctx.budget = 65536 + 16 * statement_nodes(stmt);
  // A CTE joined by name is spliced in before the clauses are walked, and
  // brings clauses of its own.
  nested_queries = nested_queries || !ctes.empty();
  switch (stmt.tag()) {
    case Statement::kSelect:
      return expand_select(stmt.as<Select>(), ctx, 0, nested_queries);
    case Statement::kCompound: {
      Compound& c = stmt.as<Compound>();
      for (Select& arm : c.arms) ORV_TRY(expand_select(arm, ctx, 0, nested_queries));
      // The arms must be expanded first, since a CTE used as an arm may have become a nested
      // compound by then.
      flatten_compound_arms(c);
      return ok_status();
    }
    case Statement::kInsert: {
      InsertStmt& ins = stmt.as<InsertStmt>();
      ORV_TRY(target_check("INSERT", ins.table, ctx));
      // Relies on the default for the last argument, so the clauses of an INSERT's SELECT are
      // searched for queries in any case.
      if (ins.select) ORV_TRY(expand_select(*ins.select, ctx, 0));
      for (ExprList& row : ins.rows) {
        // Row values, conflict assignments and RETURNING can hold subqueries, and those may name
        // views or CTEs too.
        for (Expr& e : row) ORV_TRY(expand_expr(e, ctx, 0));
      }
      for (sql::Assignment& a : ins.conflict.assignments) ORV_TRY(expand_expr(a.value, ctx, 0));
      if (ins.conflict.where) ORV_TRY(expand_expr(*ins.conflict.where, ctx, 0));
      for (Expr& e : ins.returning.exprs) ORV_TRY(expand_expr(e, ctx, 0));
      return ok_status();
    }
    case Statement::kUpdate: {
      auto& upd = stmt.as<Statement::Update>();
      ORV_TRY(target_check("UPDATE", upd.table, ctx));
      for (sql::Assignment& a : upd.assignments) ORV_TRY(expand_expr(a.value, ctx, 0));
      if (upd.where) ORV_TRY(expand_expr(*upd.where, ctx, 0));
      for (Expr& e : upd.returning.exprs) ORV_TRY(expand_expr(e, ctx, 0));
      return ok_status();
    }
    case Statement::kDelete: {
      auto& del = stmt.as<Statement::Delete>();
      ORV_TRY(target_check("DELETE", del.table, ctx));
      if (del.where) ORV_TRY(expand_expr(*del.where, ctx, 0));
      for (Expr& e : del.returning.exprs) ORV_TRY(expand_expr(e, ctx, 0));
      return ok_status();
    }
    // Other statements are left as parsed.
    default:
      return ok_status();
  }
}

}  // namespace orvane::sql::view
