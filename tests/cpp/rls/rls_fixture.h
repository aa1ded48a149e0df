// A small database for the row-level-security tests: docs (keyed by id,
// tenant discriminated) and accounts (keyed by tenant, id, with an index on
// email), policy statements applied through the DDL dispatch, and the raw
// policy records read back as a new reader sees them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/read.h"
#include "database/ddl/ddl_apply.h"
#include "database/handle/lib.h"
#include "database/policy/policy_store.h"
#include "handle/handle_fixture.h"
#include "sql/parser/ddl.h"
#include "support/open_db.h"

namespace orvane::rls_test {

using testing::TempDir;

// `docs_extra` lands inside docs' table section (for require_policy).
inline std::string rls_config(const std::string& path, const std::string& docs_extra = "") {
  return "[database]\npath = \"" + path +
         "\"\nsize_mb = 16\nmax_readers = 32\ndurability = \"none\"\n\n"
         "[[table]]\nname = \"docs\"\nprimary_key = [\"id\"]\n" +
         docs_extra +
         "\n[[table.column]]\nname = \"id\"\ntype = \"int64\"\n\n"
         "[[table.column]]\nname = \"tenant\"\ntype = \"int64\"\n\n"
         "[[table.column]]\nname = \"body\"\ntype = \"text\"\nnullable = true\n\n"
         "[[table]]\nname = \"accounts\"\nprimary_key = [\"tenant\", \"id\"]\n\n"
         "[[table.column]]\nname = \"tenant\"\ntype = \"int64\"\n\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n\n"
         "[[table.column]]\nname = \"email\"\ntype = \"text\"\nnullable = true\nindexed = true\n\n";
}

inline std::shared_ptr<Database> open_rls_db(const std::string& path, const std::string& docs_extra = "") {
  return testing::open_from_toml(rls_config(path, docs_extra));
}

// One DDL statement in autocommit, as the handle dispatches it.
inline Result<DdlOutcome> ddl(Database& db, std::string_view text) {
  ORV_ASSIGN(auto parsed, sql::parse_ddl(text));
  if (!parsed) return EngineError::internal("not DDL: " + std::string(text));
  DdlContext ctx;
  ctx.clear_plans = [&db]() -> Status {
    db.clear_plan_cache();
    return ok_status();
  };
  return ddl_apply::apply_ddl_autocommit(db.engine(), ctx, std::move(*parsed));
}

inline uint32_t table_id(Database& db, std::string_view name) {
  (void)db.engine().refresh_schema();
  auto id = policy_store::resolve_table(db.engine().bundle()->schema, name);
  EXPECT_TRUE(id.ok()) << name;
  return id.ok() ? *id : 0;
}

// A raw system record on a fresh snapshot.
inline std::optional<std::string> raw_record(Database& db, const std::string& key) {
  auto snap = db.engine().begin_read();
  EXPECT_TRUE(snap.ok());
  if (!snap.ok()) return std::nullopt;
  auto value = SnapshotReader(*snap).system_record_get(key);
  (void)snap->release();
  EXPECT_TRUE(value.ok());
  return value.ok() ? *value : std::nullopt;
}

// Writes (or deletes, with no value) one raw record in a transaction of its own.
inline void put_raw(Database& db, const std::string& key, std::optional<std::string> value) {
  auto txn = db.engine().begin_write();
  ASSERT_TRUE(txn.ok()) << txn.error().display();
  if (value) {
    ASSERT_TRUE((*txn)->system_record_put(key, *value).ok());
  } else {
    ASSERT_TRUE((*txn)->system_record_delete(key).ok());
  }
  ASSERT_TRUE((*txn)->commit().ok());
}

inline uint64_t epoch_now(Database& db, uint32_t table) {
  return policy_store::epoch_of(raw_record(db, policy_store::epoch_key(table)));
}

inline std::string error_text(const Status& st) { return st.ok() ? "ok" : st.error().display(); }
template <class T>
std::string error_text(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().display();
}

}  // namespace orvane::rls_test
