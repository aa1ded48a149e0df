// Beginning write transactions: blocking, trying once, with a deadline, and
// nested on the lock's own thread; dropping an unfinished transaction.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "engine/spine_fixture.h"

namespace orvane {
namespace {

using spine_test::open_engine;
using spine_test::TempDir;
using Clock = std::chrono::steady_clock;

// Holds the writer lock on another thread until `release` is set.
class LockHolder {
 public:
  explicit LockHolder(Engine& e) {
    std::promise<void> held;
    auto ready = held.get_future();
    // The promise is moved into the thread, and the lambda is mutable because set_value changes
    // it. The transaction begins and ends on this thread, so for the test's own thread the lock
    // belongs to someone else.
    thread_ = std::thread([&e, this, held = std::move(held)]() mutable {
      auto txn = e.begin_write();
      held.set_value();
      while (!release_.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (txn.ok()) (*txn)->abort();
    });
    // Waits until the begin has returned, so a test never races with the holder for the lock.
    ready.wait();
  }
  ~LockHolder() {
    // The flag has to be set before the join, since the thread leaves its loop only when it sees
    // it.
    release_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> release_{false};
  std::thread thread_;
};

TEST(BeginWrite, BusyLockAnswersByBeginKind) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "none");
  ASSERT_OK(e);
  Engine& engine = **e;
  {
    // The inner scope ends the holder, and its destructor joins the thread, so the lock is free
    // for the begins after the block.
    LockHolder holder(engine);
    auto t0 = Clock::now();
    auto tried = engine.try_begin_write();
    ASSERT_OK(tried);
    EXPECT_FALSE(tried->has_value());

    auto past = engine.begin_write_timeout(Clock::now() - std::chrono::seconds(1));
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().kind(), ErrorKind::Busy);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(50));  // one try, no wait

    // 100 + 200 + 400 us of backoff, then one sleep cut to the time left.
    const auto start = Clock::now();
    // The three backoffs take 700 us of the 1 ms, so the next sleep is cut to at most 300 us
    // instead of overrunning the deadline.
    auto soon = engine.begin_write_timeout(start + std::chrono::milliseconds(1));
    ASSERT_FALSE(soon.ok());
    EXPECT_EQ(soon.error().kind(), ErrorKind::Busy);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1));
  }
  // A deadline in the past still allows one try, which succeeds on a free lock.
  auto free_past = engine.begin_write_timeout(Clock::now() - std::chrono::seconds(1));
  ASSERT_OK(free_past);
  (*free_past)->abort();
  auto tried = engine.try_begin_write();
  ASSERT_OK(tried);
  ASSERT_TRUE(tried->has_value());
}

// Waiting here could never end, because the waiting thread is the one holding the lock. So all
// three kinds of begin return an error, even the single try, which on another thread would answer
// ok with no transaction.
TEST(BeginWrite, NestedBeginOnTheLockThread) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "commit");
  ASSERT_OK(e);
  auto outer = (*e)->begin_write();
  ASSERT_OK(outer);
  auto blocking = (*e)->begin_write();
  ASSERT_FALSE(blocking.ok());
  EXPECT_EQ(blocking.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(blocking.error().display(), "database is locked by another connection of this thread");
  auto with_deadline = (*e)->begin_write_timeout(Clock::now() + std::chrono::milliseconds(5));
  ASSERT_FALSE(with_deadline.ok());
  EXPECT_EQ(with_deadline.error().display(), "database is locked by another connection of this thread");
  // The failed nested begins left the outer transaction's lock in place.
  EXPECT_FALSE((*e)->try_begin_write().ok());
  ASSERT_OK((*outer)->commit());
  // The failed begins used up no epoch: the new file starts at 1 and the outer commit makes it 2.
  EXPECT_EQ((*e)->current_epoch(), 2u);
}

TEST(BeginWrite, DroppedTransactionReleasesTheLockAndLeavesNothing) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "wal");
  ASSERT_OK(e);
  const uint64_t epoch = (*e)->current_epoch();
  {
    // Neither commit nor abort is called; leaving the scope has to undo the rows and the system
    // record and release the lock.
    auto txn = (*e)->begin_write();
    ASSERT_OK(txn);
    ASSERT_OK(spine_test::put_rows(**txn, 0, 0, 0, 50));
    ASSERT_OK((*txn)->system_record_put("model/current", "x"));
  }
  auto next = (*e)->try_begin_write();
  ASSERT_OK(next);
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((**next)->begin_epoch(), epoch);
  auto rec = (**next)->system_record_get("model/current");
  ASSERT_OK(rec);
  EXPECT_FALSE(rec->has_value());
  (**next)->abort();
  auto snap = (*e)->begin_read();
  ASSERT_OK(snap);
  EXPECT_TRUE(spine_test::holds_rows(*snap, 0, 0, 0));
}

TEST(BeginWrite, WaitingWriterGetsTheLockWhenTheHolderCommits) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "none");
  ASSERT_OK(e);
  auto first = (*e)->begin_write();
  ASSERT_OK(first);
  auto waiter = std::async(std::launch::async, [&] {
    auto t = (*e)->begin_write_timeout(Clock::now() + std::chrono::seconds(20));
    // Zero stands for a failed begin and cannot be mistaken for the expected epoch 2.
    if (!t.ok()) return uint64_t{0};
    const uint64_t begin = (*t)->begin_epoch();
    (*t)->abort();
    return begin;
  });
  // Gives the waiter time to start waiting. The result does not depend on it, since the first
  // transaction holds the lock until its commit and a late waiter would also begin at epoch 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_OK(spine_test::put_rows(**first, 1, 0, 0, 3));
  ASSERT_OK((*first)->commit());
  EXPECT_EQ(waiter.get(), 2u);  // began on the state the holder committed
}

}  // namespace
}  // namespace orvane
