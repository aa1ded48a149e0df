// In-memory databases used from many threads of one process: snapshots taken
// while a writer commits, and exclusive write access held on several files.
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fixture.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<SharedFile> open_memory_db() {
  auto f = SharedFile::open(":memory:", kSize, 8, Durability::None, hash_of(1), {});
  EXPECT_TRUE(f.ok()) << f.error().display();
  return f.ok() ? std::move(*f) : nullptr;
}

// A commit in the smallest page cycle: commit E writes one page of set
// E mod 2, which the commit before last wrote, so a page is reused as soon as
// no snapshot pins the commit that wrote it. Busy while one does.
Status two_set_commit(SharedFile& f) {
  ORV_ASSIGN(bool recovered, WriterLock::lock(f));
  (void)recovered;
  auto body = [&]() -> Status {
    ORV_ASSIGN(MetaPage m, f.read_meta());
    MetaPage n = m;
    n.epoch = m.epoch + 1;
    if (n.epoch > 2 && f.oldest_pinned_snapshot(m.epoch) + 2 <= n.epoch) return EngineError::busy();
    n.catalog_root = f.first_data_page() + n.epoch % 2;
    ORV_ASSIGN(uint8_t * p, f.page_mut(n.catalog_root));
    fill_page(p, n.epoch, 0);
    n.freelist_root = n.epoch * 1000;
    n.high_water = f.first_data_page() + 2;
    ORV_ASSIGN(int slot, f.write_meta(m.slot, n));
    (void)slot;
    return ok_status();
  };
  Status st = body();
  WriterLock::unlock(f);
  return st;
}

// Puts the calling thread on CPU 0 (or the first it may use), so that the
// threads of a test preempt one another at arbitrary points.
void on_one_cpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(c, &one);
    ::sched_setaffinity(0, sizeof one, &one);
    return;
  }
}

// Every snapshot must see its commit's page whole for as long as it is
// pinned, however the pin races with the writer's commits and page reuse.
TEST(MemoryThreads, SnapshotsBegunDuringCommitsStayWhole) {
  auto f = open_memory_db();
  ASSERT_NE(f, nullptr);
  ASSERT_OK(two_set_commit(*f));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> torn{0}, snapshots{0}, errors{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&] {
      on_one_cpu();
      while (!stop.load()) {
        auto pin = f->begin_read();
        if (!pin.ok()) {
          // More readers than local words is fine; anything else is not.
          if (pin.error().kind() != ErrorKind::ReadersFull) errors.fetch_add(1);
          continue;
        }
        // The first word of a commit's page is its epoch.
        auto page = f->page(pin->meta.catalog_root);
        uint64_t epoch = 0;
        if (page.ok()) std::memcpy(&epoch, *page, 8);
        if (epoch != pin->meta.epoch) torn.fetch_add(1);
        if (!f->release_read(*pin)) errors.fetch_add(1);
        snapshots.fetch_add(1);
        // Most of a reader's time is spent outside a snapshot, so that the
        // writer is seldom held back by a reader preempted while pinned.
        for (int k = 0; k < 20; ++k) __builtin_ia32_pause();
      }
    });
  }
  uint64_t commits = 0;
  std::thread writer([&] {
    on_one_cpu();
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
      // Bursts of commits after a short sleep: the waking writer preempts a
      // reader at whatever point it has reached.
      for (int k = 0; k < 4; ++k) {
        Status st = two_set_commit(*f);
        if (st.ok()) {
          ++commits;
        } else if (st.error().kind() != ErrorKind::Busy) {
          ADD_FAILURE() << st.error().display();
          return;
        }
      }
      std::this_thread::sleep_for(20us);
    }
  });
  writer.join();
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0u) << "of " << snapshots.load() << " snapshots, over " << commits << " commits";
  EXPECT_EQ(errors.load(), 0u);
  EXPECT_GT(commits, 2u);
}

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Starts a read on another thread; true when it got its pin (and gave it
// back) within `wait`. A read still waiting then is left behind, and so is
// the file it waits on.
bool read_from_other_thread(std::unique_ptr<SharedFile>& f, std::chrono::milliseconds wait) {
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  SharedFile* file = f.get();
  std::thread([file, done] {
    auto pin = file->begin_read();
    done->set_value(pin.ok() && file->release_read(*pin));
  }).detach();
  if (result.wait_for(wait) == std::future_status::ready) return result.get();
  (void)f.release();
  return false;
}

// A thread may hold exclusive write access on several in-memory files at
// once; ending one must free exactly that file for readers of other threads.
TEST(MemoryThreads, NestedExclusiveAccessOnTwoFiles) {
  for (bool inner_first : {true, false}) {
    SCOPED_TRACE(inner_first ? "inner released first" : "outer released first");
    auto a = open_memory_db();
    auto b = open_memory_db();
    ASSERT_TRUE(a && b);
    auto guard_a = std::make_optional(a->try_exclusive_local());
    auto guard_b = std::make_optional(b->try_exclusive_local());
    ASSERT_TRUE(guard_a->has_value() && guard_b->has_value());
    // The holder itself may read both.
    for (SharedFile* f : {a.get(), b.get()}) {
      auto own = f->begin_read();
      ASSERT_OK(own);
      EXPECT_TRUE(f->release_read(*own));
    }
    if (inner_first) {
      guard_b.reset();
      EXPECT_TRUE(read_from_other_thread(b, 5s)) << "a reader of the released file never got in";
      guard_a.reset();
    } else {
      guard_a.reset();
      EXPECT_TRUE(read_from_other_thread(a, 5s)) << "a reader of the released file never got in";
      guard_b.reset();
    }
    for (auto* f : {&a, &b}) {
      if (*f) {
        EXPECT_TRUE(read_from_other_thread(*f, 5s));
      }
    }
  }
}

// Exclusive access to one file lets its holder read that file only: a read of
// a file another thread is writing waits until that write ends, asleep rather
// than spinning on a core.
TEST(MemoryThreads, ExclusiveAccessOnOneFileDoesNotPassAnother) {
  auto a = open_memory_db();
  auto b = open_memory_db();
  ASSERT_TRUE(a && b);
  std::promise<void> b_taken, b_release;
  std::thread writer_of_b([&] {
    auto guard = b->try_exclusive_local();
    EXPECT_TRUE(guard.has_value());
    b_taken.set_value();
    b_release.get_future().wait();
  });
  b_taken.get_future().wait();
  std::atomic<bool> got{false};
  double waited_cpu_ms = 0;
  std::thread reader([&] {
    // This thread writes `a`, which gives it no pass into `b`.
    auto guard_a = a->try_exclusive_local();
    EXPECT_TRUE(guard_a.has_value());
    const double cpu_before = thread_cpu_ms();
    auto pin = b->begin_read();
    waited_cpu_ms = thread_cpu_ms() - cpu_before;
    EXPECT_TRUE(pin.ok());
    if (pin.ok()) b->release_read(*pin);
    got.store(true);
  });
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(got.load()) << "a read of b went past b's writer";
  b_release.set_value();
  writer_of_b.join();
  reader.join();
  EXPECT_TRUE(got.load());
  EXPECT_LT(waited_cpu_ms, 100.0) << "the waiting reader spun instead of sleeping";
}

}  // namespace
}  // namespace orvane::testing
