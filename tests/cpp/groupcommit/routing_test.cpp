// Routing facts of compiled statements (keys, sub-edit ranges, exact
// columns) and the footprint a batch session records from them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/handle/lib.h"
#include "database/handle/routing.h"
#include "database/handle/session.h"
#include "sharedfile/fixture.h"
#include "types/keycode.h"

namespace orvane {
namespace {

using testing::TempDir;

std::shared_ptr<Database> open_with_tables(const TempDir& dir) {
  const std::string doc = "[database]\npath = \"" + dir.file("routing.orvane") +
                          "\"\nsize_mb = 16\nmax_readers = 16\ndurability = \"none\"\n\n"
                          "[[table]]\nname = \"seed\"\nprimary_key = [\"id\"]\n\n"
                          "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n\n";
  auto config = Config::from_toml(doc);
  EXPECT_TRUE(config.ok());
  auto db = Database::open(std::move(*config));
  EXPECT_TRUE(db.ok()) << db.error().display();
  // Column order matters here: the masks checked below count a as 1, b as 2 and c as 3, so a
  // column added ahead of them shifts every expected bit.
  for (const char* ddl : {"CREATE TABLE doc(k INTEGER PRIMARY KEY, a INTEGER, b TEXT, c TEXT)",
                          "CREATE TABLE other(k INTEGER PRIMARY KEY, v INTEGER)"}) {
    auto r = (*db)->query_without_context(ddl, {});
    EXPECT_TRUE(r.ok()) << r.error().display();
  }
  return *db;
}

// A failed compile is reported with its SQL and yields an empty plan, so the caller goes on to its
// own checks instead of reading a missing result.
CompiledPlan plan_of(Database& db, const std::string& sql) {
  auto out = db.compile(sql);
  EXPECT_TRUE(out.ok()) << sql << ": " << out.error().display();
  return out.ok() ? std::move(out->plan) : CompiledPlan{};
}

// Masks are 64 bits wide, so numbers wrap: 1 and 65 both give the value 2. The one must be a
// uint64_t, since shifting a plain int by 32 or more is undefined.
uint64_t bit(uint32_t n) { return uint64_t{1} << (n % 64); }

TEST(Routing, SubEditRanges) {
  TempDir dir;
  auto db = open_with_tables(dir);
  const CompiledPlan by_param = plan_of(*db, "UPDATE doc SET c = splice(c, ?, ?, ?) WHERE k = ?");
  // The offset is a literal here, so the parameters move up by one: the first is the removed
  // length, not the offset.
  const CompiledPlan by_const = plan_of(*db, "UPDATE doc SET c = splice(c, 3, ?, ?) WHERE k = ?");
  const CompiledPlan two_sets = plan_of(*db, "UPDATE doc SET c = splice(c, ?, ?, ?), a = 1 WHERE k = ?");
  struct Case {
    const char* name;
    const CompiledPlan* plan;
    std::vector<Value> params;
    // The first number is the offset, the second the offset plus the removed length; nullopt means
    // that no range can be derived from these parameters.
    std::optional<std::pair<uint32_t, uint32_t>> range;
  };
  const Value text = Value::text("xy");
  const Value key = Value::integer(1);
  // With offset 4294967295 and length 1 the end would be 4294967296, one more than uint32_t can
  // hold, so there is no range rather than a wrapped one. The text '3' is not converted to a
  // number. For the constant offset, 3 + 4 gives the end 7.
  const Case cases[] = {
      {"offset 10, 5 removed", &by_param, {Value::integer(10), Value::integer(5), text, key}, std::pair{10u, 15u}},
      {"negative offset", &by_param, {Value::integer(-1), Value::integer(5), text, key}, std::nullopt},
      {"end past 32 bits", &by_param, {Value::integer(4294967295), Value::integer(1), text, key}, std::nullopt},
      {"text offset", &by_param, {Value::text("3"), Value::integer(1), text, key}, std::nullopt},
      {"constant offset", &by_const, {Value::integer(4), text, key}, std::pair{3u, 7u}},
      {"not the only assignment", &two_sets, {Value::integer(1), Value::integer(1), text, key}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ring_exec::param_range(*c.plan, c.params), c.range) << c.name;
}

TEST(Routing, KeysAndExactColumns) {
  TempDir dir;
  auto db = open_with_tables(dir);
  const CompiledPlan point = plan_of(*db, "UPDATE doc SET b = ?, c = c || 'x' WHERE k = ? AND a = 5");
  // The first parameter is the new b and the second the key, so the two lists differ in the key
  // alone.
  const Value one[] = {Value::text("t"), Value::integer(1)};
  const Value two[] = {Value::text("t"), Value::integer(2)};
  Bytes encoded;
  ASSERT_TRUE(keycode::encode_value(encoded, Value::integer(1)).ok());
  EXPECT_EQ(ring_exec::statement_key_hash(point, one), ring_exec::key_hash(encoded));
  EXPECT_NE(ring_exec::statement_key_hash(point, one), ring_exec::statement_key_hash(point, two));
  // A set low bit means that the hash of a present key cannot be zero.
  EXPECT_EQ(*ring_exec::statement_key_hash(point, one) & 1, 1u);
  // Columns: k 0, a 1, b 2, c 3; the filter reads a (the key column reads
  // through the key, not the filter).
  const auto [exact, columns] = ring_exec::is_batchable(point);
  EXPECT_TRUE(exact);
  // The mask leaves the bit of k out of the check. Of the rest, b and c are assigned and a is read
  // by the filter.
  EXPECT_EQ(columns & (bit(1) | bit(2) | bit(3)), bit(1) | bit(2) | bit(3));

  const CompiledPlan scan = plan_of(*db, "UPDATE doc SET a = 1 WHERE b = 'x'");
  // No parameters are needed, as both values are literals; without an equality on k there is no
  // key to hash.
  EXPECT_EQ(ring_exec::statement_key_hash(scan, {}), std::nullopt);
  const CompiledPlan insert = plan_of(*db, "INSERT INTO doc(k, a) VALUES (?, ?)");
  EXPECT_FALSE(ring_exec::is_batchable(insert).first);
  const CompiledPlan ordered = plan_of(*db, "SELECT a FROM doc ORDER BY a");
  EXPECT_FALSE(ring_exec::is_batchable(ordered).first);
  const CompiledPlan plain = plan_of(*db, "SELECT a, b FROM doc WHERE c = 'x'");
  // Here the whole mask is compared: a and b come from the select list, c from the filter, and k
  // must not appear. The value is 2 + 4 + 8 = 14.
  EXPECT_EQ(ring_exec::is_batchable(plain), (std::pair<bool, uint64_t>{true, bit(1) | bit(2) | bit(3)}));

  // Sorting: a member with a key sorts by it; a scan has none.
  const BatchSortKey keyed = ring_exec::batch_sort_key(point, one);
  EXPECT_FALSE(keyed.no_key);
  EXPECT_EQ(keyed.key, encoded);
  EXPECT_EQ(keyed.table, *db->engine().bundle()->schema.table_id("doc"));
  EXPECT_TRUE(ring_exec::batch_sort_key(scan, {}).no_key);
}

TEST(BatchFootprint, RecordsEveryStatementBeforeAnyRuns) {
  TempDir dir;
  auto db = open_with_tables(dir);
  const Schema& schema = db->engine().bundle()->schema;
  const uint32_t doc = *schema.table_id("doc");
  const uint32_t other = *schema.table_id("other");
  using St = Database::BatchStatement;
  auto key = [](int64_t k) { return ValueList{Value::text("x"), Value::integer(k)}; };
  const std::string by_key = "UPDATE doc SET b = ? WHERE k = ?";
  const std::string edit = "UPDATE doc SET c = splice(c, ?, ?, ?) WHERE k = ?";
  // Every edit uses key 1, so a list of edits adds one key hash however long it is.
  auto edit_at = [](int64_t at, int64_t n) {
    return ValueList{Value::integer(at), Value::integer(n), Value::text("z"), Value::integer(1)};
  };
  struct Case {
    const char* name;
    std::vector<St> statements;
    size_t keys;  // listed key hashes; SIZE_MAX: all keys
    bool range_valid;
  };
  // A repeated key is listed once, while nine distinct keys give up the list for all keys. Ranges
  // merge to their outer bounds: 10 to 15 and 3 to 12 become 3 to 15. One edit without a range
  // spoils the result for good, even when a later edit has one.
  const Case cases[] = {
      {"same key twice", {{by_key, key(1)}, {by_key, key(1)}}, 1, false},
      {"an unkeyed statement", {{by_key, key(1)}, {"UPDATE other SET v = 1", {}}}, SIZE_MAX, false},
      {"nine keys",
       {{by_key, key(1)}, {by_key, key(2)}, {by_key, key(3)}, {by_key, key(4)}, {by_key, key(5)}, {by_key, key(6)},
        {by_key, key(7)}, {by_key, key(8)}, {by_key, key(9)}},
       SIZE_MAX,
       false},
      {"edits widen the range", {{edit, edit_at(10, 5)}, {edit, edit_at(3, 9)}}, 1, true},
      {"an edit without a range", {{edit, edit_at(10, 5)}, {edit, edit_at(-1, 1)}, {edit, edit_at(3, 9)}}, 1, false},
  };
  for (const Case& c : cases) {
    auto session = db->batch_write_footprint(7, c.statements);
    ASSERT_TRUE(session.ok()) << c.name << ": " << session.error().display();
    const auto sum = (*session)->txn().sets().read_set();
    ASSERT_TRUE(sum.has_value()) << c.name;
    // The first argument of the call comes back as the since value.
    EXPECT_EQ(sum->since, 7u) << c.name;
    if (c.keys == SIZE_MAX) {
      EXPECT_TRUE(sum->keys.all) << c.name;
    } else {
      EXPECT_EQ(sum->keys.keys.size(), c.keys) << c.name;
    }
    EXPECT_EQ(sum->range.valid, c.range_valid) << c.name;
    // The expected bounds are fixed because a single case has a valid range; another such case
    // would need bounds of its own.
    if (c.range_valid) { EXPECT_EQ(std::pair(sum->range.low, sum->range.high), std::pair(3u, 15u)) << c.name; }
    EXPECT_NE(sum->table_mask & bit(doc), 0u) << c.name;
    // The session holds the writer lock, so it must end before the next case opens its own.
    WriteSession::rollback(std::move(*session));
  }
  {
    auto session = db->batch_write_footprint(0, std::vector<St>{{by_key, key(1)}, {"UPDATE other SET v = 1", {}}});
    ASSERT_TRUE(session.ok());
    const auto sum = (*session)->txn().sets().read_set();
    EXPECT_EQ(sum->table_mask, bit(doc) | bit(other));
    // The unkeyed UPDATE may touch any row, so every key bit is set although the other statement
    // names one key.
    EXPECT_EQ(sum->key_mask, ~uint64_t{0});
    // An UPDATE's classes are its columns; the scan's column v is among them.
    EXPECT_NE(sum->column_mask, ~uint64_t{0});
    WriteSession::rollback(std::move(*session));
  }
  // A statement that does not compile ends the call and frees the lock.
  auto failed = db->batch_write_footprint(0, std::vector<St>{{by_key, key(1)}, {"UPDATE nowhere SET x = 1", {}}});
  ASSERT_FALSE(failed.ok());
  auto free_now = db->engine().try_begin_write();
  ASSERT_TRUE(free_now.ok());
  // An empty optional would mean that the lock is still held by the failed call.
  EXPECT_TRUE(free_now->has_value());
}

}  // namespace
}  // namespace orvane
