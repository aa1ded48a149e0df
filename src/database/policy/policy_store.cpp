/*
 * Keeps each table's row-level-security flags, policies and policy epoch as raw system records,
 * and decides whether a compiled plan may still run against them. A change to this state runs in a
 * write transaction of its own and moves the table's epoch in the same commit. Before a run, a
 * plan's stamps are compared with the stored epoch, and with a digest of the table's state when
 * the epoch differs; a mismatch evicts the plan and refuses it. Plans handed in from outside pass
 * a separate admission, whose positive outcomes are remembered process-wide in two mutex-guarded
 * sets of marks.
 */
#include "database/policy/policy_store.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "database/handle/lib.h"
#include "sql/binder/binder.h"
#include "sql/planner/policy_digest.h"
#include "types/bytes.h"
#include "types/expr/utf8.h"

namespace orvane {
namespace policy_store {
namespace {

// The scan ranges built from these prefixes must stay disjoint: "pol/" to "pol0" leaves out the
// "polep/" keys because "e" sorts after "0".
constexpr std::string_view kPolicyPrefix = "pol/";
constexpr std::string_view kFlagsPrefix = "rlsen/";
constexpr std::string_view kEpochPrefix = kEpochKeyStart;
// A policy key: "pol/", the table id, "/", then the name.
constexpr size_t kPolicyNameAt = 9;
// A flags or epoch key: the prefix and the table id, nothing after.
constexpr size_t kTableKeyLength = 10;

// Big-endian ids make byte order agree with numeric order: table 255 (00 00 00 FF) sorts before
// 256 (00 00 01 00). The id is raw bytes, so a key can hold zero bytes and has to be handled by
// length.
std::string with_table(std::string_view prefix, uint32_t table_id) {
  std::string key(prefix);
  append_be32(key, table_id);
  return key;
}

// Loads four bytes at `at` with no check of its own, so callers test the key's length first:
// decode_policy wants at least 9 bytes, load_policies exactly 10 for flags and epoch keys.
uint32_t table_in_key(std::string_view key, size_t at) {
  return load_be32(reinterpret_cast<const uint8_t*>(key.data() + at));
}

// The whole key range of a prefix ending in "/": up to the prefix with that
// "/" replaced by "0", which sorts right after it.
std::string range_end(std::string_view prefix) {
  // The prefix must not be empty, as back() needs a last character. For table 5, "pol/" 00 00 00
  // 05 "/" gives the end "pol/" 00 00 00 05 "0", and a name of any bytes sorts between the two.
  std::string end(prefix);
  end.back() = '0';
  return end;
}

// The bits of a "rlsen/" value's flags byte.
constexpr uint8_t kEnabledFlag = 1;
constexpr uint8_t kForcedFlag = 2;

// A "rlsen/" value's flags byte; no record, or an empty one, has none set.
uint8_t flags_byte(const std::optional<std::string>& value) {
  return value && !value->empty() ? static_cast<uint8_t>((*value)[0]) : 0;
}

// Overwrites both fields: a byte of 3 sets enabled and forced, 1 sets enabled alone, and a missing
// record clears both. Other bits are ignored.
void apply_flags(const std::optional<std::string>& value, planner::TablePolicies& state) {
  const uint8_t flags = flags_byte(value);
  state.enabled = (flags & kEnabledFlag) != 0;
  state.forced = (flags & kForcedFlag) != 0;
}

// The policy stored under `key`, when the key has a policy's shape and a
// name that is text; none for a key to skip.
Result<std::optional<std::pair<uint32_t, PolicyRecord>>> decode_policy(std::string_view key, std::string_view value) {
  using Found = std::optional<std::pair<uint32_t, PolicyRecord>>;
  // The separator is tested at its fixed place, not searched for, because the id's own bytes may
  // contain a "/": table 47 ends in 0x2F.
  if (key.size() < kPolicyNameAt || key.substr(0, 4) != kPolicyPrefix || key[8] != '/') return Found();
  const std::string_view name = key.substr(kPolicyNameAt);
  if (!utf8::valid(name)) return Found();
  // Unlike a key of the wrong shape, a value that does not decode is an error: skipping it would
  // let a stored policy drop out of the state unnoticed.
  ORV_ASSIGN(PolicyRecord record, PolicyRecord::decode(std::string(name), as_bytes(value)));
  return Found(std::make_pair(table_in_key(key, 4), std::move(record)));
}

// Runs `body` in a write transaction of its own and commits it; a failure
// abandons the transaction.
template <class T, class Body>
Result<T> in_own_write(Engine& engine, LockDeadline deadline, Body&& body) {
  ORV_ASSIGN(auto txn, engine.begin_write_timeout(deadline));
  Result<T> out = body(*txn);
  if (!out.ok()) {
    txn->abort();
    return out;
  }
  // The body's result is handed out after the commit succeeds; a failed commit returns its own
  // error and `out` is dropped.
  ORV_TRY(txn->commit());
  return out;
}

// The table as the transaction's schema has it.
Result<const TableDef*> table_in(EngineTxn& txn, std::string_view name) {
  // The pointer returned leads into the transaction's schema, so callers use it inside the body
  // that asked for it and let no reference to the table escape.
  const Schema& schema = txn.bundle()->schema;
  ORV_ASSIGN(uint32_t id, resolve_table(schema, name));
  if (id >= schema.tables.size()) return EngineError::internal("table id out of range");
  return &schema.tables[id];
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Replaces each "{}" with the next fill, left to right, in one pass: "({}) by {}" with "id" and
// "org" gives "(id) by org". Text that came from a fill is not scanned again, so a column name
// containing "{}" stays as it is, and a "{}" beyond the last fill is copied literally.
std::string format_advice(std::string_view text, const std::vector<std::string>& fills) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "{}" && next < fills.size()) {
      out += fills[next++];
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The USING text when there is one, else the WITH CHECK text; then the WITH
// CHECK text too when both are present.
std::vector<std::string_view> predicate_texts(const PolicyRecord& policy) {
  // The views point into `policy`, which has to outlive them.
  std::vector<std::string_view> texts;
  if (policy.using_text) texts.push_back(*policy.using_text);
  if (policy.with_check) texts.push_back(*policy.with_check);
  return texts;
}

// Reads through a snapshot, or through a write transaction (its own writes
// included).
struct SnapshotSource {
  const SnapshotReader& reader;
  Database& db;
  uint64_t snapshot_epoch;
  Result<std::optional<std::string>> get(std::string_view key) { return reader.system_record_get(key); }
  // A snapshot's policy epochs are kept per data state: a policy change is
  // a commit of its own, so it is never answered from the memo.
  Result<uint64_t> policy_epoch(uint32_t table_id) { return db.table_policy_epoch(reader, snapshot_epoch, table_id); }
  Result<std::vector<std::pair<std::string, std::string>>> scan(std::string_view a, std::string_view b) {
    return reader.system_record_scan(a, b);
  }
};
// Offers the same three calls as SnapshotSource, which is all that verify_stamps and
// current_digest ask of a source.
struct TxnSource {
  EngineTxn& txn;
  Result<std::optional<std::string>> get(std::string_view key) { return txn.system_record_get(key); }
  // The transaction's own writes included: read each time.
  Result<uint64_t> policy_epoch(uint32_t table_id) {
    ORV_ASSIGN(auto stored, txn.system_record_get(epoch_key(table_id)));
    return epoch_of(stored);
  }
  Result<std::vector<std::pair<std::string, std::string>>> scan(std::string_view a, std::string_view b) {
    return txn.system_record_scan(a, b);
  }
};

// The table's current state as the stamp's digest covers it.
template <class Source>
Result<Blake3Digest> current_digest(Source& source, uint32_t table_id) {
  planner::TablePolicies state;
  const std::string from = policy_key(table_id, "");
  ORV_ASSIGN(auto policies, source.scan(from, range_end(from)));
  for (const auto& [key, value] : policies) {
    ORV_ASSIGN(auto found, decode_policy(key, value));
    if (found && found->first == table_id) state.policies.push_back(std::move(found->second));
  }
  ORV_ASSIGN(auto flags, source.get(flags_key(table_id)));
  apply_flags(flags, state);
  ORV_ASSIGN(auto epoch, source.get(epoch_key(table_id)));
  state.epoch = epoch_of(epoch);
  return planner::rls::policy_digest(&state);
}

template <class Source>
Status verify_stamps(Database& db, const std::optional<PlanHash>& hash, std::span<const PolicyStamp> stamps,
                     Source& source) {
  for (const PolicyStamp& stamp : stamps) {
    ORV_ASSIGN(uint64_t epoch, source.policy_epoch(stamp.table_id));
    // Equal epochs settle the stamp without reading any policy. With a stamp at 3 and the table at
    // 5, the digest decides, so a table whose epoch moved but whose state digests the same does
    // not cost the plan.
    if (epoch == stamp.policy_epoch) continue;
    ORV_ASSIGN(Blake3Digest digest, current_digest(source, stamp.table_id));
    if (digest == stamp.policy_digest) continue;
    // The first mismatch ends the check. Evicting first keeps the registry from handing the
    // refused plan out again under this hash.
    evict_cached_plan(db, hash);
    return EngineError::schema_mismatch();
  }
  return ok_status();
}

}  // namespace

std::string policy_key(uint32_t table_id, std::string_view name) {
  std::string key = with_table(kPolicyPrefix, table_id);
  key.push_back('/');
  key.append(name);
  return key;
}
std::string flags_key(uint32_t table_id) { return with_table(kFlagsPrefix, table_id); }

// Looks at the enabled bit alone: a byte of 2, forced without enabled, still answers false.
bool security_enabled(const std::optional<std::string>& flags) { return (flags_byte(flags) & kEnabledFlag) != 0; }
std::string epoch_key(uint32_t table_id) { return with_table(kEpochPrefix, table_id); }

uint64_t epoch_of(const std::optional<std::string>& value) {
  if (!value || value->size() != 8) return 0;
  return load_le64(reinterpret_cast<const uint8_t*>(value->data()));
}

// Reads through the transaction, so a second bump in it counts on from the first: 4 becomes 5,
// then 6. It belongs in the same transaction as the change it announces; otherwise a plan's stamp
// could match an epoch whose policies had already changed.
Status bump_policy_epoch(EngineTxn& txn, uint32_t table_id) {
  const std::string key = epoch_key(table_id);
  ORV_ASSIGN(auto current, txn.system_record_get(key));
  const uint64_t next = current && current->size() == 8 ? epoch_of(current) + 1 : 1;
  std::string value;
  append_le64(value, next);
  return txn.system_record_put(key, value);
}

Result<uint32_t> resolve_table(const Schema& schema, std::string_view name) {
  if (const auto id = schema.table_id(name)) return *id;
  return EngineError::bind("unknown table `" + std::string(name) + "`");
}

Status set_row_level_security(Engine& engine, LockDeadline deadline, std::string_view table, RlsMode mode) {
  return in_own_write<void>(engine, deadline, [&](EngineTxn& txn) -> Status {
    ORV_ASSIGN(const TableDef* t, table_in(txn, table));
    // The byte is written whole, not merged with the stored one: Force stores 3 and Enable stores
    // 1, so Enable on a forced table takes the forced bit away.
    const char flags = static_cast<char>(mode == RlsMode::Force ? kEnabledFlag | kForcedFlag : kEnabledFlag);
    ORV_TRY(txn.system_record_put(flags_key(t->id), std::string_view(&flags, 1)));
    ORV_TRY(bump_policy_epoch(txn, t->id));
    return ok_status();
  });
}

Status disable_row_level_security(Engine& engine, LockDeadline deadline, std::string_view table) {
  return in_own_write<void>(engine, deadline, [&](EngineTxn& txn) -> Status {
    ORV_ASSIGN(const TableDef* t, table_in(txn, table));
    // An absent record reads as a zero byte, so this clears forced along with enabled. The epoch
    // moves whether or not there was a record to delete.
    ORV_TRY(txn.system_record_delete(flags_key(t->id)));
    ORV_TRY(bump_policy_epoch(txn, t->id));
    return ok_status();
  });
}

Result<bool> drop_policy(Engine& engine, LockDeadline deadline, std::string_view table, std::string_view name) {
  return in_own_write<bool>(engine, deadline, [&](EngineTxn& txn) -> Result<bool> {
    ORV_ASSIGN(const TableDef* t, table_in(txn, table));
    ORV_ASSIGN(bool removed, txn.system_record_delete(policy_key(t->id, name)));
    // A drop that removes nothing leaves the epoch alone, so plans on the table keep passing the
    // quick epoch comparison.
    if (removed) ORV_TRY(bump_policy_epoch(txn, t->id));
    return removed;
  });
}

std::vector<std::string> tenant_index_warnings(const TableDef& table, const PolicyRecord& policy) {
  std::vector<uint16_t> pinned;
  for (std::string_view text : predicate_texts(policy)) {
    for (uint16_t ord : sql::policy_predicate_columns(text, table)) pinned.push_back(ord);
  }
  // Both texts may name the same column, so ordinals 2, 0, 2 become 0, 2. The sorted order is also
  // what the binary search in is_pinned relies on.
  std::sort(pinned.begin(), pinned.end());
  pinned.erase(std::unique(pinned.begin(), pinned.end()), pinned.end());
  std::vector<std::string> warnings;
  if (pinned.empty()) return warnings;
  const auto is_pinned = [&](uint16_t ord) { return std::binary_search(pinned.begin(), pinned.end(), ord); };
  const auto column_name = [&](uint16_t ord) {
    return ord < table.columns.size() ? table.columns[ord].name : std::string();
  };
  std::vector<std::string> discriminators;
  for (uint16_t ord : pinned) discriminators.push_back(column_name(ord));
  const std::string either = joined(discriminators, " or ");

  // The leading column alone decides: with `tenant` pinned, a key (tenant, id) passes while (id,
  // tenant) draws the advice. The suggested lead is the pinned column with the lowest ordinal.
  if (table.primary_key.empty() || !is_pinned(table.primary_key.front())) {
    std::vector<std::string> key;
    for (uint16_t ord : table.primary_key) key.push_back(column_name(ord));
    warnings.push_back(format_advice(
        "PRIMARY KEY ({}) does not lead with the policy discriminator ({}): a PK collision with a row this caller "
        "cannot see still fails the write, revealing the hidden row exists (§6.4). Consider PRIMARY KEY ({}, …).",
        {joined(key, ", "), either, discriminators.front()}));
  }
  for (const IndexDef& ix : table.indexes) {
    // A keyless index cannot collide with anything.
    if (ix.columns.empty()) continue;
    // kExprKeyPart marks an expression in place of a column ordinal, so it must not be looked up
    // as one. An index led by an expression therefore gets the advice even if the expression reads
    // a pinned column.
    if (ix.columns.front() != kExprKeyPart && is_pinned(ix.columns.front())) continue;
    std::vector<std::string> parts;
    for (size_t i = 0; i < ix.columns.size(); ++i) {
      const bool expression = ix.columns[i] == kExprKeyPart;
      if (expression) {
        // An expression key shows its own text.
        const bool has_text = i < ix.expressions.size() && ix.expressions[i];
        parts.push_back(has_text ? *ix.expressions[i] : std::string("<expression>"));
      } else {
        parts.push_back(column_name(ix.columns[i]));
      }
    }
    warnings.push_back(format_advice(
        "index ({}) spans every tenant: a value colliding with a hidden row reveals it exists (§6.4). Lead the "
        "index with `{}` (a composite index whose first column is the discriminator), drop it, or move the keyed "
        "data to its own table.",
        {joined(parts, ", "), either}));
  }
  return warnings;
}

Result<std::vector<std::string>> create_policy(Engine& engine, LockDeadline deadline, std::string_view table,
                                               const PolicyRecord& policy) {
  using Warnings = std::vector<std::string>;
  return in_own_write<Warnings>(engine, deadline, [&](EngineTxn& txn) -> Result<Warnings> {
    ORV_ASSIGN(const TableDef* t, table_in(txn, table));
    Warnings warnings = tenant_index_warnings(*t, policy);
    // The name becomes the tail of the record's key, after the "/" separator. An empty one would
    // give the very key that current_digest uses as the start of the table's range.
    if (policy.name.empty() || policy.name.find('/') != std::string::npos) {
      return EngineError::bind("policy name must be non-empty and contain no '/'");
    }
    // Checked against the table as this transaction sees it and before the put, so a refused
    // predicate aborts with neither the policy nor the epoch written.
    for (std::string_view text : predicate_texts(policy)) ORV_TRY(sql::check_policy_predicate(text, *t));
    const Bytes value = policy.encode();
    ORV_TRY(txn.system_record_put(policy_key(t->id, policy.name), as_view(value)));
    ORV_TRY(bump_policy_epoch(txn, t->id));
    return warnings;
  });
}

Result<PolicyCatalog> load_policies(const SnapshotReader& reader) {
  ORV_ASSIGN(auto policies, reader.system_record_scan(kPolicyPrefix, range_end(kPolicyPrefix)));
  ORV_ASSIGN(auto flags, reader.system_record_scan(kFlagsPrefix, range_end(kFlagsPrefix)));
  ORV_ASSIGN(auto epochs, reader.system_record_scan(kEpochPrefix, range_end(kEpochPrefix)));
  PolicyCatalog catalog;
  for (const auto& [key, value] : policies) {
    ORV_ASSIGN(auto found, decode_policy(key, value));
    if (found) catalog.tables[found->first].policies.push_back(std::move(found->second));
  }
  for (const auto& [key, value] : flags) {
    // The exact length makes the four-byte id load valid. Indexing `tables` creates a missing
    // entry, so a table with a flags or epoch record but no policies still appears in the catalog.
    if (key.size() != kTableKeyLength) continue;
    apply_flags(value, catalog.tables[table_in_key(key, kFlagsPrefix.size())]);
  }
  for (const auto& [key, value] : epochs) {
    if (key.size() != kTableKeyLength) continue;
    catalog.tables[table_in_key(key, kEpochPrefix.size())].epoch = epoch_of(value);
  }
  for (auto& [id, state] : catalog.tables) {
    std::stable_sort(state.policies.begin(), state.policies.end(),
                     [](const PolicyRecord& a, const PolicyRecord& b) { return a.name < b.name; });
  }
  return catalog;
}

Result<PolicyCatalog> load_all_policies(Database& db) {
  ORV_ASSIGN(ReadSnapshot snap, db.engine().begin_read());
  // The inner scope ends the reader before the snapshot is released, and holding the result
  // instead of returning at once lets the release happen on failure too. When both fail, the
  // load's error is the one reported.
  auto catalog = [&]() -> Result<PolicyCatalog> {
    SnapshotReader reader(snap);
    return load_policies(reader);
  }();
  Status released = snap.release();
  if (!catalog.ok()) return catalog;
  if (!released.ok()) return std::move(released).error();
  catalog->require_policy = db.policy_tables(snap.bundle()->schema);
  return catalog;
}

}  // namespace policy_store

Status verify_plan_policies(Database& db, const std::optional<PlanHash>& hash, std::span<const PolicyStamp> stamps,
                            const ReadSnapshot& snap) {
  if (stamps.empty()) return ok_status();
  SnapshotReader reader(snap);
  return verify_plan_policies(db, hash, stamps, reader, snap.epoch());
}

Status verify_plan_policies(Database& db, const std::optional<PlanHash>& hash, std::span<const PolicyStamp> stamps,
                            SnapshotReader& reader, uint64_t snapshot_epoch) {
  if (stamps.empty()) return ok_status();
  // The epoch must be that of the reader's own snapshot, since the memoised policy epochs are
  // looked up by it.
  policy_store::SnapshotSource source{reader, db, snapshot_epoch};
  return policy_store::verify_stamps(db, hash, stamps, source);
}

Status verify_plan_policies_in_txn(Database& db, const std::optional<PlanHash>& hash,
                                   std::span<const PolicyStamp> stamps, EngineTxn& txn) {
  if (stamps.empty()) return ok_status();
  policy_store::TxnSource source{txn};
  return policy_store::verify_stamps(db, hash, stamps, source);
}

void evict_cached_plan(Database& db, const std::optional<PlanHash>& hash) {
  if (!hash) return;
  db.plan_registry().erase(*hash);
}


namespace {

// A mark per handle instance and plan hash. Bounded: past the cap it
// starts over, and a forgotten plan is proven again.
class PlanMarks {
 public:
  std::optional<uint64_t> find(uint64_t instance, const PlanHash& hash) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(key(instance, hash));
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }
  void put(uint64_t instance, const PlanHash& hash, uint64_t mark) {
    std::lock_guard lock(mu_);
    // Clearing everything at 4096 entries bounds the memory without tracking age. Losing a mark
    // costs another proof, not a wrong answer, because a missing mark sends admission down the
    // full path.
    if (seen_.size() >= kCap) seen_.clear();
    seen_[key(instance, hash)] = mark;
  }

 private:
  static constexpr size_t kCap = 4096;
  // The instance id comes first at a fixed width, so two different pairs cannot run together into
  // the same key. Its bytes are in native order, which suffices for a map that lives in memory.
  static std::string key(uint64_t instance, const PlanHash& hash) {
    std::string k(reinterpret_cast<const char*>(&instance), sizeof instance);
    k.append(reinterpret_cast<const char*>(hash.bytes.data()), hash.bytes.size());
    return k;
  }
  std::mutex mu_;
  std::unordered_map<std::string, uint64_t> seen_;
};

// The detached plans each handle has proven to be its own compiles.
PlanMarks& admitted_plans() {
  // One map serves all handles in the process, hence the instance id in each key. Initialisation
  // of a function-local static is thread-safe in C++.
  static PlanMarks plans;
  return plans;
}

// The detached plans found to touch no table with row-level-security state,
// marked with the commit epoch at which that was found.
PlanMarks& unguarded_plans() {
  static PlanMarks plans;
  return plans;
}

}  // namespace

Status admit_detached_plan(Database& db, const CompiledPlan& plan, const PlanHash& hash, std::string_view sql) {
  // This mark holds no epoch: it records that the plan equals the handle's own compile, and later
  // policy changes are left to the stamp check.
  if (admitted_plans().find(db.instance_id(), hash)) return ok_status();
  // Guards come only with a commit: a plan that touched none at this epoch
  // still touches none. Read before the catalog, whose snapshot is no older:
  // should a commit slip in between, no later read sees this epoch again.
  ORV_ASSIGN(MetaPage meta, db.engine().file().read_meta());
  // An empty optional compares unequal to any epoch, so an unmarked plan goes on to the catalog.
  if (unguarded_plans().find(db.instance_id(), hash) == meta.epoch) return ok_status();
  ORV_ASSIGN(PolicyCatalog catalog, policy_store::load_all_policies(db));
  const auto guarded = [&](uint32_t id) { return catalog.find(id) != nullptr || catalog.require_policy.count(id) > 0; };
  bool touches = false;
  // Written tables count as well as read ones, and one guarded table among them is enough to
  // demand the compile.
  for (const TableSet* set : {&plan.footprint.tables_read, &plan.footprint.tables_written}) {
    for (uint32_t id : set->ids()) touches = touches || guarded(id);
  }
  if (!touches) {
    // Stores the epoch read at the start, not the catalog's: if 7 was read and commit 8 slipped
    // in, the mark says 7 and the next call, reading 8, proves the plan again.
    unguarded_plans().put(db.instance_id(), hash, meta.epoch);
    return ok_status();
  }
  ORV_ASSIGN(planner::CompileOutput own, db.compile(sql));
  // A refusal leaves no mark, so presenting the same plan again compiles again.
  if (plan::plan_hash(own.plan) != hash) return EngineError::schema_mismatch();
  admitted_plans().put(db.instance_id(), hash, 0);
  return ok_status();
}

}  // namespace orvane
