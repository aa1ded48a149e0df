// Row-level security costs: the stamp check a plan passes before it runs
// (1, 8 and 64 stamps whose epochs all match: one point read each), and a
// point SELECT through the autocommit road on a table with a tenant policy
// against the same rows in a table without one.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "database/ddl/ddl_apply.h"
#include "database/handle/lib.h"
#include "database/policy/policy_store.h"
#include "sql/parser/ddl.h"
#include "types/bytes.h"

using namespace orvane;

namespace {

// Builds a scratch database with two tables of the same shape, fills both with the same rows, and
// gives only one of them a tenant policy. The stamp checks come first and run against epoch
// records committed beforehand, under one read snapshot per stamp count. The inserts run before
// the policy exists, so they don't pass through it. The point reads come last, and the directory
// is removed once the database handle is gone. Errors in setup go through fail and end the run
// with exit code 1.
std::string table_toml(const char* name) {
  return std::string("[[table]]\nname = \"") + name +
         "\"\nprimary_key = [\"id\"]\n\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n\n"
         "[[table.column]]\nname = \"tenant\"\ntype = \"int64\"\n\n"
         "[[table.column]]\nname = \"body\"\ntype = \"text\"\n\n";
}

Status apply_ddl(Database& db, std::string_view text) {
  ORV_ASSIGN(auto parsed, sql::parse_ddl(text));
  // The result has two layers: an error means the text did not parse, while an empty value inside
  // a good result means it holds no DDL statement.
  if (!parsed) return EngineError::internal("not DDL");
  ORV_TRY(ddl_apply::apply_ddl_autocommit(db.engine(), DdlContext{}, std::move(*parsed)));
  return ok_status();
}

int fail(const EngineError& e) {
  std::fprintf(stderr, "%s\n", e.display().c_str());
  return 1;
}

}  // namespace

int main() {
  const std::string dir = bench::make_run_dir("/tmp", "orvane-bench-rls");
  if (dir.empty()) return 1;
  const std::string doc = "[database]\npath = \"" + dir +
                          "/db\"\nsize_mb = 64\nmax_readers = 16\ndurability = \"none\"\n\n" + table_toml("guarded") +
                          table_toml("open");
  auto config = Config::from_toml(doc);
  if (!config.ok()) return fail(config.error());
  auto opened = Database::open(std::move(config).value());
  if (!opened.ok()) return fail(opened.error());
  Database& db = **opened;

  // Stamps whose epochs match: 64 tables' worth of epoch records.
  {
    auto txn = db.engine().begin_write();
    if (!txn.ok()) return fail(txn.error());
    for (uint32_t id = 0; id < 64; ++id) {
      // Each id from 0 to 63 is bumped once, all in one transaction. The stamps below carry epoch
      // 1 for these ids, so bumping one twice or skipping one would end the match that the timing
      // relies on.
      if (Status st = policy_store::bump_policy_epoch(**txn, id); !st.ok()) return fail(st.error());
    }
    if (Status st = (*txn)->commit(); !st.ok()) return fail(st.error());
  }
  for (size_t count : {1, 8, 64}) {
    std::vector<PolicyStamp> stamps;
    for (uint32_t id = 0; id < count; ++id) stamps.push_back(PolicyStamp{id, 1, {}});
    auto snap = db.engine().begin_read();
    if (!snap.ok()) return fail(snap.error());
    // The body makes 1000 checks, the same count given to per_second, so the rate is in checks and
    // not batches. At 2,000,000 checks/s with 8 stamps, the line prints 500 ns per check and about
    // 62 ns per stamp.
    const double checks = bench::per_second(1000, [&] {
      for (int i = 0; i < 1000; ++i) (void)verify_plan_policies(db, std::nullopt, stamps, *snap);
    });
    (void)snap->release();
    std::printf("stamp check, %2zu stamps: %10.0f checks/s  %8.0f ns/check  %6.0f ns/stamp\n", count, checks,
                1e9 / checks, 1e9 / checks / static_cast<double>(count));
  }

  const int64_t kRows = 2000;
  for (const char* table : {"guarded", "open"}) {
    const std::string insert = std::string("INSERT INTO ") + table + "(id, tenant, body) VALUES (?, ?, 'body')";
    for (int64_t id = 0; id < kRows; ++id) {
      auto r = db.query_without_context(insert, std::vector<Value>{Value::integer(id), Value::integer(id % 16)});
      if (!r.ok()) return fail(r.error());
    }
  }
  for (const char* stmt : {"CREATE POLICY tenant ON guarded USING (tenant = current_setting('tenant'))",
                           "ALTER TABLE guarded ENABLE ROW LEVEL SECURITY"}) {
    if (Status st = apply_ddl(db, stmt); !st.ok()) return fail(st.error());
  }
  // Tenant 3 owns the ids with id % 16 == 3, which is 125 of the 2000 rows. Both tables are
  // queried with this same context.
  const SessionContext context{{"tenant", Value::integer(3)}};
  double rates[2] = {0, 0};
  for (int t = 0; t < 2; ++t) {
    const std::string sql = std::string("SELECT body FROM ") + (t == 0 ? "guarded" : "open") + " WHERE id = ?";
    int64_t next = 0;
    rates[t] = bench::per_second(1000, [&] {
      for (int i = 0; i < 1000; ++i) {
        // 7919 shares no factor with 2000, so the ids jump about (0, 1919, 1838, ...) and each one
        // comes up once before any repeats.
        const Value id = Value::integer((next++ * 7919) % kRows);
        (void)db.query(context, sql, std::span<const Value>(&id, 1));
      }
    });
  }
  std::printf("point SELECT: with a policy %10.0f/s  without %10.0f/s  (%.2fx)\n", rates[0], rates[1],
              bench::ratio(rates[0], rates[1]));
  // Drops the database before its files are deleted; db refers to the same object and must not be
  // used after this.
  opened->reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
