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
  return "ssh";
}

namespace json {

JResult<Protocol> read_protocol(const Json& v) {
  return read_enum<Protocol>(v, "Protocol",
                             {{"ssh", Protocol::Ssh}, {"sftp", Protocol::Sftp}, {"ftp", Protocol::Ftp},
                              {"rdp", Protocol::Rdp}, {"web", Protocol::Web}, {"wsl", Protocol::Wsl}});
}

JResult<SshAuth> read_ssh_auth(const Json& v) {
  if (!v.is_object()) return jfail(invalid_type(v, "internally tagged enum SshAuth"));
  auto it = v.find("method");
  if (it == v.end()) return jfail(missing_field("method"));
  auto method = read_enum<SshAuth::Method>(*it, "SshAuth",
                                           {{"password", SshAuth::Method::Password},
                                            {"privateKey", SshAuth::Method::PrivateKey}});
  if (!method) return jfail(method.error());
  SshAuth auth;
  auth.method = *method;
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
  r.defaulted("distro", c.distro, read_string)
      .optional("user", c.user, read_string)
      .optional("startDir", c.start_dir, read_string);
  if (auto e = r.read(v)) return jfail(*e);
  return c;
}

JResult<ConnectionNode> read_connection_node(const Json& v) {
  ConnectionNode n;
  Record r("struct ConnectionNode");
  r.required("id", n.id, read_string)
      .defaulted("protocol", n.protocol, read_protocol)
      .optional("ssh", n.ssh, read_ssh_config)
      .optional("ftp", n.ftp, read_ftp_config)
      .optional("wsl", n.wsl, read_wsl_config);
  if (auto e = r.read(v)) return jfail(*e);
  return n;
}

}  // namespace json
}  // namespace sk
