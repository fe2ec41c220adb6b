// The cross-thread mailbox and its wake-up: order, closing, counted senders, the three kinds of
// receiver (task, OS thread, foreign loop), a wake-up shared by several mailboxes, and a waiter whose
// execution context is destroyed while it waits.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "lib/mailbox.hpp"
#include "support/run_task.hpp"

using namespace sk;
using namespace sk::testing;
using namespace std::chrono_literals;

namespace {
SteadyTime in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }
}  // namespace

TEST(Mailbox, CloseDropsLaterPushesAndKeepsWhatWasQueued) {
  Mailbox<int> box;
  EXPECT_TRUE(box.push(1));
  EXPECT_TRUE(box.push(2));
  box.close();
  EXPECT_FALSE(box.push(3));
  EXPECT_TRUE(box.closed());
  EXPECT_FALSE(box.finished());
  EXPECT_TRUE(box.any_queued([](int v) { return v == 2; }));
  EXPECT_FALSE(box.any_queued([](int v) { return v == 3; }));
  EXPECT_EQ(box.try_pop(), 1);
  EXPECT_EQ(box.pop_blocking(), 2);
  EXPECT_TRUE(box.finished());
  EXPECT_EQ(box.pop_blocking(), std::nullopt);  // finished: returns at once
  EXPECT_EQ(run_task(box.pop()), std::nullopt);
}

TEST(Mailbox, DiscardDropsWhatWasQueued) {
  Mailbox<int> box;
  box.push(1);
  box.discard();
  EXPECT_FALSE(box.push(2));
  EXPECT_TRUE(box.finished());
  EXPECT_EQ(box.try_pop(), std::nullopt);
}

TEST(Mailbox, ClosesWhenTheLastSenderIsGone) {
  auto box = make_mailbox<int>();
  auto first = std::make_unique<Mailbox<int>::Sender>(box);
  auto copy = std::make_unique<Mailbox<int>::Sender>(*first);
  EXPECT_TRUE(first->same_mailbox(*copy));
  EXPECT_TRUE(copy->send(7));
  first.reset();
  EXPECT_FALSE(box->closed());  // a copy is still there
  EXPECT_TRUE(copy->send(8));
  Mailbox<int>::Sender moved(std::move(*copy));
  copy.reset();  // a moved-from sender counts for nothing
  EXPECT_FALSE(box->closed());
  moved.reset();
  EXPECT_TRUE(box->closed());
  EXPECT_FALSE(moved.send(9));
  EXPECT_EQ(box->try_pop(), 7);
  EXPECT_EQ(box->try_pop(), 8);
  EXPECT_TRUE(box->finished());
}

TEST(Mailbox, BlockingPopWaitsForAPushOrTheDeadline) {
  Mailbox<int> box;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(box.pop_blocking(in(50ms)), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_FALSE(box.finished());

  std::thread feeder([&] {
    std::this_thread::sleep_for(20ms);
    box.push(5);
    std::this_thread::sleep_for(20ms);
    box.close();
  });
  EXPECT_EQ(box.pop_blocking(), 5);
  EXPECT_EQ(box.pop_blocking(), std::nullopt);  // woken by the close
  EXPECT_TRUE(box.finished());
  feeder.join();
}

// Every value of several feeding threads reaches a receiver that waits between them, in each
// feeder's order: a lost wake-up would hang, a reordering would show.
TEST(Mailbox, ManyFeedersOneReceiverOfEachKind) {
  constexpr int kFeeders = 4, kEach = 5000;
  enum class Receiver { Task, Thread };
  for (auto kind : {Receiver::Task, Receiver::Thread}) {
    auto box = make_mailbox<std::pair<int, int>>();
    std::vector<std::thread> feeders;
    {
      Mailbox<std::pair<int, int>>::Sender sender(box);
      for (int f = 0; f < kFeeders; ++f)
        feeders.emplace_back([sender, f] {
          for (int i = 0; i < kEach; ++i) sender.send({f, i});
        });
    }  // the feeders' copies close the mailbox when they end
    std::vector<int> next(kFeeders, 0);
    bool in_order = true;
    int taken = 0;
    auto check = [&](const std::pair<int, int>& v) {
      in_order = in_order && v.second == next[size_t(v.first)];
      next[size_t(v.first)] = v.second + 1;
      ++taken;
    };
    if (kind == Receiver::Task) {
      auto drain = [](std::shared_ptr<Mailbox<std::pair<int, int>>> b,
                      std::function<void(const std::pair<int, int>&)> f) -> Task<void> {
        for (;;) {
          auto v = co_await b->pop();
          if (!v) break;
          f(*v);
        }
      };
      run_task(drain(box, check));
    } else {
      while (auto v = box->pop_blocking()) check(*v);
    }
    for (auto& t : feeders) t.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(taken, kFeeders * kEach);
  }
}

TEST(Mailbox, TaskPopUntilADeadline) {
  auto box = make_mailbox<int>();
  auto wait = [](std::shared_ptr<Mailbox<int>> b) -> Task<std::optional<int>> {
    auto v = co_await b->pop_until(std::chrono::steady_clock::now() + 40ms);
    co_return v;
  };
  EXPECT_EQ(run_task(wait(box)), std::nullopt);
  EXPECT_FALSE(box->finished());
  std::thread later([box] {
    std::this_thread::sleep_for(10ms);
    box->push(3);
  });
  auto wait_long = [](std::shared_ptr<Mailbox<int>> b) -> Task<std::optional<int>> {
    auto v = co_await b->pop_until(std::chrono::steady_clock::now() + 10s);
    co_return v;
  };
  EXPECT_EQ(run_task(wait_long(box)), 3);
  later.join();
}

// One task watches two mailboxes through their shared wake-up (the session loop's shape).
TEST(Mailbox, OneWaiterWatchesSeveralMailboxes) {
  auto bell = std::make_shared<Wakeup>();
  auto input = make_mailbox<int>(bell);
  auto output = make_mailbox<int>(bell);
  auto loop = [](std::shared_ptr<Wakeup> bell, std::shared_ptr<Mailbox<int>> a,
                 std::shared_ptr<Mailbox<int>> b) -> Task<std::pair<int, int>> {
    int from_a = 0, from_b = 0;
    while (!(a->finished() && b->finished())) {
      bool any = false;
      while (auto v = a->try_pop()) from_a += *v, any = true;
      while (auto v = b->try_pop()) from_b += *v, any = true;
      if (!any) co_await bell->wait();
    }
    co_return std::make_pair(from_a, from_b);
  };
  std::thread feeder([&] {
    for (int i = 1; i <= 1000; ++i) {
      input->push(i);
      output->push(2 * i);
    }
    input->close();
    std::this_thread::sleep_for(10ms);
    output->close();
  });
  auto sums = run_task(loop(bell, input, output));
  feeder.join();
  EXPECT_EQ(sums.first, 500500);
  EXPECT_EQ(sums.second, 1001000);
}

// A foreign loop (the interface thread's) is scheduled once per idle period: pushes to a mailbox that
// was not drained yet schedule nothing more; a push after settle() schedules again.
TEST(Mailbox, ForeignLoopIsScheduledOncePerIdlePeriod) {
  std::atomic<int> scheduled{0};
  auto bell = std::make_shared<Wakeup>([&] { ++scheduled; });
  Mailbox<int> box(bell);
  box.push(1);
  box.push(2);
  EXPECT_EQ(scheduled.load(), 1);
  EXPECT_FALSE(box.settle());  // values remain: still scheduled
  box.push(3);
  EXPECT_EQ(scheduled.load(), 1);
  while (box.try_pop()) {
  }
  EXPECT_TRUE(box.settle());
  box.push(4);
  EXPECT_EQ(scheduled.load(), 2);
}

// A task that waits on a private execution context which is destroyed meanwhile (a session thread
// that ends): later rings must not reach it. Under the sanitizer a stale signal shows as a use after
// free.
TEST(Mailbox, WaiterOfADestroyedContextIsForgotten) {
  auto box = make_mailbox<int>();
  {
    asio::io_context ctx(1);
    std::atomic<bool> woke{false};
    auto wait = [](std::shared_ptr<Mailbox<int>> b, std::atomic<bool>* woke) -> Task<void> {
      (void)co_await b->pop();
      *woke = true;
    };
    asio::co_spawn(ctx, wait(box, &woke), asio::detached);
    ctx.run_for(20ms);  // the task is waiting now
    ctx.stop();
    EXPECT_FALSE(woke.load());
  }  // the context and the waiting frame are destroyed here
  EXPECT_TRUE(box->push(1));
  box->close();
  // The wake-up is free for a new waiter.
  EXPECT_EQ(run_task(box->pop()), 1);
  EXPECT_EQ(run_task(box->pop()), std::nullopt);
}
