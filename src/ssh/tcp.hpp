// Name resolution and the TCP connection of an SSH connect, within its deadline. Internal to src/ssh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/error.hpp"
#include "lib/runtime.hpp"
#include "ssh/owner_thread.hpp"

namespace sk {

struct TcpConnected {
  int fd = -1;       // non-blocking, TCP_NODELAY
  std::string peer;  // the numeric address
};

// Resolves `host` on the blocking pool and tries its addresses in the resolver's order until one
// accepts. None when the deadline passed first; an Ssh error with the system's text otherwise.
Task<std::optional<Result<TcpConnected>>> tcp_connect(std::string host, uint16_t port, SteadyTime deadline);

}  // namespace sk
