// Shared helpers of the shared-file tests: a temporary directory, opening a
// small database, a scripted commit that can kill its own process at a
// chosen step, and running code in a forked child.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/shm/commit_ring.h"
#include "core/shm/layout.h"
#include "core/shm/shared_file.h"
#include "core/shm/wal.h"
#include "core/shm/writer_lock.h"

namespace orvane::testing {

class TempDir {
 public:
  TempDir() : TempDir("/tmp") {}
  // Under `root` (such as a memory file system, where syncs cost nothing),
  // or under /tmp when that fails.
  explicit TempDir(const std::string& root) {
    std::string tmpl = root + "/orvane-sharedfile-XXXXXX";
    char* p = ::mkdtemp(tmpl.data());
    if (p == nullptr && root != "/tmp") {
      tmpl = "/tmp/orvane-sharedfile-XXXXXX";
      p = ::mkdtemp(tmpl.data());
    }
    if (p != nullptr) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline SchemaHash hash_of(uint8_t b) {
  SchemaHash h{};
  h.fill(b);
  return h;
}

inline constexpr uint32_t kReaders = 8;
inline constexpr uint64_t kPages = 512;  // 2 MiB
inline constexpr uint64_t kSize = kPages * 4096;

inline Result<std::unique_ptr<SharedFile>> open_db(const std::string& path, Durability d,
                                                   uint32_t readers = kReaders, uint64_t size = kSize,
                                                   uint8_t schema = 7) {
  return SharedFile::open(path, size, readers, d, hash_of(schema), {});
}

#define ASSERT_OK(expr)                                              \
  do {                                                               \
    auto&& r_ = (expr);                                              \
    ASSERT_TRUE(r_.ok()) << r_.error().display();                    \
  } while (0)

// Steps of a scripted commit; `die_at` kills the process right after one.
enum CommitStep : int {
  kLocked = 0,
  kPagesWritten = 1,
  kDurable = 2,
  kMetaWritten = 3,
  kPublished = 4,
  kUnlocked = 5,
  kNoDeath = 99,
};

// Each commit E writes kCommitPages pages in page set (E mod kPageSets); a set
// is only rewritten when no reader pins the commit that wrote it last.
inline constexpr uint64_t kCommitPages = 3;
inline constexpr uint64_t kPageSets = 8;

inline uint8_t pattern_byte(uint64_t epoch, uint64_t i, uint64_t k) {
  return static_cast<uint8_t>(epoch * 31 + i * 7 + k);
}

inline void fill_page(uint8_t* page, uint64_t epoch, uint64_t i) {
  std::memcpy(page, &epoch, 8);
  for (uint64_t k = 8; k < 4096; ++k) page[k] = pattern_byte(epoch, i, k);
}

inline bool page_holds(const uint8_t* page, uint64_t epoch, uint64_t i) {
  uint64_t e;
  std::memcpy(&e, page, 8);
  if (e != epoch) return false;
  for (uint64_t k = 8; k < 4096; ++k) {
    if (page[k] != pattern_byte(epoch, i, k)) return false;
  }
  return true;
}

inline void die_if(int die_at, int step) {
  if (die_at == step) ::kill(::getpid(), SIGKILL);
}

// One write transaction in the order the storage engine commits. Returns
// Busy when the page set it needs is still pinned by a reader.
inline Status scripted_commit(SharedFile& f, int die_at = kNoDeath) {
  ORV_ASSIGN(bool recovered, WriterLock::lock(f));
  (void)recovered;
  die_if(die_at, kLocked);
  auto body = [&]() -> Status {
    ORV_ASSIGN(MetaPage m, f.read_meta());
    MetaPage n = m;
    n.epoch = m.epoch + 1;
    if (n.epoch > kPageSets && f.oldest_pinned_snapshot(m.epoch) + kPageSets <= n.epoch) {
      return EngineError::busy();
    }
    const uint64_t base = f.first_data_page() + (n.epoch % kPageSets) * kCommitPages;
    std::vector<uint64_t> pages;
    for (uint64_t i = 0; i < kCommitPages; ++i) {
      ORV_ASSIGN(uint8_t * p, f.page_mut(base + i));
      fill_page(p, n.epoch, i);
      pages.push_back(base + i);
    }
    n.catalog_root = base;
    n.freelist_root = n.epoch * 1000;
    n.high_water = f.first_data_page() + kPageSets * kCommitPages;
    die_if(die_at, kPagesWritten);
    switch (f.durability()) {
      case Durability::Commit:
        ORV_TRY(f.msync_range(base * 4096, kCommitPages * 4096));
        ORV_TRY(f.full_fsync());
        break;
      case Durability::Wal:
        ORV_TRY(WalFile::append_sync(f, pages, n));
        break;
      case Durability::Async:
        ORV_TRY(WalFile::append_async(f, pages, n));
        break;
      case Durability::None:
        break;
    }
    die_if(die_at, kDurable);
    CommitRecordFields rec;
    rec.kind = 2;
    rec.table_mask = 1;
    CommitRing::publish(f, n.epoch, rec);
    ORV_ASSIGN(int slot, f.write_meta(m.slot, n));
    die_if(die_at, kMetaWritten);
    if (f.durability() == Durability::Commit) ORV_TRY(f.sync_page(static_cast<uint64_t>(slot)));
    if (f.durability() == Durability::Commit || f.durability() == Durability::Wal) {
      f.raise_word(layout::kCommitEpoch, n.epoch);
    }
    NotifyBoard::update(f, 1, 0);
    die_if(die_at, kPublished);
    if (is_wal_mode(f.durability())) (void)WalFile::maybe_checkpoint(f);
    return ok_status();
  };
  Status st = body();
  WriterLock::unlock(f);
  if (st.ok()) die_if(die_at, kUnlocked);
  return st;
}

// Commits until one goes through (page sets may be pinned briefly).
inline Status commit_retrying(SharedFile& f) {
  for (;;) {
    Status st = scripted_commit(f);
    if (st.ok() || st.error().kind() != ErrorKind::Busy) return st;
    ::usleep(100);
  }
}

// The published state must be whole: its pages hold its own epoch's images.
inline ::testing::AssertionResult state_intact(SharedFile& f, const MetaPage& m) {
  if (m.epoch == 0) return ::testing::AssertionSuccess();
  if (m.freelist_root != m.epoch * 1000) {
    return ::testing::AssertionFailure() << "meta words of epoch " << m.epoch << " are mixed";
  }
  for (uint64_t i = 0; i < kCommitPages; ++i) {
    auto p = f.page(m.catalog_root + i);
    if (!p.ok() || !page_holds(*p, m.epoch, i)) {
      return ::testing::AssertionFailure() << "page " << (m.catalog_root + i) << " does not hold epoch " << m.epoch;
    }
  }
  return ::testing::AssertionSuccess();
}

// Starts `fn` in a forked child, which exits with its result.
inline pid_t spawn_child(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 1;
    try {
      code = fn();
    } catch (...) {
      code = 3;
    }
    ::_exit(code);
  }
  return pid;
}

// Waits for a child; its exit code, or 128 + signal.
inline int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Runs `fn` in a forked child; returns its exit code, or 128 + signal.
inline int run_child(const std::function<int()>& fn) { return wait_child(spawn_child(fn)); }

// Makes the file look as if the machine had restarted since its last use:
// the next attach resets the coordination state and replays the log.
inline void pretend_reboot(SharedFile& f) {
  auto w = f.word64(layout::kBootSecs);
  w.store(w.load() ^ 0x5A5A5A5AULL);
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(fp);
  return out;
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (fp == nullptr) return;
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), fp);
  std::fclose(fp);
}

}  // namespace orvane::testing
