/*
 * Checks the two steps that settle a row's values against its TableDef: compute_generated fills in
 * generated columns, and coerce_row converts values to suit the column declarations. Both work in
 * place on the caller's vector, so the row needs a slot for a generated value before the call.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "types/schema/catalog.h"
#include "types/schema/schema.h"

namespace orvane {
namespace {

using namespace orvane::testing;

TEST(RowShape, GeneratedColumnsRunInOrderAndFitTheirType) {
  // a, g1 = a (float64), g2 = g1 (int64 from bool via b), b bool, g3 = b (int64)
  TableDef t = table("t", {col("a"), col("g1", ColumnType::Float64, true), col("g2", ColumnType::Float64, true),
                           col("b", ColumnType::Bool, true), col("g3", ColumnType::Int64, true)});
  t.columns[1].generated = generated_reading({0});
  t.columns[2].generated = generated_reading({1});
  t.columns[4].generated = generated_reading({3});
  // The generated slots start as null and are overwritten. The true in `b` reaches g3 as 1,
  // because that column is Int64.
  std::vector<Value> row = {Value::integer(3), Value::null(), Value::null(), Value::boolean(true), Value::null()};
  ASSERT_TRUE(t.compute_generated(row).ok());
  EXPECT_EQ(row[1], Value::real(3.0));
  EXPECT_EQ(row[2], Value::real(3.0)) << "g2 sees the value just computed for g1";
  EXPECT_EQ(row[4], Value::integer(1));

  std::vector<Value> shorter = {Value::integer(3), Value::null()};
  ASSERT_TRUE(t.compute_generated(shorter).ok());
  EXPECT_EQ(shorter[1], Value::real(3.0)) << "stops at the first generated column past the row";

  TableDef failing = table("t", {col("a"), col("g", ColumnType::Int64, true), col("h", ColumnType::Int64, true)});
  failing.columns[1].generated = generated_reading({0});
  // The row has no ordinal 7, so h fails after g has been computed. A caller that gets an error
  // must expect a partly filled row.
  failing.columns[2].generated = generated_reading({7});
  std::vector<Value> r = {Value::integer(5), Value::null(), Value::null()};
  Status st = failing.compute_generated(r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(r[1], Value::integer(5)) << "values computed before the error stay";
}

TEST(RowCoercion, OnlyConvertibleColumnsChange) {
  ColumnDef declared = col("d", ColumnType::Int64, true);
  declared.decl = "INTEGER";
  // Has the type of `d` but no decl text, and that difference decides whether the text 12 becomes
  // a number.
  ColumnDef rigid = col("r", ColumnType::Int64, true);
  ColumnDef real = col("f", ColumnType::Float64, true);
  real.decl = "REAL";
  ColumnDef any = col("n", ColumnType::Any, true);
  // Replaces the Blob affinity that the fixture gives an Any column. With Numeric, the text 1e2
  // becomes the integer 100.
  any.affinity = Affinity::Numeric;
  TableDef t = table("t", {col("k"), declared, rigid, real, any});

  std::vector<Value> row = {Value::integer(1), Value::text("12"), Value::text("12"), Value::integer(2), Value::text("1e2")};
  EXPECT_TRUE(t.row_needs_coercion(row));
  t.coerce_row(row);
  EXPECT_EQ(row[1], Value::integer(12));
  EXPECT_EQ(row[2], Value::text("12")) << "a configuration int64 column stays rigid";
  EXPECT_EQ(row[3], Value::real(2.0));
  EXPECT_EQ(row[4], Value::integer(100));

  // A type mismatch alone does not call for coercion: the text in `r` and the blob in `n` would be
  // left as they are, so the answer is false.
  std::vector<Value> settled = {Value::integer(1), Value::integer(12), Value::text("x"), Value::real(2), Value::blob("b")};
  EXPECT_FALSE(t.row_needs_coercion(settled));
}

}  // namespace
}  // namespace orvane
