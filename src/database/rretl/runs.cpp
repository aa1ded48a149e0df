#include "database/rretl/runs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/engine/engine.h"
#include "database/bookkeeping/bookkeeping.h"
#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "database/rretl/lineage.h"
#include "database/rretl/residual_sort.h"
#include "core/row/row.h"
#include "spell/interp/scalar.h"

namespace orvane {

namespace {

using lens::call1;
using lens::call2;
using rretl::bounded_debug;
using rretl::quote_ident;

template <class T>
Status status_of(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return ok_status();
}

// A statement compiled once for the run and executed per row.
class Prepared {
 public:
  static Result<Prepared> make(WriteSession& txn, std::string sql) {
    Prepared p;
    ORV_ASSIGN(p.plan_, txn.prepare(sql));
    p.sql_ = std::move(sql);
    return p;
  }
  // The rows one run of the keyed UPDATE changed: rewritten by key when
  // the table allows, else by the statement.
  // `old_row`: the whole row just read, when the caller has it.
  Result<uint64_t> rows_changed(WriteSession& txn, std::span<const Value> params,
                                std::span<const Value> old_row) const {
    return txn.update_by_key(*plan_, params, old_row);
  }
  // Whether each run changes just the row its key names.
  Result<bool> rewrites_by_key(WriteSession& txn) const { return txn.rewrites_by_key(*plan_); }
  const std::string& sql() const { return sql_; }

 private:
  std::shared_ptr<const CompiledPlan> plan_;
  std::string sql_;
};

std::string update_text(std::string_view tbl, std::string_view col, std::string_view key) {
  return "UPDATE " + quote_ident(tbl) + " SET " + quote_ident(col) + " = $1 WHERE " + quote_ident(key) + " = $2";
}

// Runs the per-row UPDATE of row `i` of a walk's page: a run that changed
// no row (or several) would report success over a column it did not
// rewrite.
Status update_row(WriteSession& txn, const Prepared& update, const Value& value, const rretl::ColumnPage& page,
                  size_t i, std::string_view tbl, std::string_view col) {
  const Value& key = page.key_of(i);
  const Value params[] = {value, key};
  const std::span<const Value> old_row = page.stored ? std::span<const Value>(page.rows[i]) : std::span<const Value>();
  ORV_ASSIGN(const uint64_t changed, update.rows_changed(txn, params, old_row));
  if (changed == 1) return ok_status();
  return EngineError::corrupt("`" + std::string(tbl) + "." + std::string(col) + "`: the update of row " +
                              bounded_debug(key) + " changed " + std::to_string(changed) + " rows; rolled back");
}

}  // namespace

namespace rretl {

// A run's residual rows held in memory as the one pass in pk_enc order that
// checks them reads them, so that a restore finds each row's residual
// without a random read in the residual tree. What is held stays under
// apply's own ceiling (its collision table's bound); the rows past it are
// read by key as before. Each residual is kept as the pass read it in
// place, right after its pk_enc in blocks that never move: its kind, then
// its number or its length and payload, so that a lookup reads one slot
// and one place in a block, and a million short residuals fit the bound.
class HeldResiduals {
 public:
  static constexpr size_t kBound = (size_t{1} << 20) * 64 + (size_t{1} << 21) * 4;

  Status hold(const row::ColumnView& pk_enc, const row::ColumnView& residual) {
    if (full_) return ok_status();
    const std::string_view pk = pk_enc.bytes;
    if (pk_enc.kind != ValueKind::Blob || pk.size() != sizeof(Blake3Digest)) {
      full_ = true;
      return ok_status();
    }
    const bool has_bytes = residual.kind == ValueKind::Text || residual.kind == ValueKind::Blob;
    const size_t need = sizeof(Blake3Digest) + 1 + (has_bytes ? sizeof(uint32_t) + residual.bytes.size() : 8);
    // A large residual is read by key; the blocks hold the small ones.
    if (need > kBlock / 16) return ok_status();
    const bool fresh = blocks_.empty() || blocks_.back().size() + need > kBlock;
    size_t slots = slot_count_;
    while (slots < 2 * (count_ + 1)) slots *= 2;
    if ((blocks_.size() + (fresh ? 1 : 0)) * kBlock + slots * sizeof(uint32_t) > kBound) {
      full_ = true;
      return ok_status();
    }
    if (fresh) {
      blocks_.emplace_back();
      blocks_.back().reserve(kBlock);
    }
    slot_count_ = slots;
    Bytes& b = blocks_.back();
    const size_t at = (blocks_.size() - 1) * kBlock + b.size();
    b.resize(b.size() + need);
    uint8_t* out = b.data() + (at % kBlock);
    std::memcpy(out, pk.data(), pk.size());
    out += pk.size();
    *out++ = static_cast<uint8_t>(residual.kind);
    if (has_bytes) {
      const auto length = static_cast<uint32_t>(residual.bytes.size());
      std::memcpy(out, &length, sizeof length);
      if (length > 0) std::memcpy(out + sizeof length, residual.bytes.data(), length);
    } else if (residual.kind == ValueKind::Float) {
      std::memcpy(out, &residual.f, 8);
    } else {
      std::memcpy(out, &residual.i, 8);
    }
    ++count_;
    return ok_status();
  }
  // Indexes what is held, once the pass is through, walking the blocks
  // in the order they were filled.
  void seal() {
    slots_.assign(slot_count_, 0);
    for (size_t b = 0; b < blocks_.size(); ++b) {
      for (size_t in = 0; in < blocks_[b].size(); in += entry_size(blocks_[b].data() + in)) {
        const uint8_t* pk = blocks_[b].data() + in;
        size_t s = slot_of(pk);
        while (slots_[s] != 0) s = (s + 1) & (slots_.size() - 1);
        slots_[s] = tag_of(pk) | static_cast<uint32_t>(b * kBlock + in + 1);
      }
    }
  }
  // Starts loading the slot a find of `pk` reads first.
  void prefetch_slot(const Blake3Digest& pk) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[slot_of(pk.data())]);
  }
  // Starts loading the residual a find of `pk` reads, its slot loaded by
  // now.
  void prefetch_entry(const Blake3Digest& pk) const {
    if (slots_.empty()) return;
    const uint32_t s = slots_[slot_of(pk.data())];
    if (s != 0) __builtin_prefetch(place((s & kPlaceMask) - 1));
  }
  // The residual held under `pk`; none when it is not held.
  Result<std::optional<Value>> find(const Blake3Digest& pk) const {
    if (slots_.empty()) return std::optional<Value>();
    const uint32_t tag = tag_of(pk.data());
    for (size_t s = slot_of(pk.data()); slots_[s] != 0; s = (s + 1) & (slots_.size() - 1)) {
      if ((slots_[s] & ~kPlaceMask) != tag) continue;
      const uint8_t* at = place((slots_[s] & kPlaceMask) - 1);
      if (std::memcmp(at, pk.data(), pk.size()) != 0) continue;
      at += pk.size();
      row::ColumnView view;
      view.kind = static_cast<ValueKind>(*at++);
      if (view.kind == ValueKind::Text || view.kind == ValueKind::Blob) {
        uint32_t length;
        std::memcpy(&length, at, sizeof length);
        view.bytes = std::string_view(reinterpret_cast<const char*>(at + sizeof length), length);
      } else if (view.kind == ValueKind::Float) {
        std::memcpy(&view.f, at, 8);
      } else {
        std::memcpy(&view.i, at, 8);
      }
      return std::optional<Value>(view.to_value());
    }
    return std::optional<Value>();
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 20;
  // A slot holds its residual's place plus one in its low bits, a tag of
  // the pk_enc in the rest: a probe past another key's slot rarely reads
  // that residual.
  static constexpr uint32_t kPlaceMask = (uint32_t{1} << 27) - 1;
  static_assert(kBound < kPlaceMask);
  const uint8_t* place(uint32_t at) const { return blocks_[at / kBlock].data() + at % kBlock; }
  // The bytes a held residual takes from its pk_enc on.
  static size_t entry_size(const uint8_t* at) {
    const auto kind = static_cast<ValueKind>(at[sizeof(Blake3Digest)]);
    if (kind != ValueKind::Text && kind != ValueKind::Blob) return sizeof(Blake3Digest) + 1 + 8;
    uint32_t length;
    std::memcpy(&length, at + sizeof(Blake3Digest) + 1, sizeof length);
    return sizeof(Blake3Digest) + 1 + sizeof length + length;
  }
  size_t slot_of(const uint8_t* pk) const {
    uint64_t h;
    std::memcpy(&h, pk, sizeof h);
    return static_cast<size_t>(h) & (slots_.size() - 1);
  }
  // From bytes the slot number does not read.
  static uint32_t tag_of(const uint8_t* pk) {
    uint32_t h;
    std::memcpy(&h, pk + 8, sizeof h);
    return h & ~kPlaceMask;
  }

  std::vector<Bytes> blocks_;
  std::vector<uint32_t> slots_;
  size_t count_ = 0;
  // What seal will allocate: at least twice the held count.
  size_t slot_count_ = 16;
  bool full_ = false;
};

}  // namespace rretl

namespace {

// Where a run's residual sort spills: beside the database file, so that the
// residuals (the values a lens took out, often the very ones it hides) stay
// on the file's own disk under its directory's permissions; a database
// without a file uses the system's temporary directory.
std::string spill_dir(const std::string& database_path) {
  if (!database_path.empty() && database_path != ":memory:") {
    const std::filesystem::path parent = std::filesystem::path(database_path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
  }
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

// A run's residual rows, written and read by key straight on the rows of
// `rretl_residual` (run_id, pk_enc, residual): a residual run writes one a
// row and verifies, reverts or puts back by reading one a row, so neither
// takes a statement. pk_enc is a digest, so a page's rows land all over the
// tree: they are read a page at a time in pk_enc order, in one ascending
// pass that searches shared upper pages once, and written all at once after
// the walk, sorted over the whole run.
class Residuals {
 public:
  static Result<Residuals> open(WriteSession& txn, int64_t run_id) {
    Residuals r(spill_dir(txn.txn().file().path()));
    ORV_ASSIGN(r.table_, session_table_id(txn, "rretl_residual"));
    r.run_ = Value::integer(run_id);
    return r;
  }
  // The residual of the page's next row, held until flush writes the
  // page's residuals; those of the page before are let go.
  void stage(Value residual) {
    if (flushed_) {
      staged_.clear();
      flushed_ = false;
    }
    staged_.emplace_back(std::move(residual));
  }
  // Hands the staged residuals, the i-th for row i of `page`, to the
  // run's sort and adds each to the written sum. They stay readable by
  // staged() until the next page stages.
  Status flush(const rretl::ColumnPage& page) {
    // A page that staged nothing.
    if (flushed_) staged_.clear();
    if (staged_.size() > page.size()) return EngineError::internal("residuals staged past the page");
    const size_t n = staged_.size();
    const std::vector<Blake3Digest> pks = pk_digests(page, n);
    // The written sum does not depend on the order it is fed in.
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(pk_blob_.as_blob_mut().data(), pks[i].data(), sizeof(Blake3Digest));
      framed_.clear();
      append_framed_value(framed_, pk_blob_);
      append_framed_value(framed_, *staged_[i]);
      written_.add(framed_);
      ORV_TRY(sorted_.add(pks[i], *staged_[i]));
    }
    flushed_ = true;
    return ok_status();
  }
  // Writes every residual flushed, in one ascending pass over pk_enc: the
  // run's key range starts empty, so each row goes in past the one before.
  Status write(WriteSession& txn) {
    constexpr size_t kBatch = 1024;
    std::vector<std::array<Value, 3>> rows(kBatch, {run_, Value::blob(Bytes(sizeof(Blake3Digest))), Value()});
    Blake3Digest pk;
    row::ColumnView residual;
    for (bool more = true; more;) {
      size_t n = 0;
      for (; n < kBatch; ++n) {
        ORV_ASSIGN(more, sorted_.next(pk, residual));
        if (!more) break;
        std::memcpy(rows[n][1].as_blob_mut().data(), pk.data(), pk.size());
        assign_view(rows[n][2], residual);
      }
      if (n == 0) break;
      ORV_TRY(txn.put_rows(table_, n, [&](size_t j) -> std::span<const Value> { return rows[j]; }));
    }
    return ok_status();
  }
  // Residuals `from` on of the page last flushed, at most `count`; the
  // caller may take them, as nothing reads them after it.
  std::span<std::optional<Value>> staged(size_t from, size_t count) {
    from = std::min(from, staged_.size());
    return std::span<std::optional<Value>>(staged_).subspan(from, std::min(count, staged_.size() - from));
  }
  // Every residual row flushed so far.
  const ResidualRowSum& written() const { return written_; }
  // The residual of each row of a page (its key first), none where the
  // row has none.
  // `held`: the run's residuals as read before, where they still stand;
  // what it does not hold is read by key.
  Result<std::vector<std::optional<Value>>> read_page(WriteSession& txn, const rretl::ColumnPage& page,
                                                      const rretl::HeldResiduals* held = nullptr) {
    std::vector<std::optional<Value>> out(page.size());
    std::vector<ValueList> pks;
    std::vector<size_t> rows_of;
    pks.reserve(page.size());
    const std::vector<Blake3Digest> digests = pk_digests(page, page.size());
    // The held residuals lie all over memory: each row's slot is loaded a
    // few rows ahead of its find, and its residual half as far ahead.
    constexpr size_t kAhead = 16;
    if (held) {
      for (size_t i = 0; i < std::min(kAhead, digests.size()); ++i) held->prefetch_slot(digests[i]);
    }
    for (size_t i = 0; i < digests.size(); ++i) {
      if (held) {
        if (i + kAhead < digests.size()) held->prefetch_slot(digests[i + kAhead]);
        if (i + kAhead / 2 < digests.size()) held->prefetch_entry(digests[i + kAhead / 2]);
        ORV_ASSIGN(out[i], held->find(digests[i]));
        if (out[i]) continue;
      }
      pks.push_back(ValueList{run_, Value::blob(Bytes(digests[i].begin(), digests[i].end()))});
      rows_of.push_back(i);
    }
    if (pks.empty()) return out;
    ORV_ASSIGN(std::vector<std::optional<ValueList>> rows, txn.rows_by_keys(table_, pks));
    for (size_t j = 0; j < rows.size(); ++j) {
      if (rows[j] && rows[j]->size() >= 3) out[rows_of[j]] = std::move((*rows[j])[2]);
    }
    return out;
  }

 private:
  explicit Residuals(std::string spill_dir) : sorted_(std::move(spill_dir)) {}
  // The pk_enc of the page's first `count` rows: value_digest of each key.
  std::vector<Blake3Digest> pk_digests(const rretl::ColumnPage& page, size_t count) {
    batch_.clear();
    for (size_t i = 0; i < count; ++i) {
      batch_.add_value(page.key_of(i));
    }
    return batch_.digests();
  }
  // `v` made whole into `out`, whose text or blob keeps its buffer.
  static void assign_view(Value& out, const row::ColumnView& v) {
    if (v.kind == ValueKind::Text && out.kind() == ValueKind::Text) {
      out.as_text_mut().assign(v.bytes);
    } else if (v.kind == ValueKind::Blob && out.kind() == ValueKind::Blob) {
      out.as_blob_mut().assign(v.bytes.begin(), v.bytes.end());
    } else {
      out = v.to_value();
    }
  }
  uint32_t table_ = 0;
  Value run_;
  std::vector<std::optional<Value>> staged_;
  // The pk_enc blob each written sum is fed through.
  Value pk_blob_ = Value::blob(Bytes(sizeof(Blake3Digest)));
  rretl::ResidualSort sorted_;
  bool flushed_ = false;
  ResidualRowSum written_;
  std::string framed_;
  HashBatch batch_;
};

bool fits(const Value& y, ColumnType declared) {
  const auto type = lens::kind_type(y.kind());
  return !type || declared == ColumnType::Any || declared == ColumnType::None || *type == declared;
}

// Apply's collision diagnostic: per (output, residual) key the digest of
// the source that produced it, in one flat open-addressed table, so the cap
// bounds bytes whatever the size of the values (2^20 entries of 64 bytes
// plus at most 2^21 four-byte slots). A slot holds its entry's number in
// its low 21 bits and a tag of the key in the rest, so a probe past
// another key's slot rarely reads that entry: at a million rows the
// entries no longer sit in any cache.
class CollisionMap {
 public:
  static constexpr size_t kCap = size_t{1} << 20;
  enum class Seen : uint8_t { New, Same, Different, Full };

  // Starts loading the slot a check of `key` probes first, for a check a
  // few rows on: at a million rows the slots no longer sit in any cache.
  void prefetch(const Blake3Digest& key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[slot_of(key)]);
  }

  Seen check(const Blake3Digest& key, const Blake3Digest& source) {
    if (slots_.empty()) slots_.assign(1024, 0);
    const uint32_t tag = tag_of(key);
    size_t i = slot_of(key);
    while (slots_[i] != 0) {
      if ((slots_[i] & ~kNumberMask) == tag) {
        const Entry& e = entry((slots_[i] & kNumberMask) - 1);
        if (e.key == key) return e.source == source ? Seen::Same : Seen::Different;
      }
      i = (i + 1) & (slots_.size() - 1);
    }
    if (size_ >= kCap) return Seen::Full;
    if (size_ % kBlock == 0) blocks_.push_back(std::make_unique<Entry[]>(kBlock));
    Entry& e = blocks_.back()[size_ % kBlock];
    e.key = key;
    e.source = source;
    slots_[i] = tag | static_cast<uint32_t>(++size_);
    if (size_ * 2 > slots_.size()) grow();
    return Seen::New;
  }

 private:
  struct Entry {
    Blake3Digest key;
    Blake3Digest source;
  };
  static constexpr size_t kBlock = 4096;
  // Entry numbers run from 1 to kCap.
  static constexpr uint32_t kNumberMask = (uint32_t{1} << 21) - 1;
  static_assert(kCap <= kNumberMask);

  size_t slot_of(const Blake3Digest& key) const {
    uint64_t h;
    std::memcpy(&h, key.data(), sizeof h);
    return static_cast<size_t>(h) & (slots_.size() - 1);
  }
  // From bytes the slot number does not read.
  static uint32_t tag_of(const Blake3Digest& key) {
    uint32_t h;
    std::memcpy(&h, key.data() + 8, sizeof h);
    return h & ~kNumberMask;
  }
  const Entry& entry(size_t index) const { return blocks_[index / kBlock][index % kBlock]; }
  // The entries are walked in the order they were added, so that their
  // keys stream in from memory rather than one random read each.
  void grow() {
    slots_.assign(slots_.size() * 2, 0);
    for (size_t n = 0; n < size_; ++n) {
      const Blake3Digest& key = entry(n).key;
      size_t i = slot_of(key);
      while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = tag_of(key) | static_cast<uint32_t>(n + 1);
    }
  }

  std::vector<std::unique_ptr<Entry[]>> blocks_;
  std::vector<uint32_t> slots_;
  size_t size_ = 0;
};

// A refusal that names cell values: the returned error shows them bounded,
// the failed-run record only their kind and length.
struct RowRefusal {
  EngineError returned;
  EngineError recorded;
};

template <class Build>
RowRefusal refuse_row(Build build) {
  return RowRefusal{EngineError::unsupported(build(&bounded_debug)),
                    EngineError::unsupported(build(&rretl::kind_and_length))};
}

using Render = std::string (*)(const Value&);

// An error as a message embeds it: its own text, or its display for kinds
// that carry none.
std::string message_of(const EngineError& e) { return e.message().empty() ? e.display() : e.message(); }

// The apply proper, inside its write session. A failure carries the text
// the failed-run record keeps.
Result<RunReport> apply_in(WriteSession& txn, const TableListing& tables, const lens::Lens& lens,
                           std::string_view pair, const rretl::TargetColumn& target, std::string_view column,
                           std::optional<EngineError>& recorded) {
  const std::string& table = target.table;
  const std::string place = "`" + table + "." + std::string(column) + "`";
  ORV_TRY(ensure_rretl_tables(txn, tables));
  ORV_ASSIGN(int64_t run_id, next_rretl_run_id(txn));
  ORV_ASSIGN(Prepared update, Prepared::make(txn, update_text(table, column, target.key_column)));
  std::optional<Residuals> residuals;
  if (lens.rex) {
    ORV_ASSIGN(residuals, Residuals::open(txn, run_id));
  }
  lens::LensCallers calls(lens);
  Blake3 source;
  CollisionMap collisions;
  bool capped = false;
  RunReport report;
  report.run_id = run_id;
  const auto refused = [&](RowRefusal r) -> Status {
    recorded = std::move(r.recorded);
    return std::move(r.returned);
  };
  // A row through forward (and rex) into `out`; a refusal waits until the
  // rows before it are written, so that theirs come first.
  struct Mapped {
    Value y;
    std::optional<Value> r;
  };
  const auto map_row = [&](const rretl::ColumnPage& page, size_t i,
                           std::vector<Mapped>& out) -> std::optional<RowRefusal> {
    const Value& k = page.key_of(i);
    const Value& x = page.value_of(i);
    auto y = call1(calls.forward, x);
    if (!y.ok()) {
      return refuse_row([&](Render show) {
        return "`" + std::string(pair) + "` refuses row " + bounded_debug(k) + " of " + place + " (value " + show(x) +
               ": " + message_of(y.error()) + "); the run is aborted \u2014 a partially "
               "transformed column is worse than none";
      });
    }
    if (!fits(*y, target.column_type)) {
      return refuse_row([&](Render show) {
        return "`" + std::string(pair) + "` maps " + show(x) + " to " + show(*y) + ", which does not fit " + place +
               " (declared " + std::string(column_type_name(target.column_type)) +
               "); a type-changing pair needs an `any` column";
      });
    }
    std::optional<Value> r;
    if (lens.rex) {
      auto got = call1(*calls.rex, x);
      if (!got.ok()) {
        return refuse_row([&](Render show) {
          return "`" + std::string(pair) + "`'s rex refuses row " + bounded_debug(k) + " (value " + show(x) + ": " +
                 message_of(got.error()) + "); the run is aborted";
        });
      }
      r = std::move(got).value();
    }
    out.push_back(Mapped{std::move(y).value(), std::move(r)});
    return std::nullopt;
  };
  // Rows `from` on of the page, as many as `mapped` holds: each checked
  // against the collision map, its source fed to the digest, written. The
  // slice's collision keys and source digests are hashed together.
  HashBatch keys;
  HashBatch sources;
  const auto write_rows = [&](const rretl::ColumnPage& page, size_t from, std::vector<Mapped>& mapped) -> Status {
    keys.clear();
    sources.clear();
    for (size_t j = 0; j < mapped.size(); ++j) {
      append_framed_value(keys.bytes(), mapped[j].y);
      if (mapped[j].r) append_framed_value(keys.bytes(), *mapped[j].r);
      keys.end();
      sources.add_value(page.value_of(from + j));
    }
    const std::vector<Blake3Digest> key_digests = keys.digests();
    const std::vector<Blake3Digest> source_digests = sources.digests();
    constexpr size_t kAhead = 8;
    for (size_t j = 0; j < std::min(kAhead, mapped.size()); ++j) collisions.prefetch(key_digests[j]);
    for (size_t j = 0; j < mapped.size(); ++j) {
      const size_t i = from + j;
      if (j + kAhead < mapped.size()) collisions.prefetch(key_digests[j + kAhead]);
      switch (collisions.check(key_digests[j], source_digests[j])) {
        case CollisionMap::Seen::Different:
          return EngineError::unsupported("`" + std::string(pair) + "` maps two DIFFERENT source values of " + place +
                                          " to the same (value, residual) \u2014 at most one could be recovered; the "
                                          "run is aborted (row " + bounded_debug(page.key_of(i)) + ")");
        case CollisionMap::Seen::Full: capped = true; break;
        default: break;
      }
      feed_framed_canonical(source, sources.input(j));
      ORV_TRY(update_row(txn, update, mapped[j].y, page, i, table, column));
      if (mapped[j].r) {
        residuals->stage(std::move(*mapped[j].r));
        ++report.residuals;
      }
    }
    return ok_status();
  };
  // A page in slices: what a slice holds beside the page stays small.
  constexpr size_t kSlice = 256;
  std::vector<Mapped> mapped;
  const auto transform = [&](const rretl::ColumnPage& page) -> Status {
    for (size_t from = 0; from < page.size(); from += kSlice) {
      const size_t to = std::min(page.size(), from + kSlice);
      mapped.clear();
      std::optional<RowRefusal> refusal;
      for (size_t i = from; i < to && !refusal; ++i) refusal = map_row(page, i, mapped);
      ORV_TRY(write_rows(page, from, mapped));
      if (refusal) return refused(std::move(*refusal));
    }
    return ok_status();
  };
  // Total verification over the column as written: the output digest is
  // fed from the values read back, so it is the column as it stands. `rs`
  // holds the residual of each row of the page, for a residual lens.
  Blake3 output;
  Blake3 reproduced;
  // Verified in place, each row's inverse is held against its own source
  // rather than digested: the two digests agree exactly when every row
  // reproduces its source and no row is missing.
  uint64_t reproduced_rows = 0;
  bool reproduced_differs = false;
  // One row, its value `y` already fed to the output digest: `r` is its
  // residual, for a residual lens, handed to the inverse: nothing reads it
  // after. `source`: the row's value before the run, when verified in place.
  const auto verify_row = [&](const Value& k, const Value& y, std::optional<Value>* r,
                              const Value* source = nullptr) -> Status {
    if (lens.rex && !*r) {
      return EngineError::corrupt("verification: residual row missing for " + bounded_debug(k) +
                                  " inside the writing transaction");
    }
    Result<Value> z = lens.rex ? call2(calls.inverse, y, std::move(**r)) : call1(calls.inverse, y);
    if (!z.ok()) return std::move(z).error();
    if (source) {
      ++reproduced_rows;
      if (!values_equal_canonical(*z, *source)) reproduced_differs = true;
    } else {
      feed_framed_value(reproduced, *z);
    }
    return ok_status();
  };
  const auto verify = [&](const rretl::ColumnPage& page, std::span<std::optional<Value>> rs) -> Status {
    for (size_t i = 0; i < page.size(); ++i) {
      feed_framed_value(output, page.value_of(i));
      ORV_TRY(verify_row(page.key_of(i), page.value_of(i), lens.rex ? &rs[i] : nullptr));
    }
    return ok_status();
  };
  // When every UPDATE rewrites just the row its key names, a page's rows
  // stand as written once the page is through: the page is read back and
  // verified at once, while what it wrote is still at hand. Its residuals
  // are taken as staged, and the run's residual rows, read back once in
  // pk_enc order for the lineage digest, must then sum to what was
  // written; when they do not, the whole column is verified again from
  // the stored rows. A failure is answered after the transform pass, as a
  // walk after it would answer it; anything else verifies in a walk of
  // its own.
  bool inline_verified = true;
  std::optional<bool> by_key;
  std::optional<EngineError> unverified;
  const auto verify_written = [&](const rretl::ColumnPage& page) -> Status {
    if (!inline_verified || unverified) return ok_status();
    if (!by_key) {
      ORV_ASSIGN(by_key, update.rewrites_by_key(txn));
    }
    if (!page.stored || !*by_key) {
      inline_verified = false;
      return ok_status();
    }
    // Read back in place, each value made whole only for the inverse.
    const std::span<std::optional<Value>> rs =
        lens.rex ? residuals->staged(0, page.size()) : std::span<std::optional<Value>>();
    return rretl::reread_page(txn, page, [&](size_t i, const row::ColumnView& key,
                                             const row::ColumnView& value) -> Result<bool> {
      std::optional<Value> k;
      if (lens.rex) {
        k = key.to_value();
        // A row other than the one written has no staged residual: the
        // whole column is then verified again from the stored rows.
        if (i >= rs.size() || *k != page.key_of(i)) {
          inline_verified = false;
          return false;
        }
      }
      rretl::feed_framed_view(output, value);
      if (Status checked =
              verify_row(k ? *k : page.key_of(i), value.to_value(), lens.rex ? &rs[i] : nullptr, &page.value_of(i));
          !checked.ok()) {
        unverified = std::move(checked).error();
        return false;
      }
      return true;
    });
  };
  ORV_ASSIGN(report.rows, rretl::walk_column_pages(txn, table, target.key_column, column,
                                                   [&](const rretl::ColumnPage& page) -> Status {
                                                     ORV_TRY(transform(page));
                                                     if (residuals) ORV_TRY(residuals->flush(page));
                                                     return verify_written(page);
                                                   }));
  // The collision table is through: the residuals' merge takes its room.
  collisions = CollisionMap();
  if (residuals) ORV_TRY(residuals->write(txn));
  std::optional<std::pair<std::string, uint64_t>> residual;
  if (residuals && inline_verified) {
    ResidualRowSum stored;
    ORV_ASSIGN(residual, residual_digest(txn, run_id, &stored));
    if (stored != residuals->written()) {
      inline_verified = false;
      unverified.reset();
    }
  }
  if (unverified) return std::move(*unverified);
  if (!inline_verified) {
    output = Blake3();
    ORV_TRY(status_of(rretl::walk_column_pages(txn, table, target.key_column, column,
                                               [&](const rretl::ColumnPage& page) -> Status {
      std::vector<std::optional<Value>> rs;
      if (lens.rex) {
        ORV_ASSIGN(rs, residuals->read_page(txn, page));
      }
      return verify(page, rs);
    })));
  }
  const std::string source_hex = rretl::digest_hex(source);
  const bool reproduces = inline_verified ? !reproduced_differs && reproduced_rows == report.rows
                                          : rretl::digest_hex(reproduced) == source_hex;
  if (!reproduces) {
    return EngineError::corrupt(
        "total verification FAILED: inverse of the transformed " + place + " does not reproduce the source (run " +
        std::to_string(run_id) + ")" +
        (capped ? " (the collision diagnostic was capped on this table; a many-to-one image is one possible cause)"
                : "") +
        "; the transaction is rolled back and the column is untouched");
  }
  if (!residual) {
    ORV_ASSIGN(residual, residual_digest(txn, run_id));
  }
  rretl::LineageRow row;
  row.lens = std::string(pair);
  row.forward_hash = lens.forward_hash;
  row.rex_hash = lens.rex_hash.value_or("");
  row.inverse_hash = lens.inverse_hash;
  row.tbl = table;
  row.col = std::string(column);
  row.source_hash = source_hex;
  row.output_hash = rretl::digest_hex(output);
  row.residual_hash = residual->first;
  row.rows = static_cast<int64_t>(report.rows);
  row.outcome = "applied";
  row.run_id = run_id;
  ORV_TRY(rretl::insert_lineage(txn, row));
  return report;
}

// A run's lineage row as revert and put-back read it.
struct RunRecord {
  std::string lens, tbl, col, source_hash, output_hash, outcome, residual_hash, forward_hash, inverse_hash, rex_hash;
  int64_t rows = 0;
};

bool has_lineage_table(Database& db) {
  for (const TableDef& t : db.engine().bundle()->schema.tables) {
    if (!t.dead && t.name == "rretl_lineage") return true;
  }
  return false;
}

Result<RunRecord> read_run(Database& db, WriteSession& txn, int64_t run_id) {
  if (!has_lineage_table(db)) return EngineError::unsupported("no rretl lineage in this database");
  const Value id[] = {Value::integer(run_id)};
  ORV_ASSIGN(StatementResult result,
             txn.query("SELECT lens, tbl, col, source_hash, output_hash, outcome, residual_hash, forward_hash, "
                       "inverse_hash, rex_hash, rows FROM rretl_lineage WHERE run_id = $1 AND step_no = 1",
                       id));
  ORV_ASSIGN(Rows rows, expect_rows(std::move(result)));
  if (rows.empty()) {
    return EngineError::unsupported("no rretl run " + std::to_string(run_id) +
                                    " in the lineage \u2014 without its lineage row the residuals are "
                                    "uninterpretable, and guessing is refused");
  }
  const ValueList& r = rows[0];
  if (r.size() < 11) return EngineError::internal("lineage read: short row");
  return RunRecord{value_as_text(r[0]), value_as_text(r[1]), value_as_text(r[2]), value_as_text(r[3]),
                   value_as_text(r[4]), value_as_text(r[5]), value_as_text(r[6]), value_as_text(r[7]),
                   value_as_text(r[8]), value_as_text(r[9]), r[10].kind() == ValueKind::Int ? r[10].as_int() : 0};
}

// What revert and put-back share once the outcome passed: the run must top
// its column, its recorded functions must load, its target must still be
// transformable and its residuals intact.
struct OpenRun {
  lens::Lens lens;
  rretl::TargetColumn target;
};

// `held`, when given, keeps the residual rows the check reads.
Result<OpenRun> open_run(Database& db, WriteSession& txn, int64_t run_id, const RunRecord& run,
                         std::string_view action, rretl::HeldResiduals* held = nullptr) {
  ORV_TRY(last_applied_run(txn, run_id, run.tbl, run.col));
  OpenRun out;
  ORV_ASSIGN(out.lens, lens::load_lens_by_hashes(db, run.forward_hash, run.inverse_hash, run.rex_hash));
  ORV_ASSIGN(out.target, rretl::check_target(db, run.tbl, run.col));
  ResidualRowVisitor keep;
  if (held) {
    keep = [held](const row::ColumnView& pk, const row::ColumnView& residual) { return held->hold(pk, residual); };
  }
  ORV_TRY(verify_residual_hashes(txn, run_id, run.residual_hash, action, keep));
  if (held) held->seal();
  return out;
}

Status finish_run(WriteSession& txn, int64_t run_id, std::string_view outcome_sql) {
  const Value id[] = {Value::integer(run_id)};
  static constexpr std::string_view kRunColumn[] = {"run_id"};
  ORV_TRY(delete_by_key_prefix(txn, "rretl_residual", kRunColumn, id));
  return status_of(txn.query(outcome_sql, id));
}

// Runs `body` in a fresh write session: commit on success, roll back on
// any failure.
template <class Body>
Result<RunReport> in_session(Database& db, Body body) {
  ORV_ASSIGN(std::unique_ptr<WriteSession> txn, db.begin_without_context());
  Result<RunReport> report = body(*txn);
  if (!report.ok()) {
    WriteSession::rollback(std::move(txn));
    return report;
  }
  ORV_TRY(WriteSession::commit(std::move(txn)));
  return report;
}

}  // namespace

Result<RunReport> rretl_apply(Database& db, std::string_view pair, std::string_view table, std::string_view column) {
  ORV_ASSIGN(lens::Lens lens, lens::load_lens(db, pair));
  if (lens.cls == LensClass::Lossy) {
    return EngineError::unsupported("`" + std::string(pair) +
                                    "` is lossy: applying it in place would delete a source it declares it cannot "
                                    "recover \u2014 keep the source, or reclassify the pair");
  }
  ORV_ASSIGN(rretl::TargetColumn target, rretl::check_target(db, table, column));
  ORV_ASSIGN(std::unique_ptr<WriteSession> txn, db.begin_without_context());
  // The bookkeeping tables as this session sees them: another handle may
  // have made them while this one waited for the writer lock.
  const TableListing tables = session_tables(*txn);
  std::optional<EngineError> recorded;
  Result<RunReport> report = apply_in(*txn, tables, lens, pair, target, column, recorded);
  if (report.ok()) {
    Status committed = WriteSession::commit(std::move(txn));
    if (committed.ok()) return report;
    report = std::move(committed).error();
  } else {
    WriteSession::rollback(std::move(txn));
  }
  (void)rretl::log_failed_run(db, pair, target.table, column, recorded ? *recorded : report.error());
  return report;
}

Result<RunReport> rretl_revert(Database& db, int64_t run_id) {
  return in_session(db, [&](WriteSession& txn) -> Result<RunReport> {
    ORV_ASSIGN(RunRecord run, read_run(db, txn, run_id));
    const std::string id = std::to_string(run_id);
    if (run.outcome == "reverted") return EngineError::unsupported("rretl run " + id + " is already reverted");
    if (run.outcome != "applied") {
      return EngineError::unsupported("rretl run " + id + " has outcome `" + run.outcome +
                                      "`; only an applied run can be reverted");
    }
    std::optional<rretl::HeldResiduals> held;
    if (!run.rex_hash.empty()) held.emplace();
    ORV_ASSIGN(OpenRun open, open_run(db, txn, run_id, run, "reverting", held ? &*held : nullptr));
    const std::string& tbl = open.target.table;
    const std::string& key = open.target.key_column;
    const std::string update = update_text(tbl, run.col, key);
    Blake3 restored;
    std::optional<Blake3> written;
    rretl::RevertContext context{&open.lens, run_id, &restored, update, &written, run.output_hash,
                                 held ? &*held : nullptr};
    ORV_ASSIGN(uint64_t rows, rretl::revert_rows(txn, tbl, key, run.col, context));
    // The column is read back, so the check covers what was written, not
    // only what the inverse computed.
    Blake3 after;
    if (written) {
      after = *written;
    } else {
      ORV_TRY(status_of(rretl::column_digest(txn, tbl, key, run.col, after)));
    }
    if (rretl::digest_hex(restored) != run.source_hash || rretl::digest_hex(after) != run.source_hash) {
      return EngineError::corrupt("revert verification FAILED for run " + id +
                                  ": the inverted stream does not match the recorded source hash; rolled back");
    }
    ORV_TRY(finish_run(txn, run_id, "UPDATE rretl_lineage SET outcome = 'reverted' WHERE run_id = $1 AND step_no = 1"));
    return RunReport{run_id, rows, 0};
  });
}

Result<RunReport> rretl_putback(Database& db, int64_t run_id) {
  return in_session(db, [&](WriteSession& txn) -> Result<RunReport> {
    ORV_ASSIGN(RunRecord run, read_run(db, txn, run_id));
    if (run.outcome != "applied") {
      return EngineError::unsupported("rretl run " + std::to_string(run_id) + " has outcome `" + run.outcome +
                                      "`; only an applied run can be putback-inverted");
    }
    ORV_ASSIGN(OpenRun open, open_run(db, txn, run_id, run, "putback"));
    const std::string& tbl = open.target.table;
    const std::string& key = open.target.key_column;
    const std::string update = update_text(tbl, run.col, key);
    uint64_t reverified = 0;
    rretl::PutbackContext context{&open.lens, run_id, &reverified, update};
    ORV_ASSIGN(uint64_t rows, rretl::putback_rows(txn, tbl, key, run.col, context));
    ORV_TRY(finish_run(txn, run_id, "UPDATE rretl_lineage SET outcome = 'putback' WHERE run_id = $1 AND step_no = 1"));
    return RunReport{run_id, rows, reverified};
  });
}

namespace rretl {

Result<uint64_t> revert_rows(WriteSession& txn, std::string_view tbl, std::string_view key_column,
                             std::string_view col, const RevertContext& context) {
  const lens::Lens& lens = *context.lens;
  ORV_ASSIGN(Prepared update, Prepared::make(txn, std::string(context.update_sql)));
  ORV_ASSIGN(const bool by_key, update.rewrites_by_key(txn));
  std::optional<Residuals> residuals;
  if (lens.rex) {
    ORV_ASSIGN(residuals, Residuals::open(txn, context.run_id));
  }
  lens::LensCallers calls(lens);
  std::optional<Blake3>* written = context.written;
  if (written) written->emplace();
  const auto changed = [&] {
    return EngineError::unsupported("`" + std::string(tbl) + "." + std::string(col) +
                                    "` changed outside the pipeline since run " + std::to_string(context.run_id) +
                                    " \u2014 its hash no longer matches the run's output; reverting would corrupt, "
                                    "so it is refused");
  };
  // The column as it stood before the restore must still be the run's
  // output. Where every UPDATE rewrites just its own row and the rows come
  // straight from the tree, the restore walk digests each page before it
  // writes it, and after a failure the rows it did not reach still stand
  // as they were; otherwise a walk of its own digests the column first.
  Blake3 before;
  bool in_walk = false;
  bool first = true;
  uint32_t table_id = 0;
  uint16_t column = 0;
  std::optional<Value> last_key;
  Result<uint64_t> walked = walk_column_pages(txn, tbl, key_column, col, [&](const ColumnPage& page) -> Status {
    if (first) {
      first = false;
      in_walk = page.stored && by_key;
      if (!in_walk) {
        ORV_TRY(status_of(column_digest(txn, tbl, key_column, col, before)));
        if (digest_hex(before) != context.output_hash) return changed();
      }
    }
    if (in_walk) {
      for (size_t i = 0; i < page.size(); ++i) feed_framed_value(before, page.value_of(i));
      table_id = page.table_id;
      column = page.col;
      if (page.size() > 0) last_key = page.key_of(page.size() - 1);
    }
    std::vector<std::optional<Value>> rs;
    if (lens.rex) {
      ORV_ASSIGN(rs, residuals->read_page(txn, page, by_key ? context.held : nullptr));
    }
    for (size_t i = 0; i < page.size(); ++i) {
      const Value& k = page.key_of(i);
      const Value& y = page.value_of(i);
      if (lens.rex && !rs[i]) {
        return EngineError::corrupt("residual row missing for run " + std::to_string(context.run_id) + ", pk " +
                                    bounded_debug(k) +
                                    " \u2014 what was lost is gone, and reverting without it would fabricate data");
      }
      Result<Value> x = lens.rex ? call2(calls.inverse, y, std::move(*rs[i])) : call1(calls.inverse, y);
      if (!x.ok()) return std::move(x).error();
      feed_framed_value(*context.hasher, *x);
      ORV_TRY(update_row(txn, update, *x, page, i, tbl, col));
    }
    if (!written || !*written) return ok_status();
    if (!page.stored || !by_key) {
      written->reset();
      return ok_status();
    }
    return reread_page(txn, page, [&](size_t, const row::ColumnView&, const row::ColumnView& value) -> Result<bool> {
      feed_framed_view(**written, value);
      return true;
    });
  });
  if (!in_walk) return walked;
  if (!walked.ok() && last_key) {
    // The rows past the last page digested, as they stand; a session a
    // failed write poisoned reads nothing, and keeps its own error.
    const Value after[] = {*last_key};
    Status rest = txn.rows_after_key(table_id, after, [&](ValueList&& row) -> Result<bool> {
      if (row.size() <= column) return EngineError::internal("column walk: short row");
      feed_framed_value(before, row[column]);
      return true;
    });
    if (!rest.ok()) return walked;
  }
  if (digest_hex(before) != context.output_hash) return changed();
  return walked;
}

Result<uint64_t> putback_rows(WriteSession& txn, std::string_view tbl, std::string_view key_column,
                              std::string_view col, const PutbackContext& context) {
  const lens::Lens& lens = *context.lens;
  ORV_ASSIGN(Prepared update, Prepared::make(txn, std::string(context.update_sql)));
  std::optional<Residuals> residuals;
  if (lens.rex) {
    ORV_ASSIGN(residuals, Residuals::open(txn, context.run_id));
  }
  const std::string place = "`" + std::string(tbl) + "." + std::string(col) + "`";
  lens::LensCallers calls(lens);
  // One row: `r` is its residual for a residual run. The row and the edit
  // are rendered only for a message.
  const auto put_back = [&](const ColumnPage& page, size_t i, const std::optional<Value>& r) -> Status {
    const Value& k = page.key_of(i);
    const Value& y = page.value_of(i);
    const auto row = [&] { return bounded_debug(k); };
    const auto edit = [&] { return bounded_debug(y); };
    auto could_not_run = [&](const EngineError& e) {
      return EngineError::unsupported("putback verification could not run on row " + row() + " (edited value " +
                                      edit() + "): " + e.display() + "; rolled back");
    };
    if (lens.rex && !r) {
      return EngineError::unsupported("row " + row() + " of " + place + " has no residual in run " +
                                      std::to_string(context.run_id) +
                                      " \u2014 it was inserted after the apply, and inverting it without a residual "
                                      "would fabricate what was never lost; delete the row or revert it by hand, "
                                      "then retry");
    }
    Result<Value> x = lens.rex ? call2(calls.inverse, y, *r) : call1(calls.inverse, y);
    if (!x.ok()) {
      return EngineError::unsupported("putback: inverse refuses row " + row() + " (edited value " + edit() + ": " +
                                      x.error().display() + "); the run is aborted");
    }
    auto y2 = call1(calls.forward, *x);
    if (!y2.ok()) return could_not_run(y2.error());
    if (!values_equal_canonical(*y2, y)) {
      if (lens.rex) {
        return EngineError::unsupported("putback verification FAILED on row " + row() + ": the edit " + edit() +
                                        " is outside the pair's image \u2014 forward(inverse(" + edit() + ", r)) = " +
                                        bounded_debug(*y2) + ", not " + edit() +
                                        "; the pair cannot carry this edit back, rolled back");
      }
      return EngineError::unsupported("putback verification FAILED on row " + row() + ": forward(inverse(" + edit() +
                                      ")) = " + bounded_debug(*y2) + ", not " + edit() + "; rolled back");
    }
    if (lens.rex) {
      auto r2 = call1(*calls.rex, *x);
      if (!r2.ok()) return could_not_run(r2.error());
      if (!values_equal_canonical(*r2, *r)) {
        return EngineError::unsupported("putback verification FAILED on row " + row() +
                                        ": the residual does not survive the edit " + edit() + " \u2014 rex(x') = " +
                                        bounded_debug(*r2) + " but the stored residual is " + bounded_debug(*r) +
                                        "; rolled back");
      }
      ++*context.reverified;
    }
    return update_row(txn, update, *x, page, i, tbl, col);
  };
  return walk_column_pages(txn, tbl, key_column, col, [&](const ColumnPage& page) -> Status {
    std::vector<std::optional<Value>> rs(page.size());
    if (lens.rex) {
      ORV_ASSIGN(rs, residuals->read_page(txn, page));
    }
    for (size_t i = 0; i < page.size(); ++i) ORV_TRY(put_back(page, i, rs[i]));
    return ok_status();
  });
}

}  // namespace rretl
}  // namespace orvane
