// Ingest definition texts to definitions or to the exact refusal, the identifier rule,
// the edge fingerprint and the cursor order.
#include <cmath>

#include "database/ingest/ingest.h"
#include "database/ingest/ingest_run.h"
#include "ingest_fixture.h"

namespace orvane {
namespace {

using testing::F;
using testing::I;
using testing::T;

// The shortest edge section the parser accepts: a dump edge needs no cursor, and it presents the
// whole of `t`, which a root delta edge on the same table depends on. Cases about another edge put
// this one first, so that the missing dump or missing edge refusals do not get in the way of the
// fault under test.
const std::string kDumpEdge = "[[source.edge]]\nname = \"d\"\ntable = \"t\"\nstrategy = \"dump\"\n";

// Source keys must come before the sections, because a TOML key belongs to the last header above
// it: `work_to = 0` placed after `[[source.edge]]` would be read as a key of the edge. An argument
// for `sections` replaces the default dump edge rather than adding to it, so a case that still
// needs that edge prepends kDumpEdge itself.
std::string spec_with(const std::string& source_keys, const std::string& sections = kDumpEdge) {
  return "[source]\nname = \"s\"\n" + source_keys + "\n" + sections;
}

// Refusals are compared as whole messages, so rewording one in the parser means changing it here
// too.
TEST(IngestSpecTest, TextsParseOrAreRefusedWithTheirMessage) {
  struct Case {
    std::string text;
    std::string error;  // "" accepted
  };
  // Some texts hold two faults and so pin which is reported first: `nmae` with no name gives the
  // missing name, and only beside a valid name is it an unknown key. Hours left out take their
  // defaults before the range is checked: `work_to = 0` is refused as 8..0 and `work_from = -1` as
  // -1..17. A start later than the end is no fault in itself, since 22 to 6 is accepted. Edge
  // names match whatever their case: `D` repeats `d`, and the parent `D` finds it.
  const Case cases[] = {
      {spec_with(""), ""},
      {"[other]\nx = 1\n", "unsupported: ingest spec: missing [source]"},
      {"source = 3\n", "unsupported: ingest spec: missing source.name"},
      {"[source]\nnmae = \"s\"\n", "unsupported: ingest spec: missing source.name"},
      {"[source]\nname = \"s\"\nnmae = 1\n" + kDumpEdge,
       "unsupported: ingest spec: `nmae` is not a known source key. Known: name, policy, work_from, work_to, budget, "
       "edge"},
      {"[source]\nname = 5\n", "unsupported: ingest spec: `source.name` must be a string"},
      {spec_with("policy = \"newest\""),
       "unsupported: ingest: `newest` is not a policy (source, local). `newest` is deliberately not offered — it "
       "depends on a clock you do not control"},
      {spec_with("policy = \"Local\""),
       "unsupported: ingest: `Local` is not a policy (source, local). `newest` is deliberately not offered — it "
       "depends on a clock you do not control"},
      {spec_with("work_from = 8.0"), "unsupported: ingest spec: `work_from` must be an integer"},
      {spec_with("work_from = 0\nwork_to = 24"), ""},
      {spec_with("work_from = 22\nwork_to = 6"), ""},
      {spec_with("work_to = 0"), "unsupported: ingest spec: work hours 8..0 are not a legal range"},
      {spec_with("work_from = -1"), "unsupported: ingest spec: work hours -1..17 are not a legal range"},
      {spec_with("", kDumpEdge + "[[source.budget]]\nwindow_secs = 3600.0\n"),
       "unsupported: ingest spec: `budget.window_secs` must be an integer"},
      {spec_with("", kDumpEdge + "[[source.budget]]\ncalls = 100.0\n"),
       "unsupported: ingest spec: `budget.calls` must be an integer"},
      // A table where an array of tables belongs used to yield no profiles.
      {spec_with("", kDumpEdge + "[source.budget]\ncalls = 100\n"),
       "unsupported: ingest spec: `source.budget` must be an array of tables"},
      {spec_with("budget = [1]"), "unsupported: ingest spec: `source.budget` must be an array of tables"},
      {"[source]\nname = \"s\"\n", "unsupported: ingest spec: at least one [[source.edge]]"},
      {"[source]\nname = \"s\"\nedge = []\n", "unsupported: ingest spec: at least one edge is required"},
      {spec_with("", "[[source.edge]]\ntable = \"t\"\n"), "unsupported: ingest spec: edge without `name`"},
      {spec_with("", "[[source.edge]]\nname = \"e\"\n"), "unsupported: ingest spec: edge `e` without `table`"},
      {spec_with("", "[[source.edge]]\nname = \"e\"\ntable = \"t\"\n"),
       "unsupported: ingest spec: root edge `e` is a delta but declares no cursor candidate — a delta without a "
       "cursor cannot say what it asked for"},
      {spec_with("", "[[source.edge]]\nname = \"e\"\ntable = \"t\"\ncursor = \"u\"\n"),
       "unsupported: ingest spec: nothing presents the whole of `t` — declare a root dump edge for it. `e` is a root "
       "delta edge, and deletes are visible through nothing but a dump, which is also the only thing that re-verifies "
       "a cursor"},
      {spec_with("", kDumpEdge + "[[source.edge]]\nname = \"D\"\ntable = \"t\"\nstrategy = \"dump\"\n"),
       "unsupported: ingest spec: edge `D` appears twice"},
      {spec_with("", kDumpEdge + "[[source.edge]]\nname = \"x\"\ntable = \"t\"\nstrategy = \"dump\"\nbatch = 0\n"),
       "unsupported: ingest spec: edge `x` has batch 0 — must be at least 1"},
      {spec_with("", "[[source.edge]]\nname = \"d\"\ntable = \"INGEST_TASK\"\nstrategy = \"dump\"\n"),
       "unsupported: ingest spec: `INGEST_TASK` is bookkeeping; ingesting into it is refused"},
      {spec_with("", kDumpEdge + "[[source.edge]]\nname = \"k\"\ntable = \"t\"\nkind = \"derived\"\n"),
       "unsupported: ingest spec: `derived` edge `k` has no parent — its rate IS the parent's rate times the "
       "observed fan-out, so it needs one"},
      {spec_with("", kDumpEdge + "[[source.edge]]\nname = \"k\"\ntable = \"t\"\nkind = \"derived\"\nparent = \"D\"\n"),
       ""},
      {spec_with("", kDumpEdge +
                         "[[source.edge]]\nname = \"a\"\ntable = \"t\"\nkind = \"derived\"\nparent = \"b\"\n"
                         "[[source.edge]]\nname = \"b\"\ntable = \"t\"\nkind = \"derived\"\nparent = \"a\"\n"),
       "unsupported: ingest spec: the parent chain through `a` is a CYCLE — fan-out would be unbounded"},
      {spec_with("", kDumpEdge + "[[source.edge]]\nname = \"k\"\ntable = \"t\"\nkind = \"root\"\nparent = \"d\"\n"
                                 "strategy = \"dump\"\n"),
       "unsupported: ingest spec: root edge `k` declares parent `d` — a root is scheduled, not driven"},
      {spec_with("", "[[source.edge]]\nname = \"d\"\ntable = \"t\"\nstrategy = \"dumps\"\n"),
       "unsupported: ingest: `dumps` is not a strategy (dump, delta, probe_fetch, webhook, page_cursor)"},
      {"[source]\nname = \"s-1\"\n" + kDumpEdge, "unsupported: ingest spec: `s-1` is not a legal source name"},
      {"[source\nname = 1", "unsupported: ingest spec parse error: "},
  };
  for (const Case& c : cases) {
    auto spec = IngestSpec::parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(spec.ok()) << c.text << "\n" << (spec.ok() ? "" : spec.error().display());
    } else {
      // Must be an assertion that ends the test: the lines below read the error, which an accepted
      // text does not have.
      ASSERT_FALSE(spec.ok()) << c.text;
      // A text ending in a space is a prefix: the TOML reader's own words follow.
      if (c.error.back() == ' ') {
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means the message begins with the expected text. Only the unclosed `[source` header
        // takes this branch.
        EXPECT_EQ(spec.error().display().rfind(c.error, 0), 0u) << spec.error().display();
      } else {
        EXPECT_EQ(spec.error().display(), c.error) << c.text;
      }
    }
  }
}

// The text gives a name and one dump edge, so the policy, hours, batch and kind checked here are
// all filled in by the parser. The hours 8 and 17 also appear in the range refusals of the test
// above; a changed default breaks both tests.
TEST(IngestSpecTest, DefaultsOfTheSmallestSpec) {
  auto spec = IngestSpec::parse(spec_with(""));
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(spec->policy, SourcePolicy::Source);
  EXPECT_EQ(spec->work_from, 8);
  EXPECT_EQ(spec->work_to, 17);
  EXPECT_TRUE(spec->budgets.empty());
  // Asserted before the edge is indexed, as an empty list would make the next lines read past its
  // end.
  ASSERT_EQ(spec->edges.size(), 1u);
  EXPECT_EQ(spec->edges[0].batch, 1);
  EXPECT_EQ(spec->edges[0].kind, EdgeKind::Root);
  // The edge was declared as `d`: lookup ignores case, in line with the duplicate check and the
  // parent reference.
  EXPECT_NE(spec->find_edge("D"), nullptr);
}

// Letters, digits and underscores pass, with no digit in front and at least one character. A name
// of 300 characters is accepted, so length is not what this rule limits, and `é` shows that
// letters beyond ASCII are refused.
TEST(IngestSpecTest, PlainIdentifiers) {
  const std::pair<std::string, bool> cases[] = {
      {"a", true},   {"_", true},    {"A_9", true},  {"", false},        {"9a", false},
      {"a-b", false}, {"a b", false}, {"é", false},  {"a\"b", false},    {std::string(300, 'x'), true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_plain_identifier(text), want) << text;
}

// Weight, call cost and overlap can be tuned without giving an edge a new fingerprint, whereas a
// change of batch, cursor or parent does give it one.
TEST(IngestSpecTest, FingerprintCoversIdentityNotCosts) {
  IngestEdge base;
  base.name = "e";
  base.table = "t";
  base.cursor = "u";
  const std::string fp = edge_fingerprint(base);
  EXPECT_EQ(fp.size(), 64u);
  // One copy changes all three cost fields together, which is enough here: an unchanged
  // fingerprint shows that none of them counts.
  IngestEdge weight = base;
  weight.weight = 9;
  weight.cost_calls = 9;
  weight.overlap_secs = 9;
  EXPECT_EQ(edge_fingerprint(weight), fp);
  // These edges differ from the base in one field each. Changed together, one field that counts
  // would hide another that had stopped counting.
  IngestEdge batch = base;
  batch.batch = 2;
  IngestEdge cursor = base;
  cursor.cursor = "v";
  IngestEdge parent = base;
  parent.parent = "p";
  for (const IngestEdge& e : {batch, cursor, parent}) EXPECT_NE(edge_fingerprint(e), fp);
}

TEST(IngestSpecTest, CursorOrder) {
  struct Case {
    Value a, b;
    bool greater;
  };
  // A null on the right is beaten by anything, even by another null, so the order is not strict; a
  // null on the left does not beat a number. Integers and floats compare as numbers, 10 above 9.5,
  // but texts compare by character, which puts "9" above "10". NaN is not greater than 1. Of two
  // blobs where one begins the other, the longer is greater.
  const Case cases[] = {
      {I(1), Value(), true},
      {Value(), Value(), true},
      {Value(), I(1), false},
      {I(10), F(9.5), true},
      {F(9.5), I(10), false},
      {T("9"), T("10"), true},
      {F(std::nan("")), I(1), false},
      // Microseconds, not their texts: the debug forms order these wrongly.
      {Value::timestamp(1000000000000000), Value::timestamp(999999999999999), true},
      {Value::timestamp(999999999999999), Value::timestamp(1000000000000000), false},
      {Value::timestamp(-5), Value::timestamp(-50), true},
      {Value::timestamp(-50), Value::timestamp(-5), false},
      // Bytes, not "Blob([...])" texts.
      {Value::blob(std::string_view("\x10", 1)), Value::blob(std::string_view("\x09", 1)), true},
      {Value::blob(std::string_view("\x09", 1)), Value::blob(std::string_view("\x10", 1)), false},
      {Value::blob(std::string_view("ab", 2)), Value::blob(std::string_view("a", 1)), true},
      {Value::boolean(true), Value::boolean(false), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cursor_greater(c.a, c.b), c.greater) << c.a.debug_string() << " > " << c.b.debug_string();
  }
  // Floats are written in plain decimals: no trailing ".0", no exponent even for 1e20, and the
  // sign of negative zero is kept, although it equals zero as a number.
  EXPECT_EQ(cursor_sort_text(F(1.0)), "1");
  EXPECT_EQ(cursor_sort_text(F(0.1)), "0.1");
  EXPECT_EQ(cursor_sort_text(F(-0.0)), "-0");
  EXPECT_EQ(cursor_sort_text(F(1e20)), "100000000000000000000");
  // With both counts at zero there is nothing to judge by. Once there is something, a single one
  // in the second count turns the verdict, however large the first is.
  EXPECT_EQ(cursor_verdict(0, 0), "unknown");
  EXPECT_EQ(cursor_verdict(3, 0), "safe");
  EXPECT_EQ(cursor_verdict(3, 1), "unsafe");
}

}  // namespace
}  // namespace orvane
