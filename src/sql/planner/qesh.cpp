#include "sql/planner/qesh.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>
#include <algorithm>
#include <string>

#include "sql/plan/predicates.h"
#include "sql/planner/access.h"
#include "sql/planner/util.h"
#include "types/stack_arena.h"

namespace orvane::planner::qesh {

using namespace orvane::sql;

namespace {

constexpr size_t kMaxIndexes = 63;
// The first block of the relations' lists: enough for a join of a dozen
// tables with a few conditions each.
constexpr size_t kListRoom = 4096;
// The first block of a subset search's levels: those of a join of eight
// tables (70 states at the widest) fit it.
constexpr size_t kLevelRoom = 16384;
constexpr size_t kExhaustiveBelow = 13;
// A subset search gives up on a level of more subsets than this. A FROM
// list below 13 tables never has more (924 at most), so its search stays
// exhaustive; a longer one falls back to the greedy orders as soon as it
// fans out, which keeps its planning around a millisecond.
constexpr size_t kMaxLevelSubsets = 1000;
// A segment whose relations all lie below this bit finds its subsets in a
// table indexed by the subset (4,096 positions at most); a wider one hashes.
constexpr int kDirectSubsetBits = 12;
constexpr uint32_t kSaturated = 0xFFFFFFFFu;

uint64_t bit(uint32_t i) { return uint64_t{1} << i; }

template <class F>
void each_member(uint64_t set, F&& f) {
  while (set) {
    const uint32_t i = static_cast<uint32_t>(std::countr_zero(set));
    set &= set - 1;
    f(i);
  }
}

uint32_t bit_length(uint64_t v) { return v == 0 ? 0 : static_cast<uint32_t>(64 - std::countl_zero(v)); }

// The columns of the relation whose value is known once `placed` is: bit c
// for column c below 64; `wide` is set when a column past 63 is bound, and
// those are looked up one by one.
struct BoundColumns {
  uint64_t mask = 0;
  bool wide = false;
};

BoundColumns bound_columns(const Relation& r, uint64_t placed) {
  BoundColumns out;
  for (const Binding& b : r.bindings) {
    if ((b.from & ~placed) != 0) continue;
    if (b.column < 64) out.mask |= uint64_t{1} << b.column;
    else out.wide = true;
  }
  return out;
}

bool column_bound(const Relation& r, uint64_t placed, const BoundColumns& known, size_t column) {
  if (column < 64) return (known.mask >> column) & 1;
  if (!known.wide) return false;
  for (const Binding& b : r.bindings)
    if (b.column == column && (b.from & ~placed) == 0) return true;
  return false;
}

bool all_bound(const Relation& r, uint64_t placed, const BoundColumns& known, const std::vector<uint16_t>& columns) {
  for (uint16_t c : columns)
    if (!column_bound(r, placed, known, c)) return false;
  return true;
}

bool keyed(const Search& s, uint64_t placed, uint32_t j, const BoundColumns& known) {
  if (s.key_masks.size() == s.count && s.key_masks[j].exact) {
    const Search::KeyMasks& k = s.key_masks[j];
    for (uint32_t i = k.from; i < k.from + k.count; ++i)
      if ((s.key_mask_list[i] & ~known.mask) == 0) return true;
    return false;
  }
  const Relation& r = s.relations[j];
  const TableDef& t = *r.table;
  if (!t.primary_key.empty() && !r.bindings.empty() && all_bound(r, placed, known, t.primary_key)) return true;
  for (size_t i = 0; i < t.indexes.size() && i < kMaxIndexes; ++i) {
    const IndexDef& ix = t.indexes[i];
    if (ix.unique && !ix.predicate && !ix.columns.empty() && all_bound(r, placed, known, ix.columns)) return true;
  }
  return false;
}

// The masks keyed() reads, added to `list`: the row key's columns where the
// relation has bindings (without one nothing is bound), then each unique
// index's that is not partial.
Search::KeyMasks key_masks_of(const Relation& r, std::vector<uint64_t>& list) {
  const TableDef& t = *r.table;
  Search::KeyMasks out;
  out.from = static_cast<uint32_t>(list.size());
  out.exact = true;
  auto mask_of = [&](const std::vector<uint16_t>& columns) {
    uint64_t m = 0;
    for (uint16_t c : columns) {
      if (c >= 64) out.exact = false;
      else m |= uint64_t{1} << c;
    }
    return m;
  };
  if (!t.primary_key.empty() && !r.bindings.empty()) list.push_back(mask_of(t.primary_key));
  for (size_t i = 0; i < t.indexes.size() && i < kMaxIndexes; ++i) {
    const IndexDef& ix = t.indexes[i];
    if (ix.unique && !ix.predicate && !ix.columns.empty()) list.push_back(mask_of(ix.columns));
  }
  out.count = static_cast<uint32_t>(list.size() - out.from);
  // With every binding's source placed, the bound columns are all of them.
  const BoundColumns all = bound_columns(r, ~uint64_t{0});
  for (size_t i = out.from; i < list.size(); ++i) out.coverable = out.coverable || (list[i] & ~all.mask) == 0;
  return out;
}

void prepare_key_masks(Search& s) {
  s.key_masks.clear();
  s.key_mask_list.clear();
  s.key_masks.reserve(s.count);
  size_t room = 0;
  for (uint32_t j = 0; j < s.count; ++j) room += 1 + std::min(s.relations[j].table->indexes.size(), kMaxIndexes);
  s.key_mask_list.reserve(room);
  for (uint32_t j = 0; j < s.count; ++j) s.key_masks.push_back(key_masks_of(s.relations[j], s.key_mask_list));
}

bool keyed(const Search& s, uint64_t placed, uint32_t j) {
  return keyed(s, placed, j, bound_columns(s.relations[j], placed));
}

// A relation none of whose keys its bindings could ever cover, known
// without working out which columns are bound.
bool never_keyed(const Search& s, uint32_t j) {
  return s.key_masks.size() == s.count && s.key_masks[j].exact && !s.key_masks[j].coverable;
}

uint32_t ndv_reduction(const Search& s, uint64_t placed, uint32_t j, const BoundColumns& known) {
  const Relation& r = s.relations[j];
  if (!r.index_ndv_log2) return 0;
  const auto& ndv = *r.index_ndv_log2;
  const auto& indexes = r.table->indexes;
  uint32_t best = 0;
  for (size_t i = 0; i < kMaxIndexes && i < indexes.size() && i < ndv.size(); ++i) {
    const IndexDef& ix = indexes[i];
    if (ix.predicate || ix.columns.empty() || !ndv[i] || !all_bound(r, placed, known, ix.columns)) continue;
    best = std::max(best, *ndv[i]);
  }
  return best;
}

uint32_t sat_add(uint32_t a, uint32_t b) { return a > kSaturated - b ? kSaturated : a + b; }

// ---------------------------------------------------------------------------
// Rows touched, for FROM lists whose tables have conditions of their own.

// Rows of one key of an index when no statistic tells.
constexpr double kRowsPerKey = 10.0;
// ... yet no fewer distinct values than this, or than rows in a smaller
// table. Ten rows a key in a table of a few hundred rows made every
// equality join look like a tenfold fan-out, so reading a small table whole
// and hashing looked cheaper than starting from a narrow condition and
// looking the rest up; a column is seldom indexed to hold so few values.
constexpr double kFewDistinct = 200.0;
// ... and a column some index leads with, no statistic telling, at least
// this share of the rows. With 200 distinct values, every equality step
// between tables of several hundred rows looked a fourfold fan-out, so an
// order that starts with a whole scan, joined by two equalities that
// narrow it at once, looked cheaper than one that starts from a narrow
// range and looks each key up: it read several times the rows.
constexpr double kIndexedDistinctShare = 0.5;
// Share of rows a one-sided range keeps; a condition of another kind.
constexpr double kRangeShare = 0.25;
constexpr double kOtherShare = 0.5;
// A lane unit is a sixteenth of a row, so that small tables still differ.
constexpr double kWorkUnit = 16.0;

double table_rows(const Relation& r) { return std::ldexp(0.75, static_cast<int>(r.rows_log2.value_or(1))); }

bool usable(const IndexDef& ix) { return !ix.predicate && !ix.columns.empty(); }

// What the costing reads of each of a relation's columns, found in one
// walk of its indexes: whether some index (or the row key) starts with it,
// so that keys of it can be read without a scan, and its distinct values:
// all rows for a row key or unique index on it alone, else the statistic
// of the first index on it alone that has one, else a guess from the
// table's rows.
struct ColumnFact {
  double distinct = -1;  // below zero while not known
  bool leads = false;
};

// Into `out`, one fact a column of the relation's table, as made.
void column_facts_into(const Relation& r, std::span<ColumnFact> out) {
  const TableDef& t = *r.table;
  const size_t m = t.columns.size();
  const double rows = std::max(table_rows(r), 1.0);
  if (!t.primary_key.empty() && t.primary_key[0] < m) out[t.primary_key[0]].leads = true;
  if (t.primary_key.size() == 1 && t.primary_key[0] < m) out[t.primary_key[0]].distinct = rows;
  for (size_t i = 0; i < t.indexes.size() && i < kMaxIndexes; ++i) {
    const IndexDef& ix = t.indexes[i];
    if (!usable(ix)) continue;
    const uint16_t c = ix.columns[0];
    if (c >= m) continue;
    out[c].leads = true;
    if (ix.columns.size() != 1 || out[c].distinct >= 0) continue;
    if (ix.unique) out[c].distinct = rows;
    else if (r.index_ndv_log2 && i < r.index_ndv_log2->size() && (*r.index_ndv_log2)[i])
      out[c].distinct = std::min(rows, std::ldexp(0.75, static_cast<int>(*(*r.index_ndv_log2)[i])));
  }
  const double guess = std::max({rows / kRowsPerKey, std::min(rows, kFewDistinct), 1.0});
  const double indexed_guess = std::max(guess, rows * kIndexedDistinctShare);
  for (ColumnFact& f : out)
    if (f.distinct < 0) f.distinct = f.leads ? indexed_guess : guess;
}

std::vector<ColumnFact> column_facts(const Relation& r) {
  std::vector<ColumnFact> out(r.table->columns.size());
  column_facts_into(r, out);
  return out;
}

// The rows a relation keeps after its own conditions, and whether one of
// them can be read through an index instead of scanning.
struct Kept {
  double rows = 0;
  bool readable = false;
};

Kept kept_rows(const Relation& r, std::span<const ColumnFact> facts) {
  double share = 1.0;
  bool readable = false;
  for (const OwnFilter& f : r.own) {
    if (!f.column) {
      share *= kOtherShare;
      continue;
    }
    if (f.keys > 0) share *= std::min(1.0, f.keys / facts[*f.column].distinct);
    else share *= f.range ? kRangeShare : kOtherShare;
    readable = readable || ((f.keys > 0 || f.range) && facts[*f.column].leads);
  }
  const double rows = table_rows(r);
  return Kept{std::min(rows, std::max(rows * share, 1.0)), readable};
}

// Its per-binding figures are added to `probes`.
RelationWork relation_work(const Relation& r, std::span<const ColumnFact> facts,
                           std::vector<std::optional<double>>& probes) {
  RelationWork w;
  w.rows = table_rows(r);
  const Kept own = kept_rows(r, facts);
  w.kept = own.rows;
  w.readable = own.readable;
  w.probe_from = probes.size();
  for (const Binding& b : r.bindings)
    probes.push_back(facts[b.column].leads ? std::optional<double>(w.rows / facts[b.column].distinct)
                                           : std::nullopt);
  return w;
}

// The larger distinct count of an equality's two columns.
double equality_divisor(const ColumnFact& a, const ColumnFact& b) { return std::max(a.distinct, b.distinct); }

bool work_current(const Search& s) {
  return s.work_fetches == s.fetches && s.work.size() == s.count && s.equality_divisors.size() == s.equalities.size();
}

void prepare_work(Search& s) {
  // Every relation's column facts in one list, relation j's from start[j]:
  // both lists of a join of a few dozen columns fit room on the stack.
  StackArena<2048> room;
  std::pmr::vector<size_t> start(s.count + 1, 0, &room);
  for (uint32_t j = 0; j < s.count; ++j) start[j + 1] = start[j] + s.relations[j].table->columns.size();
  std::pmr::vector<ColumnFact> facts(start[s.count], &room);
  auto facts_of = [&](uint32_t j) { return std::span<ColumnFact>(facts).subspan(start[j], start[j + 1] - start[j]); };
  for (uint32_t j = 0; j < s.count; ++j) column_facts_into(s.relations[j], facts_of(j));
  s.work.clear();
  s.equality_divisors.clear();
  s.probe_rows.clear();
  s.work.reserve(s.count);
  s.equality_divisors.reserve(s.equalities.size());
  size_t bindings = 0;
  for (uint32_t j = 0; j < s.count; ++j) bindings += s.relations[j].bindings.size();
  s.probe_rows.reserve(bindings);
  for (uint32_t j = 0; j < s.count; ++j) s.work.push_back(relation_work(s.relations[j], facts_of(j), s.probe_rows));
  for (const JoinEquality& e : s.equalities)
    s.equality_divisors.push_back(equality_divisor(facts_of(e.a)[e.column_a], facts_of(e.b)[e.column_b]));
  s.work_fetches = s.fetches;
}

// joined_rows from the search's figures, known to be current: what the
// subset search asks once for every set it places.
double current_joined_rows(const Search& s, uint64_t set) {
  double n = 1.0;
  each_member(set, [&](uint32_t i) { n *= s.work[i].kept; });
  for (size_t k = 0; k < s.equalities.size(); ++k) {
    const JoinEquality& e = s.equalities[k];
    if (((set >> e.a) & 1) && ((set >> e.b) & 1)) n /= s.equality_divisors[k];
  }
  return n;
}

// Rows of the join of `set`, whatever its order: each table's kept rows,
// narrowed by every column equality between two of them.
double joined_rows(const Search& s, uint64_t set) {
  if (work_current(s)) return current_joined_rows(s, set);
  // Without current figures, each relation's columns as its statistics
  // stand now.
  std::vector<std::vector<ColumnFact>> facts;
  facts.reserve(s.count);
  for (uint32_t j = 0; j < s.count; ++j) facts.push_back(column_facts(s.relations[j]));
  double n = 1.0;
  each_member(set, [&](uint32_t i) { n *= kept_rows(s.relations[i], facts[i]).rows; });
  for (size_t k = 0; k < s.equalities.size(); ++k) {
    const JoinEquality& e = s.equalities[k];
    if (((set >> e.a) & 1) && ((set >> e.b) & 1))
      n /= equality_divisor(facts[e.a][e.column_a], facts[e.b][e.column_b]);
  }
  return n;
}

// The rows step j touches after `placed`, read the way the executor will:
// keyed probes, index lookups by a joined column (hashed instead on a large
// outer side), a hash over the table read once, or a nested loop.
// `outer_rows`: joined_rows(s, placed) when the caller has it already;
// `hashable`: whether an equality with a placed relation can hash the step.
// `own` and `probe_rows`: the relation's figures and its first binding's.
[[gnu::always_inline]] inline double step_work_of(const Search& s, uint64_t placed, uint32_t j, const RelationWork& own,
                    const std::optional<double>* probe_rows, bool is_keyed, std::optional<double> outer_rows,
                    bool hashable) {
  const Relation& r = s.relations[j];
  const double rows = own.rows;
  const double read_once = own.readable ? own.kept : rows;
  if (placed == 0) return read_once;
  const double outer = outer_rows ? *outer_rows : joined_rows(s, placed);
  if (is_keyed) return outer;
  std::optional<double> per_probe;
  for (size_t k = 0; k < r.bindings.size(); ++k) {
    const Binding& b = r.bindings[k];
    if (b.from == 0 || (b.from & ~placed) != 0 || !probe_rows[k]) continue;
    const double m = *probe_rows[k];
    per_probe = per_probe ? std::min(*per_probe, m) : m;
  }
  if (per_probe) {
    const double probes = outer * (1.0 + *per_probe);
    if (hashable && outer >= static_cast<double>(plan::kHashSwitchOuterRows) && rows <= 2 * outer)
      return std::min(probes, rows + outer);
    return probes;
  }
  if (hashable) return read_once + outer;
  return read_once + outer * own.kept;
}

// The figures worked out afresh, away from the search's usual road where
// they are current.
[[gnu::noinline]] double fresh_step_work(const Search& s, uint64_t placed, uint32_t j, bool is_keyed, bool hashable) {
  const Relation& r = s.relations[j];
  std::vector<std::optional<double>> probes;
  const RelationWork own = relation_work(r, column_facts(r), probes);
  return step_work_of(s, placed, j, own, probes.data(), is_keyed, std::nullopt, hashable);
}

double step_work(const Search& s, uint64_t placed, uint32_t j, bool is_keyed, std::optional<double> outer_rows,
                 bool hashable) {
  // Outer rows handed in were worked out from current figures (see
  // outer_rows_of), which stay so while the search runs.
  if (!outer_rows && !work_current(s)) return fresh_step_work(s, placed, j, is_keyed, hashable);
  const RelationWork& own = s.work[j];
  return step_work_of(s, placed, j, own, s.probe_rows.data() + own.probe_from, is_keyed, outer_rows, hashable);
}

uint32_t work_lane(double work) {
  const double x = work * kWorkUnit;
  // The ceiling of a figure below the saturation worked out in line: this
  // runs for every step costed, and the library call was a good part of it.
  if (x >= 0 && x < static_cast<double>(kSaturated)) {
    const auto whole = static_cast<uint32_t>(x);
    return static_cast<double>(whole) < x ? whole + 1 : whole;
  }
  const double units = std::ceil(x);
  return units >= static_cast<double>(kSaturated) ? kSaturated : static_cast<uint32_t>(units);
}

// The groups of the FROM list: each outer relation alone, each run of inner
// relations together, in written order.
std::vector<uint64_t> groups(const Search& s) {
  std::vector<uint64_t> out;
  uint64_t run = 0;
  for (uint32_t i = 0; i < s.count; ++i) {
    if (s.relations[i].outer) {
      if (run) out.push_back(run);
      run = 0;
      out.push_back(bit(i));
    } else {
      run |= bit(i);
    }
  }
  if (run) out.push_back(run);
  return out;
}

uint64_t neighbours_of(const Search& s, uint64_t set) {
  uint64_t out = 0;
  each_member(set, [&](uint32_t i) { out |= s.relations[i].neighbours; });
  return out;
}

StepCost step_cost_after(const Search& s, uint64_t placed, uint32_t j, uint32_t position,
                         std::optional<double> outer_rows);

// The rows joined once `placed` is, for every step costed after the same
// placed set (none when the costs do not read them or work them out afresh).
std::optional<double> outer_rows_of(const Search& s, uint64_t placed) {
  if (!s.by_work || placed == 0 || !work_current(s)) return std::nullopt;
  return current_joined_rows(s, placed);
}

StepCost order_cost(const Search& s, uint64_t placed, uint32_t start, const Order& order) {
  StepCost total;
  for (size_t i = 0; i < order.size(); ++i) {
    total = total + step_cost(s, placed, order[i], static_cast<uint32_t>(start + i));
    placed |= bit(order[i]);
  }
  return total;
}

Order greedy_order(const Search& s, uint64_t placed, uint64_t segment, uint32_t start, uint32_t seed) {
  Order order{seed};
  const size_t size = static_cast<size_t>(std::popcount(segment));
  uint64_t in = placed | bit(seed);
  while (order.size() < size) {
    uint64_t candidates = neighbours_of(s, in) & segment & ~in;
    if (!candidates) candidates = segment & ~in;
    if (!candidates) break;
    std::optional<uint32_t> winner;
    StepCost best;
    const std::optional<double> outer = outer_rows_of(s, in);
    each_member(candidates, [&](uint32_t c) {
      StepCost cost = step_cost_after(s, in, c, static_cast<uint32_t>(start + order.size()), outer);
      if (!winner || cheaper(cost, best)) {
        winner = c;
        best = cost;
      }
    });
    order.push_back(*winner);
    in |= bit(*winner);
  }
  each_member(segment & ~in, [&](uint32_t c) { order.push_back(c); });
  return order;
}

struct DpState {
  StepCost cost;
  uint32_t last = 0;
};

// One level of the subset search: its states in ascending mask order once
// built. The hash index only finds a subset while the level is filled; the
// walk order, and with it every tie-break, comes from the sorted entries.
struct DpLevel {
  // Both lists take their room from `room`, the search's block. With
  // `direct`, a subset's position is found at its own mask there instead of
  // by hashing: the table every level of a narrow segment shares (a subset
  // belongs to the level of its size).
  DpLevel(std::pmr::memory_resource* room, std::pmr::vector<uint32_t>* direct)
      : entries(room), slots(room), direct(direct) {}
  std::pmr::vector<std::pair<uint64_t, DpState>> entries;
  // Open-addressed positions into `entries` (kEmpty: free), a power of two
  // at least twice the entries; no allocation per subset.
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  static constexpr size_t kFirstRoom = 70;
  std::pmr::vector<uint32_t> slots;
  std::pmr::vector<uint32_t>* direct = nullptr;

  void offer(uint64_t mask, const DpState& state) {
    // Room for the states a level of a short FROM list holds at most (70
    // for eight tables), so that it does not grow a step at a time.
    if (entries.empty()) entries.reserve(kFirstRoom);
    if (direct != nullptr) {
      uint32_t& at = (*direct)[mask];
      if (at == kEmpty) {
        at = static_cast<uint32_t>(entries.size());
        entries.emplace_back(mask, state);
      } else if (cheaper(state.cost, entries[at].second.cost)) {
        entries[at].second = state;
      }
      return;
    }
    if (2 * (entries.size() + 1) > slots.size()) grow();
    const size_t wrap = slots.size() - 1;
    for (size_t h = home(mask) & wrap;; h = (h + 1) & wrap) {
      if (slots[h] == kEmpty) {
        slots[h] = static_cast<uint32_t>(entries.size());
        entries.emplace_back(mask, state);
        return;
      }
      auto& e = entries[slots[h]];
      if (e.first == mask) {
        if (cheaper(state.cost, e.second.cost)) e.second = state;
        return;
      }
    }
  }
  void seal() {
    slots.clear();
    slots.shrink_to_fit();
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (direct != nullptr)
      for (size_t i = 0; i < entries.size(); ++i) (*direct)[entries[i].first] = static_cast<uint32_t>(i);
  }
  const DpState* find(uint64_t mask) const {
    if (direct != nullptr) {
      const size_t at = mask < direct->size() ? (*direct)[mask] : kEmpty;
      return at < entries.size() && entries[at].first == mask ? &entries[at].second : nullptr;
    }
    auto it = std::lower_bound(entries.begin(), entries.end(), mask,
                               [](const auto& e, uint64_t m) { return e.first < m; });
    return it != entries.end() && it->first == mask ? &it->second : nullptr;
  }

 private:
  static size_t home(uint64_t mask) { return static_cast<size_t>((mask * 0x9E3779B97F4A7C15ull) >> 20); }
  void grow() {
    slots.assign(std::max<size_t>(64, slots.size() * 2), kEmpty);
    const size_t wrap = slots.size() - 1;
    for (size_t i = 0; i < entries.size(); ++i) {
      size_t h = home(entries[i].first) & wrap;
      while (slots[h] != kEmpty) h = (h + 1) & wrap;
      slots[h] = static_cast<uint32_t>(i);
    }
  }
};

std::optional<Order> dp_order(const Search& s, uint64_t placed, uint64_t segment, uint32_t start, uint64_t seeds) {
  const size_t size = static_cast<size_t>(std::popcount(segment));
  if (size == 0) return Order{};
  // The levels' lists grow a few times each and all go when the search
  // ends: one block serves them.
  std::pmr::monotonic_buffer_resource room(kLevelRoom);
  std::pmr::vector<uint32_t> direct(&room);
  const bool narrow = std::bit_width(segment) <= kDirectSubsetBits;
  if (narrow) direct.assign(size_t{1} << std::bit_width(segment), DpLevel::kEmpty);
  std::pmr::vector<DpLevel> levels(&room);
  levels.reserve(size + 1);
  for (size_t i = 0; i <= size; ++i) levels.emplace_back(&room, narrow ? &direct : nullptr);
  each_member(segment & seeds, [&](uint32_t i) { levels[1].offer(bit(i), DpState{step_cost(s, placed, i, start), i}); });
  levels[1].seal();
  for (size_t level = 1; level < size; ++level) {
    if (levels[level].entries.size() > kMaxLevelSubsets) return std::nullopt;
    // A level below the last that outgrows the cap would be given up at the
    // next step anyway: stop filling it as soon as it does.
    const bool capped = level + 1 < size;
    DpLevel& next = levels[level + 1];
    for (const auto& [x, state] : levels[level].entries) {
      const uint64_t in = placed | x;
      uint64_t candidates = neighbours_of(s, in) & segment & ~in;
      if (!candidates) candidates = segment & ~x;
      const std::optional<double> outer = outer_rows_of(s, in);
      each_member(candidates, [&](uint32_t j) {
        next.offer(x | bit(j),
                   DpState{state.cost + step_cost_after(s, in, j, static_cast<uint32_t>(start + level), outer), j});
      });
      if (capped && next.entries.size() > kMaxLevelSubsets) return std::nullopt;
    }
    next.seal();
  }
  // Walked back from the whole segment, each level's state naming the
  // relation placed last.
  Order order(size);
  uint64_t rest = segment;
  for (size_t level = size; level >= 1; --level) {
    const DpState* state = levels[level].find(rest);
    if (!state) return std::nullopt;
    order[level - 1] = state->last;
    rest &= ~bit(state->last);
  }
  return order;
}

struct Best {
  std::optional<Order> order;
  StepCost cost;
};

void keep_cheaper(const Search& s, uint64_t placed, uint32_t start, Order candidate, Best& best) {
  StepCost cost = order_cost(s, placed, start, candidate);
  if (!best.order || cheaper(cost, best.cost)) {
    best.order = std::move(candidate);
    best.cost = cost;
  }
}

Order large_segment_order(const Search& s, uint64_t placed, uint64_t segment, uint32_t start) {
  uint64_t keyed_set = 0;
  each_member(segment, [&](uint32_t i) {
    if (keyed(s, placed, i)) keyed_set |= bit(i);
  });
  std::optional<uint32_t> smallest, largest, connected;
  auto rows = [&](uint32_t i) { return s.relations[i].rows_log2.value_or(1); };
  each_member(segment, [&](uint32_t i) {
    if (!smallest || rows(i) < rows(*smallest)) smallest = i;
    if (!largest || rows(i) > rows(*largest)) largest = i;
    if (!connected || std::popcount(s.relations[i].neighbours) > std::popcount(s.relations[*connected].neighbours))
      connected = i;
  });
  const uint64_t picks = keyed_set | bit(*smallest) | bit(*largest) | bit(*connected);
  Best best;
  std::optional<Order> seeded = dp_order(s, placed, segment, start, picks);
  if (seeded) keep_cheaper(s, placed, start, *seeded, best);
  const StepCost after_picks = best.cost;
  const uint64_t wide = picks | (neighbours_of(s, picks | placed) & segment & ~(picks | placed));
  // A search seeded as the one before it would find the same order again,
  // which cannot be strictly cheaper: it is not run.
  std::optional<Order> widened;
  if ((wide & segment) != (picks & segment)) widened = dp_order(s, placed, segment, start, wide);
  if (widened) keep_cheaper(s, placed, start, *widened, best);
  const bool unchanged = best.order && !cheaper(best.cost, after_picks) && !cheaper(after_picks, best.cost);
  if (!(seeded && unchanged) && (wide & segment) != segment) {
    if (std::optional<Order> all = dp_order(s, placed, segment, start, segment))
      keep_cheaper(s, placed, start, *all, best);
  }
  each_member(picks, [&](uint32_t p) { keep_cheaper(s, placed, start, greedy_order(s, placed, segment, start, p), best); });
  if (!best.order) return greedy_order(s, placed, segment, start, static_cast<uint32_t>(std::countr_zero(segment)));
  return *best.order;
}

Order search_order(const Search& s) {
  uint64_t placed = 0;
  Order order;
  order.reserve(s.count);
  for (uint64_t g : groups(s)) {
    const uint32_t start = static_cast<uint32_t>(std::popcount(placed));
    Order part;
    if (std::popcount(g) == 1) {
      part.push_back(static_cast<uint32_t>(std::countr_zero(g)));
    } else {
      std::optional<Order> exhaustive;
      if (static_cast<size_t>(std::popcount(g)) < kExhaustiveBelow) exhaustive = dp_order(s, placed, g, start, g);
      part = exhaustive ? std::move(*exhaustive) : large_segment_order(s, placed, g, start);
    }
    for (uint32_t i : part) {
      order.push_back(i);
      placed |= bit(i);
    }
  }
  return order;
}

// The relations whose statistics the costing of `order` would read and
// that are not fetched yet, as a set.
uint64_t missing_stats(const Search& s, const Order& order) {
  uint64_t out = 0;
  uint64_t in = 0;
  for (uint32_t j : order) {
    if (!keyed(s, in, j) && !s.relations[j].rows_log2) out |= bit(j);
    in |= bit(j);
  }
  return out;
}

void fetch_stats(Search& s, uint32_t j) {
  Relation& r = s.relations[j];
  if (r.rows_log2) return;
  const uint32_t id = s.table_ids[j];
  const uint64_t rows = s.hooks && s.hooks->row_count ? s.hooks->row_count(id) : 0;
  r.rows_log2 = bit_length(rows);
  const size_t m = std::min(r.table->indexes.size(), kMaxIndexes);
  std::vector<std::optional<uint32_t>> entries(m);
  if (s.hooks && s.hooks->distinct_keys_of) {
    s.hooks->distinct_keys_of(id, entries);
  } else if (s.hooks && s.hooks->distinct_keys) {
    for (size_t i = 1; i <= m; ++i) entries[i - 1] = s.hooks->distinct_keys(id, static_cast<uint32_t>(i));
  }
  if (!r.index_ndv_log2) r.index_ndv_log2 = std::move(entries);
  ++s.fetches;
}

}  // namespace

StepCost operator+(const StepCost& a, const StepCost& b) {
  StepCost out;
  for (size_t i = 0; i < out.lanes.size(); ++i) out.lanes[i] = sat_add(a.lanes[i], b.lanes[i]);
  return out;
}

bool cheaper(const StepCost& a, const StepCost& b) {
  for (size_t i = 0; i < a.lanes.size(); ++i)
    if (a.lanes[i] != b.lanes[i]) return a.lanes[i] < b.lanes[i];
  return false;
}

namespace {

StepCost step_cost_after(const Search& s, uint64_t placed, uint32_t j, uint32_t position,
                         std::optional<double> outer_rows) {
  const Relation& r = s.relations[j];
  // The bound columns are read only to find the step keyed, or narrowed by
  // an index, outside the rows-touched costing.
  const bool need_known = !never_keyed(s, j) || !s.by_work;
  const BoundColumns known = need_known ? bound_columns(r, placed) : BoundColumns{};
  const bool is_keyed = need_known && keyed(s, placed, j, known);
  const uint64_t reach = placed | bit(j);
  bool joined = false;
  uint64_t evaluable = 0;
  for (uint64_t m : r.conjuncts) {
    if ((m & ~reach) != 0) continue;
    ++evaluable;
    if ((m & (m - 1)) != 0) joined = true;  // two relations or more
  }
  // Equalities with placed relations: `partner` for the theta lane, and
  // `hashable` (one whose other side is a relation) for the rows touched.
  bool partner = false, hashable = false;
  for (uint64_t p : r.partners) {
    if ((p & ~placed) != 0) continue;
    partner = true;
    if (p != 0) {
      hashable = true;
      break;
    }
  }
  StepCost c;
  if (s.by_work) {
    c.lanes[0] = work_lane(step_work(s, placed, j, is_keyed, outer_rows, hashable));
  } else if (!is_keyed) {
    const uint32_t d = ndv_reduction(s, placed, j, known);
    if (!r.rows_log2) c.lanes[0] = 1;
    else if (d == 0) c.lanes[0] = *r.rows_log2;
    else if (*r.rows_log2 == 0) c.lanes[0] = 0;
    else c.lanes[0] = *r.rows_log2 > d ? std::max<uint32_t>(*r.rows_log2 - d, 1) : 1;
  }
  c.lanes[1] = position > 0 && !joined ? 1 : 0;
  if (!is_keyed && position > 0 && joined) c.lanes[2] = partner ? 0 : 1;
  if (!is_keyed && !joined && !r.has_filter)
    c.lanes[3] = static_cast<uint32_t>(s.count > position ? s.count - position : 0);
  const uint64_t lag = evaluable * uint64_t{position};
  c.lanes[4] = lag > kSaturated ? kSaturated : static_cast<uint32_t>(lag);
  return c;
}

}  // namespace

StepCost step_cost(const Search& s, uint64_t placed, uint32_t j, uint32_t position) {
  return step_cost_after(s, placed, j, position, std::nullopt);
}

Order choose_order(Search& s) {
  prepare_key_masks(s);
  if (s.by_work) {
    for (uint32_t j = 0; j < s.count; ++j) fetch_stats(s, j);
    prepare_work(s);
  }
  Order order = search_order(s);
  for (int round = 0; round < 3; ++round) {
    const uint64_t missing = missing_stats(s, order);
    if (missing == 0) return order;
    each_member(missing, [&](uint32_t j) { fetch_stats(s, j); });
    order = search_order(s);
  }
  if (missing_stats(s, order) == 0) return order;
  for (uint32_t j = 0; j < s.count; ++j) fetch_stats(s, j);
  return search_order(s);
}

bool beats_written_order(Search& s, const Order& order) {
  Order written(s.count);
  for (uint32_t i = 0; i < s.count; ++i) written[i] = i;
  // In written order: the set's members ascending.
  for (uint64_t missing = missing_stats(s, written); missing != 0; missing &= missing - 1) {
    if (cheaper(order_cost(s, 0, 0, order), order_cost(s, 0, 0, written))) return true;
    fetch_stats(s, static_cast<uint32_t>(std::countr_zero(missing)));
  }
  return cheaper(order_cost(s, 0, 0, order), order_cost(s, 0, 0, written));
}

bool disabled() {
  static const bool off = [] {
    const char* v = std::getenv("ORVANE_NO_QESH");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return off;
}

// ---------------------------------------------------------------------------
// The pass

namespace {

struct Analysis {
  explicit Analysis(std::pmr::memory_resource* room) : relation_at(room) {}
  size_t n = 0;
  std::vector<size_t> offsets;  // n + 1 entries
  // Per joined-row position, the relation whose column it is: every column
  // reference of every conjunct is looked up, several times over.
  std::pmr::vector<uint32_t> relation_at;
  std::vector<Relation> relations;
  std::vector<JoinEquality> equalities;
};

std::optional<uint32_t> relation_of_column(const Analysis& a, size_t position) {
  if (position < a.relation_at.size()) return a.relation_at[position];
  return std::nullopt;
}

std::optional<uint64_t> referenced_relations(const Analysis& a, const BoundExpr& e) {
  // A comparison's side is mostly a column or a value alone: answered
  // without a walk.
  if (const auto* c = e.get<bound::Column>()) {
    const std::optional<uint32_t> r = relation_of_column(a, c->index);
    if (!r) return std::nullopt;
    return bit(*r);
  }
  if (e.is<bound::Const>() || e.is<bound::Param>()) return uint64_t{0};
  if (const auto operands = leaf_operands(e)) {
    uint64_t set = 0;
    for (const BoundExpr* side : {operands->first, operands->second}) {
      const auto* c = side->get<bound::Column>();
      if (!c) continue;
      const std::optional<uint32_t> r = relation_of_column(a, c->index);
      if (!r) return std::nullopt;
      set |= bit(*r);
    }
    return set;
  }
  uint64_t set = 0;
  const bool inside = each_bound_node(e, [&](const BoundExpr& x) {
    const auto* c = x.get<bound::Column>();
    if (!c) return true;
    auto r = relation_of_column(a, c->index);
    if (r) set |= bit(*r);
    return r.has_value();
  });
  if (!inside) return std::nullopt;
  return set;
}

bool ends_in_outer(const Analysis& a, uint64_t set) {
  if (!set) return false;
  return a.relations[63 - std::countl_zero(set)].outer;
}

bool kind_matches(const Value& v, ColumnType t) {
  switch (v.kind()) {
    case ValueKind::Int: return t == ColumnType::Int64;
    case ValueKind::Float: return t == ColumnType::Float64;
    case ValueKind::Bool: return t == ColumnType::Bool;
    case ValueKind::Text: return t == ColumnType::Text;
    case ValueKind::Blob: return t == ColumnType::Blob;
    case ValueKind::Timestamp: return t == ColumnType::Timestamp;
    case ValueKind::List: return true;
    default: return false;
  }
}

// `by_class`: the equality compares the two columns by storage class (see
// access::class_equality), which keys an `any` column's index and hashes
// whatever the two types, under its collation.
void add_equality(Analysis& a, uint64_t attach, const BoundExpr& side, const BoundExpr& other,
                  const bound::CmpClass* by_class) {
  const auto* col = side.get<bound::Column>();
  if (!col) return;
  auto r = relation_of_column(a, col->index);
  if (!r || !(attach & bit(*r))) return;
  const uint16_t c = static_cast<uint16_t>(col->index - a.offsets[*r]);
  const ColumnDef& def = a.relations[*r].table->columns[c];
  const ColumnType type = def.column_type;
  if (type == ColumnType::Any && !by_class) return;
  auto from = referenced_relations(a, other);
  if (!from || (*from & bit(*r))) return;
  Relation& rel = a.relations[*r];
  if (const auto* oc = other.get<bound::Column>()) {
    auto r2 = relation_of_column(a, oc->index);
    if (!r2) return;
    const ColumnDef& def2 = a.relations[*r2].table->columns[oc->index - a.offsets[*r2]];
    // By class, the two hash alike whatever their types; a key read needs
    // the types class_keys allows.
    const bool keys = by_class ? access::class_keys(type, def2.column_type) : def2.column_type == type;
    if (!keys && !by_class) return;
    if (keys) rel.bindings.push_back(Binding{c, *from});
    if ((!by_class || by_class->collation == Collation::Binary) && def.collation == Collation::Binary &&
        def2.collation == Collation::Binary)
      rel.partners.push_back(*from);
  } else if (other.get<bound::Param>()) {
    rel.bindings.push_back(Binding{c, *from});
  } else if (const auto* k = other.get<bound::Const>()) {
    if (!k->value.is_null() && kind_matches(k->value, type)) rel.bindings.push_back(Binding{c, *from});
  }
}

// The column `e` is when it is one of relation u's.
std::optional<uint16_t> own_column(const Analysis& a, uint32_t u, const BoundExpr& e) {
  const auto* c = e.get<bound::Column>();
  if (!c) return std::nullopt;
  auto r = relation_of_column(a, c->index);
  if (!r || *r != u) return std::nullopt;
  return static_cast<uint16_t>(c->index - a.offsets[u]);
}

bool is_value(const BoundExpr& e) { return e.get<bound::Const>() || e.get<bound::Param>(); }

struct Comparison {
  BinaryOp op;
  const BoundExpr* left;
  const BoundExpr* right;
};

std::optional<Comparison> comparison(const BoundExpr& e) {
  if (const auto* b = e.get<bound::Binary>()) return Comparison{b->op, &b->left, &b->right};
  if (const auto* b = e.get<bound::CmpColl>()) return Comparison{b->op, &b->left, &b->right};
  if (const auto* b = e.get<bound::CmpClass>()) return Comparison{b->op, &b->left, &b->right};
  return std::nullopt;
}

// `column op value` in either written order.
std::optional<std::pair<uint16_t, BinaryOp>> column_against_value(const Analysis& a, uint32_t u, const BoundExpr& e) {
  auto c = comparison(e);
  if (!c) return std::nullopt;
  if (auto col = own_column(a, u, *c->left); col && is_value(*c->right)) return std::pair{*col, c->op};
  if (auto col = own_column(a, u, *c->right); col && is_value(*c->left)) return std::pair{*col, c->op};
  return std::nullopt;
}

OwnFilter classify_own(const Analysis& a, uint32_t u, const BoundExpr& e) {
  if (auto cv = column_against_value(a, u, e)) {
    switch (cv->second) {
      case BinaryOp::Eq: return OwnFilter{cv->first, 1, false};
      case BinaryOp::Lt:
      case BinaryOp::Le:
      case BinaryOp::Gt:
      case BinaryOp::Ge: return OwnFilter{cv->first, 0, true};
      default: return OwnFilter{};
    }
  }
  auto listed = [&](const BoundExpr& operand, const BoundList& items) {
    auto col = own_column(a, u, operand);
    if (!col || items.empty()) return OwnFilter{};
    for (const BoundExpr& item : items)
      if (!is_value(item)) return OwnFilter{};
    return OwnFilter{col, static_cast<uint32_t>(items.size()), false};
  };
  if (const auto* in = e.get<bound::InList>()) return listed(in->operand, in->items);
  if (const auto* in = e.get<bound::InListColl>()) return listed(in->operand, in->items);
  if (const auto* b = e.get<bound::Binary>(); b && b->op == BinaryOp::Or) {
    // An OR of equalities on one column: as many keys as terms.
    std::optional<uint16_t> column;
    uint32_t keys = 0;
    std::vector<const BoundExpr*> stack{&e};
    while (!stack.empty()) {
      const BoundExpr& top = *stack.back();
      stack.pop_back();
      if (const auto* o = top.get<bound::Binary>(); o && o->op == BinaryOp::Or) {
        stack.push_back(&o->right);
        stack.push_back(&o->left);
        continue;
      }
      auto cv = column_against_value(a, u, top);
      if (!cv || cv->second != BinaryOp::Eq || (column && *column != cv->first)) return OwnFilter{};
      column = cv->first;
      ++keys;
    }
    return OwnFilter{column, keys, false};
  }
  return OwnFilter{};
}

// The relations a conjunct over `set` is attached to: its owner's where
// it is an outer join's own condition, else all of them unless the last is
// an outer join's.
uint64_t attached_to(const Analysis& a, uint64_t set, std::optional<uint32_t> owner) {
  if (set == 0) return 0;
  if (owner) return bit(*owner) & set;
  return ends_in_outer(a, set) ? 0 : set;
}

// The two sides of an equality, or none; `by_class` is set for two columns
// compared by storage class.
struct EqualitySides {
  const BoundExpr* left = nullptr;
  const BoundExpr* right = nullptr;
  const bound::CmpClass* by_class = nullptr;
};

EqualitySides equality_sides(const BoundExpr& e) {
  if (const auto* b = e.get<bound::Binary>(); b && b->op == BinaryOp::Eq) return {&b->left, &b->right};
  if (const auto* b = e.get<bound::CmpColl>(); b && b->op == BinaryOp::Eq) return {&b->left, &b->right};
  if (const auto* b = access::class_equality(e)) return {&b->left, &b->right, b};
  return {};
}

// Each relation's lists take their room at once: a conjunct adds at most
// one entry to each list of a relation it is attached to, and only an
// equality adds bindings and partners.
void reserve_lists(Analysis& a, std::span<const std::pair<const BoundExpr*, std::optional<uint32_t>>> conjuncts,
                   std::span<const uint64_t> sets) {
  struct Room {
    uint32_t conjuncts = 0, own = 0, equalities = 0;
  };
  std::vector<Room> room(a.n);
  for (size_t k = 0; k < conjuncts.size(); ++k) {
    const bool equality = equality_sides(*conjuncts[k].first).left != nullptr;
    each_member(attached_to(a, sets[k], conjuncts[k].second), [&](uint32_t u) {
      ++room[u].conjuncts;
      if (sets[k] == bit(u)) ++room[u].own;
      if (equality) ++room[u].equalities;
    });
  }
  for (size_t u = 0; u < a.n; ++u) {
    Relation& r = a.relations[u];
    r.conjuncts.reserve(room[u].conjuncts);
    r.own.reserve(room[u].own);
    r.bindings.reserve(room[u].equalities);
    r.partners.reserve(room[u].equalities);
  }
}

// `set`: the relations `e` references.
void analyse(Analysis& a, const BoundExpr& e, std::optional<uint32_t> owner, uint64_t set) {
  if (set == 0) return;
  each_member(set, [&](uint32_t r) { a.relations[r].neighbours |= set & ~bit(r); });
  const uint64_t attach = attached_to(a, set, owner);
  if (!attach) return;
  each_member(attach, [&](uint32_t u) {
    a.relations[u].conjuncts.push_back(set);
    if (set == bit(u)) {
      a.relations[u].has_filter = true;
      a.relations[u].own.push_back(classify_own(a, u, e));
    }
  });
  const auto [left, right, by_class] = equality_sides(e);
  if (left) {
    add_equality(a, attach, *left, *right, by_class);
    add_equality(a, attach, *right, *left, by_class);
    const auto* l = left->get<bound::Column>();
    const auto* r = right->get<bound::Column>();
    if (l && r && std::popcount(set) == 2) {
      const auto ra = relation_of_column(a, l->index);
      const auto rb = relation_of_column(a, r->index);
      if (ra && rb)
        a.equalities.push_back(JoinEquality{*ra, *rb, static_cast<uint16_t>(l->index - a.offsets[*ra]),
                                            static_cast<uint16_t>(r->index - a.offsets[*rb])});
    }
  }
}

// Each term of `e`'s AND tree to `take`, in written order, as split_and
// would give them, left in place.
template <class F>
void each_and_term(const BoundExpr& e, F&& take) {
  // The operands still to visit: on the stack for a WHERE of a few dozen
  // conjuncts.
  StackArena<32 * sizeof(void*)> room;
  std::pmr::vector<const BoundExpr*> stack(&room);
  stack.reserve(32);
  stack.push_back(&e);
  while (!stack.empty()) {
    const BoundExpr* top = stack.back();
    stack.pop_back();
    if (const auto* b = top->get<bound::Binary>(); b && b->op == BinaryOp::And) {
      stack.push_back(&b->right);
      stack.push_back(&b->left);
      continue;
    }
    take(top);
  }
}

// Every column position of `e` moved to `remap[position]`.
void renumber_columns(BoundExpr& e, std::span<const uint16_t> remap) {
  // The pending nodes of a usual WHERE fit room on the machine stack.
  StackArena<64 * sizeof(void*)> room;
  std::pmr::vector<BoundExpr*> stack(&room);
  stack.reserve(16);
  stack.push_back(&e);
  while (!stack.empty()) {
    BoundExpr* top = stack.back();
    stack.pop_back();
    if (auto* c = top->get<bound::Column>()) {
      if (c->index < remap.size()) c->index = remap[c->index];
      continue;
    }
    for_each_bound_child(*top, [&](BoundExpr& child) { stack.push_back(&child); });
  }
}

struct Entry {
  std::string name;
  std::optional<std::string> alias;
  const TableDef* table = nullptr;
  std::string exposed() const { return alias ? *alias : name; }
};

// Moves the written conditions into their new places: every inner ON into
// WHERE, each LEFT join's ON along with its table.
void rewrite(Select& s, const Order& order, const std::vector<Entry>& entries, const std::pmr::vector<bool>& outer) {
  if (!s.items) {
    std::vector<SelectItem> items;
    for (const Entry& e : entries)
      for (const ColumnDef& c : e.table->user_columns())
        items.push_back(SelectItem{Expr::make(Expr::QualifiedColumn{e.exposed(), c.name}), std::nullopt, {}});
    s.items = std::move(items);
  }
  std::optional<Expr> where;
  auto and_expr = [&](Expr e) {
    where = where ? Expr::binary(BinaryOp::And, std::move(*where), std::move(e)) : std::move(e);
  };
  for (FromItem& j : s.joins) {
    if (j.kind == sql::JoinKind::Left) continue;
    if (!join::literally_true(j.on)) and_expr(std::move(j.on));
  }
  if (s.where) and_expr(std::move(*s.where));
  s.where = std::move(where);
  s.from_table = entries[order[0]].name;
  s.from_alias = entries[order[0]].alias;
  std::vector<FromItem> written = std::move(s.joins);
  s.joins.clear();
  for (size_t p = 1; p < order.size(); ++p) {
    const uint32_t o = order[p];
    FromItem item;
    item.name = entries[o].name;
    item.alias = entries[o].alias;
    if (outer[p]) {
      FromItem& w = written[o - 1];
      item.kind = w.kind;
      item.on = std::move(w.on);
    } else {
      item.kind = sql::JoinKind::Inner;
      item.on = Expr::literal(Value::boolean(true));
    }
    s.joins.push_back(std::move(item));
  }
}

}  // namespace

bool reorder(Select& s, const Schema& schema, uint16_t param_count, const PolicySet& policies, uint8_t dialect,
             const SqlEnv& env, const PlannerHooks& hooks, std::vector<Subplan>& subplans, const LiftedSlots& slots,
             const WorkingTable* working, std::optional<join::BoundWhere>* bound_where) {
  if (disabled()) return false;
  if (s.joins.empty() || s.joins.size() > 63 || !s.from_table || s.from_subquery) return false;
  // The pass's own lists, a few dozen small ones a statement, share one
  // block, given back whole when the pass ends.
  std::pmr::monotonic_buffer_resource room(kListRoom);
  std::pmr::vector<bool> outer(&room);
  outer.reserve(s.joins.size() + 1);
  outer.push_back(false);
  for (const FromItem& j : s.joins) {
    if (j.natural || !j.using_columns.empty() || j.subquery) return false;
    if (j.kind != sql::JoinKind::Inner && j.kind != sql::JoinKind::Left) return false;
    outer.push_back(j.kind == sql::JoinKind::Left);
  }
  std::vector<Entry> entries;
  std::vector<uint32_t> ids;
  entries.reserve(s.joins.size() + 1);
  ids.reserve(s.joins.size() + 1);
  auto add = [&](const std::string& name, const std::optional<std::string>& alias) {
    if (working && working->name == name) return false;
    auto id = schema.table_id(name);
    if (!id || *id >= schema.tables.size()) return false;
    if (policies.tables.count(*id) || policies.require_policy.count(*id)) return false;
    entries.push_back(Entry{name, alias, &schema.tables[*id]});
    ids.push_back(*id);
    return true;
  };
  if (!add(*s.from_table, s.from_alias)) return false;
  for (const FromItem& j : s.joins)
    if (!add(j.name, j.alias)) return false;
  const size_t n = entries.size();

  // An ON that is literally true binds to a constant the analysis skips:
  // only the conditions of the others are bound, each over the tables up to
  // its own, and WHERE over them all.
  std::vector<std::pair<std::string, const TableDef*>> scope_entries;
  scope_entries.reserve(n);
  scope_entries.emplace_back(entries[0].exposed(), entries[0].table);
  // Made with the first scope the loop below makes (the last table's at
  // the latest): a scope of the first table alone would only be replaced.
  std::optional<Binder> binder;
  std::vector<std::vector<BoundExpr>> on_parts(n);
  bool every_on_true = true;
  for (size_t i = 1; i < n; ++i) {
    scope_entries.emplace_back(entries[i].exposed(), entries[i].table);
    const bool on_true = join::literally_true(s.joins[i - 1].on);
    every_on_true = every_on_true && on_true && !outer[i];
    if (on_true && i + 1 < n) continue;
    auto scope = Scope::make(scope_entries);
    if (!scope.ok()) return false;
    if (binder)
      binder = std::move(*binder).with_scope(std::move(scope).value());
    else
      binder = select_binder(std::move(scope).value(), param_count, dialect, env, {}, slots);
    if (on_true) continue;
    auto on = binder->bind_predicate(s.joins[i - 1].on);
    if (!on.ok()) return false;
    split_and(std::move(on).value(), on_parts[i]);
  }
  std::optional<BoundExpr> where;
  if (s.where) {
    auto bound = binder->bind_predicate(*s.where);
    if (!bound.ok()) return false;
    where = std::move(bound).value();
  }
  std::pmr::vector<std::pair<const BoundExpr*, std::optional<uint32_t>>> conjuncts(&room);
  // Room for a WHERE of a few dozen conjuncts, so the list does not grow a
  // step at a time.
  conjuncts.reserve(32);
  for (size_t i = 1; i < n; ++i) {
    std::optional<uint32_t> owner;
    if (outer[i]) owner = static_cast<uint32_t>(i);
    for (const BoundExpr& p : on_parts[i]) conjuncts.emplace_back(&p, owner);
  }
  if (where) each_and_term(*where, [&](const BoundExpr* p) { conjuncts.emplace_back(p, std::nullopt); });
  // The bound WHERE goes to the join planner, its columns renumbered when
  // the tables move (`remap` null: they stay).
  auto hand_over = [&](const std::pmr::vector<uint16_t>* remap) {
    if (!bound_where || !where || !every_on_true) return;
    if (remap) renumber_columns(*where, *remap);
    *bound_where = join::BoundWhere{std::move(*where), binder->param_types, binder->session_keys, binder->in_list_keys};
  };

  Analysis a(&room);
  a.n = n;
  a.offsets.reserve(n + 1);
  a.relations.reserve(n);
  a.offsets.push_back(0);
  for (const Entry& e : entries) a.offsets.push_back(a.offsets.back() + e.table->columns.size());
  a.relation_at.reserve(a.offsets[n]);
  for (size_t i = 0; i < n; ++i) a.relation_at.resize(a.offsets[i + 1], static_cast<uint32_t>(i));
  for (size_t i = 0; i < n; ++i) {
    Relation r(&room);
    r.table = entries[i].table;
    r.outer = outer[i];
    a.relations.push_back(std::move(r));
  }
  // A conjunct referencing anything but these tables' columns: step aside.
  std::pmr::vector<uint64_t> sets(&room);
  sets.reserve(conjuncts.size());
  for (const auto& c : conjuncts) {
    const std::optional<uint64_t> set = referenced_relations(a, *c.first);
    if (!set) {
      hand_over(nullptr);
      return false;
    }
    sets.push_back(*set);
  }
  reserve_lists(a, conjuncts, sets);
  for (size_t k = 0; k < conjuncts.size(); ++k) analyse(a, *conjuncts[k].first, conjuncts[k].second, sets[k]);

  Search search;
  search.by_work = std::any_of(a.relations.begin(), a.relations.end(), [](const Relation& r) { return r.has_filter; });
  search.equalities = std::move(a.equalities);
  search.relations = std::move(a.relations);
  search.table_ids = std::move(ids);
  search.hooks = &hooks;
  search.count = n;
  Order order = choose_order(search);
  if (!beats_written_order(search, order)) {
    hand_over(nullptr);
    return false;
  }

  std::pmr::vector<size_t> new_offset(n, &room);
  size_t at = 0;
  for (uint32_t u : order) {
    new_offset[u] = at;
    at += entries[u].table->columns.size();
  }
  const size_t width = a.offsets[n];
  std::pmr::vector<uint16_t> remap(width, &room);
  for (size_t u = 0; u < n; ++u)
    for (size_t c = 0; c < entries[u].table->columns.size(); ++c)
      remap[a.offsets[u] + c] = static_cast<uint16_t>(new_offset[u] + c);
  rewrite(s, order, entries, outer);
  hand_over(&remap);
  for (Subplan& sp : subplans)
    for (uint16_t& v : sp.correlation_args)
      if (v < width) v = remap[v];
  return true;
}

}  // namespace orvane::planner::qesh
