// Savepoints of the engine's write transaction: points inside the one write
// transaction it can return to without aborting (SQL SAVEPOINT / RELEASE /
// ROLLBACK TO, the implicit savepoint around an executemany or a DDL
// statement, the per-member undo of the group-commit leader), plus reset for
// reusing a transaction and the optional "[sp] " trace lines (environment
// variable SP_TRACE, read at every trace point).
//
// Committed pages are never changed (copy-on-write; in-place mode keeps
// undo images), but the transaction's own dirty pages are changed in place.
// A full savepoint is therefore a copy of the roots and bookkeeping taken at
// once, plus a page-image layer the page map fills lazily (see the
// savepoint section of core/pagestore/write_txn.h).
//
//   SavepointToken sp = savepoint_full(txn);
//   ... writes ...
//   ORV_TRY(rollback_to_savepoint(txn, sp));   // token stays live
//   ORV_TRY(release_savepoint(txn, sp));       // closes it and newer ones
//
// Not part of a savepoint: the bundle, the read set,
// the key-prefix map, the watermark cache, the work-row counters and the
// begin meta. A rollback drops the change-capture cache, so the next row
// write reads the control record as the rollback left it.
//
// Threading: everything runs on the thread that owns the transaction. A
// token belongs to one transaction; its layer is named by (depth, epoch),
// so a token of a closed layer (or of another transaction) is refused.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "core/engine/catalog_tree.h"
#include "core/engine/txn_sets.h"
#include "core/pagestore/write_txn.h"
#include "types/result.h"

namespace orvane {

class EngineTxn;

// The light savepoint: roots, the rooted tables and page-level bookkeeping,
// no layer.
struct SavepointState {
  WriteTxn::PageMapState pages;
  std::map<std::pair<uint32_t, uint32_t>, TreeRoots::Item> roots;
  std::set<uint32_t> rooted;
  bool pristine() const { return pages.pristine; }
};

// What a full savepoint returns; the caller keeps it and passes it back.
struct SavepointToken {
  WriteSet write_summary;
  SavepointState state;
  WriteTxn::ExtentState extents;
  uint64_t depth = 0;  // index of the savepoint's layer
  uint64_t epoch = 0;  // epoch given to that layer
  uint64_t rooted_mask = 0;
  bool schema_changed = false;
};

// Copies the light state; changes nothing.
SavepointState savepoint_state(EngineTxn& txn);
// Copies the full state and opens a layer.
SavepointToken savepoint_full(EngineTxn& txn);
// Returns to the savepoint: roots, bookkeeping, write summary and every page
// the transaction changed since. Newer savepoints close; this one stays
// open. Internal "savepoint layer desync: token depth {} epoch {} vs {} live
// layers" for a dead token (nothing changed); Corrupt "page id {} out of
// bounds" for an image beyond the mapping (roots already restored).
Status rollback_to_savepoint(EngineTxn& txn, const SavepointToken& token);
// Closes the savepoint and every newer one, keeping their changes. An outer
// savepoint still open can undo them. The desync error for a dead token.
Status release_savepoint(EngineTxn& txn, const SavepointToken& token);
// Light undo to `state`: an exact undo only of work begun from a pristine
// state that changed no page in place (the caller compares inplace_count()
// and checks the extent bookkeeping is still empty). Restores the roots and
// the rooted tables but no page content; keeps the counters, extent
// bookkeeping, rooted mask, schema flag and write summary.
void rollback_to_inner(EngineTxn& txn, SavepointState state);
// Back to the begin state for another attempt (group-commit leader): every
// change undone, savepoints dropped, the engine's current bundle, pages
// taken from the high-water mark free again (the mark stays).
void reset_txn(EngineTxn& txn);

}  // namespace orvane
