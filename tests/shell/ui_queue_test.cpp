// The interface thread's one FIFO queue: posting order is running order across threads, the loop is
// scheduled once per idle period, and a batch limit leaves the rest for the next turn; the GLib loop
// that drains it.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "shell/glib_ui.hpp"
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

// The GLib shells' loop: what a page message's handler queues leaves in the same turn of the loop,
// behind what was queued before it; more than a batch, or a message handled inside queued work,
// waits for the loop's own turn; nothing is lost either way.
namespace {
// Turns the default main context until nothing is ready (every source of the test has run).
void run_loop_until_idle() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}
}  // namespace

TEST(GlibUiLoop, APageMessageSendsWhatItQueuedInTheSameTurn) {
  run_loop_until_idle();
  GlibUiLoop loop;
  std::vector<int> ran;
  loop.post([&] { ran.push_back(1); });  // queued before the message: still first
  loop.handle_page_message([&] { loop.post([&] { ran.push_back(2); }); });
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // A handler that queues nothing, then a post outside any handler: the loop still runs it.
  loop.handle_page_message([] {});
  loop.post([&] { ran.push_back(3); });
  EXPECT_EQ(ran.size(), 2u);
  run_loop_until_idle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  // Work from another thread while a message is handled is run too, in its order.
  loop.handle_page_message([&] {
    std::thread([&] { loop.post([&] { ran.push_back(4); }); }).join();
    loop.post([&] { ran.push_back(5); });
  });
  run_loop_until_idle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(GlibUiLoop, WhatExceedsABatchOrComesFromQueuedWorkWaitsForTheLoop) {
  run_loop_until_idle();
  GlibUiLoop loop;
  std::vector<int> ran;
  constexpr int kMany = 2000;  // more than one batch
  loop.handle_page_message([&] {
    for (int i = 0; i < kMany; ++i) loop.post([&ran, i] { ran.push_back(i); });
  });
  EXPECT_GT(ran.size(), 0u);
  EXPECT_LT(ran.size(), size_t(kMany));
  run_loop_until_idle();
  ASSERT_EQ(ran.size(), size_t(kMany));
  for (int i = 0; i < kMany; ++i) ASSERT_EQ(ran[size_t(i)], i);

  // A message handled inside queued work (a nested loop of a dialog) does not drain the queue
  // under the work that runs: what it queues runs after that work, in the loop's turn.
  ran.clear();
  loop.post([&] {
    loop.handle_page_message([&] { loop.post([&] { ran.push_back(2); }); });
    ran.push_back(1);
  });
  run_loop_until_idle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // An exception in a handler is caught there, and the loop goes on.
  loop.handle_page_message([] { throw std::runtime_error("broken handler"); });
  loop.handle_page_message([&] { loop.post([&] { ran.push_back(3); }); });
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}
