// Planning of INSERT, UPDATE and DELETE, with their ON CONFLICT and
// RETURNING clauses. Every expression of one statement binds through one
// Binder over the target table alone, so parameters and session values of
// every clause share the statement's slots.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sql/binder/binder.h"
#include "sql/plan/plan.h"
#include "sql/planner/prepare.h"

namespace orvane::planner::dml {

Result<Planned> plan_insert(const sql::InsertStmt& ins, const Schema& schema, uint16_t declared_params,
                            const PolicySet& policies, uint8_t bare_group_by, const sql::SqlEnv& env,
                            const PlannerHooks& hooks, ValueList& constants);

// A single VALUES row holding anything but literals and parameters becomes
// INSERT ... SELECT of the same expressions; absent when no rewrite applies.
std::optional<sql::InsertStmt> single_row_as_select(const sql::InsertStmt& ins, const TableDef& table,
                                                    uint16_t declared_params, uint8_t bare_group_by,
                                                    const sql::SqlEnv& env);

Result<OnConflict> plan_on_conflict(const sql::ConflictAction& clause, sql::Binder& binder, const TableDef& table);
Result<OptionalProjection> plan_returning(const sql::Returning& clause, sql::Binder& binder, const TableDef& table);

Result<Planned> plan_update(const sql::Statement::Update& upd, const Schema& schema, uint16_t declared_params,
                            const PolicySet& policies, uint8_t bare_group_by, const sql::SqlEnv& env,
                            const PlannerHooks& hooks, ValueList& constants);
Result<Planned> plan_delete(const sql::Statement::Delete& del, const Schema& schema, uint16_t declared_params,
                            const PolicySet& policies, uint8_t bare_group_by, const sql::SqlEnv& env,
                            const PlannerHooks& hooks, ValueList& constants);

}  // namespace orvane::planner::dml
