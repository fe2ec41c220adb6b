/*
 * Adds, removes and looks up entries of the application-wide session registry by session id.
 */
#include "rdp/session_map.hpp"

#include "state/app_state.hpp"

namespace sk {

void register_rdp_session(const std::string& session_id, std::shared_ptr<RdpSessionHandle> entry) {
  auto replaced = app_state().rdp_sessions.insert(session_id, std::move(entry));
  replaced.reset();  // outside the lock
}

void remove_rdp_session(const std::string& session_id, const std::shared_ptr<RdpSessionHandle>& own) {
  auto removed = app_state().rdp_sessions.remove_if_own(session_id, own);
  removed.reset();
}

void with_rdp_session(const std::string& session_id, const std::function<void(RdpSessionHandle&)>& fn) {
  // The local handle is held while fn runs on the entry; with an unknown id fn is not called.
  auto entry = app_state().rdp_sessions.find(session_id);
  if (entry) fn(*entry);
}

}  // namespace sk
