/*
 * Reads view definitions from the catalog under a brief snapshot, then filters and cleans the raw
 * records in a separate step that also works on records already scanned.
 */
#include "database/stored_views.h"

#include "core/engine/read.h"
#include "database/lib.h"
#include "types/expr/utf8.h"

namespace orvane::multifile {

Result<std::vector<std::pair<std::string, std::string>>> load_stored_views(Database& db) {
  ORV_ASSIGN(ReadSnapshot snap, db.engine().begin_read());
  auto records = [&]() {
    SnapshotReader reader(snap);
    return reader.system_record_scan("view/", "view0");
  }();
  // Released before either result is checked, so a failed scan still gives the snapshot back; the
  // scan's error is reported first.
  Status released = snap.release();
  if (!records.ok()) return std::move(records).error();
  if (!released.ok()) return std::move(released).error();
  return stored_views_of(std::move(records.value()));
}

std::vector<std::pair<std::string, std::string>> stored_views_of(
    std::vector<std::pair<std::string, std::string>> records) {
  std::vector<std::pair<std::string, std::string>> views;
  for (auto& [key, text] : records) {
    // A bare "view/" (5 bytes) has no name and is skipped.
    if (key.size() <= 5 || key.compare(0, 5, "view/") != 0) continue;
    views.emplace_back(utf8::lossy(std::string_view(key).substr(5)), utf8::lossy(text));
  }
  return views;
}

}  // namespace orvane::multifile
