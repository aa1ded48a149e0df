// The check a plan's policy stamps pass before it runs: epochs first, the
// digest of the stored state only when an epoch moved, and a stale plan
// refused and gone from the registry.

#include <gtest/gtest.h>

#include "database/handle/session.h"
#include "rls_fixture.h"
#include "sql/planner/policy_digest.h"
#include "types/bytes.h"

namespace orvane::rls_test {
namespace {

const char* const kStale = "plan was built against a different schema; re-prepare";

// Running a plan takes both parts: the plan itself, and the hash under which the registry entry is
// found and evicted. Holding the pointer keeps a plan usable by the test after it has left the
// registry.
struct Prepared {
  PlanHash hash;
  std::shared_ptr<const CompiledPlan> plan;
};

// On failure the plan pointer stays null, after a recorded test failure, so callers assert on it
// before they use it.
Prepared prepare(Database& db, std::string_view sql) {
  auto hash = db.prepare(sql);
  EXPECT_TRUE(hash.ok()) << hash.error().display();
  if (!hash.ok()) return {};
  auto plan = db.plan_by_hash(*hash);
  EXPECT_TRUE(plan.ok());
  return {*hash, plan.ok() ? *plan : nullptr};
}

// Hands over the held plan instead of looking it up by hash, so a stale plan reaches the policy
// check itself.
Result<StatementResult> run(Database& db, const Prepared& p, std::vector<Value> params = {}) {
  return db.execute(p.plan, p.hash, params);
}

// The tenant is id % 2: ids 1, 3 and 5 belong to tenant 1, and ids 2, 4 and 6 to tenant 0.
// Policies with "tenant = 1" therefore let three of the six rows through.
void seed(Database& db) {
  for (int64_t id = 1; id <= 6; ++id) {
    auto r = db.query_without_context("INSERT INTO docs(id, tenant, body) VALUES (?, ?, 'b')",
                                      std::vector<Value>{Value::integer(id), Value::integer(id % 2)});
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
}

// Runs the check alone, with stamps the test chooses and no plan executed. The result is kept
// before the snapshot is released, so the release cannot replace it.
Status verify_now(Database& db, const std::optional<PlanHash>& hash, const std::vector<PolicyStamp>& stamps) {
  ORV_ASSIGN(ReadSnapshot snap, db.engine().begin_read());
  Status st = verify_plan_policies(db, hash, stamps, snap);
  (void)snap.release();
  return st;
}

TEST(PolicyVerify, PlanCompiledBeforeEnableIsRefusedAndEvicted) {
  TempDir dir;
  auto db = open_rls_db(dir.file("enable.orvane"));
  ASSERT_TRUE(db);
  seed(*db);
  const uint32_t docs = table_id(*db, "docs");
  const Prepared read = prepare(*db, "SELECT id FROM docs WHERE id > ?");
  const Prepared write = prepare(*db, "UPDATE docs SET body = 'w' WHERE id = ?");
  ASSERT_TRUE(read.plan && write.plan);
  // Every table a plan reads is stamped, with epoch 0 and the digest of no
  // state while it has none.
  ASSERT_EQ(read.plan->policy_stamps.size(), 1u);
  // A table without policies must be stamped too. Without a stamp there would be nothing to
  // compare once policies appear, and a plan compiled earlier would go on running without their
  // filter.
  EXPECT_EQ(read.plan->policy_stamps[0].table_id, docs);
  EXPECT_EQ(read.plan->policy_stamps[0].policy_epoch, 0u);
  EXPECT_EQ(read.plan->policy_stamps[0].policy_digest, planner::rls::policy_digest(nullptr));
  ASSERT_EQ(error_text(run(*db, read, {Value::integer(0)})), "ok");

  ASSERT_EQ(error_text(ddl(*db, "ALTER TABLE docs ENABLE ROW LEVEL SECURITY")), "ok");
  for (const Prepared* p : {&read, &write}) {
    // The entry is still there after the DDL and gone after the run, so it is the refused run that
    // evicts it and not the ALTER statement.
    ASSERT_NE(db->plan_registry().find(p->hash), nullptr);
    auto r = run(*db, *p, {Value::integer(0)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::SchemaMismatch);
    EXPECT_EQ(r.error().display(), kStale);
    EXPECT_EQ(db->plan_registry().find(p->hash), nullptr);
  }
  // Nothing was written by the refused UPDATE.
  ASSERT_EQ(error_text(ddl(*db, "ALTER TABLE docs DISABLE ROW LEVEL SECURITY")), "ok");
  auto rows = db->query_without_context("SELECT count(*) FROM docs WHERE body = 'w'", {});
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  EXPECT_EQ(rows->rows.at(0).at(0), Value::integer(0));

  // A re-prepared plan carries the new state and runs.
  const Prepared again = prepare(*db, "SELECT id FROM docs WHERE id > ?");
  // The SQL is the same, but docs now stands at epoch 2, after ENABLE and DISABLE, where the first
  // plan was stamped with 0. The new plan has a hash of its own and cannot be mistaken for the
  // evicted one.
  EXPECT_NE(again.hash, read.hash);
  auto fresh = run(*db, again, {Value::integer(4)});
  ASSERT_TRUE(fresh.ok()) << fresh.error().display();
  // Of the ids 1 to 6, two are greater than 4.
  EXPECT_EQ(fresh->rows.size(), 2u);
}

TEST(PolicyVerify, WriteSessionRefusesAStalePlanByHash) {
  TempDir dir;
  auto db = open_rls_db(dir.file("session.orvane"));
  ASSERT_TRUE(db);
  seed(*db);
  const Prepared del = prepare(*db, "DELETE FROM docs WHERE id = ?");
  // Row-level security is never enabled here. The stored policy alone changes the digest, and that
  // is enough to make the plan stale.
  ASSERT_EQ(error_text(ddl(*db, "CREATE POLICY odd ON docs USING (tenant = 1)")), "ok");
  auto session = db->begin_without_context();
  ASSERT_TRUE(session.ok());
  auto r = (*session)->execute(del.hash, std::vector<Value>{Value::integer(2)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), kStale);
  EXPECT_EQ(db->plan_registry().find(del.hash), nullptr);
  // The refusal comes before the statement touches any data, so the session stays usable and its
  // commit succeeds.
  EXPECT_FALSE((*session)->poisoned());
  ASSERT_TRUE(WriteSession::commit(std::move(*session)).ok());
  auto count = db->query_without_context("SELECT count(*) FROM docs", {});
  ASSERT_TRUE(count.ok());
  // Row 2 exists, so a DELETE that had run would have left five rows.
  EXPECT_EQ(count->rows.at(0).at(0), Value::integer(6));
}

TEST(PolicyVerify, IdenticalRecreationStillRuns) {
  TempDir dir;
  auto db = open_rls_db(dir.file("same.orvane"));
  ASSERT_TRUE(db);
  seed(*db);
  const uint32_t docs = table_id(*db, "docs");
  ASSERT_EQ(error_text(ddl(*db, "CREATE POLICY odd ON docs FOR SELECT USING (tenant = 1)")), "ok");
  ASSERT_EQ(error_text(ddl(*db, "ALTER TABLE docs ENABLE ROW LEVEL SECURITY")), "ok");
  const Prepared p = prepare(*db, "SELECT id FROM docs ORDER BY id");
  ASSERT_TRUE(p.plan);
  ASSERT_EQ(p.plan->policy_stamps.size(), 1u);
  // CREATE POLICY made the epoch 1 and ENABLE made it 2.
  EXPECT_EQ(p.plan->policy_stamps[0].policy_epoch, 2u);
  // The stamp made at compile is the digest of the stored records.
  auto catalog = policy_store::load_all_policies(*db);
  ASSERT_TRUE(catalog.ok());
  // The compile and the later check must compute the digest from the same state, or each moved
  // epoch would refuse plans whose policies are unchanged.
  EXPECT_EQ(p.plan->policy_stamps[0].policy_digest, planner::rls::policy_digest(catalog->find(docs)));

  ASSERT_EQ(error_text(ddl(*db, "DROP POLICY odd ON docs")), "ok");
  ASSERT_EQ(error_text(ddl(*db, "CREATE POLICY odd ON docs FOR SELECT USING (tenant = 1)")), "ok");
  // DROP and CREATE each add one, from 2 to 4. The stamp still says 2, so the epochs differ and
  // the check has to fall back on the digest. The policy is the same again, so the digest matches
  // and the plan runs.
  EXPECT_EQ(epoch_now(*db, docs), 4u);
  auto r = run(*db, p);
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The policy's filter is part of the plan: only the rows of tenant 1 come back, ids 1, 3 and 5.
  ASSERT_EQ(r->rows.size(), 3u);
  EXPECT_EQ(r->rows[0][0], Value::integer(1));
  EXPECT_NE(db->plan_registry().find(p.hash), nullptr);

  // A change the digest covers is refused: another command, another text,
  // restrictive instead of permissive, FORCE instead of ENABLE.
  for (const char* change : {"CREATE POLICY odd ON docs FOR ALL USING (tenant = 1)",
                             "CREATE POLICY odd ON docs FOR SELECT USING (tenant = 1 AND id > 0)",
                             "CREATE POLICY odd ON docs AS RESTRICTIVE FOR SELECT USING (tenant = 1)",
                             "ALTER TABLE docs FORCE ROW LEVEL SECURITY"}) {
    // Each round prepares a new plan and runs it once first, so the refusal afterwards can come
    // only from the change. CREATE replaces the policy by name, and the two statements at the end
    // of the round set up the starting policy for the next one.
    const Prepared q = prepare(*db, "SELECT id FROM docs ORDER BY id");
    ASSERT_EQ(error_text(run(*db, q)), "ok") << change;
    ASSERT_EQ(error_text(ddl(*db, change)), "ok") << change;
    EXPECT_EQ(error_text(run(*db, q)), kStale) << change;
    ASSERT_EQ(error_text(ddl(*db, "ALTER TABLE docs ENABLE ROW LEVEL SECURITY")), "ok");
    ASSERT_EQ(error_text(ddl(*db, "CREATE POLICY odd ON docs FOR SELECT USING (tenant = 1)")), "ok");
  }
}

// A damaged policy record shows whether the check read the policies: it
// fails a check that does, and is never seen by one that does not.
TEST(PolicyVerify, MatchingEpochsReadNoPolicy) {
  TempDir dir;
  auto db = open_rls_db(dir.file("epochs.orvane"));
  ASSERT_TRUE(db);
  const uint32_t docs = table_id(*db, "docs");
  const uint32_t accounts = table_id(*db, "accounts");
  // Prepared before the damage below, because no statement compiles while a broken policy record
  // is stored.
  const Prepared p = prepare(*db, "SELECT id FROM accounts");
  put_raw(*db, policy_store::policy_key(docs, "broken"), std::string("\x07", 1));
  const PlanHash hash{};
  // No case gets as far as comparing this digest: either the epochs match and it is not needed, or
  // loading the policies fails first.
  const Blake3Digest any{};
  struct Case {
    std::string label;
    std::optional<std::string> epoch_value;  // "polep/" of docs; none: no record
    std::vector<PolicyStamp> stamps;
    std::string outcome;
  };
  // Only a record of exactly eight bytes counts as an epoch, so the 3-byte and 9-byte records
  // match a stamp of 0. In the last case 6 differs from 5, the policies are read, and the broken
  // record comes to light.
  const std::vector<Case> cases = {
      {"no stamps", std::nullopt, {}, "ok"},
      {"epoch 0, no record", std::nullopt, {{docs, 0, any}, {accounts, 0, any}}, "ok"},
      {"epoch 0, 3-byte record", std::string("abc"), {{docs, 0, any}}, "ok"},
      {"epoch 0, 9-byte record", std::string(9, '\x01'), {{docs, 0, any}}, "ok"},
      {"epoch 5 matches", std::string("\x05\0\0\0\0\0\0\0", 8), {{docs, 5, any}}, "ok"},
      {"epoch moved: policies read", std::string("\x06\0\0\0\0\0\0\0", 8), {{docs, 5, any}}, "database corrupt"},
  };
  for (const Case& c : cases) {
    // An absent value deletes the record, so no case sees the epoch left by the one before.
    put_raw(*db, policy_store::epoch_key(docs), c.epoch_value);
    const std::string got = error_text(verify_now(*db, hash, c.stamps));
    EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome) << c.label << ": " << got;
  }
  // A failed read evicts nothing from the registry.
  put_raw(*db, policy_store::epoch_key(docs), std::string("\x06\0\0\0\0\0\0\0", 8));
  // This time the hash is that of a registered plan, so a wrong eviction would show. Only a plan
  // found stale is evicted; a check that could not finish says nothing about the plan.
  EXPECT_FALSE(verify_now(*db, p.hash, {{docs, 5, any}}).ok());
  EXPECT_NE(db->plan_registry().find(p.hash), nullptr);
}

TEST(PolicyVerify, RefusalWithoutAHashEvictsNothing) {
  TempDir dir;
  auto db = open_rls_db(dir.file("nohash.orvane"));
  ASSERT_TRUE(db);
  const uint32_t docs = table_id(*db, "docs");
  const Prepared p = prepare(*db, "SELECT id FROM docs");
  ASSERT_EQ(error_text(ddl(*db, "ALTER TABLE docs ENABLE ROW LEVEL SECURITY")), "ok");
  const size_t before = db->plan_registry().size();
  // The stale plan is refused just the same, but without a hash the check cannot tell which entry
  // to evict, so the registry keeps its size.
  EXPECT_EQ(error_text(verify_now(*db, std::nullopt, p.plan->policy_stamps)), kStale);
  EXPECT_EQ(db->plan_registry().size(), before);
  EXPECT_NE(db->plan_registry().find(p.hash), nullptr);
  evict_cached_plan(*db, std::nullopt);
  EXPECT_EQ(db->plan_registry().size(), before);
  // The digest of the state ENABLE left holds for a stamp with an old epoch.
  planner::TablePolicies enabled;
  // The epoch of this state is not set, and the stored one is 1 after ENABLE. The digests still
  // agree, so the epoch is not part of the digest.
  enabled.enabled = true;
  EXPECT_EQ(error_text(verify_now(*db, std::nullopt, {{docs, 0, planner::rls::policy_digest(&enabled)}})), "ok");
}

TEST(PolicyVerify, TheTransactionTwinSeesItsOwnWrites) {
  TempDir dir;
  auto db = open_rls_db(dir.file("txn.orvane"));
  ASSERT_TRUE(db);
  const uint32_t docs = table_id(*db, "docs");
  const Prepared p = prepare(*db, "SELECT id FROM docs");
  auto txn = db->engine().begin_write();
  ASSERT_TRUE(txn.ok());
  EXPECT_EQ(error_text(verify_plan_policies_in_txn(*db, p.hash, p.plan->policy_stamps, **txn)), "ok");
  // Both writes are needed for the refusal. The new flags change the digest, but the digest is
  // compared only after the epoch has moved, so without the bump from 0 to 1 the plan would still
  // pass.
  ASSERT_TRUE((*txn)->system_record_put(policy_store::flags_key(docs), "\x01").ok());
  ASSERT_TRUE(policy_store::bump_policy_epoch(**txn, docs).ok());
  // The writes are not committed yet, so the check has to read through the transaction; a separate
  // snapshot would still show epoch 0. The plan is evicted at once, even though the transaction is
  // aborted afterwards.
  EXPECT_EQ(error_text(verify_plan_policies_in_txn(*db, p.hash, p.plan->policy_stamps, **txn)), kStale);
  EXPECT_EQ(db->plan_registry().find(p.hash), nullptr);
  (*txn)->abort();
}

// Detached plans cannot run on this handle yet; what matters here is which
// blobs get past the policy gate to that answer.
TEST(PolicyVerify, DetachedPlansOnGuardedTablesMustBeThisHandlesCompile) {
  TempDir dir;
  auto db = open_rls_db(dir.file("guarded.orvane"));
  // A second database with the same schema and no policies. It supplies plans that are well formed
  // but were compiled without the filter docs needs here.
  auto copy = open_rls_db(dir.file("copy.orvane"));
  ASSERT_TRUE(db && copy);
  const char* const sql = "SELECT id, body FROM docs";
  auto before = db->compile_detached(sql);
  ASSERT_TRUE(before.ok());
  // Run once while docs has no policy: what was found then does not outlive
  // the policy DDL below.
  ASSERT_EQ(error_text(db->run_detached(*before, {})), "ok");
  ASSERT_EQ(error_text(ddl(*db, "CREATE POLICY t ON docs USING (tenant = 1)")), "ok");
  ASSERT_EQ(error_text(ddl(*db, "ALTER TABLE docs ENABLE ROW LEVEL SECURITY")), "ok");
  auto honest = db->compile_detached(sql);
  // Same schema, no policies: a plan without the filter, hashed honestly.
  auto forged = copy->compile_detached(sql);
  auto unguarded = copy->compile_detached("SELECT email FROM accounts");
  ASSERT_TRUE(honest.ok() && forged.ok() && unguarded.ok());
  // With equal hashes the two blobs could not be told apart, and the forged case below would prove
  // nothing.
  ASSERT_NE(honest->hash, forged->hash);
  const std::string gated_through;  // admitted: the plan runs
  struct Case {
    std::string label;
    const DetachedPlan* blob;
    std::string outcome_part;
  };
  // The order matters: the second honest run meets whatever the first one left remembered. The
  // last blob also comes from the other database and is still admitted, because accounts has no
  // row-level security, so the stricter rule holds only for guarded tables.
  const std::vector<Case> cases = {
      {"honest", &*honest, gated_through},
      {"honest again (remembered)", &*honest, gated_through},
      {"compiled before ENABLE", &*before, kStale},
      {"forged without its filter", &*forged, kStale},
      {"no row-level security on its tables", &*unguarded, gated_through},
  };
  for (const Case& c : cases) {
    auto r = db->run_detached(*c.blob, {});
    if (c.outcome_part.empty()) {
      EXPECT_TRUE(r.ok()) << c.label << ": " << r.error().display();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_NE(r.error().display().find(c.outcome_part), std::string::npos) << c.label << ": " << r.error().display();
  }
}

}  // namespace
}  // namespace orvane::rls_test
