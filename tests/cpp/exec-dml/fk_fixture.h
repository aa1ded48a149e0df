// An engine whose tables come from SQL DDL, with foreign keys enforced, and
// SQLite (`PRAGMA foreign_keys=ON`) holding the same tables: statements run
// on both, each in its own transaction or together in one.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/engine.h"
#include "database/ddl/ddl_apply.h"
#include "database/exec/ctx.h"
#include "database/exec/exec.h"
#include "database/exec/fk.h"
#include "exec/engine_fixture.h"
#include "sql/parser/ddl.h"
#include "sql/planner/prepare.h"
#include "types/config/config.h"

namespace orvane::exec_test {

// What one statement, or one transaction, came to.
struct Outcome {
  // Starts as success; FkEngine::fail is what turns it into a failure and fills kind and message,
  // which mean nothing while ok is true.
  bool ok = true;
  ErrorKind kind = ErrorKind::Internal;
  std::string message;
  // After several statements this holds the result of the last one that succeeded, while dml is
  // handed to every statement of the transaction.
  StatementResult result;
  DmlOutcome dml;
};

// Compiles and executes statements directly on an engine transaction instead of through the
// database handle, which lets tests see the DmlOutcome flags and choose when deferred keys are
// checked.
class FkEngine {
 public:
  // The runtime text lands between the [database] keys and the first table, so it must be whole
  // TOML sections ending in a newline, such as "[runtime]\nmax_work_rows = 100\n".
  explicit FkEngine(const std::string& runtime = "") {
    const std::string doc = "[database]\npath = \":memory:\"\nsize_mb = 16\nmax_readers = 8\ndurability = \"none\"\n" +
                            runtime +
                            "[[table]]\nname = \"seed\"\nprimary_key = [\"id\"]\n"
                            "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n";
    auto c = Config::from_toml(doc);
    EXPECT_TRUE(c.ok()) << c.error().display();
    std::vector<std::vector<ProgramSlot>> checks(c->schema.tables.size());
    auto e = Engine::open(*c, std::move(checks));
    EXPECT_TRUE(e.ok()) << e.error().display();
    engine_ = *e;
    EXPECT_TRUE(engine_->install_check_compiler(std::make_shared<PlainSchemaCompiler>()).ok());
  }

  Engine& engine() { return *engine_; }
  const Schema& schema() const { return engine_->bundle()->schema; }

  // The refresh after each statement lets the next one compile against the new table through
  // schema().
  Status ddl(const std::string& text) {
    ORV_ASSIGN(auto parsed, sql::parse_ddl(text));
    if (!parsed) return EngineError::internal("not DDL: " + text);
    DdlContext ctx;
    ctx.foreign_keys = true;
    ORV_TRY(ddl_apply::apply_ddl_autocommit(*engine_, ctx, std::move(*parsed)));
    return engine_->refresh_schema();
  }

  // Runs the statements in one write transaction with foreign keys
  // enforced, checks the deferred obligations and commits. The first
  // failure drops the transaction.
  Outcome run_all(const std::vector<std::string>& sqls, const ValueList& params = {}) {
    Outcome o;
    auto txn = engine_->begin_write();
    EXPECT_TRUE(txn.ok());
    WriteTxnCtx w(**txn, nullptr);
    // Passing this summary to execute_plan is what turns enforcement on; without it no key is
    // checked.
    const FkSummary summary = FkSummary::of(schema());
    for (const std::string& sql : sqls) {
      auto compiled = planner::compile_statement_plain(sql, schema(), planner::PolicySet{});
      if (!compiled.ok()) {
        // A statement that does not compile counts as a mistake in the test itself. Errors a test
        // expects, including Bind errors, must therefore come from execution.
        ADD_FAILURE() << "compile " << sql << ": " << compiled.error().display();
        return fail(o, compiled.error(), **txn);
      }
      bool changed = false;
      auto r = exec::execute_plan(w.context(), schema(), compiled->plan, params, changed, &o.dml, &summary);
      if (!r.ok()) return fail(o, r.error(), **txn);
      o.result = std::move(*r);
    }
    // Checked before the commit, while the transaction can still be aborted.
    if (Status s = fk::check_pending(**txn); !s.ok()) return fail(o, s.error(), **txn);
    auto done = (*txn)->commit();
    EXPECT_TRUE(done.ok()) << done.error().display();
    return o;
  }
  Outcome run(const std::string& sql, const ValueList& params = {}) { return run_all({sql}, params); }

  std::vector<ValueList> table(const std::string& name) {
    const auto id = schema().table_id(name);
    EXPECT_TRUE(id.has_value()) << name;
    if (!id) return {};
    auto snap = engine_->begin_read();
    EXPECT_TRUE(snap.ok());
    SnapshotCtx sc(*snap, nullptr);
    // Two empty bounds scan the whole table, and sorting makes the comparison independent of scan
    // order.
    auto rows = sc.context().scan(*id, Bound{}, Bound{});
    EXPECT_TRUE(rows.ok()) << rows.error().display();
    return rows.ok() ? sorted(*rows) : std::vector<ValueList>{};
  }

 private:
  // Leaves o.dml as the statement set it, so a test can still read the flags after the abort.
  static Outcome& fail(Outcome& o, const EngineError& e, EngineTxn& txn) {
    o.ok = false;
    o.kind = e.kind();
    o.message = e.display();
    txn.abort();
    return o;
  }
  std::shared_ptr<Engine> engine_;
};

// Owns its connection, so copying is disabled to keep it from being closed twice.
class FkSqlite {
 public:
  FkSqlite() {
    sqlite3_open(":memory:", &db_);
    exec("PRAGMA foreign_keys=ON");
  }
  ~FkSqlite() { sqlite3_close(db_); }
  FkSqlite(const FkSqlite&) = delete;
  FkSqlite& operator=(const FkSqlite&) = delete;

  bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  std::string error() const { return sqlite3_errmsg(db_); }

  // The statements in one transaction: false when one of them or the
  // commit fails, which rolls everything back.
  bool run_all(const std::vector<std::string>& sqls) {
    exec("BEGIN");
    for (const std::string& s : sqls) {
      if (!exec(s)) {
        // A failed statement normally undoes only its own changes, so the earlier ones need this
        // rollback.
        exec("ROLLBACK");
        return false;
      }
    }
    if (exec("COMMIT")) return true;
    // When a deferred key refuses the COMMIT, SQLite keeps the transaction open; without a
    // rollback the next BEGIN would fail.
    exec("ROLLBACK");
    return false;
  }

  std::vector<ValueList> table(const std::string& name) {
    std::vector<ValueList> out;
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT * FROM " + name;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "oracle refused " << sql << ": " << error();
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite_row(st));
    // sqlite3_close refuses to close a connection that still has unfinalized statements.
    sqlite3_finalize(st);
    return sorted(out);
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace orvane::exec_test
