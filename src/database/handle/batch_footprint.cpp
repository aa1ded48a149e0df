// Batch sessions: a write transaction that keeps a summary of what its
// statements read and write, so its commit can be refused when a commit
// since the batch's base touched the same tables, keys or text ranges.
//
// The summary lives in the transaction's read set (core/engine/txn_sets.h):
// the table mask, the key list and mask, the parameter range, and the
// column mask, which holds the statements' batching classes.

#include "database/handle/lib.h"
#include "database/handle/routing.h"
#include "database/handle/session.h"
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
    // Keyed, and with known columns, only when the statement's rows are
    // rows of its one table: the key of a join's first table says nothing
    // of the other rows it reads, and a trigger body may touch any table.
    ring_exec::note_reads(txn.sets(), *txn.bundle(), out.plan, st.params, catalog->triggered);
  }
  return session;
}

}  // namespace orvane
