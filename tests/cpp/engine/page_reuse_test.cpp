// Snapshot isolation and page reuse: a reader keeps its epoch while other
// processes commit, freed pages wait for the readers and (asynchronous log)
// for durability, and `verify` reports a run over a page the log holds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <cstdio>
#include <functional>
#include <mutex>

#include "core/btree/node.h"
#include "core/shm/layout.h"
#include "core/shm/wal.h"
#include "engine/spine_fixture.h"

namespace orvane {
namespace {

using spine_test::delete_rows;
using spine_test::holds_rows;
using spine_test::open_engine;
using spine_test::put_rows;
using spine_test::TempDir;
using testing::run_child;

Result<uint64_t> high_water(Engine& e) {
  ORV_ASSIGN(MetaPage m, e.file().read_meta());
  return m.high_water;
}

// Rewrites every row of table 0 twice (delete all, insert all), freeing the
// pages of the previous tree each time.
Status churn(Engine& e, uint64_t rows, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    {
      ORV_ASSIGN(auto t, e.begin_write());
      ORV_TRY(delete_rows(*t, 0, 0, rows));
      ORV_TRY(t->commit());
    }
    ORV_ASSIGN(auto t, e.begin_write());
    ORV_TRY(put_rows(*t, 0, 0, 0, rows));
    ORV_TRY(t->commit());
  }
  return ok_status();
}

TEST(PageReuse, ReaderKeepsItsEpochWhileOtherProcessesCommit) {
  for (const char* mode : {"commit", "wal"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string path = dir.file("db");
    auto e = open_engine(path, mode);
    ASSERT_OK(e);
    {
      auto t = (*e)->begin_write();
      ASSERT_OK(t);
      ASSERT_OK(put_rows(**t, 0, 0, 0, 500));
      ASSERT_OK((*t)->commit());
    }
    auto snap = (*e)->begin_read();
    ASSERT_OK(snap);
    const uint64_t epoch = snap->epoch();
    auto hw = high_water(**e);
    ASSERT_OK(hw);
    // Another process frees every page of the snapshot's tree, many times.
    ASSERT_EQ(run_child([&] {
                auto other = open_engine(path, mode);
                if (!other.ok()) return 2;
                auto t = (*other)->begin_write();
                if (!t.ok() || !delete_rows(**t, 0, 0, 500).ok() || !put_rows(**t, 0, 0, 1000, 1400, 60).ok() ||
                    !(*t)->commit().ok()) {
                  return 3;
                }
                return churn(**other, 300, 4).ok() ? 0 : 4;
              }),
              0);
    EXPECT_EQ(snap->epoch(), epoch);
    EXPECT_TRUE(holds_rows(*snap, 0, 0, 500));
    auto grown = high_water(**e);
    ASSERT_OK(grown);
    EXPECT_GT(*grown, *hw);  // nothing the reader can reach was handed out again
    ASSERT_OK(snap->release());

    // Without the reader the churn settles: freed pages are reused.
    ASSERT_OK(churn(**e, 300, 3));
    auto settled = high_water(**e);
    ASSERT_OK(settled);
    ASSERT_OK(churn(**e, 300, 5));
    EXPECT_EQ(*high_water(**e), *settled);
  }
}

// Readers pinned at several epochs while every commit rewrites the rows
// and frees the pages of the tree before: freed pages are handed out again
// as soon as no pin reaches them (the newest reusable first, right at a
// pin's edge), never while one does; each reader reads its rows unchanged,
// and the file verifies.
TEST(PageReuse, ReadersPinnedBetweenRewritesKeepTheirRows) {
  for (const char* mode : {"none", "commit", "async", "wal"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    auto e = open_engine(dir.file("db"), mode);
    ASSERT_OK(e);
    // After round r table 1 holds ids [100 r, 100 r + 300).
    auto rewrite = [&](uint64_t r) -> Status {
      ORV_ASSIGN(auto t, (*e)->begin_write());
      if (r > 0) ORV_TRY(delete_rows(*t, 1, 100 * (r - 1), 100 * (r - 1) + 300));
      ORV_TRY(put_rows(*t, 1, 0, 100 * r, 100 * r + 300));
      return t->commit();
    };
    std::deque<std::pair<uint64_t, ReadSnapshot>> held;  // (round, snapshot)
    for (uint64_t r = 0; r < 16; ++r) {
      ASSERT_OK(rewrite(r));
      if (r % 3 == 1) {
        auto s = (*e)->begin_read();
        ASSERT_OK(s);
        held.emplace_back(r, std::move(*s));
      }
      for (const auto& [round, snap] : held) EXPECT_TRUE(holds_rows(snap, 1, 100 * round, 100 * round + 300)) << round;
      // The oldest pin goes now and then, so that reuse moves up behind it.
      if (r % 4 == 3 && !held.empty()) {
        ASSERT_OK(held.front().second.release());
        held.pop_front();
      }
    }
    for (auto& [round, snap] : held) ASSERT_OK(snap.release());
    ASSERT_OK((*e)->verify());
  }
}

TEST(PageReuse, FreedPagesAreReusedInEveryDurabilityMode) {
  for (const char* mode : {"none", "commit", "async", "wal"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    auto e = open_engine(dir.file("db"), mode);
    ASSERT_OK(e);
    // Asynchronous commits become reusable once the flusher has synced them.
    auto durable_churn = [&](int rounds) -> Status {
      for (int i = 0; i < rounds; ++i) {
        ORV_TRY(churn(**e, 300, 1));
        if (std::string(mode) == "async") ORV_TRY(WalFile::flush_async((*e)->file()));
      }
      return ok_status();
    };
    ASSERT_OK(durable_churn(3));
    auto settled = high_water(**e);
    ASSERT_OK(settled);
    ASSERT_OK(durable_churn(8));
    EXPECT_EQ(*high_water(**e), *settled);
  }
}

// The freelist tree of the committed state: the most dead bytes (content
// area less live cells) any of its pages holds, and its height.
struct FreelistShape {
  uint32_t most_dead = 0;
  uint32_t height = 0;
};
Result<FreelistShape> freelist_shape(Engine& e) {
  ORV_ASSIGN(MetaPage m, e.file().read_meta());
  FreelistShape shape;
  std::vector<std::pair<uint64_t, uint32_t>> stack;
  if (m.freelist_root != 0) stack.emplace_back(m.freelist_root, 1);
  while (!stack.empty()) {
    const auto [p, level] = stack.back();
    stack.pop_back();
    if (p >= e.file().page_count() || level > 64) return EngineError::corrupt("bad freelist page");
    const uint8_t* page = e.file().base() + p * 4096;
    ORV_TRY(btree::check_node_header(page));
    ORV_ASSIGN(const uint32_t used, btree::node_used_bytes(page));
    const uint32_t content = 4096 - btree::content_start(page);
    shape.most_dead = std::max(shape.most_dead, content > used ? content - used : 0);
    shape.height = std::max(shape.height, level);
    if (btree::page_kind(page) != btree::kBranch) continue;
    for (uint32_t i = 0; i <= btree::cell_count(page); ++i) {
      ORV_ASSIGN(const uint64_t child, btree::child_at(page, i));
      stack.emplace_back(child, level + 1);
    }
  }
  return shape;
}

// The log holds a page from its content start to its end, and entries leave
// the freelist at its old end (separators leave its branches with them), so
// in the log modes the freelist pages a commit changes are compacted once
// their dead cells pass 512 bytes. Single-row commits pile entries up behind
// a reader, then use them up once it is gone: no freelist page may hold
// more dead bytes than that, and the file verifies.
TEST(PageReuse, FreelistPagesStayCompactInTheLogModes) {
  for (const char* mode : {"wal", "async"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    auto e = open_engine(dir.file("db"), mode, "", 16);
    ASSERT_OK(e);
    uint64_t next = 0;
    auto commit_one = [&]() -> Status {
      ORV_ASSIGN(auto t, (*e)->begin_write());
      ORV_TRY(put_rows(*t, 1, 0, next, next + 1));
      ++next;
      ORV_TRY(t->commit());
      if (std::string(mode) == "async" && next % 8 == 0) ORV_TRY(WalFile::flush_async((*e)->file()));
      return ok_status();
    };
    uint32_t most_dead = 0, tallest = 0;
    auto look = [&]() -> Status {
      ORV_ASSIGN(FreelistShape shape, freelist_shape(**e));
      most_dead = std::max(most_dead, shape.most_dead);
      tallest = std::max(tallest, shape.height);
      return ok_status();
    };
    {
      auto snap = (*e)->begin_read();
      ASSERT_OK(snap);
      for (int i = 0; i < 400; ++i) ASSERT_OK(commit_one());
      ASSERT_OK(look());
      ASSERT_OK(snap->release());
    }
    for (int i = 0; i < 800; ++i) {
      ASSERT_OK(commit_one());
      if (i % 10 == 0) ASSERT_OK(look());
    }
    EXPECT_GE(tallest, 2u);  // entries really spanned several leaves
    EXPECT_LE(most_dead, 512u);
    ASSERT_OK((*e)->verify());
  }
}

TEST(PageReuse, AsyncCommitFreesPagesOnlyOnceDurable) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "async");
  ASSERT_OK(e);
  ASSERT_OK(churn(**e, 300, 1));
  ASSERT_OK(WalFile::flush_async((*e)->file()));
  std::vector<uint64_t> marks;
  {
    // Holding the log's position mutex keeps the flusher from syncing.
    std::unique_lock<std::mutex> hold((*e)->file().wal_mutex());
    for (int i = 0; i < 4; ++i) {
      ASSERT_OK(churn(**e, 300, 1));
      marks.push_back(*high_water(**e));
    }
  }
  for (size_t i = 1; i < marks.size(); ++i) EXPECT_GT(marks[i], marks[i - 1]) << i;
  ASSERT_OK(WalFile::flush_async((*e)->file()));
  ASSERT_OK(churn(**e, 300, 1));
  ASSERT_OK(WalFile::flush_async((*e)->file()));
  ASSERT_OK(churn(**e, 300, 1));
  EXPECT_EQ(*high_water(**e), marks.back());
}

// A reader process killed while it holds a snapshot: its slot still pins the
// old epoch, but a writer that finds the pin in its way checks the owner,
// frees the dead slot and reuses the pages, with no other process attaching.
TEST(PageReuse, KilledReaderStopsHoldingPagesBack) {
  for (const char* mode : {"none", "wal"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string path = dir.file("db");
    auto e = open_engine(path, mode);
    ASSERT_OK(e);
    ASSERT_OK(churn(**e, 300, 3));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t reader = ::fork();
    if (reader == 0) {
      auto other = open_engine(path, mode);
      auto snap = other.ok() ? (*other)->begin_read() : Result<ReadSnapshot>(EngineError::internal("no engine"));
      const char c = snap.ok() ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    }
    ASSERT_GT(reader, 0);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ::kill(reader, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    ASSERT_EQ(c, 'y');

    ASSERT_OK(churn(**e, 300, 3));
    auto settled = high_water(**e);
    ASSERT_OK(settled);
    ASSERT_OK(churn(**e, 300, 6));
    EXPECT_EQ(*high_water(**e), *settled);
  }
}

// Extent bytes bypass the log, so a page the log still holds an image of
// must never lie in a run: a replay would write the image over the extent.
// No engine path hands out such a page as a run (the power-loss test
// ExtentOverThePagesOfACommitWhoseMetaWriteFailed covers the one way a
// logged page reaches a run), so commits do not checkpoint before they
// write a reused run; `verify` reports the state instead. Here it is forged:
// a page freed from a tree is mapped as an extent and released as a run.
TEST(PageReuse, VerifyReportsARunOverALoggedPage) {
  for (const char* mode : {"wal", "async"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    auto e = open_engine(dir.file("db"), mode);
    ASSERT_OK(e);
    auto step = [&](const std::function<Status(EngineTxn&)>& work) -> Status {
      ORV_ASSIGN(auto t, (*e)->begin_write());
      ORV_TRY(work(*t));
      ORV_TRY(t->commit());
      if (std::string(mode) == "async") ORV_TRY(WalFile::flush_async((*e)->file()));
      return ok_status();
    };
    ASSERT_OK(step([](EngineTxn& t) { return put_rows(t, 0, 0, 0, 400); }));  // tree pages, logged
    ASSERT_OK(step([](EngineTxn& t) { return delete_rows(t, 0, 0, 400); }));  // freed to a page list
    ASSERT_OK((*e)->verify());
    uint64_t page = 0;
    ASSERT_OK(step([&](EngineTxn& t) -> Status {  // forged: a freed tree page mapped as an extent
      ORV_ASSIGN(page, t.alloc_page());
      t.map_extent(page, 1);
      return ok_status();
    }));
    ASSERT_OK(step([&](EngineTxn& t) -> Status {  // released as a run
      t.free_extent(page, 1);
      return ok_status();
    }));
    auto logged = WalFile::logged_pages((*e)->file());
    ASSERT_OK(logged);
    ASSERT_TRUE(std::binary_search(logged->begin(), logged->end(), page));
    Status st = (*e)->verify();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display().find("page " + std::to_string(page) +
                                        " is inside an extent run but the log still holds a page image of it") !=
                  std::string::npos,
              true)
        << st.error().display();
  }
}

}  // namespace
}  // namespace orvane
