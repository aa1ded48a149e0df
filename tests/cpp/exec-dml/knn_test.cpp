// Nearest-neighbour top-k against the general route: the same statement
// with the distance wrapped as `vec_l2(...) + 0.0`, which the route does
// not take, must give the same rows in the same order and the same errors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "exec/engine_fixture.h"
#include "types/expr/scalar_fn.h"

namespace orvane::exec_test {
namespace {

// Packs each float as four bytes, low byte first. The shifts fix that order whatever the machine's
// own, so 1.0f, with bits 0x3F800000, becomes 00 00 80 3F.
Value vec(std::vector<float> xs) {
  Bytes b;
  for (float x : xs) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  return Value::blob(std::move(b));
}

// v (id, x): 300 four-dimensional vectors, with repeats (ties), and a NULL
// every 37th row; `extra` rows after them.
std::shared_ptr<Engine> vectors(const std::vector<ValueList>& extra = {}) {
  auto e = open_exec_engine(":memory:");
  EXPECT_TRUE(e.ok()) << e.error().display();
  auto txn = (*e)->begin_write();
  EXPECT_TRUE(txn.ok());
  WriteTxnCtx w(**txn, nullptr);
  for (int64_t i = 1; i <= 300; ++i) {
    // a repeats every 17 rows and b every 11, so a vector comes back after 187 rows: ids 54 and
    // 241 both hold {3, 4, -1, 1.5}. Such pairs are at equal distances from any query, which tests
    // the order of ties.
    const float a = static_cast<float>(i % 17), b = static_cast<float>((i * 7) % 11);
    const ValueList row{I(i), i % 37 == 0 ? N() : vec({a, b, a - b, 0.5f * a})};
    EXPECT_TRUE(w.context().insert_row(2, row).ok());
  }
  for (const ValueList& r : extra) EXPECT_TRUE(w.context().insert_row(2, r).ok());
  EXPECT_TRUE((*txn)->commit().ok());
  return *e;
}

// One variation of the statement. The cases fill it by position, so the order of the fields
// matters: Shape{false, true, 6, 3} is LIMIT 6 OFFSET 3 with the query as a parameter.
struct Shape {
  bool query_first = false;  // vec_l2(query, x)
  bool query_param = true;   // the query is parameter 0, else a constant
  int64_t limit = 5;
  std::optional<int64_t> offset = std::nullopt;
  bool filter = false;  // id > 40
};

// The distance is a postfix program: two operands, then the call that takes both. With `general` a
// constant 0.0 is added on top, which changes the expression's shape but not the order of the
// rows.
CompiledPlan knn_plan(const Shape& s, const Value& query, bool general) {
  std::vector<Instr> in;
  const Instr x = col(1);
  const Instr q = s.query_param ? param(0) : konst(0);
  in.push_back(s.query_first ? q : x);
  in.push_back(s.query_first ? x : q);
  in.push_back(Instr::call(ScalarFn::VecL2, 2));
  ValueList consts;
  if (!s.query_param) consts.push_back(query);
  if (general) {
    // The index is taken before the 0.0 is appended, so it names the slot which that push fills: 0
    // when the query is a parameter, 1 when the query itself holds slot 0.
    in.push_back(konst(static_cast<uint16_t>(consts.size())));
    in.push_back(op(Op::Add));
    consts.push_back(F(0.0));
  }
  SelectPlan body;
  body.table_id = 2;
  if (s.filter) body.filter = prog({col(0), konst(0), op(Op::Gt)}, {I(40)});
  body.projection = {pcol(0), pexpr(prog(std::move(in), std::move(consts)), "d")};
  body.order_over = OrderOver::Output;
  // Output column 1 is the distance. There is no second key on id, so the plan leaves the order of
  // ties to the executor.
  body.order_by = {OrderKey::asc(1)};
  body.limit = IntOrParam::integer(s.limit);
  if (s.offset) body.offset = IntOrParam::integer(*s.offset);
  return select_plan(std::move(body), {}, {static_cast<uint8_t>(ColumnType::Blob)});
}

struct Answer {
  std::string rows;
  std::string error;
};

// On a snapshot, or on a write transaction (which reads whole rows).
Answer run(Engine& e, const CompiledPlan& plan, const Value& query, bool on_write = false) {
  bool changed = false;
  const Value params[] = {query};
  if (on_write) {
    auto txn = e.begin_write();
    EXPECT_TRUE(txn.ok());
    WriteTxnCtx w(**txn, nullptr);
    auto r = exec::execute_plan(w.context(), e.bundle()->schema, plan, params, changed);
    if (!r.ok()) return Answer{"", r.error().display()};
    return Answer{show(r->rows), ""};
  }
  auto snap = e.begin_read();
  EXPECT_TRUE(snap.ok());
  SnapshotCtx sc(*snap, nullptr);
  auto r = exec::execute_plan(sc.context(), e.bundle()->schema, plan, params, changed);
  if (!r.ok()) return Answer{"", r.error().display()};
  return Answer{show(r->rows), ""};
}

TEST(NearestNeighbours, SameRowsAsTheGeneralRoute) {
  const std::shared_ptr<Engine> e = vectors();
  // This is the vector of ids 54 and 241, so the smallest distance is 0 and is shared. The NULL
  // rows are the eight multiples of 37 up to 296, and the limit of 12 reaches past them.
  const Value q = vec({3, 4, -1, 1.5f});
  const std::vector<std::pair<const char*, Shape>> cases = {
      {"five nearest by parameter", Shape{}},
      {"the query first", Shape{true}},
      {"the query a constant", Shape{false, false}},
      {"ties keep the earlier rows", Shape{false, true, 40}},
      {"an offset", Shape{false, true, 6, 3}},
      {"more than the table", Shape{false, true, 400}},
      {"LIMIT 0", Shape{false, true, 0}},
      {"NULL embeddings come first", Shape{false, true, 12}},
      {"under a filter", Shape{false, true, 8, std::nullopt, true}},
  };
  for (const auto& [what, shape] : cases) {
    SCOPED_TRACE(what);
    const Answer fast = run(*e, knn_plan(shape, q, false), q);
    const Answer general = run(*e, knn_plan(shape, q, true), q);
    // Two failed runs would both have empty rows and compare equal, so success is checked first.
    EXPECT_EQ(fast.error, "");
    EXPECT_EQ(fast.rows, general.rows);
    EXPECT_EQ(run(*e, knn_plan(shape, q, false), q, true).rows, general.rows) << "on a write transaction";
  }
}

TEST(NearestNeighbours, SameErrorsAsTheGeneralRoute) {
  const Value q = vec({1, 2, 3, 4});
  const std::vector<std::pair<const char*, ValueList>> bad = {
      {"a text embedding", {I(1000), T("not a vector")}},
      {"a ragged blob", {I(1000), Value::blob(Bytes{1, 2, 3})}},
      {"another dimension", {I(1000), vec({1, 2})}},
  };
  for (const auto& [what, row] : bad) {
    SCOPED_TRACE(what);
    // Each bad row gets a table of its own, so the error can come from that row alone. It follows
    // the 300 good ones, so a route that stopped after five rows would miss it.
    const std::shared_ptr<Engine> e = vectors({row});
    for (bool query_first : {false, true}) {
      Shape s;
      s.query_first = query_first;
      const Answer fast = run(*e, knn_plan(s, q, false), q);
      const Answer general = run(*e, knn_plan(s, q, true), q);
      EXPECT_NE(fast.error, "");
      EXPECT_EQ(fast.error, general.error);
      EXPECT_EQ(run(*e, knn_plan(s, q, false), q, true).error, general.error) << "on a write transaction";
    }
  }
}

}  // namespace
}  // namespace orvane::exec_test
