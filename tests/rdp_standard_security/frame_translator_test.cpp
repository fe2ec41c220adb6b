/*
 * Plays both ends of a connection around a FrameTranslator: frames of a simulated server go in
 * through server_frame and frames of the plain client through client_frame. The path starts with
 * the Connect Response, which brings the server's key and random; the Client Info then raises a
 * question about that key, and its acceptance sends the encrypted random and sets up the session
 * keys. From there the translator adds encryption on the way out and removes it on the way in. The
 * test keeps its own RC4 state for each direction, which has to process encrypted PDUs in the
 * order they travel. The error cases use a new translator per group and enter the sequence at a
 * chosen point.
 */
#include <gtest/gtest.h>

#include "tests/rdp/bytes.hpp"

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "lib/files.hpp"
#include "rdp/standard_security/frame_translator.hpp"

using namespace sk::rdp;
using namespace sk::rdp::testing;

namespace {

// Drops the headers in front of the MCS user data, so the result starts at the security header if
// the frame has one. Meant for Send Data frames, not for fast-path ones.
Bytes payload_of(const Bytes& frame) {
  auto h = parse_mcs_send_data_header(frame);
  EXPECT_TRUE(h);
  return Bytes(frame.begin() + ptrdiff_t(h->header_length), frame.end());
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The server side of one connection: its RSA key, its random and the keys it derives.
struct FakeServer {
  // A 512-bit key gives a 64-byte modulus, which leaves room for the 32-byte client random as a
  // bare number.
  PkeyPtr key{EVP_RSA_gen(512), EVP_PKEY_free};
  std::array<uint8_t, 32> server_random{};
  // Kept little-endian, the order in which the certificate carries it and over which the
  // fingerprint is computed.
  Bytes modulus_le;
  uint32_t method;

  explicit FakeServer(uint32_t m) : method(m) {
    for (int k = 0; k < 32; ++k) server_random[size_t(k)] = uint8_t(0x40 + k);
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    modulus_le.resize(size_t(BN_num_bytes(n)));
    BN_bn2lebinpad(n, modulus_le.data(), int(modulus_le.size()));
    BN_free(n);
  }

  Bytes proprietary_certificate() const {
    Bytes c;
    append_u32le(c, 1);
    append_u32le(c, 1);
    append_u32le(c, 1);
    append_u16le(c, 6);
    // 20 bytes of fixed fields, 64 of modulus and 8 of zero padding: 92.
    append_u16le(c, uint16_t(20 + modulus_le.size() + 8));
    append_u32le(c, 0x31415352);
    append_u32le(c, uint32_t(modulus_le.size() + 8));
    // Counts the modulus without its padding, 64 * 8 = 512, whereas the length field before it
    // says 72. This is what tells the parser where the real modulus ends.
    append_u32le(c, uint32_t(modulus_le.size() * 8));
    append_u32le(c, uint32_t(modulus_le.size() - 1));
    append_u32le(c, 65537);
    c.insert(c.end(), modulus_le.begin(), modulus_le.end());
    c.insert(c.end(), 8, 0);
    append_u16le(c, 8);
    append_u16le(c, 72);
    c.insert(c.end(), 72, 0);
    return c;
  }

  // The announced method is a parameter, apart from the member, so the error tests can have the
  // same server offer FIPS or no encryption. Method 0 comes with level 0 and no random or
  // certificate; the others use level 2.
  Bytes connect_response(uint32_t m) const {
    Bytes core = hex("01 0C 0C 00 04 00 08 00 00 00 00 00");
    Bytes sec = hex("02 0C 00 00");
    append_u32le(sec, m);
    append_u32le(sec, m == 0 ? 0 : 2);
    if (m != 0) {
      Bytes cert = proprietary_certificate();
      append_u32le(sec, 32);
      append_u32le(sec, uint32_t(cert.size()));
      sec.insert(sec.end(), server_random.begin(), server_random.end());
      sec.insert(sec.end(), cert.begin(), cert.end());
    }
    // The block length can be filled in only after the certificate is appended; with this key it
    // is 52 + 184 = 236.
    put_u16le(sec, 2, uint16_t(sec.size()));
    Bytes net = hex("03 0C 08 00 EB 03 00 00");
    Bytes blocks = concat({core, sec, net});
    // This inner length is two bytes with the top bit set: 12 + 236 + 8 = 256 bytes of blocks
    // become 81 00. The wrapper around it uses the same form.
    Bytes ccr = concat({hex("14 76 0A 01 01 00 01 C0 00 4D 63 44 6E"),
                        Bytes{uint8_t(0x80 | (blocks.size() >> 8)), uint8_t(blocks.size())}, blocks});
    Bytes user = concat({hex("00 05 00 14 7C 00 01"), Bytes{uint8_t(0x80 | (ccr.size() >> 8)), uint8_t(ccr.size())}, ccr});
    // The outer layers use the other length form, 82 followed by two plain big-endian bytes, so
    // the two forms must not be mixed.
    Bytes body = concat({hex("0A 01 00 02 01 00 30 1A 02 01 22 02 01 03 02 01 00 02 01 01 02 01 00 02 01 01 02 03 00 FF F8 02 01 02 04 82"),
                         Bytes{uint8_t(user.size() >> 8), uint8_t(user.size())}, user});
    Bytes frame = concat({hex("03 00 00 00 02 F0 80 7F 66 82"), Bytes{uint8_t(body.size() >> 8), uint8_t(body.size())}, body});
    // The frame length at offset 2 is big-endian and counts the whole frame, including its own
    // header.
    put_u16be(frame, 2, uint16_t(frame.size()));
    return frame;
  }

  // The client random out of a Security Exchange payload (raw RSA with the private key).
  Bytes decrypt_exchange(ByteView payload) const {
    EXPECT_EQ(get_u16le(payload, 0), SEC_EXCHANGE_PKT);
    uint32_t len = get_u32le(payload, 4);
    // The length field counts the 64 bytes of RSA result and the 8 zero bytes after them; just the
    // first 64 go into the decryption below.
    EXPECT_EQ(len, modulus_le.size() + 8);
    EXPECT_EQ(payload.size(), 8 + len);
    Bytes be(payload.begin() + 8, payload.begin() + 8 + ptrdiff_t(modulus_le.size()));
    // The wire carries the number little-endian while OpenSSL works big-endian, so it is reversed
    // before the decryption and again after it.
    std::reverse(be.begin(), be.end());
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_decrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
    Bytes out(modulus_le.size());
    size_t out_len = out.size();
    EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), out.data(), &out_len, be.data(), be.size()), 1);
    std::reverse(out.begin(), out.end());
    // In little-endian order the random is in the lowest 32 bytes; what lies above them is cut
    // off.
    out.resize(32);
    return out;
  }
};

// Wraps a payload for user 1007, with kind choosing between a client request and a server
// indication. If the frame cannot be built, value() throws and the test fails.
Bytes send_data(uint8_t kind, uint16_t channel, const Bytes& payload) {
  return build_mcs_send_data(kind, 1007, channel, payload).value();
}

// Unwraps a client step that must yield frames. An error or a key question fails the test and
// gives an empty list, so callers check the size before they index it.
std::vector<Bytes> frames_of(tl::expected<FrameTranslator::ClientStep, std::string> step) {
  EXPECT_TRUE(step) << (step ? "" : step.error());
  if (!step) return {};
  auto* frames = std::get_if<std::vector<Bytes>>(&*step);
  EXPECT_TRUE(frames);
  return frames ? *frames : std::vector<Bytes>{};
}

// Handed to the translator's constructor, so the random recovered from the Security Exchange can
// be compared with a known value.
std::array<uint8_t, 32> fixed_random() {
  std::array<uint8_t, 32> r{};
  for (int k = 0; k < 32; ++k) r[size_t(k)] = uint8_t(0x10 + k);
  return r;
}

}  // namespace

TEST(FrameTranslator, FullExchangeAtEveryMethod) {
  for (uint32_t method : {kEncryptionMethod40Bit, kEncryptionMethod56Bit, kEncryptionMethod128Bit}) {
    SCOPED_TRACE(method);
    FakeServer server(method);
    FrameTranslator translator(fixed_random());

    // Connect Response: keys stored, the connector sees 0/0.
    auto cr = translator.server_frame(server.connect_response(method));
    ASSERT_TRUE(cr) << cr.error();
    auto sec = find_server_security_data(*cr);
    ASSERT_TRUE(sec);
    EXPECT_EQ(sec->encryption_method, 0u);
    EXPECT_EQ(sec->encryption_level, 0u);

    // Erect domain / attach user pass unchanged.
    Bytes erect = hex("03 00 00 0C 02 F0 80 04 01 00 01 00");
    EXPECT_EQ(frames_of(translator.client_frame(erect)), std::vector<Bytes>{erect});

    // Client Info asks for the key; its fingerprint is over the little-endian modulus.
    Bytes info_payload = concat({hex("40 00 00 00"), Bytes(40, 0x61)});
    // The payload begins with the flags 0x0040, which mark it as the Client Info, followed by 40
    // bytes of content.
    Bytes info = send_data(kMcsSendDataRequest, 1003, info_payload);
    auto step = translator.client_frame(info);
    ASSERT_TRUE(step);
    auto* q = std::get_if<FrameTranslator::KeyQuestion>(&*step);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->fingerprint, sk::cert_fingerprint_sha256(server.modulus_le));
    // The question sent nothing, so the same frame is passed again once the key is accepted.
    auto sent = translator.client_info_accepted(info);
    ASSERT_TRUE(sent) << sent.error();
    // The Security Exchange has to come first: the server needs the client random to derive the
    // keys that decrypt the Client Info behind it.
    ASSERT_EQ(sent->size(), 2u);
    auto xh = parse_mcs_send_data_header((*sent)[0]);
    ASSERT_TRUE(xh);
    EXPECT_EQ(xh->channel_id, 1003);
    EXPECT_EQ(xh->initiator, 1007);
    Bytes random = server.decrypt_exchange(payload_of((*sent)[0]));
    auto cr32 = fixed_random();
    EXPECT_EQ(random, Bytes(cr32.begin(), cr32.end()));

    // The server derives the same keys: its decrypt state is our encrypt state.
    auto skeys = legacy_derive_session_keys(random, server.server_random, method);
    Bytes info_wire = payload_of((*sent)[1]);
    // The original flag 0x0040 with the encryption flag 0x0008 added.
    EXPECT_EQ(get_u16le(info_wire, 0), 0x0048);
    // The encrypted content starts at 12, after 4 bytes of flags and 8 of MAC.
    Bytes plain(info_wire.begin() + 12, info_wire.end());
    rc4_apply(skeys.encrypt, plain, method);  // server decrypts with the client's encrypt key
    EXPECT_EQ(plain, Bytes(info_payload.begin() + 4, info_payload.end()));
    // The MAC is computed over the plaintext, so it can be compared only after the decryption
    // above.
    auto mac = legacy_mac(skeys.mac_key.view(), plain);
    EXPECT_EQ(Bytes(info_wire.begin() + 4, info_wire.begin() + 12), Bytes(mac.begin(), mac.end()));

    // A second Client Info is refused.
    auto again = translator.client_frame(info);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "chave do servidor rejeitada");

    // Server licensing PDU 0x0088, encrypted: reaches the connector as 0x0080 in the clear.
    Rc4State server_out = rc4_from_key(skeys.decrypt.initial_key.view());  // client's decrypt = server's encrypt
    Bytes lic_plain = hex("FF 03 10 00 07 00 00 00 02 00 00 00 F3 99 00 00");
    Bytes lic_enc = lic_plain;
    // server_out runs on from one server PDU to the next. Encrypting them in another order than
    // they are delivered would put the two keystreams out of step.
    rc4_apply(server_out, lic_enc, method);
    // 0x0088 is the licensing flag 0x0080 plus the encryption flag 0x0008. The eight bytes after
    // the header take the MAC's place and do not reach the connector.
    Bytes lic = send_data(kMcsSendDataIndication, 1003, concat({hex("88 00 00 00"), Bytes(8, 0xEE), lic_enc}));
    auto lic_out = translator.server_frame(lic);
    ASSERT_TRUE(lic_out) << lic_out.error();
    EXPECT_EQ(payload_of(*lic_out), concat({hex("80 00 00 00"), lic_plain}));
    // Licensing alone must not start the share phase; the Demand Active further down does.
    EXPECT_FALSE(translator.with_state([](TranslatorState& s) { return s.share_phase; }));

    // A client licensing PDU is sent unchanged.
    Bytes client_lic = send_data(kMcsSendDataRequest, 1003, hex("80 00 00 00 13 83 10 00"));
    // This PDU leaves in the clear and uses no keystream, so skeys.encrypt is still in step for
    // the Confirm Active.
    EXPECT_EQ(frames_of(translator.client_frame(client_lic)), std::vector<Bytes>{client_lic});

    // Demand Active, encrypted with 0x0008: reaches the connector without a header; share phase on.
    Bytes demand = hex("10 00 11 00 EA 03 01 00 01 00 01 00 00 00 00 00");
    Bytes demand_enc = demand;
    rc4_apply(server_out, demand_enc, method);
    auto da = translator.server_frame(send_data(kMcsSendDataIndication, 1003, concat({hex("08 00 00 00"), Bytes(8, 0), demand_enc})));
    ASSERT_TRUE(da) << da.error();
    EXPECT_EQ(payload_of(*da), demand);
    EXPECT_TRUE(translator.with_state([](TranslatorState& s) { return s.share_phase; }));

    // Confirm Active (first value = payload length) gets 08 00 00 00 added.
    Bytes confirm = hex("0C 00 13 00 EF 03 EA 03 01 00 00 00");
    // The first value, 0x000C, equals the payload's 12 bytes. That is how a PDU without a security
    // header is told from one that begins with flags.
    auto ca = frames_of(translator.client_frame(send_data(kMcsSendDataRequest, 1003, confirm)));
    ASSERT_EQ(ca.size(), 1u);
    Bytes ca_wire = payload_of(ca[0]);
    EXPECT_EQ(Bytes(ca_wire.begin(), ca_wire.begin() + 4), hex("08 00 00 00"));
    Bytes ca_plain(ca_wire.begin() + 12, ca_wire.end());
    // Second encrypted client PDU: the keystream continues where the Client Info left it, so this
    // works only if nothing in between was encrypted.
    rc4_apply(skeys.encrypt, ca_plain, method);
    EXPECT_EQ(ca_plain, confirm);
    // A virtual channel PDU always gets the header.
    Bytes vc = hex("05 00 00 00 03 00 00 00 01 02 03 04 05");
    auto vcf = frames_of(translator.client_frame(send_data(kMcsSendDataRequest, 1004, vc)));
    ASSERT_EQ(vcf.size(), 1u);
    EXPECT_EQ(parse_mcs_send_data_header(vcf[0])->channel_id, 1004);
    Bytes vc_wire = payload_of(vcf[0]);
    EXPECT_EQ(Bytes(vc_wire.begin(), vc_wire.begin() + 4), hex("08 00 00 00"));
    Bytes vc_plain(vc_wire.begin() + 12, vc_wire.end());
    rc4_apply(skeys.encrypt, vc_plain, method);
    EXPECT_EQ(vc_plain, vc);
    // A flow PDU (marker 0x8000) carries no header either.
    Bytes flow = hex("00 80 42 00 00 00");
    auto ff = frames_of(translator.client_frame(send_data(kMcsSendDataRequest, 1003, flow)));
    ASSERT_EQ(ff.size(), 1u);
    Bytes ff_wire = payload_of(ff[0]);
    // 4 bytes of flags, 8 of MAC and the 6 of the flow PDU. Its content is not decrypted here, so
    // skeys.encrypt lags behind from this point; a later content check would first have to run it
    // over these bytes.
    EXPECT_EQ(ff_wire.size(), 4 + 8 + flow.size());
    EXPECT_EQ(Bytes(ff_wire.begin(), ff_wire.begin() + 4), hex("08 00 00 00"));

    // Fast-path input: header byte gets FASTPATH_INPUT_ENCRYPTED, the body MAC + RC4.
    Bytes fp_in = hex("44 05 00 00 00");  // secure-checksum bit set: cleared on the way out
    auto fpo = frames_of(translator.client_frame(fp_in));
    ASSERT_EQ(fpo.size(), 1u);
    // 0x44 loses the checksum bit 0x40, gains the encryption bit 0x80 and keeps its low bits 0x04,
    // which gives 0x84.
    EXPECT_EQ(fpo[0][0], 0x84);
    // The 2 header bytes, 8 of MAC and 3 of body: the length grows from 5 to 13.
    EXPECT_EQ(fpo[0][1], uint8_t(2 + 8 + 3));

    // Server fast-path output, encrypted: the connector sees the header byte's flags cleared.
    Bytes update = hex("01 02 03 04 05 06");
    Bytes update_enc = update;
    rc4_apply(server_out, update_enc, method);
    Bytes fp_out = concat({Bytes{0x80 | 0x40, 0}, Bytes(8, 0), update_enc});
    // The length counts the whole frame, 2 + 8 + 6 = 16, so it is set once the parts are joined.
    fp_out[1] = uint8_t(fp_out.size());
    auto got = translator.server_frame(fp_out);
    ASSERT_TRUE(got) << got.error();
    // Without the MAC the length has to be rewritten as well: 2 + 6 = 8.
    EXPECT_EQ(*got, concat({Bytes{0x00, uint8_t(2 + update.size())}, update}));
  }
}

TEST(FrameTranslator, ServerErrors) {
  FakeServer server(kEncryptionMethod128Bit);
  {
    FrameTranslator b(fixed_random());
    auto r = b.server_frame(server.connect_response(kEncryptionMethodFips));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "o servidor exige criptografia FIPS no modo RDP antigo, que o Skarvel não suporta");
  }
  {
    FrameTranslator b(fixed_random());
    auto r = b.server_frame(server.connect_response(kEncryptionMethodNone));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNoEncryptionText);
  }
  {
    // Before the keys: encrypted PDUs and fast-path frames are refused; a 9-byte fast-path frame is truncated.
    FrameTranslator b(fixed_random());
    // Sets the method without a Connect Response, so the translator treats the connection as
    // encrypted while it has neither a server key nor session keys.
    b.with_state([](TranslatorState& s) { s.encryption_method = 2; });
    // Twelve bytes after the flags are enough for a MAC, so this gets as far as the check for
    // keys; the seven in the next case are not, and the length error comes first.
    auto r = b.server_frame(send_data(kMcsSendDataIndication, 1003, concat({hex("08 00 00 00"), Bytes(12, 0)})));
    EXPECT_EQ(r.error(), "dados cifrados antes das chaves");
    r = b.server_frame(send_data(kMcsSendDataIndication, 1003, concat({hex("08 00 00 00"), Bytes(7, 0)})));
    EXPECT_EQ(r.error(), "PDU cifrado truncado");
    r = b.server_frame(send_data(kMcsSendDataIndication, 1003, hex("08")));
    EXPECT_EQ(r.error(), "PDU sem cabeçalho de segurança");
    // Two header bytes and 7 more cannot hold the 8-byte MAC. The 10-byte frame below just can, so
    // it fails on the missing keys instead.
    r = b.server_frame(concat({hex("80 09"), Bytes(7, 0)}));
    EXPECT_EQ(r.error(), "quadro fast-path truncado");
    r = b.server_frame(concat({hex("80 0A"), Bytes(8, 0)}));
    EXPECT_EQ(r.error(), "dados cifrados antes das chaves");
    // Unencrypted fast-path output passes unchanged.
    Bytes plain = hex("00 04 01 02");
    EXPECT_EQ(b.server_frame(plain).value(), plain);
  }
  {
    // Client PDUs before the keys and a Client Info without a server key.
    FrameTranslator b(fixed_random());
    b.with_state([](TranslatorState& s) { s.encryption_method = 2; });
    // Without a server key there is nothing to ask the user about, so the Client Info ends in an
    // error and not in a key question.
    auto r = b.client_frame(send_data(kMcsSendDataRequest, 1003, hex("40 00 00 00 01")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "o servidor não enviou a chave RSA");
    // Channel 1004 is a virtual channel, whose data has to be encrypted whatever its first bytes
    // are, so it cannot pass without keys.
    r = b.client_frame(send_data(kMcsSendDataRequest, 1004, hex("01 02 03")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "chaves de sessão ainda não definidas");
  }
  {
    // A bad certificate ends the server side with the certificate's text.
    FakeServer s2(kEncryptionMethod128Bit);
    Bytes cr = s2.connect_response(kEncryptionMethod128Bit);
    // The search runs on the untranslated frame, since its offset is needed to reach the
    // certificate inside it.
    auto sec = find_server_security_data(cr);
    ASSERT_TRUE(sec);
    // The certificate starts 52 bytes into the block, and its magic is 16 bytes further on.
    cr[sec->offset + 52 + 16] = 'X';  // the RSA1 magic
    FrameTranslator b(fixed_random());
    auto r = b.server_frame(cr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "chave RSA do servidor em formato desconhecido");
  }
}
