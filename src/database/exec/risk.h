// The runtime-budget risk estimate: a worst-case count of the work rows a
// compiled plan can touch, with a label naming the term that dominates it.
// The database handle compares it with [runtime] max_work_rows before an
// autocommit statement runs and warns when it is exceeded.
//
// A static walk of the plan: row numbers come from the caller's callback
// (the stored entry count of a table on its read snapshot), nothing runs and
// nothing fails. Row arithmetic is unsigned 64-bit and saturating; the u64
// maximum also stands for "unbounded". Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "sql/plan/plan.h"
#include "types/schema/schema.h"

namespace orvane::risk {

struct WorkEstimate {
  std::string dominant;        // label of the dominant term
  uint64_t worst = 0;          // worst-case work rows of the whole part
  uint64_t dominant_rows = 0;  // rows of the dominant term
  friend bool operator==(const WorkEstimate&, const WorkEstimate&) = default;
};

// The counter pattern of a recursive CTE: the anchor starts column `column`
// at `start`, the recursive term adds `step` (> 0) and stops at `bound`.
struct DepthGuard {
  int64_t bound = 0;
  int64_t step = 0;
  int64_t start = 0;
  uint16_t column = 0;
  bool inclusive = false;  // the filter admits the bound itself
  friend bool operator==(const DepthGuard&, const DepthGuard&) = default;
};

// Entries recorded for a table id; 0 when unknown.
using RowCount = std::function<uint64_t(uint32_t table_id)>;

WorkEstimate estimate_work(const CompiledPlan& plan, std::span<const TableDef> tables, const RowCount& rows);

// Recognises `SELECT start ... UNION SELECT c + step FROM cte WHERE c < K`
// (and <=, and the mirrored comparisons) and nothing else. The recursive-CTE
// executor bounds its iterations by it too.
std::optional<DepthGuard> depth_guard_bound(const RecursiveCtePlan& cte);

}  // namespace orvane::risk

namespace orvane::risk {

// Whether the advisory estimate is attempted for the plan: only plans that
// join (at any depth the callers care about) or recurse can blow the budget
// by multiplication.
bool qualifies(const CompiledPlan& plan);
// A nested body that is, or holds, a SELECT with join steps.
bool body_has_join(const SubplanBody& body);

}  // namespace orvane::risk
