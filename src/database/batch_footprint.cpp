// Batch sessions: a write transaction that keeps a summary of what its
// statements read and write, so its commit can be refused when a commit
// since the batch's base touched the same tables, keys or text ranges.
//
// The summary lives in the transaction's read set (core/engine/txn_sets.h):
// the table mask, the key list and mask, the parameter range, and the
// column mask, which holds the statements' batching classes.

#include "database/lib.h"
#include "database/routing.h"
#include "database/session.h"
#include "database/trigger/catalog.h"

namespace orvane {

Result<std::unique_ptr<WriteSession>> Database::begin_batch(uint64_t base) {
  ORV_ASSIGN(auto txn, engine_->begin_write_batch(base));
  return std::make_unique<WriteSession>(shared_from_this(), std::move(txn), SessionContext{});
}

Result<std::unique_ptr<WriteSession>> Database::batch_write_footprint(uint64_t base,
                                                                      std::span<const BatchStatement> statements) {
  ORV_ASSIGN(auto session, begin_batch(base));
  EngineTxn& txn = session->txn();
  ORV_ASSIGN(trigger::CatalogHandle catalog, trigger::catalog_for_txn(*this, txn));
  for (const BatchStatement& st : statements) {
    // Compiled against the committed schema; a failure drops the session,
    // which abandons its transaction and frees the lock.
    ORV_ASSIGN(planner::CompileOutput out, compile(st.sql));
    const CompiledPlan& plan = out.plan;
    ReadSet* sum = txn.sets().read_set_mut();
    if (sum == nullptr) continue;
    // Keyed, and with known columns, only when the statement's rows are
    // rows of its one table: the key of a join's first table says nothing
    // of the other rows it reads, and a trigger body may touch any table.
    for (const TableSet* set : {&plan.footprint.tables_read, &plan.footprint.tables_written}) {
      for (uint32_t id : set->ids()) sum->table_mask |= uint64_t{1} << (id % 64);
    }
    for (uint32_t id : plan.footprint.tables_written.ids()) {
      if (catalog->triggered.count(id)) sum->table_mask = ~uint64_t{0};
    }
    const bool tight = ring_exec::confined(plan, catalog->triggered);
    const std::optional<uint64_t> key = ring_exec::confined_key_hash(*txn.bundle(), plan, st.params, catalog->triggered);
    txn.sets().note_read_key(key.has_value(), key.value_or(0));
    if (const auto range = ring_exec::param_range(plan, st.params)) {
      sum->range.note(std::pair<uint32_t, uint32_t>(range->first, range->second - range->first));
    } else {
      sum->range.note(std::nullopt);
    }
    const auto [exact, classes] = ring_exec::is_batchable(plan);
    sum->column_mask = (exact && tight) ? (sum->column_mask | classes) : ~uint64_t{0};
  }
  return session;
}

}  // namespace orvane
