// Byte-level pieces: rectangle merging and flushing, fast-path input, connection error texts,
// CredSSP encodings, the Connect Initial rewrite and the Shutdown Request; and loading the protocol
// library's module.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/fixtures/process.hpp"

#include "rdp/credssp.hpp"
#include "rdp/errors.hpp"
#include "rdp/input_pdu.hpp"
#include "rdp/protocol_library.hpp"
#include "rdp/rects.hpp"
#include "rdp/relay.hpp"
#include "rdp/wire.hpp"

using namespace sk;

// Checks the byte-level helpers by comparing their results with hand-computed bytes, sizes and
// texts. The cases share no state, except that the input encoder tests feed events to one encoder
// in order, because it remembers which keys and buttons are held. Several builders are paired with
// their parsers, so a value is encoded, read back and compared. The rewrite, flush and merge cases
// use sizes one unit either side of a limit. The last case loads the protocol library from its
// normal place, then from a path that is first absent and then holds plain text.
TEST(RdpRects, MergeTable) {
  struct Case {
    std::vector<DirtyRect> list;
    DirtyRect add;
    std::vector<DirtyRect> want;
  };
  // Rectangle edges are inclusive. In the first case one ends at row 4 and the other starts at row
  // 5, and columns 10 and 11 are neighbours too, so no pixel lies between them and they join. The
  // last case sits at 65535, where adding 1 to an edge in 16 bits would wrap to 0.
  const Case cases[] = {
      {{{11, 0, 20, 4}}, {5, 5, 10, 10}, {{5, 0, 20, 10}}},              // touch at a corner
      {{{11, 0, 20, 3}}, {5, 5, 10, 10}, {{11, 0, 20, 3}, {5, 5, 10, 10}}},  // row 4 between
      {{{0, 0, 10, 10}}, {12, 12, 13, 13}, {{0, 0, 10, 10}, {12, 12, 13, 13}}},
      {{{0, 0, 65535, 65535}}, {65535, 65535, 65535, 65535}, {{0, 0, 65535, 65535}}},
  };
  for (const auto& c : cases) {
    auto l = c.list;
    merge_dirty_rect(l, c.add);
    EXPECT_EQ(l, c.want);
  }
  std::vector<DirtyRect> l;
  // Columns i*10 and i*10+1 leave eight free columns before the next rectangle, so none of the
  // sixteen join.
  for (uint16_t i = 0; i < 16; ++i) merge_dirty_rect(l, {uint16_t(i * 10), 0, uint16_t(i * 10 + 1), 1});
  EXPECT_EQ(l.size(), 16u);
  // A seventeenth separate rectangle collapses the list into one bounding box, which runs from the
  // first corner 0,0 to the new 501,501.
  merge_dirty_rect(l, {500, 500, 501, 501});
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], (DirtyRect{0, 0, 501, 501}));
}

TEST(RdpRects, FlushClipsAndDrops) {
  const uint16_t W = 1024, H = 768;
  std::vector<uint8_t> image(size_t(W) * H * 4);
  // A changing pattern lets a copy from the wrong column show up. The first pixel checked has
  // source alpha 117, so finding 0xFF there proves it was overwritten.
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7);
  auto rx = make_mailbox<UiMessage>();
  UiSender tx(rx);
  // The first rectangle is cut to columns 1000 to 1023 and rows 700 to 767, giving 24 by 68. The
  // second starts at column 1024, one past the last, so it yields no message.
  std::vector<DirtyRect> pending{{1000, 700, 1100, 800}, {1024, 0, 1030, 5}};
  flush_pending_rects(pending, image, W * 4, W, H, tx);
  EXPECT_TRUE(pending.empty());
  auto msg = rx->try_pop();
  ASSERT_TRUE(msg && std::holds_alternative<PixelMessage>(*msg));
  EXPECT_FALSE(rx->try_pop());
  const std::vector<uint8_t>* m = &std::get<PixelMessage>(*msg).bytes;
  // The header follows the one kind byte, so pixels start at 9: one byte plus four 16-bit fields.
  // The total is 9 + 6528 = 6537 bytes.
  auto hdr = rdp_header4(1000, 700, 24, 68);
  EXPECT_TRUE(std::equal(hdr.begin(), hdr.end(), m->begin() + 1));
  ASSERT_EQ(m->size(), 9u + 24 * 68 * 4);
  // First row, first pixel: colour copied, alpha forced opaque.
  size_t off = (size_t(700) * W + 1000) * 4;
  EXPECT_EQ((*m)[9], image[off]);
  EXPECT_EQ((*m)[10], image[off + 1]);
  EXPECT_EQ((*m)[12], 0xFF);
  // Last row starts at row 767.
  size_t last = (size_t(767) * W + 1000) * 4;
  // Rows are packed without the image's stride: row 67 starts 67 * 96 = 6432 bytes into the
  // pixels.
  EXPECT_EQ((*m)[9 + 67 * 24 * 4], image[last]);
}

TEST(RdpInputPdu, EventsTable) {
  InputEncoder enc;
  auto ev = [&](const char* j) { return enc.events(*deserialize_rdp_input(Json::parse(j)), 1024, 768); };
  // Positions outside the 1024 by 768 desktop are clamped to its last pixel, 1023,767.
  auto mv = ev(R"({"type":"move","x":5000,"y":5000})");
  ASSERT_EQ(mv.size(), 1u);
  EXPECT_EQ(mv[0].a, 0x0800);
  EXPECT_EQ(mv[0].x, 1023);
  EXPECT_EQ(mv[0].y, 767);
  // One event carries at most 255 steps of wheel travel, so 300 is split into 255 and 45.
  auto w = ev(R"({"type":"wheel","x":1,"y":1,"delta":300})");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].a, 0x0200 | 255);
  EXPECT_EQ(w[1].a, 0x0200 | 45);
  // -600 becomes -255, -255 and -90. In nine bits -255 is 512 - 255 = 0x101, where 0x100 is the
  // sign bit; -90 is 0x1A6.
  w = ev(R"({"type":"wheel","x":1,"y":1,"delta":-600})");
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].a, 0x0200 | 0x0100 | 0x01);  // -255 as 9-bit two's complement
  EXPECT_EQ(w[2].a, 0x0200 | 0x0100 | (uint16_t(-90) & 0xFF));
  EXPECT_TRUE(ev(R"({"type":"wheel","x":1,"y":1,"delta":0})").empty());
  // Bit 0x8000 marks a press and the other bit names the button, so the release of button 2 is
  // 0x2000 alone.
  EXPECT_EQ(ev(R"({"type":"button","x":1,"y":1,"button":1,"down":true})")[0].a, 0xC000);
  EXPECT_EQ(ev(R"({"type":"button","x":1,"y":1,"button":2,"down":false})")[0].a, 0x2000);
  auto x = ev(R"({"type":"button","x":1,"y":1,"button":3,"down":true})");
  EXPECT_EQ(x[0].code, FpEvent::MouseX);
  EXPECT_EQ(x[0].a, 0x8001);
  EXPECT_TRUE(ev(R"({"type":"button","x":1,"y":1,"button":7,"down":true})").empty());
  // The flags combine release, 0x01, with extended key, 0x02.
  EXPECT_EQ(ev(R"({"type":"key","code":29,"ext":true,"down":false})")[0].flags, 0x03);

  // A fresh encoder is needed, since the first one still has buttons 1 and 3 down and would add
  // them to the releases counted below.
  InputEncoder e2;
  auto ev2 = [&](const char* j) { return e2.events(*deserialize_rdp_input(Json::parse(j)), 1024, 768); };
  ev2(R"({"type":"key","code":42,"down":true})");
  ev2(R"({"type":"key","code":29,"ext":true,"down":true})");
  ev2(R"({"type":"button","x":30,"y":40,"button":0,"down":true})");
  // Keys are released before buttons. The button's release is 0x1000 without the press bit, sent
  // at the position of its press.
  auto rel = ev2(R"({"type":"releaseAll"})");
  ASSERT_EQ(rel.size(), 3u);
  EXPECT_EQ(rel[2].a, 0x1000);
  EXPECT_EQ(rel[2].x, 30);
  // The first releaseAll emptied the held set, so repeating it produces nothing.
  EXPECT_TRUE(ev2(R"({"type":"releaseAll"})").empty());

  // One PDU: header byte with the event count, the length, the events.
  auto pdu = encode_fast_path_input(rel);
  // The event count sits above the two lowest bits, so three events give 12.
  EXPECT_EQ(pdu[0], 3 << 2);
  EXPECT_EQ(pdu[1], pdu.size());
  EXPECT_EQ(pdu[2], 0x03);  // scancode release of the extended key 29 first (set order)
  EXPECT_EQ(pdu[3], 29);
}

// The width is rounded down to an even number and both sides are held within 200 to 8192. The
// height may stay odd, as 1001 does.
TEST(RdpInputPdu, ResizeRequest) {
  EXPECT_EQ(rdp_resize_request(1001, 150), std::make_pair(uint16_t(1000), uint16_t(200)));
  EXPECT_EQ(rdp_resize_request(9000, 9000), std::make_pair(uint16_t(8192), uint16_t(8192)));
  EXPECT_EQ(rdp_resize_request(201, 7), std::make_pair(uint16_t(200), uint16_t(200)));
  EXPECT_EQ(rdp_resize_request(1000, 1001), std::make_pair(uint16_t(1000), uint16_t(1001)));
}

TEST(RdpErrors, FriendlyTexts) {
  EXPECT_EQ(rdp_friendly_error(ConnectError::negotiation(2)), rdp_legacy_only_error());
  EXPECT_EQ(rdp_friendly_error(ConnectError::negotiation(1)), "o servidor exige TLS: em Avançado → Segurança, use Automático");
  EXPECT_EQ(rdp_friendly_error(ConnectError::negotiation(5)),
            "o servidor exige NLA: em Avançado → Segurança, use Automático ou Somente NLA");
  // Comparing rfind at position 0 with 0 tests only how the text starts; what follows the context
  // is left open.
  EXPECT_EQ(rdp_friendly_error(ConnectError::negotiation(3)).rfind(
                "o servidor recusou o tipo de segurança escolhido (tente outro em Avançado → Segurança) — [negotiation]", 0),
            0u);
  // For this kind the hint comes first, then the context in brackets, then the technical detail.
  auto c = rdp_friendly_error(ConnectError::make("CredSSP", ConnectError::Kind::Credssp, "x"));
  EXPECT_EQ(c, "autenticação recusada (usuário, senha ou domínio incorretos?) — [CredSSP] CredSSP: x");
  EXPECT_EQ(rdp_friendly_error(ConnectError::make("KDC (TCP)", ConnectError::Kind::Custom, {}, {"Connection refused"})),
            "[KDC (TCP)] custom error: Connection refused");
  EXPECT_EQ(rdp_friendly_error(ConnectError::make("read", ConnectError::Kind::Decode)), "[read] decode error");
  EXPECT_EQ(rdp_friendly_error(ConnectError::make("x", ConnectError::Kind::AccessDenied)),
            "acesso negado: o usuário não tem permissão de acesso remoto");
}

TEST(RdpWire, FramesNegotiationAndRewrites) {

  // The 19 in the TPKT header counts the whole packet, and 14 counts what follows that byte. The
  // trailing 3 is both protocols combined.
  auto cr = build_x224_connection_request(kProtoSsl | kProtoHybrid);
  Bytes want{3, 0, 0, 19, 14, 0xE0, 0, 0, 0, 0, 0, 1, 0, 8, 0, 3, 0, 0, 0};
  EXPECT_EQ(cr, want);
  auto cc = parse_x224_confirm(build_x224_confirm(0x1F, kProtoHybrid));
  ASSERT_TRUE(cc);
  EXPECT_TRUE(cc->has_negotiation);
  EXPECT_EQ(cc->selected_protocol, kProtoHybrid);
  EXPECT_EQ(cc->flags, 0x1F);
  Bytes fail{3, 0, 0, 19, 14, 0xD0, 0, 0, 0x12, 0x34, 0, 3, 0, 8, 0, 2, 0, 0, 0};
  cc = parse_x224_confirm(fail);
  ASSERT_TRUE(cc && cc->failure);
  EXPECT_EQ(cc->failure_code, 2u);
  // An 11-byte confirm ends before any negotiation block; it still parses, and the caller must
  // look at has_negotiation.
  Bytes old{3, 0, 0, 11, 6, 0xD0, 0, 0, 0x12, 0x34, 0};
  cc = parse_x224_confirm(old);
  ASSERT_TRUE(cc);
  EXPECT_FALSE(cc->has_negotiation);

  // Connect Initial: core blocks of 216..512 get serverSelectedProtocol; security blocks of 12 get methods.
  Bytes ci(9 + 216 + 12 + 4 + 215, 0);
  ci[0] = 3;
  ci[7] = 0x7F;
  ci[8] = 0x65;
  // The blocks lie end to end at offsets 9, 225 and 241, and the last ends at 456, the buffer's
  // size.
  size_t core = 9, sec = 9 + 216, core2 = 9 + 216 + 12 + 4;
  put_u16le(ci, core, 0xC001);
  put_u16le(ci, core + 2, 216);
  put_u16le(ci, sec, 0xC002);
  put_u16le(ci, sec + 2, 12);
  // The protocol field takes bytes 212 to 215, so a block needs 216 bytes. This one has 215, and
  // its marker must survive the rewrite.
  put_u16le(ci, core2, 0xC001);
  put_u16le(ci, core2 + 2, 215);
  put_u32le(ci, core2 + 212 - 4, 0x77777777);
  rewrite_connect_initial(ci, 2, 0x0B);
  EXPECT_EQ(get_u32le(ci, core + 212), 2u);
  EXPECT_EQ(get_u32le(ci, sec + 4), 0x0Bu);
  EXPECT_EQ(get_u32le(ci, core2 + 212 - 4), 0x77777777u);

  auto sd = build_shutdown_request(1007, 1003, 0x103EA);
  auto h = parse_mcs_send_data_header(sd);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->mcs_kind, kMcsSendDataRequest);
  // The MCS header stores the user id less 1001, so 1007 appears as 6, while the share header
  // below carries it whole.
  EXPECT_EQ(h->initiator, 6);
  EXPECT_EQ(h->channel_id, 1003);
  std::span<const uint8_t> p(sd.data() + h->header_length, sd.size() - h->header_length);
  ASSERT_EQ(p.size(), 18u);
  EXPECT_EQ(get_u16le(p, 0), 18);
  EXPECT_EQ(get_u16le(p, 2), 0x17);
  EXPECT_EQ(get_u16le(p, 4), 1007);
  EXPECT_EQ(get_u32le(p, 6), 0x103EAu);
  EXPECT_EQ(p[14], 0x24);

  // The three reason bits straddle two bytes: the low two of 0x21 and the top one of 0x80 give
  // 011, which is 3. With 0x20 they give 001, which is 1.
  Bytes dpum{3, 0, 0, 9, 2, 0xF0, 0x80, 0x21, 0x80};
  EXPECT_EQ(*disconnect_ultimatum_reason(dpum), "user initiated disconnect");
  dpum[8] = 0x80;
  dpum[7] = 0x20;
  EXPECT_EQ(*disconnect_ultimatum_reason(dpum), "server initiated disconnect");
}

TEST(RdpCredssp, Encodings) {
  TsRequest r;
  r.version = 6;
  r.nego_token = Bytes{1, 2, 3};
  r.client_nonce = Bytes(32, 0xAB);
  auto der = encode_ts_request(r);
  // SEQUENCE { [0] INTEGER 6, [1] SEQUENCE OF SEQUENCE { [0] OCTET STRING }, [5] OCTET STRING }
  Bytes head{0x30, 0x36, 0xA0, 0x03, 0x02, 0x01, 0x06, 0xA1, 0x0B, 0x30, 0x09, 0x30, 0x07, 0xA0, 0x05, 0x04, 0x03, 1, 2, 3};
  // The first 20 bytes plus 36 for the tagged nonce make 56, which is the two-byte header and
  // 0x36.
  ASSERT_EQ(der.size(), 2u + 0x36);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), der.begin()));
  EXPECT_EQ(der[20], 0xA5);
  auto back = decode_ts_request(der);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, 6u);
  EXPECT_EQ(*back->nego_token, (Bytes{1, 2, 3}));
  EXPECT_EQ(*back->client_nonce, Bytes(32, 0xAB));
  EXPECT_FALSE(back->pub_key_auth);

  TsRequest e;
  e.version = 3;
  // The top bit is set, so the value must come back unsigned and not as a negative INTEGER.
  e.error_code = 0xC000006D;
  auto eb = decode_ts_request(encode_ts_request(e));
  ASSERT_TRUE(eb && eb->error_code);
  EXPECT_EQ(*eb->error_code, 0xC000006Du);
  // The sequence announces five bytes but one follows, so decoding must fail.
  EXPECT_FALSE(decode_ts_request(Bytes{0x30, 0x05, 0xA0}));

  auto creds = encode_ts_credentials("D", "u", "p");
  // SEQUENCE { [0] INTEGER 1, [1] OCTET STRING { SEQUENCE { [0] "D", [1] "u", [2] "p" } } } in UTF-16LE.
  Bytes want{0x30, 0x1D, 0xA0, 0x03, 0x02, 0x01, 0x01, 0xA1, 0x16, 0x04, 0x14, 0x30, 0x12,
             0xA0, 0x04, 0x04, 0x02, 'D', 0, 0xA1, 0x04, 0x04, 0x02, 'u', 0, 0xA2, 0x04, 0x04, 0x02, 'p', 0};
  EXPECT_EQ(creds, want);
  EXPECT_EQ(credssp_binding_hash(true, Bytes(32, 0), Bytes{1}).size(), 32u);
  // The flag selects the direction, and the same nonce and key must hash differently each way.
  EXPECT_NE(credssp_binding_hash(true, Bytes(32, 0), Bytes{1}), credssp_binding_hash(false, Bytes(32, 0), Bytes{1}));
}

// The module beside the program loads (once: the same library each time); a missing file, or one
// that is no library, is the loader's text naming it, and the next attempt tries again.
TEST(RdpProtocolLibrary, LoadsFromBesideTheProgramAndNamesWhatIsMissing) {
  auto first = load_rdp_protocol_library();
  ASSERT_TRUE(first) << first.error();
  auto again = load_rdp_protocol_library();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*first, *again);

  sk::testing::TempDir dir("rdp-module");
  auto missing = (dir / "skarvel-rdp.so").string();
  auto none = load_rdp_protocol_library_from(missing);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find(missing), std::string::npos) << none.error();

  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // load below.
  std::ofstream(missing) << "not a library";
  auto bad = load_rdp_protocol_library_from(missing);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find(missing), std::string::npos) << bad.error();
}
