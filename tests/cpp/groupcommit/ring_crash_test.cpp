// Group commit under kills, through the database handle in the durability
// modes that answer through the ring (commit, wal). Three posters and two
// leaders are real processes; a ring-step hook kills one of them at a chosen
// step of posting, collecting, executing, committing, answering or
// reclaiming, or holds it there while the test moves the others on, so every
// interleaving is reached exactly, never by timing.
//
// One round: the parent holds the writer lock while the posters post (each
// then holds right after its post, so none of them leads); leader 1 runs a
// batch; the parent commits an explicit transaction, as a connection doing
// BEGIN ... COMMIT takes the lock between two batches; leader 2 runs a batch;
// the parent leads one; the posters are let go and write once more. Every
// statement that returned is then checked against the file, reopened and
// reopened after a simulated reboot: an acknowledged insert is there, an
// acknowledged delete removed its row, a failed insert left none.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/shm/intent_ring.h"
#include "core/shm/layout.h"
#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "sharedfile/fixture.h"
#include "support/open_db.h"
#include "support/pipe.h"

namespace orvane {
namespace {

using testing::Pipe;
using testing::pretend_reboot;
using testing::spawn_child;
using testing::TempDir;
using testing::wait_child;

const char* const kInsert = "INSERT INTO r(id, who) VALUES (?, ?)";
const char* const kDelete = "DELETE FROM r WHERE id = ?";
constexpr int64_t kFirstDeletable = 900;  // ids from here on are deletes

constexpr int kPosters = 3;
constexpr int kLeader1 = 10;
constexpr int kLeader2 = 11;

std::string doc(const std::string& path, const char* durability) {
  return "[database]\npath = \"" + path + "\"\nsize_mb = 16\nmax_readers = 16\ndurability = \"" + durability +
         "\"\n\n[[table]]\nname = \"seed\"\nprimary_key = [\"id\"]\n\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n\n";
}

struct Action {
  int role;
  RingStep step;
  int nth;            // the nth time this process reaches the step
  bool kill;          // else hold: report the step, wait for the parent
  bool marked = false;  // instead of nth: at the slot leader 1 marked first
};

// What one process does at the steps, set in the child after the fork.
struct Script {
  int role = -1;
  std::vector<Action> actions;
  int notes = -1;  // write end: (role, step, slot) at each hold
  int go = -1;     // read end: one byte per hold
  int reached[16] = {};
};
Script g_script;

// Shared by all processes of a round.
struct SharedState {
  std::atomic<uint32_t> marked{~0u};
};
SharedState* g_shared = nullptr;

struct Note {
  int32_t role;
  int32_t step;
  uint32_t slot;
};

void on_step(RingStep step, uint32_t slot) {
  const int n = ++g_script.reached[static_cast<int>(step)];
  if (step == RingStep::Marked && g_script.role == kLeader1 && n == 1) g_shared->marked.store(slot);
  for (const Action& a : g_script.actions) {
    if (a.step != step || (a.marked ? slot != g_shared->marked.load() : n != a.nth)) continue;
    if (a.kill) ::kill(::getpid(), SIGKILL);
    const Note note{g_script.role, static_cast<int32_t>(step), slot};
    (void)!::write(g_script.notes, &note, sizeof note);
    char go = 0;
    (void)!::read(g_script.go, &go, 1);
  }
}

// What a statement answered.
struct Report {
  int32_t role;
  int32_t id;
  int32_t ok;
  int32_t affected;
};

struct Op {
  int64_t id;
  int64_t who;
};

Result<StatementResult> run_op(Database& db, const Op& op) {
  if (op.id >= kFirstDeletable) {
    const Value key[] = {Value::integer(op.id)};
    return db.query_without_context(kDelete, key);
  }
  const Value row[] = {Value::integer(op.id), Value::integer(op.who)};
  return db.query_without_context(kInsert, row);
}

Report report_of(int role, const Op& op, const Result<StatementResult>& r) {
  if (!r.ok()) std::fprintf(stderr, "role %d, id %lld: %s\n", role, static_cast<long long>(op.id), r.error().display().c_str());
  return Report{role, static_cast<int32_t>(op.id), r.ok() ? 1 : 0, r.ok() ? static_cast<int32_t>(r->affected) : 0};
}

struct Round {
  const char* name;
  std::vector<Action> actions;
  // Leader 2 holds at the marked slot's recovery while its poster takes the
  // answer leader 1 left there and posts its next statement into that slot.
  bool repost_during_recovery = false;
};

bool killed(const Round& round, int role) {
  for (const Action& a : round.actions) {
    if (a.role == role && a.kill) return true;
  }
  return false;
}

bool kills_at(const Round& round, int role, std::initializer_list<RingStep> steps) {
  for (const Action& a : round.actions) {
    for (RingStep s : steps) {
      if (a.role == role && a.kill && a.step == s) return true;
    }
  }
  return false;
}

class Rounds {
 public:
  Rounds(const std::string& path, const Round& round) : path_(path), round_(round) {}

  void spawn(int role, std::vector<Op> ops, const Pipe& notes, const Pipe& reports) {
    auto go = std::make_unique<Pipe>();
    std::vector<Action> actions;
    for (const Action& a : round_.actions) {
      if (a.role == role) actions.push_back(a);
    }
    if (role < kPosters) {
      // Posters hold after each post until the parent moves them on.
      actions.push_back(Action{role, RingStep::Posted, 1, false});
      actions.push_back(Action{role, RingStep::Posted, 2, false});
    }
    const int go_rd = go->rd(), notes_wr = notes.wr(), reports_wr = reports.wr();
    const std::string path = path_;
    pids_[role] = spawn_child([=]() -> int {
      char start = 0;
      if (::read(go_rd, &start, 1) != 1) return 10;
      g_script.role = role;
      g_script.actions = actions;
      g_script.notes = notes_wr;
      g_script.go = go_rd;
      set_ring_step_hook(on_step);
      auto db = Database::open_file(path);
      if (!db.ok()) return 11;
      for (const Op& op : ops) {
        const Report rep = report_of(role, op, run_op(**db, op));
        if (::write(reports_wr, &rep, sizeof rep) != static_cast<ssize_t>(sizeof rep)) return 12;
      }
      return 0;
    });
    go_[role] = std::move(go);
  }

  void go(int role) { EXPECT_EQ(::write(go_[role]->wr(), "g", 1), 1) << "role " << role; }
  pid_t pid(int role) { return pids_[role]; }
  // The exit the round's script leads the process to.
  void expect_exit(int role) {
    EXPECT_EQ(wait_child(pids_[role]), killed(round_, role) ? 128 + SIGKILL : 0) << "role " << role;
  }

 private:
  std::string path_;
  const Round& round_;
  std::map<int, pid_t> pids_;
  std::map<int, std::unique_ptr<Pipe>> go_;
};

Note read_note(const Pipe& notes) {
  Note n{-1, -1, 0};
  EXPECT_EQ(::read(notes.rd(), &n, sizeof n), static_cast<ssize_t>(sizeof n));
  return n;
}

// Every answer against the rows of `db`.
void check_answers(Database& db, const std::vector<Report>& reports, const std::string& when) {
  SCOPED_TRACE(when);
  for (const Report& r : reports) {
    const Value key[] = {Value::integer(r.id)};
    auto rows = db.query_without_context("SELECT who FROM r WHERE id = ?", key);
    ASSERT_TRUE(rows.ok()) << rows.error().display();
    const bool present = rows->rows.size() == 1;
    if (r.id >= kFirstDeletable) {
      if (r.ok && r.affected == 1) {
        EXPECT_FALSE(present) << "acknowledged delete of " << r.id << " undone";
      }
      continue;
    }
    if (r.ok) {
      EXPECT_EQ(r.affected, 1) << "insert " << r.id;
      EXPECT_TRUE(present) << "acknowledged insert of " << r.id << " (role " << r.role << ") lost";
    } else {
      EXPECT_FALSE(present) << "insert " << r.id << " reported failed is stored";
    }
  }
}

size_t free_slots(Database& db) {
  const IntentRing ring(db.engine().file());
  size_t n = 0;
  for (uint32_t i = 0; i < layout::kIntentSlots; ++i) n += intent_state(ring.word(i)) == IntentState::Free;
  return n;
}

std::vector<Report> drain(const Pipe& reports) {
  std::vector<Report> out;
  Report r{};
  while (::read(reports.rd(), &r, sizeof r) == static_cast<ssize_t>(sizeof r)) out.push_back(r);
  return out;
}

void run_round(const char* durability, const Round& round) {
  SCOPED_TRACE(std::string(durability) + ": " + round.name);
  TempDir dir;
  const std::string path = dir.file("ring.orvane");
  auto db = testing::open_from_toml(doc(path, durability));
  ASSERT_TRUE(db);
  for (const char* sql : {"CREATE TABLE r(id INTEGER PRIMARY KEY, who INTEGER)",
                          "INSERT INTO r(id, who) VALUES (900, 0), (901, 0), (902, 0)"}) {
    auto made = db->query_without_context(sql, {});
    ASSERT_TRUE(made.ok()) << made.error().display();
  }
  // Both texts ran once, so every process can load their plans by hash.
  std::vector<Report> parent;
  parent.push_back(report_of(-1, {1, -1}, run_op(*db, {1, -1})));
  parent.push_back(report_of(-1, {902, -1}, run_op(*db, {902, -1})));

  void* mem = ::mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  g_shared = new (mem) SharedState();

  Pipe notes, reports;
  Rounds procs(path, round);
  // Poster k inserts 10 + k (poster 2 deletes 900 instead), then inserts
  // 20 + k; the leaders insert 500 and 501.
  for (int k = 0; k < kPosters; ++k) {
    const Op first = k == 2 ? Op{900, k} : Op{10 + k, k};
    procs.spawn(k, {first, {20 + k, k}}, notes, reports);
  }
  procs.spawn(kLeader1, {{500, kLeader1}}, notes, reports);
  procs.spawn(kLeader2, {{501, kLeader2}}, notes, reports);

  // The posters post while the parent holds the lock.
  std::map<int, uint32_t> slot_of;
  {
    auto held = db->begin_without_context();
    ASSERT_TRUE(held.ok()) << held.error().display();
    int waiting = 0;
    for (int k = 0; k < kPosters; ++k) {
      procs.go(k);
      if (kills_at(round, k, {RingStep::Claimed, RingStep::Posted})) {
        EXPECT_EQ(wait_child(procs.pid(k)), 128 + SIGKILL) << "poster " << k;
      } else {
        ++waiting;
      }
    }
    for (int i = 0; i < waiting; ++i) {
      const Note n = read_note(notes);
      ASSERT_EQ(n.step, static_cast<int32_t>(RingStep::Posted));
      slot_of[n.role] = n.slot;
    }
    ASSERT_TRUE(WriteSession::commit(std::move(*held)).ok());
  }

  procs.go(kLeader1);
  procs.expect_exit(kLeader1);

  // Another connection's explicit transaction takes the lock next.
  {
    auto other = db->begin_without_context();
    ASSERT_TRUE(other.ok()) << other.error().display();
    const Value row[] = {Value::integer(600), Value::integer(-1)};
    ASSERT_TRUE((*other)->query(kInsert, row).ok());
    ASSERT_TRUE(WriteSession::commit(std::move(*other)).ok());
    parent.push_back(Report{-1, 600, 1, 1});
  }

  procs.go(kLeader2);
  int moved_on = -1;  // the poster already let past its first hold
  if (round.repost_during_recovery) {
    const Note at = read_note(notes);
    ASSERT_EQ(at.role, kLeader2);
    ASSERT_EQ(at.step, static_cast<int32_t>(RingStep::Recovering));
    for (const auto& [k, s] : slot_of) {
      if (s == at.slot) moved_on = k;
    }
    ASSERT_GE(moved_on, 0) << "no poster owns slot " << at.slot;
    // The poster takes leader 1's answer, frees the slot and posts its next
    // statement, which lands in the same slot, the first free one on its
    // probe path.
    procs.go(moved_on);
    const Note reposted = read_note(notes);
    ASSERT_EQ(reposted.role, moved_on);
    ASSERT_EQ(reposted.slot, at.slot);
    procs.go(kLeader2);
    const Note collecting = read_note(notes);
    ASSERT_EQ(collecting.step, static_cast<int32_t>(RingStep::Collecting));
    EXPECT_FALSE(IntentRing(db->engine().file()).read_outcome(at.slot))
        << "an intent no leader has run yet reads as answered";
    procs.go(kLeader2);
  }
  procs.expect_exit(kLeader2);

  parent.push_back(report_of(-1, {601, -1}, run_op(*db, {601, -1})));
  for (int k = 0; k < kPosters; ++k) {
    if (kills_at(round, k, {RingStep::Claimed, RingStep::Posted})) continue;
    if (k != moved_on) procs.go(k);
    procs.go(k);
  }
  for (int k = 0; k < kPosters; ++k) {
    if (!kills_at(round, k, {RingStep::Claimed, RingStep::Posted})) procs.expect_exit(k);
  }
  // The next batch frees what dead posters left.
  parent.push_back(report_of(-1, {602, -1}, run_op(*db, {602, -1})));
  EXPECT_EQ(free_slots(*db), layout::kIntentSlots);

  reports.close_write();
  std::vector<Report> answers = drain(reports);
  answers.insert(answers.end(), parent.begin(), parent.end());
  check_answers(*db, answers, "as written");

  db.reset();
  auto reopened = Database::open_file(path);
  ASSERT_TRUE(reopened.ok()) << reopened.error().display();
  check_answers(**reopened, answers, "reopened");
  pretend_reboot((*reopened)->engine().file());
  reopened->reset();
  auto rebooted = Database::open_file(path);
  ASSERT_TRUE(rebooted.ok()) << rebooted.error().display();
  check_answers(**rebooted, answers, "reopened after a reboot");
  EXPECT_TRUE((*rebooted)->engine().verify().ok());

  g_shared->~SharedState();
  ::munmap(mem, sizeof(SharedState));
  g_shared = nullptr;
}

const Round kRounds[] = {
    {"nobody killed", {}},
    {"poster killed after claiming", {{0, RingStep::Claimed, 1, true}}},
    {"poster killed after posting", {{0, RingStep::Posted, 1, true}}},
    {"poster killed after reading its answer", {{0, RingStep::Taken, 1, true}}},
    {"leader killed before collecting", {{kLeader1, RingStep::Collecting, 1, true}}},
    {"leader killed after collecting", {{kLeader1, RingStep::Collected, 1, true}}},
    {"leader killed after executing one intent", {{kLeader1, RingStep::Executed, 1, true}}},
    {"leader killed after executing every intent", {{kLeader1, RingStep::Executed, 3, true}}},
    {"leader killed before committing", {{kLeader1, RingStep::Committing, 1, true}}},
    {"leader killed after committing, before answering", {{kLeader1, RingStep::Published, 1, true}}},
    {"leader killed between marking and answering a slot", {{kLeader1, RingStep::Marked, 1, true}}},
    {"leader killed between two answers", {{kLeader1, RingStep::Answered, 1, true}}},
    {"leader killed after its last answer", {{kLeader1, RingStep::Answered, 3, true}}},
    {"leader killed reclaiming a dead poster's slot",
     {{0, RingStep::Claimed, 1, true}, {kLeader1, RingStep::Reaped, 1, true}}},
    {"next leader killed while recovering a committed batch",
     {{kLeader1, RingStep::Published, 1, true}, {kLeader2, RingStep::Recovering, 2, true}}},
    {"two leaders killed executing, one after the other",
     {{kLeader1, RingStep::Executed, 2, true}, {kLeader2, RingStep::Executed, 1, true}}},
    {"poster reposts into its slot while the next leader recovers it",
     {{kLeader1, RingStep::Marked, 1, true},
      {kLeader2, RingStep::Recovering, 0, false, true},
      {kLeader2, RingStep::Collecting, 1, false}},
     true},
};

TEST(RingCrash, EveryAnswerHoldsAfterKillsAtEachStep) {
  for (const char* durability : {"commit", "wal"}) {
    for (const Round& round : kRounds) {
      run_round(durability, round);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace orvane
