// Logging facade. Every record carries a level and a target ("voroved::config", ...).
// A process-wide sink (the Python logging bridge, or a test sink) receives the records.
// Checking whether a record is wanted is cheap: no formatting and no lock is taken when
// the target's cached level drops it.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vz::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  Level level;
  std::string_view target;
  const char* file;
  int line;
  std::string_view message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Whether records of this level and target are wanted. Called on every log statement,
  // so it must be cheap after the first call for a target.
  // May be called with a lock of the module held: it must never wait on anything that could
  // be waiting for that lock (the Python bridge reads only its cache).
  virtual bool enabled(Level level, std::string_view target) = 0;
  virtual void write(const Record& record) = 0;
  // Settles what enabled() answers for the target from now on (the bridge asks Python for its
  // logger). Called only where no lock of the module is held.
  virtual void look_up(std::string_view target) {}
};

// Installs the process-wide sink; returns false when one is installed already.
// Passing nullptr removes the sink (used by tests only).
bool set_sink(Sink* sink);
Sink* sink();

// The process-wide maximum level; records above it are discarded before anything else.
void set_max_level(Level level);
Level max_level();

bool enabled(Level level, std::string_view target);
// The same with the target looked up first: for a decision kept for a while (a run's debug flag).
// Only where no lock of the module is held.
bool enabled_settled(Level level, std::string_view target);
void write(Level level, std::string_view target, const char* file, int line, std::string_view message);

}  // namespace vz::log

#define VZ_LOG(level, target, ...)                                                            \
  do {                                                                                        \
    if (::vz::log::enabled((level), (target))) {                                              \
      ::vz::log::write((level), (target), __FILE__, __LINE__, ::fmt::format(__VA_ARGS__));    \
    }                                                                                         \
  } while (0)

#define VZ_ERROR(target, ...) VZ_LOG(::vz::log::Level::Error, target, __VA_ARGS__)
#define VZ_WARN(target, ...) VZ_LOG(::vz::log::Level::Warn, target, __VA_ARGS__)
#define VZ_INFO(target, ...) VZ_LOG(::vz::log::Level::Info, target, __VA_ARGS__)
#define VZ_DEBUG(target, ...) VZ_LOG(::vz::log::Level::Debug, target, __VA_ARGS__)
#define VZ_TRACE(target, ...) VZ_LOG(::vz::log::Level::Trace, target, __VA_ARGS__)
