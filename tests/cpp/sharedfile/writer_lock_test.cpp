// The writer lock's local half: released from any thread, and its holder
// known by an identity no later thread can share.
#include <chrono>
#include <future>
#include <thread>

#include "fixture.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

struct LockCase {
  const char* name;
  bool on_file;  // a file (flock too) or an in-memory database
};

const LockCase kCases[] = {{"file", true}, {"memory", false}};

std::unique_ptr<SharedFile> open_case(const LockCase& c, TempDir& dir) {
  auto f = c.on_file ? open_db(dir.file("w.orvane"), Durability::None)
                     : SharedFile::open(":memory:", kSize, kReaders, Durability::None, hash_of(1), {});
  EXPECT_TRUE(f.ok()) << f.error().display();
  return f.ok() ? std::move(*f) : nullptr;
}

// Whether another thread takes the lock within `wait`, releasing it again.
bool other_thread_locks(SharedFile& f, std::chrono::milliseconds wait) {
  auto done = std::async(std::launch::async, [&f] {
    auto got = WriterLock::lock(f);
    if (!got.ok()) return false;
    WriterLock::unlock(f);
    return true;
  });
  if (done.wait_for(wait) != std::future_status::ready) {
    // Free the waiter so the test ends; the failure is already reported.
    WriterLock::unlock(f);
    return false;
  }
  return done.get();
}

TEST(WriterLock, ReleasedFromAnotherThreadLetsTheNextWriterIn) {
  for (const LockCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto f = open_case(c, dir);
    ASSERT_TRUE(f);
    std::thread([&] { ASSERT_OK(WriterLock::lock(*f)); }).join();
    // The owner thread has ended; a collector on this thread frees the lock.
    WriterLock::unlock(*f);
    EXPECT_TRUE(other_thread_locks(*f, 5s)) << "a later writer waited on a lock released elsewhere";
    auto again = WriterLock::try_lock(*f);
    ASSERT_OK(again);
    EXPECT_TRUE(again->has_value());
    WriterLock::unlock(*f);
  }
}

TEST(WriterLock, OwnerNestingIsRefusedAndOthersSeeItBusy) {
  for (const LockCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto f = open_case(c, dir);
    ASSERT_TRUE(f);
    ASSERT_OK(WriterLock::lock(*f));
    auto nested = WriterLock::lock(*f);
    ASSERT_FALSE(nested.ok());
    EXPECT_EQ(nested.error().display(), "database is locked by another connection of this thread");
    EXPECT_EQ(nested.error().kind(), ErrorKind::Busy);
    auto nested_try = WriterLock::try_lock(*f);
    ASSERT_FALSE(nested_try.ok());
    // Threads started after others ended get fresh identities: none of them
    // passes for the holder, each sees the lock busy.
    for (int i = 0; i < 8; ++i) {
      std::thread([&] {
        auto t = WriterLock::try_lock(*f);
        ASSERT_TRUE(t.ok()) << t.error().display();
        EXPECT_FALSE(t->has_value());
      }).join();
    }
    WriterLock::unlock(*f);
    EXPECT_TRUE(other_thread_locks(*f, 5s));
  }
}

}  // namespace
}  // namespace orvane::testing
