// The stored views of a database, as the catalog keeps them: one raw record
// per view, keyed "view/" and the view's name, holding its SELECT text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "types/result.h"

namespace orvane {
class Database;
}

namespace orvane::multifile {

// (view name, SQL text) pairs in key order, read on a snapshot of their own.
// Names and texts that are not valid UTF-8 get U+FFFD in place of the bad
// sequences. A snapshot whose reader slot was taken away before the read
// ended is SnapshotEvicted.
Result<std::vector<std::pair<std::string, std::string>>> load_stored_views(Database& db);

// The views among raw catalog records scanned from ["view/", "view0").
std::vector<std::pair<std::string, std::string>> stored_views_of(
    std::vector<std::pair<std::string, std::string>> records);

}  // namespace orvane::multifile
