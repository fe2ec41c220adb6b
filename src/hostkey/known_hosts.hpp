// The trust store: accepted server keys and certificates, keyed by trust key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "lib/error.hpp"

namespace sk {

struct KnownHost {
  std::string algorithm;
  std::string fingerprint;
  int64_t added_at = 0;
};

using KnownHosts = std::map<std::string, KnownHost>;

// One pending trust prompt: the one-shot sender of the user's answer.
struct HostKeyPrompt {
  std::function<void(bool)> answer;
};

// Reads known_hosts.json at start-up: absent (or its metadata unreadable) gives an empty store; a read
// failure is Io, a parse failure Json.
Result<KnownHosts> load_known_hosts(const std::filesystem::path& path);

}  // namespace sk
