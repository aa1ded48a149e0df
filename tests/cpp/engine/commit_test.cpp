// Commit and abort: durability modes and reopen, catalog entries and change
// stamps, the commit-ring record and notify board, batch validation, and the
// tree-roots cache.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/shm/commit_ring.h"
#include "core/shm/layout.h"
#include "engine/spine_fixture.h"

namespace orvane {
namespace commit_test {

using spine_test::holds_rows;
using spine_test::open_engine;
using spine_test::put_rows;
using spine_test::TempDir;
using testing::pretend_reboot;

// The strings go straight to open_engine. The test below compares against "none" to decide whether
// to simulate a reboot, so a renamed mode has to change there too.
const char* const kModes[] = {"none", "commit", "async", "wal"};

// Each mode gets its own directory and two commits: one that inserts, one that deletes. The checks
// after reopening therefore cover both the last commit and what it left alone from the first.
TEST(Commit, RowsSurviveReopenInEveryDurabilityMode) {
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string path = dir.file("db");
    uint64_t epoch = 0;
    {
      // The inner scope ends the engine's and both transactions' lifetimes here before the same
      // path is opened again. Only the epoch number is carried out of it.
      auto e = open_engine(path, mode);
      ASSERT_OK(e);
      auto txn = (*e)->begin_write();
      ASSERT_OK(txn);
      ASSERT_OK(put_rows(**txn, 0, 0, 0, 400));
      ASSERT_OK(put_rows(**txn, 1, 0, 0, 3, 9000));  // values in overflow chains
      ASSERT_OK((*txn)->commit());
      auto second = (*e)->begin_write();
      ASSERT_OK(second);
      // Removes rows 0 to 99 of the 400 just committed, so the reopened table must hold exactly
      // 100 to 399. Replaying only the first commit would show up as rows below 100.
      ASSERT_OK(spine_test::delete_rows(**second, 0, 0, 100));
      ASSERT_OK((*second)->commit());
      epoch = (*e)->current_epoch();
      // Every commit adds one epoch, so two commits ending at 3 mean the freshly opened database
      // stood at epoch 1.
      EXPECT_EQ(epoch, 3u);
      // Mode "none" skips the simulated reboot, so for it the test covers only an ordinary close
      // and reopen. The other modes must bring the rows back from durable state alone.
      if (std::string(mode) != "none") {
        // The next attach starts from the durable state: file or log replay.
        pretend_reboot((*e)->file());
      }
    }
    auto e = open_engine(path, mode);
    ASSERT_OK(e);
    EXPECT_EQ((*e)->current_epoch(), epoch);
    auto snap = (*e)->begin_read();
    ASSERT_OK(snap);
    EXPECT_TRUE(holds_rows(*snap, 0, 100, 400));
    EXPECT_TRUE(holds_rows(*snap, 1, 0, 3, 9000));
  }
}

TEST(Commit, EmptyCommitPublishesANewEpochWithoutTreeWrites) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "commit");
  ASSERT_OK(e);
  auto before = (*e)->file().read_meta();
  ASSERT_OK(before);
  auto txn = (*e)->begin_write();
  ASSERT_OK(txn);
  ASSERT_OK((*txn)->commit());
  EXPECT_TRUE((*txn)->finished());
  auto after = (*e)->file().read_meta();
  ASSERT_OK(after);
  EXPECT_EQ(after->epoch, before->epoch + 1);
  // The new meta goes to a different slot from the one that held the previous meta, so publishing
  // an epoch does not overwrite the meta it replaces.
  EXPECT_NE(after->slot, before->slot);
  EXPECT_EQ(after->catalog_root, before->catalog_root);
  EXPECT_EQ(after->freelist_root, before->freelist_root);
  EXPECT_EQ(after->high_water, before->high_water);
  EXPECT_EQ(after->schema_epoch, before->schema_epoch);
  // The epoch is kept twice, in the file's meta and in a shared word. Both must agree once commit
  // returns.
  EXPECT_EQ((*e)->file().word64(layout::kCommitEpoch).load(), after->epoch);
  // A finished transaction cannot be committed again.
  auto again = (*txn)->commit();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::Internal);
}

TEST(Commit, AbortLeavesNoTraceAndRestoresInPlacePages) {
  // The two kinds of database undo work differently. The in-memory one may change committed pages
  // in place, so only there does the test demand a nonzero in-place count and compare page bytes.
  for (const char* path_kind : {"file", ":memory:"}) {
    SCOPED_TRACE(path_kind);
    TempDir dir;
    const std::string path = std::string(path_kind) == "file" ? dir.file("db") : ":memory:";
    auto e = open_engine(path, "none");
    ASSERT_OK(e);
    auto txn = (*e)->begin_write();
    ASSERT_OK(txn);
    ASSERT_OK(put_rows(**txn, 0, 0, 0, 200));
    ASSERT_OK((*txn)->commit());
    auto meta = (*e)->file().read_meta();
    ASSERT_OK(meta);
    const uint64_t first = (*e)->file().first_data_page();
    // Copies the committed pages from the first data page up to, but not including, the high-water
    // page, at 4096 bytes a page. It must be taken before the doomed transaction starts, or it
    // would already hold that transaction's changes.
    const std::vector<uint8_t> image((*e)->file().base() + first * 4096,
                                     (*e)->file().base() + meta->high_water * 4096);

    auto doomed = (*e)->begin_write();
    ASSERT_OK(doomed);
    ASSERT_OK(spine_test::delete_rows(**doomed, 0, 0, 150));
    ASSERT_OK(put_rows(**doomed, 1, 0, 0, 20));
    // Proves that the delete really touched pages in place. With a count of zero the byte
    // comparison after the abort would pass without exercising the undo images.
    if (path == ":memory:") {
      EXPECT_GT((*doomed)->inplace_count(), 0u);
    }
    ASSERT_OK((*doomed)->system_record_put("k", "v"));
    (*doomed)->abort();
    EXPECT_TRUE((*doomed)->finished());

    auto m2 = (*e)->file().read_meta();
    ASSERT_OK(m2);
    // The whole meta must match, epoch included: unlike an empty commit, an abort publishes
    // nothing.
    EXPECT_EQ(*m2, *meta);
    if (path == ":memory:") {
      // Changed in place, so the undo images must bring back every byte.
      EXPECT_EQ(0, std::memcmp(image.data(), (*e)->file().base() + first * 4096, image.size()));
    }
    auto snap = (*e)->begin_read();
    ASSERT_OK(snap);
    EXPECT_TRUE(holds_rows(*snap, 0, 0, 200));
    EXPECT_TRUE(holds_rows(*snap, 1, 0, 0));
  }
}

// True when a read on another thread begins (and sees rows [0, rows) of
// table 0) within a few seconds. A read still waiting then is left behind,
// holding the engine it waits on.
bool reads_from_another_thread(const std::shared_ptr<Engine>& e, uint64_t rows) {
  // The promise is shared because the reader may outlive this call. After a timeout the function
  // returns while the thread can still call set_value, which needs a live promise.
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  // The thread is detached instead of joined, since joining a reader that is stuck would hang the
  // test instead of failing it. The lambda holds its own copy of the engine pointer, which keeps
  // the engine alive for it.
  std::thread([engine = e, done, rows] {
    auto snap = engine->begin_read();
    done->set_value(snap.ok() && holds_rows(*snap, 0, 0, rows));
  }).detach();
  // get() runs only when the wait reported ready; called after a timeout it would block with no
  // limit.
  return result.wait_for(std::chrono::seconds(5)) == std::future_status::ready && result.get();
}

TEST(Commit, NestedWritesOnTwoInMemoryEngines) {
  // One thread writes two in-memory databases at once; each commit must free
  // its own database for the readers of other threads, in either order.
  for (bool inner_first : {true, false}) {
    SCOPED_TRACE(inner_first ? "inner committed first" : "outer committed first");
    auto a = open_engine(":memory:", "none");
    auto b = open_engine(":memory:", "none");
    ASSERT_OK(a);
    ASSERT_OK(b);
    auto outer = (*a)->begin_write();
    ASSERT_OK(outer);
    ASSERT_OK(put_rows(**outer, 0, 0, 0, 10));
    auto inner = (*b)->begin_write();
    ASSERT_OK(inner);
    ASSERT_OK(put_rows(**inner, 0, 0, 0, 20));
    // The first commit is checked while the other engine's transaction is still open on this
    // thread. That is the moment when state kept per thread, not per engine, would leave the
    // committed database closed to readers.
    if (inner_first) {
      ASSERT_OK((*inner)->commit());
      EXPECT_TRUE(reads_from_another_thread(*b, 20)) << "a reader of the committed database never got in";
      ASSERT_OK((*outer)->commit());
    } else {
      ASSERT_OK((*outer)->commit());
      EXPECT_TRUE(reads_from_another_thread(*a, 10)) << "a reader of the committed database never got in";
      ASSERT_OK((*inner)->commit());
    }
    EXPECT_TRUE(reads_from_another_thread(*a, 10));
    EXPECT_TRUE(reads_from_another_thread(*b, 20));
  }
}

// Returns the stored bytes of a catalog entry undecoded, so that tests can check their length as
// well as their fields. An absent key becomes a Corrupt error, which makes ASSERT_OK at the caller
// fail.
Result<std::string> raw_entry(Engine& e, uint32_t t, uint32_t i) {
  ORV_ASSIGN(ReadSnapshot snap, e.begin_read());
  ORV_ASSIGN(auto v, btree::get_snap(snap.space(), snap.catalog_root(), catalog_key(t, i)));
  if (!v) return EngineError::corrupt("absent");
  return *v;
}

// The steps run in order on one engine and build on each other. Table 0's stamp goes 1, 2, 3 over
// its three writing commits and is still 3 after the final empty one.
TEST(Commit, ChangeStampsRiseOncePerCommitThatSetARoot) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "none");
  ASSERT_OK(e);
  Engine& engine = **e;
  struct Step {
    const char* what;
    std::function<Status(EngineTxn&)> work;
    uint32_t table;
    // The stamp belongs to the table and sits in its index 0 entry, so that entry is the one
    // inspected even when a step wrote only an index tree.
    size_t main_len;     // bytes of the (table, 0) entry afterwards
    uint64_t stamp;      // its change stamp afterwards
  };
  // The first step sets two trees of table 0 yet raises the stamp by one, and 600 rows in one
  // commit also count once. Reading table 1's root sets none, so its stamp stays 0 until the step
  // that writes it.
  const Step steps[] = {
      {"rows and one index", [](EngineTxn& t) -> Status {
         ORV_TRY(put_rows(t, 0, 0, 0, 300));
         return put_rows(t, 0, 1, 0, 5);
       }, 0, 24, 1},
      {"only an index tree", [](EngineTxn& t) { return put_rows(t, 0, 2, 0, 1); }, 0, 24, 2},
      {"many commits' worth of rows in one", [](EngineTxn& t) { return put_rows(t, 0, 0, 300, 900); }, 0, 24, 3},
      {"a read only", [](EngineTxn& t) -> Status {
         ORV_TRY(t.tree_root(1, 0));
         return ok_status();
       }, 1, 24, 0},
      {"another table", [](EngineTxn& t) { return put_rows(t, 1, 0, 0, 1); }, 1, 24, 1},
      {"nothing", [](EngineTxn&) { return ok_status(); }, 0, 24, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    auto txn = engine.begin_write();
    ASSERT_OK(txn);
    ASSERT_OK(s.work(**txn));
    ASSERT_OK((*txn)->commit());
    auto raw = raw_entry(engine, s.table, 0);
    ASSERT_OK(raw);
    EXPECT_EQ(raw->size(), s.main_len);
    auto entry = CatalogEntry::decode(*raw);
    ASSERT_OK(entry);
    EXPECT_EQ(entry->change_stamp, s.stamp);
    auto snap = engine.begin_read();
    ASSERT_OK(snap);
    // catalog_aux is a second way to the same number, so it must match the stamp decoded from the
    // raw entry.
    auto aux = snap->catalog_aux(s.table);
    ASSERT_OK(aux);
    EXPECT_EQ(*aux, s.stamp);
  }
  // Index entries keep 16 bytes, with the counts the writers passed.
  auto ix = raw_entry(engine, 0, 1);
  ASSERT_OK(ix);
  // An index entry is just root and count, two 8-byte words. The 24-byte form adds the change
  // stamp as a third word.
  EXPECT_EQ(ix->size(), 16u);
  EXPECT_EQ(CatalogEntry::decode(*ix)->count, 5u);
  EXPECT_EQ(raw_entry(engine, 0, 2)->size(), 16u);
  auto snap = engine.begin_read();
  ASSERT_OK(snap);
  EXPECT_TRUE(holds_rows(*snap, 0, 0, 900));
}

// Only 16 and 24 bytes are valid. Sizes in between, just above and well above are refused, so a
// damaged length is reported instead of being read as a shorter entry.
TEST(Catalog, EntryDecodeBySize) {
  struct Case {
    size_t size;
    bool ok;
  };
  const Case cases[] = {{0, false}, {8, false}, {16, true}, {20, false}, {24, true}, {25, false}, {32, false}};
  for (const Case& c : cases) {
    std::string bytes(c.size, '\0');
    // Byte i holds i + 1, so every byte differs and a wrong offset or byte order changes the
    // result. Bytes 1 to 8 read as little-endian give the root 0x0807060504030201.
    for (size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<char>(i + 1);
    auto got = CatalogEntry::decode(bytes);
    ASSERT_EQ(got.ok(), c.ok) << c.size;
    if (!c.ok) {
      EXPECT_EQ(got.error().kind(), ErrorKind::Corrupt);
      EXPECT_EQ(got.error().message(), "bad catalog entry size");
      continue;
    }
    EXPECT_EQ(got->root, 0x0807060504030201u);
    EXPECT_EQ(got->count, 0x100F0E0D0C0B0A09u);
    // The 16-byte form has no stamp and must decode it as 0. Encoding with the flag set only for
    // 24 bytes must then give back the input exactly.
    EXPECT_EQ(got->change_stamp, c.size == 24 ? 0x1817161514131211u : 0u);
    EXPECT_EQ(got->encode(c.size == 24), bytes);
  }
}

TEST(Catalog, KeysOfOneTableSortTogetherWithTheFullTextTreeLast) {
  const std::string lo = catalog_key(7, 0), hi = catalog_key(7, kFtsIndexId);
  // A key is a tag byte, the table and the index, both as four big-endian bytes, so that byte-wise
  // comparison follows numeric order. The explicit length 9 is needed because the literal contains
  // zero bytes, where a plain C string would end.
  EXPECT_EQ(lo, std::string("\x01\x00\x00\x00\x07\x00\x00\x00\x00", 9));
  EXPECT_EQ(hi, std::string("\x01\x00\x00\x00\x07\x7F\xFF\xFF\xFF", 9));
  EXPECT_LT(catalog_key(6, kFtsIndexId), lo);
  EXPECT_LT(lo, catalog_key(7, 1));
  EXPECT_LT(catalog_key(7, 1000), hi);
  EXPECT_LT(hi, catalog_key(8, 0));
  EXPECT_LT(catalog_schema_key(), lo);
  // Bytes compare as unsigned here, so even table 0xFFFFFFFF has to sort below the system keys.
  // This keeps the tables in one unbroken range of the catalog.
  EXPECT_LT(catalog_key(0xFFFFFFFF, kFtsIndexId), catalog_system_key(""));
}

TEST(Catalog, MissingAndMalformedEntriesAreCorrupt) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "none");
  ASSERT_OK(e);
  auto txn = (*e)->begin_write();
  ASSERT_OK(txn);
  // A 20-byte value under a tree key.
  const std::string bad(20, 'x');
  // The insert goes straight into the catalog tree and bypasses the entry encoder, which is how a
  // value of invalid length gets in. The root it returns must be handed back to the transaction,
  // or later lookups would search the old tree.
  auto ins = btree::insert(**txn, (*txn)->catalog_root(), catalog_key(0, 1), btree::ValuePayload::bytes(bad), true);
  ASSERT_OK(ins);
  (*txn)->set_catalog_root(ins->root);
  struct Case {
    uint32_t table, index;
    std::string message;
  };
  const Case cases[] = {{0, 1, "bad catalog entry size"},
                        {0, 9, "missing catalog entry for table 0 index 9"},
                        {5, 0, "missing catalog entry for table 5 index 0"},
                        {0, kFtsIndexId, "missing catalog entry for table 0 index 2147483647"}};
  for (const Case& c : cases) {
    auto got = (*txn)->tree_root(c.table, c.index);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::Corrupt);
    EXPECT_EQ(got.error().message(), c.message);
    // A failed lookup must leave nothing in the roots cache. Otherwise a second call could be
    // answered from the cache and hide the corruption.
    EXPECT_FALSE((*txn)->roots().find(c.table, c.index).has_value());
  }
}

TEST(TreeRoots, TraceLinesFollowTheVariableAtEveryCall) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "none");
  ASSERT_OK(e);
  struct Case {
    const char* value;  // nullptr: unset
    bool printed;
  };
  // Only the presence of the variable counts, not its value: set to an empty string it still turns
  // tracing on.
  const Case cases[] = {{nullptr, false}, {"", true}, {"1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    auto txn = (*e)->begin_write();
    ASSERT_OK(txn);
    if (c.value) {
      ::setenv("SP_TRACE", c.value, 1);
    } else {
      ::unsetenv("SP_TRACE");
    }
    ::testing::internal::CaptureStderr();
    // The same tree is asked for twice to show both paths: the first call falls back to the
    // catalog, the second is answered from the cache. Neither marks table 0 as rooted.
    auto first = (*txn)->tree_root(0, 1);
    auto second = (*txn)->tree_root(0, 1);
    (*txn)->set_tree_root(70, 3, 12, 5);
    auto third = (*txn)->tree_root(70, 3);
    // Capture ends before the first assertion that could leave the test, so a failure there
    // neither leaves stderr redirected nor loses its own message.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("SP_TRACE");
    ASSERT_OK(first);
    ASSERT_OK(third);
    EXPECT_EQ(third->root, 12u);
    EXPECT_EQ(third->count, 5u);
    const std::string root = std::to_string((*txn)->catalog_root());
    const std::string expected = "[sp] tree_root(t0,i1) FALLBACK catalog_root=" + root +
                                 " -> (root=0, count=0)\n"
                                 "[sp] tree_root(t0,i1) CACHE -> (root=0, count=0)\n"
                                 "[sp] set_tree_root(t70,i3) root=12 count=5\n"
                                 "[sp] tree_root(t70,i3) CACHE -> (root=12, count=5)\n";
    EXPECT_EQ(err, c.printed ? expected : "");
    // Table 70 sets bit 70 % 64 = 6. The mask can only name a group of tables, while rooted_tables
    // keeps the exact id.
    EXPECT_EQ((*txn)->roots().rooted_mask(), uint64_t{1} << 6);
    EXPECT_EQ((*txn)->roots().rooted_tables(), std::set<uint32_t>{70});
    (*txn)->abort();
  }
}

// Row writes find and set one tree over and over, and the cache remembers
// the last one; every other operation, in any order, must leave the cache
// answering as a plain map and set of rooted tables would.
TEST(TreeRoots, AnswersAsAPlainMapWhateverTheOrderOfOperations) {
  enum Op { Find, Cache, Set, Erase, Unmark, Clear, RestoreItems, RestoreRooted, Copy, Move, kOps };
  // The fixed seed makes every run of the test draw the same operations, so a failing run and step
  // number can be reproduced.
  std::mt19937 rng(7);
  for (int run = 0; run < 200; ++run) {
    SCOPED_TRACE(run);
    TreeRoots roots;
    std::map<std::pair<uint32_t, uint32_t>, TreeRoots::Item> items;
    std::set<uint32_t> rooted;
    // The model's mask is kept apart from the rooted set because it only grows until Clear. Unmark
    // and RestoreRooted leave its bits alone, so a bit may stay set after its last table is gone.
    uint64_t mask = 0;
    for (int step = 0; step < 60; ++step) {
      const auto op = static_cast<Op>(rng() % kOps);
      // The table is 0 or 64 and the index 0 or 1, four keys in all. With so few, operations keep
      // hitting the tree that was used last, where a stale remembered entry would show.
      const uint32_t t = rng() % 2 * 64;  // two tables sharing one mask bit
      const uint32_t i = rng() % 2;
      const TreeRoots::Item item{rng() % 100, rng() % 100};
      switch (op) {
        // Nothing to do here, because every step ends with a find of the same key anyway.
        case Find: break;
        case Cache:
          roots.cache(t, i, item);
          items[{t, i}] = item;
          break;
        case Set:
          roots.set(t, i, item);
          items[{t, i}] = item;
          rooted.insert(t);
          mask |= uint64_t{1} << (t % 64);
          break;
        case Erase:
          roots.erase(t, i);
          items.erase({t, i});
          break;
        case Unmark:
          roots.unmark(t);
          rooted.erase(t);
          break;
        case Clear:
          roots.clear();
          items.clear();
          rooted.clear();
          mask = 0;
          break;
        case RestoreItems: {
          auto older = items;
          // Drops the first 0 to 2 items and restores the rest, as a return to an earlier state
          // would. The count is capped at the map's size, so a draw of 2 with one item erases one
          // instead of stepping past the end.
          older.erase(older.begin(), std::next(older.begin(), std::min<size_t>(older.size(), rng() % 3)));
          roots.restore_items(older);
          items = older;
          break;
        }
        case RestoreRooted: {
          std::set<uint32_t> older;
          for (uint32_t r : rooted) {
            if (rng() % 2) older.insert(r);
          }
          roots.restore_rooted(older);
          rooted = older;
          break;
        }
        case Copy: {
          TreeRoots copy(roots);
          // Clearing the source between the two copies shows that the copy has its own data and
          // that assigning it back brings everything with it, the mask included.
          roots.clear();
          roots = copy;
          break;
        }
        case Move: {
          TreeRoots moved(std::move(roots));
          roots = std::move(moved);
          break;
        }
        case kOps: break;
      }
      SCOPED_TRACE(step);
      // Looks up the very key the operation just touched. For example, a Set followed by an Erase
      // of one tree must find nothing, even if the cache still remembers that tree as its last.
      const auto found = roots.find(t, i);
      const auto want = items.find({t, i});
      ASSERT_EQ(found.has_value(), want != items.end()) << "op " << op;
      if (found) {
        EXPECT_EQ(found->root, want->second.root);
        EXPECT_EQ(found->count, want->second.count);
      }
      // Equal sizes together with every model key being found below mean that the two maps hold
      // the same keys, with no extra ones in the cache.
      ASSERT_EQ(roots.items().size(), items.size());
      for (const auto& [key, value] : items) {
        const auto got = roots.items().find(key);
        ASSERT_NE(got, roots.items().end());
        EXPECT_EQ(got->second.root, value.root);
        EXPECT_EQ(got->second.count, value.count);
      }
      ASSERT_EQ(roots.rooted_tables(), rooted) << "op " << op;
      EXPECT_EQ(roots.rooted_mask(), mask);
    }
  }
}

// The 128-byte ring record of epoch `epoch`, as u64 words.

// The switch is asked between every step of a run of environment changes,
// including changes to other variables that move SP_TRACE's entry, a putenv
// string, and an environment too large to remember.
TEST(TreeRoots, TraceSwitchFollowsEveryEnvironmentChange) {
  // putenv keeps the pointer it is given instead of copying the string, so the buffers must be
  // static to outlive their stay in the environment. They are writable arrays because the end of
  // the test edits one in place.
  static char put_on[] = "SP_TRACE=1";
  static char put_other[] = "ORVANE_TRACE_TEST_PUT=1";
  enum Op { Set, Unset, Put };
  struct Step {
    Op op;
    const char* name;  // Put: the string handed to putenv
    bool on;
  };
  // The first step unsets the variable, so a value inherited from the shell cannot affect the
  // result. The last step leaves it unset, ready for the second pass.
  const Step steps[] = {
      {Unset, "SP_TRACE", false},
      {Set, "SP_TRACE", true},
      {Set, "ORVANE_TRACE_TEST_A", true},  // the array grows after SP_TRACE's entry
      {Unset, "SP_TRACE", false},
      {Set, "ORVANE_TRACE_TEST_B", false},
      {Put, put_on, true},
      {Unset, "ORVANE_TRACE_TEST_A", true},  // entries shift down over the removed one
      {Put, put_other, true},
      {Unset, "SP_TRACE", false},
      {Set, "SP_TRACE", true},
      {Set, "SP_TRACE", true},  // replaced by a new string
      {Unset, "SP_TRACE", false},
  };
  auto apply = [](const Step& s) {
    if (s.op == Set) ::setenv(s.name, "", 1);
    if (s.op == Unset) ::unsetenv(s.name);
    if (s.op == Put) ::putenv(const_cast<char*>(s.name));
  };
  // The second pass repeats the same steps with 200 extra variables, so that the switch must also
  // be right when it cannot rely on a remembered copy of the environment.
  for (const bool crowded : {false, true}) {
    SCOPED_TRACE(crowded ? "more variables than the switch copies" : "a few variables");
    if (crowded) {
      for (int i = 0; i < 200; ++i) ::setenv(("ORVANE_TRACE_TEST_FILL_" + std::to_string(i)).c_str(), "x", 1);
    }
    for (size_t i = 0; i < std::size(steps); ++i) {
      SCOPED_TRACE(i);
      apply(steps[i]);
      EXPECT_EQ(sp_trace_on(), steps[i].on);
      // The second call may be answered from what the first one remembered, so it must agree with
      // it.
      EXPECT_EQ(sp_trace_on(), steps[i].on) << "asked again with nothing changed";
    }
    for (const char* name : {"ORVANE_TRACE_TEST_B", "ORVANE_TRACE_TEST_PUT"}) ::unsetenv(name);
  }
  for (int i = 0; i < 200; ++i) ::unsetenv(("ORVANE_TRACE_TEST_FILL_" + std::to_string(i)).c_str());
  // putenv("SP_TRACE=1") handed over the string itself: rewriting it in
  // place renames the variable.
  ::putenv(put_on);
  EXPECT_TRUE(sp_trace_on());
  // The entry now reads "XP_TRACE=1" although no environment function was called and the entry's
  // pointer is the same. Comparing pointers alone would miss the change.
  put_on[0] = 'X';
  EXPECT_FALSE(sp_trace_on());
  ::unsetenv("XP_TRACE");
  // The buffer spells SP_TRACE again, but it was just removed from the environment under its other
  // name, so the switch must stay off.
  put_on[0] = 'S';
  EXPECT_FALSE(sp_trace_on());
}
// Records form a ring indexed by epoch modulo kCommitRecords, so a later epoch reuses the slot.
// Callers should check that word 0 holds the epoch they asked for, as the test below does.
std::vector<uint64_t> ring_words(SharedFile& f, uint64_t epoch) {
  const uint8_t* r = f.base() + layout::commit_record_offset(f.max_readers(), epoch % layout::kCommitRecords);
  std::vector<uint64_t> w(16);
  std::memcpy(w.data(), r, 128);
  return w;
}

struct NotifyEntry {
  uint64_t seq;
  uint32_t count;
  int32_t id;
  uint64_t data;
};

// An entry takes 24 bytes and tables share one when their ids are equal modulo 64: tables 1 and 65
// both read the entry at offset 24.
NotifyEntry notify_entry(SharedFile& f, uint32_t table) {
  const uint8_t* e = f.base() + layout::notify_board_offset(f.max_readers()) + 24 * (table % 64);
  NotifyEntry n{};
  std::memcpy(&n.seq, e, 8);
  std::memcpy(&n.count, e + 8, 4);
  std::memcpy(&n.id, e + 12, 4);
  std::memcpy(&n.data, e + 16, 8);
  return n;
}

// The words checked are epoch, kind, table mask, key, column mask and item count, then the items
// from word 6, the range in word 14 and the delta in word 15. That leaves room for eight items.
TEST(Commit, RingRecordAndNotifyBoardDescribeTheCommit) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "wal");
  ASSERT_OK(e);
  constexpr uint64_t kAll = ~uint64_t{0};
  struct Case {
    const char* what;
    std::function<Status(EngineTxn&)> work;
    uint64_t kind, table_mask, key, column_mask, item_count;
    std::vector<uint64_t> items;
    uint64_t range;
    uint64_t delta;
  };
  const Case cases[] = {
      {"nothing", [](EngineTxn&) { return ok_status(); }, 0, 0, 0, kAll, 0, {}, kAll, 0},
      {"two tables rooted, keys listed",
       [](EngineTxn& t) {
         // Tables 1 and 65 both map to bit 1, so the mask is 0b10, and they also share a board
         // entry.
         t.set_tree_root(1, 0, 0, 0);
         t.set_tree_root(65, 0, 0, 0);
         t.sets().note_write_key(true, 0x11);
         t.sets().note_write_key(true, 0x23);
         t.sets().write_set().column_mask = 6;
         // The range word packs the start in its upper half and the end in its lower half: start
         // 10 and length 5 give 10 and 15.
         t.sets().write_set().range.note(std::make_pair(10u, 5u));
         t.sets().write_set().add_delta(-3);
         return ok_status();
       },
       3, 0b10, (uint64_t{1} << (0x11 % 64)) | (uint64_t{1} << (0x23 % 64)), 6, 2, {0x11, 0x23},
       (uint64_t{10} << 32) | 15, static_cast<uint64_t>(-3)},
      {"rooted with one keyed statement",
       [](EngineTxn& t) {
         // With a single keyed statement the key word holds the key itself, 0x55, instead of a
         // mask with one bit per key as in the case above.
         t.set_tree_root(2, 0, 0, 0);
         t.sets().note_write_statement(true, 0x55);
         t.sets().note_write_key(true, 0x55);
         return ok_status();
       },
       4, 0b100, 0x55, kAll, 1, {0x55}, kAll, 0},
      {"single-table summary",
       [](EngineTxn& t) {
         // The root set is table 2's but the summary names table 70, and the mask must come from
         // the summary: bit 70 % 64 = 6, not bit 2.
         t.set_tree_root(2, 0, 0, 0);
         auto& w = t.sets().write_set();
         w.single_table = true;
         w.single_table_id = 70;
         w.single_table_key = 0x99;
         return ok_status();
       },
       1, uint64_t{1} << 6, 0x99, kAll, 0, {}, kAll, 0},
      {"rooted, unkeyed write",
       [](EngineTxn& t) {
         t.set_tree_root(3, 0, 0, 0);
         // A write without a key could touch any row, so the key word is all ones and no items are
         // listed.
         t.sets().note_write_key(false, 0);
         return ok_status();
       },
       3, 0b1000, kAll, kAll, 0, {}, kAll, 0},
  };
  SharedFile& f = (*e)->file();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto txn = (*e)->begin_write();
    ASSERT_OK(txn);
    // Catalog entries for the made-up tables, so that commit can read them.
    for (uint32_t t : {2u, 3u, 65u}) {
      auto ins = btree::insert(**txn, (*txn)->catalog_root(), catalog_key(t, 0),
                               btree::ValuePayload::bytes(CatalogEntry{}.encode(false)), false);
      ASSERT_OK(ins);
      (*txn)->set_catalog_root(ins->root);
    }
    ASSERT_OK(c.work(**txn));
    // The epoch to be published and the rooted tables are both taken before commit, while the
    // transaction is still active. The epoch later picks the ring record.
    const uint64_t epoch = (*txn)->begin_epoch() + 1;
    const std::set<uint32_t> rooted = (*txn)->roots().rooted_tables();
    // Tables share board entries by id mod 64; the last one written (in
    // ascending id order) names the entry.
    struct Expected {
      NotifyEntry old;
      uint32_t updates = 0;
      uint32_t last = 0;
    };
    std::map<uint32_t, Expected> before;
    // Old entries are read before the commit, since the board's counters carry on from case to
    // case and only the increase can be checked. For tables 1 and 65 the shared entry must rise by
    // 2 and end with id 65.
    for (uint32_t t : rooted) before[t % 64].old = notify_entry(f, t);
    for (uint32_t t : rooted) {
      ++before[t % 64].updates;
      before[t % 64].last = t;
    }
    ASSERT_OK((*txn)->commit());
    const auto w = ring_words(f, epoch);
    EXPECT_EQ(w[0], epoch);
    EXPECT_EQ(w[1], c.kind);
    EXPECT_EQ(w[2], c.table_mask);
    EXPECT_EQ(w[3], c.key);
    EXPECT_EQ(w[4], c.column_mask);
    EXPECT_EQ(w[5], c.item_count);
    for (size_t i = 0; i < c.items.size(); ++i) EXPECT_EQ(w[6 + i], c.items[i]);
    EXPECT_EQ(w[14], c.range);
    EXPECT_EQ(w[15], c.delta);
    for (uint32_t t : rooted) {
      const NotifyEntry n = notify_entry(f, t);
      const Expected& x = before[t % 64];
      EXPECT_EQ(n.seq, x.old.seq + x.updates) << t;
      EXPECT_EQ(n.count, x.old.count + x.updates) << t;
      EXPECT_EQ(n.id, static_cast<int32_t>(x.last)) << t;
      EXPECT_EQ(n.data, 0u);
    }
  }
}

TEST(Commit, NotifyBoardCarriesTheWrittenKeyPrefix) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "none");
  ASSERT_OK(e);
  auto txn = (*e)->begin_write();
  ASSERT_OK(txn);
  ASSERT_OK(put_rows(**txn, 0, 0, 0x0102030400, 0x0102030402));
  ASSERT_OK(put_rows(**txn, 1, 0, 0, 1));
  // These are the 8-byte big-endian keys of the two rows written above. They differ only in the
  // last byte, so narrowing by both leaves a common prefix of 7 bytes.
  const Bytes k1 = {0, 0, 0, 1, 2, 3, 4, 0}, k2 = {0, 0, 0, 1, 2, 3, 4, 1};
  narrow_table_key_prefix((*txn)->sets().write_set().key_prefixes, 0, std::span<const uint8_t>(k1));
  narrow_table_key_prefix((*txn)->sets().write_set().key_prefixes, 0, std::span<const uint8_t>(k2));
  narrow_table_key_prefix((*txn)->sets().write_set().key_prefixes, 1, std::nullopt);
  ASSERT_OK((*txn)->commit());
  const std::string prefix("\0\0\0\x01\x02\x03\x04", 7);
  // The top byte holds the prefix length, 7, and the low 56 bits hold the hash of the prefix.
  // Table 1 was narrowed with no key at all, so its data stays 0.
  EXPECT_EQ(notify_entry((*e)->file(), 0).data, (uint64_t{7} << 56) | (fnv1a64(prefix) & 0x00FFFFFFFFFFFFFFull));
  EXPECT_EQ(notify_entry((*e)->file(), 1).data, 0u);
}

TEST(Commit, BatchReadsAreValidatedAgainstLaterCommits) {
  TempDir dir;
  auto e = open_engine(dir.file("db"), "none");
  ASSERT_OK(e);
  Engine& engine = **e;
  // A failed assertion in this lambda only leaves the lambda; the test itself goes on.
  auto commit_rows = [&](uint32_t table) {
    auto t = engine.begin_write();
    ASSERT_OK(t);
    ASSERT_OK(put_rows(**t, table, 0, 0, 1));
    ASSERT_OK((*t)->commit());
  };
  struct Case {
    const char* what;
    uint64_t read_table_mask;
    uint64_t since_back;  // since = current epoch - since_back, after one commit to table 1
    bool conflict;
  };
  const Case cases[] = {
      {"other table written meanwhile", 0b01, 1, false},
      {"read table written meanwhile", 0b10, 1, true},
      {"nothing committed since", 0b10, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    commit_rows(1);
    // With since_back 1 the window holds just the commit to table 1 made above. Mask 0b10 covers
    // that table and conflicts, 0b01 covers only table 0 and passes. With 0 the window is empty,
    // so even 0b10 passes.
    const uint64_t since = engine.current_epoch() - c.since_back;
    auto txn = engine.begin_write_batch(since);
    ASSERT_OK(txn);
    ReadSet* rs = (*txn)->sets().read_set_mut();
    ASSERT_NE(rs, nullptr);
    rs->table_mask = c.read_table_mask;
    // Keys and columns are set to match everything and the range is switched off, so the table
    // mask alone decides the outcome.
    rs->key_mask = ~uint64_t{0};
    rs->column_mask = ~uint64_t{0};
    rs->range.valid = false;
    ASSERT_OK(put_rows(**txn, 0, 0, 100, 101));
    const uint64_t epoch = engine.current_epoch();
    const uint64_t conflicts = engine.commit_stats().conflict.load();
    Status st = (*txn)->commit();
    EXPECT_TRUE((*txn)->finished());
    if (c.conflict) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().kind(), ErrorKind::WriteConflict);
      EXPECT_EQ(engine.current_epoch(), epoch);
      EXPECT_EQ(engine.commit_stats().conflict.load(), conflicts + 1);
      auto snap = engine.begin_read();
      ASSERT_OK(snap);
      EXPECT_TRUE(holds_rows(*snap, 0, 0, 0));
    } else {
      ASSERT_OK(st);
      EXPECT_EQ(engine.current_epoch(), epoch + 1);
    }
    // The lock is free again either way.
    auto next = engine.try_begin_write();
    ASSERT_OK(next);
    // Two things are checked: the call did not fail, and it actually returned a transaction
    // instead of an empty result.
    ASSERT_TRUE(next->has_value());
    (**next)->abort();
    // Deletes row 100 again so that table 0 is empty when the conflict case expects no rows there.
    // The next case commits to table 1 before taking its epoch, so this commit falls outside its
    // window.
    if (!c.conflict) {
      auto t = engine.begin_write();
      ASSERT_OK(t);
      ASSERT_OK(spine_test::delete_rows(**t, 0, 100, 101));
      ASSERT_OK((*t)->commit());
    }
  }
  // A window of more than 256 epochs cannot be checked: refused.
  const uint64_t since = engine.current_epoch();
  // The 300 commits are empty and the batch notes no reads, so no overlap exists. The refusal
  // comes from the width of the window alone and is counted separately.
  for (int i = 0; i < 300; ++i) {
    auto t = engine.begin_write();
    ASSERT_OK(t);
    ASSERT_OK((*t)->commit());
  }
  auto txn = engine.begin_write_batch(since);
  ASSERT_OK(txn);
  const uint64_t wide = engine.commit_stats().window_too_wide.load();
  Status st = (*txn)->commit();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::WriteConflict);
  EXPECT_EQ(st.error().display(), "optimistic write conflict; retry the transaction");
  EXPECT_EQ(engine.commit_stats().window_too_wide.load(), wide + 1);
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace commit_test {

TEST(Commit, SyncRangesPerRunAndAsOneSpan) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  using Runs = std::vector<std::pair<uint64_t, uint32_t>>;
  struct Case {
    const char* what;
    std::vector<uint64_t> dirty;
    Runs extents;
    bool span;
    Ranges ranges;
  };
  // Ranges are first page and page count. The span over 5 to 7 and 9 also takes in page 8, giving
  // 5 pages; extents 100 to 103 with page 20 give 104 - 20 = 84. Per run, extents keep the order
  // given. A zero-length run still yields one page in a span.
  const Case cases[] = {
      {"pages 5-7 and 9 per run", {5, 6, 7, 9}, {}, false, {{5, 3}, {9, 1}}},
      {"pages 5-7 and 9 as one span", {5, 6, 7, 9}, {}, true, {{5, 5}}},
      {"nothing to sync", {}, {}, false, {}},
      {"nothing to sync, span", {}, {}, true, {}},
      {"extent runs first, per run", {20}, {{100, 4}, {30, 2}}, false, {{100, 4}, {30, 2}, {20, 1}}},
      {"span over extents and pages", {20}, {{100, 4}, {30, 2}}, true, {{20, 84}}},
      {"span over an empty run", {}, {{50, 0}}, true, {{50, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(commit_sync_ranges(c.dirty, c.extents, c.span), c.ranges) << c.what;
}

}  // namespace
}  // namespace orvane
