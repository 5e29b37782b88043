#include "common/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
