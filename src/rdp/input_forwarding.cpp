#include "rdp/input_forwarding.hpp"

#include "rdp/input.hpp"
#include "rdp/session_map.hpp"

namespace sk {

void rdp_send_inputs(const std::string& session_id, const std::vector<Json>& events) {
  with_rdp_session(session_id, [&](RdpSessionHandle& session) {
    for (const auto& v : events) {
      auto in = deserialize_rdp_input(v);
      if (!in) continue;
      if (in->kind == Input::Kind::CertAnswer) continue;
      if (!session.input.send(*in)) break;
    }
  });
}

}  // namespace sk
