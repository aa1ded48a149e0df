/*
 * Folds a table's key range into accumulators on several threads. The range is split into chunks;
 * the calling thread and the workers it could reserve claim them from one counter, fold each into
 * partial accumulators of its own, and the partials are merged in key order into copies of the
 * caller's accumulators. A false return leaves the caller's accumulators untouched and the row
 * counter set back, so the range can still be folded serially. Reserved workers and refusals are
 * counted across all folds of the process, which is how one fold makes the workers of another stop
 * early.
 */
#include "database/exec/parallel.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "core/shm/layout.h"
#include "core/shm/shared_file.h"
#include "database/exec/batches.h"

namespace orvane::exec {
namespace {

// The thread library's default on this platform; no environment variable
// changes it here.
constexpr size_t kWorkerStack = 2u * 1024 * 1024;
constexpr uint32_t kChargeBatch = 1024;

// Workers held by the running folds together; Reservation keeps the sum at or below one less than
// the processor count.
std::atomic<uint64_t> g_reserved{0};
// Only a change matters: a worker that finds it different from its fold's starting value claims no
// more chunks.
std::atomic<uint64_t> g_refusals{0};

uint64_t thread_setting(const ReadSnapshot& snap) {
  const uint32_t t = snap.engine().max_query_threads();
  return t == 0 ? std::min<uint64_t>(available_parallelism(), 8) : t;
}

// Reader slots of the file whose owner half is set. The in-process table of
// a memory database is not visible from here; the fold's own snapshot is
// then the one reader counted.
uint64_t claimed_readers(const ReadSnapshot& snap) {
  const SharedFile& f = snap.file();
  if (f.in_process()) return 1;
  uint64_t busy = 0;
  for (uint32_t i = 0; i < f.max_readers(); ++i)
    if ((f.word64(layout::reader_slot_offset(f.max_readers(), i)).load() >> 32) != 0) ++busy;
  return std::max<uint64_t>(busy, 1);
}

// The granted workers, given back when the fold ends on any path.
class Reservation {
 public:
  // May grant fewer than wanted: with 8 processors the ceiling is 7, so a fold wanting 4 while 5
  // are reserved gets 2. With one processor the ceiling is 0 and each request counts as a refusal.
  explicit Reservation(uint64_t want) {
    const uint64_t ceiling = available_parallelism() - 1;
    uint64_t r = g_reserved.load();
    for (;;) {
      if (r >= ceiling) {
        g_refusals.fetch_add(1);
        return;
      }
      const uint64_t grant = std::min(ceiling - r, want);
      // A failed exchange loads the current total into r, so the ceiling test and the grant are
      // worked out again from it.
      if (g_reserved.compare_exchange_weak(r, r + grant)) {
        granted_ = grant;
        return;
      }
    }
  }
  ~Reservation() { release(); }
  // Clearing the grant makes a second call do nothing, so releasing before the destructor runs
  // does not subtract twice.
  void release() {
    if (granted_ != 0) g_reserved.fetch_sub(granted_);
    granted_ = 0;
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  uint64_t granted() const { return granted_; }

 private:
  uint64_t granted_ = 0;
};

struct Chunk {
  Bound lower, upper;
};

// Each split key ends one chunk exclusively and opens the next inclusively, so the chunks cover
// the range with no row missed or taken twice: keys d and m give lower to before d, d to before m,
// and m to upper. None when the reader fails or finds no split key.
std::optional<std::vector<Chunk>> split(const ReadSnapshot& snap, uint32_t table, const Bound& lower,
                                        const Bound& upper) {
  // Several chunks a thread let a participant that finishes early take more of the work. A setting
  // of 4 asks for 16 chunks, and a setting of 1 still asks for 8.
  const uint64_t target = 4 * std::max<uint64_t>(thread_setting(snap), 2);
  SnapshotReader reader(snap);
  auto keys = reader.split_points(table, lower.present ? std::optional<std::string>(lower.key) : std::nullopt,
                                  upper.present ? std::optional<std::string>(upper.key) : std::nullopt, target);
  if (!keys.ok() || keys->empty()) return std::nullopt;
  std::vector<std::string>& k = *keys;
  // One key fewer than chunks is needed; the last chunk runs to the upper bound and so takes in
  // what the dropped keys would have divided.
  if (k.size() > target - 1) k.resize(target - 1);
  std::vector<Chunk> chunks;
  chunks.push_back({lower, Bound::excl(k.front())});
  for (size_t i = 0; i + 1 < k.size(); ++i) chunks.push_back({Bound::incl(k[i]), Bound::excl(k[i + 1])});
  chunks.push_back({Bound::incl(k.back()), upper});
  return chunks;
}

struct ChunkResult {
  // The chunk's place in key order, by which the results of all participants are sorted before
  // merging.
  uint64_t index = 0;
  std::optional<std::vector<PartialAccumulator>> partials;  // none: no row reached the chunk's fold
};

struct WorkQueue {
  const std::vector<Chunk>* chunks = nullptr;
  std::atomic<uint64_t> next{0};
  // Ends the claiming only: a chunk already being folded runs to its end.
  std::atomic<bool> stop{false};
  uint64_t refusals_at_start = 0;
};

using FoldChunk = std::function<Result<ChunkResult>(const Chunk&, uint64_t index)>;

// One participant: claims chunks until none is left, another participant
// failed, or (a worker) another fold was refused threads.
Result<std::vector<ChunkResult>> participate(WorkQueue& q, const FoldChunk& fold, bool back_off) {
  std::vector<ChunkResult> out;
  for (;;) {
    if (q.stop.load()) break;
    // Hands each index to exactly one participant. The counter runs past the chunk count as
    // participants find nothing left.
    const uint64_t i = q.next.fetch_add(1);
    if (i >= q.chunks->size()) break;
    auto r = fold((*q.chunks)[i], i);
    if (!r.ok()) {
      q.stop.store(true);
      return r.take_error();
    }
    out.push_back(std::move(*r));
    // Tested after the chunk's result is kept, so a claimed chunk is not lost when a worker
    // leaves. The calling thread does not back off and folds whatever remains.
    if (back_off && g_refusals.load() != q.refusals_at_start) break;
  }
  return out;
}

// Held through a unique_ptr so that the address given to the thread stays the same while the
// vector of workers grows.
struct WorkerSlot {
  WorkQueue* queue = nullptr;
  const FoldChunk* fold = nullptr;
  std::optional<Result<std::vector<ChunkResult>>> result;
  pthread_t thread{};
};

void* worker_main(void* arg) {
  auto* w = static_cast<WorkerSlot*>(arg);
  // An exception must not leave a thread's start routine, as that would end the process; it
  // becomes an error result, on which run_parallel gives up.
  try {
    w->result.emplace(participate(*w->queue, *w->fold, true));
  } catch (...) {
    w->queue->stop.store(true);
    w->result.emplace(out_of_bounds("a parallel fold worker panicked"));
  }
  return nullptr;
}

// The shared steps of both variants. `make_fold` runs once per fold, on the
// calling thread, and gives the chunk fold every participant runs.
bool run_parallel(const ExecContext& ctx, std::vector<Accumulator>& accs, uint32_t table, const Bound& lower,
                  const Bound& upper, const FoldChunk& fold) {
  const ReadSnapshot* snap = ctx.snapshot();
  if (snap == nullptr) return false;
  auto chunks = split(*snap, table, lower, upper);
  if (!chunks) return false;
  const uint64_t want = parallel_workers_wanted(chunks->size(), snap->engine().max_query_threads(),
                                                claimed_readers(*snap), available_parallelism());
  if (want == 0) return false;
  Reservation reservation(want);
  if (reservation.granted() == 0) return false;

  std::atomic<uint64_t>& counter = snap->rows_used();
  // The level to return to on giving up, since a serial fold of the same range charges its rows
  // again.
  const uint64_t counted = counter.load();
  WorkQueue queue;
  queue.chunks = &*chunks;
  queue.refusals_at_start = g_refusals.load();

  std::vector<std::unique_ptr<WorkerSlot>> workers;
  bool spawn_failed = false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  // The workers hold pointers to the queue and the fold, which live no longer than this call, so
  // each path out of here has to join them first.
  for (uint64_t i = 0; i < reservation.granted(); ++i) {
    auto w = std::make_unique<WorkerSlot>();
    w->queue = &queue;
    w->fold = &fold;
    if (pthread_create(&w->thread, &attr, worker_main, w.get()) != 0) {
      spawn_failed = true;
      queue.stop.store(true);
      break;
    }
    workers.push_back(std::move(w));
  }
  pthread_attr_destroy(&attr);

  std::optional<Result<std::vector<ChunkResult>>> own;
  try {
    if (!spawn_failed) own.emplace(participate(queue, fold, false));
  } catch (...) {
    // The workers read this frame: they end before the defect goes on.
    queue.stop.store(true);
    for (auto& w : workers) pthread_join(w->thread, nullptr);
    throw;
  }
  for (auto& w : workers) pthread_join(w->thread, nullptr);
  if (spawn_failed) {
    // Every started thread is joined; the reservation goes back first.
    reservation.release();
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }

  auto give_up = [&] {
    counter.store(counted);
    return false;
  };
  std::vector<ChunkResult> results;
  auto collect = [&](Result<std::vector<ChunkResult>>& r) {
    if (!r.ok()) return false;
    for (ChunkResult& c : *r) results.push_back(std::move(c));
    return true;
  };
  if (!collect(*own)) return give_up();
  for (auto& w : workers)
    if (!w->result || !collect(*w->result)) return give_up();
  // Results arrive grouped by participant, say chunks 0, 3, 1, 2, and have to be put back in key
  // order for the merge.
  std::sort(results.begin(), results.end(),
            [](const ChunkResult& a, const ChunkResult& b) { return a.index < b.index; });
  // Each index is claimed once, so equal counts mean that every chunk was folded; a lower count
  // would leave rows out of the total.
  if (results.size() != chunks->size()) return give_up();

  // Merged into copies: the caller's accumulators change only when every
  // chunk merged, so a fold that gives up never leaves part of the range
  // counted for the serial fold to count again.
  std::vector<Accumulator> merged;
  for (const Accumulator& a : accs) {
    auto c = a.copy();
    if (!c) return give_up();
    merged.push_back(std::move(*c));
  }
  for (ChunkResult& r : results) {
    if (!r.partials) continue;
    if (r.partials->size() != merged.size()) return give_up();
    for (size_t i = 0; i < merged.size(); ++i)
      if (!merged[i].merge(std::move((*r.partials)[i])).ok()) return give_up();
  }
  accs = std::move(merged);
  return true;
}

}  // namespace

// Text that parse_fold_batch refuses counts as the default.
uint64_t parse_probe_rows(std::string_view text) { return parse_fold_batch(text).value_or(32768); }

// The environment is read on the first call only; later changes to it have no effect.
uint64_t par_probe_rows() {
  static const uint64_t value = [] {
    const char* v = std::getenv("ORVANE_PAR_PROBE_ROWS");
    return v == nullptr ? uint64_t{32768} : parse_probe_rows(v);
  }();
  return value;
}

// Read once and at least 1, which keeps the ceiling in Reservation, one less than this, from
// wrapping below zero.
uint64_t available_parallelism() {
  static const uint64_t value = [] {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n <= 0 ? uint64_t{1} : static_cast<uint64_t>(n);
  }();
  return value;
}

// The least of three allowances: chunks beyond the caller's first, threads beyond the calling one,
// and processors not taken by readers. For 16 chunks, a setting of 4, 2 busy readers and 8
// processors that is min(15, 3, 6) = 3.
uint64_t parallel_workers_wanted(uint64_t chunks, uint32_t max_query_threads, uint64_t busy,
                                 uint64_t processors) {
  const uint64_t t = max_query_threads == 0 ? std::min<uint64_t>(processors, 8) : max_query_threads;
  // Stops at 0, since 10 busy readers on 8 processors would otherwise wrap to a huge count.
  auto minus = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
  return std::min({minus(chunks, 1), minus(t, 1), minus(processors, std::max<uint64_t>(busy, 1))});
}

// Feeds one column's values from the reader straight to the accumulators. Each chunk has its own
// reader and accumulators, and the participants share has_arg and agg only for reading. True means
// that accs now include the whole range.
bool parallel_fold_column(const ExecContext& ctx, std::vector<Accumulator>& accs, uint32_t table,
                          const Bound& lower, const Bound& upper, uint16_t column, const Aggregation& agg) {
  const ReadSnapshot* snap = ctx.snapshot();
  if (snap == nullptr) return false;
  std::vector<bool> has_arg;
  for (const AggregateSpec& spec : agg.aggregates) has_arg.push_back(spec.arg.has_value());
  const FoldChunk fold = [&](const Chunk& chunk, uint64_t index) -> Result<ChunkResult> {
    ORV_ASSIGN(std::vector<Accumulator> mine, Accumulator::make_each(agg, nullptr, true));
    SnapshotReader reader(*snap);
    // The work-row counter is shared by every participant: charged a row at
    // a time, its cache line would move between the threads on every row.
    FoldOptions options;
    options.charge_batch = kChargeBatch;
    ORV_ASSIGN(auto resume, reader.fold_range(table, chunk.lower, chunk.upper, column, options,
                                              [&](const Value& v) { return Accumulator::step_each(mine, has_arg, v); }));
    (void)resume;
    ORV_ASSIGN(auto partials, Accumulator::to_partials(std::move(mine)));
    return ChunkResult{index, std::move(partials)};
  };
  return run_parallel(ctx, accs, table, lower, upper, fold);
}

// Passes filtered rows through an AggregateFold for each chunk, where parallel_fold_column reads a
// single column. The result goes into ungrouped accumulators, so their number and order must match
// those of accs.
bool parallel_fold_scan(const ExecContext& ctx, std::vector<Accumulator>& accs, const ScanFoldInputs& in,
                        const Bound& lower, const Bound& upper) {
  const ReadSnapshot* snap = ctx.snapshot();
  if (snap == nullptr) return false;
  const uint64_t batch_rows = capped_batch_rows(ctx.join_cell_limit(), in.def->columns.size());
  const FoldChunk fold = [&](const Chunk& chunk, uint64_t index) -> Result<ChunkResult> {
    // A context of the same snapshot with no functions and no collations.
    SnapshotCtx sc(*snap, nullptr);
    sc.set_charge_batch(kChargeBatch);
    const ExecContext wctx = sc.context();
    AggregateFold agg_fold(wctx, *in.schema, *in.plan, in.table, *in.def, *in.agg, {});
    agg_fold.set_partial_form();
    CappedBatchCursor cursor;
    cursor.lower = chunk.lower;
    cursor.upper = chunk.upper;
    if (in.mask != nullptr) cursor.mask = *in.mask;
    cursor.batch_rows = batch_rows;
    cursor.table = in.table;
    const RowSink sink = [&](std::span<const Value> row) { return agg_fold.fold_row(row, in.params); };
    // The cursor carries the position from batch to batch; the chunk ends when a batch takes
    // nothing or the cursor reports that it is done.
    for (;;) {
      ORV_ASSIGN(uint64_t taken, scan_capped_batch_into(cursor, wctx, in.filter, in.params, sink));
      if (taken == 0 || cursor.done) break;
    }
    if (agg_fold.empty()) return ChunkResult{index, std::nullopt};
    ORV_ASSIGN(std::vector<Accumulator>* mine, agg_fold.ungrouped_accumulators());
    ORV_ASSIGN(auto partials, Accumulator::to_partials(std::move(*mine)));
    return ChunkResult{index, std::move(partials)};
  };
  return run_parallel(ctx, accs, in.table, lower, upper, fold);
}

}  // namespace orvane::exec
