#include "database/exec/gather.h"

#include <sys/random.h>
#include <sys/resource.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "database/exec/access.h"
#include "database/exec/select.h"
#include "types/expr/codec.h"
#include "types/expr/number_filter.h"
#include "sql/planner/prune.h"
#include "types/keycode.h"

namespace orvane::exec {

std::optional<uint64_t> memory_join_cell_cap() {
  static const std::optional<uint64_t> cap = []() -> std::optional<uint64_t> {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<uint64_t>(rl.rlim_cur) / 160;
  }();
  return cap;
}

uint64_t effective_join_cell_limit(const ExecContext& ctx) {
  uint64_t limit = ctx.join_cell_limit();
  if (limit == 0) return 0;
  if (auto cap = memory_join_cell_cap(); cap && *cap < limit) limit = std::max<uint64_t>(*cap, 1);
  return limit;
}

namespace {

std::string quoted_table(const TableDef* def, uint32_t id) {
  if (def != nullptr && id != kWorkingTableId && id != kFromlessTableId) return "\"" + def->name + "\"";
  if (def != nullptr && id == kWorkingTableId) return "\"" + def->name + "\"";
  return "table #" + std::to_string(id);
}

ValueList joined(const ValueList& outer, size_t outer_width, const ValueList* inner, size_t width) {
  ValueList row;
  row.reserve(width);
  for (size_t i = 0; i < outer_width; ++i) row.push_back(i < outer.size() ? outer[i] : Value::null());
  for (size_t i = outer_width; i < width; ++i) {
    const size_t j = i - outer_width;
    row.push_back(inner != nullptr && j < inner->size() ? (*inner)[j] : Value::null());
  }
  return row;
}

// Per-thread random bits for the join index's hash, so that keys that
// collide cannot be prepared in advance.
uint64_t thread_hash_seed() {
  thread_local const uint64_t seed = [] {
    uint64_t v = 0;
    if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v))
      v = reinterpret_cast<uintptr_t>(&v) ^
          static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return v;
  }();
  return seed;
}

// Hash index over the inner rows read once. Key bytes are the class form
// of the value, so Int 1 and Float 1.0 meet. The table is open-addressed
// and each slot holds its key's hash, bytes (inline when short, else in one
// arena) and first row, so a probe touches one slot and no other index
// memory; further rows of a key are chained in ascending order through
// `next_`. Slots are met in random order, so building and probing run a few
// keys ahead and prefetch their slots. Nothing is allocated per row.
class JoinHashIndex {
 public:
  static constexpr size_t kEnd = std::numeric_limits<size_t>::max();
  // How many rows ahead of its turn a key is made and its slot fetched.
  static constexpr size_t kAhead = 8;

  // The columns of one side's rows a key is made of, each under its affinity.
  struct Side {
    const std::vector<uint16_t>& columns;
    const std::vector<uint8_t>& affinity;
    const std::vector<Collation>& collation;
  };

  template <class RowsT>
  JoinHashIndex(const RowsT& rows, Side inner) : seed_(thread_hash_seed()) {
    slots_.resize(rows.size() + rows.size() / 2 + 1);
    std::vector<size_t> tails(slots_.size());
    KeysAhead keys(*this, rows.size(), [&](size_t i, Bytes& key) { return encode(key, rows[i], inner); });
    for (size_t p = 0; p < rows.size(); ++p) {
      uint64_t h = 0;
      const Bytes* key = keys.key(p, h);
      if (key != nullptr) insert(*key, h, p, tails, rows.size());
    }
  }

  // The first inner row carrying `key` (hashed to `h`), or kEnd.
  size_t find(const Bytes& key, uint64_t h) const {
    for (size_t s = home(h);; s = s + 1 == slots_.size() ? 0 : s + 1) {
      const Slot& slot = slots_[s];
      if (slot.length == 0) return kEnd;
      if (same(slot, key, h)) return slot.head;
    }
  }
  size_t next(size_t p) const { return next_.empty() ? kEnd : next_[p]; }

  // The key of `row`'s values at `side`'s columns: false when it has none
  // (a NULL, or a row too short, never matches). The components are
  // self-delimiting, so concatenated keys of distinct value lists differ.
  // A key longer than 4 GiB is not hashed.
  template <class Row>
  static bool encode(Bytes& key, const Row& row, Side side) {
    key.clear();
    for (size_t i = 0; i < side.columns.size(); ++i) {
      const uint16_t c = side.columns[i];
      if (c >= row.size()) return false;
      const Value& at = row[c];
      if (at.is_null()) return false;
      const uint8_t a = i < side.affinity.size() ? side.affinity[i] : 0;
      const Collation coll = i < side.collation.size() ? side.collation[i] : Collation::Binary;
      if (a == 0) {
        if (!keycode::encode_group_value(key, at, coll).ok()) return false;
      } else {
        const Value v = apply_comparison_affinity(static_cast<Affinity>(a), at);
        if (v.is_null() || !keycode::encode_group_value(key, v, coll).ok()) return false;
      }
    }
    return key.size() <= std::numeric_limits<uint32_t>::max();
  }

  // The keys of one side's rows 0, 1, 2, ..., asked for in that order, each
  // made and its slot fetched a few rows before it is asked for: `key_of(i,
  // key)` makes row i's key (false: none), called once a row in order.
  template <class KeyOf>
  class KeysAhead {
   public:
    KeysAhead(const JoinHashIndex& index, size_t rows, KeyOf key_of)
        : index_(index), rows_(rows), key_of_(std::move(key_of)) {}
    // Row i's key with its hash in `h`, or null when it has none.
    const Bytes* key(size_t i, uint64_t& h) {
      for (; made_ < rows_ && made_ <= i + kAhead; ++made_) {
        Entry& e = ring_[made_ % ring_.size()];
        e.keyed = key_of_(made_, e.key);
        if (!e.keyed) continue;
        e.hash = XXH3_64bits_withSeed(e.key.data(), e.key.size(), index_.seed_);
        __builtin_prefetch(&index_.slots_[index_.home(e.hash)]);
      }
      const Entry& e = ring_[i % ring_.size()];
      h = e.hash;
      return e.keyed ? &e.key : nullptr;
    }

   private:
    struct Entry {
      Bytes key;
      uint64_t hash = 0;
      bool keyed = false;
    };
    const JoinHashIndex& index_;
    size_t rows_;
    KeyOf key_of_;
    size_t made_ = 0;
    std::array<Entry, 16> ring_;
    static_assert(16 > kAhead);
  };

 private:
  struct Slot {
    uint64_t hash = 0;
    size_t head = 0;
    uint32_t length = 0;  // 0: empty (key bytes are never empty)
    uint8_t bytes[16];    // the key when it fits, else its arena offset
  };
  // Row p of `rows` under `key`; `tails` holds each slot's last row.
  void insert(const Bytes& key, uint64_t h, size_t p, std::vector<size_t>& tails, size_t rows) {
    for (size_t s = home(h);; s = s + 1 == slots_.size() ? 0 : s + 1) {
      Slot& slot = slots_[s];
      if (slot.length == 0) {
        slot.hash = h;
        slot.head = p;
        slot.length = static_cast<uint32_t>(key.size());
        if (key.size() <= sizeof slot.bytes) {
          std::memcpy(slot.bytes, key.data(), key.size());
        } else {
          const size_t offset = arena_.size();
          std::memcpy(slot.bytes, &offset, sizeof offset);
          arena_.insert(arena_.end(), key.begin(), key.end());
        }
        tails[s] = p;
        return;
      }
      if (same(slot, key, h)) {
        if (next_.empty()) next_.assign(rows, kEnd);
        next_[tails[s]] = p;
        tails[s] = p;
        return;
      }
    }
  }
  size_t home(uint64_t h) const {
    return static_cast<size_t>((static_cast<unsigned __int128>(h) * slots_.size()) >> 64);
  }
  bool same(const Slot& slot, const Bytes& key, uint64_t h) const {
    if (slot.hash != h || slot.length != key.size()) return false;
    if (key.size() <= sizeof slot.bytes) return std::memcmp(slot.bytes, key.data(), key.size()) == 0;
    size_t offset = 0;
    std::memcpy(&offset, slot.bytes, sizeof offset);
    return std::memcmp(arena_.data() + offset, key.data(), key.size()) == 0;
  }

  uint64_t seed_;
  Bytes arena_;
  std::vector<Slot> slots_;
  std::vector<size_t> next_;  // empty while every key has one row
};

// Puts `from` (NULL when absent) into `to`, moving it when `take`. Pruned
// rows are mostly NULLs, which are skipped when `to` is one already; a
// copied number, the usual joined value, is built in line rather than
// through the general copy.
void put_value(Value& to, const Value* from, Value* take) {
  if (take != nullptr) from = take;
  if (from == nullptr || from->is_null()) {
    if (!to.is_null()) to = Value::null();
  } else if (take != nullptr) {
    to = std::move(*take);
  } else if (from->is(ValueKind::Int)) {
    to = Value::integer(from->as_int());
  } else if (from->is(ValueKind::Float)) {
    to = Value::real(from->as_float());
  } else {
    to = *from;
  }
}

// The first table's rows held as the values of the columns the statement
// reads (`columns` names the column of each slot of a row), read back once
// in order: nothing is allocated a row, and the columns not read are not
// kept. Each value is a tag byte (its kind and a byte count n) and the low
// n bytes of a 64-bit word: an integer's or timestamp's zigzag form, a
// float's bits, a bool; a text, blob or list is kept in its block's list of
// values and the word is its place there. Rows sit in blocks of a fixed
// count: a single growing array would hold its old and new copies at once
// while it doubles, and a block whose rows were joined is given back early.
struct FlatRows {
  static constexpr size_t kBlockRows = 1024;
  struct Block {
    // Room for the block's rows at their longest until it is full, then
    // what they use and the slack a word's read past the last value needs.
    std::unique_ptr<uint8_t[]> bytes;
    size_t used = 0;
    std::vector<Value> others;
  };
  std::vector<Block> blocks;
  std::vector<uint16_t> columns;
  size_t count = 0;
  size_t size() const { return count; }

  // Where a reader of the rows stands: the row it reads next and the
  // offset of that row in its block.
  struct Cursor {
    size_t row = 0;
    size_t at = 0;
  };

  // Appends a row of the kept columns of `row`; a text, blob or list of
  // `owned` (the same row, when the caller gives it up) is moved, not copied.
  void append(std::span<const Value> row, ValueList* owned = nullptr) {
    if (count % kBlockRows == 0) {
      blocks.emplace_back();
      blocks.back().bytes.reset(new uint8_t[kBlockRows * columns.size() * kMostBytes + kSlack]);
    }
    Block& b = blocks.back();
    uint8_t* p = b.bytes.get() + b.used;
    for (uint16_t c : columns) {
      const Value& v = c < row.size() ? row[c] : null_value();
      uint64_t word = 0;
      switch (v.kind()) {
        case ValueKind::Null: break;
        case ValueKind::Int: word = zigzag(v.as_int()); break;
        case ValueKind::Timestamp: word = zigzag(v.as_timestamp()); break;
        case ValueKind::Bool: word = v.as_bool() ? 1 : 0; break;
        case ValueKind::Float: word = std::bit_cast<uint64_t>(v.as_float()); break;
        default:
          word = b.others.size();
          if (owned != nullptr) {
            b.others.push_back(std::move((*owned)[c]));
          } else {
            b.others.push_back(v);
          }
      }
      const unsigned n = (71 - static_cast<unsigned>(std::countl_zero(word))) / 8;
      *p++ = static_cast<uint8_t>(v.tag() | n << 3);
      std::memcpy(p, &word, sizeof word);
      p += n;
    }
    b.used = static_cast<size_t>(p - b.bytes.get());
    if (++count % kBlockRows == 0) close(b);
  }

  // Reads the row at `at` (below size()) into `into` at its columns and
  // steps past it, its texts, blobs and lists moved out: each row is read
  // once, in order, and a block is given back once its last row is read.
  void read(Cursor& at, ValueList& into) {
    Block& b = blocks[at.row / kBlockRows];
    const uint8_t* p = b.bytes.get() + at.at;
    for (uint16_t c : columns) {
      const uint8_t t = *p++;
      const unsigned n = t >> 3;
      uint64_t word = 0;
      std::memcpy(&word, p, sizeof word);
      word &= n == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
      p += n;
      Value& to = into[c];
      switch (static_cast<ValueKind>(t & 7)) {
        case ValueKind::Null:
          if (!to.is_null()) to = Value::null();
          break;
        case ValueKind::Int: to = Value::integer(unzigzag(word)); break;
        case ValueKind::Timestamp: to = Value::timestamp(unzigzag(word)); break;
        case ValueKind::Bool: to = Value::boolean(word != 0); break;
        case ValueKind::Float: to = Value::real(std::bit_cast<double>(word)); break;
        default: to = std::move(b.others[word]);
      }
    }
    at.at = static_cast<size_t>(p - b.bytes.get());
    if (++at.row % kBlockRows == 0 || at.row == count) {
      b = Block();
      at.at = 0;
    }
  }

 private:
  // A value's most bytes: its tag and a whole word. Every value is written
  // and read as a whole word, so a block keeps a word's room past its end.
  static constexpr size_t kMostBytes = 9;
  static constexpr size_t kSlack = 8;
  static void close(Block& b) {
    std::unique_ptr<uint8_t[]> kept(new uint8_t[b.used + kSlack]);
    std::memcpy(kept.get(), b.bytes.get(), b.used);
    std::memset(kept.get() + b.used, 0, kSlack);
    b.bytes = std::move(kept);
  }
  static const Value& null_value() {
    static const Value none;
    return none;
  }
  static uint64_t zigzag(int64_t n) { return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63); }
  static int64_t unzigzag(uint64_t z) { return static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1)); }
};

// The rows open_access_path reads, kept flat in the columns `needed`
// marks: see read_path_each.
Result<bool> read_flat_each(const ExecContext& ctx, uint32_t table_id, const TableDef* def, const AccessPath& path,
                            const ExprProgram* filter, const CompiledPlan& plan, std::span<const Value> params,
                            FlatRows& flat, std::span<const uint8_t> needed) {
  return read_path_each(
      ctx, def, table_id, path, filter, plan, params,
      [&flat](ValueList& row) -> Result<bool> {
        flat.append(row, &row);
        return true;
      },
      needed);
}

// The rows open_pruned_path reads, read the same way (same batches, filter
// and charges) but kept flat; none where it would not read capped batches.
Result<std::optional<FlatRows>> read_flat(const ExecContext& ctx, uint32_t table_id, const TableDef* def,
                                          const AccessPath& path, const ExprProgram* filter,
                                          const CompiledPlan& plan, std::span<const Value> params,
                                          const std::vector<uint8_t>& mask) {
  using Out = std::optional<FlatRows>;
  if (def == nullptr || path.is<AccessPath::IndexOrder>()) return Out();
  std::optional<std::vector<uint8_t>> decode = capped_decode_mask(mask, def->columns.size(), filter);
  if (!decode) return Out();
  FlatRows flat;
  for (size_t c = 0; c < decode->size(); ++c)
    if ((*decode)[c] == 1) flat.columns.push_back(static_cast<uint16_t>(c));
  const RowSink keep = [&flat](std::span<const Value> row) -> Status {
    flat.append(row);
    return ok_status();
  };
  const std::vector<uint8_t> needed = *decode;
  ORV_ASSIGN(bool read, stream_pruned(ctx, table_id, *def, path, plan, params, filter, std::move(decode), keep));
  if (!read) {
    ORV_ASSIGN(read, read_flat_each(ctx, table_id, def, path, filter, plan, params, flat, needed));
  }
  if (!read) return Out();
  return Out(std::move(flat));
}

// How far ahead of the joined outer row its hashed candidate is fetched.
constexpr size_t kPrefetchRows = 4;

// ORVANE_NO_HASH_SWITCH, read once: exactly "1" turns the switch off.
bool hash_switch_on() {
  static const bool on = [] {
    const char* v = std::getenv("ORVANE_NO_HASH_SWITCH");
    return v == nullptr || std::string_view(v) != "1";
  }();
  return on;
}

}  // namespace

Result<Rows> gather_rows(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                         std::span<const Value> params, uint32_t table_id, const AccessPath& access,
                         const ExprProgram* filter, std::span<const JoinStep> joins,
                         const ExprProgram* joined_filter, const std::optional<std::vector<uint8_t>>& first_mask,
                         const RowSink* sink, std::span<const std::vector<uint8_t>> level_masks,
                         std::span<const std::vector<uint8_t>> step_masks) {
  std::optional<TableDef> scratch;
  ORV_ASSIGN(const TableDef* first, table_schema_for(schema, plan, table_id, scratch));
  // Rows into a sink: the first table's rows are read once, each moved into
  // the joined row when its turn comes, so they are held flat. With a mask
  // for every level, the rows of each step before the last are held flat
  // too, in the columns the later steps and the sink read.
  const bool flat_levels = sink != nullptr && first_mask && joins.size() >= 2 && level_masks.size() == joins.size() + 1;
  CallEnv* env = ctx.call_env();
  std::vector<Value> stack;
  std::vector<Value> joined_stack;
  // A row of the last step goes straight to the sink when there is one.
  auto hand_on = [&](ValueList& row) -> Result<bool> {
    if (joined_filter != nullptr) {
      ORV_ASSIGN(bool pass, joined_filter->eval_predicate(joined_stack, row, params, env));
      if (!pass) return false;
    }
    ORV_TRY((*sink)(row));
    return true;
  };
  // With no join, rows a context hands over one at a time go on to the
  // sink as they are read, none held: where no cell limit applies, there
  // is no charge for held rows to keep.
  if (sink != nullptr && joins.empty() && effective_join_cell_limit(ctx) == 0) {
    // Only the roads read_path_each takes need the columns spelled out.
    std::optional<std::vector<uint8_t>> decode;
    if (first_mask && first != nullptr && (access.is<AccessPath::Scan>() || access.is<AccessPath::PkRange>()))
      decode = capped_decode_mask(*first_mask, first->columns.size(), filter);
    ORV_ASSIGN(bool streamed, read_path_each(ctx, first, table_id, access, filter, plan, params,
                                             [&](ValueList& row) -> Result<bool> {
                                               ORV_TRY(hand_on(row));
                                               return true;
                                             },
                                             decode ? std::span<const uint8_t>(*decode) : std::span<const uint8_t>()));
    if (streamed) return Rows();
  }
  std::optional<FlatRows> flat;
  if (sink != nullptr && (joins.size() == 1 || flat_levels) && first_mask) {
    ORV_ASSIGN(flat, read_flat(ctx, table_id, first, access, filter, plan, params, *first_mask));
  }
  Rows outer;
  if (!flat) {
    ORV_ASSIGN(outer, open_pruned_path(ctx, table_id, first, access, filter, plan, params, std::nullopt, first_mask));
  }
  auto outer_rows = [&] { return flat ? flat->size() : outer.size(); };
  size_t full_width = first->columns.size();
  Cells cells;
  cells.limit = effective_join_cell_limit(ctx);
  ORV_TRY(cells.charge(static_cast<uint64_t>(full_width) * outer_rows(),
                       [&] { return "rows held by a join over " + quoted_table(first, table_id); }));
  if (sink != nullptr && joins.empty()) {
    for (ValueList& row : outer) ORV_TRY(hand_on(row));
    return Rows();
  }

  const JoinStep* last_full = nullptr;
  for (const JoinStep& j : joins)
    if (j.kind == JoinKind::Full) last_full = &j;
  for (const JoinStep& step : joins) {
    // No outer row left: only a FULL join further on makes rows (its inner
    // side's, unmatched), so without one nothing is left to read.
    if (outer_rows() == 0 && (last_full == nullptr || last_full < &step)) break;
    const bool streamed = sink != nullptr && &step == &joins.back();
    std::optional<TableDef> step_scratch;
    ORV_ASSIGN(const TableDef* inner_def, table_schema_for(schema, plan, step.table_id, step_scratch));
    const size_t inner_width = inner_def->columns.size();
    std::optional<uint32_t> key_index;
    if (const auto* p = step.access.get<AccessPath::IndexPoint>()) key_index = p->index;
    const PointKeyTypes key_types(inner_def, key_index);
    const size_t width = full_width + inner_width;
    // The step's name for a budget's error, made only when one is raised.
    bool hash_named = false;
    const auto label = [&] {
      return (hash_named ? "hash join with " : "nested-loop join with ") + quoted_table(inner_def, step.table_id);
    };
    const WorkLabel work_label = [&label] { return label(); };
    const ExprProgram* policy = step.policy ? &*step.policy : nullptr;
    // The columns of this table that the step and what follows read: an
    // index lookup for each outer row makes only those (the others NULL).
    const size_t step_at = static_cast<size_t>(&step - joins.data());
    const std::span<const uint8_t> step_needed = step_at < step_masks.size() && step_masks[step_at].size() == inner_width
                                                     ? std::span<const uint8_t>(step_masks[step_at])
                                                     : std::span<const uint8_t>();
    // The conjuncts of `on` that read this table alone sift its rows as
    // they are read, after the policy; the rest is tested on each pair.
    const std::shared_ptr<const plan::OwnRowCut> cut = plan::own_row_cut(step, full_width);
    const std::optional<plan::OwnRowSplit>& split = cut->split;
    const ExprProgram& on = split ? split->rest : step.on;
    // Equalities of numbers, the usual condition, answered without the
    // evaluator where both sides hold plain numbers.
    const std::optional<NumberFilter> on_numbers = NumberFilter::of(on, params);
    // A condition that is one constant (a keyed step's, whose key the
    // lookup or the hash enforces) answers every pair alike.
    const bool on_constant = on.instrs.size() == 1 && on.instrs[0].op == Op::PushConst;
    std::optional<bool> constant_answer;
    // Whether each pair's numbers are tested before it is put together: a
    // pair that test leaves undecided is not tested again.
    const bool pretested = on_numbers && !on_constant;
    auto on_passes = [&](std::span<const Value> row) -> Result<bool> {
      if (constant_answer) return *constant_answer;
      ORV_ASSIGN(bool pass, pretested ? on.eval_predicate(stack, row, params, env)
                                      : NumberFilter::passes(on_numbers, on, stack, row, params, env));
      if (on_constant) constant_answer = pass;
      return pass;
    };
    auto sift = [&](Rows rows) -> Result<Rows> {
      if (!split) return rows;
      return filter_rows(std::move(rows), RowFilter{&split->own, params}, env, std::nullopt);
    };
    // A keyed step's lookups keep their buffers from outer row to outer
    // row: `found` holds the last lookup's rows in its first `found_count`
    // lists, and every list keeps its room for the next one.
    IndexProbe probe;
    Rows found;
    std::vector<Value> sift_stack;
    const std::optional<NumberFilter> own_numbers =
        split && plan::keyed_by_outer_row(step.access) ? NumberFilter::of(split->own, params) : std::nullopt;
    // The first `n` rows of `found` that pass `program` moved to its front,
    // in order; how many they are.
    auto keep_found = [&](size_t n, const ExprProgram& program,
                          const std::optional<NumberFilter>& numbers) -> Result<size_t> {
      return keep_passing(std::span<ValueList>(found).first(n), &program, numbers, sift_stack, params, env);
    };

    bool per_row = plan::keyed_by_outer_row(step.access);
    // Looked for only where a hash could serve: a large outer side over a
    // keyed step, or inner rows read once.
    std::optional<HashJoinKey> hkey;
    if (!per_row || (hash_switch_on() && outer_rows() >= plan::kHashSwitchOuterRows && step.kind == JoinKind::Inner))
      hkey = hash_join_key(schema, step, full_width);
    std::optional<JoinHashIndex> hashed;
    Rows once;
    if (per_row && hkey && hash_switch_on() && outer_rows() >= plan::kHashSwitchOuterRows && step.kind == JoinKind::Inner &&
        step.table_id < schema.tables.size()) {
      // A large outer side over a small inner table: one scan and a hash
      // index instead of one index probe per outer row.
      ORV_ASSIGN(std::optional<uint64_t> count, ctx.table_row_count(step.table_id));
      const uint64_t width64 = inner_width;
      const uint64_t allowance = std::max<uint64_t>(cells.limit / 64, 65536);
      if (count && *count <= 2 * static_cast<uint64_t>(outer_rows()) &&
          (width64 == 0 || *count <= std::numeric_limits<uint64_t>::max() / width64) &&
          *count * width64 <= allowance && (cells.limit == 0 || cells.live + *count * width64 <= cells.limit)) {
        ORV_ASSIGN(once, open_access_path(ctx, step.table_id, inner_def, AccessPath::scan(), policy, plan, params,
                                          std::nullopt));
        ORV_ASSIGN(once, sift(std::move(once)));
        hashed.emplace(once, JoinHashIndex::Side{hkey->inner, hkey->inner_affinity, hkey->collation});
        per_row = false;
      }
    } else if (!per_row && (outer_rows() > 0 || step.kind == JoinKind::Full)) {
      // No outer row pairs with anything: the inner side is read only where
      // its own rows come out unmatched (FULL).
      ORV_ASSIGN(once, open_access_path(ctx, step.table_id, inner_def, step.access, policy, plan, params,
                                        std::nullopt));
      ORV_ASSIGN(once, sift(std::move(once)));
      if (once.size() >= 8 && hkey) hashed.emplace(once, JoinHashIndex::Side{hkey->inner, hkey->inner_affinity, hkey->collation});
    }
    if (hashed) {
      // The budget names the join that runs. The probe rows stream through
      // it, each freed once its joined rows are made: only the build side
      // and the joined rows are held.
      hash_named = true;
      cells.release(static_cast<uint64_t>(full_width) * outer_rows());
    }
    if (!per_row) ORV_TRY(cells.charge(static_cast<uint64_t>(once.size()) * inner_width, label));
    std::vector<uint8_t> matched(step.kind == JoinKind::Full && !per_row ? once.size() : 0, 0);
    Rows out;
    // The rows this step makes for the next one, when they are held flat.
    std::optional<FlatRows> next;
    if (flat_levels && !streamed) {
      const std::vector<uint8_t>& mask = level_masks[static_cast<size_t>(&step - joins.data()) + 1];
      next.emplace();
      for (size_t c = 0; c < width; ++c)
        if (c >= mask.size() || mask[c] != 0) next->columns.push_back(static_cast<uint16_t>(c));
    }
    ValueList key;
    // Flat outer rows are read in order into a few rows of the full width
    // (the joined width when the last step hands its rows on: the row
    // itself is then the one handed on), each read before its turn where
    // its key is hashed: at most kAhead rows past the one whose head is
    // found, itself kPrefetchRows past the one being joined.
    std::array<ValueList, 16> flat_ahead;
    static_assert(std::tuple_size_v<decltype(flat_ahead)> > JoinHashIndex::kAhead + kPrefetchRows);
    FlatRows::Cursor flat_cursor;
    if (flat)
      for (ValueList& r : flat_ahead) r.assign(streamed ? width : full_width, Value::null());
    auto outer_key = [&](size_t i, Bytes& k) {
      const HashJoinKey& hk = *hkey;
      if (!flat) return JoinHashIndex::encode(k, outer[i], {hk.outer, hk.outer_affinity, hk.collation});
      ValueList& row = flat_ahead[i % flat_ahead.size()];
      flat->read(flat_cursor, row);
      return JoinHashIndex::encode(k, row, {hk.outer, hk.outer_affinity, hk.collation});
    };
    std::optional<JoinHashIndex::KeysAhead<decltype(outer_key)>> outer_keys;
    if (hashed) outer_keys.emplace(*hashed, outer_rows(), outer_key);
    // The first candidate of outer row i, asked for once a row in order.
    auto head_of = [&](size_t i) {
      uint64_t h = 0;
      const Bytes* k = outer_keys->key(i, h);
      return k != nullptr ? hashed->find(*k, h) : JoinHashIndex::kEnd;
    };
    // The heads of the outer rows from the current one to kPrefetchRows
    // after it, each found (and its first candidate fetched) ahead of its turn.
    std::array<size_t, kPrefetchRows + 1> heads{};
    for (size_t i = 0; hashed && i < kPrefetchRows && i < outer_rows(); ++i) heads[i] = head_of(i);
    // A joined row: held for the next step, or handed on by the last one.
    auto emit = [&](ValueList row) -> Status {
      if (streamed) {
        ORV_TRY(hand_on(row));
        return ok_status();
      }
      ORV_TRY(cells.charge(width, label));
      if (next) {
        next->append(row, &row);
      } else {
        out.push_back(std::move(row));
      }
      return ok_status();
    };
    // The last step's joined rows go to the sink and are not kept, so one
    // row serves them all: the outer row's values move in once, and each
    // candidate's are copied over the previous one's.
    ValueList shared_row(streamed ? width : 0);
    const size_t outer_count = outer_rows();
    for (size_t oi = 0; oi < outer_count; ++oi) {
      ValueList& o = flat ? flat_ahead[oi % flat_ahead.size()] : outer[oi];
      if (hashed && oi + kPrefetchRows < outer_count) {
        size_t& soon = heads[(oi + kPrefetchRows) % heads.size()];
        soon = head_of(oi + kPrefetchRows);
        if (soon != JoinHashIndex::kEnd) __builtin_prefetch(once[soon].data());
      }
      bool any = false;
      // Read here where no key was hashed ahead. A flat row's columns the
      // statement does not read stay NULL.
      if (flat && !hashed) flat->read(flat_cursor, o);
      if (streamed && !flat)
        for (size_t i = 0; i < full_width; ++i) put_value(shared_row[i], nullptr, i < o.size() ? &o[i] : nullptr);
      // The row handed on: a flat outer row is read into it.
      ValueList& shared = flat ? o : shared_row;
      // The outer row's values: in the shared row once they moved there.
      const std::span<const Value> outer_row =
          streamed ? std::span<const Value>(shared).first(full_width) : std::span<const Value>(o);
      // One candidate pair. The outer row's values move into the pair for
      // its last candidate, and move back when `on` rejects it.
      auto pair = [&](const ValueList& candidate, size_t ci, bool last) -> Status {
        ORV_TRY(ctx.charge_work(1, work_label));
        // Comparisons of numbers are answered from the outer row and the
        // candidate where they lie: a pair they reject is never put together.
        std::optional<bool> known;
        if (pretested) {
          known = on_numbers->test_cells(width, [&](uint16_t c) {
            const Value* v = nullptr;
            if (c < full_width) {
              if (c < outer_row.size()) v = &outer_row[c];
            } else if (c - full_width < candidate.size()) {
              v = &candidate[c - full_width];
            }
            return v == nullptr ? NumberFilter::Cell{} : NumberFilter::cell_of(*v);
          });
          if (known && !*known) return ok_status();
        }
        if (streamed) {
          for (size_t i = 0; i < inner_width; ++i)
            put_value(shared[full_width + i], i < candidate.size() ? &candidate[i] : nullptr, nullptr);
          if (!known) {
            ORV_ASSIGN(bool pass, on_passes(shared));
            if (!pass) return ok_status();
          }
          if (!matched.empty()) matched[ci] = 1;
          any = true;
          ORV_TRY(hand_on(shared));
          return ok_status();
        }
        ValueList row;
        if (last) {
          row.reserve(width);
          for (size_t i = 0; i < full_width; ++i) row.push_back(i < o.size() ? std::move(o[i]) : Value::null());
          for (size_t i = 0; i < inner_width; ++i) row.push_back(i < candidate.size() ? candidate[i] : Value::null());
        } else {
          row = joined(o, full_width, &candidate, width);
        }
        Result<bool> pass = known ? Result<bool>(true) : on_passes(row);
        if (!pass.ok() || !*pass) {
          if (last)
            for (size_t i = 0; i < full_width && i < o.size(); ++i) o[i] = std::move(row[i]);
          if (!pass.ok()) return pass.take_error();
          return ok_status();
        }
        if (!matched.empty()) matched[ci] = 1;
        any = true;
        return emit(std::move(row));
      };
      if (hashed) {
        size_t p = heads[oi % heads.size()];
        while (p != JoinHashIndex::kEnd) {
          const size_t n = hashed->next(p);
          ORV_TRY(pair(once[p], p, n == JoinHashIndex::kEnd));
          p = n;
        }
      } else if (!per_row) {
        for (size_t i = 0; i < once.size(); ++i) ORV_TRY(pair(once[i], i, i + 1 == once.size()));
      } else {
        key.clear();
        const std::vector<KeyPart>* parts = nullptr;
        if (const auto* p = step.access.get<AccessPath::PkPoint>()) parts = &p->key;
        if (const auto* p = step.access.get<AccessPath::IndexPoint>()) parts = &p->key;
        if (parts == nullptr) return out_of_bounds("unparametrized access in index nested loop");
        ORV_ASSIGN(const bool seekable, point_key_values(*parts, key_types, plan.constants, params, outer_row, key));
        size_t found_count = 0;
        if (seekable) {
          if (step.access.is<AccessPath::PkPoint>()) {
            ORV_ASSIGN(auto row, ctx.pk_point(step.table_id, key));
            if (row) {
              if (found.empty()) found.emplace_back();
              found[0] = std::move(*row);
              found_count = 1;
            }
          } else {
            ORV_ASSIGN(found_count, ctx.index_scan_into(step.table_id, step.access.get<AccessPath::IndexPoint>()->index,
                                                        key, step_needed, probe, found));
          }
          if (policy != nullptr) {
            ORV_ASSIGN(found_count, keep_found(found_count, *policy, std::nullopt));
          }
          if (split) {
            ORV_ASSIGN(found_count, keep_found(found_count, split->own, own_numbers));
          }
        }
        for (size_t i = 0; i < found_count; ++i) ORV_TRY(pair(found[i], i, i + 1 == found_count));
      }
      if (!any && (step.kind == JoinKind::Left || step.kind == JoinKind::Full)) {
        if (streamed) {
          for (size_t i = full_width; i < width; ++i) put_value(shared[i], nullptr, nullptr);
          ORV_TRY(hand_on(shared));
        } else {
          ORV_TRY(emit(joined(o, full_width, nullptr, width)));
        }
      }
      // Done with this outer row: its memory serves the next joined rows.
      if (!flat) ValueList().swap(o);
    }
    for (size_t i = 0; i < matched.size(); ++i) {
      if (matched[i]) continue;
      ORV_TRY(emit(joined(ValueList(), full_width, &once[i], width)));
    }
    cells.release((hashed ? 0 : static_cast<uint64_t>(full_width) * outer_count) +
                  static_cast<uint64_t>(once.size()) * inner_width);
    outer = std::move(out);
    flat = std::move(next);
    full_width = width;
  }

  if (sink != nullptr) return Rows();
  if (joined_filter != nullptr)
    return filter_rows(std::move(outer), RowFilter{joined_filter, params}, env, std::nullopt);
  return outer;
}

namespace {

// The column count of the first table and of each join step's table.
Result<std::vector<uint16_t>> join_widths(const Schema& schema, const CompiledPlan& plan, const SelectPlan& body,
                                          const TableDef& first) {
  std::vector<uint16_t> widths;
  widths.reserve(body.joins.size() + 1);
  widths.push_back(static_cast<uint16_t>(first.columns.size()));
  for (const JoinStep& step : body.joins) {
    std::optional<TableDef> scratch;
    ORV_ASSIGN(const TableDef* def, table_schema_for(schema, plan, step.table_id, scratch));
    widths.push_back(static_cast<uint16_t>(def->columns.size()));
  }
  return widths;
}

// The column-use masks of every level of `body`, worked out once for the
// widths of the tables a plan runs against: a plan run against other table
// shapes works them out again.
Result<std::shared_ptr<const ColumnMasks>> column_masks(const Schema& schema, const CompiledPlan& plan,
                                                        const SelectPlan& body, const TableDef& first) {
  ORV_ASSIGN(std::vector<uint16_t> widths, join_widths(schema, plan, body, first));
  return body.column_masks.get(widths,
                               [&] { return ColumnMasks(planner::prune::column_use_levels_and_tables(body, widths)); });
}

}  // namespace

Result<std::optional<std::vector<uint8_t>>> first_table_mask(const Schema& schema, const CompiledPlan& plan,
                                                             const SelectPlan& body, const TableDef* first) {
  using Mask = std::optional<std::vector<uint8_t>>;
  // A correlated subplan reads the row through its correlation values,
  // outside the mask's reckoning; an uncorrelated one never reads it.
  bool correlated = false;
  for (const Subplan& sub : plan.subplans) correlated = correlated || !sub.correlation_args.empty();
  if (correlated || first == nullptr) return Mask();
  ORV_ASSIGN(std::shared_ptr<const ColumnMasks> masks, column_masks(schema, plan, body, *first));
  if (!*masks || (*masks)->empty()) return Mask();
  return Mask((*masks)->front());
}

Result<JoinLevelMasks> join_level_masks(const Schema& schema, const CompiledPlan& plan, const SelectPlan& body) {
  if (!plan.subplans.empty() || body.joins.empty()) return JoinLevelMasks{};
  std::optional<TableDef> scratch;
  ORV_ASSIGN(const TableDef* first, table_schema_for(schema, plan, body.table_id, scratch));
  ORV_ASSIGN(std::shared_ptr<const ColumnMasks> masks, column_masks(schema, plan, body, *first));
  return JoinLevelMasks{std::move(masks), body.joins.size()};
}

Result<Rows> body_rows(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                       std::span<const Value> params, const SelectPlan& body, const TableDef* first) {
  const ExprProgram* filter = body.filter ? &*body.filter : nullptr;
  if (!body.joins.empty())
    return gather_rows(ctx, schema, plan, params, body.table_id, body.access, filter, body.joins,
                       body.joined_filter ? &*body.joined_filter : nullptr);
  return open_access_path(ctx, body.table_id, first, body.access, filter, plan, params, std::nullopt);
}

}  // namespace orvane::exec
