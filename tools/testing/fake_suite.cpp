// A GoogleTest program whose tests end each way a real test can end. The test runner's self-test
// (self_test.py) runs it through CTest and checks the verdict on each; nothing else runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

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
