// A small catalog and helpers shared by the statement-preparation tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/plan/codec.h"
#include "sql/planner/footprint.h"
#include "sql/planner/prepare.h"

namespace orvane::prepare_test {

using namespace orvane::planner;
using orvane::sql::SqlEnv;

inline ColumnDef col(std::string name, ColumnType type, bool nullable = true) {
  ColumnDef c;
  c.name = std::move(name);
  c.column_type = type;
  c.nullable = nullable;
  switch (type) {
    case ColumnType::Int64: case ColumnType::Bool: case ColumnType::Timestamp: c.affinity = Affinity::Integer; break;
    case ColumnType::Float64: c.affinity = Affinity::Real; break;
    case ColumnType::Text: c.affinity = Affinity::Text; break;
    default: c.affinity = Affinity::Blob; break;
  }
  return c;
}

inline IndexDef unique_index(std::vector<uint16_t> cols) {
  IndexDef i;
  i.columns = std::move(cols);
  i.unique = true;
  return i;
}

// 0 accounts(id int64 key, owner text NOT NULL, balance float64, email text
//            UNIQUE, active bool, note text declared TEXT)
// 1 items(id int64 key, account_id int64 -> accounts ON DELETE CASCADE,
//         name text, qty int64, total int64 generated)
// 2 tags(name text key, n int64 NOT NULL DEFAULT 0, label text)
// 3 audit(account_id int64 key -> accounts, what text)   (no action)
// 4 pairs(a int64, b int64, v text; key (a, b))
inline Schema fixture_schema() {
  Schema s;
  TableDef accounts;
  accounts.name = "accounts";
  accounts.columns = {col("id", ColumnType::Int64), col("owner", ColumnType::Text, false),
                      col("balance", ColumnType::Float64), col("email", ColumnType::Text),
                      col("active", ColumnType::Bool), col("note", ColumnType::Text)};
  accounts.columns[5].decl = "TEXT";
  accounts.primary_key = {0};
  accounts.indexes = {unique_index({3})};

  TableDef items;
  items.name = "items";
  items.columns = {col("id", ColumnType::Int64), col("account_id", ColumnType::Int64), col("name", ColumnType::Text),
                   col("qty", ColumnType::Int64), col("total", ColumnType::Int64)};
  items.columns[4].generated = GeneratedColumn{"qty * 2", {}, GeneratedKind::Virtual};
  items.primary_key = {0};
  ForeignKeyDef fk;
  fk.columns = {1};
  fk.parent_table = "accounts";
  fk.on_delete = FkAction::Cascade;
  items.foreign_keys = {fk};

  TableDef tags;
  tags.name = "tags";
  tags.columns = {col("name", ColumnType::Text), col("n", ColumnType::Int64, false), col("label", ColumnType::Text)};
  tags.columns[1].default_value = DefaultValue::of(Value::integer(0));
  tags.primary_key = {0};

  TableDef audit;
  audit.name = "audit";
  audit.columns = {col("account_id", ColumnType::Int64), col("what", ColumnType::Text)};
  audit.primary_key = {0};
  ForeignKeyDef afk;
  afk.columns = {0};
  afk.parent_table = "accounts";
  audit.foreign_keys = {afk};

  TableDef pairs;
  pairs.name = "pairs";
  pairs.columns = {col("a", ColumnType::Int64), col("b", ColumnType::Int64), col("v", ColumnType::Text)};
  pairs.primary_key = {0, 1};

  s.tables = {accounts, items, tags, audit, pairs};
  for (size_t i = 0; i < s.tables.size(); ++i) s.tables[i].id = static_cast<uint32_t>(i);
  return s;
}

inline const Schema& schema() {
  static const Schema s = fixture_schema();
  return s;
}

inline PlannerHooks no_hooks() {
  return PlannerHooks{[](uint32_t) { return uint64_t{0}; }, [](uint32_t, uint32_t) { return std::optional<uint32_t>(); },
                      [](uint32_t) { return false; }, {}, {}, {}};
}

inline Result<CompileOutput> compile(std::string_view sql, const PolicySet& policies = {}, const ViewMap& views = {},
                                     uint8_t dialect = sql::kDialectSqlite) {
  return compile_statement(sql, schema(), policies, views, dialect, SqlEnv{}, no_hooks());
}

inline std::string error_of(const Result<CompileOutput>& r) { return r.ok() ? "<ok>" : r.error().message(); }

// The plan survives its byte form, and the validator's footprint equals the
// one it carries.
inline void expect_round_trip(const CompiledPlan& plan) {
  auto decoded = ::orvane::plan::decode_plan(::orvane::plan::encode_plan(plan), schema());
  ASSERT_TRUE(decoded.ok()) << decoded.error().display();
  EXPECT_EQ(decoded.value(), plan);
  auto fp = footprint::of_plan(decoded.value().stmt, decoded.value().subplans, schema());
  ASSERT_TRUE(fp.ok()) << fp.error().display();
  EXPECT_EQ(fp.value(), plan.footprint);
}

}  // namespace orvane::prepare_test
