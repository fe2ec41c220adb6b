// rdp_open: starts one remote-desktop session and answers without waiting for the network.
#pragma once

#include "lib/error.hpp"
#include "lib/runtime.hpp"
#include "port/shell.hpp"
#include "rdp/open_args.hpp"

namespace sk {

// The body of rdp_open after its arguments were read: the parameters, the session's entry, its
// thread and its event pump. Everything after the answer is reported on `on_event`.
Task<Status> rdp_open(RdpOpenArgs args, PageChannelPtr on_event);

}  // namespace sk
