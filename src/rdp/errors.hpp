// Connection errors of the RDP connect steps and the texts the user sees for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sk {

struct ConnectError {
  enum class Kind { Encode, Decode, Credssp, Reason, AccessDenied, General, Custom, NegotiationFailure };
  std::string context;              // the step that failed
  Kind kind = Kind::General;
  std::string detail;               // the kind's own text (decode/encode detail, reason text)
  uint32_t code = 0;                // NegotiationFailure
  std::vector<std::string> causes;  // display texts of the cause chain, first cause first

  static ConnectError make(std::string context, Kind kind, std::string detail = {}, std::vector<std::string> causes = {}) {
    ConnectError e;
    e.context = std::move(context);
    e.kind = kind;
    e.detail = std::move(detail);
    e.causes = std::move(causes);
    return e;
  }
  static ConnectError negotiation(uint32_t code) {
    ConnectError e;
    e.context = "negotiation";
    e.kind = Kind::NegotiationFailure;
    e.code = code;
    return e;
  }
  // "[context] " + the kind's text.
  std::string display() const;
};

std::string rdp_friendly_error(ConnectError e);
std::string rdp_legacy_only_error();

}  // namespace sk
