// The trust decision on a server key or certificate: known and equal passes silently; new or changed
// asks the user through the "ssh://hostkey" event and waits for hostkey_respond. A prompt that ends
// without the user's answer (its attempt ended, or its time passed) is withdrawn from the page with
// "ssh://hostkey-withdrawn" {requestId}.
#pragma once

#include <chrono>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "hostkey/known_hosts.hpp"
#include "lib/error.hpp"
#include "lib/guarded.hpp"
#include "lib/json.hpp"
#include "lib/runtime.hpp"

namespace sk {

struct HostKeyRequest {
  std::string kind;  // "ssh", "rdp" or "ftps"
  std::string host;  // as the connection record gives it
  uint16_t port = 0;
  std::string algorithm;    // SSH key type name, or "X.509"
  std::string fingerprint;  // "SHA256:" + 43 characters of unpadded base64
};

// The attempt a prompt belongs to: the prompt ends with it. `ended` is cancelled when the attempt ends
// (a close, its connection gone, its caller done); `deadline` is the attempt's own time limit. An
// answer that comes after either stores nothing and is taken by nothing.
struct PromptScope {
  std::shared_ptr<CancelToken> ended;
  SteadyTime deadline = SteadyTime::max();
};

// The end of one attempt as a token (for PromptScope::ended): cancelled when `outer` is (the
// opening's close) and when this goes, at every way out of the attempt.
class PromptAttempt {
 public:
  explicit PromptAttempt(std::shared_ptr<CancelToken> outer = nullptr);
  ~PromptAttempt();
  PromptAttempt(const PromptAttempt&) = delete;
  PromptAttempt& operator=(const PromptAttempt&) = delete;
  const std::shared_ptr<CancelToken>& token() const { return token_; }

 private:
  std::shared_ptr<CancelToken> token_ = CancelToken::make();
  std::shared_ptr<CancelToken> outer_;
  uint64_t relay_ = 0;
};

// The accepted server keys and certificates (known_hosts.json) and the prompts waiting for the user.
// Each member lock is held for one look-up, change or pass (and while the file is rewritten), never
// across a wait.
class TrustStore {
 public:
  // Reads known_hosts.json (see load_known_hosts) and keeps its path for later rewrites.
  Status open(std::filesystem::path path);

  // True when trusted (known with the same fingerprint, or accepted now); false when refused, not
  // answered in time, the answer was lost or the attempt of `scope` ended first. Shell when the event
  // cannot be emitted, Io when known_hosts.json cannot be written after an acceptance. Emits
  // "ssh://hostkey" through the shell, and "ssh://hostkey-withdrawn" when it ends unanswered.
  Task<Result<bool>> verify_host_key(HostKeyRequest req, PromptScope scope = {});

  // The user's answer to a pending prompt; an unknown or already answered id is ignored.
  void respond(const std::string& request_id, bool accept);
  // [{key, algorithm, fingerprint, addedAt}] in key order.
  Json list() const;
  // Forgets one entry and rewrites the file; an unknown key changes nothing.
  Status remove(const std::string& key);

  std::filesystem::path known_hosts_path;
  Guarded<KnownHosts> known_hosts;
  Guarded<HostKeyPrompts> hostkey_prompts;
};

// "[host]:port" with the host fully lower-cased (Unicode), behind "rdp:" or "ftps:" for those kinds.
std::string trust_key(std::string_view kind, std::string_view host, uint16_t port);

// How long a prompt waits for its answer (120 s); tests shorten it.
std::chrono::milliseconds hostkey_prompt_timeout();
void set_hostkey_prompt_timeout(std::chrono::milliseconds d);

}  // namespace sk
