// Row-level-security filters: the predicate a row must satisfy to be read,
// updated or deleted (using_filter) and the one a written row must satisfy
// (check_filter), built from a table's policies at every compile and bound
// with the caller's binder, so their columns are the caller's scope's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "sql/binder/binder.h"
#include "types/result.h"
#include "types/schema/policy.h"

namespace orvane::planner {

struct TablePolicies {
  std::vector<PolicyRecord> policies;  // in the set's order
  uint64_t epoch = 0;
  bool enabled = false;
  bool forced = false;
};

// The catalog's row-level-security state, read-only while compiling.
struct PolicySet {
  std::map<uint32_t, TablePolicies> tables;
  std::set<uint32_t> require_policy;  // tables declared require_policy = true

  const TablePolicies* find(uint32_t table_id) const {
    auto it = tables.find(table_id);
    return it == tables.end() ? nullptr : &it->second;
  }
};

namespace rls {

// Absent: no restriction.
Result<std::optional<sql::BoundExpr>> using_filter(sql::Binder& binder, const PolicySet& policies,
                                                   uint32_t table_id, std::string_view table_name,
                                                   PolicyCommand command);
Result<std::optional<sql::BoundExpr>> check_filter(sql::Binder& binder, const PolicySet& policies,
                                                   uint32_t table_id, std::string_view table_name,
                                                   PolicyCommand command);
Status require_policy_check(const PolicySet& policies, uint32_t table_id, std::string_view table_name,
                            PolicyCommand command);

enum class TextChoice : uint8_t { Using, CheckElseUsing };
// ((p1 OR p2) ...) AND r1 AND r2 ...; FALSE when no permissive policy applies.
Result<sql::BoundExpr> policy_filter(sql::Binder& binder, const std::vector<PolicyRecord>& policies,
                                     PolicyCommand command, TextChoice choice);
Result<sql::BoundExpr> policy_predicate(sql::Binder& binder, std::string_view text);
std::optional<sql::BoundExpr> or_fold_predicates(std::vector<sql::BoundExpr> predicates);

std::string_view command_name(PolicyCommand c);  // "All", "Select", ...

}  // namespace rls
}  // namespace orvane::planner
