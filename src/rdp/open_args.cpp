/*
 * Turns the JSON arguments of `rdp_open` into typed records. Each reader binds member names to the
 * fields of a local record, runs the read once and returns either the filled record or the error.
 * The readers nest: the arguments use the settings reader, which uses the one for the security
 * mode.
 */
#include "rdp/open_args.hpp"

namespace sk::json {

JResult<RdpSecurity> read_rdp_security(const Json& v) {
  return read_enum<RdpSecurity>(v, "RdpSecurity",
                                {{"auto", RdpSecurity::Auto},
                                 {"nla", RdpSecurity::Nla},
                                 {"tls", RdpSecurity::Tls},
                                 {"rdp", RdpSecurity::Rdp}});
}

JResult<RdpConfig> read_rdp_config(const Json& v) {
  RdpConfig c;
  Record r("struct RdpConfig");
  // These calls bind names to fields of `c` and do not take the JSON value yet; `r.read(v)` below
  // receives it.
  r.required("host", c.host, read_string)
      .defaulted("port", c.port, read_u16)
      .defaulted("username", c.username, read_string)
      .optional("domain", c.domain, read_string)
      .defaulted("security", c.security, read_rdp_security)
      .optional("keyboardLayout", c.keyboard_layout, read_u32)
      .defaulted("clipboard", c.clipboard, read_bool);
  // A value here is an error, so the partly filled record is discarded.
  if (auto err = r.read(v)) return jfail(std::move(*err));
  return c;
}

JResult<RdpOpenArgs> read_rdp_open_args(const Json& v) {
  RdpOpenArgs a;
  Record r("struct RdpOpenArgs");
  r.required("sessionId", a.session_id, read_string)
      .required("connectionId", a.connection_id, read_string)
      .required("rdp", a.rdp, read_rdp_config)
      .required("width", a.width, read_u16)
      .required("height", a.height, read_u16)
      .optional("secret", a.secret, read_secret);
  if (auto err = r.read(v)) return jfail(std::move(*err));
  return a;
}

}  // namespace sk::json
