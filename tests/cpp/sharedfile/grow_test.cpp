// Growth of the shared file: how far one step grows it, handles in other
// processes mapping the larger file, pointers into an older mapping, a file
// that grew reopening under its first configuration, and a disk that fills.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixture.h"

namespace orvane {
namespace {

using namespace orvane::testing;

TEST(Grow, StepSizes) {
  struct Case {
    uint64_t pages, min_pages, want;
  };
  const Case cases[] = {
      {512, 513, 1024},                                 // doubles
      {512, 5000, 5120},                                // a large run needs more: whole MiB
      {kGrowStepPages * 3, kGrowStepPages * 3 + 1, kGrowStepPages * 4},  // capped step
      {kMaxFilePages - 256, kMaxFilePages - 255, kMaxFilePages},  // never past the largest file
      {300, 301, 768},                                  // a file of odd size ends on a whole MiB
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grown_page_count(c.pages, c.min_pages), c.want) << c.pages << " needing " << c.min_pages;
  }
}

// Bytes written at the top of the grown file by one handle are read through
// another after it maps the larger file; a page pointer from before stays
// valid and sees later writes (both mappings show the same file).
TEST(Grow, OtherHandlesMapTheLargerFileAndOldPointersStayValid) {
  for (Durability d : {Durability::None, Durability::Commit, Durability::Wal}) {
    SCOPED_TRACE(static_cast<int>(d));
    TempDir dir;
    const std::string path = dir.file("db");
    auto writer = open_db(path, d);
    ASSERT_OK(writer);
    auto reader = open_db(path, d);
    ASSERT_OK(reader);
    ASSERT_OK((*reader)->page(kPages - 1));
    const uint8_t* old_last = *(*reader)->page(kPages - 1);

    ASSERT_OK((*writer)->grow(kPages + 1));
    EXPECT_EQ((*writer)->page_count(), 2 * kPages);
    EXPECT_EQ(std::filesystem::file_size(path), 2 * kSize);
    ASSERT_OK((*writer)->page_mut(2 * kPages - 1));
    fill_page(*(*writer)->page_mut(2 * kPages - 1), 9, 1);
    fill_page(*(*writer)->page_mut(kPages - 1), 9, 2);

    EXPECT_FALSE((*reader)->page(2 * kPages - 1).ok()) << "mapped before anything asked";
    ASSERT_OK((*reader)->cover(2 * kPages));
    auto top = (*reader)->page(2 * kPages - 1);
    ASSERT_OK(top);
    EXPECT_TRUE(page_holds(*top, 9, 1));
    EXPECT_TRUE(page_holds(old_last, 9, 2));
    // Asking for more than the file holds is damage, not growth.
    auto past = (*reader)->cover(2 * kPages + 1);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().kind(), ErrorKind::Corrupt);
    // Growing to what is there already only maps it.
    ASSERT_OK((*reader)->grow(2 * kPages));
    EXPECT_EQ(std::filesystem::file_size(path), 2 * kSize);
  }
}

// Handles of one process on one file share one mapping, which grows in
// place with the file; it stays while any handle holds it, so closing the
// handle that made it leaves the other's pointers good, and a handle opened
// later takes it again.
TEST(Grow, HandlesOfOneProcessShareTheirMappings) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto first = open_db(path, Durability::None);
  ASSERT_OK(first);
  auto second = open_db(path, Durability::None);
  ASSERT_OK(second);
  EXPECT_EQ((*first)->base(), (*second)->base());
  uint8_t* low = *(*second)->page_mut(kPages - 1);

  const uint8_t* before = (*first)->base();
  ASSERT_OK((*first)->grow(kPages + 1));
  ASSERT_OK((*second)->cover(2 * kPages));
  EXPECT_EQ((*first)->base(), before) << "grown in place";
  EXPECT_EQ((*second)->base(), before);
  uint8_t* high = *(*second)->page_mut(2 * kPages - 1);

  first->reset();
  fill_page(low, 4, 1);
  fill_page(high, 4, 2);
  auto third = open_db(path, Durability::None);
  ASSERT_OK(third);
  EXPECT_EQ((*third)->base(), (*second)->base());
  EXPECT_TRUE(page_holds(*(*third)->page(kPages - 1), 4, 1));
  EXPECT_TRUE(page_holds(*(*third)->page(2 * kPages - 1), 4, 2));
}

// A child forked while a thread of its parent holds the lock on the
// process's mappings (paused there) opens the file all the same: that lock
// is never let go in the child, whose only thread is the one that forked.
int g_held[2] = {-1, -1};
int g_release[2] = {-1, -1};
void hold_mappings() {
  char c = 'h';
  ASSERT_EQ(::write(g_held[1], &c, 1), 1);
  ASSERT_EQ(::read(g_release[0], &c, 1), 1);
}

TEST(Grow, AChildForkedWhileAThreadMapsTheFileOpensIt) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto made = open_db(path, Durability::None);
    ASSERT_OK(made);
  }
  ASSERT_EQ(::pipe(g_held), 0);
  ASSERT_EQ(::pipe(g_release), 0);
  set_mapping_pause(hold_mappings);
  std::thread mapper([&] { EXPECT_TRUE(open_db(path, Durability::None).ok()); });
  char c;
  ASSERT_EQ(::read(g_held[0], &c, 1), 1);
  set_mapping_pause(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(10);  // a child that waits for the lock forever ends here instead
    _exit(open_db(path, Durability::None).ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(::write(g_release[1], "r", 1), 1);
  mapper.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  for (int fd : {g_held[0], g_held[1], g_release[0], g_release[1]}) ::close(fd);
}

// A commit naming pages past another process's mapping: that process maps
// them when it reads the meta page, and a reopen with the configured size
// takes the grown file as it is.
TEST(Grow, ReadersInOtherProcessesFollowAGrownFile) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto f = open_db(path, Durability::Commit);
    ASSERT_OK(f);
  }
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t child = orvane::testing::spawn_child([&] {
    auto f = open_db(path, Durability::Commit);
    if (!f.ok()) return 2;
    if ((*f)->page_count() != kPages) return 3;
    char b = 1;
    if (::write(to_parent[1], &b, 1) != 1 || ::read(to_child[0], &b, 1) != 1) return 4;
    auto m = (*f)->read_meta();
    if (!m.ok() || m->high_water != 3 * kPages) return 5;
    auto p = (*f)->page(3 * kPages - 1);
    if (!p.ok() || !page_holds(*p, 1, 7)) return 6;
    return 0;
  });
  char b = 0;
  ASSERT_EQ(::read(to_parent[0], &b, 1), 1);
  {
    auto f = open_db(path, Durability::Commit);
    ASSERT_OK(f);
    ASSERT_OK(WriterLock::lock(**f));
    ASSERT_OK((*f)->grow(3 * kPages));
    fill_page(*(*f)->page_mut(3 * kPages - 1), 1, 7);
    auto m = (*f)->read_meta();
    ASSERT_OK(m);
    MetaPage n = *m;
    n.epoch = 1;
    n.high_water = 3 * kPages;
    ASSERT_OK((*f)->msync_range(0, (*f)->file_length()));
    ASSERT_OK((*f)->full_fsync());
    auto slot = (*f)->write_meta(m->slot, n);
    ASSERT_OK(slot);
    ASSERT_OK((*f)->sync_meta_slot(*slot));
    (*f)->raise_word(layout::kCommitEpoch, 1);
    WriterLock::unlock(**f);
  }
  ASSERT_EQ(::write(to_child[1], &b, 1), 1);
  EXPECT_EQ(orvane::testing::wait_child(child), 0);
  // The file grew past its configuration: it is authoritative.
  auto again = open_db(path, Durability::Commit);
  ASSERT_OK(again);
  EXPECT_GE((*again)->page_count(), 3 * kPages);
  auto m = (*again)->read_meta();
  ASSERT_OK(m);
  EXPECT_EQ(m->epoch, 1u);
  EXPECT_TRUE(page_holds(*(*again)->page(3 * kPages - 1), 1, 7));
  // Its header records the grown length once a commit wrote the slot.
  uint64_t recorded = 0;
  std::memcpy(&recorded, (*again)->base() + static_cast<uint64_t>(m->slot) * 4096 + 16, 8);
  EXPECT_EQ(recorded, (*again)->page_count());
  // Smaller than the configuration is still refused.
  auto bigger = open_db(path, Durability::Commit, kReaders, 64 * kSize);
  ASSERT_FALSE(bigger.ok());
  EXPECT_NE(bigger.error().message().find("fix the config"), std::string::npos) << bigger.error().message();
}

// Whether the kernel reads ahead on a fault at `at`: false when the mapping
// around it was advised random ("rr" in its smaps flags).
bool reads_ahead_at(const uint8_t* at) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) {
      inside = reinterpret_cast<uintptr_t>(at) >= lo && reinterpret_cast<uintptr_t>(at) < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      std::istringstream flags(line.substr(8));
      std::string f;
      while (flags >> f) {
        if (f == "rr") return false;
      }
      return true;
    }
  }
  ADD_FAILURE() << "no mapping holds the address";
  return true;
}

// Pages past the high water are never read before they are written: faults
// there read nothing ahead. Committed pages read ahead again once the high
// water has moved a step past the mark, in the mapping of the grown file too.
TEST(Grow, OnlyPagesPastTheHighWaterFaultInWithoutReadAhead) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto f = open_db(path, Durability::Commit);
  ASSERT_OK(f);
  SharedFile& file = **f;
  auto m = file.read_meta();
  ASSERT_OK(m);
  const uint64_t first = m->high_water;
  EXPECT_TRUE(reads_ahead_at(file.base()));
  EXPECT_FALSE(reads_ahead_at(file.base() + first * 4096));
  EXPECT_FALSE(reads_ahead_at(file.base() + (kPages - 1) * 4096));

  ASSERT_OK(WriterLock::lock(file));
  ASSERT_OK(file.grow(4 * kPages));
  const uint64_t high = first + 2 * kPages;
  for (uint64_t p = first; p < high; p += 64) fill_page(*file.page_mut(p), 1, p);
  MetaPage n = *m;
  n.epoch = 1;
  n.high_water = high;
  ASSERT_OK(file.msync_range(0, file.file_length()));
  ASSERT_OK(file.full_fsync());
  auto slot = file.write_meta(m->slot, n);
  ASSERT_OK(slot);
  ASSERT_OK(file.sync_meta_slot(*slot));
  file.raise_word(layout::kCommitEpoch, 1);
  WriterLock::unlock(file);

  ASSERT_OK(file.read_meta());
  for (uint64_t p : {first, high - 1}) EXPECT_TRUE(reads_ahead_at(file.base() + p * 4096)) << p;
  for (uint64_t p : {high, file.page_count() - 1}) EXPECT_FALSE(reads_ahead_at(file.base() + p * 4096)) << p;
  for (uint64_t p = first; p < high; p += 64) EXPECT_TRUE(page_holds(*file.page(p), 1, p)) << p;
}

// A disk that cannot give the space (here a file size limit, which fails the
// reservation as a full disk does): DbFull, the file keeps its length and
// everything in it, and the handle goes on working.
TEST(Grow, NoSpaceIsDbFullAndLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string path = dir.file("db");
  const int code = orvane::testing::run_child([&] {
    auto f = open_db(path, Durability::Commit);
    if (!f.ok()) return 2;
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {kSize + 3 * 4096, kSize + 3 * 4096};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
    auto st = (*f)->grow(kPages + 1);
    if (st.ok() || st.error().kind() != ErrorKind::DbFull) return 4;
    if ((*f)->page_count() != kPages) return 5;
    if (std::filesystem::file_size(path) != kSize) return 6;
    if (!(*f)->read_meta().ok()) return 7;
    return 0;
  });
  EXPECT_EQ(code, 0);
  auto f = open_db(path, Durability::Commit);
  ASSERT_OK(f);
  EXPECT_EQ((*f)->page_count(), kPages);
}

// Zeros written ahead of the first unused page land on that page and the
// ones after it only: every page below keeps its bytes, and the file keeps
// its length however close to its end the first unused page lies.
TEST(Grow, ZerosAheadOfTheUsedPagesTouchNoUsedPageAndNeverLengthenTheFile) {
  for (const uint64_t from_end : {kPages - 40, uint64_t{3}, uint64_t{1}, uint64_t{0}}) {
    SCOPED_TRACE(from_end);
    TempDir dir;
    const std::string path = dir.file("db");
    auto f = open_db(path, Durability::None);
    ASSERT_OK(f);
    const uint64_t first_data = (*f)->first_data_page();
    ASSERT_LT(first_data, kPages - 40);
    for (uint64_t p = first_data; p < kPages; ++p) fill_page(*(*f)->page_mut(p), 5, p);
    const uint64_t first = kPages - from_end;
    (*f)->ready_unused_pages(first);
    EXPECT_EQ(std::filesystem::file_size(path), kSize);
    for (uint64_t p = first_data; p < kPages; ++p) {
      const uint8_t* page = *(*f)->page(p);
      if (p < first) {
        ASSERT_TRUE(page_holds(page, 5, p)) << "page " << p;
      } else {
        ASSERT_TRUE(std::all_of(page, page + 4096, [](uint8_t b) { return b == 0; })) << "page " << p;
      }
    }
  }
}

}  // namespace
}  // namespace orvane
