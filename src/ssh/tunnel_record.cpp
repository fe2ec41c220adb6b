/*
 * Turns a JSON value into a Tunnel through a table of field readers, filling a local record that
 * is returned only when the whole read succeeds.
 */
#include "ssh/tunnel_record.hpp"

namespace sk::json {

JResult<Tunnel> read_tunnel(const Json& v) {
  Tunnel t;
  auto kind = [](const Json& k) {
    return read_enum<Tunnel::Kind>(k, "TunnelKind",
                                   {{"local", Tunnel::Kind::Local}, {"remote", Tunnel::Kind::Remote}, {"dynamic", Tunnel::Kind::Dynamic}});
  };
  Record r("struct Tunnel");
  // The destination fields are read independently of kind, so users of the record must test both
  // before dereferencing them.
  r.required("id", t.id, read_string)
      .required("name", t.name, read_string)
      .required("kind", t.kind, kind)
      .required("sshConnectionId", t.ssh_connection_id, read_string)
      .required("bindHost", t.bind_host, read_string)
      .required("bindPort", t.bind_port, read_u16)
      .optional("destHost", t.dest_host, read_string)
      .optional("destPort", t.dest_port, read_u16);
  if (auto e = r.read(v)) return jfail(*e);
  return t;
}

}  // namespace sk::json
