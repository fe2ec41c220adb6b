// The vault behind the vault lock: the path of vault.json and, while unlocked, the key and secrets.
#pragma once

#include <filesystem>

namespace sk {

struct Vault {
  std::filesystem::path path;  // data directory / "vault.json"
};

}  // namespace sk
