// Room database/ingest: ingestion pipelines. A program declares an ingest
// source (a TOML definition of budget profiles and edges that fill tables), pushes
// what it fetched as receipts (`ingest_run`), queues derived calls under
// leases (`ingest_task`) and asks how often to fetch (`ingest_plan`).
// May use: the database handle (autocommit reads, write sessions, system
// records, the table list), the bookkeeping helpers, the executor's
// parameter coercion and the value types. Nothing below the handle
// includes these headers.
//
// This unit: the definition (parsing, validation, the word vocabularies, the
// identifier rule and the edge fingerprint), the source record and its
// operations, the five bookkeeping tables and the per-edge observed state,
// and the conflict listing and settling.
//
//   ORV_TRY(ingest_define(*db, spec_text));
//   ORV_ASSIGN(IngestSpec spec, load_ingest_spec(*db, "shop"));
//
// Every operation runs on the caller's thread; one that writes opens one
// write session and commits once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/bookkeeping/bookkeeping.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane {

class Database;
class WriteSession;

// ---- Seen-marks ------------------------------------------------------------------

// A dump marks each key it delivered in `ingest_seen` (source, tbl, pk_ref
// digest, run_id) and its finish deletes the table's unmarked rows. The
// marks are written, probed and cleared by key straight on the table's rows
// (WriteSession::put_row, row_by_key, delete_key_prefix): one B-tree operation
// each instead of a statement, a dump making one of each per row.
// Deletes the marks of (source) or (source, tbl), given in that order.
Status clear_seen_marks(WriteSession& session, std::span<const Value> prefix);

// ---- Words ------------------------------------------------------------------

enum class EdgeKind : uint8_t { Root, Derived, Writeback };
enum class FetchStrategy : uint8_t { Dump, Delta, ProbeFetch, Webhook, PageCursor };
enum class SourcePolicy : uint8_t { Source, Local };
enum class IngestMode : uint8_t { Dump, Delta };

std::string_view edge_kind_word(EdgeKind k);
std::string_view strategy_word(FetchStrategy s);
std::string_view policy_word(SourcePolicy p);
std::string_view mode_word(IngestMode m);
// Exact, case-sensitive; Unsupported naming the vocabulary otherwise.
Result<EdgeKind> parse_edge_kind(std::string_view word);
Result<FetchStrategy> parse_strategy(std::string_view word);
Result<SourcePolicy> parse_policy(std::string_view word);
Result<IngestMode> parse_mode(std::string_view word);

// ---- Spec ---------------------------------------------------------------------

struct IngestBudget {
  std::string profile = "work";
  int64_t window_secs = 3600;
  int64_t calls = 0;
  int64_t bytes = 0;
};

struct IngestEdge {
  std::string name;
  std::string table;
  std::optional<std::string> parent;
  std::optional<std::string> cursor;
  int64_t overlap_secs = 0;
  int64_t batch = 1;
  int64_t cost_calls = 1;
  int64_t cost_bytes = 0;
  int64_t weight = 1;
  EdgeKind kind = EdgeKind::Root;
  FetchStrategy strategy = FetchStrategy::Delta;

  // Root with dump or page_cursor: the edge sees the whole table, so only
  // it can see deletes.
  bool presents_whole() const;
};

struct IngestSpec {
  std::string name;
  std::vector<IngestBudget> budgets;
  std::vector<IngestEdge> edges;
  int64_t work_from = 8;
  int64_t work_to = 17;
  SourcePolicy policy = SourcePolicy::Source;

  // Parses and validates; never hands back an unvalidated definition.
  static Result<IngestSpec> parse(std::string_view text);
  Status validate() const;
  // The first edge named `name`, ignoring ASCII case.
  const IngestEdge* find_edge(std::string_view name) const;
};

// Non-empty; an ASCII letter or "_" first, then ASCII letters, digits, "_".
bool is_plain_identifier(std::string_view text);
// 64 lower-case hex digits of the edge's identity (name, kind, table,
// strategy, cursor, parent, batch).
std::string edge_fingerprint(const IngestEdge& edge);
// Whether `hour` (0..23) lies in the working hours; a range that wraps
// midnight (from > to) covers hours >= from and hours < to.
bool in_work_hours(int64_t hour, int64_t work_from, int64_t work_to);

// ---- Sources ------------------------------------------------------------------

Status ingest_define(Database& db, std::string_view text);
Result<std::string> ingest_show(Database& db, std::string_view name);
Result<bool> ingest_drop(Database& db, std::string_view name);
Result<std::vector<std::string>> ingest_sources(Database& db);
Result<IngestSpec> load_ingest_spec(Database& db, std::string_view name);

struct ResolvedEdge {
  IngestEdge edge;
  std::string table;                 // as the schema spells it
  std::string key_column;            // the single row-identity column
  std::vector<std::string> columns;  // every user column, in order
};
Result<std::vector<ResolvedEdge>> resolve_ingest_edges(Database& db, const IngestSpec& spec);
// The cursor column of the edge in the table's spelling, when it has one.
std::optional<std::string> resolve_cursor_column(const ResolvedEdge& edge);

// ---- Bookkeeping tables and observed state --------------------------------

// Creates the missing ones of ingest_stats, ingest_state, ingest_conflicts
// and ingest_seen; refuses a table of one of those names and another shape.
Status ensure_ingest_tables(WriteSession& session, const TableListing& tables);
// The same for ingest_task.
Status ensure_ingest_task_table(WriteSession& session, const TableListing& tables);
bool has_table(const TableListing& tables, std::string_view name);

struct IngestState {
  std::string cursor_col;
  std::string cursor_state = "unknown";
  Value watermark;
  int64_t ts_micros = 0;
  int64_t caught = 0;
  int64_t missed = 0;
  int64_t fanout = 0;
  int64_t receipts = 0;
  int64_t changed_receipts = 0;
  int64_t parent_calls = 0;
};
Result<IngestState> read_ingest_state(Database& db, std::string_view source, std::string_view edge,
                                      std::string_view fingerprint);
Result<IngestState> read_ingest_state_txn(WriteSession& session, std::string_view source, std::string_view edge,
                                          std::string_view fingerprint);
Status write_ingest_state(WriteSession& session, std::string_view source, std::string_view edge,
                          std::string_view fingerprint, const IngestState& state);

// ---- Conflicts and observed state -----------------------------------------

struct IngestConflict {
  std::string tbl;
  Value k;
  std::string kind;
  std::string detail;
};
Result<std::vector<IngestConflict>> ingest_conflicts(Database& db, std::string_view source);
Result<int64_t> ingest_resolve(Database& db, std::string_view source, std::string_view take);

struct EdgeStateReport {
  std::string edge;
  IngestState state;
  int64_t overlap_secs = 0;
};
Result<std::vector<EdgeStateReport>> ingest_state(Database& db, std::string_view source);

// Changed receipts per poll: c / (n + 1 - c), n when that is not positive,
// 0 before any receipt.
double change_rate_per_poll(int64_t receipts, int64_t changed_receipts);

// ---- Shared by the ingest units ---------------------------------------------

// The clock of every ingest time stamp, lease and budget window: the wall
// clock (`now_micros`) unless a test fixed it, so that queue and window
// cases run at a known instant.
void set_ingest_clock_for_testing(std::optional<int64_t> micros);
int64_t ingest_now_micros();

// `"name"` with inner quotes doubled.
std::string quote_ident(std::string_view name);
// Saturating a * b and a + b on signed 64-bit.
int64_t saturating_mul(int64_t a, int64_t b);
int64_t saturating_add(int64_t a, int64_t b);
Value digest_value(const Value& key);
// Commits, or rolls back and answers the error of `st`.
Status finish_session(std::unique_ptr<WriteSession> session, Status st);

}  // namespace orvane
