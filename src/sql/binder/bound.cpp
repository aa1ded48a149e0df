/*
 * Gives bound expression trees their value semantics (deep copy, equality, teardown) and renders
 * them as one line of text for diagnostics. A tree can be very long along its first operands, as
 * in a + b + c and so on, so copying and dropping both ask chain_operand for the next link and
 * walk that spine in a loop. Operands off the spine are copied through BoundExpr's own copy
 * constructor, which starts the same walk again, so copy recursion follows nesting away from the
 * spine and not its length. An expression can also be empty, holding no node, which copying uses
 * for operands still to be filled in.
 */
#include "sql/binder/bound.h"

#include <sstream>

namespace orvane::sql {

// A default-built expression is the constant NULL, not an empty one; only the constructor below,
// given a null pointer, makes an empty one.
BoundExpr::BoundExpr() : node_(make_on_shelf<BoundNode>(BoundNode{bound::Const{Value::null()}})) {}
BoundExpr::BoundExpr(ShelfPtr<BoundNode> n) : node_(std::move(n)) {}
BoundExpr::BoundExpr(const BoundExpr& o) : node_(copy_chain(o.node_.get())) {}
BoundExpr& BoundExpr::operator=(const BoundExpr& o) {
  // The copy is complete before the old tree is released, so assigning from a subtree of this same
  // expression works. The self check only saves a needless copy.
  if (this != &o) node_ = copy_chain(o.node_.get());
  return *this;
}

// The operand a node's chain continues through (operators, IS, casts and
// calls); null for every other kind.
BoundExpr* BoundExpr::chain_operand(BoundNode& n) {
  // The result points into the node, so callers can replace the operand through it: copy_chain
  // fills it and drop empties it. A kind added here also needs a branch in copy_but_chain, whose
  // last case takes whatever is left to be a CallColl.
  if (auto* b = std::get_if<bound::Binary>(&n.v)) return &b->left;
  if (auto* d = std::get_if<bound::IsDistinct>(&n.v)) return &d->left;
  if (auto* u = std::get_if<bound::Unary>(&n.v)) return &u->operand;
  if (auto* c = std::get_if<bound::Cast>(&n.v)) return &c->operand;
  // A call without arguments has no operand to continue through, so it ends the chain like a leaf.
  if (auto* c = std::get_if<bound::Call>(&n.v); c && !c->args.empty()) return &c->args[0];
  if (auto* c = std::get_if<bound::CallColl>(&n.v); c && !c->args.empty()) return &c->args[0];
  return nullptr;
}

// A copy of a chain node whose chain operand is left empty.
ShelfPtr<BoundNode> BoundExpr::copy_but_chain(const BoundNode& n) {
  auto make = [](auto node) { return make_on_shelf<BoundNode>(BoundNode{BoundNode::Variant(std::move(node))}); };
  // The right operand is copied in full here, by a copy_chain walk of its own.
  if (const auto* b = std::get_if<bound::Binary>(&n.v)) return make(bound::Binary{BoundExpr(nullptr), b->right, b->op});
  if (const auto* d = std::get_if<bound::IsDistinct>(&n.v)) {
    return make(bound::IsDistinct{BoundExpr(nullptr), d->right, d->distinct});
  }
  if (const auto* u = std::get_if<bound::Unary>(&n.v)) return make(bound::Unary{BoundExpr(nullptr), u->op});
  if (const auto* c = std::get_if<bound::Cast>(&n.v)) return make(bound::Cast{BoundExpr(nullptr), c->affinity});
  // Called only for calls with at least one argument, as chain_operand guarantees for spine nodes;
  // an empty list would come back with one argument too many.
  auto rest = [](const BoundList& args) {
    BoundList out;
    out.reserve(args.size());
    // The empty placeholder holds position 0, so the other arguments keep their places and
    // chain_operand finds the slot to fill.
    out.push_back(BoundExpr(nullptr));
    for (size_t i = 1; i < args.size(); ++i) out.push_back(args[i]);
    return out;
  };
  if (const auto* c = std::get_if<bound::Call>(&n.v)) return make(bound::Call{c->func, rest(c->args)});
  // Throws std::bad_variant_access for any kind that is not a chain node.
  const auto& c = std::get<bound::CallColl>(n.v);
  return make(bound::CallColl{c.func, rest(c.args), c.collation});
}

// Copies a chain bottom-up: each spine node is copied with its chain operand
// left empty and then given the copy made before it.
ShelfPtr<BoundNode> BoundExpr::copy_chain(const BoundNode* top) {
  // An empty expression copies to an empty one.
  if (!top) return nullptr;
  std::vector<const BoundNode*> spine;
  const BoundNode* cur = top;
  for (;;) {
    // chain_operand only reads here; the node is not changed.
    const BoundExpr* next = chain_operand(const_cast<BoundNode&>(*cur));
    // Stops at the first node with no chain operand or an empty one. That node stays out of the
    // spine and is copied whole below, so its own copy has no chain left to descend.
    if (!next || !next->node_) break;
    spine.push_back(cur);
    cur = next->node_.get();
  }
  ShelfPtr<BoundNode> acc = make_on_shelf<BoundNode>(*cur);
  // Runs from the innermost spine node outwards. For ((a + b) + c) the spine is [+c, +b] and acc
  // starts as a copy of a; the first pass gives a + b, the second puts that under + c.
  for (size_t i = spine.size(); i-- > 0;) {
    ShelfPtr<BoundNode> copy = copy_but_chain(*spine[i]);
    // Cannot be null: the copy has the kind of its spine node and keeps at least one argument.
    chain_operand(*copy)->node_ = std::move(acc);
    acc = std::move(copy);
  }
  return acc;
}
BoundExpr& BoundExpr::operator=(BoundExpr&&) noexcept = default;
// Chains through first operands (operators, IS, casts, the JSON arrows) may
// be as long as the text allows; their spine is unlinked in a loop so that dropping one never recurses
// along its length.
void BoundExpr::drop() {
  ShelfPtr<BoundNode> n = std::move(node_);
  while (n) {
    BoundExpr* next = chain_operand(*n);
    if (!next || !next->node_) break;
    // The rest of the chain is detached before n is overwritten, so the node destroyed by that
    // assignment has an empty chain operand and takes only its other operands with it.
    ShelfPtr<BoundNode> rest = std::move(next->node_);
    n = std::move(rest);
  }
}

bool operator==(const BoundExpr& a, const BoundExpr& b) {
  // Two empty expressions are equal, and an empty one differs from any that holds a node; past
  // this line both nodes exist.
  if (!a.node_ || !b.node_) return !a.node_ && !b.node_;
  return a.node_->v == b.node_->v;
}

// True only for a literal NULL constant; an expression that would merely evaluate to NULL is not
// recognised.
bool is_const_null(const BoundExpr& e) {
  const auto* c = e.get<bound::Const>();
  return c && c->value.is_null();
}

// Null unless the expression itself is a Param; one beneath a cast or operator is not found.
const bound::Param* as_param(const BoundExpr& e) { return e.get<bound::Param>(); }

namespace {

const char* unary_name(bound::UnaryOp op) {
  switch (op) {
    case bound::UnaryOp::Neg: return "Neg";
    case bound::UnaryOp::Not: return "Not";
    case bound::UnaryOp::IsNull: return "IsNull";
    case bound::UnaryOp::IsNotNull: return "IsNotNull";
    case bound::UnaryOp::ToFloat: return "ToFloat";
    case bound::UnaryOp::BitNot: return "BitNot";
  }
  return "?";
}

void render(const BoundExpr& e, std::ostringstream& o);

void render_list(const BoundList& l, std::ostringstream& o) {
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) o << ", ";
    render(l[i], o);
  }
}

void render(const BoundExpr& e, std::ostringstream& o) {
  using namespace bound;
  // The chain of branches has no final else, so a node kind without a branch would compile and
  // print nothing.
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Const>) {
          o << "Const(" << n.value.debug_string() << ")";
        } else if constexpr (std::is_same_v<T, Param>) {
          o << "Param(" << n.index << ")";
        } else if constexpr (std::is_same_v<T, Column>) {
          o << "Column(" << n.index << ")";
        } else if constexpr (std::is_same_v<T, Unary>) {
          o << unary_name(n.op) << "(";
          render(n.operand, o);
          o << ")";
        } else if constexpr (std::is_same_v<T, Binary>) {
          o << binary_op_name(n.op) << "(";
          render(n.left, o);
          o << ", ";
          render(n.right, o);
          o << ")";
        } else if constexpr (std::is_same_v<T, ConcatN>) {
          o << "ConcatN(";
          render_list(n.parts, o);
          o << ")";
        } else if constexpr (std::is_same_v<T, IsDistinct>) {
          o << (n.distinct ? "IsDistinct(" : "IsNotDistinct(");
          render(n.left, o);
          o << ", ";
          render(n.right, o);
          o << ")";
        } else if constexpr (std::is_same_v<T, Like>) {
          o << (n.nocase ? "Like(" : "LikeCs(");
          render(n.operand, o);
          o << ", " << debug_quoted(n.pattern);
          // The escape is printed as its number, so a backslash appears as "esc 92".
          if (n.escape) o << ", esc " << static_cast<uint32_t>(*n.escape);
          o << ")";
        } else if constexpr (std::is_same_v<T, LikeDyn>) {
          o << (n.nocase ? "LikeDyn(" : "LikeCsDyn(");
          render(n.operand, o);
          o << ", ";
          render(n.pattern, o);
          if (n.escape) o << ", esc " << static_cast<uint32_t>(*n.escape);
          o << ")";
        } else if constexpr (std::is_same_v<T, Glob> || std::is_same_v<T, Regexp>) {
          o << (std::is_same_v<T, Glob> ? "Glob(" : "Regexp(");
          render(n.operand, o);
          o << ", " << debug_quoted(n.pattern) << ")";
        } else if constexpr (std::is_same_v<T, GlobDyn> || std::is_same_v<T, RegexpDyn>) {
          o << (std::is_same_v<T, GlobDyn> ? "GlobDyn(" : "RegexpDyn(");
          render(n.operand, o);
          o << ", ";
          render(n.pattern, o);
          o << ")";
        } else if constexpr (std::is_same_v<T, InParam>) {
          o << "InParam(";
          render(n.operand, o);
          o << ", " << n.param;
          // Blob means no conversion and is left out: column 2 tested against slot 3 prints
          // InParam(Column(2), 3). The other IN forms do the same.
          if (n.affinity != Affinity::Blob) o << ", " << affinity_debug_name(n.affinity);
          o << ")";
        } else if constexpr (std::is_same_v<T, InParamColl>) {
          o << "InParamColl(";
          render(n.operand, o);
          o << ", " << n.param << ", " << collation_name(n.collation);
          if (n.affinity != Affinity::Blob) o << ", " << affinity_debug_name(n.affinity);
          o << ")";
        } else if constexpr (std::is_same_v<T, InList>) {
          o << "InList(";
          render(n.operand, o);
          // A semicolon ends the operand because commas separate the items, as in
          // InList(Column(0); Param(1), Param(2)).
          o << "; ";
          render_list(n.items, o);
          if (n.affinity != Affinity::Blob) o << "; " << affinity_debug_name(n.affinity);
          o << ")";
        } else if constexpr (std::is_same_v<T, InListColl>) {
          o << "InListColl(";
          render(n.operand, o);
          o << "; ";
          render_list(n.items, o);
          o << "; " << collation_name(n.collation);
          if (n.affinity != Affinity::Blob) o << "; " << affinity_debug_name(n.affinity);
          o << ")";
        } else if constexpr (std::is_same_v<T, Case>) {
          o << "Case(";
          for (const CaseArm& a : n.arms) {
            o << "when ";
            render(a.when, o);
            o << " then ";
            render(a.then, o);
            o << "; ";
          }
          o << "else ";
          // A CASE without ELSE prints a dash, distinct from an explicit ELSE NULL: Case(when
          // Param(0) then Column(1); else -).
          if (n.else_value) render(*n.else_value, o); else o << "-";
          o << ")";
        } else if constexpr (std::is_same_v<T, Call>) {
          o << "Call(" << scalar_fn_diag_name(n.func) << "; ";
          render_list(n.args, o);
          o << ")";
        } else if constexpr (std::is_same_v<T, CallColl>) {
          o << "CallColl(" << scalar_fn_diag_name(n.func) << ", " << collation_name(n.collation) << "; ";
          render_list(n.args, o);
          o << ")";
        } else if constexpr (std::is_same_v<T, Coalesce>) {
          o << "Coalesce(";
          render_list(n.items, o);
          o << ")";
        } else if constexpr (std::is_same_v<T, Cast>) {
          o << "Cast(";
          render(n.operand, o);
          o << ", " << affinity_debug_name(n.affinity) << ")";
        } else if constexpr (std::is_same_v<T, CmpColl>) {
          o << "CmpColl(" << binary_op_name(n.op) << ", " << collation_name(n.collation) << "; ";
          render(n.left, o);
          o << ", ";
          render(n.right, o);
          o << ")";
        } else if constexpr (std::is_same_v<T, CmpClass>) {
          // The affinity is printed even when it is Blob, unlike in the IN forms.
          o << "CmpClass(" << binary_op_name(n.op) << ", " << affinity_debug_name(n.affinity) << ", "
            << collation_name(n.collation) << "; ";
          render(n.left, o);
          o << ", ";
          render(n.right, o);
          o << ")";
        } else if constexpr (std::is_same_v<T, HostCall>) {
          o << "HostCall(" << debug_quoted(n.name) << "; ";
          render_list(n.args, o);
          o << ")";
        } else if constexpr (std::is_same_v<T, SpellCall>) {
          o << "SpellCall(";
          render_list(n.args, o);
          o << ")";
        }
      },
      e.node().v);
}

}  // namespace

// NOT over an IS NULL test of column 3 gives Not(IsNull(Column(3))).
std::string bound_debug_string(const BoundExpr& e) {
  std::ostringstream o;
  render(e, o);
  return o.str();
}

}  // namespace orvane::sql
