// Host registries and the cost layer (statistics the test writes, the
// cost-policy call and the distinct-value callback).
#include "core/engine/ddl.h"
#include "core/engine/read.h"
#include "database/cost/costlayer.h"
#include "handle_fixture.h"
#include "types/bytes.h"

namespace orvane {
namespace {

using testing::TempDir;

// Builds a host function that ignores its arguments and answers n, so the number a lookup gives
// back tells which registration it found.
std::shared_ptr<const HostScalarFn> fn_returning(int64_t n) {
  return std::make_shared<const HostScalarFn>([n](std::span<const Value>) -> Result<Value> { return Value::integer(n); });
}

TEST(HostRegistryTest, RegisterRemoveAndSnapshot) {
  TempDir dir;
  auto db = testing::open_db(dir.file("db"));
  ASSERT_TRUE(db.ok());
  Database& d = **db;
  d.register_function("f", 1, fn_returning(1));
  d.register_function("f", 2, fn_returning(2));
  // Arity -1 takes any argument count, but an entry registered for the exact count wins over it:
  // find("f", 1) still gives 4 below, and only find("f", 7), which has no entry of its own, gives
  // 3.
  d.register_function("f", -1, fn_returning(3));
  d.register_function("f", 1, fn_returning(4));  // replaces
  const Value none[1];
  EXPECT_EQ((*(*d.udfs().find("f", 1))(none)).as_int(), 4);
  EXPECT_EQ((*(*d.udfs().find("f", 7))(none)).as_int(), 3);  // any-arity entry
  EXPECT_TRUE(d.remove_function("f", 1));
  // The second removal finds nothing, which shows that registering ("f", 1) twice kept one entry
  // and not two.
  EXPECT_FALSE(d.remove_function("f", 1));
  EXPECT_EQ((*(*d.udfs().find("f", 2))(none)).as_int(), 2);
  // With the exact entry gone, the same lookup falls back to the any-arity one, so its answer
  // moves from 4 to 3.
  EXPECT_EQ((*(*d.udfs().find("f", 1))(none)).as_int(), 3);

  // Removing what is not registered leaves the cache alone.
  d.plan_cache().put("SELECT 1", {}, d.seen_schema_gen(), PlanHash{});
  EXPECT_FALSE(d.remove_function("g", 0));
  EXPECT_FALSE(d.remove_collation("nope"));
  EXPECT_FALSE(d.remove_aggregate("nope", 1));
  EXPECT_EQ(d.plan_cache().size(), 1u);

  // A default-made factory is enough, since the test registers, lists and removes aggregates but
  // runs no query with them.
  auto factory = std::make_shared<const HostAggregateFactory>();
  d.register_aggregate("agg", 1, factory);
  d.register_aggregate("agg", 2, factory);
  // The plan that outlived the failed removals is gone once the registry really changes.
  EXPECT_EQ(d.plan_cache().size(), 0u);
  EXPECT_TRUE(d.remove_aggregate("agg", 1));
  // A name is listed once for all its arities: agg stays while the arity-2 entry is left and goes
  // with the last one.
  EXPECT_TRUE(d.aggregate_names().contains("agg"));
  EXPECT_TRUE(d.remove_aggregate("agg", 2));
  EXPECT_FALSE(d.aggregate_names().contains("agg"));

  // Sorts in reverse: for a = "x" and b = "c", b.compare(a) is negative, the result is -1 and x
  // comes first. Nothing is compared with it here; only its name is used below.
  d.register_collation("rev", std::make_shared<const HostCollationFn>(
                                  [](std::string_view a, std::string_view b) { return b.compare(a) < 0 ? -1 : 1; }));
  d.register_aggregate("total", -1, factory);
  const HostRegistrySnapshot s = d.host_registry_snapshot();
  // Comparing vectors makes the order part of the check: -1 comes before 2. The removed arity 1
  // must be missing.
  EXPECT_EQ(s.functions, (std::vector<std::pair<std::string, int32_t>>{{"f", -1}, {"f", 2}}));
  EXPECT_EQ(s.aggregates, (std::vector<std::pair<std::string, int32_t>>{{"total", -1}}));
  EXPECT_EQ(s.collations, (std::vector<std::string>{"rev"}));
  EXPECT_EQ(s.aggregate_names, (std::vector<std::string>{"total"}));
  EXPECT_TRUE(d.remove_collation("rev"));
  EXPECT_TRUE(d.host_registry_snapshot().collations.empty());
}

// Index 1 of items: by_qty over qty.
Status add_qty_index(Database& d) {
  ORV_ASSIGN(auto txn, d.engine().begin_write());
  ddl::NewIndex ix;
  // Columns are given by position, and position 1 in items is qty.
  ix.columns = {1};
  ix.name = "by_qty";
  ORV_TRY(ddl::create_index(*txn, 0, ix));
  ORV_TRY(ddl::reload_schema(*txn));
  return txn->commit();
}

// A stored statistic value: format, digest, count.
std::string statistic(const std::array<uint8_t, 32>& digest, uint64_t count, uint8_t format = 2) {
  // The value is 1 format byte, 32 digest bytes and 8 count bytes, 41 in all, so the 40-byte case
  // below is a single byte short.
  std::string v(1, static_cast<char>(format));
  v.append(reinterpret_cast<const char*>(digest.data()), 32);
  append_le64(v, count);
  return v;
}

// Puts one statistic after another under the same key and reads each back as a class, or as no
// value when its format, digest, count or length does not fit.
TEST(CostLayerTest, StatisticsCountOnlyWhileTheyMatch) {
  TempDir dir;
  // items gets an index on qty (index 1).
  auto db = testing::open_db(dir.file("db"));
  ASSERT_TRUE(db.ok());
  Database& d = **db;
  ASSERT_TRUE(add_qty_index(d).ok());
  const std::vector<std::string> cols = {"qty"};
  const auto digest = stats_key_digest("items", cols);
  {
    // Spells out the hashed bytes: table name, a 0 byte, column name, a 1 byte. If this layout
    // changed, statistics already stored would no longer match their index.
    std::string buf = "items";
    buf.push_back('\0');
    buf += "qty";
    buf.push_back('\1');
    EXPECT_EQ(digest, blake3(buf));
  }
  // Takes a new snapshot at each call, so it sees the record or the rename committed just before.
  // A snapshot kept from an earlier call would go on showing the old state.
  const auto read = [&]() -> std::optional<uint32_t> {
    EXPECT_TRUE(d.track_schema_epoch().ok());
    auto snap = d.engine().begin_read();
    SnapshotReader reader(*snap);
    return read_ndv_statistic(reader, 0, 1);
  };
  struct Case {
    const char* name;
    std::string value;
    // The class is the bit length of the count: 1000 is below 1024 and gives 10, 1024 needs one
    // more bit and gives 11, and UINT64_MAX gives 64. No value means that the statistic is not
    // used.
    std::optional<uint32_t> cls;
  };
  auto other = digest;
  // One flipped bit keeps the length right, so only the comparison of digests can turn this value
  // down.
  other[0] ^= 1;
  const Case cases[] = {
      {"1000 distinct", statistic(digest, 1000), 10},
      {"1024 distinct", statistic(digest, 1024), 11},
      {"1 distinct", statistic(digest, 1), 1},
      {"max", statistic(digest, UINT64_MAX), 64},
      {"zero count", statistic(digest, 0), std::nullopt},
      {"format 1", statistic(digest, 5, 1), std::nullopt},
      {"other digest", statistic(other, 5), std::nullopt},
      {"40 bytes", statistic(digest, 5).substr(0, 40), std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(d.put_system_record("stats", stats_record_key(0, 1), c.value).ok());
    EXPECT_EQ(read(), c.cls) << c.name;
  }
  // The key is the table id and then the index id, four bytes each with the highest byte first.
  // The length 8 has to be given, because the literal holds zero bytes and would otherwise end
  // after four.
  EXPECT_EQ(stats_record_key(0x01020304, 5), std::string("\x01\x02\x03\x04\x00\x00\x00\x05", 8));
  // Index 0 and unknown tables are never read.
  ASSERT_TRUE(d.put_system_record("stats", stats_record_key(0, 0), statistic(digest, 9)).ok());
  {
    auto snap = d.engine().begin_read();
    SnapshotReader reader(*snap);
    // A well-formed record with the right digest was just stored for index 0, so this result comes
    // from the index number and not from the value.
    EXPECT_EQ(read_ndv_statistic(reader, 0, 0), std::nullopt);
    EXPECT_EQ(read_ndv_statistic(reader, 0, 2), std::nullopt);
    EXPECT_EQ(read_ndv_statistic(reader, 99, 1), std::nullopt);
  }
  // Renaming the table lets the statistic lapse.
  ASSERT_TRUE(d.put_system_record("stats", stats_record_key(0, 1), statistic(digest, 1000)).ok());
  // Reading 10 first shows that the record is good, so the lapse below can only come from the
  // rename.
  EXPECT_EQ(read(), 10u);
  {
    auto txn = d.engine().begin_write();
    // The stored record is not touched. The digest covers the table name, so the one made for
    // "items" no longer equals the one for "stock".
    ASSERT_TRUE(ddl::rename_table(**txn, 0, "stock").ok());
    ASSERT_TRUE(ddl::reload_schema(**txn).ok());
    ASSERT_TRUE((*txn)->commit().ok());
  }
  EXPECT_EQ(read(), std::nullopt);
}

// First checks call_cost_policy alone, where a bad answer is an error, then NdvSource over a
// stored statistic, where a bad answer leaves the index without a class.
TEST(CostLayerTest, PolicyAnswersAndTheCallback) {
  struct Case {
    const char* name;
    Result<Value> answer;
    const char* message;  // empty: the bucket
    uint32_t bucket;
  };
  const Case cases[] = {
      {"0", Value::integer(0), "", 0},
      {"64", Value::integer(64), "", 64},
      {"65", Value::integer(65), "cost policy returned bucket 65, outside 0..=64", 0},
      {"-1", Value::integer(-1), "cost policy returned bucket -1, outside 0..=64", 0},
      {"float", Value::real(2.0), "cost policy returned float64 — a bucket must be an integer", 0},
      {"null", Value::null(), "cost policy returned null — a bucket must be an integer", 0},
      {"text", Value::text("3"), "cost policy returned text — a bucket must be an integer", 0},
      {"error", EngineError::spell("wrong number of arguments"), "cost policy failed: wrong number of arguments", 0},
  };
  for (const Case& c : cases) {
    std::vector<Value> seen;
    const CostPolicyFn fn = [&](std::span<const Value> args) -> Result<Value> {
      seen.assign(args.begin(), args.end());
      return c.answer;
    };
    auto r = call_cost_policy(fn, "probe", "", 0, 1, 1, "");
    // The policy itself fills seen, so six entries also prove that it was called. They follow the
    // order of the call above, which puts the first of the two 1s at position 3.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], Value::text("probe"));
    EXPECT_EQ(seen[3], Value::integer(1));
    if (*c.message == '\0') {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(*r, c.bucket) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // A wrong type, a bucket out of range and a failure of the policy itself share one error
      // kind; the message alone tells them apart.
      EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }

  // The callback over a stored statistic of class 10.
  TempDir dir;
  auto db = testing::open_db(dir.file("db"));
  ASSERT_TRUE(db.ok());
  Database& d = **db;
  ASSERT_TRUE(add_qty_index(d).ok());
  ASSERT_TRUE(d.track_schema_epoch().ok());
  ASSERT_TRUE(d.put_system_record("stats", stats_record_key(0, 1),
                                  statistic(stats_key_digest("items", std::vector<std::string>{"qty"}), 1000))
                  .ok());
  auto snap = d.engine().begin_read();
  SnapshotReader reader(*snap);
  struct Road {
    const char* name;
    bool ndv_discount;
    // Unset leaves fn empty, which stands for no policy. A set value is answered as it is, errors
    // included.
    std::optional<Result<Value>> policy;
    std::optional<uint32_t> cls;
  };
  // The stored count 1000 is class 10, which a policy may replace: 5 is taken as it is and 0 means
  // no class. An answer of 65 or an error gives no class either, and the callback does not report
  // why; probe() below does.
  const Road roads[] = {
      {"no policy", true, std::nullopt, 10},
      {"switched off", false, std::nullopt, std::nullopt},
      {"policy answers 0", true, Result<Value>(Value::integer(0)), std::nullopt},
      {"policy answers 5", true, Result<Value>(Value::integer(5)), 5},
      {"policy answers 65", true, Result<Value>(Value::integer(65)), std::nullopt},
      {"policy fails", true, Result<Value>(EngineError::spell("boom")), std::nullopt},
  };
  for (const Road& r : roads) {
    std::vector<Value> asked;
    CostPolicyFn fn;
    if (r.policy) {
      fn = [&](std::span<const Value> args) -> Result<Value> {
        asked.assign(args.begin(), args.end());
        return *r.policy;
      };
    }
    NdvSource source(reader, r.ndv_discount, fn, "oltp");
    EXPECT_EQ(source(0, 1), r.cls) << r.name;
    if (r.policy) {
      ASSERT_EQ(asked.size(), 6u) << r.name;
      // The table is passed by name, the index by its id, and the statistic as its class 10, not
      // as the count 1000. The label given to NdvSource comes last.
      EXPECT_EQ(asked, (std::vector<Value>{Value::text("ndv"), Value::text("items"), Value::integer(1),
                                           Value::integer(10), Value::integer(0), Value::text("oltp")}))
          << r.name;
    }
  }
  // The probe fails the compile on a bad answer.
  const CostPolicyFn minus = [](std::span<const Value>) -> Result<Value> { return Value::integer(-1); };
  Status probe = NdvSource(reader, true, minus, "").probe();
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error().message(), "cost policy returned bucket -1, outside 0..=64");
  // With the discount off and no policy set, there is no answer for the probe to refuse.
  EXPECT_TRUE(NdvSource(reader, false, {}, "").probe().ok());

  // A cost-policy record of 31 bytes is refused.
  ASSERT_TRUE(d.put_system_record("costpolicy", "current", std::string(31, 'h')).ok());
  // The first snapshot was taken before this record was put, so a new one is needed to see it.
  auto snap2 = d.engine().begin_read();
  SnapshotReader reader2(*snap2);
  auto policy = d.load_cost_policy_hash(reader2);
  ASSERT_FALSE(policy.ok());
  EXPECT_EQ(policy.error().message(), "cost-policy record is not a 32-byte hash");
}

}  // namespace
}  // namespace orvane
