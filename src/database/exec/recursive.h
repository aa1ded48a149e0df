// Compounds (UNION, UNION ALL, EXCEPT, INTERSECT), recursive CTEs and
// derived tables: the statement shapes that combine whole row sets or read
// a working table that exists only while the statement runs.
//
// Row identity for de-duplication is the group-key encoding of every column
// under Binary: NULL equals NULL, Int 1 equals Float 1.0, text compares by
// its bytes. Runs on the caller's thread.
#pragma once

#include <cstdint>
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
// The rows whose key was not seen earlier in the list, in order.
Result<Rows> dedup_rows(Rows rows);

Result<StatementResult> exec_recursive_cte(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                           std::span<const Value> params, const RecursiveCtePlan& cte);
Result<StatementResult> exec_derived(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                     std::span<const Value> params, const DerivedTable& derived);

// A subquery or derived body of any kind, with its parameters as given.
Result<StatementResult> run_body(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                 std::span<const Value> params, const SubplanBody& body);

}  // namespace orvane::exec
