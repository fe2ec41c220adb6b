// Loops with a thread of their own end while other threads are still waking them: a blocking pool
// thread that hands a task its result, and an owner that lets an object's loop go as its last task
// ends. The loop must never be destroyed under a thread that is still inside its wake-up (the
// ThreadSanitizer tree runs these).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "lib/own_thread.hpp"
#include "support/run_task.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

Task<int> answer_from_the_pool() {
  int r = co_await run_blocking([] { return 7; });
  co_return r;
}

}  // namespace

TEST(OwnThread, ATaskEndsRightAfterTheResultThatWokeItsLoop) {
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(run_task(on_own_thread(answer_from_the_pool())), 7);
    EXPECT_FALSE(may_block_here());
  }
}

TEST(OwnThread, AnObjectsLoopEndsWithTheLastTaskAfterItIsLetGo) {
  for (int i = 0; i < 200; ++i) {
    auto loop = std::make_unique<OwnLoop>();
    std::atomic<bool> done{false};
    asio::co_spawn(loop->executor(), answer_from_the_pool(), [&done](std::exception_ptr, int r) {
      EXPECT_EQ(r, 7);
      done = true;
    });
    loop.reset();  // the task still runs: the loop's thread ends after it
    while (!done) std::this_thread::yield();
  }
}
