// Room database/spellfn: stored SQL functions' records and registry.
// May use: the handle, operator definitions and the procedure language.
//
// Stored SQL functions: their "func"/"funch" records, the registry a compile
// context binds calls against; the scalar call itself sits beside the
// interpreter (`spell/interp/scalar.h`).
//
//   ORV_ASSIGN(auto fns, spellfn::register_stored_functions(reader));
//   env.stored_functions = std::move(fns);
//
// A stored function runs with no database: every `ProcDb` operation of its
// run is refused, and the definition and loading paths refuse code that
// would reach one.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "database/exec/fn_env.h"
#include "spell/emit/emit.h"
#include "spell/interp/scalar.h"
#include "spell/ir/proc.h"
#include "sql/binder/binder.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane {
class Database;
class SnapshotReader;
}  // namespace orvane

namespace orvane::spellfn {

struct StoredFunction {
  std::string name;
  std::array<uint8_t, 32> hash{};
  uint16_t param_count = 0;
};

// The "func" records in key order (by name bytes); malformed values are
// skipped without an error.
Result<std::vector<StoredFunction>> load_stored_functions(const SnapshotReader& reader);

// The stored functions as the binder's registry, registered in key order
// with `SqlEnv::register_function`.
Result<std::vector<sql::StoredFunction>> register_stored_functions(const SnapshotReader& reader);

// The committed catalog's stored functions as the binder's registry, read on
// a snapshot of its own, for compiles that have no snapshot at hand (column
// defaults, trigger bodies). A failed read gives none: a call then fails to
// bind with the unknown-function error.
std::vector<sql::StoredFunction> committed_registry(const Database& db);

// The "func" record value of a blob: version 1, its hash, the parameter count.
std::string func_record_value(const std::array<uint8_t, 32>& hash, uint16_t param_count);

// Validates, encodes and stores a front end's output as a stored function
// (one write transaction for both records); (name, 64-digit hex hash).
// Refuses a procedure that runs SQL.
Result<std::pair<std::string, std::string>> store_function(Database& db, spell::EmittedProc emitted);

// Adds every stored function of the committed catalog, with its compiled
// blob, to an execution's function snapshot; a blob that fails to load is
// kept as that function's error. A failed scan adds nothing, so calls
// answer the redefined-or-dropped refusal.
void add_stored_functions(const Database& db, StoredFnSnapshot& fns);

// The scalar call of a stored function (it lives beside the interpreter).
using spell::call_stored_scalar;

}  // namespace orvane::spellfn
