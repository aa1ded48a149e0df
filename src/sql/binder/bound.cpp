#include "sql/binder/bound.h"

#include <sstream>

namespace orvane::sql {

BoundExpr::BoundExpr() : node_(std::make_unique<BoundNode>(BoundNode{bound::Const{Value::null()}})) {}
BoundExpr::BoundExpr(std::unique_ptr<BoundNode> n) : node_(std::move(n)) {}
BoundExpr::BoundExpr(const BoundExpr& o) : node_(o.node_ ? std::make_unique<BoundNode>(*o.node_) : nullptr) {}
BoundExpr& BoundExpr::operator=(const BoundExpr& o) {
  if (this != &o) node_ = o.node_ ? std::make_unique<BoundNode>(*o.node_) : nullptr;
  return *this;
}
BoundExpr::BoundExpr(BoundExpr&&) noexcept = default;
BoundExpr& BoundExpr::operator=(BoundExpr&&) noexcept = default;
// Left-deep chains of binary operators may be as long as the text allows;
// their left spine is unlinked in a loop so that dropping one never recurses
// along its length.
BoundExpr::~BoundExpr() {
  std::unique_ptr<BoundNode> n = std::move(node_);
  while (n) {
    auto* b = std::get_if<bound::Binary>(&n->v);
    if (!b || !b->left.node_) break;
    std::unique_ptr<BoundNode> next = std::move(b->left.node_);
    n = std::move(next);
  }
}

bool operator==(const BoundExpr& a, const BoundExpr& b) {
  if (!a.node_ || !b.node_) return !a.node_ && !b.node_;
  return a.node_->v == b.node_->v;
}

bool is_const_null(const BoundExpr& e) {
  const auto* c = e.get<bound::Const>();
  return c && c->value.is_null();
}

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
          o << ", " << n.param << ")";
        } else if constexpr (std::is_same_v<T, InParamColl>) {
          o << "InParamColl(";
          render(n.operand, o);
          o << ", " << n.param << ", " << collation_name(n.collation) << ")";
        } else if constexpr (std::is_same_v<T, InList>) {
          o << "InList(";
          render(n.operand, o);
          o << "; ";
          render_list(n.items, o);
          o << ")";
        } else if constexpr (std::is_same_v<T, InListColl>) {
          o << "InListColl(";
          render(n.operand, o);
          o << "; ";
          render_list(n.items, o);
          o << "; " << collation_name(n.collation) << ")";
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

std::string bound_debug_string(const BoundExpr& e) {
  std::ostringstream o;
  render(e, o);
  return o.str();
}

}  // namespace orvane::sql
