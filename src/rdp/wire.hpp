// Wire helpers of the relay and the connect steps: TPKT and fast-path frame
// lengths, X.224 Connection Request/Confirm, MCS Send Data headers, fast-path frames, and the few
// BER helpers CredSSP needs. All TPKT/X.224/MCS fields are big-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rdp/framing.hpp"

namespace sk {

using rdp::Bytes;

// X.224 negotiation (MS-RDPBCGR 2.2.1.1 / 2.2.1.2).
enum : uint32_t { kProtoRdp = 0, kProtoSsl = 1, kProtoHybrid = 2, kProtoHybridEx = 8 };
// A Connection Request carrying an RDP Negotiation Request (the cookie line is optional).
Bytes build_x224_connection_request(uint32_t requested_protocols, const std::string& cookie = {});
struct X224Confirm {
  bool has_negotiation = false;  // no negotiation data at all: the server speaks standard security only
  bool failure = false;
  uint8_t flags = 0;
  uint32_t selected_protocol = 0;  // when !failure
  uint32_t failure_code = 0;       // when failure
};
// Reads a Connection Confirm TPDU; nothing when the frame is not one.
std::optional<X224Confirm> parse_x224_confirm(std::span<const uint8_t> frame);
// A Connection Confirm as the server would send it (used to answer the library locally).
Bytes build_x224_confirm(uint8_t flags, uint32_t selected_protocol);
// True when the frame is an X.224 Connection Request TPDU.
bool is_x224_connection_request(std::span<const uint8_t> frame);

// Frame cutting and MCS Send Data / fast-path framing are shared with standard security.
using rdp::build_fast_path_pdu;
using rdp::build_mcs_send_data;
using rdp::McsSendDataHeader;
using rdp::parse_mcs_send_data_header;

// MCS DomainMCSPDU choice of a TPKT/X.224 data frame (byte 7 >> 2), or nothing.
std::optional<uint8_t> mcs_pdu_choice(std::span<const uint8_t> frame);
enum : uint8_t {
  kMcsDisconnectProviderUltimatum = 8,
  kMcsAttachUserConfirm = 11,
};
// The Send Data choices are the framing's.
using rdp::kMcsSendDataIndication;
using rdp::kMcsSendDataRequest;
inline bool is_mcs_connect_initial(std::span<const uint8_t> f) {
  return f.size() >= 9 && f[0] == 3 && f[7] == 0x7F && f[8] == 0x65;
}
inline bool is_mcs_connect_response(std::span<const uint8_t> f) {
  return f.size() >= 9 && f[0] == 3 && f[7] == 0x7F && f[8] == 0x66;
}

// Little-endian helpers are the framing's.
using rdp::append_u16le;
using rdp::append_u32le;
using rdp::get_u16le;
using rdp::get_u32le;
using rdp::put_u16le;
using rdp::put_u32le;

// --- BER (DER subset) -----------------------------------------------------------------
void ber_put_length(Bytes& out, size_t len);
// tag + length + content
Bytes ber_tlv(uint8_t tag, std::span<const uint8_t> content);
Bytes ber_integer(uint32_t v);
Bytes ber_octet_string(std::span<const uint8_t> content);
// [n] EXPLICIT: context tag 0xA0 | n around the content.
Bytes ber_context(uint8_t n, std::span<const uint8_t> content);
Bytes ber_sequence(std::span<const uint8_t> content);
inline void append(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

// A reader over BER bytes; each read advances. Every failure is sticky (ok() turns false).
class BerReader {
 public:
  explicit BerReader(std::span<const uint8_t> b) : b_(b) {}
  bool ok() const { return ok_; }
  bool at_end() const { return pos_ >= b_.size(); }
  // Next element's tag without consuming it (0 at the end).
  uint8_t peek_tag() const { return pos_ < b_.size() ? b_[pos_] : 0; }
  // The content of the next element, which must have `tag`.
  std::span<const uint8_t> read(uint8_t tag);
  std::optional<uint32_t> read_integer();  // INTEGER up to 32 bits
 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace sk
