// Meta slots, reader slots and snapshot pins.
#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"

namespace orvane::testing {
namespace {

// Rewrites slot `s` in place with the given epoch and a valid checksum.
void put_slot(SharedFile& f, int s, uint64_t epoch) {
  MetaPage m;
  m.epoch = epoch;
  m.high_water = f.first_data_page();
  ASSERT_OK(f.write_meta(static_cast<uint64_t>(1 - s), m));
}

TEST(MetaSlots, FlippedByteInvalidatesOnlyItsSlot) {
  TempDir dir;
  auto f = open_db(dir.file("db"), Durability::None);
  ASSERT_OK(f);
  SharedFile& file = **f;
  put_slot(file, 0, 4);
  put_slot(file, 1, 5);
  struct Case {
    int page;
    uint64_t byte;
    uint64_t expect_epoch;  // what read_meta returns afterwards
  };
  // Header bytes, meta words and the checksum itself, in either page.
  const Case cases[] = {{0, 0, 5}, {0, 17, 5}, {0, 40, 5}, {0, 64, 5}, {0, 111, 5}, {0, 115, 5},
                        {1, 0, 4}, {1, 30, 4}, {1, 70, 4}, {1, 104, 4}, {1, 119, 4}};
  for (const Case& c : cases) {
    uint8_t* p = file.base() + c.page * 4096 + c.byte;
    *p ^= 0x10;
    EXPECT_EQ(MetaPage::read_slot(file, c.page).has_value(), false) << c.page << ":" << c.byte;
    EXPECT_EQ(MetaPage::read_slot(file, 1 - c.page).has_value(), true) << c.page << ":" << c.byte;
    auto m = file.read_meta();
    ASSERT_OK(m);
    EXPECT_EQ(m->epoch, c.expect_epoch) << c.page << ":" << c.byte;
    *p ^= 0x10;
  }
  // Bytes past the checksum belong to neither slot.
  file.base()[200] ^= 1;
  EXPECT_TRUE(MetaPage::read_slot(file, 0).has_value());
  file.base()[200] ^= 1;
  // Both broken.
  file.base()[64] ^= 1;
  file.base()[4096 + 64] ^= 1;
  auto both = file.read_meta();
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().message(), "no valid meta page (both checksums invalid)");
}

TEST(MetaSlots, NewestChoiceAndDurableGate) {
  TempDir dir;
  struct Case {
    Durability durability;
    uint64_t slot0, slot1, commit_epoch;
    bool ok;
    uint64_t expect_slot;
  };
  const Case cases[] = {
      {Durability::None, 7, 7, 0, true, 0},     // equal epochs: slot 0
      {Durability::None, 8, 9, 0, true, 1},     // no gate in None
      {Durability::Async, 9, 8, 0, true, 0},    // no gate in Async
      {Durability::Wal, 8, 9, 8, true, 0},      // slot 1 not yet durable
      {Durability::Commit, 8, 9, 9, true, 1},
      {Durability::Commit, 3, 4, 0, false, 0},  // both beyond a still gate: error at once
  };
  int n = 0;
  for (const Case& c : cases) {
    auto f = open_db(dir.file("db" + std::to_string(n++)), c.durability);
    ASSERT_OK(f);
    put_slot(**f, 0, c.slot0);
    put_slot(**f, 1, c.slot1);
    (*f)->word64(layout::kCommitEpoch).store(c.commit_epoch);
    auto m = (*f)->read_meta();
    ASSERT_EQ(m.ok(), c.ok) << n;
    if (c.ok) {
      EXPECT_EQ(m->slot, c.expect_slot) << n;
    } else {
      // Valid slots past the gate are named as such, not as bad checksums.
      EXPECT_EQ(m.error().message(),
                "no committed meta page: the lock area's committed epoch is 0 and every valid meta slot is newer "
                "(slot 0: epoch 3, slot 1: epoch 4)");
    }
  }
}

TEST(MetaSlots, WriteGoesToTheOtherSlot) {
  TempDir dir;
  auto f = open_db(dir.file("db"), Durability::None);
  ASSERT_OK(f);
  MetaPage m{0, 1, 90, 91, 92, 93, 94};
  auto t = (*f)->write_meta(0, m);
  ASSERT_OK(t);
  EXPECT_EQ(*t, 1);
  auto back = (*f)->read_meta();
  ASSERT_OK(back);
  m.slot = 1;
  EXPECT_EQ(*back, m);
}

TEST(ReaderSlots, SingleSlotFullAndReapedWhenOwnerDies) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto f = open_db(path, Durability::Commit, 1);
  ASSERT_OK(f);
  auto first = (*f)->begin_read();
  ASSERT_OK(first);
  auto second = (*f)->begin_read();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), ErrorKind::ReadersFull);
  EXPECT_EQ(second.error().display().find("all reader slots are in use") != std::string::npos, true);
  ASSERT_TRUE((*f)->release_read(*first));

  // A reader process killed while pinning: its slot is reaped on demand.
  int pipe_fd[2];
  ASSERT_EQ(::pipe(pipe_fd), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto g = open_db(path, Durability::Commit, 1);
    if (!g.ok() || !(*g)->begin_read().ok()) ::_exit(2);
    char b = 1;
    if (::write(pipe_fd[1], &b, 1) != 1) ::_exit(3);
    ::pause();
    ::_exit(0);
  }
  char b;
  ASSERT_EQ(::read(pipe_fd[0], &b, 1), 1);
  auto blocked = (*f)->begin_read();
  ASSERT_FALSE(blocked.ok());  // the child is alive and holds the only slot
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  auto after = (*f)->begin_read();
  ASSERT_OK(after);
  EXPECT_TRUE((*f)->release_read(*after));
  ::close(pipe_fd[0]);
  ::close(pipe_fd[1]);
}

TEST(ReaderSlots, ReusedPidIsReapedAndStaleReleaseFails) {
  TempDir dir;
  auto f = open_db(dir.file("db"), Durability::None, 4);
  ASSERT_OK(f);
  auto pin = (*f)->begin_read();
  ASSERT_OK(pin);
  const uint64_t off = layout::reader_slot_offset(4, pin->slot);
  // Our pid, but another start time: a later process that reused the pid.
  (*f)->word64(off + 16).store((*f)->word64(off + 16).load() + 1);
  (*f)->reap_dead_readers();
  EXPECT_EQ((*f)->word64(off).load() >> 32, 0u);
  EXPECT_EQ((*f)->word64(off).load() & 0xFFFFFFFF, (pin->word + 1) & 0xFFFFFFFF);
  // Someone claims the freed slot; the stale holder's release leaves it be.
  auto other = (*f)->begin_read();
  ASSERT_OK(other);
  for (int i = 0; i < 8 && other->slot != pin->slot; ++i) {
    ASSERT_TRUE((*f)->release_read(*other));
    other = (*f)->begin_read();
    ASSERT_OK(other);
  }
  ASSERT_EQ(other->slot, pin->slot);
  EXPECT_FALSE((*f)->release_read(*pin));
  EXPECT_EQ((*f)->word64(off).load(), other->word);
  EXPECT_TRUE((*f)->release_read(*other));
}

TEST(ReaderSlots, OldestPinnedSnapshot) {
  TempDir dir;
  auto f = open_db(dir.file("db"), Durability::None);
  ASSERT_OK(f);
  EXPECT_EQ((*f)->oldest_pinned_snapshot(9), 9u);
  auto pin = (*f)->begin_read();
  ASSERT_OK(pin);
  (*f)->word64(layout::reader_slot_offset(kReaders, pin->slot) + 8).store(5);
  EXPECT_EQ((*f)->oldest_pinned_snapshot(9), 5u);
  EXPECT_GE((*f)->word64(layout::kOldestPinned).load(), 5u);
  (*f)->word64(layout::kOldestPinned).store(7);
  EXPECT_EQ((*f)->oldest_pinned_snapshot(9), 5u);  // answer may be below the word
  EXPECT_EQ((*f)->word64(layout::kOldestPinned).load(), 7u);  // which never goes down
}

// Readers in other processes pin snapshots and check that the pages of their
// snapshot never change under them while a writer keeps committing.
TEST(ReaderSlots, PinnedSnapshotsSurviveConcurrentCommits) {
  for (Durability d : {Durability::None, Durability::Commit, Durability::Wal}) {
    TempDir dir;
    const std::string path = dir.file("db");
    auto f = open_db(path, d);
    ASSERT_OK(f);
    ASSERT_OK(commit_retrying(**f));
    std::vector<pid_t> readers;
    for (int r = 0; r < 3; ++r) {
      pid_t pid = ::fork();
      if (pid == 0) {
        auto g = open_db(path, d);
        if (!g.ok()) ::_exit(2);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < until) {
          auto pin = (*g)->begin_read();
          if (!pin.ok()) ::_exit(3);
          for (int k = 0; k < 20; ++k) {
            if (!state_intact(**g, pin->meta)) ::_exit(4);
            ::usleep(50);
          }
          if (!(*g)->release_read(*pin)) ::_exit(5);
        }
        ::_exit(0);
      }
      readers.push_back(pid);
    }
    int commits = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // Past every page set at least once, however slow the disk's syncs are.
    while (std::chrono::steady_clock::now() < until || commits <= static_cast<int>(kPageSets)) {
      Status st = scripted_commit(**f);
      if (st.ok()) ++commits;
      else ASSERT_EQ(st.error().kind(), ErrorKind::Busy) << st.error().display();
    }
    for (pid_t pid : readers) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "durability " << int(d) << " status " << status;
    }
    EXPECT_GT(commits, static_cast<int>(kPageSets));
  }
}

}  // namespace
}  // namespace orvane::testing
