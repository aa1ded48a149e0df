// Engine handle: open (from a configuration or from the file's own schema),
// catalog bootstrap, schema reload, check compiler, WAL flusher, and the
// read snapshot record.
#include "core/engine/engine.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "core/btree/btree.h"
#include "core/btree/cursor.h"
#include "core/btree/node.h"
#include "core/shm/layout.h"
#include "core/shm/sync_log.h"
#include "core/shm/wal.h"
#include "core/shm/writer_lock.h"
#include "types/blake3.h"

namespace orvane {

namespace {

// The open trace: one line per phase with the time since the last mark.
class OpenTrace {
 public:
  OpenTrace() : on_(std::getenv("ORVANE_OPEN_TRACE") != nullptr) {
    if (on_) clock_gettime(CLOCK_MONOTONIC, &mark_);
  }
  void phase(const char* name) {
    if (!on_) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t us = (static_cast<int64_t>(now.tv_sec) - mark_.tv_sec) * 1000000 + (now.tv_nsec - mark_.tv_nsec) / 1000;
    if (us < 0) us = 0;
    std::fprintf(stderr, "[engine_open] %s: %lldµs\n", name, static_cast<long long>(us));
    clock_gettime(CLOCK_MONOTONIC, &mark_);
  }

 private:
  bool on_;
  timespec mark_{};
};

// Lets the log leave out the unused middle of B-tree pages.
std::pair<uint16_t, uint16_t> btree_page_gap(const uint8_t* page) {
  const btree::Gap g = btree::page_free_gap(std::string_view(reinterpret_cast<const char*>(page), layout::kPage));
  if (g.start > g.end || g.end > layout::kPage) return {4096, 4096};
  return {static_cast<uint16_t>(g.start), static_cast<uint16_t>(g.end)};
}

void install_page_gap_once() {
  static std::once_flag once;
  std::call_once(once, [] { set_wal_page_gap(&btree_page_gap); });
}

BundlePrograms checks_only(std::vector<std::vector<ProgramSlot>> checks) {
  BundlePrograms p;
  const size_t n = checks.size();
  p.check_programs = std::move(checks);
  p.partial_programs.resize(n);
  p.key_expr_programs.resize(n);
  return p;
}

}  // namespace

bool sp_trace_on() {
  // getenv walks the whole environment, and a bulk load asks twice per row.
  // The environment changes only by replacing, adding or removing pointers
  // in the environ array (setenv, unsetenv and putenv alike), so the answer
  // last read stays good while the array holds the same pointers.
  struct Seen {
    char** env = nullptr;
    size_t n = 0;  // entries copied, the closing null included
    char* entries[128];
    const char* entry = nullptr;  // SP_TRACE's own entry when set
    bool on = false;
  };
  static constexpr char kName[] = "SP_TRACE=";
  thread_local Seen seen;
  char** env = environ;
  if (env != nullptr && env == seen.env && std::memcmp(env, seen.entries, seen.n * sizeof(char*)) == 0 &&
      (!seen.on || std::strncmp(seen.entry, kName, sizeof(kName) - 1) == 0)) {
    return seen.on;
  }
  const char* value = std::getenv("SP_TRACE");
  seen.on = value != nullptr;
  seen.entry = value != nullptr ? value - (sizeof(kName) - 1) : nullptr;
  seen.env = nullptr;
  if (env == nullptr) return seen.on;
  size_t n = 0;
  while (n < std::size(seen.entries) && env[n] != nullptr) ++n;
  if (n == std::size(seen.entries)) return seen.on;  // too many to copy: ask getenv every time
  std::memcpy(seen.entries, env, (n + 1) * sizeof(char*));
  seen.n = n + 1;
  seen.env = env;
  return seen.on;
}


// What page allocation needs of the shared file. In async durability a page
// freed by a commit the log has not yet made durable must not be reused: a
// crash would recover the older state that still reaches it, with its bytes
// already overwritten. Capping the reuse horizon at the durable epoch holds
// back page lists and run lists alike.
class Engine::Host final : public WriterHost {
 public:
  explicit Host(SharedFile& file) : file_(file) {}

  uint64_t oldest_pinned_word() const override {
    return cap(file_.word64(layout::kOldestPinned).load(std::memory_order_acquire));
  }
  uint64_t oldest_pinned_snapshot(uint64_t default_epoch) override {
    return cap(file_.oldest_pinned_snapshot(default_epoch));
  }
  uint64_t durable_commit_epoch() const override {
    auto e = file_.durable_epoch();
    return e.ok() ? *e : 0;
  }
  uint8_t durability() const override { return static_cast<uint8_t>(file_.durability()); }
  Result<bool> sync_published_commits() override {
    if (file_.durability() != Durability::Async) return false;
    const uint64_t before = durable_commit_epoch();
    ORV_TRY(WalFile::flush_async(file_));
    return durable_commit_epoch() > before;
  }
  // A look costs a signal and a /proc read per owned slot; while a live
  // reader keeps an old pin, writers would otherwise pay it on every commit.
  bool reap_dead_readers(bool force) override {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const int64_t last = last_reap_ms_.load(std::memory_order_relaxed);
    if (!force && last != 0 && now - last < kReapIntervalMs) return false;
    last_reap_ms_.store(now, std::memory_order_relaxed);
    file_.reap_dead_readers();
    return true;
  }

 private:
  static constexpr int64_t kReapIntervalMs = 100;
  uint64_t cap(uint64_t oldest) const {
    if (file_.durability() != Durability::Async) return oldest;
    return std::min(oldest, durable_commit_epoch());
  }
  SharedFile& file_;
  std::atomic<int64_t> last_reap_ms_{0};
};

Engine::Engine(std::unique_ptr<SharedFile> file, std::shared_ptr<SchemaBundle> first)
    : file_(std::move(file)), host_(std::make_unique<Host>(*file_)), bundle_slot_(std::move(first)) {}

Engine::~Engine() {
  if (flusher_.joinable()) {
    flusher_stop_.store(true);
    (void)WalFile::flush_async(*file_);
    flusher_.join();
  }
}

void Engine::start_flusher() {
  flusher_interval_ms_ = wal_flush_ms();
  flusher_stop_.store(false);
  SharedFile* file = file_.get();
  const uint64_t interval = flusher_interval_ms_;
  flusher_ = std::thread([this, file, interval] { wal_flusher_main(flusher_stop_, *file, interval); });
  // Thread names are limited to 15 bytes: "orvane-wal-flush" loses its last letter.
  pthread_setname_np(flusher_.native_handle(), "orvane-wal-flus");
}

std::optional<uint64_t> Engine::flusher_interval_ms() const {
  if (!flusher_.joinable()) return std::nullopt;
  return flusher_interval_ms_;
}

Result<std::shared_ptr<Engine>> Engine::open(const Config& config, std::vector<std::vector<ProgramSlot>> checks) {
  Schema schema = config.schema;
  if (checks.size() != schema.tables.size()) {
    return EngineError::internal("checks vector does not match schema table count");
  }
  OpenTrace trace;
  install_page_gap_once();
  SchemaHash hash{};
  if (config.schema_from_file) {
    // The stored catalog replaces the (empty) configured schema below.
    const auto geometry = read_file_geometry(config.path);
    if (!geometry) return EngineError::io(config.path + ": not an initialised orvane database file");
    hash = geometry->schema_hash;
  } else {
    const Bytes canonical = schema.encode();
    const Blake3Digest digest =
        blake3(std::string_view(reinterpret_cast<const char*>(canonical.data()), canonical.size()));
    std::copy(digest.begin(), digest.end(), hash.begin());
  }
  OwnerSettings owner{config.mode, config.owner, config.group};
  ORV_ASSIGN(auto file,
             SharedFile::open(config.path, config.size_bytes, config.max_readers, config.durability, hash, owner));
  trace.phase("shm_open");

  auto bundle = SchemaBundle::build(std::move(schema), checks_only(std::move(checks)));
  std::shared_ptr<Engine> engine(new Engine(std::move(file), std::move(bundle)));
  if (config.durability == Durability::Async) engine->start_flusher();
  engine->max_work_rows_ = config.max_work_rows;
  engine->max_join_cells_ = config.max_join_cells;
  engine->max_query_threads_ = config.max_query_threads;
  engine->concurrency_ = config.concurrency;
  trace.phase("bundle");

  ORV_ASSIGN(MetaPage meta, engine->file_->read_meta());
  if (meta.catalog_root == 0) ORV_TRY(engine->bootstrap());
  trace.phase("bootstrap");
  ORV_TRY(engine->reload_schema());
  trace.phase("reload");
  return engine;
}

Status Engine::bootstrap() {
  ORV_ASSIGN(bool taken_over, WriterLock::lock(*file_));
  ORV_ASSIGN(auto txn, new_txn(taken_over));
  if (txn->catalog_root() != 0) {
    // Another process bootstrapped the file while this one waited for the lock.
    txn->abort();
    return ok_status();
  }
  const SchemaBundle& b = *txn->bundle();
  const Bytes canonical = b.schema.encode();
  const std::string_view schema_bytes(reinterpret_cast<const char*>(canonical.data()), canonical.size());
  ORV_ASSIGN(auto ins, btree::insert(*txn, 0, catalog_schema_key(), btree::ValuePayload::bytes(schema_bytes), false));
  txn->set_catalog_root(ins.root);
  const std::string zero = CatalogEntry{}.encode(false);
  for (size_t t = 0; t < b.schema.tables.size(); ++t) {
    const size_t n = b.schema.tables[t].indexes.size();
    for (size_t i = 0; i <= n; ++i) {
      ORV_ASSIGN(auto r, btree::insert(*txn, txn->catalog_root(),
                                       catalog_key(static_cast<uint32_t>(t), static_cast<uint32_t>(i)),
                                       btree::ValuePayload::bytes(zero), false));
      txn->set_catalog_root(r.root);
    }
  }
  return txn->commit();
}

Result<std::shared_ptr<Engine>> Engine::open_existing(std::string_view path) {
  install_page_gap_once();
  ORV_ASSIGN(auto file, SharedFile::open_for_inspection(path));
  ORV_ASSIGN(ReaderPin pin, file->begin_read());
  auto schema = read_stored_schema_snap(*file, pin.meta.catalog_root);
  (void)file->release_read(pin);
  if (!schema.ok()) return std::move(schema).error();
  Schema s = std::move(schema).value();
  std::vector<std::vector<ProgramSlot>> checks(s.tables.size());
  auto bundle = SchemaBundle::build(std::move(s), checks_only(std::move(checks)));
  return std::shared_ptr<Engine>(new Engine(std::move(file), std::move(bundle)));
}

uint64_t Engine::current_epoch() const {
  auto m = file_->read_meta();
  return m.ok() ? m->epoch : 0;
}

Status Engine::refresh_schema() {
  ORV_ASSIGN(MetaPage meta, file_->read_meta());
  if (meta.schema_epoch != bundle()->epoch) return reload_schema();
  return ok_status();
}

Status Engine::reload_schema() {
  for (;;) {
    ORV_ASSIGN(ReaderPin pin, file_->begin_read());
    auto schema = read_stored_schema_snap(*file_, pin.meta.catalog_root);
    if (!file_->release_read(pin)) return EngineError::snapshot_evicted();
    if (!schema.ok()) return std::move(schema).error();
    auto current = bundle();
    if (schema->tables == current->schema.tables && pin.meta.schema_epoch == current->epoch &&
        current->compiler_generation == compiler_generation()) {
      return ok_status();
    }
    auto next = build_bundle(std::move(schema).value(), current.get());
    const uint64_t built_with = next->compiler_generation;
    // A concurrent reload may already have installed a newer schema; the slot
    // keeps the newer one, so readers never step back to an older column list.
    (void)bundle_slot_.replace(std::move(next), pin.meta.schema_epoch);
    // A compiler installed while this bundle was built may have rebuilt the
    // older bundle only, and the one just published lacks its programs:
    // build again with it (a newer schema wins the slot either way).
    if (built_with == compiler_generation()) return ok_status();
  }
}

uint64_t Engine::compiler_generation() const {
  std::shared_lock lock(compiler_mu_);
  return compiler_generation_;
}

std::shared_ptr<SchemaBundle> Engine::build_bundle(Schema schema, const SchemaBundle* previous) const {
  std::shared_ptr<const CheckCompiler> compiler;
  uint64_t generation = 0;
  {
    std::shared_lock lock(compiler_mu_);
    compiler = compiler_;
    generation = compiler_generation_;
  }
  BundlePrograms programs = orvane::compile_programs(schema, compiler.get(), previous);
  auto bundle = SchemaBundle::build(std::move(schema), std::move(programs));
  bundle->compiler_generation = generation;
  return bundle;
}

BundlePrograms Engine::compile_programs(const Schema& schema, const SchemaBundle* previous) const {
  std::shared_ptr<const CheckCompiler> compiler;
  {
    std::shared_lock lock(compiler_mu_);
    compiler = compiler_;
  }
  return orvane::compile_programs(schema, compiler.get(), previous);
}

Status Engine::install_check_compiler(std::shared_ptr<const CheckCompiler> compiler) {
  {
    std::unique_lock lock(compiler_mu_);
    compiler_ = std::move(compiler);
    ++compiler_generation_;
  }
  // A reload may install a newer schema meanwhile; the slot refuses to step
  // back to ours, so compile again for the bundle that won.
  for (;;) {
    auto current = bundle();
    auto next = build_bundle(current->schema, current.get());
    if (bundle_slot_.replace(std::move(next), current->epoch)) return ok_status();
  }
}

// ---------------------------------------------------------------------------
ReadSnapshot::ReadSnapshot(std::shared_ptr<Engine> engine, std::shared_ptr<const SchemaBundle> bundle,
                           const ReaderPin& pin, uint64_t work_budget)
    : engine_(std::move(engine)), bundle_(std::move(bundle)), pin_(pin), work_budget_(work_budget) {}

ReadSnapshot::ReadSnapshot(ReadSnapshot&& o) noexcept
    : engine_(std::move(o.engine_)),
      bundle_(std::move(o.bundle_)),
      pin_(o.pin_),
      work_budget_(o.work_budget_),
      rows_used_(o.rows_used_.load()),
      released_(o.released_) {
  o.released_ = true;
}

ReadSnapshot::~ReadSnapshot() { (void)release(); }

const PageSpace& ReadSnapshot::space() const { return engine_->file(); }
const SharedFile& ReadSnapshot::file() const { return engine_->file(); }

Status ReadSnapshot::release() {
  if (released_) return ok_status();
  released_ = true;
  if (!engine_->file().release_read(pin_)) return EngineError::snapshot_evicted();
  return ok_status();
}

Status ReadSnapshot::still_held() const {
  const SharedFile& f = engine_->file();
  if (released_ || !f.check_owner_process().ok() || !f.reader_live(pin_)) return EngineError::snapshot_evicted();
  return ok_status();
}

Result<CatalogEntry> ReadSnapshot::tree_root(uint32_t table_id, uint32_t index_id) const {
  return read_catalog_entry_snap(space(), pin_.meta.catalog_root, table_id, index_id);
}

Result<uint64_t> ReadSnapshot::catalog_aux(uint32_t table_id) const {
  ORV_ASSIGN(CatalogEntry e, tree_root(table_id, 0));
  return e.change_stamp;
}

}  // namespace orvane
