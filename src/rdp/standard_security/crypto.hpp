// The cryptography of standard RDP security, client side: the server security data of the MCS
// Connect Response, the server's RSA key from its proprietary or X.509 certificate, the encrypted
// client random, the session keys, RC4 with its key update every 4096 PDUs, and the MAC of client PDUs.
// Key material is wiped when its holder goes away.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "rdp/framing.hpp"

namespace sk::rdp {

// The encryption methods of the server security data (named apart from the protocol library's macros of
// the same values, which a source may include beside this header).
inline constexpr uint32_t kEncryptionMethodNone = 0x00;
inline constexpr uint32_t kEncryptionMethod40Bit = 0x01;
inline constexpr uint32_t kEncryptionMethod128Bit = 0x02;
inline constexpr uint32_t kEncryptionMethod56Bit = 0x08;
inline constexpr uint32_t kEncryptionMethodFips = 0x10;

// A byte buffer that is wiped when it is destroyed or replaced.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(ByteView b) : v_(b.begin(), b.end()) {}
  SecretBytes(const SecretBytes& o) : v_(o.v_) {}
  SecretBytes(SecretBytes&& o) noexcept : v_(std::move(o.v_)) {}
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { wipe(); }
  void wipe();
  size_t size() const { return v_.size(); }
  const uint8_t* data() const { return v_.data(); }
  uint8_t* data() { return v_.data(); }
  uint8_t& operator[](size_t i) { return v_[i]; }
  uint8_t operator[](size_t i) const { return v_[i]; }
  ByteView view() const { return v_; }
  std::span<uint8_t> span() { return v_; }
  void resize(size_t n) { v_.resize(n); }
  bool operator==(const SecretBytes& o) const { return v_ == o.v_; }

 private:
  Bytes v_;
};

// The server security block found in a Connect Response frame.
struct ServerSecurityData {
  size_t offset = 0;       // first byte of the block in the frame
  uint16_t length = 0;     // the block's length field
  uint32_t encryption_method = 0;
  uint32_t encryption_level = 0;
  std::optional<std::array<uint8_t, 32>> server_random;  // absent with method 0
  std::optional<Bytes> certificate;                      // absent with method 0
};

// Scans the frame for the first acceptable SC_SECURITY block; nothing when there is none.
std::optional<ServerSecurityData> find_server_security_data(ByteView frame);

struct ServerRsaKey {
  Bytes modulus;   // little-endian, no padding bytes
  Bytes exponent;  // big-endian unsigned, no leading zero bytes (empty: zero)
};

// Reads the server's RSA key from its certificate (proprietary, version 1, or an X.509 chain,
// version 2). A key with an empty or zero modulus, or an exponent of 0 or 1, is refused.
tl::expected<ServerRsaKey, std::string> parse_server_certificate(ByteView certificate);

// The subjectPublicKey bits of a DER X.509 certificate, or "certificado X.509 inválido: " + the
// parser's text.
tl::expected<Bytes, std::string> x509_rsa_public_key(ByteView der_certificate);

struct RsaKeyBytes {
  Bytes modulus;   // big-endian, as encoded
  Bytes exponent;  // big-endian, as encoded
};
// DER RSAPublicKey: SEQUENCE { INTEGER modulus, INTEGER exponent }, definite lengths of any size.
std::optional<RsaKeyBytes> parse_rsa_public_key_der(ByteView der);

inline constexpr const char* kBadRsaKeyText = "chave RSA do servidor inválida (módulo ou expoente nulo)";

// The RSA encryption of the client random: modulus length + 8 bytes, little-endian, zero-padded.
Bytes encrypt_client_random(ByteView client_random, const ServerRsaKey& key);

struct Rc4State {
  SecretBytes initial_key;
  SecretBytes current_key;
  uint32_t use_count = 0;
  std::array<uint8_t, 256> s_box{};
  uint8_t i = 0;
  uint8_t j = 0;
  Rc4State() = default;
  Rc4State(const Rc4State&) = default;
  Rc4State& operator=(const Rc4State&) = default;
  Rc4State(Rc4State&&) = default;
  Rc4State& operator=(Rc4State&&) = default;
  ~Rc4State();
};

struct SessionKeys {
  SecretBytes mac_key;  // 16 bytes for 128-bit, else 8
  Rc4State encrypt;     // client to server
  Rc4State decrypt;     // server to client
  uint32_t encryption_method = 0;
};

// MS-RDPBCGR 5.3.5.1, non-FIPS, client side.
SessionKeys legacy_derive_session_keys(ByteView client_random, ByteView server_random, uint32_t method);
// MD5(S + SHA-1(I + S + CR + SR)).
std::array<uint8_t, 16> salted_hash(ByteView s, ByteView i, ByteView client_random, ByteView server_random);
// MD5(K + CR + SR).
std::array<uint8_t, 16> final_hash(ByteView k, ByteView client_random, ByteView server_random);
// 40-bit: D1 26 9E over bytes 0-2; 56-bit: D1 over byte 0; otherwise unchanged.
void salt_session_key(std::span<uint8_t> key, uint32_t method);

std::array<uint8_t, 256> rc4_key_schedule(ByteView key);
Rc4State rc4_from_key(ByteView key);
void rc4_crypt(Rc4State& state, std::span<uint8_t> data);
// rc4_crypt with the key update before the 4097th PDU of a key (MS-RDPBCGR 5.3.7).
void rc4_apply(Rc4State& state, std::span<uint8_t> data, uint32_t method);

// 8-byte MAC over the plaintext, followed by the plaintext encrypted with the client-to-server state.
Bytes legacy_encrypt_pdu(SessionKeys& keys, ByteView plaintext);
// The MAC alone (MS-RDPBCGR 5.3.6.1).
std::array<uint8_t, 8> legacy_mac(ByteView mac_key, ByteView plaintext);

}  // namespace sk::rdp
