// Run bookkeeping: the two tables, run ids, the failed-run record, the run
// listing, the target check, the digests and the two guards of a run.
#include "database/rretl/lineage.h"

#include "rretl/run_fixture.h"

namespace orvane::rretl_test {
namespace {

// Covers the bookkeeping around a run: which table and column may be transformed, the two
// bookkeeping tables, the ids and failure rows, and the digests that show whether stored data has
// changed. Tests that need a write session open one, call the functions on it and then commit or
// roll back; both take the session by move, so it must not be used afterwards. Digests are
// compared with ones taken from an ordered SELECT over the same rows, and residual rows also with
// an order-free sum. One test follows the rule that runs on a column unwind from the newest.
class Lineage : public RunDb {};

TEST_F(Lineage, CheckTargetRefusesWhatNoRunMayTouch) {
  sql({"CREATE TABLE Users (id INTEGER PRIMARY KEY, email TEXT, n INTEGER)",
       "CREATE TABLE pair (a INTEGER, b INTEGER, v TEXT, PRIMARY KEY (a, b))",
       "CREATE TABLE q (id INTEGER PRIMARY KEY, \"a\"\"b\" TEXT)", "CREATE TABLE RRETL_ARCHIVES (id INTEGER PRIMARY KEY, residual TEXT)",
       "CREATE TABLE rretl_map_dirty (id INTEGER PRIMARY KEY, v TEXT)"});
  struct Case {
    std::string tbl, col, expected;
  };
  const std::string kept = "; transforming it is refused";
  // Table names match without regard to case, column names do not: `USERS` finds `Users`, but
  // `EMAIL` is not found. The bookkeeping refusal quotes the stored spelling where this test
  // created the table, so `rretl_archives` is answered as `RRETL_ARCHIVES`, while
  // `RRETL_MAP_CURSOR`, not created here, is quoted as passed. `rretl_map_dirty` shows that the
  // prefix alone does not reserve a name: it gets as far as the column check.
  const std::vector<Case> cases = {
      {"rretl_lineage", "c", "unsupported: `rretl_lineage` is rRETL bookkeeping" + kept},
      {"rretl_map_run", "c", "unsupported: `rretl_map_run` is rRETL bookkeeping" + kept},
      {"rretl_residual", "c", "unsupported: `rretl_residual` is rRETL bookkeeping" + kept},
      {"rretl_versions", "c", "unsupported: `rretl_versions` is rRETL bookkeeping" + kept},
      {"rretl_archives", "residual", "unsupported: `RRETL_ARCHIVES` is rRETL bookkeeping" + kept},
      {"RRETL_ARCHIVES", "residual", "unsupported: `RRETL_ARCHIVES` is rRETL bookkeeping" + kept},
      {"rretl_map_state", "c", "unsupported: `rretl_map_state` is rRETL bookkeeping" + kept},
      {"RRETL_MAP_CURSOR", "c", "unsupported: `RRETL_MAP_CURSOR` is rRETL bookkeeping" + kept},
      {"rretl_archive_members", "c", "unsupported: `rretl_archive_members` is rRETL bookkeeping" + kept},
      {"rretl_map_dirty", "nope", "unsupported: no column `nope` in `rretl_map_dirty`"},
      {"ingest_stats", "c", "unsupported: no table named `ingest_stats`"},
      {"pair", "v",
       "unsupported: `pair` has a 2-column primary key; rretl needs a single row identity \u2014 a one-column PK or "
       "an implicit rowid"},
      {"users", "id", "unsupported: transforming the PRIMARY KEY in place would change row identity; refused"},
      {"users", "EMAIL", "unsupported: no column `EMAIL` in `Users`"},
      {"nosuch", "c", "unsupported: no table named `nosuch`"},
      {"q", "a\"b", ""},
      {"USERS", "email", ""},
  };
  for (const Case& c : cases) {
    auto got = rretl::check_target(*db_, c.tbl, c.col);
    if (c.expected.empty()) {
      ASSERT_TRUE(got.ok()) << c.tbl << "." << c.col << ": " << got.error().display();
    } else {
      ASSERT_FALSE(got.ok()) << c.tbl << "." << c.col;
      EXPECT_EQ(got.error().display(), c.expected) << c.tbl << "." << c.col;
    }
  }
  auto users = rretl::check_target(*db_, "USERS", "email");
  ASSERT_TRUE(users.ok());
  EXPECT_EQ(users->table, "Users");
  EXPECT_EQ(users->key_column, "id");
  EXPECT_EQ(users->column_type, ColumnType::Text);
}

TEST_F(Lineage, CheckTargetRefusesRowLevelSecurity) {
  sql({"CREATE TABLE docs (id INTEGER PRIMARY KEY, tenant INTEGER, c TEXT)",
       "CREATE POLICY r ON docs FOR SELECT USING (true)"});
  // A policy by itself changes nothing; it is enabling row-level security that gets the same
  // target refused.
  ASSERT_TRUE(rretl::check_target(*db_, "docs", "c").ok());
  sql({"ALTER TABLE docs ENABLE ROW LEVEL SECURITY"});
  auto got = rretl::check_target(*db_, "docs", "c");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Unsupported);
  EXPECT_NE(got.error().display().find("`docs` has row-level security enabled"), std::string::npos);
}

TEST_F(Lineage, TablesAreCreatedOnceAndForeignShapesRefused) {
  auto s = session();
  ASSERT_TRUE(s);
  auto tables = db_->list_tables();
  ASSERT_TRUE(tables.ok());
  ASSERT_TRUE(ensure_rretl_tables(*s, *tables).ok());
  auto id = next_rretl_run_id(*s);
  ASSERT_TRUE(id.ok()) << id.error().display();
  EXPECT_EQ(*id, 1);
  ASSERT_TRUE(WriteSession::commit(std::move(s)).ok());
  // A second call finds both in shape and creates nothing.
  s = session();
  // Listed again after the commit, because ensure_rretl_tables is handed the list and the earlier
  // one was taken before the tables existed.
  tables = db_->list_tables();
  ASSERT_TRUE(tables.ok());
  ASSERT_TRUE(ensure_rretl_tables(*s, *tables).ok());
  WriteSession::rollback(std::move(s));

  struct Case {
    std::string ddl, drop;
  };
  // The first table has the right name but other columns. The second has the right column names
  // with pk_enc ahead of run_id, which would misplace values in a positional INSERT such as the
  // ones further down, where the run id comes first.
  const std::vector<Case> foreign = {
      {"CREATE TABLE rretl_lineage (run_id INTEGER PRIMARY KEY, note TEXT)", "DROP TABLE rretl_lineage"},
      {"CREATE TABLE rretl_residual (pk_enc BLOB, run_id INTEGER, residual, PRIMARY KEY (run_id, pk_enc))",
       "DROP TABLE rretl_residual"},
  };
  sql({"DROP TABLE rretl_lineage", "DROP TABLE rretl_residual"});
  for (const Case& c : foreign) {
    sql({c.ddl});
    auto fs = session();
    auto listed = db_->list_tables();
    ASSERT_TRUE(listed.ok());
    Status r = ensure_rretl_tables(*fs, *listed);
    ASSERT_FALSE(r.ok()) << c.ddl;
    EXPECT_NE(r.error().display().find("is NOT rretl's bookkeeping table"), std::string::npos) << r.error().display();
    WriteSession::rollback(std::move(fs));
    // The failed-run record meets the same refusal and writes nothing.
    EXPECT_FALSE(rretl::log_failed_run(*db_, "l", "t", "c", EngineError::unsupported("x")).ok());
    // Dropped so that the next case meets just its own foreign table.
    sql({c.drop});
  }
}

TEST_F(Lineage, RunIdsAndTheFailedRunRecord) {
  auto log = rretl_log(*db_);
  // Before a run has been recorded the log reads as an empty list, not as an error.
  ASSERT_TRUE(log.ok()) << log.error().display();
  EXPECT_TRUE(log->empty());

  ASSERT_TRUE(rretl::log_failed_run(*db_, "flip", "t", "n", EngineError::unsupported("nope")).ok());
  ASSERT_TRUE(rretl::log_failed_run(*db_, "flip", "t", "n", EngineError::corrupt("bad")).ok());
  log = rretl_log(*db_);
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].run_id, 1);
  EXPECT_EQ((*log)[1].run_id, 2);
  EXPECT_EQ((*log)[0].outcome, "failed");
  EXPECT_EQ((*log)[0].error, "unsupported: nope");
  EXPECT_EQ((*log)[1].error, "database corrupt: bad");
  EXPECT_EQ((*log)[1].lens, "flip");
  EXPECT_EQ((*log)[1].tbl, "t");
  EXPECT_EQ((*log)[1].col, "n");
  // A failed run still gets a complete row: step 1, hashes as empty text and not NULL, 0 rows, and
  // 2 in verified.
  const Rows stored = rows("SELECT step_no, forward_hash, rex_hash, source_hash, rows, verified FROM rretl_lineage");
  for (const ValueList& r : stored) {
    EXPECT_EQ(r[0].as_int(), 1);
    EXPECT_EQ(r[1].as_text(), "");
    EXPECT_EQ(r[2].as_text(), "");
    EXPECT_EQ(r[3].as_text(), "");
    EXPECT_EQ(r[4].as_int(), 0);
    EXPECT_EQ(r[5].as_int(), 2);
  }
  // Deleting the newest row frees its id again.
  sql({"DELETE FROM rretl_lineage WHERE run_id = 2"});
  auto s = session();
  // The next id follows the highest one still in the table, not a counter that remembers deleted
  // runs: with run 1 left, 2 is handed out again.
  auto id = next_rretl_run_id(*s);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 2);
  WriteSession::rollback(std::move(s));

}

TEST_F(Lineage, ColumnDigestPagesInKeyOrder) {
  // The key column has no type, so one table holds integer, real, text and blob keys, and paging
  // has to cross from one kind to the next.
  sql({"CREATE TABLE u (k PRIMARY KEY, v)"});
  struct Case {
    uint64_t chunk;
    size_t rows;
  };
  // The cases sit around page boundaries: no rows, less than a page, a page filled exactly (3 rows
  // by 3), a short last page (7 = 3 + 3 + 1) and all rows within one page of 4096. The digest must
  // not depend on the page size.
  const std::vector<Case> cases = {{1, 0}, {1, 1}, {1, 3}, {1, 7}, {3, 0}, {3, 1}, {3, 3}, {3, 7}, {4096, 7}};
  const std::vector<std::string> inserts = {
      "INSERT INTO u VALUES (1, 'one')",     "INSERT INTO u VALUES (2.5, x'00ff')", "INSERT INTO u VALUES ('b', NULL)",
      "INSERT INTO u VALUES (x'7a', 2.25)",  "INSERT INTO u VALUES (-4, -4)",       "INSERT INTO u VALUES ('a', 'two')",
      "INSERT INTO u VALUES (x'00', 7)",
  };
  for (const Case& c : cases) {
    sql({"DELETE FROM u"});
    for (size_t i = 0; i < c.rows; ++i) sql({inserts[i]});
    ChunkScope scope(c.chunk);
    auto s = session();
    Blake3 h;
    auto n = rretl::column_digest(*s, "u", "k", "v", h);
    // Rolled back ahead of the ASSERT, which would return from the test with the session still
    // open.
    WriteSession::rollback(std::move(s));
    ASSERT_TRUE(n.ok()) << n.error().display();
    EXPECT_EQ(*n, c.rows) << c.chunk;
    EXPECT_EQ(rretl::digest_hex(h), digest_of("SELECT v FROM u ORDER BY k")) << c.chunk << " " << c.rows;
  }
}

// The digest pass reads residual rows in place: every kind a residual can
// hold, NULLs after longer values, empty texts and blobs, must frame as
// the values the table answers with.
TEST_F(Lineage, ResidualsOfEveryKindDigestAsTheirValues) {
  auto s = session();
  auto tables = db_->list_tables();
  ASSERT_TRUE(ensure_rretl_tables(*s, *tables).ok());
  ASSERT_TRUE(WriteSession::commit(std::move(s)).ok());
  const Value residuals[] = {
      Value::text("a residual longer than sixteen bytes"), Value::null(), Value::integer(-7), Value::null(),
      Value::real(2.5), Value::real(-0.0), Value::boolean(true), Value::boolean(false), Value::timestamp(1700000000),
      Value::blob(std::string(40, 'q')), Value::null(), Value::blob(std::string()), Value::text(""),
      Value::integer(INT64_MIN), Value::text("\u00e9t\u00e9")};
  for (size_t i = 0; i < std::size(residuals); ++i) {
    // Key i is 32 bytes of value i, so key order equals insertion order and the residuals are read
    // in the sequence of the array, which is what puts a NULL right after a long text.
    const Value params[] = {Value::integer(9), Value::blob(std::string(32, static_cast<char>(i))), residuals[i]};
    ASSERT_TRUE(db_->query_without_context("INSERT INTO rretl_residual VALUES ($1, $2, $3)", params).ok());
  }
  const std::string select = "SELECT pk_enc, residual FROM rretl_residual WHERE run_id = 9 ORDER BY pk_enc";
  ResidualRowSum expected_sum;
  for (const ValueList& row : rows(select)) {
    // Key and residual are framed into one string before being added, so the sum covers which
    // residual belongs to which key and not just the two sets of values.
    std::string framed;
    append_framed_value(framed, row[0]);
    append_framed_value(framed, row[1]);
    expected_sum.add(framed);
  }
  auto w = session();
  ResidualRowSum sum;
  std::vector<ValueList> seen;
  // The callback turns the views into Values on the spot, so the rows can be compared after the
  // pass has moved on. Returning ok_status lets the pass continue.
  auto d = residual_digest(*w, 9, &sum, [&](const row::ColumnView& pk, const row::ColumnView& r) {
    seen.push_back({pk.to_value(), r.to_value()});
    return ok_status();
  });
  ASSERT_TRUE(d.ok()) << d.error().display();
  EXPECT_EQ(d->first, digest_of(select, true));
  EXPECT_EQ(d->second, std::size(residuals));
  EXPECT_TRUE(sum == expected_sum);
  const std::vector<ValueList> answered = rows(select);
  ASSERT_EQ(seen.size(), answered.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(values_equal_canonical(seen[i][0], answered[i][0])) << i;
    EXPECT_TRUE(values_equal_canonical(seen[i][1], answered[i][1])) << i << " " << answered[i][1].debug_string();
  }
  WriteSession::rollback(std::move(w));
}

TEST_F(Lineage, ResidualDigestAndItsGuard) {
  auto s = session();
  auto tables = db_->list_tables();
  ASSERT_TRUE(ensure_rretl_tables(*s, *tables).ok());
  ASSERT_TRUE(WriteSession::commit(std::move(s)).ok());
  struct Case {
    uint64_t chunk;
    int rows;
  };
  for (const Case& c : std::vector<Case>{{1, 0}, {1, 1}, {1, 3}, {1, 7}, {3, 0}, {3, 1}, {3, 3}, {3, 7}}) {
    sql({"DELETE FROM rretl_residual"});
    // The order-free sum of the rows as written, fed newest first.
    ResidualRowSum written;
    std::vector<std::string> framed;
    for (int i = 0; i < c.rows; ++i) {
      // (i * 5) % 7 gives 0, 5, 3, 1, 6, 4, 2 for i = 0 to 6: distinct keys, inserted out of key
      // order. An even i stores its own number as text, an odd i stores NULL, and the tampering
      // statements below rely on both.
      const Value params[] = {Value::integer(5), Value::blob(std::string(32, static_cast<char>('a' + (i * 5) % 7))),
                              i % 2 ? Value::null() : Value::text(std::to_string(i))};
      ASSERT_TRUE(db_->query_without_context("INSERT INTO rretl_residual VALUES ($1, $2, $3)", params).ok());
      framed.emplace_back();
      append_framed_value(framed.back(), params[1]);
      append_framed_value(framed.back(), params[2]);
    }
    for (auto row = framed.rbegin(); row != framed.rend(); ++row) written.add(*row);
    // A row of another run lies next to those of run 5; if the digest read past its run, the
    // count, the hash and the sum would all be off.
    ASSERT_TRUE(db_->query_without_context("INSERT INTO rretl_residual VALUES (6, x'00', 1)", {}).ok());
    ChunkScope scope(c.chunk);
    auto w = session();
    ResidualRowSum read;
    auto d = residual_digest(*w, 5, &read);
    ASSERT_TRUE(d.ok()) << d.error().display();
    EXPECT_TRUE(read == written) << c.chunk << " " << c.rows;
    const std::string expected =
        digest_of("SELECT pk_enc, residual FROM rretl_residual WHERE run_id = 5 ORDER BY pk_enc", true);
    EXPECT_EQ(d->first, expected) << c.chunk << " " << c.rows;
    EXPECT_EQ(d->second, static_cast<uint64_t>(c.rows));
    EXPECT_TRUE(verify_residual_hashes(*w, 5, expected, "reverting").ok());
    WriteSession::rollback(std::move(w));
  }
  // Editing or deleting one residual row breaks the guard.
  const std::string intact =
      digest_of("SELECT pk_enc, residual FROM rretl_residual WHERE run_id = 5 ORDER BY pk_enc", true);
  // The last pass of the loop left seven rows for run 5, with residuals '0', '2', '4', '6' and
  // three NULLs. Their sum is the reference for the edits below.
  ResidualRowSum intact_sum;
  {
    auto w = session();
    ASSERT_TRUE(residual_digest(*w, 5, &intact_sum).ok());
    WriteSession::rollback(std::move(w));
  }
  // Each edit also moves the order-free sum: one value changed, one row
  // gone, and two rows' residuals swapped, which keeps every value but not
  // the pairing.
  for (std::string_view tamper :
       {"UPDATE rretl_residual SET residual = 'z' WHERE run_id = 5 AND residual IS NULL",
        "DELETE FROM rretl_residual WHERE run_id = 5 AND residual = '0'",
        "UPDATE rretl_residual SET residual = CASE residual WHEN '0' THEN '2' ELSE '0' END WHERE run_id = 5 AND "
        "residual IN ('0', '2')"}) {
    // Each edit is made in a session of its own and rolled back, so the next one starts from the
    // intact rows.
    auto w = session();
    ASSERT_TRUE(w->query(tamper, {}).ok());
    ResidualRowSum tampered;
    ASSERT_TRUE(residual_digest(*w, 5, &tampered).ok());
    EXPECT_FALSE(tampered == intact_sum) << tamper;
    // The last argument is the operation being guarded; it ends up in the refusal text, here as
    // "putback would fabricate data".
    Status r = verify_residual_hashes(*w, 5, intact, "putback");
    ASSERT_FALSE(r.ok()) << tamper;
    EXPECT_EQ(r.error().display(),
              "database corrupt: run 5's residuals no longer hash to what the apply wrote \u2014 tampered or deleted "
              "at rest; putback would fabricate data, refused");
    WriteSession::rollback(std::move(w));
  }
}

TEST_F(Lineage, OnlyTheNewestAppliedRunUnwinds) {
  auto s = session();
  auto tables = db_->list_tables();
  ASSERT_TRUE(ensure_rretl_tables(*s, *tables).ok());
  // With no applied run on the column the answer is corruption, not a plain refusal, because the
  // caller holds run 1 to be applied and the table disagrees.
  EXPECT_EQ(last_applied_run(*s, 1, "t", "n").error().display(),
            "database corrupt: rretl run 1 claims outcome 'applied' but no applied run tops `t.n`");
  for (int64_t id : {1, 2}) {
    // The row keeps its default step number, which has to be 1 for the UPDATE below to match run
    // 2.
    rretl::LineageRow row;
    row.run_id = id;
    row.tbl = "t";
    row.col = "n";
    row.outcome = "applied";
    ASSERT_TRUE(rretl::insert_lineage(*s, row).ok());
  }
  EXPECT_TRUE(last_applied_run(*s, 2, "t", "n").ok());
  EXPECT_EQ(last_applied_run(*s, 1, "t", "n").error().display(),
            "unsupported: rretl run 1 is buried under run 2 on `t.n` \u2014 runs unwind LIFO; revert or putback run 2 "
            "first");
  // Once run 2 is marked reverted it no longer counts, and run 1 becomes the newest applied run.
  // All of this happens in one uncommitted session, so the lookup has to see that session's own
  // writes.
  ASSERT_TRUE(s->query("UPDATE rretl_lineage SET outcome = 'reverted' WHERE run_id = 2 AND step_no = 1", {}).ok());
  EXPECT_TRUE(last_applied_run(*s, 1, "t", "n").ok());
  WriteSession::rollback(std::move(s));
}

TEST(RunText, NamesAreQuotedAndValuesBounded) {
  struct Case {
    std::string got, expected;
  };
  const std::string big(1048576, 'a');
  // Up to 64 bytes are shown whole; a longer value is cut and its full size added. In the text of
  // 63 letters and two 2-byte characters, 67 bytes in all, the first of those characters would
  // straddle the limit, so the cut falls back to 63. The 65-byte blob shows 64 elements: the
  // leading 1 and 63 more from the lambda, whose loop starts at 1. Quoting doubles inner quotes,
  // so a name that contains some stays a single identifier.
  const std::vector<Case> cases = {
      {rretl::quote_ident("plain"), "\"plain\""},
      {rretl::quote_ident("a\"b"), "\"a\"\"b\""},
      {rretl::quote_ident("c\" = $1, \"secret"), "\"c\"\" = $1, \"\"secret\""},
      {rretl::bounded_debug(Value::text("abc")), "Text(\"abc\")"},
      {rretl::bounded_debug(Value::text(std::string(64, 'x'))), "Text(\"" + std::string(64, 'x') + "\")"},
      {rretl::bounded_debug(Value::text(big)), "Text(\"" + std::string(64, 'a') + "\u2026\" (1048576 bytes))"},
      // A cut never splits a character: 63 bytes then a two-byte one.
      {rretl::bounded_debug(Value::text(std::string(63, 'a') + "\u00e9\u00e9")),
       "Text(\"" + std::string(63, 'a') + "\u2026\" (67 bytes))"},
      {rretl::bounded_debug(Value::blob(std::string(65, '\1'))), "Blob([1" + [] {
         std::string s;
         for (int i = 1; i < 64; ++i) s += ", 1";
         return s;
       }() + "\u2026] (65 bytes))"},
      {rretl::bounded_debug(Value::integer(-5)), "Int(-5)"},
      {rretl::kind_and_length(Value::text("hello world")), "Text(11 bytes)"},
      {rretl::kind_and_length(Value::integer(1)), "Int(8 bytes)"},
      {rretl::kind_and_length(Value::blob(std::string(3, 'x'))), "Blob(3 bytes)"},
      {rretl::kind_and_length(Value::null()), "Null"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace orvane::rretl_test
