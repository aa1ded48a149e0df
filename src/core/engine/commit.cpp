// Tree roots of the write transaction, commit and abort.
//
// Commit order (each step's failure ends the transaction like an abort):
// ring validation of a batch's reads; catalog entries of changed trees; the
// extent map; the freelist (with reuse off, so writing it cannot take the
// pages it lists); the extent buffer; persisting by durability mode; the
// commit-ring record; the meta slot; the durable epoch; the notify board;
// the caller's published hook; a WAL checkpoint when due; releasing the
// writer lock.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <tuple>

#include "core/btree/btree.h"
#include "core/engine/engine.h"
#include "core/shm/commit_ring.h"
#include "core/shm/layout.h"
#include "core/shm/sync_log.h"
#include "core/shm/wal.h"
#include "core/shm/writer_lock.h"

namespace orvane {

SharedFile& EngineTxn::file() const { return engine_->file(); }

EngineTxn::~EngineTxn() {
  if (!finished_) abort();
}

Result<CatalogEntry> EngineTxn::catalog_tree_root(uint64_t catalog_root, uint32_t table_id, uint32_t index_id) {
  return read_catalog_entry_txn(*this, catalog_root, table_id, index_id);
}

Result<TreeRoots::Item> EngineTxn::tree_root(uint32_t table_id, uint32_t index_id) {
  if (auto hit = roots_.find(table_id, index_id)) {
    if (tracing()) {
      std::fprintf(stderr, "[sp] tree_root(t%u,i%u) CACHE -> (root=%llu, count=%llu)\n", table_id, index_id,
                   static_cast<unsigned long long>(hit->root), static_cast<unsigned long long>(hit->count));
    }
    return *hit;
  }
  ORV_ASSIGN(CatalogEntry e, catalog_tree_root(catalog_root(), table_id, index_id));
  if (tracing()) {
    std::fprintf(stderr, "[sp] tree_root(t%u,i%u) FALLBACK catalog_root=%llu -> (root=%llu, count=%llu)\n", table_id,
                 index_id, static_cast<unsigned long long>(catalog_root()), static_cast<unsigned long long>(e.root),
                 static_cast<unsigned long long>(e.count));
  }
  const TreeRoots::Item item{e.root, e.count};
  roots_.cache(table_id, index_id, item);
  return item;
}

void EngineTxn::set_tree_root(uint32_t table_id, uint32_t index_id, uint64_t root, uint64_t count) {
  if (tracing()) {
    std::fprintf(stderr, "[sp] set_tree_root(t%u,i%u) root=%llu count=%llu\n", table_id, index_id,
                 static_cast<unsigned long long>(root), static_cast<unsigned long long>(count));
  }
  roots_.set(table_id, index_id, {root, count});
}

void EngineTxn::finish() {
  finished_ = true;
  exclusive_.reset();  // lowers the thread's write depth, clears the in-process writer flag
  WriterLock::unlock(file());
}

void EngineTxn::abort() {
  if (finished_) return;
  discard_dirty();
  finish();
}

Status EngineTxn::commit() { return commit(std::function<void()>()); }

Status EngineTxn::commit(const std::function<void()>& on_published, const std::function<void()>& unpublished) {
  if (finished_) return EngineError::internal("commit of a finished write transaction");
  bool published = false;
  Status st = commit_steps(published, on_published ? &on_published : nullptr);
  if (!st.ok()) {
    // Before the meta slot is written nothing is visible: undo like an
    // abort. After it, the commit stands; only the lock is given back.
    if (published) {
      finish();
    } else {
      if (unpublished) unpublished();
      abort();
    }
    return st;
  }
  finish();
  return st;
}

namespace {

// `keyed`: whether every changed table tree changed through row writes whose
// keys the write set holds. DDL reshapes trees without naming rows, so a
// commit that changed the schema describes its writes by tables alone.
CommitRecordFields commit_record(const WriteSet& w, uint64_t rooted_mask, bool rooted, bool keyed) {
  CommitRecordFields r;
  if (!keyed && rooted && !w.single_table) {
    r.kind = 3;
    r.table_mask = rooted_mask;
    r.key = ~uint64_t{0};
    r.column_mask = ~uint64_t{0};
    r.range = ~uint64_t{0};
    r.delta = w.delta_sum;
    return r;
  }
  if (w.single_table) {
    r.kind = 1;
    r.table_mask = uint64_t{1} << (w.single_table_id % 64);
    r.key = w.single_table_key;
  } else if (rooted && w.single.kind == 1) {
    r.kind = 4;
    r.table_mask = rooted_mask;
    r.key = w.single.key;
  } else if (rooted) {
    r.kind = 3;
    r.table_mask = rooted_mask;
    r.key = w.key_mask != 0 ? w.key_mask : ~uint64_t{0};
  }
  r.column_mask = w.column_mask != 0 ? w.column_mask : ~uint64_t{0};
  if (!w.keys.all) r.items = w.keys.keys;
  r.range = (w.range.valid && w.range.low <= w.range.high)
                ? (static_cast<uint64_t>(w.range.low) << 32) | w.range.high
                : ~uint64_t{0};
  r.delta = w.delta_sum;
  return r;
}

}  // namespace

std::vector<std::pair<uint64_t, uint64_t>> commit_sync_ranges(
    const std::vector<uint64_t>& dirty, const std::vector<std::pair<uint64_t, uint32_t>>& extents, bool one_span) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  if (one_span) {
    uint64_t lo = UINT64_MAX, hi = 0;
    for (const auto& [start, count] : extents) {
      lo = std::min(lo, start);
      hi = std::max(hi, start + std::max<uint64_t>(count, 1) - 1);
    }
    if (!dirty.empty()) {
      lo = std::min(lo, dirty.front());
      hi = std::max(hi, dirty.back());
    }
    if (lo <= hi) out.emplace_back(lo, hi - lo + 1);
    return out;
  }
  for (const auto& [start, count] : extents) out.emplace_back(start, count);
  for (size_t i = 0; i < dirty.size();) {
    size_t j = i + 1;
    while (j < dirty.size() && dirty[j] == dirty[j - 1] + 1) ++j;
    out.emplace_back(dirty[i], dirty[j - 1] - dirty[i] + 1);
    i = j;
  }
  return out;
}

Status EngineTxn::commit_steps(bool& published, const std::function<void()>* on_published) {
  SharedFile& f = file();
  ORV_TRY(f.check_writable());

  // Reads of a batch were planned against an earlier state: any commit since
  // then that touched them makes this transaction's writes unsound.
  if (const auto rs = sets_.read_set()) {
    ConflictFootprint fp;
    fp.keyed = rs->single.kind;
    fp.session_hash = rs->single.key;
    if (!rs->keys.all) fp.key_list = rs->keys.keys;
    fp.table_mask = rs->table_mask;
    fp.key_mask = rs->key_mask;
    fp.column_mask = rs->column_mask;
    fp.range_mode = rs->commutative ? 2u : ((rs->range.valid && rs->range.low <= rs->range.high) ? 1u : 0u);
    fp.range_start = rs->range.low;
    fp.range_end = rs->range.high;
    const std::optional<uint32_t> outcome = CommitRing::validate(f, rs->since, meta_.epoch, fp);
    CommitStats& s = engine_->commit_stats();
    if (!outcome) {
      s.validated_ok.fetch_add(1);
    } else if (*outcome == 1) {
      s.conflict.fetch_add(1);
    } else if (*outcome == 2) {
      s.window_too_wide.fetch_add(1);
    } else if (*outcome == 3) {
      s.overwritten.fetch_add(1);
    } else {
      s.other.fetch_add(1);
    }
    if (outcome) return EngineError::write_conflict();
  }

  {
    // Bookkeeping of a commit may need pages even on a full file.
    WriteTxn::ReserveLift lift(*this);
    std::vector<std::tuple<uint32_t, uint32_t, uint64_t, uint64_t>> items;
    for (const auto& [key, item] : roots_.items()) items.emplace_back(key.first, key.second, item.root, item.count);
    const std::set<uint32_t> rooted = roots_.rooted_tables();
    for (uint32_t t : rooted) {
      if (!roots_.find(t, 0)) {
        ORV_ASSIGN(TreeRoots::Item main, tree_root(t, 0));
        items.emplace_back(t, 0, main.root, main.count);
      }
    }
    std::sort(items.begin(), items.end());
    for (const auto& [t, i, root, count] : items) {
      CatalogEntry e{root, count, 0};
      if (i == 0) {
        auto current = catalog_tree_root(catalog_root(), t, 0);
        e.change_stamp = (current.ok() ? current->change_stamp : 0) + (rooted.count(t) ? 1 : 0);
      }
      const std::string value = e.encode(i == 0);
      ORV_ASSIGN(auto r, btree::insert(*this, catalog_root(), catalog_key(t, i), btree::ValuePayload::bytes(value), true));
      set_catalog_root(r.root);
    }
  }

  ORV_TRY(apply_extent_map_changes());
  const uint64_t epoch = meta_.epoch + 1;
  ORV_TRY(write_freelist(epoch));
  ORV_TRY(flush_extent_buffer());

  MetaPage next;
  next.slot = meta_.slot;
  next.epoch = epoch;
  next.catalog_root = catalog_root();
  next.freelist_root = freelist_root();
  next.high_water = high_water();
  next.extent_root = extent_root();
  next.schema_epoch = meta_.schema_epoch + (schema_changed_ ? 1 : 0);

  const Durability mode = f.durability();
  const auto& extents = written_extents();
  if (mode == Durability::Commit) {
    // Every page the new meta slot will name reaches the disk before the
    // slot is written. One msync(MS_SYNC) over the span from the lowest to
    // the highest page this commit wrote, through the mapping or as
    // extents, writes back the dirty pages inside it (whichever way they
    // were written) and flushes the device once. An fdatasync would also
    // write the coordination pages that every commit dirties (lock area,
    // commit ring, notify board), scattered requests that no recovery needs.
    // The slot follows with a sync of its own page, after which the commit
    // is durable: two device flushes however many pages changed.
    // ORVANE_MSYNC_PER_RUN syncs each run on its own (a flush each).
    const bool per_run = msync_before_fsync() && !msync_strategy();
    for (const auto& [first, count] : commit_sync_ranges(dirty_pages_sorted(), extents, !per_run)) {
      ORV_TRY(f.msync_range(first * layout::kPage, count * layout::kPage));
    }
  } else if (mode == Durability::Async || mode == Durability::Wal) {
    // Extent bytes go straight to the file, never through the log, so no
    // run may hold a page the log still has an image of: replay would write
    // the image back over the extent. Runs are only ever handed out from
    // runs, and a page freed from a tree joins a page list, never a run; a
    // run past the begin high-water page may hold pages a failed commit
    // logged, but this commit's record takes that record's place in the log
    // (see WalFile). `verify` checks that no logged page lies in a run.
    std::vector<ExtentRun> runs;
    for (const auto& [start, count] : extents) {
      ORV_TRY(f.msync_range(start * layout::kPage, uint64_t{count} * layout::kPage));
      runs.push_back({start, count});
    }
    if (!runs.empty()) ORV_TRY(extent_sync_log_append(runs));
    const std::vector<uint64_t> pages = dirty_pages_sorted();
    if (mode == Durability::Async) {
      ORV_TRY(WalFile::append_async(f, pages, next));
    } else {
      ORV_TRY(WalFile::append_sync(f, pages, next));
    }
  }

  const std::set<uint32_t> rooted_tables = roots_.rooted_tables();
  const bool keyed = !schema_changed_;
  CommitRing::publish(f, epoch, commit_record(sets_.write_set(), roots_.rooted_mask(), !rooted_tables.empty(), keyed));
  ORV_ASSIGN(int slot, f.write_meta(meta_.slot, next));
  published = true;
  if (mode == Durability::Commit) ORV_TRY(f.sync_meta_slot(slot));
  if (mode == Durability::Commit || mode == Durability::Wal) f.raise_word(layout::kCommitEpoch, epoch);

  const KeyPrefixMap& prefixes = sets_.write_set().key_prefixes;
  for (uint32_t t : rooted_tables) {
    std::optional<std::string_view> prefix;
    auto it = prefixes.find(t);
    if (keyed && it != prefixes.end() && it->second) {
      prefix = std::string_view(reinterpret_cast<const char*>(it->second->data()), it->second->size());
    }
    NotifyBoard::update(f, static_cast<int32_t>(t), NotifyBoard::prefix_digest(prefix));
  }
  if (on_published) (*on_published)();
  if (mode == Durability::Async || mode == Durability::Wal) (void)WalFile::maybe_checkpoint(f);
  return ok_status();
}

}  // namespace orvane
