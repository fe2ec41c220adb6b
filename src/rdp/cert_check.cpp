#include "rdp/cert_check.hpp"

#include "hostkey/trust_store.hpp"
#include "state/app_state.hpp"

namespace sk {

Task<void> rdp_cert_check_task(CertQuestion question, std::string host, uint16_t port) {
  HostKeyRequest req;
  req.kind = "rdp";
  req.host = host;
  req.port = port;
  req.algorithm = "X.509";
  req.fingerprint = question.fingerprint;
  auto state = app_state_ptr();
  // The prompt ends when the session stops waiting for the verdict.
  auto r = co_await state->trust_store.verify_host_key(std::move(req), PromptScope{question.asker_gone});
  bool accept = r.has_value() && *r;
  question.reply.answer(accept);
}

}  // namespace sk
