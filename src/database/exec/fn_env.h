// The function and collation environment of one execution: the host scalar
// functions, stored functions, host aggregates and host collations a plan
// may call, and the three read-only views an execution context hands out
// (call environment, host aggregates, host collations).
//
//   StoredFnSnapshot fns;
//   fns.host_functions.push_back({"twice", 1, std::make_shared<HostScalarFn>(...)});
//   FnEnv env(fns);                      // borrows `fns`
//   program.eval(row, params, env.call_env());
//
// Lifetime: the snapshot is built before a statement runs and outlives the
// execution; the views borrow it and never change it. Threading: the views
// are immutable and may be read from any thread that runs part of the
// statement; whatever serialisation a host callable needs is its own
// concern. A HostAggregateInstance belongs to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/expr/eval.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane {

// A compiled stored function; defined by the stored-function language.
namespace spell {
class CompiledProc;
}

// One host aggregate object as the host adapter makes it. `finalize`
// consumes the object; an object without an inverse or a per-frame value
// refuses those operations with its own message.
class PyAggregate {
 public:
  virtual ~PyAggregate() = default;
  virtual Status step(std::span<const Value> args) = 0;
  virtual Result<Value> finalize() = 0;
  virtual Status inverse(std::span<const Value> args) = 0;
  virtual Result<Value> value() = 0;
};

using HostScalarFn = std::function<Result<Value>(std::span<const Value> args)>;
// Makes a fresh host aggregate object; cannot fail (a failed construction
// is held in the object and reported by its first operation).
using HostAggregateFactory = std::function<std::unique_ptr<PyAggregate>()>;
// compare(a, b): -1, 0 or 1.
using HostCollationFn = std::function<int(std::string_view a, std::string_view b)>;

inline constexpr int32_t kAnyArity = -1;

// The functions one execution may call. Names are matched byte for byte.
struct StoredFnSnapshot {
  struct HostFunction {
    std::string name;
    int32_t arity = kAnyArity;
    std::shared_ptr<const HostScalarFn> fn;
  };
  struct StoredFunction {
    std::array<uint8_t, 32> hash{};
    std::shared_ptr<const spell::CompiledProc> proc;
  };
  // A stored function whose blob failed to load; a call answers the error.
  struct FailedStoredFunction {
    std::array<uint8_t, 32> hash{};
    std::shared_ptr<const EngineError> error;
  };
  struct HostAggregateEntry {
    std::string name;
    int32_t arity = kAnyArity;
    std::shared_ptr<const HostAggregateFactory> factory;
  };
  struct HostCollation {
    std::string name;
    std::shared_ptr<const HostCollationFn> compare;
  };

  std::vector<HostFunction> host_functions;
  std::vector<StoredFunction> stored_functions;
  std::vector<FailedStoredFunction> failed_stored_functions;
  std::vector<HostAggregateEntry> host_aggregates;
  std::vector<HostCollation> host_collations;
};

// The call environment of expression programs over a snapshot.
class FnCallEnv final : public CallEnv {
 public:
  explicit FnCallEnv(const StoredFnSnapshot& fns) : fns_(&fns) {}
  // Exact arity first, then arity -1; Unsupported "host function {}/{} is
  // not registered" when neither exists. The callable's answer unchanged.
  Result<Value> call_host(std::string_view name, std::span<const Value> args) override;
  // Unsupported with the redefined-or-dropped message when the hash is not
  // in the snapshot. The arguments are moved into the run.
  Result<Value> call_stored(std::span<const uint8_t, 32> hash, std::span<Value> args) override;

 private:
  const StoredFnSnapshot* fns_;
};

// One live host aggregate: its name and the object the factory made.
class HostAggregateInstance {
 public:
  HostAggregateInstance(std::string name, std::unique_ptr<PyAggregate> object)
      : name_(std::move(name)), object_(std::move(object)) {}
  HostAggregateInstance(HostAggregateInstance&&) noexcept = default;
  HostAggregateInstance& operator=(HostAggregateInstance&&) noexcept = default;

  const std::string& name() const { return name_; }
  Status step(std::span<const Value> args) { return object_->step(args); }
  // Consumes the instance (name and object are released afterwards).
  Result<Value> finalize() &&;
  Status inverse(std::span<const Value> args) { return object_->inverse(args); }
  Result<Value> value() { return object_->value(); }

 private:
  std::string name_;
  std::unique_ptr<PyAggregate> object_;
};

class HostAggregateSet {
 public:
  explicit HostAggregateSet(const StoredFnSnapshot& fns) : fns_(&fns) {}
  // Unsupported "host aggregate {}/{} is not registered".
  Result<HostAggregateInstance> instantiate(std::string_view name, int32_t arity) const;

 private:
  const StoredFnSnapshot* fns_;
};

class HostCollationSet {
 public:
  explicit HostCollationSet(const StoredFnSnapshot& fns) : fns_(&fns) {}
  bool contains(std::string_view name) const;
  // -1, 0 or 1; equal for a name that is not registered (callers check
  // `contains` before they sort). Any other answer of the callable is read
  // by its sign.
  int compare(std::string_view name, std::string_view a, std::string_view b) const;

 private:
  const StoredFnSnapshot* fns_;
};

// The three views of one snapshot, made together; borrows the snapshot.
class FnEnv {
 public:
  explicit FnEnv(const StoredFnSnapshot& fns) : call_(fns), aggregates_(fns), collations_(fns) {}
  FnEnv(const FnEnv&) = delete;
  FnEnv& operator=(const FnEnv&) = delete;

  CallEnv* call_env() { return &call_; }
  const HostAggregateSet* host_aggregates() const { return &aggregates_; }
  const HostCollationSet* collations() const { return &collations_; }

 private:
  FnCallEnv call_;
  HostAggregateSet aggregates_;
  HostCollationSet collations_;
};

namespace exec {
// The refusal of a stored-function hash that is not in the snapshot.
EngineError stored_function_redefined();
// True for that refusal: the plan is stale and compiling its text again
// repairs it.
bool is_stored_function_redefined(const EngineError& e);
}  // namespace exec

}  // namespace orvane
