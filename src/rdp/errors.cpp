/*
 * Turns a ConnectError into the text the user reads. rdp_friendly_error picks a plain hint for the
 * kinds and codes that have one and otherwise falls back to the technical chain, which starts with
 * display() and appends each cause after a colon.
 */
#include "rdp/errors.hpp"

#include <fmt/format.h>

namespace sk {

static const char* negotiation_code_name(uint32_t code) {
  switch (code) {
    case 1: return "SSL_REQUIRED_BY_SERVER";
    case 2: return "SSL_NOT_ALLOWED_BY_SERVER";
    case 3: return "SSL_CERT_NOT_ON_SERVER";
    case 4: return "INCONSISTENT_FLAGS";
    case 5: return "HYBRID_REQUIRED_BY_SERVER";
    case 6: return "SSL_WITH_USER_AUTH_REQUIRED_BY_SERVER";
    default: return "unknown failure code";
  }
}

std::string ConnectError::display() const {
  std::string kind_text;
  switch (kind) {
    case Kind::Encode: kind_text = "encode error"; break;
    case Kind::Decode: kind_text = "decode error"; break;
    case Kind::Credssp: kind_text = "CredSSP"; break;
    case Kind::Reason: kind_text = "reason: " + detail; break;
    case Kind::AccessDenied: kind_text = "access denied"; break;
    case Kind::General: kind_text = "general error"; break;
    case Kind::Custom: kind_text = "custom error"; break;
    case Kind::NegotiationFailure: kind_text = "negotiation failure"; break;
  }
  return "[" + context + "] " + kind_text;
}

std::string rdp_legacy_only_error() {
  return "este servidor só aceita a segurança RDP antiga (sem TLS): em Avançado → Segurança, use Automático ou "
         "Somente RDP antigo";
}

// For Encode, Decode and Credssp, display() leaves the detail out, so it is added here; Reason
// already shows it there and would otherwise repeat it. Example: a Credssp error with the detail
// "NTSTATUS 0xC000006D" and no causes gives "[CredSSP] CredSSP: NTSTATUS 0xC000006D".
static std::string chain_text(const ConnectError& e) {
  std::string s = e.display();
  std::vector<std::string> causes;
  // The kind's own inner error comes first for these kinds.
  if ((e.kind == ConnectError::Kind::Encode || e.kind == ConnectError::Kind::Decode ||
       e.kind == ConnectError::Kind::Credssp) && !e.detail.empty())
    causes.push_back(e.detail);
  // Code 3 adds "SSL_CERT_NOT_ON_SERVER (3)"; the number keeps a code without a name identifiable.
  if (e.kind == ConnectError::Kind::NegotiationFailure)
    causes.push_back(fmt::format("{} ({})", negotiation_code_name(e.code), e.code));
  causes.insert(causes.end(), e.causes.begin(), e.causes.end());
  for (const auto& c : causes) s += ": " + c;
  return s;
}

std::string rdp_friendly_error(ConnectError e) {
  switch (e.kind) {
    case ConnectError::Kind::Credssp:
      return "autenticação recusada (usuário, senha ou domínio incorretos?) — " + chain_text(e);
    case ConnectError::Kind::AccessDenied:
      return "acesso negado: o usuário não tem permissão de acesso remoto";
    case ConnectError::Kind::NegotiationFailure:
      // Codes 1, 5 and 2 point to a specific setting. The others, such as 4, get a general hint
      // plus the chain, which names the code.
      if (e.code == 1) return "o servidor exige TLS: em Avançado → Segurança, use Automático";
      if (e.code == 5) return "o servidor exige NLA: em Avançado → Segurança, use Automático ou Somente NLA";
      if (e.code == 2) return rdp_legacy_only_error();
      return "o servidor recusou o tipo de segurança escolhido (tente outro em Avançado → Segurança) — " + chain_text(e);
    default:
      return chain_text(e);
  }
}

}  // namespace sk
