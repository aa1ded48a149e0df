#include "core/engine/verify.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/btree/btree.h"
#include "core/btree/cursor.h"
#include "core/btree/node.h"
#include "core/btree/walk.h"
#include "core/engine/catalog_tree.h"
#include "core/engine/index_entries.h"
#include "core/engine/row_txn.h"
#include "core/engine/engine.h"
#include "core/pagestore/extent.h"
#include "core/pagestore/freelist.h"
#include "core/pagestore/write_txn.h"
#include "core/row/row.h"
#include "core/shm/wal.h"
#include "types/bytes.h"

namespace orvane {

namespace {

using Run = std::pair<uint64_t, uint32_t>;

// Visits every entry of a tree in key order; root 0 is an empty tree.
template <class Fn>
Status for_each_entry(WriteTxn& txn, uint64_t root, const btree::KeyBound& lower, const btree::KeyBound& upper,
                      Fn&& fn) {
  if (root == 0) return ok_status();
  ORV_ASSIGN(auto cur, btree::BTreeCursor::seek_txn(txn, root, lower, upper));
  for (;;) {
    ORV_ASSIGN(auto e, cur.next_txn(txn));
    if (!e) return ok_status();
    ORV_TRY(fn(*e));
  }
}

// Roots named by the catalog's tree entries, in key order. Entries of other
// lengths than a catalog entry's are not roots and are skipped here.
Result<std::vector<uint64_t>> catalog_tree_roots(WriteTxn& txn) {
  std::vector<uint64_t> roots;
  const std::string lo(1, static_cast<char>(kCatalogTreeTag));
  const std::string hi(1, static_cast<char>(kCatalogSystemTag));
  ORV_TRY(for_each_entry(txn, txn.catalog_root(), btree::KeyBound::incl(lo), btree::KeyBound::excl(hi),
                         [&](const btree::Entry& e) -> Status {
                           if (e.value.size() == 16 || e.value.size() == 24) {
                             roots.push_back(btree::rd64(reinterpret_cast<const uint8_t*>(e.value.data())));
                           }
                           return ok_status();
                         }));
  return roots;
}

std::string run_text(const Run& r) { return std::to_string(r.first) + "+" + std::to_string(r.second); }

EngineError page_error(uint64_t p, const char* what) {
  return EngineError::corrupt("page " + std::to_string(p) + " " + what);
}

// The rows of table `t` with their keys, each checked against what the
// table's columns allow: the stored bytes must be exactly the encoding of
// the values they decode to (so no slot, bitmap bit or padding byte holds
// anything a write would not have put there; the decoder refuses text that
// is not UTF-8), a column declared NOT NULL (and not computed) must hold a
// value, and the row must be stored under its own primary key.
Status verified_rows(WriteTxn& txn, const SchemaBundle& bundle, const TableDef& t, uint64_t root,
                     std::vector<ValueList>& rows, std::vector<Bytes>& keys) {
  if (t.id >= bundle.column_types.size()) return EngineError::internal("no column types for a live table");
  const std::span<const ColumnType> types(bundle.column_types[t.id]);
  const std::string who = "table `" + t.name + "`";
  Bytes again;
  return for_each_entry(txn, root, btree::KeyBound::none(), btree::KeyBound::none(),
                        [&](const btree::Entry& e) -> Status {
                          const std::span<const uint8_t> stored = as_bytes(e.value);
                          auto row = row::decode(stored, types);
                          if (!row.ok()) {
                            return EngineError::corrupt(who + " holds a row that does not decode: " +
                                                        row.error().message());
                          }
                          ORV_TRY(row::encode_into(*row, types, again));
                          if (again.size() != stored.size() ||
                              !std::equal(again.begin(), again.end(), stored.begin())) {
                            return EngineError::corrupt(who + " holds a row whose bytes are not its values' encoding");
                          }
                          for (size_t c = 0; c < row->size() && c < t.columns.size(); ++c) {
                            const Value& v = (*row)[c];
                            const ColumnDef& col = t.columns[c];
                            if (v.is_null() && !col.nullable && !col.generated) {
                              return EngineError::corrupt(who + " holds a NULL in NOT NULL column `" + col.name + "`");
                            }
                          }
                          ORV_ASSIGN(Bytes pk, primary_key_of_row(bundle, t.id, *row));
                          if (pk.size() != e.key.size() ||
                              !std::equal(pk.begin(), pk.end(), reinterpret_cast<const uint8_t*>(e.key.data()))) {
                            return EngineError::corrupt(who + " holds a row under a key that is not its primary key");
                          }
                          rows.push_back(std::move(*row));
                          keys.push_back(std::move(pk));
                          return ok_status();
                        });
}

}  // namespace

Status verify_page_accounting(WriteTxn& txn, const std::vector<uint64_t>& logged) {
  const uint64_t first_data = txn.space().first_data_page();
  const uint64_t high_water = txn.high_water();

  // One set for every tree, so a page owned twice fails inside the walk.
  std::set<uint64_t> reachable;
  ORV_TRY(btree::collect_pages(txn, txn.catalog_root(), reachable));
  ORV_ASSIGN(std::vector<uint64_t> roots, catalog_tree_roots(txn));
  for (uint64_t root : roots) ORV_TRY(btree::collect_pages(txn, root, reachable));
  ORV_TRY(btree::collect_pages(txn, txn.freelist_root(), reachable));
  ORV_TRY(btree::collect_pages(txn, txn.extent_root(), reachable));
  // The trees walk; now their keys must be where a descent looks for them.
  for (uint64_t root : roots) ORV_TRY(btree::check_key_order(txn, root));
  for (uint64_t root : {txn.catalog_root(), txn.freelist_root(), txn.extent_root()}) {
    ORV_TRY(btree::check_key_order(txn, root));
  }

  std::vector<Run> references;
  ORV_ASSIGN(roots, catalog_tree_roots(txn));
  for (uint64_t root : roots) ORV_TRY(btree::collect_extent_refs(txn, root, references));
  // System records in the catalog may hold extent values too.
  ORV_TRY(btree::collect_extent_refs(txn, txn.catalog_root(), references));
  std::sort(references.begin(), references.end());
  for (size_t i = 1; i < references.size(); ++i) {
    if (references[i].first == references[i - 1].first) {
      return EngineError::corrupt("two cells reference one extent");
    }
  }

  std::vector<Run> mapped;
  ORV_TRY(for_each_entry(txn, txn.extent_root(), btree::KeyBound::none(), btree::KeyBound::none(),
                         [&](const btree::Entry& e) -> Status {
                           if (e.key.size() != 8 || e.value.size() != 4) {
                             return EngineError::corrupt("bad extent map entry");
                           }
                           uint64_t start = 0;
                           for (unsigned char c : e.key) start = (start << 8) | c;
                           mapped.emplace_back(start, btree::rd32(reinterpret_cast<const uint8_t*>(e.value.data())));
                           return ok_status();
                         }));
  if (mapped != references) {
    return EngineError::corrupt("extent map disagrees with tree references (" + std::to_string(mapped.size()) +
                                " mapped, " + std::to_string(references.size()) + " referenced)");
  }

  std::set<uint64_t> freelisted;
  std::vector<Run> all_runs = mapped;
  ORV_TRY(for_each_entry(txn, txn.freelist_root(), btree::KeyBound::none(), btree::KeyBound::none(),
                         [&](const btree::Entry& e) -> Status {
                           if (e.key.size() != kFreelistKeyLen) return EngineError::corrupt("bad freelist key length");
                           if (static_cast<uint8_t>(e.key[8]) == 1) {
                             ORV_ASSIGN(auto runs, freelist::decode_runs(e.value, first_data, txn.space().page_count()));
                             for (const FreeRun& r : runs) all_runs.emplace_back(r.start, r.count);
                             return ok_status();
                           }
                           const auto* b = reinterpret_cast<const uint8_t*>(e.value.data());
                           for (size_t off = 0; off + 8 <= e.value.size(); off += 8) {
                             const uint64_t p = btree::rd64(b + off);
                             if (!freelisted.insert(p).second) return page_error(p, "listed twice in freelist");
                           }
                           return ok_status();
                         }));

  std::sort(all_runs.begin(), all_runs.end());
  for (size_t i = 1; i < all_runs.size(); ++i) {
    const Run& a = all_runs[i - 1];
    const Run& b = all_runs[i];
    // start + count cannot wrap: mapped runs come from extent values the
    // walk accepted and freelist runs from the decoder, which checks both.
    if (b.first < a.first + a.second) {
      return EngineError::corrupt("extent runs overlap: " + run_text(a) + " and " + run_text(b));
    }
  }

  for (uint64_t p : freelisted) {
    if (extent::runs_contain(all_runs, p)) return page_error(p, "both freelisted and inside a run");
  }
  for (uint64_t p : reachable) {
    if (extent::runs_contain(all_runs, p)) return page_error(p, "both tree-reachable and inside a run");
  }
  for (uint64_t p : logged) {
    if (extent::runs_contain(all_runs, p)) {
      return page_error(p, "is inside an extent run but the log still holds a page image of it");
    }
  }
  for (uint64_t p : freelisted) {
    if (reachable.count(p) != 0) return page_error(p, "both reachable and freelisted");
  }
  for (uint64_t p = first_data; p < high_water; ++p) {
    if (reachable.count(p) == 0 && freelisted.count(p) == 0 && !extent::runs_contain(all_runs, p)) {
      return page_error(p, "leaked: neither reachable, freelisted, nor in a run");
    }
  }
  for (const std::set<uint64_t>* set : {&reachable, &freelisted}) {
    for (uint64_t p : *set) {
      if (p >= high_water || p < first_data) return page_error(p, "recorded outside the data region");
    }
  }
  return ok_status();
}

Status verify_indexes(EngineTxn& txn) {
  const std::shared_ptr<const SchemaBundle> bundle = txn.bundle();
  EngineRowTxn rt(txn);
  for (const TableDef& t : bundle->schema.tables) {
    if (t.dead) continue;
    ORV_ASSIGN(TreeRoots::Item table_tree, txn.tree_root(t.id, 0));
    std::vector<ValueList> rows;
    std::vector<Bytes> keys;
    ORV_TRY(verified_rows(txn, *bundle, t, table_tree.root, rows, keys));
    if (table_tree.count != rows.size()) {
      return EngineError::corrupt("table `" + t.name + "` holds " + std::to_string(rows.size()) +
                                  " rows but its catalog entry counts " + std::to_string(table_tree.count));
    }
    for (uint32_t i = 0; i < t.indexes.size(); ++i) {
      const IndexDef& ix = t.indexes[i];
      // A partial index's membership needs its compiled predicate, and an
      // expression part its program; without them the rows cannot say
      // which entries belong, so such an index is left to the page checks.
      if (ix.predicate) continue;
      const bool expression = std::any_of(ix.columns.begin(), ix.columns.end(),
                                          [](uint16_t c) { return c == kExprKeyPart; });
      if (expression && (t.id >= bundle->key_expr_programs.size() || i >= bundle->key_expr_programs[t.id].size() ||
                         bundle->key_expr_programs[t.id][i].empty())) {
        continue;
      }
      const std::string who = "index " + (ix.name ? "`" + *ix.name + "`" : "#" + std::to_string(i + 1)) +
                              " of table `" + t.name + "`";
      ORV_ASSIGN(TreeRoots::Item tree, txn.tree_root(t.id, i + 1));
      uint64_t expected = 0;
      for (size_t r = 0; r < rows.size(); ++r) {
        ORV_ASSIGN(std::optional<Bytes> key, index_entry_key(rt, t.id, i, rows[r], keys[r]));
        if (!key) continue;
        ++expected;
        const std::string_view k(reinterpret_cast<const char*>(key->data()), key->size());
        const std::string_view pk(reinterpret_cast<const char*>(keys[r].data()), keys[r].size());
        ORV_ASSIGN(auto hit, btree::get_txn(txn, tree.root, k));
        if (!hit) return EngineError::corrupt(who + " misses the entry of a row");
        if (*hit != pk) return EngineError::corrupt(who + " has an entry pointing at another row");
      }
      // Every row's entry is there; an entry beyond them points at a row
      // that does not hold its key parts.
      uint64_t held = 0;
      ORV_TRY(for_each_entry(txn, tree.root, btree::KeyBound::none(), btree::KeyBound::none(),
                             [&](const btree::Entry&) -> Status {
                               ++held;
                               return ok_status();
                             }));
      if (held != expected || tree.count != held) {
        return EngineError::corrupt(who + " holds " + std::to_string(held) + " entries (its catalog entry counts " +
                                    std::to_string(tree.count) + ") for " + std::to_string(expected) +
                                    " rows that have one");
      }
    }
  }
  return ok_status();
}

Status Engine::verify() {
  ORV_ASSIGN(auto txn, begin_write());
  // Under the writer lock the log's records stay as they are. A record past
  // the published epoch was never published; the next commit writes over it.
  auto logged = WalFile::logged_pages(file(), txn->begin_meta().epoch);
  if (!logged.ok()) return logged.take_error();
  Status st = verify_page_accounting(*txn, *logged);
  if (st.ok()) st = verify_indexes(*txn);
  txn->abort();
  return st;
}

}  // namespace orvane
