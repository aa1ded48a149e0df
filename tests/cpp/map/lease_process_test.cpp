// Runs of one map in two processes on one file: the lease lets one run
// work on the round at a time, and a run whose lapsed lease another took
// over stops without touching it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "database/handle/lib.h"
#include "database/map/map.h"
#include "rretl/run_fixture.h"

namespace orvane {
namespace {

using rretl_test::ChunkScope;
using rretl_test::TempDir;

// The holder's pipes: it says "held" before its first chunk and waits
// for a byte on `go` before going on.
int g_held = -1;
int g_go = -1;
[[maybe_unused]] void hold_before_first_chunk() {
  if (g_held < 0) return;
  char c = 'h';
  (void)!::write(g_held, &c, 1);
  (void)!::read(g_go, &c, 1);
  g_held = -1;
}

constexpr int kBusy = 100;
constexpr int kFailed = 101;

// A run in this (forked) process; its exit code tells how it ended:
// outcome × 10 + commits, or kBusy, or kFailed.
int run_here(const std::string& path, std::optional<uint64_t> lease_secs) {
  auto db = testing::open_db(path);
  if (!db.ok()) return kFailed;
  MapRunOptions o;
  o.lease_secs = lease_secs;
  auto r = rretl_map_run(**db, "m", o);
  if (!r.ok()) return r.error().kind() == ErrorKind::Busy ? kBusy : kFailed;
  return static_cast<int>(r->outcome) * 10 + static_cast<int>(std::min<uint64_t>(r->commits, 9));
}

int wait_for(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

TEST(MapLeaseProcesses, OneRunHoldsTheRoundAcrossProcesses) {
#ifndef ORVANE_TEST_HOOKS
  FAIL() << "holding a run at its first chunk needs the build with ORVANE_TEST_HOOKS";
#else
  ChunkScope chunk(4);
  struct Case {
    std::string name;
    std::optional<uint64_t> holder_lease_secs;
    int holder, other;
  };
  const int complete = static_cast<int>(MapRunOutcome::RoundComplete) * 10;
  const int spent = static_cast<int>(MapRunOutcome::BudgetSpent) * 10;
  const Case cases[] = {
      // The other process finds a live lease and is refused; the holder
      // then does the whole round: a page per pass and a completing chunk.
      {"a live lease", std::nullopt, complete + 4, kBusy},
      // A zero-length lease has lapsed when the other comes: it takes the
      // lease and does the round; the holder finds another pair and stops
      // without a commit.
      {"a lapsed lease", 0, spent + 0, complete + 4},
  };
  TempDir dir;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("lease" + std::to_string(i));
    {
      auto db = testing::open_db(path);
      ASSERT_TRUE(db.ok()) << db.error().display();
      for (const char* s : {"CREATE TABLE a (id INT64 PRIMARY KEY, x TEXT)",
                            "INSERT INTO a VALUES (1, 'v1'), (2, 'v2'), (3, 'v3')"}) {
        ASSERT_TRUE((*db)->query_without_context(s, {}).ok()) << s;
      }
      Status st = rretl_map_define_toml(**db,
                                        "[map]\nname = \"m\"\n[[map.table]]\nsource = \"a\"\ntarget = \"b\"\n"
                                        "[[map.table.column]]\nsource = \"x\"\ntarget = \"x\"\n");
      ASSERT_TRUE(st.ok()) << st.error().display();
    }
    int held[2], go[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      ::close(held[0]);
      ::close(go[1]);
      g_held = held[1];
      g_go = go[0];
      rretl_map::set_chunk_pause(&hold_before_first_chunk);
      ::_exit(run_here(path, c.holder_lease_secs));
    }
    ::close(held[1]);
    ::close(go[0]);
    char byte = 0;
    // End of file instead means the holder ended before its first chunk.
    ASSERT_EQ(::read(held[0], &byte, 1), 1);
    const pid_t other = ::fork();
    if (other == 0) ::_exit(run_here(path, std::nullopt));
    EXPECT_EQ(wait_for(other), c.other);
    (void)!::write(go[1], "g", 1);
    EXPECT_EQ(wait_for(holder), c.holder);
    ::close(held[0]);
    ::close(go[1]);
    auto db = testing::open_db(path);
    ASSERT_TRUE(db.ok()) << db.error().display();
    auto status = rretl_map_status(**db, "m");
    ASSERT_TRUE(status.ok()) << status.error().display();
    // One round, done once, and no lease left behind.
    EXPECT_EQ(status->round, 1);
    EXPECT_EQ(status->lease_owner, "");
    EXPECT_EQ(status->lease_until, 0);
    EXPECT_EQ(status->note.substr(status->note.size() - std::string("round complete").size()), "round complete");
    auto copied = (*db)->query_without_context("SELECT count(*) FROM b", {});
    ASSERT_TRUE(copied.ok()) << copied.error().display();
    EXPECT_EQ(copied->rows.at(0).at(0).debug_string(), "Int(3)");
  }
#endif
}

}  // namespace
}  // namespace orvane
