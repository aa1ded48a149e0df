// An engine opened from a small configuration (":memory:" or a file) with
// the same rows loaded into SQLite, hand-built plan pieces, and a runner
// that executes a plan on a snapshot context and on a write-transaction
// context.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/engine.h"
#include "database/exec/ctx.h"
#include "database/exec/exec.h"
#include "exec_fixture.h"
#include "sharedfile/fixture.h"
#include "sql/plan/plan.h"
#include "support/exec_schema.h"
#include "support/plan_builder.h"
#include "types/config/config.h"

namespace orvane::exec_test {

using orvane::testing::count_by;
using orvane::testing::exec_config;

// Gives executor tests two databases with identical contents, an engine and an SQLite oracle, so
// one query can be answered by both and compared. The row generators take no input and use no
// randomness, so separate calls agree; load_rows feeds them to the engine and the oracle's
// constructor feeds them to SQLite. Plans are assembled by hand from column and slot positions
// rather than SQL text. Results from either side are lists of values, which can be put in
// canonical order and rendered as text for comparison.
inline Result<std::shared_ptr<Engine>> open_exec_engine(const std::string& path, const std::string& runtime = "") {
  ORV_ASSIGN(Config c, Config::from_toml(exec_config(path, runtime)));
  std::vector<std::vector<ProgramSlot>> checks(c.schema.tables.size());
  return Engine::open(c, std::move(checks));
}

// Deterministic rows: t has 120 rows (a NULL every 11th), u 90 rows whose
// t_id points into t or past it (some NULL).
inline std::vector<ValueList> t_rows() {
  std::vector<ValueList> rows;
  for (int64_t i = 1; i <= 120; ++i) {
    // Since 37 and 25 share no factor, the non-NULL values spread over 0 to 24 and repeat, which
    // gives grouping duplicates: i = 1 and i = 26 both yield 12.
    Value a = i % 11 == 0 ? N() : I((i * 37) % 25);
    // i = 1 gives "b1" and i = 5 gives "a5"; every seventh row is NULL.
    Value b = i % 7 == 0 ? N() : T(std::string(1, static_cast<char>('a' + i % 5)) + std::to_string(i % 13));
    // Multiples of 1.5 from 0 to 12 are exact in binary floating point, so both databases hold the
    // same number.
    rows.push_back({I(i), a, b, F(static_cast<double>(i % 9) * 1.5)});
  }
  return rows;
}
inline std::vector<ValueList> u_rows() {
  std::vector<ValueList> rows;
  for (int64_t i = 1; i <= 90; ++i) {
    // The modulus exceeds t's 120 ids so that some rows find no partner: i = 18 gives 126, and i =
    // 20 gives 0, below the first id.
    Value tid = i % 13 == 0 ? N() : I((i * 7) % 140);
    rows.push_back({I(i), tid, T("n" + std::to_string(i % 4))});
  }
  return rows;
}

// The current row of a stepped SQLite statement as values.
inline ValueList sqlite_row(sqlite3_stmt* st) {
  ValueList row;
  for (int i = 0; i < sqlite3_column_count(st); ++i) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER: row.push_back(I(sqlite3_column_int64(st, i))); break;
      case SQLITE_FLOAT: row.push_back(F(sqlite3_column_double(st, i))); break;
      // SQLite owns this text only until the next step or finalize, so it is copied into a string
      // here.
      case SQLITE_TEXT: row.push_back(T(reinterpret_cast<const char*>(sqlite3_column_text(st, i)))); break;
      // Besides NULL, a blob also lands here and becomes NULL.
      default: row.push_back(N()); break;
    }
  }
  return row;
}

class SqliteOracle {
 public:
  SqliteOracle() {
    sqlite3_open(":memory:", &db_);
    exec("CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL)");
    exec("CREATE TABLE u(id INTEGER PRIMARY KEY, t_id INTEGER, name TEXT)");
    for (const auto& r : t_rows()) insert("t", r);
    for (const auto& r : u_rows()) insert("u", r);
  }
  ~SqliteOracle() { sqlite3_close(db_); }

  std::vector<ValueList> query(const std::string& sql) {
    std::vector<ValueList> out;
    sqlite3_stmt* st = nullptr;
    // A statement that does not compile marks the test failed and yields no rows; ASSERT macros
    // cannot be used in a function that returns a value.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "oracle refused " << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite_row(st));
    // Must run before the destructor, because sqlite3_close refuses to close a connection that
    // still has open statements.
    sqlite3_finalize(st);
    return out;
  }

 private:
  void exec(const std::string& sql) { sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  void insert(const std::string& table, const ValueList& r) {
    std::string sql = "INSERT INTO " + table + " VALUES(";
    for (size_t i = 0; i < r.size(); ++i) sql += (i ? "," : "") + r[i].to_sql_literal();
    exec(sql + ")");
  }
  sqlite3* db_ = nullptr;
};

// ---- plan pieces ----------------------------------------------------------

inline ExprProgram prog(std::vector<Instr> instrs, ValueList consts = {}) {
  return orvane::testing::program(std::move(instrs), std::move(consts));
}
inline Instr col(uint16_t c) { return Instr::u16(Op::PushCol, c); }
inline Instr konst(uint16_t i) { return Instr::u16(Op::PushConst, i); }
inline Instr param(uint16_t i) { return Instr::u16(Op::PushParam, i); }
inline Instr op(Op o) { return Instr::plain(o); }

inline ProjectionItem pcol(uint16_t c) { return ProjectionItem::column(c); }
inline ProjectionItem pexpr(ExprProgram p, std::string name) { return ProjectionItem::expr(std::move(p), std::move(name)); }

using orvane::testing::const_key;
using orvane::testing::outer_key;
using orvane::testing::param_key;
inline KeyPart kconst(uint16_t i) { return const_key(i); }
inline KeyPart kparam(uint16_t i) { return param_key(i); }
inline KeyPart kouter(uint16_t i) { return outer_key(i); }
// The arguments are in the opposite order to RangeBound's own fields.
inline RangeBound bound(std::vector<KeyPart> key, bool inclusive) { return RangeBound{inclusive, std::move(key)}; }

using orvane::testing::select_plan;

// SELECT t.id, u.id FROM t JOIN u ON u.t_id = t.id, as a nested loop over
// u read once.
inline CompiledPlan t_join_u_plan() {
  SelectPlan b;
  b.table_id = 0;
  JoinStep j;
  j.table_id = 1;
  // Operands come before the operator. The joined row is t's four columns followed by u's, so 5 is
  // u.t_id and 4 is u.id.
  j.on = prog({col(5), col(0), op(Op::Eq)});
  b.joins = {std::move(j)};
  b.projection = {pcol(0), pcol(4)};
  return select_plan(std::move(b));
}

// An engine with the rows loaded through a write-transaction context.
struct LoadedEngine {
  std::shared_ptr<Engine> engine;
  Schema schema;
};

// Returns void because the ASSERT macros inside leave by a plain return; a failed insert therefore
// exits before the commit. Table ids 0 and 1 stand for t and u.
inline void load_rows(Engine& e) {
  auto txn = e.begin_write();
  ASSERT_TRUE(txn.ok()) << txn.error().display();
  WriteTxnCtx w(**txn, nullptr);
  const ExecContext ctx = w.context();
  for (const auto& r : t_rows()) EXEC_ASSERT_OK(ctx.insert_row(0, r));
  for (const auto& r : u_rows()) EXEC_ASSERT_OK(ctx.insert_row(1, r));
  EXEC_ASSERT_OK((*txn)->commit());
}

// Rows in a canonical order, for results whose order is not fixed.
inline std::vector<ValueList> sorted(std::vector<ValueList> rows) {
  std::sort(rows.begin(), rows.end(), [](const ValueList& a, const ValueList& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (a[i] == b[i]) continue;
      // NULL sorts before any value, so (1, NULL) precedes (1, 5).
      if (a[i].is_null() != b[i].is_null()) return a[i].is_null();
      const Ordering o = Value::compare_collated(a[i], b[i], Collation::Binary);
      if (o != Ordering::Equal && o != Ordering::Unknown) return o == Ordering::Less;
      // Reached when two values are unequal yet compare as Equal or Unknown; their kind then
      // decides the order.
      return a[i].kind() < b[i].kind();
    }
    // When one row is a prefix of the other, the shorter comes first.
    return a.size() < b.size();
  });
  return rows;
}

// Writes each row as a parenthesised list followed by a space, and no rows as an empty string, so
// a failed comparison prints readable data.
inline std::string show(const std::vector<ValueList>& rows) {
  std::string s;
  for (const auto& r : rows) {
    s += "(";
    for (size_t i = 0; i < r.size(); ++i) s += (i ? ", " : "") + r[i].to_sql_literal();
    s += ") ";
  }
  return s;
}

}  // namespace orvane::exec_test
