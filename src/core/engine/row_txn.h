// RowTxn: what the row writes, the write-side reads, change capture and the
// streaming insert need of the write transaction, as one narrow interface.
// The engine's transaction implements it through EngineRowTxn (below); tests
// implement it over a bare page-map transaction on a MemPageSpace.
//
//   ORV_ASSIGN(auto txn, engine->begin_write());
//   EngineRowTxn rows(*txn);
//   ORV_TRY(insert_row(rows, table_id, values));     // core/engine/row_write.h
//   ORV_TRY(txn->commit());
//
// Threading and lifetime: a RowTxn is used by the one thread that owns the
// write transaction, and lives no longer than that transaction. The
// per-transaction caches (RowTxnState) live as long as the transaction.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/btree/btree.h"
#include "core/btree/cursor.h"
#include "core/engine/catalog_tree.h"
#include "core/engine/cdc.h"
#include "core/engine/schema_bundle.h"
#include "core/pagestore/write_txn.h"
#include "types/result.h"

namespace orvane {

class EngineTxn;

// A cached value that counts its changes, so what is derived from it can
// tell it is out of date without each writer knowing what was derived.
template <class T>
class Counted {
 public:
  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return value_.has_value(); }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return &*value_; }
  Counted& operator=(T v) {
    value_ = std::move(v);
    ++changes_;
    return *this;
  }
  void reset() {
    value_.reset();
    ++changes_;
  }
  uint64_t changes() const { return changes_; }

 private:
  std::optional<T> value_;
  uint64_t changes_ = 0;
};

// Per table: the segment watermark key read on first use (none: no record).
class WatermarkCache {
 public:
  // Null when the table's record has not been read yet.
  const std::optional<std::string>* find(uint32_t table_id) const {
    const auto it = keys_.find(table_id);
    return it == keys_.end() ? nullptr : &it->second;
  }
  const std::optional<std::string>& put(uint32_t table_id, std::optional<std::string> key) {
    ++changes_;
    return keys_.insert_or_assign(table_id, std::move(key)).first->second;
  }
  void clear() {
    keys_.clear();
    ++changes_;
  }
  uint64_t changes() const { return changes_; }

 private:
  std::map<uint32_t, std::optional<std::string>> keys_;
  uint64_t changes_ = 0;
};

// What every row write to one table asks before and after it: taken from
// the two caches above and kept for the table last written, until either
// cache changes.
struct TableWriteFacts {
  // Matches no state until first filled.
  uint32_t table_id = UINT32_MAX;
  uint64_t control_changes = UINT64_MAX;
  uint64_t watermark_changes = UINT64_MAX;
  bool blocked = false;
  bool captured = false;
  bool watermark = false;  // the table has a watermark record
};

// Caches kept once per transaction.
struct RowTxnState {
  // The change-capture control record, decoded on first use.
  Counted<CdcControlRecord> cdc_control;
  WatermarkCache watermarks;
  TableWriteFacts facts;
  // Scratch for encoding one row at a time, kept to save an allocation per row.
  Bytes row_buf;
  // The same for the primary key of the row being inserted.
  Bytes key_buf;
  // The same for change capture's entry, its key and its sequence key.
  Bytes cdc_value;
  Bytes cdc_key;
  Bytes cdc_seq;
  // The turns of the last dirty-entry and sequence-entry writes. Entries
  // of one transaction's sequence all carry its epoch, so they land side by
  // side after the table's older ones; rows written in digest order (a sync
  // applying changes as it read them) land their dirty entries in order too.
  btree::Turns cdc_key_turns;
  btree::Turns cdc_seq_turns;
  // Where the row last fetched for a write stands in the tree of table
  // `read_table` (UINT32_MAX: none), so that writing that row back takes no
  // second descent. The tree checks the path before it follows it.
  uint32_t read_table = UINT32_MAX;
  btree::LeafPath read_at;
  // That row's stored bytes and key, when the walk that fetched it handed
  // it decoded in some columns only (`read_kept`): patch_read_row writes it
  // back from them.
  bool read_kept = false;
  Bytes read_row;
  Bytes read_key;
  // The table tree's root and row count the walk read that row under:
  // nothing is written between the read and the write back.
  TreeRoots::Item read_root;
  // Where the row last read by key (its primary key, or a unique index's
  // entry) stands in the tree of table `point_table` (UINT32_MAX: none):
  // an update or delete of that row that follows starts from its leaf. Any
  // read by key moves it; the tree checks the path, and the key, before it
  // follows it.
  uint32_t point_table = UINT32_MAX;
  btree::LeafPath point_at;
  // Where the row last rewritten in place stands after its write, in the
  // tree of table `written_table` (UINT32_MAX: none): updates by key in key
  // order find the next row in the cell after it, and write it without a
  // descent. The tree checks the path, and the key, before it follows it.
  uint32_t written_table = UINT32_MAX;
  btree::LeafPath written_at;
  // The turns the last one-row insert into the tree of table
  // `insert_table` took (UINT32_MAX: none): a run of INSERT statements
  // with keys past the last one (a rowid, a counter) writes the leaf the
  // insert before kept, with no descent. The tree checks the kept path
  // from the current root, and the key against the leaf's range, before it
  // follows it; any other insert descends and keeps its own path.
  uint32_t insert_table = UINT32_MAX;
  btree::Turns insert_turns;
};

class RowTxn {
 public:
  virtual ~RowTxn() = default;

  // The page-map transaction the B-tree functions take.
  virtual WriteTxn& pages() = 0;
  virtual const SchemaBundle& bundle() const = 0;
  // (root, count) through the transaction's tree-roots cache.
  virtual Result<TreeRoots::Item> tree_root(uint32_t table_id, uint32_t index_id) = 0;
  virtual void set_tree_root(uint32_t table_id, uint32_t index_id, uint64_t root, uint64_t count) = 0;
  // System records: keys without the catalog's 0x02.
  virtual Result<std::optional<std::string>> system_record_get(std::string_view key) = 0;
  virtual Status system_record_put(std::string_view key, std::string_view value) = 0;
  virtual Result<bool> system_record_delete(std::string_view key) = 0;
  // A put that answers the value the record held (none: it was new). A
  // transaction whose store can do both in one lookup overrides this.
  virtual Result<std::optional<std::string>> system_record_replace(std::string_view key, std::string_view value) {
    ORV_ASSIGN(auto old, system_record_get(key));
    ORV_TRY(system_record_put(key, value));
    return old;
  }
  // The two writes for a run of records that land near one another: each
  // descent first tries the turns the one before took (btree::Turns), and
  // leaves its own in `turns`. A store without them writes as above.
  virtual Status system_record_put_near(std::string_view key, std::string_view value, btree::Turns& turns) {
    (void)turns;
    return system_record_put(key, value);
  }
  virtual Result<std::optional<std::string>> system_record_replace_near(std::string_view key, std::string_view value,
                                                                        btree::Turns& turns) {
    (void)turns;
    return system_record_replace(key, value);
  }

  virtual uint64_t begin_epoch() const = 0;
  virtual bool capture_enabled() const = 0;
  // Rows larger than this go to an extent; none: never.
  virtual std::optional<uint64_t> extent_threshold() const = 0;
  virtual uint64_t work_budget() const = 0;
  virtual std::atomic<uint64_t>& rows_used() = 0;
  virtual RowTxnState& state() = 0;
  // Whether the table is a full-text table in the engine's current bundle.
  virtual bool current_is_fulltext(uint32_t table_id) const = 0;
  // Full-text upkeep of one row: adds (or removes) its tokens. Does nothing
  // for a table that is not a full-text table.
  virtual Status fts_index_row(uint32_t table_id, std::span<const Value> row, std::span<const uint8_t> primary_key,
                               bool add) = 0;
  // Every row write reports the primary key it stored, replaced or removed,
  // for the transaction's write summary. Nothing to keep by default.
  virtual void note_written_row(uint32_t table_id, std::span<const uint8_t> primary_key) {
    (void)table_id;
    (void)primary_key;
  }
};

// RowTxn over the engine's write transaction. Borrowed; cheap to make.
class EngineRowTxn final : public RowTxn {
 public:
  explicit EngineRowTxn(EngineTxn& txn) : txn_(txn) {}

  WriteTxn& pages() override;
  const SchemaBundle& bundle() const override;
  Result<TreeRoots::Item> tree_root(uint32_t table_id, uint32_t index_id) override;
  void set_tree_root(uint32_t table_id, uint32_t index_id, uint64_t root, uint64_t count) override;
  Result<std::optional<std::string>> system_record_get(std::string_view key) override;
  Status system_record_put(std::string_view key, std::string_view value) override;
  Result<std::optional<std::string>> system_record_replace(std::string_view key, std::string_view value) override;
  Status system_record_put_near(std::string_view key, std::string_view value, btree::Turns& turns) override;
  Result<std::optional<std::string>> system_record_replace_near(std::string_view key, std::string_view value,
                                                                btree::Turns& turns) override;
  Result<bool> system_record_delete(std::string_view key) override;
  uint64_t begin_epoch() const override;
  bool capture_enabled() const override;
  std::optional<uint64_t> extent_threshold() const override;
  uint64_t work_budget() const override;
  std::atomic<uint64_t>& rows_used() override;
  RowTxnState& state() override;
  bool current_is_fulltext(uint32_t table_id) const override;
  Status fts_index_row(uint32_t table_id, std::span<const Value> row, std::span<const uint8_t> primary_key,
                       bool add) override;
  void note_written_row(uint32_t table_id, std::span<const uint8_t> primary_key) override;

 private:
  EngineTxn& txn_;
  RowTxnState* state_ = nullptr;  // looked up once: rows ask for it each time
};

}  // namespace orvane
