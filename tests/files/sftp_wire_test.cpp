// The SFTP packet codec on input that real servers seldom send: packets cut anywhere, lengths that
// lie, extended attributes, statuses without a message.
#include <gtest/gtest.h>

#include "files/sftp/wire.hpp"

using namespace sk;
using namespace sk::sftp;

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(uint8_t(b));
  return out;
}

// A reply packet as a server would frame it: length, type, id, body.
std::vector<uint8_t> reply(uint8_t type, uint32_t id, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  uint32_t len = uint32_t(5 + body.size());
  for (int s : {24, 16, 8, 0}) out.push_back(uint8_t(len >> s));
  out.push_back(type);
  for (int s : {24, 16, 8, 0}) out.push_back(uint8_t(id >> s));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

TEST(SftpWire, FramerTakesPacketsCutAnywhere) {
  std::vector<uint8_t> stream;
  for (uint32_t id = 1; id <= 3; ++id) {
    auto p = reply(FXP_STATUS, id, bytes({0, 0, 0, 0}));
    stream.insert(stream.end(), p.begin(), p.end());
  }
  auto version = bytes({0, 0, 0, 5, FXP_VERSION, 0, 0, 0, 3});
  stream.insert(stream.end(), version.begin(), version.end());
  for (size_t piece : {size_t(1), size_t(3), size_t(7), stream.size()}) {
    SCOPED_TRACE(piece);
    PacketFramer f;
    std::vector<uint32_t> ids;
    std::vector<uint8_t> types;
    std::vector<Packet> packets;
    for (size_t pos = 0; pos < stream.size(); pos += piece) {
      // Each piece in a buffer of its own that the next read overwrites, as the session's reader does.
      std::vector<uint8_t> buf(stream.begin() + long(pos), stream.begin() + long(std::min(pos + piece, stream.size())));
      f.feed(buf);
      while (auto p = f.next()) packets.push_back(std::move(*p));
      std::fill(buf.begin(), buf.end(), 0xEE);
    }
    EXPECT_FALSE(f.error());
    EXPECT_EQ(f.buffered(), 0u);
    for (const auto& p : packets) {
      ids.push_back(p.id);
      types.push_back(p.type);
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 0}));
    EXPECT_EQ(types, (std::vector<uint8_t>{FXP_STATUS, FXP_STATUS, FXP_STATUS, FXP_VERSION}));
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(decode_status(packets[2].body())->code, 0u);
    EXPECT_EQ(decode_version(packets[3].body())->version, 3u);
  }
}

TEST(SftpWire, FramerKeepsBytesFedBeforeTheLastWereTaken) {
  // Two feeds before the packets are taken: the first feed's buffer is overwritten by then.
  auto one = reply(FXP_STATUS, 7, bytes({0, 0, 0, 1}));
  auto two = reply(FXP_STATUS, 8, bytes({0, 0, 0, 0}));
  std::vector<uint8_t> stream = one;
  stream.insert(stream.end(), two.begin(), two.end());
  PacketFramer f;
  std::vector<uint8_t> first(stream.begin(), stream.begin() + 6);
  f.feed(first);
  f.feed(std::span<const uint8_t>(stream).subspan(6));
  std::fill(first.begin(), first.end(), 0xEE);
  EXPECT_EQ(f.buffered(), stream.size());
  auto a = f.next();
  auto b = f.next();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(f.next());
  EXPECT_EQ(a->id, 7u);
  EXPECT_EQ(decode_status(a->body())->code, 1u);
  EXPECT_EQ(b->id, 8u);
  EXPECT_EQ(f.buffered(), 0u);
}

TEST(SftpWire, FramerRefusesLengthsNoServerSends) {
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
  };
  for (const Case& c : std::vector<Case>{
           {"zero length", bytes({0, 0, 0, 0})},
           {"beyond the limit", bytes({0, 0x40, 0, 1})},
           {"a reply too short for its id", bytes({0, 0, 0, 2, FXP_STATUS, 0})},
           {"text where a packet belongs", bytes({'h', 'e', 'l', 'l', 'o', '\n'})},
       }) {
    SCOPED_TRACE(c.what);
    PacketFramer f;
    f.feed(c.input);
    EXPECT_FALSE(f.next());
    EXPECT_TRUE(f.error());
  }
}

TEST(SftpWire, NamesAndAttributes) {
  // One entry with every attribute and two extended pairs, then one with none.
  std::vector<uint8_t> body = bytes({0, 0, 0, 2});
  auto str = [&](std::string_view s) {
    for (int sh : {24, 16, 8, 0}) body.push_back(uint8_t(s.size() >> sh));
    body.insert(body.end(), s.begin(), s.end());
  };
  auto u32 = [&](uint32_t v) {
    for (int sh : {24, 16, 8, 0}) body.push_back(uint8_t(v >> sh));
  };
  str("a\xff");
  str("long");
  u32(FILEXFER_ATTR_SIZE | FILEXFER_ATTR_UIDGID | FILEXFER_ATTR_PERMISSIONS | FILEXFER_ATTR_ACMODTIME |
      FILEXFER_ATTR_EXTENDED);
  u32(1), u32(2);  // size 2^32 + 2
  u32(1000), u32(1001);
  u32(0100644);
  u32(7), u32(9);
  u32(2);
  str("k1"), str("v1"), str("k2"), str("v2");
  str("b"), str("b"), u32(0);
  auto names = decode_names(body);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[0].name, "a\xff");  // the server's bytes, untouched
  Attrs want{(uint64_t(1) << 32) + 2, 1000, 1001, 0100644, 7, 9};
  EXPECT_EQ((*names)[0].attrs, want);
  EXPECT_EQ((*names)[1].attrs, Attrs{});

  // A count the body cannot hold is refused before anything is reserved for it.
  auto lying = bytes({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0});
  EXPECT_FALSE(decode_names(lying));
  // Cut anywhere inside: refused.
  for (size_t cut = 4; cut < body.size(); ++cut)
    EXPECT_FALSE(decode_names(std::span<const uint8_t>(body).first(cut))) << cut;
}

TEST(SftpWire, StatusTexts) {
  EXPECT_EQ(decode_status(bytes({0, 0, 0, 2}))->code, FX_NO_SUCH_FILE);  // no message at all
  EXPECT_EQ(status_text(*decode_status(bytes({0, 0, 0, 2}))), "arquivo ou pasta inexistente");
  auto with_text = bytes({0, 0, 0, 4, 0, 0, 0, 3, 'x', 0xc3, '!', 0, 0, 0, 0});
  EXPECT_EQ(status_text(*decode_status(with_text)), "x\xEF\xBF\xBD!");
  EXPECT_FALSE(decode_status(bytes({0, 0, 0, 4, 0, 0, 0, 9, 'x'})));
}

TEST(SftpWire, RequestEncoding) {
  PacketWriter w(FXP_OPEN);
  w.string("/a").u32(FXF_WRITE | FXF_CREAT | FXF_TRUNC).attrs(Attrs{});
  auto p = std::move(w).finish(0x01020304);
  EXPECT_EQ(p, bytes({0, 0, 0, 19, FXP_OPEN, 1, 2, 3, 4, 0, 0, 0, 2, '/', 'a', 0, 0, 0, 0x1a, 0, 0, 0, 0}));
  EXPECT_EQ(PacketWriter::init(), bytes({0, 0, 0, 5, FXP_INIT, 0, 0, 0, 3}));
}
