/*
 * Turns each ORDER BY term into an OrderKey: a position in the projected row, a direction and a
 * collation. `resolve` peels COLLATE off a term, then tries an output position, an alias, a column
 * and an equal SELECT expression; if none fits, `sort_key_column` compiles the term and appends it
 * to the caller's projection. `check_distinct` goes over the same terms and refuses one that the
 * SELECT list does not produce. `substitute_aliases` stands apart: it rewrites a WHERE tree in
 * place and makes no keys.
 */
#include "sql/planner/order_by.h"

#include "sql/plan/render.h"
#include "sql/planner/expr_walk.h"

namespace orvane::planner::order_by {

using namespace orvane::sql;

namespace {

const char* kDistinctTail =
    " must be in the SELECT list when SELECT DISTINCT is used — otherwise which duplicate row survives is what "
    "decides the order, and the query does not say";

// The first of several equal aliases wins, and `*pos` is written only on a match.
const std::string* alias_match(const std::vector<SelectItem>& items, std::string_view name, size_t* pos) {
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].alias && *items[i].alias == name) {
      *pos = i;
      return &*items[i].alias;
    }
  return nullptr;
}

size_t star_width(const Scope& scope) { return scope.column_count(); }

}  // namespace

Result<CollationRef> term_collation(const Expr& term, const Scope& scope, const std::vector<std::string>& host,
                                    const Expr** stripped) {
  ORV_ASSIGN(binder::PeeledHost p, binder::peel_collate_host(term, host));
  *stripped = p.inner;
  return collation_ref(p.spec, scope.column_collation(*p.inner));
}

CollationRef collation_ref(const binder::CollationSpec& spec, Collation fallback) {
  switch (spec.kind) {
    case binder::CollationSpec::Kind::Builtin: return CollationRef::of(spec.builtin);
    case binder::CollationSpec::Kind::Host: return CollationRef::host(spec.host_name);
    case binder::CollationSpec::Kind::None: break;
  }
  return CollationRef::of(fallback);
}

Result<std::optional<uint16_t>> position_of(const Expr& term, size_t n) {
  auto* lit = term.get<Expr::Literal>();
  if (!lit || !lit->value.is(ValueKind::Int)) return std::optional<uint16_t>();
  int64_t p = lit->value.as_int();
  // The lower bound keeps out 0, which `p - 1` would turn into 65535 in a uint16_t. With n = 3,
  // `ORDER BY 3` gives 2, while 0 and 4 get the error.
  if (p >= 1 && static_cast<uint64_t>(p) <= n) return std::optional<uint16_t>(static_cast<uint16_t>(p - 1));
  bool one = n == 1;
  return EngineError::bind("ORDER BY " + std::to_string(p) + " is out of range — there " + (one ? "is " : "are ") +
                           std::to_string(n) + " output column" + (one ? "" : "s"));
}

std::string describe_key(const Expr& term, size_t index) {
  if (auto* c = term.get<Expr::Column>()) return "ORDER BY `" + c->name + "`";
  if (auto* q = term.get<Expr::QualifiedColumn>()) return "ORDER BY `" + q->table + "." + q->column + "`";
  const char* suffix = index == 0 ? "st" : index == 1 ? "nd" : index == 2 ? "rd" : "th";
  return "the " + std::to_string(index + 1) + suffix + " ORDER BY key";
}

// A failed lookup becomes nullopt and its error is dropped. In `resolve` such a term, if no SELECT
// item equals it, goes on to `sort_key_column`, where binding it can report the error.
std::optional<uint16_t> column_of(const Expr& e, const Scope& scope) {
  if (auto* c = e.get<Expr::Column>()) {
    auto r = scope.resolve(c->name);
    if (r.ok()) return r.value().index;
  } else if (auto* q = e.get<Expr::QualifiedColumn>()) {
    auto r = scope.resolve_qualified(q->table, q->column);
    if (r.ok()) return r.value().index;
  }
  return std::nullopt;
}

Result<uint16_t> sort_key_column(std::vector<ProjectionItem>* projection, Binder& binder, const Expr& term,
                                 const Scope& scope, size_t term_index) {
  if (!projection) return EngineError::bind(describe_key(term, term_index) + kDistinctTail);
  ORV_ASSIGN(TypedExpr bound, binder.bind_expr(term));
  // `resolve` never sends a bare integer here, because `position_of` has already taken or refused
  // it.
  if (bound.expr.is<bound::Const>())
    return EngineError::bind(describe_key(term, term_index) +
                             " is a constant — it names no column, so it orders nothing. A bare integer like "
                             "`ORDER BY 2` is an output position; an expression is not.");
  ORV_ASSIGN(ExprProgram program, lower::compile_expr(bound.expr));
  // The name is rendered from the compiled program, so this has to come before the program is
  // moved into the item.
  std::string name = explain::render_program(program, [&](uint16_t i) { return scope.column_display_name(i); });
  // A projection of 4095 items takes one more and 4095 is returned; one of 4096 is refused. The
  // returned position therefore fits uint16_t.
  if (projection->size() > 4095) return EngineError::bind("too many ORDER BY keys to sort by");
  projection->push_back(ProjectionItem::expr(std::move(program), std::move(name)));
  return static_cast<uint16_t>(projection->size() - 1);
}

Result<Resolved> resolve(const Select& select, const Scope& scope, std::vector<ProjectionItem>* projection,
                         Binder& binder, const std::vector<std::string>& host_collations) {
  Resolved out;
  // Counted from the SELECT list, not from `projection`, so a position can never name a sort-only
  // item appended for an earlier term.
  size_t n = select.items ? select.items->size() : star_width(scope);
  for (size_t t = 0; t < select.order_by.size(); ++t) {
    const OrderItem& term = select.order_by[t];
    const Expr* e = nullptr;
    ORV_ASSIGN(CollationRef coll, term_collation(term.expr, scope, host_collations, &e));
    // Peeled a second time because a CollationRef does not tell whether the collation was written
    // or is the column's own.
    ORV_ASSIGN(binder::PeeledHost written, binder::peel_collate_host(term.expr, host_collations));
    const bool collate_written = written.spec.kind != binder::CollationSpec::Kind::None;
    // A term naming an output column by position or alias sorts under that
    // column's collation unless the term writes its own.
    auto output_collation = [&](size_t item) -> Status {
      if (collate_written) return ok_status();
      if (!select.items) {
        const ColumnDef* c = scope.column_at(static_cast<uint16_t>(item));
        if (c) coll = CollationRef::of(c->collation);
        return ok_status();
      }
      const Expr* inner = nullptr;
      // The item's own COLLATE counts: `SELECT a COLLATE c AS x ... ORDER BY x` sorts under c.
      ORV_ASSIGN(coll, term_collation((*select.items)[item].expr, scope, host_collations, &inner));
      return ok_status();
    };
    ORV_ASSIGN(auto pos, position_of(*e, n));
    uint16_t column = 0;
    if (pos) {
      column = *pos;
      ORV_TRY(output_collation(*pos));
    } else if (!select.items) {
      // Under `*` the output columns are the scope's columns in order, so the scope index serves
      // as the output position.
      if (auto c = column_of(*e, scope)) {
        column = *c;
      } else {
        ORV_ASSIGN(column, sort_key_column(projection, binder, *e, scope, t));
        ++out.sort_only;
      }
    } else {
      const auto& items = *select.items;
      size_t ap = 0;
      std::optional<uint16_t> found;
      // Aliases are tried before columns: in `SELECT a AS b, b AS c ... ORDER BY b` the key is
      // item 0, which holds a.
      if (auto* c = e->get<Expr::Column>(); c && alias_match(items, c->name, &ap)) {
        found = static_cast<uint16_t>(ap);
        ORV_TRY(output_collation(ap));
      } else if (auto c = column_of(*e, scope)) {
        for (size_t i = 0; i < items.size() && !found; ++i) {
          // Only an item that is itself a column reference is compared, by resolved index, so `n`
          // matches `w.n`. An item that wraps the column in an expression does not match.
          bool is_ref = items[i].expr.is<Expr::Column>() || items[i].expr.is<Expr::QualifiedColumn>();
          if (is_ref && column_of(items[i].expr, scope) == c) found = static_cast<uint16_t>(i);
        }
      } else {
        for (size_t i = 0; i < items.size() && !found; ++i)
          if (items[i].expr.eq(*e)) found = static_cast<uint16_t>(i);
      }
      if (found) {
        column = *found;
      } else {
        // The projection is not searched for an equal sort-only item, so two equal terms outside
        // the SELECT list append two items.
        ORV_ASSIGN(column, sort_key_column(projection, binder, *e, scope, t));
        ++out.sort_only;
      }
    }
    out.keys.push_back(OrderKey{column, term.descending, term.nulls_first, std::move(coll)});
  }
  return out;
}

Status check_distinct(const Select& select, std::string_view table_name, const Scope& scope) {
  if (!select.distinct || select.order_by.empty() || !select.items) return {};
  // Drops the qualifier only from a term that is itself a column of this table; references inside
  // a larger expression are compared as written.
  auto normalise = [&](const Expr& e) -> Expr {
    if (auto* q = e.get<Expr::QualifiedColumn>(); q && ascii_iequals(q->table, table_name))
      return Expr::column(q->column);
    return e.clone();
  };
  const auto& items = *select.items;
  for (size_t t = 0; t < select.order_by.size(); ++t) {
    ORV_ASSIGN(binder::Peeled p, binder::peel_collate(select.order_by[t].expr));
    const Expr& e = *p.inner;
    // An integer is an output position, so it is in the SELECT list by nature; `position_of`
    // checks its range.
    if (auto* lit = e.get<Expr::Literal>(); lit && lit->value.is(ValueKind::Int)) continue;
    size_t ap = 0;
    if (auto* c = e.get<Expr::Column>(); c && alias_match(items, c->name, &ap)) continue;
    // A term and an item that name one column agree however each is
    // spelled: `n` and `w.n` over a join are the same column.
    Expr ne = normalise(e);
    const std::optional<uint16_t> named = column_of(e, scope);
    bool ok = false;
    // `named` is tested first because two references that both fail to resolve give nullopt, and
    // these would otherwise compare as one column.
    for (const SelectItem& it : items)
      if (normalise(it.expr).eq(ne) || (named && column_of(it.expr, scope) == named)) { ok = true; break; }
    if (!ok) return EngineError::bind(describe_key(e, t) + kDistinctTail);
  }
  return {};
}

namespace {

void substitute(Expr& e, const std::vector<const SelectItem*>& aliased, const Scope& scope) {
  if (auto* c = e.get<Expr::Column>()) {
    // A real column wins over an output alias of the same name.
    if (scope.resolve(c->name).ok()) return;
    for (const SelectItem* it : aliased)
      if (ascii_iequals(*it->alias, c->name)) {
        // The copy is not walked again, so an alias whose expression uses its own name is replaced
        // once and cannot recurse. `c` pointed into the old value of `e` and must not be used
        // after this.
        e = it->expr.clone();
        return;
      }
    return;
  }
  // Names inside a subquery are resolved in its own scope, so they stay as written.
  if (e.is<Expr::Subquery>() || e.is<Expr::Exists>()) return;
  for_each_operand(e, [&](Expr& child) { substitute(child, aliased, scope); });
}

}  // namespace

void substitute_aliases(Expr& where, const std::vector<SelectItem>& items, const Scope& scope) {
  // Holds only items with an alias, which lets `substitute` dereference `alias` without a test.
  std::vector<const SelectItem*> aliased;
  for (const SelectItem& it : items)
    if (it.alias) aliased.push_back(&it);
  if (aliased.empty()) return;
  substitute(where, aliased, scope);
}

}  // namespace orvane::planner::order_by
