// Log records collected while a lock of the module is held and written once it is released:
// writing a record, and even asking whether one is wanted, may take the interpreter lock, so
// neither may happen under ours. Declare the log before the lock guard, so that it is flushed
// after the guard unlocks.
#pragma once

#include <fmt/format.h>

#include <optional>

#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"

namespace vz {

class DeferredLog {
 public:
  // A record's level and the place in the code that adds it.
  struct At {
    At(log::Level level, std::source_location where = std::source_location::current())
        : level(level), where(where) {}
    log::Level level;
    std::source_location where;
  };

  // `target`: the logger of records added without one.
  explicit DeferredLog(std::string_view target = {}) : target_(target) {}
  DeferredLog(const DeferredLog&) = delete;
  DeferredLog& operator=(const DeferredLog&) = delete;
  ~DeferredLog() { flush(); }

  template <class... A>
  void add(At at, fmt::format_string<A...> format, A&&... args) {
    add_to(at, target_, format, std::forward<A>(args)...);
  }
  // `target` must outlive the log (a constant).
  template <class... A>
  void add_to(At at, std::string_view target, fmt::format_string<A...> format, A&&... args) {
    records_.push_back({at, target, fmt::format(format, std::forward<A>(args)...)});
  }
  void discard() { records_.clear(); }
  void flush();

 private:
  struct Record {
    At at;
    std::string_view target;
    std::string message;
  };
  std::string_view target_;
  std::vector<Record> records_;
  // Level checks made while the log lives read the sink's cache alone (the lock it is declared
  // around); its flush settles.
  std::optional<log::CacheOnly> cache_only_{std::in_place};
};

}  // namespace vz
