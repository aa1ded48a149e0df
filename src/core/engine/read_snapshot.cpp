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
      used_(&snap.rows_used()) {
  init_root_cache();
}

}  // namespace orvane
