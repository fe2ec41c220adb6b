/*
 * Turns JSON values into typed connection records, and a protocol back into its name. Each record
 * reader starts from a struct holding its defaults, binds keys to the fields by reference, and
 * fills them only when r.read(v) runs. Readers nest: a connection node reads its SSH block, which
 * reads its login method. An error at any level is passed up through jfail, so a caller gets a
 * whole record or an error, not a half-filled one.
 */
#include "lib/records.hpp"

namespace sk {

std::string_view protocol_name(Protocol p) {
  switch (p) {
    case Protocol::Ssh: return "ssh";
    case Protocol::Sftp: return "sftp";
    case Protocol::Ftp: return "ftp";
    case Protocol::Rdp: return "rdp";
    case Protocol::Web: return "web";
    case Protocol::Wsl: return "wsl";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "ssh";
}

namespace json {

// The spellings match protocol_name, so a name survives the round trip; a new protocol has to be
// added in both places.
JResult<Protocol> read_protocol(const Json& v) {
  return read_enum<Protocol>(v, "Protocol",
                             {{"ssh", Protocol::Ssh}, {"sftp", Protocol::Sftp}, {"ftp", Protocol::Ftp},
                              {"rdp", Protocol::Rdp}, {"web", Protocol::Web}, {"wsl", Protocol::Wsl}});
}

JResult<SshAuth> read_ssh_auth(const Json& v) {
  // Checked before the look-up, so that a plain string is reported as a wrong type and not as a
  // missing "method".
  if (!v.is_object()) return jfail(invalid_type(v, "internally tagged enum SshAuth"));
  auto it = v.find("method");
  if (it == v.end()) return jfail(missing_field("method"));
  auto method = read_enum<SshAuth::Method>(*it, "SshAuth",
                                           {{"password", SshAuth::Method::Password},
                                            {"privateKey", SshAuth::Method::PrivateKey}});
  if (!method) return jfail(method.error());
  SshAuth auth;
  auth.method = *method;
  // Only this method has further fields. With "password", a "keyPath" sent along is not read and
  // key_path stays empty.
  if (auth.method == SshAuth::Method::PrivateKey) {
    Record r("struct variant SshAuth::PrivateKey");
    r.allow_array(false);
    r.required("keyPath", auth.key_path, read_string).optional("certPath", auth.cert_path, read_string);
    if (auto e = r.read(v)) return jfail(*e);
  }
  return auth;
}

JResult<SshConfig> read_ssh_config(const Json& v) {
  SshConfig c;
  Record r("struct SshConfig");
  // An object with just host, username and auth gets port 22, keepalive 0 and a 15 second connect
  // timeout.
  r.required("host", c.host, read_string)
      .defaulted("port", c.port, read_u16)
      .required("username", c.username, read_string)
      .required("auth", c.auth, read_ssh_auth)
      .defaulted("keepaliveSecs", c.keepalive_secs, read_u32)
      .defaulted("connectTimeoutSecs", c.connect_timeout_secs, read_u32);
  if (auto e = r.read(v)) return jfail(*e);
  return c;
}

JResult<FtpConfig> read_ftp_config(const Json& v) {
  FtpConfig c;
  auto read_security = [](const Json& s) {
    return read_enum<FtpSecurity>(s, "FtpSecurity",
                                  {{"none", FtpSecurity::None}, {"explicit", FtpSecurity::Explicit},
                                   {"implicit", FtpSecurity::Implicit}});
  };
  Record r("struct FtpConfig");
  // Only the host is required: {"host":"h"} gives port 21, an empty username, no encryption and
  // passive mode.
  r.required("host", c.host, read_string)
      .defaulted("port", c.port, read_u16)
      .defaulted("username", c.username, read_string)
      .defaulted("security", c.security, read_security)
      .defaulted("passive", c.passive, read_bool)
      .defaulted("connectTimeoutSecs", c.connect_timeout_secs, read_u32);
  if (auto e = r.read(v)) return jfail(*e);
  return c;
}

JResult<WslConfig> read_wsl_config(const Json& v) {
  WslConfig c;
  Record r("struct WslConfig");
  // No key is required, so {} reads as an empty distro with user and start_dir unset.
  r.defaulted("distro", c.distro, read_string)
      .optional("user", c.user, read_string)
      .optional("startDir", c.start_dir, read_string);
  if (auto e = r.read(v)) return jfail(*e);
  return c;
}

JResult<ConnectionNode> read_connection_node(const Json& v) {
  ConnectionNode n;
  Record r("struct ConnectionNode");
  // The protocol is not matched against the blocks: {"id":"a","protocol":"ftp"} reads with ftp
  // unset, so users of a node must test the optional first.
  r.required("id", n.id, read_string)
      .defaulted("protocol", n.protocol, read_protocol)
      .optional("ssh", n.ssh, read_ssh_config)
      .optional("ftp", n.ftp, read_ftp_config)
      .optional("wsl", n.wsl, read_wsl_config);
  if (auto e = r.read(v)) return jfail(*e);
  return n;
}

JResult<Tunnel> read_tunnel(const Json& v) {
  Tunnel t;
  auto kind = [](const Json& k) {
    return read_enum<Tunnel::Kind>(k, "TunnelKind",
                                   {{"local", Tunnel::Kind::Local}, {"remote", Tunnel::Kind::Remote}, {"dynamic", Tunnel::Kind::Dynamic}});
  };
  Record r("struct Tunnel");
  // The order of these calls is the order of the array form: the sixth value is bindPort, and
  // destHost and destPort may follow. Moving a line changes what an array means. The destination
  // is optional for every kind, so a local tunnel without one still reads.
  r.required("id", t.id, read_string)
      .required("name", t.name, read_string)
      .required("kind", t.kind, kind)
      .required("sshConnectionId", t.ssh_connection_id, read_string)
      .defaulted("bindHost", t.bind_host, read_string)
      .required("bindPort", t.bind_port, read_u16)
      .optional("destHost", t.dest_host, read_string)
      .optional("destPort", t.dest_port, read_u16);
  if (auto e = r.read(v)) return jfail(*e);
  return t;
}

}  // namespace json
}  // namespace sk
