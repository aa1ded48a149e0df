// Catalog keys, entries, row and index keys, and the tree-roots cache.
#include "core/engine/catalog_tree.h"

#include <cstring>

#include "core/btree/node.h"
#include "core/engine/schema_bundle.h"
#include "core/pagestore/page_space.h"
#include "core/pagestore/write_txn.h"
#include "types/bytes.h"

namespace orvane {

namespace {

// The most significant byte goes first so that a bytewise comparison orders keys as numbers: 255
// becomes 00 00 00 FF and sorts before 256, 00 00 01 00.
void put_be32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// An absent entry is reported as corruption and not as an empty tree, so callers must ask only for
// trees the catalog should hold.
EngineError missing_entry(uint32_t t, uint32_t i) {
  return EngineError::corrupt("missing catalog entry for table " + std::to_string(t) + " index " + std::to_string(i));
}

}  // namespace

// Nine bytes: the tag, then both ids in big-endian form. All entries of one table therefore lie
// side by side, ordered by index id.
std::string catalog_key(uint32_t table_id, uint32_t index_id) {
  std::string k;
  k.reserve(9);
  k.push_back(static_cast<char>(kCatalogTreeTag));
  put_be32(k, table_id);
  put_be32(k, index_id);
  return k;
}

// The tag alone is the whole key, so a catalog tree holds one schema record.
std::string catalog_schema_key() { return std::string(1, static_cast<char>(kCatalogSchemaTag)); }

std::string catalog_system_key(std::string_view record_key) {
  std::string k;
  k.reserve(record_key.size() + 1);
  append_catalog_system_key(k, record_key);
  return k;
}

// Appends without clearing, so out must be empty if it is to hold just this key.
void append_catalog_system_key(std::string& out, std::string_view record_key) {
  out.push_back(static_cast<char>(kCatalogSystemTag));
  out.append(record_key);
}

CatalogSystemKey::CatalogSystemKey(std::string_view record_key) : size_(record_key.size() + 1) {
  // size_ counts the tag, so a record key of up to kInline - 1 bytes needs no heap string.
  if (size_ > kInline) {
    long_ = catalog_system_key(record_key);
    // Taken only after long_ has its final contents; changing long_ later would leave data_
    // dangling.
    data_ = long_.data();
    return;
  }
  inline_[0] = static_cast<char>(kCatalogSystemTag);
  std::memcpy(inline_ + 1, record_key.data(), record_key.size());
}

// Little-endian fields: root at 0, count at 8 and, if asked for, the stamp at 16. The entry is 16
// or 24 bytes long, and decode tells the two forms apart by that length alone.
std::string CatalogEntry::encode(bool with_stamp) const {
  std::string out;
  out.reserve(24);
  append_le64(out, root);
  append_le64(out, count);
  if (with_stamp) append_le64(out, change_stamp);
  return out;
}

Result<CatalogEntry> CatalogEntry::decode(std::string_view bytes) {
  if (bytes.size() != 16 && bytes.size() != 24) return EngineError::corrupt("bad catalog entry size");
  CatalogEntry e;
  e.root = load_le64(as_bytes(bytes).data());
  e.count = load_le64(as_bytes(bytes).data() + 8);
  // A 16-byte entry carries no stamp and leaves the field at its default.
  if (bytes.size() == 24) e.change_stamp = load_le64(as_bytes(bytes).data() + 16);
  return e;
}

Result<CatalogEntry> read_catalog_entry_snap(const PageSpace& space, uint64_t catalog_root, uint32_t table_id,
                                             uint32_t index_id) {
  ORV_ASSIGN(auto v, btree::get_snap(space, catalog_root, catalog_key(table_id, index_id)));
  if (!v) return missing_entry(table_id, index_id);
  return CatalogEntry::decode(*v);
}

Result<CatalogEntry> read_catalog_entry_txn(WriteTxn& txn, uint64_t catalog_root, uint32_t table_id,
                                            uint32_t index_id) {
  ORV_ASSIGN(auto v, btree::get_txn(txn, catalog_root, catalog_key(table_id, index_id)));
  if (!v) return missing_entry(table_id, index_id);
  return CatalogEntry::decode(*v);
}

Result<Schema> read_stored_schema_snap(const PageSpace& space, uint64_t catalog_root) {
  ORV_ASSIGN(auto bytes, btree::get_snap(space, catalog_root, catalog_schema_key()));
  if (!bytes) return EngineError::corrupt("no schema stored in catalog");
  return Schema::decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
}

// An empty optional means that an indexed column was NULL and the row has no key for this index.
Result<std::optional<Bytes>> index_key_of_row(bool unique, std::span<const uint16_t> columns,
                                              std::span<const Value> row, std::span<const uint8_t> primary_key,
                                              std::span<const keycode::KeyPartSpec> spec) {
  Bytes out;
  ORV_ASSIGN(bool whole, index_key_of_row_into(unique, columns, row, primary_key, spec, out));
  if (!whole) return std::optional<Bytes>();
  return std::optional<Bytes>(std::move(out));
}

// Appends one key to out, so many keys can share a buffer. On a NULL column or an error, out is
// cut back to its length on entry: with 40 bytes already there, a failure in the second column
// drops what the first one added and leaves the 40.
Result<bool> index_key_of_row_into(bool unique, std::span<const uint16_t> columns, std::span<const Value> row,
                                   std::span<const uint8_t> primary_key, std::span<const keycode::KeyPartSpec> spec,
                                   Bytes& out) {
  // A buffer of many keys grows by doubling; a key's own buffer is sized
  // for it at once.
  if (out.empty()) out.reserve(primary_key.size() + 16 * columns.size());
  const size_t start = out.size();
  for (size_t p = 0; p < columns.size(); ++p) {
    const uint16_t c = columns[p];
    if (c >= row.size()) {
      out.resize(start);
      return EngineError::internal("index column " + std::to_string(c) + " beyond a row of " +
                                   std::to_string(row.size()) + " values");
    }
    const Value& v = row[c];
    if (v.is_null()) {
      out.resize(start);
      return false;
    }
    // The spec may be shorter than the column list; columns beyond it are encoded with Binary
    // collation. With three columns and one spec part, that applies to the second and third.
    Status encoded = p < spec.size() && spec[p].any
                         ? keycode::encode_group_value(out, v, spec[p].collation)
                         : keycode::encode_collated_value(out, v, p < spec.size() ? spec[p].collation : Collation::Binary);
    if (!encoded.ok()) {
      out.resize(start);
      return std::move(encoded).error();
    }
  }
  // Rows may share the column values of a non-unique index, so the primary key is added to keep
  // their entries apart.
  if (!unique) out.insert(out.end(), primary_key.begin(), primary_key.end());
  return true;
}

Result<Bytes> primary_key_of_row(const SchemaBundle& bundle, uint32_t table_id, std::span<const Value> row) {
  Bytes out;
  ORV_TRY(primary_key_of_row_into(bundle, table_id, row, out));
  return out;
}

// Tries three routes from cheapest to dearest: a single integer written directly, adjacent key
// columns encoded in place, and otherwise a copy of the values in key order.
Status primary_key_of_row_into(const SchemaBundle& bundle, uint32_t table_id, std::span<const Value> row, Bytes& out) {
  if (table_id >= bundle.schema.tables.size()) return EngineError::internal("no table id " + std::to_string(table_id));
  const TableDef& t = bundle.schema.tables[table_id];
  // A value of another kind, NULL included, is not rejected here but goes on to the general
  // encoding below.
  if (const int32_t k = bundle.row_steps[table_id].int_key; k >= 0 && static_cast<size_t>(k) < row.size() &&
                                                            row[k].is(ValueKind::Int)) {
    // The plain form of one integer: no spec or collation applies to it.
    uint8_t key[keycode::kPlainIntLen];
    keycode::plain_int(key, row[k].as_int());
    // Replaces what out held, whereas index_key_of_row_into appends.
    out.assign(key, key + sizeof key);
    return ok_status();
  }
  // Key columns side by side in key order (one column, or a composite key
  // declared over adjacent columns): encoded where they stand, without a
  // copy of the values.
  bool adjacent = !t.primary_key.empty() && t.primary_key[0] + t.primary_key.size() <= row.size();
  for (size_t i = 1; adjacent && i < t.primary_key.size(); ++i) adjacent = t.primary_key[i] == t.primary_key[0] + i;
  if (adjacent) return bundle.encode_primary_key_into(table_id, row.subspan(t.primary_key[0], t.primary_key.size()), out);
  std::vector<Value> key;
  key.reserve(t.primary_key.size());
  for (uint16_t o : t.primary_key) {
    if (o >= row.size()) {
      return EngineError::internal("primary-key column " + std::to_string(o) + " beyond a row of " +
                                   std::to_string(row.size()) + " values");
    }
    key.push_back(row[o]);
  }
  return bundle.encode_primary_key_into(table_id, key, out);
}

std::string table_scan_label(const std::vector<TableDef>& tables, uint32_t table_id) {
  if (table_id < tables.size()) return "scan of table \"" + tables[table_id].name + "\"";
  return "scan of table #" + std::to_string(table_id);
}

// A hit moves the one-item shortcut to the found entry, even though the method is const; a miss
// leaves the shortcut as it was.
std::optional<TreeRoots::Item> TreeRoots::find(uint32_t table_id, uint32_t index_id) const {
  const std::pair<uint32_t, uint32_t> key{table_id, index_id};
  if (last_ != nullptr && last_->first == key) return last_->second;
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  // last_rooted_ says that the table of last_ is known to be in rooted_. It stays true between
  // indexes of one table and is reset on a change of table; a needless reset costs only a repeated
  // insert in set.
  if (last_ == nullptr || last_->first.first != table_id) last_rooted_ = false;
  // The const method sees items_ as const, but set later writes through this pointer.
  last_ = const_cast<Items::value_type*>(&*it);
  return it->second;
}

// Remembers a root that was merely read: unlike set, it does not mark the table as changed.
void TreeRoots::cache(uint32_t table_id, uint32_t index_id, Item item) {
  auto [it, added] = items_.insert_or_assign({table_id, index_id}, item);
  (void)added;
  // last_ is read after the insert above, so Items must be a container whose elements stay in
  // place when others are added.
  if (last_ == nullptr || last_->first.first != table_id) last_rooted_ = false;
  last_ = &*it;
}

void TreeRoots::set(uint32_t table_id, uint32_t index_id, Item item) {
  // Tables share bits modulo 64: table 70 sets bit 6, as table 6 does. A set bit can therefore
  // stand for another table, but a changed table always has its bit set.
  rooted_mask_ |= uint64_t{1} << (table_id % 64);
  const std::pair<uint32_t, uint32_t> key{table_id, index_id};
  if (last_ != nullptr && last_->first == key) {
    last_->second = item;
  } else {
    if (last_ == nullptr || last_->first.first != table_id) last_rooted_ = false;
    last_ = &*items_.insert_or_assign(key, item).first;
  }
  // Repeated writes to one table reach rooted_ once, not on every call.
  if (!last_rooted_) {
    rooted_.insert(table_id);
    last_rooted_ = true;
  }
}

void TreeRoots::erase(uint32_t table_id, uint32_t index_id) {
  items_.erase({table_id, index_id});
  // Needed because last_ may point at the element just removed. The table's marks stay as they
  // are.
  forget_last();
}

// The mask keeps the table's bit: it tells conflict checks what this commit
// changed, and the dropped table did change.
void TreeRoots::unmark(uint32_t table_id) {
  rooted_.erase(table_id);
  // Were last_rooted_ left true, the next set on this table would skip putting it back into
  // rooted_.
  forget_last();
}

void TreeRoots::clear() {
  items_.clear();
  // Unlike unmark, this forgets the changed tables as well, so the mask must have been used before
  // the call.
  rooted_mask_ = 0;
  rooted_.clear();
  forget_last();
}

}  // namespace orvane
