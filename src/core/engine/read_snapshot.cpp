// Binding of the reader to an engine snapshot, apart from read.cpp so that
// code reading bare page spaces does not link the engine handle.
#include "core/engine/read.h"

namespace orvane {

SnapshotReader::SnapshotReader(const ReadSnapshot& snap)
    : space_(snap.space()),
      catalog_root_(snap.catalog_root()),
      bundle_(snap.bundle()),
      work_budget_(snap.work_budget()),
      live_([&file = snap.file(), pin = ReaderPin{snap.slot(), snap.slot_word(), snap.meta()}] {
        return file.reader_live(pin);
      }),
      used_(&snap.rows_used()),
      roots_(snap.engine().shared_roots(snap)) {}

std::shared_ptr<SnapshotRoots> Engine::shared_roots(const ReadSnapshot& snap) {
  std::lock_guard lock(roots_mu_);
  // The epoch names the committed state; its catalog root and bundle are
  // compared too, so slots are never lent across a schema reload.
  if (!roots_ || roots_->epoch != snap.epoch() || roots_->catalog_root != snap.catalog_root() ||
      roots_->bundle != snap.bundle()) {
    roots_ = std::make_shared<SnapshotRoots>(snap.bundle(), snap.epoch(), snap.catalog_root());
  }
  return roots_;
}

}  // namespace orvane
