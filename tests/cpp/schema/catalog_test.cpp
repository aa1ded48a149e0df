/*
 * Checks the byte format in which Schema::encode stores the table catalog and Schema::decode reads
 * it back. Hand-written bytes fix the current layout (version 18) and the older ones from 9 on,
 * while a schema with many optional fields filled in goes through encode, decode and validate.
 * Refusals are tested by damaging good bytes or editing good schemas, then comparing the error.
 * Many tests patch bytes at fixed offsets in shared byte strings, or edit tables and columns by
 * position in the shared rich schema, so a change to either shared value must be carried into
 * those tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "types/schema/catalog.h"

namespace orvane {
namespace {

using namespace orvane::testing;

// Test-side writer for hand-built catalogs of older versions.
struct Out {
  Bytes b;
  Out& u8(uint8_t v) { b.push_back(v); return *this; }
  // Multi-byte numbers go out lowest byte first: 0x0102 is written as 02 01. Each writer returns
  // the object itself, so calls chain in the order the fields are stored.
  Out& u16(uint16_t v) { u8(v & 0xFF); return u8(v >> 8); }
  Out& u32(uint32_t v) { for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i))); return *this; }
  // Text is a four-byte length followed by the raw bytes with no terminator, so "ub" takes 6
  // bytes.
  Out& text(std::string_view s) { u32(static_cast<uint32_t>(s.size())); b.insert(b.end(), s.begin(), s.end()); return *this; }
};

// The plain table t(a int64 NOT NULL PRIMARY KEY).
Schema table_t() {
  TableDef t = table("t", {col("a")});
  return schema_of({t});
}

// Tests patch this array by offset. The slot count is at 1 to 4, the id at 5 to 8, then dead 9,
// kind 10, implicit_rowid 11 and autoincrement 12. The name length is at 13 to 16, its letter at
// 17 and the column count at 18 and 19. The column's name length starts at 20 and its letter is at
// 24, followed by type 25, nullable 26, collation 27, affinity 28, and the tags for decl 29,
// default 30, default text 31, check 32 and generated 33. The counts for primary key, indexes and
// foreign keys start at 34, 38 and 40.
const Bytes kTableT = {18, 1, 0, 0, 0,                  // version, one slot
                       0, 0, 0, 0, 0, 0, 0, 0,          // id, dead, plain, implicit_rowid, autoincrement
                       1, 0, 0, 0, 't', 1, 0,           // name, one column
                       1, 0, 0, 0, 'a', 1, 0, 0, 1, 0, 0, 0, 0, 0,
                       1, 0, 0, 0,                      // primary key (0)
                       0, 0, 0, 0};                     // no index, no foreign key

// Builds three slots: the full-text table docs at 0, a tombstone at 1 and items at 2. Later tests
// reach fields by these positions and dereference the optional ones directly, so removing a
// predicate, a name or a default text here would make those edits invalid.
Schema rich_schema() {
  TableDef docs = table("docs", {col("rowid"), col("body", ColumnType::Text, true)});
  // Fts4 differs from the Fts5 that a version 17 catalog reads as, so a module byte lost on the
  // way would show up in the round trip.
  docs.kind = TableKind::full_text(FtsTokenizer::Ascii, FtsModule::Fts4);

  ColumnDef name = col("name", ColumnType::Text, true);
  name.collation = Collation::NoCase;
  name.decl = "VARCHAR(20)";
  ColumnDef price = col("price", ColumnType::Float64, true);
  price.default_value = DefaultValue::of(Value::real(1.5));
  price.default_text = "1.5";
  price.check = "price >= 0";
  ColumnDef g = col("g", ColumnType::Int64, true);
  // The program only reads column 0 and does not compute the text. The program damage test
  // searches the encoding for this text followed by the kind and program bytes, so changing any of
  // them means changing its pattern.
  g.generated = generated_reading({0}, "id * 2");
  g.generated->kind = GeneratedKind::Stored;
  ColumnDef tags = col("tags", ColumnType::Any, true);
  // A DEFAULT expression carries both its source text and a compiled program; this one pushes
  // constant 0, the integer 7.
  tags.default_value = DefaultValue::expr("7", program({Instr::u16(Op::PushConst, 0)}, {Value::integer(7)}));
  ColumnDef at = col("at", ColumnType::Timestamp, true);
  at.default_value = DefaultValue::of(DefaultValue::Tag::CurrentTimestamp);
  TableDef items = table("items", {col("id"), name, price, g, tags, at});
  items.autoincrement = true;
  // One key part, column 1 (name), and unique: this is the index behind the unique flag set at the
  // end of this function.
  IndexDef by_name = index_on({1}, true);
  by_name.name = "ix_name";
  by_name.predicate = "price > 0";
  by_name.collations = {Collation::NoCase};
  // The first key part is an expression and the second is column 2 (price). The expression and
  // collation lists run parallel to the key parts, with an empty entry where a part has none.
  IndexDef by_expr = index_on({kExprKeyPart, 2});
  by_expr.expressions = {std::string("lower(name)"), std::nullopt};
  by_expr.collations = {std::nullopt, Collation::Binary};
  items.indexes = {by_name, by_expr};
  ForeignKeyDef fk;
  fk.columns = {0};
  fk.parent_table = "docs";
  fk.parent_columns = {"rowid"};
  fk.on_delete = FkAction::Cascade;
  fk.on_update = FkAction::SetNull;
  fk.deferred = true;
  fk.name = "fk1";
  items.foreign_keys = {fk};

  Schema s = schema_of({docs, tombstone(1), items});
  s.tables[2].columns[1].unique = true;  // what the one-key-part unique index implies
  return s;
}

// The first comparison pins the writer to literal bytes. A round trip alone would miss a layout
// change made in both the writer and the reader.
TEST(Catalog, TableExampleEncodesToItsFortyTwoBytes) {
  Bytes b = table_t().encode();
  EXPECT_EQ(b, kTableT);
  EXPECT_EQ(b.size(), 42u);
  auto back = Schema::decode(b);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back.value(), table_t());
}

TEST(Catalog, EmptySchemaIsFiveBytesAndHashesThem) {
  Schema empty;
  Bytes b = empty.encode();
  EXPECT_EQ(b, (Bytes{18, 0, 0, 0, 0}));
  auto back = Schema::decode(b);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->tables.empty());
  // The length 5 is given explicitly because the literal holds zero bytes; without it the view
  // would end after the first byte.
  EXPECT_EQ(empty.canonical_hash(), blake3(std::string_view("\x12\0\0\0\0", 5)));
}

TEST(Catalog, RichSchemaRoundTripsAndHashIsStable) {
  Schema s = rich_schema();
  ASSERT_TRUE(Schema::validate(s.tables).ok()) << Schema::validate(s.tables).error().display();
  Bytes b = s.encode();
  auto back = Schema::decode(b);
  ASSERT_TRUE(back.ok()) << back.error().display();
  // Objects and bytes are compared separately. A stored field that the equality operator ignored
  // would still show up as a difference in the encoded bytes.
  EXPECT_EQ(back.value(), s);
  EXPECT_EQ(back->encode(), b);
  EXPECT_EQ(back->canonical_hash(), s.canonical_hash());
}

TEST(Catalog, OlderVersionsOfTheTableExampleReadAlike) {
  // 9 to 11 have no foreign-key count; from 12 on it must be there.
  for (uint8_t v = 9; v <= 18; ++v) {
    Bytes b = kTableT;
    b[0] = v;
    // The foreign-key count is the last two bytes of the array, so cutting them off gives the
    // 40-byte form of versions 9 to 11.
    if (v < 12) b.resize(b.size() - 2);
    auto got = Schema::decode(b);
    ASSERT_TRUE(got.ok()) << "version " << int(v) << ": " << got.error().display();
    EXPECT_EQ(got.value(), table_t()) << "version " << int(v);
    // Encoding writes the current version whatever version was read, so each older input comes
    // back out as the 42 bytes of version 18.
    EXPECT_EQ(got->encode(), kTableT);
  }
  // The same cut on a version 12 catalog has to fail: the count is required from that version on
  // and is not taken as zero when the bytes run out.
  Bytes v12 = kTableT;
  v12[0] = 12;
  v12.resize(v12.size() - 2);
  auto short12 = Schema::decode(v12);
  ASSERT_FALSE(short12.ok());
  EXPECT_EQ(short12.error().message(), "truncated schema");
}

// One table u(a, b) with one index on b, written as version `v` writes it;
// each later version adds its index fields.
Bytes indexed_table(uint8_t v) {
  Out o;
  o.u8(v).u32(1).u32(0).u8(0).u8(0).u8(0).u8(0).text("u").u16(2);
  // After its name a column has nine bytes: type, nullable, collation, affinity, then the tags for
  // decl, default, default text, check and generated, all absent here. No byte says unique or
  // indexed, so the reader has to derive those flags from the indexes.
  o.text("a").u8(1).u8(0).u8(0).u8(1).u8(0).u8(0).u8(0).u8(0).u8(0);
  o.text("b").u8(4).u8(1).u8(0).u8(3).u8(0).u8(0).u8(0).u8(0).u8(0);
  o.u16(1).u16(0);                       // primary key (a)
  // In order: the index count, the unique flag, the number of key parts, and column 1 as the only
  // part.
  o.u16(1).u8(1).u16(1).u16(1);          // one unique index on (b)
  if (v >= 10) o.u8(1).text("b <> ''");  // predicate
  if (v >= 11) o.u8(1).text("ub");       // name
  if (v >= 13) o.u16(1).u8(0);           // one absent expression
  if (v >= 14) o.u16(1).u8(2);           // collation NoCase
  // Fields stand in file order, not in the order they were introduced. The foreign-key count from
  // version 12 closes the table, after the index expressions of version 13 and the collations of
  // version 14.
  if (v >= 12) o.u16(0);                 // no foreign keys
  return o.b;
}

TEST(Catalog, EachVersionReadsTheIndexFieldsItHas) {
  for (uint8_t v = 9; v <= 18; ++v) {
    auto got = Schema::decode(indexed_table(v));
    ASSERT_TRUE(got.ok()) << "version " << int(v) << ": " << got.error().display();
    const IndexDef& ix = got->tables[0].indexes.at(0);
    EXPECT_EQ(ix.predicate.has_value(), v >= 10) << int(v);
    EXPECT_EQ(ix.name.has_value(), v >= 11) << int(v);
    EXPECT_EQ(ix.expressions.size(), v >= 13 ? 1u : 0u) << int(v);
    // This check stops the test on a mismatch, because the next line reads element 0 and would run
    // past an empty list.
    ASSERT_EQ(ix.collations.size(), v >= 14 ? 1u : 0u) << int(v);
    if (v >= 14) { EXPECT_EQ(ix.collations[0], Collation::NoCase); }
    EXPECT_TRUE(got->tables[0].columns[1].unique) << "flag set from the one-column unique index";
  }
}

// Writes a full-text table f(rowid, body). Kind byte 1 is followed by the tokenizer byte and, when
// one is passed, the module byte; a plain table goes straight on to the implicit_rowid flag. The
// caller must pair version and module correctly, since nothing here checks that version 18 gets
// one and version 17 does not.
Bytes fts_table(uint8_t v, uint8_t tokenizer, std::optional<uint8_t> module) {
  Out o;
  o.u8(v).u32(1).u32(0).u8(0).u8(1).u8(tokenizer);
  if (module) o.u8(*module);
  o.u8(0).u8(0).text("f").u16(2);
  o.text("rowid").u8(1).u8(0).u8(0).u8(1).u8(0).u8(0).u8(0).u8(0).u8(0);
  o.text("body").u8(4).u8(1).u8(0).u8(3).u8(0).u8(0).u8(0).u8(0).u8(0);
  o.u16(1).u16(0).u16(0).u16(0);
  return o.b;
}

TEST(Catalog, FtsModuleByteArrivesInVersion18) {
  // With no module byte in version 17, the reader fills in Fts5.
  auto v17 = Schema::decode(fts_table(17, 1, std::nullopt));
  ASSERT_TRUE(v17.ok()) << v17.error().display();
  EXPECT_EQ(v17->tables[0].kind, TableKind::full_text(FtsTokenizer::Ascii, FtsModule::Fts5));
  auto v18 = Schema::decode(fts_table(18, 0, 1));
  ASSERT_TRUE(v18.ok()) << v18.error().display();
  EXPECT_EQ(v18->tables[0].kind, TableKind::full_text(FtsTokenizer::Unicode61, FtsModule::Fts4));
}

TEST(Catalog, ReaderRefusals) {
  // Both helpers work on a fresh copy, so each case carries a single kind of damage and the shared
  // array stays intact.
  auto patched = [](size_t at, uint8_t v) { Bytes b = kTableT; b[at] = v; return b; };
  auto appended = [](uint8_t v) { Bytes b = kTableT; b.push_back(v); return b; };
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  // Counts are low byte first, so the patched values are 0x1001 = 4097 slots, 0x0401 = 1025
  // columns or foreign keys, and 0x100001 = 1048577 bytes of name, one over 1 MiB. The lone byte 8
  // reports its version and not truncation, which shows that the version is judged before anything
  // after it is read. Messages starting with "schema bytes invalid" come from bytes that parse but
  // describe a schema that breaks a rule, such as table id 3 at position 0.
  const Case cases[] = {
      {"empty", {}, "truncated schema"},
      {"version 8", {8}, "unknown schema version 8 (v1..v8 predate canonical-bytes v9 \xE2\x80\x94 regenerate or re-import)"},
      {"version 19", patched(0, 19), "unknown schema version 19 (v1..v8 predate canonical-bytes v9 \xE2\x80\x94 regenerate or re-import)"},
      {"four bytes", {18, 0, 0, 0}, "truncated schema"},
      {"slot count", {18, 0x01, 0x10, 0, 0}, "table count out of range"},
      {"dead flag", patched(9, 2), "bad table dead flag"},
      {"kind tag", patched(10, 2), "bad table kind tag"},
      {"implicit_rowid", patched(11, 2), "bad implicit_rowid flag"},
      {"autoincrement", patched(12, 2), "bad autoincrement flag"},
      {"column count", [] { Bytes b = kTableT; b[18] = 0x01; b[19] = 0x04; return b; }(), "column count out of range"},
      {"column type 0", patched(25, 0), "bad column type"},
      {"column type 8", patched(25, 8), "bad column type"},
      {"collation", patched(27, 3), "bad column collation tag"},
      {"affinity", patched(28, 6), "bad column affinity tag"},
      {"decl tag", patched(29, 2), "bad column decl tag"},
      {"default tag", patched(30, 7), "bad default tag"},
      {"default text tag", patched(31, 2), "bad default-text tag"},
      {"check tag", patched(32, 2), "bad check tag"},
      {"generated tag", patched(33, 2), "bad generated tag"},
      {"pk count", patched(34, 2), "pk count out of range"},
      {"index count", patched(38, 33), "index count out of range"},
      {"fk count", [] { Bytes b = kTableT; b[40] = 0x01; b[41] = 0x04; return b; }(), "foreign key count out of range"},
      {"trailing byte", appended(0), "trailing bytes in schema"},
      {"name too long", [] { Bytes b = kTableT; b[13] = 0x01; b[14] = 0; b[15] = 0x10; return b; }(), "string too long in schema"},
      {"name not utf-8", patched(17, 0xFF), "invalid utf-8 in schema"},
      {"id not dense", patched(5, 3), "schema bytes invalid: table `t` has id 3 at position 0: ids must be dense 0..n"},
      {"nullable column in key", patched(26, 1), "schema bytes invalid: primary key column `t.a` must be NOT NULL"},
      {"literal default truncated", [] { Bytes b = kTableT; b[30] = 1; b.resize(31); return b; }(), "truncated value"},
  };
  for (const Case& c : cases) {
    auto got = Schema::decode(c.bytes);
    ASSERT_FALSE(got.ok()) << c.what;
    // Rule violations found while reading also count as Corrupt here, whereas Schema::validate
    // called directly reports ErrorKind::Schema.
    EXPECT_EQ(got.error().kind(), ErrorKind::Corrupt) << c.what;
    EXPECT_EQ(got.error().message(), c.message) << c.what;
  }
}

// Validation runs before every schema is stored, so whatever it accepts the
// reader must read back, or one DDL makes the file unopenable. Every field
// of the rich schema, set to values the reader refuses and to valid
// neighbours: validation and reading agree on each.
TEST(Catalog, ValidationRefusesExactlyWhatTheReaderRefuses) {
  using Edit = std::function<void(Schema&)>;
  struct Case {
    std::string what;
    Edit edit;
    bool readable;
  };
  std::vector<Case> cases;

  // Every text the catalog stores, with each refused text and valid ones.
  using Text = std::function<std::string&(Schema&)>;
  // Each accessor returns a reference into the schema it is given, so one text can be assigned to
  // any field of a fresh copy.
  const std::pair<const char*, Text> texts[] = {
      {"table name", [](Schema& s) -> std::string& { return s.tables[2].name; }},
      {"FTS table name", [](Schema& s) -> std::string& { return s.tables[0].name; }},
      {"column name", [](Schema& s) -> std::string& { return s.tables[2].columns[1].name; }},
      {"declared type", [](Schema& s) -> std::string& { return *s.tables[2].columns[1].decl; }},
      {"DEFAULT text", [](Schema& s) -> std::string& { return *s.tables[2].columns[2].default_text; }},
      {"CHECK text", [](Schema& s) -> std::string& { return *s.tables[2].columns[2].check; }},
      {"generated text", [](Schema& s) -> std::string& { return s.tables[2].columns[3].generated->text; }},
      {"DEFAULT expression", [](Schema& s) -> std::string& { return s.tables[2].columns[4].default_value.text; }},
      {"index predicate", [](Schema& s) -> std::string& { return *s.tables[2].indexes[0].predicate; }},
      {"index name", [](Schema& s) -> std::string& { return *s.tables[2].indexes[0].name; }},
      {"index expression", [](Schema& s) -> std::string& { return *s.tables[2].indexes[1].expressions[0]; }},
      {"fk parent table", [](Schema& s) -> std::string& { return s.tables[2].foreign_keys[0].parent_table; }},
      {"fk parent column", [](Schema& s) -> std::string& { return s.tables[2].foreign_keys[0].parent_columns[0]; }},
      {"fk name", [](Schema& s) -> std::string& { return *s.tables[2].foreign_keys[0].name; }},
  };
  const std::pair<const char*, std::string> refused_texts[] = {
      {"overlong C0 A1", "a\xC0\xA1"},
      {"surrogate ED A0 80", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"byte FF", "x\xFF"},
      {"cut sequence", "\xE2\x82"},
      {"lone continuation byte", "\x80"},
      {"longer than 1 MiB", std::string(kMaxSchemaText + 1, 'a')},
  };
  const std::pair<const char*, std::string> valid_texts[] = {
      {"U+10FFFF", "z\xF4\x8F\xBF\xBF"}, {"euro sign", "\xE2\x82\xAC"}, {"U+0800", "\xE0\xA0\x80"}};
  // Crosses 14 fields with 7 refused and 3 valid texts, which makes 140 cases. The accessor and
  // the text are captured by value because the edits run long after these loop variables are gone.
  for (const auto& [field, at] : texts) {
    for (const auto& [what, text] : refused_texts)
      cases.push_back({std::string(field) + ": " + what, [at, text](Schema& s) { at(s) = text; }, false});
    for (const auto& [what, text] : valid_texts)
      cases.push_back({std::string(field) + ": " + what, [at, text](Schema& s) { at(s) = text; }, true});
  }

  // Codes the catalog stores as one byte.
  auto column = [](size_t c) { return [c](Schema& s) -> ColumnDef& { return s.tables[2].columns[c]; }; };
  // The casts put numbers into the enums that no named value has, which is the only way to get
  // such a code into a schema without going through the reader.
  for (uint8_t type : {0, 8, 255})
    cases.push_back({"column type " + std::to_string(type),
                     [&, type](Schema& s) { column(0)(s).column_type = static_cast<ColumnType>(type); }, false});
  for (uint8_t coll : {3, 255})
    cases.push_back({"collation " + std::to_string(coll),
                     [&, coll](Schema& s) { column(1)(s).collation = static_cast<Collation>(coll); }, false});
  cases.push_back({"collation RTRIM", [&](Schema& s) { column(1)(s).collation = Collation::Rtrim; }, true});
  for (uint8_t aff : {0, 6, 9})
    cases.push_back({"affinity " + std::to_string(aff) + " on an any column",
                     [&, aff](Schema& s) { column(4)(s).affinity = static_cast<Affinity>(aff); }, false});
  cases.push_back({"affinity NUMERIC on an any column", [&](Schema& s) { column(4)(s).affinity = Affinity::Numeric; }, true});
  for (uint8_t tag : {7, 255})
    cases.push_back({"DEFAULT tag " + std::to_string(tag),
                     [&, tag](Schema& s) { column(5)(s).default_value.tag = static_cast<DefaultValue::Tag>(tag); }, false});
  cases.push_back({"generated kind 2",
                   [&](Schema& s) { column(3)(s).generated->kind = static_cast<GeneratedKind>(2); }, false});
  for (uint8_t action : {5, 7}) {
    cases.push_back({"fk ON DELETE " + std::to_string(action),
                     [action](Schema& s) { s.tables[2].foreign_keys[0].on_delete = static_cast<FkAction>(action); }, false});
    cases.push_back({"fk ON UPDATE " + std::to_string(action),
                     [action](Schema& s) { s.tables[2].foreign_keys[0].on_update = static_cast<FkAction>(action); }, false});
  }
  cases.push_back({"fk ON DELETE SET DEFAULT",
                   [](Schema& s) { s.tables[2].foreign_keys[0].on_delete = FkAction::SetDefault; }, true});
  for (uint8_t tok : {2, 5})
    cases.push_back({"tokenizer " + std::to_string(tok),
                     [tok](Schema& s) { s.tables[0].kind.tokenizer = static_cast<FtsTokenizer>(tok); }, false});
  cases.push_back({"FTS module 2", [](Schema& s) { s.tables[0].kind.module = static_cast<FtsModule>(2); }, false});
  cases.push_back({"index collation 3",
                   [](Schema& s) { s.tables[2].indexes[0].collations[0] = static_cast<Collation>(3); }, false});

  // Values and programs.
  cases.push_back({"Text default holding FF",
                   [&](Schema& s) { column(1)(s).default_value = DefaultValue::of(Value::text("a\xFF")); }, false});
  cases.push_back({"Text default of valid text",
                   [&](Schema& s) { column(1)(s).default_value = DefaultValue::of(Value::text("\xE2\x82\xAC")); }, true});
  cases.push_back({"empty DEFAULT program", [&](Schema& s) { column(4)(s).default_value.program = ExprProgram(); }, false});
  cases.push_back({"DEFAULT program with a constant holding FF",
                   [&](Schema& s) {
                     // The instruction itself is valid; only the constant it pushes is bad, so the
                     // text check has to reach into a program's constants.
                     ExprProgram p;
                     p.instrs = {Instr::u16(Op::PushConst, 0)};
                     p.consts = {Value::text("\xFF")};
                     column(4)(s).default_value.program = p;
                   },
                   false});
  cases.push_back({"generated program underflowing its stack",
                   [&](Schema& s) {
                     ExprProgram p;
                     // PushCol leaves one value on the stack and Add needs two.
                     p.instrs = {Instr::u16(Op::PushCol, 0), Instr::plain(Op::Add)};
                     column(3)(s).generated->program = p;
                   },
                   false});
  cases.push_back({"generated program leaving two values",
                   [&](Schema& s) {
                     ExprProgram p;
                     // Two pushes with nothing to combine them leave two values, but a program has
                     // to end with exactly one.
                     p.instrs = {Instr::u16(Op::PushCol, 0), Instr::u16(Op::PushCol, 0)};
                     column(3)(s).generated->program = p;
                   },
                   false});

  // A tombstone's foreign keys are stored too.
  auto tombstone_fk = [](FkAction action, std::string parent) {
    // Action and parent are copied into the returned edit, since the parameters are gone by the
    // time it runs.
    return [action, parent](Schema& s) {
      ForeignKeyDef fk;
      fk.columns = {0};
      fk.parent_table = parent;
      fk.on_delete = action;
      s.tables[1].foreign_keys = {fk};
    };
  };
  cases.push_back({"tombstone fk action 7", tombstone_fk(static_cast<FkAction>(7), "docs"), false});
  cases.push_back({"tombstone fk parent holding FF", tombstone_fk(FkAction::Cascade, "\xFF"), false});
  cases.push_back({"tombstone fk", tombstone_fk(FkAction::Cascade, "docs"), true});

  const Schema base = rich_schema();
  // If the base schema were already refused, every case expecting a refusal would pass without
  // testing its edit.
  ASSERT_TRUE(Schema::validate(base.tables).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Schema s = base;
    c.edit(s);
    const Status valid = Schema::validate(s.tables);
    // The edited schema is encoded even when validation has refused it, so the reader judges the
    // bad value on its own.
    const auto read = Schema::decode(s.encode());
    EXPECT_EQ(read.ok(), c.readable) << (read.ok() ? std::string("read back") : read.error().display());
    // Comparing the two verdicts catches a gap in either direction: a schema that could be stored
    // but not reopened, or one refused although it reads back fine.
    EXPECT_EQ(valid.ok(), read.ok()) << (valid.ok() ? std::string("validation accepted it")
                                                    : "validation refused: " + valid.error().display());
    if (!valid.ok()) { EXPECT_EQ(valid.error().kind(), ErrorKind::Schema); }
  }
}

// Unlike the dead, implicit_rowid and autoincrement flags, which refuse a 2, this byte is masked:
// 2 is binary 10 and gives 0, 3 is binary 11 and gives 1.
TEST(Catalog, NullableByteKeepsOnlyItsLowestBit) {
  Bytes two = kTableT, three = kTableT;
  two[26] = 2;    // reads NOT NULL: the key column stays valid
  three[26] = 3;  // reads nullable: the key column is refused
  EXPECT_TRUE(Schema::decode(two).ok());
  auto got = Schema::decode(three);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "schema bytes invalid: primary key column `t.a` must be NOT NULL");
}

TEST(Catalog, IndexAndFtsTagRefusals) {
  struct Case {
    Bytes bytes;
    std::string message;
  };
  // Offsets count back from the end of the version 18 form. The foreign-key count takes 1 and 2,
  // the collation byte is 3, the collation count 4 and 5, the expression tag 6 and the expression
  // count 7 and 8. Offset 5 is a low byte, so the collation count becomes 2; offset 7 is a high
  // byte, so the expression count becomes 0x0201 = 513.
  auto idx = [](size_t from_end, uint8_t v) { Bytes b = indexed_table(18); b[b.size() - from_end] = v; return b; };
  const Case cases[] = {
      {fts_table(18, 2, 0), "bad fts tokenizer tag"},
      {fts_table(18, 0, 2), "bad fts module tag"},
      {idx(3, 4), "bad index collation tag"},        // the collation byte
      {idx(6, 2), "bad index expression tag"},       // the expression tag
      {idx(7, 2), "index expression list length differs from the column list"},
      {idx(5, 2), "index collation list length differs from the column list"},
  };
  for (const Case& c : cases) {
    auto got = Schema::decode(c.bytes);
    ASSERT_FALSE(got.ok()) << c.message;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(Catalog, IndexCollationByteZeroIsNoOverride) {
  Bytes b = indexed_table(18);
  // This is the collation byte of the index. Here 0 means no override and 2 reads as NoCase; the
  // list keeps one empty entry for the key part and does not become empty itself.
  b[b.size() - 3] = 0;
  auto got = Schema::decode(b);
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(got->tables[0].indexes[0].collations, (std::vector<std::optional<Collation>>{std::nullopt}));
}

TEST(Catalog, ExpressionKeyPartSetsNoColumnFlag) {
  TableDef t = table("t", {col("a"), col("b", ColumnType::Text, true)});
  IndexDef ix = index_on({kExprKeyPart});
  // The text names column b, yet b must stay unflagged: only key parts that are plain columns
  // count as indexing a column.
  ix.expressions = {std::string("lower(b)")};
  t.indexes = {ix};
  auto got = Schema::decode(schema_of({t}).encode());
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_FALSE(got->tables[0].columns[1].indexed);
  EXPECT_FALSE(got->tables[0].columns[0].indexed);
}

TEST(Catalog, ProgramDamageIsReportedByTheProgramReader) {
  Schema s = rich_schema();
  Bytes b = s.encode();
  // items.g is stored as its text, the kind byte and the program
  // PushCol 0 (no constants, one instruction): break the opcode.
  const std::string text = "id * 2";
  Bytes pattern(text.begin(), text.end());
  pattern.insert(pattern.end(), {1, 0, 0, 1, 0, 0, 0, 1, 0, 0});
  auto it = std::search(b.begin(), b.end(), pattern.begin(), pattern.end());
  ASSERT_NE(it, b.end());
  Bytes bad = b;
  // Seven bytes lie between the text and the opcode: one for the kind, two for the constant count
  // and four for the instruction count. The write therefore lands 13 bytes after the start of the
  // match.
  bad[static_cast<size_t>(it - b.begin()) + text.size() + 7] = 44;
  auto got = Schema::decode(bad);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "invalid opcode 44");
}

TEST(Catalog, TruncatedAndBitFlippedEncodingsNeverCrash) {
  const Bytes good = rich_schema().encode();
  // Every strict prefix, including the empty one, must be refused, so no shorter catalog may hide
  // at the start of a longer one.
  for (size_t n = 0; n < good.size(); ++n) {
    auto got = Schema::decode(std::span<const uint8_t>(good.data(), n));
    ASSERT_FALSE(got.ok()) << "prefix of " << n << " bytes";
    EXPECT_EQ(got.error().kind(), ErrorKind::Corrupt);
  }
  for (size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = good;
      bad[i] ^= static_cast<uint8_t>(1u << bit);
      auto got = Schema::decode(bad);
      // A flipped bit may still give a valid schema, for example another letter in a name, so
      // success is allowed; a refusal only has to be of kind Corrupt.
      if (!got.ok()) {
        EXPECT_EQ(got.error().kind(), ErrorKind::Corrupt) << got.error().display();
        continue;
      }
      // Whatever is accepted must be a schema that writes and reads again
      // (compared as bytes: a flipped float may have become NaN).
      auto again = Schema::decode(got->encode());
      ASSERT_TRUE(again.ok()) << "byte " << i << " bit " << bit << ": " << again.error().display();
      EXPECT_EQ(again->encode(), got->encode()) << "byte " << i << " bit " << bit;
    }
  }
}

TEST(Catalog, TextReaderLimits) {
  struct Case {
    uint32_t length;
    size_t present;
    const char* message;  // null: read
  };
  // The oversized text has all its bytes present, so the length limit is the only reason to refuse
  // it. The next case sits exactly on the limit of 1048576 and is read; the last one declares 10
  // bytes and supplies 9.
  const Case cases[] = {
      {1048577, 1048577, "string too long in schema"},
      {1048576, 1048576, nullptr},
      {10, 9, "truncated schema"},
  };
  for (const Case& c : cases) {
    Out o;
    o.u32(c.length);
    o.b.resize(4 + c.present, 'x');
    size_t pos = 0;
    auto got = read_schema_text(o.b, pos);
    if (!c.message) {
      ASSERT_TRUE(got.ok());
      // A successful read moves the position past the four length bytes and the text, to where the
      // next field would start.
      EXPECT_EQ(pos, o.b.size());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  size_t pos = 0;
  // Three bytes cannot hold the four-byte length, so the read fails before any text is reached.
  Bytes three = {1, 0, 0};
  EXPECT_EQ(read_schema_text(three, pos).error().message(), "truncated schema");
  Bytes one = {1};
  // Starts the next read at the beginning of its own buffer, wherever the failed read left the
  // position.
  pos = 0;
  EXPECT_EQ(read_schema_u16(one, pos).error().message(), "truncated schema");
}

}  // namespace
}  // namespace orvane
