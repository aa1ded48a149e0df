// Bound, lowered and evaluated over one row, expressions must give what
// Python's sqlite3 gives for the same expression over the same row.
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "binder_fixture.h"
#include "support/oracle.h"

namespace orvane::binder_test {
namespace {

// Gives two lowercase digits per byte, the same form as Python's bytes.hex(), so text and blob
// results can be compared as plain strings. The output has no spaces or newlines, which lets an
// expression holding either travel as one field of the oracle's input line.
std::string hex_of(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: where plain char is signed, a byte such as 0xC3 would be
  // negative and the shift would index before the digit table. As unsigned it gives 12 and 3,
  // hence "c3".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The oracle's rendering: n, i:<int>, r:<float>, t:<hex>, b:<hex>.
std::string render(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "n";
    case ValueKind::Int: return "i:" + std::to_string(v.as_int());
    // SQLite has no boolean type, so a Bool has to look like the integer 0 or 1 that the oracle
    // prints for the same expression.
    case ValueKind::Bool: return std::string("i:") + (v.as_bool() ? "1" : "0");
    // The digits need not match Python's %r exactly, since same() parses both sides back into
    // doubles.
    case ValueKind::Float: return "r:" + float_literal_text(v.as_float());
    case ValueKind::Text: return "t:" + hex_of(v.as_text());
    case ValueKind::Blob: return "b:" + hex_of(v.bytes_view());
    // The script never writes "?", so a result of another kind, such as a timestamp, shows up as a
    // mismatch.
    default: return "?";
  }
}

// Two renderings agree if they are identical or if both are floats that lie close together. The
// kind prefix counts: "i:5" against "r:5.0" fails, so an integer result where SQLite gives a real
// is caught.
bool same(const std::string& ours, const std::string& theirs) {
  if (ours == theirs) return true;
  if (ours.rfind("r:", 0) == 0 && theirs.rfind("r:", 0) == 0) {
    const double a = std::strtod(ours.c_str() + 2, nullptr), b = std::strtod(theirs.c_str() + 2, nullptr);
    // The tolerance is absolute, 1e-12, up to magnitude 1 and relative above it. For an expected
    // 1024.0 a difference of about 1e-9 passes. A NaN on either side compares false, so it agrees
    // only when the texts are identical.
    return std::fabs(a - b) <= 1e-12 * std::max(1.0, std::fabs(b));
  }
  return false;
}

// Runs each (expression, parameters as JSON) over the oracle's copy of the
// fixture row and returns its rendered results, one per expression.
std::vector<std::string> sqlite_results(const std::vector<std::string>& exprs,
                                        const std::vector<std::string>& params_json) {
  const std::string python = ORVANE_TEST_PYTHON;
  // Without an interpreter this records a failure and returns an empty list, so callers must check
  // the size before indexing the result.
  EXPECT_FALSE(python.empty()) << kNoOraclePython;
  if (python.empty()) return {};
  const std::string dir = oracle_dir("binder");
  const std::string in_path = dir + "/binder_oracle_in.txt";
  const std::string out_path = dir + "/binder_oracle_out.txt";
  {
    // The inner scope closes the stream, which flushes the file before the Python process opens
    // it.
    std::ofstream in(in_path);
    // A params_json shorter than exprs is allowed: the missing entries become "[]", an empty
    // parameter list. Passing {} therefore runs each expression without parameters.
    for (size_t i = 0; i < exprs.size(); ++i) {
      in << hex_of(exprs[i]) << " " << hex_of(i < params_json.size() ? params_json[i] : "[]") << "\n";
    }
  }
  // Each input line yields exactly one output line, also when SQLite raises, so result i belongs
  // to expression i. Failures are written as "E:" plus the message; our own error texts start
  // differently, so an expression that fails on both sides still counts as a disagreement. The
  // INSERT must hold the same values as oracle_row().
  const std::string script =
      "import sqlite3,sys,json\n"
      "c=sqlite3.connect(':memory:')\n"
      "c.execute('CREATE TABLE t(id INTEGER, a INTEGER, b REAL, s TEXT COLLATE NOCASE, d INTEGER, bl BLOB, an, "
      "ts INTEGER, tx TEXT, nn INTEGER, d2 INTEGER)')\n"
      "c.execute(\"INSERT INTO t VALUES (1, 5, 2.5, 'Abc', 1, x'6162', '12', 0, '7', 3, 0)\")\n"
      "out=open(sys.argv[2],'w')\n"
      "for line in open(sys.argv[1]):\n"
      "  e,p=(bytes.fromhex(x).decode() for x in line.split())\n"
      "  try:\n"
      "    v=c.execute('SELECT '+e+' FROM t',json.loads(p)).fetchone()[0]\n"
      "  except Exception as x:\n"
      "    out.write('E:'+str(x)+'\\n'); continue\n"
      "  if v is None: r='n'\n"
      "  elif isinstance(v,int): r='i:%d'%v\n"
      "  elif isinstance(v,float): r='r:%r'%v\n"
      "  elif isinstance(v,str): r='t:'+v.encode().hex()\n"
      "  else: r='b:'+bytes(v).hex()\n"
      "  out.write(r+'\\n')\n";
  std::vector<std::string> theirs = run_oracle_script(dir, "binder_oracle.py", script, in_path, out_path);
  // This is EXPECT because gtest's fatal assertions need a function returning void. The callers
  // assert the size again before they index.
  EXPECT_EQ(theirs.size(), exprs.size());
  return theirs;
}

// The values stand in column order, id first, because the program reads a column by its position.
// They mirror the script's INSERT: the boolean for d is 1 there, the blob "ab" is x'6162' and the
// timestamp for ts is 0. Change both together, or the two sides evaluate different rows.
const std::vector<Value>& oracle_row() {
  static const std::vector<Value> row = {Value::integer(1),    Value::integer(5), Value::real(2.5),
                                         Value::text("Abc"),   Value::boolean(true), Value::blob("ab"),
                                         Value::text("12"),    Value::timestamp(0), Value::text("7"),
                                         Value::integer(3),    Value::boolean(false)};
  return row;
}

// Binds, lowers and runs one expression with parameters; the rendered value
// or an error text.
std::string ours_for(const std::string& text, const std::vector<Value>& params) {
  auto parsed = parse_expr_text(text);
  // Each stage returns its error under its own prefix. None of these texts can equal a rendering
  // from the script, so a failing expression is reported as a mismatch that names the stage where
  // it stopped.
  if (!parsed.ok()) return "parse: " + parsed.error().message();
  // The parameter count found by the parser goes to the binder, so the text alone decides how many
  // there are; params must supply the values in the same order.
  Binder b = binder_over_t(kDialectSqlite, parsed->param_count);
  auto t = b.bind_expr(parsed->expr);
  if (!t.ok()) return "bind: " + t.error().message();
  auto p = lower::compile_expr(t->expr);
  if (!p.ok()) return "lower: " + p.error().message();
  auto v = p->eval(oracle_row(), params, nullptr);
  if (!v.ok()) return "eval: " + v.error().display();
  return render(*v);
}

TEST(OracleTest, OneRowAgreesWithSqlite) {
  const std::string python = ORVANE_TEST_PYTHON;
  // Stops here with one clear message; sqlite_results alone would only record the failure and
  // carry on.
  ASSERT_FALSE(python.empty()) << kNoOraclePython;
  // Expressions must work on the fixture row without parameters. For example, a is 5, so "a / 2"
  // has to come out as the integer i:2, while "7 / 2.0" gives the real 3.5. A function that the
  // interpreter's SQLite lacks comes back as "E:" and fails the case.
  const std::vector<std::string> exprs = {
      // comparisons under the comparison-affinity rule and collations
      "a = tx", "tx > a", "an = 12", "an = '12'", "an > 100", "an < a", "s = 'abc'", "s < 'b'", "'abc' = s",
      "tx = '7'", "tx = s", "a = 5.0", "b > a", "s = 'ABC ' COLLATE rtrim", "tx IS '7'", "a IS NOT NULL",
      "NULL IS NULL", "a IS 5", "d = 1", "d2 = 0", "a IN (1, 5)", "a NOT IN (1, 2)", "s IN ('abc')",
      "a IN (5.0, 6)", "a BETWEEN 1 AND 10", "(a, b) < (5, 3)", "(a, b) = (5, 2.5)",
      // LIKE and GLOB
      "s LIKE 'a%'", "s LIKE 'A_C'", "tx LIKE '7'", "a LIKE '5'", "b LIKE '2.5'", "s GLOB 'A*'", "s GLOB 'a*'",
      "'a_c' LIKE 'a\\_c' ESCAPE '\\'", "s NOT LIKE '%z%'", "s LIKE tx || '%'", "s NOT GLOB '[a-z]*'",
      // CASE and COALESCE
      "CASE WHEN a > 3 THEN 'big' ELSE 'small' END", "CASE WHEN d2 THEN 1 WHEN a = 5 THEN 2 END",
      "CASE a WHEN 5 THEN 'five' END", "CASE WHEN NULL THEN 1 END", "CASE WHEN a THEN 'yes' END",
      "coalesce(NULL, a, 1)", "ifnull(NULL, 'z')", "coalesce(NULL, NULL, b)", "iif(a > 1, 'y', 'n')",
      "nullif(a, 5)", "nullif(a, 4)",
      // CAST
      "CAST(tx AS INTEGER) + a", "CAST(b AS INTEGER)", "CAST('3.7abc' AS REAL)", "CAST(s AS NUMERIC)",
      "CAST(an AS NUMERIC)", "CAST(b AS TEXT)", "CAST(a AS REAL)", "CAST('12abc' AS INTEGER)", "CAST(bl AS TEXT)",
      "CAST('0x1A' AS INTEGER)", "CAST(' 42 ' AS NUMERIC)", "CAST(tx AS BLOB)",
      // truth values
      "a AND b", "NOT a", "a OR 0", "tx AND 1", "s AND 1", "NOT NOT b", "b OR NULL", "NULL AND 0",
      // arithmetic and bits
      "a % 3", "b * 2", "a / 2", "-b", "a & 3", "a | 8", "a << 2", "a >> 1", "~a", "a + b", "a - nn", "7 / 2.0",
      "1 / 0", "5 % 0", "a || s", "'a' || NULL", "bl || 'x'", "d || 'x'",
      // scalar functions
      "upper(s)", "lower(s)", "length(tx)", "length(s)", "substr(s, 2)", "substr(s, 2, 1)", "substr(s, -2)",
      "replace(s, 'b', 'x')", "abs(-a)", "abs(-b)", "round(b)", "round(2.567, 2)", "instr(s, 'c')", "hex(bl)",
      "hex(s)", "typeof(an)", "typeof(b)", "typeof(a)", "quote(s)", "quote(bl)", "printf('%d-%s', a, s)",
      "printf('%.2f', b)", "format('%5s|', tx)", "max(a, nn)", "min(s, 'b')", "max(1, 2.5)", "min(a, b)",
      "trim('  x  ')", "ltrim('xxa', 'x')", "rtrim('axx', 'x')", "unicode(s)", "char(65, 66)", "sign(-b)",
      "sqrt(16)", "pow(2, 10)", "floor(b)", "ceil(b)", "trunc(-b)", "exp(0)", "ln(1)", "log(100)", "log(2, 8)",
      "mod(7, 3)", "pi() > 3", "degrees(pi())",
      "json_extract('{\"a\":1}', '$.a')", "json_array(1, 'x', json('[2]'))", "json_object('k', a)",
      "'{\"a\":[1,2]}' -> '$.a'", "'{\"a\":[1,2]}' ->> '$.a[1]'", "json_type('[1]')", "json_valid('{')",
      "json_quote(s)", "json_set('{}', '$.x', json('[1]'))", "json_array_length('[1,2,3]')",
      "date('2020-02-29 13:00')", "time('2020-02-29 13:00:05')", "strftime('%Y', '2021-05-06')", "julianday('2000-01-01')",
  };
  // One Python run serves the whole list; our side is then evaluated expression by expression
  // against the matching result line.
  const std::vector<std::string> theirs = sqlite_results(exprs, {});
  ASSERT_EQ(theirs.size(), exprs.size());
  for (size_t i = 0; i < exprs.size(); ++i) {
    const std::string ours = ours_for(exprs[i], {});
    // EXPECT keeps the loop going, so one run lists each expression that disagrees.
    EXPECT_TRUE(same(ours, theirs[i])) << exprs[i] << ": ours " << ours << ", sqlite " << theirs[i];
  }
}

// Parameters whose type binding leaves open compare by storage class under
// the comparison-affinity rule, like SQLite's; typed ones carry their type.
TEST(OracleTest, ParametersAgreeWithSqlite) {
  // Every case states its parameters twice, as JSON for Python and as values for our evaluator,
  // and the two must mean the same. JSON has to keep the storage class: "[5]" binds an integer and
  // "[\"5\"]" a text.
  struct Case {
    std::string text;
    std::string json;
    std::vector<Value> params;
  };
  // Several cases give another answer if the affinity is wrong. "a < ?" with '40' is 5 < 40, true
  // as numbers, but '5' < '40' is false as text. "tx < ?" with 10 compares '7' < '10' as text,
  // which is false, though 7 < 10 is true. In "? = 5" neither side has an affinity, so the text
  // '5' does not equal the integer 5.
  const std::vector<Case> cases = {
      {"a < ?", "[\"7\"]", {Value::text("7")}},
      {"a < ?", "[\"40\"]", {Value::text("40")}},
      {"a >= ?", "[4.5]", {Value::real(4.5)}},
      {"a = ?", "[5]", {Value::integer(5)}},
      {"tx < ?", "[10]", {Value::integer(10)}},
      {"tx > ?", "[\"10\"]", {Value::text("10")}},
      {"? = 5", "[\"5\"]", {Value::text("5")}},
      {"? = 5", "[5]", {Value::integer(5)}},
      {"an = ?", "[\"12\"]", {Value::text("12")}},
      {"an = ?", "[12]", {Value::integer(12)}},
      {"? < b", "[\"3\"]", {Value::text("3")}},
      {"s = ?", "[\"ABC\"]", {Value::text("ABC")}},
      {"? = s", "[\"ABC\"]", {Value::text("ABC")}},
      {"? LIKE 'a%'", "[\"Abc\"]", {Value::text("Abc")}},
      {"coalesce(?, 'z')", "[null]", {Value::null()}},
      {"? IS NULL", "[null]", {Value::null()}},
      {"? + a", "[2]", {Value::integer(2)}},
      {"CASE WHEN ? THEN 'y' ELSE 'n' END", "[1]", {Value::boolean(true)}},
      {"? = CAST(tx AS INTEGER)", "[\"7\"]", {Value::text("7")}},
  };
  // Both lists are filled in one loop, so expression i and parameter list i stay paired when
  // sqlite_results joins them on one line.
  std::vector<std::string> exprs, params;
  for (const Case& c : cases) {
    exprs.push_back(c.text);
    params.push_back(c.json);
  }
  const std::vector<std::string> theirs = sqlite_results(exprs, params);
  // Must be fatal, since the loop below indexes theirs by case number.
  ASSERT_EQ(theirs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string ours = ours_for(cases[i].text, cases[i].params);
    EXPECT_TRUE(same(ours, theirs[i])) << cases[i].text << " with " << cases[i].json << ": ours " << ours
                                       << ", sqlite " << theirs[i];
  }
}

}  // namespace
}  // namespace orvane::binder_test
