// Savepoints of the write transaction: nesting and token checks, rollback of
// rows, indexes, counts and page contents (copy-on-write and in-place mode),
// extent runs freed under savepoints, the light rollback, reset, the
// change-capture cache, and a random workload against a model with the
// integrity check after every commit.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/btree/walk.h"
#include "core/engine/savepoint.h"
#include "core/engine/verify.h"
#include "engine-ddl/engine_db.h"

namespace orvane::ddltest {
namespace {

using Rows = std::map<int64_t, ValueList>;

// A database on a file (copy-on-write) or in process memory (in-place mode).
struct Db {
  // A constructor cannot use the ASSERT macros, so a failed open in memory leaves engine null;
  // tests check db.engine before they use it.
  explicit Db(bool in_place) {
    if (in_place) {
      auto e = spine_test::open_engine(":memory:", "none");
      EXPECT_TRUE(e.ok()) << e.error().display();
      if (e.ok()) engine = *e;
      if (engine) engine->set_extent_threshold(kExtentThreshold);
    } else {
      engine = open_db(dir);
    }
  }
  // Declared before engine so that it is destroyed after it: the engine lets go of its files
  // before the directory object goes away.
  TempDir dir;
  std::shared_ptr<Engine> engine;
};

const char* mode_name(bool in_place) { return in_place ? "in-place" : "copy-on-write"; }

// The error text is read only when the check fails, because gtest evaluates the streamed part just
// for a failure.
void expect_ok(const Status& st) { EXPECT_TRUE(st.ok()) << st.error().display(); }

// The range is half open, so 1 to 80 inserts ids 1 to 79. The rows are committed in a transaction
// of their own, which gives the test's next transaction a committed base to return to.
void commit_items(Engine& engine, int64_t from, int64_t to) {
  auto txn = begin(engine);
  EngineRowTxn rt(*txn);
  for (int64_t id = from; id < to; ++id) expect_ok(insert_row(rt, kItems, item_row(id)));
  expect_ok(txn->commit());
}

// Every page the transaction reaches now: the catalog and every tree of both
// tables, through the roots cache.
std::set<uint64_t> reachable_pages(EngineTxn& txn) {
  // A set, so that two of these collections can be compared directly whatever order the trees are
  // walked in.
  std::set<uint64_t> pages;
  expect_ok(btree::collect_pages(txn, txn.catalog_root(), pages));
  // The tree list is written out by hand. An index added to either table must be added here as
  // well, or its pages silently drop out of the comparison.
  for (auto [t, i] : {std::pair{kItems, 0u}, {kItems, 1u}, {kItems, 2u}, {kNotes, 0u}}) {
    auto r = txn.tree_root(t, i);
    EXPECT_TRUE(r.ok());
    if (r.ok()) expect_ok(btree::collect_pages(txn, r->root, pages));
  }
  return pages;
}

std::string page_bytes(EngineTxn& txn, uint64_t p) {
  auto v = txn.page(p);
  EXPECT_TRUE(v.ok());
  // Copies the page, because a view into it would show later writes and the before and after
  // contents would then always agree.
  return v.ok() ? std::string(reinterpret_cast<const char*>(*v), kPageSize) : std::string();
}

// Rebuilds the exact error text. The live count is the number of open layers when the call is
// refused, not when the token was made.
std::string desync(uint64_t depth, uint64_t epoch, uint64_t live) {
  return "internal error (bug in orvane): savepoint layer desync: token depth " + std::to_string(depth) + " epoch " +
         std::to_string(epoch) + " vs " + std::to_string(live) + " live layers";
}

// Depth is the number of layers already open, so it is reused after a release; epoch counts the
// savepoints opened in the transaction and is not reused. Here a is (0, 0), b is (1, 1) and c,
// opened after both are released, is (0, 2).
TEST(Savepoint, TokensNameTheirLayerByDepthAndEpoch) {
  Db db(false);
  ASSERT_TRUE(db.engine);
  auto txn = begin(*db.engine);
  const SavepointToken a = savepoint_full(*txn);
  const SavepointToken b = savepoint_full(*txn);
  EXPECT_EQ(a.depth, 0u);
  EXPECT_EQ(a.epoch, 0u);
  EXPECT_EQ(b.depth, 1u);
  EXPECT_EQ(b.epoch, 1u);
  expect_ok(release_savepoint(*txn, b));
  expect_ok(release_savepoint(*txn, a));
  const SavepointToken c = savepoint_full(*txn);
  EXPECT_EQ(c.depth, 0u);
  EXPECT_EQ(c.epoch, 2u);

  // The first token names depth 0 too, but an older epoch: refused, and the
  // live savepoint is untouched.
  Status st = rollback_to_savepoint(*txn, a);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(st.error().display(), desync(0, 0, 1));
  // Token b names depth 1 while the one live layer has depth 0, so here the depth alone has no
  // match.
  st = release_savepoint(*txn, b);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), desync(1, 1, 1));
  EXPECT_EQ(txn->layer_depth(), 1u);
  // The two refused calls must have left c usable.
  expect_ok(rollback_to_savepoint(*txn, c));
}

TEST(Savepoint, RollbackRestoresRowsIndexesCountsAndPages) {
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(mode_name(in_place));
    Db db(in_place);
    ASSERT_TRUE(db.engine);
    commit_items(*db.engine, 1, 80);

    auto txn = begin(*db.engine);
    EngineRowTxn rt(*txn);
    // Changes before the savepoint: their pages are dirty when it opens.
    for (int64_t id = 80; id < 100; ++id) expect_ok(insert_row(rt, kItems, item_row(id)));
    // These nine rows change before the savepoint and again after it, so the rollback must return
    // them to version 1 and not to their committed state.
    for (int64_t id = 1; id < 10; ++id) ASSERT_TRUE(update_row(rt, kItems, item_row(id, 1)).ok());

    const Rows rows_before = txn_rows(*txn, kItems);
    // Root and row count are kept per tree, since a rollback could restore the pages and still
    // leave a wrong count.
    std::map<uint32_t, TreeRoots::Item> trees_before;
    for (uint32_t i = 0; i < 3; ++i) trees_before[i] = *txn->tree_root(kItems, i);
    const std::set<uint64_t> pages = reachable_pages(*txn);
    std::map<uint64_t, std::string> bytes_before;
    // Contents are saved besides the page numbers, because a page can be rewritten under the same
    // number.
    for (uint64_t p : pages) bytes_before[p] = page_bytes(*txn, p);
    const std::vector<uint64_t> dirty_before = txn->dirty_pages_sorted();
    const uint64_t catalog_before = txn->catalog_root();

    const SavepointToken sp = savepoint_full(*txn);
    for (int64_t id = 100; id < 400; ++id) expect_ok(insert_row(rt, kItems, item_row(id)));
    for (int64_t id = 1; id < 60; id += 2) ASSERT_TRUE(update_row(rt, kItems, item_row(id, 7)).ok());
    // The deletes run over ids 2, 5, 8 up to 92, so they hit rows committed earlier, rows inserted
    // before the savepoint, and rows such as 5 that were updated just above.
    for (int64_t id = 2; id < 95; id += 3) ASSERT_TRUE(delete_row(rt, kItems, pk(id)).ok());
    expect_ok(insert_row(rt, kNotes, note_row(1, 9000)));
    // Makes sure there is something to undo; without a visible change the checks below would prove
    // nothing.
    ASSERT_NE(txn_rows(*txn, kItems), rows_before);

    expect_ok(rollback_to_savepoint(*txn, sp));
    EXPECT_EQ(txn_rows(*txn, kItems), rows_before);
    EXPECT_TRUE(txn_rows(*txn, kNotes).empty());
    for (uint32_t i = 0; i < 3; ++i) {
      auto now = txn->tree_root(kItems, i);
      ASSERT_TRUE(now.ok());
      // The root must be the same page as before, not merely a tree with equal rows.
      EXPECT_EQ(now->root, trees_before[i].root) << "tree " << i;
      EXPECT_EQ(now->count, trees_before[i].count) << "tree " << i;
    }
    EXPECT_EQ(txn->catalog_root(), catalog_before);
    EXPECT_EQ(txn->dirty_pages_sorted(), dirty_before);
    EXPECT_EQ(reachable_pages(*txn), pages);
    for (uint64_t p : pages) EXPECT_EQ(page_bytes(*txn, p), bytes_before[p]) << "page " << p;
    // The token carries the extent state from the time it was made, so the page counter must be
    // back at that value.
    EXPECT_EQ(txn->extent_state().inplace_pages, sp.extents.inplace_pages);
    // A unique-index lookup of a rolled-back row finds nothing.
    auto gone = get_by_unique_index(rt, kItems, 1, std::vector<Value>{Value::text("name-150")});
    // The rows 100 to 399 were inserted after the savepoint, so an entry for name-150 could only
    // be a leftover in the index tree.
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());

    // The transaction goes on and commits a consistent file.
    expect_ok(insert_row(rt, kItems, item_row(500)));
    Rows expected = txn_rows(*txn, kItems);
    // A rollback undoes the work but leaves its own savepoint open, which is why the same token
    // can still be released here.
    expect_ok(release_savepoint(*txn, sp));
    expect_ok(txn->commit());
    expect_ok(db.engine->verify());
    EXPECT_EQ(committed_rows(*db.engine, kItems), expected);
  }
}

TEST(Savepoint, NestedScripts) {
  // A script is a list of steps: o<n> opens savepoint n; i<k>, u<k>, d<k>
  // insert, update or delete rows 10k..10k+9; r<n> and x<n> roll back to or
  // release savepoint n; R<n> and X<n> expect the desync error.
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"rolled back twice, released, then refused", "i0 o0 i1 u0 r0 i2 d0 r0 x0 R0"},
      {"outer rollback closes the inner savepoint", "o0 i0 o1 i1 r0 R1 X1 i2 x0"},
      {"inner release keeps the outer undo", "i0 i1 o0 o1 u0 d1 i2 x1 r0"},
      {"three levels", "i0 o0 i1 o1 u0 o2 d1 i3 r1 i4 o2 d0 r2 x1 r0 i5"},
      {"release of the outer closes the inner", "o0 i0 o1 i1 x0 X1 R0"},
  };
  for (bool in_place : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode_name(in_place)) + ": " + c.name);
      Db db(in_place);
      ASSERT_TRUE(db.engine);
      // The scripts touch ids 0 to 59, so these hundred rows must come through each script
      // unchanged.
      commit_items(*db.engine, 1000, 1100);
      Rows model = committed_rows(*db.engine, kItems);
      auto txn = begin(*db.engine);
      EngineRowTxn rt(*txn);
      std::map<int, SavepointToken> tokens;
      // Holds the model as it was when each savepoint opened. An entry stays after a rollback,
      // because the same savepoint may be rolled back to again, as in "r0 i2 d0 r0".
      std::map<int, Rows> saved;
      // Versions are not taken back by a rollback, so an update step never writes a version that
      // an earlier update of that id used.
      std::map<int64_t, int64_t> versions;
      for (const char* s = c.script; *s;) {
        const char op = *s++;
        // atoi stops at the first character that is not a digit, so it reads just this step's
        // number; the loops after it move on to the next step.
        const int n = std::atoi(s);
        while (*s && *s != ' ') ++s;
        while (*s == ' ') ++s;
        SCOPED_TRACE(std::string(1, op) + std::to_string(n));
        switch (op) {
          case 'o':
            // Opening a number again replaces its token. In "three levels" r1 closes savepoint 2,
            // and the second o2 stores a new token under the same number.
            tokens[n] = savepoint_full(*txn);
            saved[n] = model;
            break;
          case 'i':
            for (int64_t id = 10 * n; id < 10 * n + 10; ++id) {
              expect_ok(insert_row(rt, kItems, item_row(id)));
              model[id] = item_row(id);
            }
            break;
          case 'u':
            for (int64_t id = 10 * n; id < 10 * n + 10; ++id) {
              const int64_t v = ++versions[id];
              ASSERT_TRUE(update_row(rt, kItems, item_row(id, v)).ok());
              model[id] = item_row(id, v);
            }
            break;
          case 'd':
            for (int64_t id = 10 * n; id < 10 * n + 10; ++id) {
              ASSERT_TRUE(delete_row(rt, kItems, pk(id)).ok());
              model.erase(id);
            }
            break;
          case 'r':
            expect_ok(rollback_to_savepoint(*txn, tokens.at(n)));
            model = saved.at(n);
            break;
          case 'x':
            // The model stays as it is, since a release keeps the changes and hands their undo to
            // the layer outside. In "inner release keeps the outer undo" the later r0 must still
            // take back u0, d1 and i2.
            expect_ok(release_savepoint(*txn, tokens.at(n)));
            break;
          case 'R':
          case 'X': {
            const SavepointToken& t = tokens.at(n);
            // These tokens name layers that are already closed. The call must fail and also leave
            // the rows alone, which the comparison after the switch confirms.
            Status st = op == 'R' ? rollback_to_savepoint(*txn, t) : release_savepoint(*txn, t);
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().display(), desync(t.depth, t.epoch, txn->layer_depth()));
            break;
          }
          default:
            // Stops on a mistyped step letter instead of skipping it and passing.
            FAIL() << "bad step " << op;
        }
        // Comparing after each step, with the step in the trace, points at the first operation
        // that went wrong and not just at a bad final state.
        ASSERT_EQ(txn_rows(*txn, kItems), model);
      }
      // Some scripts end with savepoint 0 still open, for example the one ending in "r0 i5", so
      // the commit must accept open layers and keep their changes.
      expect_ok(txn->commit());
      expect_ok(db.engine->verify());
      EXPECT_EQ(committed_rows(*db.engine, kItems), model);
    }
  }
}

TEST(Savepoint, ExtentRunsFreedUnderASavepointWaitForTheOutermostRelease) {
  Db db(false);
  ASSERT_TRUE(db.engine);
  auto txn = begin(*db.engine);
  EngineRowTxn rt(*txn);
  expect_ok(insert_row(rt, kNotes, note_row(1, 9000)));
  const SavepointToken outer = savepoint_full(*txn);
  const SavepointToken inner = savepoint_full(*txn);
  ASSERT_TRUE(delete_row(rt, kNotes, pk(1)).ok());
  // The run of the deleted value is parked with the layers instead of going to the free list,
  // because a rollback may still need its contents.
  ASSERT_EQ(txn->layer_side_runs().size(), 1u);
  // Copied by value, since the list it comes from is empty after the outer release.
  const auto run = txn->layer_side_runs().front();
  // Looks for a run with exactly this start and length; a free run that merely covers the same
  // pages does not count.
  auto holds = [&](const std::vector<FreeRun>& runs) {
    for (const FreeRun& r : runs) {
      if (r.start == run.first && r.count == run.second) return true;
    }
    return false;
  };
  EXPECT_FALSE(holds(txn->free_runs()));
  expect_ok(release_savepoint(*txn, inner));
  // The outer savepoint could still bring the row back, so releasing the inner one must not free
  // the run.
  EXPECT_EQ(txn->layer_side_runs().size(), 1u);
  EXPECT_FALSE(holds(txn->free_runs()));
  expect_ok(release_savepoint(*txn, outer));
  EXPECT_TRUE(txn->layer_side_runs().empty());
  // With no layer left to undo the delete, the run becomes reusable within the same transaction.
  EXPECT_TRUE(holds(txn->free_runs()));
  expect_ok(txn->commit());
  expect_ok(db.engine->verify());
}

TEST(Savepoint, RollbackBringsBackAnExtentValueWhoseRunWasFreed) {
  // Small runs go through the transaction's extent buffer (which a savepoint
  // copies); large ones straight to the file.
  for (bool in_place : {false, true}) {
    for (size_t len : {9000, 300000}) {
      SCOPED_TRACE(std::string(mode_name(in_place)) + " " + std::to_string(len));
      Db db(in_place);
      ASSERT_TRUE(db.engine);
      auto txn = begin(*db.engine);
      EngineRowTxn rt(*txn);
      expect_ok(insert_row(rt, kNotes, note_row(1, len)));
      const SavepointToken sp = savepoint_full(*txn);
      ASSERT_TRUE(delete_row(rt, kNotes, pk(1)).ok());
      // Same size: a run freed at once would be handed out again here.
      expect_ok(insert_row(rt, kNotes, note_row(2, len, 5)));
      // If row 2 had been given the run of row 1, restoring the trees alone would bring back a row
      // 1 that points at the bytes of row 2.
      expect_ok(rollback_to_savepoint(*txn, sp));
      const Rows expected{{1, note_row(1, len)}};
      EXPECT_EQ(txn_rows(*txn, kNotes), expected);
      expect_ok(release_savepoint(*txn, sp));
      expect_ok(txn->commit());
      expect_ok(db.engine->verify());
      // Reading again after the commit checks the stored value, not just the transaction's own
      // view of it.
      EXPECT_EQ(committed_rows(*db.engine, kNotes), expected);
    }
  }
}

// Every row write loads the change-capture control record once and keeps
// it; a rollback that takes the record back must take the cached copy too.
TEST(Savepoint, CaptureCacheFollowsTheRollback) {
  // One record blocks writes to kItems and the other captures them, so each would make a stale
  // cache show itself in a different way on the next insert.
  struct Case {
    const char* name;
    CdcControlRecord record;
  };
  const Case cases[] = {
      {"write-block rolled back", {1, TableSet{}, TableSet{kItems}}},
      {"capture rolled back", {1, TableSet{kItems}, TableSet{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db db(false);
    ASSERT_TRUE(db.engine);
    auto txn = begin(*db.engine);
    EngineRowTxn rt(*txn);
    expect_ok(insert_row(rt, kItems, item_row(1)));  // loads the (absent) record
    const SavepointToken sp = savepoint_full(*txn);
    // Must stay alive during the put below, which gets a view of these bytes and not an owned
    // string.
    const Bytes rec = cdc::encode_control(c.record);
    expect_ok(txn->system_record_put(cdc::kControlKey, std::string_view(reinterpret_cast<const char*>(rec.data()),
                                                                         rec.size())));
    rt.state().cdc_control = c.record;  // as the writer of the record keeps it
    expect_ok(rollback_to_savepoint(*txn, sp));

    // This insert is the real probe: it must be neither refused by the undone write-block nor
    // recorded by the undone capture.
    expect_ok(insert_row(rt, kItems, item_row(2)));
    // The length is given explicitly because the key contains a NUL, at which a plain C string
    // would end.
    auto dirty = txn->system_record_scan(cdc::kDirtyPrefix, std::string_view("cdc\0e", 5));
    ASSERT_TRUE(dirty.ok());
    EXPECT_TRUE(dirty->empty());
    auto ctl = cdc_control(rt);
    ASSERT_TRUE(ctl.ok());
    // A default record stands for an absent one, so the cache must have returned to that state.
    EXPECT_EQ(**ctl, CdcControlRecord{});
    expect_ok(txn->commit());
    expect_ok(db.engine->verify());
  }
}

TEST(Savepoint, LightRollbackFreesPagesTakenFromTheHighWaterMark) {
  Db db(false);
  ASSERT_TRUE(db.engine);
  commit_items(*db.engine, 1, 200);
  auto txn = begin(*db.engine);
  // A transaction that has done no work yet counts as pristine; the second half relies on this as
  // well.
  EXPECT_TRUE(savepoint_state(*txn).pristine());
  // Use up the reusable pages, so the next ones come from the mark.
  for (;;) {
    auto p = txn->alloc_page();
    ASSERT_TRUE(p.ok());
    // Stops at the first page at or above the high-water mark of the transaction's start, which
    // shows that the reusable pages have run out.
    if (*p >= txn->begin_meta().high_water) break;
  }
  // Taken after the loop, so the rollback gives back just the three pages allocated below and not
  // the ones the loop used.
  SavepointState state = savepoint_state(*txn);
  const uint64_t h = txn->high_water();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(*txn->alloc_page(), h + i);
  const uint64_t allocated = txn->pages_allocated();
  rollback_to_inner(*txn, std::move(state));
  const std::vector<uint64_t>& free = txn->free_pages();
  ASSERT_GE(free.size(), 3u);
  // The mark is not lowered. With h = 50, pages 50, 51 and 52 go to the end of the free list and
  // the mark stays at 53, so the pages are reused from the list.
  EXPECT_EQ(std::vector<uint64_t>(free.end() - 3, free.end()), (std::vector<uint64_t>{h, h + 1, h + 2}));
  EXPECT_EQ(txn->high_water(), h + 3);
  // The allocation counter is left alone too: it goes on counting pages that have been handed
  // back.
  EXPECT_EQ(txn->pages_allocated(), allocated);
  txn->abort();

  // The group-commit member undo: work begun from a pristine state is gone
  // after the light rollback, and the transaction commits what follows.
  txn = begin(*db.engine);
  EngineRowTxn rt(*txn);
  // Read before any write of this transaction, as the state that the light rollback must return
  // to.
  const Rows committed = committed_rows(*db.engine, kItems);
  SavepointState member = savepoint_state(*txn);
  ASSERT_TRUE(member.pristine());
  for (int64_t id = 300; id < 400; ++id) expect_ok(insert_row(rt, kItems, item_row(id)));
  ASSERT_TRUE(delete_row(rt, kItems, pk(5)).ok());
  // Proves that the writes registered, so that the rollback below has real work to undo.
  EXPECT_FALSE(savepoint_state(*txn).pristine());
  rollback_to_inner(*txn, std::move(member));
  EXPECT_EQ(txn_rows(*txn, kItems), committed);
  // Uses the same EngineRowTxn after the rollback, so what it remembers from the undone writes
  // must not affect new ones.
  expect_ok(insert_row(rt, kItems, item_row(400)));
  expect_ok(txn->commit());
  expect_ok(db.engine->verify());
  Rows expected = committed;
  expected[400] = item_row(400);
  EXPECT_EQ(committed_rows(*db.engine, kItems), expected);
}

TEST(Savepoint, ResetReturnsToTheBeginState) {
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(mode_name(in_place));
    Db db(in_place);
    ASSERT_TRUE(db.engine);
    commit_items(*db.engine, 1, 50);
    const Rows committed = committed_rows(*db.engine, kItems);
    auto txn = begin(*db.engine);
    EngineRowTxn rt(*txn);
    // Pages from here up to the later mark are the ones taken from the end of the file during this
    // transaction.
    const uint64_t begin_hw = txn->begin_meta().high_water;
    (void)savepoint_full(*txn);
    for (int64_t id = 50; id < 400; ++id) expect_ok(insert_row(rt, kItems, item_row(id)));
    ASSERT_TRUE(delete_row(rt, kItems, pk(3)).ok());
    expect_ok(insert_row(rt, kNotes, note_row(1, 9000)));
    const uint64_t hw = txn->high_water();
    // Without growth the expected free list would be empty and the comparison after the reset
    // would say little.
    ASSERT_GT(hw, begin_hw);

    reset_txn(*txn);
    std::vector<uint64_t> expected_free;
    // With marks of 20 at the start and 25 now, the list must be exactly 20, 21, 22, 23, 24 in
    // ascending order. The mark itself stays at 25.
    for (uint64_t p = begin_hw; p < hw; ++p) expected_free.push_back(p);
    EXPECT_EQ(txn->free_pages(), expected_free);
    EXPECT_EQ(txn->high_water(), hw);
    EXPECT_EQ(txn->catalog_root(), txn->begin_meta().catalog_root);
    // The savepoint opened above was never released, so the reset has to drop its layer.
    EXPECT_EQ(txn->layer_depth(), 0u);
    // Undo records left behind could be applied to pages that the next writes reuse.
    EXPECT_EQ(txn->inplace_undo_size(), 0u);
    EXPECT_EQ(txn_rows(*txn, kItems), committed);
    EXPECT_TRUE(txn_rows(*txn, kNotes).empty());

    // The transaction must remain usable after the reset, through the same EngineRowTxn, and
    // commit just this row on top of the old ones.
    expect_ok(insert_row(rt, kItems, item_row(777)));
    expect_ok(txn->commit());
    expect_ok(db.engine->verify());
    Rows expected = committed;
    expected[777] = item_row(777);
    EXPECT_EQ(committed_rows(*db.engine, kItems), expected);
  }
}

TEST(Savepoint, TraceLines) {
  Db db(false);
  ASSERT_TRUE(db.engine);
  commit_items(*db.engine, 1, 3);
  auto txn = begin(*db.engine);
  EngineRowTxn rt(*txn);
  // Taken before the insert, so it holds no dirty pages and no cached table roots; that is why the
  // restore line expects table_roots=[] and dirty=0.
  SavepointState light = savepoint_state(*txn);
  expect_ok(insert_row(rt, kItems, item_row(10)));
  const std::vector<uint64_t> dirty = txn->dirty_pages_sorted();
  // At least two pages are needed for the separator to show up in the list, as in "[7, 9]".
  ASSERT_GE(dirty.size(), 2u);
  std::string dirty_text = "[";
  for (size_t i = 0; i < dirty.size(); ++i) dirty_text += (i ? ", " : "") + std::to_string(dirty[i]);
  dirty_text += "]";
  const uint64_t catalog = txn->catalog_root();
  // Read before the rollback, which replaces the cached roots; the trace line reports the old size
  // after "was".
  const size_t cached = txn->roots().items().size();

  ::setenv("SP_TRACE", "", 1);
  ::testing::internal::CaptureStderr();
  (void)savepoint_full(*txn);
  (void)savepoint_full(*txn);
  // Passed as a copy, because light.pages.catalog_root is still needed for the expected text.
  rollback_to_inner(*txn, light);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("SP_TRACE");

  // Each savepoint line gives the depth before its own layer is added, hence 0 and then 1. Opening
  // a savepoint changes neither the dirty pages nor the catalog root, so both lines repeat them.
  const std::string expected =
      "[sp] savepoint_full: pristine=false dirty=" + dirty_text + " layer_depth=0 catalog_root=" +
      std::to_string(catalog) + "\n[sp] savepoint_full: pristine=false dirty=" + dirty_text +
      " layer_depth=1 catalog_root=" + std::to_string(catalog) + "\n[sp] rollback_to_inner: restore catalog_root=" +
      std::to_string(light.pages.catalog_root) + " table_roots=[] dirty=0 (was catalog_root=" +
      std::to_string(catalog) + " table_roots.len=" + std::to_string(cached) + " dirty.len=" +
      std::to_string(dirty.size()) + ") inplace_undo.len=0 (NOT restored)\n";
  EXPECT_EQ(err, expected);
}

// Random row writes, savepoints, rollbacks, releases, aborts and commits
// against a model of both tables; every write runs under an implicit
// savepoint that undoes it when it fails (a duplicate key, a missing row).
TEST(Savepoint, RandomWorkloadAgainstAModel) {
  for (bool in_place : {false, true}) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(mode_name(in_place)) + " seed " + std::to_string(seed));
      // The standard fixes the sequence of mt19937, and pick uses a plain remainder instead of a
      // library distribution, so a seed replays the same steps everywhere.
      std::mt19937 rng(seed);
      auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
      Db db(in_place);
      ASSERT_TRUE(db.engine);
      Rows items, notes;  // the committed state
      // The working state of the current transaction: a commit copies it to the committed pair,
      // and an abort overwrites it from there.
      Rows cur_items, cur_notes;
      struct Open {
        SavepointToken token;
        Rows items, notes;
      };
      // Ordered from the outermost savepoint to the innermost, so cutting the vector at an index
      // matches closing the inner layers.
      std::vector<Open> open;
      auto txn = begin(*db.engine);
      int commits = 0;
      for (int step = 0; step < 600; ++step) {
        // Out of 100 steps about 60 write, 12 open a savepoint, 10 roll back, 8 release, 2 abort
        // and 8 commit.
        const int op = pick(100);
        if (op < 60) {
          EngineRowTxn rt(*txn);
          const SavepointToken implicit = savepoint_full(*txn);
          const bool note = pick(4) == 0;
          Rows& model = note ? cur_notes : cur_items;
          const uint32_t table = note ? kNotes : kItems;
          // The id ranges are small, 1 to 20 and 1 to 150, so duplicate inserts and missing rows
          // come up often.
          const int64_t id = 1 + pick(note ? 20 : 150);
          const int64_t version = pick(1000);
          const ValueList row = note ? note_row(id, pick(3) == 0 ? 7000 : 200, version) : item_row(id, version);
          Status st = ok_status();
          const int kind = pick(3);
          if (kind == 0) {
            st = insert_row(rt, table, row);
            // The insert must succeed exactly when the model lacks the id; a failure for a free id
            // and a success for a taken one both stop the test.
            ASSERT_EQ(st.ok(), model.count(id) == 0) << (st.ok() ? "" : st.error().display());
            if (st.ok()) model[id] = row;
          } else if (kind == 1) {
            auto r = update_row(rt, table, row);
            ASSERT_TRUE(r.ok()) << r.error().display();
            // A missing row is reported as false and not as an error, so the result must match
            // what the model holds.
            ASSERT_EQ(*r, model.count(id) == 1);
            if (*r) model[id] = row;
          } else {
            auto r = delete_row(rt, table, pk(id));
            ASSERT_TRUE(r.ok()) << r.error().display();
            // The erase also updates the model: it returns 1 when the id was there, which must
            // agree with the engine's answer.
            ASSERT_EQ(*r, model.erase(id) == 1);
          }
          // Only the insert branch sets st, so this undoes refused inserts. An update or delete
          // that finds no row leaves st ok and goes straight to the release.
          if (!st.ok()) expect_ok(rollback_to_savepoint(*txn, implicit));
          // Needed after a rollback too, since that leaves the layer open; it would otherwise pile
          // up below the next savepoints.
          expect_ok(release_savepoint(*txn, implicit));
        } else if (op < 72) {
          if (open.size() < 4) open.push_back({savepoint_full(*txn), cur_items, cur_notes});
        } else if (op < 82) {
          if (open.empty()) continue;
          const size_t i = static_cast<size_t>(pick(static_cast<int>(open.size())));
          expect_ok(rollback_to_savepoint(*txn, open[i].token));
          cur_items = open[i].items;
          cur_notes = open[i].notes;
          // Keeps entry i, because its savepoint survives the rollback. With three open and i = 1,
          // two remain.
          open.resize(i + 1);
          ASSERT_EQ(txn_rows(*txn, kItems), cur_items);
          ASSERT_EQ(txn_rows(*txn, kNotes), cur_notes);
        } else if (op < 90) {
          if (open.empty()) continue;
          const size_t i = static_cast<size_t>(pick(static_cast<int>(open.size())));
          expect_ok(release_savepoint(*txn, open[i].token));
          // Drops entry i as well, because a release closes it together with the inner ones: with
          // three open and i = 1, one remains. The rows stay as they are.
          open.resize(i);
        } else if (op < 92) {
          txn->abort();
          cur_items = items;
          cur_notes = notes;
          // The tokens belong to the aborted transaction and mean nothing in the next one.
          open.clear();
          txn = begin(*db.engine);
        } else {
          // Checks the transaction's own view before the commit, so a difference found afterwards
          // can be blamed on the commit.
          ASSERT_EQ(txn_rows(*txn, kItems), cur_items);
          ASSERT_EQ(txn_rows(*txn, kNotes), cur_notes);
          expect_ok(txn->commit());
          ++commits;
          items = cur_items;
          notes = cur_notes;
          open.clear();
          Status st = db.engine->verify();
          ASSERT_TRUE(st.ok()) << "after commit " << commits << ": " << st.error().display();
          ASSERT_EQ(committed_rows(*db.engine, kItems), items);
          ASSERT_EQ(committed_rows(*db.engine, kNotes), notes);
          auto snap = db.engine->begin_read();
          ASSERT_TRUE(snap.ok());
          // Trees 1 and 2 of kItems hold one entry per row, so a lost or leftover index entry
          // shows up as a wrong count.
          for (uint32_t i = 1; i < 3; ++i) EXPECT_EQ(snap->tree_root(kItems, i)->count, items.size());
          txn = begin(*db.engine);
        }
      }
      // The loop can end in the middle of a transaction, so the remaining work is committed and
      // checked here.
      expect_ok(txn->commit());
      expect_ok(db.engine->verify());
      EXPECT_EQ(committed_rows(*db.engine, kItems), cur_items);
      // Guards against a run that hardly ever reaches the commit checks; with 600 steps about 48
      // commits are expected.
      EXPECT_GT(commits, 5);
    }
  }
}

}  // namespace
}  // namespace orvane::ddltest
