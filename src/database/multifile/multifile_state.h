// What a handle keeps of other database files: the attached databases (the
// TEMP database among them, under "temp") and the TEMP views held in memory.
// Each list has its own reader-writer lock; where both are taken, the
// attached list comes first.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/handle/plancache.h"
#include "types/footprint.h"

namespace orvane {
class Database;
}

namespace orvane::sql::dbref {
struct RouteCatalog;
}

namespace orvane::multifile {

struct AttachedDb {
  std::shared_ptr<Database> db;
  std::string name;  // as written in ATTACH, or "temp"
  // A file this handle created for itself (":memory:" and the TEMP
  // database): removed with its companions when detached or closed.
  bool remove_on_detach = false;
};

struct CrossFilePlan;

struct TempView {
  std::string query;  // the SELECT text
  std::string ddl;    // the CREATE VIEW text without "temp."
};

class HandleState {
 public:
  HandleState() = default;
  HandleState(const HandleState&) = delete;
  HandleState& operator=(const HandleState&) = delete;
  // Closes the attached databases and removes the files made for this handle.
  ~HandleState();

  std::shared_mutex attached_lock;
  std::vector<AttachedDb> entries;
  uint64_t generation = 0;  // grows on every ATTACH, DETACH and TEMP creation

  std::shared_mutex views_lock;
  std::map<std::string, TempView> temp_views;  // exact, byte-ordered names

  // Prepared cross-file reads, by plan hash; emptied by every change of the
  // attached list. Taken after the attached list, never before it.
  std::shared_mutex plans_lock;
  std::unordered_map<PlanHash, std::shared_ptr<const CrossFilePlan>, PlanHashHasher> cross_file_plans;
  std::atomic<bool> has_cross_file_plans{false};

  // Mirrors of the two sizes, read without a lock by the routing fast path.
  std::atomic<size_t> attached_count{0};
  std::atomic<size_t> view_count{0};
  std::atomic<uint64_t> views_generation{0};  // grows on every TEMP view change

  // The table and view names routing last read, and what they were read
  // at: the commit epoch of main and of each attached file, in list order,
  // then the attached list's and the TEMP views' generations.
  std::mutex route_names_lock;
  std::vector<uint64_t> route_names_at;
  std::shared_ptr<const sql::dbref::RouteCatalog> route_names;
};

// Closes the entry's database; a temporary file goes with its "-wal" and
// ".wlock" companions (failures ignored).
void close_entry(AttachedDb entry);

}  // namespace orvane::multifile
