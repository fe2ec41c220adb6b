/*
 * Logs in to Kerberos and protects CredSSP payloads with the resulting context. acquire runs
 * fetch_tickets and then prepare_gss on the blocking pool; the library's KDC traffic is diverted
 * by send_hook back to the session's executor, where kdc_send does the network work. The tickets
 * land in a private MEMORY cache, from which GSSAPI takes its credential. After that the caller
 * repeats step until it reports completion, and only then do wrap and unwrap work. Without MIT
 * Kerberos a second set of definitions fails each operation with a text.
 */
#include "rdp/kerberos/kerberos_client.hpp"

#include <algorithm>
#include <cctype>
#include <future>

#include <asio/use_future.hpp>

#include <openssl/crypto.h>

#include "lib/byte_order.hpp"
#include "lib/guarded.hpp"

#ifdef SKARVEL_HAVE_KRB5
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5.h>
#include <profile.h>
#endif

namespace sk::rdp {

#ifdef SKARVEL_HAVE_KRB5

bool kerberos_available() { return true; }

namespace {

gss_OID_desc kSpnegoOid{6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc kKrb5Oid{9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};

std::string upper(std::string s) {
  // The cast matters: toupper is undefined for negative values, which a plain char can hold for
  // non-ASCII bytes.
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string krb5_text(krb5_context ctx, krb5_error_code code) {
  const char* m = krb5_get_error_message(ctx, code);
  std::string out = m ? m : "erro do Kerberos";
  krb5_free_error_message(ctx, m);
  return out;
}

std::string gss_text(OM_uint32 major, OM_uint32 minor, gss_OID mech) {
  std::string out;
  auto add = [&](OM_uint32 code, int type) {
    OM_uint32 ctx = 0, min = 0;
    // One status code can yield several messages; GSSAPI keeps ctx non-zero while more remain.
    // They are joined with ": ", the general text before the mechanism's.
    do {
      gss_buffer_desc buf = GSS_C_EMPTY_BUFFER;
      if (gss_display_status(&min, code, type, mech, &ctx, &buf) != GSS_S_COMPLETE) break;
      if (!out.empty()) out += ": ";
      out.append(static_cast<const char*>(buf.value), buf.length);
      gss_release_buffer(&min, &buf);
    } while (ctx != 0);
  };
  add(major, GSS_C_GSS_CODE);
  if (minor != 0) add(minor, GSS_C_MECH_CODE);
  return out.empty() ? "erro do GSSAPI" : out;
}

// One KDC of a realm as the configuration names it.
struct KdcEntry {
  std::optional<KdcProtocol> forced;  // "tcp/", "udp/", "http(s)://" prefixes
  std::string url;
};

}  // namespace

// Owns the library handles of one login. It must stay at one heap address, because the send hook
// keeps a raw pointer to it. fetch_tickets fills the Kerberos members and both names, prepare_gss
// the credential and target, and step creates the security context.
struct KerberosClient::Impl {
  // Read by the send hook on the blocking pool while the coroutine waits.
  asio::any_io_executor executor;
  krb5_context ctx = nullptr;
  krb5_ccache cache = nullptr;
  krb5_principal client = nullptr;
  krb5_principal server = nullptr;
  std::string cache_name;
  std::string service;
  GssMech mech = GssMech::Spnego;
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t gss = GSS_C_NO_CONTEXT;
  gss_name_t target = GSS_C_NO_NAME;
  bool complete = false;
  Guarded<std::vector<KdcProtocol>> requests;
  // Set when a request fails and cleared by the next usable reply, so failure can tell a network
  // problem from an error of the library.
  Guarded<std::optional<KdcError>> last_kdc_error;

  // Also runs after a login that failed halfway, hence the test on each handle. The GSSAPI objects
  // go before the cache their credential was taken from, and the krb5 context goes last because
  // freeing the principals and the cache needs it.
  ~Impl() {
    OM_uint32 minor = 0;
    if (gss != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &gss, GSS_C_NO_BUFFER);
    if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
    if (target != GSS_C_NO_NAME) gss_release_name(&minor, &target);
    if (ctx) {
      if (server) krb5_free_principal(ctx, server);
      if (client) krb5_free_principal(ctx, client);
      if (cache) krb5_cc_destroy(ctx, cache);
      krb5_free_context(ctx);
    }
  }

  gss_OID mech_oid() { return mech == GssMech::Spnego ? &kSpnegoOid : &kKrb5Oid; }

  std::vector<KdcEntry> kdcs_of(const std::string& realm) {
    std::vector<KdcEntry> out;
    profile_t profile = nullptr;
    // No profile and no "kdc" entries both give an empty list, which send_hook reports as a realm
    // without a KDC.
    if (krb5_get_profile(ctx, &profile) != 0) return out;
    const char* names[] = {"realms", realm.c_str(), "kdc", nullptr};
    char** values = nullptr;
    if (profile_get_values(profile, names, &values) == 0 && values) {
      for (char** v = values; *v; ++v) {
        std::string s = *v;
        KdcEntry e;
        // "tcp/kdc1:88" becomes forced TCP with url "kdc1:88". The prefix must be removed here,
        // since kdc_request_from_url cuts at the first slash and would take "tcp" as the host. An
        // http or https scheme can stay, as that function strips it.
        if (s.rfind("tcp/", 0) == 0) {
          e.forced = KdcProtocol::Tcp;
          s.erase(0, 4);
        } else if (s.rfind("udp/", 0) == 0) {
          e.forced = KdcProtocol::Udp;
          s.erase(0, 4);
        } else if (s.rfind("https://", 0) == 0) {
          e.forced = KdcProtocol::Https;
        } else if (s.rfind("http://", 0) == 0) {
          e.forced = KdcProtocol::Http;
        }
        e.url = s;
        out.push_back(std::move(e));
      }
      profile_free_list(values);
    }
    profile_release(profile);
    return out;
  }

  size_t udp_limit() {
    profile_t profile = nullptr;
    int limit = 1465;
    if (krb5_get_profile(ctx, &profile) == 0) {
      profile_get_integer(profile, "libdefaults", "udp_preference_limit", nullptr, 1465, &limit);
      profile_release(profile);
    }
    // A negative setting becomes 0, which sends every non-empty request over TCP unless the entry
    // forces a protocol.
    return limit < 0 ? 0 : size_t(limit);
  }

  // One request through our KDC client, run on the session's executor; blocks this pool thread.
  tl::expected<std::vector<uint8_t>, KdcError> send_blocking(KdcRequest req) {
    // Recorded before sending, so failed requests are listed too, and a UDP request repeated over
    // TCP appears as two entries.
    requests.with([&](std::vector<KdcProtocol>& v) { v.push_back(req.protocol); });
    // The executor must be served by another thread than this one: get() blocks until the
    // coroutine has finished there.
    auto fut = asio::co_spawn(executor, kdc_send(std::move(req)), asio::use_future);
    return fut.get();
  }

  // The library calls this in place of its own sending. Setting new_reply_out supplies the answer
  // and returning an error ends the exchange; each path here does one or the other, so the library
  // never goes on to contact a KDC itself.
  static krb5_error_code KRB5_CALLCONV send_hook(krb5_context ctx, void* data, const krb5_data* realm,
                                                 const krb5_data* message, krb5_data** new_message_out,
                                                 krb5_data** new_reply_out) {
    auto* self = static_cast<Impl*>(data);
    *new_message_out = nullptr;
    *new_reply_out = nullptr;
    std::string realm_text(realm->data, realm->length);
    auto kdcs = self->kdcs_of(realm_text);
    if (kdcs.empty()) {
      self->last_kdc_error.with([&](std::optional<KdcError>& e) {
        e = KdcError{KdcError::Kind::General, "nenhum KDC configurado para o domínio " + realm_text, {}};
      });
      return KRB5_REALM_CANT_RESOLVE;
    }
    std::vector<uint8_t> bytes(message->data, message->data + message->length);
    // With the default limit of 1465, a request of 1465 bytes still prefers UDP and one of 1466
    // prefers TCP.
    bool prefer_tcp = bytes.size() > self->udp_limit();
    // Over TCP the request travels with its 4-byte length in front (RFC 4120 7.2.2).
    std::vector<uint8_t> framed;
    framed.reserve(bytes.size() + 4);
    append_u32be(framed, uint32_t(bytes.size()));
    framed.insert(framed.end(), bytes.begin(), bytes.end());
    // KDCs are tried in configuration order until one gives a reply. An entry whose address cannot
    // be parsed is skipped without recording an error.
    for (auto& kdc : kdcs) {
      KdcProtocol proto = kdc.forced.value_or(prefer_tcp ? KdcProtocol::Tcp : KdcProtocol::Udp);
      auto req = kdc_request_from_url(proto, kdc.url, proto == KdcProtocol::Tcp ? framed : bytes);
      if (!req) continue;
      // Passes a copy, so req is still intact for the repeat over TCP below.
      auto reply = self->send_blocking(*req);
      // The reply did not fit in a datagram, so the same KDC is asked again over TCP, now with the
      // framed bytes. An entry forced to UDP is not switched; its error reply goes to the library
      // as it is.
      if (reply && proto == KdcProtocol::Udp && !kdc.forced && kdc_reply_asks_for_tcp(ctx, *reply)) {
        req->protocol = KdcProtocol::Tcp;
        req->data = framed;
        reply = self->send_blocking(*req);
      }
      if (!reply) {
        self->last_kdc_error.with([&](std::optional<KdcError>& e) { e = reply.error(); });
        continue;
      }
      // Keeps the subtraction below from wrapping around.
      if (reply->size() < 4) continue;
      krb5_data out;
      out.magic = KV5M_DATA;
      out.length = unsigned(reply->size() - 4);
      out.data = reinterpret_cast<char*>(reply->data() + 4);
      // A reply arrived, even if it carries a Kerberos error, so an earlier KDC's failure must not
      // hide what the library says about it.
      self->last_kdc_error.with([](std::optional<KdcError>& e) { e.reset(); });
      // The library frees the reply itself, so it needs its own allocated copy; the vector behind
      // out dies at the end of this iteration.
      return krb5_copy_data(ctx, &out, new_reply_out);
    }
    return KRB5_KDC_UNREACH;
  }

  // Prefers the KDC client's error, since the library's code for it would only say that no KDC was
  // reached. With a reply received, as for a wrong password, the library's own text is used.
  KerberosFailure failure(krb5_error_code code) {
    KerberosFailure f;
    f.kdc = last_kdc_error.with([](std::optional<KdcError>& e) { return e; });
    f.text = f.kdc ? f.kdc->display() : krb5_text(ctx, code);
    return f;
  }

  // Runs on the blocking pool: AS exchange, then TGS exchange for TERMSRV/host.
  tl::expected<void, KerberosFailure> fetch_tickets(KerberosLogin& login) {
    krb5_error_code code = krb5_init_context(&ctx);
    if (code != 0) return tl::unexpected(KerberosFailure{"não foi possível iniciar o Kerberos", std::nullopt});
    // Installed straight after the context is created, before any call that could send a request.
    krb5_set_kdc_send_hook(ctx, &Impl::send_hook, this);

    std::string principal = login.user;
    if (principal.find('@') == std::string::npos && !login.domain.empty()) principal += "@" + upper(login.domain);
    if ((code = krb5_parse_name(ctx, principal.c_str(), &client)) != 0) return tl::unexpected(failure(code));
    if ((code = krb5_cc_new_unique(ctx, "MEMORY", nullptr, &cache)) != 0) return tl::unexpected(failure(code));
    cache_name = std::string("MEMORY:") + krb5_cc_get_name(ctx, cache);

    krb5_get_init_creds_opt* opt = nullptr;
    if ((code = krb5_get_init_creds_opt_alloc(ctx, &opt)) != 0) return tl::unexpected(failure(code));
    // Makes the library store the TGT in the cache as part of the login, so the copy in tgt can be
    // freed right after.
    krb5_get_init_creds_opt_set_out_ccache(ctx, opt, cache);
    krb5_creds tgt{};
    code = krb5_get_init_creds_password(ctx, &tgt, client, login.password.c_str(), nullptr, nullptr, 0, nullptr, opt);
    krb5_get_init_creds_opt_free(ctx, opt);
    // Cleared before the result is checked, so a failed login drops it as well.
    login.password.clear();
    if (code != 0) return tl::unexpected(failure(code));
    krb5_free_cred_contents(ctx, &tgt);

    const krb5_data* realm = krb5_princ_realm(ctx, client);
    // The service is looked for in the client's realm, not in one derived from the host name.
    if ((code = krb5_build_principal(ctx, &server, realm->length, realm->data, "TERMSRV", login.host.c_str(), nullptr)) != 0)
      return tl::unexpected(failure(code));
    char* unparsed = nullptr;
    if (krb5_unparse_name(ctx, server, &unparsed) == 0) {
      service = unparsed;
      krb5_free_unparsed_name(ctx, unparsed);
    }
    // Only borrows the two principals, which Impl owns; in must therefore not be freed.
    krb5_creds in{};
    in.client = client;
    in.server = server;
    krb5_creds* out = nullptr;
    // Uses the TGT in the cache to get the service ticket and stores it there too. The cache is
    // what GSSAPI reads later, so the returned copy is not needed.
    code = krb5_get_credentials(ctx, 0, cache, &in, &out);
    if (code != 0) return tl::unexpected(failure(code));
    krb5_free_creds(ctx, out);
    return {};
  }

  // The GSSAPI credential from the filled cache, and the target name.
  tl::expected<void, std::string> prepare_gss() {
    OM_uint32 minor = 0;
    // Names the cache explicitly, so the credential comes from this login's tickets and not from
    // the process's default cache. Initiate-only, as this side never accepts contexts.
    gss_key_value_element_desc el{"ccache", cache_name.c_str()};
    gss_key_value_set_desc store{1, &el};
    gss_OID_set_desc mechs{1, mech_oid()};
    OM_uint32 major = gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE, &store,
                                            &cred, nullptr, nullptr);
    if (GSS_ERROR(major)) return tl::unexpected(gss_text(major, minor, mech_oid()));
    if (mech == GssMech::Spnego) {
      // Restricts what SPNEGO may offer to Kerberos alone.
      gss_OID_set_desc neg{1, &kKrb5Oid};
      gss_set_neg_mechs(&minor, cred, &neg);
    }
    gss_buffer_desc name{service.size(), const_cast<char*>(service.data())};
    // The name is imported as a complete Kerberos principal, realm included, so it matches the
    // ticket already in the cache without host name canonicalization.
    major = gss_import_name(&minor, &name, GSS_KRB5_NT_PRINCIPAL_NAME, &target);
    if (GSS_ERROR(major)) return tl::unexpected(gss_text(major, minor, mech_oid()));
    return {};
  }
};

KerberosClient::KerberosClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header, where Impl is incomplete and unique_ptr could not delete
// it.
KerberosClient::~KerberosClient() = default;

namespace {
tl::expected<void, KerberosFailure> fetch_on_pool(KerberosClient::Impl* impl, KerberosLogin* login) {
  // Tickets first: the GSSAPI credential is built from the cache they fill.
  auto r = impl->fetch_tickets(*login);
  if (!r) return r;
  auto g = impl->prepare_gss();
  if (!g) return tl::unexpected(KerberosFailure{g.error(), std::nullopt});
  return {};
}
}  // namespace

Task<tl::expected<std::unique_ptr<KerberosClient>, KerberosFailure>> KerberosClient::acquire(KerberosLogin login,
                                                                                          GssMech mech) {
  auto impl = std::make_unique<Impl>();
  // Taken before moving to the pool; the hook spawns the KDC requests on it while this coroutine
  // is suspended.
  impl->executor = co_await asio::this_coro::executor;
  impl->mech = mech;
  Impl* raw = impl.get();
  // login lives in this coroutine's frame, which stays alive across the co_await, so the pool
  // thread may use the pointer.
  KerberosLogin* lp = &login;
  auto work = [raw, lp] { return fetch_on_pool(raw, lp); };
  auto r = co_await run_blocking(std::move(work));
  // Covers the failures that return from fetch_tickets before it clears the password itself.
  login.password.clear();
  if (!r) co_return tl::unexpected(std::move(r.error()));
  // Moving the unique_ptr leaves Impl where it is, so the pointer given to the send hook stays
  // valid.
  co_return std::unique_ptr<KerberosClient>(new KerberosClient(std::move(impl)));
}

tl::expected<KerberosClient::Step, std::string> KerberosClient::step(std::span<const uint8_t> input) {
  auto& d = *impl_;
  OM_uint32 minor = 0, flags = 0;
  gss_buffer_desc in{input.size(), const_cast<uint8_t*>(input.data())};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  OM_uint32 req = GSS_C_MUTUAL_FLAG | GSS_C_INTEG_FLAG | GSS_C_CONF_FLAG | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG;
  // Creates d.gss on the first call and continues it on later ones, so tokens must be passed in
  // the order they arrive. Empty input is sent as "no buffer", which marks the start of the
  // negotiation.
  OM_uint32 major = gss_init_sec_context(&minor, d.cred, &d.gss, d.target, d.mech_oid(), req, 0,
                                         GSS_C_NO_CHANNEL_BINDINGS, input.empty() ? GSS_C_NO_BUFFER : &in, nullptr,
                                         &out, &flags, nullptr);
  if (GSS_ERROR(major)) {
    gss_release_buffer(&minor, &out);
    return tl::unexpected(gss_text(major, minor, d.mech_oid()));
  }
  Step s;
  s.token.assign(static_cast<uint8_t*>(out.value), static_cast<uint8_t*>(out.value) + out.length);
  gss_release_buffer(&minor, &out);
  // GSS_S_CONTINUE_NEEDED means a token from the server is still expected. With mutual
  // authentication the first call normally ends this way, because the server has yet to prove
  // itself. A token can accompany completion and must then still be sent.
  s.complete = !(major & GSS_S_CONTINUE_NEEDED);
  d.complete = s.complete;
  return s;
}

tl::expected<std::vector<uint8_t>, std::string> KerberosClient::wrap(std::span<const uint8_t> plain) {
  auto& d = *impl_;
  // Refuses to run before step has completed the context.
  if (!d.complete) return tl::unexpected(std::string("contexto Kerberos incompleto"));
  OM_uint32 minor = 0;
  int conf = 0;
  gss_buffer_desc in{plain.size(), const_cast<uint8_t*>(plain.data())};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  // The 1 requests encryption as well as integrity.
  OM_uint32 major = gss_wrap(&minor, d.gss, 1, GSS_C_QOP_DEFAULT, &in, &conf, &out);
  if (GSS_ERROR(major)) return tl::unexpected(gss_text(major, minor, d.mech_oid()));
  // Copied out because the buffer belongs to GSSAPI and is released next; the result is longer
  // than the input by the token's overhead.
  std::vector<uint8_t> v(static_cast<uint8_t*>(out.value), static_cast<uint8_t*>(out.value) + out.length);
  gss_release_buffer(&minor, &out);
  return v;
}

tl::expected<std::vector<uint8_t>, std::string> KerberosClient::unwrap(std::span<const uint8_t> wrapped) {
  auto& d = *impl_;
  if (!d.complete) return tl::unexpected(std::string("contexto Kerberos incompleto"));
  OM_uint32 minor = 0;
  int conf = 0;
  gss_buffer_desc in{wrapped.size(), const_cast<uint8_t*>(wrapped.data())};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  OM_uint32 major = gss_unwrap(&minor, d.gss, &in, &out, &conf, nullptr);
  if (GSS_ERROR(major)) return tl::unexpected(gss_text(major, minor, d.mech_oid()));
  std::vector<uint8_t> v(static_cast<uint8_t*>(out.value), static_cast<uint8_t*>(out.value) + out.length);
  // The buffer holds decrypted data and releasing it does not promise to erase it, so it is wiped
  // first. The returned vector is the caller's copy.
  OPENSSL_cleanse(out.value, out.length);
  gss_release_buffer(&minor, &out);
  return v;
}

const std::string& KerberosClient::service_principal() const { return impl_->service; }
std::vector<KdcProtocol> KerberosClient::kdc_requests() const {
  // Returns a copy taken inside the guard, so the caller's list does not change with later
  // requests.
  return impl_->requests.with([](std::vector<KdcProtocol>& v) { return v; });
}

#else  // no MIT Kerberos in this build

bool kerberos_available() { return false; }
// Empty, but it must be a complete type for the unique_ptr in the destructor.
struct KerberosClient::Impl {};
KerberosClient::KerberosClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KerberosClient::~KerberosClient() = default;
// Fails at once, so no client is ever created in this build; the members below exist so that
// callers still link.
Task<tl::expected<std::unique_ptr<KerberosClient>, KerberosFailure>> KerberosClient::acquire(KerberosLogin, GssMech) {
  co_return tl::unexpected(KerberosFailure{"Kerberos não está disponível nesta versão", std::nullopt});
}
tl::expected<KerberosClient::Step, std::string> KerberosClient::step(std::span<const uint8_t>) {
  return tl::unexpected(std::string("Kerberos não está disponível nesta versão"));
}
tl::expected<std::vector<uint8_t>, std::string> KerberosClient::wrap(std::span<const uint8_t>) {
  return tl::unexpected(std::string("Kerberos não está disponível nesta versão"));
}
tl::expected<std::vector<uint8_t>, std::string> KerberosClient::unwrap(std::span<const uint8_t>) {
  return tl::unexpected(std::string("Kerberos não está disponível nesta versão"));
}
const std::string& KerberosClient::service_principal() const {
  // The function returns a reference, so the string must outlive the call.
  static const std::string empty;
  return empty;
}
std::vector<KdcProtocol> KerberosClient::kdc_requests() const { return {}; }

#endif

}  // namespace sk::rdp
