// A connection's secret: its password and its key passphrase, both optional. Both wipe themselves.
#pragma once

#include <optional>

#include "lib/json.hpp"
#include "lib/secret_string.hpp"

namespace sk {

struct Secret {
  std::optional<SecretString> password;
  std::optional<SecretString> passphrase;

  bool operator==(const Secret&) const = default;
};

namespace json {
// Object {password?, passphrase?} (null = absent, other members ignored) or an array of at most two.
// With `refuse_duplicates` semantics the caller parses the document with ParseOptions::refuse_duplicates.
JResult<Secret> read_secret(const Json& v);
// A text that is a secret (a password in a command's arguments).
JResult<SecretString> read_secret_string(const Json& v);
}  // namespace json

// {"password":..., "passphrase":...} with absent fields left out.
Json secret_to_json(const Secret& s);

}  // namespace sk
