// Compiled plans: the records the planner builds and the executor runs, their
// byte form (codec.h; the body forms are tabled beside their readers) and
// their content hash.
//
// A CompiledPlan is a plain value: ids, ordinals, parameter slots and
// expression programs, never a pointer into a catalog or a cache. Once built
// it is immutable and may be shared by any number of threads; encoding,
// hashing and every function here are pure and re-entrant.
//
// Row shapes a SelectPlan's ordinals index:
//   joined row  - the first table's columns, then each join step's table's, in
//                 join order (the FROM-less table contributes none);
//   grouped row - group keys, aggregate results, bare columns (only with an
//                 aggregation block);
//   output row  - the projection.
// Window results follow the row the projection reads, one column per window.
//
// Parameter slots: the caller's own parameters, then one reserved slot per
// statement subplan, then the session-context values in the last slots.
// Nested subplans, compound arms and derived bodies fill consecutive slots
// from their own bases. Every call of the executor passes exactly
// param_count values.
//
// Encoded plan (all integers little-endian, no padding):
//
//   | bytes     | field                                                     |
//   |-----------|-----------------------------------------------------------|
//   | 1         | format byte "F" (0x46)                                    |
//   | 32        | schema_hash                                               |
//   | 2         | P: parameter slot count                                   |
//   | P         | one ColumnType tag (0..7) per slot                        |
//   | 2         | S: session-context key count (S <= P)                     |
//   | S*(2+n)   | each key: u16 length n, UTF-8 bytes (non-empty)           |
//   | 2         | T: policy stamp count (<= 1024)                           |
//   | T*44      | table_id u32, policy_epoch u64, policy_digest 32 bytes    |
//   | 2         | C: plan constant count, then C values (value wire form)   |
//   | 1         | N: subplan count (<= 16, S + N <= P), then N subplans     |
//   | variable  | footprint (footprint wire form)                           |
//   | variable  | statement: tag byte and body                              |
//
// Decoding reads the whole envelope, then compares the schema hash, then
// validates; nothing partial is ever returned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sql/parser/ast.h"
#include "sql/plan/memo.h"
#include "types/blake3.h"
#include "types/expr/aggregate.h"
#include "types/expr/program.h"
#include "types/footprint.h"
#include "types/result.h"
#include "types/schema/schema.h"
#include "types/value.h"

namespace orvane {

namespace plan {
struct OwnRowCut;  // predicates.h
}  // namespace plan

using sql::Box;

// A part few plans carry and that is large: held on the heap, so a plan
// without it is not as large as one with it. Taken from a value as the part
// itself is; otherwise a Box (empty or one value, copied deep, compared by
// value).
template <class T>
struct HeldApart : Box<T> {
  HeldApart() = default;
  HeldApart(T value) : Box<T>(std::move(value)) {}  // NOLINT(google-explicit-constructor)
};
using sql::FrameBound;
using sql::FrameBoundKind;
using sql::FrameExclude;
using sql::FrameUnits;
using sql::IntOrParam;
using sql::WindowFrame;
using sql::WindowFuncKind;

// The FROM-less source (one row without columns) and the working table of a
// recursive CTE or derived table.
inline constexpr uint32_t kFromlessTableId = 0xFFFFFFFFu;
inline constexpr uint32_t kWorkingTableId = 0xFFFFFFFEu;

// Limits the decoder enforces and the planner keeps.
inline constexpr size_t kMaxPlanSubplans = 16;          // per plan, at every depth
inline constexpr size_t kMaxPolicyStamps = 1024;
inline constexpr size_t kMaxPlanKeyParts = 1024;
inline constexpr size_t kMaxPlanString = 1048576;
inline constexpr size_t kMaxProjectionItems = 4096;
inline constexpr size_t kMaxOrderKeys = 64;
inline constexpr size_t kMaxJoins = 63;
inline constexpr size_t kMaxGroupKeys = 64;
inline constexpr size_t kMaxAggregates = 4096;
inline constexpr size_t kMaxBareColumns = 1024;
inline constexpr size_t kMaxAggregateExtraArgs = 1024;
inline constexpr size_t kMaxWindows = 64;
inline constexpr size_t kMaxWindowKeys = 64;            // PARTITION BY and window ORDER BY, each
inline constexpr size_t kMaxCorrelationArgs = 1024;
inline constexpr size_t kMaxCompoundArms = 64;
inline constexpr size_t kMaxDerivedColumns = 4096;
inline constexpr size_t kMaxStatementColumns = 1024;    // INSERT width, col_map, CTE and derived statements
inline constexpr size_t kMaxAssignments = 1024;
inline constexpr size_t kMaxConflictTargets = 1024;
inline constexpr size_t kMaxFtsNodes = 512;
inline constexpr size_t kMaxFtsTermColumns = 1024;
// How deeply compound and derived bodies may nest inside each other.
inline constexpr size_t kMaxBodyDepth = 64;

// ---------------------------------------------------------------------------
// Small parts

// The collation of a sort key: a built-in one, or a host collation named by
// non-empty text (an empty host_name means the built-in).
struct CollationRef {
  Collation builtin = Collation::Binary;
  std::string host_name;

  static CollationRef of(Collation c) { return CollationRef{c, {}}; }
  static CollationRef host(std::string name) { return CollationRef{Collation::Binary, std::move(name)}; }
  bool is_host() const { return !host_name.empty(); }
  friend bool operator==(const CollationRef& a, const CollationRef& b) {
    return a.host_name == b.host_name && (a.is_host() || a.builtin == b.builtin);
  }
};

// Key parts are those of the footprint: Param (a slot), Constant (an index
// into CompiledPlan::constants), OuterCol (a column of the outer joined row,
// meaningful only in a join step's path). A range bound is a footprint bound.
using RangeBound = KeyBound;

// ---------------------------------------------------------------------------
// Full-text query trees

struct FtsTerm {
  std::string text;  // 1..kMaxPlanString bytes of UTF-8
  bool prefix = false;
  bool initial = false;
  std::vector<uint16_t> columns;  // empty: every full-text column
  friend bool operator==(const FtsTerm&, const FtsTerm&) = default;
};

// A term, or an inner node over exactly two children. Not keeps its order:
// the left child's documents minus the right child's.
struct FtsQuery {
  enum class Kind : uint8_t { Term = 0, And = 1, Or = 2, Not = 3 };  // wire tags
  Kind kind = Kind::Term;
  FtsTerm term;            // Term only
  Box<FtsQuery> left;      // inner nodes only
  Box<FtsQuery> right;

  static FtsQuery of_term(FtsTerm t) { FtsQuery q; q.term = std::move(t); return q; }
  static FtsQuery node(Kind k, FtsQuery l, FtsQuery r) {
    FtsQuery q;
    q.kind = k;
    q.left = Box<FtsQuery>(std::move(l));
    q.right = Box<FtsQuery>(std::move(r));
    return q;
  }
  friend bool operator==(const FtsQuery& a, const FtsQuery& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == Kind::Term) return a.term == b.term;
    return a.left == b.left && a.right == b.right;
  }
};

// ---------------------------------------------------------------------------
// Access paths

// How one table's rows are produced. The variant index is the wire tag.
// Index numbers are 1-based positions in the table's index list.
struct AccessPath {
  struct Scan {
    friend bool operator==(const Scan&, const Scan&) = default;
  };
  struct PkPoint {
    std::vector<KeyPart> key;  // one part per primary-key column
    friend bool operator==(const PkPoint&, const PkPoint&) = default;
  };
  struct PkRange {
    std::optional<RangeBound> lower;
    std::optional<RangeBound> upper;
    friend bool operator==(const PkRange&, const PkRange&) = default;
  };
  struct IndexPoint {
    uint32_t index = 0;
    std::vector<KeyPart> key;
    friend bool operator==(const IndexPoint&, const IndexPoint&) = default;
  };
  struct IndexRange {
    uint32_t index = 0;
    std::optional<RangeBound> lower;
    std::optional<RangeBound> upper;
    friend bool operator==(const IndexRange&, const IndexRange&) = default;
  };
  struct FtsScan {
    FtsQuery query;
    friend bool operator==(const FtsScan&, const FtsScan&) = default;
  };
  // Reads of the index's leading column at each listed value (constants or
  // parameters, never outer columns); at run time NULLs are dropped and the
  // rest read once each in key order.
  struct IndexKeys {
    uint32_t index = 0;
    std::vector<KeyPart> keys;
    friend bool operator==(const IndexKeys&, const IndexKeys&) = default;
  };
  // The index's entries between the bounds read in key order (from the
  // last when descending), which serves an ORDER BY over the index's first
  // `parts` columns: rows equal in those columns come in primary-key order,
  // as a stable sort of the table's rows would leave them.
  struct IndexOrder {
    uint32_t index = 0;
    std::optional<RangeBound> lower;
    std::optional<RangeBound> upper;
    uint16_t parts = 0;
    bool descending = false;
    friend bool operator==(const IndexOrder&, const IndexOrder&) = default;
  };
  using Node = std::variant<Scan, PkPoint, PkRange, IndexPoint, IndexRange, FtsScan, IndexKeys, IndexOrder>;
  Node node = Scan{};

  static AccessPath scan() { return AccessPath{}; }
  static AccessPath pk_point(std::vector<KeyPart> key) { return AccessPath{PkPoint{std::move(key)}}; }
  template <class T> bool is() const { return std::holds_alternative<T>(node); }
  template <class T> const T* get() const { return std::get_if<T>(&node); }
  template <class T> T* get() { return std::get_if<T>(&node); }
  friend bool operator==(const AccessPath&, const AccessPath&) = default;
};

// ---------------------------------------------------------------------------
// SELECT bodies

struct ProjectionItem {
  struct Column {
    uint16_t column = 0;  // ordinal of the row the projection reads
    friend bool operator==(const Column&, const Column&) = default;
  };
  struct Expr {
    ExprProgram program;
    std::string name;  // output column name; may be empty
    friend bool operator==(const Expr&, const Expr&) = default;
  };
  std::variant<Column, Expr> node;  // index == wire tag

  static ProjectionItem column(uint16_t c) { return ProjectionItem{Column{c}}; }
  static ProjectionItem expr(ExprProgram p, std::string name) {
    return ProjectionItem{Expr{std::move(p), std::move(name)}};
  }
  friend bool operator==(const ProjectionItem&, const ProjectionItem&) = default;
};

// A RETURNING list: absent, or present and possibly empty.
using OptionalProjection = std::optional<std::vector<ProjectionItem>>;

// Which row the ORDER BY ordinals index. Stored as one byte.
enum class OrderOver : uint8_t { Source = 0, Grouped = 1, Output = 2 };

struct OrderKey {
  uint16_t column = 0;
  bool descending = false;
  bool nulls_first = true;  // the default: first ascending, last descending
  CollationRef collation;

  static OrderKey asc(uint16_t c) { return OrderKey{c, false, true, {}}; }
  static OrderKey desc(uint16_t c) { return OrderKey{c, true, false, {}}; }
  friend bool operator==(const OrderKey&, const OrderKey&) = default;
};

// Right joins are planned as swapped left joins; wire byte 2 is refused.
enum class JoinKind : uint8_t { Inner = 0, Left = 1, Full = 3 };

struct JoinStep {
  uint32_t table_id = 0;
  JoinKind kind = JoinKind::Inner;
  AccessPath access;
  ExprProgram on;                     // over the joined row up to this step
  std::optional<ExprProgram> policy;  // over the joined table's own row
  // `on` cut into the table's own conjuncts and the rest, by outer width.
  RunMemo<size_t, plan::OwnRowCut> own_row_cut{};
  friend bool operator==(const JoinStep&, const JoinStep&) = default;
};

struct GroupKey {
  struct Column {
    uint16_t column = 0;  // joined-row ordinal
    friend bool operator==(const Column&, const Column&) = default;
  };
  struct Expr {
    ExprProgram program;
    friend bool operator==(const Expr&, const Expr&) = default;
  };
  std::variant<Column, Expr> node;  // index == wire tag
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

// A built-in aggregate (count .. group_concat, wire bytes 1..7) or a host
// aggregate by its registered, non-empty name (wire byte 0).
struct AggregateFn {
  AggKind builtin = AggKind::Count;  // when host_name is empty
  std::string host_name;

  static AggregateFn of(AggKind k) { return AggregateFn{k, {}}; }
  static AggregateFn host(std::string name) { return AggregateFn{AggKind::Count, std::move(name)}; }
  bool is_host() const { return !host_name.empty(); }
  friend bool operator==(const AggregateFn& a, const AggregateFn& b) {
    return a.host_name == b.host_name && (a.is_host() || a.builtin == b.builtin);
  }
};

struct AggregateSpec {
  AggregateFn function;
  bool distinct = false;  // requires an argument
  Collation collation = Collation::Binary;
  std::optional<ExprProgram> arg;     // absent: count(*); a host aggregate always has one
  std::optional<ExprProgram> filter;  // FILTER (WHERE ...)
  std::vector<ExprProgram> extra_args;  // host aggregates only
  friend bool operator==(const AggregateSpec&, const AggregateSpec&) = default;
};

struct Aggregation {
  std::vector<GroupKey> group_keys;
  std::vector<AggregateSpec> aggregates;
  std::optional<ExprProgram> having;  // over the grouped row
  std::vector<uint16_t> bare_columns;  // joined-row ordinals carried into the grouped row
  std::optional<uint32_t> fold_index;  // 1-based index of the first table to fold instead
  friend bool operator==(const Aggregation&, const Aggregation&) = default;
};

// ---------------------------------------------------------------------------
// Windows

// The function of a window and its fixed operands. Kinds and numbers are the
// parser's (row_number 0 .. host aggregate 12); the wire tag is kind + 1.
struct WindowFn {
  WindowFuncKind kind = WindowFuncKind::RowNumber;
  AggKind aggregate = AggKind::Count;  // BuiltinAggregate only
  IntOrParam operand;                  // lag/lead offset, nth_value N, ntile buckets
  std::string name;                    // UserAggregate only: the registered name

  bool has_operand() const {
    return kind == WindowFuncKind::Lag || kind == WindowFuncKind::Lead ||
           kind == WindowFuncKind::NthValue || kind == WindowFuncKind::Ntile;
  }
  // Equal kinds and equal operands of that kind; fields the kind does not
  // carry are ignored, as the byte form ignores them.
  friend bool operator==(const WindowFn& a, const WindowFn& b);
};

struct WindowOrderKey {
  ExprProgram program;
  bool descending = false;
  friend bool operator==(const WindowOrderKey&, const WindowOrderKey&) = default;
};

struct WindowSpec {
  WindowFn function;
  std::optional<ExprProgram> arg;
  bool distinct = false;  // never true in a readable plan
  std::optional<ExprProgram> default_value;  // lag/lead only
  std::vector<ExprProgram> partition_by;
  std::vector<WindowOrderKey> order_by;
  std::optional<WindowFrame> frame;  // absent: the default frame
  friend bool operator==(const WindowSpec&, const WindowSpec&) = default;
};

struct SelectPlan {
  uint32_t table_id = kFromlessTableId;
  AccessPath access;
  std::optional<ExprProgram> filter;  // over the first table's row alone
  std::vector<ProjectionItem> projection;
  OrderOver order_over = OrderOver::Source;
  std::vector<OrderKey> order_by;
  std::optional<IntOrParam> limit;
  std::optional<IntOrParam> offset;
  std::vector<JoinStep> joins;
  std::optional<ExprProgram> joined_filter;  // over the whole joined row, while gathering
  std::optional<ExprProgram> post_filter;    // after correlated subplans filled their slots
  bool distinct = false;
  uint16_t order_junk = 0;  // trailing projection items that exist only to sort by
  std::optional<Aggregation> aggregation;
  std::vector<WindowSpec> windows;
  // The columns of each level's row the statement reads (entry 0: the
  // first table's; entry k: the row before join step k), by the row widths
  // of its tables (none: all of them).
  RunMemo<std::vector<uint16_t>, std::optional<std::vector<std::vector<uint8_t>>>> column_masks{};
  friend bool operator==(const SelectPlan&, const SelectPlan&) = default;
};

// ---------------------------------------------------------------------------
// Subplans, compounds and derived tables

struct Subplan;
struct DerivedTable;

enum class SetOp : uint8_t { Union = 0, UnionAll = 1, Except = 2, Intersect = 3 };

// An arm is a SELECT body or a derived table; never a compound.
using CompoundArm = std::variant<SelectPlan, Box<DerivedTable>>;  // index == wire tag

struct CompoundPlan {
  std::vector<CompoundArm> arms;  // 2..64
  std::vector<SetOp> set_ops;     // one per gap between arms
  std::vector<OrderKey> order_by;  // ordinals of the compound's output row
  std::optional<IntOrParam> limit;
  std::optional<IntOrParam> offset;
  uint16_t arm_subplan_base = 0;
  // Empty, or one list per arm (each at most 16). Subplan i of arm j fills
  // slot arm_subplan_base + (subplans of arms 0..j-1) + i.
  std::vector<std::vector<Subplan>> arm_subplans;
  friend bool operator==(const CompoundPlan&, const CompoundPlan&);
};

// The query of a subplan or of a derived table. Index == wire tag.
using SubplanBody = std::variant<SelectPlan, CompoundPlan, Box<DerivedTable>>;
using DerivedBody = SubplanBody;

// A working-table column of a derived table or recursive CTE.
struct DerivedColumn {
  std::string name;
  ColumnType type = ColumnType::Any;     // 1..7
  Affinity affinity = Affinity::Blob;    // 1..5
  Collation collation = Collation::Binary;  // built-in only
  friend bool operator==(const DerivedColumn&, const DerivedColumn&) = default;
};

struct DerivedTable {
  std::string name;  // may be empty
  std::vector<DerivedColumn> columns;
  DerivedBody body;  // must not read the working table
  SelectPlan outer;  // reads the working table (id kWorkingTableId) once
  uint16_t sub_base = 0;  // own subplan i fills slot sub_base + i
  std::vector<Subplan> subplans;
  friend bool operator==(const DerivedTable&, const DerivedTable&);
};

enum class SubplanKind : uint8_t { Scalar = 0, Exists = 1, InList = 2 };

struct Subplan {
  SubplanKind kind = SubplanKind::Scalar;
  // First slot of the nested subplans; the n correlation values sit in the
  // n slots just below it.
  uint16_t sub_base = 0;
  uint8_t slot_type = 0;  // ColumnType tag of the delivered value, 0 untyped
  std::vector<uint16_t> correlation_args;  // outer-row ordinals; empty: uncorrelated
  SubplanBody body;
  std::vector<Subplan> nested;
  friend bool operator==(const Subplan&, const Subplan&);
};

// ---------------------------------------------------------------------------
// Statements

struct InsertSource {
  struct Param {
    uint16_t slot = 0;
    friend bool operator==(const Param&, const Param&) = default;
  };
  struct Const {
    uint16_t index = 0;  // into CompiledPlan::constants
    friend bool operator==(const Const&, const Const&) = default;
  };
  struct Default {
    friend bool operator==(const Default&, const Default&) = default;
  };
  struct Expr {
    ExprProgram program;  // over an empty row
    friend bool operator==(const Expr&, const Expr&) = default;
  };
  std::variant<Param, Const, Default, Expr> node;  // index == wire tag

  static InsertSource param(uint16_t s) { return InsertSource{Param{s}}; }
  static InsertSource constant(uint16_t i) { return InsertSource{Const{i}}; }
  static InsertSource default_value() { return InsertSource{Default{}}; }
  static InsertSource expr(ExprProgram p) { return InsertSource{Expr{std::move(p)}}; }
  friend bool operator==(const InsertSource&, const InsertSource&) = default;
};

// One SET item: the column and the program computing its new value.
struct Assignment {
  uint16_t column = 0;
  ExprProgram program;
  friend bool operator==(const Assignment&, const Assignment&) = default;
};

struct OnConflict {
  struct Abort {
    friend bool operator==(const Abort&, const Abort&) = default;
  };
  struct DoNothing {
    friend bool operator==(const DoNothing&, const DoNothing&) = default;
  };
  struct DoUpdate {
    std::optional<uint32_t> probe;  // absent: the primary key; else a UNIQUE index number
    std::vector<uint16_t> target;
    std::vector<Assignment> set;
    std::optional<ExprProgram> where;
    friend bool operator==(const DoUpdate&, const DoUpdate&) = default;
  };
  struct Replace {
    friend bool operator==(const Replace&, const Replace&) = default;
  };
  std::variant<Abort, DoNothing, DoUpdate, Replace> node;  // index == wire tag
  friend bool operator==(const OnConflict&, const OnConflict&) = default;
};

// INSERT ... SELECT: the source body and, per target column, the source
// output column that supplies it (absent: the column's default).
struct InsertSelect {
  SelectPlan body;
  std::vector<std::optional<uint16_t>> col_map;
  friend bool operator==(const InsertSelect&, const InsertSelect&) = default;
};

struct InsertPlan {
  uint32_t table_id = 0;
  std::vector<std::vector<InsertSource>> rows;  // all of one width
  HeldApart<InsertSelect> from_select;
  std::optional<ExprProgram> with_check;
  OnConflict on_conflict;
  OptionalProjection returning;
  friend bool operator==(const InsertPlan&, const InsertPlan&) = default;
};

struct UpdatePlan {
  uint32_t table_id = 0;
  AccessPath access;
  std::optional<ExprProgram> filter;
  std::optional<ExprProgram> post_filter;  // after the statement's subplans ran
  std::vector<Assignment> set;
  std::optional<ExprProgram> with_check;
  OptionalProjection returning;
  friend bool operator==(const UpdatePlan&, const UpdatePlan&) = default;
};

struct DeletePlan {
  uint32_t table_id = 0;
  AccessPath access;
  std::optional<ExprProgram> filter;
  std::optional<ExprProgram> post_filter;
  OptionalProjection returning;
  friend bool operator==(const DeletePlan&, const DeletePlan&) = default;
};

struct RecursiveCtePlan {
  std::string name;
  std::vector<DerivedColumn> columns;  // 1..1024
  bool union_all = false;
  SelectPlan anchor;
  SelectPlan recursive;  // reads the working table
  SelectPlan outer;      // reads the finished CTE
  friend bool operator==(const RecursiveCtePlan&, const RecursiveCtePlan&) = default;
};

// The statement of a plan. The variant index plus one is the wire tag; the
// transaction and savepoint kinds are acted on by the handle, never run.
struct PlanStmt {
  enum class Kind : uint8_t {
    Select = 1, Insert = 2, Update = 3, Delete = 4, Begin = 5, Commit = 6, Rollback = 7,
    Compound = 8, Savepoint = 9, Release = 10, RollbackTo = 11, RecursiveCte = 12, Derived = 13,
  };
  struct Begin {
    friend bool operator==(const Begin&, const Begin&) = default;
  };
  struct Commit {
    friend bool operator==(const Commit&, const Commit&) = default;
  };
  struct Rollback {
    friend bool operator==(const Rollback&, const Rollback&) = default;
  };
  struct Savepoint {
    std::string name;
    friend bool operator==(const Savepoint&, const Savepoint&) = default;
  };
  struct Release {
    std::string name;
    friend bool operator==(const Release&, const Release&) = default;
  };
  struct RollbackTo {
    std::string name;
    friend bool operator==(const RollbackTo&, const RollbackTo&) = default;
  };
  // The two largest kinds, and rare ones, are held apart: every statement
  // is as large as its largest kind, and a plan is moved and copied whole.
  using Node = std::variant<SelectPlan, InsertPlan, UpdatePlan, DeletePlan, Begin, Commit, Rollback,
                            CompoundPlan, Savepoint, Release, RollbackTo, HeldApart<RecursiveCtePlan>,
                            HeldApart<DerivedTable>>;
  Node node = Begin{};
  template <class T>
  static constexpr bool kApart = std::is_same_v<T, RecursiveCtePlan> || std::is_same_v<T, DerivedTable>;
  template <class T>
  using Held = std::conditional_t<kApart<T>, HeldApart<T>, T>;

  Kind kind() const { return static_cast<Kind>(node.index() + 1); }
  // Takes the SELECT body out of a statement the caller knows to be one;
  // any other kind is a broken invariant, reported as Internal.
  Result<SelectPlan> expect_select() && {
    if (auto* s = std::get_if<SelectPlan>(&node)) return std::move(*s);
    return EngineError::internal("entered unreachable code: plan_select always yields PlanStmt::Select");
  }
  template <class T> bool is() const { return std::holds_alternative<Held<T>>(node); }
  template <class T> const T* get() const {
    if constexpr (kApart<T>) {
      const auto* held = std::get_if<Held<T>>(&node);
      return held ? held->get() : nullptr;
    } else {
      return std::get_if<T>(&node);
    }
  }
  template <class T> T* get() { return const_cast<T*>(std::as_const(*this).get<T>()); }
  // The heap block a kind held apart lives in, for a caller that takes the
  // part whole into another plan: moving the block moves no field.
  template <class T>
    requires kApart<T>
  Box<T>* held() {
    return std::get_if<HeldApart<T>>(&node);
  }
  friend bool operator==(const PlanStmt&, const PlanStmt&) = default;
};

// The row-level-security state of one table the plan was compiled with.
struct PolicyStamp {
  uint32_t table_id = 0;
  uint64_t policy_epoch = 0;
  Blake3Digest policy_digest{};
  friend bool operator==(const PolicyStamp&, const PolicyStamp&) = default;
};

struct CompiledPlan {
  Blake3Digest schema_hash{};
  std::vector<uint8_t> param_types;  // one ColumnType tag (0..7) per slot
  uint16_t param_count = 0;          // always param_types.size()
  std::vector<std::string> session_slots;  // keys bound into the last slots
  std::vector<PolicyStamp> policy_stamps;
  ValueList constants;  // indexed by Const insert sources and key parts
  std::vector<Subplan> subplans;  // statement subplans, filling the reserved slots
  Footprint footprint;
  PlanStmt stmt;
  // The runtime-budget warning line (empty: none), by the commit epoch
  // whose row counts it was estimated from and the work-row budget.
  RunMemo<std::pair<uint64_t, uint64_t>, std::string> risk_note{};
  friend bool operator==(const CompiledPlan&, const CompiledPlan&) = default;
};

using EncodedPlan = Bytes;

// ---------------------------------------------------------------------------
// Operations

namespace plan {

// The byte form. Cannot fail and checks no limit: the planner keeps every
// count within what decode_plan accepts.
EncodedPlan encode_plan(const CompiledPlan& plan);

// Reads one whole plan, then compares its schema hash with `schema`'s
// (SchemaMismatch), then runs validate_plan. Every malformed input is
// Corrupt with a specific message; "truncated plan" for short input.
Result<CompiledPlan> decode_plan(std::span<const uint8_t> bytes, const Schema& schema);
// The same, `schema_hash` being schema.canonical_hash() worked out already.
Result<CompiledPlan> decode_plan(std::span<const uint8_t> bytes, const Schema& schema,
                                 const Blake3Digest& schema_hash);

// BLAKE3 of the encoding, the schema hash again and the u32 1: a function of
// the encoded bytes alone.
PlanHash plan_hash(const CompiledPlan& plan);
// The same hash from an encoding already made (`encoded` is
// encode_plan(plan), `schema_hash` the plan's): a new statement's plan is
// hashed and stored from one encoding.
PlanHash plan_hash_of_encoding(std::span<const uint8_t> encoded, const Blake3Digest& schema_hash);

// The working table of a recursive CTE or derived table: id kWorkingTableId,
// a plain table without keys or indexes, one nullable column per name/type
// pair (the shorter list wins); a missing affinity follows the type.
TableDef working_table_schema(std::string_view name, std::span<const std::string> column_names,
                              std::span<const uint8_t> type_tags, std::span<const uint8_t> affinity_tags);
TableDef working_table_schema(std::string_view name, std::span<const DerivedColumn> columns);

// The affinity a column type implies: Integer for int64, bool and
// timestamp, Real for float64, Text for text, Blob for blob and any.
Affinity affinity_of_type(ColumnType t);

// Whether every aggregate can be computed from the entries of an index with
// these key columns (leading column first) over a table with these columns.
bool index_serves_aggregates(std::span<const ColumnDef> columns, std::span<const uint16_t> index_columns,
                             std::span<const AggregateSpec> aggregates);

// The subplan slots a derived table occupies: its own subplans plus those
// carried anywhere in its body. Sums wrap in 16 bits.
uint16_t count_subplans(const DerivedTable& derived);

// The subplan slots carried anywhere in a derived body. Sums wrap in 16 bits.
uint16_t count_body_subplans(const DerivedBody& body);

// The collation each output column of a compound compares and sorts under:
// that of the leftmost arm whose item is a plain column of a table, Binary
// where no arm has one.
std::vector<Collation> compound_collations(const Schema& schema, const CompoundPlan& c);

// The joined-row ordinal an output item reads as it is (through a group key
// or a carried bare column of a grouped row); nullopt for a computed item.
std::optional<uint16_t> plain_source_column(const SelectPlan& s, const ProjectionItem& item);

// The collation each visible output column of a derived or CTE body compares
// under: the declared one of the column it reads as it is (a table's, or a
// derived table's it reads first), a compound's as above, else Binary.
std::vector<Collation> body_collations(const Schema& schema, const DerivedBody& body);

}  // namespace plan

namespace window {

// The frame rules shared by the window planner, the plan reader and the
// validator: nullopt when `frame` is acceptable for a window of `kind` with
// `order_keys` ORDER BY keys, else the message of the first rule it breaks.
// The caller chooses the error kind. Allocates nothing.
std::optional<std::string_view> check_frame(const WindowFrame& frame, WindowFuncKind kind, size_t order_keys);

}  // namespace window

}  // namespace orvane
