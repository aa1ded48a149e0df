// put_rows leaves the table as put_row of each row in turn leaves it: the
// same rows, the same count and the same refusal, with keys already stored,
// keys repeated within the run, and runs in either order, over a table large
// enough that the run crosses many leaves; rows written over rows that
// overflow their cell, and the other way round, leave every page accounted
// for.
#include <string>
#include <vector>

#include "database/bookkeeping/bookkeeping.h"
#include "database/handle/session.h"
#include "handle_fixture.h"

namespace orvane {
namespace session_put_rows_test {

using testing::TempDir;

struct PutCase {
  const char* name;
  std::vector<int64_t> stored;  // keys present before the run
  std::vector<int64_t> run;
  bool replace;
  // Value lengths of the stored rows and of the run's rows: past a cell's
  // room a value goes to overflow pages.
  size_t stored_len = 40;
  size_t run_len = 0;
};

std::vector<int64_t> span_of(int64_t from, int64_t to, int64_t step) {
  std::vector<int64_t> out;
  for (int64_t k = from; step > 0 ? k < to : k > to; k += step) out.push_back(k);
  return out;
}

std::vector<int64_t> joined(std::vector<int64_t> a, const std::vector<int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The table's rows in key order as text, its count, and the run's outcome.
struct Outcome {
  std::vector<std::string> rows;
  std::string count;
  std::string error;
  std::string verified;
};

Outcome run_case(const PutCase& c, bool batched) {
  TempDir dir;
  std::shared_ptr<Database> db;
  std::unique_ptr<WriteSession> session;
  Outcome out;
  std::vector<std::string> setup = {"CREATE TABLE t (k int64 PRIMARY KEY, v text)"};
  for (int64_t k : c.stored) {
    setup.push_back("INSERT INTO t (k, v) VALUES (" + std::to_string(k) + ", 'stored-" + std::to_string(k) +
                    "-" + std::string(c.stored_len, 'x') + "')");
  }
  out.error = testing::open_and_begin(dir.file("db"), "", setup, db, session);
  if (!out.error.empty()) return out;
  uint32_t table = 0;
  for (const TableDef& t : session->txn().bundle()->schema.tables)
    if (t.name == "t") table = t.id;
  // One row lent for every write, as the ingest marks lend theirs.
  Value row[] = {Value::integer(0), Value::text("")};
  const auto row_at = [&](size_t i) -> std::span<const Value> {
    row[0] = Value::integer(c.run[i]);
    row[1] = Value::text("run-" + std::to_string(i) + std::string(c.run_len, 'y'));
    return row;
  };
  Status st = ok_status();
  if (batched) {
    st = session->put_rows(table, c.run.size(), row_at, c.replace);
  } else {
    for (size_t i = 0; i < c.run.size() && st.ok(); ++i) st = session->put_row(table, row_at(i), c.replace);
  }
  out.error = st.ok() ? "" : st.error().display();
  Status walked = session->rows_after_key(table, {}, [&](ValueList&& r) -> Result<bool> {
    out.rows.push_back(r[0].debug_string() + "=" + r[1].debug_string());
    return true;
  });
  if (!walked.ok()) out.error += " / walk: " + walked.error().display();
  auto counted = session->query("SELECT count(*) FROM t", {});
  auto count = counted.ok() ? expect_rows(std::move(*counted)) : Result<Rows>(counted.error());
  out.count = count.ok() ? count->at(0).at(0).debug_string() : count.error().display();
  if (!st.ok()) {
    WriteSession::rollback(std::move(session));
    return out;
  }
  Engine& engine = session->txn().engine();
  Status committed = WriteSession::commit(std::move(session));
  Status verified = committed.ok() ? engine.verify() : committed;
  out.verified = verified.ok() ? "" : verified.error().display();
  return out;
}

TEST(SessionPutRowsTest, LeavesWhatPutRowInTurnLeaves) {
  const std::vector<int64_t> evens = span_of(0, 1200, 2);
  const std::vector<PutCase> cases = {
      {"new keys ascending into an empty table", {}, span_of(1, 700, 1), true},
      {"new keys between stored ones", evens, span_of(1, 1200, 2), true},
      {"stored keys replaced amid new ones", evens, span_of(500, 800, 1), true},
      {"a key repeated next to itself", evens, {3, 5, 5, 7, 9}, true},
      {"a key repeated far apart", evens, joined(span_of(1, 300, 2), {101}), true},
      {"the first and the last rows stored", evens, joined(joined({0}, span_of(1, 200, 2)), {1198}), true},
      {"every row stored", evens, span_of(0, 1200, 2), true},
      {"descending across stored keys", evens, span_of(999, 0, -1), true},
      {"a stored key refused without replace", evens, span_of(301, 320, 1), false},
      {"a repeated key refused without replace", {}, {1, 2, 3, 2, 4}, false},
      {"an empty run", evens, {}, true},
      {"overflowing rows written over small ones", evens, span_of(100, 140, 1), true, 40, 9000},
      {"small rows written over overflowing ones", evens, span_of(100, 140, 1), true, 9000, 0},
      {"overflowing rows written over overflowing ones", evens, span_of(100, 140, 1), true, 9000, 7000},
  };
  for (const PutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome want = run_case(c, false);
    const Outcome got = run_case(c, true);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.verified, "");
    EXPECT_EQ(want.verified, "");
  }
}

}  // namespace
}  // namespace orvane
