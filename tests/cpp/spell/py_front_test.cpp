// The Python-syntax front end: accepted forms as instruction listings,
// every refusal with its exact text and position, and definitions from
// source called from SQL.
#include "spell/listing.h"
#include "spell/py/compile.h"
#include "spell/py_parser.h"
#include "spell/spell_fixture.h"

namespace orvane::spell_test {
namespace {

// Accepted and refused sources both come back as one string: listing_of gives the instructions on
// success and the error's message otherwise. Both tables can therefore use the same comparison,
// and a source that lands on the wrong side shows its actual listing or message in the failure.
std::string listing(std::string_view source) {
  ScriptParser parser;
  return listing_of(spell::py::compile_python_proc(source, parser));
}

std::string at(int line, int column, std::string_view message) { return compile_error_text("py", line, column, message); }

// The expected text is a std::string because the refusal table builds it at run time through at(),
// while the accepted table uses plain literals.
struct Case {
  const char* source;
  std::string expected;
};

// In a listing, "f/1/2" means one parameter and two locals, where the parameters count among the
// locals and take the first slots. Jump operands are instruction indexes from 0. Each listing ends
// by loading null and returning, which is what a body that runs off its end gives back, even where
// an earlier return makes that unreachable.
TEST(PyFront, AcceptedFormsCompileToTheirInstructions) {
  // In the while case the test starts at 2 and the code after the loop at 21, so continue is
  // Jump(2) and break is Jump(21). For `and` and `or`, Dup keeps the left value as the result
  // while the jump uses up the copy. A name assigned anywhere in the body is a local throughout,
  // so `return z` before `z = 1` compiles. The rows loop keeps its cursor in an extra slot after
  // the named locals: x is 0, row is 1, the cursor is 2.
  const Case cases[] = {
      {"def f(a, b): return a // b",
       "f/2/2: LoadLocal(0) LoadLocal(1) FloorDiv Return LoadConst(0) Return | null"},
      {"def f(x):\n    '''doc'''\n    y = x + 1\n    y -= 2\n    return -y * 3 / 4 % 5\n",
       "f/1/2: LoadLocal(0) LoadConst(0) Add StoreLocal(1) LoadLocal(1) LoadConst(1) Sub StoreLocal(1) LoadLocal(1) Neg LoadConst(2) Mul LoadConst(3) TrueDiv LoadConst(4) PyMod Return LoadConst(5) Return | 1 2 3 4 5 null"},
      {"def f(n):\n    i = 0\n    while i < n:\n        i += 1\n        if i == 2:\n            continue\n        if i > 5:\n            break\n    return i\n",
       "f/1/2: LoadConst(0) StoreLocal(1) LoadLocal(1) LoadLocal(0) Lt JumpIfFalse(21) LoadLocal(1) LoadConst(1) Add StoreLocal(1) LoadLocal(1) LoadConst(2) Eq JumpIfFalse(15) Jump(2) LoadLocal(1) LoadConst(3) Gt JumpIfFalse(20) Jump(21) Jump(2) LoadLocal(1) Return LoadConst(4) Return | 0 1 2 5 null"},
      {"def f(x):\n    if x is None:\n        return 1\n    elif None is not x:\n        return 2\n    else:\n        pass\n",
       "f/1/1: LoadLocal(0) LoadConst(0) Eq JumpIfFalse(7) LoadConst(1) Return Jump(14) LoadConst(0) LoadLocal(0) Ne JumpIfFalse(14) LoadConst(2) Return Jump(14) LoadConst(0) Return | null 1 2"},
      {"def f(a, b, c):\n    return a < b and b < c or not a\n",
       "f/3/3: LoadLocal(0) LoadLocal(1) Lt Dup JumpIfFalse(9) Pop LoadLocal(1) LoadLocal(2) Lt Dup JumpIfTrue(14) Pop LoadLocal(0) Not Return LoadConst(0) Return | null"},
      {"def f():\n    return -9223372036854775808\n",
       "f/0/0: LoadConst(0) Return LoadConst(1) Return | -9223372036854775808 null"},
      {"def f():\n    return -(-5)\n",
       "f/0/0: LoadConst(0) Neg Return LoadConst(1) Return | -5 null"},
      {"def f(s):\n    return len(s) + s[0] + +1.5\n",
       "f/1/1: LoadLocal(0) Len LoadLocal(0) LoadConst(0) Index Add LoadConst(1) Add Return LoadConst(2) Return | 0 1.5 null"},
      {"def f(a):\n    a = a + 1\n    return a\n",
       "f/1/1: LoadLocal(0) LoadConst(0) Add StoreLocal(0) LoadLocal(0) Return LoadConst(1) Return | 1 null"},
      {"def f():\n    return z\n    z = 1\n",
       "f/0/1: LoadLocal(0) Return LoadConst(0) StoreLocal(0) LoadConst(1) Return | 1 null"},
      {"def f(x):\n    for row in db.rows('SELECT a FROM t WHERE b = ?1', [x]):\n        db.execute('DELETE FROM t')\n    return db.query(\"SELECT 1\")\n",
       "f/1/3: LoadLocal(0) CursorOpen(0) StoreLocal(2) LoadLocal(2) CursorAdvance JumpIfFalse(12) LoadLocal(2) CursorRow StoreLocal(1) DbExec(1) Pop Jump(3) DbQuery(2) Return LoadConst(0) Return | null [SELECT a FROM t WHERE b = ?1 @2:15 k2 p1] [DELETE FROM t @3:8 k1 p0] [SELECT 1 @4:11 k0 p0]"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every differing form. The
  // cases have no names, so the source is printed to tell them apart.
  for (const Case& c : cases) EXPECT_EQ(listing(c.source), c.expected) << c.source;
}

TEST(PyFront, EveryRefusalWithItsPosition) {
  const Case cases[] = {
      {"x = 1\n", at(1, 0, "a procedure is exactly one `def name(...):` \u2014 nothing else at module level")},
      {"'''doc'''\ndef f(): pass\n", at(1, 0, "a procedure is exactly one `def name(...):` \u2014 nothing else at module level")},
      {"def f(): pass\ndef g(): pass\n", at(1, 0, "a procedure is exactly one `def name(...):` \u2014 nothing else at module level")},
      {"async def f(): pass\n", at(1, 0, "a procedure is exactly one `def name(...):` \u2014 nothing else at module level")},
      {"# c\n@d\ndef f(): pass\n", at(3, 0, "decorators are not supported")},
      {"def f() -> int: pass\n", at(1, 0, "return annotations are not supported")},
      {"def f(*a): pass\n", at(1, 0, "*args/**kwargs are not supported")},
      {"def f(**k): pass\n", at(1, 0, "*args/**kwargs are not supported")},
      {"def f(a, /): pass\n", at(1, 0, "positional-only/keyword-only markers are not supported")},
      {"def f(*, a): pass\n", at(1, 0, "positional-only/keyword-only markers are not supported")},
      {"def f(a, b=1): pass\n", at(1, 0, "parameter defaults are not supported")},
      {"def f(a: int): pass\n", at(1, 0, "parameter annotations are not supported")},
      {"def f(a, a): pass\n", at(1, 0, "duplicate parameter `a`")},
      {"def f(:\n", at(1, 6, "syntax error: invalid syntax")},
      {"def f():\n\treturn '\u00e9' + q\n", at(2, 14, "undefined variable `q`")},
      {"def f():\n    a = b = 1\n", at(2, 4, "chained assignment (a = b = ...) is not supported")},
      {"def f(x):\n    x[0] = 1\n", at(2, 4, "only plain variables can be assigned (no tuple unpacking or subscripts)")},
      {"def f(x):\n    x, y = 1\n", at(2, 4, "only plain variables can be assigned (no tuple unpacking or subscripts)")},
      {"def f(x):\n    x[0] += 1\n", at(2, 4, "augmented assignment target must be a variable")},
      {"def f(x):\n    x **= q\n", at(2, 10, "undefined variable `q`")},
      {"def f(x):\n    x **= 2\n", at(2, 4, "operator Pow is not supported (only + - * / // %)")},
      {"def f(x):\n    return x @ 2\n", at(2, 11, "operator MatMult is not supported (only + - * / // %)")},
      {"def f(x):\n    return x << 2\n", at(2, 11, "operator LShift is not supported (only + - * / // %)")},
      {"def f(x):\n    return q | 2\n", at(2, 11, "undefined variable `q`")},
      {"def f(x):\n    return x ^ 2\n", at(2, 11, "operator BitXor is not supported (only + - * / // %)")},
      {"def f(x):\n    while x:\n        pass\n    else:\n        pass\n", at(2, 4, "while/else is not supported")},
      {"def f():\n    break\n", at(2, 4, "break outside of a loop")},
      {"def f():\n    continue\n", at(2, 4, "continue outside of a loop")},
      {"def f():\n    def g(): pass\n", at(2, 4, "nested function definition is not supported")},
      {"def f():\n    class C: pass\n", at(2, 4, "class definition is not supported")},
      {"def f(x):\n    del x\n", at(2, 4, "del is not supported")},
      {"def f():\n    x: int = 1\n", at(2, 4, "annotated assignment (use a plain assignment) is not supported")},
      {"def f():\n    with x: pass\n", at(2, 4, "with statement is not supported")},
      {"def f(x):\n    match x:\n        case 1: pass\n", at(2, 4, "match statement is not supported")},
      {"def f():\n    raise\n", at(2, 4, "raise is not supported")},
      {"def f():\n    try:\n        pass\n    except E:\n        pass\n", at(2, 4, "try/except is not supported")},
      {"def f(x):\n    assert x\n", at(2, 4, "assert is not supported")},
      {"def f():\n    import os\n", at(2, 4, "import is not supported")},
      {"def f():\n    from os import path\n", at(2, 4, "import is not supported")},
      {"def f():\n    global g\n", at(2, 4, "global/nonlocal is not supported")},
      {"def f(x):\n    for a, b in db.rows('SELECT 1'):\n        pass\n", at(2, 4, "the for target must be a plain variable (no tuple unpacking)")},
      {"def f(items):\n    for x in items:\n        pass\n", at(2, 13, "for is only supported over db.rows(\"SQL\", [args...]) \u2014 general iteration does not exist here")},
      {"def f():\n    for x in db.rows('SELECT 1'):\n        pass\n    else:\n        pass\n", at(2, 4, "for/else is not supported")},
      {"def f():\n    return db\n", at(2, 11, "`db` may only be used as db.query(\"SQL\", [...]) or db.execute(\"SQL\", [...])")},
      {"def f():\n    return b'x'\n", at(2, 11, "bytes literals are not supported")},
      {"def f():\n    return 9223372036854775808\n", at(2, 11, "integer literal out of i64 range")},
      {"def f():\n    return -9223372036854775809\n", at(2, 11, "integer literal out of i64 range")},
      {"def f():\n    return ...\n", at(2, 11, "literal Ellipsis is not supported")},
      {"def f():\n    return 2j\n", at(2, 11, "literal Complex(0.0, 2.0) is not supported")},
      {"def f(x):\n    return ~x\n", at(2, 11, "bitwise ~ is not supported")},
      {"def f(a, b, c):\n    return a < b < c\n", at(2, 11, "chained comparisons are not supported; write `a < b and b < c`")},
      {"def f(a, b):\n    return a not in b\n", at(2, 11, "`in` is not supported")},
      {"def f(a, b):\n    return a is b\n", at(2, 11, "`is` is only supported against None (identity does not exist here)")},
      {"def f(a):\n    return a[1:2]\n", at(2, 11, "slicing is not supported, only single indexing")},
      {"def f(a):\n    return a.b\n", at(2, 11, "attribute access is not allowed (db.query/db.execute are the only dotted forms)")},
      {"def f(a):\n    return [a]\n", at(2, 11, "list literals are only allowed as the argument list of db.query/db.execute")},
      {"def f(a):\n    return (a := 1)\n", at(2, 12, "walrus operator is not supported")},
      {"def f(a):\n    return lambda: a\n", at(2, 11, "lambda is not supported")},
      {"def f(a):\n    return a if a else 1\n", at(2, 11, "conditional expression (use an if statement) is not supported")},
      {"def f(a):\n    return {a: 1}\n", at(2, 11, "dict literal is not supported")},
      {"def f(a):\n    return {a}\n", at(2, 11, "set literal is not supported")},
      {"def f(a):\n    return [x for x in a]\n", at(2, 11, "comprehension is not supported")},
      {"def f(a):\n    return (x for x in a)\n", at(2, 11, "generator expression is not supported")},
      {"def f(a):\n    yield a\n", at(2, 4, "await/yield is not supported")},
      {"def f(a):\n    return f'{a}'\n", at(2, 11, "f-string is not supported")},
      {"def f(a):\n    return a, a\n", at(2, 11, "tuple literal is not supported")},
      {"def f(a):\n    return len(a, a)\n", at(2, 11, "len() takes exactly one argument")},
      {"def f(a):\n    return len(x=a)\n", at(2, 11, "keyword arguments are not supported")},
      {"def f(a):\n    return print(a)\n", at(2, 11, "only len(), db.query(...) and db.execute(...) may be called")},
      {"def f(a):\n    return a.upper()\n", at(2, 11, "only db.query(...)/db.execute(...) may be called")},
      {"def f(a):\n    return db.rows('SELECT 1')\n", at(2, 11, "db.rows(...) may only be used as the iterable of a for loop: `for row in db.rows(\"SQL\", [args...]):`")},
      {"def f(a):\n    return db.commit()\n", at(2, 11, "db.commit does not exist; use db.query, db.execute or `for row in db.rows(...)`")},
      {"def f(a):\n    return db.query()\n", at(2, 11, "db calls take (\"SQL\") or (\"SQL\", [args...])")},
      {"def f(a):\n    return db.query(a)\n", at(2, 20, "SQL must be a string literal \u2014 it is compiled once at define time, never at run time")},
      {"def f(a):\n    return db.query(1)\n", at(2, 20, "SQL must be a string literal")},
      {"def f(a):\n    return db.query('SELECT ?1', a)\n", at(2, 33, "db call arguments must be a list literal: db.query(\"...\", [a, b])")},
  };
  // A refused form that starts to compile fails here with its instruction listing as the actual
  // value, which shows what the front end made of it.
  for (const Case& c : cases) EXPECT_EQ(listing(c.source), c.expected) << c.source;
}

}  // namespace
}  // namespace orvane::spell_test

namespace orvane::spell_test {
namespace {

// Takes the same front end through the database: a definition is compiled from source, called from
// SQL, and two further definitions are refused at define time, before any query could call them.
TEST_F(SpellDb, DefineFunctionFromPythonSourceAndCallItFromSql) {
  // The database is given its Python parser here, ahead of the first define_function call that has
  // Python source to parse.
  db_->set_python_parser(std::make_shared<ScriptParser>());
  auto defined = db_->define_function(
      "def clamp(x, hi):\n    if x > hi:\n        return hi\n    return x - 1\n", false);
  ASSERT_TRUE(defined.ok()) << defined.error().display();
  // On success the result is a pair whose first part is the name taken from the def line, so the
  // caller does not pass a name separately.
  EXPECT_EQ(defined.value().first, "clamp");
  // Only the length of the second part is fixed here, so a change to its content alone does not
  // fail the test.
  EXPECT_EQ(defined.value().second.size(), 64u);
  // A qty above 5 becomes 5 and any other becomes qty - 1, so the 2 comes from a qty of 3 and the
  // 5 from one above the limit, since a qty of exactly 5 would give 4. Rows with a qty of 1 or
  // less yield 0 or below and are dropped by the WHERE clause, which calls the function a second
  // time.
  EXPECT_EQ(column0(*db_, "SELECT clamp(qty, 5) FROM items WHERE clamp(qty, 5) > 0 ORDER BY id"), "2,5");

  // The front end itself accepts db.query, as the last accepted form above shows. The refusal here
  // is a separate rule for functions that are called from inside a SQL statement.
  auto runs_sql = db_->define_function("def q():\n    return db.query('SELECT 1')\n", false);
  ASSERT_FALSE(runs_sql.ok());
  // Only part of the message is searched for, so text around it may change without failing the
  // test.
  EXPECT_NE(runs_sql.error().message().find("a stored SQL function cannot run SQL"), std::string::npos);
  auto refused = db_->define_function("def f(x):\n    return x ** 2\n", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "proc(py) compile error at line 2, column 11: operator Pow is not supported (only + - * / // %)");
}

}  // namespace
}  // namespace orvane::spell_test
