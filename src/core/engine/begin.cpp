// Beginning read snapshots and write transactions.
#include <ctime>

#include "core/engine/engine.h"
#include "core/shm/writer_lock.h"

namespace orvane {

Result<ReadSnapshot> Engine::begin_read() {
  ORV_ASSIGN(ReaderPin pin, file_->begin_read());
  auto b = bundle();
  // Must be worked out before b is moved into the snapshot below.
  const bool fresh = pin.meta.schema_epoch == b->epoch;
  ReadSnapshot snap(shared_from_this(), std::move(b), pin, max_work_rows_);
  if (fresh) return snap;
  // The bundle is older than the state the snapshot sees: give the slot back
  // first (a reload takes one of its own), reload once, and claim again.
  ORV_TRY(snap.release());
  ORV_TRY(reload_schema());
  ORV_ASSIGN(ReaderPin again, file_->begin_read());
  return ReadSnapshot(shared_from_this(), bundle(), again, max_work_rows_);
}

// The base class is built first, so it can still use the engine and exclusive parameters before
// they are moved into members. The later initialisers go through engine_ because the parameter is
// empty by then, which requires engine_ to be declared ahead of bundle_ and work_budget_.
EngineTxn::EngineTxn(std::shared_ptr<Engine> engine, const MetaPage& meta, bool lock_taken_over,
                     std::optional<ExclusiveLocalGuard> exclusive)
    : WriteTxn(*engine->file_, *engine->host_,
               TxnBegin{meta.epoch, meta.catalog_root, meta.freelist_root, meta.high_water, meta.extent_root,
                        meta.schema_epoch, exclusive.has_value()}),
      engine_(std::move(engine)),
      bundle_(engine_->bundle()),
      meta_(meta),
      exclusive_(std::move(exclusive)),
      work_budget_(engine_->max_work_rows_),
      lock_taken_over_(lock_taken_over) {}

// Expects the writer lock to be held. Errors found here pass through fail, which unlocks, so
// callers return them without any cleanup of their own.
Result<std::unique_ptr<EngineTxn>> Engine::new_txn(bool taken_over) {
  auto fail = [this](EngineError e) -> Result<std::unique_ptr<EngineTxn>> {
    WriterLock::unlock(*file_);
    return e;
  };
  // Read under the writer lock, so the state the transaction starts from cannot be replaced by
  // another writer's commit in between.
  auto meta = file_->read_meta();
  if (!meta.ok()) return fail(std::move(meta).error());
  if (meta->schema_epoch != bundle()->epoch) {
    Status st = reload_schema();
    if (!st.ok()) return fail(std::move(st).error());
  }
  // Failing to get the guard is no error: the transaction starts anyway and tells its base which
  // case holds.
  std::optional<ExclusiveLocalGuard> exclusive = file_->try_exclusive_local();
  return std::unique_ptr<EngineTxn>(new EngineTxn(shared_from_this(), *meta, taken_over, std::move(exclusive)));
}

Result<std::unique_ptr<EngineTxn>> Engine::begin_write() {
  ORV_ASSIGN(bool taken_over, WriterLock::lock(*file_));
  return new_txn(taken_over);
}

Result<std::optional<std::unique_ptr<EngineTxn>>> Engine::try_begin_write() {
  ORV_ASSIGN(std::optional<bool> taken_over, WriterLock::try_lock(*file_));
  // An empty optional inside a good result means the lock was not obtained; a failed result is
  // kept for real errors.
  if (!taken_over) return std::optional<std::unique_ptr<EngineTxn>>();
  ORV_ASSIGN(auto txn, new_txn(*taken_over));
  return std::optional<std::unique_ptr<EngineTxn>>(std::move(txn));
}

namespace {
// Sleeps the whole duration, continuing after interruptions.
void sleep_for(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  timespec req{static_cast<time_t>(d.count() / 1000000000), static_cast<long>(d.count() % 1000000000)};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}
}  // namespace

// Without a deadline this blocks in begin_write; with one it polls. The lock is tried before the
// clock is read, so even a deadline already past gets one attempt.
Result<std::unique_ptr<EngineTxn>> Engine::begin_write_timeout(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return begin_write();
  std::chrono::microseconds backoff(100);
  for (;;) {
    auto tried = WriterLock::try_lock(*file_);
    // A nested begin by the lock's own thread would wait for itself: that
    // error is already the busy one, told at once.
    if (!tried.ok()) return std::move(tried).error();
    if (*tried) return new_txn(**tried);
    const auto now = std::chrono::steady_clock::now();
    if (now >= *deadline) return EngineError::busy();
    // The pause is cut to the time left, so the last attempt comes at about the deadline.
    sleep_for(std::min<std::chrono::nanoseconds>(backoff, *deadline - now));
    // Waits run 100, 200, 400, 800, 1600, 3200 and then 5000 microseconds for every later round.
    backoff = std::min<std::chrono::microseconds>(backoff * 2, std::chrono::microseconds(5000));
  }
}

Result<std::unique_ptr<EngineTxn>> Engine::begin_write_batch(uint64_t since) {
  ORV_ASSIGN(auto txn, begin_write());
  // Replaced before the caller sees the transaction, so nothing the caller does is recorded in the
  // earlier sets.
  txn->sets_ = TxnSets(since);
  return txn;
}

}  // namespace orvane
