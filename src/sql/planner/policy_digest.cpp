/*
 * Hashes one table's policy flags and its policies, sorted by name, into a BLAKE3 digest; a table
 * whose state is empty shares the digest of a table without state.
 */
#include "sql/planner/policy_digest.h"

#include <algorithm>
#include <vector>


namespace orvane::planner::rls {

namespace {

void feed_u32(Blake3& h, uint32_t v) {
  // Shifts fix the byte order on every host: 258 is fed as 2, 1, 0, 0.
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 24)};
  h.update(b, sizeof b);
}

Blake3Digest digest_of(const TablePolicies* state) {
  Blake3 h;
  uint8_t flags[2] = {0, 0};
  if (state) {
    flags[0] = state->enabled ? 1 : 0;
    flags[1] = state->forced ? 1 : 0;
  }
  h.update(flags, sizeof flags);
  // Pointers are sorted, so the stored order stays as it is.
  std::vector<const PolicyRecord*> sorted;
  if (state) {
    for (const PolicyRecord& p : state->policies) sorted.push_back(&p);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const PolicyRecord* a, const PolicyRecord* b) { return a->name < b->name; });
  feed_u32(h, static_cast<uint32_t>(sorted.size()));
  for (const PolicyRecord* p : sorted) {
    // The length marks where the name ends; without it, bytes could move between name and record
    // and give the same hash.
    feed_u32(h, static_cast<uint32_t>(p->name.size()));
    h.update(p->name);
    Bytes rec = p->encode();
    h.update(rec.data(), rec.size());
  }
  return h.digest();
}

}  // namespace

Blake3Digest policy_digest(const TablePolicies* state) {
  // Every plan stamps each table it reads, and most tables have no state:
  // their six zero bytes are hashed once.
  if (!state || (!state->enabled && !state->forced && state->policies.empty())) {
    static const Blake3Digest none = digest_of(nullptr);
    return none;
  }
  return digest_of(state);
}

}  // namespace orvane::planner::rls
