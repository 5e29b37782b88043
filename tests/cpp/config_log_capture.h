// A log sink for the configuration tests: records every message of every level.
#pragma once

#include "common/log.h"

#include <mutex>
#include <string>
#include <vector>

namespace vz::config::testing {

// Installs itself as the log sink for as long as it lives and keeps an owned copy of every record
// written, so a test wraps the code under observation in its scope and then queries what was
// logged. One mutex guards the stored records; the query methods work on a snapshot taken by
// records().
struct CapturedRecord {
  vz::log::Level level;
  std::string target;
  std::string message;
};

class LogCapture : public vz::log::Sink {
 public:
  LogCapture() { vz::log::set_sink(this); }
  // Installs null instead of the sink that was there before, so captures must not be nested.
  ~LogCapture() override { vz::log::set_sink(nullptr); }
  bool enabled(vz::log::Level, std::string_view) override { return true; }
  void write(const vz::log::Record& r) override {
    std::lock_guard g(mu_);
    records_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  std::vector<CapturedRecord> records() {
    std::lock_guard g(mu_);
    return records_;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    // records() locks mu_ itself and std::mutex is not recursive, so the lock must not be held
    // here.
    for (auto& r : records()) out.push_back(r.message);
    return out;
  }
  std::vector<std::string> messages_at(vz::log::Level level) {
    std::vector<std::string> out;
    for (auto& r : records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
  bool contains(const std::string& needle) {
    for (auto& m : messages()) {
      if (m.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard g(mu_);
    records_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<CapturedRecord> records_;
};

}  // namespace vz::config::testing
