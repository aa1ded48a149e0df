// Map state, row classification and propagation, the one-shot sync and the
// dry-run check.
#include <array>
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/btree/cursor.h"
#include "core/engine/engine.h"
#include "core/engine/index_entries.h"
#include "core/engine/row_txn.h"
#include "core/engine/row_write.h"
#include "core/row/row.h"
#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "database/ingest/ingest.h"
#include "database/map/map.h"
#include "database/policy/policy_store.h"
#include "database/rretl/lineage.h"
#include "database/trigger/record.h"
#include "spell/interp/scalar.h"
#include "sql/dbref.h"
#include "types/blake3.h"
#include "types/radix_sort.h"
#include "types/bytes.h"
#include "types/keycode.h"

namespace orvane {

namespace {

using rretl_map::MapPairSql;
using rretl_map::ResolvedTable;
using rretl_map::SourceRowAction;
using rretl_map::StateHashes;
using rretl_map::TargetRowAction;
using SA = SourceRowAction::Tag;
using TA = TargetRowAction::Tag;

const std::vector<std::string> kStateColumns = {"map", "tbl", "pk_enc", "k", "a_hash", "b_hash", "ts_micros"};

EngineError refuse(std::string message) { return EngineError::unsupported(std::move(message)); }

template <class T>
Status status_of(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return ok_status();
}

std::string q(std::string_view name) { return sql::quote_ident(name); }
std::string bq(std::string_view name) { return "`" + std::string(name) + "`"; }
std::string dbg(const Value& v) { return v.debug_string(); }

#if defined(__x86_64__) && defined(__GNUC__)
// 32 lower-case hex digits to 16 bytes, in the lanes of one register; false
// when any is not one of 0-9 a-f.
__attribute__((target("avx2"))) bool parse_hex32_avx2(const char* in, uint8_t* out) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  // Bytes from 0x80 up are negative here and fall outside both ranges.
  const __m256i digit = _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8('0' - 1)),
                                         _mm256_cmpgt_epi8(_mm256_set1_epi8('9' + 1), v));
  const __m256i letter = _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8('a' - 1)),
                                          _mm256_cmpgt_epi8(_mm256_set1_epi8('f' + 1), v));
  if (static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(digit, letter))) != 0xFFFFFFFFu) return false;
  const __m256i nibbles = _mm256_blendv_epi8(_mm256_sub_epi8(v, _mm256_set1_epi8('a' - 10)),
                                             _mm256_sub_epi8(v, _mm256_set1_epi8('0')), digit);
  // Each pair (high, low) to high * 16 + low, one per 16-bit lane.
  const __m256i pairs = _mm256_maddubs_epi16(nibbles, _mm256_set1_epi16(0x0110));
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(pairs, pairs), 0xD8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
  return true;
}

bool wide_hex() {
  static const bool wide = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return wide;
}
#endif

// Reads back only what to_hex writes (64 lower-case digits), so that equal
// digests mean equal texts.
bool parse_digest_hex(std::string_view text, Blake3Digest& out) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (text.size() == 2 * out.size() && wide_hex()) {
    return parse_hex32_avx2(text.data(), out.data()) && parse_hex32_avx2(text.data() + 32, out.data() + 16);
  }
#endif
  static constexpr auto kDigits = [] {
    std::array<uint8_t, 256> d{};
    d.fill(0xFF);
    for (int c = 0; c < 10; ++c) d['0' + c] = static_cast<uint8_t>(c);
    for (int c = 0; c < 6; ++c) d['a' + c] = static_cast<uint8_t>(10 + c);
    return d;
  }();
  if (text.size() != 2 * out.size()) return false;
  uint8_t bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t hi = kDigits[static_cast<uint8_t>(text[2 * i])];
    const uint8_t lo = kDigits[static_cast<uint8_t>(text[2 * i + 1])];
    bad |= hi | lo;
    out[i] = static_cast<uint8_t>(hi << 4 | (lo & 0x0F));
  }
  return (bad & 0xF0) == 0;
}

std::vector<Value> pair_params(std::string_view map, const ResolvedTable& t) {
  return {Value::text(std::string(map)), Value::text(t.target)};
}

// The parameters naming a key's state row, with room for `more` after them.
std::vector<Value> state_params(std::string_view map, const ResolvedTable& t, const Value& key, size_t more = 0) {
  std::vector<Value> p;
  p.reserve(3 + more);
  p.push_back(Value::text(std::string(map)));
  p.push_back(Value::text(t.target));
  p.push_back(digest_value(key));
  return p;
}

std::vector<Value> row_params(const Value& key, const std::vector<Value>& values) {
  std::vector<Value> p{key};
  p.insert(p.end(), values.begin(), values.end());
  return p;
}

// Runs statements either inside a write session or in autocommit, so the
// checks made before writing and those of the dry run share one text.
using RowReader = std::function<Result<Rows>(std::string_view, std::span<const Value>)>;

RowReader session_reader(WriteSession& txn) {
  return [&txn](std::string_view sql, std::span<const Value> p) -> Result<Rows> {
    ORV_ASSIGN(StatementResult r, rretl_map::run_statement(txn, sql, p));
    return expect_rows(std::move(r));
  };
}
RowReader autocommit_reader(Database& db) {
  return [&db](std::string_view sql, std::span<const Value> p) { return autocommit_rows(db, sql, p); };
}

// Whether the pair has any state row: a probe, not a count, since runs ask
// it in every chunk.
Result<bool> has_state(const RowReader& read, std::string_view map, const ResolvedTable& t) {
  const auto p = pair_params(map, t);
  ORV_ASSIGN(Rows rows, read("SELECT 1 FROM rretl_map_state WHERE map = $1 AND tbl = $2 LIMIT 1", p));
  return !rows.empty();
}

Result<int64_t> count_state(const RowReader& read, std::string_view map, const ResolvedTable& t) {
  const auto p = pair_params(map, t);
  ORV_ASSIGN(Rows rows, read("SELECT count(*) FROM rretl_map_state WHERE map = $1 AND tbl = $2", p));
  if (rows.empty() || rows[0].empty()) return EngineError::internal("count returned no row");
  return expect_int(rows[0][0]);
}

std::string gone_text(std::string_view map, const ResolvedTable& t, bool check) {
  if (check) {
    return "map sync `" + std::string(map) + "`: the target table `" + t.target +
           "` is GONE but the map has sync state for it \u2014 dropped or renamed away; a sync refuses rather than read "
           "it as a target-side delete of every row";
  }
  return "map sync `" + std::string(map) + "`: the target table `" + t.target +
         "` is GONE but the map has sync state for it \u2014 it was dropped or renamed away. Refusing: treating this as "
         "a target-side delete would empty `" +
         t.source + "`. Restore the table, or `map drop` + define again (which clears the state) to re-materialize it";
}

// A side that holds no row while the state remembers rows and the other
// side still has some was emptied, or dropped and created again: read row
// by row it would look like a delete of everything, and empty the other.
Result<std::optional<std::string>> emptied_side(const RowReader& read, std::string_view map, const ResolvedTable& t) {
  ORV_ASSIGN(bool any_state, has_state(read, map, t));
  if (!any_state) return std::optional<std::string>();
  ORV_ASSIGN(Rows a, read("SELECT 1 FROM " + q(t.source) + " LIMIT 1", {}));
  ORV_ASSIGN(Rows b, read("SELECT 1 FROM " + q(t.target) + " LIMIT 1", {}));
  if (a.empty() == b.empty()) return std::optional<std::string>();
  ORV_ASSIGN(int64_t state_rows, count_state(read, map, t));
  const std::string& empty = a.empty() ? t.source : t.target;
  const std::string& full = a.empty() ? t.target : t.source;
  return std::optional<std::string>("map sync `" + std::string(map) + "`: " + bq(empty) +
                                    " holds no row but the map has sync state for " + std::to_string(state_rows) +
                                    " row(s) of it while " + bq(full) +
                                    " still holds rows \u2014 it was emptied, or dropped and created again. Refusing: "
                                    "a sync would read this as a delete of every row and empty " +
                                    bq(full) + ". Restore the table, or `map drop` + define again (which clears the state)");
}

Result<Value> call1(const lens::Lens& l, const spell::ProcHandle& f, const Value& x) {
  (void)l;
  return spell::call_stored_scalar(*f, std::span<const Value>(&x, 1));
}

Result<std::vector<Value>> forward_row(const ResolvedTable& t, const Value& key, const std::vector<Value>& values) {
  std::vector<Value> out;
  const size_t n = std::min(t.columns.size(), values.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& c = t.columns[i];
    if (!c.lens) {
      out.push_back(values[i]);
      continue;
    }
    auto y = call1(*c.lens, c.lens->forward, values[i]);
    if (!y.ok()) {
      return refuse("map sync: `" + t.source + "`.`" + c.source + "` value " + dbg(values[i]) + " (row " + dbg(key) +
                    ") refused by the pair's forward: " + y.error().display());
    }
    out.push_back(std::move(y).value());
  }
  return out;
}

// Refuses a value that column `column` of `def` would not store as it is:
// converted by the column's affinity, or refused by its type. The row
// would never read back as written, so its two sides could never agree.
Status stored_as_is(std::string_view map, const TableDef& def, uint16_t column, const Value& key, const Value& v) {
  if (column >= def.columns.size()) return ok_status();
  std::optional<Value> held;
  if (def.coerces(column, v)) {
    held = v;
    def.coerce_value(column, *held);
  }
  const Value& stored = held ? *held : v;
  std::string why;
  if (!stored.is_null() && !SchemaBundle::validate_value(def, column, stored).ok()) {
    why = "its type " + std::string(column_type_debug_name(def.columns[column].column_type)) + " refuses it";
  } else if (held && !values_equal_canonical(*held, v)) {
    why = "it would hold " + dbg(*held);
  } else {
    return ok_status();
  }
  return refuse("map sync `" + std::string(map) + "`: `" + def.name + "`.`" + def.columns[column].name +
                "` would not store " + dbg(v) + " of row " + dbg(key) + " as it is \u2014 " + why +
                "; change the value or the column's type, or map the column through a pair");
}

// stored_as_is for every value of an image bound for the source (else the
// target) and, for a row to be created there, its key.
Status image_stored_as_is(std::string_view map, const ResolvedTable& t, bool source, const Value& key,
                          const std::vector<Value>& image, bool with_key) {
  const TableDef* def = (source ? t.source_def : t.target_def).get();
  if (!def) return ok_status();
  if (with_key && def->primary_key.size() == 1) ORV_TRY(stored_as_is(map, *def, def->primary_key[0], key, key));
  const size_t n = std::min(t.columns.size(), image.size());
  for (size_t i = 0; i < n; ++i) {
    const rretl_map::ResolvedColumn& c = t.columns[i];
    ORV_TRY(stored_as_is(map, *def, source ? c.source_ordinal : c.target_ordinal, key, image[i]));
  }
  return ok_status();
}

// The forward image of a source row as the target would store it.
Result<std::vector<Value>> target_image(const ResolvedTable& t, std::string_view map, const Value& key,
                                        const std::vector<Value>& values, bool create) {
  ORV_ASSIGN(std::vector<Value> image, forward_row(t, key, values));
  ORV_TRY(image_stored_as_is(map, t, false, key, image, create));
  return image;
}

Result<Value> inverse_column(const ResolvedTable& t, const rretl_map::ResolvedColumn& c, const Value& key,
                             const Value& x, const Value& y) {
  if (!c.lens) return y;
  const lens::Lens& l = *c.lens;
  const std::string where = "`" + t.target + "`.`" + c.target + "` (row " + dbg(key) + ")";
  auto inverse_refuses = [&](const EngineError& e) {
    return refuse("map sync: inverse refuses `" + t.target + "`.`" + c.target + "` value " + dbg(y) + " (row " +
                  dbg(key) + "): " + e.display());
  };
  if (l.cls == LensClass::Lossy) {
    ORV_ASSIGN(Value f, call1(l, l.forward, x));
    if (values_equal_canonical(f, y)) return x;
    return refuse("map sync: " + where +
                  " was edited on the target side, but its pair is LOSSY \u2014 the edit has no meaning on `" + t.source +
                  "`; revert the target edit or change the pair");
  }
  if (l.cls == LensClass::Bijective) {
    auto xr = call1(l, l.inverse, y);
    if (!xr.ok()) return inverse_refuses(xr.error());
    ORV_ASSIGN(Value f, call1(l, l.forward, *xr));
    if (!values_equal_canonical(f, y)) {
      return refuse("map sync: edit " + dbg(y) + " on `" + t.target + "`.`" + c.target + "` (row " + dbg(key) +
                    ") is outside the pair's image \u2014 forward(inverse(y)) = " + dbg(f));
    }
    return std::move(xr).value();
  }
  if (!l.rex) return EngineError::internal("residual lens without rex");
  ORV_ASSIGN(Value r, call1(l, l.rex, x));
  const Value args[] = {y, r};
  auto xr = spell::call_stored_scalar(*l.inverse, std::span<const Value>(args, 2));
  if (!xr.ok()) return inverse_refuses(xr.error());
  ORV_ASSIGN(Value f, call1(l, l.forward, *xr));
  if (!values_equal_canonical(f, y)) {
    return refuse("map sync: edit " + dbg(y) + " on `" + t.target + "`.`" + c.target + "` (row " + dbg(key) +
                  ") is outside the pair's image \u2014 forward(inverse(y, rex(x))) = " + dbg(f));
  }
  ORV_ASSIGN(Value r2, call1(l, l.rex, *xr));
  if (!values_equal_canonical(r2, r)) {
    return refuse("map sync: the residual does not survive the edit " + dbg(y) + " on `" + t.target + "`.`" + c.target +
                  "` (row " + dbg(key) + ") \u2014 rex(x') = " + dbg(r2) + ", rex(x) = " + dbg(r));
  }
  return std::move(xr).value();
}

// The inverse image of an edited target row, as the source would store it.
Result<std::vector<Value>> inverse_row(const ResolvedTable& t, std::string_view map, const Value& key,
                                       const std::vector<Value>& xs, const std::vector<Value>& ys) {
  std::vector<Value> out;
  const size_t n = std::min({t.columns.size(), xs.size(), ys.size()});
  for (size_t i = 0; i < n; ++i) {
    ORV_ASSIGN(Value v, inverse_column(t, t.columns[i], key, xs[i], ys[i]));
    out.push_back(std::move(v));
  }
  ORV_TRY(image_stored_as_is(map, t, true, key, out, false));
  return out;
}

Result<std::vector<Value>> inverse_row_for_create(const ResolvedTable& t, std::string_view map, const Value& key,
                                                  const std::vector<Value>& ys) {
  std::vector<Value> out;
  const size_t n = std::min(t.columns.size(), ys.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& c = t.columns[i];
    if (!c.lens) {
      out.push_back(ys[i]);
      continue;
    }
    ORV_ASSIGN(Value x, call1(*c.lens, c.lens->inverse, ys[i]));
    ORV_ASSIGN(Value f, call1(*c.lens, c.lens->forward, x));
    if (!values_equal_canonical(f, ys[i])) {
      return refuse("map sync `" + std::string(map) + "`: created row " + dbg(key) + " on `" + t.target + "` has `" +
                    c.target + "` = " + dbg(ys[i]) + ", outside its pair's image");
    }
    out.push_back(std::move(x));
  }
  ORV_TRY(image_stored_as_is(map, t, true, key, out, true));
  return out;
}

bool rows_equal(const std::vector<Value>& a, const std::vector<Value>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!values_equal_canonical(a[i], b[i])) return false;
  }
  return true;
}

std::string conflict(std::string_view map, const ResolvedTable& t, const Value& key, std::string_view reason) {
  return refuse("map sync `" + std::string(map) + "`: CONFLICT on `" + t.target + "` row " + dbg(key) + " \u2014 " +
                std::string(reason) + "; the sync is rolled back whole. Fix one side and re-sync")
      .display();
}

SourceRowAction refused(std::string text) {
  SourceRowAction a;
  a.tag = SA::Refuse;
  a.text = std::move(text);
  return a;
}

Result<StateHashes> state_from(Rows rows) {
  if (rows.empty()) return StateHashes();
  if (rows[0].size() < 2) return EngineError::internal("state row with fewer than two values");
  return StateHashes(std::pair{value_as_text(rows[0][0]), value_as_text(rows[0][1])});
}

constexpr std::string_view kStateRead =
    "SELECT a_hash, b_hash FROM rretl_map_state WHERE map = $1 AND tbl = $2 AND pk_enc = $3";

Result<StateHashes> state_by_key(const RowReader& read, std::string_view map, const ResolvedTable& t, const Value& key) {
  const auto p = state_params(map, t, key);
  ORV_ASSIGN(Rows rows, read(kStateRead, p));
  return state_from(std::move(rows));
}

Result<std::optional<std::vector<Value>>> fetch_row(const RowReader& read, std::string_view sql, const Value& key) {
  ORV_ASSIGN(Rows rows, read(sql, std::span<const Value>(&key, 1)));
  if (rows.empty()) return std::optional<std::vector<Value>>();
  return std::optional<std::vector<Value>>(std::move(rows[0]));
}

// Each writes a key's state row and tells `reader`, when given, what the
// row now holds, so that its reads in this transaction see the write.
Status insert_state(WriteSession& txn, std::string_view map, const ResolvedTable& t, const Value& key,
                    const std::string& ha, const std::string& hb, rretl_map::PairReader* reader) {
  auto p = state_params(map, t, key, 4);
  p.push_back(key);
  p.push_back(Value::text(ha));
  p.push_back(Value::text(hb));
  p.push_back(Value::integer(now_micros()));
  ORV_TRY(status_of(rretl_map::run_statement(txn, 
      "INSERT INTO rretl_map_state (map, tbl, pk_enc, k, a_hash, b_hash, ts_micros) VALUES ($1, $2, $3, $4, $5, $6, $7)",
      p)));
  if (reader) reader->state_written(key, std::pair{ha, hb});
  return ok_status();
}

constexpr std::string_view kStateUpdate =
    "UPDATE rretl_map_state SET a_hash = $4, b_hash = $5, ts_micros = $6 WHERE map = $1 AND tbl = $2 AND pk_enc = $3";

// `defer`: the rewrite may be held back in `reader` for its flush.
Status update_state(WriteSession& txn, std::string_view map, const ResolvedTable& t, const Value& key,
                    const std::string& ha, const std::string& hb, rretl_map::PairReader* reader, bool defer = false) {
  if (defer && reader) {
    ORV_ASSIGN(const bool held, reader->defer_state_update(key, ha, hb));
    if (held) return ok_status();
  }
  auto p = state_params(map, t, key, 3);
  p.push_back(Value::text(ha));
  p.push_back(Value::text(hb));
  p.push_back(Value::integer(now_micros()));
  // A row the update could not reach (a policy on the state table hides
  // it) keeps its hashes: what the reader holds of it must too.
  ORV_ASSIGN(const uint64_t changed, rretl_map::run_update_counted(txn, kStateUpdate, p));
  if (reader && changed != 0) reader->state_written(key, std::pair{ha, hb});
  return ok_status();
}

Status delete_state(WriteSession& txn, std::string_view map, const ResolvedTable& t, const Value& key,
                    rretl_map::PairReader* reader) {
  const auto p = state_params(map, t, key);
  ORV_ASSIGN(const StatementResult done,
             rretl_map::run_statement(txn, "DELETE FROM rretl_map_state WHERE map = $1 AND tbl = $2 AND pk_enc = $3", p));
  if (reader && done.affected != 0) reader->state_written(key, StateHashes());
  return ok_status();
}

// Whether two rows frame into the same hashed bytes without framing them.
bool frames_alike(const std::vector<Value>& a, const std::vector<Value>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), values_equal_canonical);
}

// Whether no row-level security stands between a table's statements and
// its tree: a tree read sees rows a statement's policy hides. A flags
// record that cannot be read counts as security on; the statements then
// report what is wrong with it.
bool reads_unguarded(EngineTxn& txn, uint32_t table_id) {
  auto flags = txn.system_record_get(policy_store::flags_key(table_id));
  return flags.ok() && !policy_store::security_enabled(flags.value());
}

// `written`, when given, is the row `expected` is the hash of: a row read
// back framing alike hashes to it without being hashed again.
Status verify_written_row(WriteSession& txn, std::string_view map, const ResolvedTable& t, const MapPairSql& sql,
                          bool source, const Value& key, const std::string& expected, rretl_map::PairReader* reader,
                          const std::vector<Value>* written = nullptr) {
  const std::string_view label = source ? "source" : "target";
  std::optional<std::vector<Value>> row;
  if (reader) {
    if (!source) row = reader->take_rewritten(key);
    if (!row) {
      ORV_ASSIGN(row, reader->written_row(source, key, sql));
    }
  } else {
    ORV_ASSIGN(row, fetch_row(session_reader(txn), source ? sql.source_row : sql.target_row, key));
  }
  const bool as_written =
      row && ((written && frames_alike(*row, *written)) || rretl_map::row_hash(map, t.target, key, *row) == expected);
  // A policy may keep the write from its row (the update's filter) or the
  // row from the read (it no longer passes the select filter): the map
  // cannot keep a row in step that it cannot write and see, so the policy
  // refuses the write, as it refuses a row failing its check.
  if (!as_written) {
    const std::string& table = source ? t.source : t.target;
    if (rretl_map::guarded(txn, table)) return EngineError::policy_violation(table);
  }
  if (!row) return EngineError::corrupt("map sync: " + std::string(label) + " row " + dbg(key) + " vanished");
  if (!as_written) {
    return EngineError::corrupt("map sync: persisted " + std::string(label) + " row " + dbg(key) +
                                " does not hash to what was written");
  }
  return ok_status();
}

// An update of a side's row goes by key where it can: a stream map's capture
// triggers on the side fire there as under the statement.
Status run_row(WriteSession& txn, std::string_view sql, const Value& key, const std::vector<Value>& values) {
  const auto p = row_params(key, values);
  return rretl_map::run_update(txn, sql, p);
}

// Writes one side's row (`write`, an insert or update of the source or the
// target), reads it back and returns the hash it was written with, which
// the state row then records (`known`, when given, is the hash of `image`).
Result<std::string> write_verified(WriteSession& txn, std::string_view map, const ResolvedTable& t,
                                   const MapPairSql& sql, std::string_view write, bool source, const Value& key,
                                   const std::vector<Value>& image, rretl_map::PairReader* reader,
                                   const std::string* known = nullptr) {
  if (!source && reader && write == sql.target_update) {
    const auto p = row_params(key, image);
    ORV_TRY(rretl_map::run_target_update(txn, write, p, *reader, key));
  } else {
    ORV_TRY(run_row(txn, write, key, image));
  }
  std::string hash = known ? *known : rretl_map::row_hash(map, t.target, key, image);
  ORV_TRY(verify_written_row(txn, map, t, sql, source, key, hash, reader, &image));
  return hash;
}

// Walks a table (or the pair's state) in key order in pages; `visit` gets
// each row. The key of a page's last row continues the walk.
Status walk_pages(const RowReader& read, const std::string& first, const std::string& next, std::vector<Value> fixed,
                  uint64_t n, const std::function<Status(std::vector<Value>&)>& visit) {
  std::optional<Value> last;
  while (true) {
    std::vector<Value> p = fixed;
    if (last) p.push_back(*last);
    ORV_ASSIGN(Rows rows, read(last ? next : first, p));
    for (auto& row : rows) {
      last = row.at(0);
      ORV_TRY(visit(row));
    }
    if (rows.size() < n) return ok_status();
  }
}

// Keys of any type: each row looks its key up on the other side.
Status sync_pair_by_lookups(WriteSession& txn, std::string_view map, const ResolvedTable& t, MapChangeCounts& counts) {
  const uint64_t n = rretl_chunk_size();
  const MapPairSql s = rretl_map::pair_statements(t, n);
  const RowReader read = session_reader(txn);
  ORV_TRY(walk_pages(read, s.source_first_page, s.source_next_page, {}, n, [&](std::vector<Value>& row) -> Status {
    const Value key = row[0];
    const std::vector<Value> values(row.begin() + 1, row.end());
    ORV_ASSIGN(StateHashes state, state_by_key(read, map, t, key));
    ORV_ASSIGN(auto target_row, fetch_row(read, s.target_row, key));
    const SourceRowAction a = rretl_map::classify_source_row(t, map, key, values, state, target_row, false);
    if (a.tag == SA::Refuse) return refuse(*a.text);
    return rretl_map::apply_source_action(map, t, s, txn, key, a, counts, nullptr, &values);
  }));
  ORV_TRY(walk_pages(read, s.target_first_page, s.target_next_page, {}, n, [&](std::vector<Value>& row) -> Status {
    const Value key = row[0];
    ORV_ASSIGN(auto in_source, fetch_row(read, s.source_exists, key));
    if (in_source) return ok_status();
    const std::vector<Value> values(row.begin() + 1, row.end());
    ORV_ASSIGN(StateHashes state, state_by_key(read, map, t, key));
    const TargetRowAction a = rretl_map::classify_target_row(t, map, key, values, state);
    if (a.tag == TA::Refuse) return refuse(a.text);
    return rretl_map::apply_target_action(map, t, s, txn, key, a, counts);
  }));
  rretl_map::PairReader states(txn, map, t);
  return walk_pages(read, s.state_first_page, s.state_next_page, pair_params(map, t), n, [&](std::vector<Value>& row) {
    return rretl_map::sweep_state_row(map, t, s, txn, states, row[0], row[1]);
  });
}

// Rows of one side in key order, a page at a time. The next page is read
// only once the current one is used up, always after the last key read, so
// a row written behind the front is never read back.
class KeyOrderedRows {
 public:
  // With `tree`, pages come from the table's tree where it can read them.
  KeyOrderedRows(const RowReader& read, const std::string& first, const std::string& next, uint64_t n,
                 rretl_map::PairReader* tree, bool source, const rretl_map::RowHasher& hasher)
      : read_(read), first_(first), next_(next), n_(n), tree_(tree), source_(source), hasher_(hasher) {}

  // Whether a row is at the front, reading the next page when needed.
  Result<bool> more() {
    if (pos_ < page_.size()) return true;
    if (done_) return false;
    std::optional<rretl_map::SidePage> page;
    if (tree_) {
      ORV_ASSIGN(page, tree_->side_page(source_, last_, n_, hasher_.prefix()));
    }
    if (!page) {
      std::vector<Value> p;
      if (last_) p.push_back(*last_);
      ORV_ASSIGN(Rows rows, read_(last_ ? next_ : first_, p));
      page = rretl_map::SidePage::of_rows(std::move(rows), hasher_.prefix());
    }
    page_ = std::move(*page);
    pos_ = 0;
    done_ = page_.size() < n_;
    digests_.clear();
    if (page_.empty()) return false;
    last_ = page_.key(page_.size() - 1);
    return true;
  }
  const Value& key() const { return page_.key(pos_); }
  std::string_view hashed() const { return page_.hashed(pos_); }
  Result<std::vector<Value>> values() const { return page_.values(pos_); }
  // The front row's hash; a page's rows are hashed together when the first
  // is asked for.
  const Blake3Digest& digest() {
    if (digests_.empty()) digests_ = page_.digests();
    return digests_[pos_];
  }
  void pop() { ++pos_; }

 private:
  const RowReader& read_;
  const std::string& first_;
  const std::string& next_;
  uint64_t n_;
  rretl_map::PairReader* tree_;
  bool source_;
  const rretl_map::RowHasher& hasher_;
  rretl_map::SidePage page_;
  std::vector<Blake3Digest> digests_;
  size_t pos_ = 0;
  std::optional<Value> last_;
  bool done_ = false;
};

Result<int> compare_int_keys(const Value& a, const Value& b) {
  if (!a.is(ValueKind::Int) || !b.is(ValueKind::Int)) {
    return EngineError::internal("map sync: a key of an integer column holds " + dbg(a) + " / " + dbg(b));
  }
  return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
}

bool keeps_state(SA tag) { return tag != SA::DeleteA; }


// The pair's state held in key order beside the two tables, else looked up
// key by key. Keys are asked in ascending order.
class StatesInKeyOrder {
 public:

  explicit StatesInKeyOrder(rretl_map::PairReader& states) : states_(states) {}
  // From the copy this process holds for the pair, else one walk.
  Status load(WriteSession& txn, std::string_view map, const ResolvedTable& t) {
    ORV_ASSIGN(auto taken, rretl_map::take_held_states(txn, map, t));
    if (taken) {
      held_ = std::move(taken->rows);
      look_up_.insert(taken->look_up.begin(), taken->look_up.end());
      return ok_status();
    }
    ORV_ASSIGN(held_, states_.sorted_states(rretl_map::kMaxHeldStateRows));
    return ok_status();
  }
  // Keys whose state is looked up, not held, and that no get asked for:
  // what the held rows say of them may be out of date.
  std::vector<int64_t> unresolved() const {
    std::vector<int64_t> out;
    for (int64_t k : look_up_) {
      if (!resolved_keys_.count(k)) out.push_back(k);
    }
    return out;
  }
  // The state of each key looked up, as found before any write of it.
  const std::vector<std::pair<Value, StateHashes>>& resolved() const { return resolved_; }
  // The held state of `key`: found, absent, or not held (nullopt).
  std::optional<const rretl_map::KeyState*> find(const Value& key) {
    if (!held_ || !key.is(ValueKind::Int)) return std::nullopt;
    const int64_t k = key.as_int();
    if (!look_up_.empty() && look_up_.count(k)) return std::nullopt;
    while (at_ < held_->size() && (*held_)[at_].key < k) ++at_;
    if (at_ < held_->size() && (*held_)[at_].key == k) return &(*held_)[at_];
    return static_cast<const rretl_map::KeyState*>(nullptr);
  }
  // The rows held, read before any write of the pass; none when not held.
  std::optional<std::vector<rretl_map::KeyState>> release() { return std::exchange(held_, std::nullopt); }
  Result<StateHashes> get(const Value& key) {
    const auto held = find(key);
    if (!held) {
      ORV_ASSIGN(StateHashes state, states_.get(key));
      // Once looked up, the key's state is known again: handed on with the
      // rows, it need not be looked up by the runs and syncs after this.
      if (held_ && key.is(ValueKind::Int) && resolved_keys_.insert(key.as_int()).second) {
        resolved_.emplace_back(key, state);
      }
      return state;
    }
    if (!*held) return StateHashes();
    return stored_hashes(**held);
  }

 private:
  rretl_map::PairReader& states_;
  std::optional<std::vector<rretl_map::KeyState>> held_;
  std::unordered_set<int64_t> look_up_;
  std::unordered_set<int64_t> resolved_keys_;
  std::vector<std::pair<Value, StateHashes>> resolved_;
  size_t at_ = 0;
};

// Both tables read side by side in key order, the state beside them (or
// one state lookup per key). The decisions are those of the lookups: a
// key's action depends on its own rows and state only, and writing it
// changes no other row of the pair. A refused target-only row is reported
// only when no source row is refused, as when every source row came first;
// the sweep runs only when some state row belongs to no key seen here.
Status sync_pair_merged(WriteSession& txn, std::string_view map, const ResolvedTable& t, MapChangeCounts& counts,
                        rretl_map::StatesHandover& handover) {
  const uint64_t n = rretl_chunk_size();
  const MapPairSql s = rretl_map::pair_statements(t, n);
  const RowReader read = session_reader(txn);
  rretl_map::PairReader reader(txn, map, t);
  rretl_map::RowHasher page_hasher(map, t.target);
  KeyOrderedRows src(read, s.source_first_page, s.source_next_page, n, &reader, true, page_hasher);
  KeyOrderedRows dst(read, s.target_first_page, s.target_next_page, n, &reader, false, page_hasher);
  StatesInKeyOrder states(reader);
  ORV_TRY(states.load(txn, map, t));
  std::optional<EngineError> target_error;
  int64_t kept = 0;
  std::vector<std::pair<Value, StateHashes>> state_writes;
  reader.on_state_write([&](const Value& key, const StateHashes& hashes) { state_writes.emplace_back(key, hashes); });
  while (true) {
    ORV_ASSIGN(const bool a, src.more());
    ORV_ASSIGN(const bool b, dst.more());
    if (!a && !b) break;
    int order = 1;
    if (!b) {
      order = -1;
    } else if (a) {
      ORV_ASSIGN(order, compare_int_keys(src.key(), dst.key()));
    }
    if (order <= 0) {
      // A row both sides hold as the state recorded them: clean, as the
      // classification would find it, without its texts. Sides that frame
      // alike hash alike.
      if (order == 0) {
        const auto held = states.find(src.key());
        if (held && *held && src.digest() == (*held)->a_hash) {
          const bool same = src.hashed() == dst.hashed();
          if ((same ? src.digest() : blake3(dst.hashed())) == (*held)->b_hash) {
            ++counts.unchanged;
            ++kept;
            src.pop();
            dst.pop();
            continue;
          }
        }
      }
      const Value key = src.key();
      ORV_ASSIGN(const std::vector<Value> values, src.values());
      std::optional<std::vector<Value>> target_row;
      if (order == 0) {
        ORV_ASSIGN(target_row, dst.values());
      }
      ORV_ASSIGN(StateHashes state, states.get(key));
      const SourceRowAction act = rretl_map::classify_source_row(t, map, key, values, state, target_row, false);
      if (act.tag == SA::Refuse) return refuse(*act.text);
      ORV_TRY(rretl_map::apply_source_action(map, t, s, txn, key, act, counts, &reader, &values));
      if (keeps_state(act.tag)) ++kept;
      src.pop();
      if (order == 0) dst.pop();
      continue;
    }
    if (!target_error) {
      const Value key = dst.key();
      Status st = [&]() -> Status {
        ORV_ASSIGN(const std::vector<Value> values, dst.values());
        ORV_ASSIGN(StateHashes state, states.get(key));
        const TargetRowAction act = rretl_map::classify_target_row(t, map, key, values, state);
        if (act.tag == TA::Refuse) return refuse(act.text);
        ORV_TRY(rretl_map::apply_target_action(map, t, s, txn, key, act, counts, &reader));
        if (act.tag == TA::CreateA) ++kept;
        return ok_status();
      }();
      if (!st.ok()) target_error = std::move(st).error();
    }
    dst.pop();
  }
  if (target_error) return std::move(*target_error);
  // The pair's state rows number at least those kept and at most all the
  // table holds: when those two agree no row is left to sweep.
  // With nothing to sweep, the state rows held go on to later runs. Every
  // state row the pass wrote was reported as written; a row it classified
  // without writing reads as it was held, or as looked up.
  auto hand_over = [&]() -> Status {
    auto held = states.release();
    if (!held) return ok_status();
    std::vector<std::pair<Value, StateHashes>> known = states.resolved();
    known.insert(known.end(), std::make_move_iterator(state_writes.begin()),
                 std::make_move_iterator(state_writes.end()));
    return handover.offer(txn, map, t, std::move(*held), states.unresolved(), known);
  };
  ORV_ASSIGN(std::optional<uint64_t> all, reader.all_state_rows());
  if (all && *all == static_cast<uint64_t>(kept)) return hand_over();
  ORV_ASSIGN(int64_t state_rows, count_state(read, map, t));
  if (state_rows == kept) return hand_over();
  return walk_pages(read, s.state_first_page, s.state_next_page, pair_params(map, t), n, [&](std::vector<Value>& row) {
    return rretl_map::sweep_state_row(map, t, s, txn, reader, row[0], row[1]);
  });
}

Status sync_pair(Database& db, WriteSession& txn, std::string_view map, const ResolvedTable& t,
                 MapChangeCounts& counts, rretl_map::StatesHandover& handover) {
  ORV_ASSIGN(const rretl_map::TriggerList triggers, rretl_map::read_triggers(txn));
  if (rretl_map::reads_side_by_side(db, map, t, triggers)) return sync_pair_merged(txn, map, t, counts, handover);
  return sync_pair_by_lookups(txn, map, t, counts);
}

bool has_trigger(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return ascii_iequals(n, name); });
}

}  // namespace

// ---- Reports -------------------------------------------------------------------

std::string MapSyncReport::counts_text() const {
  const auto& c = counts;
  return "a\u2192b " + std::to_string(c.a_to_b) + ", b\u2192a " + std::to_string(c.b_to_a) + ", +b " +
         std::to_string(c.created_b) + ", +a " + std::to_string(c.created_a) + ", -a " + std::to_string(c.deleted_a) +
         ", -b " + std::to_string(c.deleted_b) + ", clean " + std::to_string(c.unchanged);
}

bool MapCheckReport::is_clean() const {
  return std::all_of(tables.begin(), tables.end(), [](const MapTableCheck& t) {
    return t.pending() == 0 && t.conflicts.empty() && t.diverged.empty() && t.orphan_state == 0 && !t.table_refused;
  });
}

uint64_t MapCheckReport::pending_total() const {
  uint64_t n = 0;
  for (const auto& t : tables) n += t.pending();
  return n;
}

std::vector<std::string> MapCheckReport::notes() const {
  std::vector<std::string> out;
  for (const auto& t : tables) {
    out.insert(out.end(), t.conflicts.begin(), t.conflicts.end());
    out.insert(out.end(), t.diverged.begin(), t.diverged.end());
  }
  return out;
}

namespace rretl_map {

namespace {

// The plans of one map operation's session, compiled once and run per row.
struct StatementCache {
  const WriteSession* owner = nullptr;
  std::unordered_map<std::string, std::shared_ptr<const CompiledPlan>> plans;
  // A reader holding journal rows back: put before any statement runs, as
  // a statement's trigger could journal too.
  PairReader* holding_journal = nullptr;
};
thread_local StatementCache statement_cache;

#ifdef ORVANE_TEST_HOOKS
std::atomic<uint64_t> g_source_keys_walked{0};
std::atomic<uint64_t> g_state_keys_looked_up{0};
std::atomic<uint64_t> g_state_rows_stepped_over{0};
#endif

}  // namespace

#ifdef ORVANE_TEST_HOOKS
uint64_t source_keys_walked() { return g_source_keys_walked.load(); }
uint64_t state_keys_looked_up() { return g_state_keys_looked_up.load(); }
uint64_t state_rows_stepped_over() { return g_state_rows_stepped_over.load(); }
#endif

void end_statements() {
  statement_cache.owner = nullptr;
  statement_cache.plans.clear();
  statement_cache.holding_journal = nullptr;
}

void begin_statements(WriteSession& txn) {
  statement_cache.owner = &txn;
  statement_cache.plans.clear();
  statement_cache.holding_journal = nullptr;
}

namespace {

// The plan of `sql` compiled for this operation's session; null outside
// the span of begin_statements.
Result<const CompiledPlan*> cached_plan(WriteSession& txn, std::string_view sql) {
  StatementCache& c = statement_cache;
  if (c.owner != &txn) return static_cast<const CompiledPlan*>(nullptr);
  auto it = c.plans.find(std::string(sql));
  if (it == c.plans.end()) {
    ORV_ASSIGN(auto plan, txn.prepare(sql));
    it = c.plans.emplace(std::string(sql), std::move(plan)).first;
  }
  return it->second.get();
}

}  // namespace

Result<StatementResult> run_statement(WriteSession& txn, std::string_view sql, std::span<const Value> params) {
  if (PairReader* holding = statement_cache.holding_journal) ORV_TRY(holding->put_journal_rows());
  ORV_ASSIGN(const CompiledPlan* plan, cached_plan(txn, sql));
  if (!plan) return txn.query(sql, params);
  return txn.execute_plan(std::nullopt, *plan, params);
}

Result<uint64_t> run_update_counted(WriteSession& txn, std::string_view sql, std::span<const Value> params) {
  if (PairReader* holding = statement_cache.holding_journal) ORV_TRY(holding->put_journal_rows());
  ORV_ASSIGN(const CompiledPlan* plan, cached_plan(txn, sql));
  if (!plan) {
    ORV_ASSIGN(const StatementResult done, txn.query(sql, params));
    return done.affected;
  }
  return txn.update_by_key(*plan, params);
}

Status run_update(WriteSession& txn, std::string_view sql, std::span<const Value> params) {
  return status_of(run_update_counted(txn, sql, params));
}

Status run_target_update(WriteSession& txn, std::string_view sql, std::span<const Value> params, PairReader& reader,
                         const Value& key) {
  ORV_ASSIGN(const CompiledPlan* plan, cached_plan(txn, sql));
  if (plan) {
    ORV_ASSIGN(const std::optional<uint64_t> ran, reader.update_target(*plan, params, key));
    if (ran) return ok_status();
  }
  return run_update(txn, sql, params);
}

Status delete_journal_through(WriteSession& txn, std::span<const Value> params, bool from_first) {
  static constexpr std::string_view kDelete = "DELETE FROM rretl_map_dirty WHERE map = $1 AND tbl = $2 AND seq <= $3";
  if (from_first && params.size() == 3) {
    ORV_ASSIGN(const CompiledPlan* plan, cached_plan(txn, kDelete));
    if (plan) {
      ORV_ASSIGN(std::optional<uint64_t> removed, txn.delete_keys_through(*plan, params.subspan(2)));
      if (removed) return ok_status();
    }
  }
  return status_of(run_statement(txn, kDelete, params));
}

std::string row_hash(std::string_view map, std::string_view target, const Value& key, const std::vector<Value>& values) {
  return to_hex(RowHasher(map, target).digest(key, values));
}

RowHasher::RowHasher(std::string_view map, std::string_view target) {
  append_framed_value(buf_, Value::text(std::string(map)));
  append_framed_value(buf_, Value::text(std::string(target)));
  prefix_ = buf_.size();
}

Blake3Digest RowHasher::digest(const Value& key, std::span<const Value> values) {
  buf_.resize(prefix_);
  append_framed_value(buf_, key);
  for (const Value& v : values) append_framed_value(buf_, v);
  return blake3(buf_);
}

std::pair<Blake3Digest, Blake3Digest> RowHasher::digests(const Value& key, std::span<const Value> a,
                                                         std::span<const Value> b) {
  buf_.resize(prefix_);
  append_framed_value(buf_, key);
  const size_t keyed = buf_.size();
  for (const Value& v : a) append_framed_value(buf_, v);
  const size_t mid = buf_.size();
  for (const Value& v : b) append_framed_value(buf_, v);
  const std::string_view all(buf_);
  const Blake3Digest da = blake3(all.substr(0, mid));
  if (all.substr(keyed, mid - keyed) == all.substr(mid)) return {da, da};
  buf_.erase(keyed, mid - keyed);
  return {da, blake3(buf_)};
}

std::vector<std::pair<Blake3Digest, Blake3Digest>> paired_digests(std::span<const std::string_view> a,
                                                                  std::span<const std::string_view> b) {
  std::vector<std::pair<Blake3Digest, Blake3Digest>> out(a.size());
  std::vector<std::string_view> inputs;
  std::vector<std::pair<size_t, size_t>> slots(a.size());
  inputs.reserve(2 * a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].empty() || b[i].empty()) continue;
    inputs.push_back(a[i]);
    slots[i] = {inputs.size() - 1, inputs.size() - 1};
    if (a[i] == b[i]) continue;
    inputs.push_back(b[i]);
    slots[i].second = inputs.size() - 1;
  }
  std::vector<Blake3Digest> digests(inputs.size());
  blake3_many(inputs, digests.data());
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].empty() && !b[i].empty()) out[i] = {digests[slots[i].first], digests[slots[i].second]};
  }
  return out;
}

std::vector<std::pair<Blake3Digest, Blake3Digest>> RowHasher::digests_many(
    std::span<const Value> keys, std::span<const std::optional<std::vector<Value>>> a,
    std::span<const std::optional<std::vector<Value>>> b) {
  // Each row's hashed bytes end to end, viewed once they are all written;
  // a target row framing as its source row does is not framed again but
  // given the source row's piece, which paired_digests hashes once.
  std::string all;
  std::vector<size_t> ends;
  std::vector<uint8_t> alike(keys.size(), 0);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!a[i] || !b[i]) continue;
    alike[i] = frames_alike(*a[i], *b[i]);
    for (const auto* row : {&*a[i], &*b[i]}) {
      if (row == &*b[i] && alike[i]) break;
      all += prefix();
      append_framed_value(all, keys[i]);
      for (const Value& v : *row) append_framed_value(all, v);
      ends.push_back(all.size());
    }
  }
  const std::vector<std::string_view> pieces = pieces_at_ends(all, ends);
  std::vector<std::string_view> va(keys.size()), vb(keys.size());
  for (size_t i = 0, e = 0; i < keys.size(); ++i) {
    if (!a[i] || !b[i]) continue;
    va[i] = pieces[e++];
    vb[i] = alike[i] ? va[i] : pieces[e++];
  }
  return paired_digests(va, vb);
}

bool parse_state_hash(std::string_view text, Blake3Digest& out) { return parse_digest_hex(text, out); }

StateHashes stored_hashes(const KeyState& s) { return std::pair{to_hex(s.a_hash), to_hex(s.b_hash)}; }

void PairReader::state_written(const Value& key, const StateHashes& hashes) {
  if (on_state_write_) on_state_write_(key, hashes);
}

bool recorded_as(const StateHashes& state, const Blake3Digest& a, const Blake3Digest& b) {
  Blake3Digest ha, hb;
  if (!state || !parse_digest_hex(state->first, ha) || !parse_digest_hex(state->second, hb)) return false;
  return a == ha && b == hb;
}

Status prepare_map_state(WriteSession& txn, std::string_view map, const std::vector<ResolvedTable>& tables,
                         const TableListing& listing, bool stream) {
  ORV_ASSIGN(bool exists, check_system_table_shape(listing, "rretl_map_state", kStateColumns));
  if (!exists) {
    std::vector<sql::ColumnDecl> cols = {
        system_column("map", ColumnType::Text),    system_column("tbl", ColumnType::Text),
        system_column("pk_enc", ColumnType::Blob), system_column("k", ColumnType::Any),
        system_column("a_hash", ColumnType::Text), system_column("b_hash", ColumnType::Text),
        system_column("ts_micros", ColumnType::Int64)};
    ORV_TRY(create_system_table(txn, "rretl_map_state", std::move(cols), {"map", "tbl", "pk_enc"}));
  }
  ORV_TRY(ensure_rretl_tables(txn, listing));
  std::vector<std::string> triggers;
  if (stream) {
    ORV_ASSIGN(auto records, txn.txn().system_record_scan("trigger/", "trigger0"));
    for (auto& [k, v] : records) triggers.push_back(k.substr(8));
  }
  const RowReader read = session_reader(txn);
  for (size_t j = 0; j < tables.size(); ++j) {
    const ResolvedTable& t = tables[j];
    const bool present = has_table(listing, t.target);
    if (t.target_is_new && !present) {
      ORV_ASSIGN(int64_t state_rows, count_state(read, map, t));
      if (state_rows > 0) return refuse(gone_text(map, t, false));
      std::vector<sql::ColumnDecl> cols = {system_column(t.target_key, t.key_type)};
      for (const auto& c : t.columns) cols.push_back(system_column(c.target, ColumnType::Any));
      ORV_TRY(create_system_table(txn, t.target, std::move(cols), {t.target_key}));
      if (stream) ORV_TRY(create_capture_triggers(txn, map, j, t, 'b'));
      continue;
    }
    ORV_ASSIGN(auto emptied, emptied_side(read, map, t));
    if (emptied) return refuse(*emptied);
    // A trigger dropped by hand would end the capture silently.
    if (stream) {
      for (char side : {'a', 'b'}) {
        for (char event : {'i', 'u', 'd'}) {
          if (!has_trigger(triggers, trigger_name(map, j, side, event))) {
            ORV_TRY(create_capture_triggers(txn, map, j, t, side));
            break;
          }
        }
      }
    }
  }
  return ok_status();
}

MapPairSql pair_statements(const ResolvedTable& t, uint64_t n) {
  auto list = [&](bool source) {
    std::string out;
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (i) out += ", ";
      out += q(source ? t.columns[i].source : t.columns[i].target);
    }
    return out;
  };
  auto sets = [&](bool source) {
    std::string out;
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (i) out += ", ";
      out += q(source ? t.columns[i].source : t.columns[i].target) + " = $" + std::to_string(i + 2);
    }
    return out;
  };
  std::string tail;
  for (size_t i = 2; i <= t.columns.size() + 1; ++i) tail += ", $" + std::to_string(i);
  const std::string limit = " LIMIT " + std::to_string(n);
  MapPairSql s;
  for (bool source : {true, false}) {
    const std::string tbl = q(source ? t.source : t.target);
    const std::string key = q(source ? t.source_key : t.target_key);
    const std::string cols = list(source);
    (source ? s.source_exists : s.target_exists) = "SELECT " + key + " FROM " + tbl + " WHERE " + key + " = $1";
    (source ? s.source_row : s.target_row) = "SELECT " + cols + " FROM " + tbl + " WHERE " + key + " = $1";
    (source ? s.source_insert : s.target_insert) =
        "INSERT INTO " + tbl + " (" + key + ", " + cols + ") VALUES ($1" + tail + ")";
    (source ? s.source_update : s.target_update) = "UPDATE " + tbl + " SET " + sets(source) + " WHERE " + key + " = $1";
    (source ? s.source_delete : s.target_delete) = "DELETE FROM " + tbl + " WHERE " + key + " = $1";
    (source ? s.source_first_page : s.target_first_page) =
        "SELECT " + key + ", " + cols + " FROM " + tbl + " ORDER BY " + key + limit;
    (source ? s.source_next_page : s.target_next_page) =
        "SELECT " + key + ", " + cols + " FROM " + tbl + " WHERE " + key + " > $1 ORDER BY " + key + limit;
  }
  s.source_keys_between = "SELECT " + q(t.source_key) + " FROM " + q(t.source) + " WHERE " + q(t.source_key) +
                          " >= $1 AND " + q(t.source_key) + " <= $2 ORDER BY " + q(t.source_key) + limit;
  s.target_rows_between = "SELECT " + q(t.target_key) + ", " + list(false) + " FROM " + q(t.target) + " WHERE " +
                          q(t.target_key) + " >= $1 AND " + q(t.target_key) + " <= $2 ORDER BY " + q(t.target_key) +
                          limit;
  s.state_first_page = "SELECT pk_enc, k FROM rretl_map_state WHERE map = $1 AND tbl = $2 ORDER BY pk_enc" + limit;
  s.state_next_page =
      "SELECT pk_enc, k FROM rretl_map_state WHERE map = $1 AND tbl = $2 AND pk_enc > $3 ORDER BY pk_enc" + limit;
  return s;
}

SourceRowAction classify_source_row(const ResolvedTable& t, std::string_view map, const Value& key,
                                    const std::vector<Value>& values, const StateHashes& state,
                                    const std::optional<std::vector<Value>>& target_row, bool check,
                                    const std::pair<std::string, std::string>* hashes) {
  if (!target_row) hashes = nullptr;
  std::string ha = hashes ? hashes->first : row_hash(map, t.target, key, values);
  std::string hb = hashes ? hashes->second : target_row ? row_hash(map, t.target, key, *target_row) : std::string();
  const bool a_same = state && ha == state->first;
  const bool b_same = state && target_row && hb == state->second;
  return classify_compared_source_row(t, map, key, values, state.has_value(), a_same, b_same, target_row, check,
                                      std::move(ha), std::move(hb));
}

SourceRowAction classify_compared_source_row(const ResolvedTable& t, std::string_view map, const Value& key,
                                             const std::vector<Value>& values, bool recorded, bool a_same,
                                             bool b_same, const std::optional<std::vector<Value>>& target_row,
                                             bool check, std::string a_hash, std::string b_hash) {
  SourceRowAction a;
  a.a_hash = std::move(a_hash);
  a.b_hash = std::move(b_hash);
  if (!recorded) {
    auto image = target_image(t, map, key, values, !target_row);
    if (!image.ok()) return refused(image.error().display());
    if (!target_row) {
      a.tag = SA::CreateB;
      a.image = std::move(image).value();
      return a;
    }
    if (rows_equal(*image, *target_row)) {
      a.tag = SA::Adopt;
      return a;
    }
    return refused(conflict(map, t, key, "both sides hold the row and disagree, and no recorded sync can arbitrate"));
  }
  if (!target_row) {
    if (a_same) {
      a.tag = SA::DeleteA;
      return a;
    }
    return refused(conflict(map, t, key, "deleted on the target side while the source row changed"));
  }
  if (a_same && b_same) {
    a.tag = SA::Clean;
    if (check) {
      auto image = forward_row(t, key, values);
      if (!image.ok()) {
        a.text = "`" + t.target + "` row " + dbg(key) +
                 ": state records both sides clean, but the pair's forward refuses the source value (" +
                 image.error().display() + ")";
      } else if (!rows_equal(*image, *target_row)) {
        a.text = "`" + t.target + "` row " + dbg(key) +
                 ": state records both sides clean, but forward(source) != target \u2014 a standing divergence the echo "
                 "guard cannot see";
      }
    }
    return a;
  }
  if (!a_same && b_same) {
    auto image = target_image(t, map, key, values, false);
    if (!image.ok()) return refused(image.error().display());
    a.tag = SA::AtoB;
    a.image = std::move(image).value();
    return a;
  }
  if (a_same && !b_same) {
    auto image = inverse_row(t, map, key, values, *target_row);
    if (!image.ok()) return refused(image.error().display());
    a.tag = SA::BtoA;
    a.image = std::move(image).value();
    return a;
  }
  return refused(conflict(map, t, key, "both sides changed since the last sync"));
}

TargetRowAction classify_target_row(const ResolvedTable& t, std::string_view map, const Value& key,
                                    const std::vector<Value>& values, const StateHashes& state) {
  TargetRowAction a;
  a.b_hash = row_hash(map, t.target, key, values);
  if (state) {
    if (a.b_hash == state->second) {
      a.tag = TA::DeleteB;
    } else {
      a.text = conflict(map, t, key, "deleted on the source side while the target row changed");
    }
    return a;
  }
  if (t.source_key_is_rowid) {
    a.text = "map sync `" + std::string(map) + "`: row " + dbg(key) + " was created on `" + t.target +
             "` but the source identity is `" + t.source +
             "`'s hidden rowid, which only the source can assign \u2014 create the row on the source side";
    return a;
  }
  for (const auto& c : t.columns) {
    if (c.lens && c.lens->cls != LensClass::Bijective) {
      a.text = "map sync `" + std::string(map) + "`: row " + dbg(key) + " was created on `" + t.target +
               "`, but column `" + c.target +
               "` maps through a non-bijective pair \u2014 there is no residual to attach (\u00a74's creation path); "
               "create the row on `" +
               t.source + "` instead";
      return a;
    }
  }
  auto image = inverse_row_for_create(t, map, key, values);
  if (!image.ok()) {
    a.text = image.error().display();
    return a;
  }
  a.tag = TA::CreateA;
  a.image = std::move(image).value();
  return a;
}

Status apply_source_action(std::string_view map, const ResolvedTable& t, const MapPairSql& sql, WriteSession& txn,
                           const Value& key, const SourceRowAction& a, MapChangeCounts& counts, PairReader* reader,
                           const std::vector<Value>* values, bool defer_state) {
  // Both sides hash under the pair's one prefix: a target image framing as
  // the source row does hashes to the source row's hash.
  const std::string* image_hash = values && frames_alike(a.image, *values) ? &a.a_hash : nullptr;
  switch (a.tag) {
    case SA::CreateB: {
      ORV_ASSIGN(const std::string hb,
                 write_verified(txn, map, t, sql, sql.target_insert, false, key, a.image, reader, image_hash));
      ORV_TRY(insert_state(txn, map, t, key, a.a_hash, hb, reader));
      ++counts.created_b;
      return ok_status();
    }
    case SA::Adopt:
      ORV_TRY(insert_state(txn, map, t, key, a.a_hash, a.b_hash, reader));
      ++counts.unchanged;
      return ok_status();
    case SA::DeleteA:
      ORV_TRY(status_of(rretl_map::run_statement(txn, sql.source_delete, std::span<const Value>(&key, 1))));
      ORV_TRY(delete_state(txn, map, t, key, reader));
      ++counts.deleted_a;
      return ok_status();
    case SA::Clean:
      ++counts.unchanged;
      return ok_status();
    case SA::AtoB: {
      ORV_ASSIGN(const std::string hb,
                 write_verified(txn, map, t, sql, sql.target_update, false, key, a.image, reader, image_hash));
      ORV_TRY(update_state(txn, map, t, key, a.a_hash, hb, reader, defer_state));
      ++counts.a_to_b;
      return ok_status();
    }
    case SA::BtoA: {
      ORV_ASSIGN(const std::string ha,
                 write_verified(txn, map, t, sql, sql.source_update, true, key, a.image, reader));
      ORV_TRY(update_state(txn, map, t, key, ha, a.b_hash, reader, defer_state));
      ++counts.b_to_a;
      return ok_status();
    }
    case SA::Refuse:
      break;
  }
  return refuse(a.text.value_or(""));
}

Status apply_target_action(std::string_view map, const ResolvedTable& t, const MapPairSql& sql, WriteSession& txn,
                           const Value& key, const TargetRowAction& a, MapChangeCounts& counts, PairReader* reader) {
  switch (a.tag) {
    case TA::DeleteB:
      ORV_TRY(status_of(rretl_map::run_statement(txn, sql.target_delete, std::span<const Value>(&key, 1))));
      ORV_TRY(delete_state(txn, map, t, key, reader));
      ++counts.deleted_b;
      return ok_status();
    case TA::CreateA: {
      ORV_ASSIGN(const std::string ha,
                 write_verified(txn, map, t, sql, sql.source_insert, true, key, a.image, reader));
      ORV_TRY(insert_state(txn, map, t, key, ha, a.b_hash, reader));
      ++counts.created_a;
      return ok_status();
    }
    case TA::Refuse:
      break;
  }
  return refuse(a.text);
}

Status sweep_state_row(std::string_view map, const ResolvedTable& t, const MapPairSql& sql, WriteSession& txn,
                       PairReader& states, const Value& pk_enc, const Value& k) {
  if (!values_equal_canonical(pk_enc, digest_value(k))) return ok_status();
  ORV_ASSIGN(bool in_a, states.holds(true, k, sql));
  if (in_a) return ok_status();
  ORV_ASSIGN(bool in_b, states.holds(false, k, sql));
  if (in_b) return ok_status();
  return delete_state(txn, map, t, k, &states);
}

PairReader::PairReader(WriteSession& txn, std::string_view map, const ResolvedTable& t)
    : txn_(txn), rows_(std::make_unique<EngineRowTxn>(txn.txn())), map_(map), t_(t) {
  if (txn.txn().sets().read_set_mut()) return;
  const Schema& schema = rows_->bundle().schema;
  const TableDef* state = schema.live_table("rretl_map_state");
  if (!state) return;
  // A policy on the state table hides its rows from the map as from the
  // check's statements: both then read the state through those alone.
  if (reads_unguarded(txn.txn(), state->id)) {
    const std::optional<uint16_t> a_hash = state->column_index("a_hash"), b_hash = state->column_index("b_hash");
    reference_ = state->column_index("pk_enc");
    key_ = state->column_index("k");
    if (state->columns.size() == kStateColumns.size()) {
      map_column_ = state->column_index("map");
      tbl_column_ = state->column_index("tbl");
      ts_column_ = state->column_index("ts_micros");
    }
    if (a_hash && b_hash) {
      ordinals_[0] = *a_hash;
      ordinals_[1] = *b_hash;
      table_ = state->id;
    }
  }
  if (!t.keys_are_integers()) return;
  for (int side = 0; side < 2; ++side) {
    const TableDef* def = schema.live_table(side == 0 ? t.source : t.target);
    if (!def || !reads_unguarded(txn.txn(), def->id)) continue;
    sides_[side] = def->id;
    for (const ResolvedColumn& c : t.columns) {
      if (const auto at = def->column_index(side == 0 ? c.source : c.target)) columns_[side].push_back(*at);
    }
    if (columns_[side].size() != t.columns.size()) {
      sides_[side].reset();
      continue;
    }
    // A page read from the tree holds what is stored: a computed column
    // is left to the statements.
    const std::string& key = side == 0 ? t.source_key : t.target_key;
    if (def->primary_key.size() == 1 && def->primary_key[0] < def->columns.size() &&
        ascii_iequals(def->columns[def->primary_key[0]].name, key) && !def->columns[def->primary_key[0]].generated) {
      key_column_[side] = def->primary_key[0];
    }
    for (uint16_t c : columns_[side]) {
      if (def->columns[c].generated) key_column_[side].reset();
    }
  }
}

namespace {

// Each column read in place, as an owned value.
std::vector<Value> values_of(std::span<const row::ColumnView> views) {
  std::vector<Value> out;
  out.reserve(views.size());
  for (const row::ColumnView& v : views) out.push_back(v.to_value());
  return out;
}

// Sorts (key, place) pairs as std::sort orders them (places of equal keys
// ascending, as given): by a radix sort, which for the keys of a table is a
// few passes where a comparison sort of a million takes twenty.
void sort_key_places(std::vector<std::pair<int64_t, uint32_t>>& v) {
  // The sign bit flipped, signed keys order as unsigned ones.
  radix_sort_by(v, [](const std::pair<int64_t, uint32_t>& e) {
    return static_cast<uint64_t>(e.first) ^ (uint64_t{1} << 63);
  });
}

}  // namespace

struct StoredColumns {
  row::RowLayout layout;
  // The mapped columns, without the key.
  std::vector<uint16_t> columns;
  uint32_t table = 0;
  uint16_t key = 0;
};

SidePage::SidePage() = default;
SidePage::~SidePage() = default;
SidePage::SidePage(SidePage&&) noexcept = default;
SidePage& SidePage::operator=(SidePage&&) noexcept = default;

SidePage SidePage::of_rows(Rows rows, std::string_view prefix) {
  SidePage page;
  page.keys_.reserve(rows.size());
  page.ends_.reserve(rows.size());
  std::string bytes;
  for (const auto& row : rows) {
    page.keys_.push_back(row.at(0));
    bytes.append(prefix);
    for (const Value& v : row) append_framed_value(bytes, v);
    page.ends_.push_back(bytes.size());
  }
  page.bytes_.assign(bytes.begin(), bytes.end());
  page.rows_ = std::move(rows);
  return page;
}

Result<std::vector<Value>> SidePage::values(size_t i) const {
  if (!columns_) {
    if (i >= rows_.size()) return EngineError::internal("map sync: a page read for its keys was asked for values");
    return std::vector<Value>(rows_[i].begin() + 1, rows_[i].end());
  }
  // A changed row's values are made once each, a journal batch's rows
  // among them: a row of a few columns is viewed without an allocation.
  const size_t n = columns_->columns.size();
  std::array<row::ColumnView, 8> few;
  std::vector<row::ColumnView> many(n > few.size() ? n : 0);
  row::ColumnView* views = n > few.size() ? many.data() : few.data();
  ORV_TRY(row::decode_views(as_bytes(stored(i)), columns_->layout, columns_->columns, views));
  return values_of(std::span<const row::ColumnView>(views, n));
}

void SidePage::resize(size_t n) {
  if (n >= size()) return;
  keys_.resize(n);
  if (!ends_.empty()) {
    ends_.resize(n);
    bytes_.resize(n == 0 ? 0 : ends_.back());
  }
  if (!stored_ends_.empty()) {
    stored_ends_.resize(n);
    stored_.resize(n == 0 ? 0 : stored_ends_.back());
  }
  if (!rows_.empty()) rows_.resize(n);
}

std::vector<Blake3Digest> SidePage::digests() const {
  std::vector<Blake3Digest> out(ends_.size());
  blake3_many(pieces_at_ends(std::string_view(bytes_.data(), bytes_.size()), ends_), out.data());
  return out;
}

// Inlined into its two readers: a page takes a million rows in a sync,
// and the call alone would add a thirtieth to each.
[[gnu::always_inline]] inline bool SidePage::take(std::string_view stored, std::span<const row::ColumnView> views,
                                                  std::string_view prefix, PageReads reads, size_t expect) {
  if (views[0].kind != ValueKind::Int) return false;
  keys_.push_back(Value::integer(views[0].i));
  if (reads == PageReads::Hashed) {
    // Sized first and written in place: a row is a handful of short
    // values, each append a call of its own.
    size_t need = prefix.size();
    for (const row::ColumnView& v : views) need += framed_view_size(v);
    const size_t at = bytes_.size();
    // Sized from the first row as the stored bytes are below: a guess
    // short of the page's rows grows the buffer, copying it, once a page.
    if (at == 0) bytes_.reserve(std::min<size_t>(expect * (need + need / 4 + 8), size_t{1} << 23));
    bytes_.resize(at + need);
    char* out = bytes_.data() + at;
    std::memcpy(out, prefix.data(), prefix.size());
    out += prefix.size();
    for (const row::ColumnView& v : views) out = write_framed_view(out, v);
    ends_.push_back(bytes_.size());
  }
  if (reads != PageReads::Keys) {
    // Sized from the first row, with room for longer ones: growing a
    // page's bytes one doubling at a time copies them again each time.
    // A page of large rows grows as it goes.
    if (stored_.empty()) {
      stored_.reserve(std::min<size_t>(expect * (stored.size() + stored.size() / 4 + 8), size_t{1} << 23));
    }
    stored_.append(stored);
    stored_ends_.push_back(stored_.size());
  }
  return true;
}

std::shared_ptr<StoredColumns> PairReader::tree_side(int side) const {
  if (!sides_[side] || !key_column_[side]) return nullptr;
  const SchemaBundle& bundle = rows_->bundle();
  if (*sides_[side] >= bundle.column_types.size()) return nullptr;
  const std::span<const ColumnType> types = bundle.column_types[*sides_[side]];
  if (*key_column_[side] >= types.size()) return nullptr;
  for (uint16_t c : columns_[side]) {
    if (c >= types.size()) return nullptr;
  }
  auto columns = std::make_shared<StoredColumns>();
  columns->layout = row::row_layout(types);
  columns->columns = columns_[side];
  columns->table = *sides_[side];
  columns->key = *key_column_[side];
  return columns;
}

// Flattened: a round reads every row of both tables through here, and in
// a function this large the compiler leaves the row loop's appends and
// the cursor's step as calls of their own, a seventh of its cost.
[[gnu::flatten]] Result<std::optional<SidePage>> PairReader::side_page(bool source, const std::optional<Value>& after, uint64_t n,
                                                      std::string_view prefix, PageReads reads) {
  using Out = std::optional<SidePage>;
  const int side = source ? 0 : 1;
  if (after && !after->is(ValueKind::Int)) return Out();
  std::shared_ptr<StoredColumns> columns = tree_side(side);
  if (!columns) return Out();
  const uint32_t id = columns->table;
  const uint16_t key = columns->key;
  btree::KeyBound lower;
  if (after) {
    ORV_ASSIGN(Bytes k, encode_pk_values(rows_->bundle(), id, std::span<const Value>(&*after, 1)));
    lower = btree::KeyBound::excl(std::string(k.begin(), k.end()));
  }
  ORV_ASSIGN(TreeRoots::Item tree, rows_->tree_root(id, 0));
  ORV_ASSIGN(auto cursor, btree::BTreeCursor::seek_txn(rows_->pages(), tree.root, lower, btree::KeyBound::none()));
  // A page read for its keys decodes the key alone (the columns are
  // checked when a row's values are made).
  std::vector<uint16_t> order{key};
  if (reads != PageReads::Keys) order.insert(order.end(), columns_[side].begin(), columns_[side].end());
  std::vector<row::ColumnView> views(order.size());
  SidePage page;
  const size_t expect = static_cast<size_t>(std::min<uint64_t>(n, tree.count));
  page.keys_.reserve(expect);
  if (reads == PageReads::Hashed) page.ends_.reserve(expect);
  if (reads != PageReads::Keys) page.stored_ends_.reserve(expect);
  std::string buf;
  std::string_view stored_key, stored;
  while (page.size() < n) {
    // Borrowed from the page: framed and copied before anything writes.
    ORV_ASSIGN(bool more, cursor.next_view_txn_held(rows_->pages(), buf, stored_key, stored));
    if (!more) break;
    ORV_TRY(row::decode_views(as_bytes(stored), columns->layout, order, views.data()));
    if (!page.take(stored, views, prefix, reads, expect)) return Out();
  }
  if (reads != PageReads::Keys) page.columns_ = std::move(columns);
  return Out(std::move(page));
}



StatePage StatePage::of_rows(Rows rows) {
  StatePage page;
  page.keys_.reserve(rows.size());
  page.references_.reserve(rows.size());
  for (ValueList& row : rows) {
    page.references_.push_back(std::move(row.at(0)));
    page.keys_.push_back(std::move(row.at(1)));
  }
  return page;
}

Value StatePage::reference(size_t i) const {
  if (stepped_over_) return last_reference_;
  if (!references_.empty()) return references_[i];
  const size_t from = i == 0 ? 0 : ends_[i - 1];
  const char* at = blobs_.data() + from;
  return Value::blob(Bytes(at, at + (ends_[i] - from)));
}

bool StatePage::names_key(size_t i, const Blake3Digest& digest) const {
  if (!references_.empty()) return rretl_map::names_key(references_[i], digest);
  const size_t from = i == 0 ? 0 : ends_[i - 1];
  return ends_[i] - from == digest.size() && std::memcmp(digest.data(), blobs_.data() + from, digest.size()) == 0;
}

// Flattened as side_page is: the state pass reads every state row through here.
[[gnu::flatten]] Result<std::optional<StatePage>> PairReader::state_page(const Value& after, uint64_t n,
                                                                          bool step_over) {
  using Out = std::optional<StatePage>;
  if (!table_ || !reference_ || !key_ || !(after.is_null() || after.is(ValueKind::Blob))) return Out();
  const SchemaBundle& bundle = rows_->bundle();
  if (*table_ >= bundle.column_types.size()) return Out();
  const std::span<const ColumnType> types = bundle.column_types[*table_];
  const Value pair[] = {Value::text(std::string(map_)), Value::text(t_.target), after};
  ORV_ASSIGN(Bytes prefix, bundle.encode_primary_key(*table_, std::span<const Value>(pair, 2)));
  const std::string low(prefix.begin(), prefix.end());
  btree::KeyBound lower = btree::KeyBound::incl(low);
  if (!after.is_null()) {
    ORV_ASSIGN(Bytes from, bundle.encode_primary_key(*table_, pair));
    lower = btree::KeyBound::excl(std::string(from.begin(), from.end()));
  }
  const btree::KeyBound upper = btree::KeyBound::excl(keycode::components_end(low));
  ORV_ASSIGN(TreeRoots::Item tree, rows_->tree_root(*table_, 0));
  ORV_ASSIGN(auto cursor, btree::BTreeCursor::seek_txn(rows_->pages(), tree.root, lower, upper));
  const row::RowLayout layout = row::row_layout(types);
  const uint16_t columns[] = {*reference_, *key_};
  for (uint16_t c : columns) {
    if (c >= types.size()) return Out();
  }
  row::ColumnView views[2];
  StatePage out;
  const size_t expected = static_cast<size_t>(std::min<uint64_t>(n, tree.count));
  std::string buf;
  std::string_view stored_key, stored;
  if (step_over) {
    // All but the last row passed unread; the last one read in place.
    uint64_t stepped = 0;
    if (n > 0) {
      ORV_ASSIGN(stepped, cursor.skip_txn_held(rows_->pages(), n - 1));
      if (stepped == n - 1) {
        ORV_ASSIGN(bool more, cursor.next_view_txn_held(rows_->pages(), buf, stored_key, stored));
        if (more) ++stepped;
      }
    }
    if (stepped == 0) return Out(std::move(out));
    // A short page ends the pass, which keeps no reference after it.
    if (stepped == n) {
      ORV_TRY(row::decode_views(as_bytes(stored), layout, columns, views));
      if (views[0].kind != ValueKind::Blob) return Out();
      out.last_reference_ = views[0].to_value();
    }
    out.stepped_over_ = stepped;
#ifdef ORVANE_TEST_HOOKS
    g_state_rows_stepped_over.fetch_add(stepped);
#endif
    return Out(std::move(out));
  }
  out.keys_.reserve(expected);
  out.ends_.reserve(expected);
  out.blobs_.reserve(expected * sizeof(Blake3Digest));
  while (out.size() < n) {
    ORV_ASSIGN(bool more, cursor.next_view_txn_held(rows_->pages(), buf, stored_key, stored));
    if (!more) break;
    ORV_TRY(row::decode_views(as_bytes(stored), layout, columns, views));
    // Blobs order as the statement orders them; anything else is left to it.
    if (views[0].kind != ValueKind::Blob) return Out();
    out.blobs_.append(views[0].bytes);
    out.ends_.push_back(out.blobs_.size());
    // Most keys are integers, made here rather than by a call a row.
    out.keys_.push_back(views[1].kind == ValueKind::Int ? Value::integer(views[1].i) : views[1].to_value());
  }
  return Out(std::move(out));
}

Result<std::optional<JournalEntries>> PairReader::journal_entries(uint64_t n, bool* from_first) {
  using Out = std::optional<JournalEntries>;
  if (from_first) *from_first = false;
  if (txn_.txn().sets().read_set_mut()) return Out();
  const SchemaBundle& bundle = rows_->bundle();
  const TableDef* def = bundle.schema.live_table("rretl_map_dirty");
  if (!def || def->id >= bundle.column_types.size() || !reads_unguarded(txn_.txn(), def->id)) return Out();
  const uint32_t id = def->id;
  for (const ColumnDef& c : def->columns) {
    if (c.generated) return Out();
  }
  // seq, map, tbl, k; the tree is in seq order only when seq is the key.
  const std::optional<uint16_t> at[4] = {def->column_index("seq"), def->column_index("map"), def->column_index("tbl"),
                                         def->column_index("k")};
  for (const auto& a : at) {
    if (!a) return Out();
  }
  const std::span<const ColumnType> types = bundle.column_types[id];
  if (def->primary_key.size() != 1 || def->primary_key[0] != *at[0] || types[*at[0]] != ColumnType::Int64) return Out();
  ORV_ASSIGN(TreeRoots::Item tree, rows_->tree_root(id, 0));
  ORV_ASSIGN(auto cursor, btree::BTreeCursor::seek_txn(rows_->pages(), tree.root, btree::KeyBound::none(),
                                                       btree::KeyBound::none()));
  const row::RowLayout layout = row::row_layout(types);
  const uint16_t owner[] = {*at[1], *at[2]};
  const uint16_t entry[] = {*at[0], *at[3]};
  row::ColumnView views[2];
  JournalEntries out;
  const size_t expect = static_cast<size_t>(std::min<uint64_t>(n, tree.count));
  out.seq.reserve(expect);
  out.k.reserve(expect);
  std::string buf;
  std::string_view stored_key, stored;
  bool skipped = false;
  while (out.size() < n) {
    ORV_ASSIGN(bool more, cursor.next_view_txn_held(rows_->pages(), buf, stored_key, stored));
    if (!more) break;
    ORV_TRY(row::decode_views(as_bytes(stored), layout, owner, views));
    // The statement's `map = $1 AND tbl = $2`: texts equal byte for byte.
    if (views[0].kind != ValueKind::Text || views[0].bytes != map_ || views[1].kind != ValueKind::Text ||
        views[1].bytes != t_.target) {
      skipped = true;
      continue;
    }
    ORV_TRY(row::decode_views(as_bytes(stored), layout, entry, views));
    if (views[0].kind != ValueKind::Int) return Out();
    out.seq.push_back(Value::integer(views[0].i));
    out.k.push_back(views[1].kind == ValueKind::Int ? Value::integer(views[1].i) : views[1].to_value());
  }
  if (from_first) *from_first = !skipped;
  return Out(std::move(out));
}

Result<std::optional<uint64_t>> PairReader::all_state_rows() {
  if (!table_) return std::optional<uint64_t>();
  ORV_ASSIGN(TreeRoots::Item tree, rows_->tree_root(*table_, 0));
  return std::optional<uint64_t>(tree.count);
}

Result<std::optional<std::vector<KeyState>>> PairReader::sorted_states(uint64_t max_rows) {
  using Out = std::optional<std::vector<KeyState>>;
  if (!table_ || !reference_ || !key_) return Out();
  ORV_ASSIGN(TreeRoots::Item tree, rows_->tree_root(*table_, 0));
  if (tree.count > max_rows || tree.count > std::numeric_limits<uint32_t>::max()) return Out();
  const SchemaBundle& bundle = rows_->bundle();
  if (*table_ >= bundle.column_types.size()) return Out();
  const std::span<const ColumnType> types = bundle.column_types[*table_];
  const Value pair[] = {Value::text(std::string(map_)), Value::text(t_.target)};
  ORV_ASSIGN(Bytes prefix, bundle.encode_primary_key(*table_, pair));
  const std::string low(prefix.begin(), prefix.end());
  ORV_ASSIGN(auto cursor, btree::BTreeCursor::seek_txn(rows_->pages(), tree.root, btree::KeyBound::incl(low),
                                                       btree::KeyBound::excl(keycode::components_end(low))));
  // The four columns are read in place: a state row is small and a walk
  // reads every one of them.
  const row::RowLayout layout = row::row_layout(types);
  const uint16_t columns[] = {*key_, *reference_, ordinals_[0], ordinals_[1]};
  for (uint16_t c : columns) {
    if (c >= types.size()) return Out();
  }
  row::ColumnView views[4];
  std::vector<KeyState> out;
  out.reserve(tree.count);
  // A row that its key does not name would be found by another key's
  // lookup, or by none. The rows' references are checked against their
  // keys' digests a batch at a time, the digests taken side by side.
  constexpr size_t kBatch = 1024;
  std::vector<Blake3Digest> references, named(kBatch);
  std::string keys;
  std::vector<std::string_view> inputs;
  auto check_batch = [&]() -> bool {
    inputs.clear();
    for (size_t at = 0; at < keys.size(); at += 9) inputs.push_back(std::string_view(keys).substr(at, 9));
    blake3_many(inputs, named.data());
    const bool same = std::equal(references.begin(), references.end(), named.begin());
    references.clear();
    keys.clear();
    return same;
  };
  std::string buf;
  std::string_view stored_key, stored;
  while (true) {
    ORV_ASSIGN(bool more, cursor.next_view_txn_held(rows_->pages(), buf, stored_key, stored));
    if (!more) break;
    ORV_TRY(row::decode_views(as_bytes(stored), layout, columns, views));
    if (views[0].kind != ValueKind::Int || views[1].kind != ValueKind::Blob) return Out();
    const std::string_view held = views[1].bytes;
    if (held.size() != sizeof(Blake3Digest)) return Out();
    references.emplace_back();
    std::memcpy(references.back().data(), held.data(), held.size());
    // An integer's canonical bytes: its tag and eight bytes.
    const size_t before = keys.size();
    append_canonical_value_bytes(keys, Value::integer(views[0].i));
    if (keys.size() != before + 9) return Out();
    KeyState state;
    state.key = views[0].i;
    if (views[2].kind != ValueKind::Text || views[3].kind != ValueKind::Text ||
        !parse_digest_hex(views[2].bytes, state.a_hash) || !parse_digest_hex(views[3].bytes, state.b_hash)) {
      return Out();
    }
    out.push_back(state);
    if (references.size() == kBatch && !check_batch()) return Out();
  }
  if (!check_batch()) return Out();
  // Sorted as (key, place) pairs and gathered once: moving the whole rows
  // through the sort costs several times as much.
  std::vector<std::pair<int64_t, uint32_t>> order(out.size());
  for (size_t i = 0; i < out.size(); ++i) order[i] = {out[i].key, static_cast<uint32_t>(i)};
  sort_key_places(order);
  std::vector<KeyState> sorted;
  sorted.reserve(out.size());
  for (const auto& [key, at] : order) sorted.push_back(out[at]);
  return Out(std::move(sorted));
}

Result<std::optional<std::vector<int64_t>>> PairReader::all_keys(uint64_t max_rows) {
  using Out = std::optional<std::vector<int64_t>>;
  const int side = 0;  // the source's keys
  if (!sides_[side] || !key_column_[side]) return Out();
  const uint32_t id = *sides_[side];
  const SchemaBundle& bundle = rows_->bundle();
  if (id >= bundle.column_types.size()) return Out();
  const std::span<const ColumnType> types = bundle.column_types[id];
  const uint16_t key[] = {*key_column_[side]};
  if (key[0] >= types.size()) return Out();
  ORV_ASSIGN(TreeRoots::Item tree, rows_->tree_root(id, 0));
  if (tree.count > max_rows) return Out();
  ORV_ASSIGN(auto cursor, btree::BTreeCursor::seek_txn(rows_->pages(), tree.root, btree::KeyBound::none(),
                                                       btree::KeyBound::none()));
  const row::RowLayout layout = row::row_layout(types);
  row::ColumnView view;
  std::vector<int64_t> out;
  out.reserve(tree.count);
  std::string buf;
  std::string_view stored_key, stored;
  while (true) {
    ORV_ASSIGN(bool more, cursor.next_view_txn_held(rows_->pages(), buf, stored_key, stored));
    if (!more) break;
    ORV_TRY(row::decode_views(as_bytes(stored), layout, key, &view));
    if (view.kind != ValueKind::Int) return Out();
    out.push_back(view.i);
  }
#ifdef ORVANE_TEST_HOOKS
  g_source_keys_walked.fetch_add(out.size());
#endif
  // The tree orders keys by their encoding; held keys are searched by value.
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  return Out(std::move(out));
}

Result<std::optional<std::vector<Value>>> PairReader::row(bool source, const Value& key, const MapPairSql& sql,
                                                          bool written) {
  const std::optional<uint32_t>& id = sides_[source ? 0 : 1];
  // A computed column holds what the statement computes, not what is stored.
  if (!id || !key_column_[source ? 0 : 1] || !key.is(ValueKind::Int)) {
    return fetch_row(session_reader(txn_), source ? sql.source_row : sql.target_row, key);
  }
  const std::span<const Value> keys(&key, 1);
  const auto& columns = columns_[source ? 0 : 1];
  return written ? get_written_row_columns(*rows_, *id, keys, columns) : get_row_columns(*rows_, *id, keys, columns);
}

Result<bool> PairReader::holds(bool source, const Value& key, const MapPairSql& sql) {
  const std::optional<uint32_t>& id = sides_[source ? 0 : 1];
  if (!id || !key.is(ValueKind::Int)) {
    ORV_ASSIGN(auto row, fetch_row(session_reader(txn_), source ? sql.source_exists : sql.target_exists, key));
    return row.has_value();
  }
  ORV_ASSIGN(Bytes pk, encode_pk_values(rows_->bundle(), *id, std::span<const Value>(&key, 1)));
  ORV_ASSIGN(TreeRoots::Item tree, rows_->tree_root(*id, 0));
  ORV_ASSIGN(auto row, btree::get_txn(rows_->pages(), tree.root, as_view(pk)));
  return row.has_value();
}

PairReader::~PairReader() {
  if (statement_cache.holding_journal == this) statement_cache.holding_journal = nullptr;
}

Result<StateHashes> PairReader::get(const Value& key) {
#ifdef ORVANE_TEST_HOOKS
  g_state_keys_looked_up.fetch_add(1);
#endif
  if (!table_) return read_state(txn_, map_, t_, key);
  const Value pk[] = {Value::text(std::string(map_)), Value::text(t_.target), digest_value(key)};
  ORV_ASSIGN(auto row, get_row_columns(*rows_, *table_, pk, ordinals_));
  if (!row) return StateHashes();
  return StateHashes(std::pair{value_as_text(row->at(0)), value_as_text(row->at(1))});
}

namespace {

// Stored rows read by key, end to end in one buffer rather than a string
// each: a batch reads a row for every key it handles.
struct FoundRows {
  std::string bytes;
  std::vector<std::pair<size_t, size_t>> at;  // offset and length; btree::kNoValue: none
  size_t size() const { return at.size(); }
  std::optional<std::string_view> operator[](size_t i) const {
    if (at[i].second == btree::kNoValue) return std::nullopt;
    return std::string_view(bytes).substr(at[i].first, at[i].second);
  }
};

// Where a batch read found each key: paths[path_of[i]] is key i's descent.
struct FoundPaths {
  std::vector<btree::LeafPath>& paths;
  std::vector<uint32_t> path_of;
};

// The stored rows of a table under these encoded primary keys, looked up
// together; with `where`, the descent that found each.
Result<FoundRows> stored_rows(EngineRowTxn& rows, uint32_t id, std::span<const std::string_view> keys,
                              FoundPaths* where = nullptr) {
  // Asked in key order, the descents share the upper pages and walk the
  // leaves one way: keys given by digest fall anywhere in the tree.
  const btree::KeysInOrder k = btree::in_key_order(keys);
  ORV_ASSIGN(TreeRoots::Item tree, rows.tree_root(id, 0));
  FoundRows found;
  std::vector<std::pair<size_t, size_t>> sorted;
  ORV_TRY(btree::get_many_txn(rows.pages(), tree.root, k.sorted, found.bytes, sorted,
                              where != nullptr ? &where->paths : nullptr));
  found.at.resize(keys.size());
  // The paths stay in key order, where the read wrote them: a path is over
  // 600 bytes, an index to it four.
  if (where != nullptr) where->path_of.resize(keys.size());
  for (size_t j = 0; j < k.order.size(); ++j) {
    found.at[k.order[j]] = sorted[j];
    if (where != nullptr) where->path_of[k.order[j]] = static_cast<uint32_t>(j);
  }
  return found;
}

Result<FoundRows> stored_rows(EngineRowTxn& rows, uint32_t id, const std::vector<Bytes>& encoded) {
  std::vector<std::string_view> keys;
  keys.reserve(encoded.size());
  for (const Bytes& e : encoded) keys.push_back(as_view(e));
  return stored_rows(rows, id, keys);
}

Result<FoundRows> stored_rows_of_keys(EngineRowTxn& rows, uint32_t id, std::span<const Value> keys,
                                      FoundPaths* where = nullptr) {
  // Every key encoded into one buffer, end to end.
  Bytes all;
  std::vector<size_t> ends;
  ends.reserve(keys.size());
  for (const Value& key : keys) {
    ORV_TRY(append_pk_values(rows.bundle(), id, std::span<const Value>(&key, 1), all));
    ends.push_back(all.size());
  }
  std::vector<std::string_view> views;
  views.reserve(keys.size());
  const std::string_view whole = as_view(all);
  for (size_t i = 0; i < ends.size(); ++i) {
    const size_t from = i == 0 ? 0 : ends[i - 1];
    views.push_back(whole.substr(from, ends[i] - from));
  }
  return stored_rows(rows, id, views, where);
}

}  // namespace

Result<std::vector<StateHashes>> PairReader::get_many(std::span<const Value> keys,
                                                     std::vector<std::optional<KeyState>>& parsed) {
  std::vector<StateHashes> out;
  out.reserve(keys.size());
  parsed.assign(keys.size(), std::nullopt);
#ifdef ORVANE_TEST_HOOKS
  g_state_keys_looked_up.fetch_add(keys.size());
#endif
  if (!table_) {
    for (const Value& key : keys) {
      ORV_ASSIGN(StateHashes state, get(key));
      out.push_back(std::move(state));
    }
    return out;
  }
  const SchemaBundle& bundle = rows_->bundle();
  if (*table_ >= bundle.column_types.size()) return EngineError::internal("map state table without column types");
  const std::span<const ColumnType> types = bundle.column_types[*table_];
  std::vector<Bytes> encoded;
  encoded.reserve(keys.size());
  Value pk[] = {Value::text(std::string(map_)), Value::text(t_.target), Value()};
  const std::vector<Blake3Digest> references = key_digests(keys);
  // A key whose parts all encode plainly is their encodings end to end:
  // the map and table every key shares are encoded once.
  const bool plain = *table_ >= bundle.special_key.size() || !bundle.special_key[*table_];
  Bytes shared;
  if (plain) ORV_TRY(append_pk_values(bundle, *table_, std::span<const Value>(pk, 2), shared));
  for (const Blake3Digest& reference : references) {
    pk[2] = Value::blob(Bytes(reference.begin(), reference.end()));
    if (!plain) {
      ORV_ASSIGN(Bytes k, encode_pk_values(bundle, *table_, pk));
      encoded.push_back(std::move(k));
      continue;
    }
    Bytes k;
    // Room for the reference with every byte escaped.
    k.reserve(shared.size() + 2 + 2 * reference.size());
    k.assign(shared.begin(), shared.end());
    ORV_TRY(keycode::encode_index_key(k, std::span<const Value>(&pk[2], 1), {}));
    encoded.push_back(std::move(k));
  }
  ORV_ASSIGN(auto found, stored_rows(*rows_, *table_, encoded));
  const row::RowLayout layout = row::row_layout(types);
  for (uint16_t c : ordinals_) {
    if (c >= types.size()) return EngineError::internal("map state table without its hash columns");
  }
  // The hashes, and the stored key where the table has it.
  const bool with_key = key_ && *key_ < types.size();
  const uint16_t columns[] = {ordinals_[0], ordinals_[1], with_key ? *key_ : ordinals_[0]};
  row::ColumnView views[3];
  for (size_t i = 0; i < found.size(); ++i) {
    const std::optional<std::string_view> row = found[i];
    if (!row) {
      out.emplace_back();
      continue;
    }
    ORV_TRY(row::decode_views(as_bytes(*row), layout, columns, views));
    // Digests read straight from the stored texts: no text is copied only
    // to be read back. A row handed out so holds its key as written: its
    // rewrite may then be made of it (defer_state_update).
    const bool as_written = !keys[i].is(ValueKind::Int) ||
                            (with_key && views[2].kind == ValueKind::Int && views[2].i == keys[i].as_int());
    if (as_written && views[0].kind == ValueKind::Text && views[1].kind == ValueKind::Text) {
      KeyState s;
      if (parse_digest_hex(views[0].bytes, s.a_hash) && parse_digest_hex(views[1].bytes, s.b_hash)) {
        if (keys[i].is(ValueKind::Int)) s.key = keys[i].as_int();
        parsed[i] = s;
        out.emplace_back();
        continue;
      }
    }
    // A hash that is not text reads as its debug form, as value_as_text
    // gives it.
    auto text = [](const row::ColumnView& v) {
      return v.kind == ValueKind::Text ? std::string(v.bytes) : value_as_text(v.to_value());
    };
    out.emplace_back(std::pair{text(views[0]), text(views[1])});
  }
  return out;
}

Result<std::vector<std::optional<std::vector<Value>>>> PairReader::row_many(bool source, std::span<const Value> keys,
                                                                            const MapPairSql& sql) {
  std::vector<std::optional<std::vector<Value>>> out;
  out.reserve(keys.size());
  const int side = source ? 0 : 1;
  const bool all_ints = std::all_of(keys.begin(), keys.end(), [](const Value& k) { return k.is(ValueKind::Int); });
  const SchemaBundle& bundle = rows_->bundle();
  if (!sides_[side] || !key_column_[side] || !all_ints || *sides_[side] >= bundle.column_types.size()) {
    for (const Value& key : keys) {
      ORV_ASSIGN(auto r, row(source, key, sql));
      out.push_back(std::move(r));
    }
    return out;
  }
  const uint32_t id = *sides_[side];
  const std::span<const ColumnType> types = bundle.column_types[id];
  const std::vector<uint16_t>& columns = columns_[side];
  for (uint16_t c : columns) {
    if (c >= types.size()) return EngineError::internal("column " + std::to_string(c) + " out of range");
  }
  ORV_ASSIGN(auto found, stored_rows_of_keys(*rows_, id, keys));
  // The mapped columns read in one pass over each row, its layout worked
  // out once for the batch.
  const row::RowLayout layout = row::row_layout(types);
  std::vector<row::ColumnView> views(columns.size());
  for (size_t i = 0; i < found.size(); ++i) {
    const std::optional<std::string_view> stored = found[i];
    if (!stored) {
      out.emplace_back();
      continue;
    }
    ORV_TRY(row::decode_views(as_bytes(*stored), layout, columns, views.data()));
    out.emplace_back(values_of(views));
  }
  return out;
}

// Flattened as side_page is: a journal batch reads both sides of its keys here.
[[gnu::flatten]] Result<std::optional<SidePage>> PairReader::rows_of_keys(bool source, std::span<const Value> keys,
                                                         std::string_view prefix, std::vector<size_t>& at) {
  using Out = std::optional<SidePage>;
  const int side = source ? 0 : 1;
  const bool all_ints = std::all_of(keys.begin(), keys.end(), [](const Value& k) { return k.is(ValueKind::Int); });
  if (!all_ints) return Out();
  std::shared_ptr<StoredColumns> columns = tree_side(side);
  if (!columns) return Out();
  const uint32_t id = columns->table;
  const uint16_t key = columns->key;
  // The target's rows are mostly rewritten next, each from where it was found.
  FoundPaths where{target_paths_, {}};
  ORV_ASSIGN(auto found, stored_rows_of_keys(*rows_, id, keys, source ? nullptr : &where));
  if (!source) target_path_of_.clear();
  std::vector<uint16_t> order{key};
  order.insert(order.end(), columns_[side].begin(), columns_[side].end());
  std::vector<row::ColumnView> views(order.size());
  SidePage page;
  page.keys_.reserve(keys.size());
  page.ends_.reserve(keys.size());
  page.stored_ends_.reserve(keys.size());
  at.assign(keys.size(), SidePage::kAbsent);
  for (size_t i = 0; i < found.size(); ++i) {
    if (!found[i]) continue;
    at[i] = page.size();
    if (!source) target_path_of_.push_back(where.path_of[i]);
    ORV_TRY(row::decode_views(as_bytes(*found[i]), columns->layout, order, views.data()));
    if (!page.take(*found[i], views, prefix, PageReads::Hashed, keys.size())) return Out();
  }
  page.columns_ = std::move(columns);
  return Out(std::move(page));
}

Result<std::vector<bool>> PairReader::holds_many(bool source, std::span<const Value> keys, const MapPairSql& sql) {
  std::vector<bool> out;
  out.reserve(keys.size());
  const std::optional<uint32_t>& id = sides_[source ? 0 : 1];
  const bool all_ints = std::all_of(keys.begin(), keys.end(), [](const Value& k) { return k.is(ValueKind::Int); });
  if (!id || !all_ints) {
    for (const Value& key : keys) {
      ORV_ASSIGN(bool held, holds(source, key, sql));
      out.push_back(held);
    }
    return out;
  }
  ORV_ASSIGN(auto found, stored_rows_of_keys(*rows_, *id, keys));
  for (size_t i = 0; i < found.size(); ++i) out.push_back(found[i].has_value());
  return out;
}

Result<bool> PairReader::defer_state_update(const Value& key, const std::string& a_hash, const std::string& b_hash) {
  if (!table_ || !reference_ || !key_ || !map_column_ || !tbl_column_ || !ts_column_ || !key.is(ValueKind::Int)) {
    return false;
  }
  if (!rewrites_by_key_) {
    ORV_ASSIGN(const CompiledPlan* plan, cached_plan(txn_, kStateUpdate));
    rewrites_by_key_ = false;
    if (plan) {
      ORV_ASSIGN(rewrites_by_key_, txn_.rewrites_by_key(*plan));
    }
  }
  if (!*rewrites_by_key_) return false;
  // The key's reference is digested at the flush, with the batch's others
  // side by side.
  HeldBackState s;
  s.key = key.as_int();
  s.ts = now_micros();
  // The hashes are copied once: told first, then kept for the flush.
  StateHashes hashes(std::in_place, a_hash, b_hash);
  state_written(key, hashes);
  s.a_hash = std::move(hashes->first);
  s.b_hash = std::move(hashes->second);
  held_back_.push_back(std::move(s));
  return true;
}

Status PairReader::flush_state_updates() {
  if (held_back_.empty()) return ok_status();
  {
    std::vector<Value> keys;
    keys.reserve(held_back_.size());
    for (const HeldBackState& s : held_back_) keys.push_back(Value::integer(s.key));
    const std::vector<Blake3Digest> references = value_digests(keys);
    for (size_t i = 0; i < held_back_.size(); ++i) held_back_[i].reference = references[i];
  }
  // Every row shares the map and table: their keys sort by reference.
  // Places are sorted, not the rows with their texts.
  // Compared by their first eight bytes as a number (their order as
  // bytes), the rest only on a tie.
  std::vector<std::pair<uint64_t, uint32_t>> lead(held_back_.size());
  for (size_t i = 0; i < lead.size(); ++i) {
    lead[i] = {load_be64(held_back_[i].reference.data()), static_cast<uint32_t>(i)};
  }
  using Lead = std::pair<uint64_t, uint32_t>;
  std::sort(lead.begin(), lead.end(), [&](const Lead& x, const Lead& y) {
    if (x.first != y.first) return x.first < y.first;
    return held_back_[x.second].reference < held_back_[y.second].reference;
  });
  std::vector<uint32_t> order(lead.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = lead[i].second;
  // A batch handles each key once: a key held back twice would have been
  // decided from rows its own first write had already changed.
  for (size_t i = 1; i < order.size(); ++i) {
    const HeldBackState& s = held_back_[order[i]];
    if (s.reference == held_back_[order[i - 1]].reference) {
      held_back_.clear();
      return EngineError::internal("map run: key " + dbg(Value::integer(s.key)) +
                                   " was handled twice in one journal batch");
    }
  }
  std::vector<Value> row(kStateColumns.size());
  row[*map_column_] = Value::text(std::string(map_));
  row[*tbl_column_] = Value::text(t_.target);
  row[*reference_] = Value::blob(Bytes(sizeof(Blake3Digest)));
  Status put = txn_.put_rows(
      *table_, held_back_.size(),
      [&](size_t i) -> std::span<const Value> {
        HeldBackState& s = held_back_[order[i]];
        std::memcpy(row[*reference_].as_blob_mut().data(), s.reference.data(), s.reference.size());
        row[*key_] = Value::integer(s.key);
        row[ordinals_[0]] = Value::text(std::move(s.a_hash));
        row[ordinals_[1]] = Value::text(std::move(s.b_hash));
        row[*ts_column_] = Value::integer(s.ts);
        return row;
      },
      true);
  held_back_.clear();
  return put;
}

namespace {

// The journal as it is made: the columns of its capture rows and nothing a
// row written straight would pass by (a check, a default, a computed column,
// an index, a key of another table, the next key taken otherwise than by
// next_rowid).
bool plain_journal(const TableDef& def) {
  static constexpr std::pair<std::string_view, ColumnType> kColumns[] = {{"seq", ColumnType::Int64},
                                                                        {"map", ColumnType::Text},
                                                                        {"tbl", ColumnType::Text},
                                                                        {"side", ColumnType::Text},
                                                                        {"k", ColumnType::Any}};
  if (def.columns.size() != std::size(kColumns) || def.primary_key != std::vector<uint16_t>{0} || def.autoincrement ||
      def.implicit_rowid || def.kind.fts || !def.indexes.empty() || !def.foreign_keys.empty()) {
    return false;
  }
  for (size_t i = 0; i < def.columns.size(); ++i) {
    const ColumnDef& c = def.columns[i];
    if (c.name != kColumns[i].first || c.column_type != kColumns[i].second || c.check || c.generated || c.unique ||
        c.indexed || c.default_value.tag != DefaultValue::Tag::None) {
      return false;
    }
  }
  return true;
}

constexpr std::string_view kJournalInsert = "INSERT INTO rretl_map_dirty (map, tbl, side, k) VALUES ($1, $2, $3, $4)";

}  // namespace

Status PairReader::take_target_capture(size_t index, const TriggerList& triggers) {
  target_capture_.clear();
  if (!sides_[1]) return ok_status();
  const TableDef* journal = rows_->bundle().schema.live_table("rretl_map_dirty");
  if (!journal || !plain_journal(*journal)) return ok_status();
  const std::string name = trigger_name(map_, index, 'b', 'u');
  const std::string statement = capture_statement(map_, t_.target, 'b', "NEW", t_.target_key);
  bool found = false;
  for (const auto& [record_name, record] : triggers) {
    if (!record || record->table_id == journal->id) return ok_status();
    if (record->table_id != *sides_[1] || record->event != trigger::TriggerEvent::Update) continue;
    const auto* body = std::get_if<trigger::StatementsBody>(&record->body);
    if (found || !ascii_iequals(record->name, name) || record->timing != trigger::TriggerTiming::After ||
        record->when || !record->update_of.empty() || !body || body_statements(body->text) != statement) {
      return ok_status();
    }
    found = true;
  }
  if (!found) return ok_status();
  // A policy on the journal reaches its insert as a check.
  ORV_ASSIGN(const CompiledPlan* insert, cached_plan(txn_, kJournalInsert));
  const InsertPlan* ins = insert ? insert->stmt.get<InsertPlan>() : nullptr;
  if (!ins || ins->with_check || !insert->subplans.empty() || ins->table_id != journal->id) return ok_status();
  journal_ = journal->id;
  target_capture_.push_back(name);
  return ok_status();
}

Result<std::optional<uint64_t>> PairReader::update_target(const CompiledPlan& plan, std::span<const Value> params,
                                                          const Value& key) {
  rewritten_key_.reset();
  if (target_capture_.empty()) return std::optional<uint64_t>();
  // The row the caller read is decoded whole, as a lookup would answer it.
  std::optional<ValueList> old;
  const std::string_view read = std::exchange(read_row_, std::string_view());
  const size_t place = std::exchange(read_place_, SidePage::kAbsent);
  const SchemaBundle& bundle = rows_->bundle();
  if (!read.empty() && key.is(ValueKind::Int) && key.as_int() == read_key_ && sides_[1] &&
      *sides_[1] < bundle.column_types.size()) {
    auto decoded = row::decode(as_bytes(read), bundle.column_types[*sides_[1]]);
    if (decoded.ok()) old = std::move(decoded).value();
    // The write starts from the leaf the read found, as an update after a
    // read by key does; the path is checked from the current root down to
    // this key's cell, and a write of the window's rows before this one
    // that moved it sends the write to its own descent.
    if (old && place < target_path_of_.size()) {
      RowTxnState& st = rows_->state();
      st.point_table = *sides_[1];
      st.point_at = target_paths_[target_path_of_[place]];
    }
  }
  ORV_ASSIGN(const std::optional<uint64_t> changed,
             txn_.update_by_key_taking(plan, params, target_capture_,
                                       old ? std::span<const Value>(*old) : std::span<const Value>()));
  if (!changed || *changed == 0) return changed;
  // The row as stored, where a read of it would come from the tree: the
  // read-back of the write needs no lookup.
  if (*changed == 1 && sides_[1] && key_column_[1] && key.is(ValueKind::Int)) {
    const ValueList& stored = txn_.last_rewritten_row();
    rewritten_.clear();
    rewritten_.reserve(columns_[1].size());
    for (uint16_t c : columns_[1]) {
      if (c >= stored.size()) break;
      rewritten_.push_back(stored[c]);
    }
    if (rewritten_.size() == columns_[1].size()) rewritten_key_ = key.as_int();
  }
  // The trigger's INSERT: the next key, the literal texts, the row's key.
  // Held back and put with the ones after it in one pass: nothing but
  // these rows writes the journal until they are put, so each takes the
  // key after the one before.
  if (held_journal_.empty() || held_journal_first_ > std::numeric_limits<int64_t>::max() -
                                                         static_cast<int64_t>(held_journal_.size())) {
    ORV_TRY(put_journal_rows());
    ORV_ASSIGN(held_journal_first_, next_rowid(*rows_, journal_));
  }
  held_journal_.push_back(key);
  statement_cache.holding_journal = this;
  return changed;
}

Status PairReader::put_journal_rows() {
  if (statement_cache.holding_journal == this) statement_cache.holding_journal = nullptr;
  if (held_journal_.empty()) return ok_status();
  const std::vector<Value> keys = std::move(held_journal_);
  held_journal_.clear();
  Value row[] = {Value(), Value::text(std::string(map_)), Value::text(t_.target), Value::text("b"), Value()};
  return txn_.put_rows(journal_, keys.size(), [&](size_t i) -> std::span<const Value> {
    row[0] = Value::integer(held_journal_first_ + static_cast<int64_t>(i));
    row[4] = keys[i];
    return row;
  });
}

std::optional<std::vector<Value>> PairReader::take_rewritten(const Value& key) {
  if (!rewritten_key_ || !key.is(ValueKind::Int) || *rewritten_key_ != key.as_int()) return std::nullopt;
  rewritten_key_.reset();
  return std::move(rewritten_);
}

void PairReader::target_row_read(const Value& key, std::string_view stored, size_t place) {
  read_row_ = key.is(ValueKind::Int) ? stored : std::string_view();
  read_key_ = key.is(ValueKind::Int) ? key.as_int() : 0;
  read_place_ = key.is(ValueKind::Int) ? place : SidePage::kAbsent;
}

std::vector<Blake3Digest> key_digests(std::span<const Value> keys) { return value_digests(keys); }

bool names_key(const Value& pk_enc, const Blake3Digest& digest) {
  if (!pk_enc.is(ValueKind::Blob)) return false;
  const auto& b = pk_enc.as_blob();
  return b.size() == digest.size() && std::equal(digest.begin(), digest.end(), b.begin());
}

Result<StateHashes> read_state(WriteSession& txn, std::string_view map, const ResolvedTable& t, const Value& key) {
  return state_by_key(session_reader(txn), map, t, key);
}

bool guarded(WriteSession& txn, std::string_view table) {
  const TableDef* def = txn.txn().bundle()->schema.live_table(table);
  return def && !reads_unguarded(txn.txn(), def->id);
}

Status check_pair_sides(WriteSession& txn, std::string_view map, const ResolvedTable& t) {
  ORV_ASSIGN(auto emptied, emptied_side(session_reader(txn), map, t));
  if (emptied) return refuse(*emptied);
  return ok_status();
}

Result<MapTableCheck> check_table_pair(Database& db, std::string_view map, const ResolvedTable& t, bool state_exists,
                                       bool target_exists) {
  const uint64_t n = rretl_chunk_size();
  const MapPairSql s = pair_statements(t, n);
  const RowReader read = autocommit_reader(db);
  MapTableCheck c;
  c.source = t.source;
  c.target = t.target;
  int64_t state_rows = 0;
  if (state_exists) {
    ORV_ASSIGN(state_rows, count_state(read, map, t));
  }
  if (state_rows > 0) {
    std::optional<std::string> refused;
    if (!target_exists) {
      refused = gone_text(map, t, true);
    } else {
      ORV_ASSIGN(refused, emptied_side(read, map, t));
    }
    if (refused) {
      c.conflicts.push_back(std::move(*refused));
      c.table_refused = true;
      return c;
    }
  }
  auto state_of = [&](const Value& key) -> Result<StateHashes> {
    if (!state_exists) return StateHashes();
    return state_by_key(read, map, t, key);
  };
  ORV_TRY(walk_pages(read, s.source_first_page, s.source_next_page, {}, n, [&](std::vector<Value>& row) -> Status {
    const Value key = row[0];
    const std::vector<Value> values(row.begin() + 1, row.end());
    std::optional<std::vector<Value>> target_row;
    if (target_exists) {
      ORV_ASSIGN(target_row, fetch_row(read, s.target_row, key));
    }
    ORV_ASSIGN(StateHashes state, state_of(key));
    const SourceRowAction a = classify_source_row(t, map, key, values, state, target_row, true);
    switch (a.tag) {
      case SA::CreateB: ++c.would_create_b; break;
      case SA::Adopt: ++c.would_adopt; break;
      case SA::DeleteA: ++c.would_delete_a; break;
      case SA::Clean:
        if (a.text) {
          c.diverged.push_back(*a.text);
        } else {
          ++c.unchanged;
        }
        break;
      case SA::AtoB: ++c.pending_a2b; break;
      case SA::BtoA: ++c.pending_b2a; break;
      case SA::Refuse: c.conflicts.push_back(*a.text); break;
    }
    return ok_status();
  }));
  if (target_exists) {
    ORV_TRY(walk_pages(read, s.target_first_page, s.target_next_page, {}, n, [&](std::vector<Value>& row) -> Status {
      const Value key = row[0];
      ORV_ASSIGN(auto in_source, fetch_row(read, s.source_exists, key));
      if (in_source) return ok_status();
      const std::vector<Value> values(row.begin() + 1, row.end());
      ORV_ASSIGN(StateHashes state, state_of(key));
      const TargetRowAction a = classify_target_row(t, map, key, values, state);
      switch (a.tag) {
        case TA::CreateA: ++c.would_create_a; break;
        case TA::DeleteB: ++c.would_delete_b; break;
        case TA::Refuse: c.conflicts.push_back(a.text); break;
      }
      return ok_status();
    }));
  }
  if (state_exists) {
    ORV_TRY(walk_pages(read, s.state_first_page, s.state_next_page, pair_params(map, t), n,
                       [&](std::vector<Value>& row) -> Status {
                         const Value& k = row.at(1);
                         if (!values_equal_canonical(row[0], digest_value(k))) {
                           c.diverged.push_back("`" + t.target + "`: a sync-state row's key value " + dbg(k) +
                                                " does not match its recorded key reference \u2014 tampered or "
                                                "corrupt; it identifies no row and no sync will ever clean it");
                           return ok_status();
                         }
                         ORV_ASSIGN(auto in_a, fetch_row(read, s.source_exists, k));
                         std::optional<std::vector<Value>> in_b;
                         if (target_exists) {
                           ORV_ASSIGN(in_b, fetch_row(read, s.target_exists, k));
                         }
                         if (!in_a && !in_b) ++c.orphan_state;
                         return ok_status();
                       }));
  }
  return c;
}

}  // namespace rretl_map

// ---- Sync and check --------------------------------------------------------------

Result<MapSyncReport> rretl_map_sync(Database& db, std::string_view name) {
  ORV_ASSIGN(auto loaded, rretl_map::load_map_record(db, name));
  const MapSpec& spec = loaded.first;
  ORV_ASSIGN(auto resolved, rretl_map::resolve_map(db, spec));
  ORV_ASSIGN(TableListing tables, db.list_tables());
  ORV_ASSIGN(std::string key, system_record_key("rrmap", name));
  ORV_ASSIGN(auto session, db.begin_without_context());
  WriteSession& txn = *session;
  MapSyncReport report;
  rretl_map::StatesHandover handover;
  Status st = [&]() -> Status {
    // What was resolved must still be the map: a drop or redefinition
    // committed since would otherwise be written over.
    ORV_ASSIGN(auto current, txn.txn().system_record_get(key));
    if (!current || *current != loaded.second) return refuse("map `" + std::string(name) + "` changed meanwhile; run again");
    ORV_TRY(rretl_map::prepare_map_state(txn, name, resolved, tables, spec.stream));
    rretl_map::begin_statements(txn);
    for (const auto& t : resolved) ORV_TRY(sync_pair(db, txn, name, t, report.counts, handover));
    return ok_status();
  }();
  const std::string lens = "map:" + std::string(name);
  if (!st.ok()) {
    rretl_map::end_statements();
    WriteSession::rollback(std::move(session));
    (void)rretl::log_failed_run(db, lens, "", name, st.error());
    return std::move(st).error();
  }
  st = [&]() -> Status {
    ORV_ASSIGN(report.run_id, next_rretl_run_id(txn));
    rretl::LineageRow row;
    row.lens = row.forward_hash = row.inverse_hash = lens;
    row.col = std::string(name);
    row.rows = static_cast<int64_t>(report.counts.moved());
    row.outcome = "mapped";
    row.error = report.counts_text();
    row.run_id = report.run_id;
    ORV_TRY(rretl::insert_lineage(txn, row));
    ORV_TRY(rretl_map::clear_journal(txn, name, tables));
    return handover.seal(txn);
  }();
  rretl_map::end_statements();
  ORV_TRY(finish_session(std::move(session), std::move(st)));
  handover.keep();
  return report;
}

Result<MapCheckReport> rretl_map_check(Database& db, std::string_view name) {
  ORV_ASSIGN(MapSpec spec, rretl_map::load_map(db, name));
  ORV_ASSIGN(auto resolved, rretl_map::resolve_map(db, spec));
  ORV_ASSIGN(TableListing tables, db.list_tables());
  const bool state_exists = has_table(tables, "rretl_map_state");
  MapCheckReport report;
  for (const auto& t : resolved) {
    ORV_ASSIGN(MapTableCheck c, rretl_map::check_table_pair(db, name, t, state_exists, has_table(tables, t.target)));
    report.tables.push_back(std::move(c));
  }
  return report;
}

}  // namespace orvane
