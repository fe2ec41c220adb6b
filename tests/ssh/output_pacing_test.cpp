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
  EXPECT_EQ(p.room(), OutputPacing::kHighMark) << "nothing is left undrawn";
  bool resumed = false;
  p.when_room([&] { resumed = true; });
  EXPECT_TRUE(resumed);

  // Output still flows: sent up to the mark, stopped there, resumed by the report that draws it.
  EXPECT_TRUE(fill_to_high(p));
  EXPECT_EQ(p.room(), 0u);
  resumed = false;
  p.when_room([&] { resumed = true; });
  EXPECT_FALSE(resumed);
  p.drawn(100'000 + OutputPacing::kHighMark);
  EXPECT_TRUE(resumed);
  EXPECT_EQ(p.room(), OutputPacing::kHighMark);
}

// A stopped reader goes on only once the page has drawn down to the low mark: a report that leaves
// more undrawn, however close to it, resumes nothing.
TEST(OutputPacing, AStoppedReaderGoesOnOnlyAtTheLowMark) {
  OutputPacing p;
  p.drawn(0);
  ASSERT_TRUE(fill_to_high(p));
  const uint64_t sent = OutputPacing::kHighMark;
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

// The low mark follows the rate the widget draws at while it has plenty to draw: a fast widget is
// resumed earlier, so it does not run dry while the resume reaches it; a slow one keeps little in
// flight. A widget that waits for its output (it draws at the rate it is fed) leaves the mark where it
// was: the mark would otherwise shrink with the feed, and the feed with the mark.
TEST(OutputPacing, TheLowMarkFollowsTheWidgetsDrawingRateWhileItHasPlentyToDraw) {
  using namespace std::chrono;
  struct Phase {
    double rate;       // bytes per second the page draws
    uint64_t undrawn;  // what it has left to draw at each report
  };
  struct Case {
    const char* what;
    std::vector<Phase> phases;  // a second each
    size_t low_mark;
  };
  const Phase fast{40e6, 900'000}, middling{16e6, 900'000}, slow{4e6, 900'000}, fed_slowly{4e6, 30'000};
  const Case cases[] = {
      {"a fast widget", {fast}, OutputPacing::kLowMarkMax},
      {"a middling widget", {middling}, size_t(16e6 * OutputPacing::kLowMarkTime)},
      {"a slow widget", {slow}, OutputPacing::kLowMarkMin},
      {"a fast widget, then slowed down", {fast, slow}, OutputPacing::kLowMarkMin},
      {"a fast widget, then fed slowly", {fast, fed_slowly}, OutputPacing::kLowMarkMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OutputPacing p;
    auto at = steady_clock::now();
    uint64_t drawn = 0, sent = 0;
    for (const Phase& phase : c.phases) {
      for (int i = 0; i < 200; ++i) {
        // A report every 5 ms, with `undrawn` still to draw after it.
        p.sent(size_t(drawn + phase.undrawn - sent));
        sent = drawn + phase.undrawn;
        p.drawn(drawn, at);
        drawn += uint64_t(phase.rate * 0.005);
        at += microseconds(5000);
      }
    }
    const double got = double(p.low_mark()), want = double(c.low_mark);
    EXPECT_NEAR(got, want, want * 0.02);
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
