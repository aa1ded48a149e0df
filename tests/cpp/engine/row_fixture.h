// A small in-memory database for the row-level tests: a catalog built on a
// MemPageSpace, a RowTxn over a bare page-map transaction (its own roots
// cache, system records in the catalog) and a commit that writes the catalog
// entries back (raising change stamps) and runs the page bookkeeping. Reads
// of committed states go through a SnapshotReader over the same space.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "btree/fixture.h"
#include "core/btree/btree.h"
#include "core/engine/catalog_tree.h"
#include "core/engine/fts_index.h"
#include "core/engine/index_entries.h"
#include "core/engine/read.h"
#include "core/engine/row_txn.h"
#include "core/engine/row_write.h"
#include "core/engine/stream.h"
#include "schema/fixtures.h"

namespace orvane::rowtest {

using orvane::testing::col;
using orvane::testing::expect_error;
using orvane::testing::FakeHost;
using orvane::testing::index_on;
using orvane::testing::StringSource;
using orvane::testing::table;

// Row operations run on a MemTxn, which reads and changes trees through its WriteTxn and keeps
// altered tree roots in a cache until commit writes them to the catalog. Commit then stores the
// new epoch, roots and high water in MemDb::meta, where the next transaction and the next reader
// start. MemDb has to outlive its transactions, which hold a reference to it. A new MemDb already
// has a catalog, because its constructor bootstraps one entry per tree.
inline Value I(int64_t v) { return Value::integer(v); }
inline Value T(std::string v) { return Value::text(std::move(v)); }
inline Value N() { return Value::null(); }

// Returns an owning copy, so the result stays valid after b is gone.
inline std::string view(const Bytes& b) { return std::string(b.begin(), b.end()); }

class MemDb {
 public:
  explicit MemDb(std::vector<TableDef> tables, BundlePrograms programs = {}, uint64_t pages = 8192)
      : space(pages, orvane::testing::kFirstData) {
    // The starting epoch and high water must be in place before bootstrap, which opens its
    // WriteTxn from meta.
    meta.epoch = 1;
    meta.high_water = orvane::testing::kFirstData;
    host.oldest_word = 0;
    Schema schema = orvane::testing::schema_of(std::move(tables));
    // Compiling has to come before the next statement, which moves the schema away. Programs
    // passed in by a test are used as they are if they hold check programs.
    if (programs.check_programs.empty()) programs = compile_programs(schema, nullptr, nullptr);
    bundle = SchemaBundle::build(std::move(schema), std::move(programs));
    bootstrap();
  }

  // Reads of the last committed state.
  std::unique_ptr<SnapshotReader> reader(uint64_t work_budget = 0, std::function<bool()> live = {}) {
    // The catalog root is taken at the time of the call, so a reader made before a commit goes on
    // reading from the earlier root.
    return std::make_unique<SnapshotReader>(space, meta.catalog_root, bundle, work_budget, std::move(live));
  }

  MemPageSpace space;
  FakeHost host;
  TxnBegin meta;
  std::shared_ptr<const SchemaBundle> bundle;
  std::optional<uint64_t> extent_threshold;
  // Used by transactions only: reader() has a parameter of the same name that hides this field, so
  // its budget must be passed explicitly.
  uint64_t work_budget = 0;
  std::set<uint32_t> fulltext;  // tables the "current bundle" calls full-text

 private:
  void bootstrap();
};

class MemTxn final : public RowTxn {
 public:
  explicit MemTxn(MemDb& db) : db_(db), w_(db.space, db.host, db.meta) {}

  WriteTxn& pages() override { return w_; }
  const SchemaBundle& bundle() const override { return *db_.bundle; }
  // The first request for a tree reads its catalog entry; later ones come from roots_, so a root
  // given to set_tree_root is seen before commit writes it to the catalog.
  Result<TreeRoots::Item> tree_root(uint32_t t, uint32_t i) override {
    if (auto hit = roots_.find(t, i)) return *hit;
    ORV_ASSIGN(CatalogEntry e, read_catalog_entry_txn(w_, w_.catalog_root(), t, i));
    roots_.cache(t, i, {e.root, e.count});
    return TreeRoots::Item{e.root, e.count};
  }
  void set_tree_root(uint32_t t, uint32_t i, uint64_t root, uint64_t count) override {
    roots_.set(t, i, {root, count});
  }
  Result<std::optional<std::string>> system_record_get(std::string_view key) override {
    ++sysrec_reads;
    return btree::get_txn(w_, w_.catalog_root(), catalog_system_key(key));
  }
  Status system_record_put(std::string_view key, std::string_view value) override {
    ++sysrec_writes;
    ORV_ASSIGN(auto r, btree::insert(w_, w_.catalog_root(), catalog_system_key(key),
                                     btree::ValuePayload::bytes(value), true));
    // The insert may return a different root. Without storing it, later lookups and the commit
    // would start from the tree as it was before this record.
    w_.set_catalog_root(r.root);
    return ok_status();
  }
  Result<bool> system_record_delete(std::string_view key) override {
    ++sysrec_deletes;
    // The returned flag tells the caller whether the key was there; an absent key is not an error.
    ORV_ASSIGN(auto r, btree::remove(w_, w_.catalog_root(), catalog_system_key(key)));
    w_.set_catalog_root(r.root);
    return r.removed;
  }
  uint64_t begin_epoch() const override { return db_.meta.epoch; }
  bool capture_enabled() const override { return capture; }
  std::optional<uint64_t> extent_threshold() const override { return db_.extent_threshold; }
  uint64_t work_budget() const override { return db_.work_budget; }
  std::atomic<uint64_t>& rows_used() override { return used_; }
  RowTxnState& state() override { return state_; }
  bool current_is_fulltext(uint32_t t) const override { return db_.fulltext.count(t) != 0; }
  Status fts_index_row(uint32_t t, std::span<const Value> row, std::span<const uint8_t>, bool add) override {
    // The qualification is needed, since the bare name would find this member instead of the free
    // function.
    return orvane::fts_index_row(*this, t, row, add);
  }

  // Writes the changed catalog entries (table trees with a raised change
  // stamp) and runs the page bookkeeping of a commit.
  Status commit() {
    std::map<std::pair<uint32_t, uint32_t>, TreeRoots::Item> items(roots_.items().begin(), roots_.items().end());
    // The change stamp is kept only in the entry of index 0, so a rooted table needs that entry
    // written even if only another index changed. With (3, 1) in the map and table 3 rooted, (3,
    // 0) is added here.
    for (uint32_t t : roots_.rooted_tables()) {
      if (!items.count({t, 0})) {
        ORV_ASSIGN(auto it, tree_root(t, 0));
        items[{t, 0}] = it;
      }
    }
    for (const auto& [k, item] : items) {
      CatalogEntry e{item.root, item.count, 0};
      if (k.second == 0) {
        auto old = read_catalog_entry_txn(w_, w_.catalog_root(), k.first, 0);
        // A rooted table goes from stamp 4 to 5, however many of its trees changed, and another
        // keeps 4. An entry that cannot be read counts as 0.
        e.change_stamp = (old.ok() ? old->change_stamp : 0) + (roots_.rooted_tables().count(k.first) ? 1 : 0);
      }
      ORV_ASSIGN(auto r, btree::insert(w_, w_.catalog_root(), catalog_key(k.first, k.second),
                                       btree::ValuePayload::bytes(e.encode(k.second == 0)), true));
      w_.set_catalog_root(r.root);
    }
    // The freelist is written after the catalog and extent map updates, as those can still
    // allocate and free pages it has to record.
    ORV_TRY(w_.apply_extent_map_changes());
    const uint64_t epoch = db_.meta.epoch + 1;
    ORV_TRY(w_.write_freelist(epoch));
    ORV_TRY(w_.flush_extent_buffer());
    // Nothing below can fail, so an error in an earlier step returns with the previous epoch and
    // roots still in meta.
    db_.meta.epoch = epoch;
    db_.meta.catalog_root = w_.catalog_root();
    db_.meta.freelist_root = w_.freelist_root();
    db_.meta.high_water = w_.high_water();
    db_.meta.extent_root = w_.extent_root();
    return ok_status();
  }

  TreeRoots& roots() { return roots_; }
  bool capture = true;
  // The counters go up before the tree is touched, so they count calls, including those that fail
  // or find nothing.
  int sysrec_reads = 0;
  int sysrec_writes = 0;
  int sysrec_deletes = 0;

 private:
  MemDb& db_;
  WriteTxn w_;
  TreeRoots roots_;
  RowTxnState state_;
  std::atomic<uint64_t> used_{0};
};

// The fatal gtest assertions return from the enclosing function and so need one that returns void,
// which a constructor is not.
inline void MemDb::bootstrap() {
  WriteTxn w(space, host, meta);
  auto put = [&](const std::string& k, const std::string& v) {
    auto r = btree::insert(w, w.catalog_root(), k, btree::ValuePayload::bytes(v), false);
    ASSERT_TRUE(r.ok()) << r.error().display();
    w.set_catalog_root(r->root);
  };
  put(catalog_schema_key(), view(bundle->schema.encode()));
  for (const TableDef& t : bundle->schema.tables) {
    // The bound is inclusive because index 0 is the table's own tree: two indexes give entries 0,
    // 1 and 2. The entries must exist before a MemTxn asks tree_root for them.
    for (uint32_t i = 0; i <= t.indexes.size(); ++i) put(catalog_key(t.id, i), std::string(16, '\0'));
    if (t.kind.fts) put(catalog_key(t.id, kFtsIndexId), std::string(16, '\0'));
  }
  ASSERT_TRUE(w.write_freelist(meta.epoch + 1).ok());
  // Epoch 1 becomes 2 here, matching the epoch just given to write_freelist.
  meta.epoch += 1;
  meta.catalog_root = w.catalog_root();
  meta.freelist_root = w.freelist_root();
  meta.high_water = w.high_water();
}

// Every entry of tree (table, index) as (key, value), read through `txn`.
inline std::vector<std::pair<std::string, std::string>> tree_entries(MemTxn& txn, uint32_t t, uint32_t i) {
  std::vector<std::pair<std::string, std::string>> out;
  auto root = txn.tree_root(t, i);
  EXPECT_TRUE(root.ok());
  if (!root.ok()) return out;
  // Reading through the transaction's own pages includes changes that are not committed yet.
  auto cur = btree::BTreeCursor::seek_txn(txn.pages(), root->root, btree::KeyBound::none(), btree::KeyBound::none());
  EXPECT_TRUE(cur.ok());
  for (;;) {
    auto e = cur->next_txn(txn.pages());
    EXPECT_TRUE(e.ok());
    // Stops at an error or at the end of the tree. After an error the caller gets the entries read
    // so far, with the test already marked as failed.
    if (!e.ok() || !*e) break;
    out.emplace_back((*e)->key, (*e)->value);
  }
  return out;
}

}  // namespace orvane::rowtest
