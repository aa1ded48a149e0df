// Room database/collab: batches of sub-edits of one text cell from several
// editors, applied in one write transaction with one answer per edit.
// May use: the handle (batch footprints, write sessions), the engine's
// light savepoints and its current epoch. Nothing below src/database
// includes it.
//
//   std::vector<collab::BatchEdit> edits = ...;   // positions in the text before the batch
//   ORV_ASSIGN(auto answers, collab::submit_batch(db, "doc", "body", edits));
//
// Positions of a batch refer to the cell text before the batch, so the same
// edits give the same text in whatever order they arrive: edits are applied
// in (seq, editor) order, each shifted by the length changes of the edits
// of the same key applied before it; one that overlaps an applied edit of
// its key, or whose UPDATE fails on a type error or a write conflict, is
// undone alone and answered lost; the rest commit together.
//
// Threading: runs on the caller's thread and holds the writer lock from the
// footprint to the commit; a thread that already holds it gets the lock's
// re-entry error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace orvane {
class Database;
}

namespace orvane::collab {

struct BatchEdit {
  std::string insert;
  int64_t editor = 0;
  uint64_t snap = 0;  // the commit epoch the editor's view was based on
  uint64_t seq = 0;   // the editors' common order, assigned by the caller
  int64_t key = 0;    // the row's `id`
  uint64_t at = 0;    // byte offset in the text before the batch
  uint64_t remove = 0;
};

enum class EditOutcome : uint8_t { Committed = 0, Provisional = 1, Lost = 2, Deadline = 3 };
std::string_view outcome_word(EditOutcome o);

struct EditAnswer {
  EditOutcome outcome = EditOutcome::Lost;
  uint64_t epoch = 0;
};

// One answer per edit, in the order of `edits`.
Result<std::vector<EditAnswer>> submit_batch(Database& db, std::string_view table, std::string_view column,
                                             std::span<const BatchEdit> edits);

}  // namespace orvane::collab
