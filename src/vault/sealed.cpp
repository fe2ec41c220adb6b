/*
 * Derives a 32-byte key from a password with Argon2id, seals and opens payloads with AES-256-GCM
 * under it, and converts the sealed record to and from JSON. The KDF parameters are stored in the
 * record so that the password alone can give the key again; the key handed to seal_payload must
 * therefore be the one derived from the parameters handed in with it. When opening, a malformed
 * nonce or ciphertext and a failed tag check all give the same bad_password error, while an
 * unknown cipher name is reported as such.
 */
#include "vault/sealed.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "lib/base64.hpp"
#include "lib/random.hpp"

namespace sk {

namespace {
// These ceilings bound the memory and time one derivation can take, since the parameters may come
// from a stored record.
constexpr uint32_t kMaxMemoryKib = 1048576;  // 1 GiB
constexpr uint32_t kMaxPasses = 20;
constexpr uint32_t kMaxLanes = 16;
constexpr uint64_t kMaxPayload = uint64_t(1) << 36;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

// The Argon2 function's own description of a refusal, in its lower-case wording.
std::string argon2_refusal_text(int code) {
  switch (code) {
    case ARGON2_SALT_TOO_SHORT: return "salt is too short";
    case ARGON2_SALT_TOO_LONG: return "salt is too long";
    case ARGON2_PWD_TOO_LONG: return "password is too long";
    case ARGON2_MEMORY_TOO_LITTLE: return "memory cost is too small";
    case ARGON2_MEMORY_TOO_MUCH: return "memory cost is too large";
    case ARGON2_TIME_TOO_SMALL: return "time cost is too small";
    case ARGON2_LANES_TOO_FEW:
    case ARGON2_THREADS_TOO_FEW: return "not enough threads";
    case ARGON2_LANES_TOO_MANY:
    case ARGON2_THREADS_TOO_MANY: return "too many threads";
    case ARGON2_MEMORY_ALLOCATION_ERROR: return "memory allocation error";
    default: {
      // Codes without a wording above use the library's message with its first letter lowered. The
      // cast matters because tolower is undefined for a negative char.
      std::string s = argon2_error_message(code);
      if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
      return s;
    }
  }
}

// Frees the context on every return path. The allocation may give null, so callers test ctx before
// using it; freeing null is harmless.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};
}  // namespace

VaultKey::VaultKey(std::span<const uint8_t, 32> b) { std::copy(b.begin(), b.end(), bytes_.begin()); }
// A plain memset on an object about to die could be optimised away; OPENSSL_cleanse is not.
VaultKey::~VaultKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Each call draws a new 16-byte salt, so the same password gives a different key each time. The
// costs are 65536 KiB (64 MiB), 3 passes and 1 lane.
KdfParams default_kdf_params() {
  uint8_t salt[16];
  os_random(salt);
  KdfParams k{"argon2id", base64_encode(std::span<const uint8_t>(salt, sizeof salt)), 65536, 3, 1};
  OPENSSL_cleanse(salt, sizeof salt);
  return k;
}

Result<VaultKey> derive_vault_key_blocking(const KdfParams& kdf, std::string_view password) {
  if (kdf.alg != "argon2id") return fail_msg("KDF não suportada: " + kdf.alg);
  if (kdf.m_cost > kMaxMemoryKib || kdf.t_cost > kMaxPasses || kdf.p_cost > kMaxLanes)
    return fail_msg("parâmetros de KDF fora dos limites");
  auto salt = base64_decode(kdf.salt);
  if (!salt) return fail_msg("salt inválido");
  const char* invalid = nullptr;
  // Argon2 needs 8 KiB for each lane: with p_cost 4, an m_cost of 31 is refused and 32 passes. A
  // p_cost of 0 gets through this test and is caught by the last one.
  if (kdf.m_cost < 8 || uint64_t(kdf.m_cost) < 8 * uint64_t(kdf.p_cost)) invalid = "memory cost is too small";
  else if (kdf.t_cost == 0) invalid = "time cost is too small";
  else if (kdf.p_cost == 0) invalid = "not enough threads";
  if (invalid) return fail_msg(std::string("parâmetros de KDF inválidos: ") + invalid);
  if (salt->size() > 0xFFFFFFFFull) return fail_msg("falha ao derivar chave: salt is too long");
  if (password.size() > 0xFFFFFFFFull) return fail_msg("falha ao derivar chave: password is too long");

  uint8_t out[32];
  // Gives Argon2 a non-null pointer to go with a length of 0. An empty password is hashed, but an
  // empty salt is still refused by Argon2, which wants at least 8 bytes.
  static const uint8_t kEmpty = 0;
  int rc = argon2id_hash_raw(kdf.t_cost, kdf.m_cost, kdf.p_cost,
                             password.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(password.data()),
                             password.size(), salt->empty() ? &kEmpty : salt->data(), salt->size(), out, sizeof out);
  wipe(*salt);
  if (rc != ARGON2_OK) {
    OPENSSL_cleanse(out, sizeof out);
    return fail_msg("falha ao derivar chave: " + argon2_refusal_text(rc));
  }
  VaultKey key{std::span<const uint8_t, 32>(out, 32)};
  OPENSSL_cleanse(out, sizeof out);
  return key;
}

Task<Result<VaultKey>> derive_vault_key(KdfParams kdf, SecretString password) {
  // The lambda refers to the coroutine's own parameters, which stay alive in its frame during the
  // wait. The password may be cleared only after the derivation has returned.
  auto work = [&kdf, &password]() { return derive_vault_key_blocking(kdf, password.view()); };
  auto r = co_await run_blocking_on(Runtime::get().key_derivations(), std::move(work));
  password.clear();
  co_return r;
}

Result<Sealed> seal_payload(const VaultKey& key, const KdfParams& kdf, std::span<const uint8_t> payload) {
  if (uint64_t(payload.size()) > kMaxPayload) return fail_msg("falha ao criptografar");
  uint8_t nonce[kNonceLen];
  // GCM must not see the same nonce twice under one key, or both secrecy and the tag's protection
  // are lost, so every seal draws a new one.
  os_random(nonce);
  CipherCtx c;
  // The tag follows the ciphertext: a 100-byte payload gives 116 bytes, with the tag at offset
  // 100.
  std::vector<uint8_t> buf(payload.size() + kTagLen);
  int len = 0;
  bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) == 1 &&
            EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.bytes().data(), nonce) == 1;
  // EVP takes int lengths: feed large payloads in pieces.
  size_t done = 0;
  // GCM gives out as many bytes as it takes in, so one offset serves both buffers. A 2.5 GiB
  // payload goes in pieces of 1, 1 and 0.5 GiB; an empty one skips the loop and yields only the
  // tag.
  while (ok && done < payload.size()) {
    size_t n = std::min<size_t>(payload.size() - done, size_t(1) << 30);
    ok = EVP_EncryptUpdate(c.ctx, buf.data() + done, &len, payload.data() + done, int(n)) == 1 && size_t(len) == n;
    done += n;
  }
  ok = ok && EVP_EncryptFinal_ex(c.ctx, buf.data() + done, &len) == 1 && len == 0 &&
       EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, int(kTagLen), buf.data() + payload.size()) == 1;
  if (!ok) {
    wipe(buf);
    return fail_msg("falha ao criptografar");
  }
  Sealed s{kdf, "aes-256-gcm", base64_encode(std::span<const uint8_t>(nonce, kNonceLen)), base64_encode(buf)};
  wipe(buf);
  return s;
}

Result<std::vector<uint8_t>> unseal_payload(const VaultKey& key, const Sealed& sealed) {
  if (sealed.cipher != "aes-256-gcm") return fail_msg("cifra não suportada: " + sealed.cipher);
  auto nonce = base64_decode(sealed.nonce);
  // The length is checked first because the cipher reads 12 bytes from this buffer whatever its
  // size.
  if (!nonce || nonce->size() != kNonceLen) return fail(AppError::bad_password());
  auto data = base64_decode(sealed.ciphertext);
  if (!data || data->size() < kTagLen || uint64_t(data->size() - kTagLen) > kMaxPayload + kTagLen)
    return fail(AppError::bad_password());
  // Cannot wrap, as anything shorter than the tag was refused above; exactly 16 bytes means an
  // empty payload.
  size_t body = data->size() - kTagLen;
  CipherCtx c;
  int len = 0;
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.bytes().data(), nonce->data()) == 1;
  size_t done = 0;
  while (ok && done < body) {
    size_t n = std::min<size_t>(body - done, size_t(1) << 30);
    // Decrypts in place. The output is unverified until the tag check below, so on failure it is
    // wiped and never returned.
    ok = EVP_DecryptUpdate(c.ctx, data->data() + done, &len, data->data() + done, int(n)) == 1 && size_t(len) == n;
    done += n;
  }
  // The tag is checked in constant time by the final step.
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, int(kTagLen), data->data() + body) == 1 &&
       EVP_DecryptFinal_ex(c.ctx, data->data() + body, &len) == 1;
  if (!ok) {
    wipe(*data);
    return fail(AppError::bad_password());
  }
  OPENSSL_cleanse(data->data() + body, kTagLen);
  // Shrinking a vector does not reallocate, so no second copy of the plaintext is left behind.
  data->resize(body);
  return std::move(*data);
}

namespace json {

// Checks presence and type only; the ranges are enforced by derive_vault_key_blocking. The field
// names must match those of kdf_params_to_json, or stored records can no longer be read.
JResult<KdfParams> read_kdf_params(const Json& v) {
  KdfParams k;
  Record r("struct KdfParams");
  r.required("alg", k.alg, read_string)
      .required("salt", k.salt, read_string)
      .required("mCost", k.m_cost, read_u32)
      .required("tCost", k.t_cost, read_u32)
      .required("pCost", k.p_cost, read_u32)
      .allow_array(false);
  if (auto e = r.read(v)) return jfail(*e);
  return k;
}

// The cipher name, base64 and lengths are left for unseal_payload to judge.
JResult<Sealed> read_sealed(const Json& v) {
  Sealed s;
  Record r("struct Sealed");
  r.required("kdf", s.kdf, read_kdf_params)
      .required("cipher", s.cipher, read_string)
      .required("nonce", s.nonce, read_string)
      .required("ciphertext", s.ciphertext, read_string)
      .allow_array(false);
  if (auto e = r.read(v)) return jfail(*e);
  return s;
}

}  // namespace json

Json kdf_params_to_json(const KdfParams& k) {
  Json j = Json::object();
  j["alg"] = k.alg;
  j["salt"] = k.salt;
  j["mCost"] = k.m_cost;
  j["tCost"] = k.t_cost;
  j["pCost"] = k.p_cost;
  return j;
}

// Writes the names read_sealed requires, so a change to one needs the same change in the other.
Json sealed_to_json(const Sealed& s) {
  Json j = Json::object();
  j["kdf"] = kdf_params_to_json(s.kdf);
  j["cipher"] = s.cipher;
  j["nonce"] = s.nonce;
  j["ciphertext"] = s.ciphertext;
  return j;
}

}  // namespace sk
