// The pacing of a terminal's output by the page's drawn reports, on its own: where a stopped reader
// goes on, and what an odd report does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "state/output_pacing.hpp"

using namespace sk;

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
  p.drawn(0);  // pacing starts
  ASSERT_TRUE(p.sent(100'000));
  p.drawn(5'000'000);
  EXPECT_EQ(p.room(), OutputPacing::kHighMarkMin) << "nothing is left undrawn";
  bool resumed = false;
  p.when_room([&] { resumed = true; });
  EXPECT_TRUE(resumed);

  // Output still flows: sent up to the mark, stopped there, resumed by the report that draws it.
  EXPECT_TRUE(fill_to_high(p));
  EXPECT_EQ(p.room(), 0u);
  resumed = false;
  p.when_room([&] { resumed = true; });
  EXPECT_FALSE(resumed);
  p.drawn(100'000 + OutputPacing::kHighMarkMin);
  EXPECT_TRUE(resumed);
  EXPECT_EQ(p.room(), OutputPacing::kHighMarkMin);
}

// A stopped reader goes on only once the page has drawn down to the low mark: a report that leaves
// more undrawn, however close to it, resumes nothing.
TEST(OutputPacing, AStoppedReaderGoesOnOnlyAtTheLowMark) {
  OutputPacing p;
  p.drawn(0);
  ASSERT_TRUE(fill_to_high(p));
  const uint64_t sent = OutputPacing::kHighMarkMin;
  int resumed = 0;
  p.when_room([&] { ++resumed; });
  EXPECT_EQ(resumed, 0);

  const struct {
    uint64_t undrawn;
    int resumed;
  } steps[] = {
      {sent - 1, 0},                     // a byte drawn
      {OutputPacing::kLowMarkMin + 1, 0},  // one byte above the low mark
      {OutputPacing::kLowMarkMin + 1, 0},  // the same report again
      {OutputPacing::kLowMarkMin, 1},      // down to the low mark
      {0, 1},                            // later reports resume nothing more
  };
  for (const auto& s : steps) {
    p.drawn(sent - s.undrawn);
    EXPECT_EQ(resumed, s.resumed) << "undrawn " << s.undrawn;
  }
}

// A page drawing at `rate` bytes per second for `seconds`, reporting every 5 ms with `undrawn` still
// to draw after each report (the clock and the counts go on from where they were).
struct DrawingAt {
  OutputPacing& p;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
  uint64_t drawn = 0, sent = 0;
  void draw(double rate, uint64_t undrawn, double seconds = 1) {
    for (int i = 0; i < int(seconds / 0.005); ++i) {
      p.sent(size_t(drawn + undrawn - sent));
      sent = drawn + undrawn;
      p.drawn(drawn, at);
      drawn += uint64_t(rate * 0.005);
      at += std::chrono::microseconds(5000);
    }
  }
};

// The marks and the refill point follow the rate the widget draws at while it has plenty to draw: a
// fast widget is resumed earlier, so it does not run dry while the resume reaches it; a slow one keeps
// little in flight. A widget that waits for its output (it draws at the rate it is fed) leaves them
// where they were: they would otherwise shrink with the feed, and the feed with them.
TEST(OutputPacing, TheMarksFollowTheWidgetsDrawingRateWhileItHasPlentyToDraw) {
  struct Phase {
    double rate;       // bytes per second the page draws
    uint64_t undrawn;  // what it has left to draw at each report
  };
  struct Case {
    const char* what;
    std::vector<Phase> phases;  // a second each
    size_t low_mark, high_mark;
    uint32_t refill;
  };
  const Phase fast{40e6, 900'000}, middling{16e6, 900'000}, slow{4e6, 900'000}, fed_slowly{4e6, 30'000},
      slow_at_the_least_marks{4e6, 300'000};
  constexpr size_t kLeast = OutputPacing::kLowMarkMin, kMost = OutputPacing::kLowMarkMax;
  constexpr size_t kHighMost = OutputPacing::kHighMarkMax;
  constexpr uint32_t kRefillMost = OutputPacing::kRefillMax;
  const Case cases[] = {
      {"a fast widget", {fast}, kMost, kHighMost, kRefillMost},
      {"a middling widget", {middling}, size_t(16e6 * OutputPacing::kLowMarkTime), kHighMost, uint32_t(16e6 * OutputPacing::kRefillTime)},
      {"a slow widget", {slow}, kLeast, size_t(4e6 * OutputPacing::kHighMarkTime), uint32_t(4e6 * OutputPacing::kRefillTime)},
      {"a slow widget held at the least marks", {slow_at_the_least_marks}, kLeast, size_t(4e6 * OutputPacing::kHighMarkTime),
       uint32_t(4e6 * OutputPacing::kRefillTime)},
      {"a fast widget, then slowed down", {fast, slow}, kLeast, size_t(4e6 * OutputPacing::kHighMarkTime),
       uint32_t(4e6 * OutputPacing::kRefillTime)},
      {"a fast widget, then fed slowly", {fast, fed_slowly}, kMost, kHighMost, kRefillMost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OutputPacing p;
    DrawingAt page{p};
    for (const Phase& phase : c.phases) page.draw(phase.rate, phase.undrawn);
    EXPECT_NEAR(double(p.low_mark()), double(c.low_mark), double(c.low_mark) * 0.05);
    EXPECT_NEAR(double(p.high_mark()), double(c.high_mark), double(c.high_mark) * 0.05);
    ASSERT_TRUE(p.in_flight());
    EXPECT_NEAR(double(p.in_flight()->refill), double(c.refill), double(c.refill) * 0.05);
    EXPECT_EQ(p.in_flight()->undrawn, c.phases.back().undrawn);
  }
  // Before any rate is seen: the least marks, a narrowed window's refill point.
  OutputPacing fresh;
  fresh.drawn(0);
  EXPECT_EQ(fresh.low_mark(), kLeast);
  EXPECT_EQ(fresh.high_mark(), OutputPacing::kHighMarkMin);
  EXPECT_EQ(fresh.in_flight()->refill, OutputPacing::kRefillMin);
}

// The mark a fast widget has raised is the one a stopped reader goes on at: stopped at the high mark,
// it goes on once the page has drawn down to what the mark lets undrawn, well above the least mark.
TEST(OutputPacing, AStoppedReaderGoesOnAtTheMarkTheDrawingRateRaised) {
  OutputPacing p;
  DrawingAt page{p};
  page.draw(40e6, 900'000);
  ASSERT_EQ(p.low_mark(), OutputPacing::kLowMarkMax);
  const uint64_t sent = page.sent + p.room();
  ASSERT_TRUE(fill_to_high(p));
  int resumed = 0;
  p.when_room([&] { ++resumed; });
  const struct {
    uint64_t undrawn;
    int resumed;
  } steps[] = {
      {OutputPacing::kLowMarkMax + 1, 0},  // one byte above the raised mark
      {700u << 10, 1},                     // 700 KiB undrawn: under it, far above the least mark
  };
  for (const auto& s : steps) {
    p.drawn(sent - s.undrawn, page.at);
    EXPECT_EQ(resumed, s.resumed) << "undrawn " << s.undrawn;
  }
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
