// A write session: one explicit write transaction on a Database, holding the
// file's writer lock from Database::begin until commit or rollback. Its
// statements run directly in its transaction and see their own writes;
// SAVEPOINT, RELEASE and ROLLBACK TO work inside it. A statement that fails
// after it wrote poisons the session: it then refuses work and can only be
// rolled back. Dropping an open session abandons its transaction.
//
//   ORV_ASSIGN(auto s, db->begin_without_context());
//   ORV_TRY(s->query("INSERT INTO t VALUES (?)", params));
//   ORV_TRY(WriteSession::commit(std::move(s)));
//
// Threading: a session is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/btree/value.h"
#include "core/engine/engine.h"
#include "core/engine/index_entries.h"
#include "core/engine/savepoint.h"
#include "database/exec/fn_env.h"
#include "database/exec/select.h"
#include "database/handle/plancache.h"
#include "database/handle/routing.h"
#include "database/handle/session_values.h"
#include "sql/parser/ddl_ast.h"
#include "sql/plan/plan.h"
#include "sql/planner/prepare.h"
#include "types/result.h"

namespace orvane {

namespace row {
struct ColumnView;
}  // namespace row

namespace trigger {
class TriggerCatalog;
}

class Database;

class WriteSession {
 public:
  WriteSession(std::shared_ptr<Database> db, std::unique_ptr<EngineTxn> txn, SessionContext context);
  ~WriteSession();
  WriteSession(const WriteSession&) = delete;
  WriteSession& operator=(const WriteSession&) = delete;

  // One statement of SQL text. `tag` is the conflict tag of batch writers.
  Result<StatementResult> query(std::optional<uint64_t> tag, std::string_view sql, std::span<const Value> params);
  Result<StatementResult> query(std::string_view sql, std::span<const Value> params) {
    return query(std::nullopt, sql, params);
  }
  // The same with the tokens a caller scanned (routing the statement),
  // handed down to the parse.
  Result<StatementResult> query(std::optional<uint64_t> tag, sql::ScannedText& statement,
                                std::span<const Value> params);
  Result<StatementResult> query(sql::ScannedText& statement, std::span<const Value> params) {
    return query(std::nullopt, statement, params);
  }
  Result<StatementResult> execute(const PlanHash& hash, std::span<const Value> params);
  // The plan `query` would run for `sql` (not DDL, EXPLAIN, ATTACH or
  // DETACH, which are refused), for a caller that runs one statement many
  // times through execute_plan without looking its text up each time.
  Result<std::shared_ptr<const CompiledPlan>> prepare(std::string_view sql);
  // `hash` names the plan to evict when its policy stamps are stale.
  Result<StatementResult> execute_plan(std::optional<uint64_t> tag, const CompiledPlan& plan,
                                       std::span<const Value> params, std::optional<PlanHash> hash = std::nullopt);
  // Runs `plan`, prepared by this session, for one parameter list and
  // answers how many rows it changed. When the plan sets columns of the row
  // its whole primary key names, each value and each key column a parameter
  // (`UPDATE t SET c = $1, d = $2 WHERE k = $3`, or `... WHERE k1 = $3 AND
  // k2 = $4` over a two-column key), and the statement would do nothing
  // besides rewriting that row and firing the table's AFTER UPDATE row
  // triggers -- no BEFORE UPDATE row trigger fires on the table, no foreign
  // key in force names it, no policy applies, no column is generated -- the
  // row is rewritten by key without running the statement: the same
  // parameter coercion, affinity, checks, index and change-capture upkeep,
  // triggers fired with the same OLD and NEW rows, errors and transaction
  // summaries, without the statement's per-run machinery. Any other plan
  // runs as execute_plan runs it.
  Result<uint64_t> update_by_key(const CompiledPlan& plan, std::span<const Value> params);
  // update_by_key for a caller that has just read, in this session, the
  // row the key parameter names (`old_row`, whole, as get_row answers it):
  // a keyed rewrite does not look the row up again, so it costs one descent
  // of the table. A stale or made-up `old_row` leaves index entries that do
  // not match the table; a key that is not the row's, or a row of a table
  // whose AFTER UPDATE triggers fire, is looked up as update_by_key does.
  Result<uint64_t> update_by_key(const CompiledPlan& plan, std::span<const Value> params,
                                 std::span<const Value> old_row);
  // update_by_key for a caller that does itself, for the row rewritten,
  // what the table's AFTER UPDATE row triggers would: when update_by_key
  // rewrites the plan's rows by key and those triggers are exactly the
  // ones `taken` names (ASCII case-insensitively), the row is rewritten
  // without firing them and the rows changed are answered (0 when the key
  // names no row, which fires nothing either). Otherwise none, with
  // nothing run. `old_row`, when given, is taken as update_by_key takes it:
  // the caller's read of the row in this session, which no write has
  // reached since.
  Result<std::optional<uint64_t>> update_by_key_taking(const CompiledPlan& plan, std::span<const Value> params,
                                                       std::span<const std::string> taken,
                                                       std::span<const Value> old_row = {});
  // The whole row the last update_by_key or update_by_key_taking that
  // answered 1 wrote, as it was stored: shaped by the table's definition,
  // so a read of the row would answer these values. Any later call of
  // either rebuilds it.
  const ValueList& last_rewritten_row() const { return keyed_row_; }
  // Whether update_by_key rewrites the rows of `plan`, prepared by this
  // session, by key as things stand and fires no trigger: each run then
  // changes the one row its key names and nothing else.
  Result<bool> rewrites_by_key(const CompiledPlan& plan);
  // Runs `plan`, prepared by this session, and answers its first row (none
  // when it answers none). When the plan is a point read -- plain columns
  // of the one row its table's whole primary key names, nothing filtered,
  // joined, ordered or computed, so no policy applies -- the row is read by
  // key without running the statement: the same checks, parameter
  // coercion, conflict-summary notes, values and errors, without the
  // statement result and per-run machinery. Any other plan runs as
  // execute_plan runs it.
  Result<std::optional<ValueList>> first_row(const CompiledPlan& plan, std::span<const Value> params);
  // first_row of a point-read plan for each parameter list, the rows read
  // in one walk of the table in key order, all as the table stands now:
  // for a caller whose writes between them touch no other row the lists
  // name. `stored` holds each row whole as its stored bytes, undecoded
  // (decoded with `types`, it is the row get_row answers, for
  // update_by_key; first_row's answer is its `columns`): a caller can tell
  // a row it would write unchanged by its bytes alone. `repeated` marks a
  // list naming the row an earlier list names, which the caller reads
  // again after its write. None when the plan is not a point read (the
  // caller then runs first_row for each).
  struct PointRows {
    StoredRows stored;
    std::vector<ColumnType> types;
    std::vector<uint16_t> columns;
    std::vector<bool> repeated;
  };
  // Parameter lists lying end to end in one buffer: list i is the `arity`
  // values from `first + i * stride` on, for a caller whose rows already
  // sit side by side (no list of its own for each).
  struct ParamRows {
    const Value* first = nullptr;
    size_t count = 0;
    size_t stride = 0;
    size_t arity = 0;
    std::span<const Value> operator[](size_t i) const { return std::span<const Value>(first + i * stride, arity); }
  };
  Result<std::optional<PointRows>> first_rows(const CompiledPlan& plan, ParamRows lists);
  // What a failed execute_many left applied, or where its gate ended it.
  struct BatchStop {
    bool stopped = false;  // the failing list undid only itself
    size_t kept = 0;       // lists before it, applied
    uint64_t affected = 0; // rows they changed
    // No list failed: the gate refused list `kept`, which did not run, nor
    // those after it; the batch's answer counts the lists before it.
    bool gated = false;
  };
  // Asked before each list of a batch after the first whether it may run
  // as given (the host's calls during the lists before it may have changed
  // what the caller would give now).
  using BatchGate = std::function<bool(size_t at)>;
  // One statement over many parameter lists inside an implicit savepoint:
  // all of them or none. None when the text is not a statement run here
  // (the caller then runs each list through query). `last_rowid`, when
  // given, receives the last inserted rowid of the batch, if any. With
  // `stop` given, a failing list of a statement that calls back into the
  // host (a function, a collation) leaves the lists before it applied, as
  // `stop` tells, each having called the host once: the caller need not
  // run them, and call the host, again. With `gate` too, a list the gate
  // refuses ends the batch there, the lists before it applied.
  Result<std::optional<uint64_t>> execute_many(std::string_view sql, std::span<const ValueList> param_lists,
                                               std::optional<int64_t>* last_rowid = nullptr,
                                               BatchStop* stop = nullptr, const BatchGate* gate = nullptr);

  // One parsed DDL statement inside the transaction, all of it or none:
  // a failure leaves the session as it was and usable. Later statements
  // compile against the schema it left.
  Result<StatementResult> apply_ddl(sql::DdlStatement stmt);

  Status savepoint(std::string_view name);
  Status release(std::string_view name);
  Status rollback_to(std::string_view name);

  Status put_system_record(std::string_view ns, std::string_view key, std::string_view value);
  // put_system_record answering the value it replaced (none: the key was
  // new), read in the same descent that writes the new one.
  Result<std::optional<std::string>> replace_system_record(std::string_view ns, std::string_view key,
                                                           std::string_view value);

  // One row of the table named `table` (ASCII case-insensitively, among the
  // tables this session sees) whose column `streamed` holds an empty
  // placeholder filled from `source` while the row is written. Config "no
  // such table: {}" for an unknown name.
  Status insert_file(std::string_view table, std::span<const Value> row, uint16_t streamed, StreamSource& source);

  // Rows of table `table_id` by primary key, straight through the row
  // writer: no statement, plan, trigger, foreign key or policy is involved,
  // so these serve the system's own bookkeeping tables, whose rows none of
  // those touch. Values go in the form the table stores. A failed write
  // poisons the session.
  Result<std::optional<ValueList>> row_by_key(uint32_t table_id, std::span<const Value> pk);
  // Whether each primary key has a row, the keys taken in key order so that
  // a leaf is reached once for all the keys it holds.
  Result<std::vector<bool>> rows_present(uint32_t table_id, std::span<const ValueList> pks);
  // The same for keys made of the parts `prefix` followed by one of `lasts`
  // (a key each): the shared parts are encoded once.
  Result<std::vector<bool>> rows_present(uint32_t table_id, std::span<const Value> prefix,
                                         std::span<const Value> lasts);
  // The row under each primary key (none where there is none), read as
  // rows_present reads them.
  Result<std::vector<std::optional<ValueList>>> rows_by_keys(uint32_t table_id, std::span<const ValueList> pks);
  // The rows whose key begins with `pk_prefix`, in key order, each handed
  // to `take` as it is read until it answers false.
  Status rows_with_key_prefix(uint32_t table_id, std::span<const Value> pk_prefix,
                              const std::function<Result<bool>(ValueList&&)>& take);
  // The same rows read in place in the columns `columns` lists, as
  // scan_key_prefix_views (core/engine/index_entries.h) hands them.
  Status views_with_key_prefix(uint32_t table_id, std::span<const Value> pk_prefix, std::span<const uint16_t> columns,
                               const std::function<Result<bool>(std::span<const row::ColumnView>)>& take);
  // The rows after primary key `after` (from the first row when it is
  // empty) in key order, handed to `take` as rows_with_key_prefix hands
  // them: a caller that writes between pages starts the next page after the
  // last key it took.
  Status rows_after_key(uint32_t table_id, std::span<const Value> after,
                        const std::function<Result<bool>(ValueList&&)>& take);
  // The same rows read in place in the columns `columns` lists, as
  // scan_range_views (core/engine/index_entries.h) hands them.
  Status views_after_key(uint32_t table_id, std::span<const Value> after, std::span<const uint16_t> columns,
                         const std::function<Result<bool>(std::span<const row::ColumnView>)>& take);
  // rows_after_key with each row decoded only in the columns `wanted`
  // marks (the others NULL, the list as long as the row), for a walk that
  // needs one column of many rows.
  Status columns_after_key(uint32_t table_id, std::span<const Value> after, const std::vector<bool>& wanted,
                           const std::function<Result<bool>(const ValueList&)>& take);
  // Inserts the row; a row with its key is replaced when `replace`, else
  // refused as an INSERT refuses it.
  Status put_row(uint32_t table_id, std::span<const Value> row, bool replace);
  // put_row of row_at(0) .. row_at(n - 1) in turn, stopping at the first
  // failure; row_at(i) is asked for once row i - 1 is written. Rows given
  // in ascending key order write fastest (insert_rows,
  // core/engine/row_write.h). The tree comes out as put_row of each row
  // in turn leaves it; with `replace` and FullLeaf::Split, into a table on
  // the held road, its rows do but its full leaves split rather than share
  // with a neighbour (btree::FullLeaf).
  // `ahead`: as put_rows_held (core/engine/row_write.h) takes it, for rows
  // whose keys land each on another leaf of a tree out of the caches.
  Status put_rows(uint32_t table_id, size_t n, const std::function<std::span<const Value>(size_t)>& row_at,
                  bool replace = false, btree::FullLeaf full_leaf = btree::FullLeaf::Share,
                  const std::function<std::span<const Value>(size_t)>& ahead = nullptr);
  // Deletes the rows whose key begins with `pk_prefix` in one pass; none,
  // with nothing written, when the table's rows need upkeep one by one
  // (core/engine/row_write.h), which the caller then deletes by statement.
  Result<std::optional<uint64_t>> delete_key_prefix(uint32_t table_id, std::span<const Value> pk_prefix);
  // For a caller that has read, in this session, every row of `plan`'s
  // table from its first through the one whose primary key is `through`,
  // and found that `plan` (a DELETE prepared by this session) deletes each
  // of them and no other: deletes them in one pass over the table tree.
  // None, with nothing written, when the statement would do more than
  // remove those rows -- a row trigger fires on the table, a foreign key in
  // force names it, row-level security or a policy is set on it, it
  // returns rows, or its rows need upkeep one by one (delete_key_prefix);
  // the caller then runs the plan.
  Result<std::optional<uint64_t>> delete_keys_through(const CompiledPlan& plan, std::span<const Value> through);

  // Both consume the session.
  static Status commit(std::unique_ptr<WriteSession> session);
  static void rollback(std::unique_ptr<WriteSession> session);
  // Undoes everything the session wrote and drops its savepoints, as a
  // rollback would, but keeps the transaction and its writer lock: for a
  // caller whose writes were carried elsewhere and who must record that in
  // this file before another writer can start from it.
  void discard_writes();

  // The plan of `hash`: the registered one, else the stored record read
  // through this session's transaction (records it wrote are seen), which
  // is then marked recently used. UnknownPlan when neither exists.
  Result<std::shared_ptr<const CompiledPlan>> plan_by_hash(const PlanHash& hash);

  bool poisoned() const { return poisoned_; }
  EngineTxn& txn() { return *txn_; }

 private:
  struct Savepoint {
    std::string name;
    SavepointToken token;
  };
  Status check_open() const;
  // Marks the table read and written as a whole in the transaction's
  // conflict summaries, for row access that runs no statement.
  void note_whole_table_access(uint32_t table_id);
  // Read as a whole only, for a walk that writes nothing.
  void note_whole_table_read(uint32_t table_id);
  // The most recent savepoint of that name (ASCII case-insensitive).
  Result<size_t> find_savepoint(std::string_view name) const;
  Result<std::shared_ptr<const CompiledPlan>> plan_of(sql::ScannedText& statement, bool& explain, std::string& text);
  Result<std::shared_ptr<const CompiledPlan>> memo_plan(std::string_view sql);
  // `sql` compiled against this transaction's schema and views.
  Result<planner::CompileOutput> compile_here(sql::ScannedText& statement);
  // Runs one bound statement; poisons the session when it failed after
  // writing.
  // `tag`: the epoch the statement's data was read at, for the rebase of a
  // sub-edit.
  Result<StatementResult> run(const CompiledPlan& plan, std::span<const Value> params,
                              const std::optional<PlanHash>& hash = std::nullopt,
                              std::optional<uint64_t> tag = std::nullopt);
  // What a statement's runs need besides parameters, checked and gathered
  // once: the plan's schema and policies hold, the triggers it fires and
  // its functions. Holds for every run of the plan until the session runs
  // anything else.
  struct Ready {
    std::shared_ptr<const trigger::TriggerCatalog> catalog;
    StoredFnSnapshot fns;
    // What the statement notes on the transaction take from the plan and
    // the triggers it fires.
    ring_exec::PlanReach reach;
  };
  Result<Ready> ready(const CompiledPlan& plan, const std::optional<PlanHash>& hash);
  Result<StatementResult> run_ready(const CompiledPlan& plan, const Ready& ready, std::span<const Value> params,
                                    std::optional<uint64_t> tag = std::nullopt);
  // The triggers this session's statements fire, built once per schema,
  // foreign-keys setting and generation of the handle's catalog cache.
  Result<std::shared_ptr<const trigger::TriggerCatalog>> fired_triggers();

  // What update_by_key needs to rewrite a row of a plan without running
  // it: the table, the parameter slot of the key, and each column set with
  // the parameter slot of its value.
  struct KeyedUpdate {
    uint32_t table_id = 0;
    // The parameter of each primary-key column, in key order.
    std::vector<uint16_t> key_params;
    std::vector<std::pair<uint16_t, uint16_t>> sets;
    // The table has AFTER UPDATE row triggers, fired after the write as the
    // statement fires them; `changed` is what UPDATE OF is matched against,
    // every assigned column in the statement's order.
    bool fires_after = false;
    std::vector<uint16_t> changed;
  };
  // The keyed rewrite of `plan` under `ready`, when the plan allows one.
  std::optional<KeyedUpdate> keyed_update(const CompiledPlan& plan, const Ready& ready) const;
  // A prepared plan's parameters as its statement would take them, for the
  // roads that run the plan without the executor: session values bound,
  // the statement noted on the transaction, each coerced to its slot.
  struct PlanValues {
    BoundParams bound;
    std::optional<ValueList> coerced;
    std::span<const Value> values() const { return coerced ? std::span<const Value>(*coerced) : bound.values(); }
  };
  Result<PlanValues> plan_values(const CompiledPlan& plan, const Ready& ready, std::span<const Value> params);
  // `fire_after`: the table's AFTER UPDATE triggers are fired (only where
  // keyed.fires_after); false for a caller that does their work itself.
  Result<uint64_t> update_row_by_key(const CompiledPlan& plan, const Ready& ready, const KeyedUpdate& keyed,
                                     std::span<const Value> params, std::span<const Value> old_row = {},
                                     bool fire_after = true);
  // The row buffer update_row_by_key builds each new row in.
  ValueList keyed_row_;

  // The plans `prepare` handed out, with their Ready once run: a caller
  // running one plan per row pays for the checks once.
  struct PreparedEntry {
    std::shared_ptr<const CompiledPlan> plan;
    std::optional<Ready> ready;
    // Settled with `ready`: whether, and how, update_by_key rewrites rows
    // of the plan without running it.
    std::optional<KeyedUpdate> keyed;
    std::shared_ptr<const SchemaBundle> bundle;
    uint64_t generation = 0;
    bool foreign_keys = false;
    uint64_t stamp = 0;
  };
  // The ready entry of an UPDATE plan this session prepared; nullptr for
  // any other plan. Checks the session is open.
  Result<PreparedEntry*> prepared_update(const CompiledPlan& plan);
  // The Ready of a prepared plan, gathered again when what it depends on
  // moved since.
  Result<PreparedEntry*> prepared_ready(PreparedEntry& entry, const CompiledPlan& plan,
                                        const std::optional<PlanHash>& hash);
  static constexpr size_t kPreparedCap = 64;
  std::unordered_map<const CompiledPlan*, PreparedEntry> prepared_;
  // The cached plan of the last statement text run, held alive here so its
  // address names it alone, with its Ready: a loop running one text many
  // times pays for the checks once, as a prepared plan does.
  PreparedEntry repeated_;
  // The text that last found repeated_'s plan in the handle's cache, and
  // what that finding rested on: run again while none of it moved, the
  // text skips the routing and the cache lookup. Its plan is repeated_'s.
  struct RepeatedText {
    std::string text;
    std::shared_ptr<const SchemaBundle> bundle;
    uint64_t generation = 0;
    bool held = false;
  };
  RepeatedText repeated_text_;
  // repeated_'s plan when `sql` is the text above and it still stands.
  const CompiledPlan* repeated_text_plan(std::string_view sql);
  // Called when `sql` found its plan in the handle's cache; a text routing
  // rewrote is not held.
  void remember_text(bool routed_as_given, std::string_view sql);
  // Moves whenever the session runs anything but a prepared plan, writes a
  // system record, applies DDL or rolls back to a savepoint.
  uint64_t ready_stamp_ = 0;

  std::shared_ptr<Database> db_;
  std::unique_ptr<EngineTxn> txn_;
  std::vector<Savepoint> savepoints_;
  // The transaction on the handle's TEMP database, begun by the session's
  // first statement there; it commits and rolls back with this one, and
  // holds the same savepoints.
  std::unique_ptr<WriteSession> temp_;
  Result<WriteSession*> temp_session();
  SessionContext context_;
  std::unordered_set<PlanHash, PlanHashHasher> verified_plans_;
  bool poisoned_ = false;
  bool schema_changed_ = false;
  std::shared_ptr<const trigger::TriggerCatalog> fires_;
  std::shared_ptr<const SchemaBundle> fires_bundle_;
  uint64_t fires_generation_ = 0;
  bool fires_foreign_keys_ = false;
};

#ifdef ORVANE_TEST_HOOKS
// Test builds only: the rows update_by_key has rewritten without running
// its statement, in this process.
uint64_t keyed_rewrites();

// Test builds only: the point reads first_row has taken by key, without
// running their statement, in this process.
uint64_t keyed_point_reads();

// Test builds only: `pause` is called by every Database::begin before it
// waits for the writer lock, so that a test can change the file between
// what a caller looked at beforehand and the session it then opens. Null:
// no pause.
void set_begin_pause(void (*pause)());
#endif

}  // namespace orvane
