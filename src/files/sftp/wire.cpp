/*
 * Encodes SFTP requests as length-prefixed, big-endian packets, and turns the server's byte stream
 * back into packets and typed replies. Going out, a PacketWriter lays down a header, the chained
 * field calls append in wire order, and finish() patches the header and gives the buffer away.
 * Coming in, feed() lends bytes to the framer, next() is called until it returns nothing, and a
 * packet's body() goes to the decoder for its type, which reads it through a PacketReader.
 * Malformed input shows as an empty optional; in the framer it also sets an error that stays set.
 * Spans returned by readers and decoders point into the packet, which must outlive them.
 */
#include "files/sftp/wire.hpp"

#include <cstring>

#include "lib/byte_order.hpp"
#include "lib/error.hpp"

namespace sk::sftp {

// ---------------------------------------------------------------------------------------------------
// PacketWriter

PacketWriter::PacketWriter(uint8_t type) : type_(type) {
  buf_.reserve(64);
  // These placeholders fix the layout finish() relies on: length at bytes 0 to 3, type at 4, id at
  // 5 to 8, fields from 9.
  append_u32be(buf_, 0);  // length, set by finish()
  buf_.push_back(type);
  append_u32be(buf_, 0);  // request id, set by finish()
}

// Assembled by hand because there is no id slot: finish() would write an id over bytes 5 to 8,
// which hold the version here. The length 5 is one type byte plus four version bytes.
std::vector<uint8_t> PacketWriter::init() {
  PacketWriter w;
  w.type_ = FXP_INIT;
  append_u32be(w.buf_, 5);
  w.buf_.push_back(FXP_INIT);
  append_u32be(w.buf_, kVersion);
  return std::move(w.buf_);
}

PacketWriter& PacketWriter::u8(uint8_t v) {
  buf_.push_back(v);
  return *this;
}

PacketWriter& PacketWriter::u32(uint32_t v) {
  append_u32be(buf_, v);
  return *this;
}

PacketWriter& PacketWriter::u64(uint64_t v) {
  append_u32be(buf_, uint32_t(v >> 32));
  append_u32be(buf_, uint32_t(v));
  return *this;
}

PacketWriter& PacketWriter::string(std::string_view bytes) {
  return string(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

PacketWriter& PacketWriter::string(std::span<const uint8_t> bytes) {
  append_u32be(buf_, uint32_t(bytes.size()));
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return *this;
}

PacketWriter& PacketWriter::attrs(const Attrs& a) {
  // The flag word precedes the fields, so it is worked out first. Uid and gid share one bit, as do
  // the two times, so half a pair is left out. Size and permissions alone give 0x05 and 4 + 8 + 4
  // = 16 bytes. The field order must match PacketReader::attrs().
  uint32_t flags = 0;
  if (a.size) flags |= FILEXFER_ATTR_SIZE;
  if (a.uid && a.gid) flags |= FILEXFER_ATTR_UIDGID;
  if (a.permissions) flags |= FILEXFER_ATTR_PERMISSIONS;
  if (a.atime && a.mtime) flags |= FILEXFER_ATTR_ACMODTIME;
  u32(flags);
  if (flags & FILEXFER_ATTR_SIZE) u64(*a.size);
  if (flags & FILEXFER_ATTR_UIDGID) u32(*a.uid).u32(*a.gid);
  if (flags & FILEXFER_ATTR_PERMISSIONS) u32(*a.permissions);
  if (flags & FILEXFER_ATTR_ACMODTIME) u32(*a.atime).u32(*a.mtime);
  return *this;
}

std::vector<uint8_t> PacketWriter::finish(uint32_t id) && {
  // The length does not count its own four bytes: a request with one 4-byte string is 9 + 4 + 4 =
  // 17 bytes long and states 13.
  store_u32be(buf_.data(), uint32_t(buf_.size() - 4));
  store_u32be(buf_.data() + 5, id);
  return std::move(buf_);
}

// ---------------------------------------------------------------------------------------------------
// PacketReader

bool PacketReader::take(size_t n) {
  // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n might where size_t
  // is 32 bits. This only checks; the caller moves pos_.
  if (failed_ || bytes_.size() - pos_ < n) {
    failed_ = true;
    return false;
  }
  return true;
}

std::optional<uint8_t> PacketReader::u8() {
  if (!take(1)) return std::nullopt;
  return bytes_[pos_++];
}

std::optional<uint32_t> PacketReader::u32() {
  if (!take(4)) return std::nullopt;
  uint32_t v = load_u32be(bytes_.data() + pos_);
  pos_ += 4;
  return v;
}

std::optional<uint64_t> PacketReader::u64() {
  auto hi = u32();
  auto lo = u32();
  if (!hi || !lo) return std::nullopt;
  return (uint64_t(*hi) << 32) | *lo;
}

std::optional<std::span<const uint8_t>> PacketReader::string_view() {
  auto n = u32();
  // A length of zero is valid and gives an empty span, distinct from nullopt.
  if (!n || !take(*n)) return std::nullopt;
  auto s = bytes_.subspan(pos_, *n);
  pos_ += *n;
  return s;
}

std::optional<std::string> PacketReader::string() {
  auto s = string_view();
  if (!s) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(s->data()), s->size());
}

std::optional<Attrs> PacketReader::attrs() {
  auto flags = u32();
  if (!flags) return std::nullopt;
  Attrs a;
  if (*flags & FILEXFER_ATTR_SIZE) {
    a.size = u64();
    if (!a.size) return std::nullopt;
  }
  if (*flags & FILEXFER_ATTR_UIDGID) {
    a.uid = u32();
    a.gid = u32();
    if (!a.uid || !a.gid) return std::nullopt;
  }
  if (*flags & FILEXFER_ATTR_PERMISSIONS) {
    a.permissions = u32();
    if (!a.permissions) return std::nullopt;
  }
  if (*flags & FILEXFER_ATTR_ACMODTIME) {
    a.atime = u32();
    a.mtime = u32();
    if (!a.atime || !a.mtime) return std::nullopt;
  }
  // The pairs must be consumed even though they are dropped, or the next entry of a name list
  // would be read from the wrong place. A huge count allocates nothing and stops at the first read
  // past the end.
  if (*flags & FILEXFER_ATTR_EXTENDED) {
    auto count = u32();
    if (!count) return std::nullopt;
    for (uint32_t i = 0; i < *count; ++i)
      if (!string_view() || !string_view()) return std::nullopt;
  }
  return a;
}

// ---------------------------------------------------------------------------------------------------
// PacketFramer

void PacketFramer::feed(std::span<const uint8_t> bytes) {
  if (fed_.empty()) {
    fed_ = bytes;
    return;
  }
  // fed_ may already point into own_, so the join is built in a separate vector before own_ is
  // replaced, and fed_ is then pointed at the new storage.
  std::vector<uint8_t> joined(fed_.begin(), fed_.end());
  joined.insert(joined.end(), bytes.begin(), bytes.end());
  own_ = std::move(joined);
  fed_ = own_;
}

std::optional<Packet> PacketFramer::next() {
  if (error_) return std::nullopt;
  if (!in_packet_) {
    // The length field itself may be split between feeds, so its bytes are collected one at a time
    // and kept across calls.
    while (length_have_ < 4 && !fed_.empty()) {
      length_[length_have_++] = fed_.front();
      fed_ = fed_.subspan(1);
    }
    if (length_have_ < 4) return std::nullopt;
    want_ = load_u32be(length_);
    // Checked before anything is reserved, so a stated length cannot force a large allocation.
    // Rejecting zero also guarantees finish() a type byte to read.
    if (want_ == 0 || want_ > kMaxPacket) {
      error_ = true;
      fed_ = {};
      return std::nullopt;
    }
    in_packet_ = true;
  }
  // A packet whole in what was fed is copied out at once; one that is not is gathered feed by feed.
  const size_t n = std::min<size_t>(want_ - partial_.size(), fed_.size());
  // Stays empty while the packet is incomplete; that is unambiguous because want_ is at least 1.
  std::vector<uint8_t> bytes;
  if (partial_.empty() && n == want_) {
    bytes.assign(fed_.begin(), fed_.begin() + long(n));
  } else {
    // With want_ 10 and 6 bytes fed, all 6 land here and next() returns nothing; a later feed of
    // 20 gives n = 4, completing the packet and leaving 16 in fed_.
    if (partial_.empty()) partial_.reserve(want_);
    partial_.insert(partial_.end(), fed_.begin(), fed_.begin() + long(n));
  }
  fed_ = fed_.subspan(n);
  // Only once fed_ is empty can own_ be cleared, since fed_ may be a view of it.
  if (fed_.empty()) own_.clear();
  if (bytes.empty()) {
    if (partial_.size() < want_) return std::nullopt;
    bytes = std::move(partial_);
    // A moved-from vector has no promised contents, and the next packet needs partial_ empty.
    partial_ = {};
  }
  in_packet_ = false;
  length_have_ = 0;
  return finish(std::move(bytes));
}

std::optional<Packet> PacketFramer::finish(std::vector<uint8_t> bytes) {
  Packet pkt;
  pkt.type = bytes[0];
  if (pkt.type == FXP_VERSION) {
    pkt.body_offset = 1;
  } else {
    // Five bytes are the type and the id. The header stays in bytes and body_offset skips it, so
    // the body is not copied again.
    if (bytes.size() < 5) {
      error_ = true;
      fed_ = {};
      return std::nullopt;
    }
    pkt.id = load_u32be(bytes.data() + 1);
    pkt.body_offset = 5;
  }
  pkt.bytes = std::move(bytes);
  return pkt;
}

// ---------------------------------------------------------------------------------------------------
// Replies

std::optional<StatusReply> decode_status(std::span<const uint8_t> body) {
  PacketReader r(body);
  auto code = r.u32();
  if (!code) return std::nullopt;
  StatusReply s;
  s.code = *code;
  // Version 3 servers add a message and a language tag; some older ones send the code alone.
  if (r.remaining() > 0) {
    // The language tag after the message is left unread; a truncated message rejects the whole
    // reply.
    auto msg = r.string();
    if (!msg) return std::nullopt;
    s.message = std::move(*msg);
  }
  return s;
}

std::optional<std::string> decode_handle(std::span<const uint8_t> body) {
  PacketReader r(body);
  // Copied out, so the handle outlives the packet; it may contain zero bytes.
  return r.string();
}

std::optional<std::span<const uint8_t>> decode_data(std::span<const uint8_t> body) {
  PacketReader r(body);
  return r.string_view();
}

std::optional<std::vector<NameEntry>> decode_names(std::span<const uint8_t> body) {
  PacketReader r(body);
  auto count = r.u32();
  if (!count) return std::nullopt;
  std::vector<NameEntry> out;
  // Each entry takes at least 12 bytes: a count beyond that is a lie, not a reason to allocate.
  if (*count > r.remaining() / 12) return std::nullopt;
  // The 12 is two empty strings' length fields plus the flag word, so 120 remaining bytes admit at
  // most 10 entries.
  out.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    NameEntry e;
    auto name = r.string();
    auto longname = r.string_view();  // the server's "ls -l" line: read past, not kept
    if (!name || !longname) return std::nullopt;
    auto a = r.attrs();
    if (!a) return std::nullopt;
    e.name = std::move(*name);
    e.attrs = *a;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<Attrs> decode_attrs(std::span<const uint8_t> body) {
  PacketReader r(body);
  return r.attrs();
}

std::optional<VersionReply> decode_version(std::span<const uint8_t> body) {
  PacketReader r(body);
  auto v = r.u32();
  if (!v) return std::nullopt;
  VersionReply out;
  out.version = *v;
  // Pairs run to the end of the body, with no count; having none is valid, while a name without
  // data rejects the reply.
  while (r.remaining() > 0) {
    auto name = r.string();
    auto data = r.string();
    if (!name || !data) return std::nullopt;
    out.extensions.emplace_back(std::move(*name), std::move(*data));
  }
  return out;
}

std::optional<Limits> decode_limits(std::span<const uint8_t> body) {
  PacketReader r(body);
  auto packet = r.u64();
  auto read = r.u64();
  auto write = r.u64();
  auto handles = r.u64();
  // Failure sticks in the reader, so one check after the four reads is enough.
  if (!packet || !read || !write || !handles) return std::nullopt;
  return Limits{*packet, *read, *write, *handles};
}

std::string status_text(const StatusReply& s) {
  if (!s.message.empty()) return utf8_lossy(s.message);
  switch (s.code) {
    case FX_OK: return "sucesso";
    case FX_EOF: return "fim do arquivo";
    case FX_NO_SUCH_FILE: return "arquivo ou pasta inexistente";
    case FX_PERMISSION_DENIED: return "permissão negada";
    case FX_FAILURE: return "falha no servidor";
    case FX_BAD_MESSAGE: return "mensagem rejeitada pelo servidor";
    case FX_NO_CONNECTION: return "sem conexão";
    case FX_CONNECTION_LOST: return "conexão perdida";
    case FX_OP_UNSUPPORTED: return "operação não suportada pelo servidor";
    // Other codes keep their number visible: 11 gives "código de status 11".
    default: return "código de status " + std::to_string(s.code);
  }
}

}  // namespace sk::sftp
