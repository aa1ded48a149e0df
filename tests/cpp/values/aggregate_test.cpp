/*
 * Runs the SQL aggregate accumulator through tables of inputs and compares the printed result or
 * the error text. Each case builds an AggState from a kind, a distinct flag and a collation, steps
 * its inputs in order and then consumes the state with finish(). The merge tests fill two states
 * separately and fold the second into the first before finishing. Input order matters in many
 * cases: it decides which of two equal values is kept and whether a sum overflows as an integer or
 * has already become a float.
 */
#include "types/expr/aggregate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace orvane {
namespace {

Value I(int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::real(v); }
Value T(std::string s) { return Value::text(std::move(s)); }

// The cases fill this by position, so the order of the fields matters; the defaults let a case
// name the kind alone.
struct Agg {
  AggKind kind;
  bool distinct = false;
  Collation collation = Collation::Binary;
};

// Steps every input (nullopt: count(*)'s missing argument) and returns the
// result, or the first error as "error: <display>".
std::string run(const Agg& a, const std::vector<std::optional<Value>>& inputs) {
  AggState s(a.kind, a.distinct, a.collation);
  for (const auto& in : inputs) {
    // Stops at the first refused input. finish() gives a plain value, so errors such as integer
    // overflow have to come out of step().
    Status st = s.step(in);
    if (!st.ok()) return "error: " + st.error().display();
  }
  // finish() is called on an rvalue: the state is used up and must not be stepped again.
  return std::move(s).finish().debug_string();
}

TEST(Aggregate, StepAndFinish) {
  struct Case {
    Agg agg;
    std::vector<std::optional<Value>> inputs;
    std::string expected;
  };
  // An empty optional is not the same as NULL: count() counts the first and skips the second.
  const std::optional<Value> star;
  // 500 integers, the same numbers as reals, and text look-alikes: the seen
  // keys outgrow their first table several times.
  std::vector<std::optional<Value>> ties;
  // An integer and the equal real share one distinct key, while the text "7" is a different key
  // from 7. The 1500 inputs therefore give 500 + 500 = 1000 distinct values.
  for (int i = 0; i < 500; ++i) {
    ties.push_back(I(i));
    ties.push_back(F(i));
    ties.push_back(T(std::to_string(i)));
  }
  // Integer sums are exact and fail on overflow, also for avg, but one real turns the sum into a
  // float: INT64_MAX, 1.0, 1 gives 9.223372036854776e18. total() is a float from the start. In min
  // and max, a later value replaces the held one only if it is strictly better, so of "b" and "B"
  // under NoCase the first stays. Distinct treats 0.0, -0.0 and 0 as one key and both NaNs as one.
  // group_concat skips NULL but not empty text, so two empty texts give a lone comma.
  const std::vector<Case> cases = {
      {{AggKind::Count}, {I(1), Value::null(), I(2)}, "Int(2)"},
      {{AggKind::Count}, {star, star, star}, "Int(3)"},
      {{AggKind::Count}, {}, "Int(0)"},
      {{AggKind::Sum}, {I(1), I(2)}, "Int(3)"},
      {{AggKind::Sum}, {I(1), F(2.5)}, "Float(3.5)"},
      {{AggKind::Sum}, {F(2.5), I(1)}, "Float(3.5)"},
      {{AggKind::Sum}, {}, "Null"},
      {{AggKind::Sum}, {Value::null(), Value::null()}, "Null"},
      {{AggKind::Sum}, {I(INT64_MAX), I(1)}, "error: arithmetic overflow"},
      {{AggKind::Sum}, {I(INT64_MIN), I(-1)}, "error: arithmetic overflow"},
      {{AggKind::Avg}, {I(INT64_MAX), I(1)}, "error: arithmetic overflow"},
      {{AggKind::Sum}, {I(INT64_MAX), F(1.0), I(1)}, "Float(9.223372036854776e18)"},
      {{AggKind::Total}, {}, "Float(0.0)"},
      {{AggKind::Total}, {I(1), F(0.5), Value::null()}, "Float(1.5)"},
      {{AggKind::Total}, {I(INT64_MAX), I(INT64_MAX)}, "Float(1.8446744073709552e19)"},
      {{AggKind::Avg}, {I(1), I(2)}, "Float(1.5)"},
      {{AggKind::Avg}, {}, "Null"},
      {{AggKind::Avg}, {Value::null()}, "Null"},
      {{AggKind::Sum}, {T("1")}, "error: type mismatch: sum() expects a number, got text"},
      {{AggKind::Avg}, {Value::timestamp(1)}, "error: type mismatch: avg() expects a number, got timestamp"},
      {{AggKind::Sum}, {Value::list({I(1)})}, "error: type mismatch: sum() expects a number, got null"},
      {{AggKind::Total}, {Value::boolean(true)}, "error: type mismatch: total() expects a number, got bool"},
      {{AggKind::Min}, {I(3), F(1.5), I(2)}, "Float(1.5)"},
      {{AggKind::Max}, {I(3), F(1.5), I(2)}, "Int(3)"},
      {{AggKind::Max, false, Collation::NoCase}, {T("b"), T("B")}, "Text(\"b\")"},
      {{AggKind::Max, false, Collation::NoCase}, {T("B"), T("b")}, "Text(\"B\")"},
      {{AggKind::Max, false, Collation::Binary}, {T("B"), T("b")}, "Text(\"b\")"},
      {{AggKind::Min}, {I(1), T("0")}, "Int(1)"},
      {{AggKind::Min}, {T("0"), I(1)}, "Int(1)"},
      {{AggKind::Max}, {T("z"), Value::blob(std::string("a"))}, "Blob([97])"},
      {{AggKind::Min}, {Value::boolean(true), I(0)}, "Bool(true)"},
      {{AggKind::Min}, {I(0), Value::boolean(true)}, "Int(0)"},
      {{AggKind::Min}, {Value::null(), I(4), Value::null()}, "Int(4)"},
      {{AggKind::Min}, {}, "Null"},
      {{AggKind::Min}, {F(NAN), F(1.0)}, "Float(1.0)"},
      {{AggKind::Count, true}, {I(1), F(1.0), I(1)}, "Int(1)"},
      {{AggKind::Count, true, Collation::NoCase}, {T("a"), T("A")}, "Int(1)"},
      {{AggKind::Count, true, Collation::Binary}, {T("a"), T("A")}, "Int(2)"},
      {{AggKind::Count, true}, {I(1), Value::timestamp(1), Value::boolean(true)}, "Int(3)"},
      {{AggKind::Sum, true}, {I(2), I(2), F(2.0), I(3)}, "Int(5)"},
      {{AggKind::Count, true}, ties, "Int(1000)"},
      {{AggKind::Count, true}, {F(0.0), F(-0.0), I(0), Value::null(), T(""), Value::blob(std::string())}, "Int(3)"},
      {{AggKind::Count, true}, {F(NAN), F(NAN), F(INFINITY), F(-INFINITY), F(INFINITY)}, "Int(3)"},
      {{AggKind::Count, true}, {Value::list({I(1)})}, "error: type mismatch: "
                                                        "a context list supports only `IN` membership, not use as a key"},
      {{AggKind::GroupConcat}, {I(1), T("x"), F(2.0)}, "Text(\"1,x,2.0\")"},
      {{AggKind::GroupConcat}, {Value::boolean(true), Value::timestamp(5), F(1e16)}, "Text(\"true,5,1e16\")"},
      {{AggKind::GroupConcat}, {Value::null(), T("")}, "Text(\"\")"},
      {{AggKind::GroupConcat}, {T(""), T("")}, "Text(\",\")"},
      {{AggKind::GroupConcat}, {}, "Null"},
      {{AggKind::GroupConcat}, {Value::blob(std::string("a"))},
       "error: type mismatch: group_concat() cannot render a blob as text"},
      {{AggKind::GroupConcat}, {Value::list({})}, "error: type mismatch: group_concat() cannot render a null as text"},
  };
  // Bound by reference, because the case number in the message is the distance of c from the start
  // of the vector; a copy would make it meaningless.
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.agg, c.inputs), c.expected)
        << agg_kind_name(c.agg.kind) << (c.agg.distinct ? " distinct" : "") << " case " << (&c - cases.data());
  }
}

TEST(Aggregate, Merge) {
  struct Case {
    // Target and source are described separately so that a case can pair states that do not match.
    Agg target, source;
    std::vector<std::optional<Value>> first, second;
    std::string expected;
  };
  // Merging acts as if the second inputs came after the first: on the NoCase tie the target's "a"
  // stays, and an empty side changes nothing. Order-dependent kinds, DISTINCT states and unequal
  // settings are refused with an internal error, since reaching merge with them is a mistake in
  // the caller.
  const std::vector<Case> cases = {
      {{AggKind::Count}, {AggKind::Count}, {I(1), I(2)}, {I(3)}, "Int(3)"},
      {{AggKind::Min}, {AggKind::Min}, {I(5), I(7)}, {I(2), I(9)}, "Int(2)"},
      {{AggKind::Min}, {AggKind::Min}, {I(5)}, {}, "Int(5)"},
      {{AggKind::Max}, {AggKind::Max}, {}, {I(2), F(2.5)}, "Float(2.5)"},
      {{AggKind::Max, false, Collation::NoCase}, {AggKind::Max, false, Collation::NoCase}, {T("a")}, {T("A")},
       "Text(\"a\")"},
      {{AggKind::Sum}, {AggKind::Sum}, {I(1)}, {I(2)},
       "error: internal error (bug in orvane): merge_ordered: sum() is order-dependent and never merges"},
      {{AggKind::GroupConcat}, {AggKind::GroupConcat}, {T("a")}, {T("b")},
       "error: internal error (bug in orvane): merge_ordered: group_concat() is order-dependent and never merges"},
      {{AggKind::Count, true}, {AggKind::Count, true}, {I(1)}, {I(2)},
       "error: internal error (bug in orvane): merge_ordered: mismatched or DISTINCT accumulators"},
      {{AggKind::Count}, {AggKind::Count, true}, {I(1)}, {I(2)},
       "error: internal error (bug in orvane): merge_ordered: mismatched or DISTINCT accumulators"},
      {{AggKind::Min}, {AggKind::Max}, {I(1)}, {I(2)},
       "error: internal error (bug in orvane): merge_ordered: mismatched or DISTINCT accumulators"},
  };
  for (const Case& c : cases) {
    AggState a(c.target.kind, c.target.distinct, c.target.collation);
    AggState b(c.source.kind, c.source.distinct, c.source.collation);
    // Every step has to succeed, so that an error in the result can come only from merge().
    for (const auto& in : c.first) ASSERT_TRUE(a.step(in).ok());
    for (const auto& in : c.second) ASSERT_TRUE(b.step(in).ok());
    Status st = a.merge(std::move(b));
    // a is finished only after a successful merge; b has been moved from and is not touched again.
    const std::string got = st.ok() ? std::move(a).finish().debug_string() : "error: " + st.error().display();
    EXPECT_EQ(got, c.expected) << "case " << (&c - cases.data());
  }
}

TEST(Aggregate, MergedMinMaxCountsTheHolderOnce) {
  AggState a(AggKind::Min), b(AggKind::Min);
  ASSERT_TRUE(a.step(I(4)).ok());
  ASSERT_TRUE(b.step(I(1)).ok());
  ASSERT_TRUE(b.step(I(2)).ok());
  ASSERT_TRUE(a.merge(std::move(b)).ok());
  // Three inputs were stepped, yet the count is 2: the one in a, plus the single value 1 that b
  // held. The merge adds b's holder as one input, so count() on a merged min is not the number of
  // rows seen.
  EXPECT_EQ(a.count(), 2u);
}

}  // namespace
}  // namespace orvane
