/*
 * Reads a secret's two optional texts from JSON through one shared text reader, and writes the
 * present ones back.
 */
#include "vault/secret.hpp"

namespace sk {
namespace json {

JResult<SecretString> read_secret_string(const Json& v) {
  auto text = read_string(v);
  if (!text) return jfail(text.error());
  return SecretString(std::move(*text));
}

JResult<Secret> read_secret(const Json& v) {
  Secret s;
  Record r("struct Secret");
  r.optional("password", s.password, read_secret_string).optional("passphrase", s.passphrase, read_secret_string);
  if (auto e = r.read(v)) return jfail(*e);
  return s;
}

}  // namespace json

Json secret_to_json(const Secret& s) {
  Json j = Json::object();
  // The Json holds a plain copy, outside the SecretString that wipes itself, so the result must be
  // handled as a secret.
  if (s.password) j["password"] = s.password->plain_copy();
  if (s.passphrase) j["passphrase"] = s.passphrase->plain_copy();
  return j;
}

}  // namespace sk
