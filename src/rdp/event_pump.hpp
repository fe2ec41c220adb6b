// The event pump of a session: hands its messages to the interface in order (serialising control
// events there), has the trust store answer its certificate questions, and removes the session's
// entry as it forwards "closed".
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

// Runs on the shared runtime until the UI-message channel ends. `keep_input_open` is a sender of the
// session's input channel, held so that the channel cannot end while the session runs.
Task<void> rdp_event_pump(std::string host, uint16_t port, std::string session_id, std::shared_ptr<UiMessages> ui,
                          RdpInputSender keep_input_open, PageChannelPtr on_event,
                          std::shared_ptr<RdpSessionHandle> own_entry);

}  // namespace sk
