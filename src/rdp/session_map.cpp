#include "rdp/session_map.hpp"

#include "state/app_state.hpp"

namespace sk {

void register_rdp_session(const std::string& session_id, std::shared_ptr<RdpSessionHandle> entry) {
  app_state().rdp_sessions.with([&](RdpSessionMap& m) { m[session_id] = std::move(entry); });
}

void remove_rdp_session(const std::string& session_id, const std::shared_ptr<RdpSessionHandle>& own) {
  app_state().rdp_sessions.with([&](RdpSessionMap& m) {
    auto it = m.find(session_id);
    if (it != m.end() && it->second == own) m.erase(it);
  });
}

void with_rdp_session(const std::string& session_id, const std::function<void(RdpSessionHandle&)>& fn) {
  app_state().rdp_sessions.with([&](RdpSessionMap& m) {
    auto it = m.find(session_id);
    if (it != m.end()) fn(*it->second);
  });
}

}  // namespace sk
