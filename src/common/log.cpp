#include "common/log.h"

#include <atomic>
#include <utility>

#include "common/runtime.h"
#include "common/secrets.h"

namespace vz::log {
namespace {
std::atomic<Sink*> g_sink{nullptr};
std::atomic<int> g_max_level{static_cast<int>(Level::Debug)};
thread_local Capture* t_capture = nullptr;
thread_local BeforeWrite* t_before_write = nullptr;
thread_local int t_cache_only = 0;
}  // namespace

bool set_sink(Sink* s) {
  if (s == nullptr) {
    g_sink.store(nullptr);
    return true;
  }
  Sink* expected = nullptr;
  return g_sink.compare_exchange_strong(expected, s);
}

Sink* sink() { return g_sink.load(std::memory_order_acquire); }

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level)); }
Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  Sink* s = sink();
  return s != nullptr && s->enabled(level, target);
}

bool enabled_settled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  Sink* s = sink();
  if (s == nullptr) return false;
  if (may_settle()) s->look_up(target);
  return s->enabled(level, target);
}

bool may_settle() { return t_capture == nullptr && t_cache_only == 0; }

CacheOnly::CacheOnly() { ++t_cache_only; }
CacheOnly::~CacheOnly() { --t_cache_only; }

void write(Level level, std::string_view target, const char* file, int line, std::string_view message) {
  if (t_capture != nullptr) {
    t_capture->held_.push_back(HeldRecord{level, std::string(target), file, line, std::string(message)});
    return;
  }
  Sink* s = sink();
  if (s == nullptr) return;
  if (t_before_write != nullptr) {
    BeforeWrite* hook = std::exchange(t_before_write, nullptr);  // the records it writes pass straight on
    hook->before_write();
    t_before_write = hook;
  }
  // A credential the module holds never reaches a record, whatever name or place it has there.
  const std::optional<std::string> masked = mask_known_secrets(message);
  s->write(Record{level, target, file, line, masked ? std::string_view(*masked) : message});
}

Capture::Capture() : outer_(std::exchange(t_capture, this)) {}
Capture::~Capture() { t_capture = outer_; }

bool held_record_dropped(Level level) {
  // Work that is to stop (Ctrl-C, say, raised in the caller's handler while an earlier record went
  // out) stops at its next stop point: the debug and info records it held back from before are
  // not sent through the handlers first, many thousands of them at times. Warnings still are.
  return level > Level::Warn && runtime::stop_requested();
}

void write_held(const std::vector<HeldRecord>& records) {
  for (const HeldRecord& r : records) {
    if (held_record_dropped(r.level)) continue;
    write(r.level, r.target, r.file, r.line, r.message);
  }
}

BeforeWrite* set_before_write(BeforeWrite* hook) { return std::exchange(t_before_write, hook); }

}  // namespace vz::log
