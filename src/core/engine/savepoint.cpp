/*
 * Takes copies of a write transaction's in-memory state and puts them back, so that later work can
 * be undone without ending the transaction. A full savepoint pairs the copied page map, tree
 * roots, write set and schema flag with the depth and epoch of a layer it opens. Rollback restores
 * the copies and then rolls the layers back to that depth, while release gives up the layers and
 * keeps the writes. Both check depth and epoch first. Reset uses no token and returns the pages,
 * bundle, roots and row state to a starting point.
 */
#include "core/engine/savepoint.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/engine/engine.h"
#include "core/engine/row_txn.h"

namespace orvane {

namespace {

std::string page_list(const std::vector<uint64_t>& pages) {
  std::string out = "[";
  for (size_t i = 0; i < pages.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(pages[i]);
  }
  return out + "]";
}

// Keys and items print as nested pairs: key (3, 0) with root 17 and count 5 gives "[((3, 0), (17,
// 5))]", and an empty map gives "[]".
std::string roots_list(const std::map<std::pair<uint32_t, uint32_t>, TreeRoots::Item>& roots) {
  std::string out = "[";
  bool first = true;
  for (const auto& [key, item] : roots) {
    if (!first) out += ", ";
    first = false;
    out += "((" + std::to_string(key.first) + ", " + std::to_string(key.second) + "), (" +
           std::to_string(item.root) + ", " + std::to_string(item.count) + "))";
  }
  return out + "]";
}

// The cached control record must describe the record as it now stands in
// the catalog; dropping it makes the next write read it again.
void forget_capture_cache(EngineTxn& txn) { txn.attached<RowTxnState>().cdc_control.reset(); }

}  // namespace

SavepointState savepoint_state(EngineTxn& txn) {
  SavepointState s;
  s.pages = txn.page_map_state();
  s.roots = txn.roots().items();
  s.rooted = txn.roots().rooted_tables();
  return s;
}

SavepointToken savepoint_full(EngineTxn& txn) {
  SavepointToken t;
  t.write_summary = txn.sets().write_set();
  t.state = savepoint_state(txn);
  t.extents = txn.extent_state();
  t.rooted_mask = txn.roots().rooted_mask();
  t.schema_changed = txn.schema_changed();
  // Opened after the copies above are taken, so they describe the transaction as it stood before
  // this layer.
  const auto [depth, epoch] = txn.open_layer();
  t.depth = depth;
  t.epoch = epoch;
  if (txn.tracing()) {
    std::fprintf(stderr, "[sp] savepoint_full: pristine=%s dirty=%s layer_depth=%llu catalog_root=%llu\n",
                 t.state.pages.pristine ? "true" : "false", page_list(t.state.pages.dirty).c_str(),
                 static_cast<unsigned long long>(depth), static_cast<unsigned long long>(txn.catalog_root()));
  }
  return t;
}

// Takes `state` by value because its parts are moved into the transaction. The trace has to come
// first, as it prints both the state being restored and the one being replaced.
void rollback_to_inner(EngineTxn& txn, SavepointState state) {
  if (txn.tracing()) {
    std::fprintf(stderr,
                 "[sp] rollback_to_inner: restore catalog_root=%llu table_roots=%s dirty=%zu (was catalog_root=%llu "
                 "table_roots.len=%zu dirty.len=%zu) inplace_undo.len=%zu (NOT restored)\n",
                 static_cast<unsigned long long>(state.pages.catalog_root), roots_list(state.roots).c_str(),
                 state.pages.dirty.size(), static_cast<unsigned long long>(txn.catalog_root()),
                 txn.roots().items().size(), txn.dirty_pages_sorted().size(), txn.inplace_undo_size());
  }
  txn.roots().restore_items(std::move(state.roots));
  txn.roots().restore_rooted(std::move(state.rooted));
  txn.restore_page_map(std::move(state.pages));
  forget_capture_cache(txn);
}

Status rollback_to_savepoint(EngineTxn& txn, const SavepointToken& token) {
  // A failed check returns here, before any state has been touched.
  ORV_TRY(txn.check_layer(token.depth, token.epoch));
  // Copies the state out of the const token, which therefore stays whole after the rollback.
  rollback_to_inner(txn, token.state);
  txn.restore_schema_changed(token.schema_changed);
  txn.roots().restore_rooted_mask(token.rooted_mask);
  // The key-prefix map is not part of a savepoint: a prefix only ever
  // narrows, so keeping the narrower one stays sound.
  WriteSet& w = txn.sets().write_set();
  // Moved out first because the next assignment overwrites the whole write set, prefixes included.
  KeyPrefixMap prefixes = std::move(w.key_prefixes);
  w = token.write_summary;
  w.key_prefixes = std::move(prefixes);
  return txn.rollback_layers(token.depth, token.extents);
}

// Roots, page map and write set are left as they are, so what was written since the savepoint
// stays in the transaction.
Status release_savepoint(EngineTxn& txn, const SavepointToken& token) {
  ORV_TRY(txn.check_layer(token.depth, token.epoch));
  txn.release_layers(token.depth);
  return ok_status();
}

void reset_txn(EngineTxn& txn) {
  txn.reset_pages();
  txn.restore_schema_changed(false);
  txn.set_bundle(txn.engine().bundle());
  txn.roots().clear();
  RowTxnState& state = txn.attached<RowTxnState>();
  state.watermarks.clear();
  // The control record is read again from the begin state.
  state.cdc_control.reset();
  txn.sets().write_set().single_table = false;
  txn.rows_used().store(0);
}

}  // namespace orvane
