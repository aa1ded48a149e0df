// Statements compiled per second for an OLTP mix (point reads, inserts,
// updates, deletes, transaction control), beside SQLite's sqlite3_prepare_v2
// of the same texts on the same schema. Prints both rates and their ratio.
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "sql/planner/prepare.h"

using namespace orvane;
using namespace orvane::planner;

namespace {

// Compares full statement compilation, from SQL text to a finished result, between the engine and
// SQLite. Both sides get the same texts and equivalent two-table schemas, one built as objects and
// the other as DDL. The texts are compiled once untimed to catch errors, then in timed passes on
// one side and the other, and the two rates are printed with their ratio.
ColumnDef col(std::string name, ColumnType type, Affinity aff, bool nullable = true) {
  ColumnDef c;
  c.name = std::move(name);
  c.column_type = type;
  c.affinity = aff;
  c.nullable = nullable;
  return c;
}

// accounts(id, owner, balance, email UNIQUE), orders(id, account_id -> accounts, amount, status)
Schema oltp_schema() {
  Schema s;
  TableDef accounts;
  accounts.name = "accounts";
  accounts.columns = {col("id", ColumnType::Int64, Affinity::Integer), col("owner", ColumnType::Text, Affinity::Text, false),
                      col("balance", ColumnType::Float64, Affinity::Real), col("email", ColumnType::Text, Affinity::Text)};
  accounts.primary_key = {0};
  IndexDef email;
  // Position 3 is email; with unique set, this index stands for the UNIQUE in the SQLite schema.
  email.columns = {3};
  email.unique = true;
  accounts.indexes = {email};
  TableDef orders;
  orders.name = "orders";
  orders.columns = {col("id", ColumnType::Int64, Affinity::Integer), col("account_id", ColumnType::Int64, Affinity::Integer),
                    col("amount", ColumnType::Float64, Affinity::Real), col("status", ColumnType::Text, Affinity::Text)};
  orders.primary_key = {0};
  ForeignKeyDef fk;
  // Position 1 is account_id, the column that refers to accounts.
  fk.columns = {1};
  fk.parent_table = "accounts";
  orders.foreign_keys = {fk};
  s.tables = {accounts, orders};
  // The tables are assigned directly to the schema, so their ids are set by hand to match their
  // positions: accounts 0, orders 1.
  for (size_t i = 0; i < s.tables.size(); ++i) s.tables[i].id = static_cast<uint32_t>(i);
  return s;
}

// Has to be kept in step with oltp_schema by hand. A key, index or reference present on one side
// only would give the two compilers different work and make the ratio meaningless.
const char* const kSqliteSchema =
    "CREATE TABLE accounts (id INTEGER PRIMARY KEY, owner TEXT NOT NULL, balance REAL, email TEXT UNIQUE);"
    "CREATE TABLE orders (id INTEGER PRIMARY KEY, account_id INTEGER REFERENCES accounts(id), amount REAL, "
    "status TEXT);";

// The texts are compiled and not run, so BEGIN and COMMIT need no order and the parameters stay
// unbound.
const std::vector<std::string> kMix = {
    "SELECT owner, balance FROM accounts WHERE id = ?",
    "SELECT id, amount FROM orders WHERE id = ?",
    "SELECT id, owner FROM accounts WHERE email = ?",
    "SELECT amount, status FROM orders WHERE id > ? ORDER BY id LIMIT ?",
    "INSERT INTO orders (id, account_id, amount, status) VALUES (?, ?, ?, 'new')",
    "INSERT INTO accounts (id, owner, balance, email) VALUES (?, ?, ?, ?) RETURNING id",
    "UPDATE accounts SET balance = balance + ? WHERE id = ?",
    "UPDATE orders SET status = 'paid' WHERE id = ?",
    "DELETE FROM orders WHERE id = ?",
    "BEGIN",
    "COMMIT",
};

}  // namespace

int main() {
  const Schema schema = oltp_schema();
  const PolicySet policies;
  // An untimed pass that names the text that does not compile and exits with 1. The timed loop can
  // then treat a failure as impossible and abort without a message.
  for (const std::string& sql : kMix) {
    auto r = compile_statement_plain(sql, schema, policies);
    if (!r.ok()) {
      std::fprintf(stderr, "does not compile: %s: %s\n", sql.c_str(), r.error().display().c_str());
      return 1;
    }
  }
  const double ours = bench::per_second(kMix.size(), [&] {
    for (const std::string& sql : kMix) {
      // The result is destroyed at the end of each turn, so releasing it counts in our time just
      // as sqlite3_finalize counts in SQLite's.
      auto r = compile_statement_plain(sql, schema, policies);
      if (!r.ok()) std::abort();
    }
  });

  sqlite3* db = nullptr;
  // The schema is only executed if the open succeeded, because of the short-circuit.
  if (sqlite3_open(":memory:", &db) != SQLITE_OK || sqlite3_exec(db, kSqliteSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite3 setup failed\n");
    return 1;
  }
  const double theirs = bench::per_second(kMix.size(), [&] {
    for (const std::string& sql : kMix) {
      sqlite3_stmt* stmt = nullptr;
      // A failure aborts instead of being counted: SQLite rejecting a text early would look like a
      // very fast compile.
      if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) std::abort();
      sqlite3_finalize(stmt);
    }
  });
  sqlite3_close(db);

  std::printf("statements compiled per second, OLTP mix of %zu texts\n", kMix.size());
  std::printf("  orvane compile_statement   %12.0f /s\n", ours);
  std::printf("  sqlite3_prepare_v2         %12.0f /s\n", theirs);
  // Above 1 means orvane compiles faster: 300000 against 200000 per second prints 1.50.
  std::printf("  ratio orvane / sqlite      %12.2f\n", ours / theirs);
  return 0;
}
