/*
 * Turns the server's half of a key exchange into working RC4 session keys. The frame scan yields a
 * server random and a certificate, the certificate yields an RSA key, and that key encrypts the
 * client random to be sent. Both randoms then feed a chain of MD5 and SHA-1 hashes that gives one
 * MAC key and a separate RC4 state for each direction. Those states advance with each PDU, so PDUs
 * must be processed once and in order. Malformed server input comes back as an empty or error
 * result, while failures inside the crypto library are fatal.
 */
#include "rdp/standard_security/crypto.hpp"

#include <algorithm>
#include <memory>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "lib/fatal.hpp"
#include "lib/openssl_error.hpp"
#include "lib/secret_string.hpp"

namespace sk::rdp {

// --- SecretBytes ----------------------------------------------------------------------------------
void SecretBytes::wipe() { sk::wipe(v_); }
SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  // Without this test a self-assignment would wipe the source before copying it.
  if (this != &o) {
    wipe();
    v_ = o.v_;
  }
  return *this;
}
SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    // The old bytes are overwritten first, because the vector's move assignment would release
    // their memory as it stands.
    wipe();
    v_ = std::move(o.v_);
  }
  return *this;
}

Rc4State::~Rc4State() {
  // The permutation is derived from the key, so it is erased too. The two key members wipe
  // themselves in their own destructors.
  OPENSSL_cleanse(s_box.data(), s_box.size());
  i = j = 0;
}

namespace {

// Incremental digest over several parts.
class Digest {
 public:
  explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) fatal("digest unavailable");
  }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  Digest& update(ByteView b) {
    // An empty part adds nothing to the hash and is skipped, so a null data pointer is not handed
    // over.
    if (!b.empty() && EVP_DigestUpdate(ctx_, b.data(), b.size()) != 1) fatal("digest update failed");
    return *this;
  }
  Digest& update(uint8_t fill, size_t count) {
    std::vector<uint8_t> pad(count, fill);
    return update(pad);
  }
  template <size_t N>
  std::array<uint8_t, N> finish() {
    std::array<uint8_t, N> out{};
    unsigned len = 0;
    // N must be the digest's real size, 20 for SHA-1 and 16 for MD5; a mismatch is fatal rather
    // than a short or padded result.
    if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != N) fatal("digest final failed");
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

ByteView view(const std::array<uint8_t, 20>& a) { return ByteView(a.data(), a.size()); }

bool all_zero(ByteView b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// Refuses keys that make the encryption of the client random meaningless.
tl::expected<ServerRsaKey, std::string> checked(ServerRsaKey key) {
  // Both certificate parsers drop leading zero bytes from the exponent, so 0 arrives as an empty
  // buffer and 1 as a single byte.
  bool exponent_small = key.exponent.empty() || (key.exponent.size() == 1 && key.exponent[0] <= 1);
  if (key.modulus.empty() || all_zero(key.modulus) || exponent_small)
    return tl::unexpected(std::string(kBadRsaKeyText));
  return key;
}

Bytes strip_leading_zeros(ByteView be) {
  size_t k = 0;
  while (k < be.size() && be[k] == 0) ++k;
  return Bytes(be.begin() + ptrdiff_t(k), be.end());
}

std::string openssl_failure_text() {
  std::string text = openssl_error_text();
  return text.empty() ? "erro desconhecido" : text;
}

}  // namespace

// --- server security data ---------------------------------------------------------------------------
std::optional<ServerSecurityData> find_server_security_data(ByteView f) {
  const size_t n = f.size();
  if (n <= 12) return std::nullopt;
  // Stopping 12 bytes before the end keeps the four header reads, up to i + 11, inside the frame.
  for (size_t i = 0; i < n - 12; ++i) {
    if (f[i] != 0x02 || f[i + 1] != 0x0C) continue;
    uint16_t len = get_u16le(f, i + 2);
    if (len < 12) continue;
    uint32_t method = get_u32le(f, i + 4);
    uint32_t level = get_u32le(f, i + 8);
    // The two marker bytes can also occur by chance in other data, so a candidate with an
    // unexpected method or level is passed over and the scan goes on.
    if (!(method == 0 || method == 1 || method == 2 || method == 8 || method == 16) || level > 4) continue;
    ServerSecurityData d;
    d.offset = i;
    d.length = len;
    d.encryption_method = method;
    d.encryption_level = level;
    // Method 0 is accepted on the header alone; the random and certificate stay absent.
    if (method == 0) return d;
    // A plausible header whose remaining fields run past the frame ends the whole search, unlike
    // the mismatches that merely move on to the next offset.
    if (i + 20 > n) return std::nullopt;
    uint32_t random_len = get_u32le(f, i + 12);
    uint64_t cert_len = get_u32le(f, i + 16);
    // 52 is the 20 bytes of fixed fields plus the 32-byte random, so a 184-byte certificate needs
    // a block length of 236. The 64-bit cert_len keeps the sum from wrapping.
    if (random_len != 32 || cert_len + 52 != len) continue;
    if (i + 52 + cert_len > n) return std::nullopt;
    std::array<uint8_t, 32> sr{};
    std::copy_n(f.begin() + ptrdiff_t(i + 20), 32, sr.begin());
    d.server_random = sr;
    d.certificate = Bytes(f.begin() + ptrdiff_t(i + 52), f.begin() + ptrdiff_t(i + 52 + cert_len));
    return d;
  }
  return std::nullopt;
}

// --- certificates ----------------------------------------------------------------------------------
namespace {

// DER: tag, definite length (short or long form with any number of length bytes), content.
struct DerElement {
  uint8_t tag = 0;
  // Offset of the content within the view given to der_read, not within an enclosing element.
  size_t content = 0;
  size_t length = 0;
};

// Reads one element header at the given offset and checks that its content fits the view. For the
// bytes 30 82 01 0A, 0x82 announces two length bytes, which give 0x010A, so length is 266 and
// content is at + 4.
std::optional<DerElement> der_read(ByteView b, size_t at) {
  if (at + 2 > b.size()) return std::nullopt;
  DerElement e;
  e.tag = b[at];
  size_t pos = at + 1;
  uint8_t first = b[pos++];
  size_t len = 0;
  if (first < 0x80) {
    len = first;
  } else {
    size_t count = first & 0x7F;
    if (count == 0 || count > b.size() - pos) return std::nullopt;  // indefinite or truncated
    for (size_t k = 0; k < count; ++k) {
      // Refuses a length before the shift would push its top bits out; leading zero length bytes
      // remain acceptable.
      if (len > (SIZE_MAX >> 8)) return std::nullopt;
      len = (len << 8) | b[pos++];
    }
  }
  // Compared by subtraction, since pos + len could wrap for a huge length.
  if (len > b.size() - pos) return std::nullopt;
  e.content = pos;
  e.length = len;
  return e;
}

tl::expected<ServerRsaKey, std::string> parse_proprietary(ByteView c) {
  auto err = [](const char* t) { return tl::unexpected(std::string(t)); };
  const size_t n = c.size();
  if (n < 16) return err("certificado proprietário truncado");
  if (n < 20 || get_u32le(c, 16) != 0x31415352) return err("chave RSA do servidor em formato desconhecido");
  if (n <= 35) return err("chave truncada");
  uint64_t keylen = get_u32le(c, 20);
  // Equivalent to 36 + keylen <= n: the modulus field begins at offset 36. The 64-bit arithmetic
  // prevents a large keylen from wrapping.
  if (20 + keylen > uint64_t(n) - 16) return err("módulo truncado");
  uint32_t bitlen = get_u32le(c, 24);
  uint32_t exponent = get_u32le(c, 32);
  // The bit length decides how much of the field is modulus. With keylen 264 and bitlen 2048, 256
  // bytes are taken and the 8 trailing ones are left out.
  size_t take = size_t(std::min<uint64_t>(keylen, bitlen / 8));
  if (36 + take > n) return err("módulo truncado");
  ServerRsaKey key;
  key.modulus.assign(c.begin() + 36, c.begin() + 36 + ptrdiff_t(take));
  // Writes the exponent from its highest byte down, skipping zeros until the first nonzero byte.
  // 65537 becomes 01 00 01, and 0 leaves the buffer empty.
  for (int k = 3; k >= 0; --k) {
    uint8_t byte = uint8_t(exponent >> (8 * k));
    if (byte != 0 || !key.exponent.empty()) key.exponent.push_back(byte);
  }
  return key;
}

// Walks the length-prefixed certificates and takes the key from the last one in the chain.
tl::expected<ServerRsaKey, std::string> parse_x509_chain(ByteView c) {
  auto err = [](const char* t) { return tl::unexpected(std::string(t)); };
  const uint64_t n = c.size();
  if (n < 8) return err("cadeia X.509 truncada");
  uint32_t count = get_u32le(c, 4);
  if (count == 0) return err("cadeia X.509 vazia");
  uint64_t pos = 8;
  uint64_t last_start = 0, last_len = 0;
  // A large count cannot keep the loop running: each round moves pos at least 4 bytes, and passing
  // the end returns an error.
  for (uint32_t k = 0; k < count; ++k) {
    if (pos + 4 > n) return err("cadeia X.509 truncada");
    uint64_t len = get_u32le(c, size_t(pos));
    last_start = pos + 4;
    last_len = len;
    pos = last_start + len;
  }
  // An oversized length in an earlier entry is caught by the next round's check; the last entry
  // has no next round and is checked here.
  if (last_start + last_len > n) return err("cadeia X.509 vazia");
  auto bits = x509_rsa_public_key(c.subspan(size_t(last_start), size_t(last_len)));
  if (!bits) return tl::unexpected(bits.error());
  auto rsa = parse_rsa_public_key_der(*bits);
  if (!rsa) return err("chave RSA do certificado inválida");
  ServerRsaKey key;
  Bytes mod = strip_leading_zeros(rsa->modulus);
  if (mod.empty()) mod = rsa->modulus;  // every byte zero: all kept
  // DER stores the modulus big-endian, while ServerRsaKey holds it little-endian, hence the
  // reversed copy. The exponent keeps its order.
  key.modulus.assign(mod.rbegin(), mod.rend());
  key.exponent = strip_leading_zeros(rsa->exponent);
  return key;
}

}  // namespace

std::optional<RsaKeyBytes> parse_rsa_public_key_der(ByteView der) {
  auto seq = der_read(der, 0);
  if (!seq || seq->tag != 0x30) return std::nullopt;
  ByteView body = der.subspan(seq->content, seq->length);
  auto m = der_read(body, 0);
  if (!m || m->tag != 0x02) return std::nullopt;
  // The second integer begins where the first one's content ends. These offsets are relative to
  // body, which confines both integers to the sequence.
  auto e = der_read(body, m->content + m->length);
  if (!e || e->tag != 0x02) return std::nullopt;
  RsaKeyBytes out;
  out.modulus.assign(body.begin() + ptrdiff_t(m->content), body.begin() + ptrdiff_t(m->content + m->length));
  out.exponent.assign(body.begin() + ptrdiff_t(e->content), body.begin() + ptrdiff_t(e->content + e->length));
  return out;
}

tl::expected<Bytes, std::string> x509_rsa_public_key(ByteView der) {
  // Empties the thread's error queue so that the text reported below belongs to this parse and not
  // to an earlier call.
  ERR_clear_error();
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, long(der.size()));
  if (!cert) return tl::unexpected("certificado X.509 inválido: " + openssl_failure_text());
  std::unique_ptr<X509, decltype(&X509_free)> guard(cert, X509_free);
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
  const unsigned char* key = nullptr;
  int key_len = 0;
  // The key pointer is borrowed from the certificate, so the bytes are copied out before the guard
  // frees it.
  if (!pub || X509_PUBKEY_get0_param(nullptr, &key, &key_len, nullptr, pub) != 1 || key_len < 0)
    return tl::unexpected("certificado X.509 inválido: " + openssl_failure_text());
  return Bytes(key, key + key_len);
}

tl::expected<ServerRsaKey, std::string> parse_server_certificate(ByteView c) {
  if (c.size() <= 3) return tl::unexpected(std::string("certificado vazio"));
  // The top bit is masked off before the comparison, so 0x80000002 is handled as version 2.
  uint32_t version = get_u32le(c, 0) & 0x7FFFFFFF;
  tl::expected<ServerRsaKey, std::string> key;
  if (version == 1) {
    key = parse_proprietary(c);
  } else if (version == 2) {
    key = parse_x509_chain(c);
  } else {
    return tl::unexpected("versão de certificado do servidor desconhecida (" + std::to_string(version) + ")");
  }
  if (!key) return key;
  // Both formats pass through the same key check, which keeps a zero modulus away from the fatal
  // test in encrypt_client_random.
  return checked(std::move(*key));
}

// --- the client random ------------------------------------------------------------------------------
Bytes encrypt_client_random(ByteView client_random, const ServerRsaKey& key) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  // The random is read as a little-endian number like the modulus, whereas the exponent is
  // big-endian. This number is secret, so it is cleared when freed.
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> m(BN_lebin2bn(client_random.data(), int(client_random.size()), nullptr),
                                                      BN_clear_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_lebin2bn(key.modulus.data(), int(key.modulus.size()), nullptr), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_bin2bn(key.exponent.data(), int(key.exponent.size()), nullptr), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> c(BN_new(), BN_free);
  if (!ctx || !m || !n || !e || !c) fatal("out of memory for RSA");
  if (BN_is_zero(n.get())) fatal("RSA modulus of zero reached the encryption");
  if (BN_mod_exp(c.get(), m.get(), e.get(), n.get(), ctx.get()) != 1) fatal("RSA encryption failed");
  // The result is smaller than the modulus and so always fits. A 256-byte modulus gives 264 bytes,
  // the high ones being zero.
  size_t out_len = key.modulus.size() + 8;
  Bytes out(out_len, 0);
  if (BN_bn2lebinpad(c.get(), out.data(), int(out_len)) < 0) fatal("RSA output does not fit");
  return out;
}

// --- session keys --------------------------------------------------------------------------------
std::array<uint8_t, 16> salted_hash(ByteView s, ByteView i, ByteView cr, ByteView sr) {
  auto sha = Digest(EVP_sha1()).update(i).update(s).update(cr).update(sr).finish<20>();
  auto out = Digest(EVP_md5()).update(s).update(view(sha)).finish<16>();
  // The inner hash depends on the secret, so it is erased once the outer one has used it.
  OPENSSL_cleanse(sha.data(), sha.size());
  return out;
}

std::array<uint8_t, 16> final_hash(ByteView k, ByteView cr, ByteView sr) {
  return Digest(EVP_md5()).update(k).update(cr).update(sr).finish<16>();
}

// Used both when the keys are first derived and after every RC4 key update, so that a
// reduced-strength key keeps its fixed leading bytes.
void salt_session_key(std::span<uint8_t> key, uint32_t method) {
  if (method == kEncryptionMethod40Bit && key.size() >= 3) {
    key[0] = 0xD1;
    key[1] = 0x26;
    key[2] = 0x9E;
  } else if (method == kEncryptionMethod56Bit && !key.empty()) {
    key[0] = 0xD1;
  }
}

SessionKeys legacy_derive_session_keys(ByteView cr, ByteView sr, uint32_t method) {
  // Both randoms must hold at least 24 bytes. The first 24 of each, client then server, form the
  // 48-byte starting secret.
  SecretBytes pre(cr.first(24));
  {
    Bytes tail(sr.begin(), sr.begin() + 24);
    pre.resize(48);
    std::copy(tail.begin(), tail.end(), pre.data() + 24);
    OPENSSL_cleanse(tail.data(), tail.size());
  }
  // Expands a secret to 48 bytes: one 16-byte salted hash per label, placed at offsets 0, 16 and
  // 32.
  auto concat3 = [&](ByteView secret, const char* a, const char* b, const char* c) {
    SecretBytes out;
    out.resize(48);
    size_t at = 0;
    for (const char* label : {a, b, c}) {
      ByteView l(reinterpret_cast<const uint8_t*>(label), std::char_traits<char>::length(label));
      auto h = salted_hash(secret, l, cr, sr);
      std::copy(h.begin(), h.end(), out.data() + at);
      OPENSSL_cleanse(h.data(), h.size());
      at += 16;
    }
    return out;
  };
  // Two expansions in sequence: the starting secret gives the master secret, which in turn gives
  // the key blob.
  SecretBytes master = concat3(pre.view(), "A", "BB", "CCC");
  SecretBytes blob = concat3(master.view(), "X", "YY", "ZZZ");

  auto fh = [&](size_t from) {
    auto h = final_hash(blob.view().subspan(from, 16), cr, sr);
    SecretBytes k(ByteView(h.data(), h.size()));
    OPENSSL_cleanse(h.data(), h.size());
    return k;
  };
  // The blob is split into three 16-byte parts: the first is the MAC key as it is, the second and
  // third are hashed again into the decrypt and encrypt keys. Swapping those two would break both
  // directions.
  SecretBytes mac(blob.view().subspan(0, 16));
  SecretBytes decrypt_key = fh(16);
  SecretBytes encrypt_key = fh(32);
  // Shortening and salting must come before the RC4 states are built, because the key schedule
  // depends on the key's bytes and length. The MAC key is reduced as well.
  if (method != kEncryptionMethod128Bit) {
    for (SecretBytes* k : {&mac, &decrypt_key, &encrypt_key}) {
      SecretBytes cut(k->view().first(8));
      salt_session_key(cut.span(), method);
      *k = std::move(cut);
    }
  }
  SessionKeys keys;
  keys.mac_key = std::move(mac);
  keys.encrypt = rc4_from_key(encrypt_key.view());
  keys.decrypt = rc4_from_key(decrypt_key.view());
  keys.encryption_method = method;
  return keys;
}

// --- RC4 -------------------------------------------------------------------------------------------
std::array<uint8_t, 256> rc4_key_schedule(ByteView key) {
  std::array<uint8_t, 256> s{};
  for (int k = 0; k < 256; ++k) s[size_t(k)] = uint8_t(k);
  // An empty key leaves the identity permutation and avoids a modulo by zero below.
  if (key.empty()) return s;
  uint8_t j = 0;
  for (size_t k = 0; k < 256; ++k) {
    // The sum is cut to 8 bits on purpose: j is an index into 256 entries.
    j = uint8_t(j + s[k] + key[k % key.size()]);
    std::swap(s[k], s[j]);
  }
  return s;
}

Rc4State rc4_from_key(ByteView key) {
  Rc4State st;
  // Both copies start out equal. Updates replace only current_key, while initial_key stays for the
  // following updates.
  st.initial_key = SecretBytes(key);
  st.current_key = SecretBytes(key);
  st.use_count = 0;
  st.s_box = rc4_key_schedule(key);
  st.i = st.j = 0;
  return st;
}

// XORs the data in place with the key stream, so the same call encrypts and decrypts. Saving i, j
// and the permutation lets the next call continue the stream where this one stopped.
void rc4_crypt(Rc4State& st, std::span<uint8_t> data) {
  uint8_t i = st.i, j = st.j;
  auto& s = st.s_box;
  for (auto& byte : data) {
    i = uint8_t(i + 1);
    j = uint8_t(j + s[i]);
    std::swap(s[i], s[j]);
    byte ^= s[uint8_t(s[i] + s[j])];
  }
  st.i = i;
  st.j = j;
}

void rc4_apply(Rc4State& st, std::span<uint8_t> data, uint32_t method) {
  // The count goes up after each call, so calls 1 to 4096 use the present key and the next one
  // renews it first.
  if (st.use_count >= 4096) {
    auto sha = Digest(EVP_sha1()).update(st.initial_key.view()).update(0x36, 40).update(st.current_key.view()).finish<20>();
    auto md5 = Digest(EVP_md5()).update(st.initial_key.view()).update(0x5C, 48).update(view(sha)).finish<16>();
    // The new key keeps the initial key's length: 16 bytes for 128-bit, 8 for the shortened ones.
    SecretBytes temp(ByteView(md5.data(), std::min(md5.size(), st.initial_key.size())));
    OPENSSL_cleanse(sha.data(), sha.size());
    OPENSSL_cleanse(md5.data(), md5.size());
    Rc4State fresh = rc4_from_key(temp.view());
    // The new key is encrypted with an RC4 state made from itself. That state already has its own
    // copy and schedule, so overwriting temp in place is harmless.
    rc4_crypt(fresh, temp.span());
    salt_session_key(temp.span(), method);
    st.current_key = temp;
    st.s_box = rc4_key_schedule(st.current_key.view());
    // The new permutation starts a new stream, so its positions and the count begin again at zero.
    st.i = st.j = 0;
    st.use_count = 0;
  }
  rc4_crypt(st, data);
  // Counts calls, not bytes, so each PDU must be passed whole in one call or the key update would
  // come at the wrong point.
  st.use_count += 1;
}

// --- MAC -----------------------------------------------------------------------------------------
std::array<uint8_t, 8> legacy_mac(ByteView mac_key, ByteView p) {
  uint8_t len[4];
  uint32_t l = uint32_t(p.size());
  // The length is hashed as four little-endian bytes: 300 becomes 2C 01 00 00.
  for (int k = 0; k < 4; ++k) len[k] = uint8_t(l >> (8 * k));
  auto sha = Digest(EVP_sha1()).update(mac_key).update(0x36, 40).update(ByteView(len, 4)).update(p).finish<20>();
  auto md5 = Digest(EVP_md5()).update(mac_key).update(0x5C, 48).update(view(sha)).finish<16>();
  std::array<uint8_t, 8> mac{};
  std::copy_n(md5.begin(), 8, mac.begin());
  return mac;
}

Bytes legacy_encrypt_pdu(SessionKeys& keys, ByteView p) {
  // Computed before encryption, since the MAC covers the plaintext.
  auto mac = legacy_mac(keys.mac_key.view(), p);
  // Sized once and filled in place: g++ 12 misreads two range inserts into a reserved vector as an
  // overflow (-Wstringop-overflow).
  Bytes out(mac.size() + p.size());
  std::copy(mac.begin(), mac.end(), out.begin());
  std::copy(p.begin(), p.end(), out.begin() + ptrdiff_t(mac.size()));
  // Encryption begins after the 8 MAC bytes, which stay readable. A 100-byte plaintext gives 108
  // bytes, of which the last 100 are encrypted. The call advances the sending state, so results
  // must be sent in the order they were made.
  rc4_apply(keys.encrypt, std::span<uint8_t>(out).subspan(8), keys.encryption_method);
  return out;
}

}  // namespace sk::rdp
