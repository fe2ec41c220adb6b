/*
 * Turns plain RDP frames from the client side into encrypted, signed ones for the server, and
 * strips that protection from what comes back. The server's Connect Response has to pass through
 * server_frame first, because it stores the method, the RSA key and the session keys that
 * client_frame needs. The Client Info frame makes client_frame return a question instead of
 * frames; the caller then hands the same frame to client_info_accepted. Both directions share one
 * guarded TranslatorState, in which server_frame sets share_phase and so changes how later client
 * payloads are read. Errors come back as text.
 */
#include "rdp/standard_security/frame_translator.hpp"

#include <openssl/crypto.h>

#include "lib/files.hpp"
#include "lib/random.hpp"

namespace sk::rdp {

// The client random is half of what the session keys are derived from, so it is wiped.
// OPENSSL_cleanse is used because a plain memset of memory about to die may be optimised away.
TranslatorState::~TranslatorState() { OPENSSL_cleanse(client_random.data(), client_random.size()); }

FrameTranslator::FrameTranslator() {
  state_.with([](TranslatorState& s) { os_random(s.client_random); });
}

FrameTranslator::FrameTranslator(const std::array<uint8_t, 32>& client_random) {
  state_.with([&](TranslatorState& s) { s.client_random = client_random; });
}

namespace {

// Values copied out of the guarded state in one go, so that client_frame can take its decisions
// after the with call has returned.
struct ClientView {
  uint16_t io_channel = 0;
  bool share_phase = false;
  uint32_t method = 0;
};

tl::unexpected<std::string> err(const char* text) { return tl::unexpected(std::string(text)); }

}  // namespace

// Sorts by the first byte: 3 is the TPKT version, other values are fast-path. Frames that need no
// protection are returned unchanged, and an empty frame gives an empty list, not an error.
tl::expected<FrameTranslator::ClientStep, std::string> FrameTranslator::client_frame(ByteView frame) {
  if (frame.empty()) return ClientStep(std::vector<Bytes>{});
  if (frame[0] != 3) {
    // Fast-path input.
    return state_.with([&](TranslatorState& s) -> tl::expected<ClientStep, std::string> {
      if (!s.session_keys) return ClientStep(std::vector<Bytes>{Bytes(frame.begin(), frame.end())});
      if (frame.size() < 2) return err(kBrokenFrameText);
      // The high bit of the second byte marks a two-byte length, so the header is 3 bytes instead
      // of 2.
      size_t header = (frame[1] & 0x80) ? 3 : 2;
      if (frame.size() < header) return err(kBrokenFrameText);
      Bytes body = legacy_encrypt_pdu(*s.session_keys, frame.subspan(header));
      // The low six bits are kept and the top two become the encrypted flag: 0x04 goes out as
      // 0x84.
      auto out = build_fast_path_pdu(uint8_t((frame[0] & 0x3F) | 0x80), body);
      if (!out) return tl::unexpected(out.error());
      return ClientStep(std::vector<Bytes>{std::move(*out)});
    });
  }
  auto h = parse_mcs_send_data_header(frame);
  if (!h) return ClientStep(std::vector<Bytes>{Bytes(frame.begin(), frame.end())});
  ByteView payload = frame.subspan(h->header_length);

  ClientView v = state_.with([&](TranslatorState& s) {
    // The first Send Data frame from the client fixes the I/O channel for the rest of the
    // connection. encrypt_send_data dereferences io_channel without a check, so this must have run
    // before it.
    if (!s.io_channel) s.io_channel = h->channel_id;
    return ClientView{*s.io_channel, s.share_phase, s.encryption_method};
  });
  if (v.method == 0) return ClientStep(std::vector<Bytes>{Bytes(frame.begin(), frame.end())});
  uint16_t flags = security_flags(payload);
  // The flag is only trusted before the share phase. Afterwards the first two bytes may be a
  // length, and a 64-byte payload starts with 0x0040, which is the SEC_INFO_PKT bit.
  if (!v.share_phase && h->channel_id == v.io_channel && (flags & SEC_INFO_PKT)) {
    if (client_info_done_) return err(kKeyRejectedText);
    // Set before the user answers, so the question is asked at most once per translator; another
    // Client Info frame ends in an error.
    client_info_done_ = true;
    auto fp = state_.with([](TranslatorState& s) -> std::optional<std::string> {
      if (!s.server_key) return std::nullopt;
      return cert_fingerprint_sha256(s.server_key->modulus);
    });
    if (!fp) return err(kNoRsaKeyText);
    return ClientStep(KeyQuestion{std::move(*fp)});
  }
  auto frames = encrypt_send_data(frame, *h, payload);
  if (!frames) return tl::unexpected(frames.error());
  return ClientStep(std::move(*frames));
}

// The exchange PDU must come first and unencrypted: the server needs the client random from it to
// derive the keys that open the Client Info PDU. It borrows initiator and channel from the Client
// Info frame's own MCS header.
tl::expected<std::vector<Bytes>, std::string> FrameTranslator::client_info_accepted(ByteView frame) {
  auto h = parse_mcs_send_data_header(frame);
  if (!h) return err(kBrokenFrameText);
  auto exchange = state_.with([](TranslatorState& s) -> tl::expected<Bytes, std::string> {
    if (!s.server_key) return err(kNoRsaKeyText);
    Bytes random = encrypt_client_random(s.client_random, *s.server_key);
    Bytes pdu;
    pdu.reserve(8 + random.size());
    append_u16le(pdu, SEC_EXCHANGE_PKT);
    append_u16le(pdu, 0);
    // The length counts only the encrypted random, not the 8 bytes in front of it: a 72-byte
    // result gives an 80-byte PDU.
    append_u32le(pdu, uint32_t(random.size()));
    pdu.insert(pdu.end(), random.begin(), random.end());
    return pdu;
  });
  if (!exchange) return tl::unexpected(exchange.error());
  auto wrapped = build_mcs_send_data(h->mcs_kind, h->initiator, h->channel_id, *exchange);
  if (!wrapped) return tl::unexpected(wrapped.error());
  std::vector<Bytes> out;
  out.push_back(std::move(*wrapped));
  auto info = encrypt_send_data(frame, *h, frame.subspan(h->header_length));
  if (!info) return tl::unexpected(info.error());
  for (auto& f : *info) out.push_back(std::move(f));
  return out;
}

// Decides whether the payload already has a 4-byte security header. If so, the header stays in
// clear with SEC_ENCRYPT added and the rest is encrypted; if not, the whole payload is encrypted
// behind a new header.
tl::expected<std::vector<Bytes>, std::string> FrameTranslator::encrypt_send_data(ByteView frame, const McsSendDataHeader& h,
                                                                              ByteView payload) {
  return state_.with([&](TranslatorState& s) -> tl::expected<std::vector<Bytes>, std::string> {
    uint16_t first = security_flags(payload);
    bool has_header;
    if (h.channel_id != *s.io_channel) has_header = false;
    else if (!s.share_phase) has_header = true;
    else has_header = !(first == payload.size() || first == 0x8000);
    if (!s.session_keys) return err(kNoSessionKeysText);
    Bytes body;
    if (!has_header) {
      Bytes enc = legacy_encrypt_pdu(*s.session_keys, payload);
      body.reserve(4 + enc.size());
      append_u16le(body, SEC_ENCRYPT);
      append_u16le(body, 0);
      body.insert(body.end(), enc.begin(), enc.end());
    } else {
      // Licensing PDUs go to the server as they are, without encryption.
      if (first & SEC_LICENSE_PKT) return std::vector<Bytes>{Bytes(frame.begin(), frame.end())};
      if (payload.size() < 4) return err(kNoSecurityHeaderText);
      Bytes enc = legacy_encrypt_pdu(*s.session_keys, payload.subspan(4));
      body.reserve(4 + enc.size());
      append_u16le(body, uint16_t(first | SEC_ENCRYPT));
      body.push_back(payload[2]);
      body.push_back(payload[3]);
      body.insert(body.end(), enc.begin(), enc.end());
    }
    auto out = build_mcs_send_data(h.mcs_kind, h.initiator, h.channel_id, body);
    if (!out) return tl::unexpected(out.error());
    return std::vector<Bytes>{std::move(*out)};
  });
}

// The reverse path, one output frame for each input frame. RC4 is a stream cipher, so encrypted
// frames must be passed exactly once and in arrival order, or the later ones decrypt to garbage.
tl::expected<Bytes, std::string> FrameTranslator::server_frame(ByteView frame) {
  if (frame.empty()) return Bytes{};
  if (frame[0] != 3) {
    if (!(frame[0] & 0x80)) return Bytes(frame.begin(), frame.end());
    size_t header = (frame.size() >= 2 && (frame[1] & 0x80)) ? 3 : 2;
    // Between the header and the cipher text lie 8 signature bytes, which are left out of the
    // rebuilt frame.
    if (frame.size() < header + 8) return err(kTruncatedFastPathText);
    return state_.with([&](TranslatorState& s) -> tl::expected<Bytes, std::string> {
      if (!s.session_keys) return err(kDataBeforeKeysText);
      Bytes data(frame.begin() + ptrdiff_t(header + 8), frame.end());
      rc4_apply(s.session_keys->decrypt, data, s.session_keys->encryption_method);
      return build_fast_path_pdu(uint8_t(frame[0] & 0x3F), data);
    });
  }
  if (is_mcs_connect_pdu(frame, kMcsConnectResponseTag)) {
    auto sec = find_server_security_data(frame);
    // Standard security without encryption would carry the password in the clear: refused.
    if (!sec || sec->encryption_method == kEncryptionMethodNone) return err(kNoEncryptionText);
    if (sec->encryption_method == kEncryptionMethodFips) return err(kFipsText);
    return state_.with([&](TranslatorState& s) -> tl::expected<Bytes, std::string> {
      s.encryption_method = sec->encryption_method;
      auto key = parse_server_certificate(*sec->certificate);
      if (!key) return tl::unexpected(key.error());
      s.server_key = std::move(*key);
      // From here on client_frame encrypts fast-path input, and encrypt_send_data no longer fails
      // for lack of keys.
      s.session_keys = legacy_derive_session_keys(s.client_random, *sec->server_random, sec->encryption_method);
      return rewrite_server_security_data(frame, sec->offset, sec->length);
    });
  }
  auto h = parse_mcs_send_data_header(frame);
  if (!h) return Bytes(frame.begin(), frame.end());
  ByteView payload = frame.subspan(h->header_length);
  if (payload.size() < 2) return err(kNoSecurityHeaderText);
  uint16_t flags = security_flags(payload);
  return state_.with([&](TranslatorState& s) -> tl::expected<Bytes, std::string> {
    if (s.encryption_method == 0) return Bytes(frame.begin(), frame.end());
    Bytes data;
    if (flags & SEC_ENCRYPT) {
      // The 4-byte header and 8-byte signature take 12 bytes: 11 is an error, while exactly 12
      // passes with empty data.
      if (payload.size() <= 11) return err(kTruncatedEncryptedText);
      if (!s.session_keys) return err(kDataBeforeKeysText);
      data.assign(payload.begin() + 12, payload.end());
      rc4_apply(s.session_keys->decrypt, data, s.session_keys->encryption_method);
    } else if (payload.size() > 4) {
      data.assign(payload.begin() + 4, payload.end());
    }
    Bytes body;
    // These PDU kinds are defined by their security header, so it is kept for the library; other
    // payloads lose it.
    if (flags & (SEC_TRANSPORT_REQ | SEC_LICENSE_PKT | SEC_REDIRECTION_PKT | SEC_AUTODETECT_REQ | SEC_HEARTBEAT)) {
      if (payload.size() < 4) return err(kNoSecurityHeaderText);
      body.reserve(4 + data.size());
      // Clears 0x0008 (SEC_ENCRYPT) and 0x0800, since the data is now plain: 0x0088 becomes
      // 0x0080.
      append_u16le(body, uint16_t(flags & 0xF7F7));
      body.push_back(payload[2]);
      body.push_back(payload[3]);
      body.insert(body.end(), data.begin(), data.end());
    } else {
      body = std::move(data);
      // The first headerless PDU on the I/O channel, or on any channel while that one is unknown,
      // starts the share phase. Nothing resets it.
      if (!s.io_channel || *s.io_channel == h->channel_id) s.share_phase = true;
    }
    return build_mcs_send_data(h->mcs_kind, h->initiator, h->channel_id, body);
  });
}

}  // namespace sk::rdp
