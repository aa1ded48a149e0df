// Full-text MATCH over postings served by a context: term, prefix, column
// and initial-token rules, set operators and the per-entry work charge.
#include <gtest/gtest.h>

#include <map>

#include "database/exec/access.h"
#include "exec_fixture.h"
#include "types/fts.h"

namespace orvane::exec_test {
namespace {

// Postings by (term, column) -> (docid, positions); charges counted.
struct FakeIndex {
  std::map<std::string, Doclist> postings;  // key: fts::term_key bytes
  uint64_t charged = 0;
  // Term and column together form the key, so one term in two columns makes two postings lists,
  // even for the same document.
  void add(const std::string& term, uint16_t column, int64_t doc, std::vector<uint32_t> positions) {
    const Bytes k = fts::term_key(term, column);
    postings[std::string(k.begin(), k.end())].upsert(doc, std::move(positions));
  }
};

// The context keeps pointers to both arguments, so the index and the ops must outlive it.
// Operations other than the two replaced here stay as provided.
ExecContext fake_context(FakeIndex& index, ExecOps& ops) {
  ops = exec::provided_ops();
  ops.fts_search = [](const ExecContext& c, uint32_t, std::span<const uint8_t> prefix) -> Result<FtsEntries> {
    auto& idx = *static_cast<FakeIndex*>(c.self);
    const std::string p(prefix.begin(), prefix.end());
    FtsEntries out;
    for (const auto& [k, list] : idx.postings) {
      // Compares raw key bytes, so an entry comes back whenever its key starts with the requested
      // bytes.
      if (k.compare(0, p.size(), p) != 0) continue;
      const Bytes v = list.encode();
      out.emplace_back(k, std::string(v.begin(), v.end()));
    }
    return out;
  };
  ops.charge_work = [](const ExecContext& c, uint64_t n, const WorkLabel&) -> Status {
    static_cast<FakeIndex*>(c.self)->charged += n;
    return ok_status();
  };
  return ExecContext{&index, &ops};
}

// An empty column list means no column restriction, as the first case shows by matching both
// columns of "abc".
FtsQuery term(std::string text, bool prefix = false, bool initial = false, std::vector<uint16_t> columns = {}) {
  return FtsQuery::of_term(FtsTerm{std::move(text), prefix, initial, std::move(columns)});
}

TEST(FtsMatch, TermsColumnsAndOperators) {
  FakeIndex idx;
  idx.add("abc", 0, 1, {0});
  idx.add("abc", 1, 1, {2});  // the same document in a second column
  idx.add("abd", 0, 2, {3});
  idx.add("ab", 1, 3, {0});
  idx.add("x", 0, 4, {0});
  idx.add("x", 0, 5, {1});
  ExecOps ops;
  const ExecContext ctx = fake_context(idx, ops);
  using K = FtsQuery::Kind;
  struct Case {
    std::string what;
    FtsQuery q;
    std::vector<int64_t> docs;
    uint64_t charged;
  } cases[] = {
      {"two columns give one document", term("abc"), {1}, 2},
      {"exact term does not match longer terms", term("ab"), {3}, 1},
      {"prefix matches abc and abd", term("ab", true), {1, 2, 3}, 4},
      {"column list skips other columns uncharged", term("abc", false, false, {1}), {1}, 1},
      {"initial keeps first-token matches", term("abd", false, true), {}, 1},
      {"initial at position 0", term("x", false, true), {4}, 2},
      {"and still evaluates its right side", FtsQuery::node(K::And, term("zzz"), term("x")), {}, 2},
      {"or merges", FtsQuery::node(K::Or, term("x"), term("abc")), {1, 4, 5}, 4},
      {"not with an empty right side", FtsQuery::node(K::Not, term("x"), term("zzz")), {4, 5}, 2},
      {"not removes", FtsQuery::node(K::Not, term("ab", true), term("abc")), {2, 3}, 6},
  };
  for (const Case& c : cases) {
    // Charges add up across calls, so the counter is cleared to measure one query at a time.
    idx.charged = 0;
    auto r = exec::eval_fts_match(ctx, 0, c.q);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().display();
    EXPECT_EQ(*r, c.docs) << c.what;
    // The charge follows documents read per list, not keys or results: "x" is one key with two
    // documents and costs 2. In the last case the prefix "ab" reads 4 entries and "abc" 2 more, 6
    // in all, though two documents remain.
    EXPECT_EQ(idx.charged, c.charged) << c.what;
  }
  // This key is written raw instead of through term_key. The prefix search for "a" returns it, and
  // evaluation must report corruption rather than skip it. It is added after the table has run, so
  // those cases see well-formed keys.
  idx.postings["a"] = Doclist{};
  EXPECT_EQ(outcome(exec::eval_fts_match(ctx, 0, term("a", true))), "database corrupt: malformed FTS posting key");
}

}  // namespace
}  // namespace orvane::exec_test
