#include "sql/planner/join.h"

#include <algorithm>
#include <cstddef>
#include <memory_resource>

#include "sql/binder/lower.h"
#include "sql/planner/access.h"
#include "sql/planner/rls.h"
#include "sql/planner/util.h"
#include "types/stack_arena.h"

namespace orvane::planner::join {

using namespace orvane::sql;

namespace {

Expr qualified(std::string table, std::string column) {
  return Expr::make(Expr::QualifiedColumn{std::move(table), std::move(column)});
}

const std::string& entry_name(const FromItem& j) { return j.alias ? *j.alias : j.name; }

// The column type a value of this kind is stored as.
ColumnType stored_type(ValueKind k) {
  switch (k) {
    case ValueKind::Int: return ColumnType::Int64;
    case ValueKind::Float: return ColumnType::Float64;
    case ValueKind::Bool: return ColumnType::Bool;
    case ValueKind::Text: return ColumnType::Text;
    case ValueKind::Blob: return ColumnType::Blob;
    case ValueKind::Timestamp: return ColumnType::Timestamp;
    default: return ColumnType::None;
  }
}

bool has_folded(std::span<const ColumnDef> cols, std::string_view name) {
  for (const ColumnDef& c : cols)
    if (ascii_iequals(c.name, name)) return true;
  return false;
}

// The lowest and highest joined-row slots a bound tree reads; none
// without columns.
std::optional<std::pair<uint16_t, uint16_t>> slot_span(const BoundExpr& e) {
  std::optional<std::pair<uint16_t, uint16_t>> span;
  auto take = [&](const BoundExpr& x) {
    if (auto* c = x.get<bound::Column>())
      span = span ? std::pair{std::min(span->first, c->index), std::max(span->second, c->index)}
                  : std::pair{c->index, c->index};
    return true;
  };
  if (const auto operands = leaf_operands(e)) {
    take(*operands->first);
    take(*operands->second);
    return span;
  }
  each_bound_node(e, take);
  return span;
}

// The USING list as a chain of equalities with the tables to its left.
Result<Expr> using_condition(const FromItem& item, const TableDef& table,
                             std::span<const std::pair<std::string, const TableDef*>> left) {
  std::optional<Expr> acc;
  for (const std::string& name : item.using_columns) {
    if (!has_folded(table.columns, name))
      return EngineError::bind("USING column `" + name + "` does not exist in table `" + entry_name(item) + "`");
    const std::string* found = nullptr;
    for (const auto& [n, t] : left)
      if (has_folded(t->columns, name)) { found = &n; break; }
    if (!found) return EngineError::bind("USING column `" + name + "` does not exist on the left side of the join");
    Expr eq = Expr::binary(BinaryOp::Eq, qualified(*found, name), qualified(entry_name(item), name));
    acc = acc ? Expr::binary(BinaryOp::And, std::move(*acc), std::move(eq)) : std::move(eq);
  }
  if (!acc) return EngineError::internal("USING has at least one column");
  return std::move(*acc);
}

}  // namespace

bool literally_true(const Expr& on) {
  const auto* lit = on.get<Expr::Literal>();
  return lit && lit->value.kind() == ValueKind::Bool && lit->value.as_bool();
}

std::string slot_name(std::span<const std::pair<std::string, const TableDef*>> entries, uint16_t slot) {
  size_t start = 0;
  for (const auto& [name, t] : entries) {
    if (slot < start + t->columns.size()) return name + "." + t->columns[slot - start].name;
    start += t->columns.size();
  }
  return "col#" + std::to_string(slot);
}

Result<Select> rewrite_select(Select s, const Schema& schema, const WorkingTable* working) {
  if (!s.from_table) return EngineError::internal("join on a FROM-less SELECT");
  bool any_natural = false;
  for (const FromItem& j : s.joins) any_natural = any_natural || j.natural;
  if (any_natural) {
    // Only user columns take part: implicit rowids of two tables are never
    // a shared key.
    ORV_ASSIGN(ResolvedTable first, resolve_table(schema, working, *s.from_table));
    std::vector<std::string> seen;
    auto add_seen = [&](const TableDef& t) {
      for (const ColumnDef& c : t.user_columns()) {
        bool dup = false;
        for (const std::string& n : seen) dup = dup || n == c.name;
        if (!dup) seen.push_back(c.name);
      }
    };
    add_seen(*first.table);
    for (FromItem& j : s.joins) {
      ORV_ASSIGN(ResolvedTable r, resolve_table(schema, working, j.name));
      if (j.natural) {
        j.using_columns.clear();
        for (const std::string& n : seen)
          if (has_folded(r.table->user_columns(), n)) j.using_columns.push_back(n);
      }
      add_seen(*r.table);
    }
  }
  if (!s.items) {
    bool any_using = false;
    for (const FromItem& j : s.joins) any_using = any_using || !j.using_columns.empty();
    ORV_ASSIGN(ResolvedTable first, resolve_table(schema, working, *s.from_table));
    bool any_rowid = first.table->implicit_rowid;
    std::vector<ResolvedTable> joined;
    for (const FromItem& j : s.joins) {
      ORV_ASSIGN(ResolvedTable r, resolve_table(schema, working, j.name));
      any_rowid = any_rowid || r.table->implicit_rowid;
      joined.push_back(r);
    }
    if (any_using || any_rowid) {
      std::vector<SelectItem> items;
      const std::string& first_name = s.from_alias ? *s.from_alias : first.table->name;
      for (const ColumnDef& c : first.table->user_columns())
        items.push_back(SelectItem{qualified(first_name, c.name), std::nullopt, {}});
      for (size_t i = 0; i < s.joins.size(); ++i) {
        const FromItem& j = s.joins[i];
        const std::string& name = j.alias ? *j.alias : joined[i].table->name;
        for (const ColumnDef& c : joined[i].table->user_columns()) {
          // Folded like the USING match itself, so `USING (Id)` hides `id`.
          bool hidden = false;
          for (const std::string& u : j.using_columns) hidden = hidden || ascii_iequals(u, c.name);
          if (!hidden) items.push_back(SelectItem{qualified(name, c.name), std::nullopt, {}});
        }
      }
      s.items = std::move(items);
    }
  }
  return s;
}

Result<FetchKey> inner_fetch_key(std::vector<BoundExpr> conjuncts, std::span<const ColumnType> left_types,
                                 const TableDef& table, std::vector<Value>& constants) {
  const size_t w = left_types.size();
  const size_t m = table.columns.size();
  struct Candidate {
    size_t conjunct;
    KeyPart key;
    Collation collation;
    bool keep;  // the conjunct stays in the residual when the key takes it
  };
  // The per-column candidates and per-conjunct classes live only for this
  // call, once per joined table of every new statement: a usual table's
  // lists fit in room on the stack.
  StackArena<1024> room;
  std::pmr::vector<std::optional<Candidate>> cand(m, &room);
  auto inner = [&](const BoundExpr& e) -> std::optional<uint16_t> {
    auto* c = e.get<bound::Column>();
    if (c && c->index >= w && c->index < w + m) return static_cast<uint16_t>(c->index - w);
    return std::nullopt;
  };
  auto outer = [&](const BoundExpr& e) -> std::optional<uint16_t> {
    auto* c = e.get<bound::Column>();
    if (c && c->index < w) return c->index;
    return std::nullopt;
  };
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    const BoundExpr *l = nullptr, *r = nullptr;
    Collation coll = Collation::Binary;
    // An IS the binder spelled with its comparison keys as that comparison
    // does, by the same rule as a written IS below.
    const BoundExpr* spelled = access::spelled_is(conjuncts[i]);
    const BoundExpr& term = spelled ? *spelled : conjuncts[i];
    // Two columns compared by storage class: an index of the inner column
    // may be read by the outer value when it keys by class as well.
    const bound::CmpClass* by_class = access::class_equality(term);
    // `inner IS other` keys as `inner = other` does where the inner column
    // holds no NULL: a NULL other value then matches no row either way. It
    // stays in the residual.
    const auto* is = term.get<bound::IsDistinct>();
    if (is && is->distinct) is = nullptr;
    const bool is_test = is != nullptr || spelled != nullptr;
    if (auto* b = term.get<bound::Binary>(); b && b->op == BinaryOp::Eq) {
      l = &b->left, r = &b->right;
    } else if (is) {
      l = &is->left, r = &is->right;
    } else if (auto* c = term.get<bound::CmpColl>(); c && c->op == BinaryOp::Eq) {
      l = &c->left, r = &c->right, coll = c->collation;
    } else if (by_class) {
      l = &by_class->left, r = &by_class->right, coll = by_class->collation;
    } else {
      continue;
    }
    std::optional<uint16_t> col;
    std::optional<KeyPart> key;
    auto li = inner(*l), ri = inner(*r);
    auto lo = outer(*l), ro = outer(*r);
    if ((li && ro) || (ri && lo)) {
      uint16_t ic = li ? *li : *ri;
      uint16_t oc = li ? *ro : *lo;
      const ColumnType t = table.columns[ic].column_type;
      if (by_class ? access::class_keys(t, left_types[oc]) : left_types[oc] == t)
        col = ic, key = KeyPart{KeyPartKind::OuterCol, oc};
    } else if (by_class) {
      continue;
    } else if (li || ri) {
      uint16_t ic = li ? *li : *ri;
      auto lit = access::key_literal(li ? *r : *l);
      if (!lit) continue;
      ColumnType t = table.columns[ic].column_type;
      if (lit->value) {
        ValueKind k = lit->value->kind();
        bool pass = t == ColumnType::Any ? k != ValueKind::List
                                         : (k == ValueKind::List || stored_type(k) == t);
        if (!pass) continue;
      }
      ORV_ASSIGN(KeyPart kp, access::key_part_of(*lit, constants));
      col = ic, key = kp;
    }
    if (!col || cand[*col] || (table.columns[*col].column_type == ColumnType::Any && !by_class)) continue;
    if (is_test && table.columns[*col].nullable) continue;
    cand[*col] = Candidate{i, *key, coll, by_class != nullptr || is_test};
  }
  // A candidate keys a part only where it compares under the collation
  // the part's bytes are encoded under.
  auto usable = [&](const IndexDef* ix, size_t part, uint16_t c) {
    return c < m && cand[c] && cand[c]->collation == access::key_collation(table, ix, part, c);
  };
  // A conjunct's class in the residual's order below, or kUsed once a key
  // part absorbed it.
  constexpr uint8_t kUsed = 3;
  std::pmr::vector<uint8_t> ranks(conjuncts.size(), 0, &room);
  FetchKey out;
  bool chosen = false;
  if (table.primary_key.empty()) {
    out.access = AccessPath::pk_point({});
    chosen = true;
  } else {
    bool all = true;
    for (size_t p = 0; p < table.primary_key.size(); ++p) all = all && usable(nullptr, p, table.primary_key[p]);
    if (all) {
      std::vector<KeyPart> key;
      for (uint16_t c : table.primary_key) {
        key.push_back(cand[c]->key);
        if (!cand[c]->keep) ranks[cand[c]->conjunct] = kUsed;
      }
      out.access = AccessPath::pk_point(std::move(key));
      chosen = true;
    }
  }
  if (!chosen) {
    struct Best {
      size_t number;
      size_t prefix;
      bool full;
      bool covering;
    };
    std::optional<Best> best;
    size_t limit = std::min<size_t>(table.indexes.size(), 63);
    for (size_t n = 0; n < limit; ++n) {
      const IndexDef& ix = table.indexes[n];
      if (ix.predicate) continue;
      // Most indexes lead with a column no term keys: told apart first.
      size_t prefix = 0;
      while (prefix < ix.columns.size() && usable(&ix, prefix, ix.columns[prefix])) ++prefix;
      if (prefix == 0) continue;
      bool expr_part = false;
      for (uint16_t c : ix.columns) expr_part = expr_part || c == kExprKeyPart || c >= m;
      if (expr_part) continue;
      bool nullable_after = false;
      for (size_t p = prefix; p < ix.columns.size(); ++p) nullable_after = nullable_after || table.columns[ix.columns[p]].nullable;
      if (nullable_after) continue;
      Best b{n + 1, prefix, ix.unique && prefix == ix.columns.size(), access::index_covers_row(table, ix.columns)};
      bool better = !best || (b.full && !best->full) ||
                    (b.full == best->full && (b.prefix > best->prefix ||
                                              (b.prefix == best->prefix && b.covering && !best->covering)));
      if (better) best = b;
    }
    if (best) {
      const IndexDef& ix = table.indexes[best->number - 1];
      std::vector<KeyPart> key;
      for (size_t p = 0; p < best->prefix; ++p) {
        const Candidate& c = *cand[ix.columns[p]];
        key.push_back(c.key);
        if (!c.keep) ranks[c.conjunct] = kUsed;
      }
      out.access.node = AccessPath::IndexPoint{static_cast<uint32_t>(best->number), std::move(key)};
    } else {
      ORV_ASSIGN(auto keys, access::listed_keys_path(conjuncts, table, w, constants));
      out.access = keys ? std::move(*keys) : AccessPath::scan();
    }
  }
  // Conjuncts that read no table before the step go first (the executor tests
  // them on its rows as they are read), column equalities between the two
  // sides go last (the executor hashes the inner rows on the AND chain's
  // tail), the rest in between; each class keeps its written order.
  auto rank = [&](size_t i) {
    const BoundExpr* l = nullptr;
    const BoundExpr* r = nullptr;
    if (const auto* b = conjuncts[i].get<bound::Binary>(); b && b->op == BinaryOp::Eq) l = &b->left, r = &b->right;
    if (const auto* b = conjuncts[i].get<bound::CmpColl>(); b && b->op == BinaryOp::Eq) l = &b->left, r = &b->right;
    if (const auto* b = conjuncts[i].get<bound::CmpClass>(); b && b->op == BinaryOp::Eq) l = &b->left, r = &b->right;
    if (l != nullptr && ((inner(*l) && outer(*r)) || (outer(*l) && inner(*r)))) return 2;
    auto span = slot_span(conjuncts[i]);
    return !span || span->first >= w ? 0 : 1;
  };
  // Ranked once each, then gathered class by class in written order.
  for (size_t i = 0; i < conjuncts.size(); ++i)
    if (ranks[i] != kUsed) ranks[i] = static_cast<uint8_t>(rank(i));
  OptBound residual;
  for (uint8_t r = 0; r <= 2; ++r)
    for (size_t i = 0; i < conjuncts.size(); ++i)
      if (ranks[i] == r) residual = append_and(std::move(residual), std::move(conjuncts[i]));
  out.residual = residual ? std::move(*residual) : BoundExpr::of(bound::Const{Value::boolean(true)});
  return out;
}

Result<JoinedFrom> plan_from(const Select& s, const Schema& schema, uint16_t param_count, const PolicySet& policies,
                             uint8_t dialect, const SqlEnv& env, std::vector<Value>& constants,
                             const WorkingTable* working, const OuterRefs* outer_refs,
                             const LiftedSlots& slots, std::optional<BoundWhere> bound_where) {
  if (!s.from_table) return EngineError::internal("join on a FROM-less SELECT");
  ORV_ASSIGN(ResolvedTable first, resolve_table(schema, working, *s.from_table));
  // Subplan slots are seeded like the single-table path, so a comparison
  // with a subquery result collates the same with or without a join.
  Binder binder = select_binder(
      s.from_alias ? Scope::for_table_as(*first.table, *s.from_alias) : Scope::for_table(*first.table), param_count,
      dialect, env, outer_refs, slots);
  ORV_ASSIGN(OptBound first_policy,
             rls::using_filter(binder, policies, first.id, first.table->name, PolicyCommand::Select));

  struct Draft {
    size_t start;  // the joined row's width before the step
    std::optional<ExprProgram> policy;
    BoundExpr on;
    const TableDef* table;
    size_t end;
    uint32_t id;
    orvane::JoinKind kind;
  };
  std::vector<std::pair<std::string, const TableDef*>> entries;
  entries.reserve(s.joins.size() + 1);
  entries.emplace_back(s.from_alias ? *s.from_alias : first.table->name, first.table);
  // Only ever appended to: a step's left side is the prefix as it stood.
  std::vector<ColumnType> types;
  types.reserve(first.table->columns.size() * (s.joins.size() + 1));
  for (const ColumnDef& c : first.table->columns) types.push_back(c.column_type);
  const size_t first_width = types.size();
  std::vector<Draft> drafts;
  drafts.reserve(s.joins.size());
  std::optional<BoundExpr> true_on;  // a literal TRUE ON, bound
  bool scoped_to_all = true;         // the last step left the binder scoped to the joined row
  for (const FromItem& j : s.joins) {
    ORV_ASSIGN(ResolvedTable r, resolve_table(schema, working, j.name));
    std::optional<ExprProgram> policy;
    if (const TablePolicies* own = policies.find(r.id); !own || !own->enabled) {
      // No policy to bind (the require_policy check still runs): the
      // binder's scope is left as it is, since every way on below either
      // replaces it before binding or binds nothing.
      ORV_TRY(rls::using_filter(binder, policies, r.id, r.table->name, PolicyCommand::Select));
    } else {
      // The policy reads the joined table's own row, decided before `on`.
      // The binder itself binds it, so the session values it reads become
      // slots of the statement; its scope is replaced just below.
      Binder scoped = std::move(binder).with_scope(j.alias ? Scope::for_table_as(*r.table, *j.alias)
                                                           : Scope::for_table(*r.table));
      ORV_ASSIGN(OptBound p, rls::using_filter(scoped, policies, r.id, r.table->name, PolicyCommand::Select));
      binder = std::move(scoped);
      if (p) {
        ORV_ASSIGN(ExprProgram prog, lower::compile_expr(*p));
        policy = std::move(prog);
      }
    }
    std::span<const std::pair<std::string, const TableDef*>> left(entries);
    std::optional<Expr> using_on;
    if (!j.using_columns.empty()) {
      ORV_ASSIGN(Expr e, using_condition(j, *r.table, left));
      using_on = std::move(e);
    }
    entries.emplace_back(j.alias ? *j.alias : r.table->name, r.table);
    // An ON that is literally TRUE (every inner step the join-order pass
    // moved) binds alike in any scope: it is bound once, and no scope is
    // made for its step. The new alias is still checked against the earlier
    // ones here, where making the scope would have refused it.
    const bool on_true = !using_on && literally_true(j.on);
    std::optional<BoundExpr> bound_on;
    if (on_true && true_on) {
      for (size_t e = 0; e + 1 < entries.size(); ++e)
        if (names_match(entries[e].first, entries.back().first))
          return Scope::make({entries[e], entries.back()}).take_error();
      bound_on = *true_on;
      scoped_to_all = false;
    } else {
      ORV_ASSIGN(Scope scope, Scope::make(entries));
      binder = std::move(binder).with_scope(std::move(scope));
      scoped_to_all = true;
      ORV_ASSIGN(BoundExpr b, binder.bind_predicate(using_on ? *using_on : j.on));
      if (on_true) true_on = b;
      bound_on = std::move(b);
    }
    BoundExpr on = std::move(*bound_on);
    orvane::JoinKind kind = orvane::JoinKind::Inner;
    switch (j.kind) {
      case sql::JoinKind::Inner: kind = orvane::JoinKind::Inner; break;
      case sql::JoinKind::Left: kind = orvane::JoinKind::Left; break;
      case sql::JoinKind::Full: kind = orvane::JoinKind::Full; break;
      default:
        return EngineError::bind(
            "RIGHT JOIN in a multi-join chain is not supported — swap the tables and write LEFT JOIN");
    }
    Draft d{types.size(), std::move(policy), std::move(on), r.table, 0, r.id, kind};
    for (const ColumnDef& c : r.table->columns) types.push_back(c.column_type);
    d.end = types.size();
    drafts.push_back(std::move(d));
  }

  if (!scoped_to_all) {
    ORV_ASSIGN(Scope scope, Scope::make(entries));
    binder = std::move(binder).with_scope(std::move(scope));
  }
  OptBound where;
  if (bound_where && s.where) {
    binder.param_types = std::move(bound_where->param_types);
    binder.session_keys = std::move(bound_where->session_keys);
    binder.in_list_keys = std::move(bound_where->in_list_keys);
    where = std::move(bound_where->where);
  } else if (s.where) {
    ORV_ASSIGN(BoundExpr w, binder.bind_predicate(*s.where));
    where = std::move(w);
  }
  // Conjuncts that read a correlated subplan's slot wait for the joined row.
  PushableSplit split = split_pushable_conjuncts(std::move(where), param_count, slots.correlated);
  std::vector<BoundExpr> conjuncts;
  conjuncts.reserve(16);
  if (split.rest) split_and(std::move(*split.rest), conjuncts);
  bool any_full = false;
  for (const Draft& d : drafts) any_full = any_full || d.kind == orvane::JoinKind::Full;
  std::vector<BoundExpr> first_list, joined_list;
  // The step each conjunct left in `conjuncts` is pushed to, in written
  // order; kNoStep for those moved to another list.
  constexpr uint32_t kNoStep = UINT32_MAX;
  std::vector<uint32_t> pushed_to(conjuncts.size(), kNoStep);
  // How many conjuncts each step takes, for the room of its term list.
  std::vector<uint32_t> pushed_count(drafts.size(), 0);
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    BoundExpr& c = conjuncts[i];
    if (any_full) { joined_list.push_back(std::move(c)); continue; }
    auto span = slot_span(c);
    if (!span || span->second < first_width) { first_list.push_back(std::move(c)); continue; }
    size_t k = 0;
    while (k < drafts.size() && drafts[k].end <= span->second) ++k;
    if (k == drafts.size()) return EngineError::internal("bound slot exceeds the joined width");
    if (drafts[k].kind == orvane::JoinKind::Inner) {
      pushed_to[i] = static_cast<uint32_t>(k);
      ++pushed_count[k];
    } else {
      joined_list.push_back(std::move(c));
    }
  }

  JoinedFrom out{FromSide{}, {}, {}, std::move(binder), std::move(entries)};
  out.from.table_id = first.id;
  out.from.table = first.table;
  OptBound filter;
  if (first.id == kWorkingTableId) {
    filter = guard_by_policy(std::move(first_policy), and_all(std::move(first_list)));
  } else {
    // The policy guards the WHERE conjuncts, as for a single table.
    // first_list is split_and's list already (conjuncts of the split WHERE).
    ORV_ASSIGN(access::PathAndResidual chosen, access::choose_guarded_path(std::move(first_policy),
                                                                          std::move(first_list), *first.table,
                                                                          constants, true));
    out.from.access = std::move(chosen.access);
    filter = std::move(chosen.residual);
  }
  if (filter) {
    ORV_ASSIGN(ExprProgram p, lower::compile_expr(*filter));
    out.from.filter = std::move(p);
  }
  if (split.flagged) {
    ORV_ASSIGN(ExprProgram p, lower::compile_expr(*split.flagged));
    out.from.post_filter = std::move(p);
  }
  out.joins.reserve(drafts.size());
  for (size_t k = 0; k < drafts.size(); ++k) {
    Draft& d = drafts[k];
    JoinStep step;
    step.table_id = d.id;
    step.kind = d.kind;
    step.policy = std::move(d.policy);
    OptBound cond;
    if (d.kind == orvane::JoinKind::Full || d.id == kWorkingTableId) {
      cond = std::move(d.on);
      std::vector<BoundExpr> pushed;
      for (size_t i = 0; i < conjuncts.size(); ++i)
        if (pushed_to[i] == k) pushed.push_back(std::move(conjuncts[i]));
      if (OptBound more = and_all(std::move(pushed))) cond = and_of(std::move(*cond), std::move(*more));
      step.access = AccessPath::scan();
    } else {
      // The terms `on AND (pushed...)` would split into, in that order.
      std::vector<BoundExpr> terms;
      terms.reserve(pushed_count[k] + 4);
      split_and(std::move(d.on), terms);
      for (size_t i = 0; i < conjuncts.size(); ++i)
        if (pushed_to[i] == k) split_and(std::move(conjuncts[i]), terms);
      ORV_ASSIGN(FetchKey key, inner_fetch_key(std::move(terms), std::span<const ColumnType>(types).first(d.start),
                                               *d.table, constants));
      step.access = std::move(key.access);
      cond = std::move(key.residual);
    }
    ORV_ASSIGN(ExprProgram on, lower::compile_expr(*cond));
    step.on = std::move(on);
    out.joins.push_back(std::move(step));
  }
  if (OptBound jf = and_all(std::move(joined_list))) {
    ORV_ASSIGN(ExprProgram p, lower::compile_expr(*jf));
    out.joined_filter = std::move(p);
  }
  return out;
}

}  // namespace orvane::planner::join
