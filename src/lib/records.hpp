// The saved-connection records that commands receive, read with the reader's exact descriptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/json.hpp"

namespace sk {

enum class Protocol { Ssh, Sftp, Ftp, Rdp, Web, Wsl };

struct SshAuth {
  enum class Method { Password, PrivateKey };
  Method method = Method::Password;
  std::string key_path;                  // PrivateKey
  std::optional<std::string> cert_path;  // PrivateKey
};

struct SshConfig {
  std::string host;
  uint16_t port = 22;
  std::string username;
  SshAuth auth;
  uint32_t keepalive_secs = 0;
  uint32_t connect_timeout_secs = 15;
};

enum class FtpSecurity { None, Explicit, Implicit };

struct FtpConfig {
  std::string host;
  uint16_t port = 21;
  std::string username;
  FtpSecurity security = FtpSecurity::None;
  bool passive = true;
  uint32_t connect_timeout_secs = 15;
};

struct WslConfig {
  std::string distro;
  std::optional<std::string> user;
  std::optional<std::string> start_dir;
};

struct ConnectionNode {
  std::string id;
  Protocol protocol = Protocol::Ssh;
  std::optional<SshConfig> ssh;
  std::optional<FtpConfig> ftp;
  std::optional<WslConfig> wsl;
};

// A port forward as the interface sends it (the "tunnels" of ssh_open, the "tunnel" of tunnel_start).
// Local: listen on bind_host:bind_port and forward to dest_host:dest_port through the SSH server;
// Dynamic: a SOCKS5 server on the listener; Remote: read, and refused when started.
struct Tunnel {
  enum class Kind { Local, Remote, Dynamic };
  std::string id;
  std::string name;
  Kind kind = Kind::Local;
  std::string ssh_connection_id;
  std::string bind_host = "127.0.0.1";
  uint16_t bind_port = 0;
  std::optional<std::string> dest_host;
  std::optional<uint16_t> dest_port;
};

namespace json {
JResult<Protocol> read_protocol(const Json& v);
JResult<SshAuth> read_ssh_auth(const Json& v);
JResult<SshConfig> read_ssh_config(const Json& v);
JResult<FtpConfig> read_ftp_config(const Json& v);
JResult<WslConfig> read_wsl_config(const Json& v);
JResult<ConnectionNode> read_connection_node(const Json& v);
// The one reader of the tunnel record: keys it does not know are ignored, "bindHost" defaults to
// 127.0.0.1, the array form takes six to eight values in field order.
JResult<Tunnel> read_tunnel(const Json& v);
}  // namespace json

std::string_view protocol_name(Protocol p);

}  // namespace sk
