// Compiled plans: encoded and hashed per second (what the handle does with
// every fresh plan) and decoded against the schema, validator included, per
// second (what loading a published or detached plan costs), for a point
// lookup, a join, an aggregate and three DML plans.
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/cpp/support/plan_builder.h"
#include "bench_util.h"
#include "sql/plan/plan.h"

using namespace orvane;
using namespace orvane::testing;

namespace {

// Builds six query plans by hand, without parsing any SQL, and measures hashing them and decoding
// their bytes. The schema comes first because both the plan builders and the decoder need it, and
// the same object serves both. Each plan is then encoded once, hashed repeatedly, test-decoded and
// decoded repeatedly; the bytes of those that pass are kept for a final pair of rates over the
// whole mix.
ColumnDef column(std::string name, ColumnType type, Affinity affinity, bool nullable) {
  ColumnDef c;
  c.name = std::move(name);
  c.column_type = type;
  c.affinity = affinity;
  c.nullable = nullable;
  return c;
}

// orders(id, customer, amount, note) with an index on customer;
// customers(id, name).
Schema bench_schema() {
  TableDef orders;
  orders.name = "orders";
  orders.columns = {column("id", ColumnType::Int64, Affinity::Integer, false),
                    column("customer", ColumnType::Int64, Affinity::Integer, false),
                    column("amount", ColumnType::Float64, Affinity::Real, true),
                    column("note", ColumnType::Text, Affinity::Text, true)};
  // Keys and indexes refer to columns by their position in the list above: 0 is id, and the
  // index's 1 is customer.
  orders.primary_key = {0};
  IndexDef by_customer;
  by_customer.columns = {1};
  by_customer.name = "orders_customer";
  orders.indexes = {by_customer};
  TableDef customers;
  customers.name = "customers";
  customers.columns = {column("id", ColumnType::Int64, Affinity::Integer, false),
                       column("name", ColumnType::Text, Affinity::Text, true)};
  customers.primary_key = {0};
  // The tables are handed over in this order, but plan_mix looks up their ids by name and so does
  // not depend on it.
  auto s = Schema::from_tables({customers, orders});
  // With no valid schema there is nothing to measure, so the program ends here with exit code 1.
  if (!s.ok()) {
    std::fprintf(stderr, "bench schema: %s\n", s.error().display().c_str());
    std::exit(1);
  }
  return std::move(s).value();
}

struct NamedPlan {
  const char* name;
  CompiledPlan plan;
};

// Both lookups are dereferenced unchecked, which relies on bench_schema defining these names.
// Columns are given by number. In the join the orders columns follow the two of customers, so 3 is
// o.customer (2 + 1) and 4 is o.amount (2 + 2). In the aggregate the numbers after grouping mean
// its output: 0 the customer, 1 the count, 2 the sum. Adding a column to customers would shift the
// join's numbers.
std::vector<NamedPlan> plan_mix(const Schema& schema) {
  const uint32_t customers = *schema.table_id("customers");
  const uint32_t orders = *schema.table_id("orders");
  std::vector<NamedPlan> mix;
  mix.push_back({"point", PlanBuilder(schema).params({ColumnType::Int64}).select(
                              SelectBuilder(orders).pk_point({param_key(0)}).columns({0, 1, 2, 3}).build())});
  // customers c JOIN orders o ON o.customer = c.id WHERE c.name = ? ORDER BY o.amount DESC LIMIT 10
  mix.push_back({"join", PlanBuilder(schema).params({ColumnType::Text}).select(
                             SelectBuilder(customers)
                                 .filter(col_cmp_param(Op::Eq, 1, 0))
                                 .join(orders, JoinKind::Inner, col_cmp_col(Op::Eq, 3, 0),
                                       index_point(1, {outer_key(0)}))
                                 .columns({1, 2, 4})
                                 .order_by(4, true)
                                 .limit(10)
                                 .build())});
  // SELECT customer, count(*), sum(amount) FROM orders GROUP BY customer HAVING count(*) > ? ORDER BY 2 DESC
  mix.push_back({"aggregate", PlanBuilder(schema).params({ColumnType::Int64}).select(
                                  SelectBuilder(orders)
                                      .group_by(1)
                                      .aggregate(AggKind::Count)
                                      .aggregate(AggKind::Sum, 2)
                                      .having(col_cmp_param(Op::Gt, 1, 0))
                                      .columns({0, 1, 2})
                                      .order_over(OrderOver::Output)
                                      .order_by(1, true)
                                      .build())});
  std::vector<std::vector<InsertSource>> rows;
  // Three rows take three parameters apiece, numbered r * 3 onwards: row 0 uses 0 to 2 and row 2
  // uses 6 to 8. The fourth column, note, takes its default. The nine parameter types listed in
  // the insert plan have to follow this order.
  for (uint16_t r = 0; r < 3; ++r)
    rows.push_back({InsertSource::param(uint16_t(r * 3)), InsertSource::param(uint16_t(r * 3 + 1)),
                    InsertSource::param(uint16_t(r * 3 + 2)), InsertSource::default_value()});
  mix.push_back({"insert", PlanBuilder(schema)
                               .params({ColumnType::Int64, ColumnType::Int64, ColumnType::Float64,
                                        ColumnType::Int64, ColumnType::Int64, ColumnType::Float64,
                                        ColumnType::Int64, ColumnType::Int64, ColumnType::Float64})
                               .insert_values(orders, rows)});
  // Column 2 is amount: the row found by key gets its own amount plus 1.5.
  mix.push_back({"update", PlanBuilder(schema)
                               .params({ColumnType::Int64, ColumnType::Float64})
                               .update(orders, pk_point({param_key(0)}), std::nullopt,
                                       {Assignment{2, col_plus_const(2, Value::real(1.5))}})});
  // Parameters 0 and 1 bound the key range, and the filter keeps only rows whose column 3, note,
  // equals 'gone'.
  mix.push_back({"delete", PlanBuilder(schema)
                               .params({ColumnType::Int64, ColumnType::Int64})
                               .erase(orders, pk_range(bound(param_key(0), true), bound(param_key(1), false)),
                                      col_cmp_const(Op::Eq, 3, Value::text("gone")))});
  return mix;
}

}  // namespace

int main() {
  Schema schema = bench_schema();
  std::vector<NamedPlan> mix = plan_mix(schema);

  std::printf("%-10s %8s %18s %22s\n", "plan", "bytes", "encode+hash /s", "decode+validate /s");
  std::vector<EncodedPlan> encoded;
  for (const NamedPlan& p : mix) {
    // Encoded once outside the timers, for the size column and as input to the decoder.
    EncodedPlan bytes = plan::encode_plan(p.plan);
    double enc = bench::per_second(1, [&] {
      PlanHash h = plan::plan_hash(p.plan);
      // Testing the hash and printing on a rare value gives the result a visible use, so the
      // compiler cannot drop the call as dead. A space hardly disturbs the table if it does occur.
      if (h.bytes[0] == 0 && h.bytes[1] == 0 && h.bytes[2] == 0) std::printf(" ");
    });
    // A trial decode before timing. A refused plan gets its error printed in place of a rate, and
    // the continue also keeps it out of encoded, so the mix below decodes only plans that passed.
    auto check = plan::decode_plan(bytes, schema);
    if (!check.ok()) {
      std::printf("%-10s %8zu %18.0f %22s (%s)\n", p.name, bytes.size(), enc, "refused",
                  check.error().display().c_str());
      continue;
    }
    double dec = bench::per_second(1, [&] {
      auto r = plan::decode_plan(bytes, schema);
      if (!r.ok()) std::printf("!");
    });
    std::printf("%-10s %8zu %18.0f %22.0f\n", p.name, bytes.size(), enc, dec);
    // The move comes last because the timed lambda and the printed size above still read bytes.
    encoded.push_back(std::move(bytes));
  }

  // The mix as a whole: one of each per round.
  double enc_mix = bench::per_second(mix.size(), [&] {
    for (const NamedPlan& p : mix) {
      PlanHash h = plan::plan_hash(p.plan);
      if (h.bytes[0] == 1 && h.bytes[1] == 2 && h.bytes[2] == 3) std::printf(" ");
    }
  });
  // The count is encoded.size(), not mix.size(), so that it equals the number of decodes in a
  // round even when a plan was refused.
  double dec_mix = bench::per_second(encoded.size(), [&] {
    for (const EncodedPlan& b : encoded) {
      auto r = plan::decode_plan(b, schema);
      if (!r.ok()) std::printf("!");
    }
  });
  std::printf("%-10s %8s %18.0f %22.0f\n", "mix", "", enc_mix, dec_mix);
  return 0;
}
