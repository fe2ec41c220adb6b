#include "ssh/keys.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <system_error>

#include "lib/files.hpp"
#include "lib/limits.hpp"
#include "lib/wiped_frees.hpp"
#include "ssh/openssh_key_text.hpp"

namespace sk {

namespace {

struct PassphraseData {
  const std::optional<SecretString>* passphrase;
};

// Gives key decoding the passphrase, or refuses, so that nothing ever prompts on a terminal.
int passphrase_callback(const char*, char* buf, size_t len, int, int, void* userdata) {
  auto* d = static_cast<PassphraseData*>(userdata);
  if (!d || !d->passphrase || !*d->passphrase) return -1;
  const SecretString& p = **d->passphrase;
  if (p.size() + 1 > len) return -1;
  std::memcpy(buf, p.data(), p.size());
  buf[p.size()] = '\0';
  return 0;
}

bool looks_encrypted(std::string_view text) {
  if (text.find("ENCRYPTED") != std::string_view::npos) return true;  // PKCS#8 and PKCS#1 with Proc-Type
  return false;
}

int pem_passphrase_callback(char* buf, int size, int, void* userdata) {
  int n = passphrase_callback(nullptr, buf, size_t(size), 0, 0, userdata);
  return n == 0 ? int(std::strlen(buf)) : -1;
}

}  // namespace

std::optional<SecretString> pkcs8_ed25519_as_openssh(const SecretString& text,
                                                     const std::optional<SecretString>& passphrase) {
  std::string_view t = text.view();
  if (t.find("-----BEGIN PRIVATE KEY-----") == std::string_view::npos &&
      t.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") == std::string_view::npos)
    return std::nullopt;
  BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
  if (!bio) return std::nullopt;
  PassphraseData data{&passphrase};
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, pem_passphrase_callback, &data);
  BIO_free(bio);
  ERR_clear_error();
  if (!pkey) return std::nullopt;
  std::optional<SecretString> out;
  std::vector<uint8_t> seed(32), public_key(32);
  WipeOnExit ws{&seed};
  size_t seed_len = seed.size(), public_len = public_key.size();
  if (EVP_PKEY_id(pkey) == EVP_PKEY_ED25519 && EVP_PKEY_get_raw_private_key(pkey, seed.data(), &seed_len) == 1 &&
      EVP_PKEY_get_raw_public_key(pkey, public_key.data(), &public_len) == 1 && seed_len == 32 && public_len == 32) {
    constexpr std::string_view kType = "ssh-ed25519";
    std::vector<uint8_t> public_blob, fields;
    WipeOnExit wf{&fields};
    append_ssh_string(public_blob, kType);
    append_ssh_string(public_blob, public_key);
    fields.reserve(4 + kType.size() + 4 + 32 + 4 + 64);
    append_ssh_string(fields, kType);
    append_ed25519_private_fields(fields, public_key, seed);
    out = openssh_private_key_text(public_blob, fields, "");
  }
  EVP_PKEY_free(pkey);
  return out;
}

namespace {

// The library's reading of a key's text (an OpenSSH file by its own reader, PEM by the crypto
// library's). Its own reader frees the copies it decoded (the text's base64, the private section)
// unwiped: they are wiped as it frees them.
int import_private_key(const SecretString& text, const char* pass, PassphraseData* data, ssh_key* key) {
  WipedFrees wiped;
  return ssh_pki_import_privkey_base64(text.c_str(), pass, passphrase_callback, data, key);
}

// The file's text, wiped when done with: a private key is a secret.
tl::expected<SecretString, std::string> read_text(const std::filesystem::path& path) {
  auto r = read_file(path, limits::kKeyFileBytes);
  if (!r) return tl::unexpected(r.error().message());
  return SecretString(std::move(*r));
}

}  // namespace

tl::expected<SshKey, std::string> parse_private_key(std::string_view text, const std::optional<SecretString>& passphrase) {
  if (text.substr(0, 20) == "PuTTY-User-Key-File-") {
    auto converted = ppk_to_openssh(text, passphrase);
    if (!converted) return tl::unexpected(converted.error());
    ssh_key key = nullptr;
    PassphraseData none{nullptr};
    int rc = import_private_key(*converted, nullptr, &none, &key);
    if (rc != SSH_OK || !key) return tl::unexpected(std::string("chave PuTTY com conteúdo inválido"));
    return SshKey(key);
  }
  SecretString copy(text);  // NUL-terminated for the library
  if (auto converted = pkcs8_ed25519_as_openssh(copy, passphrase)) copy = std::move(*converted);
  ssh_key key = nullptr;
  PassphraseData data{&passphrase};
  const char* pass = passphrase ? passphrase->c_str() : nullptr;
  int rc = import_private_key(copy, pass, &data, &key);
  if (rc == SSH_OK && key) {
    if (!ssh_key_is_private(key)) {
      ssh_key_free(key);
      return tl::unexpected(std::string("o arquivo não contém uma chave privada"));
    }
    return SshKey(key);
  }
  if (!passphrase && looks_encrypted(text))
    return tl::unexpected(std::string("a chave está cifrada e nenhuma senha foi informada"));
  if (text.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string_view::npos)
    return tl::unexpected(std::string(passphrase ? "senha incorreta ou chave OpenSSH inválida"
                                                 : "chave OpenSSH inválida ou cifrada (nenhuma senha informada)"));
  if (text.find("-----BEGIN ") != std::string_view::npos)
    return tl::unexpected(std::string(passphrase ? "senha incorreta ou chave PEM inválida" : "chave PEM inválida"));
  return tl::unexpected(std::string("formato de chave privada não reconhecido"));
}

namespace {

// In a frame of its own, below which load_private_key wipes the stack.
__attribute__((noinline)) tl::expected<SshKey, std::string> read_private_key(
    const std::filesystem::path& path, const std::optional<SecretString>& passphrase) {
  auto text = read_text(path);
  if (!text) return tl::unexpected(text.error());
  return parse_private_key(text->view(), passphrase);
}

}  // namespace

tl::expected<SshKey, std::string> load_private_key(const std::filesystem::path& path,
                                                   const std::optional<SecretString>& passphrase) {
  auto key = read_private_key(path, passphrase);
  // What the reading left on the stack: the libraries' buffers of the passphrase and of the text.
  wipe_stack(kKeyReadingStackBytes);
  return key;
}

tl::expected<SshKey, std::string> load_certificate(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return tl::unexpected(text.error());
  // "type base64 [comment]" on one line.
  std::string_view t = text->view();
  size_t sp = t.find_first_of(" \t");
  if (sp == std::string_view::npos) return tl::unexpected(std::string("certificado OpenSSH inválido"));
  std::string type_name(t.substr(0, sp));
  std::string_view rest = t.substr(sp);
  size_t b = rest.find_first_not_of(" \t");
  if (b == std::string_view::npos) return tl::unexpected(std::string("certificado OpenSSH inválido"));
  rest = rest.substr(b);
  std::string b64(rest.substr(0, rest.find_first_of(" \t\r\n")));
  enum ssh_keytypes_e type = ssh_key_type_from_name(type_name.c_str());
  switch (type) {
    case SSH_KEYTYPE_RSA_CERT01:
    case SSH_KEYTYPE_DSS_CERT01:
    case SSH_KEYTYPE_ECDSA_P256_CERT01:
    case SSH_KEYTYPE_ECDSA_P384_CERT01:
    case SSH_KEYTYPE_ECDSA_P521_CERT01:
    case SSH_KEYTYPE_ED25519_CERT01:
    case SSH_KEYTYPE_SK_ECDSA_CERT01:
    case SSH_KEYTYPE_SK_ED25519_CERT01:
      break;
    default:
      return tl::unexpected(std::string("o arquivo não é um certificado OpenSSH (tipo ") + type_name + ")");
  }
  ssh_key cert = nullptr;
  if (ssh_pki_import_cert_base64(b64.c_str(), type, &cert) != SSH_OK || !cert)
    return tl::unexpected(std::string("certificado OpenSSH inválido"));
  // The library also takes a plain key here: only a certificate will do.
  if (ssh_key_type(cert) != type) {
    ssh_key_free(cert);
    return tl::unexpected(std::string("o arquivo não é um certificado OpenSSH"));
  }
  return SshKey(cert);
}

}  // namespace sk
