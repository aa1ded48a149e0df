// The integrity check: the page accounting of a whole database file.
//
// Every page of the data region (first data page up to, not including, the
// high-water page) must have exactly one owner: a tree (the catalog, every
// tree a catalog entry names, the freelist, the extent map), a freelist
// entry, or an extent run (mapped by the extent map or listed by a run-list
// freelist entry); and the extent map must list exactly the extent values
// the trees refer to. The first inconsistency found is reported as Corrupt;
// nothing is repaired.
//
//   ORV_TRY(engine->verify());   // declared on Engine, defined in verify.cpp
//
// Engine::verify takes the writer lock (blocking) and begins a write
// transaction, so no commit changes the file while it reads; it always
// aborts that transaction, which gives the lock back, also on failure.
// Readers are not disturbed. Runs on the calling thread.
#pragma once

#include <cstdint>
#include <vector>

#include "types/result.h"

namespace orvane {

class WriteTxn;

// Checks the state `txn` stands on (its catalog, freelist and extent-map
// roots and its high-water page). Reads only; the caller owns `txn` and
// ends it. Errors of the walks, cursors and freelist decoders come back as
// they are; inconsistencies are Corrupt with the messages below:
//   "two cells reference one extent"
//   "bad extent map entry"
//   "extent map disagrees with tree references ({} mapped, {} referenced)"
//   "bad freelist key length"
//   "page {} listed twice in freelist"
//   "extent runs overlap: {}+{} and {}+{}"
//   "page {} both freelisted and inside a run"
//   "page {} both tree-reachable and inside a run"
//   "page {} both reachable and freelisted"
//   "page {} leaked: neither reachable, freelisted, nor in a run"
//   "page {} recorded outside the data region"
//   "page {} is inside an extent run but the log still holds a page image of it"
// `logged` lists the pages the published log records would write back on a
// replay (see
// WalFile::logged_pages). Extent bytes bypass the log, so a run must never
// cover one of them: the replay would write the old image over the extent.
// No engine path makes a logged page part of a run (a page freed from a
// tree goes to a page list, and only runs are handed out as runs), which is
// why commits need no checkpoint before they write a reused run; this check
// keeps that promise watched.
// Every tree is then checked for key order (btree::check_key_order).
Status verify_page_accounting(WriteTxn& txn, const std::vector<uint64_t>& logged = {});

// Checks every row of every live table against its columns (the stored
// bytes are exactly the encoding of the values they decode to, a NOT NULL
// column that is not computed holds a value, the row is
// stored under its own primary key), and that the trees of every live table
// agree: the table tree's catalog count equals its rows, and every index
// without a predicate holds exactly
// the entries its rows give it (an entry per row with no NULL key part,
// pointing at that row), as many as its catalog entry counts. An index with
// expression parts is checked when the bundle has its programs. Messages
// (Corrupt) name the table and the index:
//   "table `{}` holds {} rows but its catalog entry counts {}"
//   "index `{}` of table `{}` misses the entry of a row"
//   "index `{}` of table `{}` has an entry pointing at another row"
//   "index `{}` of table `{}` holds {} entries (its catalog entry counts {}) for {} rows that have one"
//   "table `{}` holds a row that does not decode: {}"
//   "table `{}` holds a row whose bytes are not its values' encoding"
//   "table `{}` holds a NULL in NOT NULL column `{}`"
//   "table `{}` holds a row under a key that is not its primary key"
// (an unnamed index is named "#n", its tree id). Runs after the page
// accounting, which proves the trees walkable.
class EngineTxn;
Status verify_indexes(EngineTxn& txn);

}  // namespace orvane
