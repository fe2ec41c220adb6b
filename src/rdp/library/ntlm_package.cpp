/*
 * Carries out the client side of an NTLM logon through winpr's security function table, then seals
 * and opens messages with the resulting context. init has to succeed first; step is then called
 * with each server token until it reports done, which also fixes the trailer size that encrypt and
 * decrypt use. Each direction keeps its own sequence number, so messages must be processed in
 * order.
 */
#include "rdp/library/ntlm_package.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include <winpr/sspi.h>

namespace sk {

namespace {
class NtlmPackage final : public AuthPackage {
 public:
  ~NtlmPackage() override {
    // The flags matter because init can fail before either handle exists. The context is deleted
    // before the credentials it was made from.
    if (have_ctx_) table_->DeleteSecurityContext(&ctx_);
    if (have_cred_) table_->FreeCredentialsHandle(&cred_);
    wipe_identity();
  }
  bool init(const CredsspIdentity& id, std::string* error) {
    table_ = InitSecurityInterfaceExA(0);
    if (!table_) {
      *error = "SSPI indisponível";
      return false;
    }
    // Fills identity_ with allocated wide-character copies, which wipe_identity releases. An empty
    // domain is passed as null, meaning none.
    if (sspi_SetAuthIdentity(&identity_, id.user.c_str(), id.domain.empty() ? nullptr : id.domain.c_str(),
                             id.password.c_str()) < 0) {
      *error = "identidade inválida";
      return false;
    }
    // The service name of the target: host srv1 gives TERMSRV/srv1.
    spn_ = "TERMSRV/" + id.host;
    TimeStamp expiry;
    SECURITY_STATUS st = table_->AcquireCredentialsHandleA(nullptr, const_cast<char*>("NTLM"), SECPKG_CRED_OUTBOUND,
                                                           nullptr, &identity_, nullptr, nullptr, &cred_, &expiry);
    if (st != SEC_E_OK) {
      *error = fmt::format("AcquireCredentialsHandle: 0x{:08X}", uint32_t(st));
      return false;
    }
    have_cred_ = true;
    return true;
  }

  StrResult<Step> step(std::span<const uint8_t> server_token) override {
    // The first call has no context yet, so server_token is ignored and the library creates ctx_.
    // Later calls pass both the context and the token.
    SecBuffer in_buf{ULONG(server_token.size()), SECBUFFER_TOKEN, const_cast<uint8_t*>(server_token.data())};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 1, &in_buf};
    Bytes out(12288);
    SecBuffer out_buf{ULONG(out.size()), SECBUFFER_TOKEN, out.data()};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out_buf};
    ULONG attrs = 0;
    TimeStamp expiry;
    ULONG req = ISC_REQ_MUTUAL_AUTH | ISC_REQ_CONFIDENTIALITY | ISC_REQ_USE_SESSION_KEY;
    SECURITY_STATUS st = table_->InitializeSecurityContextA(
        &cred_, have_ctx_ ? &ctx_ : nullptr, spn_.data(), req, 0, SECURITY_NATIVE_DREP,
        have_ctx_ ? &in_desc : nullptr, 0, &ctx_, &out_desc, &attrs, &expiry);
    have_ctx_ = true;
    // Some results ask for the token to be completed first. They are then reduced to the two plain
    // outcomes, finished or one more round, that the code below tests.
    if (st == SEC_I_COMPLETE_AND_CONTINUE || st == SEC_I_COMPLETE_NEEDED) {
      if (table_->CompleteAuthToken) table_->CompleteAuthToken(&ctx_, &out_desc);
      st = st == SEC_I_COMPLETE_NEEDED ? SEC_E_OK : SEC_I_CONTINUE_NEEDED;
    }
    if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED)
      return str_fail(fmt::format("InitializeSecurityContext: 0x{:08X}", uint32_t(st)));
    // cbBuffer went in as the capacity and comes back as the length written.
    out.resize(out_buf.cbBuffer);
    Step s{std::move(out), st == SEC_E_OK};
    // The sizes can be asked for only once the context is complete.
    if (s.done) {
      SecPkgContext_Sizes sizes{};
      if (table_->QueryContextAttributesA(&ctx_, SECPKG_ATTR_SIZES, &sizes) != SEC_E_OK)
        return str_fail("QueryContextAttributes failed");
      trailer_ = sizes.cbSecurityTrailer;
    }
    return s;
  }

  StrResult<Bytes> encrypt(std::span<const uint8_t> plain) override {
    // The signature comes first and the data is encrypted in place behind it: with a 16-byte
    // trailer, 100 bytes of plaintext give 116, the data starting at offset 16.
    Bytes out(trailer_ + plain.size());
    std::memcpy(out.data() + trailer_, plain.data(), plain.size());
    SecBuffer bufs[2] = {{ULONG(trailer_), SECBUFFER_TOKEN, out.data()},
                         {ULONG(plain.size()), SECBUFFER_DATA, out.data() + trailer_}};
    SecBufferDesc desc{SECBUFFER_VERSION, 2, bufs};
    SECURITY_STATUS st = table_->EncryptMessage(&ctx_, 0, &desc, seq_out_++);
    if (st != SEC_E_OK) return str_fail(fmt::format("EncryptMessage: 0x{:08X}", uint32_t(st)));
    return out;
  }

  StrResult<Bytes> decrypt(std::span<const uint8_t> sealed) override {
    // Without this check the unsigned subtraction below would wrap round. A message of exactly
    // trailer_ bytes passes and has an empty body.
    if (sealed.size() < trailer_) return str_fail("mensagem cifrada curta demais");
    // Decryption works in place, so the caller's read-only bytes are copied first.
    Bytes buf(sealed.begin(), sealed.end());
    SecBuffer bufs[2] = {{ULONG(trailer_), SECBUFFER_TOKEN, buf.data()},
                         {ULONG(buf.size() - trailer_), SECBUFFER_DATA, buf.data() + trailer_}};
    SecBufferDesc desc{SECBUFFER_VERSION, 2, bufs};
    ULONG qop = 0;
    SECURITY_STATUS st = table_->DecryptMessage(&ctx_, &desc, seq_in_++, &qop);
    if (st != SEC_E_OK) return str_fail(fmt::format("DecryptMessage: 0x{:08X}", uint32_t(st)));
    return Bytes(buf.begin() + std::ptrdiff_t(trailer_), buf.end());
  }

 private:
  void wipe_identity() {
    if (identity_.Password) {
      // PasswordLength counts characters, hence the factor. OPENSSL_cleanse is used because a
      // plain memset before free may be optimised away.
      OPENSSL_cleanse(identity_.Password, identity_.PasswordLength * sizeof(WCHAR));
      free(identity_.Password);
    }
    free(identity_.User);
    free(identity_.Domain);
    identity_ = {};
  }
  SecurityFunctionTableA* table_ = nullptr;
  SEC_WINNT_AUTH_IDENTITY identity_{};
  CredHandle cred_{};
  CtxtHandle ctx_{};
  bool have_cred_ = false, have_ctx_ = false;
  std::string spn_;
  size_t trailer_ = 16;
  ULONG seq_out_ = 0, seq_in_ = 0;
};
}  // namespace

std::unique_ptr<AuthPackage> make_ntlm_package(const CredsspIdentity& id, std::string* error) {
  auto p = std::make_unique<NtlmPackage>();
  if (!p->init(id, error)) return nullptr;
  return p;
}

}  // namespace sk
