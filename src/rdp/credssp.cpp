/*
 * Authenticates the user over the TLS stream, ties that to the server's public key, and only then
 * hands over the password. credssp_authenticate drives it: package tokens go back and forth in
 * TSRequest messages, the sealed key proof follows, the server's counterpart is checked, and the
 * sealed credentials go last. read_ts_request cuts the replies out of a buffer that lives for the
 * whole exchange, and the encode and decode functions translate between structs and DER.
 */
#include "rdp/credssp.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>


namespace sk {

// --- TSRequest ---------------------------------------------------------------------------

Bytes encode_ts_request(const TsRequest& r) {
  // Members go in by ascending context tag, 0 to 5, and an unset optional is left out entirely.
  // The token is wrapped as a list of one item, the same nesting that the decoder unwraps under
  // 0xA1.
  Bytes body;
  append(body, ber_context(0, ber_integer(r.version)));
  if (r.nego_token) {
    auto item = ber_sequence(ber_context(0, ber_octet_string(*r.nego_token)));
    append(body, ber_context(1, ber_sequence(item)));
  }
  if (r.auth_info) append(body, ber_context(2, ber_octet_string(*r.auth_info)));
  if (r.pub_key_auth) append(body, ber_context(3, ber_octet_string(*r.pub_key_auth)));
  if (r.error_code) append(body, ber_context(4, ber_integer(*r.error_code)));
  if (r.client_nonce) append(body, ber_context(5, ber_octet_string(*r.client_nonce)));
  return ber_sequence(body);
}

std::optional<TsRequest> decode_ts_request(std::span<const uint8_t> der) {
  BerReader top(der);
  auto seq = top.read(0x30);
  if (!top.ok()) return std::nullopt;
  BerReader r(seq);
  TsRequest out;
  BerReader v(r.read(0xA0));
  auto version = v.read_integer();
  if (!r.ok() || !version) return std::nullopt;
  out.version = *version;
  // After the mandatory version, members are accepted in whatever order they come, and a repeated
  // one overwrites the earlier value. Reading with the tag just peeked consumes the whole member,
  // so the loop advances past unknown ones too.
  while (r.ok() && !r.at_end()) {
    uint8_t tag = r.peek_tag();
    auto content = r.read(tag);
    if (!r.ok()) return std::nullopt;
    BerReader c(content);
    switch (tag) {
      case 0xA1: {
        // Only the first item of the token list is used; a break at any nesting level rejects the
        // whole message.
        BerReader items(c.read(0x30));
        BerReader item(items.read(0x30));
        BerReader tok(item.read(0xA0));
        auto t = tok.read(0x04);
        if (!c.ok() || !items.ok() || !item.ok() || !tok.ok()) return std::nullopt;
        out.nego_token = Bytes(t.begin(), t.end());
        break;
      }
      case 0xA2: {
        auto t = c.read(0x04);
        if (!c.ok()) return std::nullopt;
        out.auth_info = Bytes(t.begin(), t.end());
        break;
      }
      case 0xA3: {
        auto t = c.read(0x04);
        if (!c.ok()) return std::nullopt;
        out.pub_key_auth = Bytes(t.begin(), t.end());
        break;
      }
      case 0xA4: {
        auto e = c.read_integer();
        if (!e) return std::nullopt;
        out.error_code = *e;
        break;
      }
      case 0xA5: {
        auto t = c.read(0x04);
        if (!c.ok()) return std::nullopt;
        out.client_nonce = Bytes(t.begin(), t.end());
        break;
      }
      default:
        break;  // unknown members are skipped
    }
  }
  return out;
}

static Bytes utf16le(std::string_view s) {
  Bytes out;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t c = uint8_t(s[i]);
    // The lead byte gives the sequence length. Example: C3 A9 has 0xC3 >> 5 == 6, so n is 2; the
    // mask 0x1F leaves 3, and (3 << 6) | 0x29 gives 0xE9, written as E9 00. A stray byte, or a
    // sequence cut off by the end of the text, passes through as one unit with the byte's own
    // value.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (n > 1 && i + n <= s.size()) {
      c &= (0xFF >> (n + 1));
      for (size_t k = 1; k < n; ++k) c = (c << 6) | (uint8_t(s[i + k]) & 0x3F);
    } else {
      n = 1;
    }
    i += n;
    if (c >= 0x10000) {
      // Values beyond 16 bits need a surrogate pair: 0x1F600 becomes 0xF600 here, giving 0xD83D
      // and 0xDE00.
      c -= 0x10000;
      append_u16le(out, uint16_t(0xD800 | (c >> 10)));
      append_u16le(out, uint16_t(0xDC00 | (c & 0x3FF)));
    } else {
      append_u16le(out, uint16_t(c));
    }
  }
  return out;
}

Bytes encode_ts_credentials(std::string_view domain, std::string_view user, std::string_view password) {
  Bytes d = utf16le(domain), u = utf16le(user), p = utf16le(password);
  Bytes creds;
  append(creds, ber_context(0, ber_octet_string(d)));
  append(creds, ber_context(1, ber_octet_string(u)));
  append(creds, ber_context(2, ber_octet_string(p)));
  Bytes pw = ber_sequence(creds);
  Bytes body;
  append(body, ber_context(0, ber_integer(1)));
  append(body, ber_context(1, ber_octet_string(pw)));
  Bytes out = ber_sequence(body);
  // These buffers hold the password in clear, so they are wiped before they are freed. The
  // returned message holds it too, and wiping that is left to the caller.
  wipe(p);
  wipe(creds);
  wipe(pw);
  wipe(body);
  return out;
}

Bytes credssp_binding_hash(bool client_to_server, std::span<const uint8_t> nonce, std::span<const uint8_t> public_key) {
  static const char c2s[] = "CredSSP Client-To-Server Binding Hash";
  static const char s2c[] = "CredSSP Server-To-Client Binding Hash";
  // The text differs by direction, so an echo of the client's own hash does not pass the
  // comparison in credssp_authenticate.
  const char* magic = client_to_server ? c2s : s2c;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, magic, std::strlen(magic) + 1);  // the terminating NUL is part of the magic
  EVP_DigestUpdate(ctx, nonce.data(), nonce.size());
  EVP_DigestUpdate(ctx, public_key.data(), public_key.size());
  Bytes out(32);
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

// An empty result has two causes that the flag tells apart: it stays false when no certificate or
// key could be read, and turns true when the key's BIT STRING has unused bits, counted in the low
// three flag bits. The bit string belongs to the certificate object, so its bytes are copied
// before that is freed.
std::optional<Bytes> subject_public_key(std::span<const uint8_t> cert_der, bool* unreadable) {
  *unreadable = false;
  const unsigned char* p = cert_der.data();
  X509* x = d2i_X509(nullptr, &p, long(cert_der.size()));
  if (!x) return std::nullopt;
  ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
  std::optional<Bytes> out;
  if (bits) {
    if (bits->flags & ASN1_STRING_FLAG_BITS_LEFT && (bits->flags & 0x07) != 0) *unreadable = true;
    else out = Bytes(bits->data, bits->data + bits->length);
  }
  X509_free(x);
  return out;
}

// --- the exchange ----------------------------------------------------------------------------

static ConnectError credssp_error(std::string cause) {
  return ConnectError::make("CredSSP", ConnectError::Kind::Credssp, std::move(cause));
}

// Bytes past the end of one message stay in buf for the next call, so an exchange must pass the
// same buffer throughout. The needed size stays 0 until the whole length field is in. Example: 30
// 82 01 0A has n = 2 and len = 266, so need is 2 + 2 + 266 = 270.
static Task<StrResult<TsRequest>> read_ts_request(RdpStream& s, Bytes& buf) {
  for (;;) {
    // One whole DER SEQUENCE.
    if (buf.size() >= 2) {
      size_t need = 0;
      if (buf[0] != 0x30) co_return str_fail("resposta CredSSP inválida");
      if (buf[1] < 0x80) need = 2 + buf[1];
      else {
        size_t n = buf[1] & 0x7F;
        if (n == 0 || n > 4) co_return str_fail("resposta CredSSP inválida");
        if (buf.size() >= 2 + n) {
          size_t len = 0;
          for (size_t i = 0; i < n; ++i) len = (len << 8) | buf[2 + i];
          need = 2 + n + len;
        }
      }
      if (need && buf.size() >= need) {
        auto r = decode_ts_request(std::span<const uint8_t>(buf.data(), need));
        buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(need));
        if (!r) co_return str_fail("resposta CredSSP inválida");
        co_return std::move(*r);
      }
    }
    uint8_t tmp[16384];
    auto n = co_await s.read_some(std::span<uint8_t>(tmp, sizeof tmp));
    if (!n) co_return str_fail(n.error());
    if (*n == 0) co_return str_fail("the server closed the connection");
    buf.insert(buf.end(), tmp, tmp + *n);
  }
}

Task<tl::expected<void, ConnectError>> credssp_authenticate(RdpStream& tls, AuthPackage& pkg,
                                                              std::span<const uint8_t> public_key,
                                                              const CredsspIdentity& id) {
  constexpr uint32_t kOurVersion = 6;
  Bytes buf;
  Bytes nonce(32);
  // One nonce serves the whole exchange: it is hashed into the client's proof, sent along with it,
  // and hashed again to check the server's answer.
  RAND_bytes(nonce.data(), int(nonce.size()));

  auto first = pkg.step({});
  if (!first) co_return tl::unexpected(credssp_error(first.error()));
  TsRequest req;
  req.version = kOurVersion;
  req.nego_token = first->token;
  auto w = co_await tls.write_all(encode_ts_request(req));
  if (!w) co_return tl::unexpected(credssp_error(w.error()));

  uint32_t server_version = kOurVersion;
  bool sent_pubkey = false;
  // Ends once the package reports done; the key proof then travels with the last token, if there
  // is one. The cap of eight rounds stops an exchange of tokens that never finishes.
  for (int round = 0; round < 8 && !sent_pubkey; ++round) {
    auto resp = co_await read_ts_request(tls, buf);
    if (!resp) co_return tl::unexpected(credssp_error(resp.error()));
    server_version = resp->version;
    // Tested before the token, so that a refusal is reported with the server's status and not as a
    // missing token.
    if (resp->error_code) co_return tl::unexpected(credssp_error(fmt::format("NTSTATUS 0x{:08X}", *resp->error_code)));
    if (!resp->nego_token) co_return tl::unexpected(credssp_error("o servidor não enviou o token de autenticação"));
    auto st = pkg.step(*resp->nego_token);
    if (!st) co_return tl::unexpected(credssp_error(st.error()));
    TsRequest next;
    next.version = kOurVersion;
    if (!st->token.empty()) next.nego_token = st->token;
    if (st->done) {
      Bytes to_seal;
      if (server_version >= 5) {
        to_seal = credssp_binding_hash(true, nonce, public_key);
        next.client_nonce = nonce;
      } else {
        to_seal.assign(public_key.begin(), public_key.end());
      }
      auto sealed = pkg.encrypt(to_seal);
      if (!sealed) co_return tl::unexpected(credssp_error(sealed.error()));
      next.pub_key_auth = *sealed;
      sent_pubkey = true;
    }
    auto w2 = co_await tls.write_all(encode_ts_request(next));
    if (!w2) co_return tl::unexpected(credssp_error(w2.error()));
  }
  if (!sent_pubkey) co_return tl::unexpected(credssp_error("troca de tokens sem fim"));

  auto resp = co_await read_ts_request(tls, buf);
  if (!resp) co_return tl::unexpected(credssp_error(resp.error()));
  if (resp->error_code) co_return tl::unexpected(credssp_error(fmt::format("NTSTATUS 0x{:08X}", *resp->error_code)));
  if (!resp->pub_key_auth) co_return tl::unexpected(credssp_error("o servidor não confirmou a chave pública"));
  auto opened = pkg.decrypt(*resp->pub_key_auth);
  if (!opened) co_return tl::unexpected(credssp_error(opened.error()));
  Bytes expected;
  if (server_version >= 5) {
    expected = credssp_binding_hash(false, nonce, public_key);
  } else {
    expected.assign(public_key.begin(), public_key.end());
    // Below version 5 the server confirms with the key itself, its first byte raised by one modulo
    // 256: 0x30 becomes 0x31, 0xFF becomes 0x00.
    if (!expected.empty()) expected[0] = uint8_t(expected[0] + 1);
  }
  // The password must not leave before this comparison succeeds, so the credentials are not even
  // encoded until after it.
  if (*opened != expected) co_return tl::unexpected(credssp_error("a chave pública confirmada pelo servidor não confere"));

  Bytes creds = encode_ts_credentials(id.domain, id.user, id.password.view());
  auto sealed = pkg.encrypt(creds);
  // Wiped before the result is examined, so the failure path clears the plain text as well.
  wipe(creds);
  if (!sealed) co_return tl::unexpected(credssp_error(sealed.error()));
  TsRequest fin;
  fin.version = kOurVersion;
  fin.auth_info = std::move(*sealed);
  auto w3 = co_await tls.write_all(encode_ts_request(fin));
  if (!w3) co_return tl::unexpected(credssp_error(w3.error()));
  co_return tl::expected<void, ConnectError>{};
}

}  // namespace sk
