/*
 * Sorts records of a 32-byte digest and a value that may outgrow memory, then hands them back once
 * in ascending digest order. Added records are packed into one byte string; when it reaches its
 * limit, it is sorted and written to a temporary file as one stretch. The first read ends the
 * adding: it sorts what is held if nothing was spilled, else spills the rest and merges the
 * stretches through a heap. Records keep the same layout in memory and on file, so the same
 * helpers read both.
 */
#include "database/rretl/residual_sort.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace orvane::rretl {

namespace {

// A held record: pk (32 bytes), kind (1), then for a text or blob its
// length (u64) and bytes, for anything else its 8 bytes.
constexpr size_t kPk = sizeof(Blake3Digest);
// 41 bytes: a whole fixed-width record, or as much of a text or blob as must be present before its
// size can be known.
constexpr size_t kHead = kPk + 1 + 8;

bool has_bytes(ValueKind kind) { return kind == ValueKind::Text || kind == ValueKind::Blob; }

// Needs kHead readable bytes at `at`. A text of 5 bytes gives 41 + 5 = 46.
size_t record_size(const char* at) {
  if (!has_bytes(static_cast<ValueKind>(at[kPk]))) return kHead;
  uint64_t length;
  std::memcpy(&length, at + kPk + 1, sizeof length);
  return kHead + length;
}

// The bytes of a text or blob are not copied: the view points into the buffer behind `at` and dies
// when that buffer changes.
void decode(const char* at, Blake3Digest& pk, row::ColumnView& view) {
  std::memcpy(pk.data(), at, kPk);
  view = row::ColumnView();
  view.kind = static_cast<ValueKind>(at[kPk]);
  const char* rest = at + kPk + 1;
  if (has_bytes(view.kind)) {
    uint64_t length;
    std::memcpy(&length, rest, sizeof length);
    view.bytes = std::string_view(rest + 8, length);
  } else if (view.kind == ValueKind::Float) {
    std::memcpy(&view.f, rest, 8);
  } else {
    std::memcpy(&view.i, rest, 8);
  }
}

// Built most significant byte first, so that comparing two words as integers agrees with memcmp
// over the same 8 bytes.
uint64_t leading_word(const Blake3Digest& pk) {
  uint64_t w = 0;
  for (size_t i = 0; i < 8; ++i) w = (w << 8) | pk[i];
  return w;
}

}  // namespace

ResidualSort::ResidualSort(std::string spill_dir, size_t held_bytes)
    : dir_(std::move(spill_dir)), held_bytes_(held_bytes) {}

Status ResidualSort::add(const Blake3Digest& pk, const Value& residual) {
  if (started_) return EngineError::internal("residual sort: a row added after the rows began to come out");
  const ValueKind kind = residual.kind();
  // Refused before anything is appended, so held_ and order_ stay in step.
  if (static_cast<uint8_t>(kind) > static_cast<uint8_t>(ValueKind::Timestamp)) {
    return EngineError::internal("residual sort: a residual that is no column value");
  }
  // The hold is sized once, so that growing it never holds twice its bytes.
  if (held_.capacity() < held_bytes_) held_.reserve(held_bytes_);
  // An offset rather than a pointer, as the last record of a hold can outgrow the reserved bytes
  // and move the string.
  const uint64_t at = held_.size();
  held_.append(reinterpret_cast<const char*>(pk.data()), kPk);
  held_.push_back(static_cast<char>(kind));
  const auto put_word = [&](const void* word) { held_.append(static_cast<const char*>(word), 8); };
  if (has_bytes(kind)) {
    const std::string_view bytes =
        kind == ValueKind::Text
            ? std::string_view(residual.as_text())
            : std::string_view(reinterpret_cast<const char*>(residual.as_blob().data()), residual.as_blob().size());
    const uint64_t length = bytes.size();
    put_word(&length);
    held_.append(bytes);
  } else if (kind == ValueKind::Float) {
    const double f = residual.as_float();
    put_word(&f);
  } else {
    // A kind that none of the tests below names is stored as 0, which keeps the 8 bytes
    // record_size counts on.
    int64_t i = 0;
    if (kind == ValueKind::Int) i = residual.as_int();
    if (kind == ValueKind::Bool) i = residual.as_bool() ? 1 : 0;
    if (kind == ValueKind::Timestamp) i = residual.as_timestamp();
    put_word(&i);
  }
  order_.emplace_back(leading_word(pk), at);
  ++count_;
  // Tested after the append, so a hold may pass the limit by part of its last record, and a record
  // larger than the limit still fits.
  if (held_.size() >= held_bytes_) return spill();
  return ok_status();
}

namespace {

// Moves only the pairs, never the records; the full pk is read just when two leading words tie.
void sort_held(const std::string& held, std::vector<std::pair<uint64_t, uint64_t>>& order) {
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return std::memcmp(held.data() + a.second, held.data() + b.second, kPk) < 0;
  });
}

}  // namespace

Status ResidualSort::spill() {
  if (!file_) {
    auto made = os::open_path(dir_, O_TMPFILE | O_RDWR, 0600, "residual sort: temporary file");
    if (!made.ok()) {
      // A file system without unnamed files: a named one, unlinked at once.
      std::string name = dir_ + "/orvane-residuals-XXXXXX";
      const int fd = ::mkostemp(name.data(), O_CLOEXEC);
      // Reports why the unnamed file failed, not why the fallback did.
      if (fd < 0) return std::move(made).error();
      ::unlink(name.c_str());
      made = os::Fd(fd);
    }
    file_ = std::move(made).value();
  }
  sort_held(held_, order_);
  // Written through one buffer, so that small records go out in few writes.
  std::string out;
  const auto write_out = [&]() -> Status {
    ORV_TRY(os::pwrite_full(file_.get(), reinterpret_cast<const uint8_t*>(out.data()), out.size(), file_end_,
                            "residual sort: temporary file"));
    file_end_ += out.size();
    out.clear();
    return ok_status();
  };
  const uint64_t start = file_end_;
  for (const auto& [word, at] : order_) {
    out.append(held_, at, record_size(held_.data() + at));
    if (out.size() >= (size_t{1} << 20)) ORV_TRY(write_out());
  }
  if (!out.empty()) ORV_TRY(write_out());
  stretches_.push_back(Stretch{start, file_end_, {}, 0});
  held_.clear();
  order_.clear();
  return ok_status();
}

Result<bool> ResidualSort::load(Stretch& s) {
  // The buffers share about one hold between them: 2 MiB over 8 stretches is 256 KiB each. The
  // 4096 floor takes over past 512 stretches.
  const size_t chunk = std::max<size_t>(4096, held_bytes_ / stretches_.size());
  for (;;) {
    const size_t have = s.buf.size() - s.pos;
    size_t need = kHead;
    if (have >= kHead) {
      need = record_size(s.buf.data() + s.pos);
      if (have >= need) return true;
    }
    if (s.at == s.end) {
      if (have == 0) return false;
      return EngineError::corrupt("residual sort: a stretch of the temporary file ends inside a row");
    }
    s.buf.erase(0, s.pos);
    s.pos = 0;
    // have < need here, so the difference cannot wrap. With a chunk of 4096, 100 bytes at hand and
    // a record of 10041, it reads 9941, but never past this stretch's end.
    const size_t more = static_cast<size_t>(std::min<uint64_t>(std::max(chunk, need - have), s.end - s.at));
    s.buf.resize(have + more);
    ORV_ASSIGN(const size_t got, os::pread_full(file_.get(), reinterpret_cast<uint8_t*>(s.buf.data()) + have, more, s.at));
    if (got != more) return EngineError::io("residual sort: the temporary file ended early");
    s.at += more;
  }
}

// Greater-than, because the standard heap functions put the largest on top and the merge wants the
// smallest pk there. Both stretches must have a record loaded.
bool ResidualSort::later(size_t a, size_t b) const {
  return std::memcmp(stretches_[a].buf.data() + stretches_[a].pos, stretches_[b].buf.data() + stretches_[b].pos,
                     kPk) > 0;
}

Status ResidualSort::start_merge() {
  if (!held_.empty()) ORV_TRY(spill());
  // Swapped rather than cleared, to give the memory back before the stretch buffers are filled.
  std::string().swap(held_);
  std::vector<std::pair<uint64_t, uint64_t>>().swap(order_);
  for (size_t i = 0; i < stretches_.size(); ++i) {
    ORV_ASSIGN(const bool any, load(stretches_[i]));
    if (any) heap_.push_back(i);
  }
  std::make_heap(heap_.begin(), heap_.end(), [&](size_t a, size_t b) { return later(a, b); });
  return ok_status();
}

Result<bool> ResidualSort::next(Blake3Digest& pk, row::ColumnView& residual) {
  const auto later = [&](size_t a, size_t b) { return this->later(a, b); };
  if (!started_) {
    started_ = true;
    if (stretches_.empty()) {
      sort_held(held_, order_);
    } else {
      ORV_TRY(start_merge());
    }
  }
  if (stretches_.empty()) {
    if (next_held_ >= order_.size()) return false;
    decode(held_.data() + order_[next_held_++].second, pk, residual);
    return true;
  }
  // The advance waits for this call because load may shift or refill the buffer that the caller's
  // last view points into.
  if (handed_) {
    // The stretch handed out last moves on to its next record.
    Stretch& s = stretches_[heap_.back()];
    s.pos += record_size(s.buf.data() + s.pos);
    ORV_ASSIGN(const bool more, load(s));
    if (more) {
      std::push_heap(heap_.begin(), heap_.end(), later);
    } else {
      heap_.pop_back();
    }
    handed_ = false;
  }
  if (heap_.empty()) return false;
  // Moves the stretch with the smallest pk to the back without removing it, where the next call
  // finds it and can push it in again.
  std::pop_heap(heap_.begin(), heap_.end(), later);
  handed_ = true;
  const Stretch& s = stretches_[heap_.back()];
  decode(s.buf.data() + s.pos, pk, residual);
  return true;
}

}  // namespace orvane::rretl
