// Compounds (UNION, UNION ALL, EXCEPT, INTERSECT), recursive CTEs and
// derived tables: the statement shapes that combine whole row sets or read
// a working table that exists only while the statement runs.
//
// Row identity for de-duplication is the group-key encoding of every column
// under Binary: NULL equals NULL, Int 1 equals Float 1.0, text compares by
// its bytes. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "database/exec/ctx.h"
#include "database/exec/select.h"
#include "sql/plan/plan.h"
#include "types/result.h"

namespace orvane::exec {

Result<StatementResult> exec_compound(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                      std::span<const Value> params, const CompoundPlan& compound);
Result<StatementResult> run_compound_arm(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                         std::span<const Value> params, const CompoundPlan& compound, size_t arm);
// The rows whose key was not seen earlier in the list, in order; column i
// compares under `collations`[i] (Binary past the list). With `last_wins`
// each kept row takes the values of the last row of its key.
Result<Rows> dedup_rows(Rows rows, std::span<const Collation> collations = {}, bool last_wins = false);

Result<StatementResult> exec_recursive_cte(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                           std::span<const Value> params, const RecursiveCtePlan& cte);
Result<StatementResult> exec_derived(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                     std::span<const Value> params, const DerivedTable& derived);

// The working-table column a recursive CTE leaves out of its row keys under
// UNION: a recognised depth guard's counter that nothing but the counter's
// own projection reads and whose outer query cannot tell duplicates that
// differ only in it apart. None: every column is part of the key.
std::optional<uint16_t> excluded_guard_column(const RecursiveCtePlan& cte);

// A subquery or derived body of any kind, with its parameters as given.
Result<StatementResult> run_body(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                 std::span<const Value> params, const SubplanBody& body);

}  // namespace orvane::exec
