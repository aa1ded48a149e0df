/*
 * Turns compiled plans into bytes and back, in two layouts: a record under a system key and a blob
 * that a client holds. store_plan_record writes a record in the caller's transaction and keeps a
 * counter that decides when old records are evicted. Reading goes through parse_plan_record, which
 * checks the framing, then decode_plan_record, which checks dialect, schema and hash before
 * handing out a plan. Parsed plan bytes are views, so the record value must outlive the parsed
 * result.
 */
#include "database/handle/plan_store.h"

#include <algorithm>
#include <vector>

#include "types/bytes.h"
#include "types/expr/utf8.h"

namespace orvane {

namespace {

// A scan from "plan/" to "plan0" covers the keys starting with "plan/", since '0' is the byte
// right after '/'. The counter key sorts after "plan0" and so stays out of that range.
constexpr std::string_view kPlanPrefix = "plan/";
constexpr std::string_view kPlanCount = "plancount";

std::string_view as_chars(std::span<const uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

std::string plan_record_key(const PlanHash& hash) {
  std::string key(kPlanPrefix);
  key.append(reinterpret_cast<const char*>(hash.bytes.data()), hash.bytes.size());
  return key;
}

std::string_view dialect_name(uint8_t dialect) { return dialect == 1 ? "postgres" : "sqlite"; }

// Lengths are checked before the bytes they cover are read, and the sums are 64-bit, so a huge u32
// length fails the check instead of wrapping. With 8 bytes of SQL and 20 of plan, the dialect sits
// at 36, the epoch at 37, and the value must be 45 bytes long.
std::optional<PlanRecord> parse_plan_record(std::string_view v) {
  const auto* p = reinterpret_cast<const uint8_t*>(v.data());
  const uint64_t n = v.size();
  if (n < 4) return std::nullopt;
  const uint64_t s = load_le32(p);
  if (4 + s > n) return std::nullopt;
  std::string_view sql = v.substr(4, s);
  if (!utf8::valid(sql)) return std::nullopt;
  if (8 + s > n) return std::nullopt;
  const uint64_t plen = load_le32(p + 4 + s);
  if (8 + s + plen + 1 > n) return std::nullopt;
  const uint8_t dialect = p[8 + s + plen];
  if (dialect > 1) return std::nullopt;
  if (n != 17 + s + plen) return std::nullopt;
  PlanRecord r;
  r.sql = std::string(sql);
  r.plan = v.substr(8 + s, plen);
  r.dialect = dialect;
  r.epoch = load_le64(p + 9 + s + plen);
  return r;
}

std::string build_plan_record(std::string_view sql, std::span<const uint8_t> plan, uint8_t dialect, uint64_t epoch) {
  std::string out;
  out.reserve(17 + sql.size() + plan.size());
  append_le32(out, static_cast<uint32_t>(sql.size()));
  out.append(sql);
  append_le32(out, static_cast<uint32_t>(plan.size()));
  out.append(as_chars(plan));
  out.push_back(static_cast<char>(dialect));
  append_le64(out, epoch);
  return out;
}

Result<bool> store_plan_record(EngineTxn& txn, const PlanHash& hash, std::string_view sql,
                               std::span<const uint8_t> plan, uint8_t dialect, bool known_absent) {
  const std::string key = plan_record_key(hash);
  std::optional<std::string> existing;
  // Skipping the lookup leads to the insert path, which counts one more record. If `known_absent`
  // were wrong, an overwritten record would be counted twice.
  if (!known_absent) {
    ORV_ASSIGN(existing, txn.system_record_get(key));
  }
  if (existing) {
    auto rec = parse_plan_record(*existing);
    // SQL text and epoch are not compared, so storing the same plan again leaves the older epoch,
    // and its place in the eviction order, as it was. A record that does not parse is overwritten.
    if (rec && rec->plan == as_chars(plan) && rec->dialect == dialect) return false;
  }
  const std::string value = build_plan_record(sql, plan, dialect, txn.begin_epoch() + 1);
  if (existing) {
    // An overwrite replaces a record the counter already counts.
    ORV_TRY(txn.system_record_put(key, value));
    return true;
  }
  ORV_ASSIGN(auto counter, txn.system_record_get(kPlanCount));
  uint64_t count = 0;
  // Below the cap the counter alone is enough: 4,095 becomes 4,096 without a scan. At 4,096, or
  // when the counter is absent or of another size, the records are counted afresh.
  if (counter && counter->size() == 8 && load_le64(reinterpret_cast<const uint8_t*>(counter->data())) < kPlanRecordCap) {
    count = load_le64(reinterpret_cast<const uint8_t*>(counter->data())) + 1;
  } else {
    ORV_ASSIGN(auto records, txn.system_record_scan(kPlanPrefix, "plan0"));
    struct Stored {
      uint64_t epoch;
      std::string key;
    };
    std::vector<Stored> stored;
    stored.reserve(records.size());
    for (auto& [k, v] : records) {
      if (k.size() < kPlanPrefix.size() || k.compare(0, kPlanPrefix.size(), kPlanPrefix) != 0) continue;
      auto rec = parse_plan_record(v);
      // A record that does not parse gets epoch 0, so it sorts ahead of those with later epochs
      // and is evicted sooner.
      stored.push_back(Stored{rec ? rec->epoch : 0, std::move(k)});
    }
    uint64_t n = stored.size();
    if (n >= kPlanRecordCap) {
      std::sort(stored.begin(), stored.end(), [](const Stored& a, const Stored& b) {
        return a.epoch != b.epoch ? a.epoch < b.epoch : a.key < b.key;
      });
      // The batch cannot run past the end, since at least 4,096 entries are present here. From
      // 4,096, removing 256 leaves 3,840 and the new record makes 3,841, so the next inserts need
      // no scan.
      for (uint64_t i = 0; i < kPlanEvictBatch; ++i) {
        ORV_ASSIGN(bool removed, txn.system_record_delete(stored[i].key));
        if (removed) --n;
      }
    }
    count = n + 1;
  }
  ORV_TRY(txn.system_record_put(key, value));
  std::string count_bytes;
  append_le64(count_bytes, count);
  ORV_TRY(txn.system_record_put(kPlanCount, count_bytes));
  return true;
}

Result<CompiledPlan> decode_plan_record(std::string_view value, const PlanHash& expected, const Schema& schema,
                                        uint8_t dialect) {
  return decode_plan_record(value, expected, schema, schema.canonical_hash(), dialect);
}

Result<CompiledPlan> decode_plan_record(std::string_view value, const PlanHash& expected, const Schema& schema,
                                        const Blake3Digest& schema_hash, uint8_t dialect) {
  auto rec = parse_plan_record(value);
  if (!rec) return EngineError::unknown_plan(expected.bytes);
  // Compared before decoding, so a plan of the other dialect gets this explanation rather than a
  // schema or unknown-plan error.
  if (rec->dialect != dialect) {
    return EngineError::unsupported("plan " + expected.to_hex() + " was compiled under the `" +
                                    std::string(dialect_name(rec->dialect)) + "` dialect and this database is `" +
                                    std::string(dialect_name(dialect)) +
                                    "` — the two accept different SQL, so running it here would answer a question "
                                    "this process refused to compile. Re-prepare the statement.");
  }
  auto decoded = plan::decode_plan(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rec->plan.data()), rec->plan.size()), schema,
      schema_hash);
  if (!decoded.ok()) {
    // A schema mismatch keeps its own error; other decode failures are reported as an unknown
    // plan, like a malformed record.
    if (decoded.error().kind() == ErrorKind::SchemaMismatch) return EngineError::schema_mismatch();
    return EngineError::unknown_plan(expected.bytes);
  }
  // Hashing the decoded plan again catches a record whose bytes decode well but belong to another
  // hash.
  if (plan::plan_hash(*decoded) != expected) return EngineError::unknown_plan(expected.bytes);
  return std::move(decoded).value();
}

Bytes DetachedPlan::encode() const {
  Bytes out;
  out.reserve(41 + plan.size() + sql.size());
  out.push_back(1);
  out.insert(out.end(), hash.bytes.begin(), hash.bytes.end());
  append_le32(out, static_cast<uint32_t>(plan.size()));
  out.insert(out.end(), plan.begin(), plan.end());
  append_le32(out, static_cast<uint32_t>(sql.size()));
  out.insert(out.end(), sql.begin(), sql.end());
  return out;
}

Result<DetachedPlan> DetachedPlan::decode(std::span<const uint8_t> blob) {
  const auto truncated = [] { return EngineError::corrupt("truncated detached plan"); };
  const uint64_t n = blob.size();
  if (n == 0) return truncated();
  if (blob[0] != 1) return EngineError::corrupt("unknown detached plan format " + std::to_string(blob[0]));
  if (n < 37) return truncated();
  const uint64_t plen = load_le32(blob.data() + 33);
  if (37 + plen > n || 41 + plen > n) return truncated();
  const uint64_t slen = load_le32(blob.data() + 37 + plen);
  if (41 + plen + slen > n) return truncated();
  const std::string_view sql = as_chars(blob.subspan(41 + plen, slen));
  // The text is checked before the total length, so a blob with both faults reports the invalid
  // UTF-8.
  if (!utf8::valid(sql)) return EngineError::corrupt("invalid utf-8 in detached plan sql");
  if (41 + plen + slen != n) return EngineError::corrupt("trailing bytes in detached plan");
  DetachedPlan d;
  std::copy(blob.begin() + 1, blob.begin() + 33, d.hash.bytes.begin());
  d.plan.assign(blob.begin() + 37, blob.begin() + 37 + static_cast<ptrdiff_t>(plen));
  d.sql = std::string(sql);
  return d;
}

}  // namespace orvane
