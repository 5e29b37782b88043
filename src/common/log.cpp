#include "common/log.h"

#include <atomic>

namespace vz::log {
namespace {
std::atomic<Sink*> g_sink{nullptr};
std::atomic<int> g_max_level{static_cast<int>(Level::Debug)};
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
  s->look_up(target);
  return s->enabled(level, target);
}

void write(Level level, std::string_view target, const char* file, int line, std::string_view message) {
  Sink* s = sink();
  if (s == nullptr) return;
  s->write(Record{level, target, file, line, message});
}

}  // namespace vz::log
