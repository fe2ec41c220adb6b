// The asynchronous mutex: a free lock is taken at once, waiters get it in the order they asked, and a
// release hands it straight to the first waiter, so nobody who asks later takes it before them.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "lib/runtime.hpp"

using namespace sk;

namespace {
// Runs fn on the strand and waits for it: everything posted to the strand before has run by then
// (the tasks spawned there have reached their first wait).
void settle(asio::strand<asio::any_io_executor>& strand, std::function<void()> fn = [] {}) {
  std::promise<void> done;
  asio::post(strand, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}
}  // namespace

TEST(AsyncMutex, WaitersTakeItInTheOrderTheyAskedAndNobodyBargesIn) {
  AsyncMutex<std::vector<int>> mutex;
  auto strand = asio::make_strand(Runtime::get().executor());

  // Free: taken without waiting, and held.
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());

  constexpr int kWaiters = 6;
  std::promise<void> all_done;
  std::mutex count_mutex;
  int finished = 0;
  for (int i = 0; i < kWaiters; ++i) {
    // One at a time on the strand: each has asked (and waits) before the next one starts.
    spawn_task(strand, [](AsyncMutex<std::vector<int>>& m, int id, std::mutex& cm, int& n,
                          std::promise<void>& done) -> Task<void> {
      auto guard = co_await m.lock();
      guard->push_back(id);
      guard.release();
      std::lock_guard lk(cm);
      if (++n == kWaiters) done.set_value();
    }(mutex, i, count_mutex, finished, all_done));
    settle(strand);
  }

  // Released from outside the strand while the strand is busy: the lock goes to the first waiter at
  // once, before it runs, so a caller who comes later finds it held.
  bool later_took_it = true;
  settle(strand, [&] {
    first->release();
    later_took_it = mutex.try_lock().has_value();
  });
  EXPECT_FALSE(later_took_it);

  all_done.get_future().wait();
  auto last = mutex.try_lock();
  ASSERT_TRUE(last);
  EXPECT_EQ(**last, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}
