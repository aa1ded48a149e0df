// The lens registry: class words, records of both versions, creation with
// verification on the probe corpus, loading and the listing.
#include "database/rretl/lens.h"

#include <bit>

#include "rretl/run_fixture.h"

namespace orvane::rretl_test {
namespace {

// Checks how a lens, a stored forward function with an inverse and sometimes a residual extractor,
// is registered, refused, listed and loaded. Creation runs the probe corpus through the functions
// and reports how many values it verified, or the first failure; the corpus, the probes and the
// failure texts are also tested by themselves. The fixture adds a common set of stored functions
// after the base set-up, and tests refer to them by name, such as `keep`, `zero` and `mask`. Some
// tests write lens records directly, bypassing creation, to see how listing and loading treat
// damaged records and missing definitions.
class Lenses : public RunDb {
 protected:
  void SetUp() override {
    RunDb::SetUp();
    define_common();
  }
  // Folds both outcomes into one string, the verified sample count or the error text, so a table
  // can hold either as its expectation. The inverse comes before rex here but after it in
  // create_lens, because rex has a default and defaulted parameters must come last.
  std::string create(std::string_view name, LensClass cls, std::string_view f, std::string_view inv,
                     std::optional<std::string_view> rex = std::nullopt,
                     std::optional<ColumnType> type = std::nullopt, std::vector<Value> probes = {}) {
    auto r = create_lens(*db_, name, cls, f, rex, inv, type, probes);
    return r.ok() ? std::to_string(*r) : r.error().display();
  }
};

TEST(LensClassWords, OnlyTheExactWordsParse) {
  struct Case {
    std::string word;
    std::optional<LensClass> expected;
  };
  const std::vector<Case> cases = {{"bijective", LensClass::Bijective}, {"residual", LensClass::Residual},
                                   {"lossy", LensClass::Lossy},         {"Bijective", std::nullopt},
                                   {"", std::nullopt},                  {"lossy ", std::nullopt}};
  for (const Case& c : cases) {
    auto got = parse_lens_class(c.word);
    if (c.expected) {
      ASSERT_TRUE(got.ok()) << c.word;
      EXPECT_EQ(*got, *c.expected);
      // Printing the parsed class must give the word back, which ties the two directions together.
      EXPECT_EQ(lens_class_word(*got), c.word);
    } else {
      ASSERT_FALSE(got.ok()) << c.word;
      EXPECT_EQ(got.error().display(),
                "unsupported: unknown lens class `" + c.word + "` \u2014 expected bijective, residual or lossy");
    }
  }
}

TEST(ProbeCorpus, FixedValuesThenTheGeneratedSteps) {
  auto corpus = lens::probe_corpus(1);
  ASSERT_TRUE(corpus.ok());
  ASSERT_EQ(corpus->size(), 232u);
  struct Case {
    size_t index;  // from 1, as the corpus is numbered
    Value expected;
  };
  // Entries 41 to 43 come from one integer: the integer, its double, and that double divided by
  // 7.0. Entries 44 and 47 are integers again, three places apart. The blob states its length
  // because its first byte is zero, where a plain literal would end.
  const std::vector<Case> cases = {
      {1, Value::null()},
      {7, Value::integer(INT64_MIN)},
      {16, Value::real(-0.0)},
      {19, Value::real(std::bit_cast<double>(0x7FF8000000000000ULL))},
      {23, Value::real(std::bit_cast<double>(0x0000000000000001ULL))},
      {29, Value::real(std::bit_cast<double>(0x400921FB54442D18ULL))},
      {33, Value::text("e\xCC\x81")},
      {37, Value::blob(std::string_view("\x00\x01\x02", 3))},
      {40, Value::timestamp(INT64_MAX)},
      {41, Value::integer(9181757771948286951LL)},
      {42, Value::real(static_cast<double>(9181757771948286951LL))},
      {43, Value::real(static_cast<double>(9181757771948286951LL) / 7.0)},
      {44, Value::integer(-1985777892596274208LL)},
      {47, Value::integer(3825608052996350135LL)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(values_equal_canonical((*corpus)[c.index - 1], c.expected))
        << c.index << ": " << (*corpus)[c.index - 1].debug_string();
  }
  // An unknown corpus id is refused; there is no fallback to corpus 1.
  auto other = lens::probe_corpus(2);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().display(), "unsupported: unknown probe corpus id 2");
}

TEST(ProbeFailureText, EveryVariant) {
  using K = lens::ProbeFailure::Kind;
  // What a, b and c mean depends on the kind. For a mismatch they are the input, its image and
  // what the inverse made of that; for a collision, the two inputs and the image they share; for a
  // refusing inverse, the input and its image, with c unused. Setting a residual turns the refusal
  // text from a single image into a pair.
  auto make = [](K kind, Value a, Value b, Value c, std::optional<Value> r = std::nullopt,
                 ColumnType declared = ColumnType::Any) {
    lens::ProbeFailure f;
    f.kind = kind;
    f.a = std::move(a);
    f.b = std::move(b);
    f.c = std::move(c);
    f.residual = std::move(r);
    f.declared = declared;
    return f.display();
  };
  struct Case {
    std::string got, expected;
  };
  const std::vector<Case> cases = {
      {make(K::InverseMismatch, Value::null(), Value::integer(0), Value::integer(0)),
       "not bijective: forward(Null) = Int(0), but inverse of that is Int(0), not Null"},
      {make(K::Collision, Value::integer(1), Value::integer(2), Value::text("a")),
       "not bijective: forward(Int(1)) and forward(Int(2)) are both Text(\"a\"), so at most one of them can be "
       "recovered"},
      {make(K::InverseRefuses, Value::integer(1), Value::integer(-1), Value::null()),
       "no round trip: forward(Int(1)) = Int(-1), but the inverse refuses it"},
      {make(K::InverseRefuses, Value::integer(1), Value::integer(-1), Value::null(), Value::text("r")),
       "no round trip: forward(Int(1)) = (Int(-1), residual Text(\"r\")), but the inverse refuses that pair"},
      {make(K::ResidualOutsideType, Value::boolean(false), Value::boolean(false), Value::null(), std::nullopt,
            ColumnType::Int64),
       "rex(Bool(false)) = Bool(false), outside the declared residual type `int64` \u2014 the declaration is "
       "verified, not advisory"},
      {make(K::NothingVerified, Value::null(), Value::null(), Value::null()),
       "the pair refused every input in the probe corpus, so the round trip was never exercised \u2014 nothing was "
       "verified"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST_F(Lenses, CreationVerifiesTheDeclaredClass) {
  struct Case {
    std::string name;
    LensClass cls;
    std::string f, inv;
    std::optional<std::string_view> rex;
    std::optional<ColumnType> type;
    std::vector<Value> probes;
    std::string expected;
  };
  // Values are probed in corpus order and the failing one is named. `zero` fails on the first
  // value, Null, because it maps Null to 0 and 0 to 0. `typed` gets past Null, so a Null residual
  // fits a declared int64, and stops at Bool(false). A lossy lens is registered with 0 samples,
  // although `keep` does not undo `mask`. The empty name is refused by the key limit of the system
  // records.
  const std::vector<Case> cases = {
      {"id", LensClass::Bijective, "keep", "keep", {}, {}, {}, "232"},
      // Repeated corpus values are verified and counted again.
      {"id2", LensClass::Bijective, "keep", "keep", {}, {}, {Value::integer(1), Value::integer(1)}, "234"},
      {"z", LensClass::Bijective, "zero", "zero", {}, {}, {},
       "unsupported: `z` was declared bijective but not bijective: forward(Null) = Int(0), but inverse of that is "
       "Int(0), not Null"},
      {"none", LensClass::Bijective, "refuse", "keep", {}, {}, {},
       "unsupported: `none` was declared bijective but the pair refused every input in the probe corpus, so the "
       "round trip was never exercised \u2014 nothing was verified"},
      {"back", LensClass::Bijective, "keep", "refuse", {}, {}, {},
       "unsupported: `back` was declared bijective but no round trip: forward(Null) = Null, but the inverse refuses "
       "it"},
      {"arity", LensClass::Bijective, "keep", "unmask", {}, {}, {},
       "unsupported: a bijective pair is forward/1 and inverse/1, got keep/1 and unmask/2"},
      {"rarity", LensClass::Residual, "mask", "keep", "keep", ColumnType::Any, {},
       "unsupported: a residual pair is forward/1 and inverse/2, got mask/1 and keep/1"},
      {"rexarity", LensClass::Residual, "mask", "unmask", "unmask", ColumnType::Any, {},
       "unsupported: the residual extractor is rex/1, got unmask/2"},
      {"missing", LensClass::Bijective, "keep", "nosuch", {}, {}, {},
       "unsupported: no stored function named `nosuch` \u2014 define it with `orvane fn define` first"},
      {"redact", LensClass::Residual, "mask", "unmask", "keep", ColumnType::Any, {}, "232"},
      {"typed", LensClass::Residual, "mask", "unmask", "keep", ColumnType::Int64, {},
       "unsupported: `typed` was declared residual but rex(Bool(false)) = Bool(false), outside the declared "
       "residual type `int64` \u2014 the declaration is verified, not advisory"},
      {"lossy", LensClass::Lossy, "mask", "keep", {}, {}, {}, "0"},
      {"", LensClass::Bijective, "keep", "keep", {}, {}, {},
       "unsupported: system record key must be 1..=1024 bytes, got 0 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(create(c.name, c.cls, c.f, c.inv, c.rex, c.type, c.probes), c.expected) << c.name;
  }
  // A refused lens leaves nothing behind.
  auto listed = lenses(*db_);
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> names;
  for (const LensInfo& l : *listed) names.push_back(l.name);
  // The listing is ordered by name, not by creation: `redact` was created before `lossy` but
  // follows it.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "id2", "lossy", "redact"}));
}

TEST_F(Lenses, RecordsOfBothVersionsAndDamagedOnes) {
  ASSERT_EQ(create("redact", LensClass::Residual, "mask", "unmask", "keep", ColumnType::Text), "unsupported: `redact` was declared residual but rex(Bool(false)) = Bool(false), outside the declared residual type `text` \u2014 the declaration is verified, not advisory");
  // The refused attempt above does not occupy the name, so the same lens can be created once the
  // declared type fits.
  ASSERT_EQ(create("redact", LensClass::Residual, "mask", "unmask", "keep", ColumnType::Any), "232");
  auto stored = db_->get_system_record("lens", "redact");
  ASSERT_TRUE(stored.ok() && stored.value());
  const std::string v2 = **stored;
  // Byte 0 is the record version, byte 1 the class, and the hashes start at byte 2. The sample
  // count starts at byte 102; 232 is beyond a signed char, hence the cast to uint8_t.
  ASSERT_EQ(v2.size(), 114u);
  EXPECT_EQ(v2[0], 2);
  EXPECT_EQ(v2[1], 1);
  EXPECT_EQ(static_cast<uint8_t>(v2[98]), 7);
  EXPECT_EQ(v2.substr(99, 3), std::string("\0\0\1", 3));
  EXPECT_EQ(static_cast<uint8_t>(v2[102]), 232);

  // Version 1: the same hashes, no rex, no residual type.
  std::string v1;
  v1.push_back(1);
  v1.push_back(0);
  // Bytes 2 to 65 hold the forward and inverse hashes, 32 bytes each; the rex hash that follows
  // them in version 2 is left out.
  v1 += v2.substr(2, 64);
  v1 += std::string("\0\1", 2);
  // A little-endian count of 7, read back below as samples. The explicit length is needed because
  // a plain literal would stop at its first zero byte.
  v1 += std::string("\x07\0\0\0", 4);
  v1 += std::string(8, '\0');
  v1.push_back('x');
  ASSERT_EQ(v1.size(), 81u);
  struct Case {
    std::string name, value;
    bool readable;
  };
  // The unreadable records are an unknown version byte, a record one byte short, a class byte of 3
  // and no bytes at all. They are stored directly, since create_lens would write a well-formed
  // record.
  const std::vector<Case> cases = {
      {"v1", v1, true},
      {"v3", std::string(1, '\3') + v2.substr(1), false},
      {"short", v2.substr(0, 113), false},
      {"class3", v2.substr(0, 1) + "\3" + v2.substr(2), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) ASSERT_TRUE(db_->put_system_record("lens", c.name, c.value).ok());
  auto listed = lenses(*db_);
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  // Unreadable records are left out without failing the listing: of six stored records, `redact`
  // and `v1` remain.
  ASSERT_EQ(listed->size(), 2u);
  const LensInfo& redact = (*listed)[0];
  EXPECT_EQ(redact.name, "redact");
  EXPECT_EQ(redact.cls, LensClass::Residual);
  EXPECT_TRUE(redact.rex_hash.has_value());
  EXPECT_EQ(redact.residual_type, ColumnType::Any);
  EXPECT_EQ(redact.samples, 232u);
  EXPECT_TRUE(redact.healthy);
  const LensInfo& old = (*listed)[1];
  EXPECT_EQ(old.name, "v1");
  EXPECT_EQ(old.cls, LensClass::Bijective);
  EXPECT_FALSE(old.rex_hash.has_value());
  EXPECT_FALSE(old.residual_type.has_value());
  EXPECT_EQ(old.samples, 7u);
  for (const Case& c : cases) {
    auto loaded = lens::load_lens(*db_, c.name);
    if (c.readable) {
      ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().display();
      EXPECT_FALSE(loaded->rex);
      EXPECT_EQ(loaded->forward_hash, redact.forward_hash);
    } else {
      ASSERT_FALSE(loaded.ok()) << c.name;
      // To the caller a damaged record looks the same as a name that was not registered.
      EXPECT_EQ(loaded.error().display(), "unsupported: no lens pair named `" + c.name + "`");
    }
  }
}

// A collision names the first input of the image it repeats; the same
// input again is no collision.
TEST_F(Lenses, ProbesNameTheFirstInputOfAnImage) {
  // Registered as lossy because that class is not probed; zero/zero would be refused as bijective,
  // and the test needs only its loaded functions.
  ASSERT_EQ(create("zz", LensClass::Lossy, "zero", "zero"), "0");
  ASSERT_EQ(create("redact", LensClass::Residual, "mask", "unmask", "keep", ColumnType::Any), "232");
  auto zz = lens::load_lens(*db_, "zz");
  auto redact = lens::load_lens(*db_, "redact");
  ASSERT_TRUE(zz.ok() && redact.ok());
  const auto text = [](const lens::ProbeOutcome& o) {
    return std::to_string(o.samples) + (o.failure ? ": " + o.failure->display() : "");
  };
  const auto pair = [&](std::vector<Value> probes) {
    return text(lens::probe_pair(*zz->forward, *zz->inverse, probes));
  };
  // `redact` with `zero` for rex: every output and residual pair is
  // ("redacted", 0).
  const auto residual = [&](std::vector<Value> probes) {
    return text(lens::probe_residual(*redact->forward, *zz->forward, *redact->inverse, probes, ColumnType::Any));
  };
  struct Case {
    std::string got, expected;
  };
  // In the second case the repeated 0 counts as a second sample. Then 5 maps to 0, the image that
  // already belongs to input 0, so the probe stops with 2 counted and 6 is not reached. The
  // inverse would also answer 0 for 5, a mismatch, but the collision takes precedence. With a
  // residual, output and residual must both repeat, though the text shows just the output.
  const std::vector<Case> cases = {
      {pair({Value::integer(0), Value::integer(0)}), "2"},
      {pair({Value::integer(0), Value::integer(0), Value::integer(5), Value::integer(6)}),
       "2: not bijective: forward(Int(0)) and forward(Int(5)) are both Int(0), so at most one of them can be "
       "recovered"},
      {residual({Value::integer(0), Value::integer(0)}), "2"},
      {residual({Value::integer(0), Value::integer(0), Value::integer(7)}),
       "2: not bijective: forward(Int(0)) and forward(Int(7)) are both Text(\"redacted\"), so at most one of them "
       "can be recovered"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST_F(Lenses, MissingBlobsAndReplacement) {
  // A lossy lens over hashes with no stored blob registers, lists as not
  // healthy and cannot be loaded.
  put_lens("ghost", LensClass::Lossy, std::string(64, 'a'), std::string(64, 'b'));
  // Registering the same pair twice under one name must give the same answer; what that answer is
  // stays open. The next call puts another pair under the name, and the listing then shows a
  // single `flip`.
  ASSERT_EQ(create("flip", LensClass::Bijective, "neg", "neg"), create("flip", LensClass::Bijective, "neg", "neg"));
  ASSERT_EQ(create("flip", LensClass::Bijective, "keep", "keep"), "232");
  auto listed = lenses(*db_);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "flip");
  EXPECT_EQ((*listed)[0].samples, 232u);
  EXPECT_TRUE((*listed)[0].healthy);
  EXPECT_EQ((*listed)[1].name, "ghost");
  EXPECT_FALSE((*listed)[1].healthy);
  auto ghost = lens::load_lens(*db_, "ghost");
  ASSERT_FALSE(ghost.ok());
  EXPECT_EQ(ghost.error().display(), "database corrupt: forward definition blob is missing");

  struct Case {
    std::string forward, inverse, rex, expected;
  };
  const std::string keep = (*listed)[0].forward_hash;
  // Two kinds of bad hash are told apart. Sixty-four letters `a` are well formed but have no blob,
  // and the text names the part that is missing. A hash cut to 63 characters, or one containing
  // `X`, is malformed and is refused under its field name before any blob is reported missing.
  const std::vector<Case> cases = {
      {keep, keep, "", ""},
      {keep, keep, keep, ""},
      {std::string(64, 'a'), keep, "", "database corrupt: forward definition blob is missing"},
      {keep, std::string(64, 'a'), "", "database corrupt: inverse definition blob is missing"},
      {keep, keep, std::string(64, 'a'), "database corrupt: rex definition blob is missing"},
      {keep.substr(1), keep, "", "database corrupt: lineage forward_hash"},
      {keep, "X" + keep.substr(1), "", "database corrupt: lineage inverse_hash"},
  };
  for (const Case& c : cases) {
    auto got = lens::load_lens_by_hashes(*db_, c.forward, c.inverse, c.rex);
    if (c.expected.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_EQ(got->rex != nullptr, !c.rex.empty());
      // The hashes carry no class, so it follows from rex: bijective when that hash is empty,
      // residual otherwise.
      EXPECT_EQ(got->cls, c.rex.empty() ? LensClass::Bijective : LensClass::Residual);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().display().substr(0, c.expected.size()), c.expected);
    }
  }
}

}  // namespace
}  // namespace orvane::rretl_test
