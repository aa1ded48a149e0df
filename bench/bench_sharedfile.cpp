// Small commits per second on the shared database file, per durability mode,
// from one process and from four processes at once. A commit here takes the
// writer lock, writes a few dirty pages, makes them durable as the mode asks
// (msync + sync, WAL append, or nothing), publishes the meta slot and
// releases the lock.
//
//   bench_sharedfile [seconds per run, default 1]
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/shm/commit_ring.h"
#include "core/shm/shared_file.h"
#include "core/shm/sync_log.h"
#include "core/shm/wal.h"
#include "core/shm/writer_lock.h"

using namespace orvane;

namespace {

// Times a commit put together by hand from the writer lock, page writes, the WAL, the commit ring
// and the meta slots. commit_once makes one commit, run_commits opens the file and repeats it
// until the time is up, and main does that first in its own process and then in four forked ones,
// which send their counts back through pipes. Those processes meet only in the database file,
// where the writer lock puts their commits in line. Each mode has its own file.
constexpr uint64_t kDirtyPages = 4;
constexpr uint64_t kSize = 64ull << 20;
constexpr uint32_t kReaders = 126;

bool commit_once(SharedFile& f) {
  if (!WriterLock::lock(f).ok()) return false;
  // The steps sit in a lambda so that each early return still reaches the unlock below; leaving
  // with the lock held would block the other processes.
  bool ok = [&] {
    auto m = f.read_meta();
    if (!m.ok()) return false;
    MetaPage n = *m;
    n.epoch += 1;
    // Commits rotate through 64 groups of 4 pages, so epoch 65 writes the 4 pages starting at
    // first_data_page() + 4. At most 256 pages are ever touched, and a commit never writes over
    // the pages of the one just before it.
    const uint64_t base = f.first_data_page() + (n.epoch % 64) * kDirtyPages;
    std::vector<uint64_t> pages;
    for (uint64_t i = 0; i < kDirtyPages; ++i) {
      auto p = f.page_mut(base + i);
      if (!p.ok()) return false;
      std::memset(*p, static_cast<int>(n.epoch), 4096);
      pages.push_back(base + i);
    }
    n.catalog_root = base;
    switch (f.durability()) {
      case Durability::Commit:
        // The data pages are synced before the meta slot is written, so a crash can't leave a
        // durable meta page pointing at pages that never reached the disk.
        if (!f.msync_range(base * 4096, kDirtyPages * 4096).ok() || !f.full_fsync().ok()) return false;
        break;
      case Durability::Wal:
        if (!WalFile::append_sync(f, pages, n).ok()) return false;
        break;
      case Durability::Async:
        if (!WalFile::append_async(f, pages, n).ok()) return false;
        break;
      case Durability::None:
        break;
    }
    CommitRecordFields rec;
    rec.kind = 2;
    rec.table_mask = 1;
    CommitRing::publish(f, n.epoch, rec);
    auto slot = f.write_meta(m->slot, n);
    if (!slot.ok()) return false;
    // The meta page was written after the sync above, so Commit mode has to sync it separately.
    if (f.durability() == Durability::Commit && !f.sync_page(static_cast<uint64_t>(*slot)).ok()) return false;
    // The epoch word is raised only in the two modes where the commit is already durable at this
    // point.
    if (f.durability() == Durability::Commit || f.durability() == Durability::Wal) {
      f.raise_word(layout::kCommitEpoch, n.epoch);
    }
    // Runs while the writer lock is still held. Its result is dropped, so a failed checkpoint does
    // not fail the commit.
    if (is_wal_mode(f.durability())) (void)WalFile::maybe_checkpoint(f);
    return true;
  }();
  WriterLock::unlock(f);
  return ok;
}

// Commits for `seconds`; returns the count, or -1 on an error.
long run_commits(const std::string& path, Durability d, double seconds) {
  SchemaHash hash{};
  auto f = SharedFile::open(path, kSize, kReaders, d, hash, {});
  if (!f.ok()) {
    std::fprintf(stderr, "open: %s\n", f.error().display().c_str());
    return -1;
  }
  std::atomic<bool> stop{false};
  std::thread flusher;
  if (d == Durability::Async) {
    // Async commits leave the flushing to this thread. The interval is at least 1 ms, even if
    // wal_flush_ms() gives 0.
    flusher = std::thread([&] { wal_flusher_main(stop, **f, std::max<uint64_t>(wal_flush_ms(), 1)); });
  }
  long n = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (!commit_once(**f)) {
      n = -1;
      break;
    }
    ++n;
  }
  // Set before the join, or the flusher would never be told to end. The thread uses stop and the
  // open file, so it must finish before either goes out of scope.
  stop = true;
  if (flusher.joinable()) flusher.join();
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  // atof gives 0 for text that is not a number, so such an argument also falls back to one second.
  if (seconds <= 0) seconds = 1.0;
  char tmpl[] = "/tmp/orvane-bench-sharedfile-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  struct Mode {
    const char* name;
    Durability d;
  };
  const Mode modes[] = {{"none", Durability::None},
                        {"commit", Durability::Commit},
                        {"wal", Durability::Wal},
                        {"async", Durability::Async}};
  std::printf("small commits (%llu dirty pages + meta), %.1f s per run\n",
              static_cast<unsigned long long>(kDirtyPages), seconds);
  std::printf("%-8s %16s %22s\n", "mode", "1 process /s", "4 processes total /s");
  for (const Mode& m : modes) {
    const std::string path = dir + "/" + m.name + ".db";
    long one = run_commits(path, m.d, seconds);
    constexpr int kProcs = 4;
    int fds[kProcs][2];
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; ++i) {
      if (::pipe(fds[i]) != 0) return 1;
      pid_t pid = ::fork();
      // The child opens the file for itself and leaves through _exit, which does not flush stdio;
      // a normal exit could print the parent's buffered table lines again.
      if (pid == 0) {
        long n = run_commits(path, m.d, seconds);
        if (::write(fds[i][1], &n, sizeof n) != sizeof n) ::_exit(2);
        ::_exit(0);
      }
      kids.push_back(pid);
    }
    long total = 0;
    for (int i = 0; i < kProcs; ++i) {
      long n = -1;
      // One failed child turns total into -1 for good, and the mode then prints -1. The loop goes
      // on so that the other children are still read and waited for.
      if (::read(fds[i][0], &n, sizeof n) != sizeof n || n < 0) total = -1;
      if (total >= 0) total += n;
      ::close(fds[i][0]);
      ::close(fds[i][1]);
      ::waitpid(kids[i], nullptr, 0);
    }
    std::printf("%-8s %16.0f %22.0f\n", m.name, one < 0 ? -1.0 : one / seconds,
                total < 0 ? -1.0 : total / seconds);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
