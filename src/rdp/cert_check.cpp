#include "rdp/cert_check.hpp"

#include "hostkey/trust_store.hpp"
#include "state/app_state.hpp"

namespace sk {

Task<void> rdp_cert_check_task(RdpInputSender input, std::string host, uint16_t port,
                               std::optional<std::string> fingerprint) {
  HostKeyRequest req;
  req.kind = "rdp";
  req.host = host;
  req.port = port;
  req.algorithm = "X.509";
  req.fingerprint = fingerprint.value_or("");
  auto state = app_state_ptr();
  auto r = co_await state->trust_store.verify_host_key(std::move(req));
  bool accept = r.has_value() && *r;
  input.send(Input::cert_answer(accept));
}

}  // namespace sk
