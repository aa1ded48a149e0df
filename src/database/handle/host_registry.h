// Host scalar functions, aggregates and collations registered on one
// database handle, and the names-only copy a compile takes of them.
//
// Each registry is guarded by its own reader-writer lock; the snapshot takes
// the three read locks in the order function, aggregate, collation, then the
// aggregate-name set's. Callables are shared immutable handles: a statement
// that copied one keeps it alive after the entry is replaced or removed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/exec/fn_env.h"  // the callable shapes the executor calls
#include "types/result.h"
#include "types/value.h"

namespace orvane {

// The names and arities a compile resolves calls against; no callables.
struct HostRegistrySnapshot {
  std::vector<std::pair<std::string, int32_t>> functions;
  std::vector<std::string> stored_functions;  // filled by the compile
  std::vector<std::string> operators;         // filled by the compile
  std::vector<std::pair<std::string, int32_t>> aggregates;
  std::vector<std::string> collations;
  std::vector<std::string> aggregate_names;
};

// Keyed by (name, arity); a name is matched byte for byte.
template <class Fn>
class ArityRegistry {
 public:
  void put(std::string name, int32_t arity, std::shared_ptr<const Fn> fn) {
    std::unique_lock lock(mu_);
    map_[{std::move(name), arity}] = std::move(fn);
  }
  bool remove(const std::string& name, int32_t arity) {
    std::unique_lock lock(mu_);
    return map_.erase({name, arity}) > 0;
  }
  bool has_name(const std::string& name) const {
    std::shared_lock lock(mu_);
    auto it = map_.lower_bound({name, INT32_MIN});
    return it != map_.end() && it->first.first == name;
  }
  // Exact arity first, then the any-arity entry.
  std::shared_ptr<const Fn> find(const std::string& name, int32_t arity) const {
    std::shared_lock lock(mu_);
    if (auto it = map_.find({name, arity}); it != map_.end()) return it->second;
    if (auto it = map_.find({name, -1}); it != map_.end()) return it->second;
    return nullptr;
  }
  std::vector<std::pair<std::string, int32_t>> signatures() const {
    std::vector<std::pair<std::string, int32_t>> out;
    for (const auto& [k, v] : map_) out.push_back(k);
    return out;
  }
  std::vector<std::pair<std::pair<std::string, int32_t>, std::shared_ptr<const Fn>>> entries() const {
    std::shared_lock lock(mu_);
    return {map_.begin(), map_.end()};
  }
  std::shared_mutex& mutex() const { return mu_; }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::pair<std::string, int32_t>, std::shared_ptr<const Fn>> map_;
};

using UdfRegistry = ArityRegistry<HostScalarFn>;
using AggregateRegistry = ArityRegistry<HostAggregateFactory>;

class CollationRegistry {
 public:
  void put(std::string name, std::shared_ptr<const HostCollationFn> fn) {
    std::unique_lock lock(mu_);
    map_[std::move(name)] = std::move(fn);
  }
  bool remove(const std::string& name) {
    std::unique_lock lock(mu_);
    return map_.erase(name) > 0;
  }
  std::shared_ptr<const HostCollationFn> find(const std::string& name) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : it->second;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : map_) out.push_back(k);
    return out;
  }
  std::vector<std::pair<std::string, std::shared_ptr<const HostCollationFn>>> entries() const {
    std::shared_lock lock(mu_);
    return {map_.begin(), map_.end()};
  }
  std::shared_mutex& mutex() const { return mu_; }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const HostCollationFn>> map_;
};

class NameSet {
 public:
  void insert(std::string name) {
    std::unique_lock lock(mu_);
    set_.insert(std::move(name));
  }
  void erase(const std::string& name) {
    std::unique_lock lock(mu_);
    set_.erase(name);
  }
  bool contains(const std::string& name) const {
    std::shared_lock lock(mu_);
    return set_.count(name) > 0;
  }
  std::vector<std::string> names() const {
    std::shared_lock lock(mu_);
    return {set_.begin(), set_.end()};
  }

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string> set_;
};

}  // namespace orvane
