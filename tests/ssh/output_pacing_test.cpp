// The pacing of a terminal's output by the page's drawn reports, on its own: where a stopped reader
// goes on, what an odd report does, and the marks worth a time of drawing at the page's rate.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "state/output_pacing.hpp"

using namespace sk;
using namespace std::chrono_literals;

namespace {

// Hands the page output up to the high mark, as a reader does: answers whether the reader was told
// to stop there.
bool fill_to_high(OutputPacing& p) {
  size_t room = p.room();
  if (room == 0) return !p.sent(0);
  return !p.sent(room);
}

}  // namespace

// A report above all that was sent (a page that counted more than it got) counts as all that was
// sent: the output flows on at once, and the later reports pace it again.
TEST(OutputPacing, AReportAboveWhatWasSentLeavesTheOutputFlowing) {
  OutputPacing p;
  const auto t0 = OutputPacing::Clock::now();
  p.drawn(0, t0);  // pacing starts
  ASSERT_TRUE(p.sent(100'000));
  p.drawn(5'000'000, t0 + 1ms);
  EXPECT_EQ(p.room(), p.high_mark()) << "nothing is left undrawn";
  bool resumed = false;
  p.when_room([&] { resumed = true; });
  EXPECT_TRUE(resumed);

  // Output still flows: sent up to the mark, stopped there, resumed by the report that draws it.
  EXPECT_TRUE(fill_to_high(p));
  EXPECT_EQ(p.room(), 0u);
  resumed = false;
  p.when_room([&] { resumed = true; });
  EXPECT_FALSE(resumed);
  p.drawn(100'000 + p.high_mark(), t0 + 2ms);
  EXPECT_TRUE(resumed);
  EXPECT_EQ(p.room(), p.high_mark());
}

// A stopped reader goes on only once the page has drawn down to the low mark: a report that leaves
// more undrawn, however close to it, resumes nothing.
TEST(OutputPacing, AStoppedReaderGoesOnOnlyAtTheLowMark) {
  OutputPacing p;
  const auto t0 = OutputPacing::Clock::now();
  p.drawn(0, t0);
  ASSERT_TRUE(fill_to_high(p));
  const uint64_t sent = p.high_mark();
  int resumed = 0;
  p.when_room([&] { ++resumed; });
  EXPECT_EQ(resumed, 0);

  const struct {
    uint64_t undrawn;
    int resumed;
  } steps[] = {
      {sent - 1, 0},                       // a byte drawn
      {p.low_mark() + 1, 0},               // one byte above the low mark
      {p.low_mark() + 1, 0},               // the same report again
      {p.low_mark(), 1},                   // down to the low mark
      {0, 1},                              // later reports resume nothing more
  };
  auto at = t0;
  for (const auto& s : steps) {
    at += 1ms;
    p.drawn(sent - s.undrawn, at);
    EXPECT_EQ(resumed, s.resumed) << "undrawn " << s.undrawn;
  }
}

// Once the page has drawn all along for a while, the marks are worth a time of drawing at its rate,
// within their bounds: a slow page gets the least high mark, a fast one the most; a page whose
// drawing waited on the output (it drew all it had) tells nothing of its rate.
TEST(OutputPacing, TheMarksFollowThePageDrawingRate) {
  const struct {
    const char* page;
    double bytes_per_second;
    size_t high;
  } cases[] = {
      {"slow", 1e6, OutputPacing::kLeastHighMark},
      {"medium", 10e6, size_t(10e6 * 0.060)},
      {"fast", 100e6, OutputPacing::kHighMark},
  };
  for (const auto& c : cases) {
    OutputPacing p;
    auto at = OutputPacing::Clock::now();
    p.drawn(0, at);
    EXPECT_EQ(p.high_mark(), OutputPacing::kHighMark) << "before any rate";
    EXPECT_EQ(p.low_mark(), OutputPacing::kLowMark) << "before any rate";
    // Reports of 32 KiB each, at the page's rate, while it always has plenty more to draw.
    const uint64_t step = 32u << 10;
    const auto every = std::chrono::nanoseconds(int64_t(double(step) / c.bytes_per_second * 1e9));
    uint64_t drawn = 0;
    p.sent(8 * step);
    for (int i = 0; i < 2000; ++i) {
      p.sent(step);
      drawn += step;
      at += every;
      p.drawn(drawn, at);
    }
    const double high = double(p.high_mark());
    EXPECT_NEAR(high, double(c.high), double(c.high) * 0.02) << c.page;
    EXPECT_EQ(p.low_mark(), p.high_mark() / 2) << c.page;
  }

  // A page that drew everything it had at each report, slowly, was waiting on the output: its
  // reports leave the marks as they were.
  OutputPacing idle;
  auto at = OutputPacing::Clock::now();
  idle.drawn(0, at);
  uint64_t drawn = 0;
  for (int i = 0; i < 2000; ++i) {
    idle.sent(100);
    drawn += 100;
    at += 10ms;
    idle.drawn(drawn, at);
  }
  EXPECT_EQ(idle.high_mark(), OutputPacing::kHighMark);
}

// A client that never reports is not paced; end() lets a stopped reader go on for good.
TEST(OutputPacing, UnreportedOrEndedPacingNeverStops) {
  OutputPacing never;
  EXPECT_TRUE(never.sent(100u << 20));
  EXPECT_EQ(never.room(), SIZE_MAX);

  OutputPacing ending;
  ending.drawn(0);
  ASSERT_TRUE(fill_to_high(ending));
  bool resumed = false;
  ending.when_room([&] { resumed = true; });
  EXPECT_FALSE(resumed);
  ending.end();
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(ending.sent(100u << 20));
  ending.wait_for_room();  // returns at once
}
