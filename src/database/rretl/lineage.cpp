/*
 * Keeps the bookkeeping of lens runs and the hashing that later proves a run's data unchanged.
 * Within a write session the tables are ensured first, then a run id is taken and then the lineage
 * row is inserted. Digests feed length-framed values in key order, so they come out alike whether
 * rows are read from the table tree or through paged statements. Column walks pick between those
 * two ways and hand pages to a visitor. Other checks decide whether a column may be transformed at
 * all and whether a run is the newest applied one on its column.
 */
#include "database/rretl/lineage.h"

#include <xxhash.h>

#include <array>
#include <cstring>

#include "core/engine/engine.h"
#include "core/engine/read.h"
#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "database/policy/policy_store.h"
#include "types/bytes.h"

namespace orvane {

namespace {

constexpr std::string_view kLineage = "rretl_lineage";
constexpr std::string_view kResidual = "rretl_residual";

struct TypedName {
  std::string_view name;
  ColumnType type;
};

// The names are compared with an existing table by ensure_table, while the types matter only when
// the table is created. The position here becomes the position in the table.
constexpr std::array<TypedName, 16> kLineageColumns{{
    {"run_id", ColumnType::Int64},       {"step_no", ColumnType::Int64},     {"lens", ColumnType::Text},
    {"forward_hash", ColumnType::Text},  {"rex_hash", ColumnType::Text},     {"inverse_hash", ColumnType::Text},
    {"tbl", ColumnType::Text},           {"col", ColumnType::Text},          {"source_hash", ColumnType::Text},
    {"output_hash", ColumnType::Text},   {"residual_hash", ColumnType::Text}, {"rows", ColumnType::Int64},
    {"verified", ColumnType::Int64},     {"outcome", ColumnType::Text},      {"error", ColumnType::Text},
    {"ts_micros", ColumnType::Int64},
}};

// residual_digest reads pk_enc and residual by their positions, 1 and 2, so reordering these
// columns means changing kPair there too.
constexpr std::array<TypedName, 3> kResidualColumns{{
    {"run_id", ColumnType::Int64},
    {"pk_enc", ColumnType::Blob},
    {"residual", ColumnType::Any},
}};

// The bookkeeping tables of every rretl feature: none of them is a target.
constexpr std::array<std::string_view, 8> kBookkeepingTables{
    "rretl_lineage",  "rretl_map_run",   "rretl_residual",   "rretl_versions",
    "rretl_archives", "rretl_map_state", "rretl_map_cursor", "rretl_archive_members",
};

template <size_t N>
Status ensure_table(WriteSession& txn, const TableListing& tables, std::string_view name,
                    const std::array<TypedName, N>& spec, std::vector<std::string> key) {
  std::vector<std::string> names;
  for (const TypedName& c : spec) names.emplace_back(c.name);
  ORV_ASSIGN(bool exists, check_system_table_shape(tables, name, names));
  // An existing table that passed the check is left alone, so the call can be repeated before each
  // run.
  if (exists) return ok_status();
  std::vector<sql::ColumnDecl> columns;
  for (const TypedName& c : spec) columns.push_back(system_column(c.name, c.type));
  return create_system_table(txn, name, std::move(columns), std::move(key));
}

// The last complete UTF-8 sequence boundary at or before `limit`.
size_t utf8_cut(std::string_view s, size_t limit) {
  // Steps back while the byte at the cut is a continuation byte. With a limit of 64 and a
  // three-byte character at 63 to 65, the byte at 64 is a continuation, so the cut becomes 63 and
  // the character is left out whole. The byte at `limit` is read, so the text must be longer than
  // `limit`.
  size_t cut = limit;
  while (cut > 0 && (static_cast<uint8_t>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Counts payload bytes for a text or blob, but bytes of the rendered form for a list.
constexpr size_t kShownPayload = 64;

}  // namespace

// Reads the session's own bundle and passes over dropped tables, so a dead table of the same name
// does not count as present.
TableListing session_tables(WriteSession& txn) {
  TableListing out;
  for (const TableDef& t : txn.txn().bundle()->schema.tables) {
    if (t.dead) continue;
    std::vector<std::string> cols;
    for (const ColumnDef& c : t.columns) cols.push_back(c.name);
    out.emplace_back(t.name, std::move(cols));
  }
  return out;
}

Status ensure_rretl_tables(WriteSession& txn, const TableListing& tables) {
  ORV_TRY(ensure_table(txn, tables, kLineage, kLineageColumns, {"run_id", "step_no"}));
  // With run_id leading the key, the rows of one run lie together in pk_enc order, which
  // residual_digest relies on for its prefix scan.
  return ensure_table(txn, tables, kResidual, kResidualColumns, {"run_id", "pk_enc"});
}

// Needs the lineage table, so ensure_rretl_tables has to come first. Reading the maximum reserves
// nothing: the row must be inserted in the same session before another id is asked for.
Result<int64_t> next_rretl_run_id(WriteSession& txn) {
  ORV_ASSIGN(StatementResult result, txn.query("SELECT max(run_id) FROM rretl_lineage", {}));
  ORV_ASSIGN(Rows rows, expect_rows(std::move(result)));
  // max() over an empty table gives one NULL row, which the kind test turns into id 1. With a
  // highest id of 41 the next is 42.
  if (rows.empty() || rows[0].empty() || rows[0][0].kind() != ValueKind::Int) return 1;
  return rows[0][0].as_int() + 1;
}

void feed_framed_value(Blake3& hasher, const Value& value) {
  // One buffer per thread: a run feeds several values a row.
  thread_local std::string framed;
  framed.clear();
  append_framed_value(framed, value);
  hasher.update(framed);
  // Clearing a string keeps its storage, so after one value of more than 1 MiB the buffer is
  // swapped for an empty one; otherwise the thread would hold that memory until it ends.
  if (framed.capacity() > (size_t{1} << 20)) std::string().swap(framed);
}

// For callers that already hold a value's canonical bytes. It feeds the same stream as
// feed_framed_value without encoding the value again.
void feed_framed_canonical(Blake3& hasher, std::string_view canonical) {
  uint8_t length[8];
  store_le64(length, canonical.size());  // as append_framed_value frames it
  hasher.update(length, sizeof length);
  hasher.update(canonical);
}

// Reserves eight bytes, appends the value and then fills in the length, so the size need not be
// known beforehand. If `out` holds 10 bytes and the value takes 9, the size grows to 27 and 27 -
// 10 - 8 = 9 is written at offset 10. The position is kept as an index because the append may move
// the storage.
void append_framed_value(std::string& out, const Value& value) {
  const size_t at = out.size();
  out.append(8, '\0');
  append_canonical_value_bytes(out, value);
  const uint64_t length = out.size() - at - 8;
  std::memcpy(out.data() + at, &length, 8);  // as append_le64 writes it
}

// The lanes are added up, so the same rows give the same sums in whatever order they arrive,
// unlike the Blake3 digest, which depends on order. A row added twice counts twice, where an xor
// would cancel it out. `framed` must be the whole framed pair of one row.
void ResidualRowSum::add(std::string_view framed) {
  // Two seeds, so that the four lanes come from independent hashes.
  const XXH128_hash_t low = XXH3_128bits_withSeed(framed.data(), framed.size(), 0);
  const XXH128_hash_t high = XXH3_128bits_withSeed(framed.data(), framed.size(), 0x9e3779b97f4a7c15ull);
  lanes[0] += low.low64;
  lanes[1] += low.high64;
  lanes[2] += high.low64;
  lanes[3] += high.high64;
  ++rows;
}

Result<std::pair<std::string, uint64_t>> residual_digest(WriteSession& txn, int64_t run_id, ResidualRowSum* sum,
                                                         const ResidualRowVisitor& each) {
  // Straight over the run's rows in key order, which is pk_enc order under
  // the one run id; without the table, the statement's own refusal.
  auto table = session_table_id(txn, kResidual);
  if (!table.ok()) return residual_digest(rretl::session_runner(txn), run_id);
  Blake3 hasher;
  uint64_t count = 0;
  const Value run[] = {Value::integer(run_id)};
  // Each row is read in place, its framed pair built once: the digest
  // takes it whole (the same bytes as a value at a time), and so does the
  // sum.
  static constexpr uint16_t kPair[] = {1, 2};
  // Declared outside the callback so that its storage is reused from row to row.
  std::string framed;
  ORV_TRY(txn.views_with_key_prefix(*table, run, kPair, [&](std::span<const row::ColumnView> pair) -> Result<bool> {
    // The visitor sees a row before it is hashed, and an error from it ends the scan.
    if (each) ORV_TRY(each(pair[0], pair[1]));
    framed.resize(framed_view_size(pair[0]) + framed_view_size(pair[1]));
    // The inner call returns the end of what it wrote, and the second value starts there; the
    // resize above has made room for exactly both.
    write_framed_view(write_framed_view(framed.data(), pair[0]), pair[1]);
    hasher.update(framed);
    if (sum) sum->add(framed);
    ++count;
    return true;
  }));
  // A run without rows yields an empty text and a count of 0, not the hash of no input.
  if (count == 0) return std::make_pair(std::string(), uint64_t{0});
  return std::make_pair(rretl::digest_hex(hasher), count);
}

// Reads in pages, each starting after the last pk_enc of the page before, so no page has to count
// past rows already read. The digest does not depend on the page size, because values are fed one
// after another.
Result<std::pair<std::string, uint64_t>> residual_digest(const rretl::StatementRunner& run, int64_t run_id) {
  const std::string n = std::to_string(rretl_chunk_size());
  const std::string first = "SELECT pk_enc, residual FROM rretl_residual WHERE run_id = $1 ORDER BY pk_enc LIMIT " + n;
  const std::string later =
      "SELECT pk_enc, residual FROM rretl_residual WHERE run_id = $1 AND pk_enc > $2 ORDER BY pk_enc LIMIT " + n;
  const uint64_t page = rretl_chunk_size();
  Blake3 hasher;
  uint64_t count = 0;
  std::vector<Value> params{Value::integer(run_id)};
  bool first_page = true;
  for (;;) {
    ORV_ASSIGN(StatementResult result, run(first_page ? first : later, params));
    ORV_ASSIGN(Rows rows, expect_rows(std::move(result)));
    first_page = false;
    for (const ValueList& row : rows) {
      feed_framed_value(hasher, row.at(0));
      feed_framed_value(hasher, row.at(1));
      ++count;
    }
    // A page that is not full is the last. With pages of 100, 250 rows take three statements, and
    // so do 200, the third of them returning nothing.
    if (rows.size() < page) break;
    // Keeps the run id as $1 and replaces the previous page's key as $2.
    params.resize(1);
    params.push_back(rows.back().at(0));
  }
  if (count == 0) return std::make_pair(std::string(), uint64_t{0});
  return std::make_pair(rretl::digest_hex(hasher), count);
}

// The hash can be compared only after the last row, so `each` has by then seen rows that may turn
// out to be altered. Whatever it gathered must not be used until this returns ok.
Status verify_residual_hashes(WriteSession& txn, int64_t run_id, std::string_view expected,
                              std::string_view action, const ResidualRowVisitor& each) {
  ORV_ASSIGN(auto digest, residual_digest(txn, run_id, nullptr, each));
  if (digest.first == expected) return ok_status();
  return EngineError::corrupt("run " + std::to_string(run_id) +
                              "'s residuals no longer hash to what the apply wrote \u2014 tampered or deleted at rest; " +
                              std::string(action) + " would fabricate data, refused");
}

// Passes only when `run_id` is the highest applied run on this column. With runs 3 and 5 both
// applied, run 5 passes and run 3 is refused with a hint to undo 5 first. Failed runs are left out
// by the outcome filter.
Status last_applied_run(WriteSession& txn, int64_t run_id, std::string_view tbl, std::string_view col) {
  const Value params[] = {Value::text(std::string(tbl)), Value::text(std::string(col))};
  ORV_ASSIGN(StatementResult result,
             txn.query("SELECT max(run_id) FROM rretl_lineage WHERE tbl = $1 AND col = $2 AND outcome = 'applied'",
                       params));
  ORV_ASSIGN(Rows rows, expect_rows(std::move(result)));
  const std::string place = "`" + std::string(tbl) + "." + std::string(col) + "`";
  // The caller comes with a run that is marked applied, so finding no applied run at all means the
  // lineage contradicts itself; hence Corrupt and not Unsupported.
  if (rows.empty() || rows[0].empty() || rows[0][0].kind() != ValueKind::Int) {
    return EngineError::corrupt("rretl run " + std::to_string(run_id) +
                                " claims outcome 'applied' but no applied run tops " + place);
  }
  const int64_t newest = rows[0][0].as_int();
  if (newest == run_id) return ok_status();
  const std::string m = std::to_string(newest);
  return EngineError::unsupported("rretl run " + std::to_string(run_id) + " is buried under run " + m + " on " +
                                  place + " \u2014 runs unwind LIFO; revert or putback run " + m + " first");
}

Result<std::vector<RunLogEntry>> rretl_log(Database& db) {
  // Refreshes first, so that the test below works on the current schema rather than on a bundle
  // loaded earlier.
  ORV_TRY(db.engine().refresh_schema());
  bool present = false;
  for (const TableDef& t : db.engine().bundle()->schema.tables) {
    if (!t.dead && t.name == kLineage) present = true;
  }
  // Before the first run there is no table. That counts as an empty log, where the query would
  // fail.
  if (!present) return std::vector<RunLogEntry>{};
  ORV_ASSIGN(StatementResult result,
             db.query_without_context(
                 "SELECT run_id, lens, tbl, col, rows, outcome, error FROM rretl_lineage ORDER BY run_id", {}));
  ORV_ASSIGN(Rows rows, expect_rows(std::move(result)));
  std::vector<RunLogEntry> out;
  out.reserve(rows.size());
  for (const ValueList& row : rows) {
    // Guards the fixed indexes up to 6 used below.
    if (row.size() < 7) return EngineError::internal("lineage listing: short row");
    RunLogEntry e;
    ORV_ASSIGN(e.run_id, expect_int(row[0]));
    e.lens = value_as_text(row[1]);
    e.tbl = value_as_text(row[2]);
    e.col = value_as_text(row[3]);
    ORV_ASSIGN(e.rows, expect_int(row[4]));
    e.outcome = value_as_text(row[5]);
    e.error = value_as_text(row[6]);
    out.push_back(std::move(e));
  }
  return out;
}

namespace rretl {

// The statement has 16 columns but 15 parameters, because step_no is the literal 1; from `lens`
// on, the parameter number is therefore one less than the column's position. The time is taken at
// the insert, not from `row`.
Status insert_lineage(WriteSession& txn, const LineageRow& row) {
  const Value params[] = {
      Value::integer(row.run_id),          Value::text(row.lens),         Value::text(row.forward_hash),
      Value::text(row.rex_hash),           Value::text(row.inverse_hash), Value::text(row.tbl),
      Value::text(row.col),                Value::text(row.source_hash),  Value::text(row.output_hash),
      Value::text(row.residual_hash),      Value::integer(row.rows),      Value::integer(2),
      Value::text(std::string(row.outcome)), Value::text(row.error),      Value::integer(now_micros()),
  };
  ORV_ASSIGN(StatementResult result,
             txn.query("INSERT INTO rretl_lineage (run_id, step_no, lens, forward_hash, rex_hash, inverse_hash, tbl, "
                       "col, source_hash, output_hash, residual_hash, rows, verified, outcome, error, ts_micros) "
                       "VALUES ($1, 1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)",
                       params));
  (void)result;
  return ok_status();
}

// Writes the failure through a write session of its own and commits it here, creating the tables
// if needed. The failed run uses up a run id, but last_applied_run does not count it. Fields not
// set below keep the defaults of LineageRow.
Status log_failed_run(Database& db, std::string_view lens, std::string_view tbl, std::string_view col,
                      const EngineError& error) {
  ORV_ASSIGN(std::unique_ptr<WriteSession> txn, db.begin_without_context());
  ORV_TRY(ensure_rretl_tables(*txn, session_tables(*txn)));
  ORV_ASSIGN(int64_t run_id, next_rretl_run_id(*txn));
  LineageRow row;
  row.lens = std::string(lens);
  row.tbl = std::string(tbl);
  row.col = std::string(col);
  row.outcome = "failed";
  row.error = error.display();
  row.run_id = run_id;
  ORV_TRY(insert_lineage(*txn, row));
  return WriteSession::commit(std::move(txn));
}

Result<TargetColumn> check_target(Database& db, std::string_view tbl, std::string_view col) {
  ORV_TRY(db.engine().refresh_schema());
  const auto bundle = db.engine().bundle();
  const TableDef* table = bundle->schema.live_table(tbl);
  // Bookkeeping names are refused in any letter case: SQL reaches the same
  // table whichever case the caller wrote.
  const std::string_view resolved = table ? std::string_view(table->name) : tbl;
  for (std::string_view name : kBookkeepingTables) {
    if (ascii_iequals(resolved, name)) {
      return EngineError::unsupported("`" + std::string(resolved) + "` is rRETL bookkeeping; transforming it is refused");
    }
  }
  if (!table) return EngineError::unsupported("no table named `" + std::string(tbl) + "`");
  // Residuals are filed under a single encoded key per row, so a composite key is turned away
  // here.
  if (table->primary_key.size() != 1) {
    return EngineError::unsupported("`" + table->name + "` has a " + std::to_string(table->primary_key.size()) +
                                    "-column primary key; rretl needs a single row identity \u2014 a one-column PK or "
                                    "an implicit rowid");
  }
  const ColumnDef* column = nullptr;
  for (const ColumnDef& c : table->columns) {
    // The column name has to match exactly, letter case included.
    if (c.name == col) column = &c;
  }
  if (!column) return EngineError::unsupported("no column `" + std::string(col) + "` in `" + table->name + "`");
  const ColumnDef& key = table->columns.at(table->primary_key[0]);
  // Comparing addresses is enough, since both refer to elements of the same `columns` vector,
  // which `bundle` keeps alive.
  if (&key == column) {
    return EngineError::unsupported("transforming the PRIMARY KEY in place would change row identity; refused");
  }
  // The runs read and write with an empty session context: under row-level
  // security their statements would silently see or change only some rows.
  ORV_ASSIGN(ReadSnapshot snap, db.engine().begin_read());
  // Holds an error until the read replaces it. The reader's block ends before the release, and a
  // release error is returned ahead of whatever was read.
  Result<std::optional<std::string>> flags = EngineError::internal("not read");
  {
    SnapshotReader reader(snap);
    flags = reader.system_record_get(policy_store::flags_key(table->id));
  }
  ORV_TRY(snap.release());
  if (!flags.ok()) return std::move(flags).error();
  if (policy_store::security_enabled(flags.value())) {
    return EngineError::unsupported("`" + table->name +
                                    "` has row-level security enabled; rretl runs without a session context and "
                                    "would see or change only some rows, so it is refused");
  }
  TargetColumn out;
  // The stored spelling is handed back, so later statements and lineage rows use one name for the
  // table.
  out.table = table->name;
  out.key_column = key.name;
  out.column_type = column->column_type;
  return out;
}

// Doubles each quote inside the name, so that it cannot end the identifier early: a"b becomes
// "a""b".
std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

std::string bounded_debug(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Text: {
      const std::string_view text = value.as_text();
      if (text.size() <= kShownPayload) return value.debug_string();
      // Cuts before quoting, so neither a character nor an escape sequence is split. The next line
      // drops the closing quote and sets it again after the ellipsis.
      const std::string shown = debug_quoted(text.substr(0, utf8_cut(text, kShownPayload)));
      return "Text(" + shown.substr(0, shown.size() - 1) + "\u2026\" (" + std::to_string(text.size()) + " bytes))";
    }
    case ValueKind::Blob: {
      const auto& blob = value.as_blob();
      if (blob.size() <= kShownPayload) return value.debug_string();
      std::string out = "Blob([";
      for (size_t i = 0; i < kShownPayload; ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(blob[i]);
      }
      return out + "\u2026] (" + std::to_string(blob.size()) + " bytes))";
    }
    case ValueKind::List: {
      const std::string full = value.debug_string();
      if (full.size() <= kShownPayload) return full;
      // A list is rendered in full and then cut, so the byte count shown is that of the rendering,
      // not of the stored value.
      return full.substr(0, utf8_cut(full, kShownPayload)) + "\u2026 (" + std::to_string(full.size()) + " bytes)";
    }
    default: return value.debug_string();
  }
}

// Describes a value without showing its content: the kind is the debug text up to the parenthesis,
// and the size is the canonical length less one byte. A Text of 4 canonical bytes comes out as
// "Text(3 bytes)". NULL returns early, as it would otherwise get a byte count too.
std::string kind_and_length(const Value& value) {
  if (value.kind() == ValueKind::Null) return "Null";
  const size_t payload = canonical_value_bytes(value).size() - 1;
  const std::string debug = value.debug_string();
  return debug.substr(0, debug.find('(')) + "(" + std::to_string(payload) + " bytes)";
}

// The runner holds a reference to the session, so it must not outlive it.
StatementRunner session_runner(WriteSession& txn) {
  return [&txn](std::string_view sql, std::span<const Value> params) { return txn.query(sql, params); };
}

// Statements run on the handle itself, so no write session ties the pages of a walk together. `db`
// must outlive the runner.
StatementRunner autocommit_runner(Database& db) {
  return [&db](std::string_view sql, std::span<const Value> params) { return db.query_without_context(sql, params); };
}

Result<uint64_t> walk_column(const StatementRunner& run, std::string_view tbl, std::string_view key_column,
                             std::string_view col, const std::function<Status(const Value&, const Value&)>& visit) {
  // Breaks pages up into single rows for the visitor; an error from it stops the walk at that row.
  return walk_column_pages(run, tbl, key_column, col, [&](const ColumnPage& page) -> Status {
    for (size_t i = 0; i < page.size(); ++i) ORV_TRY(visit(page.key_of(i), page.value_of(i)));
    return ok_status();
  });
}

Result<uint64_t> walk_column(WriteSession& txn, std::string_view tbl, std::string_view key_column,
                             std::string_view col, const std::function<Status(const Value&, const Value&)>& visit) {
  return walk_column_pages(txn, tbl, key_column, col, [&](const ColumnPage& page) -> Status {
    for (size_t i = 0; i < page.size(); ++i) ORV_TRY(visit(page.key_of(i), page.value_of(i)));
    return ok_status();
  });
}

namespace {

// Where a column walk in a write session reads whole rows from the table
// tree: a one-column key whose declared type fixes how its values order,
// so that the tree's key order is the statement's ORDER BY and "after the
// last key" its `WHERE k > $1`. None: the walk runs its statements.
struct TreeWalk {
  uint32_t table_id = 0;
  uint16_t key = 0;
  uint16_t col = 0;
};

std::optional<TreeWalk> tree_walk(WriteSession& txn, std::string_view tbl, std::string_view key_column,
                                  std::string_view col) {
  const TableDef* t = txn.txn().bundle()->schema.live_table(tbl);
  if (!t) return std::nullopt;
  const auto k = t->column_index(key_column);
  const auto c = t->column_index(col);
  // The tree is ordered by the primary key alone, so a walk along another column, or along one
  // part of a longer key, has to use statements.
  if (!k || !c || t->primary_key.size() != 1 || t->primary_key[0] != *k) return std::nullopt;
  const ColumnType type = t->columns[*k].column_type;
  if (type == ColumnType::Any || type == ColumnType::None) return std::nullopt;
  return TreeWalk{t->id, *k, *c};
}

}  // namespace

Result<uint64_t> walk_column_pages(WriteSession& txn, std::string_view tbl, std::string_view key_column,
                                   std::string_view col, const PageVisitor& visit) {
  const std::optional<TreeWalk> walk = tree_walk(txn, tbl, key_column, col);
  // The fallback gives the same keys and values, but its pages are not marked as stored and cannot
  // be given to reread_page.
  if (!walk) return walk_column_pages(session_runner(txn), tbl, key_column, col, visit);
  const uint64_t page_rows = rretl_chunk_size();
  std::vector<ValueList> rows;
  std::vector<Value> after;
  uint64_t count = 0;
  for (;;) {
    rows.clear();
    ORV_TRY(txn.rows_after_key(walk->table_id, after, [&](ValueList&& row) -> Result<bool> {
      // Rows arrive whole here, so both positions are checked before the page is indexed with
      // them.
      if (row.size() <= std::max(walk->key, walk->col)) return EngineError::internal("column walk: short row");
      rows.push_back(std::move(row));
      // Returning false ends the scan: with pages of 100, the hundredth row is kept and no further
      // one is read.
      return rows.size() < page_rows;
    }));
    // The scan is over before the visitor runs. It gets the key the page started after, which
    // reread_page needs, so `after` may move on only afterwards. The visitor must accept an empty
    // page: an empty table gives one, and 200 rows in pages of 100 give pages of 100, 100 and 0.
    ORV_TRY(visit(ColumnPage{rows, walk->key, walk->col, true, walk->table_id, after}));
    count += rows.size();
    if (rows.size() < page_rows) break;
    after.assign(1, rows.back()[walk->key]);
  }
  return count;
}

Result<uint64_t> walk_column_pages(const StatementRunner& run, std::string_view tbl, std::string_view key_column,
                                   std::string_view col, const PageVisitor& visit) {
  const uint64_t page = rretl_chunk_size();
  const std::string k = quote_ident(key_column);
  const std::string head = "SELECT " + k + ", " + quote_ident(col) + " FROM " + quote_ident(tbl);
  const std::string tail = " ORDER BY " + k + " LIMIT " + std::to_string(page);
  const std::string first = head + tail;
  const std::string later = head + " WHERE " + k + " > $1" + tail;
  uint64_t count = 0;
  std::vector<Value> params;
  for (;;) {
    // Empty parameters mark the first page; from the second on, $1 is the last key seen.
    ORV_ASSIGN(StatementResult result, run(params.empty() ? first : later, params));
    ORV_ASSIGN(Rows rows, expect_rows(std::move(result)));
    for (const ValueList& row : rows) {
      // The whole page is checked before the visitor gets it, so it never sees part of a bad page.
      if (row.size() < 2) return EngineError::internal("column walk: short row");
    }
    // The rows are bare pairs, key at 0 and value at 1. The false flag says that they do not come
    // from the table tree.
    ORV_TRY(visit(ColumnPage{rows, 0, 1, false, 0, {}}));
    count += rows.size();
    if (rows.size() < page) break;
    params.assign(1, rows.back()[0]);
  }
  return count;
}

// Scans again from the key the page started after and numbers the rows from 0. The keys are not
// compared with the page, so index i means the same row only while no key has been added or
// removed in that range.
Status reread_page(WriteSession& txn, const ColumnPage& page, const RereadVisitor& take) {
  if (!page.stored) return EngineError::internal("reread of a page of pairs");
  // Without this, a row that now follows the start key would be passed on as index 0 of a page
  // that has no rows.
  if (page.size() == 0) return ok_status();
  const uint16_t columns[] = {page.key, page.col};
  size_t i = 0;
  return txn.views_after_key(page.table_id, page.after, columns,
                             [&](std::span<const row::ColumnView> kv) -> Result<bool> {
                               ORV_ASSIGN(const bool more, take(i, kv[0], kv[1]));
                               // The index moves on only if the visitor wants more. For a page of
                               // 3, i becomes 3 after the third row and the scan ends without
                               // touching a fourth.
                               return more && ++i < page.size();
                             });
}

void feed_framed_view(Blake3& hasher, const row::ColumnView& view) {
  // Room for the 8-byte length and up to 9 bytes of value, so small values need no heap memory.
  char framed[17];
  const size_t size = framed_view_size(view);
  // A larger value is written as a head of the same kind with no content, whose length is then
  // overwritten with the real one: for a framed size of 108 it is 100. Feeding the head and then
  // the bytes hashes the same as one joined buffer, without copying the content.
  if (size > sizeof framed) {
    // A text or blob: its bytes are fed where they stand.
    const char* head_end = write_framed_view(framed, row::ColumnView{view.kind, 0, 0, {}});
    store_le64(reinterpret_cast<uint8_t*>(framed), size - 8);
    hasher.update(framed, static_cast<size_t>(head_end - framed));
    hasher.update(view.bytes);
    return;
  }
  hasher.update(framed, static_cast<size_t>(write_framed_view(framed, view) - framed));
}

// Only the values are hashed, but the key decides their order. The hasher belongs to the caller
// and is left open, so more can be fed before or after; the result is the row count.
Result<uint64_t> column_digest(WriteSession& txn, std::string_view tbl, std::string_view key_column,
                               std::string_view col, Blake3& hasher) {
  return walk_column(txn, tbl, key_column, col, [&](const Value&, const Value& v) {
    feed_framed_value(hasher, v);
    return ok_status();
  });
}

// Takes the statement route with the same framing and order, so an unchanged column gives the same
// digest as column_digest does inside a session.
Result<uint64_t> column_digest_autocommit(Database& db, std::string_view tbl, std::string_view key_column,
                                          std::string_view col, Blake3& hasher) {
  return walk_column(autocommit_runner(db), tbl, key_column, col, [&](const Value&, const Value& v) {
    feed_framed_value(hasher, v);
    return ok_status();
  });
}

std::string digest_hex(const Blake3& hasher) { return to_hex(hasher.digest()); }

}  // namespace rretl
}  // namespace orvane
