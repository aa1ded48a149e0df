// The plan envelope, decode order, hashing, the round-trip property and the
// damage test: every prefix and single-byte mutations of real encodings end
// in an error value, never a crash.
#include <gtest/gtest.h>

#include <random>

#include "plan/plan_bytes.h"
#include "plan/random_plan.h"

namespace orvane::testing {
namespace {

const std::string kTrunc = "truncated plan";

// The envelope tail after the session keys: no stamps, no constants, the
// given subplan count byte, an empty footprint and a BEGIN statement.
Bytes tail(unsigned subplans = 0) { return W().u16(0).u16(0).u8(subplans).raw(empty_footprint()).u8(5); }

W stamps(size_t n) {
  W w;
  w.u16(static_cast<unsigned>(n)).times(n, [](W& x) { x.u32(1).u64(2).raw(Bytes(32, 3)); });
  return w;
}

W subplans(size_t n, bool last_derived = false) {
  W w;
  w.u8(static_cast<unsigned>(n));
  for (size_t i = 0; i < n; ++i) {
    w.u8(0).u16(0).u8(0).u16(0);
    if (last_derived && i + 1 == n) {
      // A derived body: name, one column, SELECT body, outer SELECT, base, no subplans.
      w.u8(2).str("d").u16(1).str("c").u8(1).u8(1).u8(0).raw(minimal_select()).raw(minimal_select()).u16(0).u8(0);
    } else {
      w.u8(0).raw(minimal_select());
    }
    w.u8(0);
  }
  return w;
}

TEST(PlanEnvelope, Refusals) {
  const std::vector<uint8_t> typed3 = {1, 4, 7};
  std::vector<ReadCase> cases = {
      {"empty input", W(), kTrunc},
      {"format 0", W().u8(0), "unknown plan format 0"},
      {"format 0x47", W().u8(0x47), "unknown plan format 71"},
      {"format 64", W().u8(64), "unknown plan format 64"},
      {"format 255", W().u8(255), "unknown plan format 255"},
      {"32 bytes", W().u8('F').raw(Bytes(31, 0)), kTrunc},
      {"34 bytes", W().u8('F').raw(Bytes(33, 0)), kTrunc},
      {"no parameters, nothing else", W().raw(envelope_head({})).raw(tail()), ""},
      {"parameter tag 8", W().raw(envelope_head({1, 8})).raw(tail()), "bad param type tag 8"},
      {"parameter tags cut short", W().u8('F').raw(Bytes(32, 0)).u16(3).u8(1), kTrunc},
      {"S > P", W().raw(params_head({1})).u16(2), "more session-context slots than parameters"},
      {"S = P, all typed", W().raw(envelope_head(typed3, {"a", "b", "c"})).raw(tail()), ""},
      {"S = P with one subplan", W().raw(envelope_head(typed3, {"a", "b", "c"})).u16(0).u16(0).raw(subplans(1)),
       "more reserved slots than parameters"},
      {"session key not utf-8", W().raw(params_head({1})).u16(1).u16(1).u8(0xFF), "session-context key is not valid utf-8"},
      {"empty session key", W().raw(params_head({1})).u16(1).u16(0), "empty session-context key"},
      {"session slot without a type", W().raw(params_head({1, 0})).u16(1).u16(1).text("k"),
       "session-context slot has no inferred type"},
      {"untyped ordinary parameter", W().raw(envelope_head({0, 1}, {"k"})).raw(tail()), ""},
      {"session key past the end", W().raw(params_head({1})).u16(1).u16(4).text("k"), kTrunc},
      {"1024 stamps", W().raw(envelope_head({})).raw(stamps(1024)).u16(0).u8(0).raw(empty_footprint()).u8(5), ""},
      {"1025 stamps", W().raw(envelope_head({})).u16(1025), "too many policy stamps in plan"},
      {"stamps cut short", W().raw(envelope_head({})).u16(2).u32(1).u64(2).raw(Bytes(32, 0)).u32(1), kTrunc},
      {"a constant", W().raw(envelope_head({})).u16(0).u16(1).u8(1).i64(7).u8(0).raw(empty_footprint()).u8(5), ""},
      {"a damaged constant", W().raw(envelope_head({})).u16(0).u16(1).u8(9), "invalid value tag 9"},
      {"16 subplans", W().raw(envelope_head(std::vector<uint8_t>(16, 0))).u16(0).u16(0).raw(subplans(16))
                          .raw(empty_footprint()).u8(1).raw(minimal_select()),
       ""},
      {"15 subplans, one with a derived body",
       W().raw(envelope_head(std::vector<uint8_t>(15, 0))).u16(0).u16(0).raw(subplans(15, true))
           .raw(empty_footprint()).u8(5),
       ""},
      {"16 subplans, the last with a derived body",
       W().raw(envelope_head(std::vector<uint8_t>(16, 0))).u16(0).u16(0).raw(subplans(16, true)),
       "plan nesting budget exhausted"},
      {"17 subplans", W().raw(envelope_head(std::vector<uint8_t>(17, 0))).u16(0).u16(0).u8(17),
       "too many subplans in plan"},
      {"S + N > P", W().raw(envelope_head({1, 1}, {"k"})).u16(0).u16(0).u8(2), "more reserved slots than parameters"},
      {"a damaged footprint", W().raw(envelope_head({})).u16(0).u16(0).u8(0).u16(0).u16(0).u64(0).u8(2),
       "bad read_only flag"},
      {"no statement", W().raw(envelope_head({})).u16(0).u16(0).u8(0).raw(empty_footprint()), kTrunc},
      {"one trailing byte", W().raw(envelope_head({})).raw(tail()).u8(0), "trailing bytes in plan"},
  };
  check_cases(cases, [](plan::PlanReader& r) {
    // read_plan takes the whole input; hand it over and mark it consumed.
    std::span<const uint8_t> all = *r.raw(r.remaining());
    return plan::read_plan(all);
  });
  // Envelope before footprint and statement: 35 + 2 + 2 + 2 + 1 bytes.
  EXPECT_EQ(W().raw(envelope_head({})).u16(0).u16(0).u8(0).b.size(), 42u);
}

TEST(PlanEnvelope, OlderFormatsAreSchemaMismatches) {
  for (uint8_t format : {1, 2, 63}) {
    Bytes b = W().u8(format).raw(Bytes(60, 0));
    auto r = plan::read_plan(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::SchemaMismatch) << int(format);
  }
}

Schema one_table_schema() {
  TableDef t;
  t.name = "t";
  ColumnDef id;
  id.name = "id";
  id.column_type = ColumnType::Int64;
  id.nullable = false;
  id.affinity = Affinity::Integer;
  ColumnDef v;
  v.name = "v";
  v.column_type = ColumnType::Text;
  v.affinity = Affinity::Text;
  t.columns = {id, v};
  t.primary_key = {0};
  auto s = Schema::from_tables({t});
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().display());
  return s.ok() ? std::move(s).value() : Schema{};
}

TEST(PlanDecode, SchemaCheckComesAfterTheWholeBody) {
  Schema schema = one_table_schema();
  CompiledPlan p = PlanBuilder(schema).params({ColumnType::Int64}).select(
      SelectBuilder(0).pk_point({param_key(0)}).columns({0, 1}).build());
  EncodedPlan bytes = plan::encode_plan(p);
  auto back = plan::decode_plan(bytes, schema);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, p);

  Schema other;  // the empty schema hashes differently
  auto mismatch = plan::decode_plan(bytes, other);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().kind(), ErrorKind::SchemaMismatch);

  // The same plan with its statement cut short reports the damage, not the
  // schema.
  EncodedPlan cut(bytes.begin(), bytes.end() - 1);
  auto damaged = plan::decode_plan(cut, other);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(damaged.error().message(), kTrunc);
}

TEST(PlanHash, IsBlake3OfTheEncodingTheSchemaHashAndVersion) {
  Schema schema = one_table_schema();
  CompiledPlan p = PlanBuilder(schema).params({ColumnType::Int64, ColumnType::Text}).session_slot("a").select(
      SelectBuilder(0).filter(col_cmp_param(Op::Eq, 0, 0)).columns({1}).build());
  p.param_types[1] = 4;
  EncodedPlan bytes = plan::encode_plan(p);
  Blake3 h;
  h.update(bytes.data(), bytes.size());
  h.update(p.schema_hash.data(), 32);
  const uint8_t one[4] = {1, 0, 0, 0};
  h.update(one, 4);
  EXPECT_EQ(plan::plan_hash(p).bytes, h.digest());

  // Any change of the encoding changes the hash: a parameter tag, the order
  // of the session keys.
  CompiledPlan tag = p;
  tag.param_types[0] = 2;
  EXPECT_NE(plan::plan_hash(tag), plan::plan_hash(p));
  CompiledPlan keys = p;
  keys.param_types = {4, 4};
  keys.session_slots = {"a", "b"};
  CompiledPlan swapped = keys;
  swapped.session_slots = {"b", "a"};
  EXPECT_NE(plan::plan_hash(keys), plan::plan_hash(swapped));
}

TEST(PlanRoundTrip, RandomPlansComeBackEqualWithEqualHashes) {
  RandomPlans gen(20261213);
  for (int i = 0; i < 2000; ++i) {
    CompiledPlan p = gen.plan();
    EncodedPlan bytes = plan::encode_plan(p);
    auto back = plan::read_plan(bytes);
    ASSERT_TRUE(back.ok()) << "plan " << i << ": " << back.error().display();
    ASSERT_EQ(*back, p) << "plan " << i;
    ASSERT_EQ(plan::encode_plan(*back), bytes) << "plan " << i;
    ASSERT_EQ(plan::plan_hash(*back), plan::plan_hash(p)) << "plan " << i;
  }
}

// Reading damaged bytes must end in an error value or, for a mutation that
// happens to leave a readable plan, in a plan that encodes back to exactly
// those bytes. Anything else (a crash, a sanitizer report, a plan that does
// not match its bytes) fails.
void check_damaged(const Bytes& bytes, const char* what, size_t at) {
  auto r = plan::read_plan(bytes);
  if (r.ok()) {
    EXPECT_EQ(plan::encode_plan(*r), bytes) << what << " at " << at;
  } else {
    EXPECT_TRUE(r.error().kind() == ErrorKind::Corrupt || r.error().kind() == ErrorKind::SchemaMismatch)
        << what << " at " << at << ": " << r.error().display();
  }
}

TEST(PlanDamage, EveryPrefixAndSingleByteMutationsEndInAnError) {
  RandomPlans gen(7);
  std::mt19937_64 rng(99);
  for (int i = 0; i < 24; ++i) {
    Bytes bytes = plan::encode_plan(gen.plan());
    for (size_t n = 0; n < bytes.size(); ++n) {
      auto r = plan::read_plan(std::span<const uint8_t>(bytes.data(), n));
      EXPECT_FALSE(r.ok()) << "prefix " << n << " of plan " << i;
    }
    for (int m = 0; m < 300; ++m) {
      Bytes damaged = bytes;
      size_t at = rng() % damaged.size();
      damaged[at] = static_cast<uint8_t>(rng() % 3 == 0 ? damaged[at] ^ 1 : rng());
      check_damaged(damaged, "mutation", at);
    }
  }
}

}  // namespace
}  // namespace orvane::testing
