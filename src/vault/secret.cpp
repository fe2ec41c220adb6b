#include "vault/secret.hpp"

namespace sk {
namespace json {

JResult<Secret> read_secret(const Json& v) {
  Secret s;
  Record r("struct Secret");
  r.optional("password", s.password, read_string).optional("passphrase", s.passphrase, read_string);
  if (auto e = r.read(v)) return jfail(*e);
  return s;
}

}  // namespace json

Json secret_to_json(const Secret& s) {
  Json j = Json::object();
  if (s.password) j["password"] = *s.password;
  if (s.passphrase) j["passphrase"] = *s.passphrase;
  return j;
}

}  // namespace sk
