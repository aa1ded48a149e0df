// The window stage over small row sets: ranking functions, ntile,
// lag/lead, value functions, running aggregates and explicit frames.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "database/exec/window.h"
#include "engine_fixture.h"

namespace orvane::exec_test {
namespace {

// Sets just the function kind; partitioning, ordering, argument and frame keep their defaults
// until the helpers below fill them in.
WindowSpec fn(WindowFuncKind k) {
  WindowSpec w;
  w.function.kind = k;
  return w;
}
// Appends a key instead of replacing the list, so nested calls build a multi-key order with the
// innermost call as the first key. The spec is taken by value, which lets one base such as
// `ntile4` be ordered and reused without being changed.
WindowSpec ordered(WindowSpec w, uint16_t c, bool desc = false) {
  w.order_by.push_back(WindowOrderKey{prog({col(c)}), desc});
  return w;
}
WindowSpec with_arg(WindowSpec w, uint16_t c) {
  w.arg = prog({col(c)});
  return w;
}
// Covers aggregates that take a column. `count(*)` has no argument, so the test builds that spec
// by hand.
WindowSpec agg(AggKind k, uint16_t c) {
  WindowSpec w = with_arg(fn(WindowFuncKind::BuiltinAggregate), c);
  w.function.aggregate = k;
  return w;
}
// Replaces the whole frame, so it can wrap a spec that is already ordered. Leaving out the last
// parameter excludes no rows.
WindowSpec framed(WindowSpec w, FrameUnits u, FrameBound s, FrameBound e, FrameExclude x = FrameExclude::NoOthers) {
  w.frame = WindowFrame{u, s, e, x};
  return w;
}
// These two bounds carry literal offsets. An offset bound to a parameter needs
// `IntOrParam::param`, as `frame_p` does below.
FrameBound pre(int64_t n) { return FrameBound{FrameBoundKind::Preceding, IntOrParam::integer(n)}; }
FrameBound fol(int64_t n) { return FrameBound{FrameBoundKind::Following, IntOrParam::integer(n)}; }
FrameBound cur() { return FrameBound{FrameBoundKind::CurrentRow, {}}; }
FrameBound unb_pre() { return FrameBound{FrameBoundKind::UnboundedPreceding, {}}; }
FrameBound unb_fol() { return FrameBound{FrameBoundKind::UnboundedFollowing, {}}; }

// Rows of one column x (and y = x * 10 when asked), in input order; the
// window's result of each row in input order.
std::string run(const ValueList& xs, const WindowSpec& w, ValueList params = {}) {
  Rows rows;
  // A value that is not an Int gets a NULL y, because `as_int` is called only after the kind
  // check.
  for (const Value& x : xs) rows.push_back({x, x.is(ValueKind::Int) ? I(x.as_int() * 10) : N()});
  const Collation colls[] = {Collation::Binary, Collation::Binary};
  const WindowSpec ws[] = {w};
  auto st = window::apply_windows(rows, ws, colls, params, nullptr, nullptr);
  // On failure the rows are not looked at, since their result column cannot be relied on.
  if (!st.ok()) return st.error().display();
  std::string out;
  // The stage appends its result after x and y, which puts it at index 2. An empty `out` marks the
  // first row, which works because a literal is never empty text. Text results keep their SQL
  // quotes, hence expectations such as '1,2'.
  for (const ValueList& r : rows) out += (out.empty() ? "" : " ") + r[2].to_sql_literal();
  return out;
}

TEST(Windows, FunctionsAndFrames) {
  // The two 20s are peers, which separates the functions: rank skips to 4 after them while
  // dense_rank goes on to 3, cume_dist gives both 3/4, and the running sum gives both 10+20+20 =
  // 50 because the default frame ends at the last peer.
  const ValueList v = {I(10), I(20), I(20), I(30)};
  // Ten rows do not divide by four: 10/4 is 2 with 2 left over, so the first two buckets take
  // three rows and the other two take two.
  const ValueList ten = {I(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8), I(9), I(10)};
  // The gap between 2 and 4 tells RANGE from ROWS. With 2 PRECEDING, the row of 4 covers values 2
  // to 4 and gives '2,4'; counting rows would also have taken in the 1.
  const ValueList r = {I(1), I(2), I(4), I(5)};
  WindowSpec lag1 = with_arg(fn(WindowFuncKind::Lag), 0);
  lag1.function.operand = IntOrParam::integer(1);
  WindowSpec lag1d = lag1;
  // The default is an expression over the current row, not a constant: the first row has x = 1 and
  // y = 10, so its missing predecessor yields 10.
  lag1d.default_value = prog({col(1)});
  WindowSpec lead2 = with_arg(fn(WindowFuncKind::Lead), 0);
  lead2.function.operand = IntOrParam::integer(2);
  // A negative offset turns the direction round, so this reads the next row and leaves NULL on the
  // last one.
  WindowSpec lagneg = lag1;
  lagneg.function.operand = IntOrParam::integer(-1);
  // Counts within the frame, not the partition. Over `v`, the first row's frame holds one row and
  // gives NULL, while the frame of either 20 already reaches three rows and gives 20.
  WindowSpec nth3 = with_arg(fn(WindowFuncKind::NthValue), 0);
  nth3.function.operand = IntOrParam::integer(3);
  WindowSpec ntile4 = fn(WindowFuncKind::Ntile);
  ntile4.function.operand = IntOrParam::integer(4);
  // More buckets than rows: each of three rows gets a bucket of its own, and the numbers 4 to 20
  // go unused.
  WindowSpec ntile20 = ntile4;
  ntile20.function.operand = IntOrParam::integer(20);
  // Parameter index 0 is the one that messages call $1. The value arrives only with `run`'s
  // params, so its kind and range are checked at execution.
  WindowSpec ntile_p = ntile4;
  ntile_p.function.operand = IntOrParam::param(0);
  WindowSpec lag_p = lag1;
  lag_p.function.operand = IntOrParam::param(0);
  WindowSpec frame_p = framed(ordered(agg(AggKind::Sum, 0), 0), FrameUnits::Rows,
                              FrameBound{FrameBoundKind::Preceding, IntOrParam::param(0)}, cur());
  // With no argument, the row holding NULL is counted too. NULL sorts first, so the inputs 1,
  // NULL, 3 see 2, 1 and 3 rows, while `count(x)` gives 1, 0 and 2.
  WindowSpec count_star = ordered(fn(WindowFuncKind::BuiltinAggregate), 0);
  count_star.function.aggregate = AggKind::Count;

  // `params` comes last and defaults to empty, so only cases with a bound parameter spell it out.
  // The "unbound" case relies on that default to reach the error for a missing $1.
  struct Case {
    std::string what;
    ValueList xs;
    WindowSpec w;
    std::string expected;
    ValueList params = {};
  } cases[] = {
      {"row_number", v, ordered(fn(WindowFuncKind::RowNumber), 0), "1 2 3 4"},
      {"rank", v, ordered(fn(WindowFuncKind::Rank), 0), "1 2 2 4"},
      {"dense_rank", v, ordered(fn(WindowFuncKind::DenseRank), 0), "1 2 2 3"},
      {"percent_rank", v, ordered(fn(WindowFuncKind::PercentRank), 0),
       "0.0 " + float_literal_text(1.0 / 3) + " " + float_literal_text(1.0 / 3) + " 1.0"},
      {"cume_dist", v, ordered(fn(WindowFuncKind::CumeDist), 0), "0.25 0.75 0.75 1.0"},
      {"one-row partition", {I(5)}, ordered(fn(WindowFuncKind::PercentRank), 0), "0.0"},
      {"one-row cume_dist", {I(5)}, ordered(fn(WindowFuncKind::CumeDist), 0), "1.0"},
      {"ntile(4) of 10", ten, ordered(ntile4, 0), "1 1 1 2 2 2 3 3 4 4"},
      {"ntile(20) of 3", {I(1), I(2), I(3)}, ordered(ntile20, 0), "1 2 3"},
      {"lag(x,1)", r, ordered(lag1, 0), "NULL 1 2 4"},
      {"lag(x,1,y) default from the current row", r, ordered(lag1d, 0), "10 1 2 4"},
      {"lead(x,2)", r, ordered(lead2, 0), "4 5 NULL NULL"},
      {"lag(x,-1) is lead(x,1)", r, ordered(lagneg, 0), "2 4 5 NULL"},
      {"running sum over peers", v, ordered(agg(AggKind::Sum, 0), 0), "10 50 50 80"},
      {"sum without ORDER BY", v, agg(AggKind::Sum, 0), "80 80 80 80"},
      {"count(*) counts rows, count(x) non-NULL", {I(1), N(), I(3)}, count_star, "2 1 3"},
      {"count(x)", {I(1), N(), I(3)}, ordered(agg(AggKind::Count, 0), 0), "1 0 2"},
      {"last_value is the last peer", v, ordered(with_arg(fn(WindowFuncKind::LastValue), 0), 0), "10 20 20 30"},
      {"nth_value(x,3) before three rows", v, ordered(nth3, 0), "NULL 20 20 20"},
      {"ROWS 1 PRECEDING AND 1 FOLLOWING", {I(1), I(2), I(3), I(4), I(5)},
       framed(ordered(agg(AggKind::Sum, 0), 0), FrameUnits::Rows, pre(1), fol(1)), "3 6 9 12 9"},
      {"ROWS 3 FOLLOWING AND 5 FOLLOWING runs empty", {I(1), I(2), I(3), I(4), I(5)},
       framed(ordered(agg(AggKind::Sum, 0), 0), FrameUnits::Rows, fol(3), fol(5)), "9 5 NULL NULL NULL"},
      {"EXCLUDE CURRENT ROW on one row", {I(7)},
       framed(ordered(agg(AggKind::Sum, 0), 0), FrameUnits::Rows, pre(1), fol(1), FrameExclude::CurrentRow), "NULL"},
      {"GROUPS 1 PRECEDING AND CURRENT ROW", v,
       framed(ordered(agg(AggKind::Sum, 0), 0), FrameUnits::Groups, pre(1), cur()), "10 50 50 70"},
      {"RANGE 2 PRECEDING AND CURRENT ROW", r,
       framed(ordered(agg(AggKind::GroupConcat, 0), 0), FrameUnits::Range, pre(2), cur()), "'1' '1,2' '2,4' '4,5'"},
      {"RANGE 2 PRECEDING descending", {I(7), I(6), I(5), I(1)},
       framed(ordered(agg(AggKind::GroupConcat, 0), 0, true), FrameUnits::Range, pre(2), cur()),
       "'7' '7,6' '7,6,5' '1'"},
      {"EXCLUDE TIES keeps the current row", v,
       framed(ordered(agg(AggKind::GroupConcat, 0), 0), FrameUnits::Rows, unb_pre(), unb_fol(), FrameExclude::Ties),
       "'10,20,20,30' '10,20,30' '10,20,30' '10,20,20,30'"},
      {"EXCLUDE GROUP drops the peers", v,
       framed(ordered(agg(AggKind::GroupConcat, 0), 0), FrameUnits::Rows, unb_pre(), unb_fol(), FrameExclude::Group),
       "'20,20,30' '10,30' '10,30' '10,20,20'"},
      {"first_value over a fully excluded frame", {I(4)},
       framed(ordered(with_arg(fn(WindowFuncKind::FirstValue), 0), 0), FrameUnits::Rows, cur(), cur(),
              FrameExclude::CurrentRow),
       "NULL"},
      {"saturating offsets", {I(1), I(2), I(3)},
       framed(ordered(agg(AggKind::Sum, 0), 0), FrameUnits::Rows, pre(INT64_MAX), cur()), "1 3 6"},
      {"NULLs sort first ascending", {I(2), N(), I(1)}, ordered(fn(WindowFuncKind::RowNumber), 0), "3 1 2"},
      {"NULLs sort last descending", {I(2), N(), I(1)}, ordered(fn(WindowFuncKind::RowNumber), 0, true), "1 3 2"},
      {"ntile($1) of 0", v, ordered(ntile_p, 0), "type mismatch: argument of ntile must be a positive integer", {I(0)}},
      {"lag(x,$1) of text", v, ordered(lag_p, 0), "type mismatch: lag/lead offset must be an integer, got text", {T("1")}},
      {"lag(x,$1) of -2", r, ordered(lag_p, 0), "4 5 NULL NULL", {I(-2)}},
      {"lag(x,$1) unbound", r, ordered(lag_p, 0), "internal error (bug in orvane): window parameter $1 is not bound"},
      {"frame offset -1", r, frame_p, "type mismatch: frame offset must not be negative, got -1", {I(-1)}},
      {"frame offset 1.5", r, frame_p, "type mismatch: frame offset must be an integer, got float64", {F(1.5)}},
      {"frame offset $1 = 1", r, frame_p, "1 3 6 9", {I(1)}},
  };
  // `EXPECT_EQ` rather than an assertion lets the remaining cases run after a mismatch, and `what`
  // names the one that failed.
  for (const Case& c : cases) EXPECT_EQ(run(c.xs, c.w, c.params), c.expected) << c.what;
}

TEST(Windows, PartitionsStableOrderAndEmptyInput) {
  // Int 1 and Float 1.0 fall into one partition.
  Rows rows = {{I(1)}, {F(1.0)}, {I(2)}, {I(3)}};
  // Without an ORDER BY, row numbers follow input order inside each partition, which makes
  // partition membership visible in the result.
  WindowSpec rn = fn(WindowFuncKind::RowNumber);
  rn.partition_by = {prog({col(0)})};
  const Collation colls[] = {Collation::Binary};
  const WindowSpec ws[] = {rn};
  EXEC_ASSERT_OK(window::apply_windows(rows, ws, colls, {}, nullptr, nullptr));
  EXPECT_EQ(rows, (Rows{{I(1), I(1)}, {F(1.0), I(2)}, {I(2), I(1)}, {I(3), I(1)}}))
      << "equal keys keep input order, and the rows do not move";

  // NOCASE bare columns fold into one partition; an expression key does not.
  Rows texts = {{T("a")}, {T("A")}};
  // The spec in `ws` is reused unchanged. Only the column's collation differs, so the folding must
  // come from that list.
  const Collation nocase[] = {Collation::NoCase};
  EXEC_ASSERT_OK(window::apply_windows(texts, ws, nocase, {}, nullptr, nullptr));
  // "A" can be number 2 only if it joined the partition of "a"; on its own it would be number 1.
  EXPECT_EQ(texts[1][1], I(2));

  // No rows is a success that leaves the vector empty, not an error.
  Rows none;
  EXEC_ASSERT_OK(window::apply_windows(none, ws, colls, {}, nullptr, nullptr));
  EXPECT_TRUE(none.empty());

  // The host aggregates argument is null here, so the name cannot be resolved. The stage must
  // report that as an error result.
  WindowSpec host = fn(WindowFuncKind::UserAggregate);
  host.function.name = "mine";
  host.arg = prog({col(0)});
  const WindowSpec hs[] = {host};
  Rows one = {{I(1)}};
  EXPECT_EQ(outcome(window::apply_windows(one, hs, colls, {}, nullptr, nullptr)),
            "internal error (bug in orvane): validated plan out of bounds: host window aggregate is not registered on "
            "this connection");
}

// A host window aggregate over a sliding frame steps each entering row and
// inverts each leaving one; with an exclusion it makes one instance per row.
TEST(Windows, HostAggregateSlidesWithInverse) {
  // Held through a shared pointer because the aggregate instances are owned elsewhere and may be
  // gone by the time the test reads the calls.
  struct Log {
    std::string calls;
  };
  auto log = std::make_shared<Log>();
  // Records s for step, i for inverse and f for finalize, with the stepped or inverted number
  // behind the letter. `value` records nothing, so the expected string does not depend on how
  // often the running result is read.
  class Sum final : public PyAggregate {
   public:
    explicit Sum(std::shared_ptr<Log> l) : log_(std::move(l)) {}
    Status step(std::span<const Value> a) override {
      log_->calls += "s" + std::to_string(a[0].as_int());
      sum_ += a[0].as_int();
      return ok_status();
    }
    Result<Value> finalize() override {
      log_->calls += "f";
      return I(sum_);
    }
    Status inverse(std::span<const Value> a) override {
      log_->calls += "i" + std::to_string(a[0].as_int());
      sum_ -= a[0].as_int();
      return ok_status();
    }
    Result<Value> value() override { return I(sum_); }

   private:
    std::shared_ptr<Log> log_;
    int64_t sum_ = 0;
  };
  StoredFnSnapshot fns;
  // The factory captures the log by value as a shared pointer, so each instance it makes writes to
  // the same string.
  fns.host_aggregates.push_back({"hsum", 1, std::make_shared<HostAggregateFactory>([log] {
                                   return std::unique_ptr<PyAggregate>(new Sum(log));
                                 })});
  FnEnv env(fns);
  WindowSpec w = with_arg(fn(WindowFuncKind::UserAggregate), 0);
  w.function.name = "hsum";
  // The frames are {1}, {1,2} and {2,3}, which give the sums 1, 3 and 5 checked below.
  w = framed(ordered(w, 0), FrameUnits::Rows, pre(1), cur());
  Rows rows = {{I(1)}, {I(2)}, {I(3)}};
  const Collation colls[] = {Collation::Binary};
  const WindowSpec ws[] = {w};
  EXEC_ASSERT_OK(window::apply_windows(rows, ws, colls, {}, nullptr, env.host_aggregates()));
  EXPECT_EQ(rows, (Rows{{I(1), I(1)}, {I(2), I(3)}, {I(3), I(5)}}));
  // On the third row the entering 3 is stepped before the leaving 1 is inverted. The single f
  // shows that one instance served all three rows; an instance per row would finalize more often
  // and step rows again.
  EXPECT_EQ(log->calls, "s1s2s3i1f");
}

// Ordering a window's rows by key bytes must rank them as ordering by values
// does. One extra row in a partition of its own holds a Bool beside the
// numbers or texts, which no byte order can place, so that window orders by
// values: every other row's row_number and rank must come out the same,
// whether the Bool comes first (values from the start) or last (the keys
// already encoded are read back as values).
TEST(Windows, KeyByteOrderRanksAsTheValueOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Holds pairs that must tie although they are stored differently, 1 with 1.0 and -0.0 with 0,
  // along with NaN, a huge float and NULL.
  const ValueList numbers = {I(1), F(1.0), I(-3), F(-2.5), F(2.5), F(-0.0), I(0), F(nan), F(1e300), N()};
  // The explicit length 2 keeps the zero byte, at which a plain C string would end. "a" and "A"
  // tie under NOCASE, "ab" and "ab " under RTRIM.
  const ValueList texts = {T("a"), T(std::string("a\0", 2)), T("A"), T("ab"), T("ab "), T(""), T("b"), N()};
  struct Case {
    const char* name;
    const ValueList* pool;
    bool descending;
    Collation collation;
  };
  const Case cases[] = {
      {"numbers ascending", &numbers, false, Collation::Binary},
      {"numbers descending", &numbers, true, Collation::Binary},
      {"texts ascending", &texts, false, Collation::Binary},
      {"texts descending", &texts, true, Collation::Binary},
      {"texts nocase descending", &texts, true, Collation::NoCase},
      {"texts rtrim", &texts, false, Collation::Rtrim},
  };
  for (const Case& c : cases) {
    // row_number exposes the order among ties, while rank and dense_rank expose which rows count
    // as equal.
    for (WindowFuncKind kind : {WindowFuncKind::RowNumber, WindowFuncKind::Rank, WindowFuncKind::DenseRank}) {
      // Ordered by x, then by a second key y of a few values.
      WindowSpec w = ordered(ordered(fn(kind), 0, c.descending), 2, !c.descending);
      w.partition_by = {prog({col(1)})};
      const WindowSpec ws[] = {w};
      const Collation colls[] = {c.collation, Collation::Binary, c.collation};
      // Seeded anew in each round, so a pool yields the same rows for each function and a failure
      // can be repeated.
      std::mt19937 rng(23);
      Rows rows;
      // 120 rows over three partitions and a pool of at most ten values force many ties. The
      // second key draws from the first three pool entries, so full ties occur as well.
      for (int i = 0; i < 120; ++i)
        rows.push_back({(*c.pool)[rng() % c.pool->size()], I(rng() % 3), (*c.pool)[rng() % 3]});
      // Partition key 99 lies outside the 0 to 2 of the other rows, so the Bool changes how the
      // window is ordered but not the rank of any other row.
      const ValueList odd = {Value::boolean(true), I(99), N()};
      // Both copies must be taken before the first `apply_windows` call, which appends a result
      // column to the rows it is given.
      Rows values_last = rows;
      values_last.push_back(odd);
      Rows values_first = rows;
      values_first.insert(values_first.begin(), odd);
      EXEC_ASSERT_OK(window::apply_windows(rows, ws, colls, {}, nullptr, nullptr));
      EXEC_ASSERT_OK(window::apply_windows(values_last, ws, colls, {}, nullptr, nullptr));
      EXEC_ASSERT_OK(window::apply_windows(values_first, ws, colls, {}, nullptr, nullptr));
      // The result is column 3, after the three inputs. Rows behind the inserted first row are
      // shifted by one, hence `i + 1` for that copy and plain `i` for the other.
      for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i][3], values_first[i + 1][3]) << c.name << " " << static_cast<int>(kind) << " row " << i;
        ASSERT_EQ(rows[i][3], values_last[i][3]) << c.name << " " << static_cast<int>(kind) << " row " << i;
      }
    }
  }
}

}  // namespace
}  // namespace orvane::exec_test
