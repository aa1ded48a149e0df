// A stored cost policy as compiles meet it: the probe every compile asks,
// and the "ndv" answers the planner's distinct-value callback passes on.
#include "core/engine/ddl.h"
#include "core/engine/read.h"
#include "database/cost/costlayer.h"
#include "handle_fixture.h"
#include "spell/ir/proc.h"
#include "types/blake3.h"
#include "types/bytes.h"

namespace orvane {
namespace {

using spell::OpCode;
using testing::TempDir;

// Installs small bytecode programs as the stored cost policy and checks how compiles and the
// distinct-value source treat their answers. A policy is a blob stored under its own hash, with a
// "costpolicy" record naming that hash; loading follows the record to the blob. The probe is
// strict, and a bad answer fails the compile, while a bad "ndv" answer only leaves the class
// unknown. Tests finish writing indexes, statistics and policies before they open a read snapshot,
// and the source then combines that snapshot, the policy and an optional memo.
std::string bytes_of(const Blake3Digest& h) { return std::string(reinterpret_cast<const char*>(h.data()), 32); }

// Stores a policy of `params` parameters running `code` as the database's
// cost policy, the way the outside tool installs one.
void install(Database& d, uint16_t params, std::vector<Value> constants, std::vector<spell::ProcOp> code) {
  auto proc = spell::CompiledProc::build("policy", params, params, {}, std::move(constants), std::move(code));
  ASSERT_TRUE(proc.ok()) << proc.error().display();
  const Bytes blob = spell::encode_proc_blob(*proc.value());
  const std::string bytes(reinterpret_cast<const char*>(blob.data()), blob.size());
  // The hash of the encoded bytes serves both as the blob's key and as the value of the record
  // that names it, so both writes must use the same bytes.
  const Blake3Digest h = blake3(bytes);
  // The blob goes in before the record that points at it; a record naming an absent blob makes
  // compiles fail as Corrupt.
  ASSERT_TRUE(d.put_system_record("funch", bytes_of(h), bytes).ok());
  ASSERT_TRUE(d.put_system_record("costpolicy", "current", bytes_of(h)).ok());
}

// A policy answering `v` to every question.
void install_constant(Database& d, Value v) {
  // The probe gets the same constant as any other question, so a value outside 0 to 64 fails the
  // compile itself.
  install(d, 6, {std::move(v)}, {{OpCode::LoadConst, 0}, {OpCode::Return, 0}});
}

// A policy answering 0 to the probe and `ndv` to every other question.
void install_ndv(Database& d, Value ndv) {
  using enum OpCode;
  // Local 0 is the question's name. If it equals "probe", execution falls through to instruction 4
  // and returns constant 1, which is 0. Otherwise the jump goes to instruction 6, counted from the
  // start of the code, and returns constant 2, the ndv answer. Adding or removing an instruction
  // means adjusting that target.
  install(d, 6, {Value::text("probe"), Value::integer(0), std::move(ndv)},
          {{LoadLocal, 0},
           {LoadConst, 0},
           {Eq, 0},
           {JumpIfFalse, 6},
           {LoadConst, 1},
           {Return, 0},
           {LoadConst, 2},
           {Return, 0}});
}

// Appends an index over `columns` to items.
void add_index(Database& d, const char* name, std::vector<uint16_t> columns) {
  auto txn = d.engine().begin_write();
  ASSERT_TRUE(txn.ok());
  ddl::NewIndex ix;
  ix.columns = std::move(columns);
  ix.name = name;
  // Table 0 is items. Later code refers to its indexes by number, starting at 1 in the order they
  // are added here.
  ASSERT_TRUE(ddl::create_index(**txn, 0, ix).ok());
  ASSERT_TRUE(ddl::reload_schema(**txn).ok());
  ASSERT_TRUE((*txn)->commit().ok());
  ASSERT_TRUE(d.track_schema_epoch().ok());
}

// Stores a distinct-key count for index `index` of items over `columns`.
void put_statistic(Database& d, uint32_t index, std::vector<std::string> columns, uint64_t count) {
  // The record is a byte of value 2, the 32-byte digest of table and column names, and the count
  // in eight bytes, low byte first: 41 bytes in all. The columns passed in must be those of the
  // index the record is stored for.
  std::string stat(1, '\2');
  const auto digest = stats_key_digest("items", columns);
  stat.append(reinterpret_cast<const char*>(digest.data()), 32);
  append_le64(stat, count);
  ASSERT_TRUE(d.put_system_record("stats", stats_record_key(0, index), stat).ok());
}

std::string compile_error(Database& d, std::string_view sql) {
  auto r = d.compile(sql);
  // An empty string stands for success, so tests can compare the outcome directly with an expected
  // message.
  return r.ok() ? "" : r.error().message();
}

TEST(CostPolicyTest, TheProbeFailsTheCompileOnABadAnswer) {
  struct Case {
    const char* name;
    std::function<void(Database&)> policy;
    const char* message;  // empty: the compile succeeds
  };
  using enum OpCode;
  // Both ends of 0 to 64 belong to the range, so 64 passes and 65 does not. Only integers count:
  // 2.0 is refused by type even though it is whole. The policy with one parameter fails as a run,
  // since a question carries more arguments than it takes.
  const Case cases[] = {
      {"answers 3", [](Database& d) { install_constant(d, Value::integer(3)); }, ""},
      {"answers 64", [](Database& d) { install_constant(d, Value::integer(64)); }, ""},
      {"answers -1", [](Database& d) { install_constant(d, Value::integer(-1)); },
       "cost policy returned bucket -1, outside 0..=64"},
      {"answers 65", [](Database& d) { install_constant(d, Value::integer(65)); },
       "cost policy returned bucket 65, outside 0..=64"},
      {"answers 2.0", [](Database& d) { install_constant(d, Value::real(2.0)); },
       "cost policy returned float64 \u2014 a bucket must be an integer"},
      {"answers text", [](Database& d) { install_constant(d, Value::text("3")); },
       "cost policy returned text \u2014 a bucket must be an integer"},
      {"answers null", [](Database& d) { install_constant(d, Value::null()); },
       "cost policy returned null \u2014 a bucket must be an integer"},
      // The question text times an integer: the run itself fails.
      {"run fails",
       [](Database& d) { install(d, 6, {}, {{LoadLocal, 0}, {LoadLocal, 2}, {Mul, 0}, {Return, 0}}); },
       "cost policy failed: "},
      {"one parameter", [](Database& d) { install(d, 1, {Value::integer(1)}, {{LoadConst, 0}, {Return, 0}}); },
       "cost policy failed: "},
  };
  for (const Case& c : cases) {
    // Each case gets its own database, so no policy carries over from the case before.
    TempDir dir;
    auto db = testing::open_db(dir.file("db"));
    ASSERT_TRUE(db.ok());
    Database& d = **db;
    c.policy(d);
    const std::string got = compile_error(d, "SELECT id FROM items");
    if (*c.message == '\0') {
      EXPECT_EQ(got, "") << c.name;
    } else {
      // Only the start is compared, because the run failures go on with details that the table
      // leaves out.
      EXPECT_EQ(got.substr(0, std::strlen(c.message)), c.message) << c.name;
      // The prefix check alone would accept a message that stops right after "cost policy failed:
      // "; requiring more length demands that some detail follows.
      EXPECT_GT(got.size(), std::string_view("cost policy failed: ").size()) << c.name;
      // The helper above returns the text only, so the statement is compiled again to read the
      // error's kind.
      auto r = d.compile("SELECT id FROM items");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported) << c.name;
    }
  }
}

TEST(CostPolicyTest, AMissingPolicyBlobIsCorrupt) {
  TempDir dir;
  auto db = testing::open_db(dir.file("db"));
  ASSERT_TRUE(db.ok());
  Database& d = **db;
  // The value has the right length for a hash, so it passes the size check and fails only when the
  // blob is looked up.
  ASSERT_TRUE(d.put_system_record("costpolicy", "current", std::string(32, 'h')).ok());
  auto r = d.compile("SELECT id FROM items");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(r.error().message(), "cost-policy names a spell blob that is missing");
}

TEST(CostPolicyTest, NdvAnswersOverrideTheStoredClass) {
  struct Case {
    const char* name;
    std::optional<Value> ndv;  // none: no policy
    std::optional<uint32_t> cls;
  };
  // The stored count of 1,000 lies between 512 and 1,024 and gives class 10 when no policy is
  // installed. With a policy its answer replaces that class, and an answer that is 0, out of range
  // or not an integer gives no class at all; it does not fall back to 10.
  const Case cases[] = {
      {"no policy", std::nullopt, 10},
      {"answers 0", Value::integer(0), std::nullopt},
      {"answers 5", Value::integer(5), 5},
      {"answers 64", Value::integer(64), 64},
      {"answers 65", Value::integer(65), std::nullopt},
      {"answers -1", Value::integer(-1), std::nullopt},
      {"answers text", Value::text("5"), std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto db = testing::open_db(dir.file("db"));
    ASSERT_TRUE(db.ok());
    Database& d = **db;
    add_index(d, "by_qty", {1});
    // The index just added is number 1, and the statistic must be stored under that number to be
    // found.
    put_statistic(d, 1, {"qty"}, 1000);
    if (c.ndv) install_ndv(d, *c.ndv);

    auto snap = d.engine().begin_read();
    ASSERT_TRUE(snap.ok());
    {
      // The reader and all that uses it live in an inner block, so they are gone before the
      // snapshot is released.
      SnapshotReader reader(*snap);
      auto policy = load_cost_policy(d, reader);
      ASSERT_TRUE(policy.ok()) << c.name << ": " << policy.error().display();
      // With no policy stored, loading still succeeds and yields an empty policy; the absence is
      // not an error.
      EXPECT_EQ(static_cast<bool>(*policy), c.ndv.has_value()) << c.name;
      const NdvSource ndv(reader, true, *policy, "");
      // The "ndv" answers that are out of range do not disturb the probe, which this policy
      // answers with 0.
      EXPECT_TRUE(ndv.probe().ok()) << c.name;
      EXPECT_EQ(ndv(0, 1), c.cls) << c.name;
    }
    (void)snap->release();
    // A bad "ndv" answer never fails the compile that asks it.
    EXPECT_EQ(compile_error(d, "SELECT a.id FROM items a JOIN items b ON a.qty = b.qty WHERE b.qty = 3"), "")
        << c.name;
  }
}

TEST(CostPolicyTest, ATablesClassesAnswerAsEachIndexAskedAlone) {
  // Index 1 has no statistic, 2 counts 1,000 keys (class 10), 3 counts 3
  // (class 2). Where the memo keeps index 2 as 42, that answer stands only
  // for the epoch it was kept on.
  enum class Memo { None, EpochZero, KeptNow, KeptLater };
  struct Case {
    const char* name;
    std::optional<Value> policy;
    Memo memo;
    std::vector<std::optional<uint32_t>> classes;
  };
  // Index 1 stays without a class even when the policy answers 5, so the policy has no say where
  // there is no statistic. For index 2 the kept 42 wins over the stored count when its epoch
  // matches, but a policy's answer wins over both.
  const Case cases[] = {
      {"no policy, no memo", std::nullopt, Memo::None, {std::nullopt, 10, 2}},
      {"no policy, epoch 0", std::nullopt, Memo::EpochZero, {std::nullopt, 10, 2}},
      {"no policy, kept now", std::nullopt, Memo::KeptNow, {std::nullopt, 42, 2}},
      {"no policy, kept later", std::nullopt, Memo::KeptLater, {std::nullopt, 10, 2}},
      {"answers 5, kept now", Value::integer(5), Memo::KeptNow, {std::nullopt, 5, 5}},
      {"answers 0, no memo", Value::integer(0), Memo::None, {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto db = testing::open_db(dir.file("db"));
    ASSERT_TRUE(db.ok());
    Database& d = **db;
    // The order of these calls fixes the numbers 1, 2 and 3 that the statistics below are stored
    // under. Index 1 is left without one on purpose.
    add_index(d, "by_qty", {1});
    add_index(d, "by_name", {2});
    add_index(d, "by_qty_name", {1, 2});
    put_statistic(d, 2, {"name"}, 1000);
    put_statistic(d, 3, {"qty", "name"}, 3);
    if (c.policy) install_ndv(d, *c.policy);

    auto snap = d.engine().begin_read();
    ASSERT_TRUE(snap.ok());
    {
      SnapshotReader reader(*snap);
      auto policy = load_cost_policy(d, reader);
      ASSERT_TRUE(policy.ok()) << c.name;
      StatisticsMemo memo;
      // The source asks on epoch 8 unless the case is about epoch 0.
      const uint64_t epoch = c.memo == Memo::EpochZero ? 0 : 8;
      // The entry is planted for table 0, index 2, on epoch 8 or on the later 9. A class of 42
      // cannot come from the stored count of 1,000, so seeing it proves that the memo answered.
      if (c.memo == Memo::KeptNow || c.memo == Memo::KeptLater)
        (void)memo.ndv(c.memo == Memo::KeptNow ? 8 : 9, 0, 2, [] { return std::optional<uint32_t>(42); });
      const NdvSource ndv(reader, true, *policy, "", c.memo == Memo::None ? nullptr : &memo, epoch);
      // The slots start at 7, a class no case expects, so a slot left unwritten shows up,
      // including one that should be empty.
      std::vector<std::optional<uint32_t>> got(3, 7u);
      ndv.classes(0, got);
      EXPECT_EQ(got, c.classes) << c.name;
      // Asked again (the memo now warm), and index by index, alike.
      ndv.classes(0, got);
      EXPECT_EQ(got, c.classes) << c.name << ", again";
      // Indexes count from 1 and slots from 0, hence the shift by one.
      for (uint32_t i = 1; i <= 3; ++i) EXPECT_EQ(ndv(0, i), c.classes[i - 1]) << c.name << ", index " << i;
    }
    (void)snap->release();
  }
}

TEST(CostPolicyTest, TheMemoKeepsATablesRowsAndPolicyEpochForOneEpochOnly) {
  // Table 3's rows (500) and policy epoch (7) are asked on `first`, then
  // again on `second`, where the store now answers 600 and 8 (or fails).
  struct Case {
    const char* name;
    uint64_t first;
    uint64_t second;
    bool first_fails;
    uint64_t rows;    // rows answered on `second`
    uint64_t policy;  // policy epoch answered on `second`
    int reads;        // reads of each figure in all
  };
  // An entry stands only for exactly the epoch it was kept on: both 9 after 8 and 8 after 9 read
  // again. Epoch 0 never keeps, even when asked twice, and a failed read leaves nothing behind, so
  // the next ask on the same epoch reads 600.
  const Case cases[] = {
      {"same epoch: kept", 8, 8, false, 500, 7, 1},
      {"a later epoch reads again", 8, 9, false, 600, 8, 2},
      {"an earlier epoch reads again", 9, 8, false, 600, 8, 2},
      {"epoch 0 keeps nothing", 0, 0, false, 600, 8, 2},
      {"a failed read is not kept", 8, 8, true, 600, 8, 2},
  };
  for (const Case& c : cases) {
    StatisticsMemo memo;
    int row_reads = 0, policy_reads = 0;
    auto rows_now = [&](uint64_t v, bool fails) {
      // The value and the flag are captured by copy because they are parameters of the outer
      // lambda, which has returned by the time the memo runs this one. The counter belongs to the
      // test and is shared by reference.
      return [&, v, fails]() -> std::optional<uint64_t> {
        ++row_reads;
        return fails ? std::nullopt : std::optional<uint64_t>(v);
      };
    };
    auto policy_now = [&](uint64_t v, bool fails) {
      return [&, v, fails]() -> std::optional<uint64_t> {
        ++policy_reads;
        return fails ? std::nullopt : std::optional<uint64_t>(v);
      };
    };
    (void)memo.rows(c.first, 3, rows_now(500, c.first_fails));
    (void)memo.policy_epoch(c.first, 3, policy_now(7, c.first_fails));
    // The second ask offers 600, so getting 500 back means the kept figure was used.
    EXPECT_EQ(memo.rows(c.second, 3, rows_now(600, false)), c.rows) << c.name;
    EXPECT_EQ(memo.policy_epoch(c.second, 3, policy_now(8, false)), c.policy) << c.name;
    // The count catches what the value cannot: a memo that ran the reader again but still returned
    // the kept figure.
    EXPECT_EQ(row_reads, c.reads) << c.name;
    EXPECT_EQ(policy_reads, c.reads) << c.name;
    // Another table's figures are its own.
    EXPECT_EQ(memo.policy_epoch(c.second, 4, policy_now(11, false)), 11u) << c.name;
  }
}

}  // namespace
}  // namespace orvane
