/*
 * Answers calls to host functions, stored functions, host aggregates and host collations by
 * searching the lists of a borrowed snapshot from front to back. Functions and aggregates are
 * found by name and arity, stored functions by hash and collations by name alone. A failed lookup
 * becomes an error result, except in a collation comparison, which can only return a number and
 * answers 0.
 */
#include "database/exec/fn_env.h"

#include <algorithm>
#include <cstring>

#include "spell/interp/scalar.h"

namespace orvane {
namespace {

// Exact arity first, then the entry that takes any number of arguments.
template <class Entry>
const Entry* find_by_arity(const std::vector<Entry>& entries, std::string_view name, int64_t arity) {
  // Two loops let an exact match win wherever it stands: with f/-1 listed before f/2, a call with
  // two arguments gets f/2 and one with three gets f/-1.
  for (const Entry& e : entries)
    if (e.name == name && e.arity == arity) return &e;
  for (const Entry& e : entries)
    if (e.name == name && e.arity == kAnyArity) return &e;
  return nullptr;
}

// Hashes are uniformly random, so the first word almost always settles a
// mismatch; this runs once per stored-function call.
bool same_hash(const uint8_t* a, const uint8_t* b) {
  uint64_t x[4], y[4];
  // Copying avoids reading bytes through a `uint64_t` pointer, which could be misaligned. Both
  // pointers must have 32 readable bytes.
  std::memcpy(x, a, 32);
  std::memcpy(y, b, 32);
  return x[0] == y[0] && x[1] == y[1] && x[2] == y[2] && x[3] == y[3];
}

}  // namespace

namespace exec {
EngineError stored_function_redefined() {
  return EngineError::unsupported("stored function was redefined or dropped since this plan compiled \u2014" +
                                  std::string(22, ' ') + "re-prepare the statement");
}

bool is_stored_function_redefined(const EngineError& e) {
  // Compares the message as well as the kind, since other refusals here are Unsupported too.
  // Building the reference from the same function keeps both in step when the wording changes.
  static const EngineError refusal = stored_function_redefined();
  return e.kind() == refusal.kind() && e.message() == refusal.message();
}
}  // namespace exec

Result<Value> FnCallEnv::call_host(std::string_view name, std::span<const Value> args) {
  const auto* entry = find_by_arity(fns_->host_functions, name, static_cast<int64_t>(args.size()));
  // Tests the shared pointer and then the `std::function` inside it, because calling an empty one
  // throws.
  if (entry == nullptr || !entry->fn || !*entry->fn)
    return EngineError::unsupported("host function " + std::string(name) + "/" + std::to_string(args.size()) +
                                    " is not registered");
  return (*entry->fn)(args);
}

Result<Value> FnCallEnv::call_stored(std::span<const uint8_t, 32> hash, std::span<Value> args) {
  for (const auto& f : fns_->stored_functions) {
    if (!same_hash(f.hash.data(), hash.data())) continue;
    if (!f.proc) return EngineError::unsupported("stored function entry without a compiled body");
    return spell::call_stored_scalar_taking(*f.proc, args);
  }
  // Reached only when no loaded function has the hash. A recorded load error is answered before
  // the hash counts as redefined or dropped.
  for (const auto& f : fns_->failed_stored_functions) {
    if (same_hash(f.hash.data(), hash.data())) return *f.error;
  }
  return exec::stored_function_redefined();
}

Result<Value> HostAggregateInstance::finalize() && {
  // Moving the object out first leaves the instance empty even if finalizing fails, so a second
  // call gets the error below. `step`, `inverse` and `value` use the object without a test and
  // must not follow.
  auto object = std::move(object_);
  name_.clear();
  if (!object) return EngineError::internal("validated plan out of bounds: finalized host aggregate");
  return object->finalize();
}

Result<HostAggregateInstance> HostAggregateSet::instantiate(std::string_view name, int32_t arity) const {
  const auto* entry = find_by_arity(fns_->host_aggregates, name, arity);
  if (entry == nullptr || !entry->factory || !*entry->factory)
    return EngineError::unsupported("host aggregate " + std::string(name) + "/" + std::to_string(arity) +
                                    " is not registered");
  std::unique_ptr<PyAggregate> object = (*entry->factory)();
  if (!object) return EngineError::internal("host aggregate factory of " + std::string(name) + " made nothing");
  return HostAggregateInstance(std::string(name), std::move(object));
}

bool HostCollationSet::contains(std::string_view name) const {
  return std::any_of(fns_->host_collations.begin(), fns_->host_collations.end(),
                     [&](const auto& c) { return c.name == name; });
}

int HostCollationSet::compare(std::string_view name, std::string_view a, std::string_view b) const {
  for (const auto& c : fns_->host_collations) {
    if (c.name != name) continue;
    if (!c.compare || !*c.compare) return 0;
    const int r = (*c.compare)(a, b);
    // Reduces the answer to its sign: 7 becomes 1 and -42 becomes -1.
    return r < 0 ? -1 : r > 0 ? 1 : 0;
  }
  return 0;
}

}  // namespace orvane
