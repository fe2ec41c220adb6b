// A key file's secrets leave no copy in the development host once its sessions end: keys of every
// kind the loader reads log in to a real SSH server through a file session and a terminal given the
// passphrase by the page, both are closed, a wrong passphrase is tried on each encrypted one and a
// file that is no key is given; then the host's memory is read for every passphrase, every line of
// every key file and the private key's own bytes (taken from the file with openssl or from its
// OpenSSH form).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "../fixtures/memory_scan.hpp"
#include "../fixtures/sshd.hpp"
#include "lib/base64.hpp"
#include "lib/json.hpp"
#include "running_devhost.hpp"
#include "scanned_page.hpp"
#include "support/build_kind.hpp"

// As in devhost_secret_memory_test.cpp: only in the builds without AddressSanitizer.
#ifndef SKARVEL_UNDER_ASAN

using namespace sk;
using namespace sk::testing;

namespace {

std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    pos = nl + 1;
  }
  return out;
}

std::string bytes_text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The seed of an unencrypted OpenSSH Ed25519 key: in its private section, the 64-byte field of the
// seed and the public key (the last 32 bytes of the public blob of path.pub).
std::string openssh_ed25519_seed(const fs::path& key) {
  std::string b64;
  for (const auto& l : lines_of(read_text(key)))
    if (l.rfind("-----", 0) != 0) b64 += l;
  auto blob = base64_decode(b64);
  std::string pub_line = read_text(key.string() + ".pub");
  auto pub_blob = base64_decode(pub_line.substr(pub_line.find(' ') + 1, pub_line.find(' ', pub_line.find(' ') + 1) -
                                                                            pub_line.find(' ') - 1));
  if (!blob || !pub_blob || pub_blob->size() < 32) return "";
  const std::string file = bytes_text(*blob), pub = bytes_text(*pub_blob).substr(pub_blob->size() - 32);
  size_t at = file.find(std::string("\0\0\0\x40", 4));
  while (at != std::string::npos && file.compare(at + 4 + 32, 32, pub) != 0) at = file.find(std::string("\0\0\0\x40", 4), at + 1);
  return at == std::string::npos ? "" : file.substr(at + 4, 32);
}

// The 32-byte seed of a PKCS#8 Ed25519 key (the end of its DER form).
std::string pkcs8_ed25519_seed(const fs::path& key, const std::string& pass) {
  std::string der = output_of("openssl pkey -in " + shell_quote(key.string()) + " -passin pass:" + shell_quote(pass) +
                              " -outform DER 2>/dev/null");
  return der.size() >= 32 ? der.substr(der.size() - 32) : "";
}

// An RSA key's secret numbers as big-endian bytes (openssl's text form: "prime1:" and the like).
std::vector<std::string> rsa_secrets(const fs::path& key, const std::string& pass) {
  std::string text = output_of("openssl rsa -in " + shell_quote(key.string()) + " -passin pass:" + shell_quote(pass) +
                               " -noout -text 2>/dev/null");
  std::vector<std::string> out;
  for (const char* name : {"privateExponent:", "prime1:", "prime2:"}) {
    size_t at = text.find(std::string("\n") + name);
    if (at == std::string::npos) continue;
    std::string hex;
    for (size_t i = text.find('\n', at + 1) + 1; i < text.size() && text[i] == ' '; i = text.find('\n', i) + 1) {
      for (size_t k = i; k < text.size() && text[k] != '\n'; ++k)
        if (std::isxdigit(uint8_t(text[k]))) hex += text[k];
    }
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    if (!bytes.empty() && bytes[0] == 0) bytes.erase(0, 1);  // the sign byte
    out.push_back(bytes);
  }
  return out;
}

struct KeyCase {
  std::string name;
  fs::path file;
  std::string passphrase;                // empty: the key is not encrypted
  std::vector<std::string> secret_bytes; // the private key's own bytes
};

// What is looked for: a description and the bytes. A secret that a freed block may hold loses its first
// kAllocatorLinks bytes to the allocator, so the part past them is looked for too.
struct Needle {
  std::string what, bytes;
};

void add_secret(std::vector<Needle>& out, const std::string& what, const std::string& secret) {
  if (secret.size() < 16) return;
  out.push_back({what + " (its first half)", secret.substr(0, secret.size() / 2)});
  out.push_back({what + " (its second half)", secret.substr(secret.size() / 2)});
}

const std::string kLongComment =
    "chave de teste com um comentario bem longo, que passa de cem caracteres, escrito aqui de proposito "
    "para que o texto OpenSSH feito da chave PuTTY precise dele no seu tamanho";

// Makes the key files of every kind the loader reads, each authorised on `server`.
std::vector<KeyCase> make_keys(const fs::path& dir, Sshd& server) {
  auto pass = [](char which) { return which + std::string("-frase-da-chave-Qx7k2Zm9Lr-wq4Vt8e-Hj3Pn-Ux5Ra2-") + which; };
  std::vector<KeyCase> keys;
  {
    // OpenSSH Ed25519, encrypted: its seed read from the plain form before it is encrypted.
    fs::path k = dir / "openssh_ed25519";
    keygen(k, "ed25519");
    std::string seed = openssh_ed25519_seed(k);
    sh("ssh-keygen -q -p -P '' -N " + shell_quote(pass('o')) + " -f " + shell_quote(k.string()) + " >/dev/null");
    keys.push_back({"openssh_ed25519_enc", k, pass('o'), {seed}});
  }
  {
    fs::path k = dir / "openssh_ed25519_plain";
    keygen(k, "ed25519");
    keys.push_back({"openssh_ed25519", k, "", {openssh_ed25519_seed(k)}});
  }
  {
    fs::path k = dir / "pkcs8_ed25519";
    openssl_ed25519_key(k);
    keys.push_back({"pkcs8_ed25519", k, "", {pkcs8_ed25519_seed(k, "")}});
  }
  {
    fs::path k = dir / "pkcs8_ed25519_enc";
    openssl_ed25519_key(k, pass('e'));
    keys.push_back({"pkcs8_ed25519_enc", k, pass('e'), {pkcs8_ed25519_seed(k, pass('e'))}});
  }
  {
    fs::path k = dir / "pkcs1_rsa_enc";
    keygen(k, "rsa", pass('r'), "PEM");
    keys.push_back({"pkcs1_rsa_enc", k, pass('r'), rsa_secrets(k, pass('r'))});
  }
  {
    fs::path k = dir / "pkcs8_rsa";
    keygen(k, "rsa", "", "PKCS8");
    keys.push_back({"pkcs8_rsa", k, "", rsa_secrets(k, "")});
  }
  {
    // PuTTY Ed25519 (version 3, encrypted) with a long comment, made from an OpenSSH key.
    fs::path k = dir / "putty_source";
    sh("ssh-keygen -q -t ed25519 -N '' -C " + shell_quote(kLongComment) + " -f " + shell_quote(k.string()) +
       " </dev/null >/dev/null");
    std::string seed = openssh_ed25519_seed(k);
    fs::path ppk = dir / "putty_ed25519.ppk";
    to_ppk(k, ppk, 3, pass('p'));
    server.authorize(k.string() + ".pub");
    fs::remove(k);  // only the PuTTY file holds the key now
    keys.push_back({"ppk3_ed25519_enc", ppk, pass('p'), {seed}});
  }
  for (const auto& key : keys)
    if (key.file.extension() != ".ppk") server.authorize(key.file.string() + ".pub");
  return keys;
}

// Every line of a key file's text that holds the key (of a PuTTY file, the private lines), of at least
// 32 characters (the part looked for is past the first kAllocatorLinks).
std::vector<std::string> secret_lines(const fs::path& file) {
  std::vector<std::string> out;
  const bool putty = file.extension() == ".ppk";
  size_t private_lines = 0;
  for (const auto& l : lines_of(read_text(file))) {
    if (putty && l.rfind("Private-Lines: ", 0) == 0) {
      private_lines = std::stoul(l.substr(15));
      continue;
    }
    if (putty && !private_lines) continue;
    if (private_lines) --private_lines;
    if (l.rfind("-----", 0) == 0 || l.size() < 32) continue;
    out.push_back(l);
  }
  return out;
}

TEST(DevHostKeyMemory, NoPassphraseKeyTextOrPrivateKeyIsLeftOnceItsSessionsClose) {
  TempDir dir("devhost-key-memory");
  fs::create_directories(dir / "keys");
  Sshd server(dir / "sshd", {});
  auto keys = make_keys(dir / "keys", server);
  RunningDevHost host("", false, binary_path("/skarvel-devhost"), {{"LD_BIND_NOW", "1"}});
  ASSERT_NE(host.port, 0) << "ready line: " << host.line;
  ScannedPage page;
  ASSERT_EQ(page.ws.connect(host.port, "/bridge?token=" + host.token, host.origin()), 101);
  ASSERT_TRUE(page.ws.send_text(R"({"t":"listen","event":"ssh://hostkey"})"));

  std::vector<Needle> needles;
  int id = 100;
  for (const auto& key : keys) {
    SCOPED_TRACE(key.name);
    for (const auto& s : key.secret_bytes) ASSERT_GE(s.size(), 32u) << "the key's bytes were not read";
    const Json auth = {{"method", "privateKey"}, {"keyPath", key.file.string()}};
    const Json secret = key.passphrase.empty() ? Json::object() : Json{{"passphrase", key.passphrase}};
    for (bool terminal : {false, true}) {
      const std::string session = key.name + (terminal ? "-terminal" : "-arquivos");
      const int opened = id++;
      ASSERT_TRUE(page.send(opening_with(opened, session, terminal, server.port(), auth, secret)));
      ASSERT_TRUE(page.answer(opened).contains("ok")) << session << ": " << page.answer(opened).dump();
      const int closed = id++;
      ASSERT_TRUE(page.send(closing(closed, session, terminal)));
      ASSERT_TRUE(page.answer(closed).contains("ok")) << session << ": " << page.answer(closed).dump();
      if (terminal) {
        ASSERT_TRUE(page.read_until([&] { return page.closed.count(opened) != 0; })) << session;
      }
    }
    if (!key.passphrase.empty()) {
      // A wrong passphrase: refused with the loader's text, and looked for as well.
      std::string wrong = key.passphrase;
      wrong.back() = 'W';
      for (bool terminal : {false, true}) {
        const int opened = id++;
        const std::string session = key.name + "-errada" + (terminal ? "-terminal" : "-arquivos");
        ASSERT_TRUE(page.send(opening_with(opened, session, terminal, server.port(), auth, {{"passphrase", wrong}})));
        Json answer = page.answer(opened);
        ASSERT_TRUE(answer.contains("err")) << answer.dump();
        EXPECT_NE(answer.dump().find("não foi possível ler a chave " + key.file.string()), std::string::npos)
            << answer.dump();
      }
      add_secret(needles, key.name + ": the passphrase", key.passphrase);
      add_secret(needles, key.name + ": the wrong passphrase", wrong);
    }
    for (const auto& line : secret_lines(key.file))
      needles.push_back({key.name + ": the line of the file \"" + line + "\"", line.substr(kAllocatorLinks)});
    for (size_t k = 0; k < key.secret_bytes.size(); ++k)
      add_secret(needles, key.name + ": the private key's bytes #" + std::to_string(k), key.secret_bytes[k]);
  }

  // A file that is no key: refused, and its text looked for as well.
  const fs::path not_a_key = dir / "keys" / "nao_e_chave";
  const std::string not_a_key_line = "isto-nao-e-uma-chave-mas-o-texto-e-secreto-Qx7k2Zm9Lr-wq4Vt8e-Hj3Pn-Ux5Ra2";
  write_text(not_a_key, not_a_key_line + "\n");
  for (bool terminal : {false, true}) {
    const int opened = id++;
    const Json auth = {{"method", "privateKey"}, {"keyPath", not_a_key.string()}};
    ASSERT_TRUE(page.send(opening_with(opened, terminal ? "nao-chave-terminal" : "nao-chave-arquivos", terminal,
                                       server.port(), auth, {{"passphrase", "frase-qualquer"}})));
    Json answer = page.answer(opened);
    EXPECT_NE(answer.dump().find("não foi possível ler a chave " + not_a_key.string()), std::string::npos)
        << answer.dump();
  }
  needles.push_back({"the text of a file that is no key", not_a_key_line.substr(kAllocatorLinks)});

  // Looked for until none is found, a moment apart (a task's frame goes away just after its answer).
  std::vector<std::string> texts;
  for (const auto& n : needles) texts.push_back(n.bytes);
  std::vector<std::vector<std::string>> found;
  for (int attempt = 0; attempt < 10; ++attempt) {
    found = find_each_in_memory(host.child.pid(), texts);
    bool any = false;
    for (const auto& f : found) any = any || !f.empty();
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (size_t k = 0; k < needles.size(); ++k)
    EXPECT_TRUE(found[k].empty()) << found[k].size() << " copies of " << needles[k].what << ", the first at "
                                  << (found[k].empty() ? "" : found[k].front());
}

}  // namespace

#endif  // SKARVEL_UNDER_ASAN
