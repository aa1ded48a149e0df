// Apply, revert and put-back of column transforms: the main road, the page
// boundaries, the refusals, and the cases where a run must not touch rows
// or functions other than its own.
#include "database/rretl/runs.h"

#include <functional>
#include <utility>

#include "database/handle/session.h"
#include "database/rretl/lineage.h"
#include "rretl/run_fixture.h"

namespace orvane::rretl_test {
namespace {

// Shared ground for the run tests: a fresh database with table t and two lenses, flip on numbers
// and redact on anything. The tests take the state as text through column() or as a digest through
// digest_of(), call apply, revert or put-back, and compare the state again. Both helpers read with
// plain SELECTs, so what a run claims in its report or lineage is held against a reading that does
// not come from the run.
class Runs : public RunDb {
 protected:
  // The base opens db_, which the rest needs, and the functions are stored before the lenses that
  // name them. Row 3 has a NULL label and a NULL in the ANY column, so runs over those columns
  // meet a null as well.
  void SetUp() override {
    RunDb::SetUp();
    define_common();
    sql({"CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, label TEXT, a ANY)",
         "INSERT INTO t VALUES (1, 10, 'alpha', 1), (2, -20, 'beta', 'x'), (3, 30, NULL, NULL)"});
    // flip is its own inverse, since neg(neg(x)) = x. redact writes a constant, stores the source
    // through keep as its residual, and gets it back through unmask, which returns its second
    // argument.
    ASSERT_EQ(lens_count("flip", LensClass::Bijective, "neg", "neg"), "ok");
    ASSERT_EQ(lens_count("redact", LensClass::Residual, "mask", "unmask", "keep"), "ok");
  }
  // Answers the error's text instead of a flag, so a failed comparison with "ok" prints the
  // reason. A lens with a rex gets a residual of type Any; one without gets no residual type.
  std::string lens_count(std::string_view name, LensClass cls, std::string_view f, std::string_view inv,
                         std::optional<std::string_view> rex = std::nullopt) {
    auto r = create_lens(*db_, name, cls, f, rex, inv, rex ? std::optional(ColumnType::Any) : std::nullopt, {});
    return r.ok() ? "ok" : r.error().display();
  }
  // The values in key order as one text, such as Int(10),Int(-20),Int(30), and an empty text for
  // no rows. The column goes into the SELECT as given: callers may pass an expression such as n ||
  // label, and must quote an unusual name themselves.
  std::string column(std::string_view col, std::string_view table = "t", std::string_view key = "id") {
    std::string out;
    for (const ValueList& r : rows("SELECT " + std::string(col) + " FROM " + std::string(table) + " ORDER BY " +
                                   std::string(key))) {
      if (!out.empty()) out += ",";
      out += r.at(0).debug_string();
    }
    return out;
  }
  // Answers none when the run has no lineage row, which keeps it apart from the outcomes a run can
  // record.
  std::string outcome(int64_t run) {
    Rows r = rows("SELECT outcome FROM rretl_lineage WHERE run_id = $1", {Value::integer(run)});
    return r.empty() ? "none" : std::string(r[0][0].as_text());
  }
  // Values are parted by a space and rows are not parted at all, so it suits the selects of a
  // single lineage row.
  std::string rendered_row(const std::string& select) {
    std::string out;
    for (const ValueList& r : rows(select)) {
      for (const Value& v : r) out += v.debug_string() + " ";
    }
    return out;
  }
  // A report becomes run/rows/residuals, as in 1/4/0 for run 1 over four rows, and a failure
  // becomes its message, so one comparison covers both.
  static std::string shown(const Result<RunReport>& r) {
    if (!r.ok()) return r.error().display();
    return std::to_string(r->run_id) + "/" + std::to_string(r->rows) + "/" + std::to_string(r->residuals);
  }
};

// Applies both lenses, holds the lineage digests against digests taken from the table, then undoes
// redact by revert and flip by put-back. The two runs are on different columns, so neither stands
// in the way of the other.
TEST_F(Runs, ApplyThenRevertAtEveryPageBoundary) {
  // With pages of 3, the counts 0, 1, 3 and 7 give no row, a part page, one full page, and two
  // full pages with one row over. In the last case 2100 rows fit one page and are read back as
  // 1024, 1024 and 52.
  struct Case {
    uint64_t chunk;
    int rows;
  };
  // The last reads a page back in slices of 1024 rows. Rows 1 and 5 hold
  // labels too large for a revert to keep in memory: their residuals are
  // read by key among the others'.
  for (const Case& c : std::vector<Case>{{1, 0}, {1, 1}, {1, 3}, {1, 7}, {3, 0}, {3, 1}, {3, 3}, {3, 7}, {4096, 2100}}) {
    sql({"DELETE FROM t"});
    for (int i = 0; i < c.rows; ++i) {
      std::string label = "v" + std::to_string(i);
      // The resize keeps the first characters and pads the rest: row 1 becomes v1 followed by
      // 69998 times the letter b.
      if (i == 1 || i == 5) label.resize(70000, static_cast<char>('a' + i));
      const Value p[] = {Value::integer(i * 3 + 1), Value::integer(i * 7 - 9), Value::text(std::move(label))};
      ASSERT_TRUE(db_->query_without_context("INSERT INTO t (id, n, label) VALUES ($1, $2, $3)", p).ok());
    }
    // Taken before the applies, as nothing else keeps the source. The expected negation is
    // computed by SQL with -n, so it does not lean on the stored function neg.
    const std::string n_before = column("n"), label_before = column("label");
    const std::string source = digest_of("SELECT label FROM t ORDER BY id");
    const std::string negated = column("-n");
    // Lives until the end of this pass of the loop, so the next case's page size starts from an
    // unset variable.
    ChunkScope scope(c.chunk);
    auto flip = rretl_apply(*db_, "flip", "t", "n");
    ASSERT_TRUE(flip.ok()) << flip.error().display();
    EXPECT_EQ(flip->rows, static_cast<uint64_t>(c.rows));
    EXPECT_EQ(flip->residuals, 0u);
    EXPECT_EQ(column("n"), negated);
    auto redact = rretl_apply(*db_, "redact", "t", "label");
    ASSERT_TRUE(redact.ok()) << redact.error().display();
    EXPECT_EQ(redact->residuals, static_cast<uint64_t>(c.rows));
    Rows lineage = rows("SELECT source_hash, output_hash, residual_hash, rows, verified FROM rretl_lineage "
                        "WHERE run_id = $1",
                        {Value::integer(redact->run_id)});
    ASSERT_EQ(lineage.size(), 1u);
    EXPECT_EQ(lineage[0][0].as_text(), source);
    EXPECT_EQ(lineage[0][1].as_text(), digest_of("SELECT label FROM t ORDER BY id"));
    // The residual digest covers key and residual in pk_enc order, not in the table's order. A run
    // without residuals records an empty text, hence the last argument, while the source and
    // output digests over no rows are still the digest of nothing.
    EXPECT_EQ(lineage[0][2].as_text(),
              digest_of("SELECT pk_enc, residual FROM rretl_residual WHERE run_id = " +
                            std::to_string(redact->run_id) + " ORDER BY pk_enc",
                        true));
    EXPECT_EQ(lineage[0][3].as_int(), c.rows);
    EXPECT_EQ(lineage[0][4].as_int(), 2);
    // The masked labels are all one value, so the restore below can get the sources from nowhere
    // but the residuals.
    if (c.rows > 0) { EXPECT_EQ(rows("SELECT DISTINCT label FROM t").size(), 1u); }

    // The count of residuals in a restore's report is zero even for a run that had them; the rows
    // restored are in the middle.
    EXPECT_EQ(shown(rretl_revert(*db_, redact->run_id)),
              std::to_string(redact->run_id) + "/" + std::to_string(c.rows) + "/0");
    EXPECT_EQ(shown(rretl_putback(*db_, flip->run_id)),
              std::to_string(flip->run_id) + "/" + std::to_string(c.rows) + "/0");
    EXPECT_EQ(column("n"), n_before) << c.chunk << " " << c.rows;
    EXPECT_EQ(column("label"), label_before);
    EXPECT_EQ(outcome(redact->run_id), "reverted");
    EXPECT_EQ(outcome(flip->run_id), "putback");
    // A revert also deletes the residuals it used. The table is shared by all cases of the loop,
    // so leftovers would show here.
    EXPECT_TRUE(rows("SELECT * FROM rretl_residual").empty());
  }
}

// The keys are an integer, a real, a text and a blob, which sort in that order. Pages of 1 and 3
// make the walk resume after a number and after a text, so the resume must compare keys across
// kinds. The revert at the end of a pass gives the next page size the same start.
TEST_F(Runs, AnUntypedKeyOfEveryKind) {
  sql({"CREATE TABLE u (k PRIMARY KEY, v INTEGER)",
       "INSERT INTO u VALUES (1, 1), (2.5, 2), ('b', 3), (x'7a', 4)"});
  for (uint64_t chunk : {1, 3}) {
    ChunkScope scope(chunk);
    auto run = rretl_apply(*db_, "flip", "u", "v");
    ASSERT_TRUE(run.ok()) << run.error().display();
    EXPECT_EQ(column("v", "u", "k"), "Int(-1),Int(-2),Int(-3),Int(-4)");
    ASSERT_TRUE(rretl_revert(*db_, run->run_id).ok());
    EXPECT_EQ(column("v", "u", "k"), "Int(1),Int(2),Int(3),Int(4)");
  }
}

// A revert finds each residual as its check read it: residuals of every
// kind come back as they went in, those too large to keep in memory
// (read by key) between those kept.
TEST_F(Runs, ResidualsOfEveryKindRevertToTheirValues) {
  // The column has no declared type, so it can hold each kind of value and also the text that
  // redact writes over them.
  sql({"CREATE TABLE mix (id INTEGER PRIMARY KEY, v)"});
  const Value values[] = {Value::integer(-7),        Value::real(2.5),         Value::real(-1e300),
                          Value::boolean(true),      Value::timestamp(-86400), Value::blob(std::string(3, '\x01')),
                          Value::text("short"),      Value::null(),            Value::text(std::string(300, 'w')),
                          Value::blob(std::string()), Value::integer(INT64_MAX), Value::text(std::string(70000, 'q')),
                          Value::boolean(false),     Value::text(std::string())};
  for (size_t i = 0; i < std::size(values); ++i) {
    const Value row[] = {Value::integer(static_cast<int64_t>(i)), values[i]};
    ASSERT_TRUE(db_->query_without_context("INSERT INTO mix VALUES ($1, $2)", row).ok());
  }
  const std::string before = column("v", "mix", "id");
  // The mask gives the same text whatever it is given, null included, so the kinds and values
  // survive in the residuals alone.
  auto applied = rretl_apply(*db_, "redact", "mix", "v");
  ASSERT_TRUE(applied.ok()) << applied.error().display();
  // Makes sure the apply did change the column; otherwise the last comparison would pass with
  // nothing restored.
  ASSERT_NE(column("v", "mix", "id"), before);
  auto reverted = rretl_revert(*db_, applied->run_id);
  ASSERT_TRUE(reverted.ok()) << reverted.error().display();
  EXPECT_EQ(column("v", "mix", "id"), before);
}

// Some refusals come before a run starts and leave no trace in the log; the others come from
// inside a run, which is rolled back but recorded as failed. The logged flag says which kind a
// case is. In both, the data stays as it was.
TEST_F(Runs, RefusalsBeforeAndInsideTheRun) {
  sql({"CREATE TABLE dup (id INTEGER PRIMARY KEY, v INTEGER NOT NULL)", "INSERT INTO dup VALUES (1, 5), (2, -5)",
       "CREATE TABLE nn (id INTEGER PRIMARY KEY, v TEXT NOT NULL)", "INSERT INTO nn VALUES (1, 'a')"});
  // Squaring sends 5 and -5 both to 25, so rows 1 and 2 of dup collide.
  define("sq", 1, {}, {{spell::OpCode::LoadLocal, 0}, {spell::OpCode::LoadLocal, 0}, {spell::OpCode::Mul, 0},
                       {spell::OpCode::Return, 0}});
  define("nul", 1, {Value::null()}, {{spell::OpCode::LoadConst, 0}, {spell::OpCode::Return, 0}});
  // Past the collision map's first few doublings: the last row's image is
  // the first row's.
  sql({"CREATE TABLE dupbig (id INTEGER PRIMARY KEY, v INTEGER NOT NULL)"});
  {
    // One transaction for the 3000 inserts. Row 3000 holds -1, whose square is the 1 that row 1
    // already gave, so the collision can be seen only if the map still knows its very first entry.
    auto s = session();
    for (int64_t i = 1; i <= 3000; ++i) {
      const Value row[] = {Value::integer(i), Value::integer(i < 3000 ? i : -1)};
      ASSERT_TRUE(s->query("INSERT INTO dupbig VALUES ($1, $2)", row).ok());
    }
    ASSERT_TRUE(WriteSession::commit(std::move(s)).ok());
  }
  // Each record is wrong in its own way: square collides, nulls writes a null into a NOT NULL
  // column, lossy declares that it cannot be undone, and bent turns every value back into 0, so 10
  // does not come back.
  put_lens("square", LensClass::Bijective, hash("sq"), hash("keep"));
  put_lens("nulls", LensClass::Bijective, hash("nul"), hash("keep"));
  put_lens("lossy", LensClass::Lossy, hash("mask"), hash("keep"));
  put_lens("bent", LensClass::Bijective, hash("keep"), hash("zero"));
  struct Case {
    std::string pair, table, column, expected;
    bool logged;
  };
  // The order matters, because failed runs use up run numbers too: four logged cases stand before
  // bent, which is why its message names run 5. The case with T and the message with t show that
  // the table name is matched whatever its letter case.
  const std::vector<Case> cases = {
      {"nosuch", "t", "n", "unsupported: no lens pair named `nosuch`", false},
      {"lossy", "rretl_lineage", "lens",
       "unsupported: `lossy` is lossy: applying it in place would delete a source it declares it cannot recover "
       "\u2014 keep the source, or reclassify the pair",
       false},
      {"flip", "t", "id", "unsupported: transforming the PRIMARY KEY in place would change row identity; refused",
       false},
      {"flip", "T", "nope", "unsupported: no column `nope` in `t`", false},
      {"flip", "t", "label",
       "unsupported: `flip` refuses row Int(1) of `t.label` (value Text(\"alpha\"): ", true},
      {"redact", "t", "n",
       "unsupported: `redact` maps Int(10) to Text(\"redacted\"), which does not fit `t.n` (declared int64); a "
       "type-changing pair needs an `any` column",
       true},
      {"square", "dup", "v",
       "unsupported: `square` maps two DIFFERENT source values of `dup.v` to the same (value, residual) \u2014 at "
       "most one could be recovered; the run is aborted (row Int(2))",
       true},
      {"nulls", "nn", "v", "", true},
      {"bent", "t", "n",
       "database corrupt: total verification FAILED: inverse of the transformed `t.n` does not reproduce the source "
       "(run 5); the transaction is rolled back and the column is untouched",
       true},
      {"square", "dupbig", "v",
       "unsupported: `square` maps two DIFFERENT source values of `dupbig.v` to the same (value, residual) \u2014 at "
       "most one could be recovered; the run is aborted (row Int(3000))",
       true},
  };
  size_t logged = 0;
  for (const Case& c : cases) {
    // column() reads t here whatever table the case names. Names such as nope or lens are no
    // columns of t, so for those the ids are compared instead.
    const std::string before = column(c.column == "label" || c.column == "n" ? c.column : "id");
    auto got = rretl_apply(*db_, c.pair, c.table, c.column);
    ASSERT_FALSE(got.ok()) << c.pair << " on " << c.table << "." << c.column;
    // Compared as a prefix, because some messages go on with the function's own error. The empty
    // text expected for nulls matches any message, so that case checks just the failure and its
    // record.
    EXPECT_EQ(got.error().display().substr(0, c.expected.size()), c.expected);
    EXPECT_EQ(column(c.column == "label" || c.column == "n" ? c.column : "id"), before);
    auto log = rretl_log(*db_);
    ASSERT_TRUE(log.ok());
    // Counts up over the whole loop: a refusal before the run must leave the log's length as it
    // was, and one inside the run must add exactly one record.
    if (c.logged) ++logged;
    ASSERT_EQ(log->size(), logged) << c.pair;
    if (c.logged) {
      EXPECT_EQ(log->back().outcome, "failed");
      EXPECT_EQ(log->back().lens, c.pair);
    }
  }
  EXPECT_TRUE(rows("SELECT * FROM rretl_residual").empty());
  // The same lens into a column declared any fits.
  EXPECT_TRUE(rretl_apply(*db_, "redact", "t", "a").ok());
}

// The verification holds every row's inverse against its source: one row
// on a later page, or a value equal to its source in another kind, fails
// the run; exact inverses pass.
TEST_F(Runs, AnInverseThatMissesOneRowFailsTheVerification) {
  using enum spell::OpCode;
  // off50(x): 51 for 50, else x; offr50(y, r): the same over r.
  define("off50", 1, {Value::integer(50), Value::integer(51)},
         {{LoadLocal, 0}, {LoadConst, 0}, {Eq, 0}, {JumpIfFalse, 6}, {LoadConst, 1}, {Return, 0}, {LoadLocal, 0},
          {Return, 0}});
  // Local 1 is the residual r, so the masked value y plays no part. The jump to 6 lands on the
  // second load of r, which returns it unchanged when it is not 50.
  define("offr50", 2, {Value::integer(50), Value::integer(51)},
         {{LoadLocal, 1}, {LoadConst, 0}, {Eq, 0}, {JumpIfFalse, 6}, {LoadConst, 1}, {Return, 0}, {LoadLocal, 1},
          {Return, 0}});
  // Adding 0.0 turns Int(10) into a real 10.0: the same number, but no longer the same kind.
  define("real", 1, {Value::real(0.0)}, {{LoadLocal, 0}, {LoadConst, 0}, {Add, 0}, {Return, 0}});
  // Three of the four lenses go forward with keep, which leaves the column as it is, and offr
  // stores a correct residual. What fails can therefore only be the inverse.
  put_lens("off", LensClass::Bijective, hash("keep"), hash("off50"));
  put_lens("offr", LensClass::Residual, hash("mask"), hash("offr50"), hash("keep"), ColumnType::Any);
  put_lens("real", LensClass::Bijective, hash("keep"), hash("real"));
  put_lens("same", LensClass::Bijective, hash("keep"), hash("keep"));
  // The value 50 sits in row 5: the fifth page when a page holds one row, the middle of the second
  // page when it holds three, and inside the one page at 4096. The other rows invert correctly, so
  // a check that stopped early would pass.
  sql({"CREATE TABLE w (id INTEGER PRIMARY KEY, n ANY)",
       "INSERT INTO w VALUES (1, 10), (2, 20), (3, 30), (4, 40), (5, 50), (6, 60), (7, 70)"});
  const std::string failed = "database corrupt: total verification FAILED";
  struct Case {
    const char* lens;
    bool passes;
  };
  for (uint64_t chunk : {1, 3, 4096}) {
    ChunkScope scope(chunk);
    for (const Case& c : {Case{"off", false}, Case{"offr", false}, Case{"real", false}, Case{"same", true}}) {
      auto run = rretl_apply(*db_, c.lens, "w", "n");
      if (c.passes) {
        ASSERT_TRUE(run.ok()) << run.error().display();
        // The passing lens is reverted so that its run is closed before the next page size. After
        // a failing one the rollback has already left the column alone, so the comparison below is
        // the same for both.
        ASSERT_TRUE(rretl_revert(*db_, run->run_id).ok());
      } else {
        ASSERT_FALSE(run.ok()) << c.lens << " " << chunk;
        EXPECT_EQ(run.error().display().substr(0, failed.size()), failed) << c.lens << " " << chunk;
      }
      EXPECT_EQ(column("n", "w"), "Int(10),Int(20),Int(30),Int(40),Int(50),Int(60),Int(70)");
    }
  }
}

// The two kinds of restore guard different things. A revert wants the column exactly as the run
// left it, by digest. A put-back accepts edits, but needs a residual for each row and checks that
// the restored source maps forward to the edited value again. Both want the residuals unaltered.
TEST_F(Runs, RevertAndPutbackGuards) {
  auto flip = rretl_apply(*db_, "flip", "t", "n");
  auto redact = rretl_apply(*db_, "redact", "t", "label");
  ASSERT_TRUE(flip.ok() && redact.ok());
  const std::string f = std::to_string(flip->run_id), r = std::to_string(redact->run_id);
  struct Case {
    std::string setup;
    bool revert;
    int64_t run;
    std::string expected;
  };
  // For the edit in row 2 the inverse returns the residual beta, whose forward image is redacted
  // and not edited, so the put-back cannot keep it. The two cases that alter residuals must stay
  // last: the clean-up after a case mends t but not the residual table, and a later case on redact
  // would meet the damage first.
  const std::vector<Case> cases = {
      {"", true, 99,
       "unsupported: no rretl run 99 in the lineage \u2014 without its lineage row the residuals are uninterpretable, "
       "and guessing is refused"},
      {"UPDATE t SET n = 5 WHERE id = 1", true, flip->run_id,
       "unsupported: `t.n` changed outside the pipeline since run " + f +
           " \u2014 its hash no longer matches the run's output; reverting would corrupt, so it is refused"},
      {"INSERT INTO t (id, n, label) VALUES (9, 1, 'redacted')", false, redact->run_id,
       "unsupported: row Int(9) of `t.label` has no residual in run " + r +
           " \u2014 it was inserted after the apply, and inverting it without a residual would fabricate what was "
           "never lost; delete the row or revert it by hand, then retry"},
      // Residuals are fetched a page at a time in their own key order; the
      // row named is still the first in the table's order.
      {"INSERT INTO t (id, n, label) VALUES (9, 1, 'redacted'), (8, 1, 'redacted'), (7, 1, 'redacted'), "
       "(6, 1, 'redacted'), (5, 1, 'redacted'), (4, 1, 'redacted')",
       false, redact->run_id,
       "unsupported: row Int(4) of `t.label` has no residual in run " + r +
           " \u2014 it was inserted after the apply, and inverting it without a residual would fabricate what was "
           "never lost; delete the row or revert it by hand, then retry"},
      {"UPDATE t SET label = 'edited' WHERE id = 2", false, redact->run_id,
       "unsupported: putback verification FAILED on row Int(2): the edit Text(\"edited\") is outside the pair's "
       "image \u2014 forward(inverse(Text(\"edited\"), r)) = Text(\"redacted\"), not Text(\"edited\"); the pair "
       "cannot carry this edit back, rolled back"},
      {"UPDATE rretl_residual SET residual = 'x' WHERE residual = 'beta'", true, redact->run_id,
       "database corrupt: run " + r +
           "'s residuals no longer hash to what the apply wrote \u2014 tampered or deleted at rest; reverting would "
           "fabricate data, refused"},
      {"DELETE FROM rretl_residual WHERE residual IS NULL", false, redact->run_id,
       "database corrupt: run " + r +
           "'s residuals no longer hash to what the apply wrote \u2014 tampered or deleted at rest; putback would "
           "fabricate data, refused"},
  };
  for (const Case& c : cases) {
    // The change is committed in a session of its own, so the restore finds it as finished work.
    // For a case without a setup the session commits nothing.
    auto s = session();
    if (!c.setup.empty()) { ASSERT_TRUE(s->query(c.setup, {}).ok()) << c.setup; }
    ASSERT_TRUE(WriteSession::commit(std::move(s)).ok());
    // Taken after the setup: a refused restore must leave the edited state, not bring back the
    // state before the edit.
    const std::string before = column("n") + column("label");
    auto got = c.revert ? rretl_revert(*db_, c.run) : rretl_putback(*db_, c.run);
    ASSERT_FALSE(got.ok()) << c.setup;
    EXPECT_EQ(got.error().display(), c.expected);
    EXPECT_EQ(column("n") + column("label"), before);
    // Undo the setup by hand so the next case starts from the applied runs.
    sql({"DELETE FROM t WHERE id >= 4", "UPDATE t SET n = -10 WHERE id = 1",
         "UPDATE t SET label = 'redacted' WHERE id = 2"});
  }
}

// A column changed since its run is refused as changed, whichever row of
// the restore would have failed first, or none: the rows past a failing
// row still count.
TEST_F(Runs, AChangedColumnIsRefusedAsChangedWhereverItsRestoreWouldStop) {
  // v equals the id in each row, which makes the undoing at the end of the loop a single
  // statement.
  sql({"CREATE TABLE w (id INTEGER PRIMARY KEY, v ANY, label TEXT)",
       "INSERT INTO w VALUES (1, 1, 'a'), (2, 2, 'b'), (3, 3, 'c'), (4, 4, 'd'), (5, 5, 'e')"});
  auto flip = rretl_apply(*db_, "flip", "w", "v");
  auto redact = rretl_apply(*db_, "redact", "w", "label");
  ASSERT_TRUE(flip.ok() && redact.ok());
  struct Case {
    std::string edit;
    int64_t run;
    std::string col;
  };
  // neg refuses a text, so the edits to x stop the inverse at that row, while 7 inverts to -7
  // without complaint. An inserted row has no residual for redact. Whatever stops the restore, the
  // answer must be the same.
  const std::vector<Case> cases = {
      // The inverse refuses the edited row: first, middle, last.
      {"UPDATE w SET v = 'x' WHERE id = 1", flip->run_id, "v"},
      {"UPDATE w SET v = 'x' WHERE id = 3", flip->run_id, "v"},
      {"UPDATE w SET v = 'x' WHERE id = 5", flip->run_id, "v"},
      // The edit inverts fine; only the digest tells.
      {"UPDATE w SET v = 7 WHERE id = 4", flip->run_id, "v"},
      // A row without a residual: first, middle, last.
      {"INSERT INTO w VALUES (0, 0, 'redacted')", redact->run_id, "label"},
      {"INSERT INTO w VALUES (25, 0, 'redacted')", redact->run_id, "label"},
      {"INSERT INTO w VALUES (9, 0, 'redacted')", redact->run_id, "label"},
  };
  for (const Case& c : cases) {
    // The page size moves the row that fails to the start, the middle or the end of a page, and
    // decides how many pages are already restored by then.
    for (uint64_t chunk : {1, 2, 4096}) {
      auto s = session();
      ASSERT_TRUE(s->query(c.edit, {}).ok()) << c.edit;
      ASSERT_TRUE(WriteSession::commit(std::move(s)).ok());
      const std::string before = column("v", "w") + column("label", "w");
      ChunkScope scope(chunk);
      auto got = rretl_revert(*db_, c.run);
      ASSERT_FALSE(got.ok()) << c.edit;
      EXPECT_EQ(got.error().display(), "unsupported: `w." + c.col + "` changed outside the pipeline since run " +
                                           std::to_string(c.run) +
                                           " \u2014 its hash no longer matches the run's output; reverting would "
                                           "corrupt, so it is refused")
          << c.edit << " / " << chunk;
      EXPECT_EQ(column("v", "w") + column("label", "w"), before) << c.edit << " / " << chunk;
      // Inserted rows have ids outside 1 to 5, and the flipped value of a row is its negated id,
      // so these two statements bring back what the applies left. The digests match again for the
      // next pass.
      sql({"DELETE FROM w WHERE id NOT BETWEEN 1 AND 5", "UPDATE w SET v = -id"});
    }
  }
  // Unchanged, a restore that fails for its own reason answers that: a
  // unique index made since the run meets row 1's source while row 2
  // still holds it.
  sql({"CREATE TABLE pair (id INTEGER PRIMARY KEY, v ANY)", "INSERT INTO pair VALUES (1, 1), (2, -1), (3, 5)"});
  auto paired = rretl_apply(*db_, "flip", "pair", "v");
  ASSERT_TRUE(paired.ok());
  // The flipped column holds -1, 1 and -5, all different, so the index can be made. Writing 1 back
  // into row 1 then meets the 1 still in row 2.
  sql({"CREATE UNIQUE INDEX pair_v ON pair (v)"});
  for (uint64_t chunk : {1, 2, 4096}) {
    ChunkScope scope(chunk);
    auto got = rretl_revert(*db_, paired->run_id);
    ASSERT_FALSE(got.ok()) << chunk;
    // The column itself is unchanged, so the message must not claim that it was. The wording of
    // the index error is left open.
    EXPECT_EQ(got.error().display().find("changed outside"), std::string::npos) << got.error().display();
    EXPECT_EQ(column("v", "pair"), "Int(-1),Int(1),Int(-5)") << chunk;
  }
  // Undone by hand, both runs revert.
  EXPECT_TRUE(rretl_revert(*db_, redact->run_id).ok());
  // flip is the older run, but redact was on another column, so nothing is stacked on it.
  EXPECT_TRUE(rretl_revert(*db_, flip->run_id).ok());
  EXPECT_EQ(column("v", "w") + column("label", "w"), "Int(1),Int(2),Int(3),Int(4),Int(5)"
                                                   "Text(\"a\"),Text(\"b\"),Text(\"c\"),Text(\"d\"),Text(\"e\")");
}

// The table is named T once and t once. Both runs must count as runs on one column, or the older
// could be undone beneath the newer.
TEST_F(Runs, RunsUnwindLastInFirstOutWhateverTheLetterCase) {
  auto older = rretl_apply(*db_, "flip", "T", "n");
  auto newer = rretl_apply(*db_, "flip", "t", "n");
  ASSERT_TRUE(older.ok() && newer.ok());
  // One spelling of the table is recorded for both runs, which is what lets them be recognised as
  // stacked.
  EXPECT_EQ(rows("SELECT DISTINCT tbl FROM rretl_lineage").size(), 1u);
  EXPECT_EQ(shown(rretl_putback(*db_, older->run_id)),
            "unsupported: rretl run 1 is buried under run 2 on `t.n` \u2014 runs unwind LIFO; revert or putback run 2 "
            "first");
  // Two flips had brought n back to its source values. This leaves the output of run 1 again, and
  // run 1 is now on top and can be undone in turn.
  ASSERT_TRUE(rretl_revert(*db_, newer->run_id).ok());
  EXPECT_EQ(shown(rretl_revert(*db_, newer->run_id)), "unsupported: rretl run 2 is already reverted");
  ASSERT_TRUE(rretl_putback(*db_, older->run_id).ok());
  // A closed run stays closed for both kinds of restore, and the message names how it was closed.
  // Letting it through would negate the column once more.
  EXPECT_EQ(shown(rretl_revert(*db_, older->run_id)),
            "unsupported: rretl run 1 has outcome `putback`; only an applied run can be reverted");
  EXPECT_EQ(shown(rretl_putback(*db_, older->run_id)),
            "unsupported: rretl run 1 has outcome `putback`; only an applied run can be putback-inverted");
  EXPECT_EQ(column("n"), "Int(10),Int(-20),Int(30)");
}

// flip keeps no residuals, so a row inserted after the apply can be inverted like any other; for
// redact the same insert is refused.
TEST_F(Runs, PutbackCarriesEditsAndNewRowsOfALensWithoutRex) {
  auto flip = rretl_apply(*db_, "flip", "t", "n");
  ASSERT_TRUE(flip.ok());
  sql({"UPDATE t SET n = 99 WHERE id = 2", "INSERT INTO t (id, n) VALUES (7, -8)"});
  // Four rows are restored, the new one included. The stored 99 becomes -99 and -8 becomes 8, and
  // both pass the check because negating them again gives the stored value.
  EXPECT_EQ(shown(rretl_putback(*db_, flip->run_id)), "1/4/0");
  EXPECT_EQ(column("n"), "Int(10),Int(-99),Int(30),Int(8)");
  EXPECT_EQ(outcome(flip->run_id), "putback");
}

TEST_F(Runs, TheRecordedFunctionsAreRunNotTheLensNameAsItStandsNow) {
  auto flip = rretl_apply(*db_, "flip", "t", "n");
  auto redact = rretl_apply(*db_, "redact", "t", "label");
  ASSERT_TRUE(flip.ok() && redact.ok());
  // Both names now stand for lenses that change nothing. A restore that looked up the name would
  // leave n negated and the labels redacted, so the values below come back only through the
  // functions of the run itself.
  ASSERT_EQ(lens_count("flip", LensClass::Bijective, "keep", "keep"), "ok");
  ASSERT_EQ(lens_count("redact", LensClass::Bijective, "keep", "keep"), "ok");
  ASSERT_TRUE(rretl_putback(*db_, redact->run_id).ok());
  ASSERT_TRUE(rretl_putback(*db_, flip->run_id).ok());
  EXPECT_EQ(column("n"), "Int(10),Int(-20),Int(30)");
  EXPECT_EQ(column("label"), "Text(\"alpha\"),Text(\"beta\"),Null");
}

TEST_F(Runs, QuotedNamesReachOnlyTheirOwnColumn) {
  // The second odd name, put into an UPDATE without doubling its quotes, would end the column name
  // early and assign to c and secret as well. Those two are real columns here, so such a slip
  // would change data that the test reads.
  sql({"CREATE TABLE q (id INTEGER PRIMARY KEY, \"a\"\"b\" INTEGER, c INTEGER, secret INTEGER, "
       "\"c\"\" = $1, \"\"secret\" INTEGER)",
       "INSERT INTO q VALUES (1, 1, 2, 3, 4), (2, 5, 6, 7, 8)"});
  for (std::string col : {"a\"b", "c\" = $1, \"secret"}) {
    auto run = rretl_apply(*db_, "flip", "q", col);
    ASSERT_TRUE(run.ok()) << col << ": " << run.error().display();
    ASSERT_TRUE(rretl_revert(*db_, run->run_id).ok());
    // Applied a second time and left so. The odd columns must end negated once, and c and secret
    // as inserted.
    ASSERT_TRUE(rretl_apply(*db_, "flip", "q", col).ok());
  }
  EXPECT_EQ(column("\"a\"\"b\"", "q") + column("c", "q") + column("secret", "q") + column("\"c\"\" = $1, \"\"secret\"", "q"),
            "Int(-1),Int(-5)Int(2),Int(6)Int(3),Int(7)Int(-4),Int(-8)");
}

TEST_F(Runs, MessagesAndTheFailedRecordKeepNoWholeCells) {
  sql({"CREATE TABLE big (id INTEGER PRIMARY KEY, c TEXT)"});
  // Seven characters and 1048576 times z make 1048583 bytes, the size that the messages below must
  // give.
  const std::string secret = "s3cret-" + std::string(1 << 20, 'z');
  const Value p[] = {Value::text(secret)};
  ASSERT_TRUE(db_->query_without_context("INSERT INTO big VALUES (1, $1)", p).ok());
  auto got = rretl_apply(*db_, "flip", "big", "c");
  ASSERT_FALSE(got.ok());
  const std::string message = got.error().display();
  EXPECT_LT(message.size(), 1000u);
  // The answer to the caller may show the start of the value, cut short, with its full size.
  EXPECT_NE(message.find("(value Text(\"s3cret-zzz"), std::string::npos) << message.substr(0, 300);
  EXPECT_NE(message.find(" (1048583 bytes))"), std::string::npos);
  auto log = rretl_log(*db_);
  ASSERT_TRUE(log.ok() && log->size() == 1);
  // The stored record is stricter: no part of the value, just its kind and size. It stays in the
  // database after the failed run, where the caller's message does not.
  EXPECT_EQ(log->back().error.find("s3cret"), std::string::npos) << log->back().error;
  EXPECT_NE(log->back().error.find("row Int(1) of `big.c` (value Text(1048583 bytes): "), std::string::npos)
      << log->back().error;
}

// The run is applied before the policies exist, so the two restores have a real run to refuse. The
// UPDATE policy admits tenant 1 alone: under it a rewrite would reach row 2 and pass over row 1.
TEST_F(Runs, RowLevelSecurityIsRefusedByAllThree) {
  sql({"CREATE TABLE docs (id INTEGER PRIMARY KEY, tenant INTEGER, c INTEGER)",
       "INSERT INTO docs VALUES (1, 0, 5), (2, 1, 6)"});
  auto run = rretl_apply(*db_, "flip", "docs", "c");
  ASSERT_TRUE(run.ok());
  sql({"CREATE POLICY r ON docs FOR SELECT USING (true)", "CREATE POLICY w ON docs FOR UPDATE USING (tenant = 1)",
       "ALTER TABLE docs ENABLE ROW LEVEL SECURITY"});
  // The three calls are made one after another on the same table and run. Since each is refused,
  // the run is still open for the next, and its outcome stays applied at the end.
  for (const Result<RunReport>& r : {rretl_revert(*db_, run->run_id), rretl_putback(*db_, run->run_id),
                                     rretl_apply(*db_, "flip", "docs", "c")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().display().find("`docs` has row-level security enabled"), std::string::npos);
  }
  EXPECT_EQ(column("c", "docs"), "Int(-5),Int(-6)");
  EXPECT_EQ(outcome(run->run_id), "applied");
}

// A table without triggers, or with AFTER UPDATE triggers only, has its
// rows rewritten by key, one with a BEFORE trigger or a generated column
// through the UPDATE statement; runs over the same rows must leave the same
// column, lineage digests and residuals either way.
TEST_F(Runs, RowsRewrittenByKeyOrByStatementLeaveTheSameRun) {
  // k1 has no trigger, k2 a BEFORE trigger, k3 a generated column and k4 an AFTER trigger. The
  // triggers merely select, so they decide the road and change no data.
  sql({"CREATE TABLE k1 (id INTEGER PRIMARY KEY, n INTEGER, label TEXT)",
       "CREATE TABLE k2 (id INTEGER PRIMARY KEY, n INTEGER, label TEXT)",
       "CREATE TRIGGER k2t BEFORE UPDATE ON k2 BEGIN SELECT 1 WHERE NEW.id < 0; END",
       "CREATE TABLE k3 (id INTEGER PRIMARY KEY, n INTEGER, label TEXT, g INTEGER GENERATED ALWAYS AS (n * 2))",
       "CREATE TABLE k4 (id INTEGER PRIMARY KEY, n INTEGER, label TEXT)",
       "CREATE TRIGGER k4t AFTER UPDATE ON k4 BEGIN SELECT 1 WHERE NEW.id < 0; END"});
  // The four tables get the same rows, with a NULL label in the fifth. Equal keys matter too,
  // because the residual digest includes the encoded key.
  for (const char* table : {"k1", "k2", "k3", "k4"}) {
    for (int i = 0; i < 7; ++i) {
      const Value p[] = {Value::integer(i * 5 - 4), Value::integer(i * 3 - 7),
                         i == 4 ? Value::null() : Value::text("v" + std::to_string(i))};
      ASSERT_TRUE(db_->query_without_context("INSERT INTO " + std::string(table) + " (id, n, label) VALUES ($1, $2, $3)", p).ok());
    }
  }
  struct Step {
    std::string lens, col;
  };
  // Seven rows in pages of 3, 3 and 1.
  ChunkScope scope(3);
  for (const Step& step : std::vector<Step>{{"redact", "label"}, {"flip", "n"}}) {
    std::string hashes[4], residuals[4], after[4], reverted[4];
    uint64_t keyed[4];
    for (int t = 0; t < 4; ++t) {
      const std::string table = "k" + std::to_string(t + 1);
      // The counter runs on across runs, so the apply's share is the difference. It is read before
      // the revert, whose rewrites would otherwise be counted too.
      const uint64_t before = keyed_rewrites();
      auto run = rretl_apply(*db_, step.lens, table, step.col);
      ASSERT_TRUE(run.ok()) << run.error().display();
      keyed[t] = keyed_rewrites() - before;
      after[t] = column(step.col, table);
      // The run number is left out of the select, as it differs between the tables while all the
      // rest must agree.
      hashes[t] = rendered_row("SELECT source_hash, output_hash, residual_hash, rows FROM rretl_lineage WHERE run_id = " +
                               std::to_string(run->run_id));
      residuals[t] = digest_of("SELECT pk_enc, residual FROM rretl_residual WHERE run_id = " +
                               std::to_string(run->run_id) + " ORDER BY pk_enc");
      ASSERT_TRUE(rretl_revert(*db_, run->run_id).ok());
      reverted[t] = column(step.col, table);
    }
    for (int t = 1; t < 4; ++t) {
      EXPECT_EQ(after[t], after[0]) << step.lens << " k" << t + 1;
      EXPECT_EQ(hashes[t], hashes[0]) << step.lens << " k" << t + 1;
      EXPECT_EQ(residuals[t], residuals[0]) << step.lens << " k" << t + 1;
      EXPECT_EQ(reverted[t], reverted[0]) << step.lens << " k" << t + 1;
      // Shows that the roads did differ: seven keyed rewrites for k4, none for k2 and k3. Without
      // this, the comparisons above could hold because all four tables took the same road.
      EXPECT_EQ(keyed[t], t == 3 ? 7u : 0u) << step.lens << " k" << t + 1;
    }
    EXPECT_EQ(keyed[0], 7u) << step.lens;
    // The generated column must follow n through apply and revert, though no run writes it.
    EXPECT_EQ(column("g", "k3"), column("n * 2", "k3")) << step.lens;
  }
}

// An AFTER UPDATE trigger that rewrites a row later in the walk: the row
// read with its page is stale by its turn, so the keyed rewrite must read
// it again, as the statement does. The same table with a BEFORE trigger
// beside (the statement road) must end the same after apply and revert.
TEST_F(Runs, ATriggerRewritingALaterRowLeavesWhatTheStatementLeaves) {
  // Ids go up in steps of 5, so updating one row appends a plus to the label of the next. The
  // braces stand for the table's name.
  const char* touch = " AFTER UPDATE ON {} BEGIN UPDATE {} SET label = label || '+' WHERE id = NEW.id + 5; END";
  auto trigger = [&](const std::string& table) {
    std::string text = "CREATE TRIGGER " + table + "_touch" + touch;
    // Replaces one pair of braces at a time until none is left; it ends because the table names
    // contain none.
    for (size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, table);
    return text;
  };
  // j1 has an AFTER trigger alone and is rewritten by key. The gate on j2 selects and changes
  // nothing, and is there to force the statement road.
  sql({"CREATE TABLE j1 (id INTEGER PRIMARY KEY, n INTEGER, label TEXT)", trigger("j1"),
       "CREATE TABLE j2 (id INTEGER PRIMARY KEY, n INTEGER, label TEXT)", trigger("j2"),
       "CREATE TRIGGER j2_gate BEFORE UPDATE ON j2 BEGIN SELECT 1 WHERE NEW.id < 0; END"});
  for (const char* table : {"j1", "j2"}) {
    for (int i = 0; i < 7; ++i) {
      const Value p[] = {Value::integer(i * 5), Value::integer(i * 3 - 7), Value::text("v" + std::to_string(i))};
      ASSERT_TRUE(db_->query_without_context("INSERT INTO " + std::string(table) + " (id, n, label) VALUES ($1, $2, $3)", p).ok());
    }
  }
  // With pages of 3 the touched row is sometimes in the page already read, as 5 after 0, and
  // sometimes in the next, as 15 after 10.
  ChunkScope scope(3);
  for (const char* lens : {"flip", "redact"}) {
    const std::string col = std::string(lens) == "flip" ? "n" : "label";
    std::string seen[2];
    for (int t = 0; t < 2; ++t) {
      const std::string table = "j" + std::to_string(t + 1);
      auto run = rretl_apply(*db_, lens, table, col);
      // Success and failure are both put into the text, so the test asks that the two roads agree
      // without fixing which result is right. Label is read along with n because the trigger
      // changes it even when the lens works on n.
      seen[t] = (run.ok() ? outcome(run->run_id) : run.error().display()) + " | " + column("n || label", table);
      if (run.ok()) {
        auto back = rretl_revert(*db_, run->run_id);
        seen[t] += " | " + (back.ok() ? std::string("reverted") : back.error().display()) + " | " +
                   column("n || label", table);
      }
    }
    EXPECT_EQ(seen[0], seen[1]) << lens;
  }
}

// Under every typed key the rows are walked, a page at a time, in the order
// the ORDER BY over the key reads them: the digests and the restored column
// are those of that order whatever the page size.
TEST_F(Runs, EveryTypedKeyIsWalkedInItsOrderByOrder) {
  // The keys are inserted out of their order, and the values are numbered by insertion. For the
  // integers the walk must give v1, v3, v2, v0, so a digest taken in insertion order would differ.
  struct KeyCase {
    std::string decl;
    std::vector<Value> keys;  // inserted in this order
  };
  const std::vector<KeyCase> cases = {
      {"INTEGER", {Value::integer(40), Value::integer(-5), Value::integer(3), Value::integer(0)}},
      {"TEXT COLLATE NOCASE", {Value::text("b"), Value::text("A"), Value::text("c"), Value::text("ab")}},
      {"TEXT", {Value::text("b"), Value::text("A"), Value::text("c"), Value::text("ab")}},
      {"REAL", {Value::real(2.5), Value::real(-1.0), Value::real(0.25), Value::real(100.0)}},
      {"BLOB", {Value::blob(Bytes{0x7a}), Value::blob(Bytes{0x01, 0x02}), Value::blob(Bytes{}), Value::blob(Bytes{0x01})}},
  };
  for (const KeyCase& c : cases) {
    for (uint64_t chunk : {1, 3, 4096}) {
      // Rebuilt for each page size, so no pass depends on the revert of the one before.
      sql({"DROP TABLE IF EXISTS w"});
      ASSERT_TRUE(db_->query_without_context("CREATE TABLE w (k " + c.decl + " PRIMARY KEY, v TEXT)", {}).ok());
      for (size_t i = 0; i < c.keys.size(); ++i) {
        const Value p[] = {c.keys[i], Value::text("v" + std::to_string(i))};
        ASSERT_TRUE(db_->query_without_context("INSERT INTO w VALUES ($1, $2)", p).ok());
      }
      const std::string where = c.decl + " / " + std::to_string(chunk);
      const std::string before = column("v", "w", "k");
      // Both digests are taken with ORDER BY k, the source before the apply and the output after
      // it. The blobs include an empty one and one that is the start of another, which the page
      // walk must neither skip nor read twice.
      const std::string source = digest_of("SELECT v FROM w ORDER BY k");
      ChunkScope scope(chunk);
      auto run = rretl_apply(*db_, "redact", "w", "v");
      ASSERT_TRUE(run.ok()) << where << ": " << run.error().display();
      Rows hashes = rows("SELECT source_hash, output_hash FROM rretl_lineage WHERE run_id = $1",
                         {Value::integer(run->run_id)});
      ASSERT_EQ(hashes.size(), 1u);
      EXPECT_EQ(hashes[0][0].as_text(), source) << where;
      EXPECT_EQ(hashes[0][1].as_text(), digest_of("SELECT v FROM w ORDER BY k")) << where;
      auto reverted = rretl_revert(*db_, run->run_id);
      ASSERT_TRUE(reverted.ok()) << where << ": " << reverted.error().display();
      EXPECT_EQ(column("v", "w", "k"), before) << where;
    }
  }
}

// A row's inverse may fail on a page written before a later row's forward
// refuses: the run answers what it answered when the whole column was
// transformed before any of it was verified.
TEST_F(Runs, TheTransformPassAnswersBeforeItsVerification) {
  // neg works on numbers, while the inverse divides 1 by 0 and so fails on any row.
  put_lens("brittle", LensClass::Bijective, hash("neg"), hash("refuse"));
  // The inverse's own failure, as the whole column answers it.
  std::string inverse_error;
  {
    // The whole column fits one page here, which gives the reference answer. The inner block ends
    // the scope before the loop sets page sizes of its own.
    ChunkScope scope(4096);
    auto got = rretl_apply(*db_, "brittle", "t", "n");
    ASSERT_FALSE(got.ok());
    inverse_error = got.error().display();
    // A forward refusal names the lens, so this makes sure the reference is the inverse's error
    // and not a refusal.
    ASSERT_EQ(inverse_error.find("brittle"), std::string::npos) << inverse_error;
  }
  struct Case {
    uint64_t chunk;
    std::string column, expected;
  };
  const std::string refusal = "unsupported: `brittle` refuses row Int(2) of `t.a` (value Text(\"x\"): ";
  // In column a, row 1 holds 1 and could already fail its inverse after a page of one row, but the
  // refusal of x in row 2 must be the answer. In column n the whole transform succeeds, so the
  // inverse's error is what remains.
  const std::vector<Case> cases = {
      {1, "a", refusal}, {2, "a", refusal}, {4096, "a", refusal}, {1, "n", inverse_error}, {2, "n", inverse_error}};
  for (const Case& c : cases) {
    const std::string before = column(c.column);
    ChunkScope scope(c.chunk);
    auto got = rretl_apply(*db_, "brittle", "t", c.column);
    ASSERT_FALSE(got.ok()) << c.column << " / " << c.chunk;
    EXPECT_EQ(got.error().display().substr(0, c.expected.size()), c.expected) << c.column << " / " << c.chunk;
    EXPECT_EQ(column(c.column), before);
  }
  EXPECT_TRUE(rows("SELECT * FROM rretl_residual").empty());
}

// Rows are mapped a slice ahead of their writes: a later row's refusal must
// still wait for the writes of the rows before it, in the answer and in
// the failed record.
TEST_F(Runs, AnEarlierRowsWriteFailureComesBeforeALaterRowsRefusal) {
  // Negated, row 1 gives -5 and passes, row 2 gives -1 and breaks the CHECK, and row 3 is a text
  // that neg refuses. Row 2 must be reported at each page size, also at 4096, where row 3 is in
  // the same page.
  sql({"CREATE TABLE chk (id INTEGER PRIMARY KEY, v ANY CHECK (v <> -1))",
       "INSERT INTO chk VALUES (1, 5), (2, 1), (3, 'x')"});
  for (uint64_t chunk : {1, 2, 4096}) {
    ChunkScope scope(chunk);
    auto got = rretl_apply(*db_, "flip", "chk", "v");
    ASSERT_FALSE(got.ok()) << chunk;
    const std::string answer = got.error().display();
    EXPECT_NE(answer.find("CHECK"), std::string::npos) << chunk << ": " << answer;
    EXPECT_EQ(answer.find("refuses"), std::string::npos) << chunk << ": " << answer;
    auto log = rretl_log(*db_);
    ASSERT_TRUE(log.ok());
    ASSERT_FALSE(log->empty());
    EXPECT_EQ(log->back().outcome, "failed");
    // The record must hold the same failure as the answer, word for word, not the refusal that was
    // waiting behind it.
    EXPECT_EQ(log->back().error, answer) << chunk;
    // Row 1 had been written by then, so its 5 shows that the rollback took that write back.
    EXPECT_EQ(column("v", "chk"), "Int(5),Int(1),Text(\"x\")");
  }
}

// A trigger can make a keyed UPDATE touch no row without any error: a
// RAISE(IGNORE) veto, or an earlier row's trigger deleting a row the page
// already holds. Each run must then fail and leave every table as it was.
TEST_F(Runs, AnUpdateThatChangesNoRowFailsTheWholeRun) {
  struct Case {
    std::string op, trigger;
  };
  // The veto skips row 2 before its update; the other trigger deletes row 2 as soon as row 1 is
  // updated. Either way the update of row 2 changes 0 rows, so one message fits all six cases.
  const std::string veto = "CREATE TRIGGER gate BEFORE UPDATE ON t BEGIN SELECT RAISE(IGNORE) WHERE OLD.id = 2; END";
  const std::string vanish = "CREATE TRIGGER gate AFTER UPDATE ON t BEGIN DELETE FROM t WHERE id = OLD.id + 1; END";
  const std::vector<Case> cases = {{"apply", veto},  {"revert", veto},  {"putback", veto},
                                   {"apply", vanish}, {"revert", vanish}, {"putback", vanish}};
  // An earlier run makes the bookkeeping tables.
  auto first = rretl_apply(*db_, "flip", "t", "n");
  ASSERT_TRUE(first.ok() && rretl_revert(*db_, first->run_id).ok());
  for (const Case& c : cases) {
    // Dropping the table takes the last case's trigger with it.
    sql({"DROP TABLE t", "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, label TEXT)",
         "INSERT INTO t VALUES (1, 10, 'alpha'), (2, -20, 'beta'), (3, 30, NULL)"});
    std::optional<int64_t> run;
    // A restore needs a run to undo, and that run has to be applied before the trigger exists, or
    // the apply itself would fail. It is the newest run on the column, so runs left open by
    // earlier cases do not bury it.
    if (c.op != "apply") {
      auto applied = rretl_apply(*db_, "redact", "t", "label");
      ASSERT_TRUE(applied.ok()) << applied.error().display();
      run = applied->run_id;
    }
    sql({c.trigger});
    // The state just before the call, taken after any apply of the case.
    const std::string table = column("label"), residuals = digest_of("SELECT residual FROM rretl_residual ORDER BY pk_enc");
    const std::string lineage = digest_of("SELECT run_id, outcome FROM rretl_lineage ORDER BY run_id");
    const size_t runs = rows("SELECT run_id FROM rretl_lineage").size();
    auto got = c.op == "apply"    ? rretl_apply(*db_, "redact", "t", "label")
               : c.op == "revert" ? rretl_revert(*db_, *run)
                                  : rretl_putback(*db_, *run);
    EXPECT_EQ(got.ok() ? "succeeded" : got.error().display(),
              "database corrupt: `t.label`: the update of row Int(2) changed 0 rows; rolled back")
        << c.op << " under " << c.trigger;
    // Row 1's update, and in the second kind of case the deletion of row 2, must be undone along
    // with the rest.
    EXPECT_EQ(column("label"), table) << c.op << " under " << c.trigger;
    EXPECT_EQ(digest_of("SELECT residual FROM rretl_residual ORDER BY pk_enc"), residuals) << c.op;
    // A failed apply leaves a record of itself, which therefore has to outlive the rollback. A
    // failed restore adds nothing, and its run stays applied and can be tried again.
    if (c.op == "apply") {
      // Only the failed run's own record is added.
      Rows log = rows("SELECT outcome FROM rretl_lineage ORDER BY run_id");
      ASSERT_EQ(log.size(), runs + 1) << c.op;
      EXPECT_EQ(log.back()[0].as_text(), "failed");
    } else {
      EXPECT_EQ(digest_of("SELECT run_id, outcome FROM rretl_lineage ORDER BY run_id"), lineage) << c.op;
      EXPECT_EQ(outcome(*run), "applied");
    }
  }
}

// What the paused Database::begin runs, once: another handle's apply.
std::function<void()> g_meanwhile;
// The slot is emptied before the call, because the other handle's apply begins a transaction as
// well and would come back here: without that it would start itself again. The attribute is for
// builds without the hook, where nothing refers to this function.
[[maybe_unused]] void run_meanwhile() {
  if (auto f = std::exchange(g_meanwhile, nullptr)) f();
}

// db_ starts its first apply, and while its begin is paused a second handle on the same file makes
// the bookkeeping tables and finishes a run. The paused apply must then cope with tables that were
// not there when it started.
TEST_F(Runs, FirstAppliesOnTwoHandlesBothLandWhenOneMadeTheTablesMeanwhile) {
  auto opened = testing::open_db(dir_.file("db"));
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<Database> other = std::move(opened).value();
  ASSERT_TRUE(db_->list_tables().ok() && other->list_tables().ok());  // neither has seen bookkeeping tables
  std::string theirs = "not run";
  // The closure holds references to locals of this test, so the slot is cleared after the apply in
  // case it was not used.
  g_meanwhile = [&] {
    auto r = rretl_apply(*other, "flip", "t", "n");
    theirs = r.ok() ? "" : r.error().display();
  };
#ifdef ORVANE_TEST_HOOKS
  set_begin_pause(&run_meanwhile);
#endif
  auto mine = rretl_apply(*db_, "redact", "t", "label");
#ifdef ORVANE_TEST_HOOKS
  // Taken out again at once, so that later transactions do not stop at the hook.
  set_begin_pause(nullptr);
#endif
  g_meanwhile = nullptr;
  // Without the hook the closure does not run and the text is still "not run", so the test fails
  // instead of passing without the overlap.
  EXPECT_EQ(theirs, "") << "(or the build has no ORVANE_TEST_HOOKS)";
  ASSERT_TRUE(mine.ok()) << mine.error().display();
  // The other handle's run took number 1. A 2 shows that this apply counted it, though it began
  // first.
  EXPECT_EQ(mine->run_id, 2);
  EXPECT_EQ(column("n") + column("label"),
            "Int(-10),Int(20),Int(-30)Text(\"redacted\"),Text(\"redacted\"),Text(\"redacted\")");
}

}  // namespace
}  // namespace orvane::rretl_test
