// A statement posted to the intent ring was checked against the policies on
// its poster's snapshot; a policy change committed before some leader runs
// it must still refuse it. The posts here go into the ring directly, after
// the change, and the next autocommit writer leads the batch that runs them.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/shm/intent_ring.h"
#include "core/shm/layout.h"
#include "rls_fixture.h"
#include "support/open_db.h"

namespace orvane::rls_test {
namespace {

// The ring is only used under a durability that commits to the file.
std::shared_ptr<Database> open_ring_db(const std::string& path) {
  std::string doc = rls_config(path);
  const std::string none = "durability = \"none\"";
  const size_t at = doc.find(none);
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos) return nullptr;
  doc.replace(at, none.size(), "durability = \"commit\"");
  return testing::open_from_toml(doc);
}

std::vector<std::string> rows(Database& db, std::string_view sql) {
  auto r = db.query_without_context(sql, {});
  EXPECT_TRUE(r.ok()) << sql << ": " << error_text(r);
  std::vector<std::string> out;
  if (!r.ok()) return out;
  for (const ValueList& row : r->rows) {
    std::string line;
    for (const Value& v : row) {
      line += v.kind() == Value::Kind::Text ? std::string(v.as_text()) : std::to_string(v.as_int());
      line += '|';
    }
    out.push_back(line);
  }
  return out;
}

struct StaleCase {
  const char* name;
  std::vector<const char*> before;  // policy statements committed before the member's plan is compiled
  std::vector<const char*> after;   // committed between that compile and the batch
  bool after_through_query;         // `after` through Database::query, else the DDL dispatch
  const char* member_sql;
  std::vector<Value> member_params;
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StaleMember : public ::testing::TestWithParam<StaleCase> {};

// A member's plan compiled before the change is refused inside the batch
// and writes nothing; the other member and the leader's own statement, whose
// plans still match, commit in the same batch.
TEST_P(StaleMember, RefusedInsideTheBatchOthersCommit) {
  const StaleCase& c = GetParam();
  TempDir dir;
  auto db = open_ring_db(dir.file("batch.orvane"));
  ASSERT_TRUE(db);
  for (int64_t id = 1; id <= 3; ++id) {
    auto r = db->query_without_context("INSERT INTO docs(id, tenant, body) VALUES (?, ?, ?)",
                                       std::vector<Value>{Value::integer(id), Value::integer(id),
                                                          Value::text("b" + std::to_string(id))});
    ASSERT_TRUE(r.ok()) << error_text(r);
  }
  for (const char* s : c.before) ASSERT_EQ(error_text(ddl(*db, s)), "ok") << s;

  auto stale = db->prepare(c.member_sql);
  ASSERT_TRUE(stale.ok()) << error_text(stale);
  auto other = db->prepare("INSERT INTO accounts(tenant, id, email) VALUES (?, ?, ?)");
  ASSERT_TRUE(other.ok()) << error_text(other);

  for (const char* s : c.after) {
    if (c.after_through_query) {
      ASSERT_EQ(error_text(db->query_without_context(s, {})), "ok") << s;
    } else {
      ASSERT_EQ(error_text(ddl(*db, s)), "ok") << s;
    }
  }

  const IntentRing ring(db->engine().file());
  auto stale_post = ring.enqueue(stale->bytes, std::span<const Value>(c.member_params));
  ASSERT_TRUE(stale_post);
  const std::vector<Value> other_params{Value::integer(1), Value::integer(70), Value::text("m")};
  auto other_post = ring.enqueue(other->bytes, std::span<const Value>(other_params));
  ASSERT_TRUE(other_post);

  // The leader: an autocommit write that finds the lock free.
  const std::vector<Value> own_params{Value::integer(1), Value::integer(50), Value::text("own")};
  auto own = db->query_without_context("INSERT INTO docs(tenant, id, body) VALUES (?, ?, ?)", own_params);
  ASSERT_TRUE(own.ok()) << error_text(own);
  EXPECT_EQ(own->affected, 1u);

  auto refused = ring.read_outcome(stale_post->index);
  ASSERT_TRUE(refused) << "the stale post was not run by the batch";
  auto refused_result = ring_exec::intent_error(*refused);
  ASSERT_FALSE(refused_result.ok()) << "the stale plan wrote " << *refused_result << " row(s)";
  EXPECT_EQ(refused_result.error().kind(), ErrorKind::SchemaMismatch);
  EXPECT_EQ(refused_result.error().display(), "plan was built against a different schema; re-prepare");
  auto committed = ring.read_outcome(other_post->index);
  ASSERT_TRUE(committed) << "the other post was not run by the batch";
  auto committed_result = ring_exec::intent_error(*committed);
  ASSERT_TRUE(committed_result.ok()) << error_text(committed_result);
  EXPECT_EQ(*committed_result, 1u);
  ring.release(stale_post->index, stale_post->word);
  ring.release(other_post->index, other_post->word);
  for (uint32_t i = 0; i < layout::kIntentSlots; ++i) EXPECT_EQ(intent_state(ring.word(i)), IntentState::Free) << i;

  // Every row as stored, the policies out of the way.
  ASSERT_EQ(error_text(ddl(*db, "ALTER TABLE docs DISABLE ROW LEVEL SECURITY")), "ok");
  EXPECT_EQ(rows(*db, "SELECT id, tenant, body FROM docs ORDER BY id"),
            (std::vector<std::string>{"1|1|b1|", "2|2|b2|", "3|3|b3|", "50|1|own|"}));
  EXPECT_EQ(rows(*db, "SELECT tenant, id, email FROM accounts"), (std::vector<std::string>{"1|70|m|"}));
}

INSTANTIATE_TEST_SUITE_P(
    Batch, StaleMember,
    ::testing::Values(
        StaleCase{"InsertCompiledBeforeEnable",
                  {"CREATE POLICY t ON docs USING (tenant = 1)"},
                  {"ALTER TABLE docs ENABLE ROW LEVEL SECURITY"},
                  true,
                  "INSERT INTO docs(id, tenant, body) VALUES (?, ?, ?)",
                  {Value::integer(100), Value::integer(2), Value::text("stale")}},
        StaleCase{"UpdateCompiledBeforeAnyPolicy",
                  {},
                  {"CREATE POLICY t ON docs USING (tenant = 1)", "ALTER TABLE docs ENABLE ROW LEVEL SECURITY"},
                  false,
                  "UPDATE docs SET body = ? WHERE id = ?",
                  {Value::text("stale"), Value::integer(2)}},
        StaleCase{"InsertCompiledBeforeAnotherPolicy",
                  {"CREATE POLICY t ON docs USING (tenant >= 1)", "ALTER TABLE docs ENABLE ROW LEVEL SECURITY"},
                  {"CREATE POLICY only1 ON docs AS RESTRICTIVE USING (tenant = 1)"},
                  true,
                  "INSERT INTO docs(id, tenant, body) VALUES (?, ?, ?)",
                  {Value::integer(100), Value::integer(2), Value::text("stale")}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::rls_test
