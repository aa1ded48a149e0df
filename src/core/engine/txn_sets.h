// Read and write summaries of a write transaction: what its statements read
// and wrote, as 64-bit key hashes, table and column bitmasks and integer key
// ranges. Commit tests the read summary against the commit ring and publishes
// the write summary as its own ring record; the per-table key prefixes feed
// the notify board.
//
// A key hash is the 64-bit FNV-1a hash of a stored primary key's bytes with
// its lowest bit set, so it is never 0; a statement without such a key is
// unkeyed.
//
// The per-table key prefixes, and in a transaction that lists its written
// keys (`WriteSet::keys_from_rows`, a write session) the written key
// hashes, come from the rows themselves (note_written_row, called by every
// row write with the key it stored), not from a statement's key access: an
// insert whose key is generated, a trigger, a cascade or a replaced row
// writes keys its statement never names. Trees change without noted rows
// only under DDL, and a commit that changed the schema is unkeyed. A
// transaction that lists no written key publishes every key of the tables
// it wrote.
//
// Every operation only makes a summary more general: a key list that became
// "all" stays so, a single-key kind that dropped to 0 stays 0, a cleared
// range flag stays clear, a key prefix only shortens or becomes "none".
//
// Threading: the summaries belong to the writer and are used by one thread
// at a time, like the write transaction that holds them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "types/value.h"

namespace orvane {

class SharedFile;

// At most kMaxListedKeys distinct hashes, then "all".
inline constexpr size_t kMaxListedKeys = 8;

struct KeyList {
  bool all = false;
  std::vector<uint64_t> keys;  // distinct, in first-seen order; empty when `all`

  // Appends `h` unless listed; a ninth distinct hash makes the list "all".
  void add(uint64_t h);
  void make_all();
  friend bool operator==(const KeyList&, const KeyList&) = default;
};

// An integer key range [low, high) of the statements so far; valid while
// `valid` is set and low <= high.
struct KeyRangeSummary {
  bool valid = true;
  uint32_t low = 0xFFFFFFFFu;
  uint32_t high = 0;

  // A statement's range [start, start + length), or none for a statement
  // without one (which clears the flag for good).
  void note(std::optional<std::pair<uint32_t, uint32_t>> start_length);
  friend bool operator==(const KeyRangeSummary&, const KeyRangeSummary&) = default;
};

// Tracks whether every statement was keyed by one and the same key.
struct SingleKey {
  bool seen = false;   // the first-read / first-write flag
  uint64_t kind = 0;   // 1: every statement keyed with `key`; 0 otherwise
  uint64_t key = 0;

  void note(bool keyed, uint64_t h);
  friend bool operator==(const SingleKey&, const SingleKey&) = default;
};

struct ReadSet {
  SingleKey single;
  KeyList keys;
  uint64_t since = 0;       // reads are valid against this epoch
  uint64_t key_mask = 0;    // bit (hash mod 64); all ones after an unkeyed read
  uint64_t column_mask = 0; // bit (column mod 64); all ones when a plan names none
  uint64_t table_mask = 0;  // bit (table id mod 64)
  KeyRangeSummary range;
  bool commutative = false;
  friend bool operator==(const ReadSet&, const ReadSet&) = default;
};

// Table id -> longest common prefix of the keys written to it, or none.
// Ordered: every row write looks its table up, and a transaction writes few
// tables, where a short tree walk beats hashing into buckets.
using KeyPrefixMap = std::map<uint32_t, std::optional<Bytes>>;

struct WriteSet {
  // Set by a caller that knows the commit wrote one key of one table.
  bool single_table = false;
  uint32_t single_table_id = 0;
  uint64_t single_table_key = 0;
  SingleKey single;
  KeyList keys;
  uint64_t key_mask = 0;
  uint64_t column_mask = 0;
  KeyRangeSummary range;
  int64_t delta_sum = 0;  // saturating
  uint64_t rooted_mask = 0;
  std::set<uint32_t> rooted_tables;
  KeyPrefixMap key_prefixes;
  // Whether row writes add their keys to `keys` and `key_mask`.
  bool keys_from_rows = false;

  void add_delta(int64_t delta);
  void note_rooted(uint32_t table_id);
};

// The summaries one write transaction keeps. The read set exists only for a
// transaction begun as a batch write.
class TxnSets {
 public:
  explicit TxnSets(std::optional<uint64_t> read_since = std::nullopt);

  bool has_read_set() const { return read_.has_value(); }
  // A copy of the read set, or none.
  std::optional<ReadSet> read_set() const { return read_; }
  ReadSet* read_set_mut() { return read_ ? &*read_ : nullptr; }
  WriteSet& write_set() { return write_; }
  const WriteSet& write_set() const { return write_; }

  // Key list and key mask of the read side; nothing without a read set.
  void note_read_key(bool keyed, uint64_t h);
  // The same on the write side; always.
  void note_write_key(bool keyed, uint64_t h);
  // One row stored, replaced or removed at primary key `key` of the table:
  // the table's prefix narrows to it, and its hash joins the written keys
  // when the transaction lists them.
  void note_written_row(uint32_t table_id, std::span<const uint8_t> key);
  // Single-key tracking, once per statement: the read side only with a
  // read set, the write side always.
  void note_read_statement(bool keyed, uint64_t h);
  void note_write_statement(bool keyed, uint64_t h);

  // Asks the commit ring whether a commit in the window (the read set's
  // since-epoch, or `epoch` when `use_epoch` and not before it, up to
  // `begin_epoch`) touched (table, key, column) or the range
  // [start, start + length). Answers (0 no conflict, 1 conflict, 2 cannot
  // tell) and the start moved by the delta sums of the window's commits;
  // (2, key) without a read set. `file` must be the transaction's file.
  std::pair<uint64_t, uint64_t> check_ring_conflicts(const SharedFile& file, uint64_t begin_epoch,
                                                     uint32_t table_id, uint64_t key, uint32_t column,
                                                     uint64_t start, uint64_t length, bool use_epoch,
                                                     uint64_t epoch) const;

 private:
  std::optional<ReadSet> read_;
  WriteSet write_;
};

// FNV-1a 64 of `key` with bit 0 set: never 0.
uint64_t stored_key_hash(std::span<const uint8_t> key);

// Narrows a table's entry to the longest common prefix with `key`; none
// (an unkeyed write), an empty key, or a key sharing no first byte with the
// entry make it "none" for the rest of the transaction.
void narrow_table_key_prefix(KeyPrefixMap& prefixes, uint32_t table_id,
                             const std::optional<std::span<const uint8_t>>& key);

}  // namespace orvane
