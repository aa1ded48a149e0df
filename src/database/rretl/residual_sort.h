// Room database/rretl: a run's residual rows gathered as its pages make
// them and handed back once, ascending by pk_enc. May use: the value layer,
// the row views and the OS file helpers.
//
// pk_enc is a digest of the row's key, so the rows a page of the column
// walk makes land all over the run's key range: written page by page, each
// lands on a leaf of its own and pays a descent. Handed over in one
// ascending pass, a run whose key range starts empty goes in past its last
// row, each leaf filled once. Rows are held in memory up to kHeldBytes; past
// that, each full hold is sorted and written to an unnamed temporary file
// as one sorted stretch, and the pass merges the stretches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/row/row.h"
#include "core/shm/os.h"
#include "types/blake3.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane::rretl {

class ResidualSort {
 public:
  static constexpr size_t kHeldBytes = size_t{2} << 20;

  // `spill_dir`: where a temporary file goes once the rows outgrow the hold.
  explicit ResidualSort(std::string spill_dir, size_t held_bytes = kHeldBytes);

  // One row; every add comes before the first next().
  Status add(const Blake3Digest& pk, const Value& residual);
  // The rows added, smallest pk first; false once every row is out. The
  // views last until the following call. Two rows under one pk come out
  // one after the other, in no set order.
  Result<bool> next(Blake3Digest& pk, row::ColumnView& residual);
  uint64_t size() const { return count_; }
  // Sorted stretches written to the temporary file so far.
  size_t spilled() const { return stretches_.size(); }

 private:
  // A sorted stretch of the file, read through a buffer of its own.
  struct Stretch {
    uint64_t at = 0;
    uint64_t end = 0;
    std::string buf;
    size_t pos = 0;
  };
  Status spill();
  Status start_merge();
  // Makes the record at `s.pos` whole in the buffer; false at the end.
  Result<bool> load(Stretch& s);
  // Whether stretch a's current pk sorts after stretch b's.
  bool later(size_t a, size_t b) const;

  std::string dir_;
  size_t held_bytes_;
  std::string held_;
  // (leading word of pk, offset in held_) of each held record.
  std::vector<std::pair<uint64_t, uint64_t>> order_;
  size_t next_held_ = 0;
  bool started_ = false;
  uint64_t count_ = 0;
  os::Fd file_;
  uint64_t file_end_ = 0;
  std::vector<Stretch> stretches_;
  // Indexes of the stretches not yet exhausted, as a heap on their
  // current pk; heap_.back() is the one handed out last, moved on next.
  std::vector<size_t> heap_;
  bool handed_ = false;
};

}  // namespace orvane::rretl
