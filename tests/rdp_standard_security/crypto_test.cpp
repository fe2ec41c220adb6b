/*
 * Pins down the cryptography of standard RDP security with known answers and round trips: session
 * keys, the RC4 stream and its key updates, the MAC, the RSA wrapping of the client random, and
 * the parsers that get the server's key out of a certificate or a Connect Response. Fixed randoms
 * feed the derivation, so the expected hex holds only for those bytes. Certificates are built in
 * memory, either with OpenSSL or field by field, and then damaged at known offsets to reach a
 * given error text. RC4 state changes with use, so tests that count PDUs derive a separate set of
 * keys for side checks.
 */
#include <gtest/gtest.h>

#include "tests/rdp/bytes.hpp"

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "lib/files.hpp"
#include "rdp/standard_security/crypto.hpp"

using namespace sk::rdp;
using namespace sk::rdp::testing;

namespace {

// Gives lowercase hex without separators, so expected strings must be written that way; 0xA0
// becomes "a0".
std::string to_hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// The known answers below depend on these exact bytes, as they do on server_random(); changing
// either one invalidates the hex tables.
Bytes client_random() {
  Bytes cr(32);
  for (int k = 0; k < 32; ++k) cr[size_t(k)] = uint8_t(k);
  return cr;
}
Bytes server_random() {
  Bytes sr(32);
  for (int k = 0; k < 32; ++k) sr[size_t(k)] = uint8_t(0xA0 + k);
  return sr;
}

// --- certificates made on the spot --------------------------------------------------------------------
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// EVP_RSA_gen uses the public exponent 65537, which is why the parsed exponent is later expected
// to be 010001.
PkeyPtr rsa_key(unsigned bits) { return PkeyPtr(EVP_RSA_gen(bits), EVP_PKEY_free); }
PkeyPtr ec_key() { return PkeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// Borrows the key and returns the DER encoding of a certificate valid for one hour. Subject,
// issuer and public key have to be in place before X509_sign, because the signature covers them.
Bytes self_signed_der(EVP_PKEY* key) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("srv"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free after the copy.
  int len = i2d_X509(x, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// Reads the modulus straight from the OpenSSL key, as an independent value to compare with the
// parser's result. The BIGNUM is allocated by the getter and freed here; the buffer has exactly
// its byte count, so no zero padding is added.
Bytes modulus_le(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  Bytes out(size_t(BN_num_bytes(n)));
  BN_bn2lebinpad(n, out.data(), int(out.size()));
  BN_free(n);
  return out;
}

// Lays out version 2, the blob count, then a 32-bit length before the bytes of each blob. The
// count therefore sits at offset 4 and the first blob's length at offset 8, which the error table
// relies on when it patches a chain.
Bytes x509_chain(std::vector<Bytes> blobs) {
  Bytes out(8, 0);
  put_u32le(out, 0, 2);
  put_u32le(out, 4, uint32_t(blobs.size()));
  for (auto& b : blobs) {
    append_u32le(out, uint32_t(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  }
  out.insert(out.end(), 8, 0);  // padding
  return out;
}

// CERT_CHAIN_VERSION_1 with an RSA1 public key blob and a signature blob.
Bytes proprietary(uint32_t version, Bytes modulus_le_padded, uint32_t bitlen, uint32_t exponent) {
  // The fields land at fixed offsets: key blob type at 12, magic at 16, modulus length at 20, bit
  // length at 24, exponent at 32 and modulus at 36. The error table cuts and patches by these
  // offsets, so a field added or resized here would move its cases.
  Bytes c;
  append_u32le(c, version);
  append_u32le(c, 1);  // dwSigAlgId
  append_u32le(c, 1);  // dwKeyAlgId
  append_u16le(c, 6);  // BB_RSA_KEY_BLOB
  // The 20 bytes are the five 32-bit fields from the magic to the exponent; a 72-byte padded
  // modulus gives a blob length of 92.
  append_u16le(c, uint16_t(20 + modulus_le_padded.size()));
  // Written little-endian this gives the bytes 52 53 41 31, "RSA1".
  append_u32le(c, 0x31415352);
  append_u32le(c, uint32_t(modulus_le_padded.size()));
  append_u32le(c, bitlen);
  // For 512 bits this is 63. For the case with bit length 0 the unsigned subtraction wraps to
  // 0xFFFFFFFF, which is well defined.
  append_u32le(c, bitlen / 8 - 1);
  append_u32le(c, exponent);
  c.insert(c.end(), modulus_le_padded.begin(), modulus_le_padded.end());
  append_u16le(c, 8);  // BB_RSA_SIGNATURE_BLOB
  append_u16le(c, 72);
  c.insert(c.end(), 72, 0x5A);
  return c;
}

}  // namespace

TEST(StandardSecurityCrypto, Rc4KnownAnswer) {
  // Encrypting zeros yields the keystream itself, so the expected hex is the raw RC4 output.
  Bytes data(16, 0);
  auto st = rc4_from_key(hex("0102030405"));
  rc4_crypt(st, data);
  EXPECT_EQ(to_hex(data), "b2396305f03dc027ccc3524a0a1118a8");
  // The state carries over between calls: two halves equal one whole.
  Bytes a(8, 0), b(8, 0);
  auto st2 = rc4_from_key(hex("0102030405"));
  rc4_crypt(st2, a);
  rc4_crypt(st2, b);
  EXPECT_EQ(to_hex(a) + to_hex(b), "b2396305f03dc027ccc3524a0a1118a8");
}

// Vectors computed independently from the documented constructions (MS-RDPBCGR 5.3.5.1, 5.3.6.1,
// 5.3.7) with client random 00..1F and server random A0..BF.
TEST(StandardSecurityCrypto, KeyDerivationUpdateAndMacTable) {
  // Holds the expected results for one encryption method. The value in pdu is the 8-byte MAC
  // followed by the 23 encrypted bytes of the text, so it begins with the same hex as mac.
  struct Case {
    uint32_t method;
    const char* mac_key;
    const char* encrypt_key;
    const char* decrypt_key;
    std::vector<std::pair<int, const char*>> pdus;  // PDU number → ciphertext of 4 zero bytes
    const char* mac;
    const char* pdu;
  };
  // Methods 1, 2 and 8 are the 40-bit, 128-bit and 56-bit ones. The PDU numbers lie on both sides
  // of the key updates, which take effect at PDUs 4097 and 8193.
  std::vector<Case> cases = {
      {1, "d1269e255f0b4401", "d1269efca4772bce", "d1269e05fdc6f505",
       {{1, "57dfaf33"}, {4096, "cb015308"}, {4097, "cc330a98"}, {8192, "8d6a24e4"}, {8193, "29cb2c08"}},
       "2fd9a670044bba43", "2fd9a670044bba433fbac35fd410d2ec90825143f7ecff56aeb3015b785bde"},
      {2, "d3cbab255f0b440131261fea5b917b0e", "9854fffca4772bce1de4814e332130d1", "ad047705fdc6f5058d7a221b5ccf984c",
       {{1, "7febd4ce"}, {4096, "49314e36"}, {4097, "02153aa5"}, {8192, "2392c911"}, {8193, "54337ab7"}},
       "44178470ef7c977a", "44178470ef7c977a178eb8a20c7947c4ba29f0f7255471a5165e3731a496f7"},
      {8, "d1cbab255f0b4401", "d154fffca4772bce", "d1047705fdc6f505",
       {{1, "1999e7ca"}, {4096, "0411cd19"}, {4097, "9c4b85f2"}, {8192, "e44aa551"}, {8193, "30964875"}},
       "5da9ec4915f04d8b", "5da9ec4915f04d8b71fc8ba6252f69d01f1e9a8ad0923387025f9e29fdc635"},
  };
  Bytes cr = client_random(), sr = server_random();
  std::string text = "hello standard security";
  Bytes plain(text.begin(), text.end());
  for (auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto keys = legacy_derive_session_keys(cr, sr, c.method);
    EXPECT_EQ(to_hex(keys.mac_key.view()), c.mac_key);
    EXPECT_EQ(to_hex(keys.encrypt.initial_key.view()), c.encrypt_key);
    EXPECT_EQ(to_hex(keys.decrypt.initial_key.view()), c.decrypt_key);
    EXPECT_EQ(keys.encryption_method, c.method);

    auto mac = legacy_mac(keys.mac_key.view(), plain);
    EXPECT_EQ(to_hex(ByteView(mac.data(), mac.size())), c.mac);
    // Encrypting a PDU advances the RC4 state and its use count. A second derivation keeps
    // keys.encrypt untouched, so that the loop below really starts at PDU 1.
    auto fresh = legacy_derive_session_keys(cr, sr, c.method);
    auto pdu = legacy_encrypt_pdu(fresh, plain);
    EXPECT_EQ(to_hex(pdu), c.pdu);
    EXPECT_EQ(fresh.encrypt.use_count, 1u);

    size_t next = 0;
    // PDUs without an expected value still have to be encrypted, because the keystream and the use
    // count run on from one to the next. 8193 is the first PDU after the second update.
    for (int n = 1; n <= 8193; ++n) {
      Bytes data(4, 0);
      rc4_apply(keys.encrypt, data, c.method);
      if (next < c.pdus.size() && c.pdus[next].first == n) {
        EXPECT_EQ(to_hex(data), c.pdus[next].second) << "PDU " << n;
        ++next;
      }
      // The update is made on the way into the 4097th PDU, not at the end of the 4096th, so the
      // key in use is still the initial one here.
      if (n == 4096) {
        EXPECT_EQ(keys.encrypt.current_key, keys.encrypt.initial_key);
      }
      // The update replaces the current key but keeps its length and leaves initial_key as it was.
      if (n == 4097) {
        EXPECT_FALSE(keys.encrypt.current_key == keys.encrypt.initial_key);
        EXPECT_EQ(keys.encrypt.current_key.size(), keys.encrypt.initial_key.size());
      }
    }
    // Shows that the loop reached each listed PDU; without this, a number out of order in the
    // table would silently skip the remaining comparisons.
    EXPECT_EQ(next, c.pdus.size());
    // The other direction counts only its own PDUs.
    EXPECT_EQ(keys.decrypt.use_count, 0u);
    EXPECT_EQ(keys.decrypt.current_key, keys.decrypt.initial_key);
  }
}

// The shorter methods overwrite the start of an 8-byte key with fixed bytes: three for 40 bits,
// leaving 5 × 8 derived bits, and one for 56 bits, leaving 7 × 8. The MAC key shows it: d3cbab25…
// at 128 bits becomes d1cbab25… at 56 and d1269e25… at 40.
TEST(StandardSecurityCrypto, SaltingByMethod) {
  Bytes cr = client_random(), sr = server_random();
  auto k40 = legacy_derive_session_keys(cr, sr, 1);
  auto k56 = legacy_derive_session_keys(cr, sr, 8);
  auto k128 = legacy_derive_session_keys(cr, sr, 2);
  for (auto* k : {&k40.mac_key, &k40.encrypt.initial_key, &k40.decrypt.initial_key}) {
    ASSERT_EQ(k->size(), 8u);
    EXPECT_EQ(to_hex(k->view().first(3)), "d1269e");
  }
  for (auto* k : {&k56.mac_key, &k56.encrypt.initial_key, &k56.decrypt.initial_key}) {
    ASSERT_EQ(k->size(), 8u);
    EXPECT_EQ((*k)[0], 0xD1);
  }
  EXPECT_EQ(k128.mac_key.size(), 16u);
  EXPECT_EQ(k128.encrypt.initial_key.size(), 16u);
}

// The modulus is little-endian and 1 + 62 + 1 = 64 bytes long, so 07 is its lowest byte and C3 its
// highest. The output has the modulus length plus 8 zero bytes, 72 in total. The exponent bytes 01
// 00 01 read the same in both orders.
TEST(StandardSecurityCrypto, EncryptClientRandomKnownAnswer) {
  ServerRsaKey key;
  key.modulus = hex("07");
  key.modulus.insert(key.modulus.end(), 62, 0x5A);
  key.modulus.push_back(0xC3);
  key.exponent = hex("010001");
  auto out = encrypt_client_random(client_random(), key);
  EXPECT_EQ(to_hex(out),
            "84858c3f25b8d89ce12fbc0ec8b7d4caf74fc6526582b0787fe8e8f8dfec96a6c3a5a73ead1e1a51c43c698e312692d9"
            "0cec536c7586d82085fb3fc5dee0d86c0000000000000000");
}

TEST(StandardSecurityCrypto, X509ChainKeyDecryptsTheClientRandom) {
  auto key = rsa_key(2048);
  Bytes leaf = self_signed_der(key.get());
  // The temporary key lives until the end of the full expression, so its pointer stays valid
  // during the call. Its 1024-bit size makes a wrong choice of blob visible in the modulus size
  // checked below.
  Bytes other = self_signed_der(rsa_key(1024).get());
  auto parsed = parse_server_certificate(x509_chain({other, leaf}));  // only the last blob counts
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->modulus.size(), 256u);  // the DER integer has a leading 00, dropped here
  EXPECT_EQ(parsed->modulus, modulus_le(key.get()));
  EXPECT_EQ(to_hex(parsed->exponent), "010001");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(sk::cert_fingerprint_sha256(parsed->modulus).rfind("SHA256:", 0), 0u);

  // Bit 31 (temporary certificate) is ignored.
  Bytes temp = x509_chain({leaf});
  // The version is little-endian, so its bit 31 is the top bit of the fourth byte.
  temp[3] = 0x80;
  EXPECT_TRUE(parse_server_certificate(temp));

  Bytes cr = client_random();
  Bytes enc = encrypt_client_random(cr, *parsed);
  // 256 bytes of RSA result plus 8 zero bytes. The zeros come last in little-endian order, so the
  // reversal below skips them and hands OpenSSL the 256 big-endian bytes it expects.
  ASSERT_EQ(enc.size(), 264u);
  for (size_t k = 256; k < 264; ++k) EXPECT_EQ(enc[k], 0);
  // The server's raw RSA decryption gives back the client random.
  Bytes be(enc.rbegin() + 8, enc.rend());
  auto ctx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                         EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
  // The client random is encrypted as a bare number without padding bytes, so a padding mode would
  // reject the result.
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
  Bytes dec(256);
  size_t dec_len = dec.size();
  ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), dec.data(), &dec_len, be.data(), be.size()), 1);
  Bytes le(dec.rbegin(), dec.rend());
  // After the second reversal the random fills the 32 lowest bytes; the remaining 224 must be
  // zero, since it was the whole number encrypted.
  EXPECT_EQ(Bytes(le.begin(), le.begin() + 32), cr);
  EXPECT_TRUE(std::all_of(le.begin() + 32, le.end(), [](uint8_t b) { return b == 0; }));
}

TEST(StandardSecurityCrypto, ProprietaryCertificate) {
  // The lowest byte is 1 and the highest is 63 * 7 + 1 = 442, which wraps to 0xBA. A nonzero top
  // byte keeps the modulus at 64 bytes.
  Bytes mod(64);
  for (size_t k = 0; k < 64; ++k) mod[k] = uint8_t(k * 7 + 1);
  Bytes padded = mod;
  padded.insert(padded.end(), 8, 0);
  // The stored length of 72 counts the padding while the bit length 512 gives 64 bytes, and the
  // parsed modulus must follow the bit length.
  auto parsed = parse_server_certificate(proprietary(1, padded, 512, 65537));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->modulus, mod);
  EXPECT_EQ(to_hex(parsed->exponent), "010001");
  EXPECT_EQ(encrypt_client_random(client_random(), *parsed).size(), 72u);
  // Version with bit 31 set reads as version 1.
  EXPECT_TRUE(parse_server_certificate(proprietary(0x80000001, padded, 512, 65537)));
}

TEST(StandardSecurityCrypto, CertificateErrorTable) {
  Bytes mod(64, 0x11);
  mod.insert(mod.end(), 8, 0);
  Bytes good = proprietary(1, mod, 512, 65537);
  // Cuts the valid certificate after n bytes, so each cut fails at the first field that no longer
  // fits.
  auto prefix = [&](size_t n) { return Bytes(good.begin(), good.begin() + ptrdiff_t(n)); };
  Bytes no_magic = good;
  no_magic[16] = 'X';
  Bytes long_key = good;
  // The modulus starts at offset 36, so a modulus length equal to the whole certificate's size
  // must run past the end.
  put_u32le(long_key, 20, uint32_t(good.size()));
  Bytes zero_mod = proprietary(1, Bytes(72, 0), 512, 65537);
  Bytes exp0 = proprietary(1, mod, 512, 0);
  Bytes exp1 = proprietary(1, mod, 512, 1);
  Bytes empty_mod = proprietary(1, mod, 0, 65537);  // bitlen 0: no modulus bytes

  auto rsa = rsa_key(1024);
  Bytes leaf = self_signed_der(rsa.get());
  Bytes chain = x509_chain({leaf});
  Bytes chain_past_end = chain;
  // The leaf is followed by just 8 bytes of padding, so a length 100 too large cannot fit. No blob
  // is taken, and the expected error is the one for an empty chain.
  put_u32le(chain_past_end, 8, uint32_t(leaf.size() + 100));
  Bytes chain_two_claimed = chain;
  put_u32le(chain_two_claimed, 4, 4);  // blobs 2 and 3 are the padding; the 4th length field lies past the end
  Bytes not_der = x509_chain({hex("30 03 02 01 01")});
  Bytes ec_chain = x509_chain({self_signed_der(ec_key().get())});

  struct Case {
    Bytes cert;
    std::string error;
  };
  // Neighbouring lengths mark the order of the checks: 15 bytes end before the magic's offset, 16
  // to 19 cannot hold it whole, and 20 to 35 lack part of the fields before the modulus. The last
  // row shows that bit 31 is removed before the version is reported, so 0x80000000 reads as 0.
  std::vector<Case> cases = {
      {{}, "certificado vazio"},
      {hex("01 00 00"), "certificado vazio"},
      {prefix(15), "certificado proprietário truncado"},
      {prefix(16), "chave RSA do servidor em formato desconhecido"},
      {prefix(19), "chave RSA do servidor em formato desconhecido"},
      {no_magic, "chave RSA do servidor em formato desconhecido"},
      {prefix(20), "chave truncada"},
      {prefix(35), "chave truncada"},
      {long_key, "módulo truncado"},
      {zero_mod, kBadRsaKeyText},
      {empty_mod, kBadRsaKeyText},
      {exp0, kBadRsaKeyText},
      {exp1, kBadRsaKeyText},
      {hex("02 00 00 00 01 00 00"), "cadeia X.509 truncada"},
      {hex("02 00 00 00 00 00 00 00"), "cadeia X.509 vazia"},
      {hex("02 00 00 00 01 00 00 00 05 00"), "cadeia X.509 truncada"},
      {chain_past_end, "cadeia X.509 vazia"},
      {chain_two_claimed, "cadeia X.509 truncada"},
      {ec_chain, "chave RSA do certificado inválida"},
      {hex("03 00 00 00 00 00"), "versão de certificado do servidor desconhecida (3)"},
      {hex("00 00 00 80 00 00"), "versão de certificado do servidor desconhecida (0)"},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    auto r = parse_server_certificate(cases[k].cert);
    ASSERT_FALSE(r) << "case " << k;
    EXPECT_EQ(r.error(), cases[k].error) << "case " << k;
  }
  // Kept out of the table because just the start of this text is fixed; the size check shows that
  // some detail follows the prefix.
  auto r = parse_server_certificate(not_der);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("certificado X.509 inválido: ", 0), 0u) << r.error();
  EXPECT_GT(r.error().size(), std::string("certificado X.509 inválido: ").size());
}

TEST(StandardSecurityCrypto, RsaPublicKeyDer) {
  // Long-form lengths with several length bytes are read.
  auto k = parse_rsa_public_key_der(hex("30 84 00 00 00 09 02 82 00 02 00 C5 02 01 03"));
  // The outer length 84 00 00 00 09 covers 6 bytes of modulus element and 3 of exponent, and 82 00
  // 02 gives the modulus 2 bytes.
  ASSERT_TRUE(k);
  // This parser keeps the sign byte 00 of the DER integer; parse_server_certificate is where it
  // disappears.
  EXPECT_EQ(k->modulus, hex("00 C5"));
  EXPECT_EQ(k->exponent, hex("03"));
  // The outer tag must be 30, and in the next case the second element must be an integer (02), not
  // an octet string (04).
  EXPECT_FALSE(parse_rsa_public_key_der(hex("31 06 02 01 05 02 01 03")));
  EXPECT_FALSE(parse_rsa_public_key_der(hex("30 06 02 01 05 04 01 03")));
  EXPECT_FALSE(parse_rsa_public_key_der(hex("30 80 02 01 05 02 01 03 00 00")));  // indefinite
  EXPECT_FALSE(parse_rsa_public_key_der(hex("30 06 02 05 05 02 01 03")));        // runs past
  EXPECT_FALSE(parse_rsa_public_key_der(hex("30 03 02 01 05")));                  // one integer
}

TEST(StandardSecurityCrypto, FindServerSecurityDataTable) {
  // Builds one security data block. Without encryption it ends after the level, 12 bytes in all;
  // otherwise two lengths and the 32-byte random precede the certificate, which makes 52 bytes
  // plus cert_len.
  auto block = [](uint32_t method, uint32_t level, size_t cert_len) {
    Bytes b = hex("02 0C 00 00");
    append_u32le(b, method);
    append_u32le(b, level);
    if (method != 0) {
      append_u32le(b, 32);
      append_u32le(b, uint32_t(cert_len));
      b.insert(b.end(), 32, 0xEE);
      for (size_t k = 0; k < cert_len; ++k) b.push_back(uint8_t(k));
    }
    put_u16le(b, 2, uint16_t(method == 0 ? 12 : 52 + cert_len));
    return b;
  };
  // The outer length fields stay zero, so the search has to find the block by its own contents.
  Bytes head = hex("03 00 00 00 02 F0 80 7F 66 00 01 0C 0C 00 04 00 08 00 00 00 00 00");
  auto frame = [&](std::initializer_list<Bytes> parts) {
    Bytes f = head;
    for (auto& p : parts) f.insert(f.end(), p.begin(), p.end());
    f.insert(f.end(), {0x03, 0x0C, 0x08, 0x00, 0xEB, 0x03, 0x00, 0x00});
    return f;
  };

  auto none = find_server_security_data(frame({block(0, 0, 0)}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->encryption_method, 0u);
  EXPECT_FALSE(none->server_random);
  EXPECT_FALSE(none->certificate);

  auto high = find_server_security_data(frame({block(2, 3, 20)}));
  ASSERT_TRUE(high);
  // The head is 22 bytes long and the block 52 + 20 = 72, both measured from the block's own
  // header.
  EXPECT_EQ(high->offset, head.size());
  EXPECT_EQ(high->length, 72);
  EXPECT_EQ(high->encryption_level, 3u);
  EXPECT_EQ(high->certificate->size(), 20u);
  EXPECT_EQ((*high->server_random)[0], 0xEE);

  // A block with an impossible level is skipped; the next one passes.
  auto second = find_server_security_data(frame({block(1, 7, 10), block(8, 2, 10)}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->encryption_method, 8u);
  // Two acceptable blocks: the first wins.
  auto first = find_server_security_data(frame({block(1, 1, 10), block(2, 2, 10)}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->encryption_method, 1u);
  // FIPS is found like the others.
  auto fips = find_server_security_data(frame({block(16, 4, 10)}));
  ASSERT_TRUE(fips);
  EXPECT_EQ(fips->encryption_method, 16u);
  // A certificate that runs past the end stops the scan.
  Bytes cut = frame({block(2, 2, 40)});
  // The block is 52 + 40 = 92 bytes, so keeping 60 of them leaves 8 of the 40 certificate bytes.
  cut.resize(head.size() + 60);
  EXPECT_FALSE(find_server_security_data(cut));
  // Lengths that disagree: skipped.
  Bytes wrong = block(2, 2, 10);
  // The real size is 62. The claimed 70 takes in exactly the 8-byte block behind it and still ends
  // inside the frame, so the disagreement between lengths is what is tested, not an overrun.
  put_u16le(wrong, 2, 70);
  EXPECT_FALSE(find_server_security_data(frame({wrong})));
  EXPECT_FALSE(find_server_security_data(hex("02 0C 0C 00 00 00 00 00 00 00 00 00")));  // n ≤ 12
}
