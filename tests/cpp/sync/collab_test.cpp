// Batches of sub-edits of one text cell.
#include <algorithm>
#include <numeric>

#include "database/collab/collab.h"
#include "sync_fixture.h"

namespace orvane::synctest {
namespace {

using collab::BatchEdit;
using collab::EditOutcome;

// One more than the largest int64_t, so as an edit's position it does not fit a signed 64-bit
// integer. The tests expect such an edit to be lost while the rest of its batch still runs.
constexpr uint64_t k2p63 = uint64_t{1} << 63;

// (seq, editor, key, at, remove, insert)
BatchEdit edit(uint64_t seq, int64_t editor, int64_t key, uint64_t at, uint64_t remove, std::string insert) {
  BatchEdit e;
  e.seq = seq;
  e.editor = editor;
  e.key = key;
  e.at = at;
  e.remove = remove;
  e.insert = std::move(insert);
  return e;
}

// Gives each test its own folder and a database holding doc(id, body). A test calls reset to set
// the two rows, then submit to send a batch against exactly that text.
class Collab : public ::testing::Test {
 protected:
  void open(const std::string& name = "doc", const std::string& extra = "") {
    db = open_named(folder, name, extra);
    ASSERT_TRUE(db);
    exec(*db, "CREATE TABLE doc (id INTEGER PRIMARY KEY, body TEXT)");
  }
  void SetUp() override { open(); }
  // Replaces whatever the previous case left with rows 1 and 2. The texts are bound as parameters,
  // so multi-byte characters need no quoting.
  void reset(const std::string& one, const std::string& two = "abcdef") {
    exec(*db, "DELETE FROM doc");
    auto r = db->query_without_context("INSERT INTO doc VALUES (1, $1), (2, $2)",
                                       ValueList{Value::text(one), Value::text(two)});
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  // The batch as editors who saw the current text.
  Result<std::vector<collab::EditAnswer>> submit(std::vector<BatchEdit> edits, const char* table = "doc",
                                                 const char* column = "body") {
    // The epoch is read after reset has committed, so positions count in the text reset stored,
    // and any shift comes from earlier edits of the same batch. The vector is a copy, so the
    // caller's edits keep their own snap.
    for (BatchEdit& e : edits) e.snap = db->current_epoch();
    return collab::submit_batch(*db, table, column, edits);
  }
  std::string words(const std::vector<collab::EditAnswer>& answers) {
    std::string out;
    for (const auto& a : answers) out += (out.empty() ? "" : ",") + std::string(collab::outcome_word(a.outcome));
    return out;
  }

  // Declared before db, so it is destroyed after it: the fixture drops its hold on the database
  // before the folder goes.
  TempFolder folder;
  std::shared_ptr<Database> db;
};

TEST_F(Collab, EditsShiftOverTheAppliedEditsOfTheirKey) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<BatchEdit> edits;
    const char* row1;
    const char* row2;
    const char* answers;
  };
  // Positions are byte offsets in the text before the batch. Inserting "12" at 2 makes ab12cdef,
  // so the later edit at 4 lands at 6 and gives ab12cd3ef. Removing 1 to 4 leaves aef, and an edit
  // at 2 has lost its place. A position equal to the length appends, but 5 plus 3 removed bytes
  // runs past 6 and is lost. Edits run by seq, then editor, then input order, while answers keep
  // input order.
  const Case cases[] = {
      {"same length replacement", "abcdef", {edit(1, 1, 1, 1, 2, "XY"), edit(2, 1, 1, 4, 1, "Z")}, "aXYdZf",
       "abcdef", "committed,committed"},
      {"insertion shifts a later one", "abcdef", {edit(1, 1, 1, 2, 0, "12"), edit(2, 1, 1, 4, 0, "3")}, "ab12cd3ef",
       "abcdef", "committed,committed"},
      {"inside a removed range", "abcdef", {edit(1, 1, 1, 1, 3, ""), edit(2, 1, 1, 2, 1, "Q")}, "aef", "abcdef",
       "committed,lost"},
      {"insertions at one place", "abcdef", {edit(1, 1, 1, 3, 0, "A"), edit(2, 1, 1, 3, 0, "B")}, "abcABdef",
       "abcdef", "committed,committed"},
      {"prepend", "abcdef", {edit(1, 1, 1, 0, 0, ">")}, ">abcdef", "abcdef", "committed"},
      {"equal seq in editor order", "abcdef", {edit(1, 2, 1, 0, 0, "B"), edit(1, 1, 1, 0, 0, "A")}, "ABabcdef",
       "abcdef", "committed,committed"},
      {"equal seq and editor in input order", "abcdef", {edit(1, 1, 1, 0, 0, "X"), edit(1, 1, 1, 0, 0, "Y")},
       "XYabcdef", "abcdef", "committed,committed"},
      {"at 2^63 is lost unrun", "abcdef", {edit(1, 1, 1, k2p63, 0, "!"), edit(2, 1, 1, 0, 0, "<")}, "<abcdef",
       "abcdef", "lost,committed"},
      {"range past the text", "abcdef", {edit(1, 1, 1, 5, 3, "?"), edit(2, 1, 1, 6, 0, ".")}, "abcdef.", "abcdef",
       "lost,committed"},
      {"a split character", "a\xC3\xA9", {edit(1, 1, 1, 2, 0, "x"), edit(2, 1, 1, 1, 0, "y")}, "ay\xC3\xA9",
       "abcdef", "lost,committed"},
      {"a range ending inside a character", "a\xC3\xA9", {edit(1, 1, 1, 0, 2, "")}, "a\xC3\xA9", "abcdef", "lost"},
      {"keys shift apart", "abcdef", {edit(1, 1, 1, 0, 0, "XX"), edit(2, 1, 2, 5, 0, "Y")}, "XXabcdef", "abcdeYf",
       "committed,committed"},
      {"keys collide apart", "abcdef", {edit(1, 1, 1, 0, 4, ""), edit(2, 1, 2, 1, 1, "Q")}, "ef", "aQcdef",
       "committed,committed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset(c.text);
    SYNC_ASSIGN(auto answers, submit(c.edits));
    EXPECT_EQ(words(answers), c.answers);
    EXPECT_EQ(dump(*db, "SELECT body FROM doc WHERE id = 1"), c.row1);
    EXPECT_EQ(dump(*db, "SELECT body FROM doc WHERE id = 2"), c.row2);
    // A lost edit carries a nonzero epoch and a committed one carries zero;
    // AReplicaAnswersProvisional covers the epoch of a provisional answer.
    for (const auto& a : answers) {
      if (a.outcome == EditOutcome::Lost) { EXPECT_GT(a.epoch, 0u); }
      if (a.outcome == EditOutcome::Committed) { EXPECT_EQ(a.epoch, 0u); }
    }
  }
}

// One batch given in every input order: the same text, and each edit the
// same answer at its own position.
TEST_F(Collab, EveryInputOrderGivesOneResult) {
  // Traced in seq order: XY replaces bc, giving aXYdef; "--" at 4 gives aXYd--ef; the edit at 2
  // falls in the replaced range and is lost; "!" at 6 goes to the end.
  const std::vector<BatchEdit> batch = {edit(1, 1, 1, 1, 2, "XY"), edit(2, 2, 1, 2, 1, "lost"),
                                        edit(2, 1, 1, 4, 0, "--"), edit(3, 1, 1, 6, 0, "!")};
  std::vector<size_t> order(batch.size());
  // next_permutation returns false after the last ordering, so starting from the sorted one visits
  // all 24.
  std::iota(order.begin(), order.end(), size_t{0});
  std::string first_text;
  std::vector<EditOutcome> first_answers;
  do {
    reset("abcdef");
    std::vector<BatchEdit> given;
    for (size_t i : order) given.push_back(batch[i]);
    SYNC_ASSIGN(auto answers, submit(given));
    std::vector<EditOutcome> by_edit(batch.size());
    // Answers follow input positions, so they are mapped back before comparing: with order {2, 0,
    // 1, 3}, answers[0] belongs to batch[2].
    for (size_t j = 0; j < order.size(); ++j) by_edit[order[j]] = answers[j].outcome;
    const std::string text = dump(*db, "SELECT body FROM doc WHERE id = 1");
    // No round leaves the text empty, so empty marks the first round. Its text is checked against
    // a literal, since rounds that merely agree could all be wrong.
    if (first_text.empty()) {
      first_text = text;
      first_answers = by_edit;
      EXPECT_EQ(text, "aXYd--ef!");
    }
    EXPECT_EQ(text, first_text);
    EXPECT_EQ(by_edit, first_answers);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(Collab, AllLostWritesNothing) {
  reset("abcdef");
  // Read after reset, whose own writes move the epoch. An unchanged value afterwards shows that a
  // batch with nothing to apply commits nothing.
  const uint64_t before = db->current_epoch();
  SYNC_ASSIGN(auto answers, submit(std::vector<BatchEdit>{edit(1, 1, 1, k2p63, 0, "x"),
                                                                        edit(2, 1, 1, 99, 0, "y")}));
  EXPECT_EQ(words(answers), "lost,lost");
  EXPECT_EQ(db->current_epoch(), before);
  EXPECT_EQ(dump(*db, "SELECT body FROM doc WHERE id = 1"), "abcdef");
  // An empty batch is a success with no answers, not an error.
  SYNC_ASSIGN(auto none, submit(std::vector<BatchEdit>{}));
  EXPECT_TRUE(none.empty());
}

TEST_F(Collab, ARefusedBatchChangesNothing) {
  reset("abcdef");
  struct Case {
    const char* table;
    const char* column;
  };
  // The third table name contains a quote and SQL text. It has to be taken whole as a name that
  // matches no table; if the quote ended the name, the rest would overwrite every body, which the
  // check of row 1 would show.
  for (const Case& c : {Case{"nope", "body"}, Case{"doc", "nope"}, Case{"doc\" SET body = 'x' --", "body"}}) {
    SCOPED_TRACE(c.table + std::string(".") + c.column);
    auto r = submit(std::vector<BatchEdit>{edit(1, 1, 1, 0, 0, "x")}, c.table, c.column);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(dump(*db, "SELECT body FROM doc WHERE id = 1"), "abcdef");
  }
}

TEST_F(Collab, AReplicaAnswersProvisional) {
  // Lets go of the database SetUp opened before opening one under another name with the replica
  // role.
  db.reset();
  open("replica", "[sync]\nrole = \"replica\"\n");
  reset("abcdef");
  SYNC_ASSIGN(auto answers, submit(std::vector<BatchEdit>{edit(1, 1, 1, 0, 0, "x"),
                                                                        edit(2, 1, 1, k2p63, 0, "y")}));
  EXPECT_EQ(words(answers), "provisional,lost");
  // On a replica the edit is applied to the local text at once, and its answer carries the epoch
  // the database has after the batch.
  EXPECT_EQ(answers[0].epoch, db->current_epoch());
  EXPECT_EQ(dump(*db, "SELECT body FROM doc WHERE id = 1"), "xabcdef");
}

}  // namespace
}  // namespace orvane::synctest
