// Read-only questions other parts of the system ask of a compiled plan.
// Pure functions of the plan (and the schema where named); safe from any
// thread; they allocate nothing.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "sql/plan/plan.h"
#include "types/schema/schema.h"

namespace orvane::plan {

// Whether running the plan needs host-registered functions, aggregates or
// collations. Such a plan is bound to its connection: the group-commit
// leader must not run it for another one, so every program of the plan is
// looked at (post-filters, per-arm subplan lists and INSERT rows included).
bool uses_host_call(const CompiledPlan& plan);

// Whether one program calls a host-registered function.
bool program_uses_host_call(const ExprProgram& program);
// Whether one program calls a host-registered or a stored function.
bool program_calls_function(const ExprProgram& program);

// Whether running the plan calls stored functions, anywhere in it; the
// function snapshot resolves them only when this holds.
bool uses_spell_call(const CompiledPlan& plan);
// Whether either of the two holds: a plan that calls no function at all,
// as most do, is walked once for both.
bool uses_any_call(const CompiledPlan& plan);

// Whether an aggregate SELECT may be folded in parallel over key ranges of
// its one table.
bool parallel_fold_eligible(const SelectPlan& select, const Schema& schema);

}  // namespace orvane::plan

namespace orvane::plan {

// Whether a join step's path is keyed by the outer row (a lookup or range
// bound holding an outer column): its inner side is fetched per outer row.
bool keyed_by_outer_row(const AccessPath& path);

// The columns a join step's inner rows can be hashed on: pairs of an outer
// column (a position in the joined row gathered so far, below the outer
// width) and an inner column (an ordinal of the step table's columns), in
// the same order. Equal keys are necessary for `on` to hold, never
// sufficient: `on` is still tested on every candidate.
// Each side's value is hashed after its affinity (an `Affinity` byte, 0
// for none) under the pair's collation, as `on` compares it.
struct HashJoinKey {
  std::vector<uint16_t> outer;
  std::vector<uint16_t> inner;
  std::vector<uint8_t> outer_affinity;
  std::vector<uint8_t> inner_affinity;
  std::vector<Collation> collation;
};

// For a step keyed by the outer row (a point lookup whose parts are all
// outer columns), the lookup's key columns come first, since hashing must
// take the place of the equality the lookup enforced; a keyed step whose
// lookup cannot be hashed gets none. Every other step gets the equalities
// between an outer and an inner column (each maybe under an affinity) that
// `on` ends in, joined by AND (`... AND a = b AND c = d`; the join planner
// puts them last). A plain `=` takes part only over an inner column of the
// Binary collation. None when no pair is left. Pure.
std::optional<HashJoinKey> hash_join_key(const Schema& schema, const JoinStep& step, size_t outer_width);

// An inner join step keyed by the outer row is run as a hash join over its
// table read once when its outer side holds at least this many rows and
// the table at most twice as many (and fits the join-cell allowance).
inline constexpr size_t kHashSwitchOuterRows = 256;

// A join step's `on` cut in two: the conjuncts that read the step's table
// and nothing before it (`own`, over the table's own row: tested once per
// row as it is read, before any pairing), and the rest (`rest`, over the
// joined row, tested on each pair; TRUE when nothing is left). A row that
// fails an own conjunct pairs with no outer row, so taking it out first
// changes nothing, except under a FULL join, whose unmatched inner rows
// are part of the result: none then, and none when no conjunct is the
// step table's own.
struct OwnRowSplit {
  ExprProgram own;
  ExprProgram rest;
};
std::optional<OwnRowSplit> split_own_row(const JoinStep& step, size_t outer_width);

// split_own_row's answer, worked out on a step's first run at an outer
// width and kept with the step: a cached plan run again reuses it.
struct OwnRowCut {
  std::optional<OwnRowSplit> split;
};
std::shared_ptr<const OwnRowCut> own_row_cut(const JoinStep& step, size_t outer_width);

}  // namespace orvane::plan
