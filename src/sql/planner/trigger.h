// Trigger bodies, WHEN conditions and procedure arguments compiled for one
// trigger table and event. NEW.column and OLD.column become statement
// parameters; each compiled piece carries the list telling the executor
// which pseudo-row column feeds which slot (entry k feeds slot k).
//
// Body DML is planned with the catalog's row-level-security policies: their
// session values take the slots after the NEW/OLD references and are filled
// from the firing statement, and the plan's policy stamps let the trigger
// catalog notice stale policies and recompile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/plan/plan.h"
#include "sql/planner/prepare.h"

namespace orvane::planner::trigger {

struct PseudoRowRef {
  enum class Side : uint8_t { New = 0, Old = 1 };
  Side side = Side::New;
  uint16_t column = 0;
  friend bool operator==(const PseudoRowRef&, const PseudoRowRef&) = default;
};
using PseudoRefs = std::vector<PseudoRowRef>;

struct TriggerRowAvailability {
  const TableDef* table = nullptr;
  bool new_available = false;
  bool old_available = false;
};

struct TriggerProgram {
  ExprProgram program;
  PseudoRefs references;
};

struct DmlStep {
  PseudoRefs references;
  Box<CompiledPlan> plan;
};
struct VetoStep {
  std::string message;  // empty for RAISE(IGNORE)
  std::optional<TriggerProgram> condition;
  bool ignore = false;
};
struct ExprsStep {
  std::vector<ExprProgram> programs;  // the items', then the WHERE's when present
  PseudoRefs references;
};
using TriggerStep = std::variant<DmlStep, VetoStep, ExprsStep>;

// `env` names the host functions and collations the texts may call.
Result<std::vector<TriggerStep>> compile_body(std::string_view body, const TableDef& table, const Schema& schema,
                                              const PolicySet& policies, bool new_available, bool old_available,
                                              const sql::SqlEnv& env = {});
Result<TriggerProgram> compile_when(std::string_view text, const TableDef& table, bool new_available,
                                    bool old_available, const sql::SqlEnv& env = {});
Result<TriggerProgram> compile_procedure_args(std::string_view text, const TableDef& table, bool new_available,
                                              bool old_available, const sql::SqlEnv& env = {});

Status rewrite_pseudo_rows(sql::Expr& e, const TriggerRowAvailability& rows, PseudoRefs& refs);
Result<sql::Expr> resolve_pseudo_column(const TriggerRowAvailability& rows, PseudoRowRef::Side side,
                                        std::string_view column, PseudoRefs& refs);

}  // namespace orvane::planner::trigger
