/*
 * Checks the full-text index against expected posting lists, where a list is stored under a (term,
 * column) key and holds docids with token positions. Tests create a table through make_fts, write
 * rows inside a write transaction, then read the index back with fts_search, either in that
 * transaction or from a snapshot after commit. One test compares random writes with an in-memory
 * model built from the same tokenizer; the others use small texts whose lists can be worked out by
 * hand. The tree's recorded key count is checked beside the lists, so a leftover key shows up as
 * well as a wrong one.
 */
#include "core/engine/fts_index.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine-ddl/ddl_fixture.h"
#include "types/fts.h"

namespace orvane::ddltest {
namespace {

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
// The span borrows the bytes. A temporary key passed in lives until the end of the full
// expression, so the result may be used within the same call but must not be kept.
std::span<const uint8_t> span_of(const Bytes& b) { return {b.data(), b.size()}; }

class FtsDb : public DdlDb {
 protected:
  // Content columns (text, nullable), then the implicit rowid.
  uint32_t make_fts(const std::string& name, std::vector<std::string> columns,
                    FtsTokenizer tokenizer = FtsTokenizer::Unicode61) {
    std::vector<ColumnDef> cols;
    for (const std::string& c : columns) cols.push_back(col(c, ColumnType::Text, true));
    cols.push_back(col("rowid", ColumnType::Int64));
    // The rowid was pushed last, so its index equals the number of content columns: with title and
    // body at 0 and 1, it is 2. Rows in these tests therefore carry the docid as their last value.
    TableDef def = table(name, cols, {static_cast<uint16_t>(columns.size())});
    def.implicit_rowid = true;
    def.kind = TableKind::full_text(tokenizer, FtsModule::Fts5);
    return make_table(def);
  }

  // The posting list bytes stored under (term, column) as the write side
  // sees them, or "" when absent.
  static std::string stored(EngineTxn& txn, uint32_t t, const std::string& term, uint16_t column) {
    EngineRowTxn rt(txn);
    auto hits = fts_search(rt, t, span_of(fts::term_key(term, column)));
    // A failed search also gives "", so a test that expects absence should check the tree's key
    // count too, as RemovalDeletesEmptyListsOnly does.
    if (!hits.ok() || hits->empty()) return "";
    return (*hits)[0].second;
  }
};

using Doc = std::vector<std::optional<std::string>>;  // content columns

// What a search for `term` must return over `docs`: one list per column in
// which some document holds the term.
FtsEntries model_search(const std::map<int64_t, Doc>& docs, FtsTokenizer tokenizer, const std::string& term,
                        size_t columns) {
  // The result is compared with ==, so order matters. Columns are walked upwards, matching keys
  // that end in the column number, and the map yields docids in signed order, so -5 comes before
  // 3.
  FtsEntries out;
  for (size_t c = 0; c < columns; ++c) {
    Doclist list;
    for (const auto& [docid, doc] : docs) {
      // A null column adds no tokens, so for the index it equals an empty text.
      if (!doc[c]) continue;
      std::vector<uint32_t> positions;
      for (const FtsToken& tok : fts::tokenize(tokenizer, *doc[c])) {
        if (tok.term == term) positions.push_back(tok.position);
      }
      if (!positions.empty()) list.entries.push_back({docid, positions});
    }
    // A column where no document holds the term gives no entry at all, because the index is
    // expected to drop a key once its list is empty.
    if (!list.entries.empty()) out.emplace_back(str(fts::term_key(term, static_cast<uint16_t>(c))), str(list.encode()));
  }
  return out;
}

// Number of (term, column) keys the model's documents produce.
uint64_t model_keys(const std::map<int64_t, Doc>& docs, FtsTokenizer tokenizer, size_t columns) {
  // A set counts a term once per column however often it occurs: "ab" in ten titles and one body
  // makes two keys.
  std::set<std::pair<std::string, size_t>> keys;
  for (const auto& [docid, doc] : docs) {
    for (size_t c = 0; c < columns; ++c) {
      if (!doc[c]) continue;
      for (const FtsToken& tok : fts::tokenize(tokenizer, *doc[c])) keys.emplace(tok.term, c);
    }
  }
  return keys.size();
}

TEST_F(FtsDb, UpkeepFollowsInsertsUpdatesAndDeletes) {
  const FtsTokenizer tok = FtsTokenizer::Unicode61;
  const uint32_t t = make_fts("docs", {"title", "body"}, tok);
  const std::vector<std::string> words = {"alpha", "Beta", "gamma", "ab", "abc", "Crème", "delta", "beta"};
  std::set<std::string> terms;
  for (const std::string& w : words) {
    // Search terms come from the tokenizer's output, not the raw words, because the index is keyed
    // by that form. "missing" is added below as a term no document contains.
    for (const FtsToken& x : fts::tokenize(tok, w)) terms.insert(x.term);
  }
  terms.insert("missing");

  std::mt19937_64 rng(7);
  auto text = [&]() -> std::optional<std::string> {
    // About one text in five is null. Otherwise it has 0 to 5 words, so empty strings occur too.
    if (rng() % 5 == 0) return std::nullopt;
    std::string s;
    const size_t n = rng() % 6;
    for (size_t i = 0; i < n; ++i) s += (i ? (rng() % 2 ? " " : ", ") : "") + words[rng() % words.size()];
    return s;
  };
  auto value_of = [](const std::optional<std::string>& s) { return s ? T(*s) : N(); };

  std::map<int64_t, Doc> model;
  for (int round = 0; round < 6; ++round) {
    auto txn = begin();
    EngineRowTxn rt(*txn);
    for (int op = 0; op < 30; ++op) {
      // Docids run from -5 to 19. So small a range makes the 180 operations hit existing rows
      // often, and the negative ids exercise signed ordering.
      const int64_t docid = static_cast<int64_t>(rng() % 25) - 5;
      const bool present = model.count(docid) != 0;
      const int kind = static_cast<int>(rng() % 3);
      // An absent docid is inserted whatever kind was drawn. For a present one, kind 0 replaces
      // both columns, 1 replaces one column and 2 deletes the row.
      if (!present || kind == 0) {
        Doc doc{text(), text()};
        const std::vector<Value> row{value_of(doc[0]), value_of(doc[1]), I(docid)};
        if (present) {
          ASSERT_OK_AND(found, update_row(rt, t, row));
          EXPECT_TRUE(found);
        } else {
          ASSERT_OK(insert_row(rt, t, row));
        }
        model[docid] = doc;
      } else if (kind == 1) {
        Doc doc = model[docid];
        // Only one column is redrawn, so the postings of the other must survive the update
        // unchanged.
        doc[rng() % 2] = text();
        ASSERT_OK_AND(found, update_row(rt, t, std::vector<Value>{value_of(doc[0]), value_of(doc[1]), I(docid)}));
        EXPECT_TRUE(found);
        model[docid] = doc;
      } else {
        // Only the docid is passed, so the terms to remove have to come from what the database
        // already holds.
        ASSERT_OK_AND(found, delete_row(rt, t, std::vector<Value>{I(docid)}));
        EXPECT_TRUE(found);
        model.erase(docid);
      }
    }
    // The write side sees its own upkeep before commit.
    for (const std::string& term : terms) {
      // The prefix covers one whole term in all columns, so a search for "ab" must not bring in
      // "abc", which is also among the words.
      ASSERT_OK_AND(hits, fts_search(rt, t, span_of(fts::term_prefix(term))));
      EXPECT_EQ(hits, model_search(model, tok, term, 2)) << "round " << round << " term " << term;
    }
    ASSERT_OK_AND(tree, txn->tree_root(t, kFtsIndexId));
    EXPECT_EQ(tree.count, model_keys(model, tok, 2)) << "round " << round;
    ASSERT_OK(txn->commit());

    ASSERT_OK_AND(snap, engine_->begin_read());
    for (const std::string& term : terms) {
      // The committed state is read through a snapshot and must give the same lists the write
      // transaction gave.
      ASSERT_OK_AND(hits, fts_search(snap, t, span_of(fts::term_prefix(term))));
      EXPECT_EQ(hits, model_search(model, tok, term, 2)) << "round " << round << " term " << term;
    }
  }
  EXPECT_TRUE(verified());
}

TEST_F(FtsDb, RepeatedTermKeepsAllPositionsInOneKey) {
  const uint32_t t = make_fts("rep", {"body", "other"}, FtsTokenizer::Ascii);
  auto txn = begin();
  // The tokenizer folds "A" to "a", so "a" gets positions 0 and 1 and "b" gets 2. The null column
  // adds nothing, which leaves two keys.
  ASSERT_OK(insert(*txn, t, {T("a A b"), N(), I(7)}));
  ASSERT_OK_AND(tree, txn->tree_root(t, kFtsIndexId));
  EXPECT_EQ(tree.count, 2u);
  EXPECT_EQ(stored(*txn, t, "a", 0), str(Doclist{{{7, {0, 1}}}}.encode()));
  EXPECT_EQ(stored(*txn, t, "b", 0), str(Doclist{{{7, {2}}}}.encode()));
  txn->abort();
}

TEST_F(FtsDb, RemovalDeletesEmptyListsOnly) {
  const uint32_t t = make_fts("rm", {"body"});
  auto txn = begin();
  ASSERT_OK(insert(*txn, t, {T("solo shared"), I(1)}));
  ASSERT_OK(insert(*txn, t, {T("shared"), I(2)}));
  const std::string shared_before = stored(*txn, t, "shared", 0);

  // A docid the lists do not hold leaves them as they are.
  EngineRowTxn rt(*txn);
  // The false argument asks for removal. Both terms exist, but docid 99 is in neither list, so
  // bytes and key count must stay as they were.
  ASSERT_OK(fts_index_row(rt, t, std::vector<Value>{T("solo shared"), I(99)}, false));
  EXPECT_EQ(stored(*txn, t, "shared", 0), shared_before);
  ASSERT_OK_AND(tree, txn->tree_root(t, kFtsIndexId));
  EXPECT_EQ(tree.count, 2u);

  ASSERT_OK_AND(found, delete_row(rt, t, std::vector<Value>{I(1)}));
  ASSERT_TRUE(found);
  // Document 1 was the only holder of "solo", so that key goes. "shared" still has document 2 at
  // position 0, and the count falls from 2 to 1.
  EXPECT_EQ(stored(*txn, t, "solo", 0), "");
  EXPECT_EQ(stored(*txn, t, "shared", 0), str(Doclist{{{2, {0}}}}.encode()));
  ASSERT_OK_AND(after, txn->tree_root(t, kFtsIndexId));
  EXPECT_EQ(after.count, 1u);
  ASSERT_OK(txn->commit());
  EXPECT_TRUE(verified());
}

TEST_F(FtsDb, RowWithoutTextStillRecordsTheTree) {
  const uint32_t t = make_fts("nulls", {"a", "b"});
  auto txn = begin();
  EngineRowTxn rt(*txn);
  ASSERT_OK(fts_index_row(rt, t, std::vector<Value>{N(), N(), I(3)}, true));
  EXPECT_EQ(txn->roots().rooted_tables().count(t), 1u);
  auto item = txn->roots().find(t, kFtsIndexId);
  ASSERT_TRUE(item.has_value());
  // Root 0 with count 0 is the recorded form of a tree without keys; the entry itself must still
  // exist for the table.
  EXPECT_EQ(item->root, 0u);
  EXPECT_EQ(item->count, 0u);
  txn->abort();
}

TEST_F(FtsDb, RefusesWhatItCannotIndex) {
  const uint32_t t = make_fts("bad", {"body"});
  struct Case {
    uint32_t table;
    std::vector<Value> row;
    std::string message;  // empty: nothing to do, succeeds
  };
  // The first three rows fail on the type of the last value. The fourth has a valid rowid and
  // fails on the table id. All cases share one transaction, so a refusal must not spoil the next
  // call.
  const Case cases[] = {
      {t, {T("x"), T("k")}, "internal error (bug in orvane): FTS rowid must be INTEGER, got text"},
      {t, {T("x"), Value::real(1.5)}, "internal error (bug in orvane): FTS rowid must be INTEGER, got float64"},
      {t, {T("x"), N()}, "internal error (bug in orvane): FTS rowid must be INTEGER, got null"},
      {999, {T("x"), I(1)}, "internal error (bug in orvane): no table id 999"},
      {0, {I(1)}, ""},  // the plain seed table has no full-text tree
  };
  auto txn = begin();
  EngineRowTxn rt(*txn);
  for (const Case& c : cases) {
    Status st = fts_index_row(rt, c.table, c.row, true);
    if (c.message.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().display();
    } else {
      ASSERT_FALSE(st.ok()) << c.message;
      EXPECT_EQ(st.error().display(), c.message);
    }
  }
  txn->abort();
}

TEST_F(FtsDb, SearchReturnsOneTermInEveryColumn) {
  const uint32_t t = make_fts("pre", {"a", "b", "c"});
  const uint32_t untouched = make_fts("pre_empty", {"a"});
  auto txn = begin();
  ASSERT_OK(insert(*txn, t, {T("ab abc"), T("x ab"), T("abc"), I(1)}));
  ASSERT_OK(insert(*txn, t, {T("abd"), T("ab"), T("ab"), I(2)}));
  ASSERT_OK(txn->commit());

  ASSERT_OK_AND(snap, engine_->begin_read());
  // A budget of 0 sets no limit here: three entries come back and are counted.
  SnapshotReader reader(snap.space(), snap.catalog_root(), snap.bundle(), 0);
  ASSERT_OK_AND(hits, fts_search(reader, t, span_of(fts::term_prefix("ab"))));
  const FtsEntries want = {
      {str(fts::term_key("ab", 0)), str(Doclist{{{1, {0}}}}.encode())},
      {str(fts::term_key("ab", 1)), str(Doclist{{{1, {1}}, {2, {0}}}}.encode())},
      {str(fts::term_key("ab", 2)), str(Doclist{{{2, {0}}}}.encode())},
  };
  EXPECT_EQ(hits, want);
  // Usage counts posting lists, not documents: the three lists hold four document entries between
  // them.
  EXPECT_EQ(reader.rows_used(), 3u);

  struct Case {
    uint32_t table;
    std::string term;
    uint64_t budget;
    std::optional<ErrorKind> error;
    size_t entries;
  };
  // A budget equal to the number of entries is enough, so "ab" passes with 3 and fails with 2.
  // "abc" occurs in columns 0 and 2 only, which needs 2.
  const Case cases[] = {
      {t, "ab", 2, ErrorKind::BudgetExceeded, 0},
      {t, "ab", 3, std::nullopt, 3},
      {t, "abc", 2, std::nullopt, 2},
      {t, "zzz", 1, std::nullopt, 0},
      {untouched, "ab", 1, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term + " budget " + std::to_string(c.budget));
    // A new reader for each case starts its usage from zero.
    SnapshotReader budgeted(snap.space(), snap.catalog_root(), snap.bundle(), c.budget);
    auto r = fts_search(budgeted, c.table, span_of(fts::term_prefix(c.term)));
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), *c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->size(), c.entries);
    EXPECT_EQ(budgeted.rows_used(), c.entries);
  }
}

// Column numbers of the full-text keys follow the content columns when a
// column is dropped or added.
TEST_F(FtsDb, ColumnChangesReindexUnderTheNewColumns) {
  const uint32_t t = make_fts("cols", {"a", "b", "c"});
  auto txn = begin();
  for (int64_t id = 1; id <= 30; ++id) {
    ASSERT_OK(insert(*txn, t, {T("apple " + std::to_string(id)), T("banana"), T("cherry x" + std::to_string(id % 3)), I(id)}));
  }
  ASSERT_OK(txn->commit());

  auto columns_of = [&](EngineTxn& x, const std::string& term) {
    EngineRowTxn rt(x);
    std::vector<std::pair<uint16_t, size_t>> out;  // (column, documents)
    auto hits = fts_search(rt, t, span_of(fts::term_prefix(term)));
    if (!hits.ok()) return out;
    for (const auto& [key, list] : *hits) {
      // The last two key bytes hold the column, high byte first: 0x01 0x02 would be column 258.
      // The uint8_t casts keep a negative char from sign-extending into the result.
      const uint16_t c = static_cast<uint16_t>((static_cast<uint8_t>(key[key.size() - 2]) << 8) |
                                               static_cast<uint8_t>(key[key.size() - 1]));
      auto d = Doclist::decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(list.data()), list.size()));
      // A list that does not decode counts as 0 documents, so the comparison with the expected
      // columns fails.
      out.emplace_back(c, d.ok() ? d->entries.size() : 0);
    }
    return out;
  };
  using Cols = std::vector<std::pair<uint16_t, size_t>>;

  txn = begin();
  ASSERT_OK(ddl::drop_column(*txn, t, "b"));
  EXPECT_EQ(columns_of(*txn, "banana"), Cols{});
  // With "b" gone, "c" moves from column 2 to 1, and its 30 documents must be found under the new
  // number.
  EXPECT_EQ(columns_of(*txn, "cherry"), (Cols{{1, 30}}));
  EXPECT_EQ(columns_of(*txn, "apple"), (Cols{{0, 30}}));
  ASSERT_OK(ddl::reload_schema(*txn));
  ASSERT_OK(ddl::add_column(*txn, t, col("d", ColumnType::Text, true), T("fresh cherry")));
  ASSERT_OK(ddl::reload_schema(*txn));
  // The default text of the new column is indexed for the 30 existing rows, so "cherry" then
  // appears both in column 1 and in column 2.
  EXPECT_EQ(columns_of(*txn, "fresh"), (Cols{{2, 30}}));
  EXPECT_EQ(columns_of(*txn, "cherry"), (Cols{{1, 30}, {2, 30}}));
  // Row writes after the change key by the new columns too.
  ASSERT_OK(insert(*txn, t, {T("apple"), T("cherry"), T("late"), I(31)}));
  EXPECT_EQ(columns_of(*txn, "late"), (Cols{{2, 1}}));
  ASSERT_OK(txn->commit());
  EXPECT_TRUE(verified());
}

TEST_F(FtsDb, DroppingAFullTextTableFreesItsTree) {
  const uint32_t t = make_fts("gone", {"body"});
  auto txn = begin();
  std::string body;
  // The 400 words cycle through 97 distinct terms, so each document holds every term four or five
  // times. Forty such documents give the tree real content to free.
  for (int i = 0; i < 400; ++i) body += "w" + std::to_string(i % 97) + " ";
  for (int64_t id = 1; id <= 40; ++id) ASSERT_OK(insert(*txn, t, {T(body), I(id)}));
  ASSERT_OK(txn->commit());
  // Verifying before the drop means a failure afterwards points to the drop itself.
  ASSERT_TRUE(verified());
  txn = begin();
  ASSERT_OK(ddl::drop_table(*txn, t));
  ASSERT_OK(txn->commit());
  EXPECT_TRUE(verified());
  ASSERT_OK_AND(snap, engine_->begin_read());
  // The lookup must fail outright, unlike a table that exists with an empty tree, which reports
  // root 0.
  EXPECT_FALSE(snap.tree_root(t, kFtsIndexId).ok());
}

}  // namespace
}  // namespace orvane::ddltest
