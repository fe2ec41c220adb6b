// Standard RDP security between the protocol library and the server. The library runs without any
// RDP security layer (it is shown server security data 0/0); this translator turns its PDUs into
// standard-security PDUs on the way out (Security Exchange before Client Info, RC4 and MAC) and back on
// the way in, and reads the server's RSA key for the user to confirm.
//
// The frame-level work is synchronous and kept here, so the pumps that move bytes (whatever streams
// they run over) only cut frames, call these functions and wait for the user's answer.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "lib/guarded.hpp"
#include "rdp/framing.hpp"
#include "rdp/standard_security/crypto.hpp"

namespace sk::rdp {

struct TranslatorState {
  std::optional<SessionKeys> session_keys;
  std::optional<ServerRsaKey> server_key;
  std::array<uint8_t, 32> client_random{};
  std::optional<uint16_t> io_channel;
  uint32_t encryption_method = 0;
  bool share_phase = false;
  ~TranslatorState();
};

// Texts of the translator.
inline constexpr const char* kNoRsaKeyText = "o servidor não enviou a chave RSA";
inline constexpr const char* kKeyRejectedText = "chave do servidor rejeitada";
inline constexpr const char* kKeyNotConfirmedText = "chave do servidor não confirmada";
inline constexpr const char* kNoSessionKeysText = "chaves de sessão ainda não definidas";
inline constexpr const char* kFipsText =
    "o servidor exige criptografia FIPS no modo RDP antigo, que o Skarvel não suporta";
inline constexpr const char* kNoEncryptionText =
    "o servidor escolheu a segurança RDP antiga sem criptografia: o Skarvel não envia a senha às claras";
inline constexpr const char* kNoSecurityHeaderText = "PDU sem cabeçalho de segurança";
inline constexpr const char* kTruncatedEncryptedText = "PDU cifrado truncado";
inline constexpr const char* kDataBeforeKeysText = "dados cifrados antes das chaves";
inline constexpr const char* kTruncatedFastPathText = "quadro fast-path truncado";

class FrameTranslator {
 public:
  // A fresh client random from the operating system.
  FrameTranslator();
  explicit FrameTranslator(const std::array<uint8_t, 32>& client_random);

  // --- connector to server ---
  // What one connector frame needs: frames to send now, or the user's verdict on the server key
  // first (then call client_info_accepted with the same frame).
  struct KeyQuestion {
    std::string fingerprint;
  };
  using ClientStep = std::variant<std::vector<Bytes>, KeyQuestion>;
  // A frame after the X.224 negotiation (which the relay answers itself; it also writes the client
  // security data of the Connect Initial).
  tl::expected<ClientStep, std::string> client_frame(ByteView frame);
  // The Security Exchange PDU, then the encrypted Client Info PDU. Call once the key is accepted.
  tl::expected<std::vector<Bytes>, std::string> client_info_accepted(ByteView frame);

  // --- server to connector ---
  // A frame after the X.224 Connection Confirm.
  tl::expected<Bytes, std::string> server_frame(ByteView frame);

  // A copy of state for tests and diagnostics.
  template <class F>
  auto with_state(F&& fn) {
    return state_.with(std::forward<F>(fn));
  }

 private:
  tl::expected<std::vector<Bytes>, std::string> encrypt_send_data(ByteView frame, const McsSendDataHeader& h,
                                                                  ByteView payload);
  Guarded<TranslatorState> state_;
  bool client_info_done_ = false;
};

}  // namespace sk::rdp
