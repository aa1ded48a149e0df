// Helpers of the engine-handle, begin and commit tests: a configuration
// document for a small schema, opening it, and rows written straight into a
// table tree as "notes" stores them (key = the id's key encoding, value = the
// encoded row (id, text)) so that the tests need only the engine's own
// operations and the file still verifies.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/btree/btree.h"
#include "core/btree/cursor.h"
#include "core/engine/engine.h"
#include "core/row/row.h"
#include "types/keycode.h"
#include "sharedfile/fixture.h"

namespace orvane::spine_test {

using orvane::testing::TempDir;

// Tables (ids by name): "items" (0; unique index on name, index on score)
// and "notes" (1; no index).
inline std::string config_doc(const std::string& path, const std::string& durability,
                              const std::string& runtime = "", int size_mb = 4) {
  return "[database]\npath = \"" + path + "\"\nsize_mb = " + std::to_string(size_mb) +
         "\nmax_readers = 16\ndurability = \"" + durability +
         "\"\n" + runtime +
         "[[table]]\nname = \"items\"\nprimary_key = [\"id\"]\n"
         "index = [{ columns = [\"name\"], unique = true }, { columns = [\"score\"] }]\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n"
         "[[table.column]]\nname = \"name\"\ntype = \"text\"\n"
         "[[table.column]]\nname = \"score\"\ntype = \"float64\"\n"
         "[[table]]\nname = \"notes\"\nprimary_key = [\"id\"]\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n"
         "[[table.column]]\nname = \"body\"\ntype = \"text\"\n";
}

inline Result<std::shared_ptr<Engine>> open_engine(const std::string& path, const std::string& durability,
                                                   const std::string& runtime = "", int size_mb = 4) {
  ORV_ASSIGN(Config c, Config::from_toml(config_doc(path, durability, runtime, size_mb)));
  std::vector<std::vector<ProgramSlot>> checks(c.schema.tables.size());
  return Engine::open(c, std::move(checks));
}

inline std::string row_key(uint64_t id) {
  Bytes k;
  (void)keycode::encode_value(k, Value::integer(static_cast<int64_t>(id)));
  return std::string(k.begin(), k.end());
}

// A row of "notes" whose encoding is `len` bytes long (its head takes 17).
inline std::string row_value(uint64_t id, size_t len = 40) {
  constexpr size_t kHead = 17;
  std::string text = "row-" + std::to_string(id) + "-";
  while (text.size() + kHead < len) text.push_back(static_cast<char>('a' + (text.size() + id) % 26));
  const ColumnType types[] = {ColumnType::Int64, ColumnType::Text};
  const Value values[] = {Value::integer(static_cast<int64_t>(id)), Value::text(std::move(text))};
  auto row = row::encode(values, types);
  return row.ok() ? std::string(row->begin(), row->end()) : std::string();
}

// Inserts rows [from, to) into tree (table, index) through the roots cache.
inline Status put_rows(EngineTxn& txn, uint32_t table, uint32_t index, uint64_t from, uint64_t to,
                       size_t len = 40) {
  ORV_ASSIGN(TreeRoots::Item item, txn.tree_root(table, index));
  for (uint64_t id = from; id < to; ++id) {
    const std::string v = row_value(id, len);
    ORV_ASSIGN(auto r, btree::insert(txn, item.root, row_key(id), btree::ValuePayload::bytes(v), true));
    item.root = r.root;
    if (!r.existed) ++item.count;
  }
  txn.set_tree_root(table, index, item.root, item.count);
  return ok_status();
}

inline Status delete_rows(EngineTxn& txn, uint32_t table, uint64_t from, uint64_t to) {
  ORV_ASSIGN(TreeRoots::Item item, txn.tree_root(table, 0));
  for (uint64_t id = from; id < to; ++id) {
    ORV_ASSIGN(auto r, btree::remove(txn, item.root, row_key(id)));
    item.root = r.root;
    if (r.removed) --item.count;
  }
  txn.set_tree_root(table, 0, item.root, item.count);
  return ok_status();
}

// Every (key, value) of a tree at a snapshot.
inline Result<std::vector<btree::Entry>> snapshot_entries(const ReadSnapshot& snap, uint64_t root) {
  std::vector<btree::Entry> out;
  ORV_ASSIGN(auto cur, btree::BTreeCursor::seek_snap(snap.space(), root, btree::KeyBound::none(),
                                                     btree::KeyBound::none()));
  for (;;) {
    ORV_ASSIGN(auto e, cur.next_snap(snap.space()));
    if (!e) break;
    out.push_back(std::move(*e));
  }
  return out;
}

// The rows of table 0 at a snapshot must be exactly ids [from, to).
inline ::testing::AssertionResult holds_rows(const ReadSnapshot& snap, uint32_t table, uint64_t from, uint64_t to,
                                             size_t len = 40) {
  auto entry = snap.tree_root(table, 0);
  if (!entry.ok()) return ::testing::AssertionFailure() << entry.error().display();
  if (entry->count != to - from) return ::testing::AssertionFailure() << "count " << entry->count;
  auto rows = snapshot_entries(snap, entry->root);
  if (!rows.ok()) return ::testing::AssertionFailure() << rows.error().display();
  if (rows->size() != to - from) return ::testing::AssertionFailure() << rows->size() << " rows";
  for (uint64_t id = from; id < to; ++id) {
    const btree::Entry& e = (*rows)[id - from];
    if (e.key != row_key(id) || e.value != row_value(id, len)) {
      return ::testing::AssertionFailure() << "row " << id << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace orvane::spine_test
