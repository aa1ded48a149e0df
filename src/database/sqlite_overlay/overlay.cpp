#include "database/sqlite_overlay/overlay.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <filesystem>

#include "core/engine/index_entries.h"
#include "core/engine/savepoint.h"
#include "core/shm/os.h"
#include "core/shm/shared_file.h"
#include "database/exec/exec.h"
#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "database/handle/session_values.h"
#include "database/sqlite_overlay/ctx.h"
#include "database/sqlite_overlay/delta.h"
#include "database/sqlite_overlay/holder.h"
#include "database/sqlite_overlay/push.h"
#include "sql/parser/statement.h"
#include "sql/plan/explain.h"
#include "sql/planner/prepare.h"
#include "sql/planner/rls.h"
#include "types/config/config.h"

namespace orvane::sqlite_overlay {
namespace {

using sqlite_attach::SqliteAttach;

std::atomic<CommitStepHook> g_step_hook{nullptr};

Status step(CommitStep at) {
  if (CommitStepHook hook = g_step_hook.load()) return hook(at);
  return ok_status();
}

EngineError fmt_error(const sqlitefmt::SqliteFmtError& e) { return sqlite_attach::reader_error(e); }

constexpr std::string_view kDetached =
    "the overlay is no longer holding the base's SHARED lock (a checkpoint detached it) — reopen to recover";
constexpr std::string_view kOfflineCommit =
    "checkpoint writes the base — refuse in unlocked-offline mode; reopen in locked/optimistic mode first";
constexpr std::string_view kSchemaMoved =
    "foreign DDL changed the base's schema — reopen to re-derive the attach (plans and table ids shift)";

// Whether two derivations hold the same tables, whatever indexes the file
// gained or lost: the statements compile again once the attach is replaced,
// so only table ids and columns must stay put.
bool same_tables_but_indexes(const Schema& a, const Schema& b) {
  if (a.tables.size() != b.tables.size()) return false;
  for (size_t i = 0; i < a.tables.size(); ++i) {
    TableDef x = a.tables[i], y = b.tables[i];
    x.indexes.clear();
    y.indexes.clear();
    if (x != y) return false;
  }
  return true;
}

// A read of one of the file's indexes of a table in the order of `keys`,
// the leading columns of that index. The engine's planner leaves such an
// index alone when its columns are untyped or nullable, since its own
// indexes hold neither in that order; the file's do: every row, NULL
// parts first, values in ORDER BY's order under each column's collation
// (an index whose part carries a collation of its own is ordered otherwise).
std::optional<AccessPath> file_index_order(const SqliteAttach& attach, uint32_t table_id,
                                           std::span<const OrderKey> keys) {
  if (keys.empty() || table_id >= attach.tables.size()) return std::nullopt;
  const TableDef& def = attach.schema.tables[table_id];
  const bool descending = keys[0].descending;
  for (const OrderKey& k : keys) {
    if (k.descending != descending || k.nulls_first == descending || k.column >= def.columns.size() ||
        k.collation != CollationRef::of(def.columns[k.column].collation))
      return std::nullopt;
  }
  const size_t indexes = std::min(def.indexes.size(), attach.tables[table_id].index_roots.size());
  for (size_t n = 0; n < indexes; ++n) {
    const IndexDef& ix = def.indexes[n];
    if (ix.predicate || keys.size() > ix.columns.size()) continue;
    bool fits = true;
    for (size_t p = 0; fits && p < keys.size(); ++p) {
      const uint16_t c = ix.columns[p];
      const bool own_collation = ix.collations.empty() || !ix.collations[p];
      fits = c == keys[p].column && c < def.columns.size() && own_collation &&
             (ix.expressions.empty() || !ix.expressions[p]);
    }
    if (!fits) continue;
    return AccessPath{AccessPath::IndexOrder{static_cast<uint32_t>(n + 1), std::nullopt, std::nullopt,
                                             static_cast<uint16_t>(keys.size()), descending}};
  }
  return std::nullopt;
}

// The range of `path` when it is one over an index led by an untyped
// column: its bounds come from comparisons the filter keeps, so the filter
// alone still decides every row.
const AccessPath::IndexRange* untyped_range(const SqliteAttach& attach, uint32_t table_id, const AccessPath& path) {
  const auto* r = path.get<AccessPath::IndexRange>();
  if (r == nullptr || table_id >= attach.schema.tables.size()) return nullptr;
  const TableDef& def = attach.schema.tables[table_id];
  if (r->index == 0 || r->index > def.indexes.size()) return nullptr;
  const IndexDef& ix = def.indexes[r->index - 1];
  if (ix.columns.empty() || ix.columns[0] >= def.columns.size()) return nullptr;
  return def.columns[ix.columns[0]].column_type == ColumnType::Any ? r : nullptr;
}

// A SELECT of one table read whole, ordered by the leading columns of one
// of the file's indexes, with a LIMIT, reads that index in order and stops
// at the limit instead of sorting the table. (A key range open at one end
// gives way to such a read in the planner, through its hook.) A range over
// an untyped column's index does too: over the same index the ordered read
// keeps the range's bounds; over another it reads that index whole, the
// filter judging each row, as it would without the range.
void order_through_file_index(CompiledPlan& compiled, const SqliteAttach& attach) {
  auto* plan = compiled.stmt.get<SelectPlan>();
  if (plan == nullptr || !plan->joins.empty() || plan->distinct || !plan->limit || plan->aggregation ||
      !plan->windows.empty() || plan->post_filter || plan->order_over != OrderOver::Source ||
      plan->order_by.empty()) {
    return;
  }
  const AccessPath::IndexRange* range = untyped_range(attach, plan->table_id, plan->access);
  if (range == nullptr && !plan->access.is<AccessPath::Scan>()) return;
  if (std::optional<AccessPath> ordered = file_index_order(attach, plan->table_id, plan->order_by)) {
    auto* path = std::get_if<AccessPath::IndexOrder>(&ordered->node);
    if (path != nullptr && range != nullptr && range->index == path->index) {
      path->lower = range->lower;
      path->upper = range->upper;
    }
    plan->access = std::move(*ordered);
    plan->order_by.clear();
  }
}

EngineError hot_journal_refusal(const std::string& path) {
  return EngineError::unsupported("hot journal beside " + path + " — a crashed sqlite writer left it; run `sqlite3 " +
                                  path + " 'SELECT 1'` once so sqlite's own recovery rolls it back");
}

// The schema cookie in a file's header; none for a file too short to hold
// one.
std::optional<uint32_t> schema_cookie(const sqlitefmt::SqliteFile& file) {
  if (file.bytes.size() < 100) return std::nullopt;
  const uint8_t* p = file.bytes.data() + 40;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The attach of the base as it is now, shared with the other overlays of
// this process on it: one read-only mapping of the base, made again only
// after the base moved. The caller holds the holder's image lock.
Result<std::shared_ptr<const SqliteAttach>> derive_from(BaseHolder& holder, const std::string& path) {
  return holder.attach([&](const SqliteAttach* before, uint32_t before_cookie,
                           uint32_t& cookie) -> Result<std::shared_ptr<const SqliteAttach>> {
    auto file = before ? sqlitefmt::SqliteFile::map(holder.fd().get(), before->file)
                       : sqlitefmt::SqliteFile::map(holder.fd().get());
    if (!file.ok()) return fmt_error(file.error());
    // Read before the schema is: a schema changed after this read leaves a
    // cookie that differs next time, and the schema is read again then.
    const std::optional<uint32_t> now = schema_cookie(*file);
    cookie = now.value_or(0);
    if (before && now && *now == before_cookie) {
      // The library raises the cookie with every change of the schema: the
      // tables read before are the file's still, and only the image is new
      // (a write of rows alone, such as a commit's push, leaves it so).
      return std::make_shared<const SqliteAttach>(
          SqliteAttach{std::move(file).value(), before->schema, before->tables, before->refusals});
    }
    ORV_ASSIGN(SqliteAttach attach, sqlite_attach::derive_attach(std::move(file).value(), path));
    if (!attach.refusals.empty()) {
      std::string list;
      for (const auto& r : attach.refusals) list += (list.empty() ? "" : ", ") + r.table + " (" + r.reason + ")";
      return EngineError::unsupported("tables not attachable under the v2 shape rules: " + list);
    }
    return std::make_shared<const SqliteAttach>(std::move(attach));
  });
}

Result<sqlitefmt::FileStamp> settle(BaseHolder& holder, const std::string& path) {
  return holder.settled_stamp(path, probe_path(path));
}

// A new delta is made whole under a name of its own and then linked into
// place: a connection opening at the same moment, in this process or
// another, finds no delta or a finished one, never one half made, and a
// crash while making it leaves no delta that refuses every later open.
// Whoever links first wins; the others open the winner's.
Status make_delta(BaseHolder& holder, const std::string& base, const std::string& dpath,
                  std::span<const TableDef> tables) {
  static std::atomic<uint64_t> made_count{0};
  const std::string scratch =
      dpath + ".new-" + std::to_string(os::this_pid()) + "-" + std::to_string(made_count.fetch_add(1));
  Status made = [&]() -> Status {
    ORV_ASSIGN(Config config, Config::from_toml(delta_config(scratch, tables)));
    ORV_ASSIGN(auto delta, Database::open(std::move(config)));
    ORV_TRY(step(CommitStep::DeltaMade));
    ORV_ASSIGN(sqlitefmt::FileStamp now, settle(holder, base));
    ORV_TRY(delta->put_system_record(kRecordNs, kStampKey, encode_base_stamp(now)));
    return delta->put_system_record(kRecordNs, kEpochKey, encode_epoch(1));
  }();
  if (made.ok() && ::link(scratch.c_str(), dpath.c_str()) != 0 && errno != EEXIST) {
    made = EngineError::io_errno(errno, "linking the new delta " + dpath);
  }
  remove_database_files(scratch);
  return made;
}

Result<sqlitefmt::FileStamp> stored_stamp(const Database& delta) {
  ORV_ASSIGN(auto raw, delta.get_system_record(kRecordNs, kStampKey));
  if (!raw) return missing_base_stamp();
  return decode_base_stamp(*raw);
}

// The delta tables must be what the derived tables declare: same column
// names, then the two bookkeeping columns, keyed by the same column of the
// same kind.
bool delta_matches(const TableDef& derived, size_t key, const TableDef& delta) {
  if (delta.columns.size() != derived.columns.size() + 2) return false;
  for (size_t i = 0; i < derived.columns.size(); ++i) {
    if (delta.columns[i].name != derived.columns[i].name) return false;
  }
  if (delta.columns[derived.columns.size()].name != kDeadColumn) return false;
  if (delta.columns[derived.columns.size() + 1].name != kPreColumn) return false;
  if (delta.primary_key != std::vector<uint16_t>{static_cast<uint16_t>(key)}) return false;
  const ColumnType want = derived.columns[key].column_type;
  return delta.columns[key].column_type == (want == ColumnType::Text ? ColumnType::Text : ColumnType::Int64);
}

std::string delta_table_ddl(const TableDef& derived, size_t key) {
  std::string out = "CREATE TABLE " + quote_identifier(derived.name) + " (";
  for (size_t i = 0; i < derived.columns.size(); ++i) {
    out += quote_identifier(derived.columns[i].name);
    if (i == key) {
      out += derived.columns[i].column_type == ColumnType::Text ? " TEXT" : " INT64";
      out += " NOT NULL PRIMARY KEY, ";
    } else {
      out += " ANY, ";
    }
  }
  out += quote_identifier(kDeadColumn) + " BOOL NOT NULL, " + quote_identifier(kPreColumn) + " ANY)";
  return out;
}

// Every row of the delta tables through `ctx`.
Result<std::vector<TableDeltas>> read_deltas(const ExecContext& ctx, std::span<const uint32_t> ids) {
  std::vector<TableDeltas> out;
  for (uint32_t t = 0; t < ids.size(); ++t) {
    ORV_ASSIGN(Rows rows, ctx.scan(ids[t], Bound::none(), Bound::none()));
    if (!rows.empty()) out.push_back(TableDeltas{t, std::move(rows)});
  }
  return out;
}

// Whether any delta table holds a row.
Result<bool> any_rows(const ExecContext& ctx, std::span<const uint32_t> ids) {
  for (const uint32_t id : ids) {
    ORV_ASSIGN(Rows first, ctx.scan_range(id, Bound::none(), Bound::none(), RowFilter{}, 1));
    if (!first.empty()) return true;
  }
  return false;
}

Result<bool> any_committed_rows(Database& delta, std::span<const uint32_t> ids) {
  ORV_ASSIGN(ReadSnapshot snap, delta.engine().begin_read());
  SnapshotCtx sc(snap, nullptr);
  auto any = any_rows(sc.context(), ids);
  Status released = snap.release();
  if (!any.ok()) return any;
  if (!released.ok()) return released.error();
  return any;
}

// The bytes a row holds, near enough to size the parts of a table read.
size_t row_bytes(const ValueList& row) {
  size_t bytes = 0;
  for (const Value& v : row) {
    bytes += sizeof(Value);
    if (v.is(ValueKind::Text)) bytes += v.as_text().size();
    if (v.is(ValueKind::Blob)) bytes += v.as_blob().size();
  }
  return bytes;
}

// The rows of delta table `id`, keyed by its column `key`, handed to
// `take` in key order a part at a time: the first part is one row, each
// later one as many rows as fit about 8 MiB at the size of the rows before
// (at most 4096). `bundle` is the schema `ctx` reads by; `take` may delete
// the rows it was handed.
Status each_part(const ExecContext& ctx, const SchemaBundle& bundle, uint32_t id, size_t key, const PartTaker& take) {
  constexpr uint64_t kPartBytes = uint64_t{8} << 20;
  constexpr uint64_t kPartRows = 4096;
  Bound from = Bound::none();
  uint64_t limit = 1;
  for (;;) {
    ORV_ASSIGN(Rows part, ctx.scan_range(id, from, Bound::none(), RowFilter{}, limit));
    if (part.empty()) return ok_status();
    const bool last = part.size() < limit;
    uint64_t bytes = 0;
    for (const ValueList& row : part) bytes += row_bytes(row);
    if (key >= part.back().size()) return EngineError::internal("delta row without its key");
    ORV_ASSIGN(Bytes after, encode_pk_values(bundle, id, std::span<const Value>(&part.back()[key], 1)));
    const uint64_t per_row = std::max<uint64_t>(1, bytes / part.size());
    ORV_TRY(take(part));
    if (last) return ok_status();
    from = Bound::excl(std::string_view(reinterpret_cast<const char*>(after.data()), after.size()));
    limit = std::clamp<uint64_t>(kPartBytes / per_row, 1, kPartRows);
  }
}

// Deletes the delta rows that were pushed.
Status clear_rows(const ExecContext& ctx, const SqliteAttach& attach, std::span<const uint32_t> ids,
                  std::span<const TableDeltas> deltas) {
  for (const TableDeltas& td : deltas) {
    const size_t key = attach.tables[td.table].key_position;
    for (const ValueList& row : td.rows) {
      const Value k[1] = {row[key]};
      ORV_TRY(ctx.delete_row(ids[td.table], k));
    }
  }
  return ok_status();
}

// Records `now` as the base's stamp when the delta's writer lock is free at
// once and the base is still as `now` says. A statement without a session
// asks with the base's SHARED held, and a writer holding the delta waits at
// its push for SHARED holders of other processes to let go: waiting here
// would wait on it as it waits on us. Busy, or the base moved since (a
// connection of the delta pushed and recorded it): the record stays as it
// is, and whoever reads it next and finds the base moved adopts it again.
Status put_stamp_if_free(Database& delta, const BaseHolder& holder, const std::string& path,
                         const sqlitefmt::FileStamp& now) {
  const std::string record = encode_base_stamp(now);
  ORV_ASSIGN(std::string full, system_record_entry(kRecordNs, kStampKey, record));
  ORV_ASSIGN(std::optional<std::unique_ptr<EngineTxn>> txn, delta.engine().try_begin_write());
  if (!txn) return ok_status();
  auto same = sqlitefmt::stamp_unchanged(path, holder.fd(), now);
  if (!same.ok() || !*same) {
    (**txn).abort();
    if (!same.ok()) return fmt_error(same.error());
    return ok_status();
  }
  if (Status put = (**txn).system_record_put(full, record); !put.ok()) {
    (**txn).abort();
    return put;
  }
  return (**txn).commit();
}

Status check_same_file(const BaseHolder& holder, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return EngineError::io_errno(errno, path);
  if (st.st_dev != holder.dev() || st.st_ino != holder.ino()) {
    return EngineError::unsupported("the base " + path + " was replaced under this connection — reconnect");
  }
  return ok_status();
}

// True when the file is missing or holds no byte.
bool missing_or_empty(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_size == 0;
}

}  // namespace

void set_commit_step_hook(CommitStepHook hook) { g_step_hook.store(hook); }

bool is_ddl_text(std::string_view sql) {
  for (const sqlitefmt::SqlToken& t : sqlitefmt::tokenize_sql(sql)) {
    if (t.kind != sqlitefmt::SqlToken::Kind::Word) return false;
    return t.is_word("CREATE") || t.is_word("DROP") || t.is_word("ALTER");
  }
  return false;
}

Result<std::unique_ptr<SqliteOverlay>> SqliteOverlay::open(std::string_view given, const OverlayOptions& options) {
  std::unique_ptr<SqliteOverlay> o(new SqliteOverlay());
  o->rowids_ = std::make_unique<DeltaMemo>();
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(std::string(given)), ec);
  if (ec) return EngineError::io(std::string(given) + ": " + ec.message());
  o->path_ = abs.string();
  o->options_ = options;
  if (options.create && missing_or_empty(o->path_)) {
    // One empty library transaction: the library writes the header of an
    // empty database and nothing else.
    ORV_ASSIGN(LibraryConn conn, LibraryConn::open(o->path_, true, options.busy_ms));
    ORV_TRY(conn.exec("BEGIN IMMEDIATE; COMMIT"));
  }
  ORV_ASSIGN(o->holder_, BaseHolder::of(o->path_));
  ORV_TRY(o->hold_for_open());
  const std::string dpath = delta_path(o->path_);
  struct stat st {};
  if (::stat(dpath.c_str(), &st) != 0) ORV_TRY(make_delta(*o->holder_, o->path_, dpath, o->attach_->schema.tables));
  ORV_ASSIGN(o->delta_, Database::open_file(dpath));
  o->delta_->set_lock_wait_ms(options.busy_ms);
  ORV_ASSIGN(const bool current, o->delta_current());
  if (!current) {
    // Putting the delta right writes it, and the delta's writer lock comes
    // before the base's SHARED on every road: a commit of another process
    // holds the delta while its push waits for the holders of SHARED to
    // let go. So the open lets go of SHARED, opens the delta's session and
    // takes SHARED again, and looks at the base once more (it may have
    // moved meanwhile).
    o->holder_->unhold();
    o->holding_ = false;
    ORV_ASSIGN(o->session_, o->delta_->begin_without_context());
    ORV_TRY(o->hold_for_open());
    ORV_TRY(o->put_delta_right(options.policy));
    ORV_TRY(WriteSession::commit(std::move(o->session_)));
  }
  ORV_ASSIGN(o->stamp_, stored_stamp(*o->delta_));
  if (options.mode != OverlayMode::Locked) {
    // The open read the base under the lock; from here each statement
    // takes its own, or none.
    o->holder_->unhold();
    o->holding_ = false;
  }
  return o;
}

SqliteOverlay::~SqliteOverlay() {
  rollback();
  if (holder_ && holding_) holder_->unhold();
}

uint64_t SqliteOverlay::epoch() const {
  auto raw = delta_->get_system_record(kRecordNs, kEpochKey);
  return decode_epoch(raw.ok() ? *raw : std::nullopt);
}

Result<bool> SqliteOverlay::delta_has_rows() { return any_committed_rows(*delta_, delta_ids_); }

Status SqliteOverlay::map_delta_tables(bool repair) {
  // Entries are held by delta table: a repair may make the tables anew.
  if (rowids_) rowids_->reset_delta();
  const Schema& derived = attach_->schema;
  // The name of the first derived table whose delta table in `have` is
  // missing or shaped otherwise; none when every one matches.
  auto mapping = [&](const Schema& have) -> std::optional<std::string> {
    delta_ids_.assign(derived.tables.size(), 0);
    for (size_t t = 0; t < derived.tables.size(); ++t) {
      const TableDef& d = derived.tables[t];
      const TableDef* found = nullptr;
      for (const TableDef& x : have.tables) {
        if (!x.dead && x.name == d.name) found = &x;
      }
      if (!found || !delta_matches(d, attach_->tables[t].key_position, *found)) return d.name;
      delta_ids_[t] = found->id;
    }
    return std::nullopt;
  };
  std::shared_ptr<const SchemaBundle> seen;
  if (session_) {
    seen = session_->txn().bundle();
  } else {
    ORV_ASSIGN(ReadSnapshot snap, delta_->engine().begin_read());
    seen = snap.bundle();
    ORV_TRY(snap.release());
  }
  auto differs = mapping(seen->schema);
  if (!differs) return ok_status();
  if (!repair) return EngineError::unsupported("the delta table " + *differs + " does not match the base");
  // Repaired in one delta write transaction (the open one, else one of its
  // own), and only while the delta holds no row: rows of another shape
  // cannot be carried over.
  std::unique_ptr<WriteSession> own;
  if (!session_) {
    ORV_ASSIGN(own, delta_->begin_without_context());
  }
  WriteSession& session = session_ ? *session_ : *own;
  const auto live = [&](std::string_view name) -> const TableDef* {
    for (const TableDef& x : session.txn().bundle()->schema.tables) {
      if (!x.dead && x.name == name) return &x;
    }
    return nullptr;
  };
  std::vector<std::string> names;
  for (const TableDef& x : session.txn().bundle()->schema.tables) {
    if (!x.dead && x.name.rfind("_orvane_", 0) != 0) names.push_back(x.name);
  }
  for (const std::string& name : names) {
    const TableDef* def = live(name);
    if (!def) continue;
    size_t at = derived.tables.size();
    for (size_t i = 0; i < derived.tables.size(); ++i) {
      if (derived.tables[i].name == name) at = i;
    }
    if (at < derived.tables.size() && delta_matches(derived.tables[at], attach_->tables[at].key_position, *def)) {
      continue;
    }
    WriteTxnCtx wc(session.txn(), nullptr);
    ORV_ASSIGN(Rows rows, wc.context().scan(def->id, Bound::none(), Bound::none()));
    if (!rows.empty()) {
      return EngineError::unsupported("the delta table " + name +
                                      " holds rows of a shape the base no longer has; discard " +
                                      delta_path(path_) + " to continue");
    }
    ORV_TRY(session.query("DROP TABLE " + quote_identifier(name), {}));
  }
  for (size_t t = 0; t < derived.tables.size(); ++t) {
    if (live(derived.tables[t].name)) continue;
    ORV_TRY(session.query(delta_table_ddl(derived.tables[t], attach_->tables[t].key_position), {}));
  }
  differs = mapping(session.txn().bundle()->schema);
  if (differs) return EngineError::internal("the delta table " + *differs + " could not be repaired");
  if (own) ORV_TRY(WriteSession::commit(std::move(own)));
  return ok_status();
}

Status SqliteOverlay::hold_for_open() {
  BaseHolder& holder = *holder_;
  bool held = false;
  {
    // Not while a commit of this process has let go of the lock to write
    // (see lock_for_call).
    const std::shared_lock image(holder.image_mutex());
    ORV_ASSIGN(held, holder.hold());
  }
  if (!held) return EngineError::unsupported("the sqlite database is busy (a writer is draining readers) — retry");
  holding_ = true;
  auto hot = sqlitefmt::hot_journal_present(path_, holder.fd());
  if (!hot.ok()) return fmt_error(hot.error());
  if (*hot) return hot_journal_refusal(path_);
  seen_generation_ = holder.generation();
  const std::shared_lock image(holder.image_mutex());
  ORV_ASSIGN(attach_, derive_from(holder, path_));
  seen_writes_ = holder.writes();
  return ok_status();
}

Result<bool> SqliteOverlay::delta_current() {
  // A delta that cannot be mapped as it is gets repaired, or told why not,
  // by put_delta_right.
  if (!map_delta_tables(false).ok()) return false;
  ORV_ASSIGN(sqlitefmt::FileStamp stored, stored_stamp(*delta_));
  auto same = sqlitefmt::stamp_unchanged(path_, holder_->fd(), stored);
  if (!same.ok()) return fmt_error(same.error());
  return *same;
}

Status SqliteOverlay::put_delta_right(ReconcilePolicy policy) {
  ORV_TRY(map_delta_tables(true));
  ORV_ASSIGN(sqlitefmt::FileStamp stored, stored_stamp(*delta_));
  auto same = sqlitefmt::stamp_unchanged(path_, holder_->fd(), stored);
  if (!same.ok()) return fmt_error(same.error());
  if (*same) return ok_status();
  ORV_ASSIGN(std::optional<std::string> reason, recover());
  if (!reason) return ok_status();
  if (policy == ReconcilePolicy::None) {
    return EngineError::unsupported("the base " + path_ + " changed since this overlay's deltas were captured (" +
                                    *reason + ") — reconcile with a policy (ours/theirs) or discard " +
                                    delta_path(path_));
  }
  auto reconciled = reconcile(policy);
  if (!reconciled.ok()) return reconciled.error();
  return ok_status();
}

Result<std::optional<std::string>> SqliteOverlay::recover() {
  WriteSession& session = *session_;
  WriteTxnCtx wc(session.txn(), nullptr);
  ORV_ASSIGN(auto deltas, read_deltas(wc.context(), delta_ids_));
  if (!deltas.empty()) {
    // Rows held across a change of the base by someone else: they may no
    // longer be what the writer of that change saw.
    const uint64_t t = epoch();
    std::optional<int64_t> marker;
    std::shared_lock image(holder_->image_mutex());
    ORV_TRY(fresh_image());
    auto tables = sqlitefmt::read_tables(attach_->file);
    if (!tables.ok()) return fmt_error(tables.error());
    for (const sqlitefmt::SqliteTable& st : *tables) {
      if (st.name != kStateTable) continue;
      auto walked = sqlitefmt::scan_table(attach_->file, st, [&](int64_t, sqlitefmt::SqliteRow&& row) {
        if (row.size() >= 2 && row[0].tag == sqlitefmt::SqliteValue::Tag::Text && row[0].bytes == "checkpointed_epoch" &&
            row[1].tag == sqlitefmt::SqliteValue::Tag::Integer) {
          marker = row[1].integer;
        }
        return sqlitefmt::FmtStatus();
      });
      if (!walked.ok()) return fmt_error(walked.error());
    }
    std::string reason = "a foreign writer committed in an unlocked window";
    bool landed = marker && static_cast<uint64_t>(*marker) == t;
    if (landed) {
      for (const TableDeltas& td : deltas) {
        const size_t key = attach_->tables[td.table].key_position;
        const size_t n = attach_->schema.tables[td.table].columns.size();
        for (const ValueList& row : td.rows) {
          const Value k[1] = {row[key]};
          ORV_ASSIGN(auto base, base_row_by_key(*attach_, td.table, k));
          const bool dead = is_tombstone(row);
          const bool same = dead ? !base : base && base->size() == n && std::equal(base->begin(), base->end(), row.begin());
          if (!same) landed = false;
        }
      }
      if (!landed) reason = "a foreign writer overwrote our crashed checkpoint's push";
    }
    image.unlock();
    if (!landed) return std::optional<std::string>(std::move(reason));
    ORV_TRY(clear_rows(wc.context(), *attach_, delta_ids_, deltas));
    ORV_TRY(session.put_system_record(kRecordNs, kEpochKey, encode_epoch(t + 1)));
  }
  // Settled with the delta's writer lock held: a connection of the delta
  // that writes the base records it before letting go, so a stamp settled
  // before taking the lock could overwrite a newer record with an older
  // base.
  ORV_ASSIGN(sqlitefmt::FileStamp now, settle(*holder_, path_));
  ORV_TRY(session.put_system_record(kRecordNs, kStampKey, encode_base_stamp(now)));
  return std::optional<std::string>();
}

Result<std::vector<pydbapi::MasterRow>> SqliteOverlay::schema_rows() const {
  std::vector<pydbapi::MasterRow> out;
  const std::shared_lock image(holder_->image_mutex());
  std::shared_ptr<const SqliteAttach> now = attach_;
  if (seen_writes_ != holder_->writes()) {
    ORV_ASSIGN(now, derive_from(*holder_, path_));
  }
  const sqlitefmt::SqliteFile& file = now->file;
  if (file.file_pages == 0) return out;
  sqlitefmt::SqliteTable schema;
  schema.name = "sqlite_schema";
  schema.rootpage = 1;
  schema.columns = {"type", "name", "tbl_name", "rootpage", "sql"};
  schema.declared_types.assign(5, "");
  schema.not_null.assign(5, false);
  schema.defaults.assign(5, std::nullopt);
  schema.column_checks.assign(5, {});
  schema.collations.assign(5, std::nullopt);
  const auto text = [](const sqlitefmt::SqliteValue& v) {
    return v.tag == sqlitefmt::SqliteValue::Tag::Text ? v.bytes : std::string();
  };
  auto walked = sqlitefmt::scan_table(file, schema, [&](int64_t, sqlitefmt::SqliteRow&& row) {
    if (row.size() < 5) return sqlitefmt::FmtStatus();
    pydbapi::MasterRow r;
    r.type = text(row[0]);
    r.name = text(row[1]);
    r.tbl_name = text(row[2]);
    if (row[4].tag == sqlitefmt::SqliteValue::Tag::Text) r.sql = row[4].bytes;
    if (r.name.rfind("_orvane_", 0) != 0 && r.tbl_name.rfind("_orvane_", 0) != 0) out.push_back(std::move(r));
    return sqlitefmt::FmtStatus();
  });
  if (!walked.ok()) return fmt_error(walked.error());
  return out;
}

Status SqliteOverlay::refresh_if_moved() {
  const uint64_t generation = holder_->generation();
  if (generation == seen_generation_) return ok_status();
  ORV_TRY(adopt_attach());
  // Another overlay of this process wrote the base and recorded it.
  ORV_ASSIGN(stamp_, stored_stamp(*delta_));
  return map_delta_tables(session_ == nullptr);
}

Status SqliteOverlay::begin() {
  if (session_) return ok_status();
  ORV_ASSIGN(session_, delta_->begin_without_context());
  rowids_->reset_delta();
  // Another connection of this process may have changed the base while
  // this one waited for the delta's writer lock.
  Status fresh = check_attached();
  if (!fresh.ok()) {
    rollback();
    return fresh;
  }
  return ok_status();
}

void SqliteOverlay::rollback() {
  if (session_) WriteSession::rollback(std::move(session_));
}

Status SqliteOverlay::check_attached() {
  if (options_.mode != OverlayMode::Locked) return ok_status();
  bool held = false;
  {
    // A commit of another overlay of this process lets go of the lock
    // while the library writes: wait for it rather than take the lock
    // back under the library's feet.
    const std::shared_lock image(holder_->image_mutex());
    ORV_ASSIGN(held, holder_->ensure_locked());
  }
  if (held) return refresh_if_moved();
  return EngineError::unsupported(std::string(kDetached));
}

Result<StatementResult> SqliteOverlay::execute(std::string_view sql, std::span<const Value> params) {
  if (auto control = sql::parse_transaction_statement(sql)) {
    // Savepoints live in the delta's write session; BEGIN, COMMIT and
    // ROLLBACK are the connection's own. None reads the base.
    using K = sql::TransactionStatement::Kind;
    if (control->kind == K::Savepoint) ORV_TRY(begin());
    if (control->kind == K::Begin || control->kind == K::Commit || control->kind == K::Rollback || !session_) {
      return EngineError::unsupported("no transaction is open for " + std::string(sql));
    }
    if (control->kind == K::Savepoint) ORV_TRY(session_->savepoint(control->name));
    if (control->kind == K::Release) ORV_TRY(session_->release(control->name));
    if (control->kind == K::RollbackTo) {
      // The mark may predate the delta entries held: they are read again.
      rowids_->entries.clear();
      ORV_TRY(session_->rollback_to(control->name));
    }
    StatementResult r;
    r.kind = StatementResult::Kind::Affected;
    return r;
  }
  // A text compiled before is no DDL: only new texts are read for it. DDL
  // takes the base's locks itself, after the delta's.
  if (!plans_.contains(std::string(sql)) && is_ddl_text(sql)) return run_ddl(sql);
  ORV_ASSIGN(std::shared_ptr<void> guard, guard_base());
  ORV_ASSIGN(std::shared_ptr<const planner::CompileOutput> held, compiled(sql));
  if (held->explain) {
    StatementResult r;
    r.kind = StatementResult::Kind::Explain;
    r.text = plan::explain(held->plan, attach_->schema);
    return r;
  }
  if (session_ || held->plan.footprint.read_only) return run_plan(held->plan, params);
  // A write outside a transaction commits alone, in a session of its own.
  // The delta's writer lock comes before the base's SHARED on every road:
  // a commit of another process holds the delta while its push waits for
  // the holders of SHARED to let go. So the statement lets go of its
  // SHARED, opens the session, and then guards the base again (looking at
  // it once more: it may have moved meanwhile).
  guard.reset();
  ORV_TRY(begin());
  StatementResult r;
  const std::function<Status()> run = [&]() -> Status {
    ORV_ASSIGN(guard, guard_base());
    // An adopted base drops the compiled plans; the tables stay the same.
    ORV_ASSIGN(held, compiled(sql));
    ORV_ASSIGN(r, run_plan(held->plan, params));
    guard.reset();
    return ok_status();
  };
  // Then it commits as COMMIT does, without SHARED: held into the
  // library's BEGIN IMMEDIATE, it kept a SQLite writer of another process
  // at its COMMIT, whose PENDING kept BEGIN IMMEDIATE waiting in turn,
  // until one of them gave up. Should that writer have changed the file
  // since the statement read it, the commit runs the statement again on
  // the file as it is now, as sqlite3 would have run it after waiting.
  Status done = run();
  if (done.ok()) done = commit_session(&run);
  if (!done.ok()) {
    rollback();
    return done.error();
  }
  return r;
}

namespace {

// What the planner learns of the file: each table's rows, guessed from one
// walk down its tree (no statistics). Without them every table looked
// empty, and a join read its largest table whole instead of looking it up.
planner::PlannerHooks file_hooks(const sqlite_attach::SqliteAttach& attach) {
  planner::PlannerHooks hooks;
  hooks.row_count = [&attach](uint32_t table_id) -> uint64_t {
    if (table_id >= attach.tables.size()) return 0;
    auto rows = sqlitefmt::estimated_rows(attach.file, attach.tables[table_id].source);
    return rows.ok() ? *rows : 0;
  };
  hooks.distinct_keys = [](uint32_t, uint32_t) { return std::optional<uint32_t>(); };
  hooks.in_table_set = [](uint32_t) { return false; };
  hooks.index_in_order = [&attach](uint32_t table_id, std::span<const OrderKey> keys) {
    return file_index_order(attach, table_id, keys);
  };
  return hooks;
}

}  // namespace

Result<std::shared_ptr<const planner::CompileOutput>> SqliteOverlay::compiled(std::string_view sql) {
  auto cached = plans_.find(std::string(sql));
  if (cached != plans_.end()) return cached->second;
  ORV_ASSIGN(planner::CompileOutput out,
             planner::compile_statement(sql, attach_->schema, planner::PolicySet{}, planner::ViewMap{},
                                        sql::kDialectSqlite, sql::SqlEnv{}, file_hooks(*attach_)));
  order_through_file_index(out.plan, *attach_);
  // A bounded memo: a program that makes texts without end starts over.
  if (plans_.size() >= 256) plans_.clear();
  auto made = std::make_shared<const planner::CompileOutput>(std::move(out));
  plans_.emplace(std::string(sql), made);
  return made;
}

Result<std::optional<uint64_t>> SqliteOverlay::execute_many(std::string_view sql, std::span<const ValueList> lists,
                                                            std::optional<int64_t>* last_rowid) {
  using Out = std::optional<uint64_t>;
  if (!session_ || is_ddl_text(sql)) return Out();
  ORV_ASSIGN(const std::shared_ptr<void> guard, guard_base());
  auto made = compiled(sql);
  if (!made.ok()) return Out();  // each list then reports the error itself
  const std::shared_ptr<const planner::CompileOutput> held = std::move(made).value();
  if (held->explain || held->plan.footprint.read_only) return Out();
  EngineTxn& txn = session_->txn();
  SavepointToken mark = savepoint_full(txn);
  const uint64_t reads = rowids_->reads;
  uint64_t total = 0;
  // The image stays locked for the whole batch: nothing of this process
  // writes the base between its lists, so the attach is checked once.
  Status ran = [&]() -> Status {
    const std::shared_lock image(holder_->image_mutex());
    ORV_TRY(fresh_image());
    for (const ValueList& params : lists) {
      DmlOutcome outcome;
      ORV_ASSIGN(StatementResult one, run_locked(held->plan, params, outcome));
      if (one.kind == StatementResult::Kind::Affected) total += one.affected;
      if (last_rowid && outcome.last_insert_rowid) *last_rowid = outcome.last_insert_rowid;
    }
    return ok_status();
  }();
  if (!ran.ok()) {
    ORV_TRY(undo_to(mark, reads));
    return ran.error();
  }
  ORV_TRY(release_savepoint(txn, mark));
  return Out(total);
}

Status SqliteOverlay::undo_to(const SavepointToken& mark, uint64_t reads_at_mark) {
  rowids_->rolled_back(reads_at_mark);
  EngineTxn& txn = session_->txn();
  Status undone = rollback_to_savepoint(txn, mark);
  (void)release_savepoint(txn, mark);
  if (!undone.ok()) {
    // The transaction cannot be trusted past a failed undo.
    rollback();
    return undone;
  }
  return ok_status();
}

Result<StatementResult> SqliteOverlay::run_in_session(const CompiledPlan& plan, std::span<const Value> params) {
  const std::shared_lock image(holder_->image_mutex());
  ORV_TRY(fresh_image());
  DmlOutcome outcome;
  ORV_ASSIGN(StatementResult result, run_locked(plan, params, outcome));
  result.last_insert_rowid = outcome.last_insert_rowid;
  return result;
}

// SQLite runs the file's triggers only when the push writes a table, after
// the overlay has chosen its rowids and answered its reads without them:
// rows the triggers write would be missing or overwrite the overlay's own.
// Such a table is refused for writing before any row changes. Checked on
// each run against the attach in force, so a trigger added later counts.
static Status refuse_trigger_tables(const CompiledPlan& plan, const SqliteAttach& attach) {
  for (uint32_t table : plan.footprint.tables_written.ids()) {
    if (table < attach.tables.size() && attach.tables[table].source.has_triggers) {
      return EngineError::schema("table `" + attach.tables[table].source.name +
                                 "` has triggers in the SQLite file; writing it through the overlay is not supported");
    }
  }
  return ok_status();
}

Result<StatementResult> SqliteOverlay::run_locked(const CompiledPlan& plan, std::span<const Value> params,
                                                  DmlOutcome& outcome) {
  ORV_TRY(refuse_trigger_tables(plan, *attach_));
  const SessionContext none;
  ORV_ASSIGN(BoundParams bound, session::bind_session_values(plan, params, none));
  bool changed = false;
  WriteTxnCtx wc(session_->txn(), nullptr);
  OverlayCtx oc(wc.context(), *attach_, delta_ids_, base_readable(), rowids_.get());
  return exec::execute_plan(oc.context(), attach_->schema, plan, bound.values(), changed, &outcome);
}

Result<StatementResult> SqliteOverlay::run_plan(const CompiledPlan& plan, std::span<const Value> params) {
  if (!session_) {
    const std::shared_lock image(holder_->image_mutex());
    ORV_TRY(fresh_image());
    const SessionContext none;
    ORV_ASSIGN(BoundParams bound, session::bind_session_values(plan, params, none));
    bool changed = false;
    ORV_ASSIGN(ReadSnapshot snap, delta_->engine().begin_read());
    SnapshotCtx sc(snap, nullptr);
    OverlayCtx oc(sc.context(), *attach_, delta_ids_, base_readable());
    auto result = exec::execute_plan(oc.context(), attach_->schema, plan, bound.values(), changed);
    Status released = snap.release();
    if (!released.ok()) return released.error();
    return result;
  }
  EngineTxn& txn = session_->txn();
  SavepointToken mark = savepoint_full(txn);
  const uint64_t reads = rowids_->reads;
  auto result = run_in_session(plan, params);
  if (!result.ok()) {
    ORV_TRY(undo_to(mark, reads));
    return result;
  }
  ORV_TRY(release_savepoint(txn, mark));
  return result;
}

Status SqliteOverlay::commit_session(const std::function<Status()>* again) {
  if (!session_) {
    // Rows a reconcile kept in the delta are pushed by the next commit,
    // with or without statements of its own.
    ORV_ASSIGN(bool kept, delta_has_rows());
    if (!kept) return ok_status();
    ORV_TRY(begin());
  }
  if (options_.mode == OverlayMode::UnlockedOffline) return EngineError::unsupported(std::string(kOfflineCommit));
  ORV_ASSIGN(bool pending, session_rows());
  if (!pending) return WriteSession::commit(std::move(session_));
  const std::lock_guard write_guard(holder_->write_mutex());
  const sqlitefmt::FileStamp stored = stamp_;
  ORV_ASSIGN(LibraryConn conn, begin_library());
  Status pushed = step(CommitStep::Begun);
  if (pushed.ok()) pushed = push_reserved(conn, stored, again);
  if (!pushed.ok()) conn.rollback();
  return pushed;
}

Result<bool> SqliteOverlay::session_rows() {
  WriteTxnCtx wc(session_->txn(), nullptr);
  return any_rows(wc.context(), delta_ids_);
}

Result<LibraryConn> SqliteOverlay::begin_library() {
  ORV_TRY(check_same_file(*holder_, path_));
  ORV_ASSIGN(LibraryConn conn, LibraryConn::open(path_, false, options_.busy_ms));
  ORV_TRY(conn.exec("PRAGMA synchronous=FULL"));
  ORV_TRY(step(CommitStep::Beginning));
  ORV_TRY(conn.exec("BEGIN IMMEDIATE"));
  return conn;
}

Status SqliteOverlay::push_reserved(LibraryConn& conn, const sqlitefmt::FileStamp& stored,
                                   const std::function<Status()>* again) {
  BaseHolder& holder = *holder_;
  const uint64_t epoch_now = epoch();
  // RESERVED is ours now: nobody else can commit until we do. Only now
  // does an optimistic commit hold SHARED (through to the record of its
  // push): held before, it kept a SQLite writer of another process from
  // its COMMIT, and that writer's PENDING kept the library from the SHARED
  // that BEGIN IMMEDIATE needs, each waiting out its busy timeout.
  std::shared_ptr<void> call_lock;
  if (options_.mode == OverlayMode::Optimistic) {
    auto locked = lock_for_call();
    if (!locked.ok()) {
      conn.rollback();
      return locked.error();
    }
    call_lock = std::move(locked).value();
  }
  Result<bool> same = base_as_recorded(stored);
  if (same.ok() && !*same && again) {
    // One statement outside a transaction: what it wrote is dropped, and
    // it runs again on the file as it is now, taken in as the next
    // statement would take it. RESERVED stays ours, so nobody can change
    // the file again before this push.
    session_->discard_writes();
    rowids_->reset_delta();
    Status ran = (*again)();
    if (!ran.ok()) {
      conn.rollback();
      return ran;
    }
    ORV_ASSIGN(bool pending, session_rows());
    if (!pending) {
      conn.rollback();
      return WriteSession::commit(std::move(session_));
    }
    same = base_as_recorded(stamp_);
  }
  if (!same.ok() || !*same) {
    conn.rollback();
    if (!same.ok()) return same.error();
    return EngineError::unsupported(
        "checkpoint refused: the base changed while unlocked — this overlay's deltas are stale; reopen to decide "
        "(reconcile is not built yet)");
  }
  // Our SHARED would keep the library from its EXCLUSIVE at COMMIT. No
  // overlay of this process reads a mapped image while the library writes.
  std::unique_lock image(holder.image_mutex());
  holder.suspend();
  Status pushed = [&]() -> Status {
    // The rows are read a part at a time as they go: a transaction may
    // have written more than memory holds.
    WriteTxnCtx wc(session_->txn(), nullptr);
    const std::shared_ptr<const SchemaBundle> bundle = session_->txn().bundle();
    const DeltaReader read = [&](uint32_t t, const PartTaker& take) {
      return each_part(wc.context(), *bundle, delta_ids_[t], attach_->tables[t].key_position, take);
    };
    ORV_TRY(push_rows(conn, *attach_, read, epoch_now));
    ORV_TRY(step(CommitStep::Pushed));
    return conn.exec("COMMIT");
  }();
  if (!pushed.ok()) {
    conn.rollback();
    image.unlock();
    (void)holder.resume(options_.busy_ms);
    return pushed;
  }
  holder.bump_generation();
  image.unlock();
  // The rows are in the base now, whatever follows: the commit has
  // happened and says so. A lock that cannot be taken back leaves the
  // connection detached until it can (every statement tries again first).
  const Status hooked = step(CommitStep::Committed);
  if (holder.resume(options_.busy_ms).ok()) holder.mark_own_write();
  // The session's rows are the file's now: they are undone at once
  // (cheaper than deleting them one by one), never to be pushed again. The
  // session itself stays, and with it the delta's writer lock, until the
  // delta records the file as this push left it: a writer that got in
  // before would start from a stamp the file no longer has, and one that
  // waited for this base's write mutex while holding the delta would wait
  // on us as we wait on it.
  session_->discard_writes();
  if (!hooked.ok() || !record_push(epoch_now).ok()) {
    // What the failed record wrote is undone before the file is recorded
    // once more.
    if (session_) session_->discard_writes();
    settle_after_push(epoch_now + 1);
  }
  rollback();
  return ok_status();
}

Result<bool> SqliteOverlay::base_as_recorded(const sqlitefmt::FileStamp& own) {
  auto same = sqlitefmt::stamp_unchanged(path_, holder_->fd(), own);
  if (!same.ok()) return fmt_error(same.error());
  if (*same) return true;
  // Whoever held the delta's writer lock last recorded the base as it left
  // it before letting go; this connection may have taken its own stamp
  // from the record before that writer got to it.
  ORV_ASSIGN(sqlitefmt::FileStamp recorded, stored_stamp(*delta_));
  if (recorded == own) return false;
  same = sqlitefmt::stamp_unchanged(path_, holder_->fd(), recorded);
  if (!same.ok()) return fmt_error(same.error());
  return *same;
}

Status SqliteOverlay::record_push(uint64_t epoch_now) {
  ORV_ASSIGN(sqlitefmt::FileStamp now, settle(*holder_, path_));
  stamp_ = now;
  ORV_TRY(adopt_attach());
  return record_state(now, epoch_now + 1, true);
}

Status SqliteOverlay::record_state(const sqlitefmt::FileStamp& now, uint64_t next_epoch, bool steps) {
  const auto at = [&](CommitStep s) { return steps ? step(s) : ok_status(); };
  if (!session_) return EngineError::internal("the delta's record of a base write needs its write session");
  WriteSession& session = *session_;
  WriteTxnCtx wc(session.txn(), nullptr);
  ORV_TRY(session.put_system_record(kRecordNs, kStampKey, encode_base_stamp(now)));
  ORV_TRY(at(CommitStep::Stamped));
  // Rows committed to the delta before the session (a reconcile at open
  // keeps them) were pushed with it.
  const std::shared_ptr<const SchemaBundle> bundle = session.txn().bundle();
  for (uint32_t t = 0; t < delta_ids_.size(); ++t) {
    const size_t key = attach_->tables[t].key_position;
    ORV_TRY(each_part(wc.context(), *bundle, delta_ids_[t], key, [&](Rows& part) -> Status {
      for (const ValueList& row : part) {
        const Value k[1] = {row[key]};
        ORV_TRY(wc.context().delete_row(delta_ids_[t], k));
      }
      return ok_status();
    }));
  }
  ORV_TRY(at(CommitStep::Cleared));
  ORV_TRY(session.put_system_record(kRecordNs, kEpochKey, encode_epoch(next_epoch)));
  ORV_TRY(at(CommitStep::EpochRaised));
  ORV_TRY(WriteSession::commit(std::move(session_)));
  (void)at(CommitStep::Done);
  return ok_status();
}

void SqliteOverlay::settle_after_push(uint64_t next_epoch) {
  // The stored stamp still names the file before the push; while nobody
  // else can have written since, record the file as it is, in the session
  // that still holds the delta. Otherwise the next open finds a moved file
  // and a delta without rows, and adopts it.
  if (!session_ || !holder_->unchanged_since_own_write()) return;
  auto now = settle(*holder_, path_);
  if (!now.ok()) return;
  stamp_ = *now;
  (void)record_state(*now, next_epoch, false);
}

Status SqliteOverlay::adopt_attach() {
  const std::shared_lock image(holder_->image_mutex());
  ORV_ASSIGN(auto fresh, derive_from(*holder_, path_));
  install(std::move(fresh));
  return ok_status();
}

void SqliteOverlay::install(std::shared_ptr<const SqliteAttach> fresh) {
  attach_ = std::move(fresh);
  plans_.clear();
  rowids_->reset_base();
  seen_generation_ = holder_->generation();
  seen_writes_ = holder_->writes();
}

Status SqliteOverlay::fresh_image() {
  if (seen_writes_ == holder_->writes()) return ok_status();
  // Another overlay of this process wrote the base since this attach was
  // made: its pages now show the new file, so the attach is made again.
  // Plans compiled against the old one stay valid only for the same tables.
  ORV_ASSIGN(auto fresh, derive_from(*holder_, path_));
  if (fresh->schema.tables != attach_->schema.tables) {
    return EngineError::unsupported("the tables of " + path_ +
                                    " changed while this statement started — retry the statement");
  }
  install(std::move(fresh));
  return ok_status();
}

Result<std::shared_ptr<void>> SqliteOverlay::guard_base() {
  switch (options_.mode) {
    case OverlayMode::Locked:
      ORV_TRY(check_attached());
      return std::shared_ptr<void>();
    case OverlayMode::UnlockedOffline: return std::shared_ptr<void>();
    case OverlayMode::Optimistic: break;
  }
  ORV_ASSIGN(std::shared_ptr<void> lock, lock_for_call());
  ORV_TRY(adopt_if_changed());
  return lock;
}

Result<std::shared_ptr<void>> SqliteOverlay::lock_for_call() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    bool got = false;
    {
      // As in check_attached: a commit of another overlay of this process
      // lets go of the lock while the library writes, and a lock taken then
      // would keep the library from finishing while this call waits for
      // the image that commit holds.
      const std::shared_lock image(holder_->image_mutex());
      ORV_ASSIGN(got, holder_->hold());
    }
    if (got) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      return EngineError::unsupported(
          "base busy: a sqlite writer held the base for the whole 2s backoff window — retry the statement");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::shared_ptr<void> lock(nullptr, [holder = holder_](void*) { holder->unhold(); });
  auto hot = sqlitefmt::hot_journal_present(path_, holder_->fd());
  if (!hot.ok()) return fmt_error(hot.error());
  if (*hot) return hot_journal_refusal(path_);
  return lock;
}

Status SqliteOverlay::adopt_if_changed() {
  const sqlitefmt::BaseFd& fd = holder_->fd();
  auto same = sqlitefmt::stamp_unchanged(path_, fd, stamp_);
  if (!same.ok()) return fmt_error(same.error());
  if (*same) return ok_status();
  ORV_ASSIGN(sqlitefmt::FileStamp stored, stored_stamp(*delta_));
  if (!(stored == stamp_)) {
    // Another overlay on this delta wrote the base and recorded it.
    auto recorded = sqlitefmt::stamp_unchanged(path_, fd, stored);
    if (!recorded.ok()) return fmt_error(recorded.error());
    if (*recorded) {
      ORV_TRY(adopt_same_shape(kSchemaMoved));
      stamp_ = stored;
      return ok_status();
    }
  }
  ORV_ASSIGN(bool pending, rows_pending());
  if (pending) {
    return EngineError::unsupported("the base " + path_ +
                                    " changed under this overlay's unpushed deltas — run reconcile with a policy "
                                    "(ours/theirs) to resume");
  }
  ORV_ASSIGN(sqlitefmt::FileStamp now, settle(*holder_, path_));
  ORV_TRY(adopt_same_shape(kSchemaMoved));
  const std::string record = encode_base_stamp(now);
  ORV_TRY(session_ ? session_->put_system_record(kRecordNs, kStampKey, record)
                   : put_stamp_if_free(*delta_, *holder_, path_, now));
  stamp_ = now;
  return ok_status();
}

Status SqliteOverlay::adopt_same_shape(std::string_view refusal) {
  const std::shared_lock image(holder_->image_mutex());
  ORV_ASSIGN(auto fresh, derive_from(*holder_, path_));
  if (!same_tables_but_indexes(fresh->schema, attach_->schema)) return EngineError::unsupported(std::string(refusal));
  install(std::move(fresh));
  return ok_status();
}

Result<bool> SqliteOverlay::rows_pending() {
  if (session_) {
    WriteTxnCtx wc(session_->txn(), nullptr);
    ORV_ASSIGN(bool any, any_rows(wc.context(), delta_ids_));
    if (any) return true;
  }
  return delta_has_rows();
}

Result<ReconcileReport> SqliteOverlay::reconcile(ReconcilePolicy policy) {
  if (options_.mode == OverlayMode::UnlockedOffline) {
    return EngineError::unsupported(
        "reconcile reads the base — refuse in unlocked-offline mode; reopen in locked/optimistic mode first");
  }
  if (policy == ReconcilePolicy::None) return EngineError::unsupported("reconcile needs a policy: ours or theirs");
  // The delta's writer lock before any SHARED this call takes itself: a
  // writer holding the delta waits at its push for SHARED holders of other
  // processes to let go. An open that reconciles holds its session, taken
  // before SHARED; a locked overlay holds SHARED for its whole life.
  std::unique_ptr<WriteSession> own;
  if (!session_) {
    ORV_ASSIGN(own, delta_->begin_without_context());
  }
  std::shared_ptr<void> call_lock;
  if (options_.mode == OverlayMode::Optimistic && !holding_) {
    ORV_ASSIGN(call_lock, lock_for_call());
  } else {
    bool held = false;
    {
      const std::shared_lock image(holder_->image_mutex());
      ORV_ASSIGN(held, holder_->ensure_locked());
    }
    if (!held) return EngineError::unsupported(std::string(kDetached));
  }
  ORV_TRY(adopt_same_shape(
      "foreign DDL changed the base's schema — reconcile cannot proceed; reopen to re-derive the attach"));
  WriteSession& session = own ? *own : *session_;
  WriteTxnCtx wc(session.txn(), nullptr);
  ORV_ASSIGN(auto deltas, read_deltas(wc.context(), delta_ids_));
  ORV_ASSIGN(ReconcileReport report, reconcile_rows(wc.context(), deltas, policy));
  ORV_ASSIGN(sqlitefmt::FileStamp now, settle(*holder_, path_));
  ORV_TRY(session.put_system_record(kRecordNs, kStampKey, encode_base_stamp(now)));
  if (own) ORV_TRY(WriteSession::commit(std::move(own)));
  stamp_ = now;
  rowids_->reset_delta();
  return report;
}

Result<ReconcileReport> SqliteOverlay::reconcile_rows(const ExecContext& ctx, std::span<const TableDeltas> deltas,
                                                      ReconcilePolicy policy) {
  ReconcileReport report;
  const std::shared_lock image(holder_->image_mutex());
  ORV_TRY(fresh_image());
  for (const TableDeltas& td : deltas) {
    const size_t key = attach_->tables[td.table].key_position;
    for (const ValueList& row : td.rows) {
      const Value k[1] = {row[key]};
      ORV_ASSIGN(auto base, base_row_by_key(*attach_, td.table, k));
      Value now = base ? encode_pre_image(std::span<const Value>(*base)) : encode_pre_image(std::nullopt);
      const Value& pre = row.back();
      if (pre.is(ValueKind::Blob) && pre.as_blob() == now.as_blob()) {
        ++report.unchanged;
      } else if (policy == ReconcilePolicy::Theirs) {
        ORV_TRY(ctx.delete_row(delta_ids_[td.table], k));
        ++report.dropped;
      } else {
        ValueList kept = row;
        kept.back() = std::move(now);
        ORV_ASSIGN(bool replaced, ctx.update_row(delta_ids_[td.table], kept));
        if (!replaced) return EngineError::internal("a delta row vanished during reconcile");
        ++report.kept;
      }
    }
  }
  return report;
}

Result<StatementResult> SqliteOverlay::run_ddl(std::string_view sql) {
  if (options_.mode == OverlayMode::UnlockedOffline) return EngineError::unsupported(std::string(kOfflineCommit));
  ORV_TRY(check_attached());
  ORV_TRY(commit());
  // The delta's writer lock is held from before the base changes until the
  // delta records it, so no other connection pushes in between; the base
  // is guarded only once it is held, as on every road.
  ORV_TRY(begin());
  BaseHolder& holder = *holder_;
  bool landed = false;
  std::shared_ptr<void> guard;
  Status done = [&]() -> Status {
    {
      const std::lock_guard write_guard(holder.write_mutex());
      ORV_ASSIGN(LibraryConn conn, begin_library());
      // The base is guarded (and a moved one adopted) only under RESERVED,
      // as a commit does: a SHARED of ours held into BEGIN IMMEDIATE kept a
      // SQLite writer of another process at its COMMIT while its PENDING
      // kept BEGIN IMMEDIATE waiting. Dropping the connection rolls back.
      ORV_ASSIGN(guard, guard_base());
      std::unique_lock image(holder.image_mutex());
      holder.suspend();
      Status ran = conn.exec_one(sql);
      if (ran.ok()) ran = conn.exec("COMMIT");
      if (!ran.ok()) {
        conn.rollback();
        image.unlock();
        (void)holder.resume(options_.busy_ms);
        return ran;
      }
      landed = true;
      holder.bump_generation();
      image.unlock();
      Status hooked = step(CommitStep::Committed);
      if (holder.resume(options_.busy_ms).ok()) holder.mark_own_write();
      if (!hooked.ok()) return hooked;
    }
    ORV_TRY(adopt_attach());
    ORV_TRY(map_delta_tables(true));
    ORV_ASSIGN(sqlitefmt::FileStamp now, settle(holder, path_));
    stamp_ = now;
    ORV_TRY(session_->put_system_record(kRecordNs, kStampKey, encode_base_stamp(now)));
    return WriteSession::commit(std::move(session_));
  }();
  if (!done.ok() && landed) {
    // The file has the change, so the statement succeeded; the delta
    // catches up now where it can, in the session that still holds it,
    // else at the next statement or open.
    seen_generation_ = 0;
    if (session_) {
      session_->discard_writes();
      if (adopt_attach().ok() && map_delta_tables(true).ok()) settle_after_push(epoch());
    }
  }
  rollback();
  if (!done.ok() && !landed) return done.error();
  StatementResult r;
  r.kind = StatementResult::Kind::Affected;
  return r;
}

}  // namespace orvane::sqlite_overlay
