#include "common/deferred_log.h"

namespace vz {

void DeferredLog::flush() {
  if (records_.empty()) return;
  cache_only_.reset();  // flushed once the lock is let go: the checks below may settle
  for (const auto& r : records_) {
    if (log::held_record_dropped(r.at.level)) continue;
    if (log::enabled(r.at.level, r.target)) {
      log::write(r.at.level, r.target, r.at.where.file_name(), static_cast<int>(r.at.where.line()), r.message);
    }
  }
  records_.clear();
  cache_only_.emplace();
}

}  // namespace vz
