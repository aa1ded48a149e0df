// Room database/rretl, run side: the bookkeeping every column transform and
// content-store operation shares — the `rretl_lineage` and `rretl_residual`
// tables, run ids, the failed-run record, the run listing, the target check,
// and the digests that bind a run to its data. May use: the database handle
// and its write sessions, the bookkeeping helpers, and the value layer. The
// lens registry, apply, revert and put-back sit on top of this header.
//
// Table `rretl_lineage`, primary key (run_id, step_no), columns in this
// order (the order is what the shape check compares):
//   run_id int64, step_no int64 (always 1), lens text, forward_hash text,
//   rex_hash text, inverse_hash text, tbl text, col text, source_hash text,
//   output_hash text, residual_hash text, rows int64, verified int64 (2),
//   outcome text, error text, ts_micros int64
// Table `rretl_residual`, primary key (run_id, pk_enc):
//   run_id int64, pk_enc blob (value_digest of the row's key), residual any
//
// Column digest: BLAKE3-256 over the column's values in key order, each fed
// by feed_framed_value (u64 LE length of its canonical bytes, then them).
// Residual digest: the same over a run's residual rows in pk_enc order, two
// framed values per row (pk_enc as a blob, then residual); a run without
// residual rows has the empty text, not the digest of empty input.
//
// Everything taking a WriteSession runs inside the caller's session and
// holds no state of its own; the functions taking a Database open what they
// need themselves. Safe from any thread that owns the session it is given.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/bookkeeping/bookkeeping.h"
#include "types/blake3.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane {

class Database;
class WriteSession;

// The live tables of the session's own schema, as Database::list_tables
// lists them.
TableListing session_tables(WriteSession& txn);

// Creates whichever of the two tables is absent from `tables` (the
// session's own, from session_tables); refuses a table of either name with
// other columns.
Status ensure_rretl_tables(WriteSession& txn, const TableListing& tables);

// max(run_id) + 1 over the lineage, 1 on an empty table.
Result<int64_t> next_rretl_run_id(WriteSession& txn);

// Feeds one value framed: its canonical length as u64 LE, then its bytes.
void feed_framed_value(Blake3& hasher, const Value& value);
// feed_framed_value for a value whose canonical bytes are at hand.
void feed_framed_canonical(Blake3& hasher, std::string_view canonical);
// The same framed bytes appended to `out`.
void append_framed_value(std::string& out, const Value& value);

namespace rretl {
// Runs one statement: inside a session, or in autocommit for the readers
// that take no writer lock.
using StatementRunner = std::function<Result<StatementResult>(std::string_view, std::span<const Value>)>;
StatementRunner session_runner(WriteSession& txn);
StatementRunner autocommit_runner(Database& db);
}  // namespace rretl

// An order-free sum over residual rows: each row's two framed values
// (pk_enc as a blob, then residual) hashed together, the hashes added
// lane by lane. Two sums agree when the rows agree, whatever order each
// side met them in, so a writer can compare what it wrote a page at a time
// with what one pass in pk_enc order reads back. It lives within one run
// and is never stored nor compared across builds, so its hash is a fast
// one (two seeded 128-bit XXH3), not the run's BLAKE3.
struct ResidualRowSum {
  std::array<uint64_t, 4> lanes{};
  uint64_t rows = 0;
  // `framed`: one row's two framed values, as append_framed_value lays
  // them out.
  void add(std::string_view framed);
  bool operator==(const ResidualRowSum&) const = default;
};

// Each residual row a digest pass reads, (pk_enc, residual), in pk_enc
// order, each read in place (the views last only for the call).
using ResidualRowVisitor = std::function<Status(const row::ColumnView&, const row::ColumnView&)>;

// (digest text, residual rows) of `run_id`, read in pages in pk_enc order;
// the empty text when the run has no residual row. `sum` and `each`, when
// given, receive each row read straight from the residual tree (nothing
// when the table is missing and the statement answers).
Result<std::pair<std::string, uint64_t>> residual_digest(WriteSession& txn, int64_t run_id,
                                                         ResidualRowSum* sum = nullptr,
                                                         const ResidualRowVisitor& each = nullptr);
Result<std::pair<std::string, uint64_t>> residual_digest(const rretl::StatementRunner& run, int64_t run_id);

// Corrupt when the run's residuals no longer digest to `expected`; `action`
// names what the caller was about to do ("reverting", "putback").
// `each` as residual_digest takes it.
Status verify_residual_hashes(WriteSession& txn, int64_t run_id, std::string_view expected,
                              std::string_view action, const ResidualRowVisitor& each = nullptr);

// Success only when `run_id` is the newest applied run on `tbl`.`col`.
Status last_applied_run(WriteSession& txn, int64_t run_id, std::string_view tbl, std::string_view col);

// One entry of the run listing.
struct RunLogEntry {
  int64_t run_id = 0;
  std::string lens;
  std::string tbl;
  std::string col;
  int64_t rows = 0;
  std::string outcome;
  std::string error;
};

// Every lineage row, oldest run first; empty when the lineage table does
// not exist. Reads through an autocommit query, takes no writer lock.
Result<std::vector<RunLogEntry>> rretl_log(Database& db);

namespace rretl {

// One lineage row as a writer fills it; step_no, verified and ts_micros
// are supplied by the insert.
struct LineageRow {
  std::string lens;
  std::string forward_hash;
  std::string rex_hash;
  std::string inverse_hash;
  std::string tbl;
  std::string col;
  std::string source_hash;
  std::string output_hash;
  std::string residual_hash;
  std::string error;
  std::string_view outcome;
  int64_t run_id = 0;
  int64_t rows = 0;
};

Status insert_lineage(WriteSession& txn, const LineageRow& row);

// Records a "failed" run in a write session of its own, so the caller must
// have ended its own session first. The error is stored as it displays.
Status log_failed_run(Database& db, std::string_view lens, std::string_view tbl, std::string_view col,
                      const EngineError& error);

// What a column transform may act on: the table as the schema spells it,
// its single key column, and the target column's declared type.
struct TargetColumn {
  std::string table;
  std::string key_column;
  ColumnType column_type = ColumnType::Any;
};

// Refuses bookkeeping tables, missing tables and columns, composite keys,
// the key column itself and tables under row-level security. The table is
// found ignoring ASCII case; the column by its exact bytes.
Result<TargetColumn> check_target(Database& db, std::string_view tbl, std::string_view col);

// `name` as a double-quoted SQL identifier, each `"` in it doubled.
std::string quote_ident(std::string_view name);

// A value's debug form with at most 64 bytes of its text or blob payload
// shown, then its length: what messages embed, so one huge cell never makes
// a huge message.
std::string bounded_debug(const Value& value);
// Kind and length only (`Text(11 bytes)`, `Int(8 bytes)`, `Null`): how a
// cell appears in a stored failure record, which must not keep contents.
std::string kind_and_length(const Value& value);

// Walks `tbl` in key order in pages of rretl_chunk_size() rows, calling
// `visit(key, value)` for each row of `col`; the first failure ends the walk.
// Each row is read once, before the visitor may update it. The row count.
Result<uint64_t> walk_column(WriteSession& txn, std::string_view tbl, std::string_view key_column,
                             std::string_view col, const std::function<Status(const Value&, const Value&)>& visit);

Result<uint64_t> walk_column(const StatementRunner& run, std::string_view tbl, std::string_view key_column,
                             std::string_view col, const std::function<Status(const Value&, const Value&)>& visit);

// A page of a column walk: each row's key and value, where `key` and `col`
// say.
struct ColumnPage {
  std::span<const ValueList> rows;
  uint16_t key = 0;
  uint16_t col = 1;
  // Whole rows as the table stores them (as get_row answers them), so a
  // row can be rewritten without being looked up again; else (key, value)
  // pairs.
  bool stored = false;
  // For whole rows: their table, and the key the page's rows follow (empty
  // for the first page).
  uint32_t table_id = 0;
  std::span<const Value> after;
  size_t size() const { return rows.size(); }
  const Value& key_of(size_t i) const { return rows[i][key]; }
  const Value& value_of(size_t i) const { return rows[i][col]; }
};

// The same walk a page at a time, so that what a row needs from elsewhere
// can be fetched for the whole page in one ordered pass. In a write session
// a table under a typed key is read straight from its tree, in the order
// and pages the statement would read it.
using PageVisitor = std::function<Status(const ColumnPage&)>;
Result<uint64_t> walk_column_pages(WriteSession& txn, std::string_view tbl, std::string_view key_column,
                                   std::string_view col, const PageVisitor& visit);
Result<uint64_t> walk_column_pages(const StatementRunner& run, std::string_view tbl, std::string_view key_column,
                                   std::string_view col, const PageVisitor& visit);

// The rows of a page of whole rows read again from the table tree as they
// stand now, in place in its key and value columns: `take(i, key, value)`
// for the i-th (the page's own rows while none was inserted or deleted
// since), until it answers false.
using RereadVisitor = std::function<Result<bool>(size_t, const row::ColumnView&, const row::ColumnView&)>;
Status reread_page(WriteSession& txn, const ColumnPage& page, const RereadVisitor& take);

// Feeds a value read in place as feed_framed_value feeds the value.
void feed_framed_view(Blake3& hasher, const row::ColumnView& view);

// Feeds the column digest of `tbl`.`col` into `hasher`; the rows walked.
Result<uint64_t> column_digest(WriteSession& txn, std::string_view tbl, std::string_view key_column,
                               std::string_view col, Blake3& hasher);

// The same digest read page by page in autocommit, without a writer lock.
Result<uint64_t> column_digest_autocommit(Database& db, std::string_view tbl, std::string_view key_column,
                                          std::string_view col, Blake3& hasher);

// The 64 lowercase hex digits of the hasher's digest.
std::string digest_hex(const Blake3& hasher);

}  // namespace rretl
}  // namespace orvane
