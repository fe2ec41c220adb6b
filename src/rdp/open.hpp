// rdp_open: starts one remote-desktop session and answers without waiting for the network.
#pragma once

#include <chrono>

#include "lib/error.hpp"
#include "lib/openings.hpp"
#include "lib/runtime.hpp"
#include "port/shell.hpp"
#include "rdp/open_args.hpp"

namespace sk {

// The body of rdp_open after its arguments were read: the parameters, the session's entry, its
// thread and its event pump. Everything after the answer is reported on `on_event`.
// `opening`: the one registered when the call came (null: registered now); a close before the
// session's start ends it with "conexão cancelada".
Task<Status> rdp_open(RdpOpenArgs args, PageChannelPtr on_event, std::shared_ptr<Opening> opening = nullptr);

// The connect time of the sessions opened from then on: 15 s (tests shorten it).
std::chrono::seconds rdp_connect_time();
void set_rdp_connect_time(std::chrono::seconds time);

}  // namespace sk
