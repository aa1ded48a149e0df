// The read-only SQLite file reader: the file image and its header, b-tree
// walks, payloads with their overflow chains, records, and the schema reader
// that turns `sqlite_schema` into table descriptors. It never writes a SQLite
// file and uses no SQLite library; it depends on the value types only.
//
// Everything here works on an immutable in-memory image (`SqliteFile`): the
// functions keep no state between calls and may run on any thread at once.
// Work and memory are bounded by the image: every walk visits a page at most
// once, no buffer is sized from a field before that field is checked against
// the file length, and nothing recurses more than 41 levels.
//
// Database header fields read (offsets in the file, big-endian):
//
// | offset | size | use                                                         |
// |--------|------|-------------------------------------------------------------|
// | 0      | 16   | magic "SQLite format 3\0"                                   |
// | 16     | 2    | page size; 1 means 65536                                    |
// | 18     | 1    | write version (2 = WAL, refused)                            |
// | 19     | 1    | read version (2 = WAL, refused; 3 and more unknown)         |
// | 20     | 1    | reserved bytes at the end of each page                      |
// | 24     | 4    | change counter (compared with offset 92)                    |
// | 28     | 4    | in-header page count, trusted only when 24 equals 92        |
// | 56     | 4    | text encoding: 0 or 1 (UTF-8) only                          |
// | 92     | 4    | version-valid-for number                                    |
//
// A zero-length file is SQLite's empty database (what a connection leaves
// before its first write): no pages, no tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "types/result.h"
#include "types/value.h"

namespace orvane::sqlitefmt {

// ---------------------------------------------------------------- errors

// The reader's error: an operating-system failure, a file that breaks the
// format, or a valid file this reader refuses.
struct SqliteFmtError {
  enum class Kind : uint8_t { Io = 0, Corrupt = 1, Unsupported = 2 };
  Kind kind = Kind::Corrupt;
  // Corrupt and Unsupported: the text. Io: the context of `os_error`, or the
  // whole text when `os_error` is 0.
  std::string message;
  int os_error = 0;

  static SqliteFmtError io_errno(int os_error, std::string context);
  static SqliteFmtError io(std::string text);
  static SqliteFmtError corrupt(std::string text);
  static SqliteFmtError unsupported(std::string text);
  // For tests and diagnostics: "Io: ...", "Corrupt: ...", "Unsupported: ...".
  std::string display() const;
};

// A T or a SqliteFmtError; works with ORV_TRY and ORV_ASSIGN.
template <class T>
using FmtResult = Result<T, SqliteFmtError>;
using FmtStatus = FmtResult<void>;

// A borrowed callable: the callee never keeps it past the call.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// ---------------------------------------------------------------- values

// One decoded value. Text and blob bytes share one owned string, so that a
// short value needs no allocation of its own.
struct SqliteValue {
  enum class Tag : uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4 };
  Tag tag = Tag::Null;
  int64_t integer = 0;
  double real = 0.0;
  std::string bytes;  // Text (valid UTF-8) and Blob

  static SqliteValue null() { return {}; }
  static SqliteValue of_int(int64_t v) { SqliteValue s; s.tag = Tag::Integer; s.integer = v; return s; }
  static SqliteValue of_real(double v) { SqliteValue s; s.tag = Tag::Real; s.real = v; return s; }
  static SqliteValue of_text(std::string v) { SqliteValue s; s.tag = Tag::Text; s.bytes = std::move(v); return s; }
  static SqliteValue of_blob(std::string v) { SqliteValue s; s.tag = Tag::Blob; s.bytes = std::move(v); return s; }
  friend bool operator==(const SqliteValue& a, const SqliteValue& b);
};
using SqliteRow = std::vector<SqliteValue>;

// "null", "integer", "real", "text", "blob": SQLite's typeof() names.
std::string_view tag_name(SqliteValue::Tag tag);
// The engine value of a SQLite value, kind for kind, and back (Bool as
// Integer, Timestamp as its microseconds; a List cannot occur and is Null).
Value to_value(const SqliteValue& v);
SqliteValue from_value(const Value& v);

// ---------------------------------------------------------------- the file

struct SqliteFile {
  std::span<const uint8_t> bytes;  // the whole file, kept alive by `keep`
  std::shared_ptr<const void> keep;  // a copy of the file, or a read-only mapping of it
  uint64_t page_size = 4096;   // a power of two, 512 to 65536
  uint64_t usable_size = 4096; // page_size minus the reserved bytes
  uint64_t file_pages = 0;     // bytes.size() / page_size, exact
  uint64_t page_count = 0;     // the trusted in-header count, else file_pages
  int mapped_fd = -1;          // the descriptor `keep` maps; -1 for a copy
  uint64_t mapped_length = 0;  // how many bytes that mapping reaches

  // Takes the content over and checks the header (table above).
  static FmtResult<SqliteFile> from_bytes(std::vector<uint8_t> bytes);
  // A read-only shared mapping of the open file `fd`, checked the same way.
  // Its pages are the file's as it is now: whoever reads them keeps every
  // writer of the file out meanwhile. The mapping reaches past the end of
  // the file, so that the file after a write that grew it can be shown
  // through the same mapping (see below); nothing reads past `bytes`.
  static FmtResult<SqliteFile> map(int fd);
  // The file behind `fd` as it is now, through `before`'s mapping when
  // `before` maps that descriptor and its mapping holds the whole file:
  // the pages already read stay mapped. Else a new mapping, as map(fd).
  static FmtResult<SqliteFile> map(int fd, const SqliteFile& before);
  // Page n (1-based); the caller has checked 1 <= n <= file_pages.
  std::span<const uint8_t> page(uint64_t n) const {
    return {bytes.data() + (n - 1) * page_size, static_cast<size_t>(page_size)};
  }

 private:
  static FmtResult<SqliteFile> checked(std::span<const uint8_t> bytes, std::shared_ptr<const void> keep);
};

// Reads the whole file at `path` through the base descriptor table of
// stamp.h (never closing a descriptor of it) and checks it as from_bytes.
FmtResult<SqliteFile> open_file(std::string_view path);

// The descriptor of one table, as the schema reader fills it. Per-column
// lists hold one entry per column, in declaration order.
struct SqliteTable {
  std::optional<size_t> rowid_alias;  // the INTEGER PRIMARY KEY column of a rowid table
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::string> declared_types;  // "" when none was given
  std::vector<std::string> primary_key;     // names in key order
  std::vector<bool> not_null;
  std::vector<std::optional<std::string>> defaults;  // DEFAULT text as written
  std::vector<std::vector<std::string>> column_checks;
  std::vector<std::string> table_checks;
  // UNIQUE column sets whose parts compare under their columns' own
  // collations; a constraint naming a COLLATE of its own is only among
  // `key_constraints`.
  std::vector<std::vector<std::string>> unique_sets;
  uint32_t rootpage = 0;
  bool without_rowid = false;
  bool has_generated = false;
  bool strict = false;
  std::vector<std::optional<std::string>> collations;  // COLLATE name as written (unquoted)
  // The indexes whose every part is a bare column name, ascending and
  // under a built-in collation, and that have no WHERE: what a reader can
  // seek by value. Each part's collation is the one its records are
  // ordered under: as the index wrote it, else its column's own.
  struct Index {
    std::string name;
    uint32_t rootpage = 0;
    std::vector<std::string> columns;
    std::vector<Collation> collations;  // one per column
  };
  std::vector<Index> indexes;
  // A UNIQUE or PRIMARY KEY constraint as written, in the order SQLite
  // numbers the indexes it makes for them (each column's constraints as the
  // column is read, then the table constraints). An empty collation is the
  // column's own.
  struct KeyPart {
    std::string column;
    std::string collation;
    bool descending = false;
    friend bool operator==(const KeyPart&, const KeyPart&) = default;
  };
  struct KeyConstraint {
    bool primary = false;
    std::vector<KeyPart> parts;
  };
  std::vector<KeyConstraint> key_constraints;
  bool key_constraints_read = true;  // false: a part was more than a column name
  // The indexes SQLite made for those constraints, each matched to its
  // `sqlite_autoindex_<table>_<n>` schema row by that numbering, collations
  // resolved (BINARY when none was given). A WITHOUT ROWID table's key is
  // listed with rootpage 0: the table's own tree is that index. Empty when
  // the file's rows do not agree with the numbering in every point; the
  // plain ones are also in `indexes`.
  struct KeyIndex {
    std::string name;
    uint32_t rootpage = 0;
    std::vector<KeyPart> parts;
  };
  std::vector<KeyIndex> key_indexes;
  // The UNIQUE indexes of CREATE UNIQUE INDEX, without a WHERE, on columns
  // only, that `unique_sets` leaves out for a COLLATE or DESC part
  // (rootpage 0 when the schema row's is not a page number).
  std::vector<KeyIndex> collated_unique_indexes;
  // Each column's affinity, as read_tables derives it once (empty: derived
  // on every use).
  std::vector<Affinity> affinities;
  // A trigger of the file names this table: SQLite runs it only when the
  // table is written through the library, so a writer of its own must not
  // write the table.
  bool has_triggers = false;
};

// ---------------------------------------------------------------- pages

// Pages already visited by one walk (tree pages and overflow pages alike: in
// a sound file every page has exactly one use). Sized by the file's page
// count on first use.
class PageSet {
 public:
  explicit PageSet(uint64_t file_pages) : pages_(file_pages) {}
  // False when `page` was already in the set.
  bool insert(uint64_t page);

 private:
  uint64_t pages_;
  std::vector<uint64_t> bits_;
};

enum class PageKind : uint8_t { Leaf, Interior };
// Answers the kind of a page of the tree being walked, or refuses it.
using PageCheck = FunctionRef<FmtResult<PageKind>(std::span<const uint8_t> page, bool page_one)>;
// Receives a leaf cell, or the part of an index interior cell after its child
// number: the bytes from the cell to the page end.
using CellVisitor = FunctionRef<FmtStatus(std::span<const uint8_t> cell, PageSet& seen)>;

FmtResult<PageKind> table_tree_check(std::span<const uint8_t> page, bool page_one);
FmtResult<PageKind> index_tree_check(std::span<const uint8_t> page, bool page_one);

// In-order, depth-first walk from `page` at `depth` (callers start at 0).
// Corrupt "page {} referenced twice" when a page comes round again.
FmtStatus walk_btree(const SqliteFile& file, uint32_t page, uint32_t depth, PageCheck check, CellVisitor visit);
FmtStatus walk_btree(const SqliteFile& file, uint32_t page, uint32_t depth, PageCheck check, CellVisitor visit,
                     PageSet& seen);

struct Varint {
  uint64_t value = 0;
  size_t length = 0;
};
FmtResult<Varint> read_varint(std::span<const uint8_t> bytes);

enum class PayloadRule : uint8_t { TableLeaf, Index };
// The whole payload of `size` bytes whose local part starts `cell` (the
// bytes to the page end), following the overflow chain. A size past the file
// length or 2^31 - 1 is Corrupt before anything is allocated.
FmtResult<std::vector<uint8_t>> read_payload(const SqliteFile& file, std::span<const uint8_t> cell, uint64_t size,
                                             PayloadRule rule);
// The same into `scratch`, reusing its capacity; the answer is a view of the
// page itself when the payload lies wholly in the cell. Overflow pages are
// added to `seen`.
FmtResult<std::span<const uint8_t>> payload_view(const SqliteFile& file, std::span<const uint8_t> cell, uint64_t size,
                                                 PayloadRule rule, std::vector<uint8_t>& scratch, PageSet& seen);

// Decodes at most `max_values` values of a record into `out` (its elements
// are reused); the values beyond are neither read nor checked.
FmtStatus decode_record(std::span<const uint8_t> payload, size_t max_values, SqliteRow& out);
FmtResult<SqliteRow> decode_record(std::span<const uint8_t> payload);

// Turns Integer values of REAL-affinity columns into Real, as SQLite does on
// reading (it may store whole-number reals as integers).
void apply_real_affinity(std::span<const std::string> declared_types, SqliteRow& row);

// The text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// SQLite's column affinity of a declared type (none, or only white space:
// Blob); in a STRICT table ANY is Blob.
Affinity column_affinity(std::string_view declared_type, bool strict);
// The affinity of `table`'s column `c`: as the schema read recorded it,
// else from its declared type (a column past the declared ones: Blob).
Affinity column_affinity_at(const SqliteTable& table, size_t c);

// A DEFAULT text read as a literal SQLite would store without evaluating
// anything: TRUE, FALSE, NULL, a quoted string, X'..', a decimal integer or
// float; the bare words inf, infinity and nan are texts, as SQLite takes
// them. None for anything else (expressions, CURRENT_TIME...).
std::optional<SqliteValue> read_default_literal(std::string_view text);

// A literal's value under a column affinity (SQLite's conversion on store).
SqliteValue with_affinity(Affinity affinity, SqliteValue v);

// ---------------------------------------------------------------- rows

// Receives each row with its rowid (0 in a WITHOUT ROWID table); the row may
// be moved from. An error stops the scan and is returned unchanged.
using RowFn = FunctionRef<FmtStatus(int64_t rowid, SqliteRow&& row)>;

// Every row of the table, in rowid (or primary-key) order. A row shorter than
// the table (written before an ADD COLUMN) gets each missing column's DEFAULT;
// a table with generated columns is refused (their values are not stored).
FmtStatus scan_table(const SqliteFile& file, const SqliteTable& table, RowFn on_row);

// The row with this rowid, or none.
FmtResult<std::optional<SqliteRow>> seek_rowid(const SqliteFile& file, const SqliteTable& table, int64_t rowid);
// The row with this rowid made straight into `out` as to_value makes each
// of seek_rowid's values, without the row between: false (and `out` empty)
// when there is none. `out` may hold a row already: its memory is taken
// again. `needed` (1: made; columns past its end are not;
// empty: all): the other columns are left NULL, every value of the record
// still read and checked.
FmtResult<bool> seek_rowid_values(const SqliteFile& file, const SqliteTable& table, int64_t rowid, ValueList& out,
                                  std::span<const uint8_t> needed = {});

// The largest rowid of a rowid table, or none when it is empty: one walk
// down its right edge.
FmtResult<std::optional<int64_t>> last_rowid(const SqliteFile& file, const SqliteTable& table);
// The largest rowid (`last`) or the smallest: one walk down that edge.
FmtResult<std::optional<int64_t>> end_rowid(const SqliteFile& file, const SqliteTable& table, bool last);

// About how many rows a table holds, for a planner's guesses: one walk down
// the middle of its tree, each page's children (or a leaf's cells) taken
// as what every page of that level holds. Zero for an empty table.
FmtResult<uint64_t> estimated_rows(const SqliteFile& file, const SqliteTable& table);

// Seeks: a walk that starts at the first entry `before` does not place
// ahead of the start (it must answer true for a leading run of entries
// only) and goes on in order while `take` answers true. A seek reads the
// pages on its way down and those it walks, never the whole tree; a cycle
// shows as more pages than the file holds.
using RecordBefore = FunctionRef<bool(const SqliteRow& record)>;
using RecordWhile = FunctionRef<FmtResult<bool>(SqliteRow& record)>;
using RowWhile = FunctionRef<FmtResult<bool>(int64_t rowid, SqliteRow&& row)>;

// The records of the index b-tree at `root`, each decoded up to `max_values`
// values (an index record is its key parts, then the rowid or the table's
// key columns).
FmtStatus seek_index(const SqliteFile& file, uint32_t root, size_t max_values, RecordBefore before, RecordWhile take);
// A value of a record read in place: text and blob bytes are the record's.
struct SqliteValueView {
  SqliteValue::Tag tag = SqliteValue::Tag::Null;
  int64_t integer = 0;
  double real = 0.0;
  std::string_view bytes;
  static SqliteValueView of(const SqliteValue& v) { return {v.tag, v.integer, v.real, v.bytes}; }
};
// to_value of a value read in place.
Value to_value(const SqliteValueView& v);
// from_value without the copy: text and blob bytes are the value's own.
SqliteValueView view_of(const Value& v);
using ViewsBefore = FunctionRef<bool(std::span<const SqliteValueView> record)>;
// seek_index whose `before` reads the records on the way down in place,
// none copied out of the page.
FmtStatus seek_index_in_place(const SqliteFile& file, uint32_t root, size_t max_values, ViewsBefore before,
                              RecordWhile take);
// Two values in an index's order under `collation`: NULL, then numbers by
// value, then text under the collation, then blobs by their bytes.
int order_views(const SqliteValueView& a, const SqliteValueView& b, Collation collation);
// seek_index_in_place for records sought by their first value alone: the
// walk starts at the first record whose first value is not before `probe`
// under `collation` (an index part stored descending when `descending`).
// Errors are those of seek_index_in_place: every value up to `max_values`
// is read and checked on the way down.
FmtStatus seek_index_by_first(const SqliteFile& file, uint32_t root, size_t max_values, const SqliteValueView& probe,
                              Collation collation, bool descending, RecordWhile take);
// The same with each record of the walk handed as its values where they
// lie (text and blob bytes the record's, valid for the call only): nothing
// copied nor allocated for a record.
using ViewsWhile = FunctionRef<FmtResult<bool>(std::span<const SqliteValueView> record)>;
FmtStatus seek_index_by_first_in_place(const SqliteFile& file, uint32_t root, size_t max_values,
                                       const SqliteValueView& probe, Collation collation, bool descending,
                                       ViewsWhile take);
// The same from the other end: the walk starts at the last entry `after`
// does not place past the end (it must answer true for a trailing run of
// entries only) and goes on backwards while `take` answers true.
FmtStatus seek_index_back(const SqliteFile& file, uint32_t root, size_t max_values, RecordBefore after,
                          RecordWhile take);
// The records of the index from its first entry on (backwards: from its
// last down) while `take` answers true; the way down decodes nothing.
FmtStatus walk_index(const SqliteFile& file, uint32_t root, size_t max_values, bool backwards, RecordWhile take);
// The rows of a rowid table from rowid `first` on.
FmtStatus scan_rows_from(const SqliteFile& file, const SqliteTable& table, int64_t first, RowWhile take);
// The same as engine values, each row with room for `extra` more values
// (the row buffer is the taker's to keep). `needed` (1: made; columns past
// its end are not; empty: all): the other columns are left NULL, though
// every value of the record is still checked as for a whole row, so a
// damaged record fails the same way. `skip`, when given, sees each checked
// record before its row is made, as the row's values would be (the rowid
// alias the rowid, an integer of a REAL column a float; values the record
// lacks absent): true leaves the row out; the views of the columns it does
// not read are left unmade. `check_through`, when given, is
// looked at each time `take` answers false: set to a rowid past the row
// just taken, the walk goes on reading and checking the records up to it
// and the first one past it, as the rows a read to that end would make,
// making none (so damage there fails the walk as such a read would).
using ValuesWhile = FunctionRef<FmtResult<bool>(int64_t rowid, ValueList&& row)>;
struct RecordSkip {
  FunctionRef<bool(int64_t rowid, std::span<const SqliteValueView> values)> test;
  // The columns `test` reads (1: read; columns past its end are not;
  // empty: all).
  std::span<const uint8_t> reads;
};
FmtStatus scan_values_from(const SqliteFile& file, const SqliteTable& table, int64_t first, size_t extra,
                           ValuesWhile take, std::span<const uint8_t> needed = {}, const RecordSkip* skip = nullptr,
                           const std::optional<int64_t>* check_through = nullptr);
// The same from rowid `last` down.
FmtStatus scan_values_back(const SqliteFile& file, const SqliteTable& table, int64_t last, size_t extra,
                           ValuesWhile take, std::span<const uint8_t> needed = {}, const RecordSkip* skip = nullptr);
// The rows of a WITHOUT ROWID table; `before` sees the stored record, key
// columns first.
FmtStatus scan_keyed_from(const SqliteFile& file, const SqliteTable& table, RecordBefore before, RowWhile take);
// The same from the last row `after` does not place past the end, down.
FmtStatus scan_keyed_back(const SqliteFile& file, const SqliteTable& table, RecordBefore after, RowWhile take);

// ---------------------------------------------------------------- schema

// SQL tokens of a schema text, by SQLite's token rules: white space and
// comments (`--`, `/* */`) separate tokens and are dropped; quoted names
// keep a doubled quote as one.
struct SqlToken {
  enum class Kind : uint8_t { Word, QuotedName, String, Blob, Number, LParen, RParen, Comma, Other };
  Kind kind = Kind::Other;
  size_t begin = 0;  // source bytes [begin, end)
  size_t end = 0;
  std::string text;  // Word: as written; QuotedName and String: the inner text unescaped
  bool is_word(std::string_view upper) const;  // a Word equal to `upper`, ASCII case-insensitively
};
std::vector<SqlToken> tokenize_sql(std::string_view sql);

// The tokens between top-level commas; `tokens` holds no outer parentheses.
std::vector<std::span<const SqlToken>> split_top_level(std::span<const SqlToken> tokens);
// The name a name token stands for (a word, quoted name or string), or none.
std::optional<std::string> token_name(const SqlToken& token);
// True when the text starts CREATE VIRTUAL TABLE.
bool is_virtual_table_sql(std::string_view sql);

// Every field of SqliteTable but name and rootpage.
using TableShape = SqliteTable;
// None when the text is not a CREATE TABLE with a column list.
std::optional<TableShape> parse_create_table(std::string_view sql);
// The columns of a plain (not partial, not expression) UNIQUE index, or none.
std::optional<std::vector<std::string>> parse_unique_index(std::string_view sql);
// The parts of a UNIQUE index without a WHERE whose every part is a column,
// each with its COLLATE and order as written, or none.
std::optional<std::vector<SqliteTable::KeyPart>> parse_unique_index_columns(std::string_view sql);
// The parts of an index, unique or not, whose every part is a column name
// with at most COLLATE and ASC after it, without WHERE; else none. A part's
// collation is as written (empty: none written).
std::optional<std::vector<SqliteTable::KeyPart>> parse_seekable_index(std::string_view sql);

// The ordinary tables of `sqlite_schema`, in its order (internal `sqlite_`
// tables and virtual tables left out), with the unique indexes attached.
FmtResult<std::vector<SqliteTable>> read_tables(const SqliteFile& file);
// (name, sql) of every virtual table.
FmtResult<std::vector<std::pair<std::string, std::string>>> virtual_tables(const SqliteFile& file);

}  // namespace orvane::sqlitefmt
