// The integrity check on clean files and on files damaged one way at a time.
// A damage is made in a write transaction and published by writing the meta
// slot directly, without the bookkeeping of a commit, so the file holds the
// damage and nothing is repaired on the way.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/btree/btree.h"
#include "core/btree/node.h"
#include "core/btree/walk.h"
#include "core/engine/verify.h"
#include "core/pagestore/extent.h"
#include "core/pagestore/freelist.h"
#include "core/row/row.h"
#include "engine-ddl/engine_db.h"

namespace orvane::ddltest {
namespace {

// A committed file with rows in both tables, extents among the notes, and
// freelist entries from a second commit that deleted some rows.
struct Populated {
  // The order of these two members matters: the engine's initializer uses dir, and since members
  // are destroyed in reverse, the engine handle is dropped before the directory object.
  TempDir dir;
  std::shared_ptr<Engine> engine = open_db(dir);

  // The work sits in populate() because the fatal gtest assertions need a function returning void,
  // which a constructor is not. A null engine skips it, so each user of this type has to check
  // db.engine first.
  Populated() {
    if (engine) populate();
  }
  void populate() {
    // Items start with ids 1 to 120. The second commit deletes 10 to 60, which is 51 rows, so 69
    // remain; the index and count messages further down contain that 69. Ids 1 to 9 survive, so
    // later cases can use rows 5 and 6.
    auto txn = begin(*engine);
    EngineRowTxn rt(*txn);
    for (int64_t id = 1; id <= 120; ++id) ASSERT_TRUE(insert_row(rt, kItems, item_row(id)).ok());
    for (int64_t id = 1; id <= 6; ++id) {
      auto st = insert_row(rt, kNotes, note_row(id, id % 2 ? 9000 : 100));
      ASSERT_TRUE(st.ok()) << st.error().display();
    }
    ASSERT_TRUE(txn->commit().ok());
    txn = begin(*engine);
    // rt still refers to the first transaction object, which the assignment above replaced, so the
    // deletes need a wrapper around the new one.
    EngineRowTxn rt2(*txn);
    for (int64_t id = 10; id <= 60; ++id) ASSERT_TRUE(delete_row(rt2, kItems, pk(id)).ok());
    ASSERT_TRUE(delete_row(rt2, kNotes, pk(3)).ok());
    ASSERT_TRUE(txn->commit().ok());
  }
};

// Pages the damage transaction needs come from the high-water mark, not from
// freelist entries (which stay listing them, since no freelist is written).
void drain_free_pages(EngineTxn& txn) {
  // Allocates until a page number reaches the high-water mark the transaction began with, which
  // shows that no reusable page is left. Without this, a page that a later insert takes could
  // still be listed in the freelist, and the file would hold a second damage besides the planted
  // one.
  for (;;) {
    auto p = txn.alloc_page();
    ASSERT_TRUE(p.ok()) << p.error().display();
    if (*p >= txn.begin_meta().high_water) return;
  }
}

struct Roots {
  uint64_t catalog = 0, freelist = 0, extent = 0, high_water = 0;
};

// Starts from a copy of the current meta, so fields not named in Roots keep their values, and
// raises the epoch by one so the written slot counts as the newer state. The abort comes last and
// ends the transaction without a commit; callers must not use txn for further changes afterwards.
void publish_raw(EngineTxn& txn, const Roots& r) {
  MetaPage next = txn.meta();
  next.epoch += 1;
  next.catalog_root = r.catalog;
  next.freelist_root = r.freelist;
  next.extent_root = r.extent;
  next.high_water = r.high_water;
  auto slot = txn.file().write_meta(txn.meta().slot, next);
  ASSERT_TRUE(slot.ok()) << slot.error().display();
  txn.abort();
}

// This is a copy, not a live view. A later put can allocate pages, so callers read
// txn.high_water() again after their last put, or the new pages would lie outside the published
// region.
Roots roots_of(EngineTxn& txn) { return {txn.catalog_root(), txn.freelist_root(), txn.extent_root(), txn.high_water()}; }

// The insert may give the tree a new root page, so the result is stored back through root; two
// puts on the same field therefore build on each other. The final true lets the insert replace the
// value of an existing key.
void put(EngineTxn& txn, uint64_t& root, const std::string& key, const std::string& value) {
  auto r = btree::insert(txn, root, key, btree::ValuePayload::bytes(value), true);
  ASSERT_TRUE(r.ok()) << r.error().display();
  root = r->root;
}

// The first extent a notes row refers to.
std::pair<uint64_t, uint32_t> first_extent(EngineTxn& txn) {
  // Tree 0 of a table holds its rows; higher numbers are its indexes. The checks here are EXPECT
  // because ASSERT cannot be used in a function that returns a value, which is also why an empty
  // list falls back to {0, 0}.
  auto notes = txn.tree_root(kNotes, 0);
  EXPECT_TRUE(notes.ok());
  std::vector<std::pair<uint64_t, uint32_t>> refs;
  EXPECT_TRUE(btree::collect_extent_refs(txn, notes->root, refs).ok());
  EXPECT_FALSE(refs.empty());
  return refs.empty() ? std::pair<uint64_t, uint32_t>{0, 0} : refs.front();
}

std::string page_list_entry(std::vector<uint64_t> pages) { return freelist::encode_pages(pages); }
// Kind 0 goes with page lists and kind 1 with run lists in the cases below. seq keeps two entries
// of one kind apart, so a second put does not overwrite the first.
std::string fl_key(uint16_t seq, uint8_t kind) { return FreelistKey{uint64_t{1} << 40, kind, seq}.encode(); }

// The baseline for the damage tests: both an empty database and one with extents and freelist
// entries must pass, so a failure below comes from the planted damage.
TEST(Verify, CleanFilesPass) {
  TempDir dir;
  auto fresh = open_db(dir);
  ASSERT_TRUE(fresh);
  auto st = fresh->verify();
  EXPECT_TRUE(st.ok()) << st.error().display();

  Populated db;
  ASSERT_TRUE(db.engine);
  st = db.engine->verify();
  EXPECT_TRUE(st.ok()) << st.error().display();
}

TEST(Verify, ReportsEachDamageAndLeavesTheFileAlone) {
  // Each damage returns the message the check must report.
  struct Case {
    const char* name;
    // Runs inside an open write transaction and ends it itself, by commit or publish_raw. The
    // returned text leaves out the "database corrupt: " prefix, which the loop adds.
    std::function<std::string(EngineTxn&)> damage;
  };
  const Case cases[] = {
      {"page allocated and never used",
       [](EngineTxn& txn) {
         // The page is claimed but linked into no tree, and the transaction then ends in a real
         // commit, unlike the other cases here. Commit has no way to know the page is unused, so
         // it stays without an owner.
         auto p = txn.alloc_page();
         EXPECT_TRUE(p.ok());
         EXPECT_TRUE(txn.commit().ok());
         return "page " + std::to_string(*p) + " leaked: neither reachable, freelisted, nor in a run";
       }},
      {"run-list entry overlapping an extent in use",
       [](EngineTxn& txn) {
         drain_free_pages(txn);
         const auto [start, count] = first_extent(txn);
         // The planted run is one page long, so a longer extent makes the overlap partial instead
         // of an exact duplicate. For an extent of 3 pages at page 40 the message names 40+1 and
         // 40+3.
         EXPECT_GT(count, 1u);
         Roots r = roots_of(txn);
         put(txn, r.freelist, fl_key(0, 1), freelist::encode_runs({{start, 1}}));
         r.high_water = txn.high_water();
         publish_raw(txn, r);
         return "extent runs overlap: " + std::to_string(start) + "+1 and " + std::to_string(start) + "+" +
                std::to_string(count);
       }},
      {"page listed by two page-list entries",
       [](EngineTxn& txn) {
         drain_free_pages(txn);
         // The last page below the mark the transaction began with, so the number itself is within
         // the region and only the double listing is wrong. The two entries differ in seq and both
         // stay in the tree.
         const uint64_t p = txn.begin_meta().high_water - 1;
         Roots r = roots_of(txn);
         put(txn, r.freelist, fl_key(0, 0), page_list_entry({p}));
         put(txn, r.freelist, fl_key(1, 0), page_list_entry({p}));
         r.high_water = txn.high_water();
         publish_raw(txn, r);
         return "page " + std::to_string(p) + " listed twice in freelist";
       }},
      {"extent-map entry without an extent value",
       [](EngineTxn& txn) {
         drain_free_pages(txn);
         auto notes = txn.tree_root(kNotes, 0);
         std::vector<std::pair<uint64_t, uint32_t>> refs;
         EXPECT_TRUE(btree::collect_extent_refs(txn, notes->root, refs).ok());
         // Maps two pages beyond the high-water mark that no row refers to. The references were
         // collected before and do not change, so with 2 of them the message says 3 mapped, 2
         // referenced. The roots are read only after the map changes are applied, so they already
         // include the new extent tree.
         txn.map_extent(txn.high_water() + 10, 2);
         EXPECT_TRUE(txn.apply_extent_map_changes().ok());
         Roots r = roots_of(txn);
         publish_raw(txn, r);
         return "extent map disagrees with tree references (" + std::to_string(refs.size() + 1) + " mapped, " +
                std::to_string(refs.size()) + " referenced)";
       }},
      {"freelisted page used by a tree",
       [](EngineTxn& txn) {
         drain_free_pages(txn);
         // The catalog root is reachable in any published state, and the put below changes only
         // the freelist tree, so this page stays in use while it is also listed as free.
         const uint64_t catalog = txn.catalog_root();
         Roots r = roots_of(txn);
         put(txn, r.freelist, fl_key(0, 0), page_list_entry({catalog}));
         r.high_water = txn.high_water();
         publish_raw(txn, r);
         return "page " + std::to_string(catalog) + " both reachable and freelisted";
       }},
      {"freelisted page inside an extent",
       [](EngineTxn& txn) {
         drain_free_pages(txn);
         const auto [start, count] = first_extent(txn);
         Roots r = roots_of(txn);
         // The second page of the extent, not its start, so the check has to compare against the
         // whole run and not just its first page. This needs an extent of at least two pages.
         put(txn, r.freelist, fl_key(0, 0), page_list_entry({start + 1}));
         r.high_water = txn.high_water();
         publish_raw(txn, r);
         return "page " + std::to_string(start + 1) + " both freelisted and inside a run";
       }},
      {"free run covering a tree page",
       [](EngineTxn& txn) {
         drain_free_pages(txn);
         const uint64_t catalog = txn.catalog_root();
         Roots r = roots_of(txn);
         // The same page as in the freelisted-page case, but recorded as a run of length 1 under
         // kind 1, which leads to the message about runs instead of the one about listed pages.
         put(txn, r.freelist, fl_key(0, 1), freelist::encode_runs({{catalog, 1}}));
         r.high_water = txn.high_water();
         publish_raw(txn, r);
         return "page " + std::to_string(catalog) + " both tree-reachable and inside a run";
       }},
      {"tree page at the high-water page",
       [](EngineTxn& txn) {
         Roots r = roots_of(txn);
         // Valid page numbers lie below the high-water mark, so a mark equal to the catalog root
         // puts that page exactly one past the end. Nothing is allocated here, which is why the
         // free pages need not be drained.
         r.high_water = r.catalog;
         publish_raw(txn, r);
         return "page " + std::to_string(r.catalog) + " recorded outside the data region";
       }},
      {"two rows holding one extent",
       [](EngineTxn& txn) {
         drain_free_pages(txn);
         const auto [start, count] = first_extent(txn);
         auto notes = txn.tree_root(kNotes, 0);
         // Key 999 is not among the notes, so the insert adds a second cell for an extent that
         // already has one. The byte length fills all its pages, for example 3 * 4096 = 12288, so
         // length and page count agree.
         auto ins = btree::insert(txn, notes->root, spine_test::row_key(999),
                                  btree::ValuePayload::extent(start, uint64_t{count} * 4096, count), false);
         EXPECT_TRUE(ins.ok()) << ins.error().display();
         Roots r = roots_of(txn);
         // The catalog entry gets the new root and a count raised by one, because publish_raw
         // bypasses the commit that would record them. Without it the published catalog would
         // still lead to the old notes tree, and the second cell would not be seen.
         put(txn, r.catalog, catalog_key(kNotes, 0), CatalogEntry{ins->root, notes->count + 1, 0}.encode(true));
         r.high_water = txn.high_water();
         publish_raw(txn, r);
         return std::string("two cells reference one extent");
       }},
      {"freelist key of the wrong length",
       [](EngineTxn& txn) {
         drain_free_pages(txn);
         Roots r = roots_of(txn);
         // The value is a well-formed empty page list, so only the key is at fault.
         put(txn, r.freelist, "short", page_list_entry({}));
         r.high_water = txn.high_water();
         publish_raw(txn, r);
         return std::string("bad freelist key length");
       }},
      {"extent-map value of the wrong length",
       [](EngineTxn& txn) {
         drain_free_pages(txn);
         Roots r = roots_of(txn);
         // Here the key is well formed and the three-byte value is at fault.
         put(txn, r.extent, extent::map_key(txn.high_water() + 5), "abc");
         r.high_water = txn.high_water();
         publish_raw(txn, r);
         return std::string("bad extent map entry");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Populated db;
    ASSERT_TRUE(db.engine);
    auto txn = begin(*db.engine);
    const std::string expected = "database corrupt: " + c.damage(*txn);
    // The transaction has to be gone before verify runs, since the check takes the writer lock.
    // The meta is read after the damage, so the comparison below covers only what verify itself
    // did.
    txn.reset();
    auto before = db.engine->file().read_meta();
    ASSERT_TRUE(before.ok());

    Status st = db.engine->verify();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::Corrupt);
    EXPECT_EQ(st.error().display(), expected);

    // The check changed no meta slot and gave the writer lock back.
    auto after = db.engine->file().read_meta();
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->epoch, before->epoch);
    EXPECT_EQ(after->catalog_root, before->catalog_root);
    EXPECT_EQ(after->freelist_root, before->freelist_root);
    // A busy lock is not an error for try_begin_write: it answers ok with an empty optional. Both
    // checks are needed to show that the lock is free.
    auto again = db.engine->try_begin_write();
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->has_value());
  }
}

// What verify says of a populated file, clean before, after `damage` was
// committed through a normal commit (so the catalog counts follow the
// damaged trees).
Status verify_after_commit(const std::function<Status(EngineTxn&)>& damage) {
  // Errors from the first verify, the damage or the commit come back through the same Status as
  // the final result. Callers must therefore compare the message; a plain failure does not prove
  // that the damage was found.
  Populated db;
  if (!db.engine) return EngineError::internal("no database");
  ORV_TRY(db.engine->verify());
  auto txn = begin(*db.engine);
  ORV_TRY(damage(*txn));
  ORV_TRY(txn->commit());
  return db.engine->verify();
}

// Index damage the page accounting cannot see: every page still has one
// owner, but an index no longer matches its table's rows. Made through a
// normal commit, so the catalog counts follow the damaged trees.
TEST(Verify, IndexesMustMatchTheirRows) {
  using Damage = std::function<Status(EngineTxn&)>;
  // Computes the entry from item_row(id) without looking for a stored row, so it also works for
  // ids that do not exist. index counts from 0 here, while the matching tree number is index + 1
  // because tree 0 holds the rows.
  auto entry_of = [](EngineTxn& txn, uint32_t index, int64_t id) -> Result<std::pair<Bytes, Bytes>> {
    EngineRowTxn rt(txn);
    const ValueList row = item_row(id);
    ORV_ASSIGN(Bytes pk, primary_key_of_row(*txn.bundle(), kItems, row));
    ORV_ASSIGN(std::optional<Bytes> key, index_entry_key(rt, kItems, index, row, pk));
    if (!key) return EngineError::internal("no entry");
    return std::make_pair(*key, pk);
  };
  auto sv = [](const Bytes& b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); };
  struct Case {
    const char* what;
    Damage damage;
    std::string message;
  };
  const Case cases[] = {
      {"an entry removed",
       [&](EngineTxn& txn) -> Status {
         ORV_ASSIGN(auto e, entry_of(txn, 0, 5));
         ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(kItems, 1));
         ORV_ASSIGN(auto r, btree::remove(txn, t.root, sv(e.first)));
         // The count drops along with the entry, so tree and catalog agree and the check has to
         // find the row whose entry is gone.
         txn.set_tree_root(kItems, 1, r.root, t.count - 1);
         return ok_status();
       },
       "database corrupt: index #1 of table `items` misses the entry of a row"},
      {"an entry pointing at another row",
       [&](EngineTxn& txn) -> Status {
         ORV_ASSIGN(auto e, entry_of(txn, 1, 5));
         ORV_ASSIGN(auto other, entry_of(txn, 1, 6));
         ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(kItems, 2));
         // Keeps the key of row 5 but stores the primary key of row 6 as its value. The key exists
         // already, hence the replacing insert and the unchanged count.
         ORV_ASSIGN(auto r, btree::insert(txn, t.root, sv(e.first), btree::ValuePayload::bytes(sv(other.second)), true));
         txn.set_tree_root(kItems, 2, r.root, t.count);
         return ok_status();
       },
       "database corrupt: index #2 of table `items` has an entry pointing at another row"},
      {"an entry for no row",
       [&](EngineTxn& txn) -> Status {
         // No item has id 999, so its entry is well formed but belongs to nothing. The count rises
         // with it: 69 rows, but 70 entries both in the tree and in the catalog.
         ORV_ASSIGN(auto e, entry_of(txn, 0, 999));
         ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(kItems, 1));
         ORV_ASSIGN(auto r, btree::insert(txn, t.root, sv(e.first), btree::ValuePayload::bytes(sv(e.second)), false));
         txn.set_tree_root(kItems, 1, r.root, t.count + 1);
         return ok_status();
       },
       "database corrupt: index #1 of table `items` holds 70 entries (its catalog entry counts 70) for 69 rows "
       "that have one"},
      {"a table count off by one",
       [&](EngineTxn& txn) -> Status {
         ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(kItems, 0));
         // The tree is left as it is and only the recorded count moves, from 69 to 70.
         txn.set_tree_root(kItems, 0, t.root, t.count + 1);
         return ok_status();
       },
       "database corrupt: table `items` holds 69 rows but its catalog entry counts 70"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status st = verify_after_commit(c.damage);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), c.message);
  }
}

// Row damage that leaves every index entry in place: the stored bytes, the
// key they sit under and the order of the keys. Made through a normal
// commit, so the catalog counts follow the damaged trees.
TEST(Verify, RowsMustBeWhatTheirColumnsEncode) {
  using Damage = std::function<Result<std::string>(EngineTxn&)>;
  auto sv = [](const Bytes& b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); };
  // Stores `value` under the key of `row` in the items tree.
  auto put_row = [&](EngineTxn& txn, const Bytes& key, const Bytes& value) -> Status {
    ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(kItems, 0));
    ORV_ASSIGN(auto r, btree::insert(txn, t.root, sv(key), btree::ValuePayload::bytes(sv(value)), true));
    // Overwriting a key must not change the count, or the check could fail on the count instead of
    // the row bytes.
    txn.set_tree_root(kItems, 0, r.root, r.existed ? t.count : t.count + 1);
    return ok_status();
  };
  // Builds key and value from item_row instead of reading the tree. The cases pass only ids 5 and
  // 6, which the populate step leaves in place.
  auto stored = [&](EngineTxn& txn, int64_t id) -> Result<std::pair<Bytes, Bytes>> {
    ORV_ASSIGN(Bytes key, primary_key_of_row(*txn.bundle(), kItems, item_row(id)));
    ORV_ASSIGN(Bytes value, row::encode(item_row(id), txn.bundle()->column_types[kItems]));
    return std::make_pair(key, value);
  };
  struct Case {
    const char* what;
    Damage damage;
  };
  const Case cases[] = {
      {"a row stored under another row's key",
       [&](EngineTxn& txn) -> Result<std::string> {
         ORV_ASSIGN(auto five, stored(txn, 5));
         ORV_ASSIGN(auto six, stored(txn, 6));
         // The bytes of row 5 replace those of row 6. They decode without error, so the fault
         // shows only when the key is derived again from the decoded columns and compared.
         ORV_TRY(put_row(txn, six.first, five.second));
         return std::string("table `items` holds a row under a key that is not its primary key");
       }},
      {"a byte after the row's encoding",
       [&](EngineTxn& txn) -> Result<std::string> {
         ORV_ASSIGN(auto five, stored(txn, 5));
         // The columns still decode to the same values, so only comparing with a fresh encoding,
         // one byte shorter, reveals the extra byte.
         five.second.push_back(0);
         ORV_TRY(put_row(txn, five.first, five.second));
         return std::string("table `items` holds a row whose bytes are not its values' encoding");
       }},
      {"a null bit past the last column",
       [&](EngineTxn& txn) -> Result<std::string> {
         ORV_ASSIGN(auto five, stored(txn, 5));
         // Sets a null bit that belongs to no column. The decoded values do not change, so this
         // too is found only by encoding them again.
         five.second[0] |= 0x80;
         ORV_TRY(put_row(txn, five.first, five.second));
         return std::string("table `items` holds a row whose bytes are not its values' encoding");
       }},
      {"text that is not UTF-8",
       [&](EngineTxn& txn) -> Result<std::string> {
         ORV_ASSIGN(auto five, stored(txn, 5));
         // The byte 0xFF occurs nowhere in valid UTF-8, and the row keeps its length, so the text
         // check is what fails.
         five.second.back() = 0xFF;
         ORV_TRY(put_row(txn, five.first, five.second));
         return std::string("table `items` holds a row that does not decode: invalid utf-8 in row");
       }},
      {"two keys of a leaf swapped",
       [&](EngineTxn& txn) -> Result<std::string> {
         ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(kNotes, 0));
         ORV_ASSIGN(const uint8_t* old_root, txn.page(t.root));
         // The byte offsets used below hold for a leaf. Should the notes ever grow into a tree
         // with inner pages, this stops the case with a clear message.
         if (btree::page_kind(old_root) != btree::kLeaf) return EngineError::internal("notes root is not a leaf");
         // Pages of the committed state are not changed in place, so the swap is done on a copy
         // with its own page number. That number becomes the tree's root and is the one the
         // message names.
         ORV_ASSIGN(uint64_t root, txn.cow_page(t.root));
         ORV_ASSIGN(uint8_t* page, txn.page_mut(root));
         uint8_t first[2];
         // Swaps the first two 2-byte slots, at offsets 16 and 18, without touching the cells they
         // lead to. Reading the slots in order then gives the second key before the first.
         std::memcpy(first, page + 16, 2);
         std::memmove(page + 16, page + 18, 2);
         std::memcpy(page + 18, first, 2);
         txn.set_tree_root(kNotes, 0, root, t.count);
         return "btree: keys out of order in page " + std::to_string(root);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string message;
    // Adapts a damage that returns its message to the Status form the helper takes. If the damage
    // fails, message stays empty and the comparison below fails as well.
    const Status st = verify_after_commit([&](EngineTxn& txn) -> Status {
      ORV_ASSIGN(message, c.damage(txn));
      return ok_status();
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), "database corrupt: " + message);
  }
}

}  // namespace
}  // namespace orvane::ddltest
