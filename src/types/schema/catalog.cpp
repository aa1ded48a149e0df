// The schema catalog: a Schema's canonical bytes, the reader of every format
// version since 9, and the canonical hash. The byte tables are in catalog.h.
#include "types/schema/catalog.h"

#include <string>

#include "types/expr/utf8.h"

namespace orvane {

namespace {

// Caps the reservation Schema::decode makes from the slot count, which it takes from the input
// before a single table entry has been read. The vector still grows past 256 when the entries are
// really there.
constexpr uint32_t kInitialTableReserve = 256;

void put_u8(Bytes& out, uint8_t v) { out.push_back(v); }
// Shifts put the low byte first whatever the byte order of the host: 0x1234 goes out as 34 12,
// which read_schema_u16 puts back together.
void put_u16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The length counts bytes, not characters, and no terminator follows: "id" becomes 02 00 00 00 69
// 64.
void put_text(Bytes& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}
// Absent and empty text stay distinct: absent is the single byte 00, while an empty string is 01
// followed by four zero length bytes.
void put_opt_text(Bytes& out, const std::optional<std::string>& s) {
  put_u8(out, s ? 1 : 0);
  if (s) put_text(out, *s);
}

// The order of the writes is the format. decode_column reads the fields back in the same order
// with no names or offsets to guide it, so moving a line here changes stored bytes and the
// canonical hash alike.
void encode_column(Bytes& out, const ColumnDef& c) {
  put_text(out, c.name);
  put_u8(out, static_cast<uint8_t>(c.column_type));
  put_u8(out, c.nullable ? 1 : 0);
  put_u8(out, static_cast<uint8_t>(c.collation));
  put_u8(out, static_cast<uint8_t>(c.affinity));
  put_opt_text(out, c.decl);
  // The tag is written for every default, but a payload follows only for Literal and Expr. The
  // reader tells them apart by the numbers 1 and 6, so the enumerators have to keep those values.
  put_u8(out, static_cast<uint8_t>(c.default_value.tag));
  if (c.default_value.is(DefaultValue::Tag::Literal)) c.default_value.literal.encode(out);
  if (c.default_value.is(DefaultValue::Tag::Expr)) {
    put_text(out, c.default_value.text);
    c.default_value.program.encode(out);
  }
  put_opt_text(out, c.default_text);
  put_opt_text(out, c.check);
  put_u8(out, c.generated ? 1 : 0);
  if (c.generated) {
    put_text(out, c.generated->text);
    put_u8(out, static_cast<uint8_t>(c.generated->kind));
    c.generated->program.encode(out);
  }
}

// Writes the newest layout without version tests. decode_index has those tests because older bytes
// stop earlier in the entry.
void encode_index(Bytes& out, const IndexDef& ix) {
  put_u8(out, ix.unique ? 1 : 0);
  put_u16(out, static_cast<uint16_t>(ix.columns.size()));
  for (uint16_t c : ix.columns) put_u16(out, c);
  put_opt_text(out, ix.predicate);
  put_opt_text(out, ix.name);
  put_u16(out, static_cast<uint16_t>(ix.expressions.size()));
  for (const auto& e : ix.expressions) put_opt_text(out, e);
  put_u16(out, static_cast<uint16_t>(ix.collations.size()));
  // Collation numbers are shifted up by one so that 0 is free to mean that the key part names
  // none. Collation 2 is stored as 3, and decode_index subtracts the one again.
  for (const auto& c : ix.collations) put_u8(out, c ? static_cast<uint8_t>(static_cast<uint8_t>(*c) + 1) : 0);
}

void encode_foreign_key(Bytes& out, const ForeignKeyDef& fk) {
  put_u16(out, static_cast<uint16_t>(fk.columns.size()));
  for (uint16_t c : fk.columns) put_u16(out, c);
  put_text(out, fk.parent_table);
  // The parent list may be empty, which is written as a count of 0. Otherwise the reader insists
  // on as many names as there are child columns.
  put_u16(out, static_cast<uint16_t>(fk.parent_columns.size()));
  for (const std::string& p : fk.parent_columns) put_text(out, p);
  put_u8(out, static_cast<uint8_t>(fk.on_delete));
  put_u8(out, static_cast<uint8_t>(fk.on_update));
  put_u8(out, fk.deferred ? 1 : 0);
  put_opt_text(out, fk.name);
}

// A dead table is written like a live one, with all its fields. Its slot must stay in the bytes
// because a table's id is also its position in the list.
void encode_table(Bytes& out, const TableDef& t) {
  put_u32(out, t.id);
  put_u8(out, t.dead ? 1 : 0);
  put_u8(out, t.kind.fts ? 1 : 0);
  // A plain table has only the 0 byte written just above. The reader expects tokenizer and module
  // only after a 1.
  if (t.kind.fts) {
    put_u8(out, static_cast<uint8_t>(t.kind.tokenizer));
    put_u8(out, static_cast<uint8_t>(t.kind.module));
  }
  put_u8(out, t.implicit_rowid ? 1 : 0);
  put_u8(out, t.autoincrement ? 1 : 0);
  put_text(out, t.name);
  put_u16(out, static_cast<uint16_t>(t.columns.size()));
  for (const ColumnDef& c : t.columns) encode_column(out, c);
  put_u16(out, static_cast<uint16_t>(t.primary_key.size()));
  for (uint16_t k : t.primary_key) put_u16(out, k);
  put_u16(out, static_cast<uint16_t>(t.indexes.size()));
  for (const IndexDef& ix : t.indexes) encode_index(out, ix);
  put_u16(out, static_cast<uint16_t>(t.foreign_keys.size()));
  for (const ForeignKeyDef& fk : t.foreign_keys) encode_foreign_key(out, fk);
}

// Reader over the catalog bytes; every failure returns at once.
class Reader {
 public:
  // Keeps a view, not a copy, so the bytes must outlive the Reader.
  Reader(std::span<const uint8_t> in, uint8_t version) : in_(in), version_(version) {}

  // The offset of the next unread byte. It is public because Value::decode, ExprProgram::decode
  // and the read_schema functions work on the same position, which lets the fields that follow
  // continue where they stopped.
  size_t pos = 0;
  std::span<const uint8_t> in() const { return in_; }
  uint8_t version() const { return version_; }

  Result<uint8_t> u8() {
    if (pos >= in_.size()) return truncated_schema_error();
    return in_[pos++];
  }
  Result<uint16_t> u16() { return read_schema_u16(in_, pos); }
  Result<uint32_t> u32() {
    if (in_.size() - pos < 4) return truncated_schema_error();
    // Each byte is widened to uint32_t before the shift. Left as a promoted int, a top byte of
    // 0x80 or more would be shifted into the sign bit.
    uint32_t v = static_cast<uint32_t>(in_[pos]) | (static_cast<uint32_t>(in_[pos + 1]) << 8) |
                 (static_cast<uint32_t>(in_[pos + 2]) << 16) | (static_cast<uint32_t>(in_[pos + 3]) << 24);
    pos += 4;
    return v;
  }
  // Refusing values above 1 leaves one encoding for each truth value. The caller passes the
  // message so that the error names the field.
  Result<bool> flag(const char* message) {
    ORV_ASSIGN(uint8_t b, u8());
    if (b > 1) return EngineError::corrupt(message);
    return b == 1;
  }
  Result<std::string> text() { return read_schema_text(in_, pos); }
  Result<std::optional<std::string>> opt_text(const char* message) {
    ORV_ASSIGN(uint8_t tag, u8());
    if (tag > 1) return EngineError::corrupt(message);
    if (tag == 0) return std::optional<std::string>();
    ORV_ASSIGN(std::string s, text());
    return std::optional<std::string>(std::move(s));
  }
  // Reads the ordinals as they are, without comparing them with the table's column count. An index
  // entry can hold 0xFFFF here for an expression key part.
  Result<std::vector<uint16_t>> ordinals(size_t count) {
    std::vector<uint16_t> out;
    out.reserve(count);  // count is at most 1024, checked by every caller
    for (size_t i = 0; i < count; ++i) {
      ORV_ASSIGN(uint16_t v, u16());
      out.push_back(v);
    }
    return out;
  }

 private:
  std::span<const uint8_t> in_;
  uint8_t version_;
};

// Mirrors encode_column field by field. Each enum byte is checked against its range before the
// cast, so no ColumnDef leaves here with an enumerator outside the format.
Result<ColumnDef> decode_column(Reader& r) {
  ColumnDef c;
  ORV_ASSIGN(c.name, r.text());
  ORV_ASSIGN(uint8_t type, r.u8());
  // Column types start at 1, as affinities do below, so a zero byte is refused instead of being
  // read as a first enumerator.
  if (type < 1 || type > 7) return EngineError::corrupt("bad column type");
  c.column_type = static_cast<ColumnType>(type);
  ORV_ASSIGN(uint8_t nullable, r.u8());
  c.nullable = (nullable & 1) != 0;
  ORV_ASSIGN(uint8_t coll, r.u8());
  if (coll > 2) return EngineError::corrupt("bad column collation tag");
  c.collation = static_cast<Collation>(coll);
  ORV_ASSIGN(uint8_t aff, r.u8());
  if (aff < 1 || aff > 5) return EngineError::corrupt("bad column affinity tag");
  c.affinity = static_cast<Affinity>(aff);
  ORV_ASSIGN(c.decl, r.opt_text("bad column decl tag"));
  ORV_ASSIGN(uint8_t dtag, r.u8());
  if (dtag > 6) return EngineError::corrupt("bad default tag");
  c.default_value.tag = static_cast<DefaultValue::Tag>(dtag);
  // Tags 0 and 2 to 5 carry no payload. The next byte then already belongs to default_text.
  if (dtag == 1) {
    ORV_ASSIGN(c.default_value.literal, Value::decode(r.in(), r.pos));
  } else if (dtag == 6) {
    ORV_ASSIGN(c.default_value.text, r.text());
    ORV_ASSIGN(c.default_value.program, ExprProgram::decode(r.in(), r.pos));
  }
  ORV_ASSIGN(c.default_text, r.opt_text("bad default-text tag"));
  ORV_ASSIGN(c.check, r.opt_text("bad check tag"));
  ORV_ASSIGN(uint8_t gtag, r.u8());
  if (gtag > 1) return EngineError::corrupt("bad generated tag");
  if (gtag == 1) {
    // Filled as a local and moved into the column at the end, so c.generated is set only once
    // text, kind and program have all been read.
    GeneratedColumn g;
    ORV_ASSIGN(g.text, r.text());
    ORV_ASSIGN(uint8_t kind, r.u8());
    if (kind > 1) return EngineError::corrupt("bad generated kind tag");
    g.kind = static_cast<GeneratedKind>(kind);
    ORV_ASSIGN(g.program, ExprProgram::decode(r.in(), r.pos));
    c.generated = std::move(g);
  }
  return c;
}

// Reads only what the version in the header had. A version 9 entry ends after the key columns, and
// the later fields keep their defaults; testing the wrong version would take bytes of the next
// entry for this one.
Result<IndexDef> decode_index(Reader& r) {
  IndexDef ix;
  ORV_ASSIGN(ix.unique, r.flag("bad index unique tag"));
  ORV_ASSIGN(uint16_t nparts, r.u16());
  if (nparts > kMaxIndexKeyParts) return EngineError::corrupt("index column count out of range");
  ORV_ASSIGN(ix.columns, r.ordinals(nparts));
  if (r.version() >= 10) {
    ORV_ASSIGN(ix.predicate, r.opt_text("bad index predicate tag"));
  }
  if (r.version() >= 11) {
    ORV_ASSIGN(ix.name, r.opt_text("bad index name tag"));
  }
  if (r.version() >= 13) {
    ORV_ASSIGN(uint16_t nexpr, r.u16());
    // Entry i belongs to key part i, so a list is either left out with count 0 or complete. With
    // three key parts, counts 0 and 3 pass and 2 is refused.
    if (nexpr != 0 && nexpr != nparts)
      return EngineError::corrupt("index expression list length differs from the column list");
    for (uint16_t i = 0; i < nexpr; ++i) {
      ORV_ASSIGN(auto e, r.opt_text("bad index expression tag"));
      ix.expressions.push_back(std::move(e));
    }
  }
  if (r.version() >= 14) {
    ORV_ASSIGN(uint16_t ncoll, r.u16());
    if (ncoll != 0 && ncoll != nparts)
      return EngineError::corrupt("index collation list length differs from the column list");
    for (uint16_t i = 0; i < ncoll; ++i) {
      ORV_ASSIGN(uint8_t b, r.u8());
      if (b > 3) return EngineError::corrupt("bad index collation tag");
      ix.collations.push_back(b == 0 ? std::nullopt : std::optional<Collation>(static_cast<Collation>(b - 1)));
    }
  }
  return ix;
}

Result<ForeignKeyDef> decode_foreign_key(Reader& r) {
  ForeignKeyDef fk;
  ORV_ASSIGN(uint16_t n, r.u16());
  // A key without child columns is refused here, while an index entry may have a count of 0 as far
  // as this reader is concerned.
  if (n < 1 || n > kMaxForeignKeyColumns) return EngineError::corrupt("fk column count out of range");
  ORV_ASSIGN(fk.columns, r.ordinals(n));
  ORV_ASSIGN(fk.parent_table, r.text());
  ORV_ASSIGN(uint16_t np, r.u16());
  // Zero means that the key names no parent columns, and the list stays empty. Any other count
  // must pair them one to one with the child columns.
  if (np != 0 && np != n) return EngineError::corrupt("fk parent column count differs from child");
  for (uint16_t i = 0; i < np; ++i) {
    ORV_ASSIGN(std::string p, r.text());
    fk.parent_columns.push_back(std::move(p));
  }
  ORV_ASSIGN(uint8_t del, r.u8());
  if (del > 4) return EngineError::corrupt("bad fk ON DELETE action");
  fk.on_delete = static_cast<FkAction>(del);
  ORV_ASSIGN(uint8_t upd, r.u8());
  if (upd > 4) return EngineError::corrupt("bad fk ON UPDATE action");
  fk.on_update = static_cast<FkAction>(upd);
  ORV_ASSIGN(fk.deferred, r.flag("bad fk deferred flag"));
  ORV_ASSIGN(fk.name, r.opt_text("bad fk name tag"));
  return fk;
}

// Counts are checked against their limits before the loops that depend on them, so a damaged count
// cannot cause a large reservation.
Result<TableDef> decode_table(Reader& r) {
  TableDef t;
  ORV_ASSIGN(t.id, r.u32());
  ORV_ASSIGN(t.dead, r.flag("bad table dead flag"));
  ORV_ASSIGN(uint8_t kind, r.u8());
  if (kind > 1) return EngineError::corrupt("bad table kind tag");
  if (kind == 1) {
    t.kind.fts = true;
    ORV_ASSIGN(uint8_t tok, r.u8());
    if (tok > 1) return EngineError::corrupt("bad fts tokenizer tag");
    t.kind.tokenizer = static_cast<FtsTokenizer>(tok);
    // Before version 18 this byte did not exist. Reading it anyway would consume the
    // implicit_rowid flag and shift every later field by one.
    if (r.version() >= 18) {
      ORV_ASSIGN(uint8_t mod, r.u8());
      if (mod > 1) return EngineError::corrupt("bad fts module tag");
      t.kind.module = static_cast<FtsModule>(mod);
    }
  }
  ORV_ASSIGN(t.implicit_rowid, r.flag("bad implicit_rowid flag"));
  ORV_ASSIGN(t.autoincrement, r.flag("bad autoincrement flag"));
  ORV_ASSIGN(t.name, r.text());
  ORV_ASSIGN(uint16_t ncols, r.u16());
  if (ncols > kMaxColumns) return EngineError::corrupt("column count out of range");
  t.columns.reserve(ncols);
  for (uint16_t i = 0; i < ncols; ++i) {
    ORV_ASSIGN(ColumnDef c, decode_column(r));
    t.columns.push_back(std::move(c));
  }
  ORV_ASSIGN(uint16_t npk, r.u16());
  if (npk > ncols) return EngineError::corrupt("pk count out of range");
  ORV_ASSIGN(t.primary_key, r.ordinals(npk));
  ORV_ASSIGN(uint16_t nix, r.u16());
  if (nix > kMaxIndexes) return EngineError::corrupt("index count out of range");
  for (uint16_t i = 0; i < nix; ++i) {
    ORV_ASSIGN(IndexDef ix, decode_index(r));
    t.indexes.push_back(std::move(ix));
  }
  // Rebuilds the column flags that the bytes leave out. A unique index on ordinal 2 alone sets
  // columns[2].unique, and a two-part index sets nothing. The bounds test also passes over an
  // expression part, since 0xFFFF lies above any column count accepted here.
  for (const IndexDef& ix : t.indexes) {
    if (ix.columns.size() != 1 || ix.columns[0] >= t.columns.size()) continue;
    ColumnDef& c = t.columns[ix.columns[0]];
    // Tested index by index, so a column with both a unique and an ordinary one-part index ends up
    // with both flags.
    if (ix.unique) c.unique = true; else c.indexed = true;
  }
  if (r.version() >= 12) {
    ORV_ASSIGN(uint16_t nfk, r.u16());
    if (nfk > kMaxForeignKeys) return EngineError::corrupt("foreign key count out of range");
    for (uint16_t i = 0; i < nfk; ++i) {
      ORV_ASSIGN(ForeignKeyDef fk, decode_foreign_key(r));
      t.foreign_keys.push_back(std::move(fk));
    }
  }
  return t;
}

}  // namespace

EngineError truncated_schema_error() { return EngineError::corrupt("truncated schema"); }

// Leaves pos where it was on failure and moves it by two on success.
Result<uint16_t> read_schema_u16(std::span<const uint8_t> bytes, size_t& pos) {
  // The first test guards the second: with pos beyond the end, the unsigned difference would wrap
  // to a huge number and pass.
  if (pos > bytes.size() || bytes.size() - pos < 2) return truncated_schema_error();
  uint16_t v = static_cast<uint16_t>(bytes[pos] | (bytes[pos + 1] << 8));
  pos += 2;
  return v;
}

Result<std::string> read_schema_text(std::span<const uint8_t> bytes, size_t& pos) {
  if (pos > bytes.size() || bytes.size() - pos < 4) return truncated_schema_error();
  uint32_t len = static_cast<uint32_t>(bytes[pos]) | (static_cast<uint32_t>(bytes[pos + 1]) << 8) |
                 (static_cast<uint32_t>(bytes[pos + 2]) << 16) | (static_cast<uint32_t>(bytes[pos + 3]) << 24);
  // Tested before the remaining size, so an oversized length is reported as such even when the
  // bytes also run out.
  if (len > kMaxSchemaText) return EngineError::corrupt("string too long in schema");
  // Cannot wrap, because the check at the top has shown that at least four bytes remain.
  if (bytes.size() - pos - 4 < len) return truncated_schema_error();
  std::string s(reinterpret_cast<const char*>(bytes.data() + pos + 4), len);
  if (!utf8::valid(s)) return EngineError::corrupt("invalid utf-8 in schema");
  // Moved only after the length and UTF-8 checks, so a refused text leaves pos at its length
  // field.
  pos += 4 + len;
  return s;
}

// Always writes the current version, so a schema read from version 9 bytes comes out in the newest
// format.
Bytes Schema::encode() const {
  Bytes out;
  // Room for a table's usual bytes up front: grown from empty, the buffer
  // was copied a dozen times each time a new schema was hashed.
  size_t room = 5;
  // An estimate only: a wrong one costs a reallocation or some spare room. The starting 5 covers
  // the version byte and slot count; a table named "t" with two columns and one index brings it to
  // 5 + 64 + 1 + 128 + 32 = 230.
  for (const TableDef& t : tables) room += 64 + t.name.size() + 64 * t.columns.size() + 32 * t.indexes.size();
  out.reserve(room);
  put_u8(out, kSchemaFormatVersion);
  put_u32(out, static_cast<uint32_t>(tables.size()));
  for (const TableDef& t : tables) encode_table(out, t);
  return out;
}

// Goes from cheap checks to costly ones: version, slot count, entries, leftover bytes, then
// validation of the whole list. The Schema is handed out only after the last of them.
Result<Schema> Schema::decode(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return truncated_schema_error();
  uint8_t version = bytes[0];
  // Comes before the length check below, so a short input with an unknown version is reported by
  // its version.
  if (version < kOldestSchemaFormatVersion || version > kSchemaFormatVersion)
    return EngineError::corrupt("unknown schema version " + std::to_string(version) +
                                " (v1..v8 predate canonical-bytes v9 \xE2\x80\x94 regenerate or re-import)");
  if (bytes.size() <= 4) return truncated_schema_error();
  Reader r(bytes, version);
  // Steps over the version byte, which was read directly from bytes[0].
  r.pos = 1;
  ORV_ASSIGN(uint32_t slots, r.u32());
  if (slots > kMaxTableSlots) return EngineError::corrupt("table count out of range");
  Schema s;
  s.tables.reserve(std::min(slots, kInitialTableReserve));
  for (uint32_t i = 0; i < slots; ++i) {
    ORV_ASSIGN(TableDef t, decode_table(r));
    s.tables.push_back(std::move(t));
  }
  // Without this, the same schema could be stored in many ways, differing only in ignored bytes at
  // the end.
  if (r.pos != bytes.size()) return EngineError::corrupt("trailing bytes in schema");
  Status valid = validate(s.tables);
  if (!valid.ok()) {
    EngineError e = valid.take_error();
    // Validation reports a broken rule as a Schema error, as it would for a user's statement. Here
    // the tables came from stored bytes, so it is turned into corruption; errors of other kinds
    // pass through unchanged.
    if (e.kind() == ErrorKind::Schema) return EngineError::corrupt("schema bytes invalid: " + e.message());
    return e;
  }
  return s;
}

// Hashes the encoding, not the bytes a schema was read from, so equal schemas agree whichever
// version they were stored in. The version byte and the dead slots are part of the input, so a new
// format version changes every hash.
Blake3Digest Schema::canonical_hash() const {
  Bytes b = encode();
  Blake3 h;
  h.update(b.data(), b.size());
  return h.digest();
}

}  // namespace orvane
