// The deferred log: nothing reaches the sink (not even the question whether a record is wanted)
// until the log is flushed, and each record keeps its own target and the line that added it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/deferred_log.h"

namespace {

struct Seen {
  vz::log::Level level;
  std::string target;
  std::string file;
  int line;
  std::string message;
};

class Sink : public vz::log::Sink {
 public:
  Sink() { vz::log::set_sink(this); }
  ~Sink() override { vz::log::set_sink(nullptr); }
  bool enabled(vz::log::Level level, std::string_view target) override {
    ++asked;
    return target != "quiet";
  }
  void write(const vz::log::Record& r) override {
    seen.push_back({r.level, std::string(r.target), r.file, r.line, std::string(r.message)});
  }
  int asked = 0;
  std::vector<Seen> seen;
};

TEST(DeferredLog, WritesOnFlushWithTargetsAndCallSites) {
  Sink sink;
  int first_line = 0;
  {
    vz::DeferredLog log("default::target");
    first_line = __LINE__ + 1;
    log.add(vz::log::Level::Debug, "one {}", 1);
    log.add_to(vz::log::Level::Warn, "other::target", "two {}", "x");
    log.add_to(vz::log::Level::Info, "quiet", "dropped");
    EXPECT_EQ(sink.asked, 0);
    EXPECT_TRUE(sink.seen.empty());
  }
  ASSERT_EQ(sink.seen.size(), 2u);
  EXPECT_EQ(sink.seen[0].target, "default::target");
  EXPECT_EQ(sink.seen[0].message, "one 1");
  EXPECT_EQ(sink.seen[0].line, first_line);
  EXPECT_NE(sink.seen[0].file.find("common_deferred_log_test.cpp"), std::string::npos);
  EXPECT_EQ(sink.seen[1].level, vz::log::Level::Warn);
  EXPECT_EQ(sink.seen[1].target, "other::target");
  EXPECT_EQ(sink.seen[1].message, "two x");
  EXPECT_EQ(sink.seen[1].line, first_line + 1);
}

TEST(DeferredLog, DiscardDropsWhatWasAdded) {
  Sink sink;
  {
    vz::DeferredLog log("t");
    log.add(vz::log::Level::Error, "gone");
    log.discard();
  }
  EXPECT_TRUE(sink.seen.empty());
}

}  // namespace
