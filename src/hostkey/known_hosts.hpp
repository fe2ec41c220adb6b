// The trust store: accepted server keys and certificates, keyed by trust key, and the file that
// keeps them (known_hosts.json).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "lib/error.hpp"
#include "lib/json.hpp"

namespace sk {

struct KnownHost {
  std::string algorithm;
  std::string fingerprint;
  uint64_t added_at = 0;  // Unix seconds

  bool operator==(const KnownHost&) const = default;
};

// Ordered by the keys' bytes.
using KnownHosts = std::map<std::string, KnownHost>;

// One pending trust prompt: the one-shot sender of the user's answer. Answering a second time does
// nothing; a prompt dropped without an answer delivers false (a lost answer is a refusal).
class HostKeyPrompt {
 public:
  explicit HostKeyPrompt(std::function<void(bool)> deliver) : deliver_(std::move(deliver)) {}
  HostKeyPrompt(const HostKeyPrompt&) = delete;
  HostKeyPrompt& operator=(const HostKeyPrompt&) = delete;
  ~HostKeyPrompt() { answer(false); }
  void answer(bool accept) {
    std::function<void(bool)> d;
    {
      std::lock_guard lk(mutex_);
      d = std::move(deliver_);
      deliver_ = nullptr;
    }
    if (d) d(accept);
  }

 private:
  std::mutex mutex_;
  std::function<void(bool)> deliver_;
};

// The pending prompts: request id -> sender of the answer.
using HostKeyPrompts = std::unordered_map<std::string, std::shared_ptr<HostKeyPrompt>>;

// Reads known_hosts.json at start-up: absent (or its metadata unreadable) gives an empty store; a read
// failure is Io, a document that is not a known-hosts object is Json.
Result<KnownHosts> load_known_hosts(const std::filesystem::path& path);
// The document as it is read (each value an object with the three keys, or a 3-element array).
json::JResult<KnownHosts> parse_known_hosts(std::string_view text);
// The file's bytes: two-space layout, members in key order, no final newline; "{}" when empty.
std::string serialize_known_hosts(const KnownHosts& hosts);
Json known_host_to_json(const KnownHost& h);

}  // namespace sk
