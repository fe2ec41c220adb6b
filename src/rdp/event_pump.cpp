#include "rdp/event_pump.hpp"

#include "lib/fatal.hpp"
#include "lib/json.hpp"
#include "rdp/cert_check.hpp"

namespace sk {

namespace {
struct EventHead {
  std::string type;
  std::optional<std::string> fingerprint;
};

std::optional<EventHead> read_event_head(const std::vector<uint8_t>& msg) {
  if (msg.empty() || msg[0] != kRdpMsgControl) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(msg.data()) + 1, msg.size() - 1);
  json::ParseOptions opts;
  opts.refuse_duplicates = true;
  auto parsed = json::parse_document(text, opts);
  if (!parsed) return std::nullopt;
  EventHead h;
  json::Record r("struct EventHead");
  r.required("type", h.type, json::read_string).optional("fingerprint", h.fingerprint, json::read_string);
  r.allow_array(false);
  if (!parsed->is_object() || r.read(*parsed)) return std::nullopt;
  return h;
}
}  // namespace

Task<void> rdp_event_pump(std::string host, uint16_t port, std::string session_id, UiReceiver ui,
                          RdpInputSender input, ChannelPtr on_event, std::shared_ptr<RdpSessionHandle> own_entry) {
  for (;;) {
    auto msg = co_await ui.recv();
    if (!msg) break;
    if (auto head = read_event_head(*msg)) {
      if (head->type == "cert") {
        spawn_task(rdp_cert_check_task(input, host, port, head->fingerprint));
        continue;
      }
      if (head->type == "closed") remove_rdp_session(session_id, own_entry);
    }
    run_guarded([&] { on_event->send_bytes(std::move(*msg)); });
  }
}

}  // namespace sk
