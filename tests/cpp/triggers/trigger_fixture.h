// A database for the trigger tests (the handle's two tables, items and
// notes), DDL applied through the dispatch, procedure blobs stored the way
// the outside tool stores them, and trigger records read back.
#pragma once

#include <gtest/gtest.h>

#include "database/ddl/ddl_apply.h"
#include "database/trigger/catalog.h"
#include "database/trigger/record.h"
#include "handle/handle_fixture.h"
#include "spell/ir/proc.h"
#include "sql/parser/ddl.h"
#include "types/blake3.h"

namespace orvane::trigger_test {

using orvane::testing::TempDir;

inline Result<sql::DdlStatement> parse(std::string_view text) {
  ORV_ASSIGN(auto parsed, sql::parse_ddl(text));
  if (!parsed) return EngineError::internal("not DDL: " + std::string(text));
  return std::move(*parsed);
}

inline DdlContext context_of(Database& db) {
  DdlContext ctx;
  ctx.foreign_keys = db.foreign_keys();
  ctx.clear_plans = [&db]() {
    db.clear_plan_cache();
    return ok_status();
  };
  return ctx;
}

// "ok" or the error's display.
inline std::string ddl(Database& db, std::string_view text) {
  auto stmt = parse(text);
  if (!stmt.ok()) return stmt.error().display();
  auto r = ddl_apply::apply_ddl_autocommit(db.engine(), context_of(db), std::move(stmt).value());
  return r.ok() ? "ok" : r.error().display();
}
inline std::string ddl_in(Database& db, EngineTxn& txn, std::string_view text) {
  auto stmt = parse(text);
  if (!stmt.ok()) return stmt.error().display();
  auto r = ddl_apply::apply_ddl_in_txn(txn, context_of(db), std::move(stmt).value());
  return r.ok() ? "ok" : r.error().display();
}

// A procedure that returns NULL, taking `params` parameters and running
// the given plans (each once, as DbQuery or DbExec by kind, with its
// parameters taken from the procedure's first parameter).
inline spell::ProcHandle null_proc(const std::string& name, uint16_t params,
                                   std::vector<spell::ProcPlan> plans = {}) {
  using enum spell::OpCode;
  std::vector<spell::ProcOp> code;
  for (size_t i = 0; i < plans.size(); ++i) {
    for (uint8_t k = 0; k < plans[i].param_count; ++k) code.push_back({LoadLocal, 0});
    code.push_back({plans[i].kind == spell::PlanKind::Query ? DbQuery : DbExec, static_cast<uint32_t>(i)});
    code.push_back({Pop, 0});
  }
  code.push_back({LoadConst, 0});
  code.push_back({Return, 0});
  auto p = spell::CompiledProc::build(name, params, std::max<uint16_t>(params, 1), std::move(plans),
                                      {Value::null()}, std::move(code));
  EXPECT_TRUE(p.ok()) << p.error().display();
  return *p;
}

inline std::string blob_text(const spell::CompiledProc& proc) {
  const Bytes b = spell::encode_proc_blob(proc);
  return std::string(b.begin(), b.end());
}

inline std::string hash_key(const std::array<uint8_t, 32>& h) { return std::string(h.begin(), h.end()); }

// Stores the blob under "proc"/name and "proch"/hash; returns the hash.
inline std::array<uint8_t, 32> store_proc(Database& db, const spell::CompiledProc& proc) {
  const std::string blob = blob_text(proc);
  const auto hash = blake3(blob);
  EXPECT_TRUE(db.put_system_record("proc", proc.name(), blob).ok());
  EXPECT_TRUE(db.put_system_record("proch", hash_key(hash), blob).ok());
  return hash;
}

// Every stored trigger record, in key order.
inline std::vector<std::pair<std::string, std::string>> trigger_records(Database& db) {
  auto snap = db.engine().begin_read();
  EXPECT_TRUE(snap.ok());
  auto records = SnapshotReader(*snap).system_record_scan(trigger::kRecordPrefix, trigger::kRecordRangeEnd);
  EXPECT_TRUE(records.ok());
  (void)snap->release();
  return records.ok() ? *records : std::vector<std::pair<std::string, std::string>>{};
}

inline std::optional<trigger::TriggerRecord> stored_trigger(Database& db, std::string_view name) {
  for (const auto& [key, value] : trigger_records(db)) {
    if (key == trigger::record_key(name)) {
      auto r = trigger::decode_record(value);
      EXPECT_TRUE(r.ok());
      if (r.ok()) return *r;
    }
  }
  return std::nullopt;
}

inline Status put_raw(Database& db, std::string_view key, std::string_view value) {
  ORV_ASSIGN(auto txn, db.engine().begin_write());
  ORV_TRY(txn->system_record_put(key, value));
  txn->set_schema_changed();
  return txn->commit();
}

}  // namespace orvane::trigger_test
