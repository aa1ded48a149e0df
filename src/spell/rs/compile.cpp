// The Rust-syntax front end over this module's syntax tree.
#include "spell/rs/compile.h"

#include <string>
#include <utility>
#include <vector>

#include "spell/emit/lowering.h"
#include "spell/rs/parser.h"

namespace orvane::spell::rs {

namespace {

constexpr std::string_view kOneFn =
    "a procedure is exactly one `fn name(...) { ... }` \u2014 nothing else at file level";
constexpr std::string_view kNoAttributes = "attributes are not supported";
constexpr std::string_view kNoForLoop = "for/loop are not supported; iterate with while + index";

// A name in scope and the local slot that holds its value. It carries no type: annotations are
// checked for being supported and then dropped, so the emitted code does not depend on them.
struct Binding {
  std::string name;  // as written, a raw identifier with its "r#"
  uint16_t slot = 0;
  bool mut = false;
};

// The text of a path that is one plain identifier; null for any other
// expression.
const std::string* plain_ident(const Expr& e) {
  // An empty `op` marks a path that is not one plain name, which `compile_expr` reports as the
  // `a::b` form.
  return e.kind == ExprKind::Path && !e.op.empty() ? &e.op : nullptr;
}

// i64, f64, bool, String, &str or (), inside any parentheses.
bool is_supported_type(const Type& t) {
  const Type* x = &t;
  while (x->kind == Type::Kind::Paren) x = x->elem.get();
  switch (x->kind) {
    case Type::Kind::Path:
      return x->name == "i64" || x->name == "f64" || x->name == "bool" || x->name == "String";
    case Type::Kind::Ref:
      // Parentheses are peeled from the outside only, so `(&str)` passes while `&(str)` and `&mut
      // str` are refused.
      return !x->mut && x->elem->kind == Type::Kind::Path && x->elem->name == "str";
    case Type::Kind::Tuple:
      return x->arity == 0;
    default:
      return false;
  }
}

// Walks one function's tree once and emits stack code through `low_`. An expression's code leaves
// one value on the stack, and a statement's code uses up or discards what it pushed. An instance
// serves a single `run`, which moves `low_` out at the end.
class Compiler {
 public:
  explicit Compiler(std::string_view source) : low_("rs", source) {}

  Result<EmittedProc> run(const SourceFile& file);

 private:
  EngineError err(uint64_t at, std::string_view message) const { return low_.error_at(at, message); }
  Status emit(OpCode code, uint32_t operand = 0) { return low_.op(code, operand); }

  const Binding* lookup(std::string_view name) const;
  void bind(std::string name, uint16_t slot, bool mut) {
    scopes_.back().push_back(Binding{std::move(name), slot, mut});
  }
  Status compile_block(const Block& block, bool is_body);
  Status compile_stmt(const Stmt& s, bool is_last, bool is_body);
  Status compile_let(const Stmt& s);
  Status compile_if(const Expr& e);
  Status compile_expr(const Expr& e);
  Status compile_literal(const Expr& e);
  Status compile_negated_literal(const Expr& lit);
  Status compile_binary(const Expr& e);
  Status compile_method_call(const Expr& e);
  Status compile_db_call(const Expr& e, ProcStmtKind kind);
  // Returns a copy rather than the pointer `lookup` gives, so the caller can go on compiling
  // without relying on the scope vectors staying put.
  Result<Binding> resolve_assign_target(const Expr& x) const;

  Lowering low_;
  // Innermost scope last; the first one holds the parameters. `bind` writes to the last scope, so
  // one must be open before it is called.
  std::vector<std::vector<Binding>> scopes_;
};

// Searches from the innermost scope outwards and, within a scope, from the newest binding back,
// which is what makes shadowing work: after `let x = 1; let x = 2;` the name finds the second
// slot. The result points into the scope vectors, so it must not be kept across `bind` or across
// the opening or closing of a scope.
const Binding* Compiler::lookup(std::string_view name) const {
  for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
    for (auto b = scope->rbegin(); b != scope->rend(); ++b) {
      if (b->name == name) return &*b;
    }
  }
  return nullptr;
}

Result<EmittedProc> Compiler::run(const SourceFile& file) {
  if (file.items.size() != 1 || !file.items[0].fn) return compile_error("rs", 1, 0, kOneFn);
  const Item& item = file.items[0];
  const FnItem& fn = *item.fn;
  if (file.inner_attr_at) return err(*file.inner_attr_at, kNoAttributes);
  if (item.attr_at) return err(*item.attr_at, kNoAttributes);
  if (fn.qualified) return err(fn.sig_at, "async/unsafe/const/extern/generic functions are not supported");
  if (fn.ret && !is_supported_type(*fn.ret)) {
    return err(fn.ret->at, "unsupported return type (use i64, f64, bool, String, &str or ())");
  }
  // The parameters get a scope of their own. The body opens another inside it, so a `let` in the
  // body may shadow a parameter, while two parameters of one name meet the duplicate check below.
  scopes_.emplace_back();
  for (const Param& p : fn.params) {
    if (p.attr_at) return err(*p.attr_at, kNoAttributes);
    if (p.is_self) return err(p.at, "self parameters are not supported");
    if (!p.pat.plain) return err(p.pat.at, "parameters must be plain identifiers");
    if (!is_supported_type(*p.type)) {
      return err(p.type->at, "unsupported parameter type (use i64, f64, bool, String or &str)");
    }
    for (const Binding& b : scopes_.front()) {
      if (b.name == p.pat.name) return err(p.pat.at, "duplicate parameter `" + p.pat.name + "`");
    }
    // `finish` is told only how many parameters there are, not which slots they hold, so they have
    // to be the first locals claimed, in declaration order.
    ORV_ASSIGN(uint16_t slot, low_.new_local(p.at));
    bind(p.pat.name, slot, p.pat.mut);
  }
  // `true` marks the outermost block, the one place where a tail expression becomes the
  // procedure's result.
  ORV_TRY(compile_block(*fn.body, true));
  return std::move(low_).finish(fn.sig_at, fn.name, static_cast<uint16_t>(fn.params.size()));
}

// Names bound in the block end with it, because its scope is popped after the last statement. An
// error returns with the scope still open, which has no effect: errors pass straight up through
// `run`, and no name is looked up afterwards.
Status Compiler::compile_block(const Block& block, bool is_body) {
  if (block.inner_attr_at) return err(*block.inner_attr_at, kNoAttributes);
  scopes_.emplace_back();
  for (size_t i = 0; i < block.stmts.size(); ++i) {
    ORV_TRY(compile_stmt(block.stmts[i], i + 1 == block.stmts.size(), is_body));
  }
  scopes_.pop_back();
  return ok_status();
}

Status Compiler::compile_let(const Stmt& s) {
  if (s.attr_at) return err(*s.attr_at, kNoAttributes);
  if (s.type && !is_supported_type(*s.type)) {
    return err(s.type->at, "unsupported type annotation (use i64, f64, bool, String or &str)");
  }
  if (!s.pat.plain) return err(s.pat.at, "let patterns must be plain identifiers");
  // Without an initialiser the name just gets a slot; no store is emitted for it here.
  if (!s.expr) {
    ORV_ASSIGN(uint16_t slot, low_.new_local(s.at));
    bind(s.pat.name, slot, s.pat.mut);
    return ok_status();
  }
  if (s.let_else) return err(s.at, "let-else is not supported");
  // The initialiser still sees an earlier binding of the same name.
  ORV_TRY(compile_expr(*s.expr));
  // The slot and the name come after the initialiser's code. With `x` in slot 0, `let x = x + 1;`
  // loads slot 0, adds 1, stores into the new slot, and only then does `x` mean that slot.
  ORV_ASSIGN(uint16_t slot, low_.new_local(s.at));
  ORV_TRY(emit(OpCode::StoreLocal, slot));
  bind(s.pat.name, slot, s.pat.mut);
  return ok_status();
}

// The second switch handles the forms that are statements in their own right and mostly returns
// from there; what leaves it is a plain expression, judged by its semicolon and position. A
// closing `if` counts as a statement too, so a body ending in `if c { 1 } else { 2 }` is refused
// at the `1` instead of yielding a value.
Status Compiler::compile_stmt(const Stmt& s, bool is_last, bool is_body) {
  switch (s.kind) {
    case Stmt::Kind::Let:
      return compile_let(s);
    case Stmt::Kind::Item:
      return err(s.at, "nested items are not supported");
    case Stmt::Kind::Macro:
      if (s.attr_at) return err(*s.attr_at, kNoAttributes);
      return err(s.expr->at, "macros are not supported");
    case Stmt::Kind::Expr:
      break;
  }
  if (s.attr_at) return err(*s.attr_at, kNoAttributes);
  const Expr& e = *s.expr;
  switch (e.kind) {
    case ExprKind::Assign: {
      // The target is resolved before the value is compiled, so an unknown name on the left is
      // reported ahead of an error on the right. The `mut` check waits until the value has
      // compiled.
      ORV_ASSIGN(Binding target, resolve_assign_target(*e.a));
      ORV_TRY(compile_expr(*e.b));
      if (!target.mut) return err(e.at, "cannot assign to `" + target.name + "`: not declared `mut`");
      return emit(OpCode::StoreLocal, target.slot);
    }
    case ExprKind::CompoundAssign: {
      static const std::pair<std::string_view, OpCode> kArith[] = {
          {"+=", OpCode::Add},    {"-=", OpCode::Sub},   {"*=", OpCode::Mul},
          {"/=", OpCode::IntDiv}, {"%=", OpCode::IntRem}};
      for (const auto& [text, code] : kArith) {
        if (e.op != text) continue;
        ORV_ASSIGN(Binding target, resolve_assign_target(*e.a));
        if (!target.mut) return err(e.at, "cannot assign to `" + target.name + "`: not declared `mut`");
        // The old value goes on the stack before the right side, since the operand order matters
        // for subtraction, division and remainder: `x -= 3` becomes load x, constant 3, Sub, store
        // x.
        ORV_TRY(emit(OpCode::LoadLocal, target.slot));
        ORV_TRY(compile_expr(*e.b));
        ORV_TRY(emit(code));
        return emit(OpCode::StoreLocal, target.slot);
      }
      break;  // the bitwise forms are refused as expressions
    }
    case ExprKind::Block:
      if (e.label_at) return err(*e.label_at, "block labels are not supported");
      // `false` even for a block that closes the function body: a nested block has no tail value.
      return compile_block(*e.block, false);
    case ExprKind::If:
      return compile_if(e);
    case ExprKind::While:
      if (e.label_at) return err(*e.label_at, "loop labels are not supported");
      // Condition and body are passed as callbacks, so the lowering decides where the code of each
      // goes. `break` and `continue` in the body reach the same `low_` while this call is still
      // running.
      return low_.loop([&] { return compile_expr(*e.a); }, [&] { return compile_block(*e.block, false); });
    case ExprKind::For:
    case ExprKind::Loop:
      return err(e.at, kNoForLoop);
    case ExprKind::Break:
      if (e.flag || e.a) return err(e.at, "break with label/value is not supported");
      return low_.break_loop(e.at);
    case ExprKind::Continue:
      if (e.flag) return err(e.at, "loop labels are not supported");
      return low_.continue_loop(e.at);
    case ExprKind::Return:
      if (e.a) {
        ORV_TRY(compile_expr(*e.a));
      } else {
        // Return takes a value from the stack in either form, so a bare `return` supplies null.
        ORV_TRY(low_.load_const(Value::null()));
      }
      return emit(OpCode::Return);
    default:
      break;
  }
  if (s.semi) {
    // The value is not wanted, but it is on the stack. Without the Pop, a statement such as
    // `x.len();` inside a loop would leave one more value behind on each pass.
    ORV_TRY(compile_expr(e));
    return emit(OpCode::Pop);
  }
  // The function body's tail expression is the procedure's result.
  if (is_last && is_body) {
    ORV_TRY(compile_expr(e));
    return emit(OpCode::Return);
  }
  return err(e.at, "blocks do not yield values here; use an explicit `return`");
}

Status Compiler::compile_if(const Expr& e) {
  if (e.a->kind == ExprKind::Let) return err(e.at, "if-let is not supported");
  const Expr* else_part = e.else_part.get();
  // `else_part` is null when there is no else, so the last callback may run only when the flag
  // before it is true.
  return low_.conditional(
      [&] { return compile_expr(*e.a); }, [&] { return compile_block(*e.block, false); }, else_part != nullptr,
      [&]() -> Status {
        if (else_part->kind == ExprKind::Block) return compile_block(*else_part->block, false);
        // An `else if` recurses, so a chain of conditions becomes conditionals nested in each
        // other's else part.
        if (else_part->kind == ExprKind::If) return compile_if(*else_part);
        return err(else_part->at, "unsupported else form");
      });
}

Result<Binding> Compiler::resolve_assign_target(const Expr& x) const {
  const std::string* name = plain_ident(x);
  if (name == nullptr) return err(x.at, "assignment target must be a plain variable");
  const Binding* b = lookup(*name);
  if (b == nullptr) return err(x.at, "undefined variable `" + *name + "`");
  return *b;
}

Status Compiler::compile_literal(const Expr& e) {
  const Token& t = *e.lit;
  // `true` and `false` arrive as identifier tokens, not as literal tokens, so they have to be told
  // apart before `lit` is read.
  if (t.kind == TokenKind::Ident) return low_.load_const(Value::boolean(t.text == "true"));
  switch (t.lit) {
    case LitKind::Str:
      return low_.load_const(Value::text(t.text));
    case LitKind::Int: {
      // The lexer keeps up to 128 bits and flags anything larger. A value past 64 bits, such as
      // 18446744073709551616 (2^64), is handed on as an empty optional, and the `false` says that
      // no minus sign came before it.
      const bool fits = !t.int_too_large && t.int_value <= UINT64_MAX;
      return low_.load_integer(fits ? std::optional<uint64_t>(static_cast<uint64_t>(t.int_value)) : std::nullopt,
                               false, e.at);
    }
    case LitKind::Float:
      if (!t.float_ok) return err(e.at, "invalid float literal");
      return low_.load_const(Value::real(t.float_value));
    default:
      return err(e.at, "unsupported literal");
  }
}

// `-` before an integer literal is one constant: magnitudes up to 2^63 fit.
Status Compiler::compile_negated_literal(const Expr& lit) {
  const Token& t = *lit.lit;
  constexpr unsigned __int128 kI128Max = ~static_cast<unsigned __int128>(0) >> 1;
  // Two limits apply. A magnitude above 2^127 - 1 is refused right here, while one between 2^63
  // and that limit goes to the lowering as an empty optional.
  if (t.int_too_large || t.int_value > kI128Max) return err(lit.at, "integer literal out of range");
  // The bound includes 2^63 itself, so `-9223372036854775808` is accepted. Compiling the digits
  // first and negating afterwards could not give it, as i64 has no positive 2^63.
  const bool fits = t.int_value <= (uint64_t{1} << 63);
  return low_.load_integer(fits ? std::optional<uint64_t>(static_cast<uint64_t>(t.int_value)) : std::nullopt, true,
                           lit.at);
}

Status Compiler::compile_binary(const Expr& e) {
  if (e.op == "&&" || e.op == "||") {
    // `&&` and `||` cannot go through the table below, which evaluates both sides. The lowering
    // asks for operand 0 and operand 1 through the callback and can place a jump between them.
    return low_.short_circuit(e.op == "&&", 2, [&](size_t i) { return compile_expr(i == 0 ? *e.a : *e.b); });
  }
  static const std::pair<std::string_view, OpCode> kOps[] = {
      {"+", OpCode::Add}, {"-", OpCode::Sub}, {"*", OpCode::Mul}, {"/", OpCode::IntDiv}, {"%", OpCode::IntRem},
      {"==", OpCode::Eq}, {"!=", OpCode::Ne}, {"<", OpCode::Lt},  {"<=", OpCode::Le},    {">", OpCode::Gt},
      {">=", OpCode::Ge}};
  // The left operand is pushed first and the right one second, then the operator follows.
  // Operators without an entry, the bitwise ones and shifts among them, drop through to the error
  // below.
  for (const auto& [text, code] : kOps) {
    if (e.op != text) continue;
    ORV_TRY(compile_expr(*e.a));
    ORV_TRY(compile_expr(*e.b));
    return emit(code);
  }
  const std::string shown = e.op == "&" ? "& (bitwise)" : e.op == "|" ? "| (bitwise)" : e.op;
  return err(e.at, "operator " + shown + " is not supported");
}

Status Compiler::compile_expr(const Expr& e) {
  switch (e.kind) {
    case ExprKind::Path: {
      const std::string* name = plain_ident(e);
      if (name == nullptr) return err(e.at, "paths (a::b) are not supported");
      // Tested before the scopes are searched, so `db` gets this message even when a variable has
      // that name.
      if (*name == "db") {
        return err(e.at, "`db` may only be used as db.query(\"SQL\", &[...]) or db.execute(...)");
      }
      if (const Binding* b = lookup(*name)) return emit(OpCode::LoadLocal, b->slot);
      return err(e.at, "undefined variable `" + *name + "`");
    }
    case ExprKind::Lit:
      return compile_literal(e);
    case ExprKind::Binary:
      return compile_binary(e);
    case ExprKind::CompoundAssign:
      // `compile_stmt` has already taken these five as statements, so one that arrives here stands
      // where a value is expected, as in `y = (x += 1)`.
      if (e.op.size() == 2 && std::string_view("+-*/%").find(e.op[0]) != std::string_view::npos) {
        return err(e.at, "compound assignment is a statement, not an expression");
      }
      return err(e.at, "operator this operator is not supported");
    case ExprKind::Unary:
      if (e.op == "*") return err(e.at, "unsupported unary operator");
      // Matches only a minus directly before an integer literal. `-(5)` and `-1.5` take the
      // general path: compile the operand, then emit Neg.
      if (e.op == "-" && e.a->kind == ExprKind::Lit && e.a->lit->kind == TokenKind::Literal &&
          e.a->lit->lit == LitKind::Int) {
        return compile_negated_literal(*e.a);
      }
      ORV_TRY(compile_expr(*e.a));
      return emit(e.op == "!" ? OpCode::Not : OpCode::Neg);
    case ExprKind::Index:
      // The indexed value lies below the index on the stack; `db.cursor_col` builds the same
      // layout for this instruction.
      ORV_TRY(compile_expr(*e.a));
      ORV_TRY(compile_expr(*e.b));
      return emit(OpCode::Index);
    case ExprKind::Paren:
      return compile_expr(*e.a);
    case ExprKind::MethodCall:
      return compile_method_call(e);
    case ExprKind::If:
    case ExprKind::Match:
    case ExprKind::Block:
      return err(e.at, "control flow is statement-only here (no if/match/block expressions)");
    case ExprKind::For:
    case ExprKind::Loop:
      return err(e.at, kNoForLoop);
    case ExprKind::Call:
      return err(e.at, "free function calls are not supported; only db.query(...), db.execute(...) and x.len()");
    case ExprKind::Closure:
      return err(e.at, "closures are not supported");
    case ExprKind::Field:
      return err(e.at, "field access is not allowed (db.query/db.execute are the only dotted forms)");
    case ExprKind::Macro:
      return err(e.at, "macros are not supported");
    case ExprKind::Reference:
      return err(e.at, "references are only allowed around db argument arrays: db.query(\"...\", &[a])");
    default:
      return err(e.at, "this expression is not supported");
  }
}

Status Compiler::compile_method_call(const Expr& e) {
  if (e.flag) return err(e.at, "turbofish is not supported");
  const std::string& m = e.op;
  const std::string* recv = plain_ident(*e.a);
  // `db` is recognised by its spelling as a bare name and is never compiled as a value. In
  // `(db).query(...)` the receiver is a parenthesised expression, so that form ends at the
  // `.len()` check.
  if (recv != nullptr && *recv == "db") {
    if (m == "query") return compile_db_call(e, ProcStmtKind::Query);
    if (m == "execute") return compile_db_call(e, ProcStmtKind::Execute);
    if (m == "rows") return compile_db_call(e, ProcStmtKind::Rows);
    if (m == "cursor_next") {
      if (e.list.size() != 1) return err(e.at, "db.cursor_next takes exactly one cursor");
      ORV_TRY(compile_expr(*e.list[0]));
      return emit(OpCode::CursorAdvance);
    }
    if (m == "cursor_col") {
      if (e.list.size() != 2) return err(e.at, "db.cursor_col takes a cursor and a column index");
      // `db.cursor_col(c, 0)` becomes load c, CursorRow, constant 0, Index: the row is fetched
      // first and then indexed like any other value.
      ORV_TRY(compile_expr(*e.list[0]));
      ORV_TRY(emit(OpCode::CursorRow));
      ORV_TRY(compile_expr(*e.list[1]));
      return emit(OpCode::Index);
    }
    return err(e.at, "db." + m + " does not exist; use db.query, db.execute, db.rows, db.cursor_next or db.cursor_col");
  }
  // Outside `db`, `len` is the single method known. Its receiver may be any expression that
  // compiles, so `"abc".len()` works as well as `x.len()`.
  if (m != "len") return err(e.at, "method ." + m + "() is not supported (only .len())");
  if (!e.list.empty()) return err(e.at, "len() takes no arguments");
  ORV_TRY(compile_expr(*e.a));
  return emit(OpCode::Len);
}

Status Compiler::compile_db_call(const Expr& e, ProcStmtKind kind) {
  const auto& args = e.list;
  if (args.empty() || args.size() > 2) return err(e.at, "db calls take (\"SQL\") or (\"SQL\", &[args...])");
  const Expr& sql = *args[0];
  // The token kind is checked before `lit`, because `true` is a Lit expression too but has an
  // identifier token. Raw strings carry the same Str kind and are accepted; a literal in
  // parentheses is not.
  if (sql.kind != ExprKind::Lit || sql.lit->kind != TokenKind::Literal || sql.lit->lit != LitKind::Str) {
    return err(sql.at, "SQL must be a string literal \u2014 it is compiled once at define time, never at run time");
  }
  size_t count = 0;
  if (args.size() == 2) {
    const Expr* list = args[1].get();
    // Both `&[a, b]` and `[a, b]` are accepted. A reference whose flag is set stays wrapped and so
    // fails the array check.
    if (list->kind == ExprKind::Reference && !list->flag) list = list->a.get();
    if (list->kind != ExprKind::Array) {
      return err(args[1]->at, "db call arguments must be an array literal: db.query(\"...\", &[a, b])");
    }
    // Arguments are pushed left to right and `count` says how many there are, so `&[a, b]` loads
    // a, loads b and passes 2. An empty array and a missing second argument both pass 0.
    for (const ExprPtr& v : list->list) ORV_TRY(compile_expr(*v));
    count = list->list.size();
  }
  return low_.db_call(e.at, sql.lit->text, kind, count);
}

}  // namespace

Result<EmittedProc> compile_rust_proc(std::string_view source) {
  auto parsed = parse_source(source);
  if (!parsed.ok()) {
    const EngineError& e = parsed.error();
    // The parser reports a byte offset; it is turned into line and column so that syntax errors
    // are positioned like the compiler's own.
    auto [line, col] = line_col(source, e.offset());
    return compile_error("rs", line, col, "syntax error: " + e.message());
  }
  // A new Compiler for each call, since `run` gives away its lowering. The tree stays owned by
  // `parsed`, which outlives the walk.
  Compiler c(source);
  return c.run(*parsed.value());
}

}  // namespace orvane::spell::rs
