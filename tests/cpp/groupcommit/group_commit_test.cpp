// The group-commit leader over a real shared file. The host is a small list
// store: each commit copies the list into the page of its epoch's parity and
// publishes a meta slot, so a crash before the meta slot leaves the previous
// list, and members can check that an answered row is visible.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/shm/group_commit.h"
#include "core/shm/intent_ring.h"
#include "sharedfile/fixture.h"
#include "types/bytes.h"

namespace orvane {
namespace group_commit_test {

using testing::open_db;
using testing::TempDir;

// The negative values are orders to ListHost::apply rather than rows. They travel through the ring
// like any other value, and sort_key gives them no key.
constexpr int64_t kFails = -1;        // fails, rolled back to its savepoint
constexpr int64_t kFailsDirty = -2;   // fails and leaves the transaction dirty
// No test posts this value, so finding it among the rows means that a dirty transaction was
// committed.
constexpr int64_t kDirtyMark = 999;   // what the dirty failure leaves behind
constexpr int64_t kNoPlan = -3;       // no plan under the posted hash

// The points in ListHost::commit where the process kills itself: with the page filled but no meta
// slot naming it, or with the meta slot written but no post answered.
enum class Death { None, BeforePublish, BeforeAnswer };

// The page holds a count and then the rows, 8 bytes each, so (4096 - 8) / 8 = 511 rows fit, and
// the loop stops there. A test must keep its list within that; the largest one here commits 120.
// Epoch 0 means that nothing has been committed yet, so there is no page to read.
std::vector<int64_t> read_rows(const SharedFile& f) {
  std::vector<int64_t> out;
  auto m = f.read_meta();
  if (!m.ok() || m->epoch == 0) return out;
  const uint8_t* p = f.base() + m->catalog_root * 4096;
  const uint64_t n = load_le64(p);
  for (uint64_t i = 0; i < n && i < 511; ++i) out.push_back(static_cast<int64_t>(load_le64(p + 8 + 8 * i)));
  return out;
}

// The all-ones value on failure matches no epoch that a test expects.
uint64_t epoch_of(const SharedFile& f) {
  auto m = f.read_meta();
  return m.ok() ? m->epoch : ~uint64_t{0};
}

// A batch over a list in one page. The writer lock is taken in begin and given back by commit or
// abort, not by a destructor, so a batch has to end in one of the two. base_ is the list as
// published and rows_ the working copy that statements append to.
class ListHost : public BatchHost {
 public:
  // The lock comes before the reads, so that no other writer can commit between reading the list
  // and building the next epoch on it.
  static std::unique_ptr<ListHost> begin(SharedFile& f) {
    auto locked = WriterLock::lock(f);
    if (!locked.ok()) return nullptr;
    auto h = std::unique_ptr<ListHost>(new ListHost(f));
    auto m = f.read_meta();
    if (!m.ok()) return nullptr;
    h->meta_ = *m;
    h->base_ = read_rows(f);
    h->rows_ = h->base_;
    return h;
  }

  uint64_t start_epoch() const override { return meta_.epoch; }

  // 905 gives table 9 and key 5, and 503 gives table 5 and key 3. Negative or undecodable values
  // keep the default key, which MembersRunInTableAndKeyOrderUnlessRoutingIsOff expects to run
  // last.
  BatchSortKey sort_key(const Intent& it) override {
    BatchSortKey k;
    auto v = value_of(it);
    if (!v || *v < 0) return k;
    k.table = static_cast<uint32_t>(*v / 100);
    k.no_key = false;
    k.key = {static_cast<uint8_t>(*v % 100)};
    return k;
  }

  // The flag in MemberRun says whether the working list is still clean after the statement.
  // Undecodable params touch nothing, so they fail with the flag true and are not recorded in ran.
  MemberRun run_intent(const Intent& it) override {
    auto v = value_of(it);
    if (!v) return MemberRun{EngineError::corrupt("truncated intent params"), true};
    ran.push_back(*v);
    return apply(*v);
  }

  MemberRun run_own() override {
    if (!own) return MemberRun{BatchRun{}, true};
    ran_own += 1;
    return apply(*own);
  }

  // Drops the rows of the whole pass, those of successful members included, so the leader has to
  // run them again.
  void reset() override { rows_ = base_; }
  // Statements change only rows_ in memory, so there is nothing in the file to undo.
  void abort() override { WriterLock::unlock(f_); }

  Status commit(const std::function<void()>& answer, const std::function<void()>& unpublished) override {
    // Both failure paths call unpublished while the writer lock is still held, so no other leader
    // can look at the slots before the batch has let go of them.
    if (fail_commit) {
      unpublished();
      WriterLock::unlock(f_);
      return EngineError::io("disk went away");
    }
    MetaPage n = meta_;
    n.epoch = meta_.epoch + 1;
    // Epoch 1 uses the second data page, epoch 2 the first, epoch 3 the second again. The list of
    // the current epoch is therefore never the page being overwritten.
    n.catalog_root = f_.first_data_page() + (n.epoch % 2);
    uint8_t* p = f_.base() + n.catalog_root * 4096;
    store_le64(p, rows_.size());
    for (size_t i = 0; i < rows_.size(); ++i) store_le64(p + 8 + 8 * i, static_cast<uint64_t>(rows_[i]));
    if (death == Death::BeforePublish) ::kill(::getpid(), SIGKILL);
    // This is the moment the batch becomes visible; before it, read_rows still follows the old
    // root.
    auto slot = f_.write_meta(meta_.slot, n);
    if (!slot.ok()) {
      unpublished();
      WriterLock::unlock(f_);
      return slot.error();
    }
    if (death == Death::BeforeAnswer) ::kill(::getpid(), SIGKILL);
    // Answering after the meta slot is written lets a member find its row as soon as it sees the
    // answer. Answering before the unlock keeps the next leader from collecting posts that are
    // already committed.
    answer();
    WriterLock::unlock(f_);
    return ok_status();
  }

  std::optional<int64_t> own;
  Death death = Death::None;
  bool fail_commit = false;
  // Values of the posts in the order they ran, over all passes, so a restarted batch lists some of
  // them twice. The own statement is counted in ran_own instead.
  std::vector<int64_t> ran;
  int ran_own = 0;

 private:
  explicit ListHost(SharedFile& f) : f_(f) {}

  // Each test posts a single integer as the first parameter, which is what as_int relies on.
  static std::optional<int64_t> value_of(const Intent& it) {
    auto params = intent_params_decode(it.params);
    if (!params.ok() || params->empty()) return std::nullopt;
    return (*params)[0].as_int();
  }

  // The row id equals the value, so a test can tell whether an answer went to the right member. Of
  // the failing values only kFailsDirty changes the list before returning, and its false flag is
  // what makes the leader reset and start another pass.
  MemberRun apply(int64_t v) {
    if (v == kNoPlan) return MemberRun{EngineError::unknown_plan(PlanHashBytes{}), true};
    if (v == kFails) return MemberRun{EngineError::check("list", "positive", "v > 0"), true};
    if (v == kFailsDirty) {
      rows_.push_back(kDirtyMark);
      return MemberRun{EngineError::check("list", "clean", "v > 0"), false};
    }
    rows_.push_back(v);
    return MemberRun{BatchRun{1, v}, true};
  }

  SharedFile& f_;
  MetaPage meta_;
  std::vector<int64_t> base_;
  std::vector<int64_t> rows_;
};

// The plan hash is the same for each post, because ListHost decides by the value alone. The result
// is empty when the ring does not take the post.
std::optional<PostedIntent> post(const IntentRing& ring, int64_t v) {
  const std::vector<Value> params = {Value::integer(v)};
  return ring.enqueue(PlanHashBytes{}, std::span<const Value>(params));
}

// Polls the slot the way a member does, bounded so a lost answer fails the
// test instead of hanging it.
std::optional<IntentOutcome> await(const IntentRing& ring, const PostedIntent& p) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (auto o = ring.wait_outcome(p.index, std::chrono::microseconds(200))) return o;
  }
  return std::nullopt;
}

std::vector<int64_t> sorted(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A killed child gives 128 plus the signal number, 137 for SIGKILL, which cannot be mistaken for
// the small codes the children exit with.
int wait_child(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Table-driven tests call SetUp again for each case. The file counter then gives a new path in the
// same directory, so a case starts at epoch 0 with an empty ring.
class GroupCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    file_.reset();
    path_ = dir_.file("db" + std::to_string(files_++));
    auto f = open_db(path_, Durability::None);
    ASSERT_TRUE(f.ok()) << f.error().display();
    file_ = std::move(*f);
  }
  IntentRing ring() const { return IntentRing(*file_); }

  // Runs one batch as the leader. has_own is set from own and overrides what the caller put in
  // opt. ran is filled even when the batch fails, so a test can see what was tried.
  Result<GroupCommitResult> lead(std::optional<int64_t> own, GroupCommitOptions opt = {},
                                 std::vector<int64_t>* ran = nullptr) {
    auto host = ListHost::begin(*file_);
    if (!host) return EngineError::internal("no host");
    host->own = own;
    opt.has_own = own.has_value();
    auto r = run_group_commit(ring(), *host, opt);
    if (ran) *ran = host->ran;
    return r;
  }

  TempDir dir_;
  std::string path_;
  int files_ = 0;
  std::unique_ptr<SharedFile> file_;
};

TEST_F(GroupCommit, OneCommitAnswersThePostsOfSeveralProcesses) {
  constexpr int kProcs = 4;
  constexpr int kEach = 2;
  // Each child writes one byte once its posts are in the ring, and the parent reads four bytes
  // before it leads. Without this the batch could start early and miss some of the eight posts.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::vector<pid_t> kids;
  for (int c = 0; c < kProcs; ++c) {
    // Each child opens the file for itself, as a separate program would, and leaves through _exit
    // so that it does not run on into the rest of the test. The exit code tells which step failed.
    pid_t pid = ::fork();
    if (pid == 0) {
      auto f = open_db(path_, Durability::None);
      if (!f.ok()) ::_exit(2);
      IntentRing r(**f);
      std::vector<std::pair<PostedIntent, int64_t>> mine;
      for (int k = 0; k < kEach; ++k) {
        const int64_t v = 100 + c * 10 + k;
        auto p = post(r, v);
        if (!p) ::_exit(3);
        mine.emplace_back(*p, v);
      }
      (void)!::write(ready[1], "x", 1);
      for (auto& [p, v] : mine) {
        auto o = await(r, p);
        if (!o) ::_exit(4);
        r.release(p.index, p.word);
        if (o->err != 0 || o->affected != 1 || o->last_rowid != v) ::_exit(5);
        // The answer comes only once the row is published.
        auto rows = read_rows(**f);
        if (std::find(rows.begin(), rows.end(), v) == rows.end()) ::_exit(6);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  char buf[kProcs];
  size_t got = 0;
  while (got < kProcs) {
    ssize_t n = ::read(ready[0], buf, kProcs - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  const uint64_t before = epoch_of(*file_);
  auto r = lead(7);
  ASSERT_TRUE(r.ok()) << r.error().display();
  // Counts the eight posts but not the leader's own statement.
  EXPECT_EQ(r->answered, static_cast<uint32_t>(kProcs * kEach));
  ASSERT_TRUE(r->own && r->own->ok());
  EXPECT_EQ((*r->own)->last_rowid, 7);
  // Nine rows in a single epoch: this is what shows that they shared one commit.
  EXPECT_EQ(epoch_of(*file_), before + 1);
  for (pid_t k : kids) EXPECT_EQ(wait_child(k), 0);
  std::vector<int64_t> want = {7};
  for (int c = 0; c < kProcs; ++c)
    for (int k = 0; k < kEach; ++k) want.push_back(100 + c * 10 + k);
  EXPECT_EQ(sorted(read_rows(*file_)), sorted(want));
  // Every slot went back to free.
  for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(intent_state(ring().word(i)), IntentState::Free) << i;
}

TEST_F(GroupCommit, ALeaderKilledMidBatchLeavesIntentsTheNextLeaderFinishes) {
  struct Case {
    const char* name;
    Death death;
    bool committed;  // the dead leader's batch reached the file
  };
  for (Case c : {Case{"killed between stamping and commit", Death::BeforePublish, false},
                 Case{"killed between commit and answer", Death::BeforeAnswer, true}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto a = post(ring(), 11);
    auto b = post(ring(), 12);
    ASSERT_TRUE(a && b);
    pid_t pid = ::fork();
    if (pid == 0) {
      auto f = open_db(path_, Durability::None);
      if (!f.ok()) ::_exit(2);
      auto host = ListHost::begin(**f);
      if (!host) ::_exit(3);
      host->own = 13;
      host->death = c.death;
      (void)run_group_commit(IntentRing(**f), *host, GroupCommitOptions{});
      ::_exit(0);
    }
    // The leader died holding the writer lock, so the lead call below also shows that the lock can
    // be taken again after its holder was killed.
    ASSERT_EQ(wait_child(pid), 128 + SIGKILL);
    // The stamp is the epoch the dead leader was going to commit, 0 + 1. The slot looks the same
    // in both cases; what differs is whether the file reached epoch 1.
    EXPECT_EQ(ring().stamp(a->index), 1u);
    EXPECT_FALSE(ring().read_outcome(a->index));
    const std::vector<int64_t> none, done = {11, 12, 13}, posts = {11, 12};
    EXPECT_EQ(sorted(read_rows(*file_)), c.committed ? done : none);

    std::vector<int64_t> ran;
    auto r = lead(std::nullopt, {}, &ran);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // If the epoch was reached, the posts are answered without being run, since a second run would
    // add 11 and 12 twice. If not, both run now.
    EXPECT_EQ(sorted(ran), c.committed ? none : posts);
    for (const PostedIntent& p : {*a, *b}) {
      auto o = ring().read_outcome(p.index);
      ASSERT_TRUE(o);
      EXPECT_EQ(o->err, 0u);
      EXPECT_EQ(o->affected, 1u);
      ring().release(p.index, p.word);
    }
    EXPECT_EQ(sorted(read_rows(*file_)), c.committed ? done : posts);
  }
}

TEST_F(GroupCommit, PostsOfAKilledMemberRunAndTheirSlotIsReapedLater) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto f = open_db(path_, Durability::None);
    if (!f.ok() || !post(IntentRing(**f), 21)) ::_exit(2);
    ::kill(::getpid(), SIGKILL);
  }
  ASSERT_EQ(wait_child(pid), 128 + SIGKILL);
  auto r = lead(std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->answered, 1u);
  EXPECT_EQ(read_rows(*file_), std::vector<int64_t>{21});
  // The row was committed and answered although its poster is dead. Nobody is left to release the
  // slot, so it stays answered until the next batch frees it.
  uint32_t answered = 0;
  for (uint32_t i = 0; i < 256; ++i) answered += intent_state(ring().word(i)) == IntentState::Answered;
  EXPECT_EQ(answered, 1u);
  ASSERT_TRUE(lead(std::nullopt).ok());
  for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(intent_state(ring().word(i)), IntentState::Free) << i;
}

// Failing statements inside one batch: who is answered with what, which rows
// commit, how many passes it took.
TEST_F(GroupCommit, FailuresInsideABatch) {
  // Each unrestorable failure costs one more pass: with one among the posts the first pass is
  // thrown away and the second runs without it, and with two it takes three. own_ok is looked at
  // only when the case has an own statement.
  struct Case {
    const char* name;
    std::vector<int64_t> posts;
    std::optional<int64_t> own;
    std::vector<int64_t> rows;
    uint32_t passes;
    bool own_ok;
    bool committed;
  };
  const Case cases[] = {
      {"a failing member is answered alone", {31, kFails, 33}, 34, {31, 33, 34}, 1, true, true},
      {"an unrestorable member restarts the batch without it", {31, kFailsDirty, 33}, 34, {31, 33, 34}, 2, true,
       true},
      {"own failure with no posts aborts", {}, kFails, {}, 1, false, false},
      {"unrestorable own failure restarts; the posts commit", {35}, kFailsDirty, {35}, 2, false, true},
      {"two unrestorable failures take three passes", {kFailsDirty, 36, kFailsDirty}, std::nullopt, {36}, 3, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::vector<std::pair<PostedIntent, int64_t>> posted;
    for (int64_t v : c.posts) {
      auto p = post(ring(), v);
      ASSERT_TRUE(p);
      posted.emplace_back(*p, v);
    }
    std::vector<int64_t> ran;
    auto r = lead(c.own, {}, &ran);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->passes, c.passes);
    if (c.own) {
      ASSERT_TRUE(r->own);
      EXPECT_EQ(r->own->ok(), c.own_ok);
    }
    // A new file is at epoch 0, so a batch of any number of passes ends at 1, and an aborted one
    // leaves 0.
    EXPECT_EQ(epoch_of(*file_), c.committed ? 1u : 0u);
    EXPECT_EQ(sorted(read_rows(*file_)), sorted(c.rows));
    // An unrestorable failure runs once; the others may run again.
    EXPECT_LE(std::count(ran.begin(), ran.end(), kFailsDirty),
              std::count(c.posts.begin(), c.posts.end(), kFailsDirty));
    for (auto& [p, v] : posted) {
      auto o = ring().read_outcome(p.index);
      ASSERT_TRUE(o);
      const bool fails = v == kFails || v == kFailsDirty;
      // Both failing values return a check error, which a slot reports as 4.
      EXPECT_EQ(o->err, fails ? 4u : 0u) << v;
      EXPECT_EQ(o->affected, fails ? 0u : 1u) << v;
    }
  }
}

TEST_F(GroupCommit, MembersRunInTableAndKeyOrderUnlessRoutingIsOff) {
  const std::vector<int64_t> values = {905, 503, kFails, 501, 902};
  for (bool sort : {true, false}) {
    SCOPED_TRACE(sort);
    SetUp();
    // With sorting off the leader goes by slot index. That need not be the order of posting, so
    // the expected order is built from the indexes the ring handed out.
    std::vector<std::pair<uint32_t, int64_t>> by_slot;
    for (int64_t v : values) {
      auto p = post(ring(), v);
      ASSERT_TRUE(p);
      by_slot.emplace_back(p->index, v);
    }
    std::sort(by_slot.begin(), by_slot.end());
    std::vector<int64_t> collection_order;
    for (auto& [s, v] : by_slot) collection_order.push_back(v);
    std::vector<int64_t> ran;
    GroupCommitOptions opt;
    opt.sort = sort;
    ASSERT_TRUE(lead(std::nullopt, opt, &ran).ok());
    // As table and key these are (5,1), (5,3), (9,2) and (9,5), then the post without a key.
    // kFails restores cleanly, so there is one pass and each value is listed once.
    const std::vector<int64_t> routed = {501, 503, 902, 905, kFails};
    EXPECT_EQ(ran, sort ? routed : collection_order);
  }
}

TEST_F(GroupCommit, AFailedCommitAnswersNobodyAndTheNextLeaderRunsThemAgain) {
  auto p = post(ring(), 41);
  ASSERT_TRUE(p);
  {
    auto host = ListHost::begin(*file_);
    ASSERT_TRUE(host);
    host->own = 42;
    host->fail_commit = true;
    auto r = run_group_commit(ring(), *host, GroupCommitOptions{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  }
  EXPECT_FALSE(ring().read_outcome(p->index));
  // The slot is back to waiting, as if the failed batch had not picked it up.
  EXPECT_EQ(intent_state(ring().word(p->index)), IntentState::Posted);
  EXPECT_EQ(read_rows(*file_), std::vector<int64_t>{});
  // A writer outside the ring commits the epoch the failed batch meant to
  // take; the post must still run, not be answered from the failed batch.
  GroupCommitOptions plain;
  plain.use_ring = false;
  // This commit takes epoch 1, the one the failed batch was aiming for. A stamp of 1 left on the
  // slot would now make 41 look committed, and it would be answered without its row.
  ASSERT_TRUE(lead(44, plain).ok());
  std::vector<int64_t> ran;
  ASSERT_TRUE(lead(43, {}, &ran).ok());
  EXPECT_EQ(ran, std::vector<int64_t>{41});
  // 42 was the own statement of the failed batch. It had no slot in the ring, so nothing brings it
  // back.
  EXPECT_EQ(sorted(read_rows(*file_)), (std::vector<int64_t>{41, 43, 44}));
}

TEST_F(GroupCommit, WithTheRingOffNoSlotIsTouched) {
  auto p = post(ring(), 51);
  ASSERT_TRUE(p);
  GroupCommitOptions opt;
  opt.use_ring = false;
  std::vector<int64_t> ran;
  auto r = lead(52, opt, &ran);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(r->answered, 0u);
  // The word and the stamp are just as the post left them, so a later leader can still pick it up.
  EXPECT_EQ(ring().word(p->index), p->word);
  EXPECT_EQ(ring().stamp(p->index), 0u);
  EXPECT_EQ(read_rows(*file_), std::vector<int64_t>{52});
}

// A member whose own leader run fails takes its post back while it holds the
// writer lock, so no later leader applies a statement its caller was told
// had failed.
TEST_F(GroupCommit, AMemberReturningAnErrorWithdrawsItsPostFirst) {
  auto p = post(ring(), 61);
  ASSERT_TRUE(p);
  {
    auto host = ListHost::begin(*file_);
    ASSERT_TRUE(host);
    host->fail_commit = true;
    ASSERT_FALSE(run_group_commit(ring(), *host, GroupCommitOptions{.has_own = false}).ok());
  }
  // Withdrawing under the writer lock means that no leader can be running the post at the same
  // time. The epoch passed along is read under the lock too, so it cannot move before the slot is
  // taken back.
  ASSERT_TRUE(WriterLock::lock(*file_).ok());
  EXPECT_FALSE(ring().withdraw(p->index, p->word, epoch_of(*file_)));
  WriterLock::unlock(*file_);
  std::vector<int64_t> ran;
  ASSERT_TRUE(lead(62, {}, &ran).ok());
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(read_rows(*file_), std::vector<int64_t>{62});
}

TEST_F(GroupCommit, ThreadsPostingWhileOthersLeadAllLand) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  // The threads count their failures here, and the test checks the sum once they have all been
  // joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        const int64_t v = 1000 + t * 100 + k;
        auto p = post(ring(), v);
        if (!p) {
          // Not posted: run it as leader with it as the own statement.
          auto r = lead(v);
          if (!r.ok() || !r->own || !r->own->ok()) bad++;
          continue;
        }
        for (;;) {
          if (auto o = ring().wait_outcome(p->index, std::chrono::microseconds(200))) {
            ring().release(p->index, p->word);
            if (o->err != 0 || o->last_rowid != v) bad++;
            break;
          }
          // No answer within 200 microseconds, so see whether anyone is leading. A busy lock means
          // somebody is, and the thread goes back to waiting.
          auto locked = WriterLock::try_lock(*file_);
          if (!locked.ok()) {
            bad++;
            break;
          }
          if (!locked->has_value()) continue;
          // The lock was only a probe, and lead takes it again itself. Another thread may lead in
          // between and answer this post; the lead call then has to succeed with nothing to run.
          WriterLock::unlock(*file_);
          if (!lead(std::nullopt).ok()) bad++;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  auto rows = sorted(read_rows(*file_));
  std::vector<int64_t> want;
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kEach; ++k) want.push_back(1000 + t * 100 + k);
  EXPECT_EQ(rows, want);
  // At most one commit for each of the 100 rows. Batches that found nothing to run and committed
  // all the same could push the epoch past that.
  EXPECT_LT(epoch_of(*file_), static_cast<uint64_t>(kThreads * kEach) + 1);
}

// The statistics line of a batch that commits, captured from a child's
// standard error.
TEST_F(GroupCommit, StatisticsLineDescribesTheBatch) {
  struct Case {
    const char* name;
    std::vector<int64_t> posts;
    std::optional<int64_t> own;
    std::string want;  // empty: no line
  };
  const Case cases[] = {
      {"own statement only", {}, 81, "intents=0 own=true sorted=true nokey=0 pages=0 runs=0 "},
      {"keyed and unkeyed members", {82, kFails}, std::nullopt,
       "intents=2 own=false sorted=true nokey=1 pages=0 runs=0 "},
      {"an aborted batch prints nothing", {}, kFails, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (int64_t v : c.posts) ASSERT_TRUE(post(ring(), v));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 2);
      auto f = open_db(path_, Durability::None);
      if (!f.ok()) ::_exit(2);
      auto host = ListHost::begin(**f);
      if (!host) ::_exit(3);
      host->own = c.own;
      GroupCommitOptions opt;
      opt.has_own = c.own.has_value();
      opt.stats = true;
      // An aborted batch still returns ok, so the child exits with 0 in that case too.
      auto r = run_group_commit(IntentRing(**f), *host, opt);
      ::_exit(r.ok() ? 0 : 4);
    }
    ::close(fds[1]);
    std::string err;
    char buf[512];
    // Reads until the child has exited and its end of the pipe is closed. The parent closed its
    // own write end above, or this loop would never see the end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ASSERT_EQ(wait_child(pid), 0);
    if (c.want.empty()) {
      EXPECT_EQ(err, "");
      continue;
    }
    const std::string head = "orvane-ring-batch pid=" + std::to_string(pid) + " ";
    ASSERT_EQ(err.rfind(head, 0), 0u) << err;
    // Compares just the fields with fixed values; the timings differ from run to run, so below
    // only their presence is checked.
    EXPECT_EQ(err.substr(head.size(), c.want.size()), c.want) << err;
    EXPECT_NE(err.find(" exec_us="), std::string::npos);
    EXPECT_NE(err.find(" commit_us="), std::string::npos);
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
}

// Supplies post_and_wait with a host when a member has to lead. A null host without an error from
// try_begin means that another writer holds the lock.
class ListSource : public LeaderSource {
 public:
  explicit ListSource(SharedFile& f) : f_(f) {}
  Result<std::unique_ptr<BatchHost>> try_begin() override {
    auto locked = WriterLock::try_lock(f_);
    if (!locked.ok()) return locked.error();
    if (!locked->has_value()) return std::unique_ptr<BatchHost>();
    // ListHost::begin takes the lock itself, so the probe has to let go first. Another writer may
    // get in between.
    WriterLock::unlock(f_);
    return begin();
  }
  Result<std::unique_ptr<BatchHost>> begin() override {
    auto h = ListHost::begin(f_);
    if (!h) return EngineError::internal("no host");
    h->fail_commit = fail_commit;
    return std::unique_ptr<BatchHost>(std::move(h));
  }
  GroupCommitOptions options() const override { return opt; }

  GroupCommitOptions opt;
  bool fail_commit = false;

 private:
  SharedFile& f_;
};

// With a single member and no other leader, post_and_wait has to run the batch itself. The table
// covers the ways it can end, including those where the statement was not applied and the caller
// must act on it.
TEST_F(GroupCommit, AMemberLeadsItsOwnPostWhenNobodyElseDoes) {
  using K = MemberAnswer::Kind;
  struct Case {
    const char* name;
    int64_t v;
    bool ring_on;
    bool fail_commit;
    K kind;
    std::optional<ErrorKind> error;
    std::vector<int64_t> rows;
  };
  const Case cases[] = {
      {"answered with its rowid", 71, true, false, K::Done, std::nullopt, {71}},
      {"a constraint error comes back", kFails, true, false, K::Done, ErrorKind::Check, {}},
      {"an unknown plan sends it back to run as leader", kNoPlan, true, false, K::RunOwn, ErrorKind::UnknownPlan, {}},
      {"ring off: not posted", 72, false, false, K::NotPosted, std::nullopt, {}},
      {"its own batch fails: withdrawn before the error returns", 73, true, true, K::Done, ErrorKind::Io, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ListSource src(*file_);
    src.opt.use_ring = c.ring_on;
    src.fail_commit = c.fail_commit;
    const std::vector<Value> params = {Value::integer(c.v)};
    MemberAnswer a = post_and_wait(ring(), src, PlanHashBytes{}, params);
    EXPECT_EQ(a.kind, c.kind);
    // An error is expected with Done when the statement or its batch failed, and with RunOwn when
    // the plan is unknown. For NotPosted the result is not looked at.
    if (c.error) {
      ASSERT_FALSE(a.result.ok());
      EXPECT_EQ(a.result.error().kind(), *c.error);
    } else if (c.kind == K::Done) {
      ASSERT_TRUE(a.result.ok());
      EXPECT_EQ(a.result->last_rowid, c.v);
    }
    // However the wait ended, the slot must have been handed back.
    for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(intent_state(ring().word(i)), IntentState::Free) << i;
    std::vector<int64_t> ran;
    // This leader commits normally, so a post left behind by the failed batch would run here and
    // add its row.
    ASSERT_TRUE(lead(std::nullopt, {}, &ran).ok());
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(read_rows(*file_), c.rows);
  }
}

TEST_F(GroupCommit, MembersOfFourProcessesAllLand) {
  constexpr int kProcs = 4;
  constexpr int kEach = 30;
  std::vector<pid_t> kids;
  for (int c = 0; c < kProcs; ++c) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto f = open_db(path_, Durability::None);
      if (!f.ok()) ::_exit(2);
      ListSource src(**f);
      IntentRing r(**f);
      for (int k = 0; k < kEach; ++k) {
        const int64_t v = 2000 + c * 100 + k;
        const std::vector<Value> params = {Value::integer(v)};
        MemberAnswer a = post_and_wait(r, src, PlanHashBytes{}, params);
        // NotPosted means that the statement has not run, so the child runs it as the own
        // statement of a batch it leads.
        if (a.kind == MemberAnswer::Kind::NotPosted) {
          auto host = ListHost::begin(**f);
          if (!host) ::_exit(3);
          host->own = v;
          auto b = run_group_commit(r, *host, GroupCommitOptions{});
          if (!b.ok() || !b->own || !b->own->ok()) ::_exit(4);
          continue;
        }
        if (a.kind != MemberAnswer::Kind::Done || !a.result.ok() || a.result->last_rowid != v) ::_exit(5);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) EXPECT_EQ(wait_child(k), 0);
  std::vector<int64_t> want;
  for (int c = 0; c < kProcs; ++c)
    for (int k = 0; k < kEach; ++k) want.push_back(2000 + c * 100 + k);
  // want is built in ascending order, c = 3 and k = 29 giving the last value, 2329. Equality
  // therefore catches a lost row as well as one applied twice.
  EXPECT_EQ(sorted(read_rows(*file_)), want);
}

}  // namespace
}  // namespace orvane
