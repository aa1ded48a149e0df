// Room database/map: maps that keep two tables in step, column by column and
// in both directions. What lives here: the map definition (TOML text or a built
// `MapSpec`) and its static checks, resolution against the schema and the
// table roles across maps, the stored map record ("rrmap", name), the change
// journal `rretl_map_dirty` with its capture triggers, the per-row sync state
// `rretl_map_state` with its row hashes, the row classification that decides
// what a row needs, and the one-shot sync and dry-run check. May use: the
// database handle and its write sessions, the bookkeeping helpers, the run
// bookkeeping and lenses of database/rretl, the identifier rule and
// session helpers of database/ingest, and the engine's primary-key reads of
// a write transaction (core/engine, core/btree) for the rows a pass reads
// key by key. Nothing below the handle includes this.
//
// Side a of a table pair is its source table, side b its target. A row's
// identity is its key value, copied verbatim between the sides; value
// columns pass through a lens (forward a→b, inverse b→a) or are copied.
//
// Every identifier that goes into SQL is double-quoted with its quotes
// doubled and every text inside a trigger body is a literal with its single
// quotes doubled: key column names come from the schema, not from the definition,
// so no name is trusted to be plain.
//
// Everything here runs on the caller's thread. The sync holds one write
// session from its preparation to its commit; the check only reads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/btree/cursor.h"
#include "database/bookkeeping/bookkeeping.h"
#include "database/rretl/lens.h"
#include "database/trigger/record.h"
#include "types/blake3.h"
#include "types/result.h"
#include "types/schema/schema.h"
#include "types/value.h"

namespace orvane {

class Database;
class EngineRowTxn;
class WriteSession;

struct MapColumnSpec {
  std::string source;
  std::string target;
  std::optional<std::string> pair;  // a lens name; absent copies values as they are
  friend bool operator==(const MapColumnSpec&, const MapColumnSpec&) = default;
};

struct MapTableSpec {
  std::string source;
  std::string target;
  std::optional<std::string> target_key;
  std::vector<MapColumnSpec> columns;
  friend bool operator==(const MapTableSpec&, const MapTableSpec&) = default;
};

struct MapSpec {
  std::string name;
  bool stream = false;
  std::vector<MapTableSpec> tables;
  friend bool operator==(const MapSpec&, const MapSpec&) = default;

  // Reads and validates a definition. Definition refuses keys it does not know
  // (a misspelt `pair` would silently copy raw values); `lenient` lets them
  // through, for records already stored.
  static Result<MapSpec> parse_toml(std::string_view text, bool lenient = false);
  Status validate() const;
  // The TOML text that reads back as an equal definition.
  std::string to_toml() const;
};

// Counters of what a sync or run did, in this order.
struct MapChangeCounts {
  uint64_t a_to_b = 0;
  uint64_t b_to_a = 0;
  uint64_t created_b = 0;
  uint64_t created_a = 0;
  uint64_t deleted_a = 0;
  uint64_t deleted_b = 0;
  uint64_t unchanged = 0;
  uint64_t moved() const { return a_to_b + b_to_a + created_b + created_a + deleted_a + deleted_b; }
};

struct MapSyncReport {
  int64_t run_id = 0;
  MapChangeCounts counts;
  std::string counts_text() const;
};

struct MapTableCheck {
  std::string source;
  std::string target;
  std::vector<std::string> conflicts;
  std::vector<std::string> diverged;
  uint64_t pending_a2b = 0;
  uint64_t pending_b2a = 0;
  uint64_t would_create_b = 0;
  uint64_t would_create_a = 0;
  uint64_t would_delete_a = 0;
  uint64_t would_delete_b = 0;
  uint64_t would_adopt = 0;
  uint64_t unchanged = 0;
  uint64_t orphan_state = 0;
  // The whole pair is refused (a side gone or emptied under its state):
  // the first conflict says why and no row was looked at.
  bool table_refused = false;
  uint64_t pending() const {
    return pending_a2b + pending_b2a + would_create_b + would_create_a + would_delete_a + would_delete_b +
           would_adopt;
  }
};

struct MapCheckReport {
  std::vector<MapTableCheck> tables;
  bool is_clean() const;
  uint64_t pending_total() const;
  std::vector<std::string> notes() const;
};

// ---- Database-level operations ---------------------------------------------

Status rretl_map_define_toml(Database& db, std::string_view text);
Status rretl_map_define_spec(Database& db, const MapSpec& spec);
Result<std::string> rretl_map_show(Database& db, std::string_view name);
Result<bool> rretl_map_drop(Database& db, std::string_view name);
Result<std::vector<std::string>> rretl_maps(Database& db);
Result<MapSyncReport> rretl_map_sync(Database& db, std::string_view name);
Result<MapCheckReport> rretl_map_check(Database& db, std::string_view name);
// (tbl, journal rows) in ascending tbl order; empty without a journal.
Result<std::vector<std::pair<std::string, int64_t>>> rretl_map_backlog(Database& db, std::string_view name);

namespace rretl_map {

struct ResolvedColumn {
  std::string source;
  std::string target;
  std::optional<lens::Lens> lens;
  // The columns' places in their tables' definitions (below); the target's
  // only where the target existed.
  uint16_t source_ordinal = 0;
  uint16_t target_ordinal = 0;
};

struct ResolvedTable {
  std::string source;
  std::string target;
  std::string source_key;
  std::string target_key;
  std::vector<ResolvedColumn> columns;
  bool source_key_is_rowid = false;
  bool target_is_new = false;
  ColumnType key_type = ColumnType::Any;
  ColumnType target_key_type = ColumnType::Any;
  // The two tables as resolved, for what their columns store of a value
  // written to them; no target where it did not exist (the one the map
  // creates stores every value as it is given).
  std::shared_ptr<const TableDef> source_def;
  std::shared_ptr<const TableDef> target_def;
  // Both keys hold integers only, compared as such: the two tables can be
  // read side by side in key order instead of looking each key up.
  bool keys_are_integers() const { return key_type == ColumnType::Int64 && target_key_type == ColumnType::Int64; }
};

Result<std::vector<ResolvedTable>> resolve_map(Database& db, const MapSpec& spec);
// The database's triggers as one scan of their records reads them: each
// one's name and record, none where the record does not decode. A chunk
// reads them once for every check below that looks at them.
using TriggerList = std::vector<std::pair<std::string, std::optional<trigger::TriggerRecord>>>;
Result<TriggerList> read_triggers(WriteSession& txn);
// Whether a pair's two tables may be read side by side in key order rather
// than looked up key by key: integer keys, and no write to one key's row can
// change another row of either table (no trigger on them but this map's
// capture, no foreign key between them acting on delete or update).
bool reads_side_by_side(Database& db, std::string_view map, const ResolvedTable& t, const TriggerList& triggers);
// Whether a write to one of the pair's rows can change nothing but that row
// and the journal: every trigger of the database only journals (a capture
// trigger's one insert), and neither table takes a foreign key's action.
bool writes_touch_own_rows_only(WriteSession& txn, const ResolvedTable& t, const TriggerList& triggers);
// Refuses a table that would be a target twice, or a source of one map and
// a target of another, against the stored records given as (name, value).
Status check_table_roles(const MapSpec& spec, const std::vector<std::pair<std::string, std::string>>& records);
Status check_table_roles(Database& db, const MapSpec& spec);
// The stored definition and the record bytes it was read from.
Result<std::pair<MapSpec, std::string>> load_map_record(Database& db, std::string_view name);
Result<MapSpec> load_map(Database& db, std::string_view name);

// The journal trigger of one side and event of pair `index`.
std::string trigger_name(std::string_view map, size_t index, char side, char event);
// True when `trigger` is one of `map`'s capture triggers (ignoring case, as
// the engine compares trigger names).
bool is_capture_trigger_of(std::string_view map, std::string_view trigger);
Status create_capture_triggers(WriteSession& txn, std::string_view map, size_t index, const ResolvedTable& t,
                               char side);
// The one statement of a capture trigger's body: the journal row of pair
// `tbl`'s side `side`, keyed by `image` ("NEW" or "OLD") `key`.
std::string capture_statement(std::string_view map, std::string_view tbl, char side, std::string_view image,
                              std::string_view key);
// A trigger body as stored, without the blanks and `;` around its
// statements.
std::string_view body_statements(std::string_view body);
// Drops every trigger the catalog holds under `map`'s naming.
Status drop_capture_triggers(WriteSession& txn, std::string_view map);
Status clear_journal(WriteSession& txn, std::string_view map, const TableListing& tables);
// Table pairs of a stored record; 0 when there is none or it does not read.
size_t stored_table_count(const std::optional<std::string>& record);

using StateHashes = std::optional<std::pair<std::string, std::string>>;

// Hex BLAKE3 of the framed items (map, target, key, values...).
std::string row_hash(std::string_view map, std::string_view target, const Value& key, const std::vector<Value>& values);

// The same hash as bytes, for a pass that hashes every row of a pair: the
// framed names are made once and each row is framed into one kept buffer.
class RowHasher {
 public:
  RowHasher(std::string_view map, std::string_view target);
  Blake3Digest digest(const Value& key, std::span<const Value> values);
  // The framed map and target names every row's hashed bytes begin with.
  std::string_view prefix() const { return std::string_view(buf_).substr(0, prefix_); }
  // The hashes of both sides' rows of `key`: one hash when they frame alike.
  std::pair<Blake3Digest, Blake3Digest> digests(const Value& key, std::span<const Value> a, std::span<const Value> b);
  // digests() of each key whose two rows are both given, the hashes taken
  // side by side; the others are left zero.
  std::vector<std::pair<Blake3Digest, Blake3Digest>> digests_many(std::span<const Value> keys,
                                                                  std::span<const std::optional<std::vector<Value>>> a,
                                                                  std::span<const std::optional<std::vector<Value>>> b);

 private:
  size_t prefix_ = 0;
  std::string buf_;
};

// The hashes of each key's two rows from their hashed bytes (`a[i]` and
// `b[i]`, empty where the side holds no row), taken side by side, one hash
// where the two are alike; a key missing either row is left zero.
std::vector<std::pair<Blake3Digest, Blake3Digest>> paired_digests(std::span<const std::string_view> a,
                                                                  std::span<const std::string_view> b);

struct StoredColumns;

// What a page read keeps of each row beside its key: nothing, its stored
// bytes (for its values), or those and its hashed bytes.
enum class PageReads : uint8_t { Keys, Rows, Hashed };

// One page of a side's rows in key order: each row's key and the bytes its
// row hash is taken of (the framed names, key and values), its values made
// only when asked for: most rows of a pass are found as recorded by their
// hashes alone. Read from the table's tree it keeps each row's stored
// bytes; read by a statement, its rows.
class SidePage {
 public:
  SidePage();
  ~SidePage();
  SidePage(SidePage&&) noexcept;
  SidePage& operator=(SidePage&&) noexcept;
  // Rows as the page statements read them (the key, then the values).
  static SidePage of_rows(Rows rows, std::string_view prefix);
  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  const Value& key(size_t i) const { return keys_[i]; }
  std::span<const Value> keys() const { return keys_; }
  // Read with PageReads::Hashed (or by a statement) only, as are digests.
  std::string_view hashed(size_t i) const {
    const size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_.data(), bytes_.size()).substr(from, ends_[i] - from);
  }
  // The mapped values of row i, its key left out; not of a page read
  // with PageReads::Keys.
  Result<std::vector<Value>> values(size_t i) const;
  // Every row's hash, taken side by side.
  std::vector<Blake3Digest> digests() const;
  // The stored bytes of row i, as its table's tree holds them; empty for
  // a page read by a statement or with PageReads::Keys.
  std::string_view stored(size_t i) const {
    if (i >= stored_ends_.size()) return {};
    const size_t from = i == 0 ? 0 : stored_ends_[i - 1];
    return std::string_view(stored_).substr(from, stored_ends_[i] - from);
  }
  // Keeps the first `n` rows.
  void resize(size_t n);
  // A place for a key without a row (PairReader::rows_of_keys).
  static constexpr size_t kAbsent = static_cast<size_t>(-1);

 private:
  friend class PairReader;
  // Appends the stored row `stored`, decoded as `views` (its key first);
  // false when its key is not an integer.
  bool take(std::string_view stored, std::span<const row::ColumnView> views, std::string_view prefix, PageReads reads,
            size_t expect);
  // Grows without zeroing what it grows by: each row's bytes are written
  // as soon as they are made room for, a million rows a pass.
  template <class T>
  struct Unzeroed : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = Unzeroed<U>;
    };
    Unzeroed() = default;
    template <class U>
    Unzeroed(const Unzeroed<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
      ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
  };
  std::vector<Value> keys_;
  std::vector<char, Unzeroed<char>> bytes_;
  std::vector<size_t> ends_;
  Rows rows_;
  std::string stored_;
  std::vector<size_t> stored_ends_;
  std::shared_ptr<const StoredColumns> columns_;
};

// A page of a pair's state rows in `pk_enc` order: each row's key and its
// key reference. Read from the state tree, the references (blobs) are kept
// as bytes side by side, a value made only for a row that needs one: the
// state pass looks at most rows' keys only.
class StatePage {
 public:
  // Rows as the state page statements read them: (pk_enc, k).
  static StatePage of_rows(Rows rows);
  size_t size() const { return stepped_over_ ? stepped_over_ : keys_.size(); }
  bool empty() const { return size() == 0; }
  // Read with its rows stepped over (PairReader::state_page): it has no
  // keys, and reference() answers for its last row only, on a full page.
  bool stepped_over() const { return stepped_over_ != 0; }
  const Value& key(size_t i) const { return keys_[i]; }
  std::span<const Value> keys() const { return keys_; }
  Value reference(size_t i) const;
  // names_key of row i's reference.
  bool names_key(size_t i, const Blake3Digest& digest) const;

 private:
  friend class PairReader;
  std::vector<Value> keys_;
  std::string blobs_;
  std::vector<size_t> ends_;
  // Read by a statement: the references as read.
  std::vector<Value> references_;
  // Rows stepped over, and the last one's reference.
  size_t stepped_over_ = 0;
  Value last_reference_;
};

// A recorded row hash as bytes: false unless 64 lower-case hex digits.
bool parse_state_hash(std::string_view text, Blake3Digest& out);

// The same for rows already hashed: `a` and `b` their two hashes.
bool recorded_as(const StateHashes& state, const Blake3Digest& a, const Blake3Digest& b);

// value_digest of each key, taken side by side.
std::vector<Blake3Digest> key_digests(std::span<const Value> keys);
// Whether a state row's reference is `digest`, as a key's digest value
// compares with it canonically.
bool names_key(const Value& pk_enc, const Blake3Digest& digest);

// A state row of an integer key, its hashes as bytes.
struct KeyState {
  int64_t key = 0;
  Blake3Digest a_hash{};
  Blake3Digest b_hash{};
};

// The most state rows (or source keys) a process holds in key order, about
// 72 bytes each.
constexpr uint64_t kMaxHeldStateRows = 4'000'000;
// The state rows and source keys this process holds now, over every open
// database (for tests and diagnostics).
uint64_t held_state_rows();

// The state row's hashes as their stored texts.
StateHashes stored_hashes(const KeyState& s);

// A sync's pairs' state rows read in key order, handed on to the runs of
// this process after the sync commits: a run then finds a key's state
// without a descent to a random leaf. Offered rows are those read before
// the sync's writes; `written` names every key whose state row it wrote.
// The pair's state rows in key order, taken from the copy this process
// holds when it still stands for the state table, for a sync to read
// instead of walking the table; `look_up` names keys to be looked up in
// the tree instead. None when no such copy is held.
struct HeldStateRows {
  std::vector<KeyState> rows;
  std::vector<int64_t> look_up;
};
Result<std::optional<HeldStateRows>> take_held_states(WriteSession& txn, std::string_view map, const ResolvedTable& t);

class StatesHandover {
 public:
  StatesHandover();
  ~StatesHandover();
  StatesHandover(const StatesHandover&) = delete;
  StatesHandover& operator=(const StatesHandover&) = delete;
  // `writes`: the state rows it wrote, in order, with the hashes written.
  Status offer(WriteSession& txn, std::string_view map, const ResolvedTable& t, std::vector<KeyState> rows,
               const std::vector<int64_t>& written, const std::vector<std::pair<Value, StateHashes>>& writes);
  // Just before the commit, after the transaction's last write.
  Status seal(WriteSession& txn);
  // Once the commit succeeded.
  void keep();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Status prepare_map_state(WriteSession& txn, std::string_view map, const std::vector<ResolvedTable>& tables,
                         const TableListing& listing, bool stream);

struct MapPairSql {
  std::string source_exists, target_exists;
  std::string source_row, target_row;
  std::string source_insert, target_insert;
  std::string source_update, target_update;
  std::string source_delete, target_delete;
  std::string source_first_page, source_next_page;
  std::string target_first_page, target_next_page;
  std::string state_first_page, state_next_page;
  // The keys of one side, and the rows of the other, between $1 and $2.
  std::string source_keys_between, target_rows_between;
};
MapPairSql pair_statements(const ResolvedTable& t, uint64_t n);

struct SourceRowAction {
  enum class Tag : uint8_t { CreateB, Adopt, DeleteA, Clean, AtoB, BtoA, Refuse };
  Tag tag = Tag::Clean;
  std::vector<Value> image;
  std::string a_hash;
  std::string b_hash;
  std::optional<std::string> text;  // Clean's note, Refuse's text
};

struct TargetRowAction {
  enum class Tag : uint8_t { DeleteB, CreateA, Refuse };
  Tag tag = Tag::Refuse;
  std::vector<Value> image;
  std::string b_hash;
  std::string text;
};

// `hashes`: both rows' row_hash, when the caller has taken them (only
// with a target row).
SourceRowAction classify_source_row(const ResolvedTable& t, std::string_view map, const Value& key,
                                    const std::vector<Value>& values, const StateHashes& state,
                                    const std::optional<std::vector<Value>>& target_row, bool check,
                                    const std::pair<std::string, std::string>* hashes = nullptr);
// classify_source_row once the row's hashes are taken and compared with
// the recorded ones: `recorded`, whether there is a state row; `a_same` and
// `b_same`, whether each hash is the one it records (b_same only with a
// target row).
SourceRowAction classify_compared_source_row(const ResolvedTable& t, std::string_view map, const Value& key,
                                             const std::vector<Value>& values, bool recorded, bool a_same,
                                             bool b_same, const std::optional<std::vector<Value>>& target_row,
                                             bool check, std::string a_hash, std::string b_hash);
TargetRowAction classify_target_row(const ResolvedTable& t, std::string_view map, const Value& key,
                                    const std::vector<Value>& values, const StateHashes& state);

// Row statements of one operation's session run from plans compiled once:
// begin_statements after the session's last DDL, end_statements before it
// ends. Outside that span statements run as plain queries.
void begin_statements(WriteSession& txn);
void end_statements();
Result<StatementResult> run_statement(WriteSession& txn, std::string_view sql, std::span<const Value> params);
// An UPDATE run so: where it rewrites the one row its key names and does
// nothing else but fire the table's AFTER UPDATE triggers (no BEFORE
// trigger, foreign key or computed value), by key without the statement
// machinery. Any other statement runs as run_statement runs it.
Status run_update(WriteSession& txn, std::string_view sql, std::span<const Value> params);
// run_update answering the number of rows it changed.
Result<uint64_t> run_update_counted(WriteSession& txn, std::string_view sql, std::span<const Value> params);
class PairReader;
// A pair's change journal entries in `seq` order: entry i is (seq[i], k[i]).
// Two columns rather than a row each: a batch reads thousands.
struct JournalEntries {
  std::vector<Value> seq, k;
  size_t size() const { return k.size(); }
  bool empty() const { return k.empty(); }
};
// run_update of a target row's update (the row of `key`), its capture
// trigger's journal row written by `reader` where it has taken it over.
Status run_target_update(WriteSession& txn, std::string_view sql, std::span<const Value> params, PairReader& reader,
                         const Value& key);

Result<StateHashes> read_state(WriteSession& txn, std::string_view map, const ResolvedTable& t, const Value& key);
// Whether row-level security stands between `table`'s statements and its
// tree in this transaction: its rows are then read by the statements only,
// the map's own state rows as much as a side's.
bool guarded(WriteSession& txn, std::string_view table);

// One pair's rows and state rows by key, read straight from the tables'
// trees: a statement costs several times the read, and a pass reads one per
// key. Rows are read so for integer keys only; a session that keeps a read
// set (which records statements), whose schema does not hold a table yet, or
// whose table row-level security guards, reads through the statements.
class PairReader {
 public:
  PairReader(WriteSession& txn, std::string_view map, const ResolvedTable& t);
  ~PairReader();
  PairReader(const PairReader&) = delete;
  PairReader& operator=(const PairReader&) = delete;
  Result<StateHashes> get(const Value& key);
  // Whether the source (else the target) holds a row of `key`; integer keys
  // are looked for in the table's tree, others by `sql`'s statement.
  Result<bool> holds(bool source, const Value& key, const MapPairSql& sql);
  // The mapped columns of the source's (else the target's) row of `key`;
  // `written`: a row just written, read where the write left it when it was
  // the transaction's last rewrite in place.
  Result<std::optional<std::vector<Value>>> row(bool source, const Value& key, const MapPairSql& sql,
                                                bool written = false);
  Result<std::optional<std::vector<Value>>> written_row(bool source, const Value& key, const MapPairSql& sql) {
    return row(source, key, sql, true);
  }
  // Up to `n` rows of the source's (else the target's) table whose key
  // follows `after` (all when absent), in key order, as the page statements
  // read them, each framed after `prefix` (RowHasher::prefix). None when
  // the table is read by statements.
  Result<std::optional<SidePage>> side_page(bool source, const std::optional<Value>& after, uint64_t n,
                                            std::string_view prefix, PageReads reads = PageReads::Hashed);
  // get and holds for many keys at once, their tree descents taken side by
  // side (a lookup waits on memory far longer than it computes).
  // A state whose hashes read back as digests (as parse_state_hash reads
  // them) is given in `parsed`, its key set for an integer key, and left
  // out of the answer.
  Result<std::vector<StateHashes>> get_many(std::span<const Value> keys,
                                            std::vector<std::optional<KeyState>>& parsed);
  Result<std::vector<bool>> holds_many(bool source, std::span<const Value> keys, const MapPairSql& sql);
  // The rows of `keys` on the source's (else the target's) side, read from
  // its tree as row_many reads them, as a page of the rows found, each
  // framed after `prefix` as side_page frames them: a batch tells most rows
  // in step by their hashes alone. `at[i]` is key i's place in the page,
  // SidePage::kAbsent without a row. None when the side is read by
  // statements or a key is not an integer.
  Result<std::optional<SidePage>> rows_of_keys(bool source, std::span<const Value> keys, std::string_view prefix,
                                               std::vector<size_t>& at);
  Result<std::vector<std::optional<std::vector<Value>>>> row_many(bool source, std::span<const Value> keys,
                                                                  const MapPairSql& sql);
  // Up to `n` of the pair's state rows after `after` (from the first when
  // it is null), in `pk_enc` order, as the state page statements read them:
  // (pk_enc, k). None when the state is read by statements.
  // `step_over`: the rows are counted, not read, but for the last one's
  // reference on a full page: for a page none of whose rows the pass needs
  // to look at.
  Result<std::optional<StatePage>> state_page(const Value& after, uint64_t n, bool step_over = false);
  // Up to `n` of the pair's change journal entries in `seq` order, as the
  // journal batch's statement reads them (seq, k). None when the journal
  // is read by statements. `from_first`, when given, is set when they are
  // every entry from the journal's first on, none of another pair's among
  // or before them.
  Result<std::optional<JournalEntries>> journal_entries(uint64_t n, bool* from_first = nullptr);
  // How many state rows the state table holds, of every map and pair: its
  // tree keeps the count. None when the table is read by statements.
  Result<std::optional<uint64_t>> all_state_rows();
  // The pair's state rows in ascending key order, read in one walk of the
  // state tree, for a pass that meets keys in that order: a lookup per key
  // costs a descent to a random leaf. None unless they stand exactly for
  // the lookups: every row of an integer key that its key reference
  // names, with hashes as this system writes them; none above `max_rows`
  // either, as they are held in memory.
  Result<std::optional<std::vector<KeyState>>> sorted_states(uint64_t max_rows);
  // Every key of the source's (else the target's) table in ascending
  // order, read in one walk of its tree, for a pass that asks whether keys
  // met in another order are held. None when the table is read by
  // statements, a key is not an integer, or it holds more than `max_rows`.
  Result<std::optional<std::vector<int64_t>>> all_keys(uint64_t max_rows);
  // Told of each state row the pair's writes put (with the hashes written)
  // or delete (none), as they are made.
  void on_state_write(std::function<void(const Value&, const StateHashes&)> f) { on_state_write_ = std::move(f); }
  void state_written(const Value& key, const StateHashes& hashes);
  // Holds back the rewrite of an integer key's state row with these hashes
  // (the update's statement would keep its map, table, reference and key),
  // for flush_state_updates to write with the others in key order: false
  // when the state table's update runs otherwise than by key (a trigger, a
  // policy), and the caller updates the row itself. Only for a row that
  // stands as this system writes it, its key `key`. A rewrite held back is
  // told (state_written) as it is held.
  Result<bool> defer_state_update(const Value& key, const std::string& a_hash, const std::string& b_hash);
  // Writes the rewrites held back, in the state tree's key order; before
  // any other write or read of those rows.
  Status flush_state_updates();
  // Takes over the journal row the target's UPDATE capture trigger of pair
  // `index` writes, where that trigger is the table's only UPDATE trigger,
  // its body the capture statement alone, and the journal a plain table
  // (its columns as made, no trigger, check, index, key or policy of its
  // own) that takes the row as the trigger's INSERT would write it. The
  // target's keyed updates then go by update_target, which writes that
  // row itself.
  Status take_target_capture(size_t index, const TriggerList& triggers);
  // Runs `plan`, an update of the target's row of `key` prepared by this
  // session; when its capture is taken, the journal row the trigger would
  // have written is held back for put_journal_rows, under the key it would
  // have taken. None when it did not run it (the caller runs it then).
  Result<std::optional<uint64_t>> update_target(const CompiledPlan& plan, std::span<const Value> params,
                                                const Value& key);
  // Puts the journal rows update_target holds back; before the chunk's
  // other journal reads and writes, which statements run by run_statement
  // and run_update do by themselves.
  Status put_journal_rows();
  // The target's row of `key` as the caller read it from the tree in this
  // transaction (its stored bytes), no write having reached it since:
  // update_target of that key takes it as the old row rather than looking
  // the row up again. Empty `stored`: none. `place`: the row's place in
  // the target page rows_of_keys last read, whose descent the update then
  // starts its write from (the tree checks that path before following it).
  void target_row_read(const Value& key, std::string_view stored, size_t place = SidePage::kAbsent);
  // The mapped columns of the target's row of `key` as the update_target
  // just before wrote them, when it rewrote that row from the tree's side
  // of the pair: what reading the row back would answer. Given once.
  std::optional<std::vector<Value>> take_rewritten(const Value& key);

 private:
  struct HeldBackState {
    Blake3Digest reference{};
    int64_t key = 0;
    int64_t ts = 0;
    std::string a_hash, b_hash;
  };
  WriteSession& txn_;
  std::unique_ptr<EngineRowTxn> rows_;
  std::string_view map_;
  const ResolvedTable& t_;
  std::optional<uint32_t> table_;
  uint16_t ordinals_[2] = {0, 0};
  // pk_enc and k of the state table.
  std::optional<uint16_t> reference_, key_;
  // The state table's map, tbl and ts_micros columns, when it has the
  // seven columns it is made with.
  std::optional<uint16_t> map_column_, tbl_column_, ts_column_;
  std::optional<bool> rewrites_by_key_;
  std::vector<HeldBackState> held_back_;
  // The capture trigger taken over (its name alone), and the journal.
  std::vector<std::string> target_capture_;
  uint32_t journal_ = 0;
  // The keys of the journal rows update_target holds back, in order, and
  // the journal key of the first.
  std::vector<Value> held_journal_;
  int64_t held_journal_first_ = 0;
  // target_row_read's row, and the key it is of.
  int64_t read_key_ = 0;
  std::string_view read_row_;
  size_t read_place_ = SidePage::kAbsent;
  // Where rows_of_keys last found each target row: the descent of the row
  // at place p of the page it answered is target_paths_[target_path_of_[p]].
  std::vector<btree::LeafPath> target_paths_;
  std::vector<uint32_t> target_path_of_;
  // take_rewritten's row, and the key it is of.
  std::optional<int64_t> rewritten_key_;
  std::vector<Value> rewritten_;
  std::optional<uint32_t> sides_[2];
  std::vector<uint16_t> columns_[2];
  // The key column of a side whose rows page() may read from its tree.
  std::optional<uint16_t> key_column_[2];
  std::function<void(const Value&, const StateHashes&)> on_state_write_;
  // How a side's (0 the source, 1 the target) stored rows are decoded,
  // when they may be read from its tree: its key and mapped columns all lie
  // within its rows. Null otherwise.
  std::shared_ptr<StoredColumns> tree_side(int side) const;
};
// Refuses a pair with recorded state of which one side holds no row while
// the other does: row by row it would read as a delete of everything.
Status check_pair_sides(WriteSession& txn, std::string_view map, const ResolvedTable& t);

// A written row is read back through `reader` when given (from the tree
// where it can), else by the pair's row statement. `values`, when given, is
// the source row the action was classified from: a target image framing
// alike takes its hash (the action's a_hash) without hashing again.
// `defer_state`: a state row rewrite may be held back in `reader`
// (PairReader::defer_state_update), the caller flushing it.
Status apply_source_action(std::string_view map, const ResolvedTable& t, const MapPairSql& sql, WriteSession& txn,
                           const Value& key, const SourceRowAction& action, MapChangeCounts& counts,
                           PairReader* reader = nullptr, const std::vector<Value>* values = nullptr,
                           bool defer_state = false);
Status apply_target_action(std::string_view map, const ResolvedTable& t, const MapPairSql& sql, WriteSession& txn,
                           const Value& key, const TargetRowAction& action, MapChangeCounts& counts,
                           PairReader* reader = nullptr);
// Deletes a pair's journal entries through a sequence number, `params`
// being (map, target, seq). `from_first`: the caller read every entry from
// the journal's first through that one and all are the pair's, and no
// write since can have added one at or below it; they then go as one key
// range where the journal's DELETE would do nothing else.
Status delete_journal_through(WriteSession& txn, std::span<const Value> params, bool from_first);
Status sweep_state_row(std::string_view map, const ResolvedTable& t, const MapPairSql& sql, WriteSession& txn,
                       PairReader& states, const Value& pk_enc, const Value& k);

Result<MapTableCheck> check_table_pair(Database& db, std::string_view map, const ResolvedTable& t, bool state_exists,
                                       bool target_exists);

// ---- Leased, budgeted runs ------------------------------------------------------

struct MapRunRow {
  std::string runner;
  std::string lease_owner;
  int64_t round = 0;
  int64_t lease_until = 0;
};

Status ensure_run_tables(WriteSession& txn, const TableListing& tables);
Result<MapRunRow> read_run_row(WriteSession& txn, std::string_view map);
Status write_run_row(WriteSession& txn, std::string_view map, const MapRunRow& row, std::string_view note);
// The lease's next end: `length_secs` from now, and always past the stored
// end, so that every take and renewal writes a pair no earlier run holds.
int64_t next_lease_until(int64_t now, int64_t length_secs, int64_t stored_until);

}  // namespace rretl_map

struct MapRunOptions {
  std::optional<uint64_t> max_secs;
  std::optional<uint64_t> max_rows;
  std::optional<uint64_t> lease_secs;
  std::optional<std::string> runner;
};

enum class MapRunOutcome : uint8_t { RoundComplete = 0, BudgetSpent = 1, NothingToDo = 2 };

struct MapRunReport {
  std::vector<std::string> conflict_notes;
  MapChangeCounts counts;
  uint64_t rows = 0;
  uint64_t commits = 0;
  uint64_t conflicts = 0;
  uint64_t streamed = 0;
  int64_t round = 0;
  MapRunOutcome outcome = MapRunOutcome::NothingToDo;
  void note_conflict(std::string note);
  std::string summary() const;
};

struct MapRunStatus {
  std::string runner;
  int64_t round = 0;
  std::string lease_owner;
  int64_t lease_until = 0;
  std::string note;
  std::vector<std::pair<std::string, int64_t>> in_progress;
};

Result<MapRunReport> rretl_map_run(Database& db, std::string_view name, const MapRunOptions& options);

#ifdef ORVANE_TEST_HOOKS
namespace rretl_map {
// Test builds only: `pause` is called by rretl_map_run before each chunk
// opens its write session, the lease already taken, so that a test can
// hold a run or change the file between two of its transactions. Null: no
// pause.
void set_chunk_pause(void (*pause)());
// Test builds only: how many keys the walks of a source's whole key list
// have read since the process started.
uint64_t source_keys_walked();
// Test builds only: how many keys' state rows have been looked up in the
// state table's tree since the process started.
uint64_t state_keys_looked_up();
// Test builds only: how many state rows state passes have stepped over
// without reading them since the process started.
uint64_t state_rows_stepped_over();
}  // namespace rretl_map
#endif
Status rretl_map_set_runner(Database& db, std::string_view name, std::string_view runner);
Result<MapRunStatus> rretl_map_status(Database& db, std::string_view name);

// Every inconsistency of maps, applied runs and the content store, one text
// each, in that order; empty when all is well. Reads only.
Result<std::vector<std::string>> rretl_fsck(Database& db);

}  // namespace orvane
