// Leased, budgeted, resumable runs: the run row and its lease, the cursors,
// one chunk of a round, the status and the summary.
//
// The lease is fenced: a run remembers the (owner, until) pair it wrote and
// every chunk first checks the row still holds it before renewing it. Runs
// of one process share their owner text, so the owner alone cannot tell a
// run from another that took the lease over after it lapsed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <type_traits>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "core/engine/engine.h"
#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "database/ingest/ingest.h"
#include "database/map/map.h"
#include "database/rretl/lineage.h"

namespace orvane {

namespace {

#ifdef ORVANE_TEST_HOOKS
std::atomic<void (*)()> g_chunk_pause{nullptr};
#endif

using rretl_map::MapRunRow;
using rretl_map::ResolvedTable;
using rretl_map::StateHashes;
using SA = rretl_map::SourceRowAction::Tag;
using TA = rretl_map::TargetRowAction::Tag;

const std::vector<std::string> kCursorColumns = {"map", "tbl", "phase", "k", "pk_enc"};
const std::vector<std::string> kRunColumns = {"map", "runner", "round", "lease_owner", "lease_until", "note"};

EngineError refuse(std::string message) { return EngineError::unsupported(std::move(message)); }

template <class T>
Status status_of(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return ok_status();
}

Status ensure(WriteSession& txn, const TableListing& tables, std::string_view name, const std::vector<std::string>& cols,
              std::vector<sql::ColumnDecl> typed, std::vector<std::string> key) {
  ORV_ASSIGN(bool exists, check_system_table_shape(tables, name, cols));
  if (exists) return ok_status();
  return create_system_table(txn, name, std::move(typed), std::move(key));
}

int64_t clamp_secs(uint64_t secs) {
  return secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(secs);
}

struct Lease {
  std::string owner;
  int64_t until = 0;
  int64_t length_secs = 300;
};

Status check_record(WriteSession& txn, std::string_view name, const std::string& record) {
  ORV_ASSIGN(std::string key, system_record_key("rrmap", name));
  ORV_ASSIGN(auto current, txn.txn().system_record_get(key));
  if (!current || *current != record) return refuse("map `" + std::string(name) + "` changed meanwhile; run again");
  return ok_status();
}

Result<MapRunRow> take_lease(Database& db, std::string_view map, const std::string& record,
                             const std::vector<ResolvedTable>& resolved, bool stream, const TableListing& tables,
                             const std::optional<std::string>& runner, Lease& lease) {
  ORV_ASSIGN(auto session, db.begin_without_context());
  WriteSession& txn = *session;
  MapRunRow row;
  Status st = [&]() -> Status {
    ORV_TRY(check_record(txn, map, record));
    ORV_TRY(rretl_map::ensure_run_tables(txn, tables));
    ORV_TRY(rretl_map::prepare_map_state(txn, map, resolved, tables, stream));
    ORV_ASSIGN(row, rretl_map::read_run_row(txn, map));
    if (!row.runner.empty() && (!runner || *runner != row.runner)) {
      const std::string claim = runner ? "`" + *runner + "`" : "no runner";
      return refuse("map `" + std::string(map) + "` is restricted to runner `" + row.runner + "`; this process claims " +
                    claim + " \u2014 pass the matching --runner, or clear the restriction with `map runner " +
                    std::string(map) + " \"\"`");
    }
    const int64_t now = now_micros();
    if (row.lease_until > now && row.lease_owner != lease.owner) return EngineError::busy();
    row.lease_owner = lease.owner;
    row.lease_until = rretl_map::next_lease_until(now, lease.length_secs, row.lease_until);
    lease.until = row.lease_until;
    return rretl_map::write_run_row(txn, map, row, "running");
  }();
  ORV_TRY(finish_session(std::move(session), std::move(st)));
  return row;
}

// Clears the lease only when the row still holds this run's pair.
Status release_lease(Database& db, std::string_view map, const Lease& lease, std::string_view note) {
  ORV_ASSIGN(auto session, db.begin_without_context());
  WriteSession& txn = *session;
  Status st = [&]() -> Status {
    ORV_ASSIGN(MapRunRow row, rretl_map::read_run_row(txn, map));
    if (row.lease_owner != lease.owner || row.lease_until != lease.until) return ok_status();
    row.lease_owner.clear();
    row.lease_until = 0;
    return rretl_map::write_run_row(txn, map, row, note);
  }();
  return finish_session(std::move(session), std::move(st));
}

// Inside a chunk: false when another run holds the lease now; else renews it.
Result<bool> renew_lease(WriteSession& txn, std::string_view map, Lease& lease) {
  ORV_ASSIGN(MapRunRow row, rretl_map::read_run_row(txn, map));
  if (row.lease_owner != lease.owner || row.lease_until != lease.until) return false;
  row.lease_until = rretl_map::next_lease_until(now_micros(), lease.length_secs, row.lease_until);
  ORV_TRY(rretl_map::write_run_row(txn, map, row, "running"));
  lease.until = row.lease_until;
  return true;
}

Result<Rows> rows_of(WriteSession& txn, std::string_view sql, std::span<const Value> params) {
  ORV_ASSIGN(StatementResult r, rretl_map::run_statement(txn, sql, params));
  return expect_rows(std::move(r));
}

std::vector<Value> pair_params(std::string_view map, const ResolvedTable& t) {
  return {Value::text(std::string(map)), Value::text(t.target)};
}


// ---- A pair's state held between chunks ------------------------------------
// State rows are kept in digest order, so the keys of a source page find
// theirs at random places in the state tree, a descent each that waits on
// memory; the state pass asks the same of the source's keys. Once a pair
// has looked up an eighth as many keys as the tree holds rows, the tree is
// read in one walk and held in key order (the pair's state rows, or the
// source's keys), for the later chunks of the run and the runs of this
// process after it. A copy stands for its table as this process's last
// chunk committed it: each commit that writes a table raises the table's
// change stamp by one, so the copy is used only while the stamp, the
// tree's root and row count, the table id and the schema epoch are those
// that chunk left. Keys a chunk handled after the walk are looked up in
// the tree.
struct TreeStamp {
  uint32_t table = 0;
  uint64_t schema_epoch = 0;
  uint64_t stamp = 0, root = 0, count = 0;
  bool operator==(const TreeStamp&) const = default;
};

// The table's tree as committed when the chunk's transaction began; none
// when the table is not in the schema.
Result<std::optional<TreeStamp>> committed_stamp(WriteSession& txn, std::string_view table) {
  EngineTxn& e = txn.txn();
  // A table this transaction created has no committed entry; nothing is
  // held across a schema change anyway.
  const std::optional<uint32_t> id = e.bundle()->schema.table_id(table);
  if (!id || e.schema_changed()) return std::optional<TreeStamp>();
  ORV_ASSIGN(CatalogEntry entry, e.catalog_tree_root(e.meta().catalog_root, *id, 0));
  return std::optional<TreeStamp>(TreeStamp{*id, e.meta().schema_epoch, entry.change_stamp, entry.root, entry.count});
}

// The stamp a table's tree will carry once this chunk commits, from the one
// it began with; none when no copy can stand for it.
Result<std::optional<TreeStamp>> sealed_stamp(WriteSession& txn, const std::optional<TreeStamp>& begin) {
  EngineTxn& e = txn.txn();
  if (!begin || e.schema_changed()) return std::optional<TreeStamp>();
  ORV_ASSIGN(TreeRoots::Item tree, e.tree_root(begin->table, 0));
  TreeStamp at = *begin;
  at.stamp += e.roots().rooted_tables().count(begin->table) ? 1 : 0;
  at.root = tree.root;
  at.count = tree.count;
  return std::optional<TreeStamp>(at);
}

// Stamps a held copy for its table as the chunk leaves it, or drops it
// when no copy can stand for the table.
template <class Copy>
Status restamp(Copy& copy, WriteSession& txn, const std::optional<TreeStamp>& begin) {
  ORV_ASSIGN(std::optional<TreeStamp> sealed, sealed_stamp(txn, begin));
  if (sealed) {
    copy.at = *sealed;
  } else {
    copy.drop();
  }
  return ok_status();
}

// The source's keys gathered page by page by a source pass that begins at
// its first page: once the pass has read its last page, they are every
// key of the source, as a walk would have read them, provided no commit
// but this pass's chunks (none of which wrote the source) came between.
struct KeysOfAPass {
  bool open = false;
  std::vector<int64_t> keys;
  TreeStamp at;

  void drop() {
    open = false;
    keys.clear();
  }
  void check(const std::optional<TreeStamp>& begin) {
    if (open && (!begin || !(*begin == at))) drop();
  }
  // A page of the pass, read after `after` (none: its first page), in key
  // order. Returns the keys when the page was the pass's last.
  std::optional<std::vector<int64_t>> page(const std::optional<Value>& after, const rretl_map::SidePage& page, bool last) {
    if (!after) {
      drop();
      open = true;
    } else if (!open || keys.empty() || !after->is(ValueKind::Int) || after->as_int() != keys.back()) {
      drop();
      return std::nullopt;
    }
    for (size_t i = 0; i < page.size(); ++i) {
      if (!page.key(i).is(ValueKind::Int)) {
        drop();
        return std::nullopt;
      }
      keys.push_back(page.key(i).as_int());
    }
    // Beyond what a held copy may hold, the pass gathers nothing more.
    if (keys.size() > rretl_map::kMaxHeldStateRows) {
      drop();
      return std::nullopt;
    }
    if (!last) return std::nullopt;
    std::vector<int64_t> all = std::move(keys);
    drop();
    if (!std::is_sorted(all.begin(), all.end())) std::sort(all.begin(), all.end());
    return all;
  }
  Status seal(WriteSession& txn, const std::optional<TreeStamp>& begin) {
    if (!open) return ok_status();
    return restamp(*this, txn, begin);
  }
};

template <class T>
struct HeldCopy {
  std::optional<std::vector<T>> rows;  // ascending by key
  TreeStamp at;
  std::unordered_set<int64_t> written;
  // Rows written since the walk, as written (none: deleted).
  std::unordered_map<int64_t, std::optional<T>> changed;
  uint64_t looked_up = 0;
  // Held keys packed densely, as a bitmap from `low`: a search of the whole
  // list per key waits on memory at every step.
  int64_t low = 0;
  std::vector<uint64_t> bits;
  // Where the last search ended.
  mutable size_t hint_ = 0;
  // A bit for every key put in `written` or `changed` since the walk (a
  // key's bit may be shared): a pass asks about every key of a tree, and a
  // key whose bit is clear is in neither without hashing it twice.
  std::vector<uint64_t> touched;
  // Raised whenever what the copy holds, or the keys it leaves to be
  // looked up, may have changed: what was worked out from the copy holds
  // while it is unchanged.
  uint64_t version = 0;

  // Whether `key` is held, and where: nullopt when it must be looked up.
  std::optional<const T*> find(const Value& key) const {
    if (!rows || !key.is(ValueKind::Int)) return std::nullopt;
    const int64_t k = key.as_int();
    if (maybe_touched(k)) {
      if (written.count(k)) return std::nullopt;
      const auto it = changed.find(k);
      if (it != changed.end()) return it->second ? &*it->second : static_cast<const T*>(nullptr);
    }
    // Keys come mostly in ascending order, a page at a time: most often
    // the one after the last found, else the search gallops on from where
    // the last one ended.
    const std::vector<T>& r = *rows;
    if (hint_ + 1 < r.size() && key_of(r[hint_ + 1]) == k) return &r[++hint_];
    size_t lo = 0, hi = r.size();
    if (hint_ < r.size() && key_of(r[hint_]) <= k) {
      lo = hint_;
      size_t step = 1;
      while (step < r.size() - lo && key_of(r[lo + step]) <= k) {
        lo += step;
        step *= 2;
      }
      hi = step < r.size() - lo ? lo + step + 1 : r.size();
    }
    const auto it = std::lower_bound(r.begin() + static_cast<std::ptrdiff_t>(lo),
                                     r.begin() + static_cast<std::ptrdiff_t>(hi), k,
                                     [](const T& x, int64_t v) { return key_of(x) < v; });
    hint_ = static_cast<size_t>(it - r.begin());
    if (it != r.end() && key_of(*it) == k) return &*it;
    return static_cast<const T*>(nullptr);
  }
  void handled(const Value& key) {
    if (rows && key.is(ValueKind::Int)) mark_written(key.as_int());
  }
  void mark_written(int64_t k) {
    ++version;
    touch(k);
    written.insert(k);
  }
  void mark_changed(int64_t k, std::optional<T> row) {
    ++version;
    touch(k);
    changed[k] = std::move(row);
  }
  // Whether the packed keys hold `k`; only with `bits`, for a key not
  // written since the walk.
  bool packed(int64_t k) const {
    const uint64_t at = static_cast<uint64_t>(k) - static_cast<uint64_t>(low);
    return k >= low && at / 64 < bits.size() && (bits[at / 64] >> (at % 64) & 1);
  }
  bool written_here(int64_t k) const { return maybe_touched(k) && written.count(k) != 0; }
  void drop() {
    ++version;
    rows.reset();
    written.clear();
    changed.clear();
    bits.clear();
    touched.clear();
  }
  void check(const std::optional<TreeStamp>& begin) {
    if (rows && (!begin || !(*begin == at))) drop();
  }
  // Counts `asked` lookups; true when they have earned a walk of a tree of
  // `count` rows.
  bool earned_walk(size_t asked, uint64_t count) {
    looked_up += asked;
    if (looked_up * 8 < count) return false;
    looked_up = 0;
    return true;
  }
  void loaded(std::optional<std::vector<T>> walked) {
    drop();
    rows = std::move(walked);
    if constexpr (std::is_same_v<T, int64_t>) {
      if (rows && !rows->empty()) pack(*rows);
    }
  }
  // Before the chunk commits: the tree as it will stand once it has.
  Status seal(WriteSession& txn, const std::optional<TreeStamp>& begin) {
    if (!rows) return ok_status();
    return restamp(*this, txn, begin);
  }
  size_t size() const { return rows ? rows->size() : 0; }

 private:
  // Packs keys spanning at most 64 values a key.
  void pack(const std::vector<int64_t>& keys) {
    const uint64_t span = static_cast<uint64_t>(keys.back()) - static_cast<uint64_t>(keys.front());
    if (span >= 64 * static_cast<uint64_t>(keys.size())) return;
    low = keys.front();
    bits.assign(span / 64 + 1, 0);
    for (int64_t k : keys) {
      const uint64_t at = static_cast<uint64_t>(k) - static_cast<uint64_t>(low);
      bits[at / 64] |= uint64_t{1} << (at % 64);
    }
  }

  static int64_t key_of(const rretl_map::KeyState& s) { return s.key; }
  static int64_t key_of(int64_t k) { return k; }

  static constexpr unsigned kTouchedBits = 18;
  static size_t touched_bit(int64_t k) {
    return static_cast<size_t>((static_cast<uint64_t>(k) * 0x9E3779B97F4A7C15ull) >> (64 - kTouchedBits));
  }
  void touch(int64_t k) {
    if (touched.empty()) touched.assign((size_t{1} << kTouchedBits) / 64, 0);
    const size_t b = touched_bit(k);
    touched[b / 64] |= uint64_t{1} << (b % 64);
  }
  bool maybe_touched(int64_t k) const {
    if (touched.empty()) return false;
    const size_t b = touched_bit(k);
    return (touched[b / 64] >> (b % 64) & 1) != 0;
  }
};

// Keys whose two rows this process's chunks of the pair left hashing to
// the state row they wrote: the rows and the state row as one chunk wrote
// them, verified, and nothing written to either since. Once such a chunk
// commits, the journal entries its own writes made come back naming them;
// while none of the three tables changed since (their stamps), they are
// in step without reading a row.
struct InStepKeys {
  std::unordered_set<int64_t> keys;
  TreeStamp source, target, states;
  void drop() { keys.clear(); }
};

// The most keys InStepKeys holds for one pair; past it, none.
constexpr size_t kMaxInStepKeys = 1 << 20;

struct HeldPair {
  std::weak_ptr<Engine> engine;
  std::string map, tbl;
  HeldCopy<rretl_map::KeyState> states;
  HeldCopy<int64_t> source_keys;
  KeysOfAPass gathering;
  InStepKeys in_step;
  // The versions of `states` and `source_keys` that showed the source
  // holding every state row's key (ChunkStates::nothing_to_sweep).
  std::optional<std::pair<uint64_t, uint64_t>> swept_clean;
};

constexpr size_t kMaxHeldPairs = 4;

std::mutex g_held_mu;
std::vector<HeldPair> g_held;

bool same_engine(const std::weak_ptr<Engine>& a, const std::weak_ptr<Engine>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// Made once per engine whose pairs are held: the list is shared by the
// process so that its limits bound the whole process, but an engine's copies
// must go with it, not wait for a later run to notice it closed. Copies are
// compared without taking a strong reference under the lock, as dropping the
// last one there would run this destructor on the same thread.
struct HeldRelease {
  ~HeldRelease() {
    std::vector<HeldPair> gone;
    {
      std::lock_guard<std::mutex> lock(g_held_mu);
      for (auto it = g_held.begin(); it != g_held.end();) {
        if (it->engine.expired()) {
          gone.push_back(std::move(*it));
          it = g_held.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
};

}  // namespace

namespace rretl_map {
uint64_t held_state_rows() {
  std::lock_guard<std::mutex> lock(g_held_mu);
  uint64_t total = 0;
  for (const HeldPair& h : g_held) total += h.states.size() + h.source_keys.size();
  return total;
}
}  // namespace rretl_map

namespace {

// The held copies of one pair within one chunk, taken out of the shared
// list when they still stand for their tables.
class ChunkStates {
 public:
  static Result<ChunkStates> open(WriteSession& txn, std::string_view map, const ResolvedTable& t) {
    ChunkStates out;
    out.txn_ = &txn.txn();
    // Held state rows are the map's reads of its state: under a policy on
    // the state table those are the statements', which no copy stands for
    // (a policy changes no stamp).
    if (!rretl_map::guarded(txn, "rretl_map_state")) {
      ORV_ASSIGN(out.states_at_, committed_stamp(txn, "rretl_map_state"));
    }
    ORV_ASSIGN(out.source_at_, committed_stamp(txn, t.source));
    ORV_ASSIGN(out.target_at_, committed_stamp(txn, t.target));
    Engine& engine = txn.txn().engine();
    (void)engine.attached<HeldRelease>();
    const std::weak_ptr<Engine> self = engine.weak_from_this();
    {
      std::lock_guard<std::mutex> lock(g_held_mu);
      for (auto it = g_held.begin(); it != g_held.end(); ++it) {
        if (!same_engine(it->engine, self) || it->map != map || it->tbl != t.target) continue;
        out.held_ = std::move(*it);
        g_held.erase(it);
        break;
      }
    }
    if (!out.held_) {
      out.held_.emplace();
      out.held_->engine = self;
      out.held_->map = std::string(map);
      out.held_->tbl = t.target;
    }
    out.held_->states.check(out.states_at_);
    out.held_->source_keys.check(out.source_at_);
    out.held_->gathering.check(out.source_at_);
    InStepKeys& in_step = out.held_->in_step;
    if (!out.states_at_ || !out.source_at_ || !out.target_at_ || !(*out.source_at_ == in_step.source) ||
        !(*out.target_at_ == in_step.target) || !(*out.states_at_ == in_step.states)) {
      in_step.drop();
    }
    return out;
  }

  // Whether this chunk may take keys as in step by what its own writes
  // left (writes_touch_own_rows_only, and no other pair of the map shares
  // a table): else no key is, and none is noted.
  void own_rows_only(bool yes) {
    own_rows_only_ = yes;
    if (!yes) held_->in_step.drop();
  }
  // Whether the key's rows hash to its state row as this process's chunks
  // left them.
  bool in_step(const Value& key) const {
    return own_rows_only_ && key.is(ValueKind::Int) && held_->in_step.keys.count(key.as_int()) != 0;
  }
  // A state row the pair's apply steps wrote (none: deleted), after
  // verifying the row they wrote and with the other row as read: with
  // hashes, both rows hash to them as they stand.
  void noted_state(const Value& key, const StateHashes& hashes) {
    InStepKeys& in_step = held_->in_step;
    if (!own_rows_only_) return;
    if (!key.is(ValueKind::Int)) {
      in_step.drop();
      own_rows_only_ = false;
      return;
    }
    if (!hashes) {
      in_step.keys.erase(key.as_int());
    } else if (in_step.keys.size() < kMaxInStepKeys) {
      in_step.keys.insert(key.as_int());
    }
  }

  // The state of each key, as PairReader::get_many answers, but that a
  // held state, or one looked up whose hashes read back as digests, is
  // given in `found` as bytes and its hashes left out (one looked up: until
  // the next call). `sparse`: when every key's state is held the answer is
  // empty, each key's state being found[i] or none; a page's worth of
  // empty answers is most of what a pass would otherwise write.
  Result<std::vector<StateHashes>> get_many(rretl_map::PairReader& states, std::span<const Value> keys,
                                            std::vector<const rretl_map::KeyState*>& found, bool sparse = false) {
    auto& copy = held_->states;
    found.assign(keys.size(), nullptr);
    std::vector<Value> asked;
    std::vector<size_t> where;
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto held = copy.find(keys[i]);
      if (!held) {
        asked.push_back(keys[i]);
        where.push_back(i);
      } else if (*held) {
        found[i] = *held;
      }
    }
    std::vector<StateHashes> out;
    if (!(sparse && asked.empty())) out.resize(keys.size());
    if (!asked.empty()) {
      std::vector<std::optional<rretl_map::KeyState>> parsed;
      ORV_ASSIGN(auto got, states.get_many(asked, parsed));
      looked_up_.clear();
      looked_up_.reserve(asked.size());
      for (size_t j = 0; j < where.size(); ++j) {
        if (parsed[j]) {
          looked_up_.push_back(*parsed[j]);
          found[where[j]] = &looked_up_.back();
        }
        // A key held for lookup and not yet written here reads as the
        // tree holds it: held so from now on.
        if (copy.rows && asked[j].is(ValueKind::Int) && copy.written_here(asked[j].as_int())) {
          wrote(asked[j], parsed[j] ? rretl_map::stored_hashes(*parsed[j]) : got[j]);
        }
        out[where[j]] = std::move(got[j]);
      }
    }
    if (!copy.rows && states_at_) {
      ORV_ASSIGN(std::optional<uint64_t> all, states.all_state_rows());
      if (all && *all <= rretl_map::kMaxHeldStateRows && copy.earned_walk(asked.size(), *all)) {
        ORV_ASSIGN(auto walked, states.sorted_states(rretl_map::kMaxHeldStateRows));
        copy.loaded(std::move(walked));
      }
    }
    return out;
  }

  // Whether the source holds each key, as PairReader::holds_many answers.
  // `whole_pass`: the keys come from a pass that will ask about as
  // many keys as the source holds, which one walk answers sooner than the
  // lookups that would earn it.
  Result<std::vector<bool>> source_holds(rretl_map::PairReader& states, std::span<const Value> keys,
                                         const rretl_map::MapPairSql& sql, bool whole_pass = false) {
    auto& copy = held_->source_keys;
    // Another pair of the map (sharing this source, or mapping into it) or a
    // trigger may write the source in this transaction without this copy
    // seeing it: once it is written here, its keys are looked up.
    const bool written_here = source_written();
    if (written_here) copy.drop();
    if (whole_pass && !copy.rows && !written_here && source_at_ && !keys.empty()) {
      ORV_ASSIGN(auto walked, states.all_keys(rretl_map::kMaxHeldStateRows));
      copy.loaded(std::move(walked));
    }
    std::vector<bool> out(keys.size(), false);
    std::vector<Value> asked;
    std::vector<size_t> where;
    for (size_t i = 0; i < keys.size(); ++i) {
      const Value& key = keys[i];
      if (!copy.bits.empty() && key.is(ValueKind::Int) && !copy.written_here(key.as_int())) {
        out[i] = copy.packed(key.as_int());
        continue;
      }
      const auto held = copy.find(key);
      if (!held) {
        asked.push_back(key);
        where.push_back(i);
      } else {
        out[i] = *held != nullptr;
      }
    }
    if (!asked.empty()) {
      ORV_ASSIGN(std::vector<bool> found, states.holds_many(true, asked, sql));
      for (size_t j = 0; j < where.size(); ++j) out[where[j]] = found[j];
    }
    if (!copy.rows && !written_here && source_at_ && copy.earned_walk(asked.size(), source_at_->count)) {
      ORV_ASSIGN(auto walked, states.all_keys(rretl_map::kMaxHeldStateRows));
      copy.loaded(std::move(walked));
    }
    return out;
  }

  bool source_keys_held() const { return held_->source_keys.rows.has_value(); }

  // Whether no state row of the pair can need a sweep now, so the state
  // pass may step over its rows: the held state rows, with the writes
  // told since, are every state row of the pair (a walk holds them only
  // so), and the source, unwritten by this chunk and so as its held keys
  // stand, holds each of their keys and each key left to be looked up.
  // Worked out once for each version of the two copies: it reads them
  // whole.
  bool nothing_to_sweep() {
    const auto& states = held_->states;
    const auto& source = held_->source_keys;
    if (!states.rows || !source.rows || source.bits.empty() || source_written()) return false;
    const std::pair<uint64_t, uint64_t> versions{states.version, source.version};
    if (held_->swept_clean == versions) return true;
    const auto held = [&](int64_t k) { return !source.written_here(k) && source.packed(k); };
    for (const rretl_map::KeyState& row : *states.rows) {
      if (!held(row.key)) return false;
    }
    for (const auto& [k, row] : states.changed) {
      if (row && !held(k)) return false;
    }
    for (int64_t k : states.written) {
      if (!held(k)) return false;
    }
    held_->swept_clean = versions;
    return true;
  }
  // Takes state rows read in this transaction before it wrote them.
  void adopt(std::vector<rretl_map::KeyState> rows, const std::vector<int64_t>& written,
             const std::vector<std::pair<Value, StateHashes>>& writes) {
    if (!states_at_) return;
    held_->states.loaded(std::move(rows));
    for (int64_t k : written) held_->states.mark_written(k);
    for (const auto& [key, hashes] : writes) wrote(key, hashes);
  }

  // The held state rows with those written since merged in, and the keys
  // to look up; none when not held. The copy is no longer held.
  std::optional<rretl_map::HeldStateRows> take_states() {
    auto& copy = held_->states;
    if (!copy.rows) return std::nullopt;
    rretl_map::HeldStateRows out;
    out.look_up.assign(copy.written.begin(), copy.written.end());
    std::vector<std::pair<int64_t, std::optional<rretl_map::KeyState>>> changed(copy.changed.begin(), copy.changed.end());
    std::sort(changed.begin(), changed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    out.rows.reserve(copy.rows->size() + changed.size());
    size_t j = 0;
    for (const rretl_map::KeyState& row : *copy.rows) {
      for (; j < changed.size() && changed[j].first < row.key; ++j) {
        if (changed[j].second) out.rows.push_back(*changed[j].second);
      }
      if (j < changed.size() && changed[j].first == row.key) {
        if (changed[j].second) out.rows.push_back(*changed[j].second);
        ++j;
        continue;
      }
      out.rows.push_back(row);
    }
    for (; j < changed.size(); ++j) {
      if (changed[j].second) out.rows.push_back(*changed[j].second);
    }
    copy.drop();
    return out;
  }

  // A state row this chunk wrote, with the hashes written: held as
  // written rather than looked up again.
  void wrote(const Value& key, const StateHashes& hashes) {
    auto& copy = held_->states;
    if (!copy.rows || !key.is(ValueKind::Int)) return;
    const int64_t k = key.as_int();
    std::optional<rretl_map::KeyState> row;
    if (hashes) {
      row.emplace();
      row->key = k;
      if (!rretl_map::parse_state_hash(hashes->first, row->a_hash) ||
          !rretl_map::parse_state_hash(hashes->second, row->b_hash)) {
        copy.mark_written(k);
        copy.changed.erase(k);
        return;
      }
    }
    copy.mark_changed(k, std::move(row));
    copy.written.erase(k);
  }

  // A key whose rows or state row this chunk may write. Its state row is
  // held on as it stands: every state write of the pair is told through
  // wrote(); a source row created or deleted is not.
  void handled(const Value& key) { held_->source_keys.handled(key); }

  // Before the chunk commits.
  Status seal(WriteSession& txn) {
    InStepKeys& in_step = held_->in_step;
    if (own_rows_only_) {
      ORV_ASSIGN(const std::optional<TreeStamp> source, sealed_stamp(txn, source_at_));
      ORV_ASSIGN(const std::optional<TreeStamp> target, sealed_stamp(txn, target_at_));
      ORV_ASSIGN(const std::optional<TreeStamp> states, sealed_stamp(txn, states_at_));
      if (source && target && states) {
        in_step.source = *source;
        in_step.target = *target;
        in_step.states = *states;
      } else {
        in_step.drop();
      }
    } else {
      in_step.drop();
    }
    ORV_TRY(held_->states.seal(txn, states_at_));
    if (source_written()) {
      held_->source_keys.drop();
      held_->gathering.drop();
    }
    ORV_TRY(held_->gathering.seal(txn, source_at_));
    return held_->source_keys.seal(txn, source_at_);
  }

  // A page of the source pass: its keys are gathered, and once the pass
  // has read its last page they are held as a walk would hold them.
  void source_page_read(const std::optional<Value>& after, const rretl_map::SidePage& page, bool last) {
    if (!source_at_ || source_written()) {
      held_->gathering.drop();
      return;
    }
    auto all = held_->gathering.page(after, page, last);
    if (all) held_->source_keys.loaded(std::move(*all));
  }

  // After the chunk committed: back into the shared list, the oldest
  // copies let go beyond the limits.
  void keep() && {
    std::lock_guard<std::mutex> lock(g_held_mu);
    // A copy kept meanwhile by another thread for the same pair is the
    // older or the newer; either way one is enough (the stamps tell). The
    // copies of a database closed since go too.
    std::erase_if(g_held, [&](const HeldPair& h) {
      return h.engine.expired() || (same_engine(h.engine, held_->engine) && h.map == held_->map && h.tbl == held_->tbl);
    });
    const auto size = [](const HeldPair& h) { return h.states.size() + h.source_keys.size(); };
    uint64_t total = size(*held_);
    for (const HeldPair& h : g_held) total += size(h);
    while (!g_held.empty() && (g_held.size() >= kMaxHeldPairs || total > rretl_map::kMaxHeldStateRows)) {
      total -= size(g_held.front());
      g_held.erase(g_held.begin());
    }
    g_held.push_back(std::move(*held_));
  }

 private:
  bool source_written() const { return source_at_ && txn_->roots().rooted_tables().count(source_at_->table) != 0; }

  EngineTxn* txn_ = nullptr;
  std::optional<TreeStamp> states_at_, source_at_, target_at_;
  bool own_rows_only_ = false;
  std::optional<HeldPair> held_;
  // The states get_many last looked up and gave as bytes.
  std::vector<rretl_map::KeyState> looked_up_;
};

// One chunk's row budget: every row it reads counts, pages and journal
// entries alike, so max_rows bounds a chunk however few rows change.
struct ReadBudget {
  std::optional<uint64_t> left;
  uint64_t page(uint64_t n) const { return left ? std::min<uint64_t>(n, *left) : n; }
  void spend(uint64_t k) {
    if (left) *left -= std::min(*left, k);
  }
  bool spent() const { return left && *left == 0; }
};

// A key's state: the one already read for it, else looked up.
Result<StateHashes> state_of(rretl_map::PairReader& states, const Value& key, const StateHashes* known) {
  if (known) return *known;
  return states.get(key);
}

// A source row, its target row (or none) and its recorded state: a row
// both sides hold as recorded is clean at once; any other is classified.
// `compared`: the page's hashes already showed the row is not as recorded.
// `as_digests`: the recorded state read as digests (`known` is then not
// read), made texts only for a row that is not clean.
Status handle_source(std::string_view map, const ResolvedTable& t, const rretl_map::MapPairSql& s, WriteSession& txn,
                     rretl_map::PairReader& states, rretl_map::RowHasher& hasher, const Value& key,
                     const std::vector<Value>& values, const std::optional<std::vector<Value>>& target,
                     MapRunReport& report, const StateHashes* known = nullptr, bool compared = false,
                     const rretl_map::KeyState* as_digests = nullptr, bool defer_state = false,
                     const std::pair<Blake3Digest, Blake3Digest>* hashed = nullptr) {
  StateHashes state;
  if (!as_digests) {
    ORV_ASSIGN(state, state_of(states, key, known));
  }
  // Both rows hashed once: as recorded they are clean, else the
  // classification takes these hashes.
  std::optional<std::pair<std::string, std::string>> taken;
  std::optional<rretl_map::SourceRowAction> compared_action;
  if (!compared && target) {
    const auto [da, db] = hashed ? *hashed : hasher.digests(key, values, *target);
    if (as_digests ? as_digests->a_hash == da && as_digests->b_hash == db : rretl_map::recorded_as(state, da, db)) {
      ++report.counts.unchanged;
      return ok_status();
    }
    taken.emplace(to_hex(da), to_hex(db));
    // A state read as digests is compared as digests: its texts are not
    // made only to be compared.
    if (as_digests) {
      compared_action = rretl_map::classify_compared_source_row(
          t, map, key, values, true, as_digests->a_hash == da, as_digests->b_hash == db, target, false,
          std::move(taken->first), std::move(taken->second));
    }
  }
  if (as_digests && !compared_action) state = rretl_map::stored_hashes(*as_digests);
  const auto a = compared_action
                     ? std::move(*compared_action)
                     : rretl_map::classify_source_row(t, map, key, values, state, target, false, taken ? &*taken : nullptr);
  if (a.tag == SA::Refuse) {
    report.note_conflict(*a.text);
    return ok_status();
  }
  return rretl_map::apply_source_action(map, t, s, txn, key, a, report.counts, &states, &values,
                                        defer_state && as_digests != nullptr);
}

Status handle_target(std::string_view map, const ResolvedTable& t, const rretl_map::MapPairSql& s, WriteSession& txn,
                     rretl_map::PairReader& states, const Value& key, const std::vector<Value>& values,
                     MapRunReport& report, const StateHashes* known = nullptr) {
  ORV_ASSIGN(const StateHashes state, state_of(states, key, known));
  const auto a = rretl_map::classify_target_row(t, map, key, values, state);
  if (a.tag == TA::Refuse) {
    report.note_conflict(a.text);
    return ok_status();
  }
  return rretl_map::apply_target_action(map, t, s, txn, key, a, report.counts, &states);
}

// The hashes of each key's two rows read as stored (`at`: each key's place
// in its side's page), where both sides hold one; the others are left
// zero.
std::vector<std::pair<Blake3Digest, Blake3Digest>> stored_digests(size_t keys, const rretl_map::SidePage& a,
                                                                  std::span<const size_t> at_a,
                                                                  const rretl_map::SidePage& b,
                                                                  std::span<const size_t> at_b) {
  std::vector<std::string_view> x(keys), y(keys);
  for (size_t i = 0; i < keys; ++i) {
    if (at_a[i] != rretl_map::SidePage::kAbsent) x[i] = a.hashed(at_a[i]);
    if (at_b[i] != rretl_map::SidePage::kAbsent) y[i] = b.hashed(at_b[i]);
  }
  return rretl_map::paired_digests(x, y);
}

Result<bool> journal_batch(std::string_view map, const ResolvedTable& t, const rretl_map::MapPairSql& s,
                           WriteSession& txn, rretl_map::PairReader& states, rretl_map::RowHasher& hasher,
                           ChunkStates* held, uint64_t limit, MapRunReport& report, ReadBudget& budget) {
  const bool side_by_side = held != nullptr;
  if (limit == 0) return false;
  const auto p = pair_params(map, t);
  // From the journal's tree where it can: the statement costs several
  // times the read.
  bool from_first = false;
  ORV_ASSIGN(std::optional<rretl_map::JournalEntries> tree_entries, states.journal_entries(limit, &from_first));
  rretl_map::JournalEntries entries;
  if (tree_entries) {
    entries = std::move(*tree_entries);
  } else {
    ORV_ASSIGN(Rows rows, session_rows(txn,
                                       "SELECT seq, k FROM rretl_map_dirty WHERE map = $1 AND tbl = $2 ORDER BY seq "
                                       "LIMIT " + std::to_string(limit),
                                       p));
    entries.seq.reserve(rows.size());
    entries.k.reserve(rows.size());
    for (ValueList& row : rows) {
      entries.seq.push_back(std::move(row.at(0)));
      entries.k.push_back(std::move(row.at(1)));
    }
  }
  if (entries.empty()) return false;
  const size_t read = entries.size();
  const Value last_seq = entries.seq.back();
  budget.spend(read);
  std::vector<Value> keys;
  // Each key once, in the order first met. Integer keys are told apart by
  // their values, which is what their digests tell; a batch holding any
  // other key compares digests.
  const std::vector<Value>& ks = entries.k;
  const bool integers = std::all_of(ks.begin(), ks.end(), [](const Value& k) { return k.is(ValueKind::Int); });
  // Keys met in ascending order (a statement's rows, the batch's own
  // writes) are each met once without a set.
  const bool ascending = integers && std::adjacent_find(ks.begin(), ks.end(), [](const Value& x, const Value& y) {
                                       return x.as_int() >= y.as_int();
                                     }) == ks.end();
  if (ascending) {
    keys = std::move(entries.k);
  } else if (integers) {
    std::unordered_set<int64_t> seen;
    seen.reserve(ks.size());
    for (const Value& k : ks) {
      if (seen.insert(k.as_int()).second) keys.push_back(k);
    }
  } else {
    std::set<std::array<uint8_t, 32>> seen;
    for (const Value& k : ks) {
      if (seen.insert(value_digest(k)).second) keys.push_back(k);
    }
  }
  // Keys whose rows stand as this process's own chunk left them, in step
  // with the state it wrote (most often the echo of its own writes), are
  // in step without reading them: they need nothing, as a row found in
  // step by its hashes needs nothing.
  if (held) {
    size_t kept = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (held->in_step(keys[i])) {
        ++report.rows;
        ++report.counts.unchanged;
        continue;
      }
      if (kept != i) keys[kept] = std::move(keys[i]);
      ++kept;
    }
    keys.resize(kept);
  }
  // Where one key's writes change no other row, the batch's rows and state
  // rows are read for all its keys at once.
  std::vector<std::optional<std::vector<Value>>> sources, targets;
  std::vector<StateHashes> known;
  std::vector<const rretl_map::KeyState*> as_digests;
  // The hashes of the rows of every key both sides hold, taken side by side.
  std::vector<std::pair<Blake3Digest, Blake3Digest>> batch_hashes;
  // Read as stored rows where the trees can be read: a row's values are
  // made only when it is not found in step by its hashes.
  std::optional<rretl_map::SidePage> stored[2];
  std::vector<size_t> at[2];
  // The rows are read a window of integer keys at a time, just before the
  // window's keys are handled: read for a whole batch, thousands of leaves
  // apart, a key's target leaf has left the caches by the time its update
  // copies it. Writing a key reads and changes no other key's rows, so
  // each is read as the batch's first read would find it.
  constexpr size_t kRowsWindow = 64;
  const size_t window = integers ? kRowsWindow : std::max<size_t>(keys.size(), 1);
  // The keys whose rows are read: from `window_from` up to `window_to`.
  size_t window_from = 0, window_to = 0;
  const auto read_window = [&](size_t from) -> Status {
    window_from = from;
    window_to = std::min(keys.size(), from + window);
    const std::span<const Value> part(keys.data() + from, window_to - from);
    stored[0].reset();
    stored[1].reset();
    sources.clear();
    targets.clear();
    ORV_ASSIGN(stored[0], states.rows_of_keys(true, part, hasher.prefix(), at[0]));
    if (stored[0]) {
      ORV_ASSIGN(stored[1], states.rows_of_keys(false, part, hasher.prefix(), at[1]));
    }
    if (stored[1]) {
      batch_hashes = stored_digests(part.size(), *stored[0], at[0], *stored[1], at[1]);
    } else {
      stored[0].reset();
      ORV_ASSIGN(sources, states.row_many(true, part, s));
      ORV_ASSIGN(targets, states.row_many(false, part, s));
      batch_hashes = hasher.digests_many(part, sources, targets);
    }
    return ok_status();
  };
  if (side_by_side) {
    ORV_ASSIGN(known, held->get_many(states, keys, as_digests));
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    const Value& key = keys[i];
    if (side_by_side && i == window_to) ORV_TRY(read_window(i));
    // The key's place in the window read.
    const size_t w = i - window_from;
    ++report.rows;
    std::optional<std::vector<Value>> src, dst;
    const rretl_map::KeyState* in_digests = as_digests.empty() ? nullptr : as_digests[i];
    if (stored[0]) {
      const size_t ia = at[0][w], ib = at[1][w];
      // Both rows as recorded: in step, as handle_source finds them.
      if (in_digests && ia != rretl_map::SidePage::kAbsent && ib != rretl_map::SidePage::kAbsent &&
          in_digests->a_hash == batch_hashes[w].first && in_digests->b_hash == batch_hashes[w].second) {
        held->handled(key);
        ++report.counts.unchanged;
        continue;
      }
      if (ia != rretl_map::SidePage::kAbsent) {
        ORV_ASSIGN(src, stored[0]->values(ia));
      }
      // A row changed on the source alone, its target row as recorded, is
      // copied whatever that row holds: only that it is there is read.
      const bool source_alone = in_digests && ia != rretl_map::SidePage::kAbsent &&
                                ib != rretl_map::SidePage::kAbsent && in_digests->a_hash != batch_hashes[w].first &&
                                in_digests->b_hash == batch_hashes[w].second;
      if (source_alone) {
        dst.emplace();
      } else if (ib != rretl_map::SidePage::kAbsent) {
        ORV_ASSIGN(dst, stored[1]->values(ib));
      }
    } else if (side_by_side) {
      src = std::move(sources[w]);
      dst = std::move(targets[w]);
    } else {
      ORV_ASSIGN(src, states.row(true, key, s));
      ORV_ASSIGN(dst, states.row(false, key, s));
    }
    const StateHashes* state = side_by_side ? &known[i] : nullptr;
    const rretl_map::KeyState* digests = in_digests;
    if (held) held->handled(key);
    if (src) {
      // The target row read above is the one its update rewrites: no
      // other key's writes reach it.
      if (stored[0] && at[1][w] != rretl_map::SidePage::kAbsent) {
        states.target_row_read(key, stored[1]->stored(at[1][w]), at[1][w]);
      }
      // A state read whole as written is rewritten with the batch's others,
      // in key order, after the loop: writing one key's rows touches no
      // other key's state row.
      Status handled = handle_source(map, t, s, txn, states, hasher, key, *src, dst, report, state, false,
                                           digests, side_by_side, dst && !batch_hashes.empty() ? &batch_hashes[w] : nullptr);
      states.target_row_read(key, {});
      ORV_TRY(handled);
    } else if (dst) {
      if (digests) known[i] = rretl_map::stored_hashes(*digests);
      ORV_TRY(handle_target(map, t, s, txn, states, key, *dst, report, state));
    } else {
      ORV_TRY(rretl_map::sweep_state_row(map, t, s, txn, states, digest_value(key), key));
    }
  }
  ORV_TRY(states.put_journal_rows());
  ORV_TRY(states.flush_state_updates());
  std::vector<Value> del = p;
  del.push_back(last_seq);
  // The batch's own writes journal entries past the last one read, and
  // only the map's capture writes the journal while the pair reads side
  // by side.
  ORV_TRY(rretl_map::delete_journal_through(txn, del, from_first && side_by_side));
  report.streamed += read;
  return true;
}

// One chunk: per pair a journal batch and a page of its pass. True when it
// did any work (or stopped short of its work for the row budget).
// The rows of the other side for a page's keys, read as one range when
// the pair reads side by side: those of keys up to `through`, in key order.
// Keys past it (a range cut short by its limit) are looked up one by one.
struct OtherSide {
  static constexpr size_t kAbsent = std::numeric_limits<size_t>::max();
  rretl_map::SidePage rows;
  size_t pos = 0;
  std::optional<Value> through;
  // Where the row of `key` is (keys asked in ascending order): its place,
  // kAbsent, or unknown (nullopt: look it up).
  std::optional<size_t> find(const Value& key) {
    if (!through || !key.is(ValueKind::Int) || key.as_int() > through->as_int()) return std::nullopt;
    while (pos < rows.size() && rows.key(pos).as_int() < key.as_int()) ++pos;
    if (pos < rows.size() && rows.key(pos).as_int() == key.as_int()) return pos;
    return kAbsent;
  }
};

// The other side's rows of keys from the page's first to its last, read
// from the other table's tree where it can, else by `sql`.
Result<OtherSide> read_other_side(WriteSession& txn, rretl_map::PairReader& reader, const rretl_map::RowHasher& hasher,
                                  bool source_page, const std::string& sql, const rretl_map::SidePage& page,
                                  uint64_t limit) {
  OtherSide other;
  if (page.empty()) return other;
  const Value range[] = {page.key(0), page.key(page.size() - 1)};
  if (!range[0].is(ValueKind::Int) || !range[1].is(ValueKind::Int)) return other;
  std::optional<Value> before;
  if (range[0].as_int() > std::numeric_limits<int64_t>::min()) before = Value::integer(range[0].as_int() - 1);
  // The target pass asks the source for its keys only.
  ORV_ASSIGN(std::optional<rretl_map::SidePage> tree_rows,
             reader.side_page(!source_page, before, limit, hasher.prefix(),
                              source_page ? rretl_map::PageReads::Hashed : rretl_map::PageReads::Keys));
  bool past_range = false;
  if (tree_rows) {
    other.rows = std::move(*tree_rows);
    for (size_t i = 0; i < other.rows.size(); ++i) {
      if (!other.rows.key(i).is(ValueKind::Int)) return OtherSide{};
      if (other.rows.key(i).as_int() > range[1].as_int()) {
        other.rows.resize(i);
        past_range = true;
        break;
      }
    }
  } else {
    ORV_ASSIGN(Rows rows, rows_of(txn, sql, range));
    other.rows = rretl_map::SidePage::of_rows(std::move(rows), hasher.prefix());
  }
  for (size_t i = 0; i < other.rows.size(); ++i) {
    if (!other.rows.key(i).is(ValueKind::Int)) return OtherSide{};
  }
  // A range cut short by its limit covers keys up to its last row only.
  other.through = past_range || other.rows.size() < limit || other.rows.empty()
                      ? range[1]
                      : other.rows.key(other.rows.size() - 1);
  return other;
}

// Which rows of a state page sweep_state_row may delete, found for the
// whole page at once: those whose reference names their key and whose key
// neither side holds.
// `first_page`: the pass starts here and will ask about every key the
// source holds, so one walk of the source answers it; a later page asks
// about a page of keys only.
Result<std::vector<bool>> sweep_many(rretl_map::PairReader& states, ChunkStates& held, const rretl_map::MapPairSql& s,
                                     const rretl_map::StatePage& page, bool first_page) {
  // Integer keys are asked first whether a side holds them, the held
  // source keys answering most; only a key neither side holds has its
  // reference checked. Other keys are checked first, as the sweep does.
  std::vector<bool> out(page.size(), false);
  std::vector<size_t> at;
  std::vector<Value> keys, odd;
  std::vector<size_t> odd_at;
  // A page of integer keys alone (the most) is asked about as it lies:
  // only the keys the source does not hold are copied out.
  const std::span<const Value> all = page.keys();
  const bool integers = std::all_of(all.begin(), all.end(), [](const Value& k) { return k.is(ValueKind::Int); });
  if (integers) {
    ORV_ASSIGN(std::vector<bool> in_a, held.source_holds(states, all, s, first_page));
    for (size_t i = 0; i < all.size(); ++i) {
      if (in_a[i]) continue;
      at.push_back(i);
      keys.push_back(all[i]);
    }
  } else {
    for (size_t i = 0; i < page.size(); ++i) {
      const Value& k = page.key(i);
      (k.is(ValueKind::Int) ? at : odd_at).push_back(i);
      (k.is(ValueKind::Int) ? keys : odd).push_back(k);
    }
  }
  const std::vector<Blake3Digest> odd_digests = rretl_map::key_digests(odd);
  for (size_t j = 0; j < odd.size(); ++j) {
    if (!page.names_key(odd_at[j], odd_digests[j])) continue;
    at.push_back(odd_at[j]);
    keys.push_back(odd[j]);
  }
  // Leaves the keys (and their places) a side does not hold.
  auto not_held = [](const std::vector<bool>& held_by_side, std::vector<size_t>& places, std::vector<Value>& ks) {
    size_t kept = 0;
    for (size_t j = 0; j < ks.size(); ++j) {
      if (held_by_side[j]) continue;
      places[kept] = places[j];
      ks[kept++] = std::move(ks[j]);
    }
    places.resize(kept);
    ks.resize(kept);
  };
  if (!integers) {
    ORV_ASSIGN(std::vector<bool> in_a, held.source_holds(states, keys, s, first_page));
    not_held(in_a, at, keys);
  }
  ORV_ASSIGN(std::vector<bool> in_b, states.holds_many(false, keys, s));
  not_held(in_b, at, keys);
  const std::vector<size_t>& neither_at = at;
  const std::vector<Value>& neither = keys;
  const std::vector<Blake3Digest> digests = rretl_map::key_digests(neither);
  for (size_t j = 0; j < neither.size(); ++j) out[neither_at[j]] = page.names_key(neither_at[j], digests[j]);
  return out;
}

// `statements` are each pair's, made for pages of `n` rows once a run:
// made again for every chunk they cost a fiftieth of a round.
Result<bool> run_chunk(Database& db, const std::vector<ResolvedTable>& resolved,
                       const std::vector<rretl_map::MapPairSql>& statements, bool journal, WriteSession& txn,
                       std::string_view map, uint64_t n, MapRunReport& report, ReadBudget& budget,
                       std::vector<ChunkStates>& held_states) {
  bool work = false;
  held_states.reserve(resolved.size());
  // No statement of the chunk makes or drops a trigger.
  ORV_ASSIGN(const rretl_map::TriggerList triggers, rretl_map::read_triggers(txn));
  for (const ResolvedTable& t : resolved) {
    if (budget.spent()) return true;
    ORV_TRY(rretl_map::check_pair_sides(txn, map, t));
    const rretl_map::MapPairSql& s = statements[static_cast<size_t>(&t - resolved.data())];
    rretl_map::PairReader states(txn, map, t);
    if (journal) ORV_TRY(states.take_target_capture(static_cast<size_t>(&t - resolved.data()), triggers));
    rretl_map::RowHasher hasher(map, t.target);
    const bool side_by_side = rretl_map::reads_side_by_side(db, map, t, triggers);
    ChunkStates* held = nullptr;
    if (side_by_side) {
      ORV_ASSIGN(ChunkStates opened, ChunkStates::open(txn, map, t));
      held_states.push_back(std::move(opened));
      held = &held_states.back();
      // Only when no other pair writes either table in this chunk, and no
      // write reaches past its own row.
      bool own = std::none_of(resolved.begin(), resolved.end(), [&](const ResolvedTable& o) {
        return &o != &t && (ascii_iequals(o.source, t.source) || ascii_iequals(o.source, t.target) ||
                            ascii_iequals(o.target, t.source) || ascii_iequals(o.target, t.target));
      });
      own = own && rretl_map::writes_touch_own_rows_only(txn, t, triggers);
      held->own_rows_only(own);
      states.on_state_write([held](const Value& key, const StateHashes& hashes) {
        held->wrote(key, hashes);
        held->noted_state(key, hashes);
      });
    }
    if (journal) {
      ORV_ASSIGN(bool did, journal_batch(map, t, s, txn, states, hasher, held, budget.page(n), report, budget));
      work = work || did;
    }
    const auto p = pair_params(map, t);
    ORV_ASSIGN(Rows cur, rows_of(txn, "SELECT phase, k, pk_enc FROM rretl_map_cursor WHERE map = $1 AND tbl = $2", p));
    int64_t phase = 1;
    Value k, pk;
    if (!cur.empty()) {
      ORV_ASSIGN(phase, expect_int(cur[0].at(0)));
      k = cur[0].at(1);
      pk = cur[0].at(2);
    }
    if (phase == 0) continue;
    if (budget.spent()) return true;
    const uint64_t limit = budget.page(n);
    std::optional<rretl_map::MapPairSql> shorter;
    if (limit != n) shorter = rretl_map::pair_statements(t, limit);
    const rretl_map::MapPairSql& page = shorter ? *shorter : s;
    // Pages come from the trees where they can: the statements cost
    // several times the read.
    rretl_map::SidePage side;  // the source and target passes
    bool target_keys_only = false;
    rretl_map::StatePage states_page;  // the state pass
    std::optional<Value> after;  // the key the side passes read on from
    if (!k.is_null()) after = k;
    if (phase == 1 || phase == 2) {
      const bool source = phase == 1;
      // The target pass needs the values of rows the source lacks only:
      // where writing a key changes no other row, they are read when met.
      target_keys_only = !source && side_by_side;
      ORV_ASSIGN(std::optional<rretl_map::SidePage> tree_rows,
                 states.side_page(source, after, limit, hasher.prefix(),
                                  source             ? rretl_map::PageReads::Hashed
                                  : target_keys_only ? rretl_map::PageReads::Keys
                                                     : rretl_map::PageReads::Rows));
      if (!tree_rows) target_keys_only = false;
      if (tree_rows) {
        side = std::move(*tree_rows);
      } else {
        const std::string& first = source ? page.source_first_page : page.target_first_page;
        const std::string& next = source ? page.source_next_page : page.target_next_page;
        Rows rows;
        if (k.is_null()) {
          ORV_ASSIGN(rows, rows_of(txn, first, {}));
        } else {
          ORV_ASSIGN(rows, rows_of(txn, next, std::span<const Value>(&k, 1)));
        }
        side = rretl_map::SidePage::of_rows(std::move(rows), hasher.prefix());
      }
    } else {
      // Where no state row can need a sweep, the page's rows are only
      // counted and its last reference kept, for the cursor.
      const bool step_over = held && held->nothing_to_sweep();
      ORV_ASSIGN(std::optional<rretl_map::StatePage> tree_rows, states.state_page(pk, limit, step_over));
      if (tree_rows) {
        states_page = std::move(*tree_rows);
      } else {
        std::vector<Value> sp = p;
        if (!pk.is_null()) sp.push_back(pk);
        ORV_ASSIGN(Rows rows, rows_of(txn, pk.is_null() ? page.state_first_page : page.state_next_page, sp));
        states_page = rretl_map::StatePage::of_rows(std::move(rows));
      }
    }
    const size_t page_rows = phase == 1 || phase == 2 ? side.size() : states_page.size();
    budget.spend(page_rows);
    if (held && phase == 1) {
      held->source_page_read(after, side, page_rows < limit);
    }
    // A page's keys on the other side, read at once: writing one key's rows
    // changes no other row of a pair that reads side by side.
    // So are the page's state rows, and for the state pass the keys on
    // both sides: a key's writes touch its own state row only.
    OtherSide other;
    std::vector<StateHashes> page_states;
    std::vector<bool> sweep;
    // The target pass asks only whether the source holds its keys.
    std::vector<bool> page_in_source;
    if (side_by_side && phase == 2 && held->source_keys_held() && !side.empty()) {
      ORV_ASSIGN(page_in_source, held->source_holds(states, side.keys(), s));
    } else if (side_by_side && (phase == 1 || phase == 2)) {
      ORV_ASSIGN(other, read_other_side(txn, states, hasher, phase == 1,
                                        phase == 1 ? page.target_rows_between : page.source_keys_between, side, limit));
    }
    // The page's rows hashed side by side: a row both sides hold as
    // recorded is clean without its own hashing, and the other side's row
    // is hashed only where it frames differently.
    std::vector<Blake3Digest> page_hashes;
    std::vector<const rretl_map::KeyState*> held_states_of_page;
    if (side_by_side && phase == 1) {
      ORV_ASSIGN(page_states, held->get_many(states, side.keys(), held_states_of_page, true));
      page_hashes = side.digests();
    }
    // A stepped-over page's rows are counted, none looked at. Only the state
    // pass fills states_page, so only it steps over.
    const bool stepped_over = states_page.stepped_over();
    if (side_by_side && phase != 1 && phase != 2 && !stepped_over) {
      ORV_ASSIGN(sweep, sweep_many(states, *held, s, states_page, pk.is_null()));
    }
    // Read sparsely, the page's states are each row's held one or none.
    const bool states_sparse = side_by_side && phase == 1 && page_states.empty();
    StateHashes sparse_state;
    const size_t rows_looked_at = stepped_over ? 0 : page_rows;
    report.rows += page_rows - rows_looked_at;
    for (size_t i = 0; i < rows_looked_at; ++i) {
      if (phase == 1) {
        const Value& key = side.key(i);
        const auto known = other.find(key);
        ++report.rows;
        const bool compared = known && *known != OtherSide::kAbsent && !page_hashes.empty();
        const rretl_map::KeyState* held_state = held_states_of_page.empty() ? nullptr : held_states_of_page[i];
        StateHashes* page_state = !page_states.empty() ? &page_states[i] : states_sparse ? &sparse_state : nullptr;
        if (states_sparse) sparse_state.reset();
        if (compared) {
          const std::string_view theirs = other.rows.hashed(*known);
          const Blake3Digest other_hash = theirs == side.hashed(i) ? page_hashes[i] : blake3(theirs);
          if (held_state ? held_state->a_hash == page_hashes[i] && held_state->b_hash == other_hash
                         : rretl_map::recorded_as(*page_state, page_hashes[i], other_hash)) {
            ++report.counts.unchanged;
            continue;
          }
        }
        if (held_state) *page_state = rretl_map::stored_hashes(*held_state);
        if (held) held->handled(key);
        ORV_ASSIGN(const std::vector<Value> values, side.values(i));
        std::optional<std::vector<Value>> target;
        if (known) {
          if (*known != OtherSide::kAbsent) {
            ORV_ASSIGN(target, other.rows.values(*known));
          }
        } else {
          ORV_ASSIGN(target, states.row(false, key, s));
        }
        ORV_TRY(handle_source(map, t, s, txn, states, hasher, key, values, target, report, page_state, compared));
      } else if (phase == 2) {
        const Value& key = side.key(i);
        bool in_source = false;
        if (!page_in_source.empty()) {
          in_source = page_in_source[i];
        } else if (const auto known = other.find(key)) {
          in_source = *known != OtherSide::kAbsent;
        } else {
          ORV_ASSIGN(in_source, states.holds(true, key, s));
        }
        if (in_source) continue;
        ++report.rows;
        if (held) held->handled(key);
        std::vector<Value> values;
        if (target_keys_only) {
          ORV_ASSIGN(auto row, states.row(false, key, s));
          // Only this key's own writes could have removed it.
          if (!row) continue;
          values = std::move(*row);
        } else {
          ORV_ASSIGN(values, side.values(i));
        }
        ORV_TRY(handle_target(map, t, s, txn, states, key, values, report));
      } else {
        ++report.rows;
        // Rows the page's lookups found held are left; the others are
        // swept, which looks again.
        if (sweep.empty() || sweep[i]) {
          if (held) held->handled(states_page.key(i));
          ORV_TRY(rretl_map::sweep_state_row(map, t, s, txn, states, states_page.reference(i), states_page.key(i)));
        }
      }
    }
    if (page_rows < limit) {
      phase = phase == 1 ? 2 : phase == 2 ? 3 : 0;
      k = Value();
      pk = Value();
    } else if (phase == 1 || phase == 2) {
      k = side.key(page_rows - 1);
    } else {
      pk = states_page.reference(page_rows - 1);
    }
    ORV_TRY(states.put_journal_rows());
    std::vector<Value> save = p;
    save.push_back(Value::integer(phase));
    save.push_back(k);
    save.push_back(pk);
    ORV_ASSIGN(StatementResult r,
               txn.query("UPDATE rretl_map_cursor SET phase = $3, k = $4, pk_enc = $5 WHERE map = $1 AND tbl = $2", save));
    if (r.kind != StatementResult::Kind::Affected || r.affected == 0) {
      ORV_TRY(status_of(
          txn.query("INSERT INTO rretl_map_cursor (map, tbl, phase, k, pk_enc) VALUES ($1, $2, $3, $4, $5)", save)));
    }
    work = true;
  }
  return work;
}

Status finish_run(WriteSession& txn, std::string_view map, const MapRunReport& report) {
  rretl::LineageRow row;
  ORV_ASSIGN(row.run_id, next_rretl_run_id(txn));
  row.lens = row.forward_hash = row.inverse_hash = "map:" + std::string(map);
  row.col = std::string(map);
  row.rows = static_cast<int64_t>(report.counts.moved());
  row.outcome = "mapped";
  row.error = report.summary();
  return rretl::insert_lineage(txn, row);
}

}  // namespace

namespace rretl_map {

Status ensure_run_tables(WriteSession& txn, const TableListing& tables) {
  ORV_TRY(ensure(txn, tables, "rretl_map_cursor", kCursorColumns,
                 {system_column("map", ColumnType::Text), system_column("tbl", ColumnType::Text),
                  system_column("phase", ColumnType::Int64), system_column("k", ColumnType::Any),
                  system_column("pk_enc", ColumnType::Blob)},
                 {"map", "tbl"}));
  return ensure(txn, tables, "rretl_map_run", kRunColumns,
                {system_column("map", ColumnType::Text), system_column("runner", ColumnType::Text),
                 system_column("round", ColumnType::Int64), system_column("lease_owner", ColumnType::Text),
                 system_column("lease_until", ColumnType::Int64), system_column("note", ColumnType::Text)},
                {"map"});
}

Result<MapRunRow> read_run_row(WriteSession& txn, std::string_view map) {
  const Value p[] = {Value::text(std::string(map))};
  ORV_ASSIGN(Rows rows, rows_of(txn, "SELECT runner, round, lease_owner, lease_until FROM rretl_map_run WHERE map = $1", p));
  MapRunRow row;
  if (rows.empty()) return row;
  row.runner = value_as_text(rows[0].at(0));
  ORV_ASSIGN(row.round, expect_int(rows[0].at(1)));
  row.lease_owner = value_as_text(rows[0].at(2));
  ORV_ASSIGN(row.lease_until, expect_int(rows[0].at(3)));
  return row;
}

Status write_run_row(WriteSession& txn, std::string_view map, const MapRunRow& row, std::string_view note) {
  const Value p[] = {Value::text(std::string(map)), Value::text(row.runner), Value::integer(row.round),
                     Value::text(row.lease_owner), Value::integer(row.lease_until), Value::text(std::string(note))};
  ORV_ASSIGN(StatementResult r, txn.query("UPDATE rretl_map_run SET runner = $2, round = $3, lease_owner = $4, "
                                          "lease_until = $5, note = $6 WHERE map = $1",
                                          p));
  if (r.kind == StatementResult::Kind::Affected && r.affected > 0) return ok_status();
  return status_of(rretl_map::run_statement(txn, 
      "INSERT INTO rretl_map_run (map, runner, round, lease_owner, lease_until, note) VALUES ($1, $2, $3, $4, $5, $6)", p));
}

#ifdef ORVANE_TEST_HOOKS
void set_chunk_pause(void (*pause)()) { g_chunk_pause.store(pause); }
#endif

Result<std::optional<HeldStateRows>> take_held_states(WriteSession& txn, std::string_view map, const ResolvedTable& t) {
  ORV_ASSIGN(ChunkStates pair, ChunkStates::open(txn, map, t));
  return pair.take_states();
}

struct StatesHandover::Impl {
  std::vector<ChunkStates> pairs;
};

StatesHandover::StatesHandover() : impl_(std::make_unique<Impl>()) {}
StatesHandover::~StatesHandover() = default;

Status StatesHandover::offer(WriteSession& txn, std::string_view map, const ResolvedTable& t, std::vector<KeyState> rows,
                             const std::vector<int64_t>& written,
                             const std::vector<std::pair<Value, StateHashes>>& writes) {
  ORV_ASSIGN(ChunkStates pair, ChunkStates::open(txn, map, t));
  pair.adopt(std::move(rows), written, writes);
  impl_->pairs.push_back(std::move(pair));
  return ok_status();
}

Status StatesHandover::seal(WriteSession& txn) {
  for (ChunkStates& pair : impl_->pairs) ORV_TRY(pair.seal(txn));
  return ok_status();
}

void StatesHandover::keep() {
  for (ChunkStates& pair : impl_->pairs) std::move(pair).keep();
  impl_->pairs.clear();
}

int64_t next_lease_until(int64_t now, int64_t length_secs, int64_t stored_until) {
  return std::max(saturating_add(now, saturating_mul(length_secs, 1'000'000)), saturating_add(stored_until, 1));
}

}  // namespace rretl_map

void MapRunReport::note_conflict(std::string note) {
  ++conflicts;
  if (conflict_notes.size() < 8) conflict_notes.push_back(std::move(note));
}

std::string MapRunReport::summary() const {
  const char* outcome_text = outcome == MapRunOutcome::RoundComplete ? "round complete"
                             : outcome == MapRunOutcome::BudgetSpent ? "budget spent, cursors saved"
                                                                     : "nothing to do";
  const auto& c = counts;
  return "round " + std::to_string(round) + ", " + std::to_string(rows) + " row(s) in " + std::to_string(commits) +
         " commit(s): a\u2192b " + std::to_string(c.a_to_b) + ", b\u2192a " + std::to_string(c.b_to_a) + ", +b " +
         std::to_string(c.created_b) + ", +a " + std::to_string(c.created_a) + ", -a " + std::to_string(c.deleted_a) +
         ", -b " + std::to_string(c.deleted_b) + ", clean " + std::to_string(c.unchanged) + ", conflicts " +
         std::to_string(conflicts) + " \u2014 " + outcome_text;
}

Result<MapRunReport> rretl_map_run(Database& db, std::string_view name, const MapRunOptions& options) {
  ORV_ASSIGN(auto loaded, rretl_map::load_map_record(db, name));
  const MapSpec& spec = loaded.first;
  ORV_ASSIGN(auto resolved, rretl_map::resolve_map(db, spec));
  const auto started = std::chrono::steady_clock::now();
  Lease lease;
  lease.owner = options.runner ? *options.runner : "pid:" + std::to_string(::getpid());
  lease.length_secs = options.lease_secs  ? clamp_secs(*options.lease_secs)
                      : options.max_secs ? saturating_add(clamp_secs(*options.max_secs), 60)
                                          : 300;
  ORV_ASSIGN(TableListing tables, db.list_tables());
  ORV_ASSIGN(MapRunRow row, take_lease(db, name, loaded.second, resolved, spec.stream, tables, options.runner, lease));
  MapRunReport report;
  report.round = row.round;
  const uint64_t n = rretl_chunk_size();
  std::vector<rretl_map::MapPairSql> statements;
  statements.reserve(resolved.size());
  for (const ResolvedTable& t : resolved) statements.push_back(rretl_map::pair_statements(t, n));
  bool journal = false;
  if (spec.stream) {
    ORV_ASSIGN(TableListing now_tables, db.list_tables());
    journal = has_table(now_tables, "rretl_map_dirty");
  }
  uint64_t read = 0;
  bool lost = false;
  if (options.max_rows && *options.max_rows == 0) report.outcome = MapRunOutcome::BudgetSpent;
  while (report.outcome == MapRunOutcome::NothingToDo) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    if (options.max_secs && static_cast<uint64_t>(elapsed.count()) >= *options.max_secs) {
      report.outcome = MapRunOutcome::BudgetSpent;
      break;
    }
#ifdef ORVANE_TEST_HOOKS
    if (auto pause = g_chunk_pause.load()) pause();
#endif
    ORV_ASSIGN(auto session, db.begin_without_context());
    WriteSession& txn = *session;
    const int64_t held_until = lease.until;
    ReadBudget budget;
    if (options.max_rows) budget.left = *options.max_rows - std::min(*options.max_rows, read);
    const uint64_t before = budget.left.value_or(0);
    MapRunReport chunk_report = report;
    bool kept = true;
    std::vector<ChunkStates> held;
    rretl_map::begin_statements(txn);
    Result<bool> work = [&]() -> Result<bool> {
      ORV_ASSIGN(kept, renew_lease(txn, name, lease));
      if (!kept) return false;
      ORV_TRY(check_record(txn, name, loaded.second));
      ORV_ASSIGN(bool did, run_chunk(db, resolved, statements, journal, txn, name, n, chunk_report, budget, held));
      for (ChunkStates& h : held) ORV_TRY(h.seal(txn));
      return did;
    }();
    rretl_map::end_statements();
    // A chunk that does not commit takes its renewal back with it: the row
    // still holds the pair from before, which is the one to release.
    auto fail = [&](EngineError e) -> EngineError {
      lease.until = held_until;
      Status released = release_lease(db, name, lease, "failed: " + e.message());
      (void)rretl::log_failed_run(db, "map:" + std::string(name), "", name, e);
      if (!released.ok()) return std::move(released).error();
      return e;
    };
    if (!work.ok()) {
      WriteSession::rollback(std::move(session));
      return fail(std::move(work).error());
    }
    if (!kept) {
      // Another run holds the lease now: it owns the round from here.
      WriteSession::rollback(std::move(session));
      lost = true;
      report.outcome = MapRunOutcome::BudgetSpent;
      break;
    }
    report = std::move(chunk_report);
    if (options.max_rows) read += before - budget.left.value_or(0);
    if (!*work) {
      Status st = [&]() -> Status {
        const Value p[] = {Value::text(std::string(name))};
        ORV_TRY(status_of(rretl_map::run_statement(txn, "DELETE FROM rretl_map_cursor WHERE map = $1", p)));
        ORV_ASSIGN(MapRunRow r, rretl_map::read_run_row(txn, name));
        ++r.round;
        report.round = r.round;
        ORV_TRY(rretl_map::write_run_row(txn, name, r, "round complete"));
        for (ChunkStates& h : held) ORV_TRY(h.seal(txn));
        return ok_status();
      }();
      if (Status done = finish_session(std::move(session), std::move(st)); !done.ok()) {
        return fail(std::move(done).error());
      }
      for (ChunkStates& h : held) std::move(h).keep();
      ++report.commits;
      report.outcome = MapRunOutcome::RoundComplete;
      break;
    }
    if (Status done = WriteSession::commit(std::move(session)); !done.ok()) return fail(std::move(done).error());
    for (ChunkStates& h : held) std::move(h).keep();
    ++report.commits;
    if (options.max_rows && read >= *options.max_rows) report.outcome = MapRunOutcome::BudgetSpent;
  }
  if (!lost) ORV_TRY(release_lease(db, name, lease, report.summary()));
  if (report.counts.moved() > 0 || report.conflicts > 0) {
    ORV_ASSIGN(auto session, db.begin_without_context());
    Status st = finish_run(*session, name, report);
    ORV_TRY(finish_session(std::move(session), std::move(st)));
  }
  return report;
}

Status rretl_map_set_runner(Database& db, std::string_view name, std::string_view runner) {
  ORV_TRY(status_of(rretl_map::load_map(db, name)));
  ORV_ASSIGN(TableListing tables, db.list_tables());
  ORV_ASSIGN(auto session, db.begin_without_context());
  WriteSession& txn = *session;
  Status st = [&]() -> Status {
    ORV_TRY(rretl_map::ensure_run_tables(txn, tables));
    ORV_ASSIGN(MapRunRow row, rretl_map::read_run_row(txn, name));
    row.runner = std::string(runner);
    return rretl_map::write_run_row(txn, name, row, "runner set");
  }();
  return finish_session(std::move(session), std::move(st));
}

Result<MapRunStatus> rretl_map_status(Database& db, std::string_view name) {
  ORV_ASSIGN(TableListing tables, db.list_tables());
  MapRunStatus status;
  if (!has_table(tables, "rretl_map_run")) return status;
  const Value p[] = {Value::text(std::string(name))};
  ORV_ASSIGN(Rows rows,
             autocommit_rows(db, "SELECT runner, round, lease_owner, lease_until, note FROM rretl_map_run WHERE map = $1", p));
  if (rows.empty()) return status;
  status.runner = value_as_text(rows[0].at(0));
  ORV_ASSIGN(status.round, expect_int(rows[0].at(1)));
  status.lease_owner = value_as_text(rows[0].at(2));
  ORV_ASSIGN(status.lease_until, expect_int(rows[0].at(3)));
  status.note = value_as_text(rows[0].at(4));
  if (has_table(tables, "rretl_map_cursor")) {
    ORV_ASSIGN(Rows cur, autocommit_rows(db, "SELECT tbl, phase FROM rretl_map_cursor WHERE map = $1 AND phase > 0 ORDER BY tbl", p));
    for (const auto& r : cur) {
      ORV_ASSIGN(int64_t phase, expect_int(r.at(1)));
      status.in_progress.emplace_back(value_as_text(r.at(0)), phase);
    }
  }
  return status;
}

}  // namespace orvane
