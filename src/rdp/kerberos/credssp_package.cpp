/*
 * Connects the Kerberos client to the AuthPackage interface that CredSSP uses.
 * kerberos_realm_configured() tells from the local Kerberos configuration whether a domain has a
 * KDC entry, and make_kerberos_package() acquires a client for the login and wraps it. Both report
 * failure through their return values.
 */
#include "rdp/kerberos/credssp_package.hpp"

#include <cctype>

#include "rdp/kerberos/kerberos_client.hpp"

#ifdef SKARVEL_HAVE_KRB5
#include <krb5.h>
#include <profile.h>
#endif

namespace sk {

namespace {

// Owns the client and forwards to it, turning its error type into the plain text error of
// StrResult.
class KerberosPackage final : public AuthPackage {
 public:
  explicit KerberosPackage(std::unique_ptr<rdp::KerberosClient> c) : client_(std::move(c)) {}
  StrResult<Step> step(std::span<const uint8_t> server_token) override {
    auto s = client_->step(server_token);
    if (!s) return str_fail(s.error());
    return Step{std::move(s->token), s->complete};
  }
  StrResult<Bytes> encrypt(std::span<const uint8_t> plain) override {
    auto w = client_->wrap(plain);
    if (!w) return str_fail(w.error());
    return std::move(*w);
  }
  StrResult<Bytes> decrypt(std::span<const uint8_t> sealed) override {
    auto u = client_->unwrap(sealed);
    if (!u) return str_fail(u.error());
    return std::move(*u);
  }

 private:
  std::unique_ptr<rdp::KerberosClient> client_;
};

std::string upper(std::string s) {
  // The cast matters because toupper() is undefined for negative char values, which non-ASCII
  // bytes can be.
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool kerberos_realm_configured(const std::string& domain) {
#ifdef SKARVEL_HAVE_KRB5
  if (domain.empty()) return false;
  // Realm names are case-sensitive and upper case by convention, so corp.example is looked up as
  // CORP.EXAMPLE.
  std::string realm = upper(domain);
  krb5_context ctx = nullptr;
  if (krb5_init_context(&ctx) != 0) return false;
  bool found = false;
  profile_t profile = nullptr;
  if (krb5_get_profile(ctx, &profile) == 0) {
    // The null-terminated path to the kdc entries of this realm. Only the profile is consulted, so
    // a realm whose KDC is found through DNS alone gives false.
    const char* names[] = {"realms", realm.c_str(), "kdc", nullptr};
    char** values = nullptr;
    if (profile_get_values(profile, names, &values) == 0 && values) {
      // The list ends with null, so a non-null first element means at least one KDC.
      found = values[0] != nullptr;
      profile_free_list(values);
    }
    profile_release(profile);
  }
  krb5_free_context(ctx);
  return found;
#else
  (void)domain;
  return false;
#endif
}

Task<tl::expected<std::unique_ptr<AuthPackage>, ConnectError>> make_kerberos_package(CredsspIdentity id) {
  rdp::KerberosLogin login;
  login.user = id.user;
  login.domain = id.domain;
  login.password = id.password;
  login.host = id.host;
  // login has its own copy by now, so id does not carry the password through the wait below.
  id.password.clear();
  auto client = co_await rdp::KerberosClient::acquire(std::move(login));
  if (!client) {
    // Three outcomes: a General KDC error keeps its context alone, other KDC errors also carry
    // their cause, and a failure without KDC details becomes a CredSSP error with the client's
    // text.
    auto& f = client.error();
    if (f.kdc && f.kdc->kind == rdp::KdcError::Kind::General)
      co_return tl::unexpected(ConnectError::make(f.kdc->context, ConnectError::Kind::General));
    if (f.kdc) co_return tl::unexpected(ConnectError::make(f.kdc->context, ConnectError::Kind::Custom, {}, {f.kdc->cause}));
    co_return tl::unexpected(ConnectError::make("CredSSP", ConnectError::Kind::Credssp, f.text));
  }
  co_return std::unique_ptr<AuthPackage>(new KerberosPackage(std::move(*client)));
}

}  // namespace sk
