// Expressions bound and lowered per second for a mix of typical predicates
// and projections over a two-table scope. The texts are parsed once; the
// figure covers binding, typing, folding, lowering and verification. Prints
// figures; never fails.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "sql/binder/binder.h"
#include "sql/parser/statement.h"

using namespace orvane;
using namespace orvane::sql;

namespace {

// Sets only the four properties the mix depends on and leaves the rest of ColumnDef at its
// defaults. Collation is binary unless given; in the tables below only email asks for NoCase.
ColumnDef col(std::string name, ColumnType type, Affinity aff, Collation coll = Collation::Binary) {
  ColumnDef c;
  c.name = std::move(name);
  c.column_type = type;
  c.affinity = aff;
  c.collation = coll;
  return c;
}

// Columns without a prefix here (customer_id, status, created, total) exist in orders alone, so
// they resolve in the two-table scope. id is in both tables and needs its prefix. Adding a column
// of one of these names to customers would make the text ambiguous.
const std::vector<std::string> kPredicates = {
    "o.id = ?",
    "customer_id = ? AND status IN ('open', 'paid')",
    "created BETWEEN ? AND ? AND total > 100",
    "o.status LIKE 'ship%' OR c.name = 'acme' COLLATE nocase",
    "coalesce(o.note, '') <> '' AND o.total * 1.1 >= ?",
    "(o.customer_id, o.created) > (?, ?)",
    "c.email GLOB '*@example.com' AND NOT o.paid",
};

const std::vector<std::string> kProjections = {
    "o.total * 2 + 1",
    "upper(c.name) || ' #' || o.id",
    "CASE WHEN o.total > 1000 THEN 'large' WHEN o.total > 100 THEN 'medium' ELSE 'small' END",
    "round(o.total / 3.0, 2)",
    "substr(c.email, instr(c.email, '@') + 1)",
    "json_object('id', o.id, 'status', o.status)",
    "date(o.created_at)",
};

}  // namespace

int main() {
  TableDef orders;
  orders.name = "orders";
  orders.columns = {col("id", ColumnType::Int64, Affinity::Integer),
                    col("customer_id", ColumnType::Int64, Affinity::Integer),
                    col("status", ColumnType::Text, Affinity::Text),
                    col("total", ColumnType::Int64, Affinity::Integer),
                    col("created", ColumnType::Int64, Affinity::Integer),
                    col("note", ColumnType::Text, Affinity::Text),
                    col("paid", ColumnType::Bool, Affinity::Integer),
                    col("created_at", ColumnType::Text, Affinity::Text)};
  // Holds column positions, not names: 0 is id, so id must stay first in the list above.
  orders.primary_key = {0};
  TableDef customers;
  customers.name = "customers";
  customers.columns = {col("id", ColumnType::Int64, Affinity::Integer),
                       col("name", ColumnType::Text, Affinity::Text),
                       col("email", ColumnType::Text, Affinity::Text, Collation::NoCase)};
  customers.primary_key = {0};

  // The flag remembers which list a text came from, as predicates and projections enter the binder
  // through different calls.
  struct Parsed {
    Expr expr;
    bool predicate;
  };
  std::vector<Parsed> mix;
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& text : pass == 0 ? kPredicates : kProjections) {
      auto e = parse_expr_text(text);
      if (!e.ok()) {
        std::printf("parse failed: %s: %s\n", text.c_str(), e.error().message().c_str());
        // Leaves with status 0 even here, in keeping with a benchmark that reports and does not
        // fail.
        return 0;
      }
      mix.push_back(Parsed{std::move(e->expr), pass == 0});
    }
  }
  // The scope is given the addresses of orders and customers, so both must stay alive and unmoved
  // while compile() is in use. It is rebuilt on every call, so its cost is part of the figure.
  auto scope_of = [&] { return std::move(Scope::make({{"o", &orders}, {"c", &customers}})).value(); };
  // Binds and lowers one parsed expression with a new Binder, so no state carries over from one
  // expression to the next. The parsed tree is only read, which lets the timed loop use it again
  // and again.
  auto compile = [&](const Parsed& p) -> Result<ExprProgram> {
    Binder b(scope_of(), 4);
    if (p.predicate) {
      ORV_ASSIGN(BoundExpr e, b.bind_predicate(p.expr));
      return lower::compile_expr(e);
    }
    ORV_ASSIGN(TypedExpr e, b.bind_expr(p.expr));
    return lower::compile_expr(e.expr);
  };
  // An untimed pass prints the message of each expression that fails, so the timed loop needs only
  // to count failures and does no output.
  for (const Parsed& p : mix) {
    auto r = compile(p);
    if (!r.ok()) std::printf("an expression of the mix failed: %s\n", r.error().message().c_str());
  }
  size_t failures = 0;
  // One call of the body handles the whole mix, hence mix.size() as the unit count: 7 predicates
  // and 7 projections make 14.
  const double rate = orvane::bench::per_second(mix.size(), [&] {
    for (const Parsed& p : mix) failures += compile(p).ok() ? 0 : 1;
  });
  std::printf("binder: %zu predicates and %zu projections, bound + lowered + verified\n", kPredicates.size(),
              kProjections.size());
  // Microseconds each are the inverse of the rate: 500000 expressions/s print as 2.00 us. Failed
  // expressions are still counted in the rate, so the line is marked when there were any.
  std::printf("  %.0f expressions/s (%.2f us each)%s\n", rate, 1e6 / rate, failures ? "  [some failed]" : "");
  return 0;
}
