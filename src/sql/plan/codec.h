// The readers and writers of the plan byte form, one pair per body kind.
// decode_plan and encode_plan (plan.h) are built from these; tests reach the
// body readers here directly.
//
// Rules every body follows:
// - integers little-endian; table ids and index numbers u32; ordinals, slots,
//   constant indexes and most counts u16; a few short counts u8;
// - plan string: u32 length (<= 1,048,576), then UTF-8 bytes;
// - short name: u16 length, then UTF-8 bytes (session keys, savepoint names);
// - optional marker: 0 absent, or 1 and the value;
// - collation reference: 0 Binary, 1 NoCase, 2 Rtrim, or 3 and a non-empty
//   plan string naming a host collation;
// - counts come before their lists and are checked against their limit
//   before anything of the list is read; room is reserved for at most a
//   capped number of items ahead of the data (1024 in general, 64 for key
//   parts and conflict targets, 8 for policy stamps), so a forged count
//   cannot force a large allocation.
// Every reader shares one read position and fails with Corrupt; input that
// ends inside a field is "truncated plan" wherever it happens.
//
// Recursion is bounded whatever the bytes say: subplans and nested derived
// bodies draw on one nesting budget of 16 per plan; compound and derived
// bodies, which may alternate without drawing on it, count their depth and
// stop at 64; a full-text tree holds at most 512 nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sql/plan/plan.h"

namespace orvane::plan {

// One forward pass over the plan bytes. Every read checks its length first.
class PlanReader {
 public:
  explicit PlanReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  Result<uint8_t> u8();
  Result<uint16_t> u16();
  Result<uint32_t> u32();
  Result<uint64_t> u64();
  Result<int64_t> i64();
  Result<std::span<const uint8_t>> raw(size_t n);
  // A plan string; the two messages name the field when it has its own.
  Result<std::string> plan_string(std::string_view too_long = "string too long in plan",
                                  std::string_view bad_utf8 = "invalid UTF-8 in plan string");
  Result<ExprProgram> program();
  Result<std::optional<ExprProgram>> optional_program();
  Result<Value> value();
  Result<Footprint> footprint();
  Result<CollationRef> collation();

  size_t pos() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// What one plan read may still spend on nesting.
struct NestingBudget {
  uint32_t units = kMaxPlanSubplans;  // subplans and nested derived bodies
  uint32_t body_depth = 0;            // compound and derived bodies on the current path
};

// Corrupt "truncated plan", and Corrupt with `tmpl`'s "{}" replaced by `n`.
EngineError truncated_plan();
EngineError plan_corrupt(std::string_view tmpl, uint64_t n);

// Readers, in the order of their bodies' dependencies.
Result<std::vector<KeyPart>> read_key_parts(PlanReader& r);
Result<FtsQuery> read_fts_query(PlanReader& r);  // with a fresh node budget
Result<AccessPath> read_access_path(PlanReader& r);
Result<WindowSpec> read_window(PlanReader& r);
Result<std::vector<OrderKey>> read_order_keys(PlanReader& r);
// LIMIT and OFFSET: 0 absent, 1 and an i64, 2 and a u16 slot.
Result<std::optional<IntOrParam>> read_limit(PlanReader& r);
Result<SelectPlan> read_select(PlanReader& r);
Result<OptionalProjection> read_optional_projection(PlanReader& r);
// A column count (1..limit, else `count_msg`), then per column its name, a
// type 1..7 (else `type_msg` with the byte) and an affinity 1..5.
Result<std::vector<DerivedColumn>> read_derived_columns(PlanReader& r, size_t limit, std::string_view count_msg,
                                                        std::string_view type_msg);
Result<Subplan> read_subplan(PlanReader& r, NestingBudget& budget);
Result<CompoundPlan> read_compound(PlanReader& r, NestingBudget& budget);
Result<DerivedTable> read_derived(PlanReader& r, NestingBudget& budget);
// The body, outer SELECT, base and subplans of a derived table whose name
// and columns the caller has read.
Result<DerivedTable> read_derived_rest(PlanReader& r, NestingBudget& budget, std::string name,
                                       std::vector<DerivedColumn> columns);
Result<PlanStmt> read_statement(PlanReader& r, NestingBudget& budget);

// The whole envelope and statement, refusing trailing bytes, without the
// schema comparison and the validator: the first two steps of decode_plan.
Result<CompiledPlan> read_plan(std::span<const uint8_t> bytes);

// Writers: exact mirrors of the readers. They cannot fail.
void write_plan_string(Bytes& out, std::string_view s);
void write_optional_program(Bytes& out, const std::optional<ExprProgram>& p);
void write_collation(Bytes& out, const CollationRef& c);
void write_key_parts(Bytes& out, const std::vector<KeyPart>& parts);
void write_fts_query(Bytes& out, const FtsQuery& q);
void write_access_path(Bytes& out, const AccessPath& path);
void write_window(Bytes& out, const WindowSpec& w);
void write_order_keys(Bytes& out, const std::vector<OrderKey>& keys);
void write_limit(Bytes& out, const std::optional<IntOrParam>& v);
void write_select(Bytes& out, const SelectPlan& s);
void write_optional_projection(Bytes& out, const OptionalProjection& p);
void write_subplan(Bytes& out, const Subplan& s);
void write_compound(Bytes& out, const CompoundPlan& c);
void write_derived_columns(Bytes& out, const std::vector<DerivedColumn>& cols);
void write_derived(Bytes& out, const DerivedTable& d);
void write_statement(Bytes& out, const PlanStmt& stmt);

}  // namespace orvane::plan
