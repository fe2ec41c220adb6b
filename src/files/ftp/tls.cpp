#include "files/ftp/tls.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "files/ftp/stream.hpp"
#include "lib/openssl_error.hpp"

namespace sk {

namespace {

int g_config_index = -1;  // SSL_CTX ex_data slot holding the FtpsConfig

// The TLS layer's read buffer of a connection: room for several records of 16 KiB.
constexpr size_t kTlsReadBuffer = 256 * 1024;

// Replaces chain verification: the leaf is checked against the pin, nothing else is looked at.
int verify_leaf(X509_STORE_CTX* store, void* arg) {
  auto* config = static_cast<FtpsConfig*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf) return 0;
  int len = i2d_X509(leaf, nullptr);
  if (len <= 0) return 0;
  std::vector<uint8_t> der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(leaf, &p);
  if (config->check_certificate(der)) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl)
    if (auto* stream = static_cast<FtpStream*>(SSL_get_app_data(ssl))) stream->note_other_certificate();
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

Result<std::shared_ptr<FtpsConfig>> FtpsConfig::create(std::shared_ptr<PinSlot> pin) {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  g_config_index = index;
  std::shared_ptr<FtpsConfig> c(new FtpsConfig());
  c->pin_ = std::move(pin);
  ERR_clear_error();
  c->ctx_ = SSL_CTX_new(TLS_client_method());
  auto failed = [] {
    std::string text = openssl_error_text();
    return fail_msg("TLS: " + (text.empty() ? std::string("unknown error") : text));
  };
  if (!c->ctx_) return failed();
  if (SSL_CTX_set_min_proto_version(c->ctx_, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c->ctx_, TLS1_3_VERSION) != 1)
    return failed();
  SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(c->ctx_, verify_leaf, c.get());
  // A data connection ends when the server closes it; whether the transfer was complete is what the
  // server's final reply says.
  SSL_CTX_set_options(c->ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(c->ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Records are taken from the socket many at a time: one read fills the buffer, where without
  // read-ahead every record costs two (its header, then its body). The stream reads until the layer
  // wants more before it waits on the socket, so nothing buffered here is left waiting.
  SSL_CTX_set_read_ahead(c->ctx_, 1);
  SSL_CTX_set_default_read_buffer_len(c->ctx_, kTlsReadBuffer);
  SSL_CTX_set_session_cache_mode(c->ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_set_ex_data(c->ctx_, index, c.get());
  SSL_CTX_sess_set_new_cb(c->ctx_, &FtpsConfig::on_new_session);
  return c;
}

FtpsConfig::~FtpsConfig() {
  sessions_.with([](Sessions& s) {
    for (auto* f : s.fresh) SSL_SESSION_free(f);
    s.fresh.clear();
    if (s.last) SSL_SESSION_free(s.last);
    s.last = nullptr;
  });
  if (ctx_) SSL_CTX_free(ctx_);
}

int FtpsConfig::on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* config = static_cast<FtpsConfig*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), g_config_index));
  if (!config) return 0;
  // A copy is kept, and the reference OpenSSL hands over is given back: the received session stays
  // the connection's own, and a connection that ends without its closing alert marks its own
  // session as not resumable. A kept copy never runs a connection.
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  SSL_SESSION_free(session);
  if (copy) config->sessions_.with([&](Sessions& s) { s.fresh.push_back(copy); });
  return 1;
}

SSL_SESSION* FtpsConfig::take_session() {
  return sessions_.with([](Sessions& s) -> SSL_SESSION* {
    if (!s.fresh.empty()) {
      if (s.last) SSL_SESSION_free(s.last);
      s.last = s.fresh.back();
      s.fresh.pop_back();
    }
    // A copy: a data connection that ends without its closing alert marks the session it ran on
    // as not resumable, and the next data connection would then make a new one.
    return s.last ? SSL_SESSION_dup(s.last) : nullptr;
  });
}

bool FtpsConfig::check_certificate(const std::vector<uint8_t>& der) {
  return pin_->with([&](std::optional<std::vector<uint8_t>>& seen) {
    if (!seen) {
      seen = der;
      return true;
    }
    return *seen == der;
  });
}

}  // namespace sk
