// LIKE by pattern shape and REGEXP over a large subject, with SQLite's LIKE
// and GLOB over the same rows beside ours. Prints figures; never fails.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "types/expr/pattern.h"
#include "types/expr/regexp.h"

using orvane::sql_glob;
using orvane::sql_like;
using orvane::sql_regexp;

namespace {

using Clock = std::chrono::steady_clock;

// Times pattern operators over the same million generated rows held twice, as strings in memory
// and as a table in SQLite. The engine's functions are called directly in a loop, while SQLite
// counts the matches inside one query; both match counts are printed so that a difference in
// meaning shows beside the speed. A second part runs regular expressions over two 1 MiB texts,
// with no SQLite counterpart.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A row has 3 to 8 words joined by single spaces. The fixed seed and the plain remainders, used
// instead of a library distribution, make the rows the same from run to run. "Beta" is the one
// capitalised word, which makes letter case matter to the patterns.
std::vector<std::string> make_rows(size_t n) {
  std::mt19937 rng(42);
  const char* words[] = {"alpha", "Beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa"};
  std::vector<std::string> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string s;
    const int count = 3 + static_cast<int>(rng() % 6);
    for (int w = 0; w < count; ++w) {
      if (w) s += ' ';
      s += words[rng() % 10];
    }
    rows.push_back(std::move(s));
  }
  return rows;
}

// Rows per second of SQLite evaluating `expr` (with ?1 as the pattern) over
// the same rows, counted inside SQLite so that only the operator is timed
// beside a table scan.
double sqlite_rate(sqlite3* db, const char* op, const std::string& pattern, size_t rows, long& matches) {
  // An operator cannot be a bound parameter, so op is spliced into the text; the pattern is bound
  // as ?1 and needs no quoting.
  std::string sql = std::string("SELECT count(*) FROM t WHERE s ") + op + " ?1";
  sqlite3_stmt* st = nullptr;
  // This early return leaves matches as the caller set it, which is 0 in both uses here.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return 0;
  sqlite3_bind_text(st, 1, pattern.c_str(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
  auto t0 = Clock::now();
  // One step does the whole scan, because count(*) has its only row ready after the last input
  // row. Compiling and binding happen before the clock starts. A count of -1 marks a query that
  // gave no row.
  matches = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  double secs = seconds_since(t0);
  sqlite3_finalize(st);
  return rows / secs;
}

}  // namespace

int main() {
  const size_t kRows = 1'000'000;
  std::vector<std::string> rows = make_rows(kRows);

  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t(s TEXT)", nullptr, nullptr, nullptr);
  // Without this the inserts would commit one by one, a million small transactions.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1)", -1, &ins, nullptr);
  for (const std::string& r : rows) {
    // SQLITE_STATIC makes SQLite use the string in place, which holds because r outlives the step.
    // The reset has to come before the next bind: SQLite refuses to bind on a statement that is
    // still mid-run.
    sqlite3_bind_text(ins, 1, r.c_str(), static_cast<int>(r.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

  struct Shape {
    const char* name;
    std::string pattern;
  };
  // "exact" needs case folding to hit, since the rows spell "Beta". In "general", a_p is found in
  // "alpha" (alp) and in "kappa" (app), and a later "ta" must follow, so "alpha iota gamma"
  // matches.
  const Shape shapes[] = {
      {"exact", "alpha beta gamma"},
      {"prefix", "alpha%"},
      {"suffix", "%kappa"},
      {"contains", "%theta%"},
      {"general", "%a_p%ta%"},
  };
  std::printf("LIKE over %zu rows (case-insensitive; SQLite counts inside one query)\n", kRows);
  std::printf("%-10s %-12s %14s %14s %10s %10s\n", "shape", "pattern", "orvane rows/s", "sqlite rows/s", "orvane n",
              "sqlite n");
  for (const Shape& s : shapes) {
    auto t0 = Clock::now();
    long n = 0;
    for (const std::string& r : rows) n += sql_like(s.pattern, r, true, std::nullopt);
    const double ours = kRows / seconds_since(t0);
    long theirs_n = 0;
    const double theirs = sqlite_rate(db, "LIKE", s.pattern, kRows, theirs_n);
    std::printf("%-10s %-12s %14.3g %14.3g %10ld %10ld\n", s.name, s.pattern.c_str(), ours, theirs, n, theirs_n);
  }

  // GLOB respects case. Beta, zeta, eta and theta match, having "et" followed by a lower-case
  // letter; delta does not, as its e and t are apart.
  const std::string glob = "*et[a-z]*";
  {
    auto t0 = Clock::now();
    long n = 0;
    for (const std::string& r : rows) n += sql_glob(glob, r);
    const double ours = kRows / seconds_since(t0);
    long theirs_n = 0;
    const double theirs = sqlite_rate(db, "GLOB", glob, kRows, theirs_n);
    std::printf("%-10s %-12s %14.3g %14.3g %10ld %10ld\n", "glob", glob.c_str(), ours, theirs, n, theirs_n);
  }
  sqlite3_close(db);

  // REGEXP over one 1 MiB subject: a plain literal, a class loop, and a
  // pattern that is exponential under backtracking.
  std::string subject(1 << 20, 'a');
  std::mt19937 rng(1);
  // The text has lower-case letters only. The two patterns that need a digit therefore cannot
  // match, and \bnever\b cannot either, because one unbroken word has boundaries only at its two
  // ends.
  for (char& c : subject) c = static_cast<char>('a' + rng() % 26);
  // With no b in it, this text makes (a*)*b fail, after exponentially many ways to split the a's
  // for a backtracking matcher.
  const std::string as(1 << 20, 'a');
  struct Re {
    const char* name;
    std::string pattern;
    const std::string* text;
  };
  const Re res[] = {
      {"literal miss", "zzzzzz9", &subject},
      {"class loop", "[0-9]+x", &subject},
      {"alternation", "(foo|bar|baz)qux", &subject},
      {"word bound", "\\bnever\\b", &subject},
      {"(a*)*b", "(a*)*b", &as},
      {"(a|aa)+$", "^(a|aa)+$", &as},
  };
  std::printf("\nREGEXP over a 1 MiB subject\n%-14s %-20s %10s %12s %7s\n", "case", "pattern", "ms", "MiB/s",
              "match");
  for (const Re& r : res) {
    auto t0 = Clock::now();
    // The pattern is passed as text, so whatever preparation it needs is part of the time.
    auto m = sql_regexp(r.pattern, *r.text);
    const double secs = seconds_since(t0);
    // For a 1 MiB text the rate is one over the seconds: 0.02 s prints as 20.0 ms and 50.0 MiB/s.
    // A pattern that returns an error is still timed, and says "error" in the match column.
    std::printf("%-14s %-20s %10.1f %12.1f %7s\n", r.name, r.pattern.c_str(), secs * 1e3,
                (r.text->size() / 1048576.0) / secs, m.ok() ? (*m ? "yes" : "no") : "error");
  }
  return 0;
}
