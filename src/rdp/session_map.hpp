// The running RDP sessions by id (AppState::rdp_sessions): what rdp_open registers, the event pump
// removes at "closed", and rdp_input / rdp_close look up.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "rdp/input.hpp"

namespace sk {

// The entry of a session: the sending end of its input channel.
class RdpSessionHandle {
 public:
  explicit RdpSessionHandle(RdpInputSender s) : input(std::move(s)) {}
  RdpInputSender input;
};


// Puts the entry under the id; an entry already there is replaced (its sender dropped).
void register_rdp_session(const std::string& session_id, std::shared_ptr<RdpSessionHandle> entry);
// Removes the id's entry if it is still `own`: a later session that reused the id keeps its entry.
void remove_rdp_session(const std::string& session_id, const std::shared_ptr<RdpSessionHandle>& own);
// Calls fn with the id's entry while the map is locked (fn must not wait); nothing when there is none.
void with_rdp_session(const std::string& session_id, const std::function<void(RdpSessionHandle&)>& fn);

}  // namespace sk
