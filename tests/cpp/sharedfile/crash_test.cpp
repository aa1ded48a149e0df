// Writer lock, owner-death recovery, and processes killed in the middle of
// a commit.
#include <thread>

#include "fixture.h"

namespace orvane::testing {
namespace {

const char kReentered[] = "database is locked by another connection of this thread";

TEST(WriterLock, NestingAndBusy) {
  TempDir dir;
  for (const char* path : {"db", ":memory:"}) {
    std::string p = std::string(path) == ":memory:" ? path : dir.file(path);
    auto f = open_db(p, Durability::None);
    ASSERT_OK(f);
    auto held = WriterLock::lock(**f);
    ASSERT_OK(held);
    EXPECT_FALSE(*held);
    auto again = WriterLock::try_lock(**f);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), kReentered);
    auto nested = WriterLock::lock(**f);
    ASSERT_FALSE(nested.ok());
    EXPECT_EQ(nested.error().message(), kReentered);
    std::thread([&] {
      auto other = WriterLock::try_lock(**f);
      ASSERT_OK(other);
      EXPECT_FALSE(other->has_value());
    }).join();
    WriterLock::unlock(**f);
    std::thread([&] {
      auto other = WriterLock::try_lock(**f);
      ASSERT_OK(other);
      ASSERT_TRUE(other->has_value());
      WriterLock::unlock(**f);
    }).join();
  }
}

TEST(WriterLock, ExcludesOtherProcessesAndOtherHandles) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto f = open_db(path, Durability::None);
  auto g = open_db(path, Durability::None);  // same process: shares the mutex
  ASSERT_OK(f);
  ASSERT_OK(g);
  ASSERT_OK(WriterLock::lock(**f));
  std::thread([&] {
    auto r = WriterLock::try_lock(**g);
    ASSERT_OK(r);
    EXPECT_FALSE(r->has_value());
  }).join();
  int code = run_child([&] {
    auto h = open_db(path, Durability::None);
    if (!h.ok()) return 2;
    auto r = WriterLock::try_lock(**h);
    if (!r.ok()) return 3;
    return r->has_value() ? 4 : 0;
  });
  EXPECT_EQ(code, 0);
  WriterLock::unlock(**f);
  code = run_child([&] {
    auto h = open_db(path, Durability::None);
    if (!h.ok()) return 2;
    auto r = WriterLock::try_lock(**h);
    if (!r.ok() || !r->has_value()) return 3;
    WriterLock::unlock(**h);
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(WriterLock, WedgedStateRefusesAndStaysFree) {
  TempDir dir;
  auto f = open_db(dir.file("db"), Durability::Commit);
  ASSERT_OK(f);
  (*f)->word32(layout::kOwnerDeathState).store(2);
  auto r = WriterLock::lock(**f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "writer lock unrecoverable (ENOTRECOVERABLE): a prior owner-death recovery failed; database wedged "
            "pending operator recovery");
  (*f)->word32(layout::kOwnerDeathState).store(0);
  auto again = WriterLock::try_lock(**f);  // the failed lock left nothing held
  ASSERT_OK(again);
  EXPECT_TRUE(again->has_value());
  WriterLock::unlock(**f);
}

TEST(WriterLock, ForkedChildCannotUseOrReleaseTheParentsHandle) {
  TempDir dir;
  auto f = open_db(dir.file("db"), Durability::None);
  ASSERT_OK(f);
  ASSERT_OK(WriterLock::lock(**f));
  auto pin = (*f)->begin_read();
  ASSERT_OK(pin);
  int code = run_child([&] {
    if ((*f)->begin_read().ok()) return 2;
    if (WriterLock::try_lock(**f).ok()) return 3;
    if ((*f)->release_read(*pin)) return 4;
    WriterLock::unlock(**f);  // must not drop the parent's flock
    MetaPage m;
    if ((*f)->write_meta(0, m).ok()) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
  int other = run_child([&] {
    auto h = open_db(dir.file("db"), Durability::None);
    if (!h.ok()) return 2;
    auto r = WriterLock::try_lock(**h);
    return r.ok() && !r->has_value() ? 0 : 3;
  });
  EXPECT_EQ(other, 0) << "the parent's lock was released by its child";
  EXPECT_TRUE((*f)->release_read(*pin));
  WriterLock::unlock(**f);
}

// A writer killed at each step of a commit, in each durability mode: the
// next writer recovers, the last published commit is whole, and commits go
// on. Then a simulated reboot (attach reset, log replay) must agree.
TEST(Crash, KillWriterAtEachCommitStep) {
  const Durability modes[] = {Durability::None, Durability::Commit, Durability::Wal, Durability::Async};
  const int steps[] = {kLocked, kPagesWritten, kDurable, kMetaWritten, kPublished, kUnlocked};
  for (Durability d : modes) {
    for (int step : steps) {
      SCOPED_TRACE("durability " + std::to_string(int(d)) + " step " + std::to_string(step));
      TempDir dir;
      const std::string path = dir.file("db");
      {
        auto f = open_db(path, d);
        ASSERT_OK(f);
        for (int i = 0; i < 3; ++i) ASSERT_OK(commit_retrying(**f));
      }
      int code = run_child([&] {
        auto f = open_db(path, d);
        if (!f.ok()) return 2;
        (void)scripted_commit(**f, step);
        return 0;
      });
      ASSERT_EQ(code, 128 + SIGKILL);

      auto f = open_db(path, d);
      ASSERT_OK(f);
      auto recovered = WriterLock::lock(**f);
      ASSERT_OK(recovered);
      // The lock dies with its holder at every step before the release.
      EXPECT_EQ(*recovered, step != kUnlocked);
      auto m = (*f)->read_meta();
      ASSERT_OK(m);
      // Published once its meta slot is written (recovery publishes a slot
      // its dead writer wrote but did not announce).
      EXPECT_EQ(m->epoch, step >= kMetaWritten ? 4u : 3u);
      EXPECT_TRUE(state_intact(**f, *m));
      if (d == Durability::Commit || d == Durability::Wal) {
        EXPECT_EQ((*f)->word64(layout::kCommitEpoch).load(), m->epoch);
      }
      WriterLock::unlock(**f);
      ASSERT_OK(commit_retrying(**f));
      ASSERT_OK(commit_retrying(**f));
      const uint64_t last = m->epoch + 2;

      pretend_reboot(**f);
      f = open_db(path, d);
      ASSERT_OK(f);
      m = (*f)->read_meta();
      ASSERT_OK(m);
      EXPECT_EQ(m->epoch, last);
      EXPECT_TRUE(state_intact(**f, *m));
    }
  }
}

// A writer killed between its log append and its meta slot, then a reboot
// before any other writer: the record is rolled forward as a whole, and the
// log keeps working afterwards.
TEST(Crash, OrphanRecordAtReboot) {
  for (Durability d : {Durability::Wal, Durability::Async}) {
    SCOPED_TRACE(int(d));
    TempDir dir;
    const std::string path = dir.file("db");
    {
      auto f = open_db(path, d);
      ASSERT_OK(f);
      for (int i = 0; i < 3; ++i) ASSERT_OK(commit_retrying(**f));
    }
    ASSERT_EQ(run_child([&] {
                auto f = open_db(path, d);
                if (!f.ok()) return 2;
                (void)scripted_commit(**f, kDurable);
                return 0;
              }),
              128 + SIGKILL);
    {
      auto f = open_db(path, d);
      ASSERT_OK(f);
      pretend_reboot(**f);
    }
    auto f = open_db(path, d);
    ASSERT_OK(f);
    auto m = (*f)->read_meta();
    ASSERT_OK(m);
    EXPECT_EQ(m->epoch, 4u);
    EXPECT_TRUE(state_intact(**f, *m));
    ASSERT_OK(commit_retrying(**f));
    ASSERT_OK(WalFile::flush_async(**f));
    pretend_reboot(**f);
    f = open_db(path, d);
    ASSERT_OK(f);
    m = (*f)->read_meta();
    ASSERT_OK(m);
    EXPECT_EQ(m->epoch, 5u);
    EXPECT_TRUE(state_intact(**f, *m));
  }
}

// In the WAL modes the main file's pages need not reach the disk before a
// crash: after a reboot the log brings them back.
TEST(Crash, ReplayRestoresPagesLostFromTheMainFile) {
  for (Durability d : {Durability::Wal, Durability::Async}) {
    TempDir dir;
    const std::string path = dir.file("db");
    {
      auto f = open_db(path, d);
      ASSERT_OK(f);
      for (int i = 0; i < 5; ++i) ASSERT_OK(commit_retrying(**f));
      ASSERT_OK(WalFile::flush_async(**f));
      SharedFile& file = **f;
      // Lose every data page, and let both slots fall back to an older state
      // whose schema counter stands at 3.
      std::memset(file.base() + file.first_data_page() * 4096, 0, kPageSets * kCommitPages * 4096);
      MetaPage old;
      old.high_water = file.first_data_page();
      old.schema_epoch = 3;
      ASSERT_OK(file.write_meta(0, old));
      ASSERT_OK(file.write_meta(1, old));
      pretend_reboot(file);
    }
    auto f = open_db(path, d);
    ASSERT_OK(f);
    auto m = (*f)->read_meta();
    ASSERT_OK(m);
    EXPECT_EQ(m->epoch, 5u);
    EXPECT_TRUE(state_intact(**f, *m));
    EXPECT_EQ(MetaPage::read_slot(**f, 0)->epoch, 5u);
    EXPECT_EQ(MetaPage::read_slot(**f, 1)->epoch, 5u);
    // The log does not carry the schema counter: it is kept, and moved on
    // because the replayed state differs from the stored one.
    EXPECT_EQ(m->schema_epoch, 4u);
  }
}

}  // namespace
}  // namespace orvane::testing
