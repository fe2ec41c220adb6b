#include "lib/own_thread.hpp"

namespace sk {

namespace {
thread_local bool t_own_thread = false;
}

bool may_block_here() { return t_own_thread; }

std::shared_ptr<asio::io_context> detail::make_own_loop() {
  auto loop = std::make_shared<asio::io_context>(1);
  asio::steady_timer sets_up_the_reactor(*loop);
  return loop;
}

void detail::run_own_loop(const std::shared_ptr<asio::io_context>& loop, bool may_block) {
  t_own_thread = may_block;
  // A handler that threw is reported; the loop then goes on with the others until it runs out.
  while (!run_guarded([&] { loop->run(); })) {
  }
}

OwnLoop::OwnLoop()
    : loop_(detail::make_own_loop()), keep_(asio::make_work_guard(loop_->get_executor())) {
  std::thread([loop = loop_] { detail::run_own_loop(loop, false); }).detach();
}

OwnLoop::~OwnLoop() { keep_.reset(); }

}  // namespace sk
