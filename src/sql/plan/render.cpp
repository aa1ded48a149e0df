/*
 * Replays an expression program on a stack of text fragments instead of values, so that postfix
 * instructions come out as infix text. render_program builds a Renderer for one walk: run first
 * looks for jumps, then passes the instructions in order to step, which pops the operand texts an
 * opcode needs and pushes the combined text back. Each fragment carries a flag saying whether it
 * can stand as an operand without parentheses, and the operator helpers consult it when they nest
 * one text in another. The top fragment left after the walk is the result.
 */
#include "sql/plan/render.h"

#include <string_view>
#include <utility>
#include <vector>

#include "types/expr/scalar_fn.h"
#include "types/value.h"

namespace orvane::explain {

std::string_view collation_sql_name(Collation c) {
  switch (c) {
    case Collation::Binary: return "BINARY";
    case Collation::NoCase: return "NOCASE";
    case Collation::Rtrim: return "RTRIM";
    default: return "?";
  }
}

namespace {

// One entry of the simulated stack. Atomic texts (names, literals, calls)
// stand as operands without parentheses; operator results get wrapped.
struct Entry {
  std::string text;
  bool atomic = true;
};

// Serves a single run: the stack is not cleared between calls, and the program and the namer are
// held by reference, so both must outlive the object.
class Renderer {
 public:
  Renderer(const ExprProgram& program, const ColumnNamer& column_name)
      : program_(program), column_name_(column_name) {}

  std::string run() {
    // The search for jumps covers the whole program before the first step, because a straight walk
    // would execute both branches of a conditional and mix their texts on the stack.
    for (const Instr& in : program_.instrs) {
      if (in.op == Op::JumpIfNotTrue || in.op == Op::Jump || in.op == Op::JumpIfNotNull) return "<conditional>";
    }
    for (const Instr& in : program_.instrs) step(in);
    // The result is the topmost text; entries still below it are ignored.
    return stack_.empty() ? "?" : stack_.back().text;
  }

 private:
  Entry pop() {
    if (stack_.empty()) return Entry{"?", true};
    Entry e = std::move(stack_.back());
    stack_.pop_back();
    return e;
  }
  static std::string wrap(const Entry& e) { return e.atomic ? e.text : "(" + e.text + ")"; }
  void push(std::string text, bool atomic) { stack_.push_back(Entry{std::move(text), atomic}); }

  // Pops n entries and returns their texts in push order, unwrapped.
  std::vector<std::string> pop_list(size_t n) {
    std::vector<std::string> items(n);
    // The last argument is on top of the stack, so the list fills from its end. With a, b, c
    // pushed and n = 3, c goes to items[2] and a to items[0]. If too few were pushed, the leading
    // slots become "?".
    for (size_t i = n; i-- > 0;) items[i] = pop().text;
    return items;
  }
  static std::string join(const std::vector<std::string>& items, std::string_view sep, size_t from = 0) {
    std::string out;
    for (size_t i = from; i < items.size(); ++i) {
      if (i > from) out += sep;
      out += items[i];
    }
    return out;
  }

  std::string constant(uint16_t index) const {
    return index < program_.consts.size() ? program_.consts[index].to_sql_literal() : "?";
  }

  void binary(std::string_view op) {
    // The right operand was pushed last and so comes off first; swapping the two pops would turn a
    // - b into b - a. For x, 1, Add, 2, Mul the first call pushes x + 1 as non-atomic, and the
    // second wraps it to give (x + 1) * 2.
    Entry right = pop();
    Entry left = pop();
    push(wrap(left) + " " + std::string(op) + " " + wrap(right), false);
  }
  // The result is non-atomic, so a nested negation of a column reads -(-a) and its two minus signs
  // do not run together.
  void prefix(std::string_view op) { push(std::string(op) + wrap(pop()), false); }
  void suffix(std::string_view op) { push(wrap(pop()) + std::string(op), false); }
  // Subject against a pattern held in the constant pool.
  void const_pattern(std::string_view op, uint16_t pattern) {
    push(wrap(pop()) + " " + std::string(op) + " " + constant(pattern), false);
  }
  // Subject against a pattern computed on the stack (pushed after it).
  void dyn_pattern(std::string_view op, std::string tail = {}) {
    Entry pattern = pop();
    Entry subject = pop();
    push(wrap(subject) + " " + std::string(op) + " " + wrap(pattern) + tail, false);
  }

  static std::string_view cmp_text(CmpOp op) {
    switch (op) {
      // Used for CmpColl and CmpClass. Ne is spelled <> here, while the plain Op::Ne is spelled !=
      // in step.
      case CmpOp::Eq: return "=";
      case CmpOp::Ne: return "<>";
      case CmpOp::Lt: return "<";
      case CmpOp::Le: return "<=";
      case CmpOp::Gt: return ">";
      case CmpOp::Ge: return ">=";
    }
    return "?";
  }

  void call(const Instr& in) {
    uint8_t id = static_cast<uint8_t>(in.func());
    // Only the low byte of the operand is the number of stack entries to pop here and in CallColl;
    // HostCall and SpellCall use the whole operand.
    std::vector<std::string> args = pop_list(in.call_argc() & 0xFF);
    std::string_view name = scalar_fn_info(id).sql_name;
    switch (in.func()) {
      case ScalarFn::JsonArrow:
      case ScalarFn::JsonArrowText:
        // The infix form needs exactly two operands; with another count the break leads to the
        // ordinary call form below.
        if (args.size() == 2) {
          push(args[0] + " " + std::string(name) + " " + args[1], false);
          return;
        }
        break;
      case ScalarFn::JsonArray:
      case ScalarFn::JsonObject:
      case ScalarFn::JsonReplace:
      case ScalarFn::JsonSet:
      case ScalarFn::JsonInsert:
        // The binder adds a leading argument of its own; users never wrote it.
        push(std::string(name) + "(" + join(args, ", ", args.empty() ? 0 : 1) + ")", true);
        return;
      case ScalarFn::JsonQuoteExtract:
        // One function id stands for two nested calls, so the text is spelled out here and the
        // name from the function table is not used.
        push("json_quote(json_extract(" + join(args, ", ") + "))", true);
        return;
      default:
        break;
    }
    push(std::string(name) + "(" + join(args, ", ") + ")", true);
  }

  void step(const Instr& in) {
    switch (in.op) {
      case Op::PushCol: push(column_name_(in.col()), true); break;
      // Parameter slots count from 0 while the text counts from 1, so slot 0 prints as $1.
      case Op::PushParam: push("$" + std::to_string(in.param() + 1u), true); break;
      case Op::PushConst: push(constant(in.idx()), true); break;
      case Op::Eq: binary("="); break;
      case Op::Ne: binary("!="); break;
      case Op::Lt: binary("<"); break;
      case Op::Le: binary("<="); break;
      case Op::Gt: binary(">"); break;
      case Op::Ge: binary(">="); break;
      case Op::Add: binary("+"); break;
      case Op::Sub: binary("-"); break;
      case Op::Mul: binary("*"); break;
      case Op::Div: binary("/"); break;
      case Op::Mod: binary("%"); break;
      case Op::And: binary("AND"); break;
      case Op::Or: binary("OR"); break;
      case Op::Concat: binary("||"); break;
      case Op::BitAnd: binary("&"); break;
      case Op::BitOr: binary("|"); break;
      case Op::Shl: binary("<<"); break;
      case Op::Shr: binary(">>"); break;
      case Op::IsNotDistinct:
      case Op::IsDistinct: binary("?"); break;
      case Op::Neg: prefix("-"); break;
      case Op::Not: prefix("NOT "); break;
      case Op::BitNot: prefix("~"); break;
      case Op::IsNull: suffix(" IS NULL"); break;
      case Op::IsNotNull: suffix(" IS NOT NULL"); break;
      // The parentheses of the call form already delimit the operand, so its text is taken without
      // wrap and the result is atomic. Cast and Affinity below do the same.
      case Op::ToFloat: push("float(" + pop().text + ")", true); break;
      case Op::Cast:
        push("CAST(" + pop().text + " AS " + std::string(affinity_sql_name(in.affinity())) + ")", true);
        break;
      case Op::Affinity:
      case Op::InAffinity:
        push("affinity(" + pop().text + ", " + std::string(affinity_sql_name(in.affinity())) + ")", true);
        break;
      case Op::Like:
      // The case-sensitive variants share the LIKE spelling, so the text does not tell them apart.
      case Op::LikeCs: const_pattern("LIKE", in.pattern()); break;
      case Op::LikeEsc:
      case Op::LikeCsEsc:
        push(wrap(pop()) + " LIKE " + constant(in.pattern()) + " ESCAPE " + constant(in.escape()), false);
        break;
      case Op::Glob: const_pattern("GLOB", in.pattern()); break;
      case Op::Regexp: const_pattern("REGEXP", in.pattern()); break;
      case Op::LikeDyn:
      case Op::LikeCsDyn: dyn_pattern("LIKE"); break;
      case Op::LikeDynEsc:
      // The pattern comes from the stack but the escape is still a pool constant, so it is passed
      // as a tail to go after the pattern.
      case Op::LikeCsDynEsc: dyn_pattern("LIKE", " ESCAPE " + constant(in.escape())); break;
      case Op::GlobDyn: dyn_pattern("GLOB"); break;
      case Op::RegexpDyn: dyn_pattern("REGEXP"); break;
      case Op::InParam: suffix(" IN ($" + std::to_string(in.param() + 1u) + ")"); break;
      case Op::InParamColl:
        suffix(" IN ($" + std::to_string(in.param() + 1u) + ") COLLATE " +
               std::string(collation_sql_name(in.collation())));
        break;
      case Op::InList:
      case Op::InListColl: {
        // The subject was pushed before the items, so the items must be popped first, in a
        // statement of their own. For a, 1, 2 with n = 2 this gives a IN (1, 2).
        std::vector<std::string> items = pop_list(in.n());
        std::string text = wrap(pop()) + " IN (" + join(items, ", ") + ")";
        if (in.op == Op::InListColl) text += " COLLATE " + std::string(collation_sql_name(in.collation()));
        push(std::move(text), false);
        break;
      }
      case Op::ConcatN: push(join(pop_list(in.n()), " || "), false); break;
      case Op::Pop: pop(); break;
      case Op::Call: call(in); break;
      case Op::CallColl: {
        std::vector<std::string> args = pop_list(in.call_argc() & 0xFF);
        push(std::string(scalar_fn_info(static_cast<uint8_t>(in.func())).sql_name) + "(" + join(args, ", ") + ")",
             true);
        break;
      }
      case Op::HostCall: {
        std::vector<std::string> args = pop_list(in.call_argc());
        uint16_t name = in.name_idx();
        // The name is a pool index and takes no stack entry. Both its range and its kind are
        // tested before as_text is called; a failed test prints ? as the name and keeps the
        // arguments.
        bool named = name < program_.consts.size() && program_.consts[name].is(ValueKind::Text);
        push((named ? program_.consts[name].as_text() : std::string("?")) + "(" + join(args, ", ") + ")", true);
        break;
      }
      case Op::SpellCall: {
        // A stored function is named by its content hash; the first four
        // bytes tell functions apart in a plan text.
        std::vector<std::string> args = pop_list(in.call_argc());
        std::string name = "stored#";
        uint16_t hash = in.hash_idx();
        if (hash < program_.consts.size() && program_.consts[hash].is(ValueKind::Blob)) {
          static constexpr char kHex[] = "0123456789abcdef";
          const Bytes& b = program_.consts[hash].as_blob();
          // Each byte gives two digits, high half first, so 0xA3 prints as a3. A blob shorter than
          // four bytes simply gives fewer digits.
          for (size_t i = 0; i < b.size() && i < 4; ++i) {
            name += kHex[b[i] >> 4];
            name += kHex[b[i] & 0xF];
          }
        } else {
          name += "?";
        }
        push(name + "(" + join(args, ", ") + ")", true);
        break;
      }
      case Op::CmpColl: {
        Entry right = pop();
        Entry left = pop();
        push(wrap(left) + " " + std::string(cmp_text(in.cmp_op())) + " " + wrap(right) + " COLLATE " +
                 std::string(collation_sql_name(in.collation())),
             false);
        break;
      }
      case Op::CmpClass: {
        Entry right = pop();
        Entry left = pop();
        std::string text = wrap(left) + " " + std::string(cmp_text(in.cmp_op())) + " " + wrap(right);
        // COLLATE is written for these two collations and left out for Binary, whereas CmpColl
        // above names its collation in each case.
        if (in.collation() == Collation::NoCase || in.collation() == Collation::Rtrim) {
          text += " COLLATE " + std::string(collation_sql_name(in.collation()));
        }
        push(std::move(text), false);
        break;
      }
      case Op::JumpIfNotTrue:
      case Op::Jump:
      case Op::JumpIfNotNull:
        break;  // refused before the walk
    }
  }

  const ExprProgram& program_;
  const ColumnNamer& column_name_;
  std::vector<Entry> stack_;
};

}  // namespace

std::string render_program(const ExprProgram& program, const ColumnNamer& column_name) {
  return Renderer(program, column_name).run();
}

}  // namespace orvane::explain
