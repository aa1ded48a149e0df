// Nearest-neighbour top-10 over N stored vectors of 128 floats: the
// executor's bounded-heap route, its general route (the distance wrapped so
// the route is not taken: every distance computed, all rows sorted) and
// SQLite's C API with the same distance registered as a function. Rounds
// alternate; medians of vectors scanned per second and the ratios are
// printed. The optional argument is N (default 100,000). Prints figures;
// never fails.
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/engine/engine.h"
#include "database/exec/exec.h"
#include "types/config/config.h"
#include "types/expr/scalar_fn.h"
#include "../tests/cpp/support/exec_schema.h"
#include "../tests/cpp/support/plan_builder.h"

using namespace orvane;

namespace {

// Loads the same generated vectors into an engine table and a SQLite table, then times one top-10
// query by three routes. Each of five rounds makes a new query vector and gives it to all three,
// so they do the same search. A rate is the row count divided by elapsed time, and the medians
// feed the final ratios. Loading must be committed on both sides before the rounds start.
constexpr int kDim = 128;

// Expands a seed into 512 bytes with a xorshift generator, so equal seeds give equal vectors. The
// added 1 keeps seed 0 from producing an all-zero state, which xorshift could never leave.
Bytes vector_bytes(uint64_t seed) {
  Bytes b;
  b.reserve(kDim * 4);
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (int i = 0; i < kDim; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The remainder 0 to 1999 maps to -1.0 up to 0.999; 500 becomes -0.5.
    const float f = static_cast<float>(x % 2000) / 1000.0f - 1.0f;
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    // Bytes go out lowest first whatever the host, so 1.0f is stored as 00 00 80 3F. The memcpy in
    // sqlite_vec_l2 reads the same numbers on a little-endian host.
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(bits >> (8 * k)));
  }
  return b;
}

// Gives SQL NULL when the lengths differ or a blob pointer is null, which SQLite also returns for
// a zero-length blob. The count argument is unnamed because registration fixes it at two.
void sqlite_vec_l2(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* a = static_cast<const uint8_t*>(sqlite3_value_blob(argv[0]));
  const auto* b = static_cast<const uint8_t*>(sqlite3_value_blob(argv[1]));
  const int n = sqlite3_value_bytes(argv[0]);
  if (a == nullptr || b == nullptr || n != sqlite3_value_bytes(argv[1])) {
    sqlite3_result_null(ctx);
    return;
  }
  double sum = 0;
  for (int i = 0; i + 4 <= n; i += 4) {
    float x, y;
    std::memcpy(&x, a + i, 4);
    std::memcpy(&y, b + i, 4);
    // Widening before the subtraction keeps the difference from being rounded to float.
    const double d = static_cast<double>(x) - static_cast<double>(y);
    sum += d * d;
  }
  sqlite3_result_double(ctx, std::sqrt(sum));
}

// The program pushes the stored vector and the parameter, then calls the distance function. The
// general form adds 0.0 to the result, which leaves the ordering unchanged but means the
// expression is no longer a bare call.
CompiledPlan knn_plan(bool general) {
  std::vector<Instr> in = {Instr::u16(Op::PushCol, 1), Instr::u16(Op::PushParam, 0), Instr::call(ScalarFn::VecL2, 2)};
  ValueList consts;
  if (general) {
    in.push_back(Instr::u16(Op::PushConst, 0));
    in.push_back(Instr::plain(Op::Add));
    consts.push_back(Value::real(0.0));
  }
  SelectPlan body;
  body.table_id = 2;
  body.projection = {ProjectionItem::column(0),
                     ProjectionItem::expr(testing::program(std::move(in), std::move(consts)), "d")};
  // Sort keys index the projection here, so key 1 is the distance d, not table column 1.
  body.order_over = OrderOver::Output;
  body.order_by = {OrderKey::asc(1)};
  body.limit = IntOrParam::integer(10);
  return testing::select_plan(std::move(body), {}, {static_cast<uint8_t>(ColumnType::Blob)});
}

// Takes a copy because it sorts. The input must not be empty; five samples yield the third
// smallest, and an even count yields the upper middle one.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is raised to 1.
  const int64_t n = argc > 1 ? std::max<int64_t>(1, std::atoll(argv[1])) : 100000;
  const std::string dir = "/tmp/orvane_bench_knn_" + std::to_string(::getpid());
  if (std::system(("mkdir -p " + dir).c_str()) != 0) return 0;
  // Twice the raw vector bytes plus 64 MB of headroom: 100000 rows give 97 + 64 = 161.
  const int size_mb = static_cast<int>(std::max<int64_t>(64, n * kDim * 4 * 2 / (1 << 20) + 64));
  auto cfg = Config::from_toml(testing::exec_config(dir + "/db", "", size_mb));
  if (!cfg.ok()) return 0;
  std::vector<std::vector<ProgramSlot>> checks(cfg->schema.tables.size());
  auto engine = Engine::open(*cfg, std::move(checks));
  if (!engine.ok()) {
    std::printf("open: %s\n", engine.error().display().c_str());
    return 0;
  }
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/peer.sqlite").c_str(), &db);
  // A negative cache_size counts KiB, so this asks for 1 GiB. The final BEGIN keeps all the
  // inserts in one transaction until the COMMIT after loading.
  sqlite3_exec(db,
               "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-1048576; "
               "PRAGMA mmap_size=1073741824; CREATE TABLE v(id INTEGER PRIMARY KEY, x BLOB); BEGIN",
               nullptr, nullptr, nullptr);
  // Must precede the SELECT's prepare, which resolves vec_l2 by name.
  sqlite3_create_function(db, "vec_l2", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sqlite_vec_l2, nullptr,
                          nullptr);
  {
    auto txn = (*engine)->begin_write();
    if (!txn.ok()) return 0;
    WriteTxnCtx w(**txn, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO v VALUES(?, ?)", -1, &ins, nullptr);
    for (int64_t i = 1; i <= n; ++i) {
      Bytes b = vector_bytes(static_cast<uint64_t>(i));
      sqlite3_bind_int64(ins, 1, i);
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so b can be moved into the engine row
      // afterwards.
      sqlite3_bind_blob(ins, 2, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      sqlite3_step(ins);
      // A stepped statement has to be reset before its parameters can be bound again.
      sqlite3_reset(ins);
      const ValueList row{Value::integer(i), Value::blob(std::move(b))};
      if (!w.context().insert_row(2, row).ok()) return 0;
    }
    sqlite3_finalize(ins);
    if (!(*txn)->commit().ok()) return 0;
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const Schema schema = (*engine)->bundle()->schema;
  const CompiledPlan fast = knn_plan(false), general = knn_plan(true);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, vec_l2(x, ?1) AS d FROM v ORDER BY d LIMIT 10", -1, &st, nullptr);

  std::vector<double> ours, ours_general, peer;
  for (int round = 0; round < 5; ++round) {
    // These seeds start far above the default row ids, so the query does not reuse a stored row's
    // seed.
    const Bytes q = vector_bytes(1000000007ULL + static_cast<uint64_t>(round));
    const Value params[] = {Value::blob(q)};
    for (const CompiledPlan* plan : {&fast, &general}) {
      // The snapshot is opened before the clock starts, so only plan execution is timed.
      auto snap = (*engine)->begin_read();
      if (!snap.ok()) return 0;
      SnapshotCtx sc(*snap, nullptr);
      bool changed = false;
      const auto t0 = std::chrono::steady_clock::now();
      auto r = exec::execute_plan(sc.context(), schema, *plan, params, changed);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!r.ok()) {
        std::printf("knn: %s\n", r.error().display().c_str());
        return 0;
      }
      (plan == &fast ? ours : ours_general).push_back(static_cast<double>(n) / s);
    }
    const auto t0 = std::chrono::steady_clock::now();
    // Binding falls inside the timed span, as do stepping and the reset.
    sqlite3_bind_blob(st, 1, q.data(), static_cast<int>(q.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
    sqlite3_reset(st);
    peer.push_back(static_cast<double>(n) /
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  // Finalized first, because sqlite3_close refuses to close a connection that still has
  // statements.
  sqlite3_finalize(st);
  sqlite3_close(db);
  (void)std::system(("rm -rf " + dir).c_str());
  // Both printed ratios have the heap rate on top, so a value above 1 means the heap route is
  // faster.
  const double a = median(ours), g = median(ours_general), p = median(peer);
  std::printf("%-34s %14s\n", "kNN top-10, 128 floats", "vectors/s");
  std::printf("%-34s %14.0f\n", "orvane, bounded heap", a);
  std::printf("%-34s %14.0f\n", "orvane, general route", g);
  std::printf("%-34s %14.0f\n", "sqlite, registered vec_l2", p);
  std::printf("heap vs general route %.2fx, heap vs sqlite %.2fx\n", a / g, a / p);
  return 0;
}
