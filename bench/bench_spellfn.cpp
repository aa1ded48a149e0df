// Stored SQL functions on the read path: SELECT f(x) over 1,000,000 rows with
// f a stored function, beside the same expression written inline and beside
// sqlite with the function registered as a C callback; the Python-syntax
// front end's compiles per second over a parsed tree (the parse itself is
// CPython's and is not timed); and the Rust-syntax front end's compiles per
// second from source, its own parse included.
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "database/ddl/ddl_apply.h"
#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "database/spellfn/spellfn.h"
#include "spell/py/compile.h"
#include "spell/rs/compile.h"
#include "sql/parser/ddl.h"

using namespace orvane;

namespace {

// Compares a stored function with the same arithmetic written inline and with a sqlite callback,
// then times the two language front ends. Main loads the table, stores the function as ready-made
// bytecode and only then runs the SELECTs, since f must exist before a query can name it. The
// sqlite side gets its own file filled with the same values. A rate of 0 means that the run
// failed. The Python front end needs its tree from an outside python3 process, which flatten runs
// before the timing starts.
constexpr int64_t kRows = 1000000;

// f(x) = x * 2 + 1
spell::EmittedProc twice_plus_one() {
  using enum spell::OpCode;
  spell::EmittedProc e;
  e.name = "f";
  e.param_count = 1;
  // The parameter is itself local 0, so one local is enough.
  e.local_count = 1;
  e.constants = {Value::integer(2), Value::integer(1)};
  // The operand of LoadConst is an index into constants, not a value. For x = 5 the stack goes 5,
  // then 5 2, Mul leaves 10, then 10 1, and Add leaves 11, which is returned.
  e.code = {{LoadLocal, 0}, {LoadConst, 0}, {Mul, 0}, {LoadConst, 1}, {Add, 0}, {Return, 0}};
  return e;
}

// Rows per second of SELECT <expr> FROM t (best of three); 0 on failure.
double select_rate(Database& db, const std::string& sql) {
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    const auto start = bench::Clock::now();
    auto r = db.query_without_context(sql, {});
    // A short or long result would give a false rate, so it is reported and the whole measurement
    // returns 0, even if an earlier round went well.
    if (!r.ok() || r.value().rows.size() != static_cast<size_t>(kRows)) {
      std::fprintf(stderr, "%s\n", r.ok() ? "wrong row count" : r.error().display().c_str());
      return 0;
    }
    // The clock starts before the query call, so the time covers everything up to having all the
    // rows in memory.
    best = std::max(best, kRows / bench::seconds_since(start));
  }
  return best;
}

void sqlite_f(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // Works on 64-bit integers like the stored function. sqlite reads a NULL argument as 0 here, but
  // the table holds none.
  sqlite3_result_int64(ctx, sqlite3_value_int64(argv[0]) * 2 + 1);
}

double sqlite_rate(const std::string& dir) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/f.sqlite").c_str(), &db) != SQLITE_OK) return 0;
  // The BEGIN at the end stays open until the COMMIT after the inserts; without it each of the
  // million inserts would be a transaction of its own.
  sqlite3_exec(db, "PRAGMA synchronous=OFF; CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER); BEGIN", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &ins, nullptr);
  for (int64_t i = 0; i < kRows; ++i) {
    sqlite3_bind_int64(ins, 1, i);
    sqlite3_bind_int64(ins, 2, i % 1000);
    sqlite3_step(ins);
    // A statement must be reset before it can be bound and stepped again.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  // The function belongs to this connection only, so it has to be registered here before the
  // SELECT is prepared. Its argument changes from row to row, so the deterministic flag does not
  // spare the calls.
  sqlite3_create_function(db, "f", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sqlite_f, nullptr, nullptr);
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    // Preparing the statement is inside the timed part, as it is for the query in select_rate.
    const auto start = bench::Clock::now();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT f(x) FROM t", -1, &st, nullptr);
    int64_t n = 0, sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      sum += sqlite3_column_int64(st, 0);
      ++n;
    }
    sqlite3_finalize(st);
    // A round that ends early, on an error for instance, is left out of the best rate.
    if (n == kRows) best = std::max(best, kRows / bench::seconds_since(start));
  }
  sqlite3_close(db);
  return best;
}

// The flat tree of `source` as CPython's parser half writes it.
std::string flatten(const std::string& dir, const std::string& source) {
  // Source and tree travel through files in the run directory, so the multi-line source never has
  // to be quoted for the shell. Any step that fails returns an empty string.
  const std::string in = dir + "/src.py", out = dir + "/tree.txt";
  FILE* f = std::fopen(in.c_str(), "wb");
  if (f == nullptr) return {};
  std::fwrite(source.data(), 1, source.size(), f);
  std::fclose(f);
  // newline='' turns off Python's newline translation on both the read and the write, so line ends
  // pass through unchanged. The module path is fixed when the benchmark is built, so the source
  // tree must still be there at run time.
  const std::string cmd = "python3 -c \"import sys; sys.path.insert(0, '" ORVANE_SOURCE_DIR
                          "/python/orvane'); import _proc_ast; "
                          "open(sys.argv[2], 'w', newline='').write(_proc_ast.flatten(open(sys.argv[1], "
                          "newline='').read()))\" " +
                          in + " " + out;
  if (std::system(cmd.c_str()) != 0) return {};
  std::string text;
  FILE* r = std::fopen(out.c_str(), "rb");
  if (r == nullptr) return {};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, r)) > 0;) text.append(buf, n);
  std::fclose(r);
  return text;
}

}  // namespace

int main() {
  const std::string dir = bench::make_run_dir("/tmp", "orvane-bench-spellfn");
  if (dir.empty()) return 1;
  auto config = Config::from_toml("[database]\npath = \"" + dir +
                                  "/f.orvane\"\nsize_mb = 1024\nmax_readers = 16\ndurability = \"none\"\n");
  if (!config.ok()) return 1;
  auto opened = Database::open(std::move(config).value());
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().display().c_str());
    return 1;
  }
  Database& db = **opened;
  auto parsed = sql::parse_ddl("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)");
  // Checked from the outside in: the parse went well, it found a DDL statement, and applying it
  // worked. The order matters, because **parsed may only be read once the first two hold.
  if (!parsed.ok() || !*parsed ||
      !ddl_apply::apply_ddl_autocommit(db.engine(), DdlContext{}, std::move(**parsed)).ok()) {
    return 1;
  }
  {
    // All the rows go through one session and one commit, so the load costs a single commit and is
    // complete before any timing.
    auto session = db.begin_without_context();
    if (!session.ok()) return 1;
    for (int64_t i = 0; i < kRows; ++i) {
      // x runs from 0 to 999 over and over, the same values that sqlite_rate inserts.
      const Value params[2] = {Value::integer(i), Value::integer(i % 1000)};
      if (!(*session)->query("INSERT INTO t (id, x) VALUES (?, ?)", params).ok()) return 1;
    }
    if (!WriteSession::commit(std::move(*session)).ok()) return 1;
  }
  if (!spellfn::store_function(db, twice_plus_one()).ok()) return 1;

  const double stored = select_rate(db, "SELECT f(x) FROM t");
  const double inline_expr = select_rate(db, "SELECT x * 2 + 1 FROM t");
  const double sq = sqlite_rate(dir);
  std::printf("SELECT f(x) over 1,000,000 rows, f(x) = x * 2 + 1\n");
  bench::compare_line("stored function", stored, "inline", inline_expr, "rows/s");
  bench::compare_line("stored function", stored, "sqlite udf", sq, "rows/s");

  const std::string source =
      "def f(a, b):\n    s = 0\n    i = 0\n    while i < a:\n        i += 1\n        if i % 3 == 0:\n"
      "            continue\n        s += b * i - a // 2\n    return s\n";
  const std::string flat = flatten(dir, source);
  auto tree = spell::py::decode_tree(flat);
  // Without a usable tree the Python figures are skipped, and the Rust ones are still printed.
  if (tree.ok()) {
    // Decoding is timed apart from compiling, so the cost from flat text to compiled function is
    // the sum of both times. At 10,000 compiles/s and 40,000 trees/s, that is 100 + 25 = 125
    // microseconds.
    const double compiles = bench::per_second(1, [&] { (void)spell::py::compile_python_tree(source, tree.value()); });
    const double decodes = bench::per_second(1, [&] { (void)spell::py::decode_tree(flat); });
    std::printf("Python-syntax front end over a parsed 9-line function\n");
    std::printf("  compile from tree                  %12.0f compiles/s\n", compiles);
    std::printf("  decode flat tree                   %12.0f trees/s\n", decodes);
  }
  const std::string rust =
      "fn f(a: i64, b: i64) -> i64 {\n    let mut s = 0;\n    let mut i = 0;\n    while i < a {\n        i += 1;\n"
      "        if i % 3 == 0 {\n            continue;\n        }\n        s += b * i - a / 2;\n    }\n    s\n}\n";
  // Each call starts again from the source text, so unlike the Python compile figure this one
  // includes the parse.
  const double rs_compiles = bench::per_second(1, [&] { (void)spell::rs::compile_rust_proc(rust); });
  std::printf("Rust-syntax front end over the same function, from source\n");
  std::printf("  parse and compile                  %12.0f compiles/s\n", rs_compiles);
  std::filesystem::remove_all(dir);
  return 0;
}
