// Column defaults of INSERT and the deferred foreign-key obligations of a
// write transaction.
//
// Deferred obligations belong to the write transaction that made them, not
// to the thread: a thread may hold sessions on two files, or lead a group
// commit on one file while its own session on another has obligations
// pending. The list lives in the transaction's attached state, so only that
// transaction's commit checks it and its rollback (or drop) discards it.
// Runs on the transaction's thread.
#pragma once

#include <cstdint>
#include <vector>

#include "core/engine/engine.h"
#include "types/expr/eval.h"
#include "types/result.h"
#include "types/schema/schema.h"
#include "types/value.h"

namespace orvane {

// One deferred foreign-key obligation: the key values to look for, the
// foreign key's position in its child table and the child table's id.
struct FkObligation {
  ValueList key;
  uint32_t fk_position = 0;
  uint32_t child_table = 0;
  friend bool operator==(const FkObligation&, const FkObligation&) = default;
};

namespace exec {

// The value an INSERT stores for a column it leaves out. `instant` is the
// statement's time in microseconds since 1970 (the same for every row of a
// statement); an expression default reads its text rendering as parameter
// 0 and no column.
Result<Value> eval_column_default(const DefaultValue& def, int64_t instant, CallEnv* env);

// Appends the obligations, in order, to `txn`'s pending list. An empty list
// leaves it untouched.
void defer_fk_checks(EngineTxn& txn, std::vector<FkObligation> obligations);

// Takes the whole pending list of `txn` (commit checks it; rollback drops
// it), leaving it empty.
std::vector<FkObligation> take_deferred_fk(EngineTxn& txn);

}  // namespace exec
}  // namespace orvane
