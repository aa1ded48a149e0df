// Every refusal of the plan readers with its exact message, limits at N and
// N + 1, bad tags and truncation: one table per reader.
#include <gtest/gtest.h>

#include "plan/plan_bytes.h"

namespace orvane::testing {
namespace reader_test {

using plan::NestingBudget;
using plan::PlanReader;

// Expected wherever a case's bytes run out before the field being read is complete. The tables of
// several readers share it, so a change of wording in the readers needs one edit here.
const std::string kTrunc = "truncated plan";

// The readers that take no nesting budget are wrapped as they are. Wrapping them gives all the
// reader functions one shape, a callable over PlanReader&, which is how they are handed to
// check_cases.
auto access_reader = [](PlanReader& r) { return plan::read_access_path(r); };
auto select_reader = [](PlanReader& r) { return plan::read_select(r); };
auto window_reader = [](PlanReader& r) { return plan::read_window(r); };
auto fts_reader = [](PlanReader& r) { return plan::read_fts_query(r); };
// The budget is local to the lambda, so each call starts with a full one. If it were shared, the
// units spent by one case would change the outcome of later cases that sit exactly on the limit.
auto subplan_reader = [](PlanReader& r) {
  NestingBudget b;
  return plan::read_subplan(r, b);
};
auto compound_reader = [](PlanReader& r) {
  NestingBudget b;
  return plan::read_compound(r, b);
};
auto derived_reader = [](PlanReader& r) {
  NestingBudget b;
  return plan::read_derived(r, b);
};
auto statement_reader = [](PlanReader& r) {
  NestingBudget b;
  return plan::read_statement(r, b);
};

// Writes a u16 count and then that many parts, each a kind byte 0 and a u16 of 1. Count and parts
// come from the same n, so an input such as key_parts(1025) is complete, and its refusal can only
// come from the limit.
W key_parts(size_t n) {
  W w;
  w.u16(static_cast<unsigned>(n)).times(n, [](W& x) { x.u8(0).u16(1); });
  return w;
}

// Covers the three small values that the larger plan readers are built around. In the tables an
// empty third field means the read must succeed; otherwise it holds the full refusal text.
TEST(PlanReaderPrimitives, StringsCollationsAndOptionalPrograms) {
  std::string max(kMaxPlanString, 'a');
  // The over-long string carries all of its kMaxPlanString + 1 bytes, so the limit is at fault and
  // not missing input. A length of 10 over 3 bytes is within the limit and therefore reports
  // truncation. The length is four bytes, so two of them already count as cut short. 0xC3 opens a
  // two-byte UTF-8 sequence, and 0x28 is no continuation byte.
  std::vector<ReadCase> strings = {
      {"string at the limit", W().str(max), ""},
      {"string one past the limit", W().u32(kMaxPlanString + 1).text(max).text("a"), "string too long in plan"},
      {"length within the limit past the end", W().u32(10).text("abc"), kTrunc},
      {"length cut short", W().u8(1).u8(0), kTrunc},
      {"invalid utf-8", W().u32(2).u8(0xC3).u8(0x28), "invalid UTF-8 in plan string"},
      {"empty", W().u32(0), ""},
  };
  check_cases(strings, [](PlanReader& r) { return r.plan_string(); });

  // Tags 0 to 2 stand alone, while tag 3 is followed by a name, which must not be empty. Tag 4 is
  // the first value past the known ones.
  std::vector<ReadCase> collations = {
      {"binary", W().u8(0), ""},
      {"nocase", W().u8(1), ""},
      {"rtrim", W().u8(2), ""},
      {"host", W().u8(3).str("mine"), ""},
      {"host with an empty name", W().u8(3).str(""), "host collation with an empty name"},
      {"tag 4", W().u8(4), "bad collation tag"},
      {"nothing", W(), kTrunc},
  };
  check_cases(collations, [](PlanReader& r) { return r.collation(); });
  // The table tells only accepted input from refused input. This checks that an accepted tag also
  // gives the right value: byte 1 must become NoCase.
  Bytes nocase = W().u8(1);
  PlanReader r(nocase);
  EXPECT_EQ(r.collation()->builtin, Collation::NoCase);

  // Marker 0 ends the value and marker 1 announces a program. Marker 2 is followed by a
  // well-formed program, so the refusal can only be about the marker itself.
  std::vector<ReadCase> programs = {
      {"absent", W().u8(0), ""},
      {"present", W().u8(1).raw(col0()), ""},
      {"marker 2", W().u8(2).raw(col0()), "bad optional-program tag 2"},
      {"nothing", W(), kTrunc},
  };
  check_cases(programs, [](PlanReader& r) { return r.optional_program(); });
}

// The first byte selects the form of the path, from 0 to 7, and the layout of the rest depends on
// it. The table is followed by a write and read round trip, because a table of messages cannot
// show that bounds, index numbers and keys land in the right fields.
TEST(PlanReaderAccessPath, Refusals) {
  // A key part of kind 7 is refused by name only when its u16 is complete; with one byte of it
  // missing the answer is truncation. The reader thus takes the whole part before judging its
  // kind. Index numbers 0 and 64 are both read without complaint, so whoever uses the path must
  // not take a successful read as proof that the index exists. A path of form 2 has two bounds,
  // each a byte that is 0 when absent, and the cases with bytes 2 and 4 put the bad one first and
  // second.
  std::vector<ReadCase> cases = {
      {"scan", W().u8(0), ""},
      {"tag 8", W().u8(8), "bad access path tag 8"},
      {"index keys", W().u8(6).u32(2).raw(key_parts(3)), ""},
      {"index keys with a cut index number", W().u8(6).u8(2), kTrunc},
      {"index keys without their key parts", W().u8(6).u32(2), kTrunc},
      {"empty input", W(), kTrunc},
      {"pk point", W().u8(1).raw(key_parts(2)), ""},
      {"pk range with both bounds absent", W().u8(2).u8(0).u8(0), ""},
      {"bound byte 2", W().u8(2).u8(2), "bad range bound tag 2"},
      {"bound byte 4", W().u8(2).u8(0).u8(4), "bad range bound tag 4"},
      {"1024 key parts", W().u8(1).raw(key_parts(1024)), ""},
      {"1025 key parts", W().u8(1).raw(key_parts(1025)), "too many key parts"},
      {"key part kind 7", W().u8(1).u16(1).u8(7).u16(0), "bad key part tag 7"},
      {"key part kind 7 cut short", W().u8(1).u16(1).u8(7).u8(0), kTrunc},
      {"count beyond the parts present", W().u8(1).u16(3).u8(0).u16(0), kTrunc},
      {"index point with a cut index number", W().u8(3).u8(1).u8(0), kTrunc},
      {"index number 0 is read", W().u8(3).u32(0).raw(key_parts(1)), ""},
      {"index number 64 is read", W().u8(4).u32(64).u8(3).raw(key_parts(1)).u8(0), ""},
      {"fts scan", W().u8(5).u8(0).str("x").u8(0).u8(0).u16(0), ""},
      {"index order from the last", W().u8(7).u32(1).u8(0).u8(0).u16(1).u8(1), ""},
      {"index order direction 2", W().u8(7).u32(1).u8(0).u8(0).u16(1).u8(2), "bad index order direction 2"},
      {"index order cut before its direction", W().u8(7).u32(1).u8(0).u8(0).u16(1), kTrunc},
  };
  check_cases(cases, access_reader);

  // An inclusive lower bound with an open upper side survives the trip, and
  // so do listed keys, constants and parameters in their written order.
  const AccessPath paths[] = {
      pk_range(bound(param_key(3), true), std::nullopt),
      AccessPath{AccessPath::IndexKeys{2, {KeyPart{KeyPartKind::Constant, 1}, KeyPart{KeyPartKind::Param, 0}}}},
      AccessPath{AccessPath::IndexOrder{3, bound(param_key(1), false), std::nullopt, 2, true}},
  };
  // Writes each path, reads it back and compares the whole value. The ASSERT must come before the
  // dereference: on a failed read it leaves the test, so no value is taken from an error.
  for (const AccessPath& path : paths) {
    Bytes b;
    plan::write_access_path(b, path);
    PlanReader r(b);
    auto back = plan::read_access_path(r);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, path);
  }
}

// Builds a leaf node: tag 0, the text with its length, the prefix and initial flags, then a u16
// column count and the columns. The flags are plain numbers so that cases can pass values such as
// 2 or 3 that a bool could not hold.
W term(std::string_view text, unsigned prefix = 0, unsigned initial = 0, size_t columns = 0) {
  W w;
  w.u8(0).str(text).u8(prefix).u8(initial).u16(static_cast<unsigned>(columns)).times(columns, [](W& x) { x.u16(1); });
  return w;
}

// A right-leaning chain of `inner` And nodes over inner + 1 terms.
W chain(size_t inner) {
  W w;
  // A node's tag comes before its children, left child first. Each pass writes an And tag and its
  // left term, and what follows in the stream becomes the right child. With inner = 2 the bytes
  // read as And(t, And(t, t)): 2 inner nodes and 3 terms, 5 nodes in all.
  for (size_t i = 0; i < inner; ++i) w.u8(1).raw(term("t"));
  return w.raw(term("t"));
}

// Query nodes nest without any budget argument, so the reader needs its own bound on them. The
// table probes that bound, the term rules and their order, and the round trip below checks the
// values.
TEST(PlanReaderFtsTree, Refusals) {
  std::string max(kMaxPlanString, 'a');
  // A chain has 2 * inner + 1 nodes, which is an odd number, so the sizes step from 511 (inner =
  // 255) to 513 (inner = 256) and never hit 512. The over-long term consists of a length alone,
  // which shows that the length is judged before its bytes are asked for. An empty term with
  // prefix byte 2 reports the prefix, so the flags are checked before the emptiness of the text.
  std::vector<ReadCase> cases = {
      {"511 nodes", chain(255), ""},
      {"513 nodes", chain(256), "FTS query tree too deep"},
      {"term at the length limit", term(max), ""},
      {"term one byte longer", W().u8(0).u32(kMaxPlanString + 1), "FTS term too long"},
      {"term not utf-8", W().u8(0).u32(1).u8(0xFF).u8(0).u8(0).u16(0), "invalid utf-8 in FTS term"},
      {"empty term", term(""), "empty FTS term"},
      {"empty term with a bad prefix byte", term("", 2), "bad FTS prefix flag 2"},
      {"bad initial byte", term("a", 0, 3), "bad FTS initial flag 3"},
      {"1024 term columns", term("a", 1, 1, 1024), ""},
      {"1025 term columns", term("a", 0, 0, 1025), "too many FTS term columns"},
      {"node tag 4", W().u8(4), "bad FTS query node tag 4"},
      {"inner node without children", W().u8(3), kTrunc},
      {"term cut inside its columns", W().u8(0).str("a").u8(0).u8(0).u16(2).u16(1), kTrunc},
  };
  check_cases(cases, fts_reader);

  // The two children differ in text, flags and columns, so a reader that swapped them or dropped a
  // flag would not give back an equal tree.
  FtsQuery q = FtsQuery::node(FtsQuery::Kind::Not, FtsQuery::of_term({"a", false, false, {}}),
                               FtsQuery::of_term({"b", true, true, {1, 2}}));
  Bytes b;
  plan::write_fts_query(b, q);
  PlanReader r(b);
  auto back = plan::read_fts_query(r);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, q);
  EXPECT_EQ(back->left->term.text, "a");  // NOT keeps its order
}

// Each item is the smallest accepted one, tag 0 and a u16, which keeps the 4096-item inputs short.
// The INSERT cases reuse it for RETURNING, whose items have the same layout.
W projection(size_t n) {
  W w;
  w.u16(static_cast<unsigned>(n)).times(n, [](W& x) { x.u8(0).u16(0); });
  return w;
}
// A key is a u16, a direction byte and a collation tag, here 0 for binary. The direction is
// applied to all n keys, so a bad value shows up at the first of them.
W order_keys(size_t n, unsigned direction = 0) {
  W w;
  w.u16(static_cast<unsigned>(n)).times(n, [&](W& x) { x.u16(0).u8(direction).u8(0); });
  return w;
}
// The kind byte sits right after the leading u32. The other fields hold the same plain values in
// each join, so a case differs from an accepted one only in its count or its kind.
W joins(size_t n, unsigned kind = 0) {
  W w;
  w.u16(static_cast<unsigned>(n)).times(n, [&](W& x) { x.u32(0).u8(kind).u8(0).raw(col0()).u8(0); });
  return w;
}
// An aggregate: function byte (and host name), distinct, collation, arg
// marker (and program), no filter, extra argument count and programs.
W aggregate(unsigned fn, unsigned distinct = 0, unsigned coll = 0, unsigned arg = 1, size_t extra = 0,
            std::string_view host = "h") {
  W w;
  w.u8(fn);
  // Only function byte 0 is followed by a name. Writing one for a built-in function would shift
  // the later bytes, and the reader would take the name's length for the distinct and collation
  // fields.
  if (fn == 0) w.str(host);
  w.u8(distinct).u8(coll).u8(arg);
  // Only marker 1 is followed by a program. With marker 0 the filter byte comes next, and with
  // marker 2 the reader is expected to stop before it looks further.
  if (arg == 1) w.raw(col0());
  w.u8(0).u16(static_cast<unsigned>(extra)).times(extra, [](W& x) { x.raw(col0()); });
  return w;
}
// Wraps the lists in a present aggregation, marker 1. The callers pass complete lists including
// their u16 counts, so a case can give a count with nothing behind it. By default the bare-column
// list is empty, which still takes the two bytes of a zero count.
W aggregation(const Bytes& group_keys, const Bytes& aggs, const Bytes& bare = W().u16(0)) {
  return W().u8(1).raw(group_keys).raw(aggs).u8(0).raw(bare).u32(0);
}
// Group keys have the same bytes as the items of projection(), but they are read under a limit of
// 64 instead of 4096, and their bad tag has its own message.
W group_keys(size_t n) {
  W w;
  w.u16(static_cast<unsigned>(n)).times(n, [](W& x) { x.u8(0).u16(0); });
  return w;
}
// Repeats one ready-made aggregate n times. The count is written from n, so the list is well
// formed unless the aggregate passed in is itself the bad part.
W aggregates(size_t n, const Bytes& one) {
  W w;
  w.u16(static_cast<unsigned>(n)).times(n, [&](W& x) { x.raw(one); });
  return w;
}
// A row_number window with nothing else.
W plain_window() { return W().u8(1).u8(0).u8(0).u8(0).u16(0).u16(0).u8(0); }
// Uses complete windows even for the count of 65, so that the refusal there cannot come from short
// input.
W windows(size_t n) {
  W w;
  w.u16(static_cast<unsigned>(n)).times(n, [](W& x) { x.raw(plain_window()); });
  return w;
}

// Checks the sections of a SELECT body one by one. Each edit replaces a single section, so the
// expected message belongs to that section and the others stay readable.
TEST(PlanReaderSelect, Refusals) {
  // The generic lambda lets each case pass its own edit, and it returns the finished bytes of the
  // edited body.
  auto sel = [](auto edit) { return select_with(edit); };
  // An empty list, which is a zero u16 count. It stands in for whichever of the group key,
  // aggregate and bare column lists a case is not about.
  const Bytes none = W().u16(0);
  // Over-limit counts come in two forms. 4097 projection items are written in full, whereas 4097
  // aggregates and 1025 bare columns give the count alone, so those counts must be refused before
  // an entry is parsed. Some odd values are accepted on purpose: a constant limit of -5 and an
  // empty projection name both read without error. In the join message the bytes E2 80 94 are an
  // em dash; the space after \x94 is needed, since a hex escape runs on over any hex digits that
  // follow it.
  std::vector<ReadCase> cases = {
      {"minimal body", minimal_select(), ""},
      {"4096 projection items", sel([](SelectBytes& s) { s.projection = projection(4096); }), ""},
      {"4097 projection items", sel([](SelectBytes& s) { s.projection = projection(4097); }),
       "too many projection items in plan"},
      {"projection tag 2", sel([](SelectBytes& s) { s.projection = W().u16(1).u8(2); }), "bad projection tag 2"},
      {"empty projection name", sel([](SelectBytes& s) { s.projection = W().u16(1).u8(1).raw(col0()).str(""); }),
       ""},
      {"projection name too long",
       sel([](SelectBytes& s) { s.projection = W().u16(1).u8(1).raw(col0()).u32(kMaxPlanString + 1); }),
       "projection name too long"},
      {"projection name not utf-8",
       sel([](SelectBytes& s) { s.projection = W().u16(1).u8(1).raw(col0()).u32(1).u8(0x80); }),
       "invalid utf-8 in projection name"},
      {"order-over 3", sel([](SelectBytes& s) { s.order_over = W().u8(3); }), "bad order-over tag 3"},
      {"64 order keys", sel([](SelectBytes& s) { s.order_by = order_keys(64); }), ""},
      {"65 order keys", sel([](SelectBytes& s) { s.order_by = order_keys(65); }), "too many order-by items in plan"},
      {"direction 3", sel([](SelectBytes& s) { s.order_by = order_keys(1, 3); }), ""},
      {"direction 4", sel([](SelectBytes& s) { s.order_by = order_keys(1, 4); }), "bad order direction"},
      {"order key collation 5", sel([](SelectBytes& s) { s.order_by = W().u16(1).u16(0).u8(0).u8(5); }),
       "bad collation tag"},
      {"limit constant", sel([](SelectBytes& s) { s.limit = W().u8(1).i64(-5); }), ""},
      {"limit slot", sel([](SelectBytes& s) { s.limit = W().u8(2).u16(0); }), ""},
      {"limit tag 3", sel([](SelectBytes& s) { s.limit = W().u8(3); }), "bad limit tag 3"},
      {"offset tag 9", sel([](SelectBytes& s) { s.offset = W().u8(9); }), "bad limit tag 9"},
      {"63 joins", sel([](SelectBytes& s) { s.joins = joins(63); }), ""},
      {"64 joins", sel([](SelectBytes& s) { s.joins = joins(64); }), "too many joins in plan"},
      {"join kind left", sel([](SelectBytes& s) { s.joins = joins(1, 1); }), ""},
      {"join kind full", sel([](SelectBytes& s) { s.joins = joins(1, 3); }), ""},
      {"join kind right", sel([](SelectBytes& s) { s.joins = joins(1, 2); }),
       "join kind RIGHT is reserved \xE2\x80\x94 plans carry a swapped LEFT"},
      {"join kind 4", sel([](SelectBytes& s) { s.joins = joins(1, 4); }), "bad join kind tag 4"},
      {"joined filter marker 2", sel([](SelectBytes& s) { s.joined_filter = W().u8(2); }),
       "bad optional-program tag 2"},
      {"distinct 2", sel([](SelectBytes& s) { s.distinct = W().u8(2); }), "bad distinct tag 2"},
      {"aggregation marker 2", sel([](SelectBytes& s) { s.aggregation = W().u8(2); }), "bad aggregate tag 2"},
      {"64 group keys", sel([&](SelectBytes& s) { s.aggregation = aggregation(group_keys(64), none); }), ""},
      {"65 group keys", sel([&](SelectBytes& s) { s.aggregation = aggregation(group_keys(65), none); }),
       "too many GROUP BY items in plan"},
      {"group key tag 2", sel([&](SelectBytes& s) { s.aggregation = aggregation(W().u16(1).u8(2), none); }),
       "bad group-key tag 2"},
      {"4096 aggregates", sel([&](SelectBytes& s) { s.aggregation = aggregation(none, aggregates(4096, aggregate(1))); }),
       ""},
      {"4097 aggregates", sel([&](SelectBytes& s) { s.aggregation = aggregation(none, W().u16(4097)); }),
       "too many aggregates in plan"},
      {"count(*)", sel([&](SelectBytes& s) { s.aggregation = aggregation(none, aggregates(1, aggregate(1, 0, 0, 0))); }),
       ""},
      {"count(DISTINCT *)",
       sel([&](SelectBytes& s) { s.aggregation = aggregation(none, aggregates(1, aggregate(1, 1, 0, 0))); }),
       "aggregate is DISTINCT but has no argument"},
      {"function byte 8", sel([&](SelectBytes& s) { s.aggregation = aggregation(none, aggregates(1, aggregate(8))); }),
       "unknown aggregate function"},
      {"host aggregate with an empty name",
       sel([&](SelectBytes& s) { s.aggregation = aggregation(none, aggregates(1, aggregate(0, 0, 0, 1, 0, ""))); }),
       "host aggregate with an empty name"},
      {"host aggregate without argument",
       sel([&](SelectBytes& s) { s.aggregation = aggregation(none, aggregates(1, aggregate(0, 0, 0, 0))); }),
       "host aggregate with no argument"},
      {"aggregate distinct 2",
       sel([&](SelectBytes& s) { s.aggregation = aggregation(none, aggregates(1, aggregate(2, 2))); }),
       "bad aggregate distinct tag 2"},
      {"aggregate collation 3",
       sel([&](SelectBytes& s) { s.aggregation = aggregation(none, aggregates(1, aggregate(2, 0, 3))); }),
       "bad aggregate collation tag"},
      {"aggregate arg marker 2",
       sel([&](SelectBytes& s) { s.aggregation = aggregation(none, aggregates(1, aggregate(2, 0, 0, 2))); }),
       "bad aggregate arg tag 2"},
      {"host aggregate with 1024 extra arguments",
       sel([&](SelectBytes& s) { s.aggregation = aggregation(none, aggregates(1, aggregate(0, 0, 0, 1, 1024))); }),
       ""},
      {"host aggregate with 1025 extra arguments",
       sel([&](SelectBytes& s) { s.aggregation = aggregation(none, aggregates(1, aggregate(0, 0, 0, 1, 1025))); }),
       "too many host aggregate arguments"},
      {"sum with an extra argument",
       sel([&](SelectBytes& s) { s.aggregation = aggregation(none, aggregates(1, aggregate(2, 0, 0, 1, 1))); }),
       "built-in aggregate with more than one argument"},
      {"1024 bare columns",
       sel([&](SelectBytes& s) { s.aggregation = aggregation(none, none, W().u16(1024).times(1024, [](W& x) { x.u16(0); })); }),
       ""},
      {"1025 bare columns", sel([&](SelectBytes& s) { s.aggregation = aggregation(none, none, W().u16(1025)); }),
       "too many bare columns in plan"},
      {"64 windows", sel([](SelectBytes& s) { s.windows = windows(64); }), ""},
      {"65 windows", sel([](SelectBytes& s) { s.windows = windows(65); }), "too many windows in plan"},
      {"cut after the table id", W().u32(0), kTrunc},
  };
  // The aggregate rows depend on the function byte. Byte 1 may have no argument, as in count(*),
  // but not together with DISTINCT. Byte 0, the host function, needs a name and an argument and
  // may take up to 1024 extra ones. Byte 2, used for sum, is refused with a single extra argument.
  // Byte 8 is past the known functions.
  check_cases(cases, select_reader);
}

// Pins the direction byte in both directions, written and read, and one case where a plan does not
// come back as it was written.
TEST(PlanReaderSelect, DirectionBytesAndFoldIndex) {
  struct Case {
    bool descending;
    bool nulls_first;
    uint8_t byte;
  };
  // Bit 0 is the descending flag. Bit 1 is set when NULLs are not where the sort direction puts
  // them by default, which is first for ascending and last for descending. Ascending with NULLs
  // last is therefore 0 + 2 = 2, and descending with NULLs first is 1 + 2 = 3.
  const Case cases[] = {{false, true, 0}, {true, false, 1}, {false, false, 2}, {true, true, 3}};
  for (const Case& c : cases) {
    SelectPlan s;
    // Slot 7 and a host collation are used so that the key has no field left at zero. The fields
    // next to the direction byte are then checked as well.
    s.order_by.push_back(OrderKey{7, c.descending, c.nulls_first, CollationRef::host("h")});
    Bytes b;
    plan::write_select(b, s);
    SelectBytes expect;
    // The bytes are written out by hand: one key, slot 7, the direction, then collation tag 3 with
    // its name. A round trip alone would still pass if writer and reader changed their codes
    // together, while stored plans would no longer read the same.
    expect.order_by = W().u16(1).u16(7).u8(c.byte).u8(3).str("h");
    EXPECT_EQ(b, expect.bytes()) << int(c.byte);
    PlanReader r(b);
    EXPECT_EQ(*plan::read_select(r), s);
  }
  // A present fold index of 0 names no index and reads back as absent.
  SelectPlan s = SelectBuilder(0).aggregate(AggKind::Count).build();
  // An optional holding 0 is not the same as an empty optional, but the difference is lost in the
  // bytes. For that reason the test asks only whether the value is absent after reading and does
  // not compare whole plans.
  s.aggregation->fold_index = 0;
  Bytes b;
  plan::write_select(b, s);
  PlanReader r(b);
  EXPECT_FALSE(plan::read_select(r)->aggregation->fold_index.has_value());
}

// A window: function tag and operand bytes, then the rest as given.
W window(const Bytes& head, unsigned arg, unsigned distinct = 0, unsigned dflt = 0, const Bytes& tail = {}) {
  W w;
  w.raw(head).u8(arg);
  if (arg == 1) w.raw(col0());
  w.u8(distinct).u8(dflt);
  if (dflt == 1) w.raw(col0());
  // With no tail given, the window ends in zero partition keys, zero order keys and no frame. An
  // empty tail selects this default, so the helper cannot build input that stops right after the
  // default-expression marker.
  if (tail.empty()) return w.u16(0).u16(0).u8(0);
  return w.raw(tail);
}
// PARTITION BY count, ORDER BY keys (direction byte each), frame bytes.
W keys_and_frame(size_t parts, size_t order, unsigned direction, const Bytes& frame) {
  W w;
  // A partition key is a program alone, while an order key is a program and a direction byte. The
  // frame bytes must begin with their own presence marker, so a caller that wants no frame passes
  // a single 0 and not an empty value.
  w.u16(static_cast<unsigned>(parts)).times(parts, [](W& x) { x.raw(col0()); });
  w.u16(static_cast<unsigned>(order)).times(order, [&](W& x) { x.raw(col0()).u8(direction); });
  return w.raw(frame);
}
// Writes the presence marker 1 itself, then mode, start, end and exclusion. Cases with a bad
// presence marker or a cut frame have to spell out their bytes instead.
W frame(unsigned mode, const Bytes& start, const Bytes& end, unsigned exclusion = 0) {
  return W().u8(1).u8(mode).raw(start).raw(end).u8(exclusion);
}

// A window is checked in the order of its bytes: function and operand, argument rules, keys, then
// frame. Rules that tie two parts together, such as a frame on a ranking function, are tested with
// parts that are each valid alone.
TEST(PlanReaderWindow, Refusals) {
  // Function tag 4 is a built-in aggregate and is followed by a second byte for the function, here
  // 2. It accepts an argument, keys and a frame, which makes it the base for most of the key and
  // frame cases.
  const Bytes sum = W().u8(4).u8(2);
  // Bound tags 1, 3 and 5 have no operand. Tag 2 below is followed by an integer argument, which
  // is marker 0 and an i64 for a constant, or marker 1 and a u16 for a slot.
  const Bytes up = W().u8(1), cur = W().u8(3), uf = W().u8(5);
  const Bytes one_preceding = W().u8(2).u8(0).i64(1);
  // The refused nth_value and ntile inputs end right after the constant, so the value is judged as
  // soon as it is read. A slot has no value at this point, which is why ntile from slot 0 is
  // accepted; the check for a positive count has to be made again when the value is known. Lag
  // accepts -3, because the positive rule does not cover it. Window order keys know only
  // directions 0 and 1, unlike the 0 to 3 of a SELECT's order keys.
  std::vector<ReadCase> cases = {
      {"row_number", window(W().u8(1), 0), ""},
      {"tag 0", W().u8(0), "bad window function tag 0"},
      {"tag 14", W().u8(14), "bad window function tag 14"},
      {"aggregate byte 0", W().u8(4).u8(0), "unknown window aggregate function"},
      {"aggregate byte 8", W().u8(4).u8(8), "unknown window aggregate function"},
      {"count without argument", window(W().u8(4).u8(1), 0), ""},
      {"sum without argument", window(sum, 0), ""},
      {"lag with a negative offset", window(W().u8(5).u8(0).i64(-3), 1), ""},
      {"lead with a slot offset", window(W().u8(6).u8(1).u16(2), 1), ""},
      {"integer-argument tag 2", W().u8(5).u8(2), "bad window integer-argument tag 2"},
      {"nth_value 1", window(W().u8(9).u8(0).i64(1), 1), ""},
      {"nth_value 0", W().u8(9).u8(0).i64(0), "nth_value n must be a positive integer"},
      {"nth_value -5", W().u8(9).u8(0).i64(-5), "nth_value n must be a positive integer"},
      {"ntile 0", W().u8(10).u8(0).i64(0), "ntile bucket count must be a positive integer"},
      {"ntile from a slot", window(W().u8(10).u8(1).u16(0), 0), ""},
      {"host window aggregate", window(W().u8(13).str("agg"), 1), ""},
      {"host window aggregate with an empty name", W().u8(13).str(""),
       "host window aggregate with an empty name"},
      {"distinct 1", window(sum, 1, 1), "DISTINCT window aggregate is not supported"},
      {"distinct 2", window(sum, 1, 2), "bad window distinct tag 2"},
      {"ranking with an argument", window(W().u8(2), 1), "ranking window function carries an argument"},
      {"ntile with an argument", window(W().u8(10).u8(0).i64(2), 1), "ranking window function carries an argument"},
      {"value function without argument", window(W().u8(7), 0), "value window function requires an argument"},
      {"host aggregate without argument", window(W().u8(13).str("agg"), 0),
       "host window aggregate requires an argument"},
      {"default on first_value", window(W().u8(7), 1, 0, 1), "only lag/lead carry a default expression"},
      {"default on lag", window(W().u8(5).u8(0).i64(1), 1, 0, 1), ""},
      // The argument rules run before the keys are read.
      {"ranking argument before a bad key count", window(W().u8(2), 1, 0, 0, W().u16(65)),
       "ranking window function carries an argument"},
      {"64 partition keys", window(sum, 1, 0, 0, keys_and_frame(64, 0, 0, W().u8(0))), ""},
      {"65 partition keys", window(sum, 1, 0, 0, W().u16(65)), "too many PARTITION BY items in plan"},
      {"64 order keys", window(sum, 1, 0, 0, keys_and_frame(0, 64, 1, W().u8(0))), ""},
      {"65 order keys", window(sum, 1, 0, 0, W().u16(0).u16(65)), "too many window ORDER BY items in plan"},
      {"order direction 2", window(sum, 1, 0, 0, keys_and_frame(0, 1, 2, W().u8(0))),
       "bad window order direction 2"},
      {"frame presence 2", window(sum, 1, 0, 0, keys_and_frame(0, 0, 0, W().u8(2))),
       "bad window frame presence tag 2"},
      {"frame mode 0", window(sum, 1, 0, 0, keys_and_frame(0, 1, 0, frame(0, up, cur))), "bad window frame mode 0"},
      {"frame mode 4", window(sum, 1, 0, 0, keys_and_frame(0, 1, 0, frame(4, up, cur))), "bad window frame mode 4"},
      {"bound tag 0", window(sum, 1, 0, 0, keys_and_frame(0, 1, 0, frame(1, W().u8(0), cur))),
       "bad window frame boundary tag 0"},
      {"bound tag 6", window(sum, 1, 0, 0, keys_and_frame(0, 1, 0, frame(1, up, W().u8(6)))),
       "bad window frame boundary tag 6"},
      {"exclusion 4", window(sum, 1, 0, 0, keys_and_frame(0, 1, 0, frame(1, up, cur, 4))),
       "bad window frame exclusion 4"},
      {"exclusion 3", window(sum, 1, 0, 0, keys_and_frame(0, 1, 0, frame(1, up, cur, 3))), ""},
      {"range offset with one key", window(sum, 1, 0, 0, keys_and_frame(0, 1, 0, frame(2, one_preceding, cur))), ""},
      {"range offset with two keys", window(sum, 1, 0, 0, keys_and_frame(0, 2, 0, frame(2, one_preceding, cur))),
       "RANGE with offset PRECEDING/FOLLOWING requires one ORDER BY expression"},
      {"frame on rank", window(W().u8(2), 0, 0, 0, keys_and_frame(0, 1, 0, frame(1, up, uf))),
       "an explicit frame is only supported on aggregate and first_value/last_value/nth_value window functions"},
      {"frame cut short", window(sum, 1, 0, 0, keys_and_frame(0, 1, 0, W().u8(1).u8(1).u8(2).u8(0))), kTrunc},
  };
  // In mode 2 an offset bound needs exactly one order key: one key passes, and the same frame with
  // two keys is refused. The cut frame stops after the marker of an offset constant, so its i64 is
  // what is missing.
  check_cases(cases, window_reader);

  // Uses the parts that the byte table covers least: a named host function, a descending key, an
  // offset taken from slot 2 and the Ties exclusion. It also shows that a host aggregate may have
  // an explicit frame.
  WindowSpec host;
  host.function.kind = WindowFuncKind::UserAggregate;
  host.function.name = "agg";
  host.arg = col_prog(1);
  host.order_by.push_back(WindowOrderKey{col_prog(0), true});
  host.frame = WindowFrame{FrameUnits::Rows, FrameBound{FrameBoundKind::Preceding, IntOrParam::param(2)},
                           FrameBound{FrameBoundKind::CurrentRow, {}}, FrameExclude::Ties};
  Bytes b;
  plan::write_window(b, host);
  PlanReader r(b);
  auto back = plan::read_window(r);
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, host);
}

// A subplan with a SELECT body and `nested` nested subplans of the same kind.
W subplan(unsigned kind = 0, unsigned slot_type = 0, size_t corr = 0, const Bytes& body = {}, size_t nested = 0) {
  W w;
  // Kind, a u16, the slot type and the counted correlation arguments come before the body. A body
  // passed in by the caller must include its tag byte, since only the default branch below writes
  // tag 0 for it.
  w.u8(kind).u16(0).u8(slot_type).u16(static_cast<unsigned>(corr)).times(corr, [](W& x) { x.u16(0); });
  if (body.empty()) {
    w.u8(0).raw(minimal_select());
  } else {
    w.raw(body);
  }
  // The nested count is a single byte and comes after the body. The nested subplans use the
  // defaults and have none of their own, which ends the recursion. With nested = 0 this count is
  // the last byte of the whole input.
  w.u8(static_cast<unsigned>(nested)).times(nested, [](W& x) { x.raw(subplan()); });
  return w;
}
// A derived table (without body tag) with a SELECT body and `own` subplans.
W derived(size_t columns = 1, unsigned type = 1, unsigned affinity = 1, const Bytes& body = {}, size_t own = 0,
          std::string_view name = "d") {
  W w;
  // Each column is a name, a type byte and one byte for the affinity. All n columns get the same
  // name, and the 4096-column case is still accepted, so this reader does not ask for unique
  // names.
  w.str(name).u16(static_cast<unsigned>(columns)).times(columns, [&](W& x) { x.str("c").u8(type).u8(affinity); });
  if (body.empty()) {
    w.u8(0).raw(minimal_select());
  } else {
    w.raw(body);
  }
  // After the body come the outer SELECT, a u16 and a one-byte count of the subplans that belong
  // to the table. These are separate from subplans nested inside the body.
  w.raw(minimal_select()).u16(0).u8(static_cast<unsigned>(own)).times(own, [](W& x) { x.raw(subplan()); });
  return w;
}
// A compound over `arms` SELECT arms with the given operators and lists.
W compound(size_t arms, unsigned op = 0, const Bytes& arm = {}, const Bytes& lists = W().u8(0)) {
  W w;
  // The operators are written as one block ahead of the arms, one fewer than there are arms. The
  // test for zero matters because arms is unsigned: 0 - 1 would wrap to a huge repeat count
  // instead of giving the short input that the case wants.
  w.u8(static_cast<unsigned>(arms)).times(arms > 0 ? arms - 1 : 0, [&](W& x) { x.u8(op); });
  w.times(arms, [&](W& x) {
    if (arm.empty()) {
      x.u8(0).raw(minimal_select());
    } else {
      x.raw(arm);
    }
  });
  // Ends the compound with no order keys, no limit, no offset and a base of 0, then the arm lists.
  // The default lists value is a count of 0, meaning that no arm has subplans.
  return w.u16(0).u8(0).u8(0).u16(0).raw(lists);
}

// Apart from the tag checks, this is about the nesting budget of 16 units. A subplan takes one
// unit for itself, each nested subplan takes one, and a derived table used as its body takes one
// more.
TEST(PlanReaderSubplan, Refusals) {
  // With a derived body, 14 nested subplans give 1 + 1 + 14 = 16 and fit, while 15 give 17 and are
  // refused. With a SELECT body the same step comes one later, at 16 nested ones.
  std::vector<ReadCase> cases = {
      {"select body", subplan(), ""},
      {"kind 3", subplan(3), "bad subplan kind tag"},
      {"slot type 7", subplan(0, 7), ""},
      {"slot type 8", subplan(0, 8), "bad subplan slot type tag 8"},
      {"1024 correlation args", subplan(0, 0, 1024), ""},
      {"1025 correlation args", subplan(0, 0, 1025), "too many subplan correlation args"},
      {"body tag 3", subplan(0, 0, 0, W().u8(3)), "bad subplan body tag 3"},
      {"compound body", subplan(0, 0, 0, W().u8(1).raw(compound(2))), ""},
      {"derived body", subplan(0, 0, 0, W().u8(2).raw(derived())), ""},
      {"15 nested subplans", subplan(0, 0, 0, {}, 15), ""},
      // The subplan and its 15 nested ones spend the whole budget.
      {"16 nested subplans", subplan(0, 0, 0, {}, 16), "too many subplans in plan"},
      {"14 nested and a derived body", subplan(0, 0, 0, W().u8(2).raw(derived()), 14), ""},
      {"15 nested and a derived body", subplan(0, 0, 0, W().u8(2).raw(derived()), 15), "too many subplans in plan"},
      {"nested count 200 over too few bytes",
       [] {
         // The last byte of a default subplan is its nested count. Setting it to 200 promises
         // subplans that are not there, and the input ends right after it. The expected answer is
         // truncation and not the budget message, although 200 is far over the budget.
         W w = subplan();
         w.b.back() = 200;
         return Bytes(w);
       }(),
       kTrunc},
  };
  check_cases(cases, subplan_reader);

  // Two levels of nesting spend three units.
  Subplan leaf;
  Subplan mid;
  // push_back stores a copy, so the tree must be built from the inside out. If top took mid before
  // mid had its leaf, top would hold only one level.
  mid.nested.push_back(leaf);
  Subplan top;
  top.nested.push_back(mid);
  Bytes b;
  plan::write_subplan(b, top);
  PlanReader r(b);
  NestingBudget budget;
  auto back = plan::read_subplan(r, budget);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, top);
  // top, mid and leaf each take one unit. The budget is checked after the call because the reader
  // works on the caller's object, and that is how several reads within one plan share a single
  // limit.
  EXPECT_EQ(budget.units, kMaxPlanSubplans - 3);
}

// A compound has two limits on subplans: 16 for one arm and the shared budget for all arms
// together. The table reaches each of them separately.
TEST(PlanReaderCompound, Refusals) {
  // Writes the number of lists and then, for each arm, a one-byte count with that many subplans.
  // The counts may differ in number from the arms, which is how the mismatch case is made.
  auto lists = [](std::vector<size_t> counts) {
    W w;
    w.u8(static_cast<unsigned>(counts.size()));
    for (size_t n : counts) w.u8(static_cast<unsigned>(n)).times(n, [](W& x) { x.raw(subplan()); });
    return Bytes(w);
  };
  // 17 subplans in one arm are refused on the count byte alone, since nothing follows it. The 16 +
  // 1 case passes the limit of each arm and fails only on the total. Arm tags are not the body
  // tags used elsewhere: a derived table is 1 as an arm but 2 as a subplan body. The last three
  // cases are written by hand because compound() leaves the order keys and the limit empty.
  std::vector<ReadCase> cases = {
      {"2 arms", compound(2), ""},
      {"64 arms", compound(64), ""},
      {"0 arms", compound(0), "compound arm count out of range"},
      {"1 arm", compound(1), "compound arm count out of range"},
      {"65 arms", compound(65), "compound arm count out of range"},
      {"operator 4", compound(3, 4), "bad set-operator tag 4"},
      {"derived arm", compound(2, 0, W().u8(1).raw(derived())), ""},
      {"arm tag 2", compound(2, 0, W().u8(2)), "bad compound arm tag 2"},
      {"3 arms with 3 lists", compound(3, 0, {}, lists({1, 0, 2})), ""},
      {"3 arms with 2 lists", compound(3, 0, {}, lists({0, 0})),
       "compound arm-subplan list count does not match arm count"},
      {"16 subplans in one arm", compound(2, 0, {}, lists({16, 0})), ""},
      {"17 subplans in one arm", compound(2, 0, {}, W().u8(2).u8(17)), "too many subplans in one compound arm"},
      {"16 + 1 subplans across arms", compound(2, 0, {}, lists({16, 1})), "too many subplans in plan"},
      {"65 order keys", W().u8(2).u8(0).u8(0).raw(minimal_select()).u8(0).raw(minimal_select()).u16(65),
       "too many order-by items in plan"},
      {"direction 4",
       W().u8(2).u8(0).u8(0).raw(minimal_select()).u8(0).raw(minimal_select()).u16(1).u16(0).u8(4),
       "bad order direction"},
      {"limit tag 3",
       W().u8(2).u8(0).u8(0).raw(minimal_select()).u8(0).raw(minimal_select()).u16(0).u8(3),
       "bad limit tag 3"},
  };
  check_cases(cases, compound_reader);

  CompoundPlan c;
  // Three arms need two operators, and the two differ, so a reader that reversed them would be
  // noticed. The middle arm has an empty list between two filled ones, so lists that slipped to
  // the wrong arm would be noticed as well.
  c.arms = {SelectPlan{}, SelectPlan{}, SelectPlan{}};
  c.set_ops = {SetOp::Except, SetOp::Intersect};
  c.arm_subplans = {{Subplan{}}, {}, {Subplan{}, Subplan{}}};
  Bytes b;
  plan::write_compound(b, c);
  PlanReader r(b);
  NestingBudget budget;
  auto back = plan::read_compound(r, budget);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
  EXPECT_EQ(back->set_ops[0], SetOp::Except);
}

// `depth` derived tables, each the body of the one before.
W nested_derived(size_t depth) {
  W w;
  // Opens depth - 1 tables, each ending in body tag 2, so the next table in the stream becomes its
  // body. Writing the bound as i + 1 < depth avoids subtracting from an unsigned value.
  for (size_t i = 0; i + 1 < depth; ++i) w.str("d").u16(1).str("c").u8(1).u8(1).u8(2);
  w.raw(derived());
  // Closes the opened tables with their outer SELECT, base and zero subplans. For depth = 3 this
  // makes two heads, one complete derived table and two tails. All tails are alike, so it does not
  // matter that the innermost table is closed first.
  for (size_t i = 0; i + 1 < depth; ++i) w.raw(minimal_select()).u16(0).u8(0);
  return w;
}

// A compound whose first arm is a derived table whose body is again a
// compound, `depth` times over; neither draws on the subplan budget.
W alternating(size_t depth) {
  W w;
  // Only opens the levels: each pass stops right after a body tag, and the next pass is that body.
  // Because the input is built in loops and not by recursion, 50000 pairs can be written without
  // deep calls in the test itself.
  for (size_t i = 0; i < depth; ++i) {
    w.u8(2).u8(0).u8(1).str("d").u16(1).str("c").u8(1).u8(1);  // compound, derived first arm
    w.u8(i + 1 == depth ? 0 : 1);                                // its body: compound, or SELECT at the bottom
  }
  w.raw(minimal_select());
  // Closes the pairs from the inside out. Within a pair the derived first arm has to be finished
  // before the second arm, and the fields of the compound come last.
  for (size_t i = 0; i < depth; ++i) {
    w.raw(minimal_select()).u16(0).u8(0);             // the derived arm's outer SELECT, base, subplans
    w.u8(0).raw(minimal_select());                    // the compound's second arm
    w.u16(0).u8(0).u8(0).u16(0).u8(0);                // ORDER BY, LIMIT, OFFSET, base, lists
  }
  return w;
}

// Read directly, a derived table takes no unit for itself. That is why 16 own subplans fit here,
// while a subplan, which pays for itself, has room for only 15 nested ones.
TEST(PlanReaderDerived, Refusals) {
  // The low four bits of the affinity byte must be 1 to 5 and the high four 0 to 2. 0x25 is
  // collation 2 with affinity 5 and passes, 0x31 fails on collation 3, and 0x10 has a good
  // collation but affinity 0. The case with 17 own subplans stops at the count, which shows that
  // the count is judged before a subplan is read.
  std::vector<ReadCase> cases = {
      {"one column", derived(), ""},
      {"empty name", derived(1, 1, 1, {}, 0, ""), ""},
      {"4096 columns", derived(4096), ""},
      {"4097 columns", derived(4097), "derived-table column count out of range"},
      {"0 columns", derived(0), "derived-table column count out of range"},
      {"type 7 and affinity 5", derived(1, 7, 5), ""},
      {"type 8", derived(1, 8), "bad derived-table column type tag 8"},
      {"type 0", derived(1, 0), "bad derived-table column type tag 0"},
      {"affinity 6", derived(1, 1, 6), "bad column affinity tag 6"},
      {"affinity 0", derived(1, 1, 0), "bad column affinity tag 0"},
      // The affinity byte's high four bits hold the column's collation.
      {"affinity 5, rtrim", derived(1, 1, 0x25), ""},
      {"affinity 1, nocase", derived(1, 1, 0x11), ""},
      {"collation 3", derived(1, 1, 0x31), "bad column collation tag 3"},
      {"collation 15", derived(1, 1, 0xF1), "bad column collation tag 15"},
      {"nocase, affinity 0", derived(1, 1, 0x10), "bad column affinity tag 0"},
      {"body tag 3", derived(1, 1, 1, W().u8(3)), "bad derived-table body tag 3"},
      {"compound body", derived(1, 1, 1, W().u8(1).raw(compound(2))), ""},
      {"16 own subplans", derived(1, 1, 1, {}, 16), ""},
      {"17 own subplans", W().str("d").u16(1).str("c").u8(1).u8(1).u8(0).raw(minimal_select()).raw(minimal_select())
                              .u16(0).u8(17),
       "too many derived-table body subplans"},
      // With the whole budget, the 17th derived table nested through bodies
      // is refused.
      {"17 derived tables deep", nested_derived(17), ""},
      {"18 derived tables deep", nested_derived(18), "plan nesting budget exhausted"},
  };
  check_cases(cases, derived_reader);
}

// A Binary column writes the affinity byte alone, as plans stored before
// collated columns did, so their bytes and hashes stay what they were; a
// collated column reads back with its collation.
TEST(PlanReaderDerived, ColumnCollationsShareTheAffinityByte) {
  // The three columns cover the three collations. Affinity Text is 3 and Blob is 4, so the
  // expected bytes are 3, then 16 + 3 = 0x13, then 2 * 16 + 4 = 0x24.
  const std::vector<DerivedColumn> cols = {{"a", ColumnType::Text, Affinity::Text, Collation::Binary},
                                           {"b", ColumnType::Text, Affinity::Text, Collation::NoCase},
                                           {"c", ColumnType::Any, Affinity::Blob, Collation::Rtrim}};
  Bytes out;
  plan::write_derived_columns(out, cols);
  const Bytes expected = W().u16(3).str("a").u8(4).u8(3).str("b").u8(4).u8(0x13).str("c").u8(7).u8(0x24);
  EXPECT_EQ(out, expected);
  PlanReader r(out);
  auto back = plan::read_derived_columns(r, 8, "count", "type {}");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, cols);
}

// Compounds and derived arms cost no budget units, so the subplan budget alone would let this
// pattern nest without end. The readers therefore need a bound on levels too, and both limits
// report the same message. The limit is probed in steps of two, because a pair adds two levels.
TEST(PlanReaderDerived, CompoundsAndDerivedTablesAlternateOnlySoDeep) {
  // 32 compound/derived pairs are 64 levels; one more pair goes past it.
  check_cases({{"64 levels", alternating(32), ""},
               {"66 levels", alternating(33), "plan nesting budget exhausted"}},
              compound_reader);
  // Far deeper input stops at the bound too, without exhausting the stack.
  check_cases({{"100000 levels", alternating(50000), "plan nesting budget exhausted"}}, compound_reader);
}

// Statement tag 2, a table number, then the row count and the row width. The caller must add rows
// * width sources after it, or none when either of them is 0.
W insert_head(unsigned rows, unsigned width) { return W().u8(2).u32(0).u16(rows).u16(width); }
// The INSERT tail after the sources: no SELECT, no check, abort, no RETURNING.
W insert_tail(const Bytes& on_conflict = W().u8(0)) { return W().u8(0).u8(0).raw(on_conflict).u8(0); }
// Conflict tag 2, the probe, the counted target columns and the counted assignments, each of them
// a slot and a program. The probe is passed as bytes so that a case can give it an unknown tag.
W do_update(const Bytes& probe, size_t targets, size_t sets) {
  W w;
  w.u8(2).raw(probe).u16(static_cast<unsigned>(targets)).times(targets, [](W& x) { x.u16(0); });
  w.u16(static_cast<unsigned>(sets)).times(sets, [](W& x) { x.u16(0).raw(col0()); });
  return w.u8(0);
}
// The same column layout as inside derived(), made separately because the recursive CTE and the
// derived statement have limits and messages of their own.
W columns(size_t n, unsigned type = 1, unsigned affinity = 1) {
  W w;
  w.u16(static_cast<unsigned>(n)).times(n, [&](W& x) { x.str("c").u8(type).u8(affinity); });
  return w;
}
// Statement tag 12 with a name, the columns, the union_all byte and three SELECT bodies. union_all
// is a number so that the value 2 can be tried.
W cte(const Bytes& cols, unsigned union_all = 1) {
  return W().u8(12).str("r").raw(cols).u8(union_all).raw(minimal_select()).raw(minimal_select()).raw(minimal_select());
}
// Statement tag 13, followed by the fields of a derived table with a SELECT body and no subplans
// of its own.
W derived_stmt(const Bytes& cols) {
  return W().u8(13).str("d").raw(cols).u8(0).raw(minimal_select()).raw(minimal_select()).u16(0).u8(0);
}

// The first byte picks the statement, with 1 to 13 known, and the table covers the values just
// outside as well. A statement reuses the readers tested above, so the inner cases here mostly
// check that their refusals come through unchanged.
TEST(PlanReaderStatement, Refusals) {
  // Savepoint names have a u16 length, unlike the u32 of plan strings. The first INSERT case has a
  // column map of two entries, where tag 0 stands alone and tag 1 is followed by a u16. Source
  // kinds differ in size as well: 0 and 1 take a u16, 2 takes nothing and 3 takes a program. Width
  // 1025 is refused even with zero rows, when no source would be read.
  std::vector<ReadCase> cases = {
      {"statement 0", W().u8(0), "bad statement tag 0"},
      {"statement 14", W().u8(14), "bad statement tag 14"},
      {"begin", W().u8(5), ""},
      {"commit", W().u8(6), ""},
      {"rollback", W().u8(7), ""},
      {"select", W().u8(1).raw(minimal_select()), ""},
      {"compound", W().u8(8).raw(compound(2)), ""},
      {"savepoint", W().u8(9).u16(2).text("sp"), ""},
      {"release with an empty name", W().u8(10).u16(0), "empty savepoint name"},
      {"rollback to with a name not utf-8", W().u8(11).u16(1).u8(0xFE), "savepoint name is not valid utf-8"},
      {"savepoint name past the end", W().u8(9).u16(5).text("ab"), kTrunc},
      {"insert R=0 W=0 with a SELECT source",
       W().raw(insert_head(0, 0)).u8(1).raw(minimal_select()).u16(2).u8(0).u8(1).u16(0).u8(0).u8(0).u8(0), ""},
      {"insert R=2 W=0", W().raw(insert_head(2, 0)).raw(insert_tail()), ""},
      {"insert W=1024", W().raw(insert_head(1, 1024)).times(1024, [](W& x) { x.u8(2); }).raw(insert_tail()), ""},
      {"insert W=1025", W().raw(insert_head(0, 1025)), "INSERT row width out of range"},
      {"every source kind", W().raw(insert_head(1, 4)).u8(0).u16(0).u8(1).u16(0).u8(2).u8(3).raw(col0())
                                .raw(insert_tail()),
       ""},
      {"source kind 4", W().raw(insert_head(1, 1)).u8(4), "bad insert source tag 4"},
      {"from_select tag 2", W().raw(insert_head(0, 0)).u8(2), "bad from_select tag 2"},
      {"col_map of 1025", W().raw(insert_head(0, 0)).u8(1).raw(minimal_select()).u16(1025),
       "INSERT \xE2\x80\xA6 SELECT col_map out of range"},
      {"col_map entry 2", W().raw(insert_head(0, 0)).u8(1).raw(minimal_select()).u16(1).u8(2),
       "bad col_map tag 2"},
      {"with_check marker 2", W().raw(insert_head(0, 0)).u8(0).u8(2), "bad optional-program tag 2"},
      {"on conflict do nothing", W().raw(insert_head(0, 0)).raw(insert_tail(W().u8(1))), ""},
      {"on conflict replace", W().raw(insert_head(0, 0)).raw(insert_tail(W().u8(3))), ""},
      {"on conflict 4", W().raw(insert_head(0, 0)).u8(0).u8(0).u8(4), "bad ON CONFLICT tag 4"},
      {"do update by index", W().raw(insert_head(0, 0)).raw(insert_tail(do_update(W().u8(1).u32(2), 1, 1))), ""},
      {"probe tag 2", W().raw(insert_head(0, 0)).raw(insert_tail(do_update(W().u8(2), 0, 0))),
       "bad conflict-probe tag 2"},
      {"probe index cut short", W().raw(insert_head(0, 0)).u8(0).u8(0).u8(2).u8(1).u8(0).u8(0).u8(0), kTrunc},
      {"1024 conflict targets", W().raw(insert_head(0, 0)).raw(insert_tail(do_update(W().u8(0), 1024, 0))), ""},
      {"1025 conflict targets", W().raw(insert_head(0, 0)).raw(insert_tail(do_update(W().u8(0), 1025, 0))),
       "too many conflict-target columns in plan"},
      {"1025 conflict assignments", W().raw(insert_head(0, 0)).u8(0).u8(0).u8(2).u8(0).u16(0).u16(1025),
       "too many SET assignments in plan"},
      {"returning tag 2", W().raw(insert_head(0, 0)).u8(0).u8(0).u8(0).u8(2), "bad optional-projection tag 2"},
      {"returning present and empty", W().raw(insert_head(0, 0)).u8(0).u8(0).u8(0).u8(1).u16(0), ""},
      {"returning of 4096", W().raw(insert_head(0, 0)).u8(0).u8(0).u8(0).u8(1).raw(projection(4096)), ""},
      {"returning of 4097", W().raw(insert_head(0, 0)).u8(0).u8(0).u8(0).u8(1).u16(4097),
       "too many RETURNING items in plan"},
      {"update", W().u8(3).u32(0).u8(0).u8(0).u8(0).u16(1).u16(0).raw(col0()).u8(0).u8(0), ""},
      {"update with 1025 assignments", W().u8(3).u32(0).u8(0).u8(0).u8(0).u16(1025),
       "too many SET assignments in plan"},
      {"update with a bad path", W().u8(3).u32(0).u8(9), "bad access path tag 9"},
      {"delete", W().u8(4).u32(0).u8(0).u8(0).u8(1).raw(col0()).u8(0), ""},
      {"delete cut short", W().u8(4).u32(0).u8(0).u8(0), kTrunc},
      {"recursive cte", cte(columns(2)), ""},
      {"recursive cte with 1024 columns", cte(columns(1024)), ""},
      {"recursive cte with 0 columns", cte(columns(0)), "recursive CTE column count out of range"},
      {"recursive cte with 1025 columns", cte(columns(1025)), "recursive CTE column count out of range"},
      {"recursive cte type 0", cte(columns(1, 0)), "bad recursive CTE column type tag 0"},
      {"recursive cte type 8", cte(columns(1, 8)), "bad recursive CTE column type tag 8"},
      {"recursive cte affinity 6", cte(columns(1, 1, 6)), "bad column affinity tag 6"},
      {"recursive cte union_all 2", cte(columns(1), 2), "bad recursive CTE union_all byte 2"},
      {"derived statement", derived_stmt(columns(1024)), ""},
      {"derived statement with 1025 columns", derived_stmt(columns(1025)), "derived-table column count out of range"},
      {"derived statement type 8", derived_stmt(columns(1, 8)), "bad derived-table column type tag 8"},
      {"derived statement affinity 0", derived_stmt(columns(1, 1, 0)), "bad column affinity tag 0"},
  };
  // A derived table as a whole statement may have 1024 columns, not the 4096 allowed where one is
  // nested. RETURNING may be present with zero items, which is accepted and differs in the bytes
  // from having no RETURNING.
  check_cases(cases, statement_reader);
}

// The table above shows that conflict tags 1 and 3 are accepted but not what they turn into. If
// the two were exchanged, an insert would overwrite rows where it should skip them, so the kinds
// are checked here.
TEST(PlanReaderStatement, OnConflictKindsReadBack) {
  auto read = [](const Bytes& b) {
    PlanReader r(b);
    NestingBudget budget;
    return plan::read_statement(r, budget);
  };
  auto replace = read(W().raw(insert_head(0, 0)).raw(insert_tail(W().u8(3))));
  ASSERT_TRUE(replace.ok());
  EXPECT_TRUE(std::holds_alternative<OnConflict::Replace>(replace->get<InsertPlan>()->on_conflict.node));
  auto nothing = read(W().raw(insert_head(0, 0)).raw(insert_tail(W().u8(1))));
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(std::holds_alternative<OnConflict::DoNothing>(nothing->get<InsertPlan>()->on_conflict.node));
  // Rows of width 0 take no bytes of their own. The row count from the head has to be kept all the
  // same, so two empty rows must come back as two and not as none.
  auto empty_rows = read(W().raw(insert_head(2, 0)).raw(insert_tail()));
  ASSERT_TRUE(empty_rows.ok());
  EXPECT_EQ(empty_rows->get<InsertPlan>()->rows.size(), 2u);
}

}  // namespace
}  // namespace orvane::testing
