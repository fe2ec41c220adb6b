// A GoogleTest program whose tests end each way a real test can end. The test runner's self-test
// (self_test.py) runs it through CTest and checks the verdict on each; nothing else runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/fixtures/net.hpp"
#include "tests/fixtures/server.hpp"

using sk::testing::ServerProcess;
using sk::testing::TempDir;

TEST(Fake, Passes) { EXPECT_EQ(2 + 2, 4); }
TEST(Fake, Fails) { EXPECT_EQ(2 + 2, 5) << "arithmetic"; }
TEST(Fake, Aborts) { std::abort(); }
TEST(Fake, FailsThenExitsZero) {
  ADD_FAILURE() << "recorded before the exit";
  std::exit(0);
}
TEST(Fake, Skips) { GTEST_SKIP() << "the server did not start"; }
// The test passes; the program then fails on its way out (as a sanitizer's report at exit does).
TEST(Fake, PassesThenTheProgramFails) {
  std::atexit([] { std::_Exit(3); });
}
TEST(Fake, Hangs) {
  for (;;) ::pause();
}

// A test's server that ends before it listens: the fixture fails at once, with the server's exit
// status and its log.
TEST(Fake, ServerEndsBeforeItIsReady) {
  TempDir dir("fake-server");
  ServerProcess server("the fake server", {"/bin/sh", "-c", "echo 'cannot bind its port'; exit 3"}, dir / "server.log");
  server.wait_listening(sk::free_tcp_port(), std::chrono::seconds(2));
}
// A server that ends while its test runs: the test fails, with the reason, as soon as the end is seen.
TEST(Fake, ServerEndsDuringTheTest) {
  TempDir dir("fake-server");
  ServerProcess server("the fake server", {"/bin/sh", "-c", "sleep 0.2; echo 'lost its listener'; exit 4"},
                       dir / "server.log");
  server.watch();
  sk::testing::eventually([] { return ::testing::Test::HasNonfatalFailure(); }, std::chrono::seconds(2));
}
// A server its fixture stops is no failure.
TEST(Fake, ServerStoppedByItsFixture) {
  TempDir dir("fake-server");
  ServerProcess server("the fake server", {"/bin/sh", "-c", "exec sleep 60"}, dir / "server.log");
  server.watch();
  server.stop();
}
