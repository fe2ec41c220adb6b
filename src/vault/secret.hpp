// A connection's secret: its password and its key passphrase, both optional.
#pragma once

#include <optional>
#include <string>

#include "lib/json.hpp"

namespace sk {

struct Secret {
  std::optional<std::string> password;
  std::optional<std::string> passphrase;

  bool operator==(const Secret&) const = default;
};

namespace json {
// Object {password?, passphrase?} (null = absent, other members ignored) or an array of at most two.
// With `refuse_duplicates` semantics the caller parses the document with ParseOptions::refuse_duplicates.
JResult<Secret> read_secret(const Json& v);
}  // namespace json

// {"password":..., "passphrase":...} with absent fields left out.
Json secret_to_json(const Secret& s);

}  // namespace sk
