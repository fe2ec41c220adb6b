// Byte-level RDP framing: cutting TPKT and fast-path frames out of a stream, the MCS Send Data
// header, fast-path frames, the BER/PER length forms of MCS and GCC, and the replacement of the server
// security data inside the server's MCS Connect Response. Stateless; no ASN.1 or GCC decoding beyond
// the lengths that have to be rewritten. TPKT, X.224 and MCS fields are big-endian; security headers
// and user-data blocks are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace sk::rdp {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// --- little helpers ------------------------------------------------------------------------------
inline uint16_t get_u16be(ByteView b, size_t at) { return uint16_t((b[at] << 8) | b[at + 1]); }
inline uint16_t get_u16le(ByteView b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
inline uint32_t get_u32le(ByteView b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}
inline void put_u16be(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
inline void put_u16le(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
inline void put_u32le(std::span<uint8_t> b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(v >> (8 * k));
}
inline void append_u16le(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
inline void append_u32le(Bytes& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(uint8_t(v >> (8 * k)));
}

// --- frames ---------------------------------------------------------------------------------------
// What the front of a receive buffer holds.
struct FrameCut {
  enum class State { NeedMore, Complete, Invalid };
  State state = State::NeedMore;
  size_t length = 0;  // for Complete: the frame's length
  bool complete() const { return state == State::Complete; }
  bool invalid() const { return state == State::Invalid; }
};

// The frame at the start of `buffer`: TPKT (first byte 3, big-endian length at 2) or fast-path
// (length in byte 1, or 15 bits over bytes 1-2 when bit 7 of byte 1 is set). A declared length of 3 or
// less can never complete and is reported Invalid (the stream is broken).
FrameCut rdp_frame_length(ByteView buffer);

// The text of a stream whose frame lengths are impossible.
inline constexpr const char* kBrokenFrameText = "quadro RDP com comprimento inválido";

// --- MCS Send Data ------------------------------------------------------------------------------
inline constexpr uint8_t kMcsSendDataRequest = 25;
inline constexpr uint8_t kMcsSendDataIndication = 26;

struct McsSendDataHeader {
  uint8_t mcs_kind = 0;  // 25 request, 26 indication
  uint16_t initiator = 0;
  uint16_t channel_id = 0;
  size_t header_length = 0;  // 14 or 15: bytes in front of the payload
  bool operator==(const McsSendDataHeader&) const = default;
};

// Reads the header of a TPKT + X.224 Data + MCS Send Data Request/Indication frame; nothing when the
// frame is not one (or is shorter than 14 bytes).
std::optional<McsSendDataHeader> parse_mcs_send_data_header(ByteView frame);

// A complete TPKT frame carrying `payload` in an MCS Send Data PDU of the given kind. Fails with
// kFrameTooLargeText when the payload does not fit the two-byte PER length (32,768 bytes or more) or
// the frame does not fit the TPKT length (above 65,535 bytes).
tl::expected<Bytes, std::string> build_mcs_send_data(uint8_t kind, uint16_t initiator, uint16_t channel_id,
                                                     ByteView payload);

// A complete fast-path frame: the header byte, the total length (1 byte when it is below 128, else
// 15 bits over two bytes), the payload. Fails with kFrameTooLargeText above 32,767 bytes in total.
tl::expected<Bytes, std::string> build_fast_path_pdu(uint8_t header, ByteView payload);

inline constexpr const char* kFrameTooLargeText = "PDU grande demais para um quadro RDP";

// --- BER and PER lengths --------------------------------------------------------------------------
// A length field read in place: its value, where it starts and how many bytes it takes.
struct LengthField {
  size_t value = 0;
  size_t offset = 0;
  size_t width = 0;  // BER: 1, 2 (0x81) or 3 (0x82); PER: 1 or 2
};

// BER definite length at `at`: short form, 0x81 + 1 byte or 0x82 + 2 bytes; nothing otherwise or when
// it runs past the end.
std::optional<LengthField> ber_read_length(ByteView b, size_t at);
// PER length at `at`: one byte below 0x80, or two bytes with bit 15 set and a 15-bit value.
std::optional<LengthField> per_read_length(ByteView b, size_t at);
// Rewrites a length in place with its existing width; false when the value does not fit it.
bool ber_write_length(std::span<uint8_t> b, const LengthField& f, size_t value);
bool per_write_length(std::span<uint8_t> b, const LengthField& f, size_t value);

// --- the server security data -------------------------------------------------------------------
inline constexpr const char* kUnexpectedConnectResponseText = "resposta de conexão do servidor em formato inesperado";

// Replaces the server security block at `block_offset` (of `block_length` bytes) in an MCS Connect
// Response frame by a 12-byte no-encryption block and shrinks every enclosing length accordingly.
tl::expected<Bytes, std::string> rewrite_server_security_data(ByteView frame, size_t block_offset,
                                                              size_t block_length);

// --- the basic security header ----------------------------------------------------------------------
inline constexpr uint16_t SEC_EXCHANGE_PKT = 0x0001;
inline constexpr uint16_t SEC_TRANSPORT_REQ = 0x0002;
inline constexpr uint16_t SEC_ENCRYPT = 0x0008;
inline constexpr uint16_t SEC_INFO_PKT = 0x0040;
inline constexpr uint16_t SEC_LICENSE_PKT = 0x0080;
inline constexpr uint16_t SEC_REDIRECTION_PKT = 0x0400;
inline constexpr uint16_t SEC_SECURE_CHECKSUM = 0x0800;
inline constexpr uint16_t SEC_AUTODETECT_REQ = 0x1000;
inline constexpr uint16_t SEC_HEARTBEAT = 0x4000;

// The first 16-bit little-endian value of a payload (its security flags when it has a header);
// 0 when the payload is shorter than 2 bytes.
inline uint16_t security_flags(ByteView payload) { return payload.size() < 2 ? 0 : get_u16le(payload, 0); }

// True when the frame is a TPKT frame of at least 9 bytes whose bytes 7-8 are the given BER tag
// (7F 65 MCS Connect Initial, 7F 66 MCS Connect Response).
inline bool is_mcs_connect_pdu(ByteView frame, uint8_t tag2) {
  return frame.size() >= 9 && frame[0] == 3 && frame[7] == 0x7F && frame[8] == tag2;
}
inline constexpr uint8_t kMcsConnectInitialTag = 0x65;
inline constexpr uint8_t kMcsConnectResponseTag = 0x66;

}  // namespace sk::rdp
