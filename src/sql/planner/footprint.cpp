/*
 * Works out what a planned statement may touch: the tables it reads and writes, the key or key
 * range of its access, and a bit mask of the trees it uses. of_plan first has of_stmt dispatch on
 * the statement kind, then folds in the statement's subplans, which Reads walks recursively
 * through of_select. Key and mask both start from the access path in access_key; writes then add
 * foreign-key neighbours and the indexes they change, and drop the key when other rows can be
 * reached. Table ids are checked before they enter a set, so a bad id comes back as an error.
 * Parts are combined by union, so visiting one twice changes nothing.
 */
#include "sql/planner/footprint.h"

#include <algorithm>
#include <string>

namespace orvane::footprint {

namespace {

// Bit 0 of every index mask. The secondary index at position p of a table's index list takes bit p
// + 1, so the first one is bit 1 and the 63rd is bit 63.
constexpr uint64_t kTableTrees = 1;

EngineError too_many_indexes() { return EngineError::unsupported("more than 63 secondary indexes on one table"); }

// Takes the bit number itself, not a list position. The clamp keeps the shift below 64, where it
// would be undefined; numbers above 63 share bit 63.
uint64_t index_bit(uint32_t index) { return uint64_t{1} << std::min<uint32_t>(index, 63); }

Status check_table_id(uint32_t id, uint64_t table_count) {
  // The id must fit both the bounds of TableSet and the schema's table list: with 5 tables, id 4
  // can pass and id 5 is refused.
  if (id < TableSet::kMaxTableId + 1 && id < table_count) return ok_status();
  return EngineError::corrupt("table id " + std::to_string(id) + " out of range");
}

// Reads and index bits gathered from nested bodies; their key access never
// counts.
struct Reads {
  const Schema& schema;
  TableSet tables;
  // Table ids do not qualify these bits: bit 1 may stand for the first index of several different
  // tables.
  uint64_t mask = 0;

  // Drops the key and keeps only tables and bits, which is how nested reads lose their key access.
  Status select(const SelectPlan& s) {
    ORV_ASSIGN(Footprint f, of_select(s, schema.tables.size()));
    tables.union_with(f.tables_read);
    mask |= f.indexes_used;
    return ok_status();
  }

  // A body of another kind, or an empty derived box, adds nothing and is not an error.
  Status body(const SubplanBody& b) {
    if (const auto* s = std::get_if<SelectPlan>(&b)) return select(*s);
    if (const auto* c = std::get_if<CompoundPlan>(&b)) {
      for (const CompoundArm& arm : c->arms) ORV_TRY(this->arm(arm));
      return compound_nested(*c);
    }
    if (const auto* d = std::get_if<Box<DerivedTable>>(&b); d && d->has_value()) return derived(**d);
    return ok_status();
  }

  Status arm(const CompoundArm& a) {
    if (const auto* s = std::get_if<SelectPlan>(&a)) return select(*s);
    if (const auto* d = std::get_if<Box<DerivedTable>>(&a); d && d->has_value()) return derived(**d);
    return ok_status();
  }

  // Covers what arm() does not reach, the subplans attached to each arm. Derived arms that arm()
  // has already added are merged again without effect.
  Status compound_nested(const CompoundPlan& c) {
    for (const auto& list : c.arm_subplans) {
      for (const Subplan& s : list) ORV_TRY(subplan(s));
    }
    for (const CompoundArm& a : c.arms) {
      if (const auto* d = std::get_if<Box<DerivedTable>>(&a); d && d->has_value()) ORV_TRY(derived(**d));
    }
    return ok_status();
  }

  Status derived(const DerivedTable& d) {
    ORV_TRY(body(d.body));
    ORV_TRY(select(d.outer));
    for (const Subplan& s : d.subplans) ORV_TRY(subplan(s));
    return ok_status();
  }

  // Recurses through subplans nested at any depth, each with its own body.
  Status subplan(const Subplan& s) {
    ORV_TRY(body(s.body));
    for (const Subplan& n : s.nested) ORV_TRY(subplan(n));
    return ok_status();
  }
};

// Foreign-key neighbours of `table`: the parents it names, then every other
// live table naming it as a parent. Names compare ASCII-case-insensitively.
Status fk_tables(const TableDef& table, const Schema& schema, TableSet& into) {
  const uint64_t count = schema.tables.size();
  for (const ForeignKeyDef& fk : table.foreign_keys) {
    for (const TableDef& t : schema.tables) {
      // The first live table with a matching name is the parent. A parent name that matches none
      // is passed over without error.
      if (t.dead || !ascii_iequals(t.name, fk.parent_table)) continue;
      ORV_TRY(check_table_id(t.id, count));
      into.insert(t.id);
      break;
    }
  }
  for (const TableDef& t : schema.tables) {
    // The table itself is skipped as a child; if it references itself, the parent loop above has
    // already added it.
    if (t.dead || t.id == table.id) continue;
    bool child = std::any_of(t.foreign_keys.begin(), t.foreign_keys.end(),
                             [&](const ForeignKeyDef& fk) { return ascii_iequals(fk.parent_table, table.name); });
    if (!child) continue;
    ORV_TRY(check_table_id(t.id, count));
    into.insert(t.id);
  }
  return ok_status();
}

bool acts(FkAction a) {
  return a == FkAction::Cascade || a == FkAction::SetNull || a == FkAction::SetDefault;
}

enum class ChildEvent : uint8_t { Update, Delete };

// Children whose foreign keys change their own rows when a row of `table`
// is updated or deleted: those rows are written by the statement too, and at
// keys the statement's own key says nothing about.
Result<bool> acting_children(const TableDef& table, const Schema& schema, ChildEvent event, TableSet& written) {
  // The table itself is not skipped here: with a self-reference that cascades on delete, deleting
  // one row can remove others of the same table, so the result is true and the caller gives up the
  // key.
  bool any = false;
  for (const TableDef& t : schema.tables) {
    if (t.dead) continue;
    for (const ForeignKeyDef& fk : t.foreign_keys) {
      if (!ascii_iequals(fk.parent_table, table.name)) continue;
      if (!acts(event == ChildEvent::Update ? fk.on_update : fk.on_delete)) continue;
      ORV_TRY(check_table_id(t.id, schema.tables.size()));
      written.insert(t.id);
      any = true;
      // One acting foreign key is enough to count the child as written.
      break;
    }
  }
  return any;
}

bool has_unique_index(const TableDef& t) {
  return std::any_of(t.indexes.begin(), t.indexes.end(), [](const IndexDef& i) { return i.unique; });
}

Result<const TableDef*> target(uint32_t id, const Schema& schema) {
  // The id doubles as the position in schema.tables, so it must be in bounds before the reference
  // is taken.
  if (id >= schema.tables.size()) return EngineError::corrupt("table id out of range");
  ORV_TRY(check_table_id(id, schema.tables.size()));
  return &schema.tables[id];
}

// The primary key of a single VALUES row when every key column is a
// parameter or a plan constant.
std::optional<FootprintKey> static_key_parts(const TableDef& table, const std::vector<InsertSource>& row) {
  FootprintKey key;
  // Parts follow the order of the primary key, not of the columns. With primary_key {2, 0} and a
  // row of constant 5, some expression, parameter 1, the key is parameter 1 then constant 5; the
  // expression in column 1 does not matter because it is no key column.
  for (uint16_t ordinal : table.primary_key) {
    if (ordinal >= row.size()) return std::nullopt;
    if (const auto* p = std::get_if<InsertSource::Param>(&row[ordinal].node)) {
      key.push_back(KeyPart{KeyPartKind::Param, p->slot});
    } else if (const auto* c = std::get_if<InsertSource::Const>(&row[ordinal].node)) {
      key.push_back(KeyPart{KeyPartKind::Constant, c->index});
    } else {
      return std::nullopt;
    }
  }
  return key;
}

Result<Footprint> of_insert(const InsertPlan& ins, const Schema& schema) {
  ORV_ASSIGN(const TableDef* t, target(ins.table_id, schema));
  Footprint f;
  const uint64_t count = schema.tables.size();
  if (ins.from_select) {
    // Only the source's own tables: its subplans are statement subplans.
    const SelectPlan& src = ins.from_select->body;
    if (src.table_id != kWorkingTableId && src.table_id != kFromlessTableId) {
      ORV_TRY(check_table_id(src.table_id, count));
      f.tables_read.insert(src.table_id);
    }
    for (const JoinStep& j : src.joins) {
      if (j.table_id == kWorkingTableId) continue;
      ORV_TRY(check_table_id(j.table_id, count));
      f.tables_read.insert(j.table_id);
    }
  }
  ORV_TRY(fk_tables(*t, schema, f.tables_read));
  f.tables_written.insert(t->id);
  // A replaced row, or one updated in place, may be found through a UNIQUE
  // index at another primary key than the one inserted, and its removal or
  // change may reach the children: such a write is not keyed.
  bool replaces = ins.on_conflict.node.index() == 3;
  bool updates = ins.on_conflict.node.index() == 2;
  bool wider = false;
  if (replaces || updates) {
    if (has_unique_index(*t)) wider = true;
    if (replaces) {
      // Called even when a unique index has already set wider, because it also records the
      // children as written.
      ORV_ASSIGN(bool acted, acting_children(*t, schema, ChildEvent::Delete, f.tables_written));
      wider = wider || acted;
    }
    if (updates) {
      ORV_ASSIGN(bool acted, acting_children(*t, schema, ChildEvent::Update, f.tables_written));
      wider = wider || acted;
    }
  }
  // Several rows have no single key point, and rows from a SELECT have no key known from the plan.
  if (!wider && !ins.from_select && ins.rows.size() == 1) {
    if (auto key = static_key_parts(*t, ins.rows[0])) f.key = KeyPoint{std::move(*key)};
  }
  // A new row may add an entry to any index of the table, so all bits are set; 64 or more indexes
  // make this fail.
  ORV_ASSIGN(f.indexes_used, index_mask(t->indexes.size()));
  f.read_only = false;
  return f;
}

// UPDATE and DELETE: they read their target and its foreign-key
// neighbours, write the target, and are keyed by their access path.
Result<Footprint> keyed_write(const TableDef& t, const AccessPath& access, const Schema& schema, ChildEvent event) {
  Footprint f;
  f.tables_read.insert(t.id);
  ORV_TRY(fk_tables(t, schema, f.tables_read));
  f.tables_written.insert(t.id);
  ORV_ASSIGN(bool acted, acting_children(t, schema, event, f.tables_written));
  auto [key, bits] = access_key(access);
  // The access path finds only the target's own rows, so its key stands only if no child row is
  // changed with them.
  f.key = acted ? KeyAccess{KeyFull{}} : std::move(key);
  f.indexes_used = bits;
  f.read_only = false;
  return f;
}

Result<Footprint> of_update(const UpdatePlan& upd, const Schema& schema) {
  ORV_ASSIGN(const TableDef* t, target(upd.table_id, schema));
  ORV_ASSIGN(Footprint f, keyed_write(*t, upd.access, schema, ChildEvent::Update));
  uint64_t bits = f.indexes_used;
  // Only indexes holding an assigned column are added to those of the access path. Assigning
  // column 4 with indexes on {1} and {4, 2} adds bit 2, for position 1.
  for (const Assignment& a : upd.set) {
    for (size_t p = 0; p < t->indexes.size(); ++p) {
      const std::vector<uint16_t>& cols = t->indexes[p].columns;
      if (std::find(cols.begin(), cols.end(), a.column) == cols.end()) continue;
      // Position 62 takes bit 63, the last one; position 63 would need a shift by 64.
      if (p > 62) return too_many_indexes();
      bits |= uint64_t{1} << (p + 1);
    }
  }
  f.indexes_used = bits;
  return f;
}

Result<Footprint> of_delete(const DeletePlan& del, const Schema& schema) {
  ORV_ASSIGN(const TableDef* t, target(del.table_id, schema));
  ORV_ASSIGN(Footprint f, keyed_write(*t, del.access, schema, ChildEvent::Delete));
  // A deleted row leaves every index, whichever one was used to find it.
  ORV_ASSIGN(uint64_t all, index_mask(t->indexes.size()));
  f.indexes_used |= all;
  return f;
}

// A read-only statement whose footprint is the reads of its parts.
Footprint of_reads(const Reads& r) {
  Footprint f;
  f.tables_read = r.tables;
  f.indexes_used = r.mask;
  f.read_only = true;
  return f;
}

Result<Footprint> of_stmt(const PlanStmt& stmt, const Schema& schema) {
  // Serves the kinds made of several selects. A plain SELECT bypasses it and so keeps its key
  // access.
  Reads r{schema, {}, 0};
  switch (stmt.kind()) {
    case PlanStmt::Kind::Select:
      return of_select(*stmt.get<SelectPlan>(), schema.tables.size());
    case PlanStmt::Kind::Compound: {
      const CompoundPlan& c = *stmt.get<CompoundPlan>();
      for (const CompoundArm& a : c.arms) ORV_TRY(r.arm(a));
      ORV_TRY(r.compound_nested(c));
      return of_reads(r);
    }
    case PlanStmt::Kind::RecursiveCte: {
      const RecursiveCtePlan& cte = *stmt.get<RecursiveCtePlan>();
      ORV_TRY(r.select(cte.anchor));
      // The recursive part's reference to the working table adds no table id, since of_select
      // passes over that marker.
      ORV_TRY(r.select(cte.recursive));
      ORV_TRY(r.select(cte.outer));
      return of_reads(r);
    }
    case PlanStmt::Kind::Derived: {
      const DerivedTable& d = *stmt.get<DerivedTable>();
      ORV_TRY(r.derived(d));
      return of_reads(r);
    }
    case PlanStmt::Kind::Insert: return of_insert(*stmt.get<InsertPlan>(), schema);
    case PlanStmt::Kind::Update: return of_update(*stmt.get<UpdatePlan>(), schema);
    case PlanStmt::Kind::Delete: return of_delete(*stmt.get<DeletePlan>(), schema);
    default:
      break;  // transaction control touches no table
  }
  Footprint f;
  f.read_only = true;
  return f;
}

}  // namespace

// Only paths over the primary key give a point or range. An index path bounds index entries, which
// say nothing about the primary keys found, so it counts as the full key space, with bit 0 set
// beside the index's own bit.
std::pair<KeyAccess, uint64_t> access_key(const AccessPath& path) {
  if (const auto* p = path.get<AccessPath::PkPoint>()) return {KeyPoint{p->key}, kTableTrees};
  if (const auto* r = path.get<AccessPath::PkRange>()) return {KeyRange{r->lower, r->upper}, kTableTrees};
  if (const auto* p = path.get<AccessPath::IndexPoint>()) return {KeyFull{}, kTableTrees | index_bit(p->index)};
  if (const auto* r = path.get<AccessPath::IndexRange>()) return {KeyFull{}, kTableTrees | index_bit(r->index)};
  if (const auto* k = path.get<AccessPath::IndexKeys>()) return {KeyFull{}, kTableTrees | index_bit(k->index)};
  // Order number 0 is the table's own key order, so its bounds are primary key bounds. This test
  // must precede the general one below.
  if (const auto* o = path.get<AccessPath::IndexOrder>(); o != nullptr && o->index == 0)
    return {KeyRange{o->lower, o->upper}, kTableTrees};
  if (const auto* o = path.get<AccessPath::IndexOrder>()) return {KeyFull{}, kTableTrees | index_bit(o->index)};
  return {KeyFull{}, kTableTrees};
}

Result<uint64_t> index_mask(uint64_t index_count) {
  if (index_count >= 64) return too_many_indexes();
  // A full mask needs its own case, as the formula below would shift by 64. For 2 indexes that
  // formula gives (1 << 3) - 1 = 7, bits 0 to 2.
  if (index_count == 63) return ~uint64_t{0};
  return (uint64_t{1} << (index_count + 1)) - 1;
}

Result<Footprint> of_select(const SelectPlan& select, uint64_t table_count) {
  Footprint f;
  auto [key, bits] = access_key(select.access);
  f.key = std::move(key);
  f.indexes_used = bits;
  // An aggregate can be folded from an index other than the one in the access path, so its bit is
  // added separately.
  if (select.aggregation && select.aggregation->fold_index) {
    f.indexes_used |= kTableTrees | index_bit(*select.aggregation->fold_index);
  }
  // The working table and the missing FROM are marker ids outside the schema; the range check must
  // not see them.
  if (select.table_id != kWorkingTableId && select.table_id != kFromlessTableId) {
    ORV_TRY(check_table_id(select.table_id, table_count));
    f.tables_read.insert(select.table_id);
  }
  for (const JoinStep& j : select.joins) {
    if (j.table_id != kWorkingTableId) {
      ORV_TRY(check_table_id(j.table_id, table_count));
      f.tables_read.insert(j.table_id);
    }
    // A join step contributes its trees but not its key: the footprint's key describes the first
    // table's access alone.
    f.indexes_used |= access_key(j.access).second;
  }
  f.read_only = true;
  return f;
}

Result<Footprint> of_plan(const PlanStmt& stmt, std::span<const Subplan> subplans, const Schema& schema) {
  ORV_ASSIGN(Footprint f, of_stmt(stmt, schema));
  // Without subplans the statement's own key survives.
  if (subplans.empty()) return f;
  Reads r{schema, {}, 0};
  for (const Subplan& s : subplans) ORV_TRY(r.subplan(s));
  // Subplans only add reads; the written tables and the read_only flag stay as the statement set
  // them.
  f.tables_read.union_with(r.tables);
  f.indexes_used |= r.mask;
  // Subplan results feed the statement's key values, so no key is static.
  f.key = KeyFull{};
  return f;
}

}  // namespace orvane::footprint
