/*
 * Moves and destroys session messages without leaving their data behind in memory, and turns
 * session events into the JSON the page receives. Data events are composed directly as text, while
 * closed events go through a Json object.
 */
#include "state/terminal_session.hpp"

#include "lib/base64.hpp"
#include "lib/secret_string.hpp"

namespace sk {

SessionMsg& SessionMsg::operator=(SessionMsg&& o) noexcept {
  if (this != &o) {
    // The old contents are wiped first, because the move may release their buffer unwiped.
    wipe(data);
    kind = o.kind;
    data = std::move(o.data);
    wipe(o.data);
    cols = o.cols;
    rows = o.rows;
  }
  return *this;
}

SessionMsg::~SessionMsg() { wipe(data); }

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

void ssh_event_serialize(PageChannel& channel, const SessionEvent& e) {
  if (e.kind == SessionEvent::Kind::Data) send_output_event(channel, e.data);
  else channel.send(session_event_json(e));
}

// A change to the data event's shape must be made both here and in session_event_json. For 3 bytes
// the announced size is 23 + 4 + 2 = 29.
void send_output_event(PageChannel& channel, std::span<const uint8_t> bytes) {
  // The same text as dump_compact(session_event_json(...)): base64 needs no escaping.
  static constexpr std::string_view kHead = R"({"type":"data","data":")";
  static constexpr std::string_view kTail = R"("})";
  channel.send_composed(kHead.size() + base64_encoded_size(bytes.size()) + kTail.size(), [&](std::string& out) {
    out += kHead;
    base64_append(out, bytes);
    out += kTail;
  });
}

}  // namespace sk
