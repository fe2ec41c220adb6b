// The order of the writes of one file: a place goes on once the places taken before it in its file's
// line have gone, whichever way they go (their write done, or dropped before it started), at once
// when its turn has come; two spellings of one path share a line, other files never wait; lines go
// once empty.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "lib/write_order.hpp"
#include "support/run_task.hpp"
#include "../fixtures/process.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

Task<void> write_in_turn(std::shared_ptr<FileWriteOrder::Place> place, std::shared_ptr<std::atomic<int>> turns,
                         std::shared_ptr<std::vector<int>> written, int n) {
  co_await place->turn();
  written->push_back(n);
  turns->fetch_add(1);
}

}  // namespace

TEST(FileWriteOrder, EachWriteOfAFileWaitsForThoseTakenBeforeIt) {
  FileWriteOrder order;
  auto first = order.take_place("/tmp/ordem/arquivo.txt");
  auto dropped = order.take_place("/tmp/ordem/./outro/../arquivo.txt");  // the same file
  auto third = order.take_place("/tmp/ordem/arquivo.txt");
  auto elsewhere = order.take_place("/tmp/ordem/outro.txt");
  EXPECT_EQ(order.lines(), 2u);

  auto turns = std::make_shared<std::atomic<int>>(0);
  auto written = std::make_shared<std::vector<int>>();
  // The first place of each line goes on at once, without suspending.
  bool suspended = true;
  auto probe = [](std::shared_ptr<FileWriteOrder::Place> p, bool& s) -> Task<void> {
    co_await p->turn();
    s = false;
  };
  auto strand = asio::make_strand(Runtime::get().executor());
  spawn_task(strand, probe(elsewhere, suspended));
  // Runs after the probe's first step on the strand: the probe's end only if it did not suspend.
  std::promise<bool> seen;
  asio::post(strand, [&] { seen.set_value(suspended); });
  EXPECT_FALSE(seen.get_future().get()) << "a place whose turn had come waited";

  auto third_done = start_task(write_in_turn(third, turns, written, 3));
  auto first_done = start_task(write_in_turn(first, turns, written, 1));
  first_done.wait();
  third = nullptr;  // the call's own hold; the task keeps the place
  EXPECT_EQ(turns->load(), 1);
  EXPECT_EQ(std::future_status::timeout, third_done.wait_for(std::chrono::milliseconds(200)))
      << "a write went ahead of one taken before it";
  first.reset();    // its write is done
  dropped.reset();  // never started: its turn passes on
  third_done.wait();
  EXPECT_EQ(*written, (std::vector<int>{1, 3}));
  elsewhere.reset();
  EXPECT_TRUE(eventually([&] { return order.lines() == 0; }, std::chrono::seconds(5)));
}
