// System records: key/value records under catalog key 0x02, read and written
// through the write transaction's catalog root.
#include "core/btree/btree.h"
#include "core/btree/cursor.h"
#include "core/engine/engine.h"

namespace orvane {

Result<std::optional<std::string>> EngineTxn::system_record_get(std::string_view key) {
  // Goes through the transaction's current catalog root, so records put earlier in the same
  // transaction are found.
  return btree::get_txn(*this, catalog_root(), CatalogSystemKey(key));
}

Status EngineTxn::system_record_put(std::string_view key, std::string_view value) {
  // This Turns lasts for one call; callers that want to carry it across several puts use the other
  // overload.
  btree::Turns fresh;
  return system_record_put(key, value, fresh);
}

Status EngineTxn::system_record_put(std::string_view key, std::string_view value, btree::Turns& turns) {
  ORV_ASSIGN(auto r, btree::insert(*this, catalog_root(), CatalogSystemKey(key), btree::ValuePayload::bytes(value), true,
                                   turns));
  // Later lookups start from the stored root, so it must follow every change to the tree. A failed
  // insert returns earlier and leaves it as it was.
  set_catalog_root(r.root);
  return ok_status();
}

Result<std::optional<std::string>> EngineTxn::system_record_replace(std::string_view key, std::string_view value) {
  btree::Turns fresh;
  return system_record_replace(key, value, fresh);
}

Result<std::optional<std::string>> EngineTxn::system_record_replace(std::string_view key, std::string_view value,
                                                                    btree::Turns& turns) {
  ORV_ASSIGN(auto r,
             btree::replace(*this, catalog_root(), CatalogSystemKey(key), btree::ValuePayload::bytes(value), turns));
  set_catalog_root(r.root);
  // The old value is a member of r, so without the explicit move it would be copied.
  return std::move(r.old);
}

Result<bool> EngineTxn::system_record_delete(std::string_view key) {
  ORV_ASSIGN(auto r, btree::remove(*this, catalog_root(), CatalogSystemKey(key)));
  set_catalog_root(r.root);
  return r.removed;
}

Result<std::vector<std::pair<std::string, std::string>>> EngineTxn::system_record_scan(std::string_view start,
                                                                                       std::string_view end) {
  std::vector<std::pair<std::string, std::string>> out;
  // An empty or reversed range gives an empty result without opening a cursor.
  if (end <= start) return out;
  ORV_ASSIGN(auto cur, btree::BTreeCursor::seek_txn(*this, catalog_root(), btree::KeyBound::incl(catalog_system_key(start)),
                                                    btree::KeyBound::excl(catalog_system_key(end))));
  for (;;) {
    ORV_ASSIGN(auto e, cur.next_txn(*this));
    if (!e) break;
    // Drops the one-byte catalog tag, so callers get keys in the form they pass to the other
    // calls.
    out.emplace_back(e->key.substr(1), std::move(e->value));
  }
  return out;
}

std::pair<uint64_t, uint64_t> EngineTxn::dirty_page_stats() const {
  const std::vector<uint64_t> pages = dirty_pages_sorted();
  uint64_t runs = 0;
  for (size_t i = 0; i < pages.size(); ++i) {
    // Counting runs relies on the ascending order: pages 4, 5, 6, 9 give 4 pages in 2 runs. The i
    // == 0 test also guards the access to pages[i - 1].
    if (i == 0 || pages[i] != pages[i - 1] + 1) ++runs;
  }
  return {pages.size(), runs};
}

}  // namespace orvane
