// A workload over a constant amount of live data must reach a steady file
// size: every page a commit frees (tree pages, freelist pages, extent runs)
// comes back into use, so the high-water page stops rising.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string_view>
#include <string>

#include "core/engine/row_txn.h"
#include "core/engine/row_write.h"
#include "core/shm/wal.h"
#include "engine/spine_fixture.h"

namespace orvane {
namespace {

using spine_test::open_engine;
using spine_test::TempDir;

constexpr int64_t kItems = 4000;
constexpr int64_t kNotes = 3000;

ValueList item(int64_t id, double score) {
  return {Value::integer(id), Value::text("item-" + std::to_string(id)), Value::real(score)};
}

// Mostly short bodies; one in ten long enough to be stored as an extent.
ValueList note(int64_t id, std::mt19937_64& rng) {
  const size_t len = rng() % 10 == 0 ? 3000 + rng() % 9000 : 200 + rng() % 400;
  std::string body(len, 'a');
  for (size_t i = 0; i < len; i += 7) body[i] = static_cast<char>('a' + rng() % 26);
  return {Value::integer(id), Value::text(std::move(body))};
}

Result<uint64_t> high_water(Engine& e) {
  ORV_ASSIGN(MetaPage m, e.file().read_meta());
  return m.high_water;
}

Status load(Engine& e, std::mt19937_64& rng) {
  for (int64_t from = 0; from < kNotes; from += 500) {
    ORV_ASSIGN(auto txn, e.begin_write());
    EngineRowTxn rt(*txn);
    for (int64_t id = from; id < from + 500; ++id) {
      ORV_TRY(insert_row(rt, 0, item(id, 0.0)));
      ORV_TRY(insert_row(rt, 1, note(id, rng)));
    }
    ORV_TRY(txn->commit());
  }
  ORV_ASSIGN(auto txn, e.begin_write());
  EngineRowTxn rt(*txn);
  for (int64_t id = kNotes; id < kItems; ++id) ORV_TRY(insert_row(rt, 0, item(id, 0.0)));
  return txn->commit();
}

// One small commit: two items change their score (and so their index
// entries), one note is deleted and written again with a new body.
Status small_commit(Engine& e, std::mt19937_64& rng) {
  ORV_ASSIGN(auto txn, e.begin_write());
  EngineRowTxn rt(*txn);
  for (int k = 0; k < 2; ++k) {
    const int64_t id = static_cast<int64_t>(rng() % kItems);
    ORV_ASSIGN(bool found, update_row(rt, 0, item(id, static_cast<double>(rng() % 1000))));
    if (!found) return EngineError::internal("item " + std::to_string(id) + " missing");
  }
  const int64_t id = static_cast<int64_t>(rng() % kNotes);
  const ValueList pk = {Value::integer(id)};
  ORV_ASSIGN(bool deleted, delete_row(rt, 1, pk));
  if (!deleted) return EngineError::internal("note " + std::to_string(id) + " missing");
  ORV_TRY(insert_row(rt, 1, note(id, rng)));
  return txn->commit();
}

TEST(SteadySpace, ConstantDataReachesASteadyFileSize) {
  // The log and syncing modes pay a log record or a full sync per commit, so
  // they run fewer commits: the growth this guards against (about three
  // pages a commit; DbFull in this 64 MB file after about 5,000) shows
  // within a few hundred.
  struct Case {
    const char* mode;
    int commits;
  };
  const Case cases[] = {{"none", 100000}, {"async", 1000}, {"wal", 400}, {"commit", 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    auto e = open_engine(dir.file("db"), c.mode, "", 64);
    ASSERT_OK(e);
    Engine& engine = **e;
    engine.set_extent_threshold(2048);
    std::mt19937_64 rng(7);
    ASSERT_OK(load(engine, rng));

    const auto started = std::chrono::steady_clock::now();
    // In async mode a page freed by a commit waits for the flusher before it
    // can be reused. On a loaded machine the flusher thread can be starved
    // for as long as the commits run, and the pages waiting for it then pile
    // up with no fault in the engine; flushing the log here now and then, as
    // the flusher would, bounds that backlog whatever the scheduler does,
    // without hiding pages that are never reused.
    const bool async_log = engine.flusher_interval_ms().has_value();
    auto let_flusher_run = [&](int i) {
      if (async_log && i % 50 == 49) ASSERT_OK(WalFile::flush_async(engine.file()));
    };
    const int warm = c.commits / 2;
    for (int i = 0; i < warm; ++i) {
      const Status st = small_commit(engine, rng);
      ASSERT_TRUE(st.ok()) << "commit " << i << ": " << st.error().display();
      let_flusher_run(i);
    }
    auto settled = high_water(engine);
    ASSERT_OK(settled);
    uint64_t highest = *settled;
    for (int i = warm; i < c.commits; ++i) {
      const Status st = small_commit(engine, rng);
      ASSERT_TRUE(st.ok()) << "commit " << i << ": " << st.error().display();
      let_flusher_run(i);
      if (i % 1000 == 0) highest = std::max(highest, *high_water(engine));
    }
    highest = std::max(highest, *high_water(engine));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "%s: %d commits in %.1f s, high water %llu after %d, at most %llu later\n", c.mode,
                 c.commits, secs, static_cast<unsigned long long>(*settled), warm,
                 static_cast<unsigned long long>(highest));
    // A little room for pages freed but not yet reusable. In async mode they
    // wait until the flusher makes their commit durable, and a flusher held
    // back by a loaded machine lets more of them pile up; the growth this
    // guards against (about three pages a commit, 1,500 here) stays far out
    // of reach of either allowance.
    const uint64_t room = std::string_view(c.mode) == "async" ? *settled / 4 : *settled / 10;
    EXPECT_LE(highest, *settled + room + 64);
    ASSERT_OK(engine.verify());
  }
}

}  // namespace
}  // namespace orvane
