// UPDATE and DELETE planning, row-level security on writes, footprints of
// writes and policy stamps.
#include "prepare_fixture.h"

#include "sql/planner/policy_digest.h"

namespace orvane::prepare_test {
namespace {

// An absent text and an empty one are different policies, and PolicyDigest relies on it, so both
// texts are optional strings. Leaving out the last argument means there is no WITH CHECK at all.
PolicyRecord policy(std::string name, PolicyCommand cmd, std::optional<std::string> using_text,
                    std::optional<std::string> check = std::nullopt) {
  PolicyRecord p;
  p.name = std::move(name);
  p.command = cmd;
  p.using_text = std::move(using_text);
  p.with_check = std::move(check);
  return p;
}

// accounts rows are visible to their owner only.
PolicySet owner_policies() {
  PolicySet set;
  TablePolicies tp;
  tp.enabled = true;
  // An arbitrary but non-zero epoch, so the stamp test can tell that the value was copied from
  // here and not left at a default.
  tp.epoch = 7;
  tp.policies = {policy("own", PolicyCommand::All, "owner = current_setting('app.user')",
                        "owner = current_setting('app.user')")};
  // Table id 0 is accounts in the fixture's schema; the stamp checked in the row-level security
  // test carries the same id.
  set.tables[0] = tp;
  return set;
}

TEST(UpdateDeletePlanning, Refusals) {
  struct Case {
    const char* sql;
    const char* error;
  };
  // A primary key column is refused even when it is set to itself, as in `SET name = name`.
  // RETURNING takes the column's case literally, so `Name` is unknown there, while a SET list
  // accepts `Owner` for owner.
  const Case cases[] = {
      {"UPDATE nope SET a = 1", "unknown table `nope`"},
      {"DELETE FROM nope", "unknown table `nope`"},
      {"UPDATE tags SET zz = 1", "unknown column `zz` in table `tags`"},
      {"UPDATE tags SET name = name", "cannot update primary key column `name`"},
      {"UPDATE pairs SET b = b WHERE a = 1", "cannot update primary key column `b`"},
      {"UPDATE items SET total = 1", "cannot UPDATE generated column `total`"},
      {"UPDATE tags SET n = 'x'", "*"},
      {"DELETE FROM tags RETURNING Name", "unknown column `Name` in RETURNING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = compile(c.sql);
    ASSERT_FALSE(r.ok());
    if (std::string(c.error) != "*") {
      EXPECT_EQ(r.error().message(), c.error);
    }
    // Runs for the "*" case as well: whatever the message says, the failure must be a Bind error.
    EXPECT_EQ(r.error().kind(), ErrorKind::Bind);
  }
}

// A column assigned twice keeps the position of its first mention and the value of its last. Here
// balance is written first with 1 and last with 3, which leaves two entries: balance (column 2)
// with 3, then owner (column 1).
TEST(UpdateDeletePlanning, SetListKeepsFirstPlaceAndLastValue) {
  auto r = compile("UPDATE accounts SET balance = 1, Owner = 'b', balance = 3 WHERE id = $1");
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The reference points into the plan held by r, so r has to outlive it.
  const UpdatePlan& u = *r.value().plan.stmt.get<UpdatePlan>();
  ASSERT_EQ(u.set.size(), 2u);
  EXPECT_EQ(u.set[0].column, 2);
  EXPECT_EQ(u.set[1].column, 1);
  auto v = u.set[0].program.eval({}, {}, nullptr);
  ASSERT_TRUE(v.ok());
  // The literal is the integer 3, but the compiled program already yields a real.
  EXPECT_EQ(v.value(), Value::real(3));
  EXPECT_TRUE(u.access.is<AccessPath::PkPoint>());
  // The equality on id is used up by the point access, so nothing is left over to filter.
  EXPECT_FALSE(u.filter.has_value());
  EXPECT_FALSE(u.with_check.has_value());
  expect_round_trip(r.value().plan);
}

TEST(UpdateDeletePlanning, DeleteWithoutWhereScansWithoutFilters) {
  auto r = compile("DELETE FROM Tags");
  ASSERT_TRUE(r.ok()) << r.error().display();
  const DeletePlan& d = *r.value().plan.stmt.get<DeletePlan>();
  // `Tags` resolves to the table tags, whose id is 2, regardless of case.
  EXPECT_EQ(d.table_id, 2u);
  EXPECT_TRUE(d.access.is<AccessPath::Scan>());
  EXPECT_FALSE(d.filter.has_value());
  EXPECT_FALSE(d.post_filter.has_value());
  expect_round_trip(r.value().plan);
}

// Compiles each kind of write under one policy and checks where its predicate lands: as a filter
// on the rows UPDATE and DELETE touch, and as a check on the rows UPDATE and INSERT produce.
TEST(RowLevelSecurity, WritesCarryTheirFiltersAndStamps) {
  const PolicySet rls = owner_policies();
  auto upd = compile("UPDATE accounts SET balance = 0 WHERE id = $1", rls);
  ASSERT_TRUE(upd.ok()) << upd.error().display();
  const UpdatePlan& u = *upd.value().plan.stmt.get<UpdatePlan>();
  EXPECT_TRUE(u.with_check.has_value());
  EXPECT_TRUE(u.filter.has_value());
  // The key still narrows the read; the policy's predicate stays as the filter.
  EXPECT_TRUE(u.access.is<AccessPath::PkPoint>());
  // One table with policies gives one stamp, which records the epoch and the digest the plan was
  // compiled under.
  ASSERT_EQ(upd.value().plan.policy_stamps.size(), 1u);
  EXPECT_EQ(upd.value().plan.policy_stamps[0].table_id, 0u);
  EXPECT_EQ(upd.value().plan.policy_stamps[0].policy_epoch, 7u);
  EXPECT_EQ(upd.value().plan.policy_stamps[0].policy_digest, rls::policy_digest(rls.find(0)));
  // USING and WITH CHECK both read app.user, yet the setting takes a single slot.
  EXPECT_EQ(upd.value().plan.session_slots, std::vector<std::string>{"app.user"});
  expect_round_trip(upd.value().plan);

  auto del = compile("DELETE FROM accounts WHERE id = 1", rls);
  ASSERT_TRUE(del.ok()) << del.error().display();
  // The same kind of key lookup without policies leaves no filter, so this one comes from the
  // policy.
  EXPECT_TRUE(del.value().plan.stmt.get<DeletePlan>()->filter.has_value());

  auto ins = compile("INSERT INTO accounts (id, owner) VALUES (1, 'o')", rls);
  ASSERT_TRUE(ins.ok()) << ins.error().display();
  EXPECT_TRUE(ins.value().plan.stmt.get<InsertPlan>()->with_check.has_value());

  const char* conflicting[] = {
      "INSERT OR IGNORE INTO accounts (id, owner) VALUES (1, 'o')",
      "INSERT OR REPLACE INTO accounts (id, owner) VALUES (1, 'o')",
      "INSERT INTO accounts (id, owner) VALUES (1, 'o') ON CONFLICT DO NOTHING",
      "INSERT INTO accounts (id, owner) VALUES (1, 'o') ON CONFLICT (id) DO UPDATE SET owner = 'p'",
  };
  for (const char* sql : conflicting) {
    SCOPED_TRACE(sql);
    // All four forms are refused at compile time, before it is known whether any row conflicts.
    EXPECT_EQ(error_of(compile(sql, rls)),
              "ON CONFLICT is not supported on `accounts`, which has row-level security: a silent skip would tell "
              "the caller that a row it cannot see exists, and DO UPDATE would overwrite one. Use a plain INSERT and "
              "handle the rejection.");
  }
  // Without policies the same statements plan.
  EXPECT_TRUE(compile(conflicting[3]).ok());
}

TEST(PolicyDigest, BytesAndOrder) {
  TablePolicies empty;
  // No state and a disabled, unforced state without policies hash alike.
  EXPECT_EQ(rls::policy_digest(nullptr), rls::policy_digest(&empty));
  // Two flag bytes, enabled and forced, followed by a policy count of four bytes, all zero.
  const uint8_t six_zeros[6] = {0, 0, 0, 0, 0, 0};
  Blake3 h;
  h.update(six_zeros, sizeof six_zeros);
  EXPECT_EQ(rls::policy_digest(nullptr), h.digest());

  TablePolicies enabled = empty;
  enabled.enabled = true;
  TablePolicies forced = empty;
  forced.forced = true;
  EXPECT_NE(rls::policy_digest(&enabled), rls::policy_digest(&empty));
  EXPECT_NE(rls::policy_digest(&forced), rls::policy_digest(&empty));
  // Comparing the two flags with each other shows that each has its own place in the input; a
  // digest of "either is set" would pass the two checks above.
  EXPECT_NE(rls::policy_digest(&forced), rls::policy_digest(&enabled));

  TablePolicies ab;
  ab.policies = {policy("b", PolicyCommand::Select, "x = 1"), policy("a", PolicyCommand::All, std::nullopt, "y")};
  TablePolicies ba = ab;
  std::swap(ba.policies[0], ba.policies[1]);
  // The same policies in a different order must hash alike, since the digest goes through them by
  // name.
  EXPECT_EQ(rls::policy_digest(&ab), rls::policy_digest(&ba));
  // The epoch is not part of the digest, which is why a stamp carries it separately.
  ab.epoch = 99;
  EXPECT_EQ(rls::policy_digest(&ab), rls::policy_digest(&ba));

  TablePolicies renamed = ba;
  renamed.policies[0].name = "c";
  EXPECT_NE(rls::policy_digest(&renamed), rls::policy_digest(&ba));

  TablePolicies absent_using;
  absent_using.policies = {policy("p", PolicyCommand::All, std::nullopt)};
  TablePolicies empty_using;
  empty_using.policies = {policy("p", PolicyCommand::All, std::string())};
  // A missing USING and an empty one must not share a digest, so the stored record has to mark
  // presence and not only length.
  EXPECT_NE(rls::policy_digest(&absent_using), rls::policy_digest(&empty_using));

  // The exact byte string: flags, count, then per policy in name order its
  // length-prefixed name and stored record.
  TablePolicies one;
  one.enabled = true;
  one.policies = {policy("zz", PolicyCommand::Update, "a", std::nullopt), policy("Z", PolicyCommand::All, std::nullopt)};
  // Enabled is 1, forced is 0, and the count 2 is written with its lowest byte first.
  Bytes bytes = {1, 0, 2, 0, 0, 0};
  auto add = [&](const PolicyRecord& p) {
    uint32_t n = static_cast<uint32_t>(p.name.size());
    // Lowest byte first again: "zz" has length 2 and gives 2, 0, 0, 0. The length keeps a name
    // from running into the record after it.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(n >> (8 * i)));
    bytes.insert(bytes.end(), p.name.begin(), p.name.end());
    // The record's own layout comes from encode() and is not pinned here; only its place after the
    // name is.
    Bytes rec = p.encode();
    bytes.insert(bytes.end(), rec.begin(), rec.end());
  };
  add(one.policies[1]);  // "Z" sorts before "zz" byte-wise
  add(one.policies[0]);
  Blake3 expect;
  expect.update(bytes.data(), bytes.size());
  EXPECT_EQ(rls::policy_digest(&one), expect.digest());
}

// Footprints of writes, derived at compile time and again by the validator.
TEST(WriteFootprint, KeysClaimNoMoreThanTheStatementWrites) {
  struct Case {
    const char* sql;
    // True when the footprint names a key, false when it falls back to KeyFull.
    bool keyed;
    TableSet written;
    TableSet read;
  };
  // Ids 0, 1 and 2 are accounts, items and tags. A key is claimed only if the statement touches a
  // single known row: two inserted rows lose it, and so does a delete that cascades. Deleting an
  // account by id writes {0, 1}, because its items go too, while updating its balance writes {0}
  // and keeps the key.
  const Case cases[] = {
      {"INSERT INTO tags (name, n) VALUES ($1, 1)", true, {2}, {}},
      {"INSERT INTO tags (name, n) VALUES ($1, 1), ($2, 2)", false, {2}, {}},
      // A replaced tags row has no children: still keyed.
      {"INSERT OR REPLACE INTO tags (name) VALUES ($1)", true, {2}, {}},
      // accounts has a UNIQUE email index: the replaced row may sit at another key.
      {"INSERT OR REPLACE INTO accounts (id, owner) VALUES ($1, 'o')", false, {0, 1}, {1, 3}},
      {"INSERT INTO accounts (id, owner) VALUES ($1, 'o') ON CONFLICT (id) DO UPDATE SET owner = 'p'", false, {0},
       {1, 3}},
      {"INSERT INTO accounts (id, owner) VALUES ($1, 'o')", true, {0}, {1, 3}},
      // Deleting an account cascades into items, which the statement writes too.
      {"DELETE FROM accounts WHERE id = $1", false, {0, 1}, {0, 1, 3}},
      // No child acts on an UPDATE of accounts.
      {"UPDATE accounts SET balance = 1 WHERE id = $1", true, {0}, {0, 1, 3}},
      {"DELETE FROM items WHERE id = $1", true, {1}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = compile(c.sql);
    ASSERT_TRUE(r.ok()) << r.error().display();
    const Footprint& f = r.value().plan.footprint;
    EXPECT_EQ(!std::holds_alternative<KeyFull>(f.key), c.keyed);
    EXPECT_EQ(f.tables_written, c.written);
    EXPECT_EQ(f.tables_read, c.read);
    EXPECT_FALSE(f.read_only);
    expect_round_trip(r.value().plan);
  }
}

// Bit 0 is set for both updates, and assigning email adds bit 1, giving 0b11. Changing owner
// leaves that bit clear.
TEST(WriteFootprint, UpdateIndexBitsFollowTheAssignedColumns) {
  auto r = compile("UPDATE accounts SET email = 'x' WHERE id = $1");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r.value().plan.footprint.indexes_used, 0b11u);
  auto other = compile("UPDATE accounts SET owner = 'x' WHERE id = $1");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.value().plan.footprint.indexes_used, 0b1u);
}

}  // namespace
}  // namespace orvane::prepare_test
