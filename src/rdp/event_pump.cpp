/*
 * Drains a session's message queue in one coroutine, so pixels and control events are sent to the
 * page in the order they are popped.
 */
#include "rdp/event_pump.hpp"

#include "lib/fatal.hpp"
#include "rdp/cert_check.hpp"
#include "state/app_state.hpp"

namespace sk {

Task<void> rdp_event_pump(std::string host, uint16_t port, std::string session_id, std::shared_ptr<UiMessages> ui,
                          RdpInputSender keep_input_open, PageChannelPtr on_event,
                          std::shared_ptr<RdpSessionHandle> own_entry) {
  for (;;) {
    auto msg = co_await ui->pop();
    if (!msg) break;
    if (auto* question = std::get_if<CertQuestion>(&*msg)) {
      // Runs as its own task, so frames keep flowing while the verdict is pending.
      spawn_task(rdp_cert_check_task(std::move(*question), host, port));
      continue;
    }
    std::vector<uint8_t> bytes;
    if (auto* event = std::get_if<RdpControlEvent>(&*msg)) {
      // Comes before the send, so the map is updated before the page hears of the close.
      if (event->type == RdpControlEvent::Type::Closed) app_state().rdp_sessions.remove_if_own(session_id, own_entry);
      bytes = rdp_control_event_bytes(*event);
    } else {
      bytes = std::move(std::get<PixelMessage>(*msg).bytes);
    }
    run_guarded([&] { on_event->send_bytes(std::move(bytes)); });
  }
}

}  // namespace sk
