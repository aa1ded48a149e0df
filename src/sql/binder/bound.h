// Bound expressions: the tree the binder produces and the lowering consumes.
//
// Every column is a joined column index of the binder's scope, every
// parameter and session value a parameter slot, every built-in call a
// ScalarFn, and every comparison carries the collation and conversion it runs
// under. A bound tree is owned data (each node owns its children; copies are
// deep) and is never stored: only its lowered program reaches a plan.
//
// Invariants the binder keeps and the lowering relies on: Param indexes lie
// below the binder's slot count, Column indexes below the scope's column
// count; Call and CallColl hold at most 255 arguments, the other lists at
// most 65535; CmpColl and CmpClass carry comparison operators only; Binary
// never carries -> or ->>; Coalesce has two or more items.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/parser/ast.h"
#include "types/node_shelf.h"
#include "types/expr/scalar_fn.h"
#include "types/value.h"

namespace orvane::sql {

struct BoundNode;

class BoundExpr {
 public:
  // Variant tags; the lowering dispatches on them. Never renumber.
  enum Tag : uint8_t {
    kConst, kParam, kColumn, kUnary, kBinary, kConcatN, kIsDistinct, kLike, kLikeDyn, kGlob,
    kGlobDyn, kRegexp, kRegexpDyn, kInParam, kInParamColl, kInList, kCase, kCall, kCallColl,
    kCoalesce, kCast, kCmpColl, kCmpClass, kInListColl, kHostCall, kSpellCall,
  };

  BoundExpr();  // Const NULL
  BoundExpr(const BoundExpr& o);
  BoundExpr& operator=(const BoundExpr& o);
  // A moved-from node may only be destroyed or assigned to. Defined here:
  // binding and planning move expressions far more often than they build
  // them, and a move is one pointer.
  BoundExpr(BoundExpr&& o) noexcept : node_(std::move(o.node_)) {}
  BoundExpr& operator=(BoundExpr&&) noexcept;
  ~BoundExpr();

  template <class T>
  static BoundExpr of(T node);

  Tag tag() const;
  template <class T> bool is() const;
  template <class T> T& as();
  template <class T> const T& as() const;
  template <class T> T* get();
  template <class T> const T* get() const;
  BoundNode& node() { return *node_; }
  const BoundNode& node() const { return *node_; }

  BoundExpr clone() const { return *this; }
  friend bool operator==(const BoundExpr& a, const BoundExpr& b);

 private:
  void drop();
  explicit BoundExpr(ShelfPtr<BoundNode> n);
  explicit BoundExpr(std::nullptr_t) {}  // an empty operand slot while copying
  static BoundExpr* chain_operand(BoundNode& n);
  static ShelfPtr<BoundNode> copy_chain(const BoundNode* top);
  static ShelfPtr<BoundNode> copy_but_chain(const BoundNode& n);
  // A freed node's block waits on its thread's shelf for the next node: a
  // statement's bound trees are made node by node and dropped whole.
  ShelfPtr<BoundNode> node_;
};

using BoundList = std::vector<BoundExpr>;

namespace bound {

enum class UnaryOp : uint8_t { Neg = 0, Not = 1, IsNull = 2, IsNotNull = 3, ToFloat = 4, BitNot = 5 };

struct Const { Value value; friend bool operator==(const Const&, const Const&) = default; };
// `plus`: an outer row's column behind a unary plus, as Column's.
struct Param {
  uint16_t index = 0;
  bool plus = false;
  friend bool operator==(const Param&, const Param&) = default;
};
// `plus`: written behind a unary `+`: read as the column, compared as an
// expression of no affinity under the column's collation.
struct Column {
  uint16_t index = 0;
  bool plus = false;
  friend bool operator==(const Column&, const Column&) = default;
};
struct Unary {
  BoundExpr operand;
  UnaryOp op = UnaryOp::Neg;
  friend bool operator==(const Unary&, const Unary&) = default;
};
struct Binary {
  BoundExpr left, right;
  BinaryOp op = BinaryOp::Add;
  friend bool operator==(const Binary&, const Binary&) = default;
};
struct ConcatN { BoundList parts; friend bool operator==(const ConcatN&, const ConcatN&) = default; };
struct IsDistinct {
  BoundExpr left, right;
  bool distinct = false;
  friend bool operator==(const IsDistinct&, const IsDistinct&) = default;
};
struct Like {
  BoundExpr operand;
  std::string pattern;
  std::optional<char32_t> escape;
  bool nocase = false;
  friend bool operator==(const Like&, const Like&) = default;
};
struct LikeDyn {
  BoundExpr operand, pattern;
  std::optional<char32_t> escape;
  bool nocase = false;
  friend bool operator==(const LikeDyn&, const LikeDyn&) = default;
};
struct Glob { BoundExpr operand; std::string pattern; friend bool operator==(const Glob&, const Glob&) = default; };
struct GlobDyn { BoundExpr operand, pattern; friend bool operator==(const GlobDyn&, const GlobDyn&) = default; };
struct Regexp { BoundExpr operand; std::string pattern; friend bool operator==(const Regexp&, const Regexp&) = default; };
struct RegexpDyn { BoundExpr operand, pattern; friend bool operator==(const RegexpDyn&, const RegexpDyn&) = default; };
// The operand takes `affinity` before it is sought (Blob converts nothing):
// the affinity an IN subquery's rows took as they were read.
struct InParam {
  BoundExpr operand;
  uint16_t param = 0;
  Affinity affinity = Affinity::Blob;
  friend bool operator==(const InParam&, const InParam&) = default;
};
struct InParamColl {
  BoundExpr operand;
  uint16_t param = 0;
  Collation collation = Collation::Binary;
  Affinity affinity = Affinity::Blob;
  friend bool operator==(const InParamColl&, const InParamColl&) = default;
};
// Items that are not constants take `affinity` as they are read (constants
// took it when bound); Blob converts nothing.
struct InList {
  BoundExpr operand;
  BoundList items;
  Affinity affinity = Affinity::Blob;
  friend bool operator==(const InList&, const InList&) = default;
};
struct CaseArm {
  BoundExpr when, then;
  friend bool operator==(const CaseArm&, const CaseArm&) = default;
};
struct Case {
  std::vector<CaseArm> arms;
  std::optional<BoundExpr> else_value;
  friend bool operator==(const Case&, const Case&) = default;
};
struct Call {
  ScalarFn func = ScalarFn::Lower;
  BoundList args;
  friend bool operator==(const Call&, const Call&) = default;
};
struct CallColl {
  ScalarFn func = ScalarFn::Lower;
  BoundList args;
  Collation collation = Collation::Binary;
  friend bool operator==(const CallColl&, const CallColl&) = default;
};
struct Coalesce { BoundList items; friend bool operator==(const Coalesce&, const Coalesce&) = default; };
struct Cast {
  BoundExpr operand;
  Affinity affinity = Affinity::Numeric;
  friend bool operator==(const Cast&, const Cast&) = default;
};
struct CmpColl {
  BoundExpr left, right;
  BinaryOp op = BinaryOp::Eq;
  Collation collation = Collation::Binary;
  friend bool operator==(const CmpColl&, const CmpColl&) = default;
};
// Affinity Blob: no conversion before the storage-class comparison.
struct CmpClass {
  BoundExpr left, right;
  BinaryOp op = BinaryOp::Eq;
  Affinity affinity = Affinity::Blob;
  Collation collation = Collation::Binary;
  friend bool operator==(const CmpClass&, const CmpClass&) = default;
};
struct InListColl {
  BoundExpr operand;
  BoundList items;
  Collation collation = Collation::Binary;
  Affinity affinity = Affinity::Blob;
  friend bool operator==(const InListColl&, const InListColl&) = default;
};
// The registered spelling, which the run-time registry matches byte for byte.
struct HostCall { std::string name; BoundList args; friend bool operator==(const HostCall&, const HostCall&) = default; };
struct SpellCall {
  std::array<uint8_t, 32> hash{};
  BoundList args;
  friend bool operator==(const SpellCall&, const SpellCall&) = default;
};

}  // namespace bound

struct BoundNode {
  using Variant = std::variant<bound::Const, bound::Param, bound::Column, bound::Unary, bound::Binary,
                               bound::ConcatN, bound::IsDistinct, bound::Like, bound::LikeDyn, bound::Glob,
                               bound::GlobDyn, bound::Regexp, bound::RegexpDyn, bound::InParam,
                               bound::InParamColl, bound::InList, bound::Case, bound::Call, bound::CallColl,
                               bound::Coalesce, bound::Cast, bound::CmpColl, bound::CmpClass,
                               bound::InListColl, bound::HostCall, bound::SpellCall>;
  Variant v;
};

template <class T>
BoundExpr BoundExpr::of(T node) {
  return BoundExpr(make_on_shelf<BoundNode>(BoundNode{BoundNode::Variant(std::move(node))}));
}
// Moved-from nodes, the most common by far, are dropped inline.
inline BoundExpr::~BoundExpr() {
  if (node_) drop();
}
inline BoundExpr::Tag BoundExpr::tag() const { return static_cast<Tag>(node_->v.index()); }
template <class T> bool BoundExpr::is() const { return std::holds_alternative<T>(node_->v); }
template <class T> T& BoundExpr::as() { return *std::get_if<T>(&node_->v); }
template <class T> const T& BoundExpr::as() const { return *std::get_if<T>(&node_->v); }
template <class T> T* BoundExpr::get() { return std::get_if<T>(&node_->v); }
template <class T> const T* BoundExpr::get() const { return std::get_if<T>(&node_->v); }

// A bound expression and its static type; ColumnType::None while untyped (a
// NULL literal, or a parameter whose type is not inferred yet).
struct TypedExpr {
  BoundExpr expr;
  ColumnType type = ColumnType::None;
};

// Small builders.
inline BoundExpr bound_const(Value v) { return BoundExpr::of(bound::Const{std::move(v)}); }
inline BoundExpr bound_param(uint16_t i, bool plus = false) { return BoundExpr::of(bound::Param{i, plus}); }
inline BoundExpr bound_column(uint16_t i, bool plus = false) { return BoundExpr::of(bound::Column{i, plus}); }
inline BoundExpr bound_unary(bound::UnaryOp op, BoundExpr e) { return BoundExpr::of(bound::Unary{std::move(e), op}); }
inline BoundExpr bound_binary(BinaryOp op, BoundExpr l, BoundExpr r) {
  return BoundExpr::of(bound::Binary{std::move(l), std::move(r), op});
}
inline BoundExpr bound_cast(BoundExpr e, Affinity a) { return BoundExpr::of(bound::Cast{std::move(e), a}); }

// Queries the binder and planners share.
bool is_const_null(const BoundExpr& e);
// A bare parameter, or null.
const bound::Param* as_param(const BoundExpr& e);

// "Const(Int(3))"-style rendering for test messages and diagnostics.
std::string bound_debug_string(const BoundExpr& e);

}  // namespace orvane::sql
