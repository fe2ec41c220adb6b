#include "lib/own_thread.hpp"

namespace sk {

namespace {
thread_local bool t_own_thread = false;
}

bool may_block_here() { return t_own_thread; }

void detail::run_own_loop(const std::shared_ptr<asio::io_context>& loop) {
  t_own_thread = true;
  run_guarded([&] { loop->run(); });
}

}  // namespace sk
