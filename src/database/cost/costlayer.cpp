/*
 * Supplies the planner with distinct-value classes for indexes, read from stored statistic records
 * and optionally adjusted by a stored policy function. index_ndv_bits reads one record and
 * index_ndv_run a range of them; both pass the bytes to ndv_class_of, which drops a record that no
 * longer fits its index. NdvSource puts these reads behind an optional memo and then hands each
 * class found to the policy through ask_policy. Failures on that path turn into no class, whereas
 * load_cost_policy and the probe report theirs.
 */
#include "database/cost/costlayer.h"

#include <algorithm>

#include "database/handle/lib.h"
#include "database/opdef/opdef.h"
#include "database/spellfn/spellfn.h"
#include "database/handle/plancache.h"
#include "types/blake3.h"
#include "types/bytes.h"

namespace orvane {

// The separators keep the parts apart: columns `ab`, `c` and `a`, `bc` would otherwise hash the
// same. Changing this layout makes stored records lapse, because ndv_class_of compares digests.
std::array<uint8_t, 32> stats_key_digest(std::string_view table, std::span<const std::string> key_columns) {
  std::string buf(table);
  buf.push_back('\0');
  for (const std::string& c : key_columns) {
    buf += c;
    buf.push_back('\1');
  }
  return blake3(buf);
}

// Big-endian parts make byte order equal numeric order, which the range walk in index_ndv_run
// relies on. Table 3, index 2 gives the bytes 00 00 00 03 00 00 00 02.
std::string stats_record_key(uint32_t table_id, uint32_t index) {
  std::string key;
  append_be32(key, table_id);
  append_be32(key, index);
  return key;
}

std::optional<uint32_t> read_ndv_statistic(const SnapshotReader& reader, uint32_t table_id, uint32_t index) {
  return index_ndv_bits(reader, reader.bundle().schema.tables, table_id, index);
}

namespace {

// The result points into `tables` and lives no longer than the span's storage.
const TableDef* live_table(std::span<const TableDef> tables, uint32_t table_id) {
  for (const TableDef& t : tables) {
    if (!t.dead && t.id == table_id) return &t;
  }
  return nullptr;
}

// The class a stored "stats" record of index `index` of `table` gives: a
// record made for another key (the digest differs) or counting nothing
// gives none.
std::optional<uint32_t> ndv_class_of(const TableDef& table, uint32_t index, std::string_view v) {
  // The length is tested first, so that the fixed offsets below stay inside the record.
  if (v.size() != 41 || static_cast<uint8_t>(v[0]) != 2) return std::nullopt;
  // Most indexes have no statistic: the digest is made only for a record.
  std::vector<std::string> names;
  for (uint16_t ord : table.indexes[index - 1].columns) {
    // An ordinal outside the column list has no name and adds nothing to the digest.
    if (ord < table.columns.size()) names.push_back(table.columns[ord].name);
  }
  const auto digest = stats_key_digest(table.name, names);
  if (std::memcmp(v.data() + 1, digest.data(), 32) != 0) return std::nullopt;
  const uint64_t count = load_le64(reinterpret_cast<const uint8_t*>(v.data()) + 33);
  if (count == 0) return std::nullopt;
  // A count of 1 gives class 1, 5 gives 3 and 1000 gives 10.
  return bit_length(count);
}

}  // namespace

std::optional<uint32_t> index_ndv_bits(const SnapshotReader& reader, std::span<const TableDef> tables,
                                       uint32_t table_id, uint32_t index) {
  const TableDef* table = live_table(tables, table_id);
  // Index numbers start at 1, so 0 names none. The test also guards the subscript in ndv_class_of.
  if (table == nullptr || index == 0 || index > table->indexes.size()) return std::nullopt;
  auto key = system_record_key("stats", stats_record_key(table_id, index));
  if (!key.ok()) return std::nullopt;
  auto value = reader.system_record_get(*key);
  if (!value.ok() || !*value) return std::nullopt;
  return ndv_class_of(*table, index, **value);
}

void index_ndv_run(const SnapshotReader& reader, std::span<const TableDef> tables, uint32_t table_id,
                   std::span<const uint32_t> indexes, std::span<std::optional<uint32_t>> out) {
  // Cleared first, so that an early return or an absent record reads as no statistic.
  std::fill(out.begin(), out.end(), std::nullopt);
  const TableDef* table = live_table(tables, table_id);
  if (table == nullptr || indexes.empty()) return;
  // The records of one table's indexes lie side by side in the catalog, in
  // index order: one walk from the first asked to the last reads them all,
  // where a read of each would descend the catalog once per index.
  const auto [lo, hi] = std::minmax_element(indexes.begin(), indexes.end());
  // Numbers outside the table's indexes are cut off, not refused: asking for 0, 2 and 9 of a table
  // with 4 indexes walks records 1 to 4 and leaves the places of 0 and 9 empty.
  if (*hi == 0 || *lo > table->indexes.size()) return;
  const uint32_t first = std::max<uint32_t>(*lo, 1);
  const uint32_t last = std::min<uint32_t>(*hi, static_cast<uint32_t>(table->indexes.size()));
  auto start = system_record_key("stats", stats_record_key(table_id, first));
  auto end = system_record_key("stats", stats_record_key(table_id, last));
  if (!start.ok() || !end.ok()) return;
  end->push_back('\0');  // just past the last index's record
  // The index number is the last 4 bytes of the key, as stats_record_key lays it out.
  const size_t prefix = start->size() - 4;
  const Status walked = reader.system_record_each(*start, *end, [&](std::string_view key, std::string_view v) {
    if (key.size() != prefix + 4) return ok_status();
    const uint32_t index = load_be32(reinterpret_cast<const uint8_t*>(key.data()) + prefix);
    // There is no early exit, so an index asked for twice is filled in both places. The walk also
    // meets indexes nobody asked for, which match nothing.
    for (size_t i = 0; i < indexes.size(); ++i) {
      if (indexes[i] != index) continue;
      out[i] = ndv_class_of(*table, index, v);
    }
    return ok_status();
  });
  // A storage error counts as no statistic, for every index asked.
  if (!walked.ok()) std::fill(out.begin(), out.end(), std::nullopt);
}

Result<CostPolicyFn> load_cost_policy(const Database& db, const SnapshotReader& reader) {
  ORV_ASSIGN(auto hash, db.load_cost_policy_hash(reader));
  if (!hash) return CostPolicyFn();
  ORV_ASSIGN(auto proc, opdef::load_spell_blob(db, reader, *hash));
  if (!proc) return EngineError::corrupt("cost-policy names a spell blob that is missing");
  // The procedure is moved into the closure, so the returned function owns what it calls.
  return CostPolicyFn([proc = std::move(*proc)](std::span<const Value> args) {
    return spellfn::call_stored_scalar(*proc, args);
  });
}

Result<uint32_t> call_cost_policy(const CostPolicyFn& policy, std::string_view question, std::string_view table,
                                  int64_t a, int64_t b, int64_t c, std::string_view text) {
  const Value args[6] = {Value::text(std::string(question)), Value::text(std::string(table)), Value::integer(a),
                         Value::integer(b),                  Value::integer(c),                Value::text(std::string(text))};
  auto r = policy(args);
  if (!r.ok()) return EngineError::unsupported("cost policy failed: " + r.error().message());
  const Value& v = *r;
  switch (v.kind()) {
    case ValueKind::Int: {
      const int64_t n = v.as_int();
      if (n < 0 || n > 64) {
        return EngineError::unsupported("cost policy returned bucket " + std::to_string(n) + ", outside 0..=64");
      }
      return static_cast<uint32_t>(n);
    }
    default:
      return EngineError::unsupported("cost policy returned " + std::string(v.type_name()) +
                                      " — a bucket must be an integer");
  }
}

NdvSource::NdvSource(const SnapshotReader& reader, bool ndv_discount, CostPolicyFn policy, std::string archetype,
                     StatisticsMemo* memo, uint64_t epoch)
    : reader_(reader),
      ndv_discount_(ndv_discount),
      policy_(std::move(policy)),
      archetype_(std::move(archetype)),
      memo_(memo),
      epoch_(epoch) {}

Status probe_cost_policy(const CostPolicyFn& policy) {
  if (!policy) return ok_status();
  // The answer itself is dropped; the call checks that the policy runs and returns a bucket in
  // range.
  ORV_TRY(call_cost_policy(policy, "probe", "", 0, 1, 1, ""));
  return ok_status();
}

Status NdvSource::probe() const { return probe_cost_policy(policy_); }

std::optional<uint32_t> NdvSource::operator()(uint32_t table_id, uint32_t index) const {
  if (!ndv_discount_) return std::nullopt;
  auto read = [&] { return read_ndv_statistic(reader_, table_id, index); };
  // The memo holds the stored class, not the policy's answer, so the policy is asked again even on
  // a hit.
  auto cls = memo_ ? memo_->ndv(epoch_, table_id, index, read) : read();
  if (!cls || !policy_) return cls;
  return ask_policy(table_id, index, *cls);
}

void NdvSource::classes(uint32_t table_id, std::span<std::optional<uint32_t>> out) const {
  std::fill(out.begin(), out.end(), std::nullopt);
  if (!ndv_discount_) return;
  const std::span<const TableDef> tables = reader_.bundle().schema.tables;
  auto read = [&](std::span<const uint32_t> indexes, std::span<std::optional<uint32_t>> got) {
    index_ndv_run(reader_, tables, table_id, indexes, got);
  };
  if (memo_) {
    memo_->ndv_run(epoch_, table_id, out, read);
  } else {
    std::vector<uint32_t> all(out.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint32_t>(i + 1);
    read(all, out);
  }
  if (!policy_) return;
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i]) out[i] = ask_policy(table_id, static_cast<uint32_t>(i + 1), *out[i]);
}

std::optional<uint32_t> NdvSource::ask_policy(uint32_t table_id, uint32_t index, uint32_t cls) const {
  const Schema& schema = reader_.bundle().schema;
  const std::string name = table_id < schema.tables.size() ? schema.tables[table_id].name : std::string();
  auto entry = reader_.tree_root(table_id, 0);
  // The row count is passed as a bit length too, on the same scale as `cls`; a count that cannot
  // be read is passed as 0.
  const int64_t rows = entry.ok() ? bit_length(entry->count) : 0;
  auto answer = call_cost_policy(policy_, "ndv", name, index, cls, rows, archetype_);
  // A failed call and a bucket of 0 both give no class; the stored one is not used in their place.
  if (!answer.ok() || *answer == 0) return std::nullopt;
  return *answer;
}

}  // namespace orvane
