// Logging facade. Every record carries a level and a target ("voroved::config", ...).
// A process-wide sink (the Python logging bridge, or a test sink) receives the records.
// Checking whether a record is wanted is cheap: no formatting and no lock is taken when
// the target's cached level drops it.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // Whether records of this level and target are wanted, as the sink's owner answers it. Called
  // on every log statement, so it must be cheap after the first call for a target. For a target
  // not seen yet the sink settles the answer (the bridge asks Python once), unless may_settle()
  // says this thread must not: then it answers yes, and the record's write decides (a record
  // formatted for nothing, never one lost).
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

// The owner's answer (see Sink::enabled): the same for a target seen before or not, except on a
// thread that may not settle one.
bool enabled(Level level, std::string_view target);
// The same with the target looked up first (Sink::look_up) where the thread may settle it: for a
// decision kept for a while (a run's debug flag).
bool enabled_settled(Level level, std::string_view target);

// Whether this thread may let the sink ask its owner (which takes the interpreter lock) to settle
// a target: not on a captured thread (see Capture), nor while a CacheOnly lives on it.
bool may_settle();

// While one lives, level checks on its thread read the sink's cache alone: around a lock of the
// module, where waiting for the interpreter lock could wait for a thread that waits for ours
// (DeferredLog holds one). A target not seen yet is taken as wanted there; the write decides.
class CacheOnly {
 public:
  CacheOnly();
  ~CacheOnly();
  CacheOnly(const CacheOnly&) = delete;
  CacheOnly& operator=(const CacheOnly&) = delete;
};
void write(Level level, std::string_view target, const char* file, int line, std::string_view message);

// A record written on a thread that may not reach the sink itself, held to be written later.
struct HeldRecord {
  Level level;
  std::string target;
  const char* file;  // a literal of the code (static)
  int line;
  std::string message;
};

// While a Capture lives, the records written on its thread are held in it instead of going to the
// sink: for a helper thread working for a thread that may hold the interpreter lock (which the
// sink takes) while it waits for the helper. Checking whether a record is wanted reads only the
// sink's cache there, enabled_settled included: a decision that must follow the owner's answer
// is settled by the thread the helper works for, before it hands the work over.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // The records held so far, in order, handed over.
  std::vector<HeldRecord> take() { return std::exchange(held_, {}); }

 private:
  friend void write(Level, std::string_view, const char*, int, std::string_view);
  std::vector<HeldRecord> held_;
  Capture* outer_;
};

// Writes records held by a Capture, in order (their level was checked when they were written).
void write_held(const std::vector<HeldRecord>& records);
// Whether a record held back to be written later is dropped instead: below WARNING, once the work
// of the calling thread is to stop.
bool held_record_dropped(Level level);

// Called on its thread before each record of that thread goes to the sink: a thread whose helper
// holds records back (see Capture) writes them first, so that records keep the order of the work
// that wrote them. Not called for the records the hook writes itself.
class BeforeWrite {
 public:
  virtual void before_write() = 0;

 protected:
  ~BeforeWrite() = default;
};
// Sets this thread's hook (nullptr: none); returns the one set before.
BeforeWrite* set_before_write(BeforeWrite* hook);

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
