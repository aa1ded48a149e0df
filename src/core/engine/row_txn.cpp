/*
 * Forwards the row-write interface to one borrowed engine transaction, so pages, tree roots,
 * system records and the rows-used counter are the transaction's own, and several adapters over it
 * work on the same data. Two answers come from the engine instead: the extent threshold and the
 * current full-text check. The only thing an adapter keeps for itself is a pointer to the
 * transaction's attached caches.
 */
#include "core/engine/row_txn.h"

#include "core/engine/engine.h"
#include "core/engine/fts_index.h"

namespace orvane {

WriteTxn& EngineRowTxn::pages() { return txn_; }
const SchemaBundle& EngineRowTxn::bundle() const { return *txn_.bundle(); }
Result<TreeRoots::Item> EngineRowTxn::tree_root(uint32_t table_id, uint32_t index_id) {
  return txn_.tree_root(table_id, index_id);
}
void EngineRowTxn::set_tree_root(uint32_t table_id, uint32_t index_id, uint64_t root, uint64_t count) {
  txn_.set_tree_root(table_id, index_id, root, count);
}
Result<std::optional<std::string>> EngineRowTxn::system_record_get(std::string_view key) {
  return txn_.system_record_get(key);
}
Status EngineRowTxn::system_record_put(std::string_view key, std::string_view value) {
  return txn_.system_record_put(key, value);
}
Result<std::optional<std::string>> EngineRowTxn::system_record_replace(std::string_view key,
                                                                       std::string_view value) {
  return txn_.system_record_replace(key, value);
}
// Passes the turns on to the transaction's put; the base class version would drop them and write
// with a plain put.
Status EngineRowTxn::system_record_put_near(std::string_view key, std::string_view value, btree::Turns& turns) {
  return txn_.system_record_put(key, value, turns);
}
Result<std::optional<std::string>> EngineRowTxn::system_record_replace_near(std::string_view key,
                                                                            std::string_view value,
                                                                            btree::Turns& turns) {
  return txn_.system_record_replace(key, value, turns);
}
Result<bool> EngineRowTxn::system_record_delete(std::string_view key) { return txn_.system_record_delete(key); }
uint64_t EngineRowTxn::begin_epoch() const { return txn_.begin_epoch(); }
bool EngineRowTxn::capture_enabled() const { return txn_.capture_enabled(); }
std::optional<uint64_t> EngineRowTxn::extent_threshold() const { return txn_.engine().extent_threshold(); }
uint64_t EngineRowTxn::work_budget() const { return txn_.work_budget(); }
std::atomic<uint64_t>& EngineRowTxn::rows_used() { return txn_.rows_used(); }
void EngineRowTxn::note_written_row(uint32_t table_id, std::span<const uint8_t> primary_key) {
  txn_.sets().note_written_row(table_id, primary_key);
}
RowTxnState& EngineRowTxn::state() {
  // The pointer is fetched on the first call and reused, so it must not outlive the transaction
  // that owns the state.
  if (state_ == nullptr) state_ = &txn_.attached<RowTxnState>();
  return *state_;
}

// Asks the engine's bundle, not the transaction's, so the answer can differ from bundle(). No
// bundle, or an id past its tables (id 3 of 3 tables), gives false.
bool EngineRowTxn::current_is_fulltext(uint32_t table_id) const {
  const auto current = txn_.engine().bundle();
  return current && table_id < current->schema.tables.size() && current->schema.tables[table_id].kind.fts;
}

Status EngineRowTxn::fts_index_row(uint32_t table_id, std::span<const Value> row, std::span<const uint8_t>,
                                   bool add) {
  // The qualifier is needed: the member of the same name hides the free function. The primary key
  // is not passed on.
  return orvane::fts_index_row(*this, table_id, row, add);
}

}  // namespace orvane
