// The static walks of a plan (validator, footprint, predicates, EXPLAIN and
// the risk estimate) over random plans the reader accepts but whose
// ordinals, slots and table ids are arbitrary: each must answer with a value
// or an error, never read out of bounds (run under the sanitizer build too).
#include <gtest/gtest.h>

#include "database/exec/risk.h"
#include "plan/random_plan.h"
#include "plan_shapes.h"
#include "sql/plan/explain.h"
#include "sql/plan/predicates.h"
#include "sql/plan/validate.h"

namespace orvane {
namespace {

TEST(PlanWalks, RandomPlansGetAnAnswerFromEveryWalk) {
  const Schema schemas[] = {shapes::shop(), Schema{}};
  testing::RandomPlans gen(1612);
  const risk::RowCount rows = [](uint32_t id) { return uint64_t{id % 7} * 1000; };
  size_t accepted = 0;
  for (int i = 0; i < 1500; ++i) {
    const CompiledPlan p = gen.plan();
    for (const Schema& s : schemas) {
      Status v = plan::validate_plan(p, s);
      if (v.ok()) {
        ++accepted;
      } else {
        EXPECT_TRUE(v.error().kind() == ErrorKind::Corrupt || v.error().kind() == ErrorKind::Unsupported)
            << "plan " << i << ": " << v.error().display();
      }
      auto f = footprint::of_plan(p.stmt, p.subplans, s);
      if (!f.ok()) {
        EXPECT_TRUE(f.error().kind() == ErrorKind::Corrupt || f.error().kind() == ErrorKind::Unsupported)
            << "plan " << i << ": " << f.error().display();
      }
      std::string text = plan::explain(p, s);
      EXPECT_NE(text.find("  footprint: read_only="), std::string::npos) << "plan " << i;
      EXPECT_EQ(text.back(), '\n') << "plan " << i;
      risk::WorkEstimate e = risk::estimate_work(p, s.tables, rows);
      EXPECT_FALSE(e.dominant.empty()) << "plan " << i;
      (void)plan::uses_host_call(p);
      (void)plan::uses_spell_call(p);
      if (const auto* sel = p.stmt.get<SelectPlan>()) (void)plan::parallel_fold_eligible(*sel, s);
      if (const auto* cte = p.stmt.get<RecursiveCtePlan>()) (void)risk::depth_guard_bound(*cte);
    }
  }
  // Random plans almost never satisfy every rule; the walk is what is tested.
  RecordProperty("accepted", static_cast<int>(accepted));
}

}  // namespace
}  // namespace orvane
