// Private-key files read without a server.
#include "tests/ssh/ssh_fixture.hpp"

#include "ssh/keys.hpp"
#include "lib/wiped_frees.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tests/fixtures/memory_scan.hpp"
#include "tests/support/build_kind.hpp"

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

// Memory scans, as in tests/vault/secret_memory_test.cpp, in the builds without a sanitizer.
#if !defined(SKARVEL_UNDER_ASAN) && !defined(SKARVEL_UNDER_TSAN)

namespace {

const bool kBoundAtLoad = restart_bound_at_load();  // see tests/fixtures/memory_scan.hpp

// Writes the 32-byte seed of a PKCS#8 Ed25519 key file (the end of its DER form, as openssl gives it)
// into `out`, read from the pipe without a buffer of the test's own: the test holds no copy of it
// outside the scan's needle page. Its length (0 when it could not be read).
size_t read_pkcs8_ed25519_seed(const fs::path& key, const std::string& pass, char* out) {
  std::string cmd = "openssl pkey -in " + shell_quote(key.string()) + " -passin pass:" + shell_quote(pass) +
                    " -outform DER 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  size_t n = 0;
  for (ssize_t got; (got = ::read(fileno(p), out + n, 256 - n)) > 0;) n += size_t(got);
  ::pclose(p);
  if (n < 32) return 0;
  std::memmove(out, out + n - 32, 32);
  explicit_bzero(out + 32, n - 32);
  return 32;
}

}  // namespace

// Making OpenSSH text of a PKCS#8 Ed25519 key (plain or encrypted) leaves no copy of its seed: each half
// of the seed is looked for in the process's memory right after, with the small blocks just freed
// taken back and held meanwhile (the scan's own allocations would otherwise reuse them first).
TEST(SshKeys, MakingOpenSshTextOfAPkcs8Ed25519KeyLeavesNoCopyOfItsSeed) {
  fs::path dir = test_root() / "seed";
  fs::create_directories(dir);
  for (const std::string pass : {"", "frase-da-chave"}) {
    SCOPED_TRACE(pass.empty() ? "plain" : "encrypted");
    fs::path key = dir / (pass.empty() ? "plain" : "encrypted");
    openssl_ed25519_key(key, pass);
    const SecretString text(read_text(key));
    std::optional<SecretString> passphrase;
    if (!pass.empty()) passphrase = SecretString(pass);
    ASSERT_TRUE(pkcs8_ed25519_as_openssh(text, passphrase));
    wipe_stack(kKeyReadingStackBytes);  // as a key's loading does: what is looked for is on the heap
    std::vector<void*> held;
    for (int i = 0; i < 16; ++i) held.push_back(std::malloc(32));
    for (size_t half : {0, 16}) {
      auto found = copies_now(::getpid(), [&](char* needle) {
        if (read_pkcs8_ed25519_seed(key, pass, needle) != 32) return size_t(0);
        std::memmove(needle, needle + half, 16);
        return size_t(16);
      });
      EXPECT_TRUE(found.empty()) << found.size() << " copies of the seed's half at " << half << ", the first at "
                                 << (found.empty() ? "" : found.front());
    }
    for (void* p : held) {
      std::memset(p, 0, 32);
      std::free(p);
    }
  }
}

#endif
