// Statements parsed per second for a mix of typical OLTP statements, with
// SQLite's prepare (parse plus code generation) on the same texts beside it
// for scale. Prints figures; never fails.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "types/sqltoken/lexer.h"
#include "sql/parser/statement.h"

using namespace orvane::sql;

namespace {

// Compares three costs on one list of SQL texts: splitting into tokens, parsing, and SQLite's
// prepare. The list is first parsed once to count failures and bytes, then each of the three loops
// runs through the same timing helper, which turns whole passes over the list into statements per
// second. SQLite works on an empty in-memory database that has only the tables the texts name.
const std::vector<std::string> kMix = {
    "SELECT id, name, balance FROM accounts WHERE id = ?",
    "SELECT * FROM orders WHERE customer_id = ? AND status IN ('open', 'paid') ORDER BY created DESC LIMIT 20",
    "INSERT INTO orders (id, customer_id, status, total) VALUES (?, ?, ?, ?)",
    "UPDATE accounts SET balance = balance - ? WHERE id = ? AND balance >= ?",
    "DELETE FROM sessions WHERE expires < ?",
    "SELECT o.id, c.name, sum(l.qty * l.price) AS total FROM orders o JOIN customers c ON c.id = o.customer_id "
    "LEFT JOIN lines l ON l.order_id = o.id WHERE o.created BETWEEN ? AND ? GROUP BY o.id, c.name "
    "HAVING sum(l.qty * l.price) > 100 ORDER BY total DESC LIMIT 50",
    "INSERT INTO counters (k, v) VALUES (?, 1) ON CONFLICT (k) DO UPDATE SET v = v + 1 RETURNING v",
    "SELECT count(*) FROM events WHERE kind = ? AND ts > ?",
    "BEGIN",
    "COMMIT",
};

// Prepare resolves names, so a table or column used in kMix has to exist here or SQLite would stop
// at an error instead of generating code. The primary key on counters.k matters too: ON CONFLICT
// (k) is accepted only where a matching unique constraint exists.
const char* kSchema =
    "CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT, balance INT);"
    "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INT, status TEXT, total INT, created INT);"
    "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT);"
    "CREATE TABLE lines(order_id INT, qty INT, price INT);"
    "CREATE TABLE sessions(id INTEGER PRIMARY KEY, expires INT);"
    "CREATE TABLE counters(k TEXT PRIMARY KEY, v INT);"
    "CREATE TABLE events(kind TEXT, ts INT);";

// Runs fn in whole rounds until at least one second has passed, and at least once however slow it
// is. Dividing by the time really taken keeps an overrun from skewing the result: 60000 rounds of
// 10 statements in 1.2 s give 500000 per second.
template <class F>
double rate(F&& fn, size_t per_round) {
  using clock = std::chrono::steady_clock;
  size_t rounds = 0;
  auto start = clock::now();
  double secs = 0;
  do {
    fn();
    ++rounds;
    secs = std::chrono::duration<double>(clock::now() - start).count();
  } while (secs < 1.0);
  return static_cast<double>(rounds * per_round) / secs;
}

}  // namespace

int main() {
  size_t failures = 0, bytes = 0;
  for (const auto& s : kMix) {
    bytes += s.size();
    // A text that fails here is still run and counted in the timed loops, so the warning below
    // tells the reader that the parse rate includes failures.
    if (!parse_statement_text(s, {}, {}, OperatorEnv{}).ok()) ++failures;
  }
  if (failures) std::printf("warning: %zu statements of the mix did not parse\n", failures);

  double lex = rate([&] {
    for (const auto& s : kMix) (void)token::tokenize(s);
  }, kMix.size());
  double parse = rate([&] {
    for (const auto& s : kMix) (void)parse_statement_text(s, {}, {}, OperatorEnv{});
  }, kMix.size());

  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  double prepare = rate([&] {
    for (const auto& s : kMix) {
      // Prepare sets st to null on an error and finalize accepts null, so no branch is needed.
      // Nothing is stepped: BEGIN and COMMIT are compiled without opening a transaction.
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, s.c_str(), static_cast<int>(s.size()), &st, nullptr);
      sqlite3_finalize(st);
    }
  }, kMix.size());
  sqlite3_close(db);

  // The average is an integer division and so is rounded down.
  std::printf("statement mix: %zu statements, %zu bytes on average\n", kMix.size(), bytes / kMix.size());
  std::printf("%-34s %12.0f statements/s\n", "orvane tokenize", lex);
  std::printf("%-34s %12.0f statements/s\n", "orvane parse_statement_text", parse);
  std::printf("%-34s %12.0f statements/s\n", "sqlite3_prepare_v2 (parse+codegen)", prepare);
  return 0;
}
