// Other threads reach the shell through with_shell(): a shell that goes while such a call is under way
// waits for it (the call finds it whole), and no call starts on it afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "port/shell.hpp"
#include "support/headless/headless_shell.hpp"
#include "tests/support/temp_dir.hpp"

using namespace sk;
using namespace std::chrono_literals;

TEST(ShellAccess, AShellGoingAwayWaitsForACallUnderWayAndTakesNoNewOne) {
  sk::testing::TempDir dir("shell-access");
  auto sh = std::make_unique<HeadlessShell>(dir / "data", dir / "home");
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> gone{false};
  std::thread caller([&] {
    with_shell([&](Shell& s) {
      entered.set_value();
      released.wait();
      EXPECT_FALSE(gone.load()) << "the shell went while a call on it was under way";
      if (!gone.load()) s.post_ui([] {});
    });
  });
  entered.get_future().wait();
  std::thread ender([&] {
    sh.reset();
    gone = true;
  });
  // The call is held: the shell must still be there however long it is held.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(gone.load());
  release.set_value();
  caller.join();
  ender.join();
  EXPECT_TRUE(gone.load());
  EXPECT_FALSE(has_shell());
  EXPECT_FALSE(with_shell([](Shell&) { ADD_FAILURE() << "a call ran on a shell that had gone"; }));
}
