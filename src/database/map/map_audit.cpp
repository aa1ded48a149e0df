// The consistency audit over maps, applied runs and the content store. It
// stands here because it checks maps as well as runs; it only reads, each
// statement in autocommit, and reports problems as findings.
#include <map>
#include <set>

#include "core/engine/engine.h"
#include "database/handle/lib.h"
#include "database/ingest/ingest.h"
#include "database/map/map.h"
#include "database/rretl/lineage.h"
#include "database/rretl/store.h"

namespace orvane {

namespace {

using Findings = std::vector<std::string>;

// Keeps only the error of a Result and drops its value, so that functions and callbacks returning
// Status can pass on the outcome of a walk.
template <class T>
Status status_of_walk(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return ok_status();
}

// A map that cannot be loaded, resolved or checked becomes a finding and the loop goes on, so one
// broken map does not hide the others. An error is returned only when the list of names, the table
// listing or the state query fails.
Status audit_maps(Database& db, Findings& findings, std::set<std::pair<std::string, std::string>>& defined) {
  ORV_ASSIGN(auto names, rretl_maps(db));
  ORV_ASSIGN(TableListing tables, db.list_tables());
  const bool state_exists = has_table(tables, "rretl_map_state");
  for (const std::string& name : names) {
    auto spec = rretl_map::load_map(db, name);
    if (!spec.ok()) {
      findings.push_back("map `" + name + "`: its stored record cannot be read (" + spec.error().display() + ")");
      continue;
    }
    auto resolved = rretl_map::resolve_map(db, *spec);
    if (!resolved.ok()) {
      findings.push_back("map `" + name + "`: no longer resolves (" + resolved.error().display() +
                         ") \u2014 syncing it is impossible until this is fixed");
      continue;
    }
    for (const auto& t : *resolved) {
      // Whether the state table and the target exist comes from the one listing taken before the
      // loop, so the loop lists no tables again.
      auto check = rretl_map::check_table_pair(db, name, t, state_exists, has_table(tables, t.target));
      if (!check.ok()) {
        findings.push_back("map `" + name + "`: `" + t.source + "` \u2192 `" + t.target + "` cannot be checked (" +
                           check.error().display() + ")");
      } else {
        for (const auto& d : check->diverged) findings.push_back("map `" + name + "`: " + d);
        // Only a refusal of the whole pair is a finding (refused rows are
        // left to the map check); a key may hold any words, so the flag
        // decides, not the text.
        if (check->table_refused) {
          for (const auto& c : check->conflicts) findings.push_back("map `" + name + "`: " + c);
        }
      }
      // Entered even when the check above failed: the mapping is still defined, so its sync state
      // must not be reported as left over below.
      defined.emplace(name, t.target);
    }
  }
  // Without the state table nothing can be left over, and the query below would fail on the
  // missing table.
  if (!state_exists) return ok_status();
  // DISTINCT gives one finding for each map and target, however many rows of state they hold.
  ORV_ASSIGN(Rows rows, autocommit_rows(db, "SELECT DISTINCT map, tbl FROM rretl_map_state ORDER BY map, tbl", {}));
  for (const auto& row : rows) {
    std::pair<std::string, std::string> key{value_as_text(row.at(0)), value_as_text(row.at(1))};
    if (defined.count(key)) continue;
    findings.push_back("sync state for map `" + key.first + "` target `" + key.second +
                       "` belongs to no defined mapping \u2014 left over from a dropped or redefined map; no sync will "
                       "clean it");
  }
  return ok_status();
}

// Walks the keys of the target column and looks up the residuals of the run for each row. This
// costs one query per row, so the time grows with the size of the table.
Status audit_residual_presence(Database& db, const rretl::TargetColumn& target, std::string_view col, int64_t run_id,
                               Findings& findings) {
  const auto run = rretl::autocommit_runner(db);
  return status_of_walk(rretl::walk_column(run, target.table, target.key_column, col,
                                           [&](const Value& k, const Value&) -> Status {
                                             // Residuals are looked up by the digest of the key,
                                             // not by the key itself; the parameters follow the
                                             // order of $1 and $2.
                                             const Value p[] = {Value::integer(run_id), digest_value(k)};
                                             ORV_ASSIGN(Rows rows, autocommit_rows(db,
                                                                                   "SELECT count(*) FROM rretl_residual "
                                                                                   "WHERE run_id = $1 AND pk_enc = $2",
                                                                                   p));
                                             // The shape is tested before the value is read, so
                                             // as_int() is called on an integer only. Just a count
                                             // of exactly 0 is a finding.
                                             if (!rows.empty() && !rows[0].empty() &&
                                                 rows[0][0].kind() == ValueKind::Int && rows[0][0].as_int() == 0) {
                                               findings.push_back("run " + std::to_string(run_id) + ": row " +
                                                                  k.debug_string() + " of `" + target.table + "." +
                                                                  std::string(col) +
                                                                  "` has NO residual \u2014 what was lost is gone, "
                                                                  "and unwinding that row is impossible");
                                             }
                                             return ok_status();
                                           }));
}

// Goes over the same rows twice: first to learn the newest run of each column, then to check each
// run against its residuals, its pair and its target.
Status audit_runs(Database& db, Findings& findings) {
  ORV_ASSIGN(Rows rows, autocommit_rows(db,
                                        "SELECT run_id, lens, tbl, col, output_hash, residual_hash FROM rretl_lineage "
                                        "WHERE outcome = 'applied' ORDER BY run_id",
                                        {}));
  std::map<std::pair<std::string, std::string>, int64_t> newest;
  for (const auto& row : rows) {
    ORV_ASSIGN(int64_t id, expect_int(row.at(0)));
    // The rows come in ascending run_id, so a later run overwrites an earlier one: runs 3 and 7 on
    // the same column leave 7. Without the ORDER BY the wrong run could be taken as the newest.
    newest[{value_as_text(row.at(2)), value_as_text(row.at(3))}] = id;
  }
  const auto run = rretl::autocommit_runner(db);
  for (const auto& row : rows) {
    ORV_ASSIGN(int64_t id, expect_int(row.at(0)));
    const std::string lens_name = value_as_text(row.at(1)), tbl = value_as_text(row.at(2)),
                      col = value_as_text(row.at(3));
    const std::string run_text = "run " + std::to_string(id);
    ORV_ASSIGN(auto digest, residual_digest(run, id));
    if (digest.first != value_as_text(row.at(5))) {
      findings.push_back(run_text +
                         ": its stored residuals no longer hash to what the apply wrote \u2014 tampered or deleted at "
                         "rest; unwinding would fabricate data");
    }
    // A pair that cannot be loaded does not end the checks of this run: the column hash below does
    // not need it, and the residual walk tests lens.ok() again.
    auto lens = lens::load_lens(db, lens_name);
    if (!lens.ok()) {
      findings.push_back(run_text + ": its pair `" + lens_name + "` cannot be loaded (" + lens.error().display() +
                         ") \u2014 unwinding this run is currently impossible");
    }
    // The walks below need the table and its key column, so a run whose target is gone stops here.
    auto target = rretl::check_target(db, tbl, col);
    if (!target.ok()) {
      findings.push_back(run_text + ": its target `" + tbl + "." + col + "` is gone (" + target.error().display() + ")");
      continue;
    }
    // Only the newest run is compared, since an older run's output may have been replaced by a
    // later run on the same column.
    if (newest[{tbl, col}] == id) {
      Blake3 h;
      // A failed read ends the whole audit with an error, while a hash that differs is only a
      // finding.
      ORV_TRY(status_of_walk(rretl::column_digest_autocommit(db, target->table, target->key_column, col, h)));
      if (rretl::digest_hex(h) != value_as_text(row.at(4))) {
        findings.push_back(run_text + ": `" + tbl + "." + col +
                           "` no longer hashes to the run's output \u2014 edited outside the pipeline (revert will "
                           "refuse; putback remains available)");
      }
    }
    // Not limited to the newest run, because residuals are looked up by run_id and each run has to
    // have its own.
    if (lens.ok() && lens->rex) ORV_TRY(audit_residual_presence(db, *target, col, id, findings));
  }
  return ok_status();
}

}  // namespace

// Problems are the result and not an error: a damaged database returns ok with a filled list. An
// error means that the audit itself could not go on, and the findings gathered so far are not
// returned.
Result<std::vector<std::string>> rretl_fsck(Database& db) {
  Findings findings;
  std::set<std::pair<std::string, std::string>> defined;
  ORV_TRY(audit_maps(db, findings, defined));
  ORV_ASSIGN(TableListing tables, db.list_tables());
  // Without the lineage table the query for applied runs would fail, so this part is left out and
  // the audit goes on to the store.
  if (has_table(tables, "rretl_lineage")) ORV_TRY(audit_runs(db, findings));
  // The store keeps its own tables: a dropped lineage table must not hide a
  // damaged version or archive.
  ORV_TRY(rretl_store::fsck_store(db, findings));
  return findings;
}

}  // namespace orvane
