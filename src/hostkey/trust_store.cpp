#include "hostkey/trust_store.hpp"

#include <atomic>

namespace sk {

namespace {
std::atomic<int64_t> g_timeout_ms{120000};
}

std::chrono::milliseconds hostkey_prompt_timeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }
void set_hostkey_prompt_timeout(std::chrono::milliseconds d) { g_timeout_ms.store(d.count()); }

std::string trust_key(std::string_view kind, std::string_view host, uint16_t port) {
  std::string key;
  if (kind == "rdp") key = "rdp:";
  else if (kind == "ftps") key = "ftps:";
  key += "[" + std::string(host) + "]:" + std::to_string(port);
  return key;
}

Task<Result<bool>> verify_host_key(HostKeyRequest req) {
  (void)req;
  co_return false;  // filled in by the trust store
}

}  // namespace sk
