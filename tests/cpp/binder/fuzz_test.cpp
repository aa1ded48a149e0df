// Random and mutated expressions: each binds and its program verifies, or the
// binding is refused with a value; a program the verifier rejects is a bug.
#include <random>

#include "binder_fixture.h"

namespace orvane::binder_test {
namespace {

// Generates up to 20000 SQL texts from a fixed random seed and sends them through parsing, binding
// and lowering in both dialects. It checks what kind of outcome results, not which tree. The
// iterations rotate over four sources: edited seeds, strings of loose fragments, two seeds spliced
// together, and trees grown by random_expr. check_one runs one text and tells whether a program
// came out; the main loop counts those, stops at the first failing text, and at the end requires
// enough successes for lowering to have been exercised.
const char* const kSeeds[] = {
    "a BETWEEN 1 AND 10 AND s LIKE 'x%' ESCAPE '\\' OR tx GLOB '[a-c]*'",
    "CASE a WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE NULL END || CAST(b AS VARCHAR(10))",
    "coalesce(b, a, 0) + abs(-a) * round(b, 1) / nullif(nn, 0)",
    "t.a IN (1, 2.5, ?) AND u.name IS NOT 'x' AND u.name = 'x ' COLLATE rtrim",
    "(a, b) < (1, 2) OR (a, b) IN ((1, 2), (3, 4)) OR NOT d",
    "json_set(tx, '$.a', json(tx), '$.b', tx -> '$.c') ->> '$.a'",
    "max(s, tx, 'z') = min(u.name, 'y') AND substr(tx, 2, 3) <> upper(s)",
    "date('now') > current_setting('k') AND tx REGEXP '^a' AND ~a & 3 << 1",
    "iif(d, 1, 2.5) + printf('%d', a) || char(65, ?) || hex(bl)",
    "CASE WHEN d THEN json_array(1, 'x') ELSE json_object('k', v) END",
    "a IN (current_setting('l')) AND excluded.a = 1 AND $2 = ts",
    "CAST(tx AS INTEGER) % 7 = 0 OR typeof(an) = 'text' AND length(tx) >= 1e3",
};

// Many pieces are deliberately incomplete, such as an open call or a lone quote, to reach the
// parser's and binder's refusals.
const char* const kFragments[] = {
    "(", ")", ",", "?", "$1", "$3", "'", "a", "b", "s", "tx", "bl", "an", "d", "ts", "u.v", "t.", "NULL",
    "CASE", "WHEN", "THEN", "ELSE", "END", "AND", "OR", "NOT", "IN", "IS", "LIKE", "GLOB", "REGEXP", "CAST(",
    "AS", "COLLATE", "nocase", "-", "+", "*", "/", "%", "||", "->", "->>", "&", "|", "<<", "=", "<>", "<", ">=",
    "1", "2.5", "'x'", "x'00'", "TRUE", "9223372036854775807", "coalesce(", "json_set(", "max(", "abs(", "date(",
    "'now'", "current_setting('k')", "(SELECT 1)", "count(", "~", "BETWEEN", "ESCAPE", "iif(", "EXISTS",
};

// A random expression over the fixture's names, `depth` levels deep at most.
template <class Pick>
std::string random_expr(Pick& pick, int depth) {
  // u.v and u.name resolve only when check_one picks the two-table scope; over t alone they are
  // refused.
  static const char* const kLeaves[] = {"a", "b", "s", "d", "bl", "an", "ts", "tx", "nn", "d2", "u.v", "u.name",
                                        "?", "1", "2.5", "'x'", "NULL", "TRUE", "x'01'", "'2020-01-01'"};
  static const char* const kOps[] = {"+", "-", "*", "/", "%", "=", "<>", "<", ">=", "AND", "OR", "||", "&",
                                     "<<", "->", "->>", "IS", "IS NOT"};
  static const char* const kTypes[] = {"INTEGER", "REAL", "TEXT", "BLOB", "NUMERIC", "VARCHAR(3)"};
  static const char* const kUnary[] = {"abs", "upper", "length", "round", "hex", "typeof", "quote", "date",
                                       "json", "json_quote", "unicode", "sign", "trim"};
  // Depth 0 must end in a leaf, which bounds the recursion. Above that, one draw in four stops
  // early, so trees vary in shape.
  if (depth == 0 || pick(4) == 0) return kLeaves[pick(std::size(kLeaves))];
  auto g = [&] { return random_expr(pick, depth - 1); };
  // Binary operators own three of the twelve outcomes, which makes them the most frequent form.
  switch (pick(12)) {
    case 0:
    case 1:
    case 2: return "(" + g() + " " + kOps[pick(std::size(kOps))] + " " + g() + ")";
    // The nested choice gives minus half the time, and NOT and ~ a quarter each.
    case 3: return std::string(pick(2) ? "-" : pick(2) ? "NOT " : "~") + g();
    case 4: return g() + (pick(2) ? " IS NULL" : " LIKE 'x%'");
    case 5: return "CASE WHEN " + g() + " THEN " + g() + " ELSE " + g() + " END";
    case 6: return "coalesce(" + g() + ", " + g() + ")";
    case 7: return "CAST(" + g() + " AS " + kTypes[pick(std::size(kTypes))] + ")";
    case 8: return std::string(kUnary[pick(std::size(kUnary))]) + "(" + g() + ")";
    case 9: return g() + " IN (" + g() + ", " + g() + ")";
    case 10: return "(" + g() + ", " + g() + ") " + (pick(2) ? "=" : "<") + " (" + g() + ", " + g() + ")";
    default: return std::string(pick(2) ? "max(" : "json_array(") + g() + ", " + g() + ")";
  }
}

// Returns whether the text bound and lowered.
bool check_one(const std::string& text, uint8_t dialect) {
  auto parsed = parse_expr_text(text);
  // Text that does not parse is an ordinary result for mutated input, not a failure.
  if (!parsed.ok()) return false;
  // The upsert planner names `excluded` over its one target table only.
  const bool upsert = (text.size() % 2) == 0;
  // The scope follows from the text length, so it costs no random draw and is the same for both
  // dialects.
  Binder b(upsert ? Scope::for_table(table_t()) : two_table_scope(), 4);
  b.dialect = dialect;
  b.excluded_in_scope = upsert;
  auto t = b.bind_expr(parsed->expr);
  // A refusal is fine only with one of the listed kinds; any other kind fails the test.
  if (!t.ok()) {
    const ErrorKind k = t.error().kind();
    // Folding may surface the evaluator's own refusals of constant operands.
    EXPECT_TRUE(k == ErrorKind::Bind || k == ErrorKind::Overflow || k == ErrorKind::TypeMismatch ||
                k == ErrorKind::DivisionByZero)
        << text << ": " << t.error().display();
    return false;
  }
  auto p = lower::compile_expr(t->expr);
  if (!p.ok()) {
    // An Internal error trips both checks, any other kind except Bind only the second.
    EXPECT_NE(p.error().kind(), ErrorKind::Internal) << text << ": " << p.error().display();
    EXPECT_EQ(p.error().kind(), ErrorKind::Bind) << text << ": " << p.error().display();
    return false;
  }
  return true;
}

TEST(BinderFuzz, RandomAndMutatedExpressionsBindOrRefuse) {
  std::mt19937 rng(20261214);
  // Returns 0 to n - 1. n must be at least 1, since n - 1 would wrap around for zero.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  size_t lowered = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text;
    switch (iter % 4) {
      case 3: text = random_expr(pick, 1 + static_cast<int>(pick(5))); break;
      case 0: {
        text = kSeeds[pick(std::size(kSeeds))];
        const int edits = 1 + static_cast<int>(pick(3));
        // Erasing can empty the text, and pick(0) is not allowed, hence the test before each edit.
        for (int k = 0; k < edits && !text.empty(); ++k) {
          const size_t at = pick(text.size());
          switch (pick(3)) {
            case 0: text.erase(at, 1 + pick(6)); break;
            case 1: text.insert(at, std::string(" ") + kFragments[pick(std::size(kFragments))] + " "); break;
            // Adding 0 to 94 to a space gives the printable ASCII characters, from space to ~.
            default: text[at] = static_cast<char>(' ' + pick(95)); break;
          }
        }
        break;
      }
      case 1: {
        const size_t n = 1 + pick(24);
        for (size_t k = 0; k < n; ++k) text += std::string(kFragments[pick(std::size(kFragments))]) + " ";
        break;
      }
      default: {
        const std::string a = kSeeds[pick(std::size(kSeeds))], b = kSeeds[pick(std::size(kSeeds))];
        // Joins a prefix of one seed to a suffix of another. The + 1 lets a cut fall at the very
        // end, so either part may be empty or whole.
        text = a.substr(0, pick(a.size() + 1)) + b.substr(pick(b.size() + 1));
        break;
      }
    }
    for (uint8_t dialect : {kDialectSqlite, kDialectPostgres}) {
      try {
        lowered += check_one(text, dialect) ? 1 : 0;
      } catch (const InvariantViolation& e) {
        // Catching the exception here lets the report name the text that caused it.
        ADD_FAILURE() << text << ": broken invariant: " << e.message();
      }
    }
    if (::testing::Test::HasFailure()) return;
  }
  // The mix must reach the lowering often enough to test it.
  EXPECT_GT(lowered, 2000u);
}

}  // namespace
}  // namespace orvane::binder_test
