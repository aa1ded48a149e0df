// The bare B-tree against LMDB, both on a real file mapped shared: one
// million inserts of 16-byte keys with 100-byte values in one write
// transaction (shuffled keys, then keys in order), then one million lookups
// in another order through the read path. Keys and values are built before
// the timers start; rates are over process CPU time (steadier on a shared
// machine); each figure is the median of R interleaved rounds,
// printed beside LMDB's with the ratio. Never fails on a number.
//
//   bench_btree [keys=1000000] [dir=/tmp] [rounds=3]
#include <fcntl.h>
#include <lmdb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/btree/btree.h"
#include "core/btree/cursor.h"
#include "core/pagestore/page_space.h"
#include "core/pagestore/write_txn.h"

namespace {


// Answers for a writer that is alone: no pinned reader and no durable commit to report, and a
// snapshot query gets its own argument back.
struct NoReaders : orvane::WriterHost {
  uint64_t oldest_pinned_word() const override { return 0; }
  uint64_t oldest_pinned_snapshot(uint64_t d) override { return d; }
  uint64_t durable_commit_epoch() const override { return 0; }
  uint8_t durability() const override { return 0; }
};

// A page space over a file of `pages` pages mapped shared, as the database
// file is mapped.
class FilePageSpace final : public orvane::PageSpace {
 public:
  // A constructor cannot return an error, so any failed step leaves base_ null. Callers must test
  // ok() before they use the space.
  FilePageSpace(const std::string& path, uint64_t pages) : path_(path), pages_(pages) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(pages * orvane::kPageSize)) != 0) return;
    // Maps exactly the length ftruncate just gave the file. Touching a mapped page beyond the end
    // of the file would raise SIGBUS.
    void* m = ::mmap(nullptr, pages * orvane::kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (m != MAP_FAILED) base_ = static_cast<uint8_t*>(m);
  }
  // Also runs after a failed constructor, so it undoes only the steps that succeeded. The file
  // goes away with the object, and the next run starts from an empty one.
  ~FilePageSpace() override {
    if (base_) ::munmap(base_, pages_ * orvane::kPageSize);
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return base_ != nullptr; }
  uint64_t page_count() const override { return pages_; }
  uint8_t* base() const override { return base_; }
  // Data starts at page 1, which matches begin.high_water = 1 in orvane_run and leaves 0 free as
  // the root of a tree with no pages yet.
  uint64_t first_data_page() const override { return 1; }
  orvane::Status pwrite_extent(std::string_view bytes, uint64_t offset) override {
    // A short write counts as a failure too, as the result is compared with the full length.
    if (::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size())) {
      return orvane::EngineError::io("pwrite failed");
    }
    return orvane::ok_status();
  }
  // Both syncs do nothing, so no disk flush enters the timing; the LMDB side runs with MDB_NOSYNC.
  orvane::Status msync_range(uint64_t, uint64_t) override { return orvane::ok_status(); }
  orvane::Status full_fsync() override { return orvane::ok_status(); }

 private:
  std::string path_;
  uint64_t pages_;
  int fd_ = -1;
  uint8_t* base_ = nullptr;
};

struct Rates {
  double insert_rand = 0, insert_seq = 0, lookup = 0;
};

// Inserts `keys` into a fresh tree in one write transaction; with `probe`,
// then looks each probe up through the snapshot read path.
double orvane_run(const std::string& dir, const std::vector<std::string>& keys, const std::string& value,
                  const std::vector<std::string>* probe, double* lookup_rate) {
  // The space is sized once and does not grow: 1,000,000 keys give 3,000,000 / 20 + 1000 = 151,000
  // pages. The fixed 1000 covers runs with few keys.
  FilePageSpace space(dir + "/bench-btree.orv", 3 * keys.size() / 20 + 1000);
  if (!space.ok()) return 0;
  NoReaders host;
  orvane::TxnBegin begin;
  begin.epoch = 1;
  begin.high_water = 1;
  orvane::WriteTxn txn(space, host, begin);
  uint64_t root = 0;
  orvane::bench::Stopwatch t(true);
  for (const auto& k : keys) {
    auto r = orvane::btree::insert(txn, root, k, orvane::btree::ValuePayload::bytes(value), true);
    if (!r.ok()) {
      std::printf("insert failed: %s\n", r.error().display().c_str());
      return 0;
    }
    // An insert may put a new root on the tree, so the returned one must be carried into the next
    // insert and on to the lookups.
    root = r->root;
  }
  const double rate = keys.size() / t.seconds();
  if (probe) {
    // Restarts the clock after the insert rate is taken, so the two phases do not mix.
    t = orvane::bench::Stopwatch(true);
    size_t found = 0;
    for (const auto& k : *probe) {
      // Reads start from the last root and go straight to the page space, not through the
      // transaction, which stays open and uncommitted meanwhile.
      auto g = orvane::btree::get_ref_snap(space, root, k);
      // Tests for an error before looking at the value. The total is compared with the probe count
      // below, so a lookup that finds nothing cannot pass as a fast one.
      found += g.ok() && g->has_value();
    }
    *lookup_rate = probe->size() / t.seconds();
    if (found != probe->size()) std::printf("orvane: found only %zu\n", found);
  }
  return rate;
}

double lmdb_run(const std::string& dir, const std::vector<std::string>& keys, const std::string& value,
                const std::vector<std::string>* probe, double* lookup_rate) {
  const std::string path = dir + "/bench-btree-lmdb";
  std::filesystem::remove_all(path);
  // LMDB does not create the environment directory itself. Removing it first keeps keys of an
  // earlier round out of this tree.
  std::filesystem::create_directories(path);
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  // The map size is the most the environment can hold, here 1 GiB, after which mdb_put fails. A
  // much larger key count needs a larger value.
  mdb_env_set_mapsize(env, size_t(1) << 30);
  // No flush at commit and writes straight into the mapping, the nearest match to the shared
  // mapping on the other side.
  if (mdb_env_open(env, path.c_str(), MDB_NOSYNC | MDB_WRITEMAP, 0644) != 0) {
    std::printf("lmdb open failed\n");
    mdb_env_close(env);
    return 0;
  }
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  orvane::bench::Stopwatch t(true);
  mdb_txn_begin(env, nullptr, 0, &txn);
  // Once the write transaction commits, this handle stays valid for later ones, which is why the
  // read transaction below can use it without opening it again.
  mdb_dbi_open(txn, nullptr, 0, &dbi);
  for (const auto& k : keys) {
    // MDB_val has no const form. mdb_put only reads through these pointers, so the cast leaves the
    // source strings unchanged.
    MDB_val kv{k.size(), const_cast<char*>(k.data())};
    MDB_val vv{value.size(), const_cast<char*>(value.data())};
    mdb_put(txn, dbi, &kv, &vv, 0);
  }
  mdb_txn_commit(txn);
  const double rate = keys.size() / t.seconds();
  if (probe) {
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    t = orvane::bench::Stopwatch(true);
    size_t found = 0;
    for (const auto& k : *probe) {
      MDB_val kv{k.size(), const_cast<char*>(k.data())};
      MDB_val vv;
      found += mdb_get(txn, dbi, &kv, &vv) == 0;
    }
    *lookup_rate = probe->size() / t.seconds();
    // Ends the read transaction, which has nothing to commit and must be over before the
    // environment closes.
    mdb_txn_abort(txn);
    if (found != probe->size()) std::printf("lmdb: found only %zu\n", found);
  }
  mdb_env_close(env);
  std::filesystem::remove_all(path);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::string base = argc > 2 ? argv[2] : "/tmp";
  // atoi returns 0 for text that is no number. The lower bound of 1 keeps at least one sample for
  // the medians.
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string dir = orvane::bench::make_run_dir(base, "orvane-bench-btree");
  if (dir.empty()) return 0;
  // The fixed seed gives the same keys on every run, so runs can be compared.
  std::mt19937_64 rng(1);
  std::vector<std::string> keys(n);
  for (auto& k : keys) {
    k.resize(16);
    // Keeps the low byte of each draw, so keys are arbitrary binary and may contain zero bytes.
    // Their length must travel with them.
    for (auto& c : k) c = static_cast<char>(rng());
  }
  std::vector<std::string> ordered = keys;
  // std::string compares its characters as unsigned bytes, which is also LMDB's default key order,
  // so this is true append order there.
  std::sort(ordered.begin(), ordered.end());
  const std::string value(100, 'v');
  std::vector<std::string> probe = keys;  // lookups in another order than the inserts
  std::shuffle(probe.begin(), probe.end(), rng);

  std::vector<double> o_rand, o_seq, o_look, l_rand, l_seq, l_look;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      // Swaps which engine goes first: round 0 runs orvane then LMDB, round 1 LMDB then orvane. A
      // drift in machine speed then does not always hit the same side.
      if ((side + r) % 2 == 0) {
        double look = 0;
        o_rand.push_back(orvane_run(dir, keys, value, &probe, &look));
        o_look.push_back(look);
        // With no probe list the lookup phase is skipped, so the null rate pointer is never
        // written.
        o_seq.push_back(orvane_run(dir, ordered, value, nullptr, nullptr));
      } else {
        double look = 0;
        l_rand.push_back(lmdb_run(dir, keys, value, &probe, &look));
        l_look.push_back(look);
        l_seq.push_back(lmdb_run(dir, ordered, value, nullptr, nullptr));
      }
    }
  }
  using orvane::bench::compare_line;
  using orvane::bench::median;
  std::printf("%zu keys of 16 bytes, values of 100 bytes, one write transaction, real files in %s, "
              "medians of %d rounds\n",
              n, dir.c_str(), rounds);
  compare_line("insert, shuffled keys", median(o_rand), "lmdb", median(l_rand), "keys/s");
  compare_line("insert, keys in order", median(o_seq), "lmdb", median(l_seq), "keys/s");
  compare_line("lookup, random", median(o_look), "lmdb", median(l_look), "keys/s");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
