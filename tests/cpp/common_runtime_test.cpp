#include "common/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/threads.h"

namespace {

using vz::runtime::Scope;

vz::runtime::StopFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

// A scope inside another (a time limit inside a call) stops when either is asked to: the inner
// flag does not hide the outer one.
TEST(RuntimeStop, InnerScopeSeesTheOuterFlag) {
  auto call = flag(), limit = flag();
  Scope outer(call);
  {
    Scope inner(limit);
    EXPECT_FALSE(vz::runtime::stop_requested());
    call->store(true);
    EXPECT_TRUE(vz::runtime::stop_requested());
    call->store(false);
    limit->store(true);
    EXPECT_TRUE(vz::runtime::stop_requested());
  }
  EXPECT_FALSE(vz::runtime::stop_requested());  // the limit ended with its scope
}

// A thread started for the call's work stops with the call, and knows the call it works for.
TEST(RuntimeStop, InheritedByAThreadOfTheWork) {
  auto call = flag();
  int marker = 0;
  void* before = vz::runtime::set_current_call(&marker);
  Scope scope(call);
  auto inherited = vz::runtime::inherit();
  bool seen_before = true, seen_after = false;
  std::atomic<bool> looked{false};
  void* call_seen = nullptr;
  std::thread helper([&, inherited] {
    Scope adopted(inherited);
    call_seen = vz::runtime::current_call();
    seen_before = vz::runtime::stop_requested();
    looked = true;
    while (!vz::runtime::stop_requested()) std::this_thread::yield();
    seen_after = true;
  });
  while (!looked) std::this_thread::yield();
  call->store(true);
  helper.join();
  EXPECT_FALSE(seen_before);
  EXPECT_TRUE(seen_after);
  EXPECT_EQ(call_seen, &marker);
  vz::runtime::set_current_call(before);
}

int g_polls = 0;
vz::runtime::StopFlag g_polled_flag;

// The calling thread's poll runs at its interruption points only, and what it decides is seen
// there; another thread's interruption points only read the flags.
TEST(RuntimeStop, InterruptionPointPollsOnTheCallingThreadOnly) {
  g_polled_flag = flag();
  Scope scope(g_polled_flag);
  vz::runtime::PollScope poll([] {
    if (++g_polls == 2) g_polled_flag->store(true);
  });
  EXPECT_FALSE(vz::runtime::interruption_point());
  std::thread([inherited = vz::runtime::inherit()] {
    Scope adopted(inherited);
    EXPECT_FALSE(vz::runtime::interruption_point());
  }).join();
  EXPECT_EQ(g_polls, 1);
  EXPECT_FALSE(vz::runtime::stop_requested());
  EXPECT_TRUE(vz::runtime::interruption_point());
  EXPECT_EQ(g_polls, 2);
}

vz::runtime::StopFlag g_pieces_flag;
std::atomic<int> g_pieces_polls{0};

// Pieces of a pass run for the caller's call: a signal the caller notices while it waits for them
// (its own share done) stops them, and the pass ends in Stopped once all are back.
TEST(RuntimeStop, PiecesOnThreadsStopWithTheCall) {
  g_pieces_flag = flag();
  Scope scope(g_pieces_flag);
  vz::runtime::PollScope poll([] {
    if (++g_pieces_polls == 1) g_pieces_flag->store(true);  // the caller's first look finds a signal
  });
  std::atomic<int> stopped_pieces{0};
  bool thrown = false;
  try {
    (void)vz::on_threads(4, [&](std::size_t k) {
      if (k == 0) return;  // the caller's share: done at once, then it waits
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < deadline) {
        if (vz::runtime::stop_requested()) {
          ++stopped_pieces;
          vz::runtime::stop_point();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  } catch (const vz::runtime::Stopped&) {
    thrown = true;
  }
  EXPECT_TRUE(thrown);
  EXPECT_GE(g_pieces_polls.load(), 1);
  EXPECT_EQ(stopped_pieces.load(), 3);
}

// StopPoints reach a stop point once a pass has gone a step since the last.
TEST(RuntimeStop, StopPointsEveryStep) {
  auto call = flag();
  Scope scope(call);
  vz::runtime::StopPoints stops;
  call->store(true);
  EXPECT_NO_THROW(stops.at(vz::runtime::kStopStep - 1));
  EXPECT_THROW(stops.at(vz::runtime::kStopStep), vz::runtime::Stopped);
}

}  // namespace
