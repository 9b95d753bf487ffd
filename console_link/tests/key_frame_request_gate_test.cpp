// When decode errors turn into the bridge's own key-frame requests.
#include "console_link/bridge/key_frame_request_gate.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using bridge::KeyFrameRequestGate;

TEST(KeyFrameRequestGate, MoreThanFiveErrorsAtMostOncePer800Ms) {
  struct Step {
    int32_t errors;
    int64_t atMs;
    bool request;
  };
  const Step steps[] = {
      {1, 10'000, false},  {5, 10'000, false},  // five are not enough
      {6, 10'000, true},                        // the sixth asks
      {7, 10'300, false},                       // 300 ms later: too soon
      {40, 10'799, false},                      // still too soon
      {8, 10'800, true},                        // 800 ms after the request
      {3, 20'000, false},                       // a new run of errors starts below the threshold
      {6, 20'000, true},
  };
  KeyFrameRequestGate gate;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.errors << " errors at " << step.atMs << " ms");
    EXPECT_EQ(gate.claim(step.errors, step.atMs), step.request);
  }
}

TEST(KeyFrameRequestGate, TheFirstRequestIsDueEvenEarlyInTheClock) {
  KeyFrameRequestGate gate;
  EXPECT_TRUE(gate.claim(6, 0));
  EXPECT_FALSE(gate.claim(6, 1));
}

TEST(KeyFrameRequestGate, ConcurrentErrorsClaimOneRequest) {
  KeyFrameRequestGate gate;
  std::atomic<int> granted = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 100; ++n) granted += gate.claim(6 + n, 5'000) ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(granted.load(), 1);
}

}  // namespace
