// Opening an engine: catalog bootstrap, reopen, open without a configuration,
// the open trace, the flusher interval, and schema reloads.
#include <gtest/gtest.h>

#include <thread>

#include <cstdlib>
#include <filesystem>

#include "core/shm/sync_log.h"
#include "engine/spine_fixture.h"

namespace orvane {
namespace {

using spine_test::open_engine;
using spine_test::TempDir;
using testing::run_child;

// Every key of the catalog at the newest epoch, with its value.
std::vector<btree::Entry> catalog_of(Engine& e) {
  // Failures are recorded with EXPECT and answered with an empty list, because gtest's ASSERT
  // macros return without a value and cannot be used in a function that returns one. Callers
  // notice through their own size checks.
  auto snap = e.begin_read();
  EXPECT_TRUE(snap.ok());
  if (!snap.ok()) return {};
  auto rows = spine_test::snapshot_entries(*snap, snap->catalog_root());
  EXPECT_TRUE(rows.ok());
  return rows.ok() ? *rows : std::vector<btree::Entry>{};
}

TEST(EngineOpen, NewFileBootstrapsCatalogOnceAndReopenWritesNothing) {
  TempDir dir;
  const std::string path = dir.file("db.orvane");
  uint64_t epoch = 0;
  {
    auto e = open_engine(path, "none");
    ASSERT_OK(e);
    epoch = (*e)->current_epoch();
    EXPECT_EQ(epoch, 1u);  // the bootstrap commit
    const auto cat = catalog_of(**e);
    // Listed in the order the catalog scan yields them, since the loop compares by position: the
    // schema entry first, then three entries for table 0 and one for table 1.
    const std::vector<std::string> keys = {catalog_schema_key(), catalog_key(0, 0), catalog_key(0, 1),
                                           catalog_key(0, 2), catalog_key(1, 0)};
    ASSERT_EQ(cat.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(cat[i].key, keys[i]) << i;
      // Entry 0 holds the encoded schema and is checked after the loop; the other four start as 16
      // zero bytes.
      if (i > 0) {
        EXPECT_EQ(cat[i].value, std::string(16, '\0')) << i;
      }
    }
    const Bytes schema = (*e)->bundle()->schema.encode();
    EXPECT_EQ(cat[0].value, std::string(schema.begin(), schema.end()));
    // The bundle carries the schema epoch, which is counted apart from commits: the bootstrap
    // commit moves the current epoch to 1 but leaves this one at 0.
    EXPECT_EQ((*e)->bundle()->epoch, 0u);
    EXPECT_EQ((*e)->bundle()->schema.tables[0].name, "items");
  }
  // The first engine is gone by now, so this is a true reopen. A second bootstrap commit would
  // have raised the epoch above the saved one.
  auto again = open_engine(path, "none");
  ASSERT_OK(again);
  EXPECT_EQ((*again)->current_epoch(), epoch);
}

TEST(EngineOpen, CheckListCountMismatchIsRefusedBeforeTheFileIsTouched) {
  TempDir dir;
  const std::string path = dir.file("db.orvane");
  auto c = Config::from_toml(spine_test::config_doc(path, "none"));
  ASSERT_OK(c);
  // One check list is passed while the schema has two tables, so the counts cannot match. The file
  // check at the end shows that this is tested before anything is created on disk.
  auto e = Engine::open(*c, std::vector<std::vector<ProgramSlot>>(1));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(e.error().message(), "checks vector does not match schema table count");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(EngineOpen, TwoProcessesOpeningOneNewFileBootstrapOnce) {
  TempDir dir;
  const std::string path = dir.file("db.orvane");
  std::vector<pid_t> kids;
  // Nothing synchronises the three children, so their opens may overlap in any way, and the result
  // has to hold for every interleaving.
  for (int k = 0; k < 3; ++k) {
    pid_t pid = ::fork();
    // The child leaves through _exit, which runs no destructors, so the TempDir it inherited is
    // not torn down under its siblings and the child never continues into the rest of the test
    // run.
    if (pid == 0) {
      auto e = open_engine(path, "commit");
      ::_exit(e.ok() ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; a child
    // killed by a signal counts as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto e = open_engine(path, "commit");
  ASSERT_OK(e);
  // Each additional bootstrap would have added a commit, so epoch 1 after four opens means that
  // exactly one took place.
  EXPECT_EQ((*e)->current_epoch(), 1u);
  EXPECT_EQ(catalog_of(**e).size(), 5u);
}

TEST(EngineOpen, OpenWithoutConfigurationUsesTheStoredSchema) {
  TempDir dir;
  const std::string path = dir.file("db.orvane");
  // Copied out of the bundle so that it outlives the engine, which is destroyed at the end of the
  // inner scope.
  Schema stored;
  {
    auto e = open_engine(path, "wal");
    ASSERT_OK(e);
    stored = (*e)->bundle()->schema;
  }
  auto e = Engine::open_existing(path);
  ASSERT_OK(e);
  EXPECT_EQ((*e)->bundle()->schema, stored);
  // With no configuration to read, the limits take fixed defaults (16777216 is 2^24) and the
  // optional settings stay without a value.
  EXPECT_EQ((*e)->max_work_rows(), 0u);
  EXPECT_EQ((*e)->max_join_cells(), 16777216u);
  EXPECT_EQ((*e)->max_query_threads(), 1u);
  EXPECT_FALSE((*e)->extent_threshold().has_value());
  EXPECT_FALSE((*e)->flusher_interval_ms().has_value());
  auto snap = (*e)->begin_read();
  ASSERT_OK(snap);
  EXPECT_TRUE(spine_test::holds_rows(*snap, 0, 0, 0));
}

TEST(EngineOpen, TraceWritesFourPhaseLinesOnlyWhenSet) {
  TempDir dir;
  struct Case {
    const char* value;  // nullptr: unset
    int lines;
  };
  const Case cases[] = {{nullptr, 0}, {"", 4}, {"1", 4}};
  int n = 0;
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("ORVANE_OPEN_TRACE", c.value, 1);
    } else {
      ::unsetenv("ORVANE_OPEN_TRACE");
    }
    ::testing::internal::CaptureStderr();
    // The counter gives each case its own new file (t0, t1, t2), so every open goes through the
    // bootstrap as well.
    auto e = open_engine(dir.file("t" + std::to_string(n++)), "none");
    // The capture is ended and the variable cleared before the open is asserted, so a failed open
    // leaves neither of them behind for later tests.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("ORVANE_OPEN_TRACE");
    ASSERT_OK(e);
    int lines = 0;
    size_t pos = 0;
    // Each search starts at the previous match, so a phase counts only if it comes in this order;
    // a line printed too early is not found and the total falls short.
    for (const char* phase : {"shm_open", "bundle", "bootstrap", "reload"}) {
      const size_t at = err.find(std::string("[engine_open] ") + phase + ": ", pos);
      if (at == std::string::npos) continue;
      ++lines;
      pos = at;
    }
    EXPECT_EQ(lines, c.lines) << err;
    if (c.lines) {
      EXPECT_NE(err.find("µs\n"), std::string::npos);
    }
  }
}

TEST(EngineOpen, FlushIntervalFromTheEnvironmentText) {
  struct Case {
    std::optional<std::string_view> text;
    uint64_t ms;
  };
  // Zero is raised to 1 and a leading plus is accepted. Text that is not wholly a number falls
  // back to 10, so "7ms" gives 10 and not 7, as do negative values and the twenty-digit number,
  // which exceeds 64 bits.
  const Case cases[] = {{std::nullopt, 10}, {"0", 1},    {"abc", 10}, {"-5", 10}, {"", 10},
                        {"+7", 7},          {"25", 25}, {"+", 10},    {"7ms", 10}, {"99999999999999999999", 10}};
  for (const Case& c : cases) {
    EXPECT_EQ(wal_flush_interval_ms(c.text), c.ms) << (c.text ? std::string(*c.text) : "unset");
  }
}

TEST(EngineOpen, AsyncEngineRunsTheFlusherAndStopsItOnDrop) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "async");
  ASSERT_OK(e);
  EXPECT_TRUE((*e)->flusher_interval_ms().has_value());
  auto txn = (*e)->begin_write();
  ASSERT_OK(txn);
  ASSERT_OK(spine_test::put_rows(**txn, 1, 0, 0, 10));
  ASSERT_OK((*txn)->commit());
  // Read after the commit, so this is the epoch the log has to reach. The wait polls up to 500
  // times at 2 ms, about one second, and the comparison after it turns a timeout into a failure.
  const uint64_t epoch = (*e)->current_epoch();
  // The flusher makes the asynchronous log durable without further commits.
  for (int i = 0; i < 500 && (*e)->file().durable_epoch().value() < epoch; ++i) ::usleep(2000);
  EXPECT_EQ((*e)->file().durable_epoch().value(), epoch);
  e->reset();  // joins the flusher
}

TEST(EngineOpen, ReloadKeepsTheBundleWhenNothingChanged) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "none");
  ASSERT_OK(e);
  auto before = (*e)->bundle();
  ASSERT_OK((*e)->reload_schema());
  ASSERT_OK((*e)->refresh_schema());
  // Compares addresses, not contents: an equal bundle that had been rebuilt would fail here.
  EXPECT_EQ((*e)->bundle().get(), before.get());
}

// Stores `schema` as the new schema in one commit (as DDL would).
Status commit_schema(Engine& e, const Schema& schema) {
  ORV_ASSIGN(auto txn, e.begin_write());
  // The payload is a view into this buffer, so it needs a named local that lives through the
  // insert.
  const Bytes bytes = schema.encode();
  ORV_ASSIGN(auto r, btree::insert(*txn, txn->catalog_root(), catalog_schema_key(),
                                   btree::ValuePayload::bytes(std::string_view(
                                       reinterpret_cast<const char*>(bytes.data()), bytes.size())),
                                   true));
  // The insert returns the resulting root instead of updating the transaction, so the root must be
  // handed over before the commit, or the commit would keep the old catalog.
  txn->set_catalog_root(r.root);
  txn->set_schema_changed();
  return txn->commit();
}

TEST(EngineOpen, SchemaChangedByAnotherProcessReachesSnapshotsAndWriters) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto e = open_engine(path, "wal");
  ASSERT_OK(e);
  Schema changed = (*e)->bundle()->schema;
  // Copying column 1 gives the new column a complete definition, and only the name must differ.
  // push_back may take an element of the same vector even when it reallocates.
  changed.tables[1].columns.push_back(changed.tables[1].columns[1]);
  changed.tables[1].columns.back().name = "extra";
  // The child opens its own engine on the path. Its exit code tells the failures apart: 2 for the
  // open, 3 for the commit.
  ASSERT_EQ(run_child([&] {
              auto other = open_engine(path, "wal");
              if (!other.ok()) return 2;
              return commit_schema(**other, changed).ok() ? 0 : 3;
            }),
            0);
  // The engine's bundle is stale until a snapshot sees the new schema epoch.
  EXPECT_EQ((*e)->bundle()->epoch, 0u);
  {
    auto snap = (*e)->begin_read();
    ASSERT_OK(snap);
    EXPECT_EQ(snap->schema_epoch(), 1u);
    EXPECT_EQ(snap->bundle()->epoch, 1u);
    EXPECT_EQ(snap->bundle()->schema, changed);
  }
  // A second change, so that the writer has something to discover by itself: the snapshot above
  // brought this engine only as far as schema epoch 1.
  ASSERT_EQ(run_child([&] {
              auto other = open_engine(path, "wal");
              if (!other.ok()) return 2;
              Schema again = changed;
              again.tables[1].columns.back().name = "extra2";
              return commit_schema(**other, again).ok() ? 0 : 3;
            }),
            0);
  auto txn = (*e)->begin_write();
  ASSERT_OK(txn);
  EXPECT_EQ((*txn)->bundle()->epoch, 2u);
  EXPECT_EQ((*txn)->bundle()->schema.tables[1].columns.back().name, "extra2");
  (*txn)->abort();
  // A reload never steps back: the engine keeps the newest bundle.
  ASSERT_OK((*e)->reload_schema());
  EXPECT_EQ((*e)->bundle()->epoch, 2u);
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// Returns default-made program slots for all but the last few tables, so a test can choose between
// a complete result and one that is too short, and counts how often it is asked.
class FakeCompiler final : public CheckCompiler {
 public:
  explicit FakeCompiler(int tables_short) : short_(tables_short) {}
  Result<BundlePrograms> compile(std::span<const TableDef> tables) const override {
    ++calls;
    BundlePrograms p;
    // Clamped at zero because the subtraction is unsigned: two tables with one short give 1, while
    // two tables with three short would otherwise wrap to a huge count.
    const size_t n = tables.size() >= static_cast<size_t>(short_) ? tables.size() - short_ : 0;
    for (size_t t = 0; t < n; ++t) p.check_programs.emplace_back(tables[t].columns.size());
    p.partial_programs.resize(n);
    p.key_expr_programs.resize(n);
    return p;
  }
  // Mutable because compile is const, and atomic so that it may be called from any thread.
  mutable std::atomic<int> calls{0};

 private:
  int short_;
};

TEST(EngineOpen, InstalledCompilerRebuildsTheBundleAtTheSameEpoch) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "none");
  ASSERT_OK(e);
  struct Case {
    int tables_short;
    bool failure_noted;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}}) {
    auto before = (*e)->bundle();
    auto compiler = std::make_shared<FakeCompiler>(c.tables_short);
    ASSERT_OK((*e)->install_check_compiler(compiler));
    auto after = (*e)->bundle();
    EXPECT_NE(after.get(), before.get());
    EXPECT_EQ(after->epoch, before->epoch);
    EXPECT_EQ(after->schema, before->schema);
    EXPECT_EQ(compiler->calls.load(), 1);
    // Holds in the short case too, where the compiler delivers one list too few: the install
    // succeeds, the bundle notes the failure and still has a list for every table.
    EXPECT_EQ(after->check_programs.size(), after->schema.tables.size());
    EXPECT_EQ(after->compile_failure.has_value(), c.failure_noted);
    // Reloads compile with the installed compiler too.
    Schema s = after->schema;
    s.tables[1].columns.push_back(s.tables[1].columns[1]);
    // The second case builds on the schema left by the first, so the suffix keeps the names
    // distinct: "more0", then "more1".
    s.tables[1].columns.back().name = "more" + std::to_string(c.tables_short);
    ASSERT_OK(commit_schema(**e, s));
    ASSERT_OK((*e)->refresh_schema());
    // One compile for the install and one for the commit and refresh together.
    EXPECT_EQ(compiler->calls.load(), 2);
    EXPECT_EQ((*e)->bundle()->schema, s);
  }
}

// A reload that compiles with one compiler while another is installed: the
// installation rebuilds the bundle it finds (the older schema), the reload
// then publishes the newer schema built with the old compiler. It must not
// stay that way: the newer schema ends with the new compiler's programs.
class GatedCompiler final : public CheckCompiler {
 public:
  Result<BundlePrograms> compile(std::span<const TableDef> tables) const override {
    // Unarmed calls pass straight through. An armed call reports that it is inside compile, then
    // spins until the test releases it; released stays set, so later calls do not block.
    if (armed.load()) {
      entered.store(true);
      while (!released.load()) std::this_thread::yield();
    }
    return BundlePrograms{};  // no programs at all: the bundle notes the failure
  }
  mutable std::atomic<bool> armed{false}, entered{false}, released{false};
};

TEST(EngineOpen, CompilerInstalledDuringAReloadReachesTheNewerBundle) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "none");
  ASSERT_OK(e);
  auto old_compiler = std::make_shared<GatedCompiler>();
  ASSERT_OK((*e)->install_check_compiler(old_compiler));
  // The noted failure marks a bundle built by the old compiler; the final checks rely on its
  // absence to recognise the new one.
  ASSERT_TRUE((*e)->bundle()->compile_failure.has_value());

  Schema s = (*e)->bundle()->schema;
  s.tables[1].columns.push_back(s.tables[1].columns[1]);
  s.tables[1].columns.back().name = "more";
  ASSERT_OK(commit_schema(**e, s));

  // Armed only after the install and the commit, since this thread is also the one that sets
  // released and would hang if it entered the gate itself.
  old_compiler->armed.store(true);
  Status reloaded = ok_status();
  std::thread reload([&] { reloaded = (*e)->refresh_schema(); });
  while (!old_compiler->entered.load()) std::this_thread::yield();
  auto new_compiler = std::make_shared<FakeCompiler>(0);
  // Runs while the reload is held inside the old compiler, so it must finish without waiting for
  // that reload; otherwise released would never be set.
  ASSERT_OK((*e)->install_check_compiler(new_compiler));
  old_compiler->released.store(true);
  reload.join();
  // The status is written by the other thread and read only after join, so it needs no lock.
  ASSERT_OK(reloaded);
  ASSERT_OK((*e)->refresh_schema());

  auto b = (*e)->bundle();
  EXPECT_EQ(b->schema, s);
  // gtest evaluates the streamed message only on failure, so the optional is dereferenced only
  // when it has a value.
  EXPECT_FALSE(b->compile_failure.has_value()) << *b->compile_failure;
  EXPECT_EQ(b->check_programs.size(), s.tables.size());
}

}  // namespace
}  // namespace orvane
