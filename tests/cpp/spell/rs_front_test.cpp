// The Rust-syntax front end: accepted forms as instruction listings, every
// refusal with its exact text and position, agreement with the Python-syntax
// front end where the two languages mean the same, bounded nesting, and
// random or mutated texts that must never crash it.
#include <pthread.h>

#include <cstdio>
#include <random>

#include "spell/listing.h"
#include "spell/py/compile.h"
#include "spell/py_parser.h"
#include "spell/rs/compile.h"
#include "spell/spell_fixture.h"
#include "types/expr/utf8.h"

namespace orvane::spell_test {
namespace rs_front_test {

// Turns a compile result, good or bad, into one string, so accepted and refused sources are
// compared the same way. A success reads name/parameters/slots, where the slot count includes the
// parameters, then the instructions, a bar, the constant pool and the SQL statements. A failure
// gives the error text, so a source that unexpectedly compiles shows its code in the test output.
std::string listing(std::string_view source) { return listing_of(spell::rs::compile_rust_proc(source)); }

// Builds the text a refusal must have, "proc(rs) compile error at line L, column C: message".
// Lines count from 1 and columns from 0, in characters and not bytes: in the second line "\té €"
// the euro sign is at column 3, although it starts at byte 4. A tab counts as one column.
std::string at(int line, int column, std::string_view message) { return compile_error_text("rs", line, column, message); }

// `s` written `n` times.
std::string repeat(std::string_view s, size_t n) {
  // With n = 0 this returns an empty string.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The expected side is an owned string because the refusal table computes its texts with at() at
// run time, while the accepted table uses literals.
struct Case {
  std::string source;
  std::string expected;
};

// Pins the exact code for each accepted form, so a change in slot order, jump layout or constant
// order fails here even when the function would still compute the same value. Each body ends in a
// LoadConst of null and a Return, also after an explicit return, so a path that runs off the end
// yields null. `a / b` without a semicolon returns its value; `a / b;` pops it and falls to that
// null.
TEST(RsFront, AcceptedFormsCompileToTheirInstructions) {
  // Jump operands are instruction indexes from 0, and LoadConst operands index the pool after the
  // bar. In the first loop case the condition starts at 4, so `continue` is Jump(4) and `break` is
  // Jump(39), the instruction after the loop. A minus directly before an integer literal joins the
  // constant, which is how -9223372036854775808 fits, whereas `-(-5)` loads -5 and negates it, and
  // -2.5 loads 2.5 and negates it. Two db.query calls with the same SQL share one statement entry,
  // which keeps the first call's position.
  const Case cases[] = {
      {"fn f(a: i64, b: i64) -> i64 { a / b }",
       "f/2/2: LoadLocal(0) LoadLocal(1) IntDiv Return LoadConst(0) Return | null"},
      {"fn f(a: i64, b: i64) -> i64 { a / b; }",
       "f/2/2: LoadLocal(0) LoadLocal(1) IntDiv Pop LoadConst(0) Return | null"},
      {"fn f() -> i64 { let x = 1; let x = x + 1; x }",
       "f/0/2: LoadConst(0) StoreLocal(0) LoadLocal(0) LoadConst(0) Add StoreLocal(1) LoadLocal(1) Return LoadConst(1) Return | 1 null"},
      {"fn f(n: i64) -> i64 {\n    let mut i = 0;\n    let mut s = 0;\n    while i < n {\n        i += 1;\n"
       "        if i % 2 == 0 { continue; }\n        if i > 7 { break; } else if i == 5 { s -= 1; } else { s *= i; }\n"
       "    }\n    return s;\n}\n",
       "f/1/3: LoadConst(0) StoreLocal(1) LoadConst(0) StoreLocal(2) LoadLocal(1) LoadLocal(0) Lt JumpIfFalse(39) "
       "LoadLocal(1) LoadConst(1) Add StoreLocal(1) LoadLocal(1) LoadConst(2) IntRem LoadConst(0) Eq JumpIfFalse(19) "
       "Jump(4) LoadLocal(1) LoadConst(3) Gt JumpIfFalse(25) Jump(39) Jump(38) LoadLocal(1) LoadConst(4) Eq "
       "JumpIfFalse(34) LoadLocal(2) LoadConst(1) Sub StoreLocal(2) Jump(38) LoadLocal(2) LoadLocal(1) Mul "
       "StoreLocal(2) Jump(4) LoadLocal(2) Return LoadConst(5) Return | 0 1 2 7 5 null"},
      {"fn f(a: bool, b: bool, c: i64) -> bool { a && b || !a && -c < 0 }",
       "f/3/3: LoadLocal(0) Dup JumpIfFalse(5) Pop LoadLocal(1) Dup JumpIfTrue(17) Pop LoadLocal(0) Not Dup "
       "JumpIfFalse(17) Pop LoadLocal(2) Neg LoadConst(0) Lt Return LoadConst(1) Return | 0 null"},
      {"fn f() -> i64 { -9223372036854775808 }",
       "f/0/0: LoadConst(0) Return LoadConst(1) Return | -9223372036854775808 null"},
      {"fn f() -> i64 { -(-5) }", "f/0/0: LoadConst(0) Neg Return LoadConst(1) Return | -5 null"},
      {"fn f() -> i64 { - -5 + -2.5 }",
       "f/0/0: LoadConst(0) Neg LoadConst(1) Neg Add Return LoadConst(2) Return | -5 2.5 null"},
      // Bases, separators and suffixes give the value; escapes apply; raw
      // strings take their text as written.
      {"fn f() {\n    let a = 0xff_u8;\n    let b = 1_000i64 + 0o17 + 0b1010;\n    let c = 2.5e1f64 + 1f64 + 3.;\n"
       "    let s = r#\"a\"b\"#;\n    let t = \"x\\t\\u{e9}\\x41\\\n        y\";\n}\n",
       "f/0/5: LoadConst(0) StoreLocal(0) LoadConst(1) LoadConst(2) Add LoadConst(3) Add StoreLocal(1) LoadConst(4) "
       "LoadConst(5) Add LoadConst(6) Add StoreLocal(2) LoadConst(7) StoreLocal(3) LoadConst(8) StoreLocal(4) "
       "LoadConst(9) Return | 255 1000 15 10 25.0 1 3.0 a\"b x\t\u00e9Ay null"},
      {"fn f(k: i64) -> i64 {\n    let c = db.rows(\"SELECT a FROM t WHERE b = ?1\", &[k]);\n    let mut n = 0;\n"
       "    while db.cursor_next(c) {\n        n += db.cursor_col(c, 0);\n    }\n"
       "    db.execute(\"DELETE FROM t\", []);\n\tdb.query(\"SELECT '\u00e9'\", &[]);\n"
       "    return db.query(\"SELECT '\u00e9'\")[0][0] + \"ab\".len() + n;\n}\n",
       "f/1/3: LoadLocal(0) CursorOpen(0) StoreLocal(1) LoadConst(0) StoreLocal(2) LoadLocal(1) CursorAdvance "
       "JumpIfFalse(16) LoadLocal(2) LoadLocal(1) CursorRow LoadConst(0) Index Add StoreLocal(2) Jump(5) DbExec(1) "
       "Pop DbQuery(2) Pop DbQuery(2) LoadConst(0) Index LoadConst(0) Index LoadConst(1) Len Add LoadLocal(2) Add "
       "Return LoadConst(2) Return | 0 ab null [SELECT a FROM t WHERE b = ?1 @2:12 k2 p1] "
       "[DELETE FROM t @7:4 k1 p0] [SELECT '\u00e9' @8:1 k0 p0]"},
      {"fn f() {\n    db.query(\"SELECT 1\", []);\n    db.query(\"SELECT 1\", &[]);\n}",
       "f/0/0: DbQuery(0) Pop DbQuery(0) Pop LoadConst(0) Return | null [SELECT 1 @2:4 k0 p0]"},
      {"pub fn f(x: &str, y: (String), z: f64, w: bool, u: ()) -> () {}",
       "f/5/5: LoadConst(0) Return | null"},
      {"fn f(x: &'a str) -> (i64) { let y: ((bool)); let mut z: (); return; }",
       "f/1/3: LoadConst(0) Return LoadConst(0) Return | null"},
      {"fn f() -> i64 { let mut x; x = 1; x }",
       "f/0/1: LoadConst(0) StoreLocal(0) LoadLocal(0) Return LoadConst(1) Return | 1 null"},
      {"fn f(mut n: i64) -> i64 { n -= 1; n /= 2; n %= 3; n }",
       "f/1/1: LoadLocal(0) LoadConst(0) Sub StoreLocal(0) LoadLocal(0) LoadConst(1) IntDiv StoreLocal(0) "
       "LoadLocal(0) LoadConst(2) IntRem StoreLocal(0) LoadLocal(0) Return LoadConst(3) Return | 1 2 3 null"},
      {"fn r#match() {}", "r#match/0/0: LoadConst(0) Return | null"},
      {"fn f(r#a: i64) -> i64 { let r#b = r#a; r#b }",
       "f/1/2: LoadLocal(0) StoreLocal(1) LoadLocal(1) Return LoadConst(0) Return | null"},
      // A block scopes its bindings; a `;` alone is nothing.
      {"// c\nfn f(x: i64) -> i64 { /* a /* nested */ comment */ { let x = 2; x; }; ; x }",
       "f/1/2: LoadConst(0) StoreLocal(1) LoadLocal(1) Pop LoadLocal(0) Return LoadConst(1) Return | 2 null"},
      {"fn f(x: i64) -> bool { x != 1 && x <= 2 || x >= 3 && (x > 4) == true }",
       "f/1/1: LoadLocal(0) LoadConst(0) Ne Dup JumpIfFalse(9) Pop LoadLocal(0) LoadConst(1) Le Dup JumpIfTrue(23) "
       "Pop LoadLocal(0) LoadConst(2) Ge Dup JumpIfFalse(23) Pop LoadLocal(0) LoadConst(3) Gt LoadConst(4) Eq "
       "Return LoadConst(5) Return | 1 2 3 4 1 null"},
      {"fn f(x: i64) { if x > 0 { return; } }",
       "f/1/1: LoadLocal(0) LoadConst(0) Gt JumpIfFalse(6) LoadConst(1) Return LoadConst(1) Return | 0 null"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the source is
  // printed because the table rows carry no names.
  for (const Case& c : cases) EXPECT_EQ(listing(c.source), c.expected) << c.source;
}

// Each source has one expected message, and many rows hold more than one thing that could be
// refused, so the table also fixes which check comes first. Reordering checks in the front end can
// change the reported error without changing what is accepted.
TEST(RsFront, EveryRefusalWithItsPosition) {
  const std::string one_fn = "a procedure is exactly one `fn name(...) { ... }` \u2014 nothing else at file level";
  const std::string attrs = "attributes are not supported";
  const std::string qualified = "async/unsafe/const/extern/generic functions are not supported";
  const std::string ret = "unsupported return type (use i64, f64, bool, String, &str or ())";
  const std::string param_type = "unsupported parameter type (use i64, f64, bool, String or &str)";
  // This also wins over the label check: `'a: loop { }` gets this text, while `'a: while true { }`
  // is refused for its label.
  const std::string no_loop = "for/loop are not supported; iterate with while + index";
  const std::string no_yield = "blocks do not yield values here; use an explicit `return`";
  const std::string control = "control flow is statement-only here (no if/match/block expressions)";
  // The catch-all for expressions that parse but have no more specific refusal, such as casts,
  // ranges, tuples, `?` and an array outside a db call.
  const std::string other = "this expression is not supported";
  const std::string unsupported_literal = "unsupported literal";
  // In `x = q` with an immutable x, the undefined q is reported at column 8, so the right side is
  // compiled before the `mut` check; `n += q` reports n first, since a compound assignment has to
  // read its target. `q ^ a` is refused for its operator before q is looked up. For negative
  // literals the column is that of the digits, not the minus, and the wording changes once the
  // magnitude reaches 2^127. Delimiter errors point at the opener when nothing closes it, as in
  // `fn f() {` at column 7.
  const Case cases[] = {
      {"", at(1, 0, one_fn)},
      {"struct S;", at(1, 0, one_fn)},
      {"fn f() {}\nfn g() {}", at(1, 0, one_fn)},
      {"use std::fmt;\nfn f() {}", at(1, 0, one_fn)},
      {"macro_rules! m { () => {} }", at(1, 0, one_fn)},
      {"const X: i64 = 1;", at(1, 0, one_fn)},
      {"impl<T> A for B<T> where T: C {}\nfn f() {}", at(1, 0, one_fn)},
      {"m!(x);", at(1, 0, one_fn)},
      {"// c\n#[inline]\nfn f() {}", at(2, 0, attrs)},
      {"/// doc\npub fn f() {}", at(1, 0, attrs)},
      {"/** doc */ fn f() {}", at(1, 0, attrs)},
      {"#![allow(x)]\nfn f() {}", at(1, 0, attrs)},
      {"//! doc\nfn f() {}", at(1, 0, attrs)},
      {"fn f(#[a] x: i64) {}", at(1, 5, attrs)},
      {"fn f() {\n    #![a]\n}", at(2, 4, attrs)},
      {"fn f() {\n    #[allow(x)] let a = 1;\n}", at(2, 4, attrs)},
      {"fn f(x: i64) {\n    #[a] x;\n}", at(2, 4, attrs)},
      {"async fn f() {}", at(1, 0, qualified)},
      {"pub unsafe fn f() {}", at(1, 4, qualified)},
      {"const fn f() {}", at(1, 0, qualified)},
      {"extern \"C\" fn f() {}", at(1, 0, qualified)},
      {"fn f<T>(x: T) {}", at(1, 0, qualified)},
      {"fn f<'a, const N: usize, T: Fn(i64) -> i64 + 'a = i64>() {}", at(1, 0, qualified)},
      {"fn f() where i64: Copy {}", at(1, 0, qualified)},
      {"fn f() -> Vec<Vec<i64>> {}", at(1, 10, ret)},
      {"fn f() -> &mut str {}", at(1, 10, ret)},
      {"fn f() -> (i64, i64) {}", at(1, 10, ret)},
      {"fn f() -> ! {}", at(1, 10, ret)},
      {"fn f() -> impl Fn() -> i64 {}", at(1, 10, ret)},
      {"fn f(&self) {}", at(1, 5, "self parameters are not supported")},
      {"fn f(a: i64, &'a mut self) {}", at(1, 13, "self parameters are not supported")},
      {"fn f(mut self) {}", at(1, 5, "self parameters are not supported")},
      {"fn f(self: Box<Self>) {}", at(1, 5, "self parameters are not supported")},
      {"fn f((a, b): (i64, i64)) {}", at(1, 5, "parameters must be plain identifiers")},
      {"fn f(_: i64) {}", at(1, 5, "parameters must be plain identifiers")},
      {"fn f(ref x: i64) {}", at(1, 5, "parameters must be plain identifiers")},
      {"fn f(x @ 1..=5: i64) {}", at(1, 5, "parameters must be plain identifiers")},
      {"fn f(x: Vec<i64>) {}", at(1, 8, param_type)},
      {"fn f(x: &mut str) {}", at(1, 8, param_type)},
      {"fn f(x: i32) {}", at(1, 8, param_type)},
      {"fn f(x: std::string::String) {}", at(1, 8, param_type)},
      {"fn f(x: &(str)) {}", at(1, 8, param_type)},
      {"fn f(x: [i64; 3]) {}", at(1, 8, param_type)},
      {"fn f(x: fn(i64) -> i64) {}", at(1, 8, param_type)},
      {"fn f(a: i64, mut a: i64) {}", at(1, 13, "duplicate parameter `a`")},
      {"fn f() {\n    let x: u8 = 1;\n}", at(2, 11, "unsupported type annotation (use i64, f64, bool, String or &str)")},
      {"fn f() {\n    let (a, b) = (1, 2);\n}", at(2, 8, "let patterns must be plain identifiers")},
      {"fn f() {\n    let _ = 1;\n}", at(2, 8, "let patterns must be plain identifiers")},
      {"fn f(y: i64) {\n    let Some(x) = y else { return; };\n}", at(2, 8, "let patterns must be plain identifiers")},
      {"fn f(y: i64) {\n    let x = y else { return; };\n}", at(2, 4, "let-else is not supported")},
      {"fn f() {\n    fn g() {}\n}", at(2, 4, "nested items are not supported")},
      {"fn f() {\n    #[derive(Debug)]\n    struct S { a: i64 }\n}", at(2, 4, "nested items are not supported")},
      {"fn f() {\n    use std::fmt;\n}", at(2, 4, "nested items are not supported")},
      {"fn f() {\n    const N: i64 = 3;\n}", at(2, 4, "nested items are not supported")},
      {"fn f() {\n    impl X for Y { fn g(&self) {} }\n}", at(2, 4, "nested items are not supported")},
      {"fn f() {\n    println!(\"{}\", 1);\n}", at(2, 4, "macros are not supported")},
      {"fn f() {\n    m! { a b c }\n    let x = 1;\n}", at(2, 4, "macros are not supported")},
      {"fn f() -> i64 { vec![1].len() }", at(1, 16, "macros are not supported")},
      {"fn f() {\n    let x = 1;\n    x = 2;\n}", at(3, 4, "cannot assign to `x`: not declared `mut`")},
      {"fn f() {\n    let x;\n    x = q;\n}", at(3, 8, "undefined variable `q`")},
      {"fn f() {\n    let x = 1;\n    x = db.query(\"SELECT 1\")[0];\n}", at(3, 4, "cannot assign to `x`: not declared `mut`")},
      {"fn f() {\n    let x;\n    x = 1;\n}", at(3, 4, "cannot assign to `x`: not declared `mut`")},
      {"fn f(n: i64) {\n    n += q;\n}", at(2, 4, "cannot assign to `n`: not declared `mut`")},
      {"fn f() {\n    'a: { }\n}", at(2, 4, "block labels are not supported")},
      {"fn f() {\n    'a: while true { }\n}", at(2, 4, "loop labels are not supported")},
      {"fn f() {\n    while true { continue 'a; }\n}", at(2, 17, "loop labels are not supported")},
      {"fn f() {\n    for i in 0..3 { }\n}", at(2, 4, no_loop)},
      {"fn f() {\n    'a: loop { }\n}", at(2, 4, no_loop)},
      {"fn f() {\n    let x = loop { break 1; };\n}", at(2, 12, no_loop)},
      {"fn f() {\n    while true { break 'a; }\n}", at(2, 17, "break with label/value is not supported")},
      {"fn f() {\n    while true { break 1; }\n}", at(2, 17, "break with label/value is not supported")},
      {"fn f() {\n    break;\n}", at(2, 4, "break outside of a loop")},
      {"fn f() {\n    continue;\n}", at(2, 4, "continue outside of a loop")},
      {"fn f(a: i64, b: i64) -> i64 { if a > b { a } else { b } }", at(1, 41, no_yield)},
      {"fn f() {\n    match 1 { _ => {} }\n    let x = 1;\n}", at(2, 4, no_yield)},
      {"fn f() -> i64 {\n    { 1 }\n}", at(2, 6, no_yield)},
      {"fn f() -> i64 {\n    unsafe { 1 }\n}", at(2, 4, other)},
      {"fn f(x: i64) {\n    if let 1 = x { }\n}", at(2, 4, "if-let is not supported")},
      {"fn f(mut a: i64) {\n    a[0] = 1;\n}", at(2, 4, "assignment target must be a plain variable")},
      {"fn f(mut a: i64) {\n    *a += 1;\n}", at(2, 4, "assignment target must be a plain variable")},
      {"fn f(mut a: i64) {\n    (a, a) = (1, 2);\n}", at(2, 4, "assignment target must be a plain variable")},
      {"fn f() {\n    z = 1;\n}", at(2, 4, "undefined variable `z`")},
      {"fn f() -> i64 {\n    while false { let y = 1; }\n    y\n}", at(3, 4, "undefined variable `y`")},
      {"fn f(r#a: i64) -> i64 { a }", at(1, 24, "undefined variable `a`")},
      {"fn f() -> i64 { i64::MAX }", at(1, 16, "paths (a::b) are not supported")},
      {"fn f() -> i64 { <i64>::MAX }", at(1, 16, "paths (a::b) are not supported")},
      {"fn f(db: i64) -> i64 { db }", at(1, 23, "`db` may only be used as db.query(\"SQL\", &[...]) or db.execute(...)")},
      {"fn f() -> i64 { 9223372036854775808 }", at(1, 16, "integer literal out of i64 range")},
      {"fn f() -> i64 { 0xFFFF_FFFF_FFFF_FFFF }", at(1, 16, "integer literal out of i64 range")},
      {"fn f() -> i64 { 999999999999999999999999999999999999999999999 }", at(1, 16, "integer literal out of i64 range")},
      {"fn f() -> i64 { -9223372036854775809 }", at(1, 17, "integer literal out of i64 range")},
      {"fn f() -> i64 { -170141183460469231731687303715884105727 }", at(1, 17, "integer literal out of i64 range")},
      {"fn f() -> i64 { -170141183460469231731687303715884105728 }", at(1, 17, "integer literal out of range")},
      {"fn f() -> i64 { -999999999999999999999999999999999999999999999 }", at(1, 17, "integer literal out of range")},
      {"fn f() { b'a'; }", at(1, 9, unsupported_literal)},
      {"fn f() { b\"ab\"; }", at(1, 9, unsupported_literal)},
      {"fn f() { br#\"ab\"#; }", at(1, 9, unsupported_literal)},
      {"fn f() { c\"ab\"; }", at(1, 9, unsupported_literal)},
      {"fn f() { cr\"ab\"; }", at(1, 9, unsupported_literal)},
      {"fn f() { '\\u{1F600}'; }", at(1, 9, unsupported_literal)},
      {"fn f(mut a: i64) {\n    let b = (a += 1);\n}", at(2, 13, "compound assignment is a statement, not an expression")},
      {"fn f(a: i64) -> i64 { q ^ a }", at(1, 22, "operator ^ is not supported")},
      {"fn f(a: i64) -> i64 { a & q }", at(1, 22, "operator & (bitwise) is not supported")},
      {"fn f(a: i64) -> i64 { 1 + (a | 1) }", at(1, 27, "operator | (bitwise) is not supported")},
      {"fn f(a: i64) -> i64 { a << 1 }", at(1, 22, "operator << is not supported")},
      {"fn f(a: i64) -> i64 { a >> 1 }", at(1, 22, "operator >> is not supported")},
      {"fn f(mut a: i64) {\n    a ^= 1;\n}", at(2, 4, "operator this operator is not supported")},
      {"fn f(mut a: i64) {\n    a <<= 1;\n}", at(2, 4, "operator this operator is not supported")},
      {"fn f(mut a: i64) {\n    a |= 1;\n}", at(2, 4, "operator this operator is not supported")},
      {"fn f(a: i64) -> i64 { *a }", at(1, 22, "unsupported unary operator")},
      {"fn f(a: i64) {\n    let x = if a > 0 { 1 } else { 2 };\n}", at(2, 12, control)},
      {"fn f(a: i64) {\n    let x = match a { _ => 1 };\n}", at(2, 12, control)},
      {"fn f(a: i64) {\n    let x = { 1 };\n}", at(2, 12, control)},
      {"fn f(a: i64) -> i64 { match a { 1 => 2, _ => 3 } }", at(1, 22, control)},
      {"fn f(x: i64) -> i64 { len(x) }", at(1, 22, "free function calls are not supported; only db.query(...), db.execute(...) and x.len()")},
      {"fn f() -> i64 { Vec::new() }", at(1, 16, "free function calls are not supported; only db.query(...), db.execute(...) and x.len()")},
      {"fn f() {\n    let g = |x: i64| x + 1;\n}", at(2, 12, "closures are not supported")},
      {"fn f() {\n    let g = move || {};\n}", at(2, 12, "closures are not supported")},
      {"fn f(a: i64) -> i64 { a.b }", at(1, 22, "field access is not allowed (db.query/db.execute are the only dotted forms)")},
      {"fn f(a: i64) -> i64 { a.0.1 }", at(1, 22, "field access is not allowed (db.query/db.execute are the only dotted forms)")},
      {"fn f() -> i64 { db.query }", at(1, 16, "field access is not allowed (db.query/db.execute are the only dotted forms)")},
      {"fn f(a: i64) -> i64 { &a }", at(1, 22, "references are only allowed around db argument arrays: db.query(\"...\", &[a])")},
      {"fn f(a: i64) -> i64 { &mut a }", at(1, 22, "references are only allowed around db argument arrays: db.query(\"...\", &[a])")},
      {"fn f() -> i64 { [1, 2] }", at(1, 16, other)},
      {"fn f() -> i64 { [0; 3] }", at(1, 16, other)},
      {"fn f() -> i64 { (1, 2) }", at(1, 16, other)},
      {"fn f() -> i64 { () }", at(1, 16, other)},
      {"fn f(a: i64) -> f64 { a as f64 }", at(1, 22, other)},
      {"fn f() -> i64 { 0..=3 }", at(1, 16, other)},
      {"fn f() -> i64 { ..3 }", at(1, 16, other)},
      {"fn f(mut x: i64) {\n    x = (x = 1);\n}", at(2, 9, other)},
      {"fn f() {\n    let x = return 1;\n}", at(2, 12, other)},
      {"fn f() {\n    let x = while false {};\n}", at(2, 12, other)},
      {"fn f() -> i64 { S { a: 1, ..b } }", at(1, 16, other)},
      {"fn f(a: i64) -> i64 { a? }", at(1, 22, other)},
      {"fn f() -> i64 { async move { 1 } }", at(1, 16, other)},
      {"fn f() -> i64 { const { 1 } }", at(1, 16, other)},
      {"fn f() -> i64 { _ }", at(1, 16, other)},
      {"fn f(a: i64) -> i64 { a.await }", at(1, 22, other)},
      {"fn f(a: i64) -> i64 { &raw const a }", at(1, 22, other)},
      {"fn f(y: i64) {\n    while let Some(x) = y { }\n}", at(2, 10, other)},
      {"fn f(x: i64) -> i64 { x.len::<i64>() }", at(1, 22, "turbofish is not supported")},
      {"fn f() -> i64 { db.cursor_next() }", at(1, 16, "db.cursor_next takes exactly one cursor")},
      {"fn f(c: i64) -> i64 { db.cursor_col(c) }", at(1, 22, "db.cursor_col takes a cursor and a column index")},
      {"fn f() -> i64 { db.commit() }", at(1, 16, "db.commit does not exist; use db.query, db.execute, db.rows, db.cursor_next or db.cursor_col")},
      {"fn f(x: i64) -> i64 { x.len(1) }", at(1, 22, "len() takes no arguments")},
      {"fn f(x: i64) -> i64 { x.push(1) }", at(1, 22, "method .push() is not supported (only .len())")},
      {"fn f() -> i64 { db.query() }", at(1, 16, "db calls take (\"SQL\") or (\"SQL\", &[args...])")},
      {"fn f() -> i64 { db.query(\"a\", [], []) }", at(1, 16, "db calls take (\"SQL\") or (\"SQL\", &[args...])")},
      {"fn f(s: &str) -> i64 { db.query(s) }", at(1, 32, "SQL must be a string literal \u2014 it is compiled once at define time, never at run time")},
      {"fn f() -> i64 { db.query(b\"x\") }", at(1, 25, "SQL must be a string literal \u2014 it is compiled once at define time, never at run time")},
      {"fn f() -> i64 { db.query(\"x\", vec![]) }", at(1, 30, "db call arguments must be an array literal: db.query(\"...\", &[a, b])")},
      {"fn f(a: i64) -> i64 { db.query(\"x\", &mut [a]) }", at(1, 36, "db call arguments must be an array literal: db.query(\"...\", &[a, b])")},
      {"fn f(a: i64) -> i64 { db.query(\"x\", a) }", at(1, 36, "db call arguments must be an array literal: db.query(\"...\", &[a, b])")},
      {"fn f(a: i64) -> i64 { db.query(\"x\", &[q]) }", at(1, 38, "undefined variable `q`")},
      // The parser's own refusals: "syntax error: " and its position.
      {"fn f( }", at(1, 6, "syntax error: mismatched closing delimiter: `}`")},
      {"fn f( {", at(1, 6, "syntax error: unclosed delimiter `{`")},
      {"fn f() {} )", at(1, 10, "syntax error: unexpected closing delimiter: `)`")},
      {"fn f() {", at(1, 7, "syntax error: unclosed delimiter `{`")},
      {"fn f() { let x = ; }", at(1, 17, "syntax error: expected an expression, found `;`")},
      {"fn f(a: i64) -> bool {\n    a < a < a\n}", at(2, 10, "syntax error: comparison operators cannot be chained")},
      {"fn f() { let s = \"abc; }", at(1, 17, "syntax error: unterminated double quote string")},
      {"fn f() { /* a /* b */ }", at(1, 9, "syntax error: unterminated block comment")},
      {"fn f() -> i64 { 0b102 }", at(1, 20, "syntax error: invalid digit for a base 2 literal")},
      {"fn f() -> i64 { 1u7 }", at(1, 17, "syntax error: invalid suffix `u7` for number literal")},
      {"fn f() -> f64 { 1.5i64 }", at(1, 19, "syntax error: invalid suffix `i64` for float literal")},
      {"fn f() { let r#self = 1; }", at(1, 13, "syntax error: `r#self` cannot be a raw identifier")},
      {"fn f() { let x = '\\q'; }", at(1, 18, "syntax error: unknown character escape: `q`")},
      {"fn f() { let x = \"\\u{D800}\"; }", at(1, 18, "syntax error: invalid unicode character escape")},
      {"fn f() { let x = 'ab'; }", at(1, 17, "syntax error: character literal may only contain one codepoint")},
      {"fn f() { let x = 1e; }", at(1, 17, "syntax error: expected at least one digit in exponent")},
      {"fn f() { let x = z\"a\"; }", at(1, 17, "syntax error: prefix `z` is unknown")},
      {"fn f() { let match = 1; }", at(1, 13, "syntax error: expected a pattern, found `match`")},
      {"fn f() {\n\t\u00e9 \u20ac }", at(2, 3, "syntax error: unknown start of token: \u20ac")},
      {"fn f() { x \u0007 }", at(1, 11, "syntax error: unknown start of token: \\u{07}")},
      {"fn f() { let x = 1 }", at(1, 19, "syntax error: expected `;`, found `}`")},
      {"fn f() { a b }", at(1, 11, "syntax error: expected `;`, found `b`")},
      {"fn f();", at(1, 6, "syntax error: expected `{` (a function needs a body), found `;`")},
      {"fn f(a: i64 b: i64) {}", at(1, 12, "syntax error: expected `,`, found `b`")},
      {"fn f() { let x = 1 +; }", at(1, 20, "syntax error: expected an expression, found `;`")},
      {"fn f() {}\nlet x = 1;", at(2, 0, "syntax error: expected an item, found `let`")},
      {std::string("fn f() { \"a\xff\"; }"), at(1, 11, "syntax error: source is not valid UTF-8")},
  };
  // Comparing the whole string checks message, line and column at once; a row that started to
  // compile would fail by showing an instruction listing instead.
  for (const Case& c : cases) EXPECT_EQ(listing(c.source), c.expected) << c.source;
}

// Where both languages say the same thing, both front ends emit the same
// code: slots in order of first binding, the same jump patterns, the same
// constants and statement positions.
TEST(RsFront, AgreesWithThePythonFrontEndWhereTheLanguagesMeanTheSame) {
  // One function in both languages. The texts differ only where the syntax demands it, for example
  // `let mut` on a variable that is assigned again, or `s.len()` for `len(s)`.
  struct Pair {
    const char* python;
    const char* rust;
  };
  const Pair pairs[] = {
      {"def f(a, b):\n    return a * b + 2 - a\n", "fn f(a: i64, b: i64) -> i64 { return a * b + 2 - a; }"},
      {"def f(n):\n    i = 0\n    s = 0\n    while i < n:\n        i += 1\n        if i == 3:\n            continue\n"
       "        elif i > 8:\n            break\n        else:\n            s += i\n    return s\n",
       "fn f(n: i64) -> i64 {\n    let mut i = 0;\n    let mut s = 0;\n    while i < n {\n        i += 1;\n"
       "        if i == 3 { continue; } else if i > 8 { break; } else { s += i; }\n    }\n    return s;\n}\n"},
      {"def f(a, b, c):\n    return a and b or not c\n", "fn f(a: bool, b: bool, c: bool) -> bool { return a && b || !c; }"},
      {"def f(s):\n    return -5 + len(s) + s[0] - -2\n", "fn f(s: &str) -> i64 { return -5 + s.len() + s[0] - -2; }"},
      {"def f(x):\n    return db.query('SELECT ?1', [x, 1.5])[0]\n",
       "fn f(x: i64) -> i64 {\n    return db.query(\"SELECT ?1\", &[x, 1.5])[0];\n}"},
      {"def f(x):\n    x = x + 1\n", "fn f(mut x: i64) { x = x + 1; }"},
  };
  for (const Pair& p : pairs) {
    // Parsing the Python side goes through files and a separate interpreter process, run once for
    // each pair, which makes this test far slower per case than the listing tables above.
    ScriptParser parser;
    const std::string py = listing_of(spell::py::compile_python_proc(p.python, parser));
    // The Python listing is the reference value and the Rust one is what gets tested, so a
    // mismatch prints the Rust source.
    EXPECT_EQ(listing(p.rust), py) << p.rust;
    // Equality alone would also hold if both sides failed with the same unpositioned text. None of
    // the sources contains the word "error", so finding it in the listing means that the Python
    // side was refused.
    EXPECT_EQ(py.find("error"), std::string::npos) << py;
  }
}

// Nesting past the parser's bounds is a positioned syntax error, never a
// stack overflow; long flat chains within the tree height compile.
TEST(RsFront, NestingIsBoundedWithAPosition) {
  // The parameter x lets each text refer to a defined variable, so depth is the reason for the
  // refusal and not a missing name. The prefix is 22 characters long, which is why the exact
  // positions further down are column 22.
  const std::string head = "fn f(x: i64) -> i64 { ";
  // Each row drives a different recursive path with 5000 levels: parentheses, blocks, unary
  // operators, else-if chains, reference types, patterns, right-associative assignment and closure
  // bodies. A depth guard missing from one of them would let that row exhaust the stack, so a new
  // recursive construct in the parser deserves a row here.
  const std::string deep[] = {
      head + repeat("(", 5000) + "x" + repeat(")", 5000) + " }",
      head + repeat("{ ", 5000) + repeat("} ", 5000) + "x }",
      head + repeat("- ", 5000) + "x }",
      head + "if x > 0 {}" + repeat(" else if x > 0 {}", 5000) + " x }",
      "fn f(x: " + repeat("&", 5000) + "str) {}",
      head + "let " + repeat("(", 5000) + "y" + repeat(")", 5000) + " = 1; x }",
      head + "x = " + repeat("x = ", 5000) + "1; x }",
      head + repeat("|a| ", 5000) + "x }",
  };
  for (const std::string& src : deep) {
    // Each text is a single line, so the line number is known to be 1. The column is left open
    // because it depends on how deep that path gets before the bound stops it.
    const std::string got = listing(src);
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    // The output is cut to 200 characters because a source that compiled would give a listing of
    // thousands of instructions.
    EXPECT_EQ(got.rfind("proc(rs) compile error at line 1, column ", 0), 0u) << got.substr(0, 200);
    EXPECT_NE(got.find(": syntax error: nesting too deep"), std::string::npos) << got.substr(0, 200);
  }
  // `+` is left-associative, so each further term wraps the sum so far and the tree grows by one
  // level per operator, though the text has no nesting. 900 operators stay within the allowed
  // height and 1500 do not. Only the start of the listing is compared, which is enough to show
  // that the function compiled.
  const std::string sum = head + "x" + repeat(" + x", 900) + " }";
  EXPECT_EQ(listing(sum).rfind("f/1/1: LoadLocal(0) LoadLocal(0) Add", 0), 0u);
  // This refusal has its own wording, "expression nested too deeply", and is positioned at the
  // start of the whole expression and not at the operator that went too far.
  EXPECT_EQ(listing(head + "x" + repeat(" + x", 1500) + " }"),
            at(1, 22, "syntax error: expression nested too deeply"));
  // Method calls grow the tree in the same way, each `.len()` taking the chain before it as its
  // receiver, so they meet the same height limit.
  EXPECT_EQ(listing(head + "x" + repeat(".len()", 1500) + " }"),
            at(1, 22, "syntax error: expression nested too deeply"));
}

// A host thread may have a much smaller stack than the main thread: nesting
// the parser would take on 8 MiB is compiled there only as far as the
// thread's stack allows, else refused with the same positioned error,
// never an overflow.
TEST(RsFront, NestingIsBoundedByTheThreadsOwnStack) {
  // The return type is bool because the bodies are comparisons or their negations.
  const std::string head = "fn f(x: i64) -> bool { ";
  // 450 levels are well below the 5000 of the previous test, so what is exercised here is the
  // remaining stack and not just a fixed count. A 256 KiB stack leaves about 582 bytes per level
  // on average (262144 / 450), which recursive parsing can easily exceed.
  const std::string deep[] = {
      head + repeat("!", 450) + "(x > 0) }",
      head + repeat("(", 450) + "x > 0" + repeat(")", 450) + " }",
      head + repeat("{ ", 450) + "x > 0" + repeat(" }", 450) + " }",
  };
  // Each source gets a fresh thread, so each compile starts with the same small stack. Either
  // outcome passes because frame sizes differ between builds: an optimised build may compile a
  // text that an instrumented one has to refuse.
  for (const std::string& src : deep) {
    std::string got;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 256 << 10 is 262144 bytes, one thirty-second of 8 MiB. The size must be set on the
    // attributes before pthread_create, as it cannot be changed for a running thread.
    pthread_attr_setstacksize(&attr, 256 << 10);
    pthread_t thread;
    // Carries both pointers through the single void* argument of a thread function. They refer to
    // locals of this loop iteration, so the thread has to be joined before the iteration ends.
    struct Job {
      const std::string* src;
      std::string* got;
    } job{&src, &got};
    // ASSERT leaves the test if no thread was created, which keeps pthread_join from being called
    // with an unset handle.
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                    // The lambda captures nothing, because only a captureless lambda converts to
                    // the plain function pointer pthread_create takes. The whole compile,
                    // including building the listing, therefore runs on the small stack.
                    auto* j = static_cast<Job*>(p);
                    *j->got = listing(*j->src);
                    return nullptr;
                  },
                  &job),
              0);
    // The join makes the thread's write to `got` visible here and ends its use of `job`. Reading
    // `got` any earlier would be a data race.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    // Compiled, or refused with the position of the level too deep.
    if (got.rfind("f/1/1: ", 0) == 0) continue;
    // Reached only when the text did not compile. An overflow would not get this far, as it would
    // end the test process instead of returning a string.
    EXPECT_EQ(got.rfind("proc(rs) compile error at line 1, column ", 0), 0u) << got.substr(0, 200);
    EXPECT_NE(got.find(": syntax error: nesting too deep"), std::string::npos) << got.substr(0, 200);
  }
}

// The emitter's limits: those met at a construct are positioned there, the
// program and constant-pool limits are not.
TEST(RsFront, EmitterLimitsAsTheUserSeesThem) {
  std::string lets = "fn f() {\n";
  for (int i = 0; i < 1025; ++i) lets += "    let a" + std::to_string(i) + " = 0;\n";
  EXPECT_EQ(listing(lets + "}"), at(1026, 4, "proc: too many local variables (max 1024)"));

  std::string params = "fn f(";
  for (int i = 0; i < 1025; ++i) params += "p" + std::to_string(i) + ": i64,\n";
  EXPECT_EQ(listing(params + ") {}"), at(1025, 0, "proc: too many local variables (max 1024)"));

  auto call = [](int args) {
    std::string s = "fn f(x: i64) -> i64 {\n    db.query(\"SELECT 1\", &[";
    for (int i = 0; i < args; ++i) s += i == 0 ? "x" : ", x";
    return s + "])\n}";
  };
  // 64 is the last accepted count. 65 meets the limit that names its maximum, while 256 is refused
  // with a different text, so a separate check answers for counts that large before the limit of
  // 64 is applied.
  EXPECT_EQ(listing(call(64)).find("error"), std::string::npos);
  EXPECT_EQ(listing(call(65)), at(2, 4, "proc: too many SQL parameters (max 64)"));
  EXPECT_EQ(listing(call(256)), at(2, 4, "too many SQL parameters"));

  std::string statements = "fn f() {\n";
  for (int i = 0; i < 257; ++i) statements += "    db.query(\"SELECT " + std::to_string(i) + "\");\n";
  statements += "    db.query(\"SELECT 0\");\n";
  EXPECT_EQ(listing(statements + "}"), at(258, 4, "proc: too many distinct SQL statements (max 256)"));
  // Cuts the text where the SELECT 256 statement begins, which also drops the repeat behind it and
  // leaves exactly 256 distinct statements. The search string includes the indentation so that no
  // half line remains.
  statements.resize(statements.rfind("    db.query(\"SELECT 256"));
  // The 257th call repeats an SQL text already in the table and therefore needs no new entry. This
  // shows that the limit counts distinct statements, not calls.
  EXPECT_EQ(listing(statements + "    db.query(\"SELECT 0\");\n}").find("error"), std::string::npos);

  // The initial 0 and the numbers 1 to 4095 fill the 4096 entries, so adding 4096 goes over. The
  // values must all differ, as equal constants share an entry. The expected text is bare because
  // this limit is reported without a position.
  std::string constants = "fn f() -> i64 {\n    let mut x = 0;\n";
  for (int i = 1; i <= 4096; ++i) constants += "    x += " + std::to_string(i) + ";\n";
  EXPECT_EQ(listing(constants + "    x\n}"), "proc: too many constants (max 4096)");
}

// Whether `src` compiled to code the validator's stack analysis accepts, or
// was refused with a well-formed message positioned inside the text.
::testing::AssertionResult sound_outcome(const std::string& src, const Result<spell::EmittedProc>& r) {
  // Compiling is not enough: the emitted code must also pass the validator, which follows the
  // stack through every instruction. A front end that emitted unbalanced pushes and pops would
  // fail here without the code ever being run.
  if (r.ok()) {
    const spell::EmittedProc& e = r.value();
    // The validator needs a plan for each statement, so minimal ones are made from the emitted
    // kind and parameter count. No database is involved, and the SQL text itself is not checked.
    std::vector<spell::ProcPlan> plans;
    for (const auto& s : e.statements) {
      spell::ProcPlan p;
      // Everything that is not an execute, cursor statements included, is passed as a query.
      p.kind = s.kind == spell::ProcStmtKind::Execute ? spell::PlanKind::Execute : spell::PlanKind::Query;
      p.param_count = s.param_count;
      plans.push_back(p);
    }
    // The name is a fixed "f", because the random texts may use any name and only the code matters
    // here.
    auto built = spell::CompiledProc::build("f", e.param_count, e.local_count, plans, e.constants, e.code);
    if (built.ok()) return ::testing::AssertionSuccess();
    const std::string& m = built.error().message();
    // Two validator refusals count as sound outcomes, since a source can be well formed and still
    // need too much stack or use a cursor where none is allowed. The second is matched by prefix,
    // so the rest of its message may vary. Any other validator message means that the front end
    // emitted bad code.
    if (m == "proc: stack too deep" || m.rfind("proc: cursors are allowed only", 0) == 0) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "emitted code fails validation: " << m;
  }
  const EngineError& err = r.error();
  // A text the front end cannot take must be refused as Unsupported; another kind of error is
  // treated as a failure of the front end and not of the source.
  if (err.kind() != ErrorKind::Unsupported) return ::testing::AssertionFailure() << err.display();
  const std::string& m = err.message();
  // These two limits belong to the program as a whole and carry no position, so they must be
  // accepted before the position is parsed below.
  if (m == "proc: program too large (max 1048576 instructions)" || m == "proc: too many constants (max 4096)") {
    return ::testing::AssertionSuccess();
  }
  unsigned long line = 0, column = 0;
  int used = 0;
  // %n stores how many characters were read and does not add to the returned count, so two
  // conversions are expected. `used` stays 0 if the ": " after the column is missing, which the
  // count alone would not reveal.
  if (std::sscanf(m.c_str(), "proc(rs) compile error at line %lu, column %lu: %n", &line, &column, &used) != 2 ||
      used == 0) {
    return ::testing::AssertionFailure() << "malformed message: " << m;
  }
  std::vector<std::string> lines(1);
  for (char ch : src) {
    if (ch == '\n') {
      lines.emplace_back();
    } else {
      lines.back().push_back(ch);
    }
  }
  // The line is checked first, since lines[line - 1] would be out of range for 0 or for a line
  // past the end. A column equal to the line's length is allowed, as an error may sit just after
  // the last character. Random edits can break UTF-8, so the line is decoded leniently before its
  // characters are counted.
  if (line < 1 || line > lines.size() || column > utf8::char_count(utf8::lossy(lines[line - 1]))) {
    return ::testing::AssertionFailure() << "position outside the text: " << m;
  }
  return ::testing::AssertionSuccess();
}

// Two generators feed the same check: token soup built from a vocabulary, and small edits of
// complete functions. The first reaches odd token sequences, the second gets further into parsing
// and code generation because most of the text stays intact.
TEST(RsFront, RandomAndMutatedTextsNeverCrash) {
  static const char* const kVocabulary[] = {
      "fn", "f", "(", ")", "{", "}", "[", "]", "<", ">", "::", ":", ";", ",", ".", "..", "..=", "=", "==", "!=",
      "+", "-", "*", "/", "%", "^", "&", "&&", "|", "||", "!", "?", "@", "#", "#[a]", "#![a]", "->", "=>",
      "+=", "<<=", "let", "mut", "ref", "if", "else", "while", "for", "in", "loop", "match", "break", "continue",
      "return", "as", "db", "query", "execute", "rows", "cursor_next", "cursor_col", "len", "x", "y", "a", "r#a",
      "r#fn", "self", "Self", "super", "crate", "_", "i64", "f64", "bool", "String", "str", "&str", "Vec", "'a",
      "'a:", "'x'", "'\\n'", "b'x'", "\"s\"", "\"\\u{e9}\"", "r#\"raw\"#", "b\"by\"", "c\"cs\"", "br\"x\"",
      "0", "1", "0x1f", "0o7", "0b101", "1_000u8", "2.5", "1e9", "1f64", "9223372036854775808", "struct", "impl",
      "trait", "use", "const", "static", "unsafe", "async", "move", "where", "dyn", "pub", "macro_rules!",
      "vec!", "m!()", "|x|", "//c\n", "/* c */", "/* /* n */ */", "///d\n", "\"", "'", "/*", "\\", "\u00e9",
      "\t", "\xff",
  };
  // The empty separator lets neighbours fuse into new tokens: "1" followed by "f64" becomes the
  // literal 1f64.
  static const char* const kSeparators[] = {" ", "", "\n", "\t", "  "};
  // The seed is fixed, so a given build repeats the same texts and a failure can be reproduced.
  // C++ leaves the order of some of the calls below unspecified, so another compiler may draw
  // other texts. Adding a vocabulary entry or an extra draw changes the texts that follow.
  std::mt19937 rng(20261214);
  // n must not be 0, since the result is a remainder modulo n.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto fragment = [&] { return std::string(kVocabulary[pick(std::size(kVocabulary))]); };

  // The last two seeds are not accepted as they stand. They pack in generics, patterns, labels,
  // closures and literal forms that have to be parsed before they can be refused, so edits to them
  // exercise parts of the parser that accepted functions do not reach.
  std::vector<std::string> seeds = {
      "fn f(a: i64, b: i64) -> i64 { a / b }",
      "fn f(n: i64) -> i64 {\n    let mut i = 0;\n    while i < n { i += 1; if i == 2 { continue; } else if i > 5 { break; } }\n    i\n}",
      "fn f(k: i64) -> i64 {\n    let c = db.rows(\"SELECT a FROM t WHERE b = ?1\", &[k]);\n    let mut n = 0;\n"
      "    while db.cursor_next(c) { n += db.cursor_col(c, 0); }\n    return n;\n}",
      "fn f(a: bool, b: bool) -> bool { let x = -(-5); a && b || !a && x < 0 }",
      "#[a] pub async fn f<'a, T: Fn(i64) -> i64>(x: &'a mut T) -> Vec<T> where T: Copy { for i in 0..=3 { "
      "match x { S { a, .. } | [_, ..] if a > 1 => {}, _ => loop {} } } }",
      "fn f() { let v = |x: i64| -> i64 { x as i64 }; 'l: while true { break 'l; } m!{ tokens } S { a: 1 }; "
      "a.0.1; t?; &raw const x; unsafe { 1 }; b'a'; c\"x\"; r#\"y\"#; '\\u{1F600}'; }",
  };
  size_t runs = 0;
  // Each text is printed on failure, which is all that is needed to replay it without the
  // generator.
  auto check = [&](const std::string& src) {
    ++runs;
    EXPECT_TRUE(sound_outcome(src, spell::rs::compile_rust_proc(src))) << src;
  };
  // Three shapes take turns: i % 3 == 0 is bare fragments at file level, 1 is fragments inside a
  // closed function body, and 2 is the same body without its closing brace.
  for (int i = 0; i < 3000; ++i) {
    std::string src = i % 3 == 0 ? "" : "fn f(a: i64) -> i64 { ";
    const size_t n = 1 + pick(60);
    for (size_t k = 0; k < n; ++k) src += fragment() + kSeparators[pick(std::size(kSeparators))];
    if (i % 3 == 1) src += " }";
    check(src);
  }
  for (const std::string& seed : seeds) {
    for (int i = 0; i < 400; ++i) {
      std::string src = seed;
      const size_t edits = 1 + pick(4);
      // The emptiness check has to come before each edit, because truncation or erasing can leave
      // nothing and pick(0) would then divide by zero.
      for (size_t k = 0; k < edits && !src.empty(); ++k) {
        // The position may equal the size, which means the end of the text. Inserting there
        // appends and erasing there removes nothing, but indexing there needs the guard in the
        // byte-replacement case.
        const size_t at = pick(src.size() + 1);
        switch (pick(5)) {
          case 0:
            // Asking for more characters than remain is fine: erase stops at the end of the
            // string.
            src.erase(at, 1 + pick(8));
            break;
          case 1:
            src.insert(at, fragment());
            break;
          case 2:
            // Repeats a piece of the text somewhere else. substr returns a copy, so the insertion
            // does not read from the string while it is changing.
            src.insert(at, src.substr(pick(src.size()), 1 + pick(12)));
            break;
          case 3:
            // Keeps the low eight bits of the draw, so any byte can appear, including ones that
            // split a multi-byte character.
            if (at < src.size()) src[at] = static_cast<char>(rng());
            break;
          default:
            // Truncates, leaving strings, comments and brackets open; with `at` equal to the size
            // the text stays as it is.
            src.resize(at);
            break;
        }
      }
      check(src);
    }
  }
  // The loops make 3000 + 6 * 400 = 5400 runs. The check keeps a later change to the loops or
  // seeds from quietly shrinking the coverage.
  EXPECT_GT(runs, 5000u);
}

}  // namespace
}  // namespace orvane::spell_test

namespace orvane::spell_test {
namespace rs_front_test {

// Follows source text through define_function to calls from SQL, then checks that refusals surface
// at definition time and not at the first call.
TEST_F(SpellDb, DefineFunctionFromRustSourceAndCallItFromSql) {
  // Covers both ways out of a function: the explicit return inside the `if` and the tail
  // expression without a semicolon.
  auto defined = db_->define_function("fn clamp(x: i64, hi: i64) -> i64 {\n    if x > hi { return hi; }\n    x - 1\n}\n",
                                      true);
  ASSERT_TRUE(defined.ok()) << defined.error().display();
  EXPECT_EQ(defined.value().first, "clamp");
  EXPECT_EQ(defined.value().second.size(), 64u);
  // A quantity above 5 gives 5 and any other gives one less than itself, so the 2 comes from a
  // quantity of 3. The function is called in the filter as well as in the output, and rows where
  // it is not positive are dropped.
  EXPECT_EQ(column0(*db_, "SELECT clamp(qty, 5) FROM items WHERE clamp(qty, 5) > 0 ORDER BY id"), "2,5");

  // Division truncates toward zero and the remainder takes the dividend's sign.
  ASSERT_TRUE(db_->define_function("fn q(a: i64, b: i64) -> i64 { a / b * 10 + a % b }", true).ok());
  // -7 / 2 is -3 and -7 % 2 is -1, so the sum is -30 - 1 = -31. Rounding down would give -4 and 1,
  // hence -39, so this one value tells the two rules apart.
  EXPECT_EQ(column0(*db_, "SELECT q(-7, 2)"), "-31");

  // The Rust front end accepts db.query; it is define_function that refuses a body that runs SQL.
  auto runs_sql = db_->define_function("fn g() -> i64 { db.query(\"SELECT 1\")[0][0] }", true);
  ASSERT_FALSE(runs_sql.ok());
  EXPECT_NE(runs_sql.error().message().find("a stored SQL function cannot run SQL"), std::string::npos);
  // The front end also accepts this name and keeps the `r#` as part of it, so the `#` then fails
  // the rule for stored names.
  auto raw_name = db_->define_function("fn r#match() -> i64 { 1 }", true);
  ASSERT_FALSE(raw_name.ok());
  EXPECT_EQ(raw_name.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(raw_name.error().message(),
            "stored function name `r#match` is not allowed \u2014 a name is an ASCII letter or `_`, then ASCII "
            "letters, digits or `_`, at most 128 bytes");
  // The front end's message must pass through define_function unchanged, position included. This
  // source and the earlier refused query both use the name g, so the closing lookup shows that
  // neither of them was stored.
  auto refused = db_->define_function("fn g(x: i64) -> i64 {\n    x ^ 2\n}", true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(refused.error().message(), "proc(rs) compile error at line 2, column 4: operator ^ is not supported");
  // A refused definition stores nothing.
  EXPECT_NE(column0(*db_, "SELECT g(1)").find("unknown function `g()`"), std::string::npos);
}

// Compiled bodies run as written: loops with continue and break, block
// scopes and shadowing, short-circuit operands that are never evaluated,
// else-if chains, text concatenation and length.
TEST_F(SpellDb, RustFunctionsComputeAsWrittenFromSql) {
  // The expected text is what column0 gives for the first output column; further columns in the
  // SQL are not compared.
  struct Run {
    const char* source;
    const char* sql;
    const char* expected;
  };
  // The values are chosen so that a wrong rule gives a different number. odd_sum(10) is 1+3+5+7+9
  // = 25. shadow(1) is 2 + 100 = 102, and would be 103 if the inner y leaked out of its block.
  // guarded(0, 5) would divide by zero if either skipped operand were evaluated. root(50) stops at
  // 8 because 64 is the first square above 50. rem(-7, 3) is -1 * 10 - 2 = -12.
  const Run runs[] = {
      {"fn odd_sum(n: i64) -> i64 {\n    let mut i = 0;\n    let mut t = 0;\n    while i < n {\n        i += 1;\n"
       "        if i % 2 == 0 { continue; }\n        t += i;\n    }\n    t\n}",
       "SELECT odd_sum(10), odd_sum(0)", "25"},
      {"fn shadow(x: i64) -> i64 {\n    let y = x * 2;\n    { let y = y + 1; y; }\n    let y = y + 100;\n    y\n}",
       "SELECT shadow(1)", "102"},
      {"fn guarded(a: i64, b: i64) -> i64 {\n    if a != 0 && b / a > 1 { return 1; }\n    if a == 0 || b / a > 1 { return 2; }\n"
       "    3\n}",
       "SELECT guarded(0, 5)", "2"},
      {"fn root(n: i64) -> i64 {\n    let mut i = 0;\n    while true {\n        i += 1;\n        if i * i > n { break; }\n"
       "    }\n    i\n}",
       "SELECT root(50)", "8"},
      {"fn sign(x: i64) -> i64 {\n    if x < 0 { return -1; } else if x == 0 { return 0; } else { return 1; }\n}",
       "SELECT sign(-5) * 100 + sign(0) * 10 + sign(9)", "-99"},
      {"fn shout(s: &str) -> i64 {\n    let u = s + \"!\";\n    u.len()\n}", "SELECT shout('abc')", "4"},
      {"fn dropped(x: i64) { x + 1; }", "SELECT dropped(1) IS NULL", "1"},
      {"fn rem(a: i64, b: i64) -> i64 { a % b * 10 + a / b }", "SELECT rem(-7, 3)", "-12"},
  };
  for (const Run& r : runs) {
    auto defined = db_->define_function(r.source, true);
    // A function that was not defined stops the test, since its query could only fail too; a wrong
    // value lets the remaining functions be checked.
    ASSERT_TRUE(defined.ok()) << r.source << "\n" << defined.error().display();
    EXPECT_EQ(column0(*db_, r.sql), r.expected) << r.source;
  }
}

}  // namespace
}  // namespace orvane::spell_test
