/*
 * Checks password-based key derivation, authenticated encryption of a payload under the derived
 * key, and the JSON form of the sealed record. Most tests follow one path: KDF parameters and a
 * password give a key, and the key goes to seal or unseal beside a record that carries those
 * parameters, the cipher name, the nonce and the ciphertext as base64. Fixed answers pin the
 * format, while freshly sealed payloads are used for round trips and damage. Tables of cases hold
 * the exact error texts, so rewording a message or reordering the checks behind it shows up here.
 * The tests share helpers but no state.
 */
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include "lib/base64.hpp"
#include "vault/sealed.hpp"

using namespace sk;

namespace {
// Writes the high four bits first, so byte 0xd1 becomes "d1" and a 32-byte key becomes 64
// lowercase digits.
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}
// The costs go in the order memory, passes, lanes; all three are uint32_t, so the compiler won't
// notice a swap.
KdfParams params(std::string salt, uint32_t m, uint32_t t, uint32_t p, std::string alg = "argon2id") {
  return KdfParams{std::move(alg), std::move(salt), m, t, p};
}
// Uses EXPECT because gtest's ASSERT macros return without a value and can't be used in a function
// that returns one. After a failed derivation the test is marked failed but goes on with a default
// key.
VaultKey key_of(const KdfParams& k, std::string_view pw) {
  auto r = derive_vault_key_blocking(k, pw);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? *r : VaultKey{};
}
std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
}  // namespace

// Keys and a sealed payload computed with an independent implementation (Python's cryptography
// package: its Argon2id and AES-GCM).
TEST(Sealed, KnownAnswers) {
  EXPECT_EQ(hex(key_of(params("AAECAwQFBgcICQoLDA0ODw==", 65536, 3, 1), "pão de queijo 🔑").bytes()),
            "d1e92ff3c989de8e94afb48600f6e44fee0049e87cc3624ce2e40be8c8de3fd6");
  // Empty password, 8-byte salt (the shortest accepted), four lanes.
  EXPECT_EQ(hex(key_of(params("AAAAAAAAAAA=", 64, 2, 4), "").bytes()),
            "f3e6e64791dac6d9ade4c41fb4bb4c9bece0504f5241bd8d41baf6c23c4ea64a");
  KdfParams small = params("c29tZXNhbHQ=", 32, 1, 1);
  VaultKey k = key_of(small, "password");
  EXPECT_EQ(hex(k.bytes()), "301a8fbb4c595c521e6752c989a952d47e1ecd063d89eebcf6887288675b54c8");
  EXPECT_EQ(k, key_of(small, "password"));  // deterministic

  // The plaintext is 45 bytes in UTF-8 (the é takes two). With the 16-byte GCM tag that makes 61
  // bytes, or 84 base64 characters.
  Sealed s{small, "aes-256-gcm", "ZGVmZ2hpamtsbW5v",
           "Bf76czsVUoYhfF/ySHQJ917e0mnseN76g/lKVBijMtz2o5KpBL4YBZ0VRMtiqge4q6prSFGKVYkuQZGo1A=="};
  auto plain = unseal_payload(k, s);
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(text(*plain), R"({"c1":{"password":"s3crét","passphrase":""}})");
}

TEST(Sealed, DefaultParamsAndFreshRandomness) {
  // Two calls are compared because the costs must be fixed while the salt must be new each time.
  KdfParams a = default_kdf_params(), b = default_kdf_params();
  EXPECT_EQ(a.alg, "argon2id");
  EXPECT_EQ(a.m_cost, 65536u);
  EXPECT_EQ(a.t_cost, 3u);
  EXPECT_EQ(a.p_cost, 1u);
  EXPECT_NE(a.salt, b.salt);
  for (const auto& k : {a, b}) {
    // Sixteen bytes are five groups of three plus one left over: 20 characters, then two more and
    // "==", which therefore starts at index 22.
    EXPECT_EQ(k.salt.size(), 24u);
    EXPECT_EQ(k.salt.substr(22), "==");
    EXPECT_EQ(base64_decode(k.salt)->size(), 16u);
  }

  KdfParams small = params("c29tZXNhbHQ=", 32, 1, 1);
  VaultKey k = key_of(small, "pw");
  // Same key and same text twice: only a new nonce can make the results differ, and GCM loses its
  // protection if a nonce repeats under one key.
  auto s1 = seal_payload(k, small, std::string_view("same"));
  auto s2 = seal_payload(k, small, std::string_view("same"));
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->kdf, small);
  EXPECT_EQ(s1->cipher, "aes-256-gcm");
  // Twelve nonce bytes encode to exactly 16 characters, without padding.
  EXPECT_EQ(s1->nonce.size(), 16u);
  EXPECT_NE(s1->nonce, s2->nonce);
  EXPECT_NE(s1->ciphertext, s2->ciphertext);
  EXPECT_EQ(text(*unseal_payload(k, *s2)), "same");

  auto empty = seal_payload(k, small, std::string_view(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ciphertext.size(), 24u);  // the tag alone
  auto back = unseal_payload(k, *empty);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST(Sealed, DerivationChecksInOrder) {
  struct Case {
    KdfParams kdf;
    const char* error;  // nullptr: derives
  };
  const std::string good = "c29tZXNhbHQ=";  // 8 bytes
  // The rows refused as out of bounds are one past a limit: 1048577 for memory, 21 for passes, 17
  // for lanes. Argon2 also needs 8 units of memory per lane, so 16 with four lanes fails (32
  // needed), 7 with one lane fails, and 128 with 16 lanes just passes.
  const Case cases[] = {
      {params(good, 32, 1, 1, "Argon2id"), "KDF não suportada: Argon2id"},
      {params(good, 32, 1, 1, "argon2i"), "KDF não suportada: argon2i"},
      {params(good, 1048577, 1, 1), "parâmetros de KDF fora dos limites"},
      {params(good, 32, 21, 1), "parâmetros de KDF fora dos limites"},
      {params(good, 256, 1, 17), "parâmetros de KDF fora dos limites"},
      // The bounds are looked at before the salt.
      {params("not base64!", 32, 21, 1), "parâmetros de KDF fora dos limites"},
      {params("c29tZXNhbHQ", 32, 1, 1), "salt inválido"},     // padding missing
      {params("c29tZXNhbHQ==", 32, 1, 1), "salt inválido"},   // one "=" too many
      {params("c29tZXNhbHR=", 32, 1, 1), "salt inválido"},    // non-zero unused bits
      {params("c29tZXNh bHQ=", 32, 1, 1), "salt inválido"},   // white space
      {params(good, 16, 1, 4), "parâmetros de KDF inválidos: memory cost is too small"},
      {params(good, 7, 1, 1), "parâmetros de KDF inválidos: memory cost is too small"},
      {params(good, 65536, 0, 1), "parâmetros de KDF inválidos: time cost is too small"},
      {params(good, 8, 3, 0), "parâmetros de KDF inválidos: not enough threads"},
      {params("AAAAAA==", 32, 1, 1), "falha ao derivar chave: salt is too short"},  // 4 bytes
      {params("", 32, 1, 1), "falha ao derivar chave: salt is too short"},
      {params(good, 8, 1, 1), nullptr},
      {params(good, 128, 20, 16), nullptr},  // the bounds themselves are accepted
  };
  for (const auto& c : cases) {
    auto r = derive_vault_key_blocking(c.kdf, "pw");
    // The label spells out the parameters because the rows have no names of their own.
    std::string label = c.kdf.alg + " " + c.kdf.salt + " " + std::to_string(c.kdf.m_cost) + "/" +
                        std::to_string(c.kdf.t_cost) + "/" + std::to_string(c.kdf.p_cost);
    if (c.error) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().kind(), AppError::Kind::Msg) << label;
      EXPECT_EQ(r.error().display(), c.error) << label;
    } else {
      EXPECT_TRUE(r) << label << ": " << (r ? "" : r.error().display());
    }
  }
  // 1 GiB is within the bounds: checked without running it, through the next step's failure.
  auto at_bound = derive_vault_key_blocking(params("AAAAAA==", 1048576, 20, 16), "pw");
  EXPECT_EQ(at_bound.error().display(), "falha ao derivar chave: salt is too short");
}

// Damage and a wrong password must give the same kind and text, so a caller can't tell which of
// them happened.
TEST(Sealed, TamperingIsBadPassword) {
  KdfParams small = params("c29tZXNhbHQ=", 32, 1, 1);
  VaultKey k = key_of(small, "password");
  auto good = seal_payload(k, small, std::string_view("{\"a\":{}}"));
  ASSERT_TRUE(good);
  // Changes the decoded bytes and encodes them again, so the text stays valid base64 and the
  // damage is met by decryption instead of the decoder. The byte index must lie within the decoded
  // data.
  auto flip = [](std::string b64, size_t byte, uint8_t bit) {
    auto raw = *base64_decode(b64);
    raw[byte] ^= bit;
    return base64_encode(raw);
  };
  // Eight bytes of text plus the 16-byte tag give 24, so byte 0 is encrypted text and byte 23, the
  // last, belongs to the tag.
  auto ct_len = base64_decode(good->ciphertext)->size();
  struct Case {
    const char* what;
    Sealed s;
  };
  std::vector<Case> cases;
  // Each case starts from a new copy of the good record, so it differs from it by one change
  // alone.
  auto with = [&](const char* what, auto change) {
    Sealed s = *good;
    change(s);
    cases.push_back({what, s});
  };
  with("nonce of 16 bytes", [](Sealed& s) { s.nonce = base64_encode(std::string_view("0123456789abcdef")); });
  // One byte shorter than the tag itself, so there is nothing that could be authenticated.
  with("ciphertext of 15 bytes", [](Sealed& s) { s.ciphertext = base64_encode(std::string_view("0123456789abcde")); });
  with("stray space", [](Sealed& s) { s.ciphertext.insert(4, " "); });
  with("nonce not base64", [](Sealed& s) { s.nonce = "!!!!"; });
  with("flipped nonce bit", [&](Sealed& s) { s.nonce = flip(s.nonce, 0, 1); });
  with("flipped ciphertext bit", [&](Sealed& s) { s.ciphertext = flip(s.ciphertext, 0, 0x80); });
  with("flipped tag bit", [&](Sealed& s) { s.ciphertext = flip(s.ciphertext, ct_len - 1, 1); });
  for (const auto& c : cases) {
    auto r = unseal_payload(k, c.s);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), AppError::Kind::BadPassword) << c.what;
    EXPECT_EQ(r.error().display(), "Senha incorreta ou arquivo corrompido") << c.what;
  }
  // The passwords differ only in the case of the first letter.
  auto wrong = unseal_payload(key_of(small, "Password"), *good);
  EXPECT_EQ(wrong.error().kind(), AppError::Kind::BadPassword);
  // The cipher name is reported as itself, also under the right key.
  Sealed upper = *good;
  upper.cipher = "AES-256-GCM";
  EXPECT_EQ(unseal_payload(k, upper).error().display(), "cifra não suportada: AES-256-GCM");
}

TEST(Sealed, JsonRecords) {
  // The unknown fields "x" and "extra" are accepted on reading and are gone when the record is
  // written back. The short ciphertext passes too, since reading doesn't check that it could be
  // unsealed.
  const char* doc = R"({"kdf":{"alg":"argon2id","salt":"c29tZXNhbHQ=","mCost":32,"tCost":1,"pCost":1,"x":1},
                        "cipher":"aes-256-gcm","nonce":"ZGVmZ2hpamtsbW5v","ciphertext":"AAAA","extra":[1]})";
  json::ParseOptions strict;
  strict.refuse_duplicates = true;
  auto s = json::read_sealed(*json::parse_document(doc, strict));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->kdf.m_cost, 32u);
  EXPECT_EQ(json::dump_compact(sealed_to_json(*s)),
            R"({"kdf":{"alg":"argon2id","salt":"c29tZXNhbHQ=","mCost":32,"tCost":1,"pCost":1},)"
            R"("cipher":"aes-256-gcm","nonce":"ZGVmZ2hpamtsbW5v","ciphertext":"AAAA"})");

  struct Case {
    const char* json;
    const char* error;
  };
  // 4294967296 is 2^32, one past the largest u32. 1e3 is refused although it is a whole number,
  // because the exponent makes it a floating point value, shown as 1000.0.
  const Case cases[] = {
      {R"({"kdf":{"alg":"a","salt":"","mCost":1,"tCost":1,"pCost":1},"cipher":"c","ciphertext":""})",
       "missing field `nonce`"},
      {R"({"kdf":{"alg":"a","salt":"","mCost":-1,"tCost":1,"pCost":1},"cipher":"c","nonce":"","ciphertext":""})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"kdf":{"alg":"a","salt":"","mCost":4294967296,"tCost":1,"pCost":1},"cipher":"c","nonce":"","ciphertext":""})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kdf":{"alg":"a","salt":"","mCost":1.5,"tCost":1,"pCost":1},"cipher":"c","nonce":"","ciphertext":""})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"kdf":{"alg":"a","salt":"","mCost":1e3,"tCost":1,"pCost":1},"cipher":"c","nonce":"","ciphertext":""})",
       "invalid type: floating point `1000.0`, expected u32"},
      {R"({"kdf":["argon2id","",1,1,1],"cipher":"c","nonce":"","ciphertext":""})",
       "invalid type: sequence, expected struct KdfParams"},
  };
  for (const auto& c : cases) {
    auto r = json::read_sealed(*json::parse_document(c.json, strict));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
  // The repeated field is refused by the parser under the strict option, before any record is read
  // from the document.
  auto twice = json::parse_document(R"({"kdf":{},"kdf":{}})", strict);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("duplicate field `kdf`"), std::string::npos) << twice.error();
}
