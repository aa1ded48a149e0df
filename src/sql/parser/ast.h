// Syntax trees of SQL expressions, queries and data statements.
//
// The trees are plain owned data: every node owns its children, copies are
// deep (the copy constructor is the deep copy) and == is exact structural
// equality (names byte for byte, literals by Value equality, lists element by
// element). There are no parent links and no source positions. The variant
// order of Expr::Node, Query::Node and Statement::Node is fixed: consumers
// switch on the index.
//
// Trees built by the parser are bounded: an Expr's height and size are kept
// in the node (not part of ==) so that the parser can refuse trees whose
// recursive walks would exhaust a thread's stack or whose copies of BETWEEN
// and CASE operands would grow faster than the text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "types/node_shelf.h"
#include "types/value.h"

namespace orvane::sql {

struct Expr;

// An owned, deep-copied, possibly empty box. Two boxes are equal when both are
// empty or both hold equal values.
template <class T>
class Box {
 public:
  Box() = default;
  Box(std::nullptr_t) {}
  explicit Box(T value) : p_(made(std::move(value))) {}
  Box(const Box& o) : p_(o.p_ ? made(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? made(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }
  void reset() { p_.reset(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  // An expression's operands are boxed: a parse makes and frees about as
  // many boxes as nodes, so they wait on the node shelf as the nodes do
  // (a box of an expression is small; larger boxed trees are few).
  static constexpr bool kShelved = std::is_same_v<T, Expr>;
  using Ptr = std::conditional_t<kShelved, ShelfPtr<T>, std::unique_ptr<T>>;
  template <class V>
  static Ptr made(V&& value) {
    if constexpr (kShelved) return make_on_shelf<T>(std::forward<V>(value));
    else return std::make_unique<T>(std::forward<V>(value));
  }
  Ptr p_;
};

struct Query;
struct Select;
struct Statement;
using ExprBox = Box<Expr>;
using ExprList = std::vector<Expr>;

enum class UnaryOp : uint8_t { Neg = 0, Not = 1, BitNot = 2 };

enum class BinaryOp : uint8_t {
  Add, Sub, Mul, Div, Mod, Eq, Ne, Lt, Le, Gt, Ge, And, Or, Concat,
  JsonArrow, JsonArrowText, BitAnd, BitOr, Shl, Shr,
};
std::string_view binary_op_symbol(BinaryOp op);  // "+", "<>", "AND", "->>"
std::string_view binary_op_name(BinaryOp op);    // "Add", "JsonArrowText"
std::string_view unary_op_name(UnaryOp op);      // "Neg", "Not", "BitNot"

// Comparison operators of later stages; the parser never produces them.
enum class CmpOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

enum class RaiseAction : uint8_t { Abort = 0, Fail = 1, Ignore = 2, Rollback = 3 };

enum class BuiltinAggregate : uint8_t {
  Count = 1, Sum = 2, Avg = 3, Min = 4, Max = 5, Total = 6, GroupConcat = 7,
};
std::string_view builtin_aggregate_name(BuiltinAggregate a);  // "count", ...
// Lower-case name to built-in aggregate.
std::optional<BuiltinAggregate> builtin_aggregate_from_name(std::string_view lname);

// A built-in aggregate kind, or a user-defined aggregate by lower-cased name.
struct AggregateFunc {
  std::optional<BuiltinAggregate> builtin;  // set for built-ins
  std::string user_name;                    // set for user-defined ones
  bool is_builtin() const { return builtin.has_value(); }
  std::string name() const {
    return builtin ? std::string(builtin_aggregate_name(*builtin)) : user_name;
  }
  friend bool operator==(const AggregateFunc&, const AggregateFunc&) = default;
};

enum class WindowFuncKind : uint8_t {
  RowNumber = 0, Rank = 1, DenseRank = 2, BuiltinAggregate = 3, Lag = 4,
  Lead = 5, FirstValue = 6, LastValue = 7, NthValue = 8, Ntile = 9,
  PercentRank = 10, CumeDist = 11, UserAggregate = 12,
};

struct WindowFunc {
  WindowFuncKind kind = WindowFuncKind::RowNumber;
  // BuiltinAggregate: the aggregate's spelling ("sum"); UserAggregate: the
  // lower-cased name. Empty otherwise.
  std::string name;
  friend bool operator==(const WindowFunc&, const WindowFunc&) = default;
};
std::string_view window_func_kind_name(WindowFuncKind k);  // "row_number", "lag", ...

// An integer written as a literal or as a parameter (LIMIT, OFFSET, frame
// offsets).
struct IntOrParam {
  bool is_param = false;
  int64_t value = 0;  // when !is_param
  uint16_t slot = 0;  // when is_param: 0-based
  static IntOrParam integer(int64_t v) { IntOrParam x; x.value = v; return x; }
  static IntOrParam param(uint16_t s) { IntOrParam x; x.is_param = true; x.slot = s; return x; }
  // "10", or "$" and the 1-based number.
  std::string display() const;
  friend bool operator==(const IntOrParam&, const IntOrParam&) = default;
};

enum class FrameUnits : uint8_t { Rows = 0, Range = 1, Groups = 2 };
enum class FrameExclude : uint8_t { NoOthers = 0, CurrentRow = 1, Group = 2, Ties = 3 };
enum class FrameBoundKind : uint8_t {
  UnboundedPreceding = 0, Preceding = 1, CurrentRow = 2, Following = 3, UnboundedFollowing = 4,
};

struct FrameBound {
  FrameBoundKind kind = FrameBoundKind::CurrentRow;
  IntOrParam offset;  // meaningful for Preceding and Following only
  friend bool operator==(const FrameBound& a, const FrameBound& b) {
    if (a.kind != b.kind) return false;
    bool has = a.kind == FrameBoundKind::Preceding || a.kind == FrameBoundKind::Following;
    return !has || a.offset == b.offset;
  }
};

struct WindowFrame {
  FrameUnits units = FrameUnits::Rows;
  FrameBound start;
  FrameBound end;
  FrameExclude exclude = FrameExclude::NoOthers;
  friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
};

struct WindowOrderItem;

// The expression tree: 30 variants in a fixed order.
struct Expr {
  struct Literal { Value value; friend bool operator==(const Literal&, const Literal&) = default; };
  struct Param {
    uint16_t slot = 0;
    bool plus = false;  // an outer row's column read here, as Column's
    friend bool operator==(const Param&, const Param&) = default;
  };
  struct QualifiedStar { std::string table; friend bool operator==(const QualifiedStar&, const QualifiedStar&) = default; };
  // `plus`: written behind a unary `+`, which makes no node of its own yet
  // leaves a column reference of no affinity (its collation stays). Only
  // the binder and planner read it; no stored or encoded form carries it.
  struct Column {
    std::string name;
    bool double_quoted = false;
    bool plus = false;
    friend bool operator==(const Column&, const Column&) = default;
  };
  struct Unary {
    ExprBox operand;
    UnaryOp op = UnaryOp::Neg;
    friend bool operator==(const Unary&, const Unary&) = default;
  };
  struct Binary {
    ExprBox left;
    ExprBox right;
    BinaryOp op = BinaryOp::Add;
    friend bool operator==(const Binary&, const Binary&) = default;
  };
  struct Row { ExprList items; friend bool operator==(const Row&, const Row&) = default; };
  struct IsNull {
    ExprBox operand;
    bool negated = false;
    friend bool operator==(const IsNull&, const IsNull&) = default;
  };
  struct Is {
    ExprBox left;
    ExprBox right;
    bool negated = false;
    friend bool operator==(const Is&, const Is&) = default;
  };
  struct Like {
    ExprBox operand;
    ExprBox pattern;
    std::optional<char32_t> escape;
    friend bool operator==(const Like&, const Like&) = default;
  };
  struct Match {
    ExprBox left;
    ExprBox right;
    friend bool operator==(const Match&, const Match&) = default;
  };
  struct Glob {
    ExprBox operand;
    ExprBox pattern;
    bool negated = false;
    friend bool operator==(const Glob&, const Glob&) = default;
  };
  struct Regexp {
    ExprBox operand;
    ExprBox pattern;
    bool negated = false;
    friend bool operator==(const Regexp&, const Regexp&) = default;
  };
  struct Cast {
    std::string type_name;
    ExprBox operand;
    friend bool operator==(const Cast&, const Cast&) = default;
  };
  struct Collate {
    std::string collation;
    ExprBox operand;
    friend bool operator==(const Collate&, const Collate&) = default;
  };
  struct Subquery { Box<Query> query; friend bool operator==(const Subquery&, const Subquery&) = default; };
  struct Exists {
    Box<Query> query;
    bool negated = false;
    friend bool operator==(const Exists&, const Exists&) = default;
  };
  struct InSubquery {
    ExprBox operand;
    Box<Query> query;
    bool negated = false;
    friend bool operator==(const InSubquery&, const InSubquery&) = default;
  };
  struct InListParam {
    ExprBox operand;
    uint16_t slot = 0;
    bool negated = false;
    // The affinity the lifted rows took; the operand takes it too.
    Affinity affinity = Affinity::Blob;
    friend bool operator==(const InListParam&, const InListParam&) = default;
  };
  struct CurrentSetting { std::string key; friend bool operator==(const CurrentSetting&, const CurrentSetting&) = default; };
  struct InCurrentSetting {
    std::string key;
    ExprBox operand;
    bool negated = false;
    friend bool operator==(const InCurrentSetting&, const InCurrentSetting&) = default;
  };
  struct InList {
    ExprList items;
    ExprBox operand;
    bool negated = false;
    friend bool operator==(const InList&, const InList&) = default;
  };
  struct CaseBranch;
  struct Case {
    std::vector<CaseBranch> branches;
    ExprBox else_value;
    friend bool operator==(const Case&, const Case&) = default;
  };
  struct Call {
    std::string name;  // lower-cased
    ExprList args;
    friend bool operator==(const Call&, const Call&) = default;
  };
  struct Raise {
    std::string message;
    RaiseAction action = RaiseAction::Abort;
    friend bool operator==(const Raise&, const Raise&) = default;
  };
  struct Coalesce { ExprList args; friend bool operator==(const Coalesce&, const Coalesce&) = default; };
  struct Excluded { std::string column; friend bool operator==(const Excluded&, const Excluded&) = default; };
  struct QualifiedColumn {
    std::string table;
    std::string column;
    bool plus = false;  // as Column's
    friend bool operator==(const QualifiedColumn&, const QualifiedColumn&) = default;
  };
  struct Aggregate {
    ExprList rest_args;
    AggregateFunc function;
    ExprBox first_arg;
    ExprBox filter;
    bool distinct = false;
    friend bool operator==(const Aggregate&, const Aggregate&) = default;
  };
  struct Window {
    ExprList args;
    ExprList partition_by;
    std::vector<WindowOrderItem> order_by;
    Box<WindowFrame> frame;
    WindowFunc function;
    ExprBox value;
    bool distinct = false;
    friend bool operator==(const Window&, const Window&) = default;
  };

  using Node = std::variant<Literal, Param, QualifiedStar, Column, Unary, Binary, Row, IsNull, Is,
                            Like, Match, Glob, Regexp, Cast, Collate, Subquery, Exists, InSubquery,
                            InListParam, CurrentSetting, InCurrentSetting, InList, Case, Call, Raise,
                            Coalesce, Excluded, QualifiedColumn, Aggregate, Window>;
  enum Tag : uint8_t {
    kLiteral, kParam, kQualifiedStar, kColumn, kUnary, kBinary, kRow, kIsNull, kIs, kLike,
    kMatch, kGlob, kRegexp, kCast, kCollate, kSubquery, kExists, kInSubquery, kInListParam,
    kCurrentSetting, kInCurrentSetting, kInList, kCase, kCall, kRaise, kCoalesce, kExcluded,
    kQualifiedColumn, kAggregate, kWindow,
  };

  // Nesting height and the number of nodes below this node, both saturating.
  // The height is the longest root-to-leaf path (subqueries included) on
  // which the left operand of a binary node whose left operand is binary
  // again counts no level: walkers follow such a left spine (a chain like
  // a OR b OR c ..., as long as the text) in a loop and recurse into the
  // rest. Kept by make(); not part of ==. A hand-built node that skipped
  // make() reports 1 and 1.
  uint32_t height = 1;
  uint32_t size = 1;

  // A literal NULL.
  Expr();
  Expr(const Expr& o);
  Expr& operator=(const Expr& o);
  // A moved-from Expr may only be destroyed or assigned to.
  Expr(Expr&&) noexcept = default;
  Expr& operator=(Expr&&) noexcept = default;
  ~Expr();

  // Builds a node and computes its height and size from its children.
  static Expr make(Node n);

  const Node& node() const { return *node_; }
  Node& node() { return *node_; }
  Tag tag() const { return static_cast<Tag>(node_->index()); }
  template <class T> bool is() const { return std::holds_alternative<T>(*node_); }
  template <class T> T& as() { return *std::get_if<T>(node_.get()); }
  template <class T> const T& as() const { return *std::get_if<T>(node_.get()); }
  template <class T> T* get() { return std::get_if<T>(node_.get()); }
  template <class T> const T* get() const { return std::get_if<T>(node_.get()); }

  Expr clone() const { return *this; }
  bool eq(const Expr& o) const;
  // A column reference written behind a unary plus (Column::plus), also
  // where it reads an outer row's column through a parameter.
  bool plus_column() const;
  friend bool operator==(const Expr& a, const Expr& b) { return a.eq(b); }

  // Convenience builders (all go through make()).
  static Expr literal(Value v) { return make(Literal{std::move(v)}); }
  // A column reference, its name's text copied straight into the node.
  static Expr column(std::string_view name, bool dq = false);
  static Expr param(uint16_t slot) { return make(Param{slot}); }
  static Expr unary(UnaryOp op, Expr operand) { return make(Unary{ExprBox(std::move(operand)), op}); }
  static Expr binary(BinaryOp op, Expr l, Expr r) {
    return make(Binary{ExprBox(std::move(l)), ExprBox(std::move(r)), op});
  }

 private:
  // A freed node's block waits on its thread's shelf for the next node.
  using NodePtr = ShelfPtr<Node>;

  void drop();
  explicit Expr(NodePtr node);
  // The node lives on the heap so that an Expr (and every Result<Expr> in
  // the parser's recursive frames) stays two words wide.
  NodePtr node_;
};

struct Expr::CaseBranch {
  Expr when;
  Expr then;
  friend bool operator==(const CaseBranch&, const CaseBranch&) = default;
};

struct WindowOrderItem {
  Expr key;
  bool descending = false;
  friend bool operator==(const WindowOrderItem&, const WindowOrderItem&) = default;
};

// ---- Query tree ----------------------------------------------------------

enum class JoinKind : uint8_t { Inner = 0, Left = 1, Right = 2, Full = 3 };
enum class SetOp : uint8_t { Union = 0, UnionAll = 1, Except = 2, Intersect = 3 };
std::string_view set_op_name(SetOp op);  // "Union", "UnionAll", ...

struct SelectItem {
  Expr expr;
  std::optional<std::string> alias;
  // The expression as the user wrote it: an unaliased expression column is
  // named by it. Empty for items the planner builds itself. Not part of the
  // item's meaning, so equality ignores it.
  std::string text;
  friend bool operator==(const SelectItem& a, const SelectItem& b) { return a.expr == b.expr && a.alias == b.alias; }
};

struct FromItem {
  std::string name;  // table name; for a derived table, its alias
  std::optional<std::string> alias;
  JoinKind kind = JoinKind::Inner;
  Expr on;  // literal TRUE for comma, CROSS, NATURAL and USING joins
  std::vector<std::string> using_columns;
  bool natural = false;
  Box<Query> subquery;
  friend bool operator==(const FromItem&, const FromItem&) = default;
};

struct OrderItem {
  Expr expr;
  bool descending = false;
  bool nulls_first = true;
  friend bool operator==(const OrderItem&, const OrderItem&) = default;
};

struct Select {
  bool distinct = false;
  uint16_t carried_count = 0;
  std::optional<std::string> from_table;
  Box<Query> from_subquery;
  std::optional<std::string> from_alias;
  std::vector<FromItem> joins;
  std::optional<std::vector<SelectItem>> items;  // absent: `*`
  std::optional<Expr> where;
  ExprList group_by;
  std::optional<Expr> having;
  std::vector<OrderItem> order_by;
  std::optional<IntOrParam> limit;
  std::optional<IntOrParam> offset;
  friend bool operator==(const Select&, const Select&) = default;
};

struct Compound {
  std::vector<Select> arms;  // 2 to 64
  std::vector<SetOp> ops;    // arms.size() - 1
  std::vector<OrderItem> order_by;
  std::optional<IntOrParam> limit;
  std::optional<IntOrParam> offset;
  friend bool operator==(const Compound&, const Compound&) = default;
};

struct Query {
  using Node = std::variant<Select, Compound>;
  Node node;
  bool is_select() const { return node.index() == 0; }
  Select& select() { return *std::get_if<Select>(&node); }
  const Select& select() const { return *std::get_if<Select>(&node); }
  Compound& compound() { return *std::get_if<Compound>(&node); }
  const Compound& compound() const { return *std::get_if<Compound>(&node); }
  friend bool operator==(const Query&, const Query&) = default;
};

// One entry of a non-recursive WITH list: the body stays SQL text.
struct Cte {
  std::string name;
  std::string body;
  friend bool operator==(const Cte&, const Cte&) = default;
};

struct RecursiveCte {
  std::string name;
  std::vector<std::string> columns;  // 1 to 1024
  Box<Select> anchor;
  Box<Select> recursive;
  Box<Statement> main;
  SetOp op = SetOp::UnionAll;  // Union or UnionAll
  friend bool operator==(const RecursiveCte&, const RecursiveCte&) = default;
};

struct Assignment {
  std::string column;
  Expr value;
  friend bool operator==(const Assignment&, const Assignment&) = default;
};

struct ConflictAction {
  enum class Kind : uint8_t { Abort, DoNothing, Replace, DoUpdate };
  Kind kind = Kind::Abort;
  // DoUpdate only.
  std::vector<std::string> target;
  std::vector<Assignment> assignments;
  std::optional<Expr> where;
  static ConflictAction of(Kind k) { ConflictAction a; a.kind = k; return a; }
  friend bool operator==(const ConflictAction&, const ConflictAction&) = default;
};

struct Returning {
  enum class Kind : uint8_t { Absent, All, Exprs };
  Kind kind = Kind::Absent;
  ExprList exprs;  // Exprs only, at least one
  std::vector<std::optional<std::string>> names;  // parallel to exprs: the AS name, if written
  // Parallel to exprs: each as the user wrote it, which names an unnamed
  // expression. Not part of the clause's meaning, so equality ignores it.
  std::vector<std::string> texts;
  friend bool operator==(const Returning& a, const Returning& b) {
    return a.kind == b.kind && a.exprs == b.exprs && a.names == b.names;
  }
};

struct InsertStmt {
  std::string table;
  std::vector<ExprList> rows;  // empty when the source is a SELECT
  std::optional<std::vector<std::string>> columns;
  Returning returning;
  ConflictAction conflict;
  Box<Select> select;
  friend bool operator==(const InsertStmt&, const InsertStmt&) = default;
};

// ---- Statements ----------------------------------------------------------

struct Statement {
  struct Update {
    std::string table;
    std::vector<Assignment> assignments;  // 1 to 1024
    Returning returning;
    std::optional<Expr> where;
    friend bool operator==(const Update&, const Update&) = default;
  };
  struct Delete {
    std::string table;
    Returning returning;
    std::optional<Expr> where;
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  struct Begin { friend bool operator==(const Begin&, const Begin&) = default; };
  struct Commit { friend bool operator==(const Commit&, const Commit&) = default; };
  struct Rollback { friend bool operator==(const Rollback&, const Rollback&) = default; };
  struct Savepoint { std::string name; friend bool operator==(const Savepoint&, const Savepoint&) = default; };
  struct Release { std::string name; friend bool operator==(const Release&, const Release&) = default; };
  struct RollbackTo { std::string name; friend bool operator==(const RollbackTo&, const RollbackTo&) = default; };

  using Node = std::variant<Select, Compound, RecursiveCte, InsertStmt, Update, Delete, Begin,
                            Commit, Rollback, Savepoint, Release, RollbackTo>;
  enum Tag : uint8_t {
    kSelect, kCompound, kRecursiveCte, kInsert, kUpdate, kDelete, kBegin, kCommit, kRollback,
    kSavepoint, kRelease, kRollbackTo,
  };
  Node node;
  Tag tag() const { return static_cast<Tag>(node.index()); }
  template <class T> bool is() const { return std::holds_alternative<T>(node); }
  template <class T> T& as() { return *std::get_if<T>(&node); }
  template <class T> const T& as() const { return *std::get_if<T>(&node); }
  friend bool operator==(const Statement&, const Statement&) = default;
};

// Height of the longest path of Expr nodes through a query (the query's own
// nesting of derived tables and subqueries included); saturating.
uint32_t query_height(const Query& q);

// The left spine of an operator chain rooted at `e`, top first: `e` when it
// is a binary node whose left operand is binary again, then that operand, and
// so on while the rule holds; empty when `e` opens no chain. The last node's
// left operand is the chain's foot. A chain is as long as its text, so a
// walker loops over the spine and recurses only into the right operands and
// the foot, in that order: foot first, then the right operands bottom up.
template <class E>
std::vector<E*> chain_spine(E& e) {
  std::vector<E*> spine;
  E* cur = &e;
  for (;;) {
    auto* b = cur->template get<Expr::Binary>();
    if (b == nullptr || !b->left || !b->left->template is<Expr::Binary>()) break;
    spine.push_back(cur);
    cur = &*b->left;
  }
  return spine;
}
uint32_t query_size(const Query& q);
// The same for a query's body in place (no Query built around a copy).
uint32_t query_size(const Select& s);
uint32_t query_size(const Compound& c);

// Moved-from nodes, the most common by far, are dropped inline.
inline Expr::~Expr() {
  if (node_) drop();
}

}  // namespace orvane::sql
