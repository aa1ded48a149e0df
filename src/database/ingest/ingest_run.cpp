#include "database/ingest/ingest_run.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/row/row.h"
#include "database/exec/params.h"
#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "types/bytes.h"
#include "types/expr/codec.h"
#include "types/radix_sort.h"

namespace orvane {

namespace {

EngineError refuse(std::string message) { return EngineError::unsupported(std::move(message)); }

constexpr std::string_view kDiffersDetail =
    "the local row differs from the source row and the policy is `local`, so the local row stands";
constexpr std::string_view kVanishedDetail =
    "the row is gone from the source but the policy is `local`, so it stands";

struct ReceiptStats {
  std::string source, edge, tbl;
  IngestMode mode = IngestMode::Delta;
  Value watermark;
  Value missed_example;
  int64_t rows_in = 0, inserted = 0, updated = 0, deleted = 0, unchanged = 0, conflicts = 0;
  int64_t calls = 0, bytes = 0, caught = 0, missed = 0;
};

Result<ReceiptStats> load_open_receipt(WriteSession& session, int64_t run_id) {
  Value p[] = {Value::integer(run_id)};
  ORV_ASSIGN(Rows rows, session_rows(session,
                                     "SELECT source, edge, tbl, mode, rows_in, inserted, updated, deleted, unchanged, "
                                     "conflicts, calls, bytes, caught, missed, watermark, state FROM ingest_stats "
                                     "WHERE run_id = $1",
                                     p));
  if (rows.empty() || rows[0].size() < 16) return refuse("ingest: no receipt " + std::to_string(run_id));
  const ValueList& r = rows[0];
  if (value_as_text(r[15]) != "open") return refuse("ingest: receipt " + std::to_string(run_id) + " is already closed");
  ReceiptStats s;
  s.source = value_as_text(r[0]);
  s.edge = value_as_text(r[1]);
  s.tbl = value_as_text(r[2]);
  ORV_ASSIGN(s.mode, parse_mode(value_as_text(r[3])));
  int64_t* counters[] = {&s.rows_in, &s.inserted, &s.updated, &s.deleted, &s.unchanged,
                         &s.conflicts, &s.calls,  &s.bytes,    &s.caught,  &s.missed};
  for (size_t i = 0; i < 10; ++i) { ORV_ASSIGN(*counters[i], expect_int(r[4 + i])); }
  s.watermark = r[14];
  return s;
}

Status update_receipt_stats(WriteSession& session, int64_t run_id, const ReceiptStats& s, std::string_view state) {
  Value p[] = {Value::integer(run_id),   Value::integer(s.rows_in),   Value::integer(s.inserted),
               Value::integer(s.updated), Value::integer(s.deleted),  Value::integer(s.unchanged),
               Value::integer(s.conflicts), Value::integer(s.calls),  Value::integer(s.bytes),
               Value::integer(s.caught),  Value::integer(s.missed),   s.watermark,
               Value::text(std::string(state))};
  ORV_TRY(session.query("UPDATE ingest_stats SET rows_in = $2, inserted = $3, updated = $4, deleted = $5, "
                        "unchanged = $6, conflicts = $7, calls = $8, bytes = $9, caught = $10, missed = $11, "
                        "watermark = $12, state = $13 WHERE run_id = $1",
                        p));
  return ok_status();
}

Status record_conflict(WriteSession& session, const std::string& source, const std::string& table, const Value& key,
                       std::string_view kind, std::string_view detail) {
  Value p[] = {Value::text(source), Value::text(table), digest_value(key), key, Value::text(std::string(kind)),
               Value::text(std::string(detail))};
  ORV_TRY(session.query("INSERT OR REPLACE INTO ingest_conflicts (source, tbl, pk_ref, k, kind, detail) "
                        "VALUES ($1, $2, $3, $4, $5, $6)",
                        p));
  return ok_status();
}

IngestReceipt receipt_report(const ReceiptStats& s, int64_t run_id, const IngestEdge& edge) {
  IngestReceipt r;
  r.edge = s.edge;
  r.table = s.tbl;
  r.mode = std::string(mode_word(s.mode));
  r.missed_example = s.missed_example;
  r.watermark = s.watermark;
  r.run_id = run_id;
  r.rows_in = s.rows_in;
  r.inserted = s.inserted;
  r.updated = s.updated;
  r.deleted = s.deleted;
  r.unchanged = s.unchanged;
  r.conflicts = s.conflicts;
  r.calls = s.calls;
  r.bytes = s.bytes;
  r.caught = s.caught;
  r.missed = s.missed;
  r.complete = s.mode == IngestMode::Dump && edge.presents_whole();
  return r;
}

// The receipt's definition, its edge among the resolved ones and the definition's
// policy; refused when the edge left the definition.
struct ReceiptContext {
  IngestSpec spec;
  std::vector<ResolvedEdge> edges;
  const ResolvedEdge* edge = nullptr;
};

Result<std::unique_ptr<ReceiptContext>> receipt_context(Database& db, int64_t run_id, const ReceiptStats& s) {
  auto ctx = std::make_unique<ReceiptContext>();
  ORV_ASSIGN(ctx->spec, load_ingest_spec(db, s.source));
  ORV_ASSIGN(ctx->edges, resolve_ingest_edges(db, ctx->spec));
  for (const ResolvedEdge& e : ctx->edges) {
    if (ascii_iequals(e.edge.name, s.edge)) {
      ctx->edge = &e;
      break;
    }
  }
  if (!ctx->edge) {
    return refuse("ingest: receipt " + std::to_string(run_id) + "'s edge `" + s.edge + "` is no longer declared");
  }
  return ctx;
}

Status check_costs(int64_t calls, int64_t bytes) {
  // A negative report would raise the budget left in the window.
  if (calls < 0 || bytes < 0) {
    return refuse("ingest: calls and bytes are what the fetch cost and cannot be negative (got calls " +
                  std::to_string(calls) + ", bytes " + std::to_string(bytes) + ")");
  }
  return ok_status();
}

const TableDef* session_table(WriteSession& session, std::string_view name) {
  return session.txn().bundle()->schema.live_table(name);
}

// The chunk's columns as the table defines them, and whether each takes a
// SQL-declared affinity (looked up once a chunk, not once a value).
struct ChunkColumns {
  std::vector<const ColumnDef*> defs;
  std::vector<uint8_t> convertible;
};

// Whether `v` already has the form column i stores it in: stored_form
// would hand back `v` itself.
bool in_stored_form(const ChunkColumns& cols, size_t i, const Value& v) {
  const ColumnDef& column = *cols.defs[i];
  if (!exec::coerce_keeps(column.column_type, v)) return false;
  return !cols.convertible[i] || affinity_keeps(column.affinity, v);
}

// A value in the form column i stores it: the INSERT's lossless coercion
// to the column type, then a SQL-declared column's affinity. Comparing,
// keying and marking rows in any other form counts identical rows changed
// and deletes rows that were delivered.
Status stored_form(const ChunkColumns& cols, size_t i, const Value& v, Value& out) {
  const ColumnDef& column = *cols.defs[i];
  // Written into `out` once: most values already have their stored form.
  if (exec::coerce_keeps(column.column_type, v)) {
    out = v;
  } else {
    auto changed = exec::coerce_param(i, column.column_type, v);
    if (!changed.ok()) {
      return EngineError::type_mismatch("ingest: " + v.debug_string() + " does not fit column `" + column.name +
                                        "` (" + std::string(column_type_debug_name(column.column_type)) + ")");
    }
    if (*changed) {
      out = std::move(**changed);
    } else {
      out = v;
    }
  }
  if (cols.convertible[i] && !affinity_keeps(column.affinity, out.kind())) {
    out = apply_affinity(column.affinity, std::move(out));
  }
  return ok_status();
}

// Whether each of the row's values already has its stored form, so that
// the row can be used where it stands (most rows: no copy).
bool row_in_stored_form(const ChunkColumns& cols, const ValueList& row) {
  for (size_t i = 0; i < row.size(); ++i)
    if (!in_stored_form(cols, i, row[i])) return false;
  return true;
}

// The row's values in their stored form, written to `out`.
Status form_row(const ChunkColumns& cols, const ValueList& row, Value* out) {
  for (size_t i = 0; i < row.size(); ++i) ORV_TRY(stored_form(cols, i, row[i], out[i]));
  return ok_status();
}

using Digest = std::array<uint8_t, 32>;

// A digest's first four bytes read big-endian: as integers they order
// digests as their bytes do, unless they tie.
uint64_t digest_head(const Digest& d) { return load_be64(d.data()) >> 32; }

// The positions of `digests` in byte order, which is the order of their
// mark keys. Their first four bytes, read big-endian, order nearly all of
// them as plain integers (two random digests of a batch rarely share
// them): those are sorted by a radix sort of three passes (random digests
// would mispredict a comparison sort's branches), and whole digests are
// compared only where those bytes tie.
std::vector<size_t> digest_order(const std::vector<Digest>& digests) {
  struct Head {
    uint64_t bytes;
    size_t at;
  };
  const size_t n = digests.size();
  std::vector<Head> heads(n);
  for (size_t i = 0; i < n; ++i) heads[i] = Head{digest_head(digests[i]), i};
  radix_sort_by(heads, [](const Head& h) { return h.bytes; });
  for (size_t from = 0; from < n;) {
    size_t to = from + 1;
    while (to < n && heads[to].bytes == heads[from].bytes) ++to;
    if (to - from > 1) {
      std::sort(heads.begin() + static_cast<ptrdiff_t>(from), heads.begin() + static_cast<ptrdiff_t>(to),
                [&](const Head& x, const Head& y) { return digests[x.at] < digests[y.at]; });
    }
    from = to;
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = heads[i].at;
  return order;
}

}  // namespace

// ---- Cursor comparison ----------------------------------------------------------

std::string cursor_sort_text(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "";
    case ValueKind::Int: return std::to_string(v.as_int());
    case ValueKind::Float: {
      const double d = v.as_float();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
      char buf[400];
      auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      return std::string(buf, res.ptr);
    }
    case ValueKind::Text: return v.as_text();
    default: return v.debug_string();
  }
}

bool cursor_greater(const Value& a, const Value& b) {
  using K = ValueKind;
  if (b.is_null()) return true;
  if (a.is_null()) return false;
  const bool an = a.is(K::Int) || a.is(K::Float);
  const bool bn = b.is(K::Int) || b.is(K::Float);
  if (an && bn) {
    if (a.is(K::Int) && b.is(K::Int)) return a.as_int() > b.as_int();
    const double x = a.is(K::Int) ? static_cast<double>(a.as_int()) : a.as_float();
    const double y = b.is(K::Int) ? static_cast<double>(b.as_int()) : b.as_float();
    return x > y;
  }
  // Their debug texts would order 999999999999999 above 1000000000000000
  // and -5 below -50, and a watermark would step back.
  if (a.is(K::Timestamp) && b.is(K::Timestamp)) return a.as_timestamp() > b.as_timestamp();
  if (a.is(K::Blob) && b.is(K::Blob)) {
    const Bytes& x = a.as_blob();
    const Bytes& y = b.as_blob();
    return std::lexicographical_compare(y.begin(), y.end(), x.begin(), x.end());
  }
  return cursor_sort_text(a) > cursor_sort_text(b);
}

std::string cursor_verdict(int64_t caught, int64_t missed) {
  if (missed > 0) return "unsafe";
  if (caught <= 0) return "unknown";
  return "safe";
}

std::string IngestReceipt::summary_text() const {
  return mode + " on `" + table + "`: " + std::to_string(rows_in) + " row(s) in — +" + std::to_string(inserted) +
         " ~" + std::to_string(updated) + " -" + std::to_string(deleted) + " =" + std::to_string(unchanged) + ", " +
         std::to_string(conflicts) + " conflict(s), " + std::to_string(calls) + " call(s) " + std::to_string(bytes) +
         " byte(s)" + (complete ? "" : " — a delta cannot see deletes");
}

std::string IngestReceipt::cursor_verdict_text() const {
  if (cursor_state == "safe") {
    return "cursor safe so far: " + std::to_string(caught) + " changed rows all carried a moved cursor";
  }
  if (cursor_state == "unsafe") {
    std::string out = "cursor UNSAFE: " + std::to_string(missed) + " of " +
                      std::to_string(saturating_add(missed, caught)) + " changed rows would NOT have been caught by it";
    if (!missed_example.is_null()) out += " (e.g. the row keyed " + missed_example.debug_string() + ")";
    return out;
  }
  return "cursor unverified (no dump has tested it yet)";
}

// ---- Begin ------------------------------------------------------------------------

Result<int64_t> ingest_begin(Database& db, std::string_view source, std::string_view target, IngestMode mode) {
  ORV_ASSIGN(IngestSpec spec, load_ingest_spec(db, source));
  ORV_ASSIGN(std::vector<ResolvedEdge> edges, resolve_ingest_edges(db, spec));
  const std::string src(source), tgt(target), word(mode_word(mode));
  const ResolvedEdge* chosen = nullptr;
  for (const ResolvedEdge& e : edges) {
    if (ascii_iequals(e.edge.name, target)) {
      chosen = &e;
      break;
    }
  }
  if (!chosen) {
    std::vector<const ResolvedEdge*> fit;
    for (const ResolvedEdge& e : edges) {
      if (ascii_iequals(e.edge.table, target) && e.edge.presents_whole() == (mode == IngestMode::Dump))
        fit.push_back(&e);
    }
    if (fit.empty()) {
      std::string declared;
      for (size_t i = 0; i < spec.edges.size(); ++i) {
        if (i > 0) declared += ", ";
        declared += spec.edges[i].name + " (" + std::string(strategy_word(spec.edges[i].strategy)) + " " +
                    spec.edges[i].table + ")";
      }
      return refuse("ingest `" + src + "`: no edge presents `" + tgt + "` as a " + word +
                    ". Declared edges: " + declared);
    }
    if (fit.size() > 1) {
      return refuse("ingest `" + src + "`: " + std::to_string(fit.size()) + " edges present `" + tgt + "` as a " +
                    word + " — name the edge instead");
    }
    chosen = fit[0];
  }
  const IngestEdge& e = chosen->edge;
  if (mode == IngestMode::Delta && e.presents_whole()) {
    return refuse("ingest `" + src + "`: edge `" + e.name +
                  "` presents the WHOLE table, so a delta receipt through it would record a partial read as a "
                  "complete one. Name the delta edge for `" + chosen->table + "`, or take this one as a dump");
  }
  if (mode == IngestMode::Dump && e.kind != EdgeKind::Root) {
    return refuse("ingest `" + src + "`: edge `" + e.name + "` is " + std::string(edge_kind_word(e.kind)) +
                  ", so it is SCOPED to the keys that drove it — a dump receipt through it would read every row it "
                  "was never asked about as a delete. Take it as a delta: a derived receipt upserts what it fetched "
                  "and never infers a delete");
  }
  if (mode == IngestMode::Dump && !e.presents_whole()) {
    return refuse("ingest `" + src + "`: edge `" + e.name + "` is a " + std::string(strategy_word(e.strategy)) +
                  ", which does not present the whole table — a dump receipt through it would read every absent row "
                  "as a delete");
  }
  ORV_ASSIGN(TableListing tables, db.list_tables());
  ORV_ASSIGN(auto session, db.begin_without_context());
  int64_t run_id = 0;
  Status st = [&]() -> Status {
    ORV_TRY(ensure_ingest_tables(*session, tables));
    Value p[] = {Value::text(src), Value::text(chosen->table)};
    ORV_ASSIGN(Rows open, session_rows(*session,
                                       "SELECT run_id FROM ingest_stats WHERE source = $1 AND tbl = $2 AND "
                                       "state = 'open'",
                                       p));
    if (!open.empty() && !open[0].empty()) {
      const Value& id = open[0][0];
      return refuse("ingest `" + src + "`: receipt " +
                    (id.is(ValueKind::Int) ? std::to_string(id.as_int()) : value_as_text(id)) + " is still open on `" + chosen->table +
                    "` — one receipt per table at a time, so a dump and a delta cannot interleave. Finish it, or "
                    "`ingest abandon` it");
    }
    ORV_ASSIGN(Rows max, session_rows(*session, "SELECT max(run_id) FROM ingest_stats", {}));
    run_id = (!max.empty() && !max[0].empty() && max[0][0].is(ValueKind::Int)) ? max[0][0].as_int() + 1 : 1;
    Value row[] = {Value::integer(run_id),        Value::text(src),  Value::text(e.name),
                   Value::text(chosen->table),    Value::text(word), Value::integer(ingest_now_micros())};
    ORV_TRY(session->query("INSERT INTO ingest_stats (run_id, source, edge, tbl, mode, ts_micros, rows_in, inserted, "
                           "updated, deleted, unchanged, conflicts, calls, bytes, changed, caught, missed, watermark, "
                           "verdict, state, note) VALUES ($1, $2, $3, $4, $5, $6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
                           "NULL, '', 'open', '')",
                           row));
    return ok_status();
  }();
  ORV_TRY(finish_session(std::move(session), std::move(st)));
  return run_id;
}

// ---- Rows ----------------------------------------------------------------------------

namespace {

Status push_chunk(Database& db, WriteSession& session, int64_t run_id, const std::vector<std::string>& columns,
                  const std::vector<ValueList>& rows, int64_t calls, int64_t bytes, IngestReceipt& report) {
  ORV_ASSIGN(ReceiptStats s, load_open_receipt(session, run_id));
  ORV_ASSIGN(auto ctx, receipt_context(db, run_id, s));
  const ResolvedEdge& edge = *ctx->edge;
  const bool whole = edge.edge.presents_whole();

  // The cursor this receipt tracks, and for a dump the delta edge's
  // watermark it is tried against.
  std::optional<std::string> cursor_name;
  std::optional<Value> trial;
  if (whole) {
    for (const ResolvedEdge& d : ctx->edges) {
      if (!ascii_iequals(d.table, edge.table) || d.edge.strategy != FetchStrategy::Delta) continue;
      ORV_ASSIGN(IngestState st, read_ingest_state_txn(session, s.source, d.edge.name, edge_fingerprint(d.edge)));
      if (!st.watermark.is_null()) {
        trial = st.watermark;
        cursor_name = d.edge.cursor;
      }
      break;
    }
  } else {
    cursor_name = edge.edge.cursor;
  }

  if (!rows.empty()) {
    if (columns.empty()) return refuse("ingest: a receipt chunk must name its columns");
    const TableDef* table = session_table(session, edge.table);
    if (!table) return refuse("ingest: `" + edge.table + "` is not a table");
    ChunkColumns cols;
    std::vector<const ColumnDef*>& defs = cols.defs;
    std::vector<std::string> names;
    for (const std::string& c : columns) {
      const ColumnDef* def = nullptr;
      if (table->implicit_rowid && ascii_iequals(c, "rowid")) {
        def = &table->columns[table->primary_key[0]];
      } else {
        for (const ColumnDef& col : table->user_columns())
          if (ascii_iequals(col.name, c)) def = &col;
      }
      if (!def) {
        return refuse("ingest: `" + edge.table + "` has no column `" + c +
                      "` — the row keys must be columns of the table the edge fills");
      }
      // The UPDATE would keep the last of two values and the INSERT refuse
      // the pair: one column named twice is refused up front.
      if (std::find(defs.begin(), defs.end(), def) != defs.end()) {
        return refuse("ingest: a receipt chunk names column `" + c + "` twice");
      }
      defs.push_back(def);
      names.push_back(table->implicit_rowid && def == &table->columns[table->primary_key[0]] ? std::string("rowid")
                                                                                               : def->name);
    }
    for (const ColumnDef* def : defs) cols.convertible.push_back(column_is_convertible(*def) ? 1 : 0);
    std::optional<size_t> key_at, cursor_at;
    for (size_t i = 0; i < names.size(); ++i) {
      if (ascii_iequals(names[i], edge.key_column)) key_at = i;
      if (cursor_name && ascii_iequals(names[i], *cursor_name)) cursor_at = i;
    }
    if (!key_at) {
      return refuse("ingest: every row must carry `" + edge.key_column + "`, the row identity of `" + edge.table +
                    "` — without it a re-read cannot be harmless");
    }
    std::string list, holes, sets;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) {
        list += ", ";
        holes += ", ";
      }
      list += quote_ident(names[i]);
      holes += "$" + std::to_string(i + 1);
    }
    size_t n = 2;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i == *key_at) continue;
      if (!sets.empty()) sets += ", ";
      sets += quote_ident(names[i]) + " = $" + std::to_string(n++);
    }
    const std::string t = quote_ident(edge.table), k = quote_ident(edge.key_column);
    ORV_ASSIGN(auto select, session.prepare("SELECT " + list + " FROM " + t + " WHERE " + k + " = $1"));
    ORV_ASSIGN(auto insert, session.prepare("INSERT INTO " + t + " (" + list + ") VALUES (" + holes + ")"));
    std::shared_ptr<const CompiledPlan> update;
    if (!sets.empty()) {
      ORV_ASSIGN(update, session.prepare("UPDATE " + t + " SET " + sets + " WHERE " + k + " = $1"));
    }
    std::optional<uint32_t> seen;
    if (whole) {
      ORV_ASSIGN(seen, session_table_id(session, "ingest_seen"));
    }
    const bool local = ctx->spec.policy == SourcePolicy::Local;
    const Value source_v = Value::text(s.source), table_v = Value::text(edge.table), run_v = Value::integer(run_id);
    // Where a write rewrites only its own row (no trigger, foreign key or
    // policy on the table, and no conflict rows whose triggers could reach
    // it), the chunk's stored rows are read up front in one walk in key
    // order: the rows before the first one refused, which the loop below
    // then refuses in its turn.
    // The rows read ahead, in their stored form: a row already in it is
    // used where it stands, the others' values lie end to end in one
    // buffer of `width` values a row. Their keys lie side by side.
    const size_t width = names.size();
    constexpr size_t kAsGiven = SIZE_MAX;
    std::vector<size_t> formed_at;
    std::vector<Value> formed_values, ready_keys;
    size_t ready = 0;
    std::optional<WriteSession::PointRows> ahead;
    bool read_ahead = false;
    if (update && !local) { ORV_ASSIGN(read_ahead, session.rewrites_by_key(*update)); }
    if (read_ahead) {
      formed_at.reserve(rows.size());
      ready_keys.reserve(rows.size());
      for (const ValueList& row : rows) {
        if (row.size() != width || row[*key_at].is_null()) break;
        if (row_in_stored_form(cols, row)) {
          formed_at.push_back(kAsGiven);
          ready_keys.push_back(row[*key_at]);
        } else {
          const size_t end = formed_values.size();
          formed_values.resize(end + width);
          if (!form_row(cols, row, formed_values.data() + end).ok()) {
            formed_values.resize(end);
            break;
          }
          formed_at.push_back(end);
          ready_keys.push_back(formed_values[end + *key_at]);
        }
        ++ready;
      }
      // The SELECT's one parameter is each row's key.
      ORV_ASSIGN(ahead, session.first_rows(*select, WriteSession::ParamRows{ready_keys.data(), ready, 1, 1}));
    }
    // Where the chunk names every column of the table in its order, a row
    // read ahead whose stored bytes are those its incoming row encodes to
    // holds the same values bit for bit (the codec refuses a value not of
    // its column's kind): it is counted unchanged without being decoded.
    bool whole_rows = ahead && ahead->columns.size() == ahead->types.size();
    for (size_t i = 0; whole_rows && i < ahead->columns.size(); ++i) whole_rows = ahead->columns[i] == i;
    Bytes encoded;
    ValueList formed(width);
    ValueList update_params;
    std::vector<Value> marked_keys;
    if (seen) marked_keys.reserve(rows.size());
    for (size_t at = 0; at < rows.size(); ++at) {
      const ValueList& row = rows[at];
      if (row.size() != names.size()) {
        return refuse("ingest: a row has " + std::to_string(row.size()) + " value(s) but " +
                      std::to_string(names.size()) + " column(s) were named");
      }
      s.rows_in += 1;
      if (row[*key_at].is_null()) {
        return refuse("ingest: a row carries NULL in `" + edge.key_column + "`, the row identity");
      }
      // A row read ahead stands unless an earlier row of the chunk names it.
      const bool was_read = ahead && at < ready && !ahead->repeated[at];
      std::span<const Value> values;
      if (ahead && at < ready) {
        values = formed_at[at] == kAsGiven ? std::span<const Value>(row)
                                           : std::span<const Value>(formed_values.data() + formed_at[at], width);
      } else if (row_in_stored_form(cols, row)) {
        values = row;
      } else {
        ORV_TRY(form_row(cols, row, formed.data()));
        values = formed;
      }
      const Value& key = values[*key_at];
      // The stored row's value of each named column.
      std::optional<ValueList> fetched;
      const ValueList* stored = nullptr;
      std::span<const uint16_t> picks;
      bool same_bytes = false;
      if (was_read) {
        if (ahead->stored.has(at)) {
          const std::string_view bytes = ahead->stored.row(at);
          same_bytes = whole_rows && row::encode_into(values, ahead->types, encoded).ok() && as_view(encoded) == bytes;
          if (!same_bytes) {
            ORV_ASSIGN(fetched, row::decode(as_bytes(bytes), ahead->types));
            stored = &*fetched;
            picks = ahead->columns;
          }
        }
      } else {
        Value kp[] = {key};
        ORV_ASSIGN(fetched, session.first_row(*select, kp));
        if (fetched) stored = &*fetched;
      }
      bool changed = false;
      if (same_bytes) {
        s.unchanged += 1;
      } else if (!stored) {
        ORV_TRY(session.execute_plan(std::nullopt, *insert, values));
        s.inserted += 1;
        changed = true;
      } else {
        const ValueList& old = *stored;
        const size_t compared = picks.empty() ? old.size() : picks.size();
        bool equal = true;
        for (size_t i = 0; i < std::min(compared, values.size()) && equal; ++i)
          equal = values_equal_canonical(picks.empty() ? old[i] : old[picks[i]], values[i]);
        if (equal) {
          s.unchanged += 1;
        } else if (local) {
          ORV_TRY(record_conflict(session, s.source, edge.table, key, "differs", kDiffersDetail));
          s.conflicts += 1;
        } else {
          // A chunk naming the key alone has nothing to assign: its key can
          // still differ from the stored one that compares equal to it (a
          // NOCASE text, 1 against 1.0 in an `any` key), and the update then
          // writes nothing, as an UPDATE leaves a row's key as it is.
          if (update) {
            update_params.clear();
            update_params.push_back(key);
            for (size_t i = 0; i < values.size(); ++i)
              if (i != *key_at) update_params.push_back(values[i]);
            if (was_read) {
              // The whole row just read: the write does not look it up again.
              ORV_TRY(session.update_by_key(*update, update_params, *stored));
            } else {
              ORV_TRY(session.update_by_key(*update, update_params));
            }
          }
          s.updated += 1;
          changed = true;
        }
      }
      if (cursor_at) {
        const Value& v = values[*cursor_at];
        if (cursor_greater(v, s.watermark)) s.watermark = v;
        if (changed && trial) {
          if (cursor_greater(v, *trial)) {
            s.caught += 1;
          } else {
            s.missed += 1;
            if (s.missed_example.is_null()) s.missed_example = key;
          }
        }
      }
      // The stored row's own key is what the finish finds it by: an
      // incoming key equal to it under the key's comparison (a NOCASE text
      // in another case, 1.0 for 1 in an `any` key) is not the same value,
      // and marking it would leave the row it matched unseen and deleted.
      if (seen) marked_keys.push_back(stored ? (*stored)[picks.empty() ? *key_at : picks[*key_at]] : key);
    }
    const std::vector<Digest> marks = value_digests(marked_keys);
    // Marks land on digests all over their tree: in digest order (byte
    // order, as their keys sort) each leaf is found once, still in the
    // cache, for its run of new marks.
    // One mark's blob holds each digest in turn, in the room the first took.
    // In that order the run of marks is written as one, each descent
    // starting from the turns the mark before took. A chunk's marks land
    // about one a leaf once the tree holds many chunks' worth: a full leaf
    // is split, its neighbours (out of the caches) left unread.
    Value mark[] = {source_v, table_v, Value::blob(Bytes()), run_v};
    Value mark_ahead[] = {source_v, table_v, Value::blob(Bytes()), run_v};
    const std::vector<size_t> order = digest_order(marks);
    // Each mark's leaf is out of the caches: it is asked for a few marks
    // before its write, through a blob of its own.
    const auto mark_at = [&](Value* into, size_t i) -> std::span<const Value> {
      const Digest& digest = marks[order[i]];
      into[2].as_blob_mut().assign(digest.begin(), digest.end());
      return std::span<const Value>(into, 4);
    };
    ORV_TRY(session.put_rows(
        *seen, order.size(), [&](size_t i) { return mark_at(mark, i); }, true, btree::FullLeaf::Split,
        [&](size_t i) { return mark_at(mark_ahead, i); }));
  }
  s.calls = saturating_add(s.calls, calls);
  s.bytes = saturating_add(s.bytes, bytes);
  ORV_TRY(update_receipt_stats(session, run_id, s, "open"));
  report = receipt_report(s, run_id, edge.edge);
  return ok_status();
}

}  // namespace

Result<IngestReceipt> ingest_rows(Database& db, int64_t run_id, const std::vector<std::string>& columns,
                                  const std::vector<ValueList>& rows, int64_t calls, int64_t bytes) {
  ORV_TRY(check_costs(calls, bytes));
  ORV_ASSIGN(auto session, db.begin_without_context());
  IngestReceipt report;
  Status st = push_chunk(db, *session, run_id, columns, rows, calls, bytes, report);
  ORV_TRY(finish_session(std::move(session), std::move(st)));
  return report;
}

// ---- Finish -----------------------------------------------------------------------------

namespace {

// Pages of table keys whose marks are looked up together. Each batch walks
// the whole mark tree once (its digests spread over all of it), so fewer,
// larger batches mean fewer walks of a tree that outgrows the caches; a
// fixed count keeps memory from growing with the table. Only the digests
// and keys of a batch are held: its mark keys are built a slice of
// kMarkSlicePages pages at a time, in digest order, so that the slices
// together still walk the tree once.
constexpr size_t kProbePages = 64;
constexpr size_t kMarkSlicePages = 4;
constexpr size_t kPrefetchAhead = 8;

// The column a SELECT of one table reads when it reads nothing else: one
// plain column, nothing joined, grouped or computed.
std::optional<uint16_t> single_column_read(const CompiledPlan& plan) {
  const SelectPlan* body = plan.stmt.get<SelectPlan>();
  if (body == nullptr || !plan.subplans.empty() || !body->joins.empty() || body->joined_filter || body->post_filter ||
      body->aggregation || !body->windows.empty() || body->distinct || body->order_junk != 0 ||
      body->projection.size() != 1) {
    return std::nullopt;
  }
  const auto* column = std::get_if<ProjectionItem::Column>(&body->projection[0].node);
  if (column == nullptr) return std::nullopt;
  return column->column;
}

// The key column when the sweep's two reads only walk the table's keys in
// key order: the opening read filters nothing (a policy arrives as a
// filter, on every read of the table), each later one is the planner's key
// range after the last key, and the column's values order as its keys do
// (no NaN, no mix of kinds).
std::optional<uint16_t> plain_key_walk(const CompiledPlan& first, const CompiledPlan& next, const TableDef& table) {
  const std::optional<uint16_t> column = single_column_read(first);
  if (!column || single_column_read(next) != column || first.stmt.get<SelectPlan>()->filter) return std::nullopt;
  if (first.stmt.get<SelectPlan>()->table_id != table.id || next.stmt.get<SelectPlan>()->table_id != table.id ||
      table.primary_key.size() != 1 || table.primary_key[0] != *column || *column >= table.columns.size()) {
    return std::nullopt;
  }
  if (next.stmt.get<SelectPlan>()->access.get<AccessPath::PkRange>() == nullptr) return std::nullopt;
  switch (table.columns[*column].column_type) {
    case ColumnType::Int64:
    case ColumnType::Text:
    case ColumnType::Blob:
    case ColumnType::Timestamp:
      return column;
    default:
      return std::nullopt;
  }
}

// Pages through the table's keys in key order and settles each batch's
// unseen keys before reading on, so memory stays one batch whatever the
// table's size.
Status sweep_unseen(WriteSession& session, const ResolvedEdge& edge, bool local, ReceiptStats& s) {
  const uint64_t chunk = rretl_chunk_size();
  // A page size from the environment may be as large as it likes.
  const auto pages_of = [&](uint64_t count) { return chunk > UINT64_MAX / count ? UINT64_MAX : chunk * count; };
  const size_t slice = static_cast<size_t>(std::min<uint64_t>(pages_of(kMarkSlicePages), SIZE_MAX));
  const std::string t = quote_ident(edge.table), k = quote_ident(edge.key_column), limit = std::to_string(chunk);
  ORV_ASSIGN(auto first, session.prepare("SELECT " + k + " FROM " + t + " ORDER BY " + k + " LIMIT " + limit));
  ORV_ASSIGN(auto next, session.prepare("SELECT " + k + " FROM " + t + " WHERE " + k + " > $1 ORDER BY " + k +
                                        " LIMIT " + limit));
  ORV_ASSIGN(const uint32_t seen, session_table_id(session, "ingest_seen"));
  ORV_ASSIGN(auto del, session.prepare("DELETE FROM " + t + " WHERE " + k + " = $1"));
  // Where the statements only walk the keys, the keys are read from the
  // table's tree straight away, the rest of each row left undecoded.
  const TableDef* table = session_table(session, edge.table);
  const std::optional<uint16_t> key_column = table ? plain_key_walk(*first, *next, *table) : std::nullopt;
  const bool direct = key_column.has_value();
  std::vector<bool> wanted;
  if (direct) {
    wanted.assign(table->columns.size(), false);
    wanted[*key_column] = true;
  }
  const Value prefix[] = {Value::text(s.source), Value::text(edge.table)};
  std::optional<Value> last;
  std::vector<Value> keys;
  std::vector<Value> digests_in_order;
  std::vector<bool> marked;
  bool more = true;
  while (more) {
    keys.clear();
    if (direct) {
      const uint64_t batch = pages_of(kProbePages);
      const std::span<const Value> after = last ? std::span<const Value>(&*last, 1) : std::span<const Value>();
      ORV_TRY(session.columns_after_key(table->id, after, wanted, [&](const ValueList& row) -> Result<bool> {
        keys.push_back(row[*key_column]);
        return keys.size() < batch;
      }));
      more = keys.size() >= batch;
      if (!keys.empty()) last = keys.back();
    }
    for (size_t pages = 0; !direct && more && pages < kProbePages; ++pages) {
      Rows page;
      if (last) {
        Value p[] = {*last};
        ORV_ASSIGN(StatementResult r, session.execute_plan(std::nullopt, *next, p));
        ORV_ASSIGN(page, expect_rows(std::move(r)));
      } else {
        ORV_ASSIGN(StatementResult r, session.execute_plan(std::nullopt, *first, {}));
        ORV_ASSIGN(page, expect_rows(std::move(r)));
      }
      for (ValueList& row : page) {
        if (!row.empty()) keys.push_back(std::move(row[0]));
      }
      if (!keys.empty()) last = keys.back();
      more = page.size() >= chunk;
    }
    // The marks are asked in digest order, which is their key order: the
    // digests sort as plain 32-byte arrays, cheaper than their encoded keys.
    const std::vector<Digest> digests = value_digests(keys);
    const std::vector<size_t> order = digest_order(digests);
    marked.assign(keys.size(), false);
    for (size_t from = 0; from < order.size(); from += slice) {
      const size_t n = std::min(slice, order.size() - from);
      // The mark keys share their source and table, encoded once; each
      // slot's blob takes the next digest in the room it already has.
      if (digests_in_order.size() < n) digests_in_order.resize(n, Value::blob(Bytes()));
      for (size_t j = 0; j < n; ++j) {
        // The digests are read in sorted order, all over a batch that does
        // not fit the caches: each is asked for a few keys ahead.
        if (j + kPrefetchAhead < n) __builtin_prefetch(digests[order[from + j + kPrefetchAhead]].data());
        const Digest& d = digests[order[from + j]];
        digests_in_order[j].as_blob_mut().assign(d.begin(), d.end());
      }
      ORV_ASSIGN(std::vector<bool> marked_sorted,
                 session.rows_present(seen, prefix, std::span<const Value>(digests_in_order.data(), n)));
      for (size_t j = 0; j < n; ++j) marked[order[from + j]] = marked_sorted[j];
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      if (marked[i]) continue;
      const Value& key = keys[i];
      if (local) {
        ORV_TRY(record_conflict(session, s.source, edge.table, key, "vanished", kVanishedDetail));
        s.conflicts += 1;
      } else {
        Value p[] = {key};
        ORV_TRY(session.execute_plan(std::nullopt, *del, p));
        s.deleted += 1;
      }
    }
  }
  return ok_status();
}

Status close_receipt(Database& db, WriteSession& session, int64_t run_id, IngestReceipt& report) {
  ORV_ASSIGN(ReceiptStats s, load_open_receipt(session, run_id));
  ORV_ASSIGN(auto ctx, receipt_context(db, run_id, s));
  const ResolvedEdge& edge = *ctx->edge;
  const std::string table_q = quote_ident(edge.table);
  Value st_p[] = {Value::text(s.source), Value::text(edge.table)};
  if (s.mode == IngestMode::Dump) {
    if (s.rows_in == 0) {
      // An empty dump is far more often a fetch that failed than a source
      // that emptied: finishing it would wipe the table.
      ORV_ASSIGN(Rows count, session_rows(session, "SELECT count(*) FROM " + table_q, {}));
      const bool counted = !count.empty() && !count[0].empty() && count[0][0].is(ValueKind::Int);
      const int64_t n = counted ? count[0][0].as_int() : 0;
      if (n > 0) {
        return refuse("ingest: receipt " + std::to_string(run_id) + " is a dump that received no rows, but `" +
                      edge.table + "` holds " + std::to_string(n) +
                      " row(s) — finishing it would delete them all. If the fetch failed, `ingest_abandon` the "
                      "receipt; if the source really is empty, delete the rows yourself");
      }
    }
    ORV_TRY(sweep_unseen(session, edge, ctx->spec.policy == SourcePolicy::Local, s));
    ORV_TRY(clear_seen_marks(session, st_p));
  }
  report = receipt_report(s, run_id, edge.edge);
  const int64_t changed = s.inserted + s.updated + s.deleted;
  const std::string fp = edge_fingerprint(edge.edge);
  ORV_ASSIGN(IngestState own, read_ingest_state_txn(session, s.source, edge.edge.name, fp));
  own.receipts = saturating_add(own.receipts, 1);
  if (changed > 0) own.changed_receipts = saturating_add(own.changed_receipts, 1);
  const std::optional<std::string> own_cursor = resolve_cursor_column(edge);
  if (own_cursor) {
    own.cursor_col = *own_cursor;
    if (s.mode == IngestMode::Dump) {
      own.caught = saturating_add(own.caught, s.caught);
      own.missed = saturating_add(own.missed, s.missed);
      own.cursor_state = cursor_verdict(own.caught, own.missed);
    }
    if (cursor_greater(s.watermark, own.watermark) && !s.watermark.is_null()) own.watermark = s.watermark;
  }
  ORV_TRY(write_ingest_state(session, s.source, edge.edge.name, fp, own));
  std::optional<std::string> credited;
  if (s.mode == IngestMode::Dump) {
    for (const ResolvedEdge& d : ctx->edges) {
      if (!ascii_iequals(d.table, edge.table) || d.edge.strategy != FetchStrategy::Delta) continue;
      const std::string dfp = edge_fingerprint(d.edge);
      ORV_ASSIGN(IngestState ds, read_ingest_state_txn(session, s.source, d.edge.name, dfp));
      ds.caught = saturating_add(ds.caught, s.caught);
      ds.missed = saturating_add(ds.missed, s.missed);
      ds.cursor_state = cursor_verdict(ds.caught, ds.missed);
      if (auto c = resolve_cursor_column(d)) ds.cursor_col = *c;
      ORV_TRY(write_ingest_state(session, s.source, d.edge.name, dfp, ds));
      credited = ds.cursor_state;
    }
  }
  Value ch[] = {Value::integer(run_id), Value::integer(changed > 0 ? 1 : 0)};
  ORV_TRY(session.query("UPDATE ingest_stats SET changed = $2 WHERE run_id = $1", ch));
  ORV_TRY(update_receipt_stats(session, run_id, s, "closed"));
  report.cursor_state = credited ? *credited : own.cursor_state;
  report.missed_example = Value();
  if (own_cursor) report.watermark = own.watermark;
  return ok_status();
}

}  // namespace

Result<IngestReceipt> ingest_finish(Database& db, int64_t run_id) {
  ORV_ASSIGN(auto session, db.begin_without_context());
  IngestReceipt report;
  Status st = close_receipt(db, *session, run_id, report);
  ORV_TRY(finish_session(std::move(session), std::move(st)));
  return report;
}

Status ingest_abandon(Database& db, int64_t run_id) {
  ORV_ASSIGN(auto session, db.begin_without_context());
  Status st = [&]() -> Status {
    ORV_ASSIGN(ReceiptStats s, load_open_receipt(*session, run_id));
    Value p[] = {Value::text(s.source), Value::text(s.tbl)};
    ORV_TRY(clear_seen_marks(*session, p));
    return update_receipt_stats(*session, run_id, s, "abandoned");
  }();
  return finish_session(std::move(session), std::move(st));
}

namespace {

Result<IngestReceipt> one_call(Database& db, std::string_view source, std::string_view target, IngestMode mode,
                               const std::vector<std::string>& columns, const std::vector<ValueList>& rows,
                               int64_t calls, int64_t bytes) {
  ORV_TRY(check_costs(calls, bytes));
  ORV_ASSIGN(int64_t run_id, ingest_begin(db, source, target, mode));
  auto pushed = ingest_rows(db, run_id, columns, rows, calls, bytes);
  if (!pushed.ok()) {
    (void)ingest_abandon(db, run_id);
    return std::move(pushed).error();
  }
  return ingest_finish(db, run_id);
}

}  // namespace

Result<IngestReceipt> ingest_dump(Database& db, std::string_view source, std::string_view target,
                                  const std::vector<std::string>& columns, const std::vector<ValueList>& rows,
                                  int64_t calls, int64_t bytes) {
  return one_call(db, source, target, IngestMode::Dump, columns, rows, calls, bytes);
}

Result<IngestReceipt> ingest_delta(Database& db, std::string_view source, std::string_view target,
                                   const std::vector<std::string>& columns, const std::vector<ValueList>& rows,
                                   int64_t calls, int64_t bytes) {
  return one_call(db, source, target, IngestMode::Delta, columns, rows, calls, bytes);
}

}  // namespace orvane
