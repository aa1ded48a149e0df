// A database file for the DDL tests: one seed table, the plain schema
// compiler installed, statements parsed and applied in autocommit or inside
// one write transaction, rows written through the engine's row writes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/engine/ddl.h"
#include "core/engine/engine.h"
#include "core/engine/read.h"
#include "core/engine/row_txn.h"
#include "core/engine/row_write.h"
#include "database/ddl/ddl_apply.h"
#include "sharedfile/fixture.h"
#include "sql/parser/ddl.h"
#include "types/config/config.h"

namespace orvane::ddl_test {

using orvane::testing::TempDir;

inline std::shared_ptr<Engine> open_db(const TempDir& dir, const std::string& name = "ddl.orvane") {
  const std::string doc = "[database]\npath = \"" + dir.file(name) +
                          "\"\nsize_mb = 4\nmax_readers = 16\ndurability = \"none\"\n"
                          "[[table]]\nname = \"seed\"\nprimary_key = [\"id\"]\n"
                          "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n";
  auto config = Config::from_toml(doc);
  EXPECT_TRUE(config.ok()) << config.error().display();
  if (!config.ok()) return nullptr;
  std::vector<std::vector<ProgramSlot>> checks(config->schema.tables.size());
  auto engine = Engine::open(*config, std::move(checks));
  EXPECT_TRUE(engine.ok()) << engine.error().display();
  if (!engine.ok()) return nullptr;
  EXPECT_TRUE((*engine)->install_check_compiler(std::make_shared<PlainSchemaCompiler>()).ok());
  return *engine;
}

inline Result<sql::DdlStatement> parse(std::string_view text) {
  ORV_ASSIGN(auto parsed, sql::parse_ddl(text));
  if (!parsed) return EngineError::internal("not DDL: " + std::string(text));
  return std::move(*parsed);
}

inline Status run(Engine& engine, std::string_view text, const DdlContext& ctx = {}) {
  ORV_ASSIGN(auto stmt, parse(text));
  ORV_TRY(ddl_apply::apply_ddl_autocommit(engine, ctx, std::move(stmt)));
  return ok_status();
}

inline Status run_in(EngineTxn& txn, std::string_view text, const DdlContext& ctx = {}) {
  ORV_ASSIGN(auto stmt, parse(text));
  ORV_TRY(ddl_apply::apply_ddl_in_txn(txn, ctx, std::move(stmt)));
  return ok_status();
}

// The file's schema epoch as a new reader sees it.
inline uint64_t schema_epoch(Engine& engine) {
  auto snap = engine.begin_read();
  EXPECT_TRUE(snap.ok());
  if (!snap.ok()) return 0;
  const uint64_t e = snap->schema_epoch();
  (void)snap->release();
  return e;
}

// Inserts rows with the given primary-key integers into `table`, every other
// column NULL (the key is the table's single key column).
inline Status insert_keys(Engine& engine, std::string_view table, std::initializer_list<int64_t> keys) {
  ORV_TRY(engine.refresh_schema());
  ORV_ASSIGN(auto txn, engine.begin_write());
  const Schema& schema = txn->bundle()->schema;
  const auto id = schema.table_id(table);
  if (!id) return EngineError::internal("no table " + std::string(table));
  const TableDef& t = schema.tables[*id];
  EngineRowTxn rt(*txn);
  for (int64_t k : keys) {
    ValueList row(t.columns.size(), Value::null());
    row[t.primary_key[0]] = Value::integer(k);
    ORV_TRY(insert_row(rt, *id, row));
  }
  ORV_TRY(txn->commit());
  return engine.refresh_schema();
}

}  // namespace orvane::ddl_test
