// Notices on standard error: a notice that comes again and again is written once, then counted.
#include <gtest/gtest.h>

#include "../fixtures/process.hpp"
#include "lib/limits.hpp"
#include "lib/log.hpp"

using namespace sk;
using namespace sk::testing;

TEST(Notices, RepeatsAreCountedAndTheCountWrittenOncePerWindow) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::now();
  const auto window = limits::kNoticeRepeatWindow;
  std::string log = standard_error_of([&] {
    log_notice_at("conexão recusada\tsem token", t0);
    for (int i = 0; i < 1000; ++i) log_notice_at("conexão recusada\tsem token", t0 + 1s);
    log_notice_at("conexão recusada\tsem token", t0 + window);  // the window has passed: the count
    log_notice_at("conexão recusada\tsem token", t0 + window + 1s);
    log_notice_at("outra", t0 + window + 2s);                    // another text: the count first
    log_notice_at("outra", t0 + window + 3s);
    log_notice_at("conexão recusada\tsem token", t0 + window + 4s);  // no longer the last one
  });
  EXPECT_EQ(log,
            "skarvel: conexão recusada sem token\n"
            "skarvel: ... a mesma mensagem, repetida 1001 vezes\n"
            "skarvel: ... a mesma mensagem, repetida 1 vez\n"
            "skarvel: outra\n"
            "skarvel: ... a mesma mensagem, repetida 1 vez\n"
            "skarvel: conexão recusada sem token\n");
}
