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
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <ucontext.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/engine.h"
#include "core/engine/index_entries.h"
#include "core/engine/read.h"
#include "core/engine/row_txn.h"
#include "core/engine/row_write.h"
#include "core/shm/wal.h"
#include "engine/spine_fixture.h"

namespace orvane {
namespace {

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
  // `holding` runs with the writer lock held, before the commit.
  Result<uint64_t> step(Engine& engine, const std::function<void(uint64_t)>& holding = {}) {
    ORV_ASSIGN(auto txn, engine.begin_write());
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
// pass (every counted call takes at most five arguments).
constexpr uint32_t kPassMarker = 0x6f72766e;
std::atomic<int> g_calls_left{0};

void on_counted_call(int, siginfo_t* info, void* context) {
  if (g_calls_left.fetch_sub(1) == 1) ::kill(::getpid(), SIGKILL);
  greg_t* r = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const int saved = errno;
  const long ret = ::syscall(info->si_syscall, r[REG_RDI], r[REG_RSI], r[REG_RDX], r[REG_R10], r[REG_R8],
                             static_cast<long>(kPassMarker));
  r[REG_RAX] = ret == -1 ? -errno : ret;
  errno = saved;
}

bool kill_at_call(int nth, std::span<const int> syscalls) {
  g_calls_left = nth;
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

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close_write() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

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
// shorter. Answers the child's exit code (0 when the record was appended).
int leave_orphan_record(const std::string& path, const char* mode) {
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
    if (!(async ? WalFile::append_async(file, pages, meta) : WalFile::append_sync(file, pages, meta)).ok()) return 4;
    if (async && !WalFile::flush_async(file).ok()) return 4;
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
  // writes no extent (an extent commit checkpoints before appending).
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
void sweep_commit_kills(const TempDir& base, const ModeCase& c, uint64_t seed, uint64_t victim_txn) {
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
      auto n = w.step(**engine, [&](uint64_t) { armed = kill_at_call(call, kCommitCalls); });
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

}  // namespace
}  // namespace orvane
