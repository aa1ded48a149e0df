// The catalog tree: the one B-tree (root = meta word m1, `catalog_root`)
// through which every other tree of the file is reached. It holds the stored
// schema, one CatalogEntry per tree of every table, and the system records.
//
// Catalog keys (byte-wise order: all entries of one table are adjacent and
// ordered by index id):
// | key                                   | length  | value                          |
// |---------------------------------------|---------|--------------------------------|
// | 0x00                                  | 1       | Schema::encode() bytes         |
// | 0x01, BE u32 table id, BE u32 index id | 9       | CatalogEntry                   |
// | 0x02, system-record key               | 1 + len | the system record's value      |
// Index ids: 0 the table tree (rows keyed by primary key), 1..n the table's
// secondary indexes in the order of its index list, 0x7FFFFFFF its full-text
// tree (full-text tables only).
//
// CatalogEntry (value of a 0x01 key), little-endian:
// | bytes  | field        | meaning                                              |
// |--------|--------------|------------------------------------------------------|
// | 0..8   | root         | u64 root page id; 0 = empty tree                     |
// | 8..16  | count        | u64 entries in the tree                              |
// | 16..24 | change stamp | optional u64; only on table-tree entries written by a |
// |        |              | commit; +1 per commit that set a root of the table   |
// Any other length than 16 or 24 is Corrupt "bad catalog entry size"; a
// 16-byte entry reads as change stamp 0.
//
// Secondary-index key of a row (`index_key_of_row`): per index part the
// value's key bytes (class form for an `any` part, else the collated plain
// form), then, for a non-unique index, the row's primary-key bytes. A NULL in
// any indexed column gives no key: the row has no entry in that index.
//
// Threading: everything here is a pure function or works on state owned by
// one write transaction (TreeRoots), used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/btree/cursor.h"
#include "types/keycode.h"
#include "types/result.h"
#include "types/schema/schema.h"
#include "types/value.h"

namespace orvane {

class PageSpace;
class WriteTxn;

inline constexpr uint8_t kCatalogSchemaTag = 0x00;
inline constexpr uint8_t kCatalogTreeTag = 0x01;
inline constexpr uint8_t kCatalogSystemTag = 0x02;
inline constexpr uint32_t kFtsIndexId = 0x7FFFFFFFu;

// The 9-byte key 0x01 || BE table || BE index.
std::string catalog_key(uint32_t table_id, uint32_t index_id);
// The 1-byte schema key.
std::string catalog_schema_key();
// 0x02 followed by a system-record key.
std::string catalog_system_key(std::string_view record_key);
// The same key appended to `out`.
void append_catalog_system_key(std::string& out, std::string_view record_key);

// The same key held on the stack for the short record keys nearly every
// lookup uses (change capture and sync write several a row); a longer one
// falls back to a string. It points into itself, so it neither copies nor
// moves.
class CatalogSystemKey {
 public:
  explicit CatalogSystemKey(std::string_view record_key);
  CatalogSystemKey(const CatalogSystemKey&) = delete;
  CatalogSystemKey& operator=(const CatalogSystemKey&) = delete;

  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }

 private:
  static constexpr size_t kInline = 64;
  char inline_[kInline];
  std::string long_;
  const char* data_ = inline_;
  size_t size_ = 0;
};

struct CatalogEntry {
  uint64_t root = 0;
  uint64_t count = 0;
  uint64_t change_stamp = 0;  // 0 for a 16-byte entry

  // 16 bytes (root, count) or, with the stamp, 24 bytes.
  std::string encode(bool with_stamp) const;
  // Corrupt "bad catalog entry size" unless 16 or 24 bytes.
  static Result<CatalogEntry> decode(std::string_view bytes);
};

// Reads the entry of tree (table, index) from the catalog rooted at
// `catalog_root`: Corrupt "missing catalog entry for table {} index {}"
// when absent, the decode error when malformed. `_snap` reads committed
// pages, `_txn` reads through the write transaction (its own changes seen).
Result<CatalogEntry> read_catalog_entry_snap(const PageSpace& space, uint64_t catalog_root,
                                             uint32_t table_id, uint32_t index_id);
Result<CatalogEntry> read_catalog_entry_txn(WriteTxn& txn, uint64_t catalog_root, uint32_t table_id,
                                            uint32_t index_id);

// The schema stored under key 0x00 of a committed catalog: Corrupt "no
// schema stored in catalog" when absent, else the error of Schema::decode.
Result<Schema> read_stored_schema_snap(const PageSpace& space, uint64_t catalog_root);

// The secondary-index key of one row, or none when an indexed value is NULL.
// `columns` are the index's column positions, `spec` its per-part key
// form (a shorter list leaves the remaining parts plain and Binary).
// A column position beyond the row is Internal.
Result<std::optional<Bytes>> index_key_of_row(bool unique, std::span<const uint16_t> columns,
                                              std::span<const Value> row, std::span<const uint8_t> primary_key,
                                              std::span<const keycode::KeyPartSpec> spec);
// The same key appended after what `out` already holds; false, with `out`
// as it was, when an indexed value is NULL.
Result<bool> index_key_of_row_into(bool unique, std::span<const uint16_t> columns, std::span<const Value> row,
                                   std::span<const uint8_t> primary_key, std::span<const keycode::KeyPartSpec> spec,
                                   Bytes& out);

// The table-tree key of a row: its primary-key values (by column position,
// in primary-key order) encoded under the table's primary-key part forms
// in `bundle`. Internal "no table id {}" for an unknown table, Internal when
// a key column lies beyond the row.
class SchemaBundle;
Result<Bytes> primary_key_of_row(const SchemaBundle& bundle, uint32_t table_id, std::span<const Value> row);
// The same into `out` (cleared first).
Status primary_key_of_row_into(const SchemaBundle& bundle, uint32_t table_id, std::span<const Value> row, Bytes& out);

// "scan of table \"name\"" for an id inside the table list, else
// "scan of table #id": names a scanned table in work-budget errors.
std::string table_scan_label(const std::vector<TableDef>& tables, uint32_t table_id);

// A write transaction's cache of tree roots. A tree's root and entry count
// are read from the catalog once per transaction; every change goes here and
// commit writes the changed entries back (see commit in engine.h).
class TreeRoots {
 public:
  struct Item {
    uint64_t root = 0;
    uint64_t count = 0;
  };

  TreeRoots() = default;
  // Copies and moves carry the trees, not the remembered last tree.
  TreeRoots(const TreeRoots& o) : items_(o.items_), rooted_mask_(o.rooted_mask_), rooted_(o.rooted_) {}
  TreeRoots(TreeRoots&& o) noexcept
      : items_(std::move(o.items_)), rooted_mask_(o.rooted_mask_), rooted_(std::move(o.rooted_)) {
    o.forget_last();
  }
  TreeRoots& operator=(const TreeRoots& o) {
    if (this != &o) *this = TreeRoots(o);
    return *this;
  }
  TreeRoots& operator=(TreeRoots&& o) noexcept {
    items_ = std::move(o.items_);
    rooted_mask_ = o.rooted_mask_;
    rooted_ = std::move(o.rooted_);
    forget_last();
    o.forget_last();
    return *this;
  }

  std::optional<Item> find(uint32_t table_id, uint32_t index_id) const;
  // Caches a value read from the catalog; the table is not marked rooted.
  void cache(uint32_t table_id, uint32_t index_id, Item item);
  // Records a new root and count and marks the table rooted.
  void set(uint32_t table_id, uint32_t index_id, Item item);
  // Forgets one tree (a dropped tree) without unmarking its table.
  void erase(uint32_t table_id, uint32_t index_id);
  // Takes a dropped table out of the rooted set, so that commit writes no
  // entry for it; its bit stays in the mask.
  void unmark(uint32_t table_id);
  void clear();
  // Savepoint rollback: the trees cached or set at an earlier moment come
  // back, and with them the tables rooted then. The set must follow the
  // rollback: commit writes an entry for every rooted table, so one whose
  // CREATE was undone would fail it, and one whose DROP was undone would
  // commit its rows without raising its change stamp. The mask is put back
  // on its own (a light rollback keeps it: a wider mask only makes conflict
  // checks more careful).
  void restore_items(std::map<std::pair<uint32_t, uint32_t>, Item> items) {
    items_ = std::move(items);
    forget_last();
  }
  void restore_rooted(std::set<uint32_t> tables) {
    rooted_ = std::move(tables);
    forget_last();
  }
  void restore_rooted_mask(uint64_t mask) { rooted_mask_ = mask; }

  // Bit (table id mod 64) per rooted table.
  uint64_t rooted_mask() const { return rooted_mask_; }
  const std::set<uint32_t>& rooted_tables() const { return rooted_; }
  // Every cached or set tree, ordered by (table, index).
  const std::map<std::pair<uint32_t, uint32_t>, Item>& items() const { return items_; }

 private:
  using Items = std::map<std::pair<uint32_t, uint32_t>, Item>;
  void forget_last() {
    last_ = nullptr;
    last_rooted_ = false;
  }

  Items items_;
  uint64_t rooted_mask_ = 0;
  std::set<uint32_t> rooted_;
  // The entry of the tree last found or set (a row write asks for one tree
  // and sets it again, row after row), and whether the table in it is known
  // to be in `rooted_`. Map entries stay where they are until erased.
  mutable Items::value_type* last_ = nullptr;
  mutable bool last_rooted_ = false;
};

}  // namespace orvane
