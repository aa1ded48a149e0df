// Lowering: one bound expression to one verified expression program.
//
// Code is generated in post order (operands left to right, then the node's
// instruction); CASE and COALESCE get forward jumps that are back-patched.
// Every program passes ExprProgram::verify before it is returned, so a
// program from here has passed the same checks as one decoded from a stored
// plan. AND and OR have no jumps: both operands are always evaluated.
#pragma once

#include <cstdint>
#include <vector>

#include "sql/binder/bound.h"
#include "types/expr/program.h"
#include "types/result.h"

namespace orvane::sql::lower {

Result<ExprProgram> compile_expr(const BoundExpr& e);
Status codegen(const BoundExpr& e, std::vector<Instr>& instrs, ValueList& consts);
// Appends a constant; refused once the pool holds 65535.
Result<uint16_t> add_const(ValueList& consts, Value v);
orvane::CmpOp cmp_kind(BinaryOp op);

}  // namespace orvane::sql::lower
