// The entry of a running RDP session in AppState::rdp_sessions (a SessionRegistry by session id):
// what rdp_open registers, the event pump removes at "closed", and rdp_input / rdp_close look up.
#pragma once

#include <memory>

#include "lib/runtime.hpp"
#include "rdp/input.hpp"

namespace sk {

class RdpSessionHandle {
 public:
  RdpSessionHandle(RdpInputSender s, std::shared_ptr<CancelToken> close_token)
      : input(std::move(s)), close(std::move(close_token)) {}
  // The sending end of the session's input channel.
  RdpInputSender input;
  // Cancelled with every Close sent: it ends the connect step the session is waiting in.
  std::shared_ptr<CancelToken> close;
};

}  // namespace sk
