// The event pump of a session: forwards its messages to the interface in order, starts the
// certificate check of a "cert" event and removes the session's entry at "closed".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/runtime.hpp"
#include "port/shell.hpp"
#include "rdp/input.hpp"
#include "rdp/messages.hpp"
#include "rdp/session_map.hpp"

namespace sk {

// Runs on the shared runtime until the UI-message channel ends.
Task<void> rdp_event_pump(std::string host, uint16_t port, std::string session_id, UiReceiver ui,
                          RdpInputSender input, ChannelPtr on_event, std::shared_ptr<RdpSessionHandle> own_entry);

}  // namespace sk
