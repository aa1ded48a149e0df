// Writers killed with SIGKILL in every durability mode, and the file they
// leave behind: at random moments, while holding the writer lock, and at
// each write, sync and lock call of a commit (a seccomp filter counts the
// calls and kills at the chosen one).
//
// Every transaction n is a pure function of (seed, n, the rows before it):
// a few inserts, updates and deletes of "items" rows (two secondary indexes)
// and of "notes" rows whose bodies are inline, overflow chains or extents,
// plus notes row 0, which holds "seq:n". A writer reads row 0 inside its
// transaction, so any number of writer processes can share the file; after a
// kill the parent reads row 0, replays the model up to that n and demands
// exactly its rows and index entries, a clean integrity check and a working
// next commit.
//
// A kill leaves the page cache as it was; the power-loss tests then also cut
// the power: each page written since its file's last sync goes back to its
// synced image or keeps its new one (see PowerTrack), and the next open is
// the first after a reboot.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <ucontext.h>
#include <stddef.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/engine/engine.h"
#include "core/engine/index_entries.h"
#include "core/engine/read.h"
#include "core/engine/row_txn.h"
#include "core/engine/row_write.h"
#include "core/shm/os.h"
#include "core/shm/wal.h"
#include "types/bytes.h"
#include "engine/spine_fixture.h"
#include "support/pipe.h"

namespace orvane {
namespace {

using orvane::testing::Pipe;
using orvane::testing::TempDir;

constexpr uint32_t kItems = 0;
constexpr uint32_t kNotes = 1;
// Bodies above this go to extents; between the inline limit (1024) and this
// they become overflow chains.
constexpr uint64_t kExtentThreshold = 5000;
constexpr size_t kBodyLengths[] = {40, 700, 1300, 3000, 9000, 20000};
constexpr int64_t kMaxItem = 150;
constexpr int64_t kMaxNote = 24;

struct Model {
  std::map<int64_t, ValueList> items;
  std::map<int64_t, ValueList> notes;
};

ValueList item_row(int64_t id, uint64_t version) {
  return {Value::integer(id), Value::text("name-" + std::to_string(id) + "-" + std::to_string(version)),
          Value::real(static_cast<double>((id * 7 + static_cast<int64_t>(version % 1000)) % 23))};
}

ValueList note_row(int64_t id, size_t len, uint64_t version) {
  std::string body = "note-" + std::to_string(id) + "-" + std::to_string(version) + "-";
  while (body.size() < len) body.push_back(static_cast<char>('a' + (body.size() * 7 + id + version) % 26));
  return {Value::integer(id), Value::text(std::move(body))};
}

ValueList seq_row(uint64_t n) { return {Value::integer(0), Value::text("seq:" + std::to_string(n))}; }

enum class OpKind : uint8_t { Insert, Update, Delete };
struct Op {
  uint32_t table;
  OpKind kind;
  ValueList row;  // the whole row, or only the key for Delete
};

// The operations of transaction n on top of `m`, applied to `m`.
std::vector<Op> next_ops(uint64_t seed, uint64_t n, Model& m) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ULL + n);
  std::vector<Op> ops;
  auto touch = [&](uint32_t table, int64_t id, ValueList row) {
    auto& rows = table == kItems ? m.items : m.notes;
    auto it = rows.find(id);
    if (it == rows.end()) {
      ops.push_back({table, OpKind::Insert, row});
      rows[id] = std::move(row);
    } else if (rng() % 2 == 0) {
      ops.push_back({table, OpKind::Update, row});
      it->second = std::move(row);
    } else {
      ops.push_back({table, OpKind::Delete, {Value::integer(id)}});
      rows.erase(it);
    }
  };
  // Now and then a burst over a run of ids, so trees split and merge.
  if (rng() % 12 == 0) {
    const int64_t from = 1 + static_cast<int64_t>(rng() % kMaxItem);
    for (int64_t id = from; id < std::min(from + 40, kMaxItem + 1); ++id) touch(kItems, id, item_row(id, n));
  }
  const int count = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < count; ++i) {
    if (rng() % 3 == 0) {
      const int64_t id = 1 + static_cast<int64_t>(rng() % kMaxNote);
      touch(kNotes, id, note_row(id, kBodyLengths[rng() % std::size(kBodyLengths)], n));
    } else {
      const int64_t id = 1 + static_cast<int64_t>(rng() % kMaxItem);
      touch(kItems, id, item_row(id, n));
    }
  }
  ops.push_back({kNotes, n == 1 ? OpKind::Insert : OpKind::Update, seq_row(n)});
  m.notes[0] = seq_row(n);
  return ops;
}

Model model_after(uint64_t seed, uint64_t n) {
  Model m;
  for (uint64_t i = 1; i <= n; ++i) next_ops(seed, i, m);
  return m;
}

Result<uint64_t> parse_seq(const std::optional<ValueList>& row) {
  if (!row) return uint64_t{0};
  uint64_t n = 0;
  if (row->size() != 2 || !(*row)[1].is(Value::Kind::Text) || (*row)[1].as_text().rfind("seq:", 0) != 0) {
    return EngineError::internal("bad sequence row");
  }
  const std::string& text = (*row)[1].as_text();
  auto [end, ec] = std::from_chars(text.data() + 4, text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return EngineError::internal("bad sequence row");
  return n;
}

// The engine tests' schema. `size_mb` 0: the size of the existing file, or
// 4 MiB for a new one.
Result<std::shared_ptr<Engine>> open_db(const std::string& path, const std::string& mode, uint64_t size_mb = 0) {
  std::error_code ec;
  if (size_mb == 0) {
    const uintmax_t bytes = std::filesystem::file_size(path, ec);
    size_mb = ec || bytes < (uintmax_t{1} << 20) ? 4 : bytes >> 20;
  }
  std::string doc = spine_test::config_doc(path, mode);
  const std::string small = "size_mb = 4\n";
  const size_t at = doc.find(small);
  if (at == std::string::npos) return EngineError::internal("config without size_mb = 4");
  doc.replace(at, small.size(), "size_mb = " + std::to_string(size_mb) + "\n");
  ORV_ASSIGN(Config config, Config::from_toml(doc));
  std::vector<std::vector<ProgramSlot>> checks(config.schema.tables.size());
  ORV_ASSIGN(auto engine, Engine::open(config, std::move(checks)));
  engine->set_extent_threshold(kExtentThreshold);
  return engine;
}

// One writer: its model of the rows as of `known`, trusted only while the
// stored sequence number still equals `known`.
struct Writer {
  explicit Writer(uint64_t s) : seed(s) {}

  uint64_t seed;
  Model model;
  uint64_t known = UINT64_MAX;

  // Begins, runs the next transaction and commits; answers its number.
  // `holding` runs with the writer lock held, before the commit; `begun`
  // right after the begin, before the first write.
  Result<uint64_t> step(Engine& engine, const std::function<void(uint64_t)>& holding = {},
                        const std::function<void()>& begun = {}) {
    ORV_ASSIGN(auto txn, engine.begin_write());
    if (begun) begun();
    EngineRowTxn rt(*txn);
    const ValueList key0{Value::integer(0)};
    ORV_ASSIGN(auto row0, get_row(rt, kNotes, key0));
    ORV_ASSIGN(uint64_t seq, parse_seq(row0));
    if (seq != known) model = model_after(seed, seq);
    known = UINT64_MAX;  // the model runs ahead until the commit stands
    const uint64_t n = seq + 1;
    for (const Op& op : next_ops(seed, n, model)) {
      switch (op.kind) {
        case OpKind::Insert:
          ORV_TRY(insert_row(rt, op.table, op.row));
          break;
        case OpKind::Update: {
          ORV_ASSIGN(bool found, update_row(rt, op.table, op.row));
          if (!found) return EngineError::internal("update found no row");
          break;
        }
        case OpKind::Delete: {
          ORV_ASSIGN(bool found, delete_row(rt, op.table, op.row));
          if (!found) return EngineError::internal("delete found no row");
          break;
        }
      }
    }
    if (holding) holding(n);
    ORV_TRY(txn->commit());
    known = n;
    return n;
  }
};

// What a child writes to the parent: 16 bytes, atomic on a pipe.
enum : uint32_t { kCommitted = 1, kHolding = 2 };
struct Msg {
  uint32_t writer;
  uint32_t kind;
  uint64_t seq;
};

void send(int fd, Msg m) {
  if (::write(fd, &m, sizeof m) != static_cast<ssize_t>(sizeof m)) ::_exit(5);
}

// Commits until killed. With `stall_every`, every that many transactions it
// reports kHolding and sleeps while holding the writer lock.
[[noreturn]] void writer_main(const std::string& path, const std::string& mode, uint64_t seed, uint32_t id, int fd,
                              uint64_t stall_every, uint64_t size_mb) {
  auto engine = open_db(path, mode, size_mb);
  if (!engine.ok()) ::_exit(2);
  Writer w(seed);
  for (int i = 0; i < 1000000; ++i) {
    auto n = w.step(**engine, [&](uint64_t next) {
      if (stall_every != 0 && next % stall_every == 0) {
        send(fd, {id, kHolding, next});
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    });
    if (!n.ok()) {
      std::fprintf(stderr, "writer %u: %s\n", id, n.error().display().c_str());
      ::_exit(3);
    }
    send(fd, {id, kCommitted, *n});
  }
  ::_exit(0);
}

pid_t spawn_writer(const std::string& path, const std::string& mode, uint64_t seed, uint32_t id, int pipe_fds[2],
                   uint64_t stall_every, uint64_t size_mb = 0) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    writer_main(path, mode, seed, id, pipe_fds[1], stall_every, size_mb);
  }
  return pid;
}

bool read_msg(int fd, Msg& m) {
  size_t got = 0;
  while (got < sizeof m) {
    ssize_t r = ::read(fd, reinterpret_cast<char*>(&m) + got, sizeof m - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// False when the child had already ended on its own (a writer that failed).
bool kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Rows of a table at a snapshot, by id.
Result<std::map<int64_t, ValueList>> stored_rows(SnapshotReader& reader, uint32_t table) {
  std::map<int64_t, ValueList> out;
  ORV_ASSIGN(auto scan, reader.open_scan(table, btree::KeyBound::none(), btree::KeyBound::none(), 1));
  for (;;) {
    ORV_ASSIGN(auto row, reader.scan_next(scan));
    if (!row) break;
    if (row->empty() || !(*row)[0].is(Value::Kind::Int)) return EngineError::internal("row without an integer id");
    out[(*row)[0].as_int()] = std::move(*row);
  }
  return out;
}

std::string first_difference(const std::map<int64_t, ValueList>& got, const std::map<int64_t, ValueList>& want) {
  for (const auto& [id, row] : want) {
    auto it = got.find(id);
    if (it == got.end()) return "row " + std::to_string(id) + " missing";
    if (it->second != row) return "row " + std::to_string(id) + " differs";
  }
  for (const auto& [id, row] : got) {
    if (!want.count(id)) return "row " + std::to_string(id) + " should not exist";
  }
  return "";
}

// The snapshot's state must be exactly transaction n's, indexes included.
::testing::AssertionResult snapshot_holds_model(const ReadSnapshot& snap, uint64_t seed, uint64_t& n_out) {
  SnapshotReader reader(snap);
  const ValueList key0{Value::integer(0)};
  auto row0 = reader.get_row(kNotes, key0);
  if (!row0.ok()) return ::testing::AssertionFailure() << row0.error().display();
  auto n = parse_seq(*row0);
  if (!n.ok()) return ::testing::AssertionFailure() << n.error().display();
  n_out = *n;
  const Model want = model_after(seed, *n);
  for (uint32_t table : {kItems, kNotes}) {
    auto got = stored_rows(reader, table);
    if (!got.ok()) return ::testing::AssertionFailure() << got.error().display();
    std::string diff = first_difference(*got, table == kItems ? want.items : want.notes);
    if (!diff.empty()) return ::testing::AssertionFailure() << "after txn " << *n << ": table " << table << " " << diff;
  }
  for (uint32_t index : {1u, 2u}) {
    auto count = reader.index_entry_count(kItems, index);
    if (!count.ok()) return ::testing::AssertionFailure() << count.error().display();
    if (*count != want.items.size()) {
      return ::testing::AssertionFailure() << "index " << index << " has " << *count << " entries for "
                                           << want.items.size() << " rows";
    }
  }
  for (const auto& [id, row] : want.items) {
    const ValueList name{row[1]};
    auto by_name = reader.get_by_unique_index(kItems, 1, name);
    if (!by_name.ok()) return ::testing::AssertionFailure() << by_name.error().display();
    if (!*by_name || **by_name != row) return ::testing::AssertionFailure() << "name index misses row " << id;
    const ValueList score{row[2]};
    auto by_score = reader.index_lookup(kItems, 2, score);
    if (!by_score.ok()) return ::testing::AssertionFailure() << by_score.error().display();
    if (std::find(by_score->begin(), by_score->end(), row) == by_score->end()) {
      return ::testing::AssertionFailure() << "score index misses row " << id;
    }
  }
  return ::testing::AssertionSuccess();
}

// The last committed state must be exactly transaction n's.
::testing::AssertionResult holds_model(Engine& engine, uint64_t seed, uint64_t& n_out) {
  auto snap = engine.begin_read();
  if (!snap.ok()) return ::testing::AssertionFailure() << snap.error().display();
  return snapshot_holds_model(*snap, seed, n_out);
}

// Reopens after a kill: clean integrity check, the rows of some transaction
// n with low <= n <= high, and a next commit that works and is read back.
// `after` is the number of that next commit.
// With `reboot` the file is first made to look as if the machine restarted,
// so the reopen runs the first-attach reset and, in the log modes, replay.
void check_reopened(const std::string& path, const std::string& mode, uint64_t seed, uint64_t low, uint64_t high,
                    uint64_t& after, bool reboot = false, uint64_t size_mb = 0) {
  if (reboot) {
    auto first = open_db(path, mode, size_mb);
    ASSERT_TRUE(first.ok()) << first.error().display();
    orvane::testing::pretend_reboot((*first)->file());
  }
  auto engine = open_db(path, mode, size_mb);
  ASSERT_TRUE(engine.ok()) << engine.error().display();
  // Readers come before any writer has recovered the lock of the dead one.
  uint64_t seen = 0;
  ASSERT_TRUE(holds_model(**engine, seed, seen)) << mode;
  EXPECT_GE(seen, low) << mode << ": a returned commit is not visible";
  auto st = (*engine)->verify();
  ASSERT_TRUE(st.ok()) << mode << ": " << st.error().display();
  uint64_t n = 0;
  ASSERT_TRUE(holds_model(**engine, seed, n)) << mode;
  EXPECT_GE(n, seen) << mode;
  EXPECT_GE(n, low) << mode << ": a reported commit was lost";
  EXPECT_LE(n, high) << mode;
  Writer w(seed);
  auto next = w.step(**engine);
  ASSERT_TRUE(next.ok()) << mode << ": " << next.error().display();
  EXPECT_EQ(*next, n + 1);
  ASSERT_TRUE(holds_model(**engine, seed, n)) << mode;
  EXPECT_EQ(n, *next);
  after = n;
  st = (*engine)->verify();
  ASSERT_TRUE(st.ok()) << mode << ": " << st.error().display();
}

// From here on the calling thread's calls of `syscalls` are counted, and the
// process is killed at the `nth` of them, before it runs: a kill at an exact
// step of a commit, after the work before it. The calls before are trapped
// and issued again by the handler with a marker argument the filter lets
// pass (every counted call takes at most five arguments). Only the thread
// that armed the count counts; the others' calls pass through the handler.
constexpr uint32_t kPassMarker = 0x6f72766e;
std::atomic<int> g_calls_left{0};

long pass_call(long nr, long a, long b = 0, long c = 0, long d = 0, long e = 0) {
  return ::syscall(nr, a, b, c, d, e, static_cast<long>(kPassMarker));
}

// The power-loss model. A power cut keeps, of each page written since its
// file was last synced, either the page's image at that sync or its newer
// one. While tracking is on, the handler keeps each tracked file's image as
// of its syncs in "<file>.durable": fdatasync and fsync copy the whole file
// as it was when they were called (the kernel writes back every dirty page
// of it, mapped ones included), an msync(MS_SYNC) copies the pages of its
// range. cut_power (below) later builds the files a cut leaves from both
// images. Async-signal-safe: raw system calls and fixed buffers only.
struct PowerTrack {
  std::atomic<bool> on{false};
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  char files[2][480] = {};
};
PowerTrack g_power;

bool same_text(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return b[n] == '\0';
}

int tracked_file(const char* path, size_t n) {
  for (int i = 0; i < 2; ++i) {
    if (g_power.files[i][0] != '\0' && same_text(path, g_power.files[i], n)) return i;
  }
  return -1;
}

void durable_name(int i, char* out) {
  size_t n = 0;
  for (; g_power.files[i][n] != '\0'; ++n) out[n] = g_power.files[i][n];
  const char suffix[] = ".durable";
  for (size_t k = 0; k < sizeof suffix; ++k) out[n + k] = suffix[k];
}

// The Async flusher of a power-tracked child never runs on its timer: it
// waits in the pacer until the counting thread's kill is due, then flushes
// once, and the kill lands while that flush's sync is being recorded (or
// once the flush found nothing to sync, or at once when the killed thread
// holds the log's position lock, which the flush would wait for). Every
// kill thereby also cuts a flusher sync short, at the same step every run.
struct FlusherPace {
  std::atomic<uint32_t> grant{0};  // futex word: a turn per increment
  std::atomic<uint32_t> waits{0};  // entries into the pacer
  std::atomic<bool> in_flight{false};
  std::atomic<bool> stopped{false};  // the engine is stopping the flusher
  std::atomic<std::mutex*> log_lock{nullptr};
};
FlusherPace g_pace;
std::atomic<bool> g_kill_due{false};
thread_local bool t_counting = false;

void pace_flusher(const std::atomic<bool>& stop, SharedFile& file) {
  g_pace.log_lock = &file.wal_mutex();
  g_pace.stopped = false;
  const uint32_t seen = g_pace.grant.load();
  g_pace.waits.fetch_add(1);
  // The tick only lets the flusher notice the stop flag, which the engine
  // sets without waking it; a turn wakes it at once.
  while (!stop.load() && g_pace.grant.load() == seen) {
    struct timespec tick {0, 1000000};
    ::syscall(SYS_futex, &g_pace.grant, FUTEX_WAIT_PRIVATE, seen, &tick, nullptr, 0);
  }
  if (stop.load()) {
    g_pace.log_lock = nullptr;  // the engine, and its lock, are going
    g_pace.stopped = true;
  }
}

// Called by the counting thread at its kill: one flusher turn, then the kill.
[[noreturn]] void flusher_turn_then_kill() {
  g_kill_due = true;
  // A flusher not yet in the pacer has not flushed, and may never wait
  // there (an engine dropped before it started).
  std::mutex* lock = g_pace.log_lock.load();
  if (g_power.on.load() && lock != nullptr && g_pace.waits.load() > 0) {
    if (lock->try_lock()) {
      lock->unlock();
      const uint32_t waits = g_pace.waits.load();
      g_pace.grant.fetch_add(1);
      ::syscall(SYS_futex, &g_pace.grant, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
      while (!g_pace.in_flight.load() && !g_pace.stopped.load() && g_pace.waits.load() == waits) {
        ::syscall(SYS_sched_yield);
      }
    }
  }
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

// A sync of another thread than the one being killed stops here, in the
// middle of being recorded, once the kill is due.
void hold_if_kill_due() {
  if (t_counting || !g_kill_due.load()) return;
  g_pace.in_flight = true;
  for (;;) ::pause();
}

// "<synced image>.next", where a sync's copy is written first.
void next_name(const char* snap, char* out) {
  size_t n = 0;
  for (; snap[n] != '\0'; ++n) out[n] = snap[n];
  const char suffix[] = ".next";
  for (size_t k = 0; k < sizeof suffix; ++k) out[n + k] = suffix[k];
}

// A sync of a whole file is recorded in two halves around the call. Before
// it, the file is copied as it is then (a write that lands while the sync
// runs may or may not reach the disk with it) beside the synced image; once
// the sync returned, the copy takes that image's place in one rename. A kill
// from another thread while a copy is being written (the flusher's sync as
// the writer dies) thus leaves the last synced image whole.
void copy_whole_file(int i) {
  char snap[512], next[520];
  durable_name(i, snap);
  next_name(snap, next);
  const int src = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, g_power.files[i], O_RDONLY | O_CLOEXEC));
  const int dst =
      static_cast<int>(::syscall(SYS_openat, AT_FDCWD, next, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  hold_if_kill_due();
  if (src >= 0 && dst >= 0) {
    while (::syscall(SYS_copy_file_range, src, nullptr, dst, nullptr, 1 << 22, 0) > 0) {
    }
  }
  if (src >= 0) ::syscall(SYS_close, src);
  if (dst >= 0) ::syscall(SYS_close, dst);
}

// The second half: `synced` says whether the sync succeeded.
void finish_whole_copy(int i, bool synced) {
  char snap[512], next[520];
  durable_name(i, snap);
  next_name(snap, next);
  if (synced) {
    ::syscall(SYS_renameat, AT_FDCWD, next, AT_FDCWD, snap);
  } else {
    ::syscall(SYS_unlinkat, AT_FDCWD, next, 0);
  }
}

// Calls `fn(lo, hi, file offset, tracked file or -1)` for each mapping of
// this process until it answers true.
template <typename Fn>
void scan_mappings(Fn fn) {
  static char buf[1 << 16];
  const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (fd < 0) return;
  size_t have = 0;
  for (;;) {
    const long got = ::syscall(SYS_read, fd, buf + have, sizeof buf - have);
    if (got <= 0) break;
    have += static_cast<size_t>(got);
    size_t line = 0;
    for (size_t end = 0; end < have; ++end) {
      if (buf[end] != '\n') continue;
      // "start-end perms offset dev inode   path"
      const char* q = buf + line;
      auto hex = [&](uint64_t& v) {
        v = 0;
        for (;; ++q) {
          const char c = *q;
          const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
          if (d < 0) return;
          v = v * 16 + static_cast<uint64_t>(d);
        }
      };
      auto skip_field = [&] {
        while (*q != ' ' && *q != '\n') ++q;
        while (*q == ' ') ++q;
      };
      uint64_t lo = 0, hi = 0, off = 0;
      hex(lo);
      ++q;
      hex(hi);
      skip_field();
      skip_field();
      hex(off);
      while (*q == ' ') ++q;
      skip_field();
      skip_field();
      if (fn(lo, hi, off, tracked_file(q, static_cast<size_t>(buf + end - q)))) {
        ::syscall(SYS_close, fd);
        return;
      }
      line = end + 1;
    }
    std::memmove(buf, buf + line, have - line);
    have -= line;
    if (have == sizeof buf) have = 0;
  }
  ::syscall(SYS_close, fd);
}

// The tracked file mapped at `addr` and the file offset of `addr`.
bool mapped_file(uintptr_t addr, int& file, uint64_t& offset) {
  bool found = false;
  scan_mappings([&](uint64_t lo, uint64_t hi, uint64_t off, int tracked) {
    if (addr < lo || addr >= hi) return false;
    file = tracked;
    offset = off + (addr - lo);
    found = tracked >= 0;
    return true;
  });
  return found;
}

// Every store into the head of the database mapping (the two meta slot
// pages and the lock area) can be watched: once armed, the first flock after
// the file is mapped (the writer lock, or the first attach's reset on the
// database) makes those pages read-only; each store faults and runs
// single-stepped with them writable again. Two uses: a kill at the `nth`
// store into the lock area, before it happens (arm_store_kill), and the
// power-loss model's record of each image those pages had (CoordHistory).
constexpr uint64_t kHeadPages = 3;
std::atomic<bool> g_guard_armed{false};
std::atomic<int> g_stores_left{0};
uintptr_t g_guard_base = 0;
thread_local uint64_t t_stepped_page = 0;

// The kernel writes a dirty page back whenever it likes, so after a power
// cut a page written since its last sync may hold any image it had since
// then, not only the last one. The meta slots and the lock area change by
// single stores, several between two system calls; each image they take is
// kept here, in memory shared with the parent, in order, with a marker where
// a sync made a page durable. A kill leaves the record complete.
struct CoordImage {
  uint32_t page;
  uint32_t synced;  // 1: a marker, the page was made durable here
  uint8_t image[4096];
};
constexpr uint32_t kHistoryMax = 4096;
struct CoordHistory {
  std::atomic<uint32_t> count;
  std::atomic<bool> overflowed;
  CoordImage entries[kHistoryMax];
};
CoordHistory* g_history = nullptr;

void note_head(uint64_t page, bool synced) {
  if (g_history == nullptr || !g_power.on.load()) return;
  const uint32_t at = g_history->count.fetch_add(1);
  if (at >= kHistoryMax) {
    g_history->overflowed = true;
    return;
  }
  CoordImage& e = g_history->entries[at];
  e.page = static_cast<uint32_t>(page);
  e.synced = synced ? 1 : 0;
  if (!synced) std::memcpy(e.image, reinterpret_cast<const void*>(g_guard_base + page * 4096), 4096);
}

void on_guarded_store(int, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  if (g_guard_base == 0 || at < g_guard_base || at >= g_guard_base + kHeadPages * 4096) {
    ::signal(SIGSEGV, SIG_DFL);  // a real fault: it comes again and ends the process
    return;
  }
  t_stepped_page = (at - g_guard_base) / 4096;
  if (t_stepped_page == layout::kLockArea / 4096 && g_stores_left.fetch_sub(1) == 1) ::kill(::getpid(), SIGKILL);
  ::mprotect(reinterpret_cast<void*>(g_guard_base), kHeadPages * 4096, PROT_READ | PROT_WRITE);
  static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] |= 0x100;  // trap after the store
}

void on_stepped(int, siginfo_t*, void* context) {
  note_head(t_stepped_page, false);
  ::mprotect(reinterpret_cast<void*>(g_guard_base), kHeadPages * 4096, PROT_READ);
  static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] &= ~greg_t{0x100};
}

// Stays armed until the database is mapped.
void guard_head_pages() {
  if (!g_guard_armed.load()) return;
  scan_mappings([](uint64_t lo, uint64_t hi, uint64_t off, int tracked) {
    if (tracked != 0 || off != 0 || hi - lo < kHeadPages * 4096) return false;
    g_guard_base = lo;
    g_guard_armed = false;
    ::mprotect(reinterpret_cast<void*>(g_guard_base), kHeadPages * 4096, PROT_READ);
    return true;
  });
}

bool install_store_guard() {
  struct sigaction sa {};
  sa.sa_sigaction = on_guarded_store;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  if (::sigaction(SIGSEGV, &sa, nullptr) != 0) return false;
  sa.sa_sigaction = on_stepped;
  if (::sigaction(SIGTRAP, &sa, nullptr) != 0) return false;
  g_guard_armed = true;
  return true;
}

bool arm_store_kill(int nth) {
  g_stores_left = nth;
  return install_store_guard();
}

// An msync(MS_SYNC) that returned: the pages of its range as they are now
// (only the thread that made the change syncs a mapping).
void note_msync(const greg_t* r) {
  if (!g_power.on.load()) return;
  while (g_power.busy.test_and_set()) {
  }
  int file = -1;
  uint64_t offset = 0;
  if (mapped_file(static_cast<uintptr_t>(r[REG_RDI]), file, offset)) {
    char snap[512];
    durable_name(file, snap);
    const int dst = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, snap, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (dst >= 0) {
      pass_call(SYS_pwrite64, dst, r[REG_RDI], r[REG_RSI], static_cast<long>(offset));
      ::syscall(SYS_close, dst);
    }
    for (uint64_t page = 0; file == 0 && page < kHeadPages; ++page) {
      const uint64_t end = offset + static_cast<uint64_t>(r[REG_RSI]);
      if (page * 4096 >= offset && (page + 1) * 4096 <= end) note_head(page, true);
    }
  }
  g_power.busy.clear();
}

// Before an fdatasync or fsync of descriptor `fd`: the tracked file it
// names (-1 for none), copied as it is now; the record stays locked until
// finish_fd_sync.
int begin_fd_sync(long fd) {
  if (!g_power.on.load()) return -1;
  char link[64] = "/proc/self/fd/";
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + fd % 10);
    fd /= 10;
  } while (fd > 0);
  size_t at = 14;
  while (n > 0) link[at++] = digits[--n];
  link[at] = '\0';
  char target[480];
  const long len = ::syscall(SYS_readlinkat, AT_FDCWD, link, target, sizeof target - 1);
  const int file = len > 0 ? tracked_file(target, static_cast<size_t>(len)) : -1;
  if (file < 0) return -1;
  while (g_power.busy.test_and_set()) {
  }
  copy_whole_file(file);
  return file;
}

void finish_fd_sync(int file, bool synced) {
  finish_whole_copy(file, synced);
  for (uint64_t page = 0; synced && file == 0 && page < kHeadPages; ++page) note_head(page, true);
  g_power.busy.clear();
}

// Set in a child: once its commit's log record is written, the file is
// marked failed, as a sync failing in another thread of the process marks
// it. The commit's meta write is then refused, and its record stays in the
// log, never published.
std::atomic<SharedFile*> g_fail_after_log_write{nullptr};

// Set in a child: the nth msync from then on fails with EIO without
// running, as writeback to a failing disk reports it.
std::atomic<int> g_fail_msync_at{0};

// While on, the handler records each sync call (number and descriptor; an
// msync as its address and length) in order.
struct SyncCall {
  long nr;
  long arg;
  long len;
};
std::atomic<bool> g_record_syncs{false};
std::atomic<int> g_synced{0};
SyncCall g_syncs[64];

void on_counted_call(int, siginfo_t* info, void* context) {
  if (t_counting && g_calls_left.load() > 0 && g_calls_left.fetch_sub(1) == 1) flusher_turn_then_kill();
  greg_t* r = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const int saved = errno;
  const long nr = info->si_syscall;
  if (nr == __NR_flock) guard_head_pages();
  if (nr == __NR_msync && g_fail_msync_at.load() > 0 && g_fail_msync_at.fetch_sub(1) == 1) {
    r[REG_RAX] = -EIO;
    errno = saved;
    return;
  }
  const int whole = nr == __NR_fdatasync || nr == __NR_fsync ? begin_fd_sync(r[REG_RDI]) : -1;
  const long ret = pass_call(nr, r[REG_RDI], r[REG_RSI], r[REG_RDX], r[REG_R10], r[REG_R8]);
  r[REG_RAX] = ret == -1 ? -errno : ret;
  if (whole >= 0) finish_fd_sync(whole, ret == 0);
  if (ret == 0 && nr == __NR_msync) note_msync(r);
  if (ret == 0 && (nr == __NR_msync || nr == __NR_fdatasync || nr == __NR_fsync)) {
    if (g_record_syncs.load()) {
      const int at = g_synced.fetch_add(1);
      if (at < 64) g_syncs[at] = {nr, r[REG_RDI], r[REG_RSI]};
    }
  }
  if (nr == __NR_pwrite64 && ret > 0) {
    SharedFile* failing = g_fail_after_log_write.load();
    if (failing != nullptr && r[REG_RDI] == failing->wal_fd()) {
      g_fail_after_log_write = nullptr;
      failing->mark_failed();
    }
  }
  errno = saved;
}

bool trap_calls(std::span<const int> syscalls) {
  struct sigaction sa {};
  sa.sa_sigaction = on_counted_call;
  sa.sa_flags = SA_SIGINFO;
  if (::sigaction(SIGSYS, &sa, nullptr) != 0) return false;
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
  };
  uint8_t left = static_cast<uint8_t>(syscalls.size());
  for (int nr : syscalls) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), left, 0));
    --left;
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[5])));
  filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kPassMarker, 0, 1));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  struct sock_fprog prog = {static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

// Counts from here on, on the calling thread (its filter already installed).
void arm_kill(int nth) {
  t_counting = true;
  g_calls_left = nth;
}

bool kill_at_call(int nth, std::span<const int> syscalls) {
  if (!trap_calls(syscalls)) return false;
  arm_kill(nth);
  return true;
}

// The calls at which a commit can be cut short: its writes, syncs and locks.
constexpr int kCommitCalls[] = {__NR_pwrite64, __NR_write, __NR_msync,     __NR_fdatasync,
                                __NR_fsync,    __NR_flock, __NR_ftruncate, __NR_fallocate};
constexpr int kSyncCalls[] = {__NR_fdatasync, __NR_fsync};

// Runs `fn` in a child; its exit code, or 128 + the signal that ended it.
int in_child(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

struct ModeCase {
  const char* mode;
  bool durable;  // a commit that returned must survive the kill
};
constexpr ModeCase kModes[] = {{"none", false}, {"commit", true}, {"async", false}, {"wal", true}};

TEST(EngineCrash, KilledWriterLeavesAConsistentFile) {
  constexpr uint64_t kRoomyMb = 32;
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    const std::string path = dir.file("db.orvane");
    const uint64_t seed = 0xC0FFEE + static_cast<uint64_t>(c.mode[0]);
    std::mt19937_64 rng(seed);
    uint64_t reported = 0;
    for (int round = 0; round < 4; ++round) {
      Pipe pipe;
      // Roomy: the commits made while the snapshot below is held cannot
      // reuse the pages it reads.
      pid_t pid = spawn_writer(path, c.mode, seed, 0, pipe.fds, 0, kRoomyMb);
      ASSERT_GT(pid, 0);
      pipe.close_write();
      // The first kill lands within the first milliseconds, while the file
      // may still be being created; the others after a few reported commits,
      // a random time into the next one.
      const uint64_t wait_for = round == 0 ? 0 : 2 + rng() % 25;
      Msg m{};
      // From the first report on, this process holds a snapshot: neither
      // the writer nor its death may touch the pages it reads.
      std::shared_ptr<Engine> reader_engine;
      std::optional<ReadSnapshot> snap;
      for (uint64_t got = 0; got < wait_for && read_msg(pipe.fds[0], m); ++got) {
        reported = std::max(reported, m.seq);
        if (got == 0) {
          auto opened = open_db(path, c.mode, kRoomyMb);
          ASSERT_TRUE(opened.ok()) << opened.error().display();
          reader_engine = *opened;
          auto s = reader_engine->begin_read();
          ASSERT_TRUE(s.ok()) << s.error().display();
          snap.emplace(std::move(*s));
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
      EXPECT_TRUE(kill_and_reap(pid)) << "the writer failed before the kill";
      while (read_msg(pipe.fds[0], m)) reported = std::max(reported, m.seq);
      if (snap) {
        uint64_t pinned = 0;
        EXPECT_TRUE(snapshot_holds_model(*snap, seed, pinned));
        snap.reset();
        reader_engine.reset();
      }
      const uint64_t low = c.durable ? reported : 0;
      check_reopened(path, c.mode, seed, low, reported + 1, reported, round % 2 == 1, kRoomyMb);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Reader processes pin snapshots at random moments and hold them across
// commits, while a writer on a small file frees and reuses pages and is
// killed at random points; some readers are killed holding their pin. A
// pinned snapshot must read the same rows before and after the commits it
// spans, and every reopen must find a clean file. ORVANE_REUSE_STRESS_SEED
// picks other rounds for longer runs.
enum : uint32_t { kReaderBad = 3 };

[[noreturn]] void pinning_reader_main(const std::string& path, const std::string& mode, uint64_t seed,
                                      uint64_t rng_seed, uint32_t id, int fd) {
  auto engine = open_db(path, mode);
  if (!engine.ok()) ::_exit(2);
  std::mt19937_64 rng(rng_seed);
  for (;;) {
    auto snap = (*engine)->begin_read();
    if (!snap.ok()) {
      send(fd, {id, kReaderBad, 0});
      ::_exit(3);
    }
    uint64_t first = 0;
    uint64_t again = 0;
    const bool held_before = snapshot_holds_model(*snap, seed, first);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    const bool held_after = snapshot_holds_model(*snap, seed, again);
    if (!held_before || !held_after || first != again) {
      send(fd, {id, kReaderBad, first});
      ::_exit(4);
    }
    if (!snap->release().ok()) ::_exit(5);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
  }
}

TEST(EngineCrash, ForkedReadersPinningWhileKilledWritersReusePages) {
  uint64_t base = 0x5EED0001;
  if (const char* s = std::getenv("ORVANE_REUSE_STRESS_SEED")) base = std::strtoull(s, nullptr, 0);
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.mode);
    const uint64_t seed = base + static_cast<uint64_t>(c.mode[0]);
    SCOPED_TRACE(seed);
    TempDir dir;
    const std::string path = dir.file("db.orvane");
    std::mt19937_64 rng(seed);
    Pipe bad;
    constexpr int kReaders = 3;
    pid_t readers[kReaders] = {};
    auto spawn_reader = [&](int i) {
      const uint64_t rs = rng();
      pid_t pid = ::fork();
      if (pid == 0) pinning_reader_main(path, c.mode, seed, rs, static_cast<uint32_t>(i), bad.wr());
      readers[i] = pid;
    };
    uint64_t reported = 0;
    for (int round = 0; round < 6; ++round) {
      Pipe pipe;
      pid_t writer = spawn_writer(path, c.mode, seed, 0, pipe.fds, 0);
      ASSERT_GT(writer, 0);
      pipe.close_write();
      Msg m{};
      const uint64_t wait_for = 20 + rng() % 60;
      for (uint64_t got = 0; got < wait_for && read_msg(pipe.fds[0], m); ++got) {
        reported = std::max(reported, m.seq);
        // Readers start once the file exists, and one of them now and then
        // dies holding its pin.
        if (got == 0) {
          for (int i = 0; i < kReaders; ++i) {
            if (readers[i] == 0) spawn_reader(i);
          }
        } else if (rng() % 16 == 0) {
          const int i = static_cast<int>(rng() % kReaders);
          kill_and_reap(readers[i]);
          spawn_reader(i);
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      EXPECT_TRUE(kill_and_reap(writer)) << "the writer failed before the kill";
      while (read_msg(pipe.fds[0], m)) reported = std::max(reported, m.seq);
      const uint64_t low = c.durable ? reported : 0;
      check_reopened(path, c.mode, seed, low, reported + 1, reported, false);
      if (::testing::Test::HasFatalFailure()) break;
    }
    for (pid_t& pid : readers) {
      // A reader that ended on its own found a snapshot that changed.
      if (pid != 0) {
        EXPECT_TRUE(kill_and_reap(pid)) << "a reader failed";
      }
      pid = 0;
    }
    bad.close_write();
    Msg m{};
    while (read_msg(bad.rd(), m)) ADD_FAILURE() << "reader " << m.writer << " saw its snapshot of txn " << m.seq << " change";
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Two writer processes alternate on one file; one of them is killed while it
// holds the writer lock in the middle of a transaction. The other recovers
// the lock and goes on; in the durable modes nothing reported is lost.
TEST(EngineCrash, WriterKilledHoldingTheLockWhileAnotherWaits) {
  for (const ModeCase& c : kModes) {
    const char* mode = c.mode;
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string path = dir.file("db.orvane");
    const uint64_t seed = 77;
    Pipe pipe;
    pid_t victim = spawn_writer(path, mode, seed, 1, pipe.fds, 5);
    pid_t other = spawn_writer(path, mode, seed, 2, pipe.fds, 0);
    ASSERT_GT(victim, 0);
    ASSERT_GT(other, 0);
    pipe.close_write();
    uint64_t reported = 0;
    Msg m{};
    bool killed = false;
    uint64_t other_after_kill = 0;
    std::map<uint32_t, uint64_t> commits_by;
    while (read_msg(pipe.fds[0], m)) {
      if (m.kind == kCommitted) {
        reported = std::max(reported, m.seq);
        ++commits_by[m.writer];
        if (killed && m.writer == 2 && ++other_after_kill == 5) break;
      } else if (m.kind == kHolding && !killed && commits_by[1] > 0 && commits_by[2] > 0) {
        EXPECT_TRUE(kill_and_reap(victim)) << "the writer failed before the kill";
        killed = true;
      }
    }
    ASSERT_TRUE(killed);
    EXPECT_EQ(other_after_kill, 5u) << "the surviving writer stopped";
    EXPECT_TRUE(kill_and_reap(other)) << "the writer failed before the kill";
    while (read_msg(pipe.fds[0], m)) {
      if (m.kind == kCommitted) reported = std::max(reported, m.seq);
    }
    check_reopened(path, mode, seed, c.durable ? reported : 0, reported + 1, reported);
  }
}

// Whether transaction n (on top of transaction n - 1) stores an extent.
bool writes_extent(uint64_t seed, uint64_t n) {
  Model m = model_after(seed, n - 1);
  for (const Op& op : next_ops(seed, n, m)) {
    if (op.table == kNotes && op.kind != OpKind::Delete && op.row[1].as_text().size() > kExtentThreshold) return true;
  }
  return false;
}

// A writer that appends its log record (synced) and dies before publishing
// it, holding the writer lock. The record is long, so the next one is
// shorter. Without `tail_named` it dies after the log's end moved past the
// record but before the tail words named it. Answers the child's exit code
// (0 when the record was appended).
int leave_orphan_record(const std::string& path, const char* mode, bool tail_named = true) {
  return in_child([&] {
    auto engine = open_db(path, mode);
    if (!engine.ok()) return 2;
    auto txn = (*engine)->begin_write();
    if (!txn.ok()) return 3;
    SharedFile& file = (*txn)->file();
    std::vector<uint64_t> pages;
    for (uint64_t p = file.first_data_page(); p < file.first_data_page() + 64; ++p) pages.push_back(p);
    MetaPage meta = (*txn)->meta();
    meta.epoch += 1;
    const bool async = std::string(mode) == "async";
    const uint64_t tail_start = file.word64(layout::kWalTailStart).load();
    const uint64_t tail_epoch = file.word64(layout::kWalTailEpoch).load();
    if (!(async ? WalFile::append_async(file, pages, meta) : WalFile::append_sync(file, pages, meta)).ok()) return 4;
    if (async && !WalFile::flush_async(file).ok()) return 4;
    if (!tail_named) {
      file.word64(layout::kWalTailStart).store(tail_start);
      file.word64(layout::kWalTailEpoch).store(tail_epoch);
    }
    return 0;
  });
}

// A writer that dies after appending its log record but before publishing it
// leaves an orphan record at the log's tail, which the next commit writes
// over. A writer killed in that rewrite (here at its sync, after the record
// is in the file) must leave a log that a reboot can still replay: the
// orphan's bytes were never part of the durable log.
TEST(EngineCrash, KilledWhileOverwritingAnOrphanLogRecord) {
  TempDir dir;
  const std::string path = dir.file("db.orvane");
  const uint64_t seed = 5;
  const uint64_t committed = 3;
  {
    auto engine = open_db(path, "wal");
    ASSERT_TRUE(engine.ok()) << engine.error().display();
    Writer w(seed);
    for (uint64_t i = 0; i < committed; ++i) ASSERT_TRUE(w.step(**engine).ok());
  }
  // The overwrite must be the commit's first sync, so its transaction
  // writes no extent (whose runs are synced before the log record).
  ASSERT_FALSE(writes_extent(seed, committed + 1));

  ASSERT_EQ(leave_orphan_record(path, "wal"), 0);

  const int victim = in_child([&] {
    auto engine = open_db(path, "wal");
    if (!engine.ok()) return 2;
    Writer w(seed);
    bool armed = false;
    auto n = w.step(**engine, [&](uint64_t) { armed = kill_at_call(1, kSyncCalls); });
    return !armed ? 5 : n.ok() ? 6 : 7;
  });
  if (victim == 5) GTEST_SKIP() << "seccomp filters are not available";
  ASSERT_EQ(victim, 128 + SIGKILL);

  uint64_t after = 0;
  check_reopened(path, "wal", seed, committed, committed + 1, after, /*reboot=*/true);
}

// The syncs of a single-row commit, in order, by durability mode. Commit
// mode makes the changed pages durable with one msync over their span in
// the page space (never the coordination pages before it, which an
// fdatasync would write as well), then writes the meta slot and makes its
// page alone durable: two device flushes. Wal syncs its log record once;
// async and none sync nothing. The power-loss sweeps prove each order keeps
// every returned commit and a file that opens.
TEST(EngineCrash, SyncsOfASingleRowCommit) {
  struct Case {
    const char* mode;
    const char* syncs;
  };
  const Case cases[] = {{"none", ""}, {"commit", "msync(pages) msync(slot) "}, {"async", ""},
                        {"wal", "fdatasync(wal) "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    const std::string path = dir.file("db.orvane");
    const std::string out = dir.file("syncs");
    const int code = in_child([&] {
      auto engine = open_db(path, c.mode);
      if (!engine.ok()) return 2;
      Writer w(3);
      // The first record after the log's start also syncs the lock area.
      if (!w.step(**engine).ok()) return 3;
      if (!trap_calls(kCommitCalls)) return 5;
      auto txn = (*engine)->begin_write();
      if (!txn.ok()) return 3;
      EngineRowTxn rt(**txn);
      if (!insert_row(rt, kItems, item_row(kMaxItem + 1, 1)).ok()) return 3;
      const int db_fd = (*txn)->file().db_fd();
      const int wal_fd = (*txn)->file().wal_fd();
      const auto base = reinterpret_cast<uintptr_t>((*txn)->file().base());
      const uintptr_t data = base + (*txn)->file().first_data_page() * 4096;
      const uintptr_t end = base + (*txn)->file().page_count() * 4096;
      g_record_syncs = true;
      const bool committed = (*txn)->commit().ok();
      g_record_syncs = false;
      if (!committed) return 4;
      std::string text;
      for (int i = 0; i < std::min(g_synced.load(), 64); ++i) {
        const auto [nr, arg, len] = g_syncs[i];
        if (nr == __NR_msync) {
          const auto at = static_cast<uintptr_t>(arg);
          const bool slot = (at == base || at == base + 4096) && len == 4096;
          const bool pages = at >= data && len > 0 && static_cast<uintptr_t>(len) <= end - at;
          text += slot ? "msync(slot) " : pages ? "msync(pages) " : "msync(mapping) ";
          continue;
        }
        text += nr == __NR_fsync ? "fsync" : "fdatasync";
        text += arg == db_fd ? "(db) " : arg == wal_fd ? "(wal) " : "(other) ";
      }
      orvane::testing::write_bytes(out, std::vector<uint8_t>(text.begin(), text.end()));
      return 6;
    });
    if (code == 5) GTEST_SKIP() << "seccomp filters are not available";
    ASSERT_EQ(code, 6);
    const std::vector<uint8_t> got = orvane::testing::read_bytes(out);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.syncs);
  }
}

// A commit in commit mode whose msync fails, of its pages or of its meta
// slot, reports an I/O error and is never published: not by the handle,
// which refuses writes from then on, not by the next process (which takes
// the newest valid slot when it recovers the lock), not after a reboot.
TEST(EngineCrash, CommitWhoseSyncFailsIsNeverPublished) {
  struct Case {
    const char* name;
    int failing_msync;
  };
  const Case cases[] = {{"pages", 1}, {"meta slot", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("db.orvane");
    uint64_t before = 0;
    {
      auto engine = open_db(path, "commit");
      ASSERT_TRUE(engine.ok()) << engine.error().display();
      Writer w(3);
      ASSERT_TRUE(w.step(**engine).ok());
      before = (*engine)->file().read_meta()->epoch;
    }
    const int code = in_child([&] {
      auto engine = open_db(path, "commit");
      if (!engine.ok()) return 2;
      if (!trap_calls(kCommitCalls)) return 5;
      auto txn = (*engine)->begin_write();
      if (!txn.ok()) return 3;
      EngineRowTxn rt(**txn);
      if (!insert_row(rt, kItems, item_row(kMaxItem + 1, 1)).ok()) return 3;
      g_fail_msync_at = c.failing_msync;
      const Status st = (*txn)->commit();
      if (st.ok()) return 4;
      if (g_fail_msync_at.load() != 0) return 6;  // failed elsewhere
      if (st.error().kind() != ErrorKind::Io || !(*engine)->file().failed()) return 7;
      return 0;
    });
    if (code == 5) GTEST_SKIP() << "seccomp filters are not available";
    ASSERT_EQ(code, 0);
    for (const bool reboot : {false, true}) {
      SCOPED_TRACE(reboot ? "after a reboot" : "same boot");
      auto engine = open_db(path, "commit");
      ASSERT_TRUE(engine.ok()) << engine.error().display();
      auto newest = MetaPage::newest_any((*engine)->file());
      ASSERT_TRUE(newest.ok()) << newest.error().display();
      EXPECT_EQ(newest->epoch, before);
      auto txn = (*engine)->begin_write();
      ASSERT_TRUE(txn.ok()) << txn.error().display();
      EXPECT_EQ((*txn)->begin_meta().epoch, before);
      (*txn)->abort();
      if (!reboot) orvane::testing::pretend_reboot((*engine)->file());
    }
  }
}

// Copies every file of directory `from` (database, log, lock file) into `to`.
void copy_files(const std::string& from, const std::string& to) {
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    std::filesystem::copy_file(entry.path(), std::filesystem::path(to) / entry.path().filename());
  }
}

// Runs the commit of transaction `victim_txn` on copies of the file in
// `base`, killing it at its first counted call, then its second, and so on
// until it gets through; each kill is reopened as is, and again after a
// reboot whose first attach (the log replay in the log modes) is itself
// killed at one of its first calls.
void sweep_commit_kills(const TempDir& base, const ModeCase& c, uint64_t seed, uint64_t victim_txn,
                        bool from_begin = false) {
  int victim = 0;
  for (int run = 0; run < 400 && victim != 6; ++run) {
    const int call = 1 + run / 2;
    const bool reboot = run % 2 == 1;
    SCOPED_TRACE(std::string(c.mode) + ", txn " + std::to_string(victim_txn) + " killed at call " +
                 std::to_string(call) + (reboot ? ", rebooted" : ""));
    TempDir dir;
    copy_files(base.file(""), dir.file(""));
    const std::string path = dir.file("db.orvane");
    victim = in_child([&] {
      auto engine = open_db(path, c.mode);
      if (!engine.ok()) return 2;
      Writer w(seed);
      bool armed = false;
      auto arm = [&] { armed = kill_at_call(call, kCommitCalls); };
      auto n = from_begin ? w.step(**engine, {}, arm) : w.step(**engine, [&](uint64_t) { arm(); });
      return !armed ? 5 : n.ok() ? 6 : 7;
    });
    if (victim == 5) GTEST_SKIP() << "seccomp filters are not available";
    ASSERT_TRUE(victim == 128 + SIGKILL || victim == 6) << victim;
    if (reboot) {
      {
        auto engine = open_db(path, c.mode);
        ASSERT_TRUE(engine.ok()) << engine.error().display();
        orvane::testing::pretend_reboot((*engine)->file());
      }
      const int attacher = in_child([&] {
        if (!kill_at_call(1 + (call - 1) % 4, kCommitCalls)) return 5;
        return open_db(path, c.mode).ok() ? 6 : 7;
      });
      EXPECT_TRUE(attacher == 128 + SIGKILL || attacher == 6) << attacher;
    }
    const bool stands = victim == 6 && c.durable;
    uint64_t after = 0;
    check_reopened(path, c.mode, seed, stands ? victim_txn : victim_txn - 1, victim_txn, after, reboot);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(victim, 6) << c.mode << ": the commit never got through";
}

// A writer killed at each write, sync and lock call of a commit that stores
// an extent. Two such commits: an early one, and a later one on a file whose
// freed pages (extents among them) are being reused.
TEST(EngineCrash, KilledAtEachStepOfACommit) {
  const uint64_t seed = 11;
  std::vector<uint64_t> victims;
  for (uint64_t from : {4, 40}) {
    uint64_t n = from;
    while (!writes_extent(seed, n)) ++n;
    victims.push_back(n);
  }
  for (const ModeCase& c : kModes) {
    for (uint64_t victim_txn : victims) {
      TempDir base;
      {
        auto engine = open_db(base.file("db.orvane"), c.mode);
        ASSERT_TRUE(engine.ok()) << engine.error().display();
        Writer w(seed);
        for (uint64_t i = 1; i < victim_txn; ++i) ASSERT_TRUE(w.step(**engine).ok());
      }
      sweep_commit_kills(base, c, seed, victim_txn);
      if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    }
  }
}

// A writer killed at each write, sync and lock call of the transaction that
// finds its file full and grows it (the calls that reserve the space and
// make the new length durable among them), from its begin on: what it
// leaves opens with every commit that returned, maps the longer file when
// the kill came after the growth, and takes the next commit.
TEST(EngineCrash, KilledAtEachStepOfATransactionThatGrowsTheFile) {
  const uint64_t seed = 23;
  for (const ModeCase& c : kModes) {
    TempDir base, before;
    const std::string path = base.file("db.orvane");
    uint64_t victim_txn = 0;
    // A snapshot held from the start keeps every freed page from reuse, here
    // and in the copies (its reader slot is this live process's), so the
    // file fills and the victim must grow it.
    std::optional<ReadSnapshot> snap;
    {
      auto engine = open_db(path, c.mode, 1);
      ASSERT_TRUE(engine.ok()) << engine.error().display();
      Writer w(seed);
      ASSERT_TRUE(w.step(**engine).ok());
      auto s = (*engine)->begin_read();
      ASSERT_TRUE(s.ok()) << s.error().display();
      snap.emplace(std::move(*s));
      for (uint64_t n = 2; n < 400 && victim_txn == 0; ++n) {
        // The files as they are before transaction n.
        std::filesystem::remove_all(before.file(""));
        std::filesystem::create_directories(before.file(""));
        copy_files(base.file(""), before.file(""));
        ASSERT_TRUE(w.step(**engine).ok());
        if (std::filesystem::file_size(path) > (uint64_t{1} << 20)) victim_txn = n;
      }
    }
    ASSERT_NE(victim_txn, 0u) << c.mode << ": the file never grew";
    sweep_commit_kills(before, c, seed, victim_txn, true);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
  }
}

// The same for the commit that writes over an orphan log record, in both
// log modes (in async mode the flusher had synced the orphan).
TEST(EngineCrash, KilledAtEachStepOfAnOrphanOverwrite) {
  const uint64_t seed = 5;
  const uint64_t committed = 3;
  for (const ModeCase& c : kModes) {
    if (std::string(c.mode) != "wal" && std::string(c.mode) != "async") continue;
    TempDir base;
    {
      auto engine = open_db(base.file("db.orvane"), c.mode);
      ASSERT_TRUE(engine.ok()) << engine.error().display();
      Writer w(seed);
      for (uint64_t i = 0; i < committed; ++i) ASSERT_TRUE(w.step(**engine).ok());
    }
    ASSERT_EQ(leave_orphan_record(base.file("db.orvane"), c.mode), 0) << c.mode;
    sweep_commit_kills(base, c, seed, committed + 1);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
  }
}

// ---------------------------------------------------------------- power loss

// How a cut treats the pages written since their file's last sync: every one
// back to its synced image (or zeros where the file had none), the
// coordination pages (header, meta slots, lock area) written back and the
// rest lost, or a mix decided per page.
enum class Cut : uint8_t { AllOld, CoordinationNew, Mixed };

const char* cut_name(Cut c) {
  return c == Cut::AllOld ? "all old" : c == Cut::CoordinationNew ? "coordination pages new" : "mixed";
}

constexpr const char* kTrackedNames[] = {"db.orvane", "db.orvane-wal"};

// Starts the model in a fresh child for the files of `dir`: what exists now
// counts as synced. Installs the trap on the calling thread, not counting.
bool track_power(std::string dir) {
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  for (int i = 0; i < 2; ++i) {
    const std::string path = dir + "/" + kTrackedNames[i];
    if (path.size() >= sizeof g_power.files[i]) return false;
    std::memcpy(g_power.files[i], path.c_str(), path.size() + 1);
  }
  g_power.on = true;
  g_pace.grant = 0;
  g_pace.waits = 0;
  g_pace.in_flight = false;
  g_pace.stopped = false;
  g_pace.log_lock = nullptr;
  g_kill_due = false;
  set_wal_flush_pacer(pace_flusher);
  return install_store_guard() && trap_calls(kCommitCalls);
}

// Before the child runs: the files as they are are the synced images.
void mark_all_synced(const std::string& dir) {
  for (const char* name : kTrackedNames) {
    const std::string path = dir + "/" + name;
    std::error_code ec;
    std::filesystem::remove(path + ".durable", ec);
    if (std::filesystem::exists(path)) std::filesystem::copy_file(path, path + ".durable");
  }
}

// Stores a boot identity that is not this boot's, so that the next open
// runs the first attach after a reboot.
void take_for_rebooted(const std::string& path) {
  std::vector<uint8_t> bytes = orvane::testing::read_bytes(path);
  // A file without the magic is left as it is (zeros stay zeros).
  if (bytes.size() < layout::kBootSecs + 8 || load_le64(bytes.data()) != layout::kMagic) return;
  const auto boot = os::boot_identity();
  ASSERT_TRUE(boot.has_value());
  const uint64_t other = ~boot->first;
  std::memcpy(bytes.data() + layout::kBootSecs, &other, 8);
  orvane::testing::write_bytes(path, bytes);
}

// Turns the files of `dir` into what a power cut would leave, then makes
// the next open take them for the first attach after a reboot.
void cut_power(const std::string& dir, Cut cut, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (const char* name : kTrackedNames) {
    const std::string path = dir + "/" + name;
    const std::string snap = path + ".durable";
    if (!std::filesystem::exists(path)) continue;
    std::vector<uint8_t> now = orvane::testing::read_bytes(path);
    const std::vector<uint8_t> synced = orvane::testing::read_bytes(snap);
    std::error_code ec;
    std::filesystem::remove(snap, ec);
    const bool db = std::string(name) == "db.orvane";
    for (uint64_t at = 0; at < now.size(); at += 4096) {
      const uint64_t n = std::min<uint64_t>(4096, now.size() - at);
      uint8_t old[4096] = {};
      if (at < synced.size()) std::memcpy(old, synced.data() + at, std::min<uint64_t>(n, synced.size() - at));
      if (std::memcmp(old, now.data() + at, n) == 0) continue;
      bool keep_new = false;
      if (cut == Cut::CoordinationNew) keep_new = db && at < 3 * 4096;
      if (cut == Cut::Mixed) keep_new = rng() % 2 == 0;
      if (!keep_new) std::memcpy(now.data() + at, old, n);
    }
    orvane::testing::write_bytes(path, now);
  }
  take_for_rebooted(dir + "/db.orvane");
}

// Empties the record of head-page images before a child runs; mapped once,
// shared with every child forked after.
void reset_head_history() {
  if (g_history == nullptr) {
    void* m = ::mmap(nullptr, sizeof(CoordHistory), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    g_history = static_cast<CoordHistory*>(m);
  }
  g_history->count = 0;
  g_history->overflowed = false;
}

std::vector<uint8_t> page_of(const std::vector<uint8_t>& file, uint64_t page) {
  std::vector<uint8_t> out(4096, 0);
  if (file.size() > page * 4096) {
    std::memcpy(out.data(), file.data() + page * 4096, std::min<uint64_t>(4096, file.size() - page * 4096));
  }
  return out;
}

// What of a head page the next open reads: a meta slot page's header copy
// and slot, or only that the slot is invalid (a page written back between
// the stores of a slot write); of the lock area, the creation marker and the
// log positions replay starts from and checks against (the first attach
// after a reboot rebuilds the rest).
std::string head_key(uint64_t page, const std::vector<uint8_t>& image) {
  const auto* b = reinterpret_cast<const char*>(image.data());
  if (page != layout::kLockArea / 4096) {
    return MetaPage::parse_slot(image.data(), static_cast<int>(page)) ? std::string(b, 120) : std::string();
  }
  const uint64_t in_page = layout::kLockArea;
  return std::string(b + layout::kInitState - in_page, 4) + std::string(b + layout::kWalDurableEnd - in_page, 16);
}

// Each image head page `page` of the database may hold after a power cut,
// each once: the one its last sync made durable, each it took since (from
// the first `history` entries of the store record), and the one it has now.
std::vector<std::vector<uint8_t>> head_images(uint64_t page, uint32_t history, const std::vector<uint8_t>& synced,
                                              const std::vector<uint8_t>& now) {
  std::vector<std::vector<uint8_t>> since;
  const uint32_t n = std::min(history, kHistoryMax);
  for (uint32_t i = 0; i < n; ++i) {
    const CoordImage& e = g_history->entries[i];
    if (e.page != page) continue;
    if (e.synced != 0) {
      since.clear();
    } else {
      since.emplace_back(e.image, e.image + 4096);
    }
  }
  std::vector<std::vector<uint8_t>> all{page_of(synced, page)};
  all.insert(all.end(), since.begin(), since.end());
  all.push_back(page_of(now, page));
  std::vector<std::vector<uint8_t>> out;
  std::set<std::string> seen;
  for (auto& image : all) {
    if (seen.insert(head_key(page, image)).second) out.push_back(std::move(image));
  }
  return out;
}

// One power cut of the independent kind: each head page holds one of its
// possible images, chosen on its own (a disk may write pages back in any
// order), the log's pages written since its last sync are all kept or all
// lost, and every other page of the database is lost.
struct HeadCut {
  size_t image[kHeadPages];
  bool log_new;
};

std::string head_cut_name(const HeadCut& cut, const std::vector<std::vector<uint8_t>> (&images)[kHeadPages]) {
  std::string out;
  for (uint64_t page = 0; page < kHeadPages; ++page) {
    out += std::string(page == 2 ? "lock area" : "slot page " + std::to_string(page)) + " image " +
           std::to_string(cut.image[page] + 1) + "/" + std::to_string(images[page].size()) + ", ";
  }
  return out + (cut.log_new ? "log tail kept" : "log tail lost");
}

// Each page of `current` written since `durable` was synced, back to its
// synced image (zeros where the file had none).
std::vector<uint8_t> synced_pages(const std::vector<uint8_t>& current, const std::vector<uint8_t>& durable) {
  std::vector<uint8_t> out(current.size(), 0);
  std::memcpy(out.data(), durable.data(), std::min(current.size(), durable.size()));
  return out;
}

// What a power-cut child does, given the function that starts the count.
// It answers 6 when it got through; `committed` is created once the work's
// commit has returned.
using PowerWork = std::function<int(const std::string& path, const std::function<void()>& arm)>;

struct PowerSweep {
  const ModeCase& mode;
  uint64_t seed;
  uint64_t before;   // the transaction number the synced files hold
  uint64_t commits;  // how many transactions the work commits
  bool reboot_first = false;
  // After the kill another process commits two transactions before the
  // power is lost.
  bool follow_up = false;
  PowerWork work;
  // Replaces the model check: called with the database after the cut and
  // whether the work's commit had returned.
  std::function<void(const std::string& path, bool returned)> check = {};
};

// Records in "<dir>/reached" the number of the last transaction whose commit
// returned, with calls that the kill does not count.
void note_reached(const std::string& path, uint64_t n) {
  const std::string marker = path.substr(0, path.rfind('/')) + "/reached";
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  pass_call(SYS_write, fd, reinterpret_cast<long>(&n), 8);
  ::close(fd);
}

uint64_t reached(const std::string& dir, uint64_t fallback) {
  const std::vector<uint8_t> bytes = orvane::testing::read_bytes(dir + "/reached");
  return bytes.size() == 8 ? load_le64(bytes.data()) : fallback;
}

// Files and bounds already checked under cuts of the independent kind.
using HeadCutsSeen = std::set<std::string>;

size_t bytes_hash(const std::vector<uint8_t>& bytes, size_t from = 0) {
  from = std::min(from, bytes.size());
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(bytes.data()) + from, bytes.size() - from));
}

// Checks every cut of the independent kind of the files of `dir` as they
// are now, with their ".durable" images and the first `history` entries of
// the record of head-page images; `check` judges each.
void check_head_cuts(const std::string& dir, uint32_t history, const std::string& at,
                     std::tuple<uint64_t, uint64_t, uint64_t> bounds,
                     const std::function<void(const TempDir&)>& check, HeadCutsSeen& seen) {
  ASSERT_FALSE(g_history->overflowed.load()) << at << ": the record of head-page images overflowed";
  std::vector<uint8_t> now[2], synced[2];
  for (int i = 0; i < 2; ++i) {
    now[i] = orvane::testing::read_bytes(dir + "/" + kTrackedNames[i]);
    synced[i] = orvane::testing::read_bytes(dir + "/" + kTrackedNames[i] + ".durable");
  }
  std::vector<std::vector<uint8_t>> images[kHeadPages];
  for (uint64_t page = 0; page < kHeadPages; ++page) images[page] = head_images(page, history, synced[0], now[0]);
  std::vector<uint8_t> db = synced_pages(now[0], synced[0]);
  const std::vector<uint8_t> log[2] = {synced_pages(now[1], synced[1]), now[1]};
  const auto [low, high, returned] = bounds;
  const std::string fixed = std::to_string(bytes_hash(db, kHeadPages * 4096)) + "/" + std::to_string(low) + "/" +
                            std::to_string(high) + "/" + std::to_string(returned);
  const size_t log_hash[2] = {bytes_hash(log[0]), bytes_hash(log[1])};
  HeadCut cut{};
  for (;;) {
    std::string key = fixed + "/" + std::to_string(log_hash[cut.log_new ? 1 : 0]);
    for (uint64_t page = 0; page < kHeadPages; ++page) key += "/" + head_key(page, images[page][cut.image[page]]);
    if (seen.insert(key).second) {
      SCOPED_TRACE(at + ", power cut: " + head_cut_name(cut, images));
      for (uint64_t page = 0; page < kHeadPages && db.size() >= (page + 1) * 4096; ++page) {
        std::memcpy(db.data() + page * 4096, images[page][cut.image[page]].data(), 4096);
      }
      // Syncs cost nothing in memory, and these cuts are many.
      TempDir cut_dir("/dev/shm");
      orvane::testing::write_bytes(cut_dir.file(kTrackedNames[0]), db);
      if (!now[1].empty()) orvane::testing::write_bytes(cut_dir.file(kTrackedNames[1]), log[cut.log_new ? 1 : 0]);
      take_for_rebooted(cut_dir.file(kTrackedNames[0]));
      check(cut_dir);
      if (::testing::Test::HasFatalFailure()) return;
    }
    // The next combination, as a counter over the choices.
    uint64_t page = 0;
    for (; page < kHeadPages; ++page) {
      if (++cut.image[page] < images[page].size()) break;
      cut.image[page] = 0;
    }
    if (page < kHeadPages) continue;
    if (cut.log_new) return;
    cut.log_new = true;
  }
}

// Kills the work at its first counted call, then its second and so on until
// it gets through; after each kill (and after the run that got through) the
// power is cut in each way of the mode, and the files must reopen to the
// rows of a transaction between the last one that returned (in the modes
// that sync commits; the last synced one in the others) and the last begun.
// In the modes that sync, every cut of the independent kind is also taken
// right after the kill, and again after the follow-up commits.
void sweep_power_cuts(const TempDir& base, const PowerSweep& sweep) {
  const std::string mode = sweep.mode.mode;
  // Without a sync nothing orders the writes: a mode that never syncs
  // promises only the state it had before the power was lost.
  const std::vector<Cut> cuts =
      mode == "none" ? std::vector<Cut>{Cut::AllOld} : std::vector<Cut>{Cut::AllOld, Cut::CoordinationNew, Cut::Mixed};
  HeadCutsSeen head_cuts_seen;
  int victim = 0;
  for (int call = 1; call < 400 && victim != 6; ++call) {
    TempDir dir;
    copy_files(base.file(""), dir.file(""));
    const std::string path = dir.file("db.orvane");
    if (sweep.reboot_first) take_for_rebooted(path);
    mark_all_synced(dir.file(""));
    reset_head_history();
    if (::testing::Test::HasFatalFailure()) return;
    victim = in_child([&] {
      if (!track_power(dir.file(""))) return 5;
      return sweep.work(path, [&] { arm_kill(call); });
    });
    if (victim == 5) GTEST_SKIP() << "seccomp filters are not available";
    ASSERT_TRUE(victim == 128 + SIGKILL || victim == 6) << mode << " call " << call << ": " << victim;
    std::string at = mode + ", killed at call " + std::to_string(call) + (victim == 6 ? " (got through)" : "");
    uint64_t high = sweep.before + sweep.commits;
    // A returned commit survives the cut in the modes that sync it.
    auto bounds = [&] {
      const uint64_t returned = reached(dir.file(""), sweep.before);
      return std::make_tuple(sweep.mode.durable ? returned : sweep.before, high, returned);
    };
    const auto check_with = [&](std::tuple<uint64_t, uint64_t, uint64_t> b) {
      return [&sweep, &mode, b](const TempDir& cut_dir) {
        const auto [low, top, returned] = b;
        if (sweep.check) {
          sweep.check(cut_dir.file("db.orvane"), returned > sweep.before);
          return;
        }
        uint64_t after = 0;
        check_reopened(cut_dir.file("db.orvane"), mode, sweep.seed, low, top, after);
      };
    };
    if (mode != "none") {
      const auto b = bounds();
      check_head_cuts(dir.file(""), g_history->count.load(), at, b, check_with(b), head_cuts_seen);
      if (::testing::Test::HasFatalFailure()) return;
    }
    if (sweep.follow_up) {
      const int next = in_child([&] {
        if (!track_power(dir.file(""))) return 5;
        auto engine = open_db(path, mode);
        if (!engine.ok()) return 2;
        Writer w(sweep.seed);
        for (int i = 0; i < 2; ++i) {
          auto n = w.step(**engine);
          if (!n.ok()) return 3;
          note_reached(path, *n);
        }
        return 6;
      });
      ASSERT_EQ(next, 6) << mode << " call " << call << ": the next process failed";
      high += 2;
      at += ", two commits after";
      if (mode != "none") {
        const auto b = bounds();
      check_head_cuts(dir.file(""), g_history->count.load(), at, b, check_with(b), head_cuts_seen);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    const auto check = check_with(bounds());
    for (Cut cut : cuts) {
      // The mixed cut draws its pages afresh on every other call only.
      if (cut == Cut::Mixed && call % 2 == 0) continue;
      SCOPED_TRACE(at + ", power cut: " + cut_name(cut));
      TempDir cut_dir;
      copy_files(dir.file(""), cut_dir.file(""));
      cut_power(cut_dir.file(""), cut, sweep.seed * 1000 + static_cast<uint64_t>(call));
      check(cut_dir);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  EXPECT_EQ(victim, 6) << mode << ": the work never got through";
}

// One transaction; with `checkpoint`, in the log modes a full checkpoint
// after it, which also starts the log again from its beginning, and then one
// more transaction.
PowerWork commit_work(const char* mode, uint64_t seed, bool checkpoint) {
  return [mode, seed, checkpoint](const std::string& path, const std::function<void()>& arm) {
    auto engine = open_db(path, mode);
    if (!engine.ok()) return 2;
    Writer w(seed);
    auto n = w.step(**engine, [&](uint64_t) { arm(); });
    if (!n.ok()) return 7;
    note_reached(path, *n);
    if (!checkpoint) return 6;
    if (is_wal_mode((*engine)->file().durability())) {
      auto txn = (*engine)->begin_write();
      if (!txn.ok()) return 8;
      if (!WalFile::checkpoint((*txn)->file(), 0).ok()) return 9;
    }
    n = w.step(**engine);
    if (!n.ok()) return 7;
    note_reached(path, *n);
    return 6;
  };
}

// A base of `n` transactions in `mode`. In async mode the flusher is held
// and each commit flushed as it returns: which pages a commit may reuse
// depends on what the log has synced, and the base is the same every run.
void build_base(const TempDir& base, const char* mode, uint64_t seed, uint64_t n) {
  set_wal_flush_pacer(pace_flusher);
  struct Unpace {
    ~Unpace() { set_wal_flush_pacer(nullptr); }
  } unpace;
  auto engine = open_db(base.file("db.orvane"), mode);
  ASSERT_TRUE(engine.ok()) << engine.error().display();
  Writer w(seed);
  for (uint64_t i = 0; i < n; ++i) {
    ASSERT_TRUE(w.step(**engine).ok());
    ASSERT_TRUE(WalFile::flush_async((*engine)->file()).ok());
  }
}

// A power cut at each write, sync and lock call of a commit that reuses
// freed pages and stores an extent, of the checkpoint and log restart after
// it and of the next commit; each kill is followed by another process's
// commits before the power goes.
void sweep_commit_and_checkpoint(std::initializer_list<const char*> modes) {
  const uint64_t seed = 11;
  uint64_t victim = 40;
  while (!writes_extent(seed, victim)) ++victim;
  for (const ModeCase& c : kModes) {
    if (std::find_if(modes.begin(), modes.end(), [&](const char* m) { return std::string(m) == c.mode; }) ==
        modes.end()) {
      continue;
    }
    TempDir base;
    build_base(base, c.mode, seed, victim - 1);
    if (::testing::Test::HasFatalFailure()) return;
    sweep_power_cuts(base, {c, seed, victim - 1, 2, false, true, commit_work(c.mode, seed, true)});
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
  }
}

// A writer killed after the log's end moved past its record but before the
// tail words named it: the next writer takes the record for published and
// appends after it, with the same epoch. Its commit returns; after a reboot
// the replay must drop the unpublished record rather than stop at the
// repeated epoch (the log's durable end lies past it, so stopping there
// refused the whole file), and keep the commit.
TEST(EngineCrash, OrphanRecordTheTailWordsNeverNamed) {
  const uint64_t seed = 5;
  const uint64_t committed = 3;
  for (const char* mode : {"wal", "async"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string path = dir.file("db.orvane");
    build_base(dir, mode, seed, committed);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(leave_orphan_record(path, mode, /*tail_named=*/false), 0);
    {
      auto engine = open_db(path, mode);
      ASSERT_TRUE(engine.ok()) << engine.error().display();
      Writer w(seed);
      auto n = w.step(**engine);
      ASSERT_TRUE(n.ok()) << n.error().display();
      ASSERT_EQ(*n, committed + 1);
      if (std::string(mode) == "async") { ASSERT_TRUE(WalFile::flush_async((*engine)->file()).ok()); }
    }
    uint64_t after = 0;
    check_reopened(path, mode, seed, committed + 1, committed + 1, after, /*reboot=*/true);
  }
}

TEST(EnginePowerLoss, CutAtEachStepOfACommit) { sweep_commit_and_checkpoint({"none", "commit"}); }
TEST(EnginePowerLoss, CutAtEachStepOfAnAsyncCommitAndCheckpoint) { sweep_commit_and_checkpoint({"async"}); }
TEST(EnginePowerLoss, CutAtEachStepOfAWalCommitAndCheckpoint) { sweep_commit_and_checkpoint({"wal"}); }

// The same for the commit that writes over an orphan log record, named by
// the tail words or not; after each kill another process commits twice
// (over what the killed rewrite left) before the power goes.
TEST(EnginePowerLoss, CutAtEachStepOfAnOrphanOverwrite) {
  const uint64_t seed = 5;
  const uint64_t committed = 3;
  for (const ModeCase& c : kModes) {
    if (std::string(c.mode) != "wal" && std::string(c.mode) != "async") continue;
    for (const bool named : {true, false}) {
      SCOPED_TRACE(named ? "named orphan" : "unnamed orphan");
      TempDir base;
      build_base(base, c.mode, seed, committed);
      if (::testing::Test::HasFatalFailure()) return;
      ASSERT_EQ(leave_orphan_record(base.file("db.orvane"), c.mode, named), 0) << c.mode;
      // The orphan is a whole synced record: a cut may roll it forward.
      sweep_power_cuts(base, {c, seed, committed, 1, false, true, commit_work(c.mode, seed, false)});
      if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    }
  }
}

// Extent bytes bypass the log, so a run must not hold a page the log still
// has an image of. The one way a run gets such a page: a commit writes its
// log record and its meta write is then refused; its record names pages past
// the committed high-water page, and the next commit takes them as a run.
// A power cut at each step of that next commit, and after it, must leave
// either the failed commit rolled forward whole (its own state, in which the
// run is unused), or the next commit's state with the extent intact: the
// next commit's record takes the failed one's place in the log.
TEST(EnginePowerLoss, ExtentOverThePagesOfACommitWhoseMetaWriteFailed) {
  constexpr int64_t kOrphanItems = 300;
  const ValueList big = note_row(2, 20000, 1);
  for (const ModeCase& c : kModes) {
    const std::string mode = c.mode;
    if (mode != "wal" && mode != "async") continue;
    SCOPED_TRACE(mode);
    TempDir base;
    const std::string path = base.file("db.orvane");
    uint64_t high_water = 0;
    {
      auto engine = open_db(path, mode);
      ASSERT_TRUE(engine.ok()) << engine.error().display();
      auto txn = (*engine)->begin_write();
      ASSERT_TRUE(txn.ok());
      EngineRowTxn rt(**txn);
      ASSERT_TRUE(insert_row(rt, kNotes, note_row(1, 40, 0)).ok());
      ASSERT_TRUE((*txn)->commit().ok());
      high_water = (*engine)->file().read_meta()->high_water;
    }
    const int failed = in_child([&] {
      auto engine = open_db(path, mode);
      if (!engine.ok()) return 2;
      if (!trap_calls(kCommitCalls)) return 5;
      auto txn = (*engine)->begin_write();
      if (!txn.ok()) return 3;
      EngineRowTxn rt(**txn);
      for (int64_t id = 1; id <= kOrphanItems; ++id) {
        if (!insert_row(rt, kItems, item_row(id, 1)).ok()) return 3;
      }
      g_fail_after_log_write = &(*txn)->file();
      return (*txn)->commit().ok() ? 4 : 0;
    });
    if (failed == 5) GTEST_SKIP() << "seccomp filters are not available";
    ASSERT_EQ(failed, 0) << "the meta write was not refused";

    // The run the next commit takes lies on pages the failed record holds.
    std::vector<uint64_t> orphan_pages;
    {
      auto engine = open_db(path, mode);
      ASSERT_TRUE(engine.ok()) << engine.error().display();
      auto logged = WalFile::logged_pages((*engine)->file());
      ASSERT_TRUE(logged.ok()) << logged.error().display();
      for (uint64_t p : *logged) {
        if (p >= high_water) orphan_pages.push_back(p);
      }
    }
    ASSERT_FALSE(orphan_pages.empty());
    {
      TempDir probe;
      copy_files(base.file(""), probe.file(""));
      auto engine = open_db(probe.file("db.orvane"), mode);
      ASSERT_TRUE(engine.ok()) << engine.error().display();
      auto txn = (*engine)->begin_write();
      ASSERT_TRUE(txn.ok());
      EngineRowTxn rt(**txn);
      ASSERT_TRUE(insert_row(rt, kNotes, big).ok());
      bool over = false;
      for (const auto& [start, count] : (*txn)->written_extents()) {
        for (uint64_t p : orphan_pages) over |= p >= start && p < start + count;
      }
      EXPECT_TRUE(over) << "the extent run misses the failed commit's pages";
      ASSERT_TRUE((*txn)->commit().ok());
    }

    const PowerWork next_commit = [&](const std::string& at, const std::function<void()>& arm) {
      auto engine = open_db(at, mode);
      if (!engine.ok()) return 2;
      auto txn = (*engine)->begin_write();
      if (!txn.ok()) return 3;
      arm();
      EngineRowTxn rt(**txn);
      if (!insert_row(rt, kNotes, big).ok() || !(*txn)->commit().ok()) return 7;
      note_reached(at, 1);
      return 6;
    };
    const auto check = [&](const std::string& at, bool returned) {
      auto engine = open_db(at, mode);
      ASSERT_TRUE(engine.ok()) << engine.error().display();
      auto st = (*engine)->verify();
      ASSERT_TRUE(st.ok()) << st.error().display();
      {
        auto snap = (*engine)->begin_read();
        ASSERT_TRUE(snap.ok());
        SnapshotReader reader(*snap);
        auto notes = stored_rows(reader, kNotes);
        ASSERT_TRUE(notes.ok()) << notes.error().display();
        auto items = stored_rows(reader, kItems);
        ASSERT_TRUE(items.ok()) << items.error().display();
        if (notes->count(2) != 0) {
          EXPECT_TRUE(notes->at(2) == big) << "the extent was overwritten";
          EXPECT_TRUE(items->empty());
        } else {
          EXPECT_FALSE(returned && c.durable) << "a returned commit was lost";
          EXPECT_TRUE(items->empty() || items->size() == static_cast<size_t>(kOrphanItems)) << items->size();
          if (!items->empty()) { EXPECT_TRUE(items->at(kOrphanItems) == item_row(kOrphanItems, 1)); }
        }
        EXPECT_EQ(notes->count(1), 1u);
      }
      auto txn = (*engine)->begin_write();
      ASSERT_TRUE(txn.ok());
      EngineRowTxn rt(**txn);
      ASSERT_TRUE(insert_row(rt, kNotes, note_row(3, 9000, 2)).ok());
      ASSERT_TRUE((*txn)->commit().ok());
      st = (*engine)->verify();
      ASSERT_TRUE(st.ok()) << st.error().display();
    };
    PowerSweep sweep{c, 0, 0, 1, false, false, next_commit, check};
    sweep_power_cuts(base, sweep);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
  }
}

// A power cut at each call of the first attach after a reboot (the log
// replay and the reset), and of the creation of a new file.
TEST(EnginePowerLoss, CutAtEachStepOfAttachAndCreation) {
  const uint64_t seed = 23;
  const uint64_t committed = 6;
  for (const ModeCase& c : kModes) {
    const PowerWork open_only = [mode = c.mode](const std::string& path, const std::function<void()>& arm) {
      arm();
      return open_db(path, mode).ok() ? 6 : 7;
    };
    TempDir base;
    build_base(base, c.mode, seed, committed);
    if (::testing::Test::HasFatalFailure()) return;
    sweep_power_cuts(base, {c, seed, committed, 0, true, false, open_only});
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    TempDir empty;
    sweep_power_cuts(empty, {c, seed, 0, 0, false, false, open_only});
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
  }
}

// The first attach after a reboot killed at each store into the lock area
// (the log replay and the reset): whatever it left, the next open in the
// same boot must finish the reset and see the newest commit. In the log
// modes that is an orphan record rolled forward by the replay, whose epoch
// is past the committed epoch the lock area held before the reboot.
TEST(EngineCrash, FirstAttachKilledAtEachStoreIsRedone) {
  const uint64_t seed = 5;
  const uint64_t committed = 3;
  for (const ModeCase& c : kModes) {
    TempDir base;
    build_base(base, c.mode, seed, committed);
    if (::testing::Test::HasFatalFailure()) return;
    const bool log_mode = std::string(c.mode) == "wal" || std::string(c.mode) == "async";
    if (log_mode) { ASSERT_EQ(leave_orphan_record(base.file("db.orvane"), c.mode), 0) << c.mode; }
    take_for_rebooted(base.file("db.orvane"));
    int victim = 0;
    for (int store = 1; store < 200 && victim != 6; ++store) {
      SCOPED_TRACE(std::string(c.mode) + ", killed at store " + std::to_string(store));
      TempDir dir;
      copy_files(base.file(""), dir.file(""));
      const std::string path = dir.file("db.orvane");
      victim = in_child([&] {
        if (!track_power(dir.file("")) || !arm_store_kill(store)) return 5;
        return open_db(path, c.mode).ok() ? 6 : 7;
      });
      if (victim == 5) GTEST_SKIP() << "seccomp filters are not available";
      ASSERT_TRUE(victim == 128 + SIGKILL || victim == 6) << victim;
      uint64_t after = 0;
      check_reopened(path, c.mode, seed, committed, committed + (log_mode ? 1 : 0), after);
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_EQ(victim, 6) << c.mode << ": the attach never got through";
  }
}

}  // namespace
}  // namespace orvane
