// The interface thread's one FIFO queue: posting order is running order across threads, the loop is
// scheduled once per idle period, and a batch limit leaves the rest for the next turn.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shell/ui_queue.hpp"

using namespace sk;

TEST(UiQueue, ScheduledOncePerIdlePeriodAndBatched) {
  std::atomic<int> scheduled{0};
  UiQueue q([&] { ++scheduled; });
  std::vector<int> ran;
  for (int i = 0; i < 5; ++i) q.push([&ran, i] { ran.push_back(i); });
  EXPECT_EQ(scheduled.load(), 1);
  EXPECT_TRUE(q.drain(3));  // two remain: still scheduled
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  q.push([&] { ran.push_back(5); });
  EXPECT_EQ(scheduled.load(), 1);
  // Work queued while draining runs in the same pass.
  q.push([&] { q.push([&] { ran.push_back(7); }); ran.push_back(6); });
  EXPECT_FALSE(q.drain());
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(q.drain());  // idle: nothing runs
  q.push([] {});
  EXPECT_EQ(scheduled.load(), 2);
  // Exactly max items with nothing behind them: idle again.
  EXPECT_FALSE(q.drain(1));
}

// Posts from several threads to a drainer on its own thread: each poster's order is kept and nothing
// is lost (a lost wake-up would hang the drainer).
TEST(UiQueue, PostersKeepTheirOrder) {
  constexpr int kPosters = 4, kEach = 3000;
  UiQueue q;
  std::vector<int> next(kPosters, 0);
  bool in_order = true;
  int total = 0;
  std::atomic<bool> stop{false};
  std::thread ui([&] {
    while (!stop) {
      q.wait();
      q.drain();
    }
    q.drain();
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        q.push([&, p, i] {
          in_order = in_order && next[size_t(p)] == i;
          next[size_t(p)] = i + 1;
          ++total;
        });
    });
  for (auto& t : posters) t.join();
  q.push([&] { stop = true; });
  ui.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(total, kPosters * kEach);
}
