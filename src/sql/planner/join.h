// Planning of a SELECT whose FROM list joins tables: the joined row's scope,
// per-table row-level security, placement of each WHERE conjunct (first
// table, one join step, or after the join), every table's fetch, and the
// NATURAL / USING / `*` rewrites that run before anything is bound.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sql/binder/binder.h"
#include "sql/plan/plan.h"
#include "sql/planner/planner.h"

namespace orvane::planner::join {

// The FROM side of a joined SELECT: the first table's fetch and filter, the
// steps, the filter over the whole joined row, and the binder whose scope is
// the joined row.
struct JoinedFrom {
  FromSide from;
  std::vector<JoinStep> joins;
  std::optional<ExprProgram> joined_filter;
  sql::Binder binder;
  std::vector<std::pair<std::string, const TableDef*>> entries;
};

// NATURAL items get the USING list of the user columns both sides share;
// `*` becomes an explicit column list when USING columns or implicit rowids
// must not show. Takes the caller's Select (moved in, or copied).
Result<sql::Select> rewrite_select(sql::Select select, const Schema& schema, const WorkingTable* working);

// A WHERE clause already bound over the joined row of the FROM list as it
// stands, with what binding it added to the binder: what binding it again
// would give, when every ON is literally true and no outer query is in
// scope (the join-order pass binds it once for its analysis).
struct BoundWhere {
  sql::BoundExpr where;
  std::vector<ColumnType> param_types;
  std::vector<std::string> session_keys;
  std::set<std::string> in_list_keys;
};

// Whether an ON condition is the literal TRUE, as the join-order pass writes
// it for every inner step it moves.
bool literally_true(const sql::Expr& on);

// With `bound_where`, the SELECT's WHERE is taken as bound there.
Result<JoinedFrom> plan_from(const sql::Select& select, const Schema& schema, uint16_t param_count,
                             const PolicySet& policies, uint8_t dialect, const sql::SqlEnv& env,
                             std::vector<Value>& constants, const WorkingTable* working,
                             const sql::OuterRefs* outer_refs, const LiftedSlots& slots = {},
                             std::optional<BoundWhere> bound_where = std::nullopt);

// How one join step fetches its table for each outer row: point lookups
// keyed by equalities with outer columns, parameters or constants, and the
// residual the step still evaluates (TRUE when the key absorbed it all).
// `conjuncts`: the step's condition as split_and gives it (its ON's terms,
// then those pushed to it), so that the chain is not built only to be cut
// up again.
struct FetchKey {
  AccessPath access;
  sql::BoundExpr residual;
};
Result<FetchKey> inner_fetch_key(std::vector<sql::BoundExpr> conjuncts, std::span<const ColumnType> left_types,
                                 const TableDef& table, std::vector<Value>& constants);

// "alias.column" for a joined-row slot, "col#N" beyond the row.
std::string slot_name(std::span<const std::pair<std::string, const TableDef*>> entries, uint16_t slot);

}  // namespace orvane::planner::join
