// Plans published (stored in the file under their hash) and loaded back by
// hash per second on a database handle, with the registry hit, the
// per-thread memo hit and the cached-text lookup beside them.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/cpp/support/plan_builder.h"
#include "bench_util.h"
#include "database/handle/lib.h"

using namespace orvane;
using namespace orvane::testing;

namespace {

const char* kConfig =
    "[database]\npath = \"%s\"\nsize_mb = 256\nmax_readers = 16\ndurability = \"%s\"\n\n"
    "[[table]]\nname = \"items\"\nprimary_key = [\"id\"]\n\n"
    "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n\n"
    "[[table.column]]\nname = \"qty\"\ntype = \"int64\"\n";

CompiledPlan nth(const Schema& schema, int64_t n) {
  return PlanBuilder(schema).select(
      SelectBuilder(0).filter(col_cmp_const(Op::Eq, 1, Value::integer(n))).columns({0}).build());
}

int run(const char* durability) {
  char dir_tmpl[] = "/tmp/orvane-bench-handle-XXXXXX";
  const char* dir = ::mkdtemp(dir_tmpl);
  if (dir == nullptr) return 1;
  const std::string path = std::string(dir) + "/db";
  char text[1024];
  std::snprintf(text, sizeof text, kConfig, path.c_str(), durability);
  auto config = Config::from_toml(text);
  if (!config.ok()) {
    std::fprintf(stderr, "%s\n", config.error().display().c_str());
    return 1;
  }
  auto opened = Database::open(std::move(config).value());
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().display().c_str());
    return 1;
  }
  Database& db = **opened;
  const Schema schema = db.engine().bundle()->schema;
  // Each publish in durability commit syncs: fewer plans keep the run short.
  const size_t kPlans = std::string(durability) == "none" ? 2000 : 200;
  std::vector<CompiledPlan> plans;
  std::vector<PlanHash> hashes;
  for (size_t i = 0; i < kPlans; ++i) {
    plans.push_back(nth(schema, static_cast<int64_t>(i)));
    hashes.push_back(plan::plan_hash(plans.back()));
  }

  // Every publish is a new plan: encode, read, one write transaction.
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  for (size_t i = 0; i < kPlans; ++i) {
    if (!db.publish_plan(hashes[i], plans[i], "SELECT id FROM items WHERE qty = ?").ok()) return 1;
  }
  const double publish = kPlans / std::chrono::duration<double>(Clock::now() - t0).count();

  // Loads from the stored records: snapshot read, decode, validate, hash.
  const double load = bench::per_second(kPlans, [&] {
    db.plan_registry().clear();
    for (const PlanHash& h : hashes) (void)db.load_plan(h);
  });
  const double registry = bench::per_second(kPlans, [&] {
    for (const PlanHash& h : hashes) (void)db.load_plan(h);
  });
  const double memo = bench::per_second(kPlans, [&] {
    for (size_t i = 0; i < kPlans; ++i) (void)db.plan_by_hash(hashes[0]);
  });
  // Cached text: schema epoch, lookup, memo and table facts.
  const std::string sql = "SELECT id FROM items WHERE qty = 0";
  (void)db.cache_plan(db.seen_schema_gen(), sql, plans[0], hashes[0]);
  const double cached = bench::per_second(1000, [&] {
    for (int i = 0; i < 1000; ++i) (void)db.cached_plan(sql);
  });

  // A statement's road on a cached text against a fresh compile of it.
  const std::string point = "SELECT id, qty FROM items WHERE id = ?";
  auto compiled = db.compile(point);
  if (!compiled.ok()) return 1;
  const PlanHash point_hash = plan::plan_hash(compiled->plan);
  if (!db.publish_plan(point_hash, compiled->plan, point).ok()) return 1;
  (void)db.cache_plan(db.seen_schema_gen(), point, compiled->plan, point_hash);
  const double fresh = bench::per_second(200, [&] {
    for (int i = 0; i < 200; ++i) (void)db.compile(point);
  });
  const double road = bench::per_second(1000, [&] {
    for (int i = 0; i < 1000; ++i) (void)db.cached_plan(point);
  });
  std::printf("durability %-6s point SELECT: fresh compile %10.0f/s  cached-text road %10.0f/s\n", durability, fresh,
              road);

  std::printf("durability %-6s publish (stored) %10.0f/s  load by hash (stored) %10.0f/s  registry hit %10.0f/s  "
              "memo hit %12.0f/s  cached text %10.0f/s\n",
              durability, publish, load, registry, memo, cached);
  opened->reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main() {
  for (const char* d : {"none", "commit"}) {
    if (run(d) != 0) return 1;
  }
  return 0;
}
