// The port-forward record as ssh_open and tunnel_start receive it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/json.hpp"

namespace sk {

struct Tunnel {
  enum class Kind { Local, Remote, Dynamic };
  std::string id;
  std::string name;
  Kind kind = Kind::Local;
  std::string ssh_connection_id;
  std::string bind_host;
  uint16_t bind_port = 0;
  std::optional<std::string> dest_host;
  std::optional<uint16_t> dest_port;
};

namespace json {
JResult<Tunnel> read_tunnel(const Json& v);
}  // namespace json

}  // namespace sk
