// The workload-model document: reading its records (keys, kinds, array
// forms) and validating the model, each as a table of documents and the
// message they are refused with.
#include <gtest/gtest.h>

#include "types/config/model.h"

namespace orvane {
namespace {

// One document that must be refused. The text is complete TOML input, usually a shared header plus
// the lines that spoil it.
struct Refusal {
  const char* name;
  std::string text;
  std::string message;  // a part of the displayed error
};

// Serves both refusal tests, since from_toml reads and validates in one call. Syntax errors, wrong
// types and broken model rules are all expected to carry the same kind, Unsupported, so the text
// is what tells them apart.
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    auto m = ModelDoc::from_toml(c.text);
    // Stops at the first document that is wrongly accepted, because there is no error to read from
    // it; later rows are then not run. A wrong kind or text does not stop the loop.
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().kind(), ErrorKind::Unsupported) << c.name;
    // Searches the displayed form, which puts a prefix such as `unsupported: ` before the message.
    // Rows can thus quote just the part that matters.
    EXPECT_NE(m.error().display().find(c.message), std::string::npos)
        << c.name << "\n  wanted: " << c.message << "\n  got: " << m.error().display();
  }
}

// Where a document has several faults, the rows fix which one is named. An unknown key beats a
// missing `sql`, and of two bad entries in a table the earlier one is reported. Records may also
// be written as arrays, with values in field order; the length in those messages need not be the
// number of values given, as an access array holding just its kind is reported as length 2. The
// max_editors value 4294967296 is one more than a u32 can hold.
TEST(WorkloadModelTest, ReaderRefusals) {
  // Valid by itself, since an archetype is enough for a model. Whatever a row appends is therefore
  // the cause of the refusal, and the final newline lets a table header follow directly.
  const std::string m = "[model]\narchetype = \"oltp\"\n";
  expect_refusals({
      {"empty document", "", "model parse error: missing field `model`"},
      {"syntax", "[model\n", "model parse error: TOML parse error"},
      {"database beside model", m + "[database]\npath = \"x\"\n", "unknown field `database`, expected `model`"},
      {"capital Name in a table", m + "[[model.table]]\nName = \"t\"\n",
       "unknown field `Name`, expected one of `name`, `role`, `read_write`, `access`"},
      {"one table instead of an array", "[model]\narchetype = \"oltp\"\n[model.table]\nname = \"t\"\n",
       "invalid type: "},
      {"access weight as string", m + "[[model.table]]\nname = \"t\"\n[[model.table.access]]\nkind = \"point\"\nweight = \"x\"\n",
       "expected f64"},
      {"statement weight -1", m + "[[model.statement]]\nsql = \"s\"\nweight = -1\n", "invalid value: "},
      {"statement weight 1.5", m + "[[model.statement]]\nsql = \"s\"\nweight = 1.5\n", "expected u64"},
      {"max_editors 2^32", m + "[[model.section]]\ntable = \"t\"\nkey_column = \"k\"\nmax_editors = 4294967296\n",
       "expected u32"},
      {"max_editors -1", m + "[[model.section]]\ntable = \"t\"\nkey_column = \"k\"\nmax_editors = -1\n", "expected u32"},
      {"columns with an integer",
       m + "[[model.table]]\nname = \"t\"\n[[model.table.access]]\nkind = \"point\"\ncolumns = [\"a\", 1]\n",
       "expected a string"},
      {"derived lacking name and kind", m + "[[model.derived]]\nsource = \"s\"\n", "missing field `name`"},
      {"derived lacking source", m + "[[model.derived]]\nname = \"n\"\nkind = \"counter\"\n", "missing field `source`"},
      {"unknown key before missing sql", m + "[[model.statement]]\nwieght = 1\n",
       "unknown field `wieght`, expected `sql` or `weight`"},
      {"statement array of one string", "[model]\nstatement = [[\"SELECT 1\"]]\n",
       "invalid length 1, expected struct RawStatement with 2 elements"},
      {"access array of its kind only", "[model]\ntable = [[\"t\", \"fact\", \"balanced\", [[\"point\"]]]]\n",
       "invalid length 2, expected struct RawAccess with 3 elements"},
      {"empty model array", "model = []\n", "invalid length 0, expected struct RawModel with 7 elements"},
      {"date-time as a statement", "[model]\nstatement = [1979-05-27T07:32:00Z]\n",
       "unknown field `$__toml_private_datetime`, expected `sql` or `weight`"},
      {"two problems: the first in document order", m + "[[model.table]]\nbad = 1\nname = 2\n", "unknown field `bad`"},
  });
}

TEST(WorkloadModelTest, ReadsRecordsAndDefaults) {
  // The two array-form keys have to stand before the section header, because in TOML a key after
  // it would belong to the section. The first statement has a third value, which is dropped
  // without an error.
  const std::string text =
      "[model]\nname = \"shop\"\narchetype = \"oltp\"\n"
      "statement = [[\"SELECT 1\", 5, \"ignored\"], [\"SELECT 2\", 0]]\n"
      "table = [[\"t\", \"fact\", \"balanced\"]]\n"
      "[[model.section]]\ntable = \"doc\"\nkey_column = \"id\"\n";
  auto m = ModelDoc::from_toml(text);
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_EQ(m->name, "shop");
  EXPECT_EQ(m->archetype, Archetype::Oltp);
  // Sizes are asserted before elements are indexed, so a short list ends the test instead of
  // reading past its end.
  ASSERT_EQ(m->statements.size(), 2u);
  EXPECT_EQ(m->statements[0].weight, 5u);
  EXPECT_EQ(m->statements[1].weight, 1u);  // 0 counts as 1
  ASSERT_EQ(m->tables.size(), 1u);
  EXPECT_EQ(m->tables[0].role, TableRole::Fact);
  EXPECT_EQ(m->tables[0].read_write, ReadWrite::Balanced);
  // The array form of this table stops after three values, so the accesses fall back to an empty
  // list.
  EXPECT_TRUE(m->tables[0].accesses.empty());
  ASSERT_EQ(m->sections.size(), 1u);
  // The section sets just its table and key column, so this and the next two values are defaults.
  // A heartbeat of 12000 ms is well clear of the 1000 ms deadline; the validation test below shows
  // that a heartbeat equal to the deadline is refused.
  EXPECT_EQ(m->sections[0].feedback_deadline_ms, 1000u);
  EXPECT_EQ(m->sections[0].heartbeat_ms, 12000u);
  EXPECT_EQ(m->sections[0].max_editors, 32u);

  // An array of tables and an inline array of inline tables read the same.
  const std::string tables =
      "[model]\n[[model.table]]\nname = \"t\"\n[[model.table.access]]\nkind = \"knn\"\ncolumns = [\"v\"]\n"
      "[[model.table.access]]\nkind = \"filter-eq\"\ncolumns = [\"a\"]\nweight = 3\n"
      "[[model.table.access]]\nkind = \"point\"\nweight = 0.5\n";
  const std::string inline_form =
      "[model]\ntable = [{name = \"t\", access = [{kind = \"knn\", columns = [\"v\"]}, "
      "{kind = \"filter-eq\", columns = [\"a\"], weight = 3}, {kind = \"point\", weight = 0.5}]}]\n";
  // Runs the same expectations over both spellings, including the order of the accesses, which the
  // indexes below rely on.
  for (const std::string& t : {tables, inline_form}) {
    auto r = ModelDoc::from_toml(t);
    ASSERT_TRUE(r.ok()) << r.error().display();
    const auto& acc = r->tables.at(0).accesses;
    ASSERT_EQ(acc.size(), 3u);
    // The knn access gives no weight and gets 1.0. The next one is written as the integer 3 and is
    // read as a floating-point number, whereas statement weights accept no fraction.
    EXPECT_EQ(acc[0].weight, 1.0);
    EXPECT_EQ(acc[1].weight, 3.0);
    EXPECT_EQ(acc[2].weight, 0.5);
    EXPECT_EQ(acc[2].kind, AccessKind::Point);
    // A point access may leave out its columns; a filter-eq without any is refused in the
    // validation test.
    EXPECT_TRUE(acc[2].columns.empty());
  }
  // An empty table list is no error as long as something else, here the archetype, gives the model
  // content.
  EXPECT_TRUE(ModelDoc::from_toml("[model]\narchetype = \"oltp\"\ntable = []\n").ok());
}

// These documents are well formed and fail on their meaning. Archetypes, roles and the other fixed
// words are matched by exact case, so `OLTP` and `Fact` are unknown, but a derived `Edges` with
// source `edges` counts as deriving from itself. That row also lacks its group_by column, and the
// self-reference is reported first. Unlike in the reader, the order of the text does not matter: a
// bad table role is reported ahead of a bad derived kind written above it.
TEST(WorkloadModelTest, ValidationMessagesInTheirFixedOrder) {
  // Used by rows that test one later part of the model. The empty-model and archetype rows write
  // their own header, since this one would already satisfy the rule they break.
  const std::string m = "[model]\narchetype = \"oltp\"\n";
  expect_refusals({
      {"empty model", "[model]\n", "unsupported: empty model: declare an archetype, tables, statements or sections"},
      {"name and description only", "[model]\nname = \"n\"\ndescription = \"d\"\n", "empty model"},
      {"archetype in capitals", "[model]\narchetype = \"OLTP\"\n",
       "unknown model archetype `OLTP` — one of: oltp, star-olap, graph-traversal, vector-rag, routing, sqlite3-general"},
      {"table role", m + "[[model.table]]\nname = \"t\"\nrole = \"Fact\"\n",
       "unknown table role `Fact` — one of: fact, dimension, edge, embedding, document, log, queue, generic"},
      {"read_write", m + "[[model.table]]\nname = \"t\"\nread_write = \"mixed\"\n",
       "unknown read_write `mixed` — one of: read-heavy, write-heavy, balanced"},
      {"access kind", m + "[[model.table]]\nname = \"t\"\n[[model.table.access]]\nkind = \"scan\"\n",
       "unknown access kind `scan` — one of: filter-eq, filter-range, join-key, order-by, point, traverse, knn"},
      {"filter-eq without columns", m + "[[model.table]]\nname = \"t\"\n[[model.table.access]]\nkind = \"filter-eq\"\n",
       "access `filter-eq` on table `t` names no columns"},
      {"filter-range with two columns",
       m + "[[model.table]]\nname = \"t\"\n[[model.table.access]]\nkind = \"filter-range\"\ncolumns = [\"a\", \"b\"]\n",
       "filter-range on `t` must name exactly one column"},
      {"weight 0", m + "[[model.table]]\nname = \"t\"\n[[model.table.access]]\nkind = \"point\"\nweight = 0\n",
       "access weight on `t` must be a positive finite number"},
      {"weight -1", m + "[[model.table]]\nname = \"t\"\n[[model.table.access]]\nkind = \"point\"\nweight = -1\n",
       "access weight on `t` must be a positive finite number"},
      {"weight inf", m + "[[model.table]]\nname = \"t\"\n[[model.table.access]]\nkind = \"point\"\nweight = inf\n",
       "access weight on `t` must be a positive finite number"},
      {"weight nan", m + "[[model.table]]\nname = \"t\"\n[[model.table.access]]\nkind = \"point\"\nweight = nan\n",
       "access weight on `t` must be a positive finite number"},
      {"derived kind", m + "[[model.derived]]\nname = \"n\"\nkind = \"index\"\nsource = \"s\"\n",
       "unknown derived kind `index` — one of: reverse-edge, counter"},
      {"self derivation before group_by", m + "[[model.derived]]\nname = \"Edges\"\nkind = \"counter\"\nsource = \"edges\"\n",
       "derived `Edges` cannot derive from itself"},
      {"counter group_by", m + "[[model.derived]]\nname = \"n\"\nkind = \"counter\"\nsource = \"s\"\n",
       "derived counter `n` needs exactly one group_by column (v1)"},
      {"reverse-edge group_by",
       m + "[[model.derived]]\nname = \"n\"\nkind = \"reverse-edge\"\nsource = \"s\"\ngroup_by = [\"a\"]\n",
       "derived reverse-edge `n` takes no group_by — its columns come from the source's traverse declaration"},
      {"max_editors 0", m + "[[model.section]]\ntable = \"doc\"\nkey_column = \"id\"\nmax_editors = 0\n",
       "section `doc` declares max_editors = 0, which admits no editor at all"},
      {"deadline 0", m + "[[model.section]]\ntable = \"doc\"\nkey_column = \"id\"\nfeedback_deadline_ms = 0\n",
       "section `doc` declares feedback_deadline_ms = 0, which expires every edit before it starts"},
      {"heartbeat equal to the deadline", m + "[[model.section]]\ntable = \"doc\"\nkey_column = \"id\"\nheartbeat_ms = 1000\n",
       "section `doc` beats every 1000 ms but promises an answer in 1000 ms — a heartbeat that races the deadline "
       "would evict editors mid-edit"},
      // Fixed order: archetype, tables, derived, statements, sections.
      {"bad derived before a bad second table",
       "[model]\n[[model.derived]]\nname = \"n\"\nkind = \"bogus\"\nsource = \"s\"\n"
       "[[model.table]]\nname = \"a\"\n[[model.table]]\nname = \"b\"\nrole = \"nope\"\n",
       "unknown table role `nope`"},
      {"bad archetype reported before both",
       "[model]\narchetype = \"olap\"\n[[model.derived]]\nname = \"n\"\nkind = \"bogus\"\nsource = \"s\"\n"
       "[[model.table]]\nname = \"b\"\nrole = \"nope\"\n",
       "unknown model archetype `olap`"},
  });
}

}  // namespace
}  // namespace orvane
