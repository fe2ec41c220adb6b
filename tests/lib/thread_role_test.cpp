// The thread-role check: the role's thread passes, any other is a fatal error; the release form is
// empty.
#include <gtest/gtest.h>

#include <thread>

#include "lib/thread_role.hpp"

using namespace sk;

TEST(ThreadRole, OnlyTheRecordedThreadPasses) {
  BasicThreadRole<true> role("interface thread");
  role.bind();
  role.assert_here();
  std::string failure;
  std::thread other([&] {
    try {
      role.assert_here();
    } catch (const FatalError& e) {
      failure = e.message();
    }
  });
  other.join();
  EXPECT_EQ(failure, "interface thread only: called on another thread");

  // The first thread that asserts records the role; after unbind() a new thread may take it.
  BasicThreadRole<true> owner("SSH owner thread");
  std::thread first([&] { owner.assert_here(); });
  first.join();
  EXPECT_THROW(owner.assert_here(), FatalError);
  owner.unbind();
  owner.assert_here();
}

TEST(ThreadRole, TheReleaseFormChecksNothing) {
  static_assert(std::is_empty_v<BasicThreadRole<false>>);
  BasicThreadRole<false> role("interface thread");
  role.bind();
  std::thread other([&] { role.assert_here(); });
  other.join();
}
