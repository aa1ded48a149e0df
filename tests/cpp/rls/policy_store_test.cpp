// The row-level-security records and the statements that change them:
// flags, epochs, policy records, the tenant-index advice and the catalog
// every compile reads.

#include <gtest/gtest.h>

#include "rls_fixture.h"
#include "types/bytes.h"

namespace orvane::rls_test {
namespace {

// Epoch records hold the counter as eight little-endian bytes. Tests that compare a raw record
// build the expected bytes here: le64(2) is 0x02 followed by seven zero bytes.
std::string le64(uint64_t v) {
  std::string s;
  append_le64(s, v);
  return s;
}

// The expected strings are built with explicit lengths because the ids contain zero bytes, and a
// plain C string would end at the first one. Big-endian ids make the byte order of the keys follow
// the numeric order of the tables.
TEST(PolicyStore, KeysAreRawWithBigEndianTableIds) {
  EXPECT_EQ(policy_store::flags_key(0x01020304), std::string("rlsen/\x01\x02\x03\x04", 10));
  EXPECT_EQ(policy_store::epoch_key(7), std::string("polep/\0\0\0\x07", 10));
  // 258 is 0x0102, so the id part is 00 00 01 02. The length is 4 for "pol/", 4 for the id, 1 for
  // the slash and 6 for the name, 15 in all, and the name keeps its capital letter.
  EXPECT_EQ(policy_store::policy_key(258, "Tenant"), std::string("pol/\0\0\x01\x02/Tenant", 15));
}

TEST(PolicyStore, EnableForceDisableWriteFlagsAndAdvanceTheEpoch) {
  TempDir dir;
  auto db = open_rls_db(dir.file("flags.orvane"));
  ASSERT_TRUE(db);
  const uint32_t docs = table_id(*db, "docs");
  const uint32_t accounts = table_id(*db, "accounts");
  ASSERT_EQ(error_text(ddl(*db, "CREATE POLICY p ON docs USING (tenant = 1)")), "ok");
  // Taken before the ALTER statements and compared again after a refresh further down. Without
  // that refresh the handle could still hold its old bundle, and a schema change would go
  // unnoticed.
  const uint64_t schema_epoch = db->engine().bundle()->epoch;
  struct Step {
    std::string sql;
    std::optional<std::string> flags;
    uint64_t epoch;
  };
  // The policy itself moved the epoch to 1.
  const std::vector<Step> steps = {
      {"ALTER TABLE docs ENABLE ROW LEVEL SECURITY", std::string("\x01"), 2},
      {"ALTER TABLE DOCS FORCE ROW LEVEL SECURITY", std::string("\x03"), 3},
      {"ALTER TABLE docs DISABLE ROW LEVEL SECURITY", std::nullopt, 4},
      {"ALTER TABLE docs DISABLE ROW LEVEL SECURITY", std::nullopt, 5},
  };
  // The steps share one database, so each expected epoch counts on from the step before. DISABLE
  // removes the flags record instead of storing a zero, and the second DISABLE, with no flags left
  // to remove, still moves the epoch from 4 to 5. The table name matches in either case.
  for (const Step& s : steps) {
    ASSERT_EQ(error_text(ddl(*db, s.sql)), "ok") << s.sql;
    // The flags are bits in one byte: ENABLE stores 1 and FORCE stores 3, which reads back as both
    // enabled and forced.
    EXPECT_EQ(raw_record(*db, policy_store::flags_key(docs)), s.flags) << s.sql;
    EXPECT_EQ(raw_record(*db, policy_store::epoch_key(docs)), le64(s.epoch)) << s.sql;
  }
  // DISABLE keeps the policies; no other table and not the schema moved.
  EXPECT_TRUE(raw_record(*db, policy_store::policy_key(docs, "p")).has_value());
  // Epochs are kept per table. Statements on docs must not create a record for accounts, whose
  // missing record counts as epoch 0.
  EXPECT_FALSE(raw_record(*db, policy_store::epoch_key(accounts)).has_value());
  ASSERT_TRUE(db->engine().refresh_schema().ok());
  EXPECT_EQ(db->engine().bundle()->epoch, schema_epoch);

  // A table that never had row-level security: 1, then flags 3 and 2.
  ASSERT_EQ(error_text(ddl(*db, "ALTER TABLE accounts DISABLE ROW LEVEL SECURITY")), "ok");
  EXPECT_EQ(epoch_now(*db, accounts), 1u);
  ASSERT_EQ(error_text(ddl(*db, "ALTER TABLE accounts FORCE ROW LEVEL SECURITY")), "ok");
  // FORCE implies ENABLE: accounts was never enabled, yet the stored byte is 3 and not 2.
  EXPECT_EQ(raw_record(*db, policy_store::flags_key(accounts)), std::string("\x03"));
  EXPECT_EQ(epoch_now(*db, accounts), 2u);
}

// With no epoch record the count starts from 0, so the first statement writes 1. In the test above
// CREATE POLICY had already used that value, which is why ENABLE gave 2 there.
TEST(PolicyStore, EnableOnATableWithoutPoliciesStartsAtEpochOne) {
  TempDir dir;
  auto db = open_rls_db(dir.file("first.orvane"));
  ASSERT_TRUE(db);
  const uint32_t docs = table_id(*db, "docs");
  const std::vector<std::pair<std::string, uint64_t>> steps = {
      {"ALTER TABLE docs ENABLE ROW LEVEL SECURITY", 1},
      {"ALTER TABLE docs FORCE ROW LEVEL SECURITY", 2},
      {"ALTER TABLE docs DISABLE ROW LEVEL SECURITY", 3},
  };
  for (const auto& [sql, epoch] : steps) {
    ASSERT_EQ(error_text(ddl(*db, sql)), "ok") << sql;
    EXPECT_EQ(epoch_now(*db, docs), epoch) << sql;
  }
}

TEST(PolicyStore, MalformedEpochRestartsAtOne) {
  TempDir dir;
  auto db = open_rls_db(dir.file("epoch.orvane"));
  ASSERT_TRUE(db);
  const uint32_t docs = table_id(*db, "docs");
  // An epoch record must be exactly eight bytes long. These three bytes are read as epoch 0, not
  // as 9 and not as corruption, so the catalog still loads. The entry found for docs also shows
  // that an epoch record alone is enough to list a table.
  put_raw(*db, policy_store::epoch_key(docs), std::string("\x09\x00\x00", 3));
  auto catalog = policy_store::load_all_policies(*db);
  ASSERT_TRUE(catalog.ok()) << catalog.error().display();
  ASSERT_NE(catalog->find(docs), nullptr);
  EXPECT_EQ(catalog->find(docs)->epoch, 0u);
  ASSERT_EQ(error_text(ddl(*db, "ALTER TABLE docs ENABLE ROW LEVEL SECURITY")), "ok");
  // The next change counts from that 0 and replaces the bad record with a full eight-byte 1.
  EXPECT_EQ(raw_record(*db, policy_store::epoch_key(docs)), le64(1));
}

TEST(PolicyStore, DropPolicyMatchesTheExactName) {
  TempDir dir;
  auto db = open_rls_db(dir.file("drop.orvane"));
  ASSERT_TRUE(db);
  const uint32_t docs = table_id(*db, "docs");
  ASSERT_EQ(error_text(ddl(*db, "CREATE POLICY Tenant ON docs USING (tenant = 1)")), "ok");
  ASSERT_EQ(epoch_now(*db, docs), 1u);
  struct Step {
    std::string name;
    bool removed;
    uint64_t epoch_after;
  };
  // Policy names are compared with case, unlike table names. A miss returns false and leaves the
  // epoch alone, while the one real removal moves it from 1 to 2. Dropping the same name again is
  // a miss once more, so the epoch stays at 2.
  const std::vector<Step> steps = {{"tenant", false, 1}, {"nobody", false, 1}, {"Tenant", true, 2}, {"Tenant", false, 2}};
  for (const Step& s : steps) {
    // Called on the store directly because its result tells a removal from a miss. Through the DDL
    // dispatch both cases come back as ok.
    auto removed = policy_store::drop_policy(db->engine(), std::nullopt, "docs", s.name);
    ASSERT_TRUE(removed.ok()) << removed.error().display();
    EXPECT_EQ(*removed, s.removed) << s.name;
    EXPECT_EQ(epoch_now(*db, docs), s.epoch_after) << s.name;
  }
  // Through the dispatch a missing policy is no failure either.
  EXPECT_EQ(error_text(ddl(*db, "DROP POLICY ghost ON docs")), "ok");
  // A missing policy is tolerated but a missing table is not: the table has to resolve before the
  // policy is looked for.
  EXPECT_EQ(error_text(ddl(*db, "DROP POLICY ghost ON nothere")), "bind error: unknown table `nothere`");
}

TEST(PolicyStore, CreatePolicyRefusalsStoreNothing) {
  TempDir dir;
  auto db = open_rls_db(dir.file("refuse.orvane"));
  ASSERT_TRUE(db);
  const uint32_t docs = table_id(*db, "docs");
  struct Case {
    std::string table;
    PolicyRecord policy;
    std::string error_part;
  };
  // Builds the record by hand, without the parser, so that the store's own checks are what meets
  // an empty name or one with a slash.
  const auto rec = [](std::string name, std::optional<std::string> using_text,
                      std::optional<std::string> check = std::nullopt) {
    PolicyRecord r;
    r.name = std::move(name);
    r.using_text = std::move(using_text);
    r.with_check = std::move(check);
    return r;
  };
  // In the record key a slash stands between the table id and the policy name, as in "pol/", id,
  // "/", name.
  const std::string bad_name = "policy name must be non-empty and contain no '/'";
  const std::vector<Case> cases = {
      {"docs", rec("", "tenant = 1"), bad_name},
      {"docs", rec("a/b", "tenant = 1"), bad_name},
      {"docs", rec("p", "tenant = ?"), "may not use `$`/`?` parameters"},
      {"docs", rec("p", "tenant = 1", "nosuch = 2"), "nosuch"},
      {"docs", rec("p", std::nullopt, "tenant = $1"), "may not use `$`/`?` parameters"},
      {"nodocs", rec("p", "tenant = 1"), "unknown table `nodocs`"},
  };
  // USING and WITH CHECK are each checked. The fourth case has a good USING beside a WITH CHECK
  // that names an unknown column, and the fifth has a parameter in WITH CHECK and no USING at all.
  for (const Case& c : cases) {
    auto r = policy_store::create_policy(db->engine(), std::nullopt, c.table, c.policy);
    ASSERT_FALSE(r.ok()) << c.policy.name;
    EXPECT_NE(r.error().display().find(c.error_part), std::string::npos) << r.error().display();
  }
  // A refusal must leave no policy and no epoch behind. The empty catalog below covers both, since
  // a table with just an epoch record would be listed there.
  EXPECT_EQ(epoch_now(*db, docs), 0u);
  auto catalog = policy_store::load_all_policies(*db);
  ASSERT_TRUE(catalog.ok());
  EXPECT_TRUE(catalog->tables.empty());
  EXPECT_EQ(error_text(ddl(*db, "ALTER TABLE nodocs ENABLE ROW LEVEL SECURITY")), "bind error: unknown table `nodocs`");
}

TEST(PolicyStore, CreateReplacesByNameAndTheCatalogSortsByName) {
  TempDir dir;
  auto db = open_rls_db(dir.file("replace.orvane"), "require_policy = true\n");
  ASSERT_TRUE(db);
  const uint32_t docs = table_id(*db, "docs");
  // Five statements succeed, so the epoch ends at 5, but only three policies remain because the
  // second zeta takes the place of the first. No DROP is needed to change a policy.
  for (const char* sql : {"CREATE POLICY zeta ON docs FOR SELECT USING (tenant = 1)",
                          "CREATE POLICY alpha ON docs AS RESTRICTIVE FOR UPDATE USING (id > 0) WITH CHECK (id < 9)",
                          "CREATE POLICY zeta ON docs FOR DELETE USING (tenant = 2)",
                          "CREATE POLICY alphabet ON docs WITH CHECK (tenant <> 3)",
                          "ALTER TABLE docs FORCE ROW LEVEL SECURITY"}) {
    ASSERT_EQ(error_text(ddl(*db, sql)), "ok") << sql;
  }
  // Records of other shapes are passed over.
  put_raw(*db, std::string("rlsen/\0\0\0\x09x", 11), std::string("\x01"));
  // A policy key whose name is not valid UTF-8 is skipped before its value matters, so this junk
  // does not fail the load. A readable name with a damaged value does fail it, as the next test
  // shows.
  put_raw(*db, policy_store::policy_key(docs, "\xff\xfe"), std::string("junk"));
  auto catalog = policy_store::load_all_policies(*db);
  ASSERT_TRUE(catalog.ok()) << catalog.error().display();
  EXPECT_EQ(catalog->tables.size(), 1u);
  EXPECT_EQ(catalog->require_policy, std::set<uint32_t>{docs});
  const planner::TablePolicies* state = catalog->find(docs);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->epoch, 5u);
  EXPECT_TRUE(state->enabled);
  EXPECT_TRUE(state->forced);
  ASSERT_EQ(state->policies.size(), 3u);
  // The order is by name and not by creation: zeta was created first and comes last, and alpha
  // sorts before alphabet because it is a prefix of it.
  EXPECT_EQ(state->policies[0].name, "alpha");
  EXPECT_FALSE(state->policies[0].permissive);
  EXPECT_EQ(state->policies[0].command, PolicyCommand::Update);
  EXPECT_EQ(state->policies[0].with_check, std::optional<std::string>("id < 9"));
  EXPECT_EQ(state->policies[1].name, "alphabet");
  EXPECT_EQ(state->policies[1].using_text, std::nullopt);
  EXPECT_EQ(state->policies[2].name, "zeta");
  // Command and text both come from the second zeta, so a replacement leaves nothing of the FOR
  // SELECT policy or its "tenant = 1".
  EXPECT_EQ(state->policies[2].command, PolicyCommand::Delete);
  EXPECT_EQ(state->policies[2].using_text, std::optional<std::string>("tenant = 2"));
}

TEST(PolicyStore, DamagedPolicyFailsEveryLoadAndCompile) {
  TempDir dir;
  auto db = open_rls_db(dir.file("damaged.orvane"));
  ASSERT_TRUE(db);
  const uint32_t accounts = table_id(*db, "accounts");
  ASSERT_EQ(error_text(db->query_without_context("SELECT id FROM docs", {})), "ok");
  // The damage is on accounts while the queries read docs. Loading takes in the policies of all
  // tables at once, so one undecodable record stops compiles that have nothing to do with it.
  put_raw(*db, policy_store::policy_key(accounts, "broken"), std::string("\x07", 1));
  for (int round = 0; round < 2; ++round) {
    auto catalog = policy_store::load_all_policies(*db);
    ASSERT_FALSE(catalog.ok());
    EXPECT_EQ(catalog.error().kind(), ErrorKind::Corrupt);
    // Even a statement on another table compiles no more.
    db->clear_plan_cache();
    // The text is the same in both rounds, so the plan cache is cleared first to force a real
    // compile. The second round shows that a failed load leaves nothing behind that would let the
    // next one pass.
    auto r = db->query_without_context("SELECT id FROM docs WHERE id > ?", std::vector<Value>{Value::integer(round)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
  }
  // Dropping the damaged policy mends the database.
  ASSERT_EQ(error_text(ddl(*db, "DROP POLICY broken ON accounts")), "ok");
  // The drop went through although the record cannot be decoded, so removing a policy must not
  // depend on loading it first.
  EXPECT_EQ(error_text(db->query_without_context("SELECT id FROM docs WHERE id > 5", {})), "ok");
}

TEST(PolicyStore, TenantIndexAdvice) {
  TempDir dir;
  auto db = open_rls_db(dir.file("advice.orvane"));
  ASSERT_TRUE(db);
  const std::string pk_docs =
      "PRIMARY KEY (id) does not lead with the policy discriminator (tenant): a PK collision with a row this caller "
      "cannot see still fails the write, revealing the hidden row exists (§6.4). Consider PRIMARY KEY (tenant, …).";
  const std::string ix_email =
      "index (email) spans every tenant: a value colliding with a hidden row reveals it exists (§6.4). Lead the "
      "index with `tenant` (a composite index whose first column is the discriminator), drop it, or move the keyed "
      "data to its own table.";
  struct Case {
    std::string sql;
    std::vector<std::string> warnings;
  };
  // A column counts as a discriminator when it is compared for equality with current_setting, on
  // either side and also under AND. A literal, or a comparison under OR, gives no advice. For
  // policy c the key of accounts already leads with tenant, so just the email index is reported.
  // For policy g the discriminators are id and email: the index on email leads with one of them,
  // the key (tenant, id) does not, and the advice proposes the first, id.
  const std::vector<Case> cases = {
      {"CREATE POLICY a ON docs USING (tenant = current_setting('tenant'))", {pk_docs}},
      {"CREATE POLICY b ON docs WITH CHECK (current_setting('tenant') = tenant AND id > 0)", {pk_docs}},
      {"CREATE POLICY c ON accounts USING (tenant = current_setting('tenant'))", {ix_email}},
      {"CREATE POLICY d ON docs USING (tenant = 1)", {}},
      {"CREATE POLICY e ON docs USING (tenant = current_setting('t') OR id = 1)", {}},
      // The key (id) leads with a discriminator: no advice at all.
      {"CREATE POLICY f ON docs USING (id = current_setting('u')) WITH CHECK (tenant = current_setting('t'))", {}},
      {"CREATE POLICY g ON accounts USING (id = current_setting('u')) WITH CHECK (email = current_setting('e'))",
       {"PRIMARY KEY (tenant, id) does not lead with the policy discriminator (id or email): a PK collision with a "
        "row this caller cannot see still fails the write, revealing the hidden row exists (§6.4). Consider "
        "PRIMARY KEY (id, …)."}},
  };
  for (const Case& c : cases) {
    auto out = ddl(*db, c.sql);
    ASSERT_TRUE(out.ok()) << c.sql << ": " << out.error().display();
    // The whole list is compared, so an empty list in a case means that no advice at all may
    // appear.
    EXPECT_EQ(out->warnings, c.warnings) << c.sql;
  }
  // Advice never refuses: every policy is stored.
  auto catalog = policy_store::load_all_policies(*db);
  ASSERT_TRUE(catalog.ok());
  EXPECT_EQ(catalog->find(table_id(*db, "docs"))->policies.size(), 5u);
  EXPECT_EQ(catalog->find(table_id(*db, "accounts"))->policies.size(), 2u);
}

// Another handle drops and re-creates the table after this handle last
// looked at the schema: the statement lands on the table as it is now.
TEST(PolicyStore, StatementsResolveTheTableInsideTheirTransaction) {
  TempDir dir;
  auto db = open_rls_db(dir.file("race.orvane"));
  ASSERT_TRUE(db);
  const uint32_t old_id = table_id(*db, "docs");
  // A second handle on the same file changes the schema without the first handle's bundle being
  // refreshed.
  auto other = Database::open_file(db->path());
  ASSERT_TRUE(other.ok()) << other.error().display();
  ASSERT_EQ(error_text(ddl(**other, "DROP TABLE docs")), "ok");
  ASSERT_EQ(error_text(ddl(**other, "CREATE TABLE docs (id INTEGER PRIMARY KEY, tenant INTEGER NOT NULL)")), "ok");
  // This handle's bundle still shows the old table.
  ASSERT_FALSE(db->engine().bundle()->schema.tables[old_id].dead);

  PolicyRecord p;
  p.name = "p";
  p.using_text = "tenant = 1";
  // The cached bundle would give old_id here. The name has to be resolved again within the write
  // transaction, or the policy would be stored under a dropped table and docs would stay without
  // it.
  ASSERT_EQ(error_text(policy_store::create_policy(db->engine(), std::nullopt, "docs", p)), "ok");
  ASSERT_EQ(error_text(policy_store::set_row_level_security(db->engine(), std::nullopt, "docs",
                                                            policy_store::RlsMode::Enable)),
            "ok");
  // table_id refreshes the schema, so it must not be called before the two statements above; that
  // would remove the stale bundle the test depends on. The ids differ because a dropped table
  // keeps its slot, marked dead.
  const uint32_t new_id = table_id(*db, "docs");
  ASSERT_NE(new_id, old_id);
  EXPECT_EQ(raw_record(*db, policy_store::flags_key(new_id)), std::string("\x01"));
  EXPECT_TRUE(raw_record(*db, policy_store::policy_key(new_id, "p")).has_value());
  EXPECT_FALSE(raw_record(*db, policy_store::flags_key(old_id)).has_value());
  EXPECT_FALSE(raw_record(*db, policy_store::policy_key(old_id, "p")).has_value());
}

}  // namespace
}  // namespace orvane::rls_test
