#include "state/terminal_session.hpp"

#include "lib/base64.hpp"

namespace sk {

Json session_event_json(const SessionEvent& e) {
  Json j = Json::object();
  if (e.kind == SessionEvent::Kind::Data) {
    j["type"] = "data";
    j["data"] = base64_encode(e.data);
  } else {
    j["type"] = "closed";
    j["reason"] = e.reason ? Json(*e.reason) : Json(nullptr);
    j["code"] = e.code ? Json(*e.code) : Json(nullptr);
  }
  return j;
}

void ssh_event_serialize(PageChannel& channel, const SessionEvent& e) { channel.send(session_event_json(e)); }

}  // namespace sk
