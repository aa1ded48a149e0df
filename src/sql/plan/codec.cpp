// Plan byte form: the primitive readers, the envelope, the statement bodies
// and the plan hash. SELECT bodies and their parts are in select_codec.cpp,
// subplans, compounds and derived tables in query_codec.cpp.
//
// Statement bodies (after the tag byte):
//
//   | tag | kind          | body                                                |
//   |-----|---------------|-----------------------------------------------------|
//   | 1   | SELECT        | SELECT body                                         |
//   | 2   | INSERT        | table u32; R u16; W u16 (<= 1024); R*W sources      |
//   |     |               | (0 Param u16, 1 Const u16, 2 Default, 3 program);   |
//   |     |               | from_select marker (1: SELECT body, M u16 <= 1024,  |
//   |     |               | M col_map entries: 0, or 1 and u16); with_check     |
//   |     |               | (optional program); ON CONFLICT; RETURNING          |
//   | 3   | UPDATE        | table u32; access path; filter; post_filter; A u16  |
//   |     |               | (<= 1024) x (u16 column, program); with_check;      |
//   |     |               | RETURNING                                           |
//   | 4   | DELETE        | table u32; access path; filter; post_filter;        |
//   |     |               | RETURNING                                           |
//   | 5-7 | BEGIN/COMMIT/ | nothing                                             |
//   |     | ROLLBACK      |                                                     |
//   | 8   | compound      | compound body                                       |
//   | 9-11| SAVEPOINT/    | short name, non-empty                               |
//   |     | RELEASE/      |                                                     |
//   |     | ROLLBACK TO   |                                                     |
//   | 12  | recursive CTE | name; n u16 (1..1024) x (name, type 1..7, affinity  |
//   |     |               | and collation byte as a derived table's); union_all |
//   |     |               | 0/1; anchor, recursive, outer                       |
//   |     |               | SELECT bodies                                       |
//   | 13  | derived       | name; n u16 (1..1024) columns as above; the rest of |
//   |     |               | a derived table                                     |
//
// ON CONFLICT: 0 Abort, 1 DoNothing, 3 Replace, or 2 DoUpdate followed by the
// probe (0 primary key, or 1 and a u32 index number), K u16 (<= 1024) target
// ordinals, A u16 (<= 1024) x (u16 column, program) and an optional WHERE.
#include <algorithm>

#include "sql/plan/codec.h"
#include "sql/plan/validate.h"
#include "types/bytes.h"
#include "types/expr/utf8.h"

namespace orvane::plan {

namespace {

// Converts a CompiledPlan to bytes and back, and hashes the byte form. Decoding moves one
// PlanReader cursor through the envelope, the subplans, the footprint and the statement, and the
// first failed read or check ends it with an error. The write functions append the same fields in
// the same order, so a change to one side needs its match on the other. decode_plan adds the
// schema comparison and validate_plan on top of read_plan, which knows nothing of the schema.
// Since plan_hash runs over the encoded bytes, a change of layout changes the hashes too.
constexpr uint8_t kPlanFormat = 'F';

// Views the same memory without copying, so the result is valid no longer than the bytes behind
// it.
std::string_view as_text(std::span<const uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

EngineError truncated_plan() { return EngineError::corrupt("truncated plan"); }

// Puts n in place of the first {} in the template: "bad statement tag {}" with 14 reads "bad
// statement tag 14". A template without the placeholder is used as it stands.
EngineError plan_corrupt(std::string_view tmpl, uint64_t n) {
  std::string msg(tmpl);
  size_t at = msg.find("{}");
  if (at != std::string::npos) msg.replace(at, 2, std::to_string(n));
  return EngineError::corrupt(std::move(msg));
}

// ---------------------------------------------------------------------------
// Primitive readers

Result<uint8_t> PlanReader::u8() {
  // The length test comes before the cursor moves, here and in the fixed-width readers below, so a
  // short read leaves pos_ where it was.
  if (remaining() < 1) return truncated_plan();
  return bytes_[pos_++];
}

Result<uint16_t> PlanReader::u16() {
  if (remaining() < 2) return truncated_plan();
  // Low byte first: the bytes 01 02 give 0x0201, which is 513.
  uint16_t v = load_le16(bytes_.data() + pos_);
  pos_ += 2;
  return v;
}

Result<uint32_t> PlanReader::u32() {
  if (remaining() < 4) return truncated_plan();
  uint32_t v = load_le32(bytes_.data() + pos_);
  pos_ += 4;
  return v;
}

Result<uint64_t> PlanReader::u64() {
  if (remaining() < 8) return truncated_plan();
  uint64_t v = load_le64(bytes_.data() + pos_);
  pos_ += 8;
  return v;
}

Result<int64_t> PlanReader::i64() {
  ORV_ASSIGN(uint64_t v, u64());
  // Reinterprets the same 64 bits as two's complement, so eight FF bytes give -1.
  return static_cast<int64_t>(v);
}

// Returns a view into the input, not a copy, so callers that keep the bytes must copy them.
// Comparing n with what remains avoids computing pos_ + n, which could wrap for a huge n.
Result<std::span<const uint8_t>> PlanReader::raw(size_t n) {
  if (remaining() < n) return truncated_plan();
  auto s = bytes_.subspan(pos_, n);
  pos_ += n;
  return s;
}

// Reads a u32 length and that many bytes. The cap is tested before the bytes are fetched, and the
// caller supplies both messages. An empty string is accepted, so a field that needs a name has to
// test for it, as collation() does.
Result<std::string> PlanReader::plan_string(std::string_view too_long, std::string_view bad_utf8) {
  ORV_ASSIGN(uint32_t n, u32());
  if (n > kMaxPlanString) return EngineError::corrupt(std::string(too_long));
  ORV_ASSIGN(auto b, raw(n));
  if (!utf8::valid(as_text(b))) return EngineError::corrupt(std::string(bad_utf8));
  return std::string(as_text(b));
}

// No length is stored ahead of a program, so decode must leave pos_ just past what it read, or the
// next field would start in the wrong place. The same holds for value() and footprint().
Result<ExprProgram> PlanReader::program() { return ExprProgram::decode(bytes_, pos_); }

// The marker byte may be 0 for absent or 1 for present. Other values are refused, not taken as
// present, so an absent program has a single encoding.
Result<std::optional<ExprProgram>> PlanReader::optional_program() {
  ORV_ASSIGN(uint8_t marker, u8());
  if (marker == 0) return std::optional<ExprProgram>();
  if (marker != 1) return plan_corrupt("bad optional-program tag {}", marker);
  ORV_ASSIGN(ExprProgram p, program());
  return std::optional<ExprProgram>(std::move(p));
}

Result<Value> PlanReader::value() { return Value::decode(bytes_, pos_); }

Result<Footprint> PlanReader::footprint() { return Footprint::decode(bytes_, pos_); }

Result<CollationRef> PlanReader::collation() {
  ORV_ASSIGN(uint8_t tag, u8());
  // Tags 0 to 2 are the built-in collations, stored as their enum value; 3 announces a host
  // collation, whose name follows.
  if (tag <= 2) return CollationRef::of(static_cast<Collation>(tag));
  if (tag != 3) return EngineError::corrupt("bad collation tag");
  ORV_ASSIGN(std::string name, plan_string());
  if (name.empty()) return EngineError::corrupt("host collation with an empty name");
  return CollationRef::host(std::move(name));
}

void write_collation(Bytes& out, const CollationRef& c) {
  if (!c.is_host()) {
    out.push_back(static_cast<uint8_t>(c.builtin));
    return;
  }
  // The 3 shares one byte with the built-in enum values, so a further built-in collation must not
  // take that value, or collation() would read a name after it.
  out.push_back(3);
  write_plan_string(out, c.host_name);
}

// ---------------------------------------------------------------------------
// Statements

namespace {

// Counterpart of write_short_name, with a u16 length where plan_string has a u32. The two forms
// cannot be swapped, because the bytes after the length would shift.
Result<std::string> read_savepoint_name(PlanReader& r) {
  ORV_ASSIGN(uint16_t n, r.u16());
  ORV_ASSIGN(auto b, r.raw(n));
  if (!utf8::valid(as_text(b))) return EngineError::corrupt("savepoint name is not valid utf-8");
  if (n == 0) return EngineError::corrupt("empty savepoint name");
  return std::string(as_text(b));
}

Result<std::vector<Assignment>> read_assignments(PlanReader& r) {
  ORV_ASSIGN(uint16_t n, r.u16());
  // The cap is applied before storage is reserved or an entry is read, so an oversized count fails
  // at once.
  if (n > kMaxAssignments) return EngineError::corrupt("too many SET assignments in plan");
  std::vector<Assignment> set;
  set.reserve(std::min<size_t>(n, 1024));
  for (uint16_t i = 0; i < n; ++i) {
    Assignment a;
    ORV_ASSIGN(a.column, r.u16());
    ORV_ASSIGN(a.program, r.program());
    set.push_back(std::move(a));
  }
  return set;
}

Result<InsertSource> read_insert_source(PlanReader& r) {
  ORV_ASSIGN(uint8_t kind, r.u8());
  // The tags equal the positions of the alternatives in InsertSource::node, because write_insert
  // stores node.index(). Reordering that variant would change the byte form.
  switch (kind) {
    case 0: {
      ORV_ASSIGN(uint16_t slot, r.u16());
      return InsertSource::param(slot);
    }
    case 1: {
      ORV_ASSIGN(uint16_t index, r.u16());
      return InsertSource::constant(index);
    }
    case 2: return InsertSource::default_value();
    case 3: {
      ORV_ASSIGN(ExprProgram p, r.program());
      return InsertSource::expr(std::move(p));
    }
    default: return plan_corrupt("bad insert source tag {}", kind);
  }
}

Result<OnConflict> read_on_conflict(PlanReader& r) {
  ORV_ASSIGN(uint8_t tag, r.u8());
  // Tags 0, 1 and 3 carry no data and return at once; 2 goes on to the DoUpdate fields below. As
  // with insert sources, write_insert takes the tag from the variant's index.
  switch (tag) {
    case 0: return OnConflict{OnConflict::Abort{}};
    case 1: return OnConflict{OnConflict::DoNothing{}};
    case 3: return OnConflict{OnConflict::Replace{}};
    case 2: break;
    default: return plan_corrupt("bad ON CONFLICT tag {}", tag);
  }
  OnConflict::DoUpdate u;
  ORV_ASSIGN(uint8_t probe, r.u8());
  // Probe 0 leaves u.probe empty, which stands for the primary key; 1 is followed by the index
  // number.
  if (probe == 1) {
    ORV_ASSIGN(uint32_t index, r.u32());
    u.probe = index;
  } else if (probe != 0) {
    return plan_corrupt("bad conflict-probe tag {}", probe);
  }
  ORV_ASSIGN(uint16_t k, r.u16());
  if (k > kMaxConflictTargets) return EngineError::corrupt("too many conflict-target columns in plan");
  u.target.reserve(std::min<size_t>(k, 64));
  for (uint16_t i = 0; i < k; ++i) {
    ORV_ASSIGN(uint16_t c, r.u16());
    u.target.push_back(c);
  }
  ORV_ASSIGN(u.set, read_assignments(r));
  ORV_ASSIGN(u.where, r.optional_program());
  return OnConflict{std::move(u)};
}

Result<InsertPlan> read_insert(PlanReader& r) {
  InsertPlan p;
  ORV_ASSIGN(p.table_id, r.u32());
  ORV_ASSIGN(uint16_t rows, r.u16());
  ORV_ASSIGN(uint16_t width, r.u16());
  // One width serves the whole statement, and it bounds the reserve made for each row below.
  if (width > kMaxStatementColumns) return EngineError::corrupt("INSERT row width out of range");
  // Reserves for at most 1024 rows although the count can reach 65535, so a large count with
  // little data behind it does not claim the memory up front. Longer lists still grow as their
  // rows are read.
  p.rows.reserve(std::min<size_t>(rows, 1024));
  for (uint16_t i = 0; i < rows; ++i) {
    std::vector<InsertSource> row;
    row.reserve(width);
    for (uint16_t j = 0; j < width; ++j) {
      ORV_ASSIGN(InsertSource s, read_insert_source(r));
      row.push_back(std::move(s));
    }
    p.rows.push_back(std::move(row));
  }
  ORV_ASSIGN(uint8_t from, r.u8());
  if (from == 1) {
    InsertSelect src;
    ORV_ASSIGN(src.body, read_select(r));
    ORV_ASSIGN(uint16_t m, r.u16());
    if (m > kMaxStatementColumns) return EngineError::corrupt("INSERT \xE2\x80\xA6 SELECT col_map out of range");
    src.col_map.reserve(m);
    for (uint16_t i = 0; i < m; ++i) {
      ORV_ASSIGN(uint8_t tag, r.u8());
      // An entry without a number is one byte, one with a number is three. With m = 2, the bytes
      // 00 01 02 00 give an empty entry followed by 2.
      if (tag == 0) {
        src.col_map.emplace_back();
      } else if (tag == 1) {
        ORV_ASSIGN(uint16_t c, r.u16());
        src.col_map.emplace_back(c);
      } else {
        return plan_corrupt("bad col_map tag {}", tag);
      }
    }
    p.from_select = std::move(src);
  } else if (from != 0) {
    return plan_corrupt("bad from_select tag {}", from);
  }
  // These three parts follow whether or not a SELECT source was present, so their place in the
  // layout does not depend on the marker.
  ORV_ASSIGN(p.with_check, r.optional_program());
  ORV_ASSIGN(p.on_conflict, read_on_conflict(r));
  ORV_ASSIGN(p.returning, read_optional_projection(r));
  return p;
}

// The head UPDATE and DELETE share: target, access path, filter, post-filter.
template <class P>
Status read_target(PlanReader& r, P& p) {
  // Filled in through the template parameter, so the plan type needs members with these four
  // names. The read order matches the shared UPDATE and DELETE branch of write_statement.
  ORV_ASSIGN(p.table_id, r.u32());
  ORV_ASSIGN(p.access, read_access_path(r));
  ORV_ASSIGN(p.filter, r.optional_program());
  ORV_ASSIGN(p.post_filter, r.optional_program());
  return ok_status();
}

Result<UpdatePlan> read_update(PlanReader& r) {
  UpdatePlan p;
  ORV_TRY(read_target(r, p));
  // Assignments and with_check sit between the shared head and RETURNING, the same place where
  // write_statement adds them for an UpdatePlan.
  ORV_ASSIGN(p.set, read_assignments(r));
  ORV_ASSIGN(p.with_check, r.optional_program());
  ORV_ASSIGN(p.returning, read_optional_projection(r));
  return p;
}

Result<DeletePlan> read_delete(PlanReader& r) {
  DeletePlan p;
  ORV_TRY(read_target(r, p));
  ORV_ASSIGN(p.returning, read_optional_projection(r));
  return p;
}

Result<RecursiveCtePlan> read_recursive_cte(PlanReader& r) {
  RecursiveCtePlan p;
  ORV_ASSIGN(p.name, r.plan_string());
  ORV_ASSIGN(p.columns, read_derived_columns(r, kMaxStatementColumns, "recursive CTE column count out of range",
                                             "bad recursive CTE column type tag {}"));
  ORV_ASSIGN(uint8_t all, r.u8());
  // Restricted to 0 and 1, so that the flag, once decoded and written again, gives the same byte.
  if (all > 1) return plan_corrupt("bad recursive CTE union_all byte {}", all);
  p.union_all = all == 1;
  // Three SELECT bodies follow with no tags between them. Their order alone tells anchor,
  // recursive term and outer query apart.
  ORV_ASSIGN(p.anchor, read_select(r));
  ORV_ASSIGN(p.recursive, read_select(r));
  ORV_ASSIGN(p.outer, read_select(r));
  return p;
}

void write_assignments(Bytes& out, const std::vector<Assignment>& set) {
  // The count is cut to 16 bits, and read_assignments refuses more than kMaxAssignments, so a
  // longer list would not survive a round trip.
  append_le16(out, static_cast<uint16_t>(set.size()));
  for (const Assignment& a : set) {
    append_le16(out, a.column);
    a.program.encode(out);
  }
}

void write_short_name(Bytes& out, const std::string& s) {
  append_le16(out, static_cast<uint16_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

void write_insert(Bytes& out, const InsertPlan& p) {
  append_le32(out, p.table_id);
  append_le16(out, static_cast<uint16_t>(p.rows.size()));
  // Only the first row's width is stored, and read_insert applies it to the rest, so the rows must
  // be equally long. Without rows the width is 0.
  append_le16(out, static_cast<uint16_t>(p.rows.empty() ? 0 : p.rows[0].size()));
  for (const auto& row : p.rows) {
    for (const InsertSource& s : row) {
      // The variant index is the tag. At most one of the tests below then matches; a default value
      // matches none and takes up just its tag byte.
      out.push_back(static_cast<uint8_t>(s.node.index()));
      if (const auto* param = std::get_if<InsertSource::Param>(&s.node)) append_le16(out, param->slot);
      if (const auto* c = std::get_if<InsertSource::Const>(&s.node)) append_le16(out, c->index);
      if (const auto* e = std::get_if<InsertSource::Expr>(&s.node)) e->program.encode(out);
    }
  }
  out.push_back(p.from_select ? 1 : 0);
  if (p.from_select) {
    write_select(out, p.from_select->body);
    append_le16(out, static_cast<uint16_t>(p.from_select->col_map.size()));
    for (const auto& entry : p.from_select->col_map) {
      // Writes the presence byte that read_insert tests, then the number if there is one.
      out.push_back(entry ? 1 : 0);
      if (entry) append_le16(out, *entry);
    }
  }
  write_optional_program(out, p.with_check);
  out.push_back(static_cast<uint8_t>(p.on_conflict.node.index()));
  // The other conflict actions are complete with their tag, so nothing more is written for them
  // before RETURNING.
  if (const auto* u = std::get_if<OnConflict::DoUpdate>(&p.on_conflict.node)) {
    out.push_back(u->probe ? 1 : 0);
    if (u->probe) append_le32(out, *u->probe);
    append_le16(out, static_cast<uint16_t>(u->target.size()));
    for (uint16_t c : u->target) append_le16(out, c);
    write_assignments(out, u->set);
    write_optional_program(out, u->where);
  }
  write_optional_projection(out, p.returning);
}

}  // namespace

Result<std::vector<DerivedColumn>> read_derived_columns(PlanReader& r, size_t limit, std::string_view count_msg,
                                                std::string_view type_msg) {
  ORV_ASSIGN(uint16_t n, r.u16());
  // A column list may not be empty. The limit and both messages come from the caller, which lets
  // recursive CTEs and derived tables share this reader while reporting errors in their own words.
  if (n == 0 || n > limit) return EngineError::corrupt(std::string(count_msg));
  std::vector<DerivedColumn> cols;
  cols.reserve(n);
  for (uint16_t i = 0; i < n; ++i) {
    DerivedColumn c;
    ORV_ASSIGN(c.name, r.plan_string());
    ORV_ASSIGN(uint8_t type, r.u8());
    if (type < 1 || type > 7) return plan_corrupt(type_msg, type);
    ORV_ASSIGN(uint8_t packed, r.u8());
    // One byte holds two fields, the affinity in the low four bits and the collation in the high
    // four: 0x13 splits into affinity 3 and collation 1. There is no room for a host collation
    // name, so these columns carry built-in collations.
    const uint8_t aff = packed & 0x0F, coll = packed >> 4;
    if (aff < 1 || aff > 5) return plan_corrupt("bad column affinity tag {}", aff);
    if (coll > static_cast<uint8_t>(Collation::Rtrim)) return plan_corrupt("bad column collation tag {}", coll);
    c.type = static_cast<ColumnType>(type);
    c.affinity = static_cast<Affinity>(aff);
    c.collation = static_cast<Collation>(coll);
    cols.push_back(std::move(c));
  }
  return cols;
}

void write_derived_columns(Bytes& out, const std::vector<DerivedColumn>& cols) {
  append_le16(out, static_cast<uint16_t>(cols.size()));
  for (const DerivedColumn& c : cols) {
    write_plan_string(out, c.name);
    out.push_back(static_cast<uint8_t>(c.type));
    // The shift binds tighter than the |, so the collation moves to the high bits before the two
    // are joined. The affinity must stay below 16 or it would run into them.
    out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(c.affinity) | static_cast<uint8_t>(c.collation) << 4));
  }
}

// Writes the marker that optional_program() expects. An absent program still takes one byte, which
// keeps the following fields in step.
void write_optional_program(Bytes& out, const std::optional<ExprProgram>& p) {
  out.push_back(p ? 1 : 0);
  if (p) p->encode(out);
}

// The length counts bytes, not characters. plan_string refuses a length above kMaxPlanString when
// reading it back.
void write_plan_string(Bytes& out, std::string_view s) {
  append_le32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

Result<PlanStmt> read_statement(PlanReader& r, NestingBudget& budget) {
  ORV_ASSIGN(uint8_t tag, r.u8());
  PlanStmt stmt;
  // The case numbers are the byte form and must agree with what stmt.kind() returns, since
  // write_statement stores that value. Renumbering would make existing bytes decode as a different
  // statement.
  switch (tag) {
    case 1: { ORV_ASSIGN(SelectPlan s, read_select(r)); stmt.node = std::move(s); break; }
    case 2: { ORV_ASSIGN(InsertPlan p, read_insert(r)); stmt.node = std::move(p); break; }
    case 3: { ORV_ASSIGN(UpdatePlan p, read_update(r)); stmt.node = std::move(p); break; }
    case 4: { ORV_ASSIGN(DeletePlan p, read_delete(r)); stmt.node = std::move(p); break; }
    case 5: stmt.node = PlanStmt::Begin{}; break;
    case 6: stmt.node = PlanStmt::Commit{}; break;
    case 7: stmt.node = PlanStmt::Rollback{}; break;
    // Compounds and derived tables receive the caller's budget, not a fresh one, so their nesting
    // counts together with that of the subplans read earlier.
    case 8: { ORV_ASSIGN(CompoundPlan c, read_compound(r, budget)); stmt.node = std::move(c); break; }
    case 9: { ORV_ASSIGN(std::string n, read_savepoint_name(r)); stmt.node = PlanStmt::Savepoint{std::move(n)}; break; }
    case 10: { ORV_ASSIGN(std::string n, read_savepoint_name(r)); stmt.node = PlanStmt::Release{std::move(n)}; break; }
    case 11: { ORV_ASSIGN(std::string n, read_savepoint_name(r)); stmt.node = PlanStmt::RollbackTo{std::move(n)}; break; }
    case 12: { ORV_ASSIGN(RecursiveCtePlan p, read_recursive_cte(r)); stmt.node = std::move(p); break; }
    case 13: {
      // Name and columns are read here and handed over, because read_derived_rest takes up after
      // them. On the writing side, write_derived covers the whole body.
      ORV_ASSIGN(std::string name, r.plan_string());
      ORV_ASSIGN(auto cols, read_derived_columns(r, kMaxStatementColumns, "derived-table column count out of range",
                                                 "bad derived-table column type tag {}"));
      ORV_ASSIGN(DerivedTable d, read_derived_rest(r, budget, std::move(name), std::move(cols)));
      stmt.node = std::move(d);
      break;
    }
    default: return plan_corrupt("bad statement tag {}", tag);
  }
  return stmt;
}

void write_statement(Bytes& out, const PlanStmt& stmt) {
  out.push_back(static_cast<uint8_t>(stmt.kind()));
  // Types without a branch write nothing after the tag, which is right for BEGIN, COMMIT and
  // ROLLBACK. A new statement type with a body needs its own branch: leaving it out still compiles
  // and stores the tag alone.
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, SelectPlan>) {
          write_select(out, body);
        } else if constexpr (std::is_same_v<T, InsertPlan>) {
          write_insert(out, body);
        } else if constexpr (std::is_same_v<T, UpdatePlan> || std::is_same_v<T, DeletePlan>) {
          append_le32(out, body.table_id);
          write_access_path(out, body.access);
          write_optional_program(out, body.filter);
          write_optional_program(out, body.post_filter);
          // The inner test is resolved per type at compile time, as a DeletePlan has no
          // assignments or with_check to name.
          if constexpr (std::is_same_v<T, UpdatePlan>) {
            write_assignments(out, body.set);
            write_optional_program(out, body.with_check);
          }
          write_optional_projection(out, body.returning);
        } else if constexpr (std::is_same_v<T, CompoundPlan>) {
          write_compound(out, body);
        } else if constexpr (std::is_same_v<T, PlanStmt::Savepoint> || std::is_same_v<T, PlanStmt::Release> ||
                             std::is_same_v<T, PlanStmt::RollbackTo>) {
          write_short_name(out, body.name);
        } else if constexpr (std::is_same_v<T, HeldApart<RecursiveCtePlan>>) {
          // The variant holds this plan inside HeldApart, so it is dereferenced once before its
          // fields are written.
          const RecursiveCtePlan& cte = *body;
          write_plan_string(out, cte.name);
          write_derived_columns(out, cte.columns);
          out.push_back(cte.union_all ? 1 : 0);
          write_select(out, cte.anchor);
          write_select(out, cte.recursive);
          write_select(out, cte.outer);
        } else if constexpr (std::is_same_v<T, HeldApart<DerivedTable>>) {
          write_derived(out, *body);
        }
      },
      stmt.node);
}

// ---------------------------------------------------------------------------
// Envelope

Result<CompiledPlan> read_plan(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return truncated_plan();
  const uint8_t format = bytes[0];
  if (format != kPlanFormat) {
    // Format bytes 1 to 63 are reported as a schema mismatch, not as corruption. The current
    // format 'F' is 70 in ASCII and so lies outside that range; a new format byte has to as well.
    if (format >= 1 && format <= 63) return EngineError::schema_mismatch();
    return plan_corrupt("unknown plan format {}", format);
  }
  // 35 is the fixed start: 1 format byte, 32 bytes of schema hash and the 2-byte parameter count.
  if (bytes.size() < 35) return truncated_plan();
  PlanReader r(bytes);
  CompiledPlan p;
  // The format byte was examined through bytes[0], which does not move the cursor; this read steps
  // over it.
  ORV_TRY(r.u8());
  ORV_ASSIGN(auto hash, r.raw(32));
  std::copy(hash.begin(), hash.end(), p.schema_hash.begin());

  ORV_ASSIGN(uint16_t params, r.u16());
  p.param_types.reserve(std::min<size_t>(params, 1024));
  for (uint16_t i = 0; i < params; ++i) {
    ORV_ASSIGN(uint8_t tag, r.u8());
    // Tag 0 is allowed and means that no type was inferred, which the session slots below do not
    // accept.
    if (tag > 7) return plan_corrupt("bad param type tag {}", tag);
    p.param_types.push_back(tag);
  }
  p.param_count = params;

  ORV_ASSIGN(uint16_t sessions, r.u16());
  // Keeps params - sessions below from going negative, and with it the index into param_types in
  // range.
  if (sessions > params) return EngineError::corrupt("more session-context slots than parameters");
  p.session_slots.reserve(std::min<size_t>(sessions, 1024));
  for (uint16_t i = 0; i < sessions; ++i) {
    ORV_ASSIGN(uint16_t n, r.u16());
    ORV_ASSIGN(auto key, r.raw(n));
    if (!utf8::valid(as_text(key))) return EngineError::corrupt("session-context key is not valid utf-8");
    if (n == 0) return EngineError::corrupt("empty session-context key");
    // Session slots are the last parameters. With 5 parameters and 2 sessions, key 0 belongs to
    // parameter 3 and key 1 to parameter 4, counted from 0.
    if (p.param_types[params - sessions + i] == 0)
      return EngineError::corrupt("session-context slot has no inferred type");
    p.session_slots.emplace_back(as_text(key));
  }

  ORV_ASSIGN(uint16_t stamps, r.u16());
  if (stamps > kMaxPolicyStamps) return EngineError::corrupt("too many policy stamps in plan");
  p.policy_stamps.reserve(std::min<size_t>(stamps, 8));
  for (uint16_t i = 0; i < stamps; ++i) {
    PolicyStamp s;
    // A stamp has a fixed size of 44 bytes: table id 4, epoch 8 and digest 32.
    ORV_ASSIGN(s.table_id, r.u32());
    ORV_ASSIGN(s.policy_epoch, r.u64());
    ORV_ASSIGN(auto digest, r.raw(32));
    std::copy(digest.begin(), digest.end(), s.policy_digest.begin());
    p.policy_stamps.push_back(s);
  }

  ORV_ASSIGN(uint16_t consts, r.u16());
  // The count has no limit beyond its 16 bits, so the reserve is capped and the vector grows as
  // constants are actually decoded.
  p.constants.reserve(std::min<size_t>(consts, 1024));
  for (uint16_t i = 0; i < consts; ++i) {
    ORV_ASSIGN(Value v, r.value());
    p.constants.push_back(std::move(v));
  }

  // Declared once, outside the loop, so the subplans and the main statement draw on the same
  // nesting budget.
  NestingBudget budget;
  ORV_ASSIGN(uint8_t subplans, r.u8());
  if (subplans > kMaxPlanSubplans) return EngineError::corrupt("too many subplans in plan");
  // Session keys and subplans each take up parameter slots, so together they must fit: 3 sessions
  // and 3 subplans with 5 parameters make 6 and are refused.
  if (size_t(sessions) + subplans > params) return EngineError::corrupt("more reserved slots than parameters");
  p.subplans.reserve(subplans);
  for (uint8_t i = 0; i < subplans; ++i) {
    ORV_ASSIGN(Subplan s, read_subplan(r, budget));
    p.subplans.push_back(std::move(s));
  }

  ORV_ASSIGN(p.footprint, r.footprint());
  ORV_ASSIGN(p.stmt, read_statement(r, budget));
  // The statement must end exactly where the input does. Without this test, plans that differ in
  // appended bytes would decode alike.
  if (r.remaining() != 0) return EngineError::corrupt("trailing bytes in plan");
  return p;
}

}  // namespace orvane::plan

namespace orvane::plan {

EncodedPlan encode_plan(const CompiledPlan& p) {
  Bytes out;
  // A starting capacity to save early reallocations, not a limit; out grows past it as needed.
  out.reserve(256);
  out.push_back(kPlanFormat);
  out.insert(out.end(), p.schema_hash.begin(), p.schema_hash.end());
  // param_count itself is not written. read_plan sets it from this length, so param_types needs
  // one entry per parameter, with 0 where the type is unknown.
  append_le16(out, static_cast<uint16_t>(p.param_types.size()));
  out.insert(out.end(), p.param_types.begin(), p.param_types.end());
  append_le16(out, static_cast<uint16_t>(p.session_slots.size()));
  // Keys go out in slot order without their parameter numbers, because read_plan works the numbers
  // out from the position.
  for (const std::string& key : p.session_slots) write_short_name(out, key);
  append_le16(out, static_cast<uint16_t>(p.policy_stamps.size()));
  for (const PolicyStamp& s : p.policy_stamps) {
    append_le32(out, s.table_id);
    append_le64(out, s.policy_epoch);
    out.insert(out.end(), s.policy_digest.begin(), s.policy_digest.end());
  }
  append_le16(out, static_cast<uint16_t>(p.constants.size()));
  for (const Value& v : p.constants) v.encode(out);
  out.push_back(static_cast<uint8_t>(p.subplans.size()));
  for (const Subplan& s : p.subplans) write_subplan(out, s);
  p.footprint.encode(out);
  write_statement(out, p.stmt);
  return out;
}

Result<CompiledPlan> decode_plan(std::span<const uint8_t> bytes, const Schema& schema) {
  // Computes the hash from the schema on every call; a caller that already has it can use the
  // overload below.
  return decode_plan(bytes, schema, schema.canonical_hash());
}

Result<CompiledPlan> decode_plan(std::span<const uint8_t> bytes, const Schema& schema,
                                 const Blake3Digest& schema_hash) {
  ORV_ASSIGN(CompiledPlan p, read_plan(bytes));
  // The hashes are compared before validation, so validate_plan checks the plan against the schema
  // it was compiled for, and a changed schema is reported as a mismatch instead of some later
  // validation error.
  if (p.schema_hash != schema_hash) return EngineError::schema_mismatch();
  ORV_TRY(validate_plan(p, schema));
  return p;
}

// Encodes the plan just to hash it. A caller that already holds the bytes from encode_plan gets
// the same result from plan_hash_of_encoding with the same schema hash.
PlanHash plan_hash(const CompiledPlan& p) { return plan_hash_of_encoding(encode_plan(p), p.schema_hash); }

PlanHash plan_hash_of_encoding(std::span<const uint8_t> encoded, const Blake3Digest& schema_hash) {
  Blake3 h;
  // The order of the three updates is part of the result: encoding, schema hash, version. The
  // schema hash is also inside the encoding, after the format byte, so it enters twice when called
  // from plan_hash.
  h.update(encoded.data(), encoded.size());
  h.update(schema_hash.data(), schema_hash.size());
  // Changing these bytes gives the same plan a different hash without touching the encoding, so
  // hashes kept from before would no longer match.
  static constexpr uint8_t kHashVersion[4] = {1, 0, 0, 0};
  h.update(kHashVersion, sizeof kHashVersion);
  return PlanHash{h.digest()};
}

}  // namespace orvane::plan
