// Byte form of SELECT bodies and their parts: access paths, key parts,
// full-text query trees, windows and the aggregation block.
//
// Access path: tag 0 Scan | 1 PkPoint key parts | 2 PkRange lower, upper |
// 3 IndexPoint u32 index, key parts | 4 IndexRange u32 index, lower, upper |
// 5 FtsScan query tree | 6 IndexKeys u32 index, key parts (one per listed
// value) | 7 IndexOrder u32 index, lower, upper, u16 parts, descending 0/1.
// A bound is 0 (none), 1 (exclusive) or 3 (inclusive)
// and then key parts; key parts are a u16 count (<= 1024) and per part a
// kind byte (0 Param, 1 Const, 2 outer column) and a u16.
//
// Full-text tree, depth first, node before children: 1 And, 2 Or, 3 Not
// followed by left and right subtrees; 0 a term: u32 length (<= 1,048,576),
// UTF-8 text, prefix 0/1, initial 0/1, u16 column count (<= 1024), columns.
//
// SELECT body, in order:
//   | field         | form                                                 |
//   |---------------|------------------------------------------------------|
//   | table_id      | u32                                                  |
//   | access        | access path                                          |
//   | filter        | optional program                                     |
//   | projection    | u16 (<= 4096); per item 0 u16, or 1 program and name |
//   | order_over    | u8 0..2                                              |
//   | order_by      | u16 (<= 64); per key u16, direction 0..3, collation  |
//   | limit, offset | 0 absent, 1 and i64, 2 and u16 slot                  |
//   | joins         | u16 (<= 63); per step u32 table, kind 0/1/3, access, |
//   |               | on program, optional policy program                  |
//   | joined_filter | optional program                                     |
//   | post_filter   | optional program                                     |
//   | distinct      | u8 0/1                                               |
//   | order_junk    | u16                                                  |
//   | aggregation   | 0, or 1 and the block below                          |
//   | windows       | u16 (<= 64) window definitions                       |
// Direction byte: bit 0 descending, bit 1 set when NULLs are placed against
// the default (first ascending, last descending).
//
// Aggregation block: u16 (<= 64) group keys (0 u16, or 1 program); u16
// (<= 4096) aggregates; optional HAVING; u16 (<= 1024) bare columns; u32
// fold index (0 absent). Aggregate: function byte (0 host and its name, 1..7
// count .. group_concat), distinct 0/1, collation 0..2, argument marker and
// program, optional FILTER, u16 (<= 1024) extra argument programs.
//
// Window: function tag (kind + 1) and its fixed operand (aggregate byte 1..7;
// integer operand 0 and i64, or 1 and u16; host name); optional argument;
// distinct byte (must be 0); optional default; u16 (<= 64) PARTITION BY
// programs; u16 (<= 64) ORDER BY (program, direction 0/1); frame marker and
// frame: mode + 1, start bound, end bound, exclusion 0..3; a bound is its
// kind + 1 and, for PRECEDING and FOLLOWING offsets, the integer operand.
#include <algorithm>

#include "sql/plan/codec.h"
#include "types/bytes.h"

namespace orvane::plan {

namespace {

// --- Key parts, bounds, full-text trees, access paths ----------------------

Result<std::optional<RangeBound>> read_bound(PlanReader& r) {
  ORV_ASSIGN(uint8_t tag, r.u8());
  if (tag == 0) return std::optional<RangeBound>();
  // The tag works as two bits: bit 0 says a bound is present, bit 1 that it is inclusive. That is
  // why 2, inclusive but not present, is refused along with values above 3.
  if (tag != 1 && tag != 3) return plan_corrupt("bad range bound tag {}", tag);
  RangeBound b;
  b.inclusive = tag == 3;
  ORV_ASSIGN(b.key, read_key_parts(r));
  return std::optional<RangeBound>(std::move(b));
}

void write_bound(Bytes& out, const std::optional<RangeBound>& b) {
  if (!b) {
    out.push_back(0);
    return;
  }
  // The bool counts as 0 or 1, which gives 1 for an exclusive bound and 3 for an inclusive one,
  // the two values read_bound accepts.
  out.push_back(static_cast<uint8_t>(1 + 2 * b->inclusive));
  write_key_parts(out, b->key);
}

// Reads a term after its tag byte: read_fts_node has already consumed the 0, whereas
// write_fts_term emits that 0 itself.
Result<FtsTerm> read_fts_term(PlanReader& r) {
  FtsTerm t;
  ORV_ASSIGN(t.text, r.plan_string("FTS term too long", "invalid utf-8 in FTS term"));
  ORV_ASSIGN(uint8_t prefix, r.u8());
  if (prefix > 1) return plan_corrupt("bad FTS prefix flag {}", prefix);
  ORV_ASSIGN(uint8_t initial, r.u8());
  if (initial > 1) return plan_corrupt("bad FTS initial flag {}", initial);
  t.prefix = prefix == 1;
  t.initial = initial == 1;
  ORV_ASSIGN(uint16_t n, r.u16());
  if (n > kMaxFtsTermColumns) return EngineError::corrupt("too many FTS term columns");
  // The count is just a number until its entries have been read, so at most 64 slots are reserved
  // up front and the vector grows if more columns really follow. The other capped reserves in this
  // codec work the same way.
  t.columns.reserve(std::min<size_t>(n, 64));
  for (uint16_t i = 0; i < n; ++i) {
    ORV_ASSIGN(uint16_t c, r.u16());
    t.columns.push_back(c);
  }
  if (t.text.empty()) return EngineError::corrupt("empty FTS term");
  return t;
}

// Fills `slot` with the subtree at the read position. Left children recurse;
// a chain of right children is followed in a loop. The node budget bounds
// both the size and the recursion.
Status read_fts_node(PlanReader& r, FtsQuery& slot, size_t& budget) {
  FtsQuery* at = &slot;
  for (;;) {
    // The budget is passed by reference through the recursion, so it counts the nodes of the whole
    // tree and not those of one path. For And(a, Or(b, c)) the tags 1, 0, 2, 0, 0 take five units.
    // It is tested before the tag is read, so a tree that needs one node too many stops here.
    if (budget == 0) return EngineError::corrupt("FTS query tree too deep");
    --budget;
    ORV_ASSIGN(uint8_t tag, r.u8());
    if (tag > 3) return plan_corrupt("bad FTS query node tag {}", tag);
    // The cast relies on the enumerators of FtsQuery::Kind having the values of the tags, with
    // Term as 0. write_fts_query casts the other way, so renumbering the enum changes the byte
    // form.
    at->kind = static_cast<FtsQuery::Kind>(tag);
    if (tag == 0) {
      ORV_ASSIGN(at->term, read_fts_term(r));
      // A term has no children, so it completes the chain of right children and with it the
      // subtree this call was asked for.
      return ok_status();
    }
    // The child has to exist before the call, because read_fts_node fills a node in place. Its
    // left subtree must be read completely before the right one starts, as the bytes carry no
    // subtree lengths.
    at->left = Box<FtsQuery>(FtsQuery{});
    ORV_TRY(read_fts_node(r, *at->left, budget));
    at->right = Box<FtsQuery>(FtsQuery{});
    at = at->right.get();
  }
}

void write_fts_term(Bytes& out, const FtsTerm& t) {
  out.push_back(0);
  write_plan_string(out, t.text);
  out.push_back(t.prefix ? 1 : 0);
  out.push_back(t.initial ? 1 : 0);
  // The cast keeps the low 16 bits, so the list must stay within that range; to be read back it
  // must also stay within kMaxFtsTermColumns, which the writer does not test.
  append_le16(out, static_cast<uint16_t>(t.columns.size()));
  for (uint16_t c : t.columns) append_le16(out, c);
}

// --- LIMIT / OFFSET, ORDER BY, projections ----------------------------------

Result<ProjectionItem> read_projection_item(PlanReader& r) {
  ORV_ASSIGN(uint8_t tag, r.u8());
  // A plain column is stored as its ordinal alone; an expression carries its output name along
  // with its program.
  if (tag == 0) {
    ORV_ASSIGN(uint16_t c, r.u16());
    return ProjectionItem::column(c);
  }
  if (tag != 1) return plan_corrupt("bad projection tag {}", tag);
  ORV_ASSIGN(ExprProgram p, r.program());
  ORV_ASSIGN(std::string name, r.plan_string("projection name too long", "invalid utf-8 in projection name"));
  return ProjectionItem::expr(std::move(p), std::move(name));
}

// Takes the count from the caller, which has already read it and compared it with
// kMaxProjectionItems. This lets read_select and read_optional_projection report an excessive
// count in their own words.
Result<std::vector<ProjectionItem>> read_projection_items(PlanReader& r, uint16_t n) {
  std::vector<ProjectionItem> items;
  items.reserve(std::min<size_t>(n, 1024));
  for (uint16_t i = 0; i < n; ++i) {
    ORV_ASSIGN(ProjectionItem item, read_projection_item(r));
    items.push_back(std::move(item));
  }
  return items;
}

void write_projection_items(Bytes& out, const std::vector<ProjectionItem>& items) {
  append_le16(out, static_cast<uint16_t>(items.size()));
  for (const ProjectionItem& item : items) {
    // The tag is the position of the alternative in the variant: Column must stay first and Expr
    // second, or the tags 0 and 1 tested by read_projection_item change meaning.
    out.push_back(static_cast<uint8_t>(item.node.index()));
    if (const auto* c = std::get_if<ProjectionItem::Column>(&item.node)) {
      append_le16(out, c->column);
    } else {
      const auto& e = std::get<ProjectionItem::Expr>(item.node);
      e.program.encode(out);
      write_plan_string(out, e.name);
    }
  }
}

// --- Aggregation ------------------------------------------------------------

Result<AggregateSpec> read_aggregate(PlanReader& r) {
  AggregateSpec a;
  ORV_ASSIGN(uint8_t fn, r.u8());
  // Byte 0 is free to mark a host function because the built-in kinds are numbered from 1. The
  // cast below relies on AggKind having those same numbers, as does write_aggregation.
  if (fn == 0) {
    ORV_ASSIGN(std::string name, r.plan_string());
    if (name.empty()) return EngineError::corrupt("host aggregate with an empty name");
    a.function = AggregateFn::host(std::move(name));
  } else if (fn <= 7) {
    a.function = AggregateFn::of(static_cast<AggKind>(fn));
  } else {
    return EngineError::corrupt("unknown aggregate function");
  }
  ORV_ASSIGN(uint8_t distinct, r.u8());
  if (distinct > 1) return plan_corrupt("bad aggregate distinct tag {}", distinct);
  a.distinct = distinct == 1;
  ORV_ASSIGN(uint8_t coll, r.u8());
  if (coll > 2) return EngineError::corrupt("bad aggregate collation tag");
  a.collation = static_cast<Collation>(coll);
  ORV_ASSIGN(uint8_t has_arg, r.u8());
  // The marker is read by hand so that a bad value gets its own message. The writer uses
  // write_optional_program for this field, so both must keep to the same form: 0 for none, 1 and
  // then the program.
  if (has_arg == 1) {
    ORV_ASSIGN(a.arg, r.program());
  } else if (has_arg != 0) {
    return plan_corrupt("bad aggregate arg tag {}", has_arg);
  }
  // These two rules are tested as soon as the argument is known. A built-in aggregate without
  // DISTINCT may lack an argument; a host aggregate may not.
  if (a.distinct && !a.arg) return EngineError::corrupt("aggregate is DISTINCT but has no argument");
  if (a.function.is_host() && !a.arg) return EngineError::corrupt("host aggregate with no argument");
  ORV_ASSIGN(a.filter, r.optional_program());
  ORV_ASSIGN(uint16_t extra, r.u16());
  if (extra > kMaxAggregateExtraArgs) return EngineError::corrupt("too many host aggregate arguments");
  // The first argument lives in arg and the further ones in extra_args, so a host call f(a, b, c)
  // has an extra count of 2. The count is present for built-in functions too, where it must be 0.
  if (extra != 0 && !a.function.is_host())
    return EngineError::corrupt("built-in aggregate with more than one argument");
  a.extra_args.reserve(extra);
  for (uint16_t i = 0; i < extra; ++i) {
    ORV_ASSIGN(ExprProgram p, r.program());
    a.extra_args.push_back(std::move(p));
  }
  return a;
}

// Reads the parts of the block in the order write_aggregation emits them. Nothing in the bytes
// names a part, so a field added or moved on one side must be added or moved on the other. Each
// count is compared with its limit before its loop starts.
Result<Aggregation> read_aggregation(PlanReader& r) {
  Aggregation g;
  ORV_ASSIGN(uint16_t keys, r.u16());
  if (keys > kMaxGroupKeys) return EngineError::corrupt("too many GROUP BY items in plan");
  g.group_keys.reserve(keys);
  for (uint16_t i = 0; i < keys; ++i) {
    ORV_ASSIGN(uint8_t tag, r.u8());
    if (tag == 0) {
      ORV_ASSIGN(uint16_t c, r.u16());
      g.group_keys.push_back(GroupKey{GroupKey::Column{c}});
    } else if (tag == 1) {
      ORV_ASSIGN(ExprProgram p, r.program());
      g.group_keys.push_back(GroupKey{GroupKey::Expr{std::move(p)}});
    } else {
      return plan_corrupt("bad group-key tag {}", tag);
    }
  }
  ORV_ASSIGN(uint16_t aggs, r.u16());
  if (aggs > kMaxAggregates) return EngineError::corrupt("too many aggregates in plan");
  g.aggregates.reserve(std::min<size_t>(aggs, 64));
  for (uint16_t i = 0; i < aggs; ++i) {
    ORV_ASSIGN(AggregateSpec a, read_aggregate(r));
    g.aggregates.push_back(std::move(a));
  }
  ORV_ASSIGN(g.having, r.optional_program());
  ORV_ASSIGN(uint16_t bare, r.u16());
  if (bare > kMaxBareColumns) return EngineError::corrupt("too many bare columns in plan");
  g.bare_columns.reserve(bare);
  for (uint16_t i = 0; i < bare; ++i) {
    ORV_ASSIGN(uint16_t c, r.u16());
    g.bare_columns.push_back(c);
  }
  ORV_ASSIGN(uint32_t fold, r.u32());
  // Zero stands for "no fold index", so a real index of 0 cannot be expressed: write_aggregation
  // would emit 0 and this line would leave the field empty.
  if (fold != 0) g.fold_index = fold;
  return g;
}

void write_aggregation(Bytes& out, const Aggregation& g) {
  append_le16(out, static_cast<uint16_t>(g.group_keys.size()));
  for (const GroupKey& k : g.group_keys) {
    // The variant position is the tag here as well, so GroupKey::Column must stay the first
    // alternative and GroupKey::Expr the second.
    out.push_back(static_cast<uint8_t>(k.node.index()));
    if (const auto* c = std::get_if<GroupKey::Column>(&k.node)) {
      append_le16(out, c->column);
    } else {
      std::get<GroupKey::Expr>(k.node).program.encode(out);
    }
  }
  append_le16(out, static_cast<uint16_t>(g.aggregates.size()));
  for (const AggregateSpec& a : g.aggregates) {
    if (a.function.is_host()) {
      out.push_back(0);
      write_plan_string(out, a.function.host_name);
    } else {
      out.push_back(static_cast<uint8_t>(a.function.builtin));
    }
    out.push_back(a.distinct ? 1 : 0);
    out.push_back(static_cast<uint8_t>(a.collation));
    write_optional_program(out, a.arg);
    write_optional_program(out, a.filter);
    append_le16(out, static_cast<uint16_t>(a.extra_args.size()));
    for (const ExprProgram& p : a.extra_args) p.encode(out);
  }
  write_optional_program(out, g.having);
  append_le16(out, static_cast<uint16_t>(g.bare_columns.size()));
  for (uint16_t c : g.bare_columns) append_le16(out, c);
  append_le32(out, g.fold_index.value_or(0));
}

// --- Windows ----------------------------------------------------------------

Result<IntOrParam> read_window_int(PlanReader& r) {
  // These tags differ from those of read_limit: here 0 is an integer and 1 a parameter slot, while
  // there 0 means absent and the other two move up by one. The two forms cannot be exchanged.
  ORV_ASSIGN(uint8_t tag, r.u8());
  if (tag == 0) {
    ORV_ASSIGN(int64_t v, r.i64());
    return IntOrParam::integer(v);
  }
  if (tag == 1) {
    ORV_ASSIGN(uint16_t slot, r.u16());
    return IntOrParam::param(slot);
  }
  return plan_corrupt("bad window integer-argument tag {}", tag);
}

void write_window_int(Bytes& out, const IntOrParam& v) {
  if (v.is_param) {
    out.push_back(1);
    append_le16(out, v.slot);
  } else {
    out.push_back(0);
    // The conversion to unsigned keeps the bit pattern, so a negative value survives: -1 is
    // written as eight 0xFF bytes and comes back as -1.
    append_le64(out, static_cast<uint64_t>(v.value));
  }
}

// Decides whether an integer operand follows a bound's kind. Reader and writer both ask this
// function, which keeps them in step; if they disagreed, the bytes after the bound would be read
// at the wrong position.
bool bound_has_offset(FrameBoundKind k) { return k == FrameBoundKind::Preceding || k == FrameBoundKind::Following; }

Result<FrameBound> read_frame_bound(PlanReader& r) {
  ORV_ASSIGN(uint8_t tag, r.u8());
  if (tag < 1 || tag > 5) return plan_corrupt("bad window frame boundary tag {}", tag);
  FrameBound b;
  // Tags are the kind plus 1, so 0 is never a valid bound. Kinds without an offset keep the
  // default offset, which has no bytes of its own.
  b.kind = static_cast<FrameBoundKind>(tag - 1);
  if (bound_has_offset(b.kind)) {
    ORV_ASSIGN(b.offset, read_window_int(r));
  }
  return b;
}

void write_frame_bound(Bytes& out, const FrameBound& b) {
  // The inner cast is needed because a scoped enum has no arithmetic; the outer one brings the
  // resulting int back to a byte.
  out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(b.kind) + 1));
  if (bound_has_offset(b.kind)) write_window_int(out, b.offset);
}

// Checks each byte for its own range only. Whether mode, bounds and exclusion fit together, and
// fit the function and its ORDER BY, is decided by window::check_frame in read_window.
Result<WindowFrame> read_frame(PlanReader& r) {
  WindowFrame f;
  ORV_ASSIGN(uint8_t mode, r.u8());
  if (mode < 1 || mode > 3) return plan_corrupt("bad window frame mode {}", mode);
  f.units = static_cast<FrameUnits>(mode - 1);
  ORV_ASSIGN(f.start, read_frame_bound(r));
  ORV_ASSIGN(f.end, read_frame_bound(r));
  ORV_ASSIGN(uint8_t excl, r.u8());
  if (excl > 3) return plan_corrupt("bad window frame exclusion {}", excl);
  f.exclude = static_cast<FrameExclude>(excl);
  return f;
}

// The functions that must not carry an argument program. Ntile belongs here although it takes a
// bucket count, because that count is stored as the function's integer operand and not as arg.
bool is_ranking(WindowFuncKind k) {
  using W = WindowFuncKind;
  return k == W::RowNumber || k == W::Rank || k == W::DenseRank || k == W::Ntile || k == W::PercentRank ||
         k == W::CumeDist;
}

// The functions that must carry an argument program. The n of NthValue is not that argument; like
// the Ntile count it is the integer operand.
bool is_value_fn(WindowFuncKind k) {
  using W = WindowFuncKind;
  return k == W::Lag || k == W::Lead || k == W::FirstValue || k == W::LastValue || k == W::NthValue;
}

}  // namespace

Result<std::vector<KeyPart>> read_key_parts(PlanReader& r) {
  ORV_ASSIGN(uint16_t n, r.u16());
  if (n > kMaxPlanKeyParts) return EngineError::corrupt("too many key parts");
  std::vector<KeyPart> parts;
  parts.reserve(std::min<size_t>(n, 64));
  for (uint16_t i = 0; i < n; ++i) {
    // The whole part must be present before its kind is judged.
    if (r.remaining() < 3) return truncated_plan();
    ORV_ASSIGN(uint8_t kind, r.u8());
    ORV_ASSIGN(uint16_t operand, r.u16());
    if (kind > 2) return plan_corrupt("bad key part tag {}", kind);
    parts.push_back(KeyPart{static_cast<KeyPartKind>(kind), operand});
  }
  return parts;
}

void write_key_parts(Bytes& out, const std::vector<KeyPart>& parts) {
  append_le16(out, static_cast<uint16_t>(parts.size()));
  for (const KeyPart& p : parts) {
    out.push_back(static_cast<uint8_t>(p.kind));
    append_le16(out, p.index);
  }
}

Result<FtsQuery> read_fts_query(PlanReader& r) {
  FtsQuery q;
  // The budget is set afresh for each query tree, so several full-text scans in one plan do not
  // share it.
  size_t budget = kMaxFtsNodes;
  ORV_TRY(read_fts_node(r, q, budget));
  return q;
}

// Mirrors read_fts_node: the node's kind, then the left subtree by recursion, then on along the
// right child in a loop. A node that is not a Term must have both children set, Not included,
// since both are followed without a test.
void write_fts_query(Bytes& out, const FtsQuery& q) {
  const FtsQuery* at = &q;
  while (at->kind != FtsQuery::Kind::Term) {
    out.push_back(static_cast<uint8_t>(at->kind));
    write_fts_query(out, *at->left);
    at = at->right.get();
  }
  write_fts_term(out, at->term);
}

// Turns the tag into one alternative of the AccessPath variant. The case numbers must match the
// order of the alternatives, because write_access_path emits the variant position as the tag.
Result<AccessPath> read_access_path(PlanReader& r) {
  ORV_ASSIGN(uint8_t tag, r.u8());
  switch (tag) {
    case 0: return AccessPath{AccessPath::Scan{}};
    case 1: {
      ORV_ASSIGN(auto key, read_key_parts(r));
      return AccessPath{AccessPath::PkPoint{std::move(key)}};
    }
    case 2: {
      AccessPath::PkRange p;
      ORV_ASSIGN(p.lower, read_bound(r));
      ORV_ASSIGN(p.upper, read_bound(r));
      return AccessPath{std::move(p)};
    }
    case 3: {
      AccessPath::IndexPoint p;
      ORV_ASSIGN(p.index, r.u32());
      ORV_ASSIGN(p.key, read_key_parts(r));
      return AccessPath{std::move(p)};
    }
    case 4: {
      AccessPath::IndexRange p;
      ORV_ASSIGN(p.index, r.u32());
      ORV_ASSIGN(p.lower, read_bound(r));
      ORV_ASSIGN(p.upper, read_bound(r));
      return AccessPath{std::move(p)};
    }
    case 5: {
      ORV_ASSIGN(FtsQuery q, read_fts_query(r));
      return AccessPath{AccessPath::FtsScan{std::move(q)}};
    }
    case 6: {
      AccessPath::IndexKeys p;
      ORV_ASSIGN(p.index, r.u32());
      ORV_ASSIGN(p.keys, read_key_parts(r));
      return AccessPath{std::move(p)};
    }
    case 7: {
      AccessPath::IndexOrder p;
      ORV_ASSIGN(p.index, r.u32());
      ORV_ASSIGN(p.lower, read_bound(r));
      ORV_ASSIGN(p.upper, read_bound(r));
      ORV_ASSIGN(p.parts, r.u16());
      ORV_ASSIGN(uint8_t d, r.u8());
      // The direction byte is limited to 0 and 1, so a value outside the format is reported and
      // not folded into "descending".
      if (d > 1) return plan_corrupt("bad index order direction {}", d);
      p.descending = d == 1;
      return AccessPath{std::move(p)};
    }
    default: return plan_corrupt("bad access path tag {}", tag);
  }
}

// Writes the variant position and then the fields of the active alternative. Scan matches no
// branch, as its tag is its whole form. The chain has no final else, so a new alternative with
// fields compiles without a branch here but would have just its tag written.
void write_access_path(Bytes& out, const AccessPath& path) {
  out.push_back(static_cast<uint8_t>(path.node.index()));
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, AccessPath::PkPoint>) {
          write_key_parts(out, p.key);
        } else if constexpr (std::is_same_v<T, AccessPath::PkRange>) {
          write_bound(out, p.lower);
          write_bound(out, p.upper);
        } else if constexpr (std::is_same_v<T, AccessPath::IndexPoint>) {
          append_le32(out, p.index);
          write_key_parts(out, p.key);
        } else if constexpr (std::is_same_v<T, AccessPath::IndexRange>) {
          append_le32(out, p.index);
          write_bound(out, p.lower);
          write_bound(out, p.upper);
        } else if constexpr (std::is_same_v<T, AccessPath::FtsScan>) {
          write_fts_query(out, p.query);
        } else if constexpr (std::is_same_v<T, AccessPath::IndexKeys>) {
          append_le32(out, p.index);
          write_key_parts(out, p.keys);
        } else if constexpr (std::is_same_v<T, AccessPath::IndexOrder>) {
          append_le32(out, p.index);
          write_bound(out, p.lower);
          write_bound(out, p.upper);
          append_le16(out, p.parts);
          out.push_back(p.descending ? 1 : 0);
        }
      },
      path.node);
}

Result<WindowSpec> read_window(PlanReader& r) {
  using W = WindowFuncKind;
  WindowSpec w;
  ORV_ASSIGN(uint8_t tag, r.u8());
  // The tag is the function kind plus 1, so the 13 accepted tags map to kinds 0 to 12. The cast
  // below depends on the order of the WindowFuncKind enumerators.
  if (tag < 1 || tag > 13) return plan_corrupt("bad window function tag {}", tag);
  w.function.kind = static_cast<W>(tag - 1);
  const W kind = w.function.kind;
  // At most one of these branches reads bytes, and a function that fits none has no fixed operand.
  // write_window tests the same conditions in the same order, which is what keeps the two sides
  // aligned.
  if (kind == W::BuiltinAggregate) {
    ORV_ASSIGN(uint8_t agg, r.u8());
    if (agg < 1 || agg > 7) return EngineError::corrupt("unknown window aggregate function");
    w.function.aggregate = static_cast<AggKind>(agg);
  } else if (w.function.has_operand()) {
    ORV_ASSIGN(w.function.operand, read_window_int(r));
    const IntOrParam& n = w.function.operand;
    // Only a literal can be judged here; a parameter has no value yet when the plan is decoded, so
    // its slot passes. nth_value with a literal 0 is refused, as is ntile with a literal -1.
    if (kind == W::NthValue && !n.is_param && n.value < 1)
      return EngineError::corrupt("nth_value n must be a positive integer");
    if (kind == W::Ntile && !n.is_param && n.value < 1)
      return EngineError::corrupt("ntile bucket count must be a positive integer");
  } else if (kind == W::UserAggregate) {
    ORV_ASSIGN(w.function.name, r.plan_string());
    if (w.function.name.empty()) return EngineError::corrupt("host window aggregate with an empty name");
  }
  ORV_ASSIGN(w.arg, r.optional_program());
  ORV_ASSIGN(uint8_t distinct, r.u8());
  // The value 1 is well formed but not supported, so it gets a message of its own, apart from
  // bytes that make no sense at all.
  if (distinct == 1) return EngineError::corrupt("DISTINCT window aggregate is not supported");
  if (distinct != 0) return plan_corrupt("bad window distinct tag {}", distinct);
  ORV_ASSIGN(w.default_value, r.optional_program());
  // These rules tie the function kind to the optional programs, so they wait until both arg and
  // default_value have been read.
  if (is_ranking(kind) && w.arg) return EngineError::corrupt("ranking window function carries an argument");
  if (is_value_fn(kind) && !w.arg) return EngineError::corrupt("value window function requires an argument");
  if (kind == W::UserAggregate && !w.arg) return EngineError::corrupt("host window aggregate requires an argument");
  if (w.default_value && kind != W::Lag && kind != W::Lead)
    return EngineError::corrupt("only lag/lead carry a default expression");

  ORV_ASSIGN(uint16_t parts, r.u16());
  if (parts > kMaxWindowKeys) return EngineError::corrupt("too many PARTITION BY items in plan");
  w.partition_by.reserve(parts);
  for (uint16_t i = 0; i < parts; ++i) {
    ORV_ASSIGN(ExprProgram p, r.program());
    w.partition_by.push_back(std::move(p));
  }
  ORV_ASSIGN(uint16_t keys, r.u16());
  if (keys > kMaxWindowKeys) return EngineError::corrupt("too many window ORDER BY items in plan");
  w.order_by.reserve(keys);
  for (uint16_t i = 0; i < keys; ++i) {
    WindowOrderKey k;
    ORV_ASSIGN(k.program, r.program());
    ORV_ASSIGN(uint8_t dir, r.u8());
    if (dir > 1) return plan_corrupt("bad window order direction {}", dir);
    k.descending = dir == 1;
    w.order_by.push_back(std::move(k));
  }
  ORV_ASSIGN(uint8_t has_frame, r.u8());
  if (has_frame > 1) return plan_corrupt("bad window frame presence tag {}", has_frame);
  if (has_frame == 1) {
    ORV_ASSIGN(WindowFrame f, read_frame(r));
    // The check needs the function kind and the number of ORDER BY keys, so the frame can be
    // judged only after the keys are read. A returned message means the frame is refused.
    if (auto msg = window::check_frame(f, kind, w.order_by.size())) return EngineError::corrupt(std::string(*msg));
    w.frame = f;
  }
  return w;
}

// Emits the fields in the order read_window expects and applies none of its rules. A spec that
// breaks one, for example with distinct set, is written without complaint and then refused on
// reading.
void write_window(Bytes& out, const WindowSpec& w) {
  using W = WindowFuncKind;
  out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(w.function.kind) + 1));
  if (w.function.kind == W::BuiltinAggregate) {
    out.push_back(static_cast<uint8_t>(w.function.aggregate));
  } else if (w.function.has_operand()) {
    write_window_int(out, w.function.operand);
  } else if (w.function.kind == W::UserAggregate) {
    write_plan_string(out, w.function.name);
  }
  write_optional_program(out, w.arg);
  out.push_back(w.distinct ? 1 : 0);
  write_optional_program(out, w.default_value);
  append_le16(out, static_cast<uint16_t>(w.partition_by.size()));
  for (const ExprProgram& p : w.partition_by) p.encode(out);
  append_le16(out, static_cast<uint16_t>(w.order_by.size()));
  for (const WindowOrderKey& k : w.order_by) {
    k.program.encode(out);
    out.push_back(k.descending ? 1 : 0);
  }
  // The presence byte keeps a window without a frame apart from one that spells a frame out; no
  // default frame is filled in here or on reading.
  out.push_back(w.frame ? 1 : 0);
  if (w.frame) {
    out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(w.frame->units) + 1));
    write_frame_bound(out, w.frame->start);
    write_frame_bound(out, w.frame->end);
    out.push_back(static_cast<uint8_t>(w.frame->exclude));
  }
}

Result<std::vector<OrderKey>> read_order_keys(PlanReader& r) {
  ORV_ASSIGN(uint16_t n, r.u16());
  if (n > kMaxOrderKeys) return EngineError::corrupt("too many order-by items in plan");
  std::vector<OrderKey> keys;
  keys.reserve(n);
  for (uint16_t i = 0; i < n; ++i) {
    OrderKey k;
    ORV_ASSIGN(k.column, r.u16());
    ORV_ASSIGN(uint8_t dir, r.u8());
    if (dir > 3) return EngineError::corrupt("bad order direction");
    k.descending = (dir & 1) != 0;
    // Bit 1 flips the default placement of NULLs, and dir < 2 means it is clear. The four values
    // give: 0 ascending, NULLs first; 1 descending, NULLs last; 2 ascending, NULLs last; 3
    // descending, NULLs first. For 3 the expression is true != false, hence first.
    k.nulls_first = k.descending != (dir < 2);
    ORV_ASSIGN(k.collation, r.collation());
    keys.push_back(std::move(k));
  }
  return keys;
}

void write_order_keys(Bytes& out, const std::vector<OrderKey>& keys) {
  append_le16(out, static_cast<uint16_t>(keys.size()));
  for (const OrderKey& k : keys) {
    append_le16(out, k.column);
    // The reverse of the decoding in read_order_keys. By default nulls_first differs from
    // descending, so equal flags mean a placement against the default and set bit 1. Ascending
    // with NULLs last has both flags false and gives 2.
    out.push_back(static_cast<uint8_t>((k.descending ? 1 : 0) | (k.nulls_first == k.descending ? 2 : 0)));
    write_collation(out, k.collation);
  }
}

// Used for LIMIT and OFFSET alike. An integer is taken as it stands, negative values included; no
// range is enforced at this point.
Result<std::optional<IntOrParam>> read_limit(PlanReader& r) {
  ORV_ASSIGN(uint8_t tag, r.u8());
  switch (tag) {
    case 0: return std::optional<IntOrParam>();
    case 1: {
      ORV_ASSIGN(int64_t v, r.i64());
      return std::optional<IntOrParam>(IntOrParam::integer(v));
    }
    case 2: {
      ORV_ASSIGN(uint16_t slot, r.u16());
      return std::optional<IntOrParam>(IntOrParam::param(slot));
    }
    default: return plan_corrupt("bad limit tag {}", tag);
  }
}

void write_limit(Bytes& out, const std::optional<IntOrParam>& v) {
  if (!v) {
    out.push_back(0);
  } else if (v->is_param) {
    out.push_back(2);
    append_le16(out, v->slot);
  } else {
    out.push_back(1);
    append_le64(out, static_cast<uint64_t>(v->value));
  }
}

// Reads the body in one pass, field by field, in exactly the order of write_select. The fields
// have no names or lengths in the bytes, so a change to one function needs the same change in the
// other. Each list count is compared with its limit before anything is reserved or read for it.
Result<SelectPlan> read_select(PlanReader& r) {
  SelectPlan s;
  ORV_ASSIGN(s.table_id, r.u32());
  ORV_ASSIGN(s.access, read_access_path(r));
  ORV_ASSIGN(s.filter, r.optional_program());
  ORV_ASSIGN(uint16_t items, r.u16());
  if (items > kMaxProjectionItems) return EngineError::corrupt("too many projection items in plan");
  ORV_ASSIGN(s.projection, read_projection_items(r, items));
  ORV_ASSIGN(uint8_t over, r.u8());
  if (over > 2) return plan_corrupt("bad order-over tag {}", over);
  s.order_over = static_cast<OrderOver>(over);
  ORV_ASSIGN(s.order_by, read_order_keys(r));
  ORV_ASSIGN(s.limit, read_limit(r));
  ORV_ASSIGN(s.offset, read_limit(r));
  ORV_ASSIGN(uint16_t joins, r.u16());
  if (joins > kMaxJoins) return EngineError::corrupt("too many joins in plan");
  s.joins.reserve(joins);
  for (uint16_t i = 0; i < joins; ++i) {
    JoinStep j;
    ORV_ASSIGN(j.table_id, r.u32());
    ORV_ASSIGN(uint8_t kind, r.u8());
    // Tested before the general range check, since 2 would otherwise pass it: the accepted kinds
    // are 0, 1 and 3.
    if (kind == 2) return EngineError::corrupt("join kind RIGHT is reserved \xE2\x80\x94 plans carry a swapped LEFT");
    if (kind > 3) return plan_corrupt("bad join kind tag {}", kind);
    j.kind = static_cast<JoinKind>(kind);
    ORV_ASSIGN(j.access, read_access_path(r));
    // The ON program has no presence marker and must be there for each join step, unlike the
    // policy program after it.
    ORV_ASSIGN(j.on, r.program());
    ORV_ASSIGN(j.policy, r.optional_program());
    s.joins.push_back(std::move(j));
  }
  ORV_ASSIGN(s.joined_filter, r.optional_program());
  ORV_ASSIGN(s.post_filter, r.optional_program());
  ORV_ASSIGN(uint8_t distinct, r.u8());
  if (distinct > 1) return plan_corrupt("bad distinct tag {}", distinct);
  s.distinct = distinct == 1;
  ORV_ASSIGN(s.order_junk, r.u16());
  ORV_ASSIGN(uint8_t agg, r.u8());
  if (agg == 1) {
    ORV_ASSIGN(s.aggregation, read_aggregation(r));
  } else if (agg != 0) {
    return plan_corrupt("bad aggregate tag {}", agg);
  }
  ORV_ASSIGN(uint16_t windows, r.u16());
  if (windows > kMaxWindows) return EngineError::corrupt("too many windows in plan");
  s.windows.reserve(windows);
  for (uint16_t i = 0; i < windows; ++i) {
    ORV_ASSIGN(WindowSpec w, read_window(r));
    s.windows.push_back(std::move(w));
  }
  return s;
}

// Appends to out and leaves what is already there. Limits are not tested here: a plan with more
// joins than kMaxJoins is written, but read_select will refuse it.
void write_select(Bytes& out, const SelectPlan& s) {
  append_le32(out, s.table_id);
  write_access_path(out, s.access);
  write_optional_program(out, s.filter);
  write_projection_items(out, s.projection);
  out.push_back(static_cast<uint8_t>(s.order_over));
  write_order_keys(out, s.order_by);
  write_limit(out, s.limit);
  write_limit(out, s.offset);
  append_le16(out, static_cast<uint16_t>(s.joins.size()));
  for (const JoinStep& j : s.joins) {
    append_le32(out, j.table_id);
    out.push_back(static_cast<uint8_t>(j.kind));
    write_access_path(out, j.access);
    j.on.encode(out);
    write_optional_program(out, j.policy);
  }
  write_optional_program(out, s.joined_filter);
  write_optional_program(out, s.post_filter);
  out.push_back(s.distinct ? 1 : 0);
  append_le16(out, s.order_junk);
  // The marker is written even without an aggregation, because read_select expects a byte here
  // before it goes on to the windows.
  out.push_back(s.aggregation ? 1 : 0);
  if (s.aggregation) write_aggregation(out, *s.aggregation);
  append_le16(out, static_cast<uint16_t>(s.windows.size()));
  for (const WindowSpec& w : s.windows) write_window(out, w);
}

// Keeps an absent list apart from an empty one: marker 0 gives no projection, while marker 1 with
// a count of 0 gives a projection that is present and has no items.
Result<OptionalProjection> read_optional_projection(PlanReader& r) {
  ORV_ASSIGN(uint8_t marker, r.u8());
  if (marker == 0) return OptionalProjection();
  if (marker != 1) return plan_corrupt("bad optional-projection tag {}", marker);
  ORV_ASSIGN(uint16_t n, r.u16());
  if (n > kMaxProjectionItems) return EngineError::corrupt("too many RETURNING items in plan");
  ORV_ASSIGN(auto items, read_projection_items(r, n));
  return OptionalProjection(std::move(items));
}

void write_optional_projection(Bytes& out, const OptionalProjection& p) {
  out.push_back(p ? 1 : 0);
  // write_projection_items emits the u16 count itself, so nothing but the marker has to go before
  // it.
  if (p) write_projection_items(out, *p);
}

}  // namespace orvane::plan
