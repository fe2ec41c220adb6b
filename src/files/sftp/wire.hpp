// The SSH File Transfer Protocol, version 3 (draft-ietf-secsh-filexfer-02), on the wire: packet
// types, status codes and flags, the attribute block, and the encoder and decoders of the packets the
// client sends and receives. No I/O here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sk::sftp {

inline constexpr uint32_t kVersion = 3;

// Packet types.
enum : uint8_t {
  FXP_INIT = 1,
  FXP_VERSION = 2,
  FXP_OPEN = 3,
  FXP_CLOSE = 4,
  FXP_READ = 5,
  FXP_WRITE = 6,
  FXP_LSTAT = 7,
  FXP_FSTAT = 8,
  FXP_OPENDIR = 11,
  FXP_READDIR = 12,
  FXP_REMOVE = 13,
  FXP_MKDIR = 14,
  FXP_RMDIR = 15,
  FXP_REALPATH = 16,
  FXP_STAT = 17,
  FXP_RENAME = 18,
  FXP_STATUS = 101,
  FXP_HANDLE = 102,
  FXP_DATA = 103,
  FXP_NAME = 104,
  FXP_ATTRS = 105,
  FXP_EXTENDED = 200,
  FXP_EXTENDED_REPLY = 201,
};

// Status codes.
enum : uint32_t {
  FX_OK = 0,
  FX_EOF = 1,
  FX_NO_SUCH_FILE = 2,
  FX_PERMISSION_DENIED = 3,
  FX_FAILURE = 4,
  FX_BAD_MESSAGE = 5,
  FX_NO_CONNECTION = 6,
  FX_CONNECTION_LOST = 7,
  FX_OP_UNSUPPORTED = 8,
};

// Open flags.
enum : uint32_t {
  FXF_READ = 0x01,
  FXF_WRITE = 0x02,
  FXF_APPEND = 0x04,
  FXF_CREAT = 0x08,
  FXF_TRUNC = 0x10,
  FXF_EXCL = 0x20,
};

// Attribute flags.
enum : uint32_t {
  FILEXFER_ATTR_SIZE = 0x01,
  FILEXFER_ATTR_UIDGID = 0x02,
  FILEXFER_ATTR_PERMISSIONS = 0x04,
  FILEXFER_ATTR_ACMODTIME = 0x08,
  FILEXFER_ATTR_EXTENDED = 0x80000000u,
};

// File-type bits of the permissions attribute.
inline constexpr uint32_t kTypeMask = 0xF000, kTypeDir = 0x4000, kTypeFile = 0x8000, kTypeLink = 0xA000;

// The attribute block; a member is present when its flag was set. Extended pairs are read past.
struct Attrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> uid, gid;
  std::optional<uint32_t> permissions;
  std::optional<uint32_t> atime, mtime;

  bool is_dir() const { return permissions && (*permissions & kTypeMask) == kTypeDir; }
  bool operator==(const Attrs&) const = default;
};

// One entry of an SSH_FXP_NAME reply; the name is the server's bytes, unchecked. Its long name (a
// line of "ls -l" for people to read) is not kept: a listing of a million entries would hold them all.
struct NameEntry {
  std::string name;
  Attrs attrs;
};

struct StatusReply {
  uint32_t code = FX_OK;
  std::string message;  // the server's bytes
};

// Builds one packet: the length and, for requests, the id are filled in by finish().
class PacketWriter {
 public:
  // A request packet of `type`; its id is given to finish().
  explicit PacketWriter(uint8_t type);
  // SSH_FXP_INIT with our version (it carries no id).
  static std::vector<uint8_t> init();

  PacketWriter& u8(uint8_t v);
  PacketWriter& u32(uint32_t v);
  PacketWriter& u64(uint64_t v);
  PacketWriter& string(std::string_view bytes);
  PacketWriter& string(std::span<const uint8_t> bytes);
  PacketWriter& attrs(const Attrs& a);

  uint8_t type() const { return type_; }
  // The packet with its length and the request id in place.
  std::vector<uint8_t> finish(uint32_t id) &&;

 private:
  PacketWriter() = default;
  uint8_t type_ = 0;
  std::vector<uint8_t> buf_;
};

// Reads the fields of one packet body; every read past the end fails (and keeps failing).
class PacketReader {
 public:
  explicit PacketReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::optional<uint8_t> u8();
  std::optional<uint32_t> u32();
  std::optional<uint64_t> u64();
  std::optional<std::string> string();
  // A string's bytes without copying them.
  std::optional<std::span<const uint8_t>> string_view();
  std::optional<Attrs> attrs();
  size_t remaining() const { return bytes_.size() - pos_; }

 private:
  bool take(size_t n);
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// One received packet: its type, its id (0 for SSH_FXP_VERSION) and the rest of its body.
struct Packet {
  uint8_t type = 0;
  uint32_t id = 0;
  std::vector<uint8_t> bytes;  // the whole packet without the length field
  size_t body_offset = 0;      // where the fields after the type (and id) begin

  std::span<const uint8_t> body() const { return std::span<const uint8_t>(bytes).subspan(body_offset); }
};

// Cuts the byte stream from the server into packets. Every byte is copied once, into its packet.
class PacketFramer {
 public:
  // Packets larger than this are a protocol error (the server is not speaking SFTP to us).
  static constexpr uint32_t kMaxPacket = 4u << 20;

  // The next bytes of the stream, read where they are: they must stay valid until next() has
  // returned nothing (bytes fed before that are kept in a copy of their own).
  void feed(std::span<const uint8_t> bytes);
  // The next complete packet; nothing when more bytes are needed. Sets error() on a length of zero,
  // above kMaxPacket, or a packet too short for its type and id.
  std::optional<Packet> next();
  bool error() const { return error_; }
  size_t buffered() const { return length_have_ + partial_.size() + fed_.size(); }
  // Once next() has returned nothing: the bytes still missing from the packet being gathered (or
  // from its length field).
  size_t needed() const { return in_packet_ ? want_ - partial_.size() : 4 - length_have_; }

 private:
  std::optional<Packet> finish(std::vector<uint8_t> bytes);

  std::span<const uint8_t> fed_;   // fed bytes not taken yet
  std::vector<uint8_t> own_;       // a copy fed_ points into, when bytes were fed before it ran out
  uint8_t length_[4] = {};         // the length field of the next packet, as far as it came
  size_t length_have_ = 0;
  bool in_packet_ = false;         // the length came; the packet's bytes are coming
  uint32_t want_ = 0;              // that packet's length
  std::vector<uint8_t> partial_;   // its bytes so far, when it spans more than one feed
  bool error_ = false;
};

// Replies, decoded from a packet's body; nothing when the body is malformed.
std::optional<StatusReply> decode_status(std::span<const uint8_t> body);
std::optional<std::string> decode_handle(std::span<const uint8_t> body);
// The data of an SSH_FXP_DATA reply, pointing into the body.
std::optional<std::span<const uint8_t>> decode_data(std::span<const uint8_t> body);
std::optional<std::vector<NameEntry>> decode_names(std::span<const uint8_t> body);
std::optional<Attrs> decode_attrs(std::span<const uint8_t> body);

struct VersionReply {
  uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
};
std::optional<VersionReply> decode_version(std::span<const uint8_t> body);

// The answer to the limits@openssh.com request (0: no limit stated).
struct Limits {
  uint64_t max_packet = 0, max_read = 0, max_write = 0, max_open_handles = 0;
};
std::optional<Limits> decode_limits(std::span<const uint8_t> body);

// The text of a failure status: the server's message (invalid UTF-8 replaced), or, when it sent
// none, a description of the code.
std::string status_text(const StatusReply& s);

}  // namespace sk::sftp
