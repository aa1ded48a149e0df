// Page allocation and the epoch-keyed freelist.
#include "core/pagestore/freelist.h"

#include <algorithm>
#include <iterator>
#include <tuple>

#include "core/btree/btree.h"
#include "core/btree/cursor.h"
#include "core/btree/node.h"
#include "core/pagestore/write_txn.h"

namespace orvane {

using btree::rd32;
using btree::rd64;
using btree::wr32;
using btree::wr64;

namespace {
// Pages a commit on a nearly full file pulls before it writes the freelist:
// a few tree paths' worth of copies for its entries.
constexpr size_t kFreelistCushion = 16;
// Page lists a write on a file past its reserve line may pull to find the
// pages owed to the reserve and one more.
constexpr int kOwedPulls = 8;
}  // namespace

std::string FreelistKey::encode() const {
  std::string out(kFreelistKeyLen, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(epoch >> (56 - 8 * i));
  out[8] = static_cast<char>(kind);
  out[9] = static_cast<char>(seq >> 8);
  out[10] = static_cast<char>(seq);
  return out;
}

Result<FreelistKey> FreelistKey::decode(std::string_view bytes) {
  if (bytes.size() != kFreelistKeyLen) return EngineError::corrupt("bad freelist entry");
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  FreelistKey k;
  for (int i = 0; i < 8; ++i) k.epoch = (k.epoch << 8) | b[i];
  k.kind = b[8];
  k.seq = static_cast<uint16_t>((b[9] << 8) | b[10]);
  if (k.kind > 1) return EngineError::corrupt("bad freelist entry kind");
  return k;
}

namespace freelist {

Result<std::vector<FreeRun>> decode_runs(std::string_view bytes, uint64_t first_data_page, uint64_t page_count) {
  if (bytes.empty() || bytes.size() % 12 != 0) return EngineError::corrupt("bad run freelist entry");
  std::vector<FreeRun> runs;
  runs.reserve(bytes.size() / 12);
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  uint64_t prev_end = 0;
  for (size_t off = 0; off < bytes.size(); off += 12) {
    const FreeRun r{rd64(b + off), rd32(b + off + 8)};
    if (r.count == 0) return EngineError::corrupt("empty run in freelist entry");
    if (r.start > UINT64_MAX - r.count) return EngineError::corrupt("run overflows the page space");
    if (r.start < first_data_page || r.start + r.count > page_count) {
      return EngineError::corrupt("freelist run " + std::to_string(r.start) + "+" + std::to_string(r.count) +
                                  " outside the data region");
    }
    if (!runs.empty() && r.start < prev_end) {
      return EngineError::corrupt("freelist runs not strictly ascending/disjoint");
    }
    prev_end = r.start + r.count;
    runs.push_back(r);
  }
  return runs;
}

std::string encode_runs(const std::vector<FreeRun>& runs) {
  std::string out(runs.size() * 12, '\0');
  auto* b = reinterpret_cast<uint8_t*>(out.data());
  for (size_t i = 0; i < runs.size(); ++i) {
    wr64(b + 12 * i, runs[i].start);
    wr32(b + 12 * i + 8, runs[i].count);
  }
  return out;
}

Result<std::vector<uint64_t>> decode_pages(std::string_view bytes, uint64_t first_data_page, uint64_t page_count) {
  if (bytes.size() % 8 != 0) return EngineError::corrupt("bad freelist entry");
  std::vector<uint64_t> pages;
  pages.reserve(bytes.size() / 8);
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t off = 0; off < bytes.size(); off += 8) {
    const uint64_t p = rd64(b + off);
    if (p < first_data_page || p >= page_count) {
      return EngineError::corrupt("freelist lists page " + std::to_string(p) + " outside the data region");
    }
    if (!pages.empty() && p <= pages.back()) return EngineError::corrupt("freelist entry is not strictly ascending");
    pages.push_back(p);
  }
  return pages;
}

std::string encode_pages(const std::vector<uint64_t>& pages) {
  std::string out(pages.size() * 8, '\0');
  auto* b = reinterpret_cast<uint8_t*>(out.data());
  for (size_t i = 0; i < pages.size(); ++i) wr64(b + 8 * i, pages[i]);
  return out;
}

}  // namespace freelist

Result<uint64_t> WriteTxn::alloc_page() {
  ++pages_allocated_;
  const uint64_t count = space_.page_count();
  const uint64_t limit = count > kReservePages ? count - kReservePages : 0;
  // The reserve is an amount of free space, not a place: once writes allowed
  // into it have moved the high-water page past its line, the pages they
  // took are owed to it, and the same number of reusable pages must stay
  // free. Other writes may use only what is pulled beyond that; otherwise a
  // full file would turn its reserve into rows one commit at a time, until
  // a delete found none left.
  const uint64_t owed = reserve_lifted_ || high_water_ <= limit ? 0 : high_water_ - limit;
  // One list at a time: a list pulled ahead and left untouched costs a
  // read and a decode here and at commit, and the next commit pulls it again.
  if (free_pages_.size() <= owed && !no_reuse_) ORV_TRY(pull_pages(owed, owed == 0 ? 1 : kOwedPulls));
  if (free_pages_.size() > owed) return take_free_page();
  if (high_water_ < limit) return take_high_water();
  // Pages held back by readers or by an unsynced log are released before
  // the reserve is touched: pages taken from it are never given back to it
  // (the high-water page only rises).
  if (!no_reuse_) {
    ORV_ASSIGN(bool pulled, pull_after_release());
    if (pulled && free_pages_.size() <= owed) ORV_TRY(pull_pages(owed, kOwedPulls));
    if (free_pages_.size() > owed) return take_free_page();
  }
  if (reserve_lifted_ && high_water_ < count) return take_high_water();
  ORV_ASSIGN(bool grown, grow_space(high_water_ + 1));
  if (!grown) return EngineError::db_full();
  --pages_allocated_;
  return alloc_page();
}

uint64_t WriteTxn::take_high_water() {
  space_.ready_unused_pages(high_water_);
  return high_water_++;
}

Result<bool> WriteTxn::grow_space(uint64_t pages) {
  // The reserve stays whole in the grown file.
  Status st = space_.grow(pages + kReservePages);
  if (st.ok()) return true;
  if (st.error().kind() == ErrorKind::DbFull) return false;
  return std::move(st).error();
}

uint64_t WriteTxn::take_free_page() {
  // The pulled page lists are used up one at a time, in the order they were
  // pulled, each from its highest page down. At commit a list used up is
  // deleted, a list untouched stays as it is, and at most one is rewritten.
  // Taking the highest free page of all instead spread a commit's few pages
  // over every list it had pulled, and each of them was rewritten.
  for (; take_entry_ < taken_page_entries_.size(); ++take_entry_, take_from_ = 0) {
    const std::vector<uint64_t>& pages = taken_page_entries_[take_entry_].second;
    while (take_from_ < pages.size()) {
      const uint64_t p = pages[pages.size() - 1 - take_from_++];
      auto it = std::lower_bound(free_pages_.begin(), free_pages_.end(), p);
      if (it != free_pages_.end() && *it == p) {
        free_pages_.erase(it);
        return p;
      }
    }
  }
  // Pages of no list (freed by this transaction, or given back by a
  // rollback), or the lists moved under the cursor: the highest first.
  const uint64_t p = free_pages_.back();
  free_pages_.pop_back();
  return p;
}

Status WriteTxn::pull_pages(size_t enough, int page_lists) {
  // Only page lists count: run lists add no single pages, and old run lists
  // at the head of the freelist (runs of sizes nobody asked for since) would
  // otherwise use up the pulls, and every allocation would take a page past
  // the high-water mark while the page lists behind them wait.
  while (free_pages_.size() <= enough && page_lists > 0) {
    const size_t before = free_pages_.size();
    ORV_ASSIGN(bool pulled, pull_next_entry(true));
    if (!pulled) break;
    if (free_pages_.size() != before) --page_lists;
  }
  return ok_status();
}

Result<bool> WriteTxn::pull_after_release() {
  // A full file in async durability is mostly pages whose freeing commits
  // the flusher has not synced yet: commits outrun its interval. One sync
  // of the log makes them all reusable at once, and it is paid only here,
  // where the alternative is refusing the write.
  ORV_ASSIGN(bool synced, host_.sync_published_commits());
  if (!host_.reap_dead_readers(true) && !synced) return false;
  oldest_refreshed_ = false;
  drained_.reset();
  bool any = false;
  for (int pulls = 0; pulls < 64; ++pulls) {
    ORV_ASSIGN(bool pulled, pull_free_runs());
    if (!pulled) break;
    any = true;
    if (!free_pages_.empty()) break;
  }
  return any;
}

Result<uint64_t> WriteTxn::alloc_run(uint32_t n) {
  if (n == 0) return EngineError::internal("alloc_run of 0 pages");
  for (;;) {
    size_t j = 0;
    while (j < free_runs_.size()) {
      // The group of runs from j on that follow each other without a gap.
      uint64_t sum = free_runs_[j].count;
      size_t g = j + 1;
      while (sum < n && g < free_runs_.size() &&
             free_runs_[g].start == free_runs_[g - 1].start + free_runs_[g - 1].count) {
        sum += free_runs_[g].count;
        ++g;
      }
      if (sum >= n) {
        const uint64_t start = free_runs_[j].start;
        uint64_t need = n;
        size_t i = j;
        while (need > 0) {
          FreeRunEntry& r = free_runs_[i];
          const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(r.count, need));
          need -= take;
          if (take == r.count) {
            free_runs_.erase(free_runs_.begin() + static_cast<std::ptrdiff_t>(i));
          } else {
            r.start += take;
            r.count -= take;
            ++i;
          }
        }
        allocated_runs_[start] = n;
        return start;
      }
      j = std::max(g, j + 1);
    }
    if (no_reuse_) break;
    ORV_ASSIGN(bool pulled, pull_free_runs());
    if (!pulled) break;
  }
  const uint64_t h = high_water_;
  if (h > UINT64_MAX - n) return EngineError::internal("extent size overflow");
  if (h + n > space_.page_count()) {
    if (!no_reuse_) {
      ORV_ASSIGN(bool pulled, pull_after_release());
      if (pulled) return alloc_run(n);
    }
    ORV_ASSIGN(bool grown, grow_space(h + n));
    if (!grown) return EngineError::db_full();
  }
  high_water_ = h + n;
  allocated_runs_[h] = n;
  return h;
}

void WriteTxn::insert_free_run(const FreeRunEntry& e) {
  auto it = std::find_if(free_runs_.begin(), free_runs_.end(), [&](const FreeRunEntry& r) { return r.start >= e.start; });
  free_runs_.insert(it, e);
}

Result<bool> WriteTxn::pull_next_entry(bool pass_held_runs) {
  if (freelist_root_ == 0) return false;
  // Takes a reusable entry's pages or runs into this transaction.
  // A damaged entry fails the pull and leaves everything as it was.
  // `resume`: the pull walks on from this entry next time.
  auto take = [&](const FreelistKey& key, std::string_view value, bool resume = true) -> Result<bool> {
    if (key.kind == 1) {
      ORV_ASSIGN(auto runs, freelist::decode_runs(value, space_.first_data_page(), space_.page_count()));
      if (resume) resume_key_ = key;
      const uint32_t index = static_cast<uint32_t>(taken_run_entries_.size());
      taken_run_entries_.emplace_back(key, runs);
      for (const FreeRun& r : runs) insert_free_run({1, index, r.start, r.count});
      return true;
    }
    ORV_ASSIGN(auto pages, freelist::decode_pages(value, space_.first_data_page(), space_.page_count()));
    if (resume) resume_key_ = key;
    for (uint64_t p : pages) free_pages_.push_back(p);
    std::sort(free_pages_.begin(), free_pages_.end());
    taken_page_entries_.emplace_back(key, std::move(pages));
    return true;
  };
  // The newest reusable entries first: their pages were freed by the last
  // commits, which had just read them to copy them, so a copy written into
  // one mostly finds its lines still cached. Oldest first, on a large file
  // every copy went into a page last touched long ago and missed on nearly
  // each line it wrote.
  // In async durability the oldest come first: run lists there wait until
  // the commit that freed them is durable, and the newest entries are the
  // ones that wait, which a walk from the newest would meet before every
  // older run it could reuse.
  auto oldest_first = [&]() -> Result<bool> {
    // A commit asks before each of its freelist changes, and those changes
    // add only entries of its own epoch or rewrite entries it pulled: what
    // stopped the last look stops this one until the oldest pin passes it.
    if (drained_ && drained_->after == resume_key_ && host_.oldest_pinned_word() < drained_->until) return false;
    const btree::KeyBound lower =
        resume_key_ ? btree::KeyBound::excl(resume_key_->encode()) : btree::KeyBound::none();
    ORV_ASSIGN(auto cur, btree::BTreeCursor::seek_txn(*this, freelist_root_, lower, btree::KeyBound::none()));
    for (;;) {
      ORV_ASSIGN(auto entry, cur.next_txn(*this));
      if (!entry) {
        drained_ = Drained{resume_key_, UINT64_MAX};
        return false;
      }
      ORV_ASSIGN(FreelistKey key, FreelistKey::decode(entry->key));
      uint64_t oldest = host_.oldest_pinned_word();
      if (key.epoch > oldest && !oldest_refreshed_) {
        oldest_refreshed_ = true;
        oldest = host_.oldest_pinned_snapshot(begin_.epoch);
      }
      // A pin older than this entry keeps its pages back. Before the file grows
      // instead, make sure the pin's owner is alive: a reader killed while it
      // held a snapshot would otherwise stop all reuse until some process
      // happened to attach. (Entries of this commit's own epoch, written while
      // the freelist is, wait for the commit itself, not for a reader.)
      if (key.epoch > oldest && key.epoch <= begin_.epoch && !reap_tried_) {
        reap_tried_ = true;
        if (host_.reap_dead_readers(false)) oldest = host_.oldest_pinned_snapshot(begin_.epoch);
      }
      if (key.epoch > oldest) {
        drained_ = Drained{resume_key_, key.epoch};
        return false;
      }
      // In async durability a released run may still be referenced by the last
      // durable state until the releasing commit is itself durable. A pull for
      // pages leaves it listed and looks at the entries behind it: page lists
      // never wait for durability (every page a replay needs is in the log),
      // and stopping here would hold them back until the flusher ran, growing
      // the file.
      if (key.kind == 1 && host_.durability() == 2 && key.epoch > host_.durable_commit_epoch()) {
        if (!pass_held_runs) return false;
        resume_key_ = key;
        continue;
      }
      return take(key, entry->value);
    }
  };
  if (host_.durability() == 2) return oldest_first();
  // Nothing of this commit's own epoch (written while the freelist is) is
  // reusable before the commit itself, so no entry above the begin epoch is.
  const uint64_t word = std::min(host_.oldest_pinned_word(), begin_.epoch);
  // A commit asks before each of its freelist changes, and those changes add
  // only entries of its own epoch or rewrite entries it pulled: what found
  // nothing finds nothing again until the oldest pin rises.
  if (drained_ && drained_->after == resume_key_ && word <= drained_->until) return false;
  // The first key past the entries an oldest pin of `o` lets be reused.
  auto upper_of = [](uint64_t o) { return FreelistKey{o + 1, 0, 0}.encode(); };
  uint64_t oldest = word;
  if (oldest < begin_.epoch && !oldest_refreshed_) {
    oldest_refreshed_ = true;
    oldest = std::min(host_.oldest_pinned_snapshot(begin_.epoch), begin_.epoch);
  }
  for (;;) {
    // Below the last entry pulled, so that each is pulled at most once (its
    // epoch was reusable then, and the oldest pin only rises); with none
    // pulled yet, at or below the oldest pin: an entry of epoch E is
    // reusable once no reader holds a snapshot older than E.
    const std::string upper = resume_key_ ? resume_key_->encode() : upper_of(oldest);
    ORV_ASSIGN(auto cur, btree::ReverseCursor::seek_txn(*this, freelist_root_, btree::KeyBound::none(),
                                                        btree::KeyBound::excl(upper)));
    ORV_ASSIGN(auto entry, cur.prev_txn(*this));
    if (entry) {
      ORV_ASSIGN(FreelistKey key, FreelistKey::decode(entry->key));
      return take(key, entry->value);
    }
    // The walk began below the oldest pin of that time, right under the
    // newest entry it pulled first: nothing lay between. A pin that has
    // risen since (a reader gone, a dead one reaped) opens the entries
    // above the newest entry pulled, which are taken oldest first, so that
    // the newest pulled stays the edge of what was looked at.
    if (resume_key_) {
      std::optional<FreelistKey> newest;
      auto note = [&](const FreelistKey& k) {
        const auto order = [](const FreelistKey& x) { return std::tie(x.epoch, x.kind, x.seq); };
        if (!newest || order(*newest) < order(k)) newest = k;
      };
      for (const auto& e : taken_page_entries_) note(e.first);
      for (const auto& e : taken_run_entries_) note(e.first);
      if (newest && newest->epoch < oldest) {
        ORV_ASSIGN(auto up, btree::BTreeCursor::seek_txn(*this, freelist_root_,
                                                         btree::KeyBound::excl(newest->encode()),
                                                         btree::KeyBound::excl(upper_of(oldest))));
        ORV_ASSIGN(auto above, up.next_txn(*this));
        if (above) {
          ORV_ASSIGN(FreelistKey key, FreelistKey::decode(above->key));
          return take(key, above->value, false);
        }
      }
    }
    // A pin older than the newest entries keeps their pages back. Before the
    // file grows instead, make sure the pin's owner is alive: a reader killed
    // while it held a snapshot would otherwise stop all reuse until some
    // process happened to attach.
    if (oldest < begin_.epoch && !reap_tried_) {
      // The newest entry below this commit's own epoch: held back when it
      // is newer than the pin.
      ORV_ASSIGN(auto below, btree::ReverseCursor::seek_txn(*this, freelist_root_, btree::KeyBound::none(),
                                                            btree::KeyBound::excl(upper_of(begin_.epoch))));
      ORV_ASSIGN(auto newest, below.prev_txn(*this));
      bool held = false;
      if (newest) {
        ORV_ASSIGN(FreelistKey key, FreelistKey::decode(newest->key));
        held = key.epoch > oldest;
      }
      reap_tried_ = held;
      if (held && host_.reap_dead_readers(false)) {
        const uint64_t again = std::min(host_.oldest_pinned_snapshot(begin_.epoch), begin_.epoch);
        if (again > oldest) {
          oldest = again;
          continue;
        }
      }
    }
    drained_ = Drained{resume_key_, oldest};
    return false;
  }
}

Status WriteTxn::flush_freelist_entries(uint64_t epoch) {
  for (size_t i = 0; i < taken_run_entries_.size(); ++i) {
    std::vector<FreeRun> remaining;
    for (const auto& r : free_runs_) {
      if (r.origin == 1 && r.entry == i) remaining.push_back({r.start, r.count});
    }
    const auto [key, stored] = taken_run_entries_[i];
    if (remaining == stored) continue;
    if (!remaining.empty()) {
      const std::string value = freelist::encode_runs(remaining);
      ORV_TRY(change_freelist(key, &value));
    } else {
      ORV_TRY(change_freelist(key, nullptr));
    }
  }
  std::vector<FreeRun> fresh;
  for (const auto& [s, c] : freed_runs_) fresh.push_back({s, c});
  for (const auto& r : free_runs_) {
    if (r.origin == 0) fresh.push_back({r.start, r.count});
  }
  std::sort(fresh.begin(), fresh.end(), [](const FreeRun& a, const FreeRun& b) { return a.start < b.start; });
  std::vector<FreeRun> merged;
  for (const FreeRun& r : fresh) {
    if (!merged.empty() && merged.back().start + merged.back().count == r.start) {
      if (uint64_t(merged.back().count) + r.count > UINT32_MAX) return EngineError::internal("run coalesce overflow");
      merged.back().count += r.count;
    } else {
      merged.push_back(r);
    }
  }
  for (size_t i = 0, seq = 0; i < merged.size(); i += kRunsPerEntry, ++seq) {
    if (seq > UINT16_MAX) return EngineError::internal("too many freelist entries in one commit");
    const std::vector<FreeRun> chunk(merged.begin() + static_cast<std::ptrdiff_t>(i),
                                     merged.begin() + static_cast<std::ptrdiff_t>(std::min(merged.size(), i + kRunsPerEntry)));
    const std::string value = freelist::encode_runs(chunk);
    ORV_TRY(change_freelist(FreelistKey{epoch, 1, static_cast<uint16_t>(seq)}, &value));
  }
  return ok_status();
}

Status WriteTxn::pull_for_freelist_change() {
  // Pages for the copied path and its splits come from freed pages before
  // the file grows. The pull reads the freelist tree, so it runs here,
  // between changes, never from inside one (alloc_page does not pull while
  // the freelist is written). Without this, every commit whose own pulls
  // happened to run dry took its freelist pages from the high-water mark,
  // freed them to the freelist later, and the file grew without bound.
  // One change copies the path of a tree of h levels and may split each
  // page on it and add a root: at most 2h + 1 pages, and one more level may
  // have grown since the height was taken. Asking for a fixed two dozen
  // instead made every commit pull (and read) lists it then left untouched.
  size_t levels = 0;
  for (uint64_t p = freelist_root_; p != 0 && levels <= btree::kMaxBranchDepth; ++levels) {
    ORV_ASSIGN(const uint8_t* page, this->page(p));
    if (btree::page_kind(page) != btree::kBranch) {
      ++levels;
      break;
    }
    ORV_ASSIGN(p, btree::child_at(page, 0));
  }
  return pull_pages(2 * levels + 4, 8);
}

Status WriteTxn::change_freelist(const FreelistKey& key, const std::string* value) {
  ORV_TRY(pull_for_freelist_change());
  if (value != nullptr) {
    ORV_ASSIGN(auto res, btree::insert(*this, freelist_root_, key.encode(), btree::ValuePayload::bytes(*value), true));
    freelist_root_ = res.root;
  } else {
    ORV_ASSIGN(auto res, btree::remove(*this, freelist_root_, key.encode()));
    freelist_root_ = res.root;
  }
  return ok_status();
}

std::vector<std::pair<FreelistKey, std::vector<uint64_t>>> WriteTxn::build_page_entries(
    uint64_t epoch, const std::vector<std::pair<FreelistKey, std::vector<uint64_t>>>& previous) const {
  // Sorted lists and merges, no hashing: this runs several times in every
  // commit that pulled a page list, over every page those lists hold. Most
  // pulled lists are left untouched, so a list is copied only when it is
  // written, and the free pages that belong to some list are marked in
  // place rather than gathered and sorted.
  std::vector<std::pair<FreelistKey, std::vector<uint64_t>>> out;
  thread_local std::vector<uint8_t> listed;
  listed.assign(free_pages_.size(), 0);
  // A list's pages ascend, and the pulled lists interleave over the free
  // pages: each page is looked for from where the one before was, a few
  // steps out and then a search of the last step, where a search of all
  // the free pages took a dozen steps.
  const auto end = free_pages_.end();
  auto at_or_after = [&](std::vector<uint64_t>::const_iterator first, uint64_t p) {
    auto hi = first;
    for (ptrdiff_t step = 1; hi != end && *hi < p; step *= 2) {
      first = hi + 1;
      hi = end - hi > step ? hi + step : end;
    }
    return std::lower_bound(first, hi, p);
  };
  thread_local std::vector<uint64_t> remaining;
  size_t listed_count = 0;
  for (const auto& [key, stored] : taken_page_entries_) {
    remaining.clear();
    auto from = free_pages_.cbegin();
    for (uint64_t p : stored) {
      // (A list out of order is looked through from the front.)
      if (from != free_pages_.cbegin() && *(from - 1) >= p) from = free_pages_.cbegin();
      from = at_or_after(from, p);
      if (from == end || *from != p) continue;
      const size_t i = static_cast<size_t>(from - free_pages_.cbegin());
      listed_count += listed[i] == 0;
      listed[i] = 1;
      remaining.push_back(p);
    }
    const bool was_written = std::any_of(previous.begin(), previous.end(), [&](const auto& e) { return e.first == key; });
    if (remaining.size() == stored.size() && !was_written) continue;
    out.emplace_back(key, remaining);
  }
  // The pages freed by this transaction and the free pages of no list, in
  // order (both sets are ascending and disjoint).
  std::vector<uint64_t> fresh;
  fresh.reserve(pending_frees_.size() + free_pages_.size() - listed_count);
  const std::vector<uint64_t> freed = pending_frees_.sorted();
  auto pending = freed.begin();
  for (size_t i = 0; i < free_pages_.size(); ++i) {
    if (listed[i] != 0) continue;
    for (; pending != freed.end() && *pending < free_pages_[i]; ++pending) fresh.push_back(*pending);
    fresh.push_back(free_pages_[i]);
  }
  fresh.insert(fresh.end(), pending, freed.end());
  for (size_t i = 0, seq = 0; i < fresh.size(); i += kPagesPerEntry, ++seq) {
    out.emplace_back(FreelistKey{epoch, 0, static_cast<uint16_t>(seq)},
                     std::vector<uint64_t>(fresh.begin() + static_cast<std::ptrdiff_t>(i),
                                           fresh.begin() + static_cast<std::ptrdiff_t>(std::min(fresh.size(), i + kPagesPerEntry))));
  }
  return out;
}

bool WriteTxn::page_entries_to_write() const {
  if (!pending_frees_.empty()) return true;
  size_t listed = 0;
  for (const auto& [key, stored] : taken_page_entries_) {
    for (uint64_t p : stored)
      if (!std::binary_search(free_pages_.begin(), free_pages_.end(), p)) return true;
    listed += stored.size();
  }
  return listed != free_pages_.size();
}

Status WriteTxn::write_freelist(uint64_t epoch) {
  // Savepoints end with the commit; what they held back is free now.
  layers_.clear();
  settle_layer_side();
  // Writing the freelist only ever gives pages back; it must run on a full file.
  ReserveLift lift(*this);
  // While it writes, it reuses nothing it has not pulled already. On a file
  // whose high-water page is at the reserve, pull some pages first, so that
  // its copies do not come out of the reserve.
  const uint64_t count = space_.page_count();
  if (!no_reuse_ && high_water_ + kReservePages >= count && free_pages_.size() < kFreelistCushion) {
    ORV_TRY(pull_pages(kFreelistCushion, 4));
    if (free_pages_.empty()) ORV_TRY(pull_after_release());
  }
  const bool prev_no_reuse = no_reuse_;
  no_reuse_ = true;
  auto body = [&]() -> Status {
    const bool own_runs = std::any_of(free_runs_.begin(), free_runs_.end(), [](const auto& r) { return r.origin == 0; });
    if (!taken_run_entries_.empty() || !freed_runs_.empty() || own_runs) ORV_TRY(flush_freelist_entries(epoch));
    std::vector<std::pair<FreelistKey, std::vector<uint64_t>>> previous;
    if (freelist_root_ != 0 && !is_dirty(freelist_root_)) {
      // A freelist of one leaf is copied by the first entry written, and the
      // copy takes a page from a pulled list, which then is written again.
      // Copied first, every entry is written once.
      ORV_ASSIGN(const uint8_t* root, page(freelist_root_));
      if (btree::page_kind(root) != btree::kBranch && page_entries_to_write()) {
        ORV_TRY(pull_for_freelist_change());
        ORV_ASSIGN(freelist_root_, cow_page(freelist_root_));
      }
    }
    for (int pass = 0; pass < 64; ++pass) {
      auto next = build_page_entries(epoch, previous);
      if (next == previous) return ok_status();
      if (pending_frees_.size() / kPagesPerEntry > UINT16_MAX) {
        return EngineError::internal("too many freelist entries in one commit");
      }
      const auto before = std::make_tuple(pages_allocated_, pending_frees_.size(), taken_page_entries_.size());
      for (const auto& [key, pages] : previous) {
        const bool kept = std::any_of(next.begin(), next.end(), [&](const auto& e) { return e.first == key; });
        if (!kept) ORV_TRY(change_freelist(key, nullptr));
      }
      // Lists are written before used-up ones are deleted: a freelist whose
      // only entry went first would free its root, and the next entry would
      // take a fresh page for it, a change that costs another pass.
      for (const bool lists : {true, false}) {
        for (const auto& entry : next) {
          if (entry.second.empty() == lists) continue;
          const bool same = std::any_of(previous.begin(), previous.end(), [&](const auto& e) { return e == entry; });
          if (same) continue;
          if (lists) {
            const std::string value = freelist::encode_pages(entry.second);
            ORV_TRY(change_freelist(entry.first, &value));
          } else {
            ORV_TRY(change_freelist(entry.first, nullptr));
          }
        }
      }
      previous = std::move(next);
      // Writing the entries took, freed and pulled no page (it changed only
      // pages this commit had copied already): the entries stand as written,
      // and another pass would build them again only to find them equal.
      if (before == std::make_tuple(pages_allocated_, pending_frees_.size(), taken_page_entries_.size())) {
        return ok_status();
      }
    }
    return EngineError::internal("freelist fixpoint did not converge");
  };
  Status st = body();
  if (st.ok() && (host_.durability() == 2 || host_.durability() == 3)) st = compact_changed_freelist_nodes();
  taken_page_entries_.clear();
  take_entry_ = take_from_ = 0;
  no_reuse_ = prev_no_reuse;
  return st;
}

Status WriteTxn::compact_changed_freelist_nodes() {
  // Pulled entries leave the freelist and separators leave its branches,
  // and a removed cell stays in its page as dead bytes until an insert
  // runs out of room. The log holds a page from its content start
  // to its end, so every commit logged the first leaf and the root at
  // nearly 4 KiB each, mostly dead cells. The pages this commit changed
  // (copies, so only its path: a changed page has a changed parent) are
  // compacted once their dead bytes pass a threshold.
  constexpr uint32_t kDeadBytes = 512;
  std::vector<std::pair<uint64_t, uint32_t>> stack;  // page, depth
  if (freelist_root_ != 0) stack.emplace_back(freelist_root_, 0);
  while (!stack.empty()) {
    const auto [p, depth] = stack.back();
    stack.pop_back();
    if (!is_dirty(p)) continue;
    if (depth > btree::kMaxBranchDepth) return EngineError::corrupt("btree: freelist deeper than a tree may be");
    ORV_ASSIGN(uint8_t* page, page_mut(p));
    ORV_TRY(btree::check_node_header(page));
    ORV_ASSIGN(const uint32_t used, btree::node_used_bytes(page));
    const uint32_t content = static_cast<uint32_t>(kPageSize) - btree::content_start(page);
    if (content > used + kDeadBytes) ORV_TRY(btree::compact_node(page));
    if (btree::page_kind(page) != btree::kBranch) continue;
    for (uint32_t i = 0, n = btree::cell_count(page); i <= n; ++i) {
      ORV_ASSIGN(const uint64_t child, btree::child_at(page, i));
      if (is_dirty(child)) stack.emplace_back(child, depth + 1);
    }
  }
  return ok_status();
}

}  // namespace orvane
