// The test KDC starts on another port when the one chosen for it was taken before it bound it (here
// by a TCP listener of the test's own, which would also answer a check of the port alone).
#include <gtest/gtest.h>

#include "tests/fixtures/krb5kdc.hpp"

using namespace sk::testing;

TEST(TestServers, TheKdcStartsOnAnotherPortWhenItsIsTaken) {
  std::optional<Krb5Kdc> kdc;
  expect_started_past_a_taken_port("krb5kdc", [&] {
    kdc.emplace();
    EXPECT_TRUE(kdc->ok()) << kdc->failure();
    return kdc->port();
  });
}
