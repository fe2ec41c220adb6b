// PuTTY private-key files (versions 2 and 3), which libssh does not read: decoded here and handed on
// as the equivalent OpenSSH private-key text.
#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/base64.hpp"
#include "lib/byte_order.hpp"
#include "ssh/keys.hpp"
#include "ssh/openssh_key_text.hpp"

namespace sk {

namespace {

using Bytes = std::vector<uint8_t>;
using Err = tl::unexpected<std::string>;

// Reads SSH wire strings (and mpints, which are strings) from a blob.
class Reader {
 public:
  // Keeps a reference, not a copy: the blob must outlive the Reader and stay unchanged while it is
  // read.
  explicit Reader(const Bytes& b) : b_(b) {}
  // Takes the next string, a 4-byte big-endian length and then that many bytes. On false neither
  // `out` nor the position has changed. An empty string (length 0) is a success.
  bool string(Bytes& out) {
    if (b_.size() - pos_ < 4) return false;
    uint32_t n = uint32_t(b_[pos_]) << 24 | uint32_t(b_[pos_ + 1]) << 16 | uint32_t(b_[pos_ + 2]) << 8 | b_[pos_ + 3];
    // The length comes from the file, so it is compared with what remains rather than added to
    // pos_. As pos_ never passes the end, neither subtraction can wrap: in a blob of 10 bytes at
    // position 0, lengths up to 6 are accepted.
    if (b_.size() - pos_ - 4 < n) return false;
    out.assign(b_.begin() + long(pos_ + 4), b_.begin() + long(pos_ + 4 + n));
    pos_ += 4 + n;
    return true;
  }

 private:
  const Bytes& b_;
  size_t pos_ = 0;
};

// Accepts both cases of hex digits and refuses an odd count or any other character. An empty text
// gives an empty vector, not a failure, so callers that need bytes must check the length
// themselves.
std::optional<Bytes> from_hex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  Bytes out;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int h = nib(s[i]), l = nib(s[i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out.push_back(uint8_t(h << 4 | l));
  }
  return out;
}

// The file as parsed. `private_blob` holds what the file holds, possibly ciphertext, until
// unlock() decrypts it in place; `fields` keeps the headers that have no member of their own, such
// as the Argon2 parameters.
struct PpkFile {
  int version = 0;
  std::string algorithm, encryption, comment;
  Bytes public_blob, private_blob;  // the private one wiped with the file, on every way out
  std::map<std::string, std::string> fields;
  std::string mac_hex;

  // The destructor below would suppress the implicit moves, so they are asked for here; declaring
  // them also rules out copies, which would duplicate the private blob. A moved-from file has an
  // empty blob and nothing left to wipe.
  PpkFile() = default;
  PpkFile(PpkFile&&) = default;
  PpkFile& operator=(PpkFile&&) = default;
  ~PpkFile() { wipe(private_blob); }
};

std::string_view trim_cr(std::string_view l) {
  while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.remove_suffix(1);
  return l;
}

// Splits the text into lines, then reads "Name: value" headers in whatever order they come. It
// checks only the structure: whether the cipher is supported and the MAC matches is left to
// unlock().
tl::expected<PpkFile, std::string> parse_ppk(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  // `<=` lets a text that ends in a newline yield one last empty line, which the loop below skips:
  // "a\n" gives "a" and "". The position then moves past the size and the loop ends.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(trim_cr(text.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  PpkFile f;
  auto bad = [](std::string what) { return Err("arquivo PuTTY inválido: " + what); };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.empty()) continue;
    // The first ": " splits the line, so a value may itself contain one.
    size_t colon = l.find(": ");
    if (colon == std::string_view::npos) return bad("linha inesperada");
    std::string key(l.substr(0, colon));
    std::string value(l.substr(colon + 2));
    if (key == "Public-Lines" || key == "Private-Lines") {
      size_t n = 0;
      try {
        n = std::stoul(value);
      } catch (...) {
        return bad(key);
      }
      // i is a valid index, so the subtraction cannot wrap. With 10 lines and this header at index
      // 4, at most 5 data lines can follow; the check keeps the loops below inside `lines`.
      if (n > lines.size() - i - 1) return bad(key);
      // The lines joined in one buffer of their size, wiped once decoded: the private ones are the key.
      size_t total = 0;
      for (size_t k = 0; k < n; ++k) total += lines[i + 1 + k].size();
      std::string b64;
      b64.reserve(total);
      for (size_t k = 0; k < n; ++k) b64 += lines[i + 1 + k];
      // Steps to the last data line, and the loop's own ++i goes past it; otherwise the base64
      // would be taken for headers and refused.
      i += n;
      auto decoded = base64_decode(b64);
      wipe(b64);
      if (!decoded) return bad(key);
      // A repeated header replaces the blob before it, which may be the private one: wiped first.
      Bytes& blob = key == "Public-Lines" ? f.public_blob : f.private_blob;
      wipe(blob);
      blob = std::move(*decoded);
    } else if (key.rfind("PuTTY-User-Key-File-", 0) == 0) {
      // 20 is the length of the prefix, leaving only the version number. The value of this header
      // is the key's algorithm.
      std::string v = key.substr(20);
      if (v == "2") f.version = 2;
      else if (v == "3") f.version = 3;
      else return Err("versão de arquivo PuTTY não suportada: " + v);
      f.algorithm = value;
    } else if (key == "Encryption") {
      f.encryption = value;
    } else if (key == "Comment") {
      f.comment = value;
    } else if (key == "Private-MAC") {
      f.mac_hex = value;
    } else {
      // Names not known here are kept instead of refused; unlock() looks up the key derivation
      // settings among them.
      f.fields[key] = value;
    }
  }
  if (!f.version) return bad("cabeçalho ausente");
  // A missing Encryption header is not caught here: the member stays empty, which unlock() refuses
  // as an unsupported cipher.
  if (f.public_blob.empty() || f.private_blob.empty() || f.mac_hex.empty()) return bad("conteúdo incompleto");
  return f;
}

Bytes sha1(const Bytes& in) {
  Bytes out(SHA_DIGEST_LENGTH);
  SHA1(in.data(), in.size(), out.data());
  return out;
}

// Decrypts `data` in place, with a key of 32 bytes and an IV of 16. On failure `data` keeps the
// ciphertext. Padding removal is off, so the size stays the same and a wrong key still returns
// true with garbage: only the MAC check in unlock() tells the difference.
bool aes256_cbc_decrypt(const Bytes& key, const Bytes& iv, Bytes& data) {
  if (data.size() % 16) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  Bytes out(data.size() + 16);
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &n1, data.data(), int(data.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) {
    OPENSSL_cleanse(data.data(), data.size());
    data.assign(out.begin(), out.begin() + n1 + n2);
  }
  // Runs on failure too, since part of the plaintext may already have been written.
  OPENSSL_cleanse(out.data(), out.size());
  return ok;
}

// Decrypts the private blob in place and checks the file's MAC.
tl::expected<void, std::string> unlock(PpkFile& f, const std::optional<SecretString>& passphrase) {
  bool encrypted = f.encryption != "none";
  if (encrypted && f.encryption != "aes256-cbc") return Err("cifra de arquivo PuTTY não suportada: " + f.encryption);
  if (encrypted && !passphrase) return Err("a chave está cifrada e nenhuma senha foi informada");
  // An unencrypted file ignores a passphrase that was given: its MAC key is derived as if the
  // passphrase were empty.
  const std::string_view pass = encrypted ? passphrase->view() : std::string_view();
  Bytes mac_key;
  WipeOnExit w1{&mac_key};
  const EVP_MD* md = nullptr;
  if (f.version == 2) {
    md = EVP_sha1();
    if (encrypted) {
      Bytes key;
      WipeOnExit wk{&key};
      key.reserve(2 * SHA_DIGEST_LENGTH);  // no growth leaves half of it behind
      // The AES key is SHA-1 over a 4-byte counter and the passphrase, for counters 0 and 1: 20 +
      // 20 = 40 bytes, cut to the 32 that AES-256 takes.
      for (uint32_t i = 0; i < 2; ++i) {
        Bytes in;
        WipeOnExit wi{&in};
        in.reserve(4 + pass.size());
        append_u32be(in, i);
        in.insert(in.end(), pass.begin(), pass.end());
        Bytes h = sha1(in);
        key.insert(key.end(), h.begin(), h.end());
        OPENSSL_cleanse(h.data(), h.size());
      }
      key.resize(32);
      if (!aes256_cbc_decrypt(key, Bytes(16, 0), f.private_blob)) return Err("conteúdo cifrado inválido");
    }
    Bytes in(reinterpret_cast<const uint8_t*>("putty-private-key-file-mac-key"),
             reinterpret_cast<const uint8_t*>("putty-private-key-file-mac-key") + 30);
    WipeOnExit wi{&in};
    in.insert(in.end(), pass.begin(), pass.end());
    mac_key = sha1(in);
  } else {
    md = EVP_sha256();
    if (encrypted) {
      // A missing header reads as an empty name and ends in the unsupported error below.
      auto kdf = f.fields["Key-Derivation"];
      argon2_type type;
      if (kdf == "Argon2id") type = Argon2_id;
      else if (kdf == "Argon2i") type = Argon2_i;
      else if (kdf == "Argon2d") type = Argon2_d;
      else return Err("derivação de chave PuTTY não suportada: " + kdf);
      uint32_t mem = 0, passes = 0, par = 0;
      try {
        // at() throws for a missing header and stoul for a value that isn't a number, so both end
        // in the same error.
        mem = uint32_t(std::stoul(f.fields.at("Argon2-Memory")));
        passes = uint32_t(std::stoul(f.fields.at("Argon2-Passes")));
        par = uint32_t(std::stoul(f.fields.at("Argon2-Parallelism")));
      } catch (...) {
        return Err("parâmetros Argon2 inválidos no arquivo PuTTY");
      }
      auto salt = from_hex(f.fields["Argon2-Salt"]);
      // These figures come from the file and decide how much memory and time the hash takes, so
      // they are bounded before it runs. Argon2 counts memory in KiB: 4 << 20 is 4,194,304 KiB, or
      // 4 GiB. Values too small for Argon2, a short salt included, come back as an error code from
      // argon2_hash.
      if (!salt || mem > (4u << 20) || passes == 0 || passes > 1000 || par == 0 || par > 64)
        return Err("parâmetros Argon2 inválidos no arquivo PuTTY");
      // One Argon2 output supplies everything: bytes 0-31 are the AES key, 32-47 the IV and 48-79
      // the MAC key.
      Bytes out(80);
      WipeOnExit wo{&out};
      int rc = argon2_hash(passes, mem, par, pass.data(), pass.size(), salt->data(), salt->size(), out.data(), out.size(),
                           nullptr, 0, type, ARGON2_VERSION_13);
      if (rc != ARGON2_OK) return Err(std::string("Argon2: ") + argon2_error_message(rc));
      Bytes key(out.begin(), out.begin() + 32), iv(out.begin() + 32, out.begin() + 48);
      WipeOnExit wk{&key};
      mac_key.assign(out.begin() + 48, out.end());
      if (!aes256_cbc_decrypt(key, iv, f.private_blob)) return Err("conteúdo cifrado inválido");
    }
  }
  Bytes macdata;
  WipeOnExit wm{&macdata};
  // Room for five fields, each with a 4-byte length, so the buffer never grows and leaves an
  // unwiped copy of the private key behind.
  macdata.reserve(5 * 4 + f.algorithm.size() + f.encryption.size() + f.comment.size() + f.public_blob.size() +
                  f.private_blob.size());
  append_ssh_string(macdata, f.algorithm);
  append_ssh_string(macdata, f.encryption);
  append_ssh_string(macdata, f.comment);
  append_ssh_string(macdata, f.public_blob);
  // The MAC covers the decrypted blob, including its padding, which is why decryption has to come
  // first.
  append_ssh_string(macdata, f.private_blob);
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  static const uint8_t empty = 0;
  // An unencrypted version 3 file leaves mac_key empty, and data() of an empty vector may be null;
  // the static byte gives HMAC a valid pointer with length 0.
  HMAC(md, mac_key.empty() ? &empty : mac_key.data(), int(mac_key.size()), macdata.data(), macdata.size(), mac, &mac_len);
  auto expected = from_hex(f.mac_hex);
  // The lengths are compared first because CRYPTO_memcmp reads mac_len bytes from both sides: 20
  // for version 2, 32 for version 3. It takes the same time wherever the bytes differ. A wrong
  // passphrase normally shows up here.
  if (!expected || expected->size() != mac_len || CRYPTO_memcmp(expected->data(), mac, mac_len) != 0)
    return Err(encrypted ? "senha incorreta ou arquivo PuTTY corrompido" : "arquivo PuTTY corrompido (MAC inválido)");
  return {};
}

}  // namespace

// Parses, unlocks, then rearranges the fields of both blobs into an OpenSSH private section. The
// readers must not be used before unlock() has succeeded, as the private blob may be ciphertext
// until then. Bytes left after the last field read, such as cipher padding, are ignored.
tl::expected<SecretString, std::string> ppk_to_openssh(std::string_view text, const std::optional<SecretString>& passphrase) {
  auto parsed = parse_ppk(text);
  if (!parsed) return tl::unexpected(parsed.error());
  PpkFile& f = *parsed;
  WipeOnExit wp{&f.private_blob};
  auto unlocked = unlock(f, passphrase);
  if (!unlocked) return tl::unexpected(unlocked.error());

  // The key's fields, in the order of the OpenSSH private section.
  Reader pub(f.public_blob), priv(f.private_blob);
  Bytes type, body;
  WipeOnExit wb{&body};
  // For RSA the body is the strings of both blobs in another order. OpenSSH's Ed25519 private
  // field repeats the 32-byte public key, which the two sizes alone don't cover; the 64 spare
  // bytes do.
  body.reserve(f.public_blob.size() + f.private_blob.size() + 64);  // no growth leaves a copy behind
  // The type inside the public blob must agree with the header, since the header's name picks the
  // branch below. This read also leaves `pub` at the first field of the key itself.
  if (!pub.string(type) || std::string(type.begin(), type.end()) != f.algorithm)
    return tl::unexpected(std::string("arquivo PuTTY inválido: chave pública"));
  append_ssh_string(body, type);
  const std::string& alg = f.algorithm;
  auto bad_key = [] { return tl::unexpected(std::string("arquivo PuTTY inválido: chave privada")); };
  if (alg == "ssh-rsa") {
    Bytes e, n, d, p, q, iqmp;
    WipeOnExit w1{&d}, w2{&p}, w3{&q}, w4{&iqmp};
    if (!pub.string(e) || !pub.string(n) || !priv.string(d) || !priv.string(p) || !priv.string(q) || !priv.string(iqmp))
      return bad_key();
    // PuTTY stores e, n in the public blob and d, p, q, iqmp in the private one; OpenSSH wants n
    // before e, and iqmp before the primes.
    for (const Bytes* x : {&n, &e, &d, &iqmp, &p, &q}) append_ssh_string(body, *x);
  } else if (alg == "ssh-ed25519") {
    Bytes pk, sk;
    WipeOnExit w1{&sk};
    // Both halves are raw 32-byte values here, so any other length means a damaged or different
    // key.
    if (!pub.string(pk) || !priv.string(sk) || pk.size() != 32 || sk.size() != 32) return bad_key();
    append_ed25519_private_fields(body, pk, sk);
  } else if (alg.rfind("ecdsa-sha2-", 0) == 0) {
    Bytes curve, point, d;
    WipeOnExit w1{&d};
    if (!pub.string(curve) || !pub.string(point) || !priv.string(d)) return bad_key();
    append_ssh_string(body, curve);
    append_ssh_string(body, point);
    append_ssh_string(body, d);
  } else if (alg == "ssh-dss") {
    Bytes p, q, g, y, x;
    WipeOnExit w1{&x};
    if (!pub.string(p) || !pub.string(q) || !pub.string(g) || !pub.string(y) || !priv.string(x)) return bad_key();
    // The order is already the one OpenSSH uses, so the private x simply follows the public
    // fields.
    for (const Bytes* v : {&p, &q, &g, &y, &x}) append_ssh_string(body, *v);
  } else {
    return tl::unexpected("tipo de chave PuTTY não suportado: " + alg);
  }

  return openssh_private_key_text(f.public_blob, body, f.comment);
}

}  // namespace sk
