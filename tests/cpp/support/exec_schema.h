// The small schema the executor's tests and benchmark share, as a
// configuration document, and plan pieces both build on. Needs no test
// framework.
//
// Tables (ids by name order): t (0: id int64 pk, a int64, b text,
// c float64; index 1 on a), u (1: id int64 pk, t_id int64, name text;
// index 1 on t_id), v (2: id int64 pk, x any).
#pragma once

#include <cstdint>
#include <string>

#include "sql/plan/plan.h"

namespace orvane::testing {

inline std::string exec_config(const std::string& path, const std::string& runtime = "", int size_mb = 8) {
  return "[database]\npath = \"" + path + "\"\nsize_mb = " + std::to_string(size_mb) +
         "\nmax_readers = 8\ndurability = \"none\"\n" + runtime +
         "[[table]]\nname = \"t\"\nprimary_key = [\"id\"]\nindex = [{ columns = [\"a\"] }]\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n"
         "[[table.column]]\nname = \"a\"\ntype = \"int64\"\n"
         "[[table.column]]\nname = \"b\"\ntype = \"text\"\n"
         "[[table.column]]\nname = \"c\"\ntype = \"float64\"\n"
         "[[table]]\nname = \"u\"\nprimary_key = [\"id\"]\nindex = [{ columns = [\"t_id\"] }]\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n"
         "[[table.column]]\nname = \"t_id\"\ntype = \"int64\"\n"
         "[[table.column]]\nname = \"name\"\ntype = \"text\"\n"
         "[[table]]\nname = \"v\"\nprimary_key = [\"id\"]\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n"
         "[[table.column]]\nname = \"x\"\ntype = \"any\"\n";
}

// GROUP BY joined-row column `column` with count(*), then any `more`
// aggregates.
inline Aggregation count_by(uint16_t column, std::vector<AggregateSpec> more = {}) {
  Aggregation agg;
  agg.group_keys = {GroupKey{GroupKey::Column{column}}};
  AggregateSpec cnt;
  cnt.function = AggregateFn::of(AggKind::Count);
  agg.aggregates = {cnt};
  for (AggregateSpec& a : more) agg.aggregates.push_back(std::move(a));
  return agg;
}

// A SELECT statement plan: its constants and one ColumnType tag per
// parameter slot.
inline CompiledPlan select_plan(SelectPlan body, ValueList constants = {}, std::vector<uint8_t> param_types = {}) {
  CompiledPlan p;
  p.constants = std::move(constants);
  p.param_types = std::move(param_types);
  p.param_count = static_cast<uint16_t>(p.param_types.size());
  p.stmt.node = std::move(body);
  return p;
}

}  // namespace orvane::testing
