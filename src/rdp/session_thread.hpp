// The thread of one RDP session: the driver on a single-threaded runtime of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/runtime.hpp"
#include "rdp/input.hpp"
#include "rdp/messages.hpp"
#include "rdp/session_params.hpp"

namespace sk {

// "rdp-" + the first 8 bytes of the id.
std::string rdp_thread_name(std::string_view session_id);

// The session thread's body: runs the driver on its own single-threaded runtime, taking from `input`
// and cancelled by `close`, and always ends with exactly one "closed" control event.
void rdp_session_thread(RdpSessionParams params, std::shared_ptr<RdpInputs> input, UiSender ui,
                        std::shared_ptr<CancelToken> close);

// Starts the thread (named after the session) running rdp_session_thread; the system's error text
// when it cannot be created.
std::optional<std::string> start_rdp_session_thread(const std::string& session_id, RdpSessionParams params,
                                                    std::shared_ptr<RdpInputs> input, UiSender ui,
                                                    std::shared_ptr<CancelToken> close);

}  // namespace sk
