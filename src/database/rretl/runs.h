// Column transforms in place: apply a lens to a column as one numbered run,
// revert the run exactly, or carry its edited outputs back through the
// inverse. May use: the run bookkeeping (lineage.h), the lens registry
// (lens.h), the handle's write sessions and the stored-function call.
//
// Each operation is one write session that commits whole or leaves no
// trace; only a failed apply leaves a "failed" lineage row, written after
// its own session rolled back. Every per-row UPDATE must change exactly one
// row. Revert and put-back run the functions the run recorded (by hash in
// its lineage row), never what the lens name holds now. The calling thread
// must not hold a write session on the same database.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "database/rretl/lens.h"
#include "types/blake3.h"
#include "types/result.h"

namespace orvane {

class Database;
class WriteSession;

struct RunReport {
  int64_t run_id = 0;
  uint64_t rows = 0;
  uint64_t residuals = 0;
};

// forward over every row of `table`.`column` (rex beside it for a residual
// lens), verified through the inverse before the commit.
Result<RunReport> rretl_apply(Database& db, std::string_view pair, std::string_view table, std::string_view column);
// Restores the sources of the newest applied run of its column; refused
// when the column changed since the run.
Result<RunReport> rretl_revert(Database& db, int64_t run_id);
// Carries the column, edits included, back through the inverse, each row
// proven to map forward to its current value.
Result<RunReport> rretl_putback(Database& db, int64_t run_id);

namespace rretl {

class HeldResiduals;

// What revert_rows needs besides the table: the recorded functions, the
// run, the hasher that receives every restored value, the UPDATE text.
// `written`, when given, receives the column digest of the rows as written,
// each page read back once it is through, where every UPDATE rewrites just
// the row its key names; it is left empty when they may not, and the
// caller then reads the column again. `output_hash`: the run's output
// digest, which the column must still have, else the revert is refused as
// changed outside the pipeline, whatever else the restore met.
struct RevertContext {
  const lens::Lens* lens = nullptr;
  int64_t run_id = 0;
  Blake3* hasher = nullptr;
  std::string_view update_sql;
  std::optional<Blake3>* written = nullptr;
  std::string_view output_hash;
  // The run's residuals as its residual check read them, when held; used
  // where every UPDATE rewrites just its own row, so nothing the restore
  // runs can have changed them since.
  const HeldResiduals* held = nullptr;
};
Result<uint64_t> revert_rows(WriteSession& txn, std::string_view tbl, std::string_view key_column,
                             std::string_view col, const RevertContext& context);

struct PutbackContext {
  const lens::Lens* lens = nullptr;
  int64_t run_id = 0;
  uint64_t* reverified = nullptr;
  std::string_view update_sql;
};
Result<uint64_t> putback_rows(WriteSession& txn, std::string_view tbl, std::string_view key_column,
                              std::string_view col, const PutbackContext& context);

}  // namespace rretl
}  // namespace orvane
