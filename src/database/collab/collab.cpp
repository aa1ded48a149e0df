/*
 * Applies a batch of splices to text cells in one write transaction and answers each edit
 * separately. submit_batch sorts the edits, opens a session over a footprint that covers them, and
 * runs each as an UPDATE at the position that position_of derives from the edits already applied
 * to its key. A savepoint taken before each UPDATE lets a failed one be undone alone, provided
 * undo_is_exact agrees; otherwise the session is rolled back and an error returned. Edits that got
 * through wait in a pending list, because their answers depend on the commit.
 */
#include "database/collab/collab.h"

#include <algorithm>
#include <map>
#include <numeric>

#include "core/engine/savepoint.h"
#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "sql/dbref.h"

namespace orvane::collab {
namespace {

// 2^63, the first offset an int64_t cannot hold. The position arithmetic is signed, so edits from
// here up are answered lost.
constexpr uint64_t kFirstUnsafeAt = uint64_t{1} << 63;

constexpr const char* kInexactUndo =
    "submit_batch: a member failed after allocating from a dirty transaction, so the per-member undo is not exact "
    "(#162). The batch is refused rather than committed with a shared page \xE2\x80\x94 resubmit it.";

// An applied edit, in coordinates of the text before the batch.
struct Applied {
  uint64_t start = 0;
  uint64_t end = 0;
  int64_t delta = 0;
};

uint64_t end_of(const BatchEdit& e) {
  uint64_t end = 0;
  // A removal that runs past the range saturates instead of wrapping, so the edit still overlaps
  // whatever starts after it.
  if (__builtin_add_overflow(e.at, e.remove, &end)) end = UINT64_MAX;
  return end;
}

// Where the edit lands after the applied edits of its key; none when it
// overlaps one of them or its position leaves the signed range.
std::optional<int64_t> position_of(const BatchEdit& e, const std::vector<Applied>& applied) {
  if (e.at >= kFirstUnsafeAt) return std::nullopt;
  const uint64_t end = end_of(e);
  int64_t pos = static_cast<int64_t>(e.at);
  for (const Applied& a : applied) {
    // Ranges are half-open: with 3..8 applied, an edit of 5..6 or an insertion at 5 overlaps,
    // while one that starts at 8 does not.
    if (a.start < end && e.at < a.end) return std::nullopt;
  }
  for (const Applied& a : applied) {
    if (a.start <= e.at && __builtin_add_overflow(pos, a.delta, &pos)) return std::nullopt;
  }
  if (pos < 0) return std::nullopt;
  return pos;
}

// Whether rolling back to `before` restores the transaction exactly: no
// page written in place since, and no page allocated since unless nothing
// at all was dirty then and nothing is now.
bool undo_is_exact(EngineTxn& txn, const SavepointState& before) {
  if (txn.inplace_count() != before.pages.inplace_count) return false;
  if (txn.pages_allocated() == before.pages.pages_allocated) return true;
  return before.pristine() && savepoint_state(txn).pristine();
}

}  // namespace

std::string_view outcome_word(EditOutcome o) {
  switch (o) {
    case EditOutcome::Committed: return "committed";
    case EditOutcome::Provisional: return "provisional";
    case EditOutcome::Lost: return "lost";
    case EditOutcome::Deadline: return "deadline";
  }
  return "lost";
}

Result<std::vector<EditAnswer>> submit_batch(Database& db, std::string_view table, std::string_view column,
                                             std::span<const BatchEdit> edits) {
  std::vector<EditAnswer> answers(edits.size());
  if (edits.empty()) return answers;
  std::vector<size_t> order(edits.size());
  // Indexes are sorted instead of the edits, so that answers keep the caller's order.
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (edits[a].seq != edits[b].seq) return edits[a].seq < edits[b].seq;
    return edits[a].editor < edits[b].editor;
  });
  // The oldest view among the edits opens the footprint; each UPDATE later runs with its own snap.
  uint64_t base = UINT64_MAX;
  for (const BatchEdit& e : edits) base = std::min(base, e.snap);

  const std::string t = sql::quote_ident(table);
  const std::string c = sql::quote_ident(column);
  const std::string update = "UPDATE " + t + " SET " + c + " = splice(" + c + ", $1, $2, $3) WHERE id = $4";
  auto params_of = [](const BatchEdit& e, uint64_t pos) {
    return ValueList{Value::integer(static_cast<int64_t>(pos)), Value::integer(static_cast<int64_t>(e.remove)),
                     Value::text(e.insert), Value::integer(e.key)};
  };
  std::vector<Database::BatchStatement> footprint;
  footprint.push_back({"SELECT " + c + " FROM " + t + " WHERE id = $1", ValueList{Value::integer(edits[0].key)}});
  // The footprint uses the original offsets, since the shifted ones are known only once earlier
  // edits have succeeded.
  for (const BatchEdit& e : edits) footprint.push_back({update, params_of(e, e.at)});
  ORV_ASSIGN(auto session, db.batch_write_footprint(base, footprint));

  std::map<int64_t, std::vector<Applied>> applied;
  std::vector<size_t> pending;
  auto lose = [&](size_t i) { answers[i] = EditAnswer{EditOutcome::Lost, db.current_epoch()}; };
  for (size_t i : order) {
    const BatchEdit& e = edits[i];
    std::vector<Applied>& mine = applied[e.key];
    const std::optional<int64_t> pos = position_of(e, mine);
    if (!pos) {
      lose(i);
      continue;
    }
    const SavepointState before = savepoint_state(session->txn());
    auto r = session->query(e.snap, update, params_of(e, static_cast<uint64_t>(*pos)));
    if (r.ok()) {
      // Recorded in coordinates of the original text, not at `pos`, because later edits of the key
      // give theirs that way too. Replacing 4 bytes with 6 gives a delta of 2.
      mine.push_back(Applied{e.at, end_of(e),
                             static_cast<int64_t>(e.insert.size()) - static_cast<int64_t>(e.remove)});
      pending.push_back(i);
      continue;
    }
    // Only these two kinds cost the edit alone; any other error ends the batch, with the edits
    // applied so far.
    const ErrorKind kind = r.error().kind();
    if (kind != ErrorKind::TypeMismatch && kind != ErrorKind::WriteConflict) {
      WriteSession::rollback(std::move(session));
      return std::move(r).error();
    }
    if (!undo_is_exact(session->txn(), before)) {
      WriteSession::rollback(std::move(session));
      return EngineError::unsupported(kInexactUndo);
    }
    rollback_to_inner(session->txn(), before);
    lose(i);
  }
  if (pending.empty()) {
    WriteSession::rollback(std::move(session));
    return answers;
  }
  Status committed = WriteSession::commit(std::move(session));
  if (!committed.ok()) {
    // A conflict at commit is an answer, not an error: the pending edits become lost together,
    // since they shared one transaction.
    if (committed.error().kind() != ErrorKind::WriteConflict) return std::move(committed).error();
    for (size_t i : pending) lose(i);
    return answers;
  }
  const bool replica = db.sync_role() == 1;
  const uint64_t epoch = replica ? db.current_epoch() : 0;
  for (size_t i : pending) {
    answers[i] = EditAnswer{replica ? EditOutcome::Provisional : EditOutcome::Committed, epoch};
  }
  return answers;
}

}  // namespace orvane::collab
