/*
 * Maintains and searches the full-text index of a table, a B-tree whose keys combine a term with a
 * column position and whose values are encoded lists of documents with the term's positions. A row
 * change is split into terms, and each term's list is read, altered and written back. The tree's
 * root and entry count travel through these writes and are stored in the transaction once at the
 * end. Searches run over a transaction or a snapshot and share one prefix walk, which returns the
 * lists still encoded.
 */
#include "core/engine/fts_index.h"

#include <map>
#include <string_view>

#include "core/btree/btree.h"
#include "core/btree/cursor.h"
#include "types/bytes.h"
#include "types/fts.h"

namespace orvane {
namespace {

// An empty prefix matches any key.
bool starts_with(std::string_view key, std::span<const uint8_t> prefix) {
  return key.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), reinterpret_cast<const uint8_t*>(key.data()));
}

// Positions of each term of one text, terms in ascending byte order, each
// term's positions in text order (so the tree sees one write per term).
std::map<std::string, std::vector<uint32_t>> group_terms(FtsTokenizer tokenizer, std::string_view text) {
  // The tokens b, a, b at positions 0, 1, 2 give a with [1] and b with [0, 2].
  std::map<std::string, std::vector<uint32_t>> terms;
  for (FtsToken& t : fts::tokenize(tokenizer, text)) terms[std::move(t.term)].push_back(t.position);
  return terms;
}

// Applies one term's change to its posting list; `root` and `count` follow
// every write.
Status apply_term(WriteTxn& w, uint64_t& root, uint64_t& count, const Bytes& key, int64_t docid,
                  std::vector<uint32_t> positions, bool add) {
  ORV_ASSIGN(auto stored, btree::get_txn(w, root, as_view(key)));
  // Stays empty when the term has no stored list yet.
  Doclist list;
  if (stored) {
    ORV_ASSIGN(list, Doclist::decode(as_bytes(*stored)));
  }
  if (add) {
    list.upsert(docid, std::move(positions));
    const Bytes encoded = list.encode();
    ORV_ASSIGN(btree::InsertResult r, btree::insert(w, root, as_view(key), btree::ValuePayload::bytes(as_view(encoded)), true));
    root = r.root;
    // The count follows tree entries, one per term and column, so a further document under a known
    // term does not raise it.
    if (!r.existed) ++count;
    return ok_status();
  }
  // Removing from a term that has no list is a no-op, not an error.
  if (list.entries.empty()) return ok_status();
  // The binary search relies on the entries being sorted by docid.
  auto it = std::lower_bound(list.entries.begin(), list.entries.end(), docid,
                             [](const DoclistEntry& e, int64_t d) { return e.docid < d; });
  const bool found = it != list.entries.end() && it->docid == docid;
  if (found) list.entries.erase(it);
  // When the last document goes, the key goes too, so that a removal does not leave an empty list
  // in the tree.
  if (found && list.entries.empty()) {
    ORV_ASSIGN(btree::DeleteResult d, btree::remove(w, root, as_view(key)));
    root = d.root;
    // The count is unsigned; the test keeps it from wrapping below zero.
    if (d.removed && count > 0) --count;
    return ok_status();
  }
  const Bytes encoded = list.encode();
  ORV_ASSIGN(btree::InsertResult r, btree::insert(w, root, as_view(key), btree::ValuePayload::bytes(as_view(encoded)), true));
  root = r.root;
  return ok_status();
}

// Walks the keys that begin with `prefix`; `charge` is called per entry
// before it is kept.
template <class Next, class Charge>
Result<FtsEntries> collect_prefix(Next next, Charge charge, std::span<const uint8_t> prefix) {
  FtsEntries out;
  for (;;) {
    ORV_ASSIGN(std::optional<btree::Entry> e, next());
    // Keys are in order, so the matches are contiguous and the first key without the prefix ends
    // the walk.
    if (!e || !starts_with(e->key, prefix)) break;
    ORV_TRY(charge());
    out.emplace_back(std::move(e->key), std::move(e->value));
  }
  return out;
}

// Inclusive, so a key equal to the prefix is found. The searches set no upper bound because
// collect_prefix stops by itself.
btree::KeyBound prefix_bound(std::span<const uint8_t> prefix) {
  return btree::KeyBound::incl(std::string_view(reinterpret_cast<const char*>(prefix.data()), prefix.size()));
}

}  // namespace

Status fts_index_row(RowTxn& txn, uint32_t table_id, std::span<const Value> row, bool add) {
  const SchemaBundle& b = txn.bundle();
  if (table_id >= b.schema.tables.size()) return EngineError::internal("no table id " + std::to_string(table_id));
  return fts_index_row_as(txn, table_id, b.schema.tables[table_id], row, add);
}

// Does nothing for a table that is not full-text. To remove a row, pass the values it was indexed
// with: its terms are found by tokenizing the text again, and a different text would miss some of
// them. The first primary-key column supplies the docid.
Status fts_index_row_as(RowTxn& txn, uint32_t table_id, const TableDef& t, std::span<const Value> row, bool add) {
  if (!t.kind.fts) return ok_status();
  if (t.primary_key.empty() || t.primary_key[0] >= row.size()) {
    return EngineError::internal("full-text row of table `" + t.name + "` has no primary-key value");
  }
  const Value& id = row[t.primary_key[0]];
  if (!id.is(ValueKind::Int)) {
    return EngineError::internal("FTS rowid must be INTEGER, got " + std::string(id.type_name()));
  }
  const int64_t docid = id.as_int();

  ORV_ASSIGN(TreeRoots::Item tree, txn.tree_root(table_id, kFtsIndexId));
  // Local copies, because a write may give the tree a new root and the next term must start from
  // that one.
  uint64_t root = tree.root, count = tree.count;
  WriteTxn& w = txn.pages();
  // Stops at the shorter of the two, so a row with fewer values than the table has columns is
  // accepted.
  for (size_t ordinal = 0; ordinal < t.columns.size() && ordinal < row.size(); ++ordinal) {
    // Columns without a value position and values that are not text are skipped. The key uses that
    // position, not the ordinal.
    const std::optional<size_t> c = t.value_position(static_cast<uint16_t>(ordinal));
    if (!c || !row[ordinal].is(ValueKind::Text)) continue;
    for (auto& [term, positions] : group_terms(t.kind.tokenizer, row[ordinal].as_text())) {
      const Bytes key = fts::term_key(term, static_cast<uint16_t>(*c));
      ORV_TRY(apply_term(w, root, count, key, docid, std::move(positions), add));
    }
  }
  // Reached after all terms succeeded; an error above returns before the new root and count are
  // recorded.
  txn.set_tree_root(table_id, kFtsIndexId, root, count);
  return ok_status();
}

// Reads through the transaction's own pages, so it sees index changes made earlier in the same
// transaction. A root of 0 means there is no tree and gives an empty result.
Result<FtsEntries> fts_search(RowTxn& txn, uint32_t table_id, std::span<const uint8_t> prefix) {
  ORV_ASSIGN(TreeRoots::Item tree, txn.tree_root(table_id, kFtsIndexId));
  if (tree.root == 0) return FtsEntries{};
  WriteTxn& w = txn.pages();
  ORV_ASSIGN(btree::BTreeCursor cur, btree::BTreeCursor::seek_txn(w, tree.root, prefix_bound(prefix), btree::KeyBound::none()));
  const Schema& schema = txn.bundle().schema;
  // One unit is charged per entry, that is per term and column, however many documents its list
  // holds.
  return collect_prefix([&] { return cur.next_txn(w); },
                        [&] { return charge_counter(txn.rows_used(), txn.work_budget(), 1, true, schema, table_id); },
                        prefix);
}

// The same walk over a snapshot, with the charges going to the given reader.
Result<FtsEntries> fts_search(SnapshotReader& reader, uint32_t table_id, std::span<const uint8_t> prefix) {
  ORV_ASSIGN(CatalogEntry tree, reader.tree_root(table_id, kFtsIndexId));
  if (tree.root == 0) return FtsEntries{};
  const PageSpace& space = reader.space();
  ORV_ASSIGN(btree::BTreeCursor cur,
             btree::BTreeCursor::seek_snap(space, tree.root, prefix_bound(prefix), btree::KeyBound::none()));
  return collect_prefix([&] { return cur.next_snap(space); }, [&] { return reader.charge_row(table_id); }, prefix);
}

// The reader lives for this one call, so charges do not add up across calls made this way.
Result<FtsEntries> fts_search(const ReadSnapshot& snap, uint32_t table_id, std::span<const uint8_t> prefix) {
  SnapshotReader reader(snap);
  return fts_search(reader, table_id, prefix);
}

}  // namespace orvane
