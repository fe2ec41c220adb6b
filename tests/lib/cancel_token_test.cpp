// The cancellation token: sticky, callbacks once, and remove() waits for a callback in progress, so
// that a step can end its executor right after removing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/runtime.hpp"

using namespace sk;
using namespace std::chrono_literals;

TEST(CancelToken, StickyAndEachCallbackOnce) {
  auto token = CancelToken::make();
  int a = 0, b = 0;
  auto id_a = token->on_cancel([&] { ++a; });
  auto id_b = token->on_cancel([&] { ++b; });
  token->remove(id_b);
  EXPECT_FALSE(token->cancelled());
  token->cancel();
  token->cancel();
  EXPECT_TRUE(token->cancelled());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int late = 0;
  EXPECT_EQ(token->on_cancel([&] { ++late; }), 0u);  // runs at once
  EXPECT_EQ(late, 1);
  token->remove(id_a);
}

TEST(CancelToken, RemoveWaitsForACallbackInProgress) {
  auto token = CancelToken::make();
  std::atomic<bool> started{false}, finished{false};
  auto id = token->on_cancel([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread closer([&] { token->cancel(); });
  while (!started) std::this_thread::yield();
  token->remove(id);
  EXPECT_TRUE(finished.load());  // not running any more once remove() returned
  closer.join();
}
