// Byte form of subplans, compounds and derived tables, the bodies that nest.
//
// Subplan: kind u8 (0 scalar, 1 EXISTS, 2 IN-list); sub_base u16; slot type
// u8 (0..7); u16 (<= 1024) correlation ordinals; body tag (0 SELECT body,
// 1 compound, 2 derived table) and body; u8 count of nested subplans, each
// in this same form.
//
// Compound: arm count u8 (2..64); one set operator byte (0..3) per gap; per
// arm a tag (0 SELECT body, 1 derived table) and the arm; ORDER BY keys as
// in a SELECT body; LIMIT; OFFSET; arm_subplan_base u16; u8 number of
// arm-subplan lists (0 or the arm count), each a u8 count (<= 16) and its
// subplans.
//
// Derived table: name; u16 column count (1..4096); per column name, type
// 1..7, and a byte holding the affinity 1..5 in its low four bits and the
// collation 0..2 in its high four (zero, Binary, in plans that predate
// collated columns, which therefore read and hash as they did); body tag (0 SELECT body, 1 compound, 2 derived table)
// and body; the outer SELECT body; sub_base u16; u8 count (<= 16) of its own
// subplans and the subplans.
//
// Every subplan takes one unit of the plan's nesting budget, and so does a
// derived table nested as a subplan body or as another derived table's body.
// Compounds and derived tables also count their depth on the current path
// (a compound's derived arm and a derived table's compound body draw no
// budget) and refuse to nest deeper than kMaxBodyDepth, so no input can
// exhaust the reader's stack or that of any later walk of the plan.
#include <algorithm>

#include "sql/plan/codec.h"
#include "types/bytes.h"

namespace orvane::plan {

namespace {

EngineError budget_exhausted() { return EngineError::corrupt("plan nesting budget exhausted"); }

Status take_unit(NestingBudget& budget) {
  if (budget.units == 0) return budget_exhausted();
  --budget.units;
  return ok_status();
}

// Holds one level of compound/derived depth for the lifetime of a read.
class BodyDepth {
 public:
  explicit BodyDepth(NestingBudget& budget) : budget_(budget) { ++budget_.body_depth; }
  ~BodyDepth() { --budget_.body_depth; }
  BodyDepth(const BodyDepth&) = delete;
  BodyDepth& operator=(const BodyDepth&) = delete;
  bool too_deep() const { return budget_.body_depth > kMaxBodyDepth; }

 private:
  NestingBudget& budget_;
};

Result<std::vector<Subplan>> read_subplan_list(PlanReader& r, NestingBudget& budget, uint8_t n) {
  std::vector<Subplan> list;
  list.reserve(std::min<size_t>(n, kMaxPlanSubplans));
  for (uint8_t i = 0; i < n; ++i) {
    ORV_ASSIGN(Subplan s, read_subplan(r, budget));
    list.push_back(std::move(s));
  }
  return list;
}

void write_subplan_list(Bytes& out, const std::vector<Subplan>& list) {
  out.push_back(static_cast<uint8_t>(list.size()));
  for (const Subplan& s : list) write_subplan(out, s);
}

// The body of a subplan or derived table: tag 0 SELECT, 1 compound, 2 a
// derived table, which takes one budget unit first.
Result<SubplanBody> read_body(PlanReader& r, NestingBudget& budget, std::string_view bad_tag) {
  ORV_ASSIGN(uint8_t tag, r.u8());
  switch (tag) {
    case 0: {
      ORV_ASSIGN(SelectPlan s, read_select(r));
      return SubplanBody(std::move(s));
    }
    case 1: {
      ORV_ASSIGN(CompoundPlan c, read_compound(r, budget));
      return SubplanBody(std::move(c));
    }
    case 2: {
      ORV_TRY(take_unit(budget));
      ORV_ASSIGN(DerivedTable d, read_derived(r, budget));
      return SubplanBody(Box<DerivedTable>(std::move(d)));
    }
    default: return plan_corrupt(bad_tag, tag);
  }
}

void write_body(Bytes& out, const SubplanBody& body) {
  out.push_back(static_cast<uint8_t>(body.index()));
  if (const auto* s = std::get_if<SelectPlan>(&body)) write_select(out, *s);
  if (const auto* c = std::get_if<CompoundPlan>(&body)) write_compound(out, *c);
  if (const auto* d = std::get_if<Box<DerivedTable>>(&body)) write_derived(out, **d);
}

}  // namespace

Result<Subplan> read_subplan(PlanReader& r, NestingBudget& budget) {
  if (budget.units == 0) return EngineError::corrupt("too many subplans in plan");
  --budget.units;
  Subplan s;
  ORV_ASSIGN(uint8_t kind, r.u8());
  if (kind > 2) return EngineError::corrupt("bad subplan kind tag");
  s.kind = static_cast<SubplanKind>(kind);
  ORV_ASSIGN(s.sub_base, r.u16());
  ORV_ASSIGN(s.slot_type, r.u8());
  if (s.slot_type > 7) return plan_corrupt("bad subplan slot type tag {}", s.slot_type);
  ORV_ASSIGN(uint16_t corr, r.u16());
  if (corr > kMaxCorrelationArgs) return EngineError::corrupt("too many subplan correlation args");
  s.correlation_args.reserve(std::min<size_t>(corr, 64));
  for (uint16_t i = 0; i < corr; ++i) {
    ORV_ASSIGN(uint16_t c, r.u16());
    s.correlation_args.push_back(c);
  }
  ORV_ASSIGN(s.body, read_body(r, budget, "bad subplan body tag {}"));
  ORV_ASSIGN(uint8_t nested, r.u8());
  ORV_ASSIGN(s.nested, read_subplan_list(r, budget, nested));
  return s;
}

void write_subplan(Bytes& out, const Subplan& s) {
  out.push_back(static_cast<uint8_t>(s.kind));
  append_le16(out, s.sub_base);
  out.push_back(s.slot_type);
  append_le16(out, static_cast<uint16_t>(s.correlation_args.size()));
  for (uint16_t c : s.correlation_args) append_le16(out, c);
  write_body(out, s.body);
  write_subplan_list(out, s.nested);
}

Result<CompoundPlan> read_compound(PlanReader& r, NestingBudget& budget) {
  BodyDepth depth(budget);
  if (depth.too_deep()) return budget_exhausted();
  CompoundPlan c;
  ORV_ASSIGN(uint8_t arms, r.u8());
  if (arms < 2 || arms > kMaxCompoundArms) return EngineError::corrupt("compound arm count out of range");
  c.set_ops.reserve(arms - 1);
  for (uint8_t i = 0; i + 1 < arms; ++i) {
    ORV_ASSIGN(uint8_t op, r.u8());
    if (op > 3) return plan_corrupt("bad set-operator tag {}", op);
    c.set_ops.push_back(static_cast<SetOp>(op));
  }
  c.arms.reserve(arms);
  for (uint8_t i = 0; i < arms; ++i) {
    ORV_ASSIGN(uint8_t tag, r.u8());
    if (tag == 0) {
      ORV_ASSIGN(SelectPlan s, read_select(r));
      c.arms.emplace_back(std::move(s));
    } else if (tag == 1) {
      ORV_ASSIGN(DerivedTable d, read_derived(r, budget));
      c.arms.emplace_back(Box<DerivedTable>(std::move(d)));
    } else {
      return plan_corrupt("bad compound arm tag {}", tag);
    }
  }
  ORV_ASSIGN(c.order_by, read_order_keys(r));
  ORV_ASSIGN(c.limit, read_limit(r));
  ORV_ASSIGN(c.offset, read_limit(r));
  ORV_ASSIGN(c.arm_subplan_base, r.u16());
  ORV_ASSIGN(uint8_t lists, r.u8());
  if (lists != 0 && lists != arms)
    return EngineError::corrupt("compound arm-subplan list count does not match arm count");
  c.arm_subplans.reserve(lists);
  for (uint8_t i = 0; i < lists; ++i) {
    ORV_ASSIGN(uint8_t n, r.u8());
    if (n > kMaxPlanSubplans) return EngineError::corrupt("too many subplans in one compound arm");
    ORV_ASSIGN(auto list, read_subplan_list(r, budget, n));
    c.arm_subplans.push_back(std::move(list));
  }
  return c;
}

void write_compound(Bytes& out, const CompoundPlan& c) {
  out.push_back(static_cast<uint8_t>(c.arms.size()));
  for (SetOp op : c.set_ops) out.push_back(static_cast<uint8_t>(op));
  for (const CompoundArm& arm : c.arms) {
    out.push_back(static_cast<uint8_t>(arm.index()));
    if (const auto* s = std::get_if<SelectPlan>(&arm)) write_select(out, *s);
    if (const auto* d = std::get_if<Box<DerivedTable>>(&arm)) write_derived(out, **d);
  }
  write_order_keys(out, c.order_by);
  write_limit(out, c.limit);
  write_limit(out, c.offset);
  append_le16(out, c.arm_subplan_base);
  out.push_back(static_cast<uint8_t>(c.arm_subplans.size()));
  for (const auto& list : c.arm_subplans) write_subplan_list(out, list);
}

Result<DerivedTable> read_derived(PlanReader& r, NestingBudget& budget) {
  ORV_ASSIGN(std::string name, r.plan_string());
  ORV_ASSIGN(auto cols, read_derived_columns(r, kMaxDerivedColumns, "derived-table column count out of range",
                                             "bad derived-table column type tag {}"));
  return read_derived_rest(r, budget, std::move(name), std::move(cols));
}

Result<DerivedTable> read_derived_rest(PlanReader& r, NestingBudget& budget, std::string name,
                                       std::vector<DerivedColumn> columns) {
  BodyDepth depth(budget);
  if (depth.too_deep()) return budget_exhausted();
  DerivedTable d;
  d.name = std::move(name);
  d.columns = std::move(columns);
  ORV_ASSIGN(d.body, read_body(r, budget, "bad derived-table body tag {}"));
  ORV_ASSIGN(d.outer, read_select(r));
  ORV_ASSIGN(d.sub_base, r.u16());
  ORV_ASSIGN(uint8_t n, r.u8());
  if (n > kMaxPlanSubplans) return EngineError::corrupt("too many derived-table body subplans");
  ORV_ASSIGN(d.subplans, read_subplan_list(r, budget, n));
  return d;
}

void write_derived(Bytes& out, const DerivedTable& d) {
  write_plan_string(out, d.name);
  write_derived_columns(out, d.columns);
  write_body(out, d.body);
  write_select(out, d.outer);
  append_le16(out, d.sub_base);
  write_subplan_list(out, d.subplans);
}

}  // namespace orvane::plan
