// Local console sessions: a WSL shell in a pseudo console, driven by three threads of its own (the
// writer carries out the session's queue, the reader sends the output, the waiter reports the end).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "lib/records.hpp"
#include "port/shell.hpp"

namespace sk {

// The program started for a WSL session and for the distribution list, looked up along PATH.
inline constexpr const char* kWslProgram = "wsl.exe";

struct LocalOpenArgs {
  std::string session_id;
  ConnectionNode connection;
  uint32_t cols = 0;
  uint32_t rows = 0;
};

namespace json {
JResult<LocalOpenArgs> read_local_open_args(const Json& v);
}

// The arguments given to wsl.exe for a connection's WSL settings.
std::vector<std::string> wsl_arguments(const std::optional<WslConfig>& cfg);

// Starts the session and registers it under args.session_id; its events go to `events`.
Status local_open(LocalOpenArgs args, PageChannelPtr events);

}  // namespace sk
