// Room database/trigger: trigger records, CREATE/DROP TRIGGER, the compiled
// trigger catalog and firing. May use: the executor (bodies run through it;
// it calls back only through the row hooks this room installs), the
// handle's session values and stored plans, DDL and policies.
//
// The trigger catalog: every committed trigger compiled once per schema
// epoch and foreign-keys setting, arranged by timing, event and table, and
// shared immutable between every thread and write path of a database. Also
// the resolution of trigger procedures (by blob hash, cached for the life
// of the handle) and their embedded statements, and the running of one such
// statement for a firing procedure.
//
// Problems of one trigger never stop the build: a procedure or embedded
// plan that cannot be resolved, or a body, WHEN or argument that no longer
// compiles under the current schema, leaves that trigger unresolved with the
// message it reports when it fires; writes that do not fire it go on.
#pragma once

#include <atomic>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/engine/schema_bundle.h"
#include "database/exec/exec.h"
#include "database/exec/fk.h"
#include "database/trigger/record.h"
#include "spell/ir/proc.h"
#include "sql/planner/prepare.h"
#include "sql/planner/trigger.h"
#include "types/result.h"

namespace orvane {
class Database;
class EngineTxn;
}  // namespace orvane

namespace orvane::trigger {

using PlanMap = std::map<PlanHashBytes, std::shared_ptr<const CompiledPlan>>;

struct TriggerProcCall {
  std::vector<planner::trigger::TriggerProgram> args;
  spell::ProcHandle proc;  // null when unresolved
  PlanMap plans;           // by the hash the procedure names, also when recompiled
};

struct CompiledTrigger {
  std::string name;
  std::vector<uint16_t> update_of;  // empty: every UPDATE
  std::optional<planner::trigger::TriggerProgram> when;
  std::variant<std::vector<planner::trigger::TriggerStep>, TriggerProcCall> body;
  // Set when the trigger cannot run: what a firing reports, as
  // Unsupported "trigger `{name}`: {unresolved}".
  std::optional<std::string> unresolved;
};

class TriggerCatalog {
 public:
  // The table's triggers of one timing and event in firing order; null when
  // it has none.
  const std::vector<CompiledTrigger>* find(TriggerTiming timing, TriggerEvent event, uint32_t table_id) const;
  bool empty() const;

  // Present while the database enforces foreign keys.
  std::optional<FkSummary> foreign_keys;
  bool recursive_triggers = false;
  // The schema every program here was compiled against, and the policy
  // epoch records ("polep/" keys and values) its bodies were planned under.
  std::shared_ptr<const SchemaBundle> bundle;
  std::vector<std::pair<std::string, std::string>> policy_epochs;
  // The tables that have a trigger here: a write to one may call whatever
  // functions its bodies call.
  std::set<uint32_t> triggered;
  // The table writes that can fire a trigger needing this connection's
  // host functions or session values (local_writes.h).
  std::set<std::pair<uint32_t, TriggerEvent>> connection_bound;
  // Compiles an embedded statement's stored SQL again under `bundle`'s
  // schema: a firing whose embedded plan was stamped under policies that
  // moved since runs this compile instead (null in bare test catalogs).
  Database* db = nullptr;
  std::function<Result<planner::CompileOutput>(std::string_view)> compile;
  // Before Insert, Before Update, Before Delete, After Insert, After Update,
  // After Delete.
  std::array<std::unordered_map<uint32_t, std::vector<CompiledTrigger>>, 6> maps;
};
using CatalogHandle = std::shared_ptr<const TriggerCatalog>;

// The per-handle state: the slot holding the catalog of one (epoch,
// foreign-keys setting), and the procedures decoded so far by blob hash.
// Each behind its own lock, held only to read or replace an entry.
class CatalogCache {
 public:
  std::optional<CatalogHandle> slot(uint64_t epoch, bool foreign_keys) const;
  void store(uint64_t epoch, bool foreign_keys, CatalogHandle catalog);
  // Drops every catalog (the procedures stay): the next fetch builds again,
  // under the host functions and collations registered by then.
  void forget();
  // Moves at every forget: a catalog kept outside the cache is current
  // while the generation it was fetched under is.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  spell::ProcHandle procedure(const std::array<uint8_t, 32>& hash) const;
  void remember(const std::array<uint8_t, 32>& hash, spell::ProcHandle proc);

  // Catalogs built from write sessions' own state, by the schema bundle
  // they were built against (held, so its address is never reused) and the
  // digest of their trigger records: a session's statements share one
  // build until its schema or its trigger records change again.
  std::optional<CatalogHandle> session_catalog(const SchemaBundle* bundle, const std::array<uint8_t, 32>& digest) const;
  void store_session_catalog(std::shared_ptr<const SchemaBundle> bundle, const std::array<uint8_t, 32>& digest,
                             CatalogHandle catalog);

 private:
  struct SessionEntry {
    std::shared_ptr<const SchemaBundle> bundle;
    std::array<uint8_t, 32> digest{};
    CatalogHandle catalog;
  };
  std::vector<SessionEntry> sessions_;  // the few most recent, under slot_lock_
  struct Slot {
    uint64_t epoch = 0;
    bool foreign_keys = false;
    CatalogHandle catalog;
  };
  mutable std::shared_mutex slot_lock_;
  std::optional<Slot> slot_;
  std::atomic<uint64_t> generation_{0};
  mutable std::shared_mutex procs_lock_;
  std::map<std::array<uint8_t, 32>, spell::ProcHandle> procs_;
};

// The catalog of the committed state: the slot's when it was built at the
// current schema epoch and foreign-keys setting, else a fresh build put
// into the slot (two threads that miss may both build; the later store wins).
Result<CatalogHandle> build_trigger_catalog(Database& db);

// The catalog a write session's statements fire: built from the session's
// transaction (its bundle, its trigger records) once it changed the schema,
// since the shared slot holds committed state only; otherwise the shared one.
Result<CatalogHandle> catalog_for_txn(Database& db, EngineTxn& txn);

// What a firing procedure's embedded statement runs in.
struct EmbeddedCall {
  const ExecContext& ctx;
  const Schema& schema;
  ExecCaches& caches;
  const PlanMap& plans;  // the firing trigger's
  uint32_t depth = 0;    // the firing's nesting depth
  const TriggerCatalog* catalog = nullptr;  // the firing's; null in bare tests
};

// Runs the plan the procedure names by `hash` with its arguments, at the
// firing's depth plus one. Inside a write transaction the plan's policy
// stamps are checked against that transaction first; a stale plan is
// compiled again from its stored SQL text and run in its place, so a policy
// change never lets a procedure read or write what it now forbids.
Result<StatementResult> run_embedded_statement(const EmbeddedCall& call, const PlanHashBytes& hash,
                                               std::span<const Value> args);

}  // namespace orvane::trigger
