#include "hostkey/trust_store.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>


#include "hostkey/known_hosts.hpp"
#include "lib/files.hpp"
#include "lib/mailbox.hpp"
#include "lib/random.hpp"
#include "lib/runtime.hpp"
#include "lib/text.hpp"
#include "port/shell.hpp"

namespace sk {

namespace {
std::atomic<int64_t> g_timeout_ms{120000};
}  // namespace

std::chrono::milliseconds hostkey_prompt_timeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }
void set_hostkey_prompt_timeout(std::chrono::milliseconds d) { g_timeout_ms.store(d.count()); }

std::string trust_key(std::string_view kind, std::string_view host, uint16_t port) {
  std::string key;
  if (kind == "rdp") key = "rdp:";
  else if (kind == "ftps") key = "ftps:";
  key += "[" + full_lower(host) + "]:" + std::to_string(port);
  return key;
}

PromptAttempt::PromptAttempt(std::shared_ptr<CancelToken> outer) : outer_(std::move(outer)) {
  if (outer_) relay_ = outer_->on_cancel([token = token_] { token->cancel(); });
}

PromptAttempt::~PromptAttempt() {
  if (outer_) outer_->remove(relay_);
  token_->cancel();
}

Status TrustStore::open(std::filesystem::path path) {
  SK_TRY(hosts, load_known_hosts(path));
  known_hosts.with([&](KnownHosts& k) { k = std::move(hosts); });
  known_hosts_path = std::move(path);
  return {};
}

void TrustStore::respond(const std::string& request_id, bool accept) {
  std::shared_ptr<HostKeyPrompt> prompt;
  hostkey_prompts.with([&](HostKeyPrompts& prompts) {
    auto it = prompts.find(request_id);
    if (it == prompts.end()) return;
    prompt = std::move(it->second);
    prompts.erase(it);
    prompt->answer(accept);
  });
}

Json TrustStore::list() const {
  Json out = Json::array();
  known_hosts.with([&](const KnownHosts& hosts) {
    for (const auto& [key, h] : hosts) {
      Json e = Json::object();
      e["key"] = key;
      e["algorithm"] = h.algorithm;
      e["fingerprint"] = h.fingerprint;
      e["addedAt"] = h.added_at;
      out.push_back(std::move(e));
    }
  });
  return out;
}

Status TrustStore::remove(const std::string& key) {
  std::optional<std::error_code> write_error;
  known_hosts.with([&](KnownHosts& hosts) {
    auto it = hosts.find(key);
    if (it == hosts.end()) return;
    hosts.erase(it);
    auto written = write_file_atomic_private(known_hosts_path, serialize_known_hosts(hosts));
    if (!written) write_error = written.error();
  });
  if (write_error) return fail(AppError::io(*write_error));
  return {};
}

Task<Result<bool>> TrustStore::verify_host_key(HostKeyRequest req, PromptScope scope) {
  const std::string key = trust_key(req.kind, req.host, req.port);

  bool known = false;
  std::optional<KnownHost> previous;
  known_hosts.with([&](KnownHosts& hosts) {
    auto it = hosts.find(key);
    if (it == hosts.end()) return;
    if (it->second.fingerprint == req.fingerprint) known = true;
    else previous = it->second;
  });
  if (known) co_return true;
  auto attempt_over = [&scope] {
    return (scope.ended && scope.ended->cancelled()) || std::chrono::steady_clock::now() >= scope.deadline;
  };
  if (attempt_over()) co_return false;

  const std::string request_id = uuid_v4();
  auto answers = make_mailbox<bool>();
  {
    // Only the pending-prompts map holds the sender: dropping it unanswered delivers false.
    Mailbox<bool>::Sender sender(answers);
    auto prompt = std::make_shared<HostKeyPrompt>([sender](bool accept) { sender.send(accept); });
    hostkey_prompts.with([&](HostKeyPrompts& prompts) { prompts[request_id] = std::move(prompt); });
  }
  // Whether the prompt was still pending (not taken by an answer) when it was removed.
  auto forget_prompt = [this, &request_id]() {
    std::shared_ptr<HostKeyPrompt> left;
    hostkey_prompts.with([&](HostKeyPrompts& prompts) {
      auto it = prompts.find(request_id);
      if (it == prompts.end()) return;
      left = std::move(it->second);
      prompts.erase(it);
    });
    // `left` is released here, outside the lock.
    return left != nullptr;
  };
  // The page is told the prompt is gone: it takes it off the screen.
  auto withdraw = [&request_id] {
    Json gone = Json::object();
    gone["requestId"] = request_id;
    with_shell([&](Shell& s) { s.emit("ssh://hostkey-withdrawn", gone); });
  };

  Json payload = Json::object();
  payload["requestId"] = request_id;
  payload["kind"] = req.kind;
  payload["host"] = req.host;
  payload["port"] = req.port;
  payload["algorithm"] = req.algorithm;
  payload["fingerprint"] = req.fingerprint;
  payload["previous"] = previous ? known_host_to_json(*previous) : Json(nullptr);
  if (!with_shell([&](Shell& s) { s.emit("ssh://hostkey", payload); })) {
    forget_prompt();
    co_return fail(AppError::shell("não há janela para mostrar o pedido de confirmação"));
  }

  // No answer in time, a lost one (the mailbox closed unanswered) or the end of the attempt is false.
  // The attempt's end closes the mailbox: an answer sent after it is dropped.
  uint64_t watch = scope.ended ? scope.ended->on_cancel([answers] { answers->close(); }) : 0;
  bool accepted = false;
  try {
    auto deadline = std::min(std::chrono::steady_clock::now() + hostkey_prompt_timeout(), scope.deadline);
    auto answer = co_await answers->pop_until(deadline);
    accepted = answer.value_or(false);
  } catch (const std::system_error&) {
    accepted = false;  // the task was cancelled while it waited: nothing is stored
  }
  if (scope.ended) scope.ended->remove(watch);
  if (forget_prompt()) withdraw();
  // An answer that raced the attempt's end counts for nothing: the attempt that asked is gone.
  if (attempt_over()) accepted = false;
  if (!accepted) co_return false;

  std::optional<std::error_code> write_error;
  known_hosts.with([&](KnownHosts& hosts) {
    hosts[key] = KnownHost{req.algorithm, req.fingerprint, unix_now()};
    auto written = write_file_atomic_private(known_hosts_path, serialize_known_hosts(hosts));
    if (!written) write_error = written.error();
  });
  if (write_error) co_return fail(AppError::io(*write_error));
  co_return true;
}

}  // namespace sk
