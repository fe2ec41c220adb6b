#include "rdp/session_thread.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "lib/fatal.hpp"
#include "rdp/session.hpp"

namespace sk {

std::string rdp_thread_name(std::string_view session_id) {
  std::string part(session_id.substr(0, std::min<size_t>(8, session_id.size())));
  // A NUL cannot be part of a thread name; stop there.
  if (auto p = part.find('\0'); p != std::string::npos) part.resize(p);
  return "rdp-" + part;
}

static Task<void> run_session_into(RdpSessionParams params, RdpInputs* input, const UiSender* ui, CancelToken* close,
                                   std::optional<SessionEnd>* out) {
  auto r = co_await rdp_run_session(std::move(params), input, ui, close);
  *out = std::move(r);
}

void rdp_session_thread(RdpSessionParams params, std::shared_ptr<RdpInputs> input, UiSender ui,
                        std::shared_ptr<CancelToken> close) {
  std::optional<SessionEnd> end;
  bool internal = false;
  {
    asio::io_context ctx(1);
    // When the driver is done the runtime stops: tasks still on it (an abandoned connect attempt,
    // the relay's pumps) are dropped with it.
    asio::co_spawn(ctx, run_session_into(std::move(params), input.get(), &ui, close.get(), &end),
                   [&internal, &ctx](std::exception_ptr e) {
                     ctx.stop();
                     if (!e) return;
                     internal = true;
                     run_guarded([&] { std::rethrow_exception(e); });
                   });
    for (;;) {
      bool ok = run_guarded([&] { ctx.run(); });
      if (ok) break;
      internal = true;  // an exception escaped a handler; the session cannot be trusted any more
      break;
    }
    // From now on every input sent to the session fails.
    input->discard();
  }
  RdpControlEvent closed;
  if (internal || !end) closed = RdpControlEvent::closed("erro interno no cliente RDP", true);
  else closed = RdpControlEvent::closed(end->text, end->failed);
  rdp_send_control_event(ui, closed);
  ui.reset();
}

std::optional<std::string> start_rdp_session_thread(const std::string& session_id, RdpSessionParams params,
                                                    std::shared_ptr<RdpInputs> input, UiSender ui,
                                                    std::shared_ptr<CancelToken> close) {
  std::string name = rdp_thread_name(session_id);
  try {
    std::thread t([name, p = std::move(params), in = std::move(input), ui = std::move(ui),
                   close = std::move(close)]() mutable {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      rdp_session_thread(std::move(p), std::move(in), std::move(ui), std::move(close));
    });
    t.detach();
  } catch (const std::system_error& e) {
    return e.code().message();
  }
  return std::nullopt;
}

}  // namespace sk
