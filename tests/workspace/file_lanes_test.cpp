// Where the workspace's file work runs: the data folder's own files never wait for the general
// blocking pool, and the work on one path the user chose runs in the order it was asked, so that a
// picture saved and read back in one write reads the new picture.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "fixture.hpp"
#include "lib/base64.hpp"
#include "lib/runtime.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using sk::test::ShellTest;

namespace {

// Work that holds threads of a pool until let go (the pieces queued behind them then run through).
class HeldPool {
 public:
  HeldPool(asio::thread_pool& pool, int pieces) {
    for (int i = 0; i < pieces; ++i)
      asio::post(pool, [state = state_] {
        std::unique_lock lk(state->mutex);
        ++state->running;
        state->cv.notify_all();
        state->cv.wait(lk, [&] { return state->released; });
      });
  }
  ~HeldPool() {
    std::lock_guard lk(state_->mutex);
    state_->released = true;
    state_->cv.notify_all();
  }
  // Waits until `n` pieces hold a thread each.
  bool wait_running(int n) {
    std::unique_lock lk(state_->mutex);
    return state_->cv.wait_for(lk, std::chrono::seconds(30), [&] { return state_->running >= n; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

class FileLanes : public ShellTest {};

// Every thread of the general blocking pool taken (and more work queued behind them): a workspace
// save, the trust store's list and a text saved at a path of the user's still answer.
TEST_F(FileLanes, TheProgramsFilesDoNotWaitForTheBlockingPool) {
  HeldPool held(Runtime::get().blocking(), 256);
  ASSERT_TRUE(held.wait_running(4)) << "the blocking pool ran nothing";
  const auto text = root / "nota.txt";
  auto answers = sh->invoke_batch(
      {{"workspace_save", {{"workspace", {{"version", 1}, {"settings", {{"notes", "salvo"}}}, {"projects", Json::array()}}}}},
       {"known_hosts_list", Json::object()},
       {"save_text_file", {{"path", text.string()}, {"content", "nota"}}}},
      std::chrono::seconds(20));
  for (const auto& a : answers) EXPECT_TRUE(succeeded(a));
  EXPECT_NE(sk::test::slurp(data / "workspace.json").find("salvo"), std::string::npos);
  EXPECT_EQ(sk::test::slurp(text), "nota");
}

// A picture saved and then read back in one write, again and again with another picture each time:
// the read always answers the picture just saved.
TEST_F(FileLanes, APictureSavedThenReadInOneWriteReadsTheNewOne) {
  const std::string path = (root / "captura.png").string();
  for (int round = 0; round < 24; ++round) {
    // Large enough that its write takes a while; different in every round.
    std::string picture(1u << 20, char('a' + round % 26));
    picture.replace(0, 8, "\x89PNG\r\n\x1a\n");
    const std::string encoded = base64_encode(std::string_view(picture));
    auto answers = sh->invoke_batch({{"save_binary_file", {{"path", path}, {"base64", encoded}}},
                                     {"read_image_file", {{"path", path}}}});
    ASSERT_TRUE(succeeded(answers[0])) << "round " << round;
    ASSERT_TRUE(succeeded(answers[1])) << "round " << round;
    ASSERT_TRUE(answers[1]->get<std::string>() == "data:image/png;base64," + encoded)
        << "round " << round << ": the read answered the picture before";
  }
}
