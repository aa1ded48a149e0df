// Room database/ddl: applying DDL statements (this header) and cutting SQL
// scripts into statements (`sqlscript.h`, which depends on nothing).
// May use: the handle's system records, triggers' records, policies and the
// layers below.
//
// DDL application: applying parsed schema statements to an engine, and the
// compilers the SQL layer installs into an engine, which turn the CHECK,
// partial-index predicate and key-expression texts a schema stores into the
// programs the engine runs on every row write. The compilers are free of
// mutable state, so any number of threads may call them at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/engine.h"
#include "core/engine/schema_bundle.h"
#include "database/exec/select.h"
#include "sql/binder/binder.h"
#include "sql/parser/ddl_ast.h"
#include "sql/planner/rls.h"
#include "types/blake3.h"
#include "types/result.h"
#include "types/schema/evolve.h"
#include "types/schema/schema.h"

namespace orvane {

// One entry per table in each list, in table order (tombstones get empty
// entries); the first text that does not compile ends the call with a Schema
// error naming the table (and the column for a CHECK).
Result<BundlePrograms> compile_schema_programs(std::span<const TableDef> tables);

// Compiles every schema it is given afresh.
class PlainSchemaCompiler final : public CheckCompiler {
 public:
  Result<BundlePrograms> compile(std::span<const TableDef> tables) const override;
};

// Holds the programs of one schema, compiled once, and hands out copies of
// them while the schema it is asked about encodes to the same bytes; any
// other schema is compiled afresh. The held set never changes.
class CachingSchemaCompiler final : public CheckCompiler {
 public:
  // `tables` is the schema `programs` were compiled from.
  CachingSchemaCompiler(std::span<const TableDef> tables, BundlePrograms programs);
  Result<BundlePrograms> compile(std::span<const TableDef> tables) const override;

 private:
  Blake3Digest hash_;
  BundlePrograms programs_;
};

// What a DDL statement needs of the database besides its engine.
struct DdlContext {
  // Milliseconds to wait for the writer lock; negative waits without limit.
  int64_t lock_timeout_ms = -1;
  // The database enforces foreign keys.
  bool foreign_keys = false;
  // The host functions and collations DEFAULT expressions may call.
  sql::SqlEnv host;
  // Empties the in-memory map of compiled plans after a schema change; its
  // error (a poisoned registry lock) is the statement's. May be empty.
  std::function<Status()> clear_plans;
  // The row-level-security state trigger bodies are planned with, for the
  // schema given. May be empty: no policies.
  std::function<Result<planner::PolicySet>(const Schema&)> policies;
};

// The outcome of a successful statement: affected count 0, plus the warning
// rows of a statement that reports some (CREATE POLICY's tenant-index advice).
struct DdlOutcome {
  std::vector<std::string> warnings;
};

namespace ddl_apply {

// A statement's answer: Affected 0, or the "warning" rows it reported.
StatementResult ddl_result(DdlOutcome outcome);

// One statement in a write transaction of its own: early ends take no
// writer lock; a committed statement advances the schema epoch by one.
Result<DdlOutcome> apply_ddl_autocommit(Engine& engine, const DdlContext& ctx, sql::DdlStatement stmt);

// One statement inside an open write transaction, against that
// transaction's bundle. It never begins, commits or aborts; a failure may
// leave writes behind that the caller's savepoint rollback removes.
Result<DdlOutcome> apply_ddl_in_txn(EngineTxn& txn, const DdlContext& ctx, sql::DdlStatement stmt);

// Writes a raw system record and marks the schema changed when it succeeds.
Status put_catalog_entry(EngineTxn& txn, std::string_view key, std::string_view value);

// The catalog key of a view: "view/" and the name as written.
std::string view_key(std::string_view name);
// The key range every view record lies in.
inline constexpr std::string_view kViewKeyStart = "view/";
inline constexpr std::string_view kViewKeyEnd = "view0";
// View records of that range as the compiler's map: name as stored to the
// SELECT text.
std::map<std::string, std::string> view_map(std::vector<std::pair<std::string, std::string>> records);
// The stored key of the view whose name equals `name` ignoring ASCII case.
Result<std::optional<std::string>> find_view_key(EngineTxn& txn, std::string_view name);

// A parsed CREATE TABLE as the definition the engine creates.
Result<TableDef> build_table_def(sql::DdlStatement::CreateTable stmt, const sql::SqlEnv& host);
// One parsed column with its DEFAULT settled; `pk_names` makes key columns
// NOT NULL.
Result<ColumnDef> build_column_def(sql::ColumnDecl decl, std::string_view table,
                                   const std::vector<std::string>& pk_names, const sql::SqlEnv& host);
// A literal DEFAULT fitted to its column type, or the mismatch refusal.
Result<Value> coerce_default_literal(Value v, ColumnType type, std::string_view table, std::string_view column);

// RENAME COLUMN: the CHECK (generated) texts rewritten to the new name, one
// (ordinal, text) per column holding such a text, each proven to compile to
// the program the old text compiles to; a Schema error otherwise.
Result<std::vector<evolve::Rewrite>> rename_check_texts(const TableDef& table, std::string_view old_name,
                                                        std::string_view new_name);
Result<std::vector<evolve::Rewrite>> rename_generated_texts(const TableDef& table, std::string_view old_name,
                                                            std::string_view new_name);

// ADD COLUMN: the new column, the value existing rows get, and the foreign
// key its REFERENCES clause declares.
struct AddedColumn {
  ColumnDef column;
  Value fill;
  std::optional<ForeignKeyDef> foreign_key;
};
Result<AddedColumn> build_added_column(const TableDef& table, sql::ColumnDecl decl, bool foreign_keys);
// The new column's CHECK compiled against the widened table, and where the
// column lands in it; none without a CHECK.
struct AddedCheck {
  ExprProgram program;
  uint16_t ordinal = 0;
};
Result<std::optional<AddedCheck>> compile_added_check(const Schema& schema, uint32_t table_id,
                                                      const ColumnDef& column);
// Refuses with "CHECK constraint failed" when a stored row, widened with
// `fill`, breaks the new CHECK.
Status check_existing_rows(EngineTxn& txn, uint32_t table_id, const AddedCheck& check, const Value& fill);

// Full-text tables: the table itself, and the five companion tables an fts4
// table gets, in creation order.
Result<TableDef> build_fts_table_def(sql::DdlStatement::CreateVirtualTable stmt);
std::vector<TableDef> fts4_shadow_tables(std::string_view table, std::span<const std::string> columns);

}  // namespace ddl_apply
}  // namespace orvane
