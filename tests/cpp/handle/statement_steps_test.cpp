// A new statement on the autocommit road reads the state its plan was made
// for: another process committing between its compile, its plan record's
// store and its run changes neither the answer nor the plan it ran.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "handle_fixture.h"

namespace orvane {
namespace {

using testing::TempDir;

// The writer is told to go at `g_at` the first time the statement reaches
// it, and the statement waits until the writer says it has committed.
StatementStep g_at = StatementStep::Compiled;
bool g_fired = false;
int g_go = -1;
int g_done = -1;

void signal_writer(StatementStep step) {
  if (step != g_at || g_fired) return;
  g_fired = true;
  const char go = 'g';
  if (::write(g_go, &go, 1) != 1) return;
  char done = 0;
  (void)::read(g_done, &done, 1);
}

TEST(StatementSteps, ANewStatementReadsTheStateItWasCompiledOn) {
  struct Case {
    const char* name;
    StatementStep at;
    // The writer takes the writer lock before the statement begins and
    // holds it until told: the plan store finds it busy.
    bool lock_held;
    const char* write;
    const char* read;
    const char* before;  // the answer on the state the statement compiled on
    const char* after;   // the same text run again, after the write
  };
  const Case cases[] = {
      {"insert after the compile", StatementStep::Compiled, false,
       "INSERT INTO items(id, qty, name) VALUES (9, 40, 'new')", "SELECT count(*), sum(qty) FROM items",
       "(Int(3) Int(60) )", "(Int(4) Int(100) )"},
      {"delete after the plan store", StatementStep::Published, false, "DELETE FROM items WHERE id = 2",
       "SELECT id, qty FROM items ORDER BY id DESC LIMIT 2", "(Int(3) Int(30) )(Int(2) Int(20) )", "(Int(3) Int(30) )(Int(1) Int(10) )"},
      {"update while the plan store finds the lock busy", StatementStep::Published, true,
       "UPDATE items SET qty = qty + 1 WHERE id = 1", "SELECT qty FROM items WHERE id >= 1 ORDER BY qty LIMIT 1",
       "(Int(10) )", "(Int(11) )"},
      {"an index made after the compile", StatementStep::Compiled, false,
       "CREATE INDEX items_qty ON items(qty)", "SELECT id FROM items WHERE qty > 15 ORDER BY qty", "(Int(2) )(Int(3) )",
       "(Int(2) )(Int(3) )"},
      {"a column added after the plan store", StatementStep::Published, false,
       "ALTER TABLE items ADD COLUMN extra INTEGER DEFAULT 5", "SELECT * FROM items WHERE id = 3",
       "(Int(3) Int(30) Text(\"c\") )", "(Int(3) Int(30) Text(\"c\") Int(5) )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("steps.orvane");
    {
      auto setup = testing::open_db(path);
      ASSERT_TRUE(setup.ok()) << setup.error().display();
      for (const char* sql : {"INSERT INTO items(id, qty, name) VALUES (1, 10, 'a')",
                              "INSERT INTO items(id, qty, name) VALUES (2, 20, 'b')",
                              "INSERT INTO items(id, qty, name) VALUES (3, 30, 'c')"}) {
        auto r = (*setup)->query_without_context(sql, {});
        ASSERT_TRUE(r.ok()) << sql << ": " << r.error().display();
      }
    }
    int go[2];
    int done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The writer: its own handle on the file.
      const auto run = [&]() -> int {
        char byte = 0;
        auto db = testing::open_db(path);
        if (!db.ok()) return 2;
        std::unique_ptr<WriteSession> session;
        if (c.lock_held) {
          auto begun = (*db)->begin_without_context();
          if (!begun.ok()) return 3;
          session = std::move(begun).value();
          if (!session->query(c.write, {}).ok()) return 4;
          if (::write(done[1], "l", 1) != 1) return 5;
        }
        if (::read(go[0], &byte, 1) != 1) return 6;
        if (c.lock_held) {
          if (!WriteSession::commit(std::move(session)).ok()) return 7;
        } else if (!(*db)->query_without_context(c.write, {}).ok()) {
          return 8;
        }
        return ::write(done[1], "d", 1) == 1 ? 0 : 9;
      };
      ::_exit(run());
    }
    ASSERT_GT(pid, 0);
    auto opened = testing::open_db(path);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    Database& db = **opened;
    if (c.lock_held) {
      char locked = 0;
      ASSERT_EQ(::read(done[0], &locked, 1), 1);
    }
    g_at = c.at;
    g_fired = false;
    g_go = go[1];
    g_done = done[0];
    set_statement_step_hook(signal_writer);
    const auto first = db.query_without_context(c.read, {});
    set_statement_step_hook(nullptr);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
    ASSERT_TRUE(g_fired) << "the statement never reached its step";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    EXPECT_EQ(testing::answer(first), c.before);
    EXPECT_EQ(testing::answer(db.query_without_context(c.read, {})), c.after);
  }
}

}  // namespace
}  // namespace orvane
