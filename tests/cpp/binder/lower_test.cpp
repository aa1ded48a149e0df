// Lowering: program layouts, back-patched jumps, pool and size limits, and
// evaluation through the built evaluator.
#include <thread>

#include "binder_fixture.h"
#include "types/expr/eval.h"

namespace orvane::binder_test {
namespace {

Result<ExprProgram> compile_text(const std::string& text, uint8_t dialect = kDialectSqlite) {
  auto parsed = parse_expr_text(text);
  if (!parsed.ok()) return parsed.error();
  Binder b = binder_over_t(dialect);
  ORV_ASSIGN(TypedExpr t, b.bind_expr(parsed->expr));
  return lower::compile_expr(t.expr);
}

TEST(LowerTest, Layouts) {
  struct Case {
    const char* text;
    std::string program;
    size_t consts;
  };
  const Case cases[] = {
      {"d AND d2", "PushCol(4) PushCol(10) And", 0},
      {"CASE WHEN d THEN 1 WHEN d2 THEN 2 ELSE 3 END",
       "PushCol(4) JumpIfNotTrue(4) PushConst(0) Jump(9) PushCol(10) JumpIfNotTrue(8) PushConst(1) Jump(9) PushConst(2)", 3},
      {"CASE WHEN d THEN 1 END", "PushCol(4) JumpIfNotTrue(4) PushConst(0) Jump(5) PushConst(1)", 2},
      {"coalesce(a, id, nn)",
       "PushCol(1) JumpIfNotNull(7) Pop PushCol(0) JumpIfNotNull(7) Pop PushCol(9)", 0},
      {"tx LIKE 'a%'", "PushCol(8) Like(0)", 1},
      {"tx LIKE 'a%' ESCAPE '\\'", "PushCol(8) LikeEsc(0, 1)", 2},
      {"tx LIKE tx ESCAPE '!'", "PushCol(8) PushCol(8) LikeDynEsc(0)", 1},
      {"tx GLOB tx", "PushCol(8) PushCol(8) GlobDyn", 0},
      {"a + 1 + 1", "PushCol(1) PushConst(0) Add PushConst(1) Add", 2},
      // Chains inside right operands, nested, then the outer chain again.
      {"a + (a - a * id) + -a", "PushCol(1) PushCol(1) PushCol(1) PushCol(0) Mul Sub Add PushCol(1) Neg Add", 0},
      {"s IN ('x', 'y')", "PushCol(3) PushConst(0) PushConst(1) InListColl(2, NoCase)", 2},
      {"tx IN ('x', a, ?)", "PushCol(8) PushConst(0) PushCol(1) Affinity(Text) PushParam(0) Affinity(Text) InList(3)", 1},
      {"a < ?", "PushCol(1) Affinity(Numeric) PushParam(0) Affinity(Numeric) CmpClass(Lt, Binary)", 0},
      {"? = 5", "PushParam(0) PushConst(0) CmpClass(Eq, Binary)", 1},
      {"s = tx", "PushCol(3) PushCol(8) CmpColl(Eq, NoCase)", 0},
      {"max(s, tx)", "PushCol(3) PushCol(8) CallColl(Max2, 2, NoCase)", 0},
      {"CAST(a AS TEXT)", "PushCol(1) Cast(Text)", 0},
      {"-b IS NOT NULL", "PushCol(2) Neg IsNotNull", 0},
      {"a IS NOT id", "PushCol(1) PushCol(0) IsDistinct", 0},
      {"tx || bl", "PushCol(8) PushCol(5) ConcatN(2)", 0},
  };
  for (const Case& c : cases) {
    auto p = compile_text(c.text);
    ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().message();
    EXPECT_EQ(program_text(*p), c.program) << c.text;
    EXPECT_EQ(p->consts.size(), c.consts) << c.text;
  }
}

TEST(LowerTest, EveryLiteralGetsItsOwnConstant) {
  Binder b = binder_over_t(kDialectSqlite);
  b.no_fold = true;
  auto parsed = parse_expr_text("1 + 1");
  ASSERT_TRUE(parsed.ok());
  auto t = b.bind_expr(parsed->expr);
  ASSERT_TRUE(t.ok());
  auto p = lower::compile_expr(t->expr);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(program_text(*p), "PushConst(0) PushConst(1) Add");
  EXPECT_EQ(p->consts, (ValueList{Value::integer(1), Value::integer(1)}));
}

TEST(LowerTest, HostAndStoredCallsPutTheirConstantFirst) {
  std::array<uint8_t, 32> hash{};
  hash[0] = 0xAB;
  BoundList args;
  args.push_back(bound_const(Value::integer(5)));
  auto spell = lower::compile_expr(BoundExpr::of(bound::SpellCall{hash, args}));
  ASSERT_TRUE(spell.ok());
  EXPECT_EQ(program_text(*spell), "PushConst(1) SpellCall(0, 1)");
  EXPECT_EQ(spell->consts[0], Value::blob(Bytes(hash.begin(), hash.end())));
  auto host = lower::compile_expr(BoundExpr::of(bound::HostCall{"LPad", args}));
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(program_text(*host), "PushConst(1) HostCall(0, 1)");
  EXPECT_EQ(host->consts[0], Value::text("LPad"));
}

TEST(LowerTest, Limits) {
  auto concat_of = [](size_t n, bool constants) {
    BoundList parts;
    for (size_t i = 0; i < n; ++i) parts.push_back(constants ? bound_const(Value::integer(1)) : bound_column(1));
    return BoundExpr::of(bound::ConcatN{std::move(parts)});
  };
  // 65535 constants fit; the next is refused.
  EXPECT_TRUE(lower::compile_expr(concat_of(65535, true)).ok());
  auto over = lower::compile_expr(concat_of(65536, true));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind(), ErrorKind::Bind);
  EXPECT_EQ(over.error().message(), "expression has too many constants");
  // A CASE whose jump would land past instruction 65535 is refused ...
  std::vector<bound::CaseArm> arms;
  arms.push_back(bound::CaseArm{bound_column(4), concat_of(65535, false)});
  auto big_case = lower::compile_expr(BoundExpr::of(bound::Case{std::move(arms), std::nullopt}));
  ASSERT_FALSE(big_case.ok());
  EXPECT_EQ(big_case.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(big_case.error().message(), "expression is too large to compile (more than 65535 instructions)");
  BoundList items;
  for (int i = 0; i < 3; ++i) items.push_back(concat_of(30000, false));
  auto big_coalesce = lower::compile_expr(BoundExpr::of(bound::Coalesce{std::move(items)}));
  ASSERT_FALSE(big_coalesce.ok());
  EXPECT_EQ(big_coalesce.error().message(), "expression is too large to compile (more than 65535 instructions)");
  // ... while a jump-free AND chain of the same length compiles.
  BoundExpr chain = bound_column(4);
  for (int i = 0; i < 40000; ++i) chain = bound_binary(BinaryOp::And, std::move(chain), bound_column(10));
  auto p = lower::compile_expr(chain);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->instrs.size(), 80001u);
}

TEST(LowerTest, JsonAccessorNeverReachesTheBinaryEmitter) {
  auto p = lower::compile_expr(bound_binary(BinaryOp::JsonArrow, bound_column(8), bound_const(Value::integer(1))));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "internal: a JSON accessor reached the binary emitter");
}

// The values the one-row fixture of t holds (see binder_fixture.h).
std::vector<Value> fixture_row() {
  return {Value::integer(1), Value::integer(5),       Value::real(2.5),   Value::text("Abc"),
          Value::boolean(true), Value::blob("ab"),    Value::text("12"),  Value::timestamp(0),
          Value::text("7"),  Value::integer(3),       Value::boolean(false)};
}

TEST(LowerTest, AndEvaluatesBothOperandsWhileCaseSkipsUntakenArms) {
  struct Case {
    const char* text;
    std::optional<Value> expected;  // none: the run fails with Overflow
  };
  const Case cases[] = {
      // AND has no jumps: the overflowing right side runs although the left is false.
      {"a = 0 AND a + 9223372036854775807 > 0", std::nullopt},
      {"a <> 0 OR a + 9223372036854775807 > 0", std::nullopt},
      // A guard written with CASE never runs its untaken arm.
      {"CASE WHEN a = 0 THEN a + 9223372036854775807 > 0 ELSE FALSE END", Value::boolean(false)},
      {"coalesce(a, a + 9223372036854775807)", Value::integer(5)},
      // Untaken arms are not folded either, so they cannot fail the prepare.
      {"CASE WHEN d2 THEN 9223372036854775807 + 1 ELSE 0 END", Value::integer(0)},
  };
  const std::vector<Value> row = fixture_row();
  for (const Case& c : cases) {
    auto p = compile_text(c.text);
    ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().message();
    auto v = p->eval(row, {}, nullptr);
    if (c.expected) {
      ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().display();
      EXPECT_EQ(*v, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(v.ok()) << c.text;
      EXPECT_EQ(v.error().kind(), ErrorKind::Overflow) << c.text;
    }
  }
  // A constant overflow outside CASE still fails when prepared.
  auto folded = compile_text("9223372036854775807 + 1");
  ASSERT_FALSE(folded.ok());
  EXPECT_EQ(folded.error().kind(), ErrorKind::Overflow);
}

// Binding, folding and lowering walk the tree; the parser lets trees grow to
// its height bound, and such trees must bind and lower on a thread with the
// default stack size.
TEST(LowerTest, TallTreesBindAndLowerOnADefaultStack) {
  // Flat operator chains parse at any length (the parser's height limit
  // bounds real nesting only), so binding and lowering must not recurse along
  // them, nor copy a chain's parts again at every link. IS and the JSON
  // arrows still count as nesting and stop at the height limit.
  constexpr int kChain = 50000;
  constexpr int kNested = 4094;
  auto chain = [](const std::string& first, const std::string& op, const std::string& item, int n) {
    std::string s = first;
    for (int i = 0; i < n; ++i) s += " " + op + " " + item;
    return s;
  };
  struct Case {
    std::string text;
    uint8_t dialect;
  };
  const std::vector<Case> cases = {
      {chain("a", "+", "1", kChain), kDialectSqlite},
      {chain("d", "AND", "d2", kChain), kDialectSqlite},
      {chain("a", "OR", "a", kChain), kDialectSqlite},
      {chain("tx", "||", "tx", kChain), kDialectPostgres},
      {chain("tx", "||", "bl", kChain), kDialectSqlite},
      {chain("1", "+", "1", kChain), kDialectSqlite},
      {chain("d", "IS", "d2", kNested), kDialectSqlite},
      {chain("tx", "->", "'$'", kNested), kDialectSqlite},
      {chain("a", "&", "id", kChain), kDialectPostgres},
  };
  for (const Case& c : cases) {
    auto parsed = parse_expr_text(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text.substr(0, 40) << ": " << parsed.error().message();
    std::string failure;
    std::thread worker([&] {
      Binder b = binder_over_t(c.dialect);
      auto t = b.bind_expr(parsed->expr);
      if (!t.ok()) {
        failure = t.error().message();
        return;
      }
      auto p = lower::compile_expr(t->expr);
      if (!p.ok()) {
        failure = p.error().message();
        return;
      }
      // Deep copies and drops walk the height too.
      BoundExpr copy = t->expr;
      auto again = lower::compile_expr(copy);
      if (!again.ok() || again->instrs != p->instrs || again->consts != p->consts) failure = "the copy lowers differently";
    });
    worker.join();
    EXPECT_EQ(failure, "") << c.text.substr(0, 40);
  }
  // A bound chain far longer than any parsed one is dropped without
  // recursing along it.
  std::thread dropper([] {
    BoundExpr chain = bound_column(1);
    for (int i = 0; i < 1000000; ++i) chain = bound_binary(BinaryOp::Add, std::move(chain), bound_column(1));
  });
  dropper.join();
  // The deepest nesting the parser allows, through CASE, calls and parentheses.
  auto nested_text = [](int levels) {
    std::string nested = "a";
    for (int i = 0; i < levels; ++i) {
      nested = (i % 3 == 0)   ? "abs(" + nested + ")"
               : (i % 3 == 1) ? "(" + nested + " + 1)"
                              : "CASE WHEN d THEN " + nested + " ELSE 0 END";
    }
    return nested;
  };
  int levels = 2000;
  auto parsed = parse_expr_text(nested_text(levels));
  while (!parsed.ok() && levels > 10) {
    levels -= 10;
    parsed = parse_expr_text(nested_text(levels));
  }
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  std::string failure;
  std::thread worker([&] {
    Binder b = binder_over_t(kDialectSqlite);
    auto t = b.bind_expr(parsed->expr);
    if (!t.ok()) {
      failure = t.error().message();
      return;
    }
    auto p = lower::compile_expr(t->expr);
    if (!p.ok()) failure = p.error().message();
  });
  worker.join();
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace orvane::binder_test
