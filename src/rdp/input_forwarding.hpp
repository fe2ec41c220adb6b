// The body of rdp_input and rdp_close: a batch of JSON events forwarded to a running session.
#pragma once

#include <string>
#include <vector>

#include "lib/json.hpp"

namespace sk {

// Reads each event and sends it on the session's input channel, in order: unreadable events are
// skipped, CertAnswer never passes, and the first failed send drops the rest; a Close also cancels
// the connect step the session waits in. An unknown id does nothing.
void rdp_send_inputs(const std::string& session_id, const std::vector<Json>& events);

// rdp_close: a Close for the session. A close that finds no session is kept by id, because it may have
// overtaken its own rdp_open (sent in the same write, it runs before the open's task registers the
// session); the open then ends its session at once.
void rdp_close_session(const std::string& session_id);
// For rdp_open, once its session is registered under the id: true when a close for the id came first
// (the kept close is used up).
bool rdp_take_early_close(const std::string& session_id);

}  // namespace sk
