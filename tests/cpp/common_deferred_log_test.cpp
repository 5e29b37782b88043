// Records held back: the deferred log sends nothing to the sink (not even the question whether a
// record is wanted) until it is flushed, and each record keeps its own target and the line that
// added it. A thread's capture holds that thread's records for another thread to write, which
// writes them, by its hook, before a record of its own.
#include <gtest/gtest.h>

#include <string>
#include <thread>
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
    if (!vz::log::may_settle()) ++asked_cache_only;
    return target != "quiet";
  }
  void write(const vz::log::Record& r) override {
    seen.push_back({r.level, std::string(r.target), r.file, r.line, std::string(r.message)});
  }
  void look_up(std::string_view) override { ++looked_up; }
  int asked = 0;
  int asked_cache_only = 0;  // where the sink must not ask its owner
  int looked_up = 0;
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

// While a deferred log lives (around a lock of the module) a level check may not make the sink
// ask its owner; its flush, once the lock is let go, may, and so may the thread afterwards.
TEST(DeferredLog, LevelChecksReadTheCacheAloneWhileItLives) {
  Sink sink;
  EXPECT_TRUE(vz::log::may_settle());
  {
    vz::DeferredLog log("t");
    EXPECT_FALSE(vz::log::may_settle());
    EXPECT_TRUE(vz::log::enabled(vz::log::Level::Debug, "t"));
    EXPECT_TRUE(vz::log::enabled_settled(vz::log::Level::Debug, "t"));
    EXPECT_EQ(sink.looked_up, 0);
    EXPECT_EQ(sink.asked_cache_only, 2);
    {
      vz::DeferredLog inner("u");
      inner.add(vz::log::Level::Info, "inner");
    }  // flushed inside the outer one, whose lock may still be held: from the cache too
    EXPECT_FALSE(vz::log::may_settle());
    EXPECT_EQ(sink.asked_cache_only, 3);
    log.add(vz::log::Level::Info, "outer");
    log.flush();  // the outer one's own flush may settle
    EXPECT_EQ(sink.asked_cache_only, 3);
    EXPECT_FALSE(vz::log::may_settle());
  }
  EXPECT_TRUE(vz::log::may_settle());
  EXPECT_TRUE(vz::log::enabled_settled(vz::log::Level::Debug, "t"));
  EXPECT_EQ(sink.looked_up, 1);
  EXPECT_EQ(sink.asked_cache_only, 3);
  EXPECT_EQ(sink.seen.size(), 2u);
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

TEST(LogCapture, HoldsOnlyItsThreadsRecordsUntilWritten) {
  Sink sink;
  std::vector<vz::log::HeldRecord> held;
  int line = 0;
  std::thread helper([&] {
    vz::log::Capture capture;
    line = __LINE__ + 1;
    VZ_WARN("helper::target", "from the helper {}", 1);
    {
      vz::log::Capture inner;  // a capture inside another holds its own
      VZ_INFO("helper::target", "inner");
      EXPECT_EQ(inner.take().size(), 1u);
    }
    VZ_INFO("quiet", "not wanted");  // the level check is made here, as on any thread
    EXPECT_TRUE(vz::log::enabled_settled(vz::log::Level::Info, "helper::target"));
    EXPECT_EQ(sink.looked_up, 0);  // its cache only: the sink's owner may be waiting for this thread
    EXPECT_FALSE(vz::log::may_settle());
    held = capture.take();
  });
  helper.join();
  vz::log::enabled_settled(vz::log::Level::Info, "main::target");
  EXPECT_EQ(sink.looked_up, 1);
  VZ_INFO("main::target", "written at once");
  ASSERT_EQ(sink.seen.size(), 1u);
  ASSERT_EQ(held.size(), 1u);
  vz::log::write_held(held);
  ASSERT_EQ(sink.seen.size(), 2u);
  EXPECT_EQ(sink.seen[1].level, vz::log::Level::Warn);
  EXPECT_EQ(sink.seen[1].target, "helper::target");
  EXPECT_EQ(sink.seen[1].message, "from the helper 1");
  EXPECT_EQ(sink.seen[1].line, line);
  EXPECT_NE(sink.seen[1].file.find("common_deferred_log_test.cpp"), std::string::npos);
}

TEST(LogCapture, HookWritesHeldRecordsFirstAndNotForItsOwn) {
  Sink sink;
  struct Hook final : vz::log::BeforeWrite {
    void before_write() override {
      ++calls;
      std::vector<vz::log::HeldRecord> held = std::move(pending);
      pending.clear();
      vz::log::write_held(held);  // no call of the hook for these
    }
    int calls = 0;
    std::vector<vz::log::HeldRecord> pending;
  } hook;
  hook.pending.push_back({vz::log::Level::Info, "helper", __FILE__, 1, "held one"});
  hook.pending.push_back({vz::log::Level::Info, "helper", __FILE__, 2, "held two"});
  EXPECT_EQ(vz::log::set_before_write(&hook), nullptr);
  VZ_INFO("main", "own one");
  VZ_INFO("main", "own two");
  std::thread other([] { VZ_INFO("other", "another thread's record passes the hook by"); });
  other.join();
  EXPECT_EQ(vz::log::set_before_write(nullptr), &hook);
  VZ_INFO("main", "after");
  std::vector<std::string> messages;
  for (const auto& r : sink.seen) messages.push_back(r.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"held one", "held two", "own one", "own two",
                                                "another thread's record passes the hook by", "after"}));
  EXPECT_EQ(hook.calls, 2);
}

}  // namespace
