// One million random inserts, then one million lookups, of 16-byte keys with
// 100-byte values in one write transaction over an in-memory page space;
// LMDB in one write transaction on a temporary file alongside. Prints keys
// per second; never fails on a number.
#include <lmdb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/btree/btree.h"
#include "core/btree/cursor.h"
#include "core/pagestore/mem_page_space.h"
#include "core/pagestore/write_txn.h"

namespace {

using Clock = std::chrono::steady_clock;

struct NoReaders : orvane::WriterHost {
  uint64_t oldest_pinned_word() const override { return 0; }
  uint64_t oldest_pinned_snapshot(uint64_t d) override { return d; }
  uint64_t durable_commit_epoch() const override { return 0; }
  uint8_t durability() const override { return 0; }
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void report(const char* engine, const char* what, size_t n, double secs) {
  std::printf("%-8s %-8s %9zu keys %8.3f s %12.0f keys/s\n", engine, what, n, secs, n / secs);
}

int run_orvane(const std::vector<std::string>& keys, const std::vector<std::string>& probe, const std::string& value) {
  orvane::MemPageSpace space(120000, 80);
  NoReaders host;
  orvane::TxnBegin begin;
  begin.epoch = 1;
  begin.high_water = 80;
  orvane::WriteTxn txn(space, host, begin);
  uint64_t root = 0;
  auto t = Clock::now();
  for (const auto& k : keys) {
    auto r = orvane::btree::insert(txn, root, k, orvane::btree::ValuePayload::bytes(value), true);
    if (!r.ok()) {
      std::printf("insert failed: %s\n", r.error().display().c_str());
      return 1;
    }
    root = r->root;
  }
  report("orvane", "insert", keys.size(), seconds_since(t));
  t = Clock::now();
  size_t found = 0;
  for (const auto& k : probe) {
    auto g = orvane::btree::get_txn(txn, root, k);
    found += g.ok() && g->has_value();
  }
  report("orvane", "lookup", probe.size(), seconds_since(t));
  std::printf("orvane   pages used %llu, found %zu\n", static_cast<unsigned long long>(txn.high_water() - 80), found);
  return 0;
}

int run_lmdb(const std::vector<std::string>& keys, const std::vector<std::string>& probe, const std::string& value) {
  char dir[] = "/tmp/orvane-bench-lmdb-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_mapsize(env, size_t(1) << 30);
  if (mdb_env_open(env, dir, MDB_NOSYNC | MDB_WRITEMAP, 0644) != 0) {
    std::printf("lmdb open failed\n");
    return 1;
  }
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, nullptr, 0, &dbi);
  auto t = Clock::now();
  for (const auto& k : keys) {
    MDB_val kv{k.size(), const_cast<char*>(k.data())};
    MDB_val vv{value.size(), const_cast<char*>(value.data())};
    mdb_put(txn, dbi, &kv, &vv, 0);
  }
  report("lmdb", "insert", keys.size(), seconds_since(t));
  t = Clock::now();
  size_t found = 0;
  for (const auto& k : probe) {
    MDB_val kv{k.size(), const_cast<char*>(k.data())};
    MDB_val vv;
    found += mdb_get(txn, dbi, &kv, &vv) == 0;
  }
  report("lmdb", "lookup", probe.size(), seconds_since(t));
  mdb_txn_abort(txn);
  mdb_env_close(env);
  std::string cmd = std::string("rm -rf ") + dir;
  if (std::system(cmd.c_str()) != 0) std::printf("could not remove %s\n", dir);
  return 0;
}

}  // namespace

int main() {
  constexpr size_t kKeys = 1000000;
  std::mt19937_64 rng(1);
  std::vector<std::string> keys(kKeys);
  for (auto& k : keys) {
    k.resize(16);
    for (auto& c : k) c = static_cast<char>(rng());
  }
  const std::string value(100, 'v');
  // Lookups in a different order from the inserts.
  std::vector<std::string> probe = keys;
  std::shuffle(probe.begin(), probe.end(), rng);
  if (run_orvane(keys, probe, value) != 0) return 0;
  run_lmdb(keys, probe, value);
  return 0;
}
