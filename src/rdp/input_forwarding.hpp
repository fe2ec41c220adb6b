// The body of rdp_input and rdp_close: a batch of JSON events forwarded to a running session.
#pragma once

#include <string>
#include <vector>

#include "lib/json.hpp"
#include "lib/openings.hpp"

namespace sk {

// Reads each event and sends it on the session's input channel, in order: unreadable events are
// skipped, CertAnswer never passes, and the first failed send drops the rest; a Close also cancels
// the connect step the session waits in. An unknown id does nothing.
void rdp_send_inputs(const std::string& session_id, const std::vector<Json>& events);

// rdp_close: a Close for the session, and the end of an opening under the id still under way (it
// was registered when its rdp_open came: the open then answers "conexão cancelada").
void rdp_close_session(const std::string& session_id);
// The remote-desktop openings under way.
OpeningRegistry& rdp_openings();

}  // namespace sk
