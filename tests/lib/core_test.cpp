/*
 * Exercises three separate parts of the program: command dispatch through a headless shell, the
 * reading of connection records from JSON, and the base64 codec. The dispatcher test needs a
 * set-up shell on a temporary directory and clears the process-wide state when done, while the
 * others call plain functions and share nothing. Those are mostly driven by tables in which a null
 * pointer selects the expected outcome; its sense differs, meaning success for records but refusal
 * for decoding.
 */
#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "lib/base64.hpp"
#include "lib/records.hpp"
#include "support/headless/headless_shell.hpp"
#include "state/app_state.hpp"
#include "tests/support/command_checks.hpp"
#include "tests/support/temp_dir.hpp"

using namespace sk;

TEST(Dispatcher, AppInfoAndUnknownCommand) {
  const sk::testing::TempDir dir("test-disp");
  // The last argument, `abc`, is what `startup_open_connection` hands out further down.
  HeadlessShell sh(dir / "data", dir / "home", {"velmora", "--open", "abc"});
  ASSERT_TRUE(sh.run_setup());
  auto info = sh.invoke("app_info");
  ASSERT_TRUE(succeeded(info));
  // Compared as text, so the order of the members counts as well as their values.
  EXPECT_EQ(info->dump(), R"({"version":"0.5.1","buildDate":")" + std::string(SKARVEL_BUILD_DATE) +
                              R"(","os":"linux","arch":"x86_64"})");
  // Names match exactly, including case and trailing space. The two spaces before "not found" are
  // the name's own and the message's.
  EXPECT_EQ(sh.invoke("app_info ").error(), "Command app_info  not found");
  EXPECT_EQ(sh.invoke("App_Info").error(), "Command App_Info not found");
  // The first call consumes the start-up request, so the second gets null; the order of these two
  // lines matters.
  EXPECT_EQ(*sh.invoke("startup_open_connection"), Json("abc"));
  EXPECT_EQ(*sh.invoke("startup_open_connection"), Json(nullptr));
  reset_app_state_for_tests();
}

TEST(Records, ConnectionNodeTable) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads
  };
  // Null and absent are different things: a null `protocol` or `distro` is refused, whereas a
  // missing `protocol`, a null `ssh` or a null `user` reads. 65536 is one past the largest u16,
  // and 22.0 is refused although it is a whole number. The array form goes by position and may
  // stop early, but six elements are too many.
  const Case cases[] = {
      {R"({"id":"a"})", nullptr},
      {R"({"id":"a","protocol":null})", "invalid type: null, expected enum Protocol"},
      {R"({"id":"a","protocol":"SSH"})",
       "unknown variant `SSH`, expected one of `ssh`, `sftp`, `ftp`, `rdp`, `web`, `wsl`"},
      {R"({"id":"a","ssh":null,"name":"x","kind":"connection"})", nullptr},
      {R"({"id":"a","ssh":{"host":"h","username":"u","auth":{"method":"password"},"port":65536}})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"id":"a","ssh":{"host":"h","username":"u","auth":{"method":"password"},"port":null}})",
       "invalid type: null, expected u16"},
      {R"({"id":"a","ssh":{"host":"h","username":"u","auth":{"method":"password"},"port":22.0}})",
       "invalid type: floating point `22.0`, expected u16"},
      {R"({"id":"a","ssh":{"auth":{"method":"password"}}})", "missing field `host`"},
      {R"({"id":"a","ssh":{"host":"h","username":"u","auth":{"method":"privateKey"}}})", "missing field `keyPath`"},
      {R"({"id":"a","wsl":{"distro":null}})", "invalid type: null, expected a string"},
      {R"({"id":"a","wsl":{"user":null}})", nullptr},
      {R"(["a","ftp",null,{"host":"h"}])", nullptr},
      {R"(["a","ftp",null,{"host":"h"},null,null])", "invalid length 6, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct ConnectionNode"},
  };
  for (const auto& c : cases) {
    auto r = json::read_connection_node(Json::parse(c.json));
    if (c.error) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    } else {
      EXPECT_TRUE(r) << c.json << ": " << (r ? "" : r.error());
    }
  }
  // Only the host is given, so the port, passive mode and timeout checked below are the reader's
  // defaults.
  auto ftp = json::read_connection_node(Json::parse(R"({"id":"a","ftp":{"host":"h"}})"));
  ASSERT_TRUE(ftp && ftp->ftp);
  EXPECT_EQ(ftp->ftp->port, 21);
  EXPECT_TRUE(ftp->ftp->passive);
  EXPECT_EQ(ftp->ftp->connect_timeout_secs, 15u);
}

// The encoder against known texts for each length modulo three (padded and not), appended after
// text already in the buffer, and every byte value through a round trip.
TEST(Base64, EncodingAppendsInPlace) {
  struct Case {
    const char* bytes;
    const char* padded;
    const char* unpadded;
  };
  // The last row yields the sextets 63, 63, 59, 61, which reach the `/` of the standard alphabet.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79", "//79"},
  };
  for (const auto& c : cases) {
    std::string_view in(c.bytes);
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    EXPECT_EQ(base64_encode(in), c.padded) << c.bytes;
    EXPECT_EQ(base64_encode(in, false), c.unpadded) << c.bytes;
    EXPECT_EQ(base64_encoded_size(in.size()), std::string_view(c.padded).size()) << c.bytes;
    // The buffer starts non-empty, so an append that overwrote or cleared it would lose the JSON
    // prefix.
    std::string out = R"({"data":")";
    base64_append(out, bytes);
    out += '"';
    EXPECT_EQ(out, std::string(R"({"data":")") + c.padded + '"') << c.bytes;
  }
  // Since 7 is odd, b * 7 modulo 256 takes every byte value once per round, and `round` shifts the
  // sequence: 768 bytes in all.
  std::vector<uint8_t> all;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) all.push_back(uint8_t(b * 7 + round));
  // The sizes leave remainders 0, 1 and 2 modulo three, for example 255, 256 and 2.
  for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(255), size_t(256), all.size()}) {
    auto piece = std::span<const uint8_t>(all.data(), n);
    auto back = base64_decode(base64_encode(piece));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, std::vector<uint8_t>(piece.begin(), piece.end())) << n;
  }
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(base64_encode(std::string_view("ab")), "YWI=");
  struct Case {
    const char* text;
    const char* decoded;  // nullptr: refused
  };
  const Case cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"YWJ=", nullptr},       // non-zero pad bits
      {"QR==", nullptr},
      {"YWI", nullptr},        // not a multiple of four
      {"Y WI=", nullptr},      // white space
      {"QUJD\n", nullptr},
      {"QQ=A", nullptr},       // data after padding
      {"QQ=AQQ==", nullptr},
      {"QUJDQQ=A", nullptr},
      {"Q=A=", nullptr},
      {"Q===", nullptr},       // three pad signs
      {"====", nullptr},
      {"QQ==QQ==", nullptr},   // padding before the last group
      {"QUI=QUJD", nullptr},
      {"QQ-_", nullptr},       // the URL alphabet is not ours
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    // Tests the pointer, not the text: the empty input decodes to an empty result, which is a
    // success.
    if (!c.decoded) {
      EXPECT_FALSE(r) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(std::string(r->begin(), r->end()), c.decoded) << c.text;
    }
  }
}
