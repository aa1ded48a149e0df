// The join-order search and pass. The pass analyses a joined SELECT's ON and
// WHERE conjuncts into one relation record per table, the search picks the
// cheapest order of each reorderable stretch of the FROM list (outer
// relations keep their written positions), and the SELECT is rewritten in
// that order only when it is strictly cheaper than the order as written.
//
// Costs are five lanes compared lexicographically; every search walks
// relation sets in ascending mask order, so the same statement, catalog and
// statistics give the same order in every process. Statistics are fetched
// lazily through the planner hooks, only for tables the order depends on.
// One search runs on the planning thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <vector>

#include "sql/planner/join.h"
#include "sql/planner/planner.h"

namespace orvane::planner::qesh {

// A column of the relation's table whose value is known once every relation
// of `from` is placed (empty: a parameter or a constant).
struct Binding {
  uint16_t column = 0;
  uint64_t from = 0;
};

// A conjunct over one relation alone: the column it holds to constants or
// parameters (none: any other condition), how many keys it lists (an
// equality 1, an IN list or an OR of equalities their count) or else
// whether it is a one-sided range.
struct OwnFilter {
  std::optional<uint16_t> column;
  uint32_t keys = 0;
  bool range = false;
};

// An equality between a column of each of two relations.
struct JoinEquality {
  uint32_t a = 0, b = 0;
  uint16_t column_a = 0, column_b = 0;
};

struct Relation {
  Relation() = default;
  // Lists taking their room from `room`, which outlives the relation: the
  // pass gives all relations of a statement one block.
  explicit Relation(std::pmr::memory_resource* room) : bindings(room), own(room), conjuncts(room), partners(room) {}
  std::pmr::vector<Binding> bindings;
  std::pmr::vector<OwnFilter> own;
  std::pmr::vector<uint64_t> conjuncts;  // relations each attached conjunct references
  std::pmr::vector<uint64_t> partners;   // other sides of same-typed Binary equi-joins
  const TableDef* table = nullptr;
  std::optional<uint32_t> rows_log2;
  std::optional<std::vector<std::optional<uint32_t>>> index_ndv_log2;  // one per index, at most 63
  uint64_t neighbours = 0;
  bool has_filter = false;
  bool outer = false;
};

// fanout, cross, theta, early_scan, filter_lag; each lane saturates.
struct StepCost {
  std::array<uint32_t, 5> lanes{};
};
StepCost operator+(const StepCost& a, const StepCost& b);
// Smaller in the first lane that differs; equal costs are never cheaper.
bool cheaper(const StepCost& a, const StepCost& b);

// What the rows-touched lane reads of one relation, fixed while its
// statistics are: worked out once per search, not at every step costed.
struct RelationWork {
  double rows = 0;       // the table's rows
  double kept = 0;       // rows after its own conditions
  bool readable = false; // one of those conditions reads an index
  // Where the relation's figures start in the search's `probe_rows`: per
  // binding, the rows one key of it reads where an index leads with its
  // column, else none.
  size_t probe_from = 0;
};

struct Search {
  std::vector<Relation> relations;
  std::vector<uint32_t> table_ids;
  const PlannerHooks* hooks = nullptr;
  size_t count = 0;
  uint64_t fetches = 0;
  // Set when a relation has conditions of its own: the first lane is then
  // the rows the order is expected to touch (each table's rows after its
  // own conditions, joined rows after the equalities, each step costed by
  // the way it will be read), with every statistic fetched up front.
  bool by_work = false;
  std::vector<JoinEquality> equalities;
  // Filled for the statistics as of `work_fetches`; a fetch since then
  // (or none filled) makes each cost work its figures out again.
  std::vector<RelationWork> work;
  std::vector<double> equality_divisors;  // per equality: the larger distinct count
  // Every relation's per-binding figures in one list (see RelationWork).
  std::vector<std::optional<double>> probe_rows;
  uint64_t work_fetches = ~uint64_t{0};
  // Per relation, filled by choose_order: a bit mask of the columns of its
  // row key and of each unique index a step may be keyed by, so that a step
  // is found keyed without walking the index list. `exact` is false where a
  // key column lies past 63; that relation's keys are checked column by
  // column.
  // The masks of relation j are key_mask_list[from, from + count): one list
  // for the statement rather than one a relation.
  struct KeyMasks {
    uint32_t from = 0;
    uint32_t count = 0;
    bool exact = false;
    // Whether some mask lies within the columns of all its bindings: false
    // when no order can make the relation keyed.
    bool coverable = false;
  };
  std::vector<KeyMasks> key_masks;
  std::vector<uint64_t> key_mask_list;
};

using Order = std::vector<uint32_t>;

StepCost step_cost(const Search& search, uint64_t placed, uint32_t j, uint32_t position);
Order choose_order(Search& search);
bool beats_written_order(Search& search, const Order& order);

// ORVANE_NO_QESH=1 keeps every FROM list in written order; read once per process.
bool disabled();

// Rewrites `select` in place into the order the search chose, with the
// correlation arguments of `subplans` (positions of this SELECT's joined
// row) renumbered for it; false, with nothing changed, when the SELECT is to
// be planned as written. Never fails: a problem it meets is left for the
// join planner to report.
// With `bound_where` (to be given only when no outer query is in scope),
// the WHERE it bound is handed over for the join planner, renumbered for the
// new order, when every ON is literally true.
bool reorder(sql::Select& select, const Schema& schema, uint16_t param_count, const PolicySet& policies,
             uint8_t dialect, const sql::SqlEnv& env, const PlannerHooks& hooks, std::vector<Subplan>& subplans,
             const LiftedSlots& slots, const WorkingTable* working,
             std::optional<join::BoundWhere>* bound_where = nullptr);

}  // namespace orvane::planner::qesh
