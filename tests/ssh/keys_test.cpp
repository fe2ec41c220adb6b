// Private-key files read without a server.
#include "tests/ssh/ssh_fixture.hpp"

#include "ssh/keys.hpp"

using namespace sk;
using namespace sk::testing;

TEST(SshKeys, PuttyFileErrors) {
  fs::path dir = test_root() / "ppk";
  fs::create_directories(dir);
  keygen(dir / "k", "ed25519");
  to_ppk(dir / "k", dir / "k.ppk", 3, "frase");
  std::string text = read_text(dir / "k.ppk");
  EXPECT_TRUE(parse_private_key(text, SecretString("frase")));
  EXPECT_EQ(parse_private_key(text, SecretString("x")).error(), "senha incorreta ou arquivo PuTTY corrompido");
  EXPECT_EQ(parse_private_key(text, std::nullopt).error(), "a chave está cifrada e nenhuma senha foi informada");
  std::string tampered = text;
  tampered.replace(tampered.find("Comment: ") + 9, 1, "X");
  EXPECT_EQ(parse_private_key(tampered, SecretString("frase")).error(), "senha incorreta ou arquivo PuTTY corrompido");
  EXPECT_FALSE(parse_private_key("PuTTY-User-Key-File-9: ssh-rsa\n", std::nullopt));
}
