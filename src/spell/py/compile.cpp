// The Python-syntax front end over the parser's tree.
#include "spell/py/compile.h"

#include <charconv>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "spell/emit/lowering.h"
#include "types/stack_depth.h"

namespace orvane::spell::py {

namespace {

using Refusal = std::pair<std::string_view, std::string_view>;

// Walks one function's tree and emits stack code through `low_`, stopping at the first construct
// it refuses. The rule that holds the pieces together is the stack balance: code from compile_expr
// leaves exactly one value more than it found, and code from compile_stmt leaves the depth as it
// was. A new case must keep that balance, because `operand_stack_depth` rejects code whose address
// can be reached at two different depths. An instance serves one `run`, which moves `low_` out at
// the end.
class Compiler {
 public:
  explicit Compiler(std::string_view source) : low_("py", source) {}

  Result<EmittedProc> run(const Node& module);

 private:
  // Takes a source offset, not a line; `low_` was given the source text, so callers only need to
  // pass a node's offset.
  EngineError err(uint64_t offset, std::string_view message) const { return low_.error_at(offset, message); }
  // The refusal for node kind `k`: the words its entry in `table` gives, else
  // `fallback`.
  template <size_t N>
  EngineError refuse(uint64_t offset, std::string_view k, const Refusal (&table)[N], std::string_view fallback) const {
    // Kinds match by exact string, so "With" and "AsyncWith" each need an entry even though both
    // give the same words. The suffix is added here, so table entries hold only the subject: "del"
    // becomes "del is not supported".
    for (const auto& [kind, words] : table) {
      if (k == kind) return err(offset, std::string(words) + " is not supported");
    }
    return err(offset, std::string(fallback) + " is not supported");
  }
  Status emit(OpCode code, uint32_t operand = 0) { return low_.op(code, operand); }

  Status collect_assigned_names(const std::vector<Node>& stmts);
  void collect(const std::string& name);
  Status compile_stmts(const std::vector<Node>& stmts);
  Status compile_stmt(const Node& s);
  Status compile_for(const Node& s);
  Status compile_expr(const Node& e);
  Status compile_call(const Node& call);
  Status compile_db_call(const Node& call, ProcStmtKind kind);
  Status compile_constant(const Node& c, bool negate, uint64_t at);
  Status compile_cmp(const Node& e);
  Result<OpCode> arith(const Node& op_node, uint64_t at) const;

  Lowering low_;
  // Slot of each parameter and each variable assigned in the function. It is complete before any
  // statement is compiled; slots that hold a loop's cursor are deliberately absent, so no source
  // name can reach them.
  std::unordered_map<std::string, uint16_t> locals_;
  // Assigned names in order of first appearance. Slots are handed out by walking this vector,
  // which makes the numbering the same on every run; the order of an unordered_map would not
  // promise that.
  std::vector<std::string> assigned_;
};

// A null node and a missing attribute both give an empty view. The view points into the node's own
// string, so it is usable only while the tree lives.
std::string_view text_of(const Node* n, std::string_view key) {
  if (n == nullptr) return {};
  const std::string* a = n->attr(key);
  return a ? std::string_view(*a) : std::string_view();
}

bool is_name(const Node* n, std::string_view id) { return n && n->kind == "Name" && text_of(n, "id") == id; }

bool is_none(const Node* n) { return n && n->kind == "Constant" && text_of(n, "value_kind") == "None"; }

// Emits nothing, so callers can compile both operands first and then ask for the operator. An
// operator outside the six is named by its node kind: `a ** b` reports "operator Pow is not
// supported".
Result<OpCode> Compiler::arith(const Node& op_node, uint64_t at) const {
  const std::string& k = op_node.kind;
  if (k == "Add") return OpCode::Add;
  if (k == "Sub") return OpCode::Sub;
  if (k == "Mult") return OpCode::Mul;
  if (k == "Div") return OpCode::TrueDiv;
  if (k == "FloorDiv") return OpCode::FloorDiv;
  if (k == "Mod") return OpCode::PyMod;
  return err(at, "operator " + k + " is not supported (only + - * / // %)");
}

// Adds a name once, by linear search; a repeated assignment keeps the position of the first.
void Compiler::collect(const std::string& name) {
  for (const std::string& n : assigned_) {
    if (n == name) return;
  }
  assigned_.push_back(name);
}

// Finds each variable the function can assign, going into loop and branch bodies, so that slots
// exist before code is emitted. Statements it passes over, such as `with` or `try`, need no
// handling because compile_stmt refuses them. A new statement kind that binds names or contains a
// body must be added here too, or the `locals_.at` lookups will throw.
Status Compiler::collect_assigned_names(const std::vector<Node>& stmts) {
  for (const Node& s : stmts) {
    if (s.kind == "Assign") {
      const auto& targets = s.group("targets");
      // Chained, tuple and subscript targets are passed over silently here; compile_stmt reports
      // them with a proper message.
      if (targets.size() == 1 && targets[0].kind == "Name") collect(std::string(text_of(&targets[0], "id")));
    } else if (s.kind == "AugAssign") {
      const Node* t = s.one("target");
      if (t && t->kind == "Name") collect(std::string(text_of(t, "id")));
    } else if (s.kind == "For") {
      const Node* t = s.one("target");
      // A loop with any other target is skipped together with its body, since compile_for refuses
      // the whole statement.
      if (t && t->kind == "Name") {
        collect(std::string(text_of(t, "id")));
        ORV_TRY(collect_assigned_names(s.group("body")));
        ORV_TRY(collect_assigned_names(s.group("orelse")));
      }
    } else if (s.kind == "While" || s.kind == "If") {
      ORV_TRY(collect_assigned_names(s.group("body")));
      ORV_TRY(collect_assigned_names(s.group("orelse")));
    }
  }
  return ok_status();
}

Result<EmittedProc> Compiler::run(const Node& module) {
  const auto& body = module.group("body");
  // The size test comes first so that an empty module never reads `body[0]`. With no node to point
  // at, the error uses the fixed position 1, 0.
  if (body.size() != 1 || body[0].kind != "FunctionDef") {
    return compile_error("py", 1, 0, "a procedure is exactly one `def name(...):` \u2014 nothing else at module level");
  }
  const Node& def = body[0];
  const uint64_t at = def.offset;
  if (!def.group("decorator_list").empty()) return err(at, "decorators are not supported");
  if (!def.group("type_params").empty()) return err(at, "type parameters are not supported");
  if (def.one("returns") != nullptr) return err(at, "return annotations are not supported");
  const Node* args = def.one("args");
  if (args == nullptr) return EngineError::internal("proc: malformed syntax tree");
  if (args->one("vararg") || args->one("kwarg")) return err(at, "*args/**kwargs are not supported");
  if (!args->group("posonlyargs").empty() || !args->group("kwonlyargs").empty()) {
    return err(at, "positional-only/keyword-only markers are not supported");
  }
  const auto& params = args->group("args");
  const size_t defaults = args->group("defaults").size();
  for (size_t i = 0; i < params.size(); ++i) {
    // Python attaches defaults to the rightmost parameters. With 3 parameters and 1 default, i = 0
    // and 1 pass (1 and 2 are below 3) and i = 2 is refused (2 + 1 >= 3).
    if (i + defaults >= params.size()) return err(at, "parameter defaults are not supported");
    if (params[i].one("annotation") != nullptr) return err(at, "parameter annotations are not supported");
    ORV_ASSIGN(uint16_t slot, low_.new_local(at));
    std::string name(text_of(&params[i], "arg"));
    // `emplace` leaves an existing entry alone and returns false, which is how `def f(a, a)` is
    // caught.
    if (!locals_.emplace(name, slot).second) return err(at, "duplicate parameter `" + name + "`");
  }
  const auto& stmts = def.group("body");
  // Runs after the parameters have taken their slots: `finish` is told only how many parameters
  // there are, not where they live, so they must come before all other locals.
  ORV_TRY(collect_assigned_names(stmts));
  for (const std::string& name : assigned_) {
    // Assigning to a parameter reuses its slot. For `def f(a)` with `a = 1` and `b = 2` in the
    // body, only `b` gets a new one.
    if (locals_.count(name) > 0) continue;
    ORV_ASSIGN(uint16_t slot, low_.new_local(at));
    locals_.emplace(name, slot);
  }
  ORV_TRY(compile_stmts(stmts));
  return std::move(low_).finish(at, std::string(text_of(&def, "name")), static_cast<uint16_t>(params.size()));
}

Status Compiler::compile_stmts(const std::vector<Node>& stmts) {
  for (const Node& s : stmts) ORV_TRY(compile_stmt(s));
  return ok_status();
}

Status Compiler::compile_stmt(const Node& s) {
  const std::string& k = s.kind;
  const uint64_t at = s.offset;
  // Statements and expressions recurse with the nesting of the source, so deeply nested input must
  // end in an error here rather than overflow the native stack.
  if (stack_exhausted()) return err(at, "nesting too deep");
  if (k == "Return") {
    if (const Node* v = s.one("value")) {
      ORV_TRY(compile_expr(*v));
    } else {
      // Return pops one value, so a bare `return` has to push null first.
      ORV_TRY(low_.load_const(Value::null()));
    }
    return emit(OpCode::Return);
  }
  if (k == "Assign") {
    const auto& targets = s.group("targets");
    if (targets.size() != 1) return err(at, "chained assignment (a = b = ...) is not supported");
    if (targets[0].kind != "Name") {
      return err(at, "only plain variables can be assigned (no tuple unpacking or subscripts)");
    }
    ORV_TRY(compile_expr(*s.one("value")));
    // The lookup cannot miss: collect_assigned_names accepts the same single-name targets, and
    // reaches every body that is compiled.
    return emit(OpCode::StoreLocal, locals_.at(std::string(text_of(&targets[0], "id"))));
  }
  if (k == "AugAssign") {
    const Node* t = s.one("target");
    if (t == nullptr || t->kind != "Name") return err(at, "augmented assignment target must be a variable");
    const uint16_t slot = locals_.at(std::string(text_of(t, "id")));
    // The old value goes on the stack before the right side because it is the left operand. `x -=
    // 2` becomes LoadLocal x, LoadConst 2, Sub, StoreLocal x.
    ORV_TRY(emit(OpCode::LoadLocal, slot));
    ORV_TRY(compile_expr(*s.one("value")));
    ORV_ASSIGN(OpCode op, arith(*s.one("op"), at));
    ORV_TRY(emit(op));
    return emit(OpCode::StoreLocal, slot);
  }
  if (k == "If") {
    // In Python's tree an `elif` is an If nested inside `orelse`, so a chain of them needs no case
    // of its own; it comes back through compile_stmts.
    const auto& orelse = s.group("orelse");
    return low_.conditional([&] { return compile_expr(*s.one("test")); },
                            [&] { return compile_stmts(s.group("body")); }, !orelse.empty(),
                            [&] { return compile_stmts(orelse); });
  }
  if (k == "While") {
    if (!s.group("orelse").empty()) return err(at, "while/else is not supported");
    return low_.loop([&] { return compile_expr(*s.one("test")); }, [&] { return compile_stmts(s.group("body")); });
  }
  if (k == "For") return compile_for(s);
  if (k == "Break") return low_.break_loop(at);
  if (k == "Continue") return low_.continue_loop(at);
  if (k == "Pass") return ok_status();
  if (k == "Expr") {
    const Node* v = s.one("value");
    // A constant standing alone, such as a docstring, has no effect and produces no code. This
    // also lets through constants that compile_constant would refuse, such as a bytes literal.
    if (v != nullptr && v->kind == "Constant") return ok_status();
    ORV_TRY(compile_expr(*v));
    // The unused result must be dropped, or each pass through a loop would reach the same address
    // one value deeper.
    return emit(OpCode::Pop);
  }
  static constexpr Refusal kRefused[] = {
      {"FunctionDef", "nested function definition"},
      {"AsyncFunctionDef", "nested function definition"},
      {"ClassDef", "class definition"},
      {"Delete", "del"},
      {"AnnAssign", "annotated assignment (use a plain assignment)"},
      {"AsyncFor", "async for loop"},
      {"With", "with statement"},
      {"AsyncWith", "with statement"},
      {"Match", "match statement"},
      {"Raise", "raise"},
      {"Try", "try/except"},
      {"TryStar", "try/except"},
      {"Assert", "assert"},
      {"Import", "import"},
      {"ImportFrom", "import"},
      {"Global", "global/nonlocal"},
      {"Nonlocal", "global/nonlocal"},
  };
  return refuse(at, k, kRefused, "this statement");
}

// Lowers `for row in db.rows(...)` to opening a cursor once and then looping over it. This is the
// one place where ProcStmtKind::Rows is used; compile_call refuses `db.rows` anywhere else.
Status Compiler::compile_for(const Node& s) {
  const uint64_t at = s.offset;
  if (!s.group("orelse").empty()) return err(at, "for/else is not supported");
  const Node* target = s.one("target");
  if (target == nullptr || target->kind != "Name") {
    return err(at, "the for target must be a plain variable (no tuple unpacking)");
  }
  const Node* it = s.one("iter");
  const Node* callee = it && it->kind == "Call" ? it->one("func") : nullptr;
  // The callee is checked here rather than in compile_call, which would reject `rows`. Each test
  // guards the next, so an iterable that is not a call, such as a plain name, falls through to the
  // error.
  if (callee == nullptr || callee->kind != "Attribute" || !is_name(callee->one("value"), "db") ||
      text_of(callee, "attr") != "rows") {
    return err(it ? it->offset : at,
               "for is only supported over db.rows(\"SQL\", [args...]) \u2014 general iteration does not exist here");
  }
  // The arguments are compiled ahead of the loop, so they are evaluated once, and assigning to
  // their variables in the body does not change the rows.
  ORV_TRY(compile_db_call(*it, ProcStmtKind::Rows));
  // The cursor lives in an unnamed local instead of on the stack, so the body starts at the
  // statement's own depth. Nested loops each take a separate slot and cannot disturb one another.
  ORV_ASSIGN(const uint16_t c, low_.new_local(at));
  ORV_TRY(emit(OpCode::StoreLocal, c));
  // Each pass advances the cursor; the row goes to the target before the body.
  return low_.loop(
      [&]() -> Status {
        ORV_TRY(emit(OpCode::LoadLocal, c));
        return emit(OpCode::CursorAdvance);
      },
      [&]() -> Status {
        ORV_TRY(emit(OpCode::LoadLocal, c));
        ORV_TRY(emit(OpCode::CursorRow));
        ORV_TRY(emit(OpCode::StoreLocal, locals_.at(std::string(text_of(target, "id")))));
        return compile_stmts(s.group("body"));
      });
}

// Pushes one literal. `negate` affects only integers, the one kind for which compile_expr passes
// true; `at` is where an integer error is reported, which for a negated literal is the minus sign.
Status Compiler::compile_constant(const Node& c, bool negate, uint64_t at) {
  const std::string_view kind = text_of(&c, "value_kind");
  const std::string_view text = text_of(&c, "value");
  if (kind == "None") return low_.load_const(Value::null());
  if (kind == "bool") return low_.load_const(Value::boolean(text == "True"));
  if (kind == "str") return low_.load_const(Value::text(std::string(text)));
  if (kind == "bytes") return err(c.offset, "bytes literals are not supported");
  if (kind == "int") {
    uint64_t mag = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), mag);
    // The whole text must be consumed and fit in 64 unsigned bits. 18446744073709551615 fits;
    // 18446744073709551616 sets an error code and is passed on as nullopt, leaving load_integer to
    // deal with it.
    const bool fits = ec == std::errc() && p == text.data() + text.size();
    return low_.load_integer(fits ? std::optional<uint64_t>(mag) : std::nullopt, negate, at);
  }
  // strtod needs a terminated string, which a view does not promise, hence the copy. A literal too
  // large for a double, such as 1e999, becomes infinity and not an error.
  if (kind == "float") return low_.load_const(Value::real(std::strtod(std::string(text).c_str(), nullptr)));
  if (kind == "complex") return err(c.offset, "literal " + std::string(text) + " is not supported");
  return err(c.offset, "literal " + std::string(kind) + " is not supported");
}

// Compiles a single comparison. Python's tree holds `a < b < c` as one node with two operators and
// two right sides, so the size test is what tells a chain from a plain comparison.
Status Compiler::compile_cmp(const Node& e) {
  const auto& ops = e.group("ops");
  const auto& rights = e.group("comparators");
  if (ops.size() != 1 || rights.size() != 1) {
    return err(e.offset, "chained comparisons are not supported; write `a < b and b < c`");
  }
  const std::string& op = ops[0].kind;
  if (op == "In" || op == "NotIn") return err(e.offset, "`in` is not supported");
  const Node* left = e.one("left");
  // One None on either side is enough, so both `x is None` and `None is x` pass.
  if ((op == "Is" || op == "IsNot") && !is_none(left) && !is_none(&rights[0])) {
    return err(e.offset, "`is` is only supported against None (identity does not exist here)");
  }
  ORV_TRY(compile_expr(*left));
  ORV_TRY(compile_expr(rights[0]));
  // `is` and `is not` share the opcodes of `==` and `!=`, which is acceptable only because the
  // check above has made sure one side is the None literal.
  static const std::pair<std::string_view, OpCode> kCmp[] = {
      {"Eq", OpCode::Eq}, {"NotEq", OpCode::Ne}, {"Lt", OpCode::Lt}, {"LtE", OpCode::Le},
      {"Gt", OpCode::Gt}, {"GtE", OpCode::Ge},   {"Is", OpCode::Eq}, {"IsNot", OpCode::Ne},
  };
  for (const auto& [name, code] : kCmp) {
    if (op == name) return emit(code);
  }
  return err(e.offset, "this expression is not supported");
}

// Emits code that leaves the value of `e` on top of the stack. Operands are compiled left to
// right, so for binary operators the right one is on top when the opcode runs.
Status Compiler::compile_expr(const Node& e) {
  const std::string& k = e.kind;
  const uint64_t at = e.offset;
  if (stack_exhausted()) return err(at, "nesting too deep");
  if (k == "Name") {
    const std::string name(text_of(&e, "id"));
    auto it = locals_.find(name);
    // Locals are tried before the special message for `db`. A name assigned only further down also
    // resolves here, because slots were given out before any code; "undefined" therefore means
    // neither a parameter nor assigned anywhere in the function.
    if (it != locals_.end()) return emit(OpCode::LoadLocal, it->second);
    if (name == "db") {
      return err(at, "`db` may only be used as db.query(\"SQL\", [...]) or db.execute(\"SQL\", [...])");
    }
    return err(at, "undefined variable `" + name + "`");
  }
  if (k == "Constant") return compile_constant(e, false, at);
  if (k == "BinOp") {
    ORV_TRY(compile_expr(*e.one("left")));
    ORV_TRY(compile_expr(*e.one("right")));
    ORV_ASSIGN(OpCode op, arith(*e.one("op"), at));
    return emit(op);
  }
  if (k == "BoolOp") {
    const bool is_and = e.one("op") && e.one("op")->kind == "And";
    const auto& values = e.group("values");
    // Python's tree flattens `a and b and c` into one node with three values, so the operands are
    // compiled on request by index rather than as a left and right pair.
    return low_.short_circuit(is_and, values.size(), [&](size_t i) { return compile_expr(values[i]); });
  }
  if (k == "UnaryOp") {
    const std::string op = e.one("op") ? e.one("op")->kind : std::string();
    const Node* operand = e.one("operand");
    if (op == "Invert") return err(at, "bitwise ~ is not supported");
    // The sign is folded into an integer literal because the magnitude alone may not fit:
    // -9223372036854775808 is a valid signed 64-bit value, while 9223372036854775808 is one too
    // large. Other operands, floats included, are compiled first and followed by Neg.
    if (op == "USub" && operand->kind == "Constant" && text_of(operand, "value_kind") == "int") {
      return compile_constant(*operand, true, at);
    }
    ORV_TRY(compile_expr(*operand));
    if (op == "Not") return emit(OpCode::Not);
    if (op == "USub") return emit(OpCode::Neg);
    return ok_status();  // UAdd
  }
  if (k == "Compare") return compile_cmp(e);
  if (k == "Subscript") {
    const Node* index = e.one("slice");
    // Must come before the index is compiled; otherwise `a[1:2]` would get the general "slice"
    // refusal from the table below.
    if (index != nullptr && index->kind == "Slice") return err(at, "slicing is not supported, only single indexing");
    ORV_TRY(compile_expr(*e.one("value")));
    ORV_TRY(compile_expr(*index));
    return emit(OpCode::Index);
  }
  if (k == "Call") return compile_call(e);
  if (k == "Attribute") {
    return err(at, "attribute access is not allowed (db.query/db.execute are the only dotted forms)");
  }
  if (k == "List") return err(at, "list literals are only allowed as the argument list of db.query/db.execute");
  static constexpr Refusal kRefused[] = {
      {"NamedExpr", "walrus operator"},
      {"Lambda", "lambda"},
      {"IfExp", "conditional expression (use an if statement)"},
      {"Dict", "dict literal"},
      {"Set", "set literal"},
      {"ListComp", "comprehension"},
      {"SetComp", "comprehension"},
      {"DictComp", "comprehension"},
      {"GeneratorExp", "generator expression"},
      {"Await", "await/yield"},
      {"Yield", "await/yield"},
      {"YieldFrom", "await/yield"},
      {"JoinedStr", "f-string"},
      {"Starred", "starred expression"},
      {"Tuple", "tuple literal"},
      {"Slice", "slice"},
  };
  return refuse(at, k, kRefused, "this expression");
}

// Accepts the few callable forms by the shape of the callee. There are no function values, so the
// callee itself is never compiled or pushed. Keywords are refused first, whatever is being called.
Status Compiler::compile_call(const Node& call) {
  const uint64_t at = call.offset;
  if (!call.group("keywords").empty()) return err(at, "keyword arguments are not supported");
  const Node* callee = call.one("func");
  if (callee != nullptr && callee->kind == "Attribute") {
    if (is_name(callee->one("value"), "db")) {
      const std::string attr(text_of(callee, "attr"));
      if (attr == "query") return compile_db_call(call, ProcStmtKind::Query);
      if (attr == "execute") return compile_db_call(call, ProcStmtKind::Execute);
      if (attr == "rows") {
        return err(at,
                   "db.rows(...) may only be used as the iterable of a for loop: `for row in db.rows(\"SQL\", "
                   "[args...]):`");
      }
      return err(at, "db." + attr + " does not exist; use db.query, db.execute or `for row in db.rows(...)`");
    }
    return err(at, "only db.query(...)/db.execute(...) may be called");
  }
  if (is_name(callee, "len")) {
    const auto& args = call.group("args");
    if (args.size() != 1) return err(at, "len() takes exactly one argument");
    ORV_TRY(compile_expr(args[0]));
    return emit(OpCode::Len);
  }
  return err(at, "only len(), db.query(...) and db.execute(...) may be called");
}

// Pushes the arguments left to right and leaves the rest to `low_.db_call`. The SQL text is handed
// over at compile time and never reaches the stack. For `db.query("...", [a, b])` the code is two
// loads and then a DbQuery that pops 2 values and pushes 1.
Status Compiler::compile_db_call(const Node& call, ProcStmtKind kind) {
  const uint64_t at = call.offset;
  const auto& args = call.group("args");
  if (args.empty() || args.size() > 2) return err(at, "db calls take (\"SQL\") or (\"SQL\", [args...])");
  const Node& sql = args[0];
  if (sql.kind != "Constant") {
    return err(sql.offset, "SQL must be a string literal \u2014 it is compiled once at define time, never at run time");
  }
  if (text_of(&sql, "value_kind") != "str") return err(sql.offset, "SQL must be a string literal");
  // Stays 0 when the list is left out, so `db.query("...")` and `db.query("...", [])` compile
  // alike.
  size_t count = 0;
  if (args.size() == 2) {
    const Node& list = args[1];
    if (list.kind != "List") return err(list.offset, "db call arguments must be a list literal: db.query(\"...\", [a, b])");
    const auto& elts = list.group("elts");
    for (const Node& v : elts) ORV_TRY(compile_expr(v));
    count = elts.size();
  }
  return low_.db_call(at, std::string(text_of(&sql, "value")), kind, count);
}

}  // namespace

// Compiles a tree that is already parsed. `source` must be the text the tree came from, since node
// offsets are turned into line and column against it.
Result<EmittedProc> compile_python_tree(std::string_view source, const ParsedModule& parsed) {
  if (const auto* failure = std::get_if<SyntaxFailure>(&parsed)) {
    auto [line, col] = line_col(source, failure->offset);
    return compile_error("py", line, col, "syntax error: " + failure->message);
  }
  Compiler c(source);
  return c.run(std::get<Node>(parsed));
}

// Parses and compiles in one step. A syntax error is not a failed parse result: it arrives inside
// `parsed` and is turned into a compile error by compile_python_tree, while a failure of the
// parser itself is returned from here.
Result<EmittedProc> compile_python_proc(std::string_view source, const SourceParser& parser) {
  ORV_ASSIGN(ParsedModule parsed, parser.parse(source));
  return compile_python_tree(source, parsed);
}

}  // namespace orvane::spell::py
