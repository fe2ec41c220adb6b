// Sealed export and import against the real vault commands.
#include <string>

#include "fixture.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using sk::test::J;
using sk::test::ShellTest;
using sk::test::slurp;
using sk::test::spit;

namespace {
const char* kProjectWithSecrets = R"({"id":"p1","name":"P","tunnels":[{"id":"t1","sshConnectionId":"c1"}],"nodes":[
    {"kind":"connection","id":"c1","name":"a"},
    {"kind":"folder","id":"f","children":[{"kind":"connection","id":"c2","name":"b"}]},
    {"kind":"connection","id":"c3","name":"none"}]})";
// A stored password with signs that neither base64 nor the file's own keys hold: found in the sealed file
// only if it leaked there in the clear.
const char* kClearMark = "pw#1!";
}  // namespace

class VaultRoundTrip : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    ASSERT_TRUE(succeeded(invoke("vault_create", {{"password", "senha-mestra-1"}})));
    ASSERT_TRUE(succeeded(invoke("secret_patch", {{"id", "c1"}, {"patch", {{"password", {{"op", "set"}, {"value", kClearMark}}}}}})));
    ASSERT_TRUE(succeeded(invoke("secret_patch", {{"id", "c2"}, {"patch", {{"passphrase", {{"op", "set"}, {"value", "pp2"}}}}}})));
    ASSERT_TRUE(succeeded(invoke("secret_patch", {{"id", "other"}, {"patch", {{"password", {{"op", "set"}, {"value", "x"}}}}}})));
  }
  Json status(const std::vector<std::string>& ids) {
    auto r = invoke("secret_status", {{"ids", ids}});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  std::string file() { return (root / "sealed.skarvel").string(); }
};

TEST_F(VaultRoundTrip, SealedExportImportRekeysSecretsIntoTheVault) {
  ASSERT_TRUE(succeeded(invoke("export_projects", {{"path", file()}, {"projects", Json::array({J(kProjectWithSecrets)})}, {"password", "x"}})));
  EXPECT_EQ(slurp(file()).find(kClearMark), std::string::npos) << slurp(file());

  auto r = invoke("import_file", {{"path", file()}, {"password", "x"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at("secretsImported"), 2);
  const Json& p = r->at("projects")[0];
  std::string c1 = p["nodes"][0]["id"], c2 = p["nodes"][1]["children"][0]["id"], c3 = p["nodes"][2]["id"];
  EXPECT_NE(c1, "c1");
  EXPECT_EQ(p["tunnels"][0]["sshConnectionId"], c1);
  auto expected = Json::parse(R"({"A":{"hasPassword":true,"hasPassphrase":false},
                                  "B":{"hasPassword":false,"hasPassphrase":true},
                                  "C":{"hasPassword":false,"hasPassphrase":false}})");
  auto got = status({c1, c2, c3});
  EXPECT_EQ(got[c1], expected["A"]);
  EXPECT_EQ(got[c2], expected["B"]);
  EXPECT_EQ(got[c3], expected["C"]);

  // The entries reached vault.json: they survive a lock and an unlock.
  ASSERT_TRUE(succeeded(invoke("vault_lock")));
  ASSERT_TRUE(succeeded(invoke("vault_unlock", {{"password", "senha-mestra-1"}})));
  EXPECT_EQ(status({c1})[c1], expected["A"]);

  // A second import makes a second, independent set.
  auto again = invoke("import_file", {{"path", file()}, {"password", "x"}});
  ASSERT_TRUE(succeeded(again));
  std::string c1b = again->at("projects")[0]["nodes"][0]["id"];
  EXPECT_NE(c1b, c1);
  EXPECT_EQ(status({c1b})[c1b], expected["A"]);

  // A wrong password changes nothing in the vault file.
  std::string before = slurp(data / "vault.json");
  EXPECT_EQ(error_of("import_file", {{"path", file()}, {"password", "X"}}), "Senha incorreta ou arquivo corrompido");
  EXPECT_EQ(slurp(data / "vault.json"), before);

  // Locked vault: a sealed export fails, and so does an import that carries secrets, leaving vault.json as it was.
  ASSERT_TRUE(succeeded(invoke("vault_lock")));
  EXPECT_EQ(error_of("import_file", {{"path", file()}, {"password", "x"}}), "O cofre está bloqueado");
  EXPECT_EQ(slurp(data / "vault.json"), before);
  EXPECT_EQ(error_of("export_projects", {{"path", file()}, {"projects", J("[]")}, {"password", "x"}}),
            "O cofre está bloqueado");
}

TEST_F(VaultRoundTrip, ClearFileSecretsAndEmptyEntries) {
  // A clear file written by hand with secrets: stored under the new ids; an empty entry is counted, not stored;
  // an entry for an id no object carries is dropped.
  spit(file(), R"({"format":"velmora-export","version":1,"encrypted":false,"payload":{
      "projects":[{"id":"p","nodes":[{"kind":"connection","id":"k1"},{"kind":"connection","id":"k2"}]}],
      "secrets":{"k1":{"password":"s1","passphrase":null},"k2":{},"ghost":{"password":"g"}}}})");
  auto r = invoke("import_file", {{"path", file()}, {"password", nullptr}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at("secretsImported"), 2);
  std::string k1 = r->at("projects")[0]["nodes"][0]["id"], k2 = r->at("projects")[0]["nodes"][1]["id"];
  auto st = status({k1, k2, "ghost"});
  EXPECT_EQ(st[k1]["hasPassword"], true);
  EXPECT_EQ(st[k2]["hasPassword"], false);
  EXPECT_EQ(st[k2]["hasPassphrase"], false);
  EXPECT_EQ(st["ghost"]["hasPassword"], false);
}

TEST_F(VaultRoundTrip, ImportedKdfCostsAreBounded) {
  // Costs read from a file go through the key-derivation checks before any work is done.
  spit(file(), R"({"format":"velmora-export","version":1,"encrypted":true,"sealed":{
      "kdf":{"alg":"argon2id","salt":"c2FsdHNhbHRzYWx0c2FsdA==","mCost":1048577,"tCost":1,"pCost":1},
      "cipher":"aes-256-gcm","nonce":"AAAAAAAAAAAAAAAA","ciphertext":"AAAAAAAAAAAAAAAAAAAAAA=="}})");
  EXPECT_EQ(error_of("import_file", {{"path", file()}, {"password", "x"}}), "parâmetros de KDF fora dos limites");
  spit(file(), R"({"format":"velmora-export","version":1,"encrypted":true,"sealed":{
      "kdf":{"alg":"argon2id","salt":"c2FsdHNhbHRzYWx0c2FsdA==","mCost":8,"tCost":21,"pCost":1},
      "cipher":"aes-256-gcm","nonce":"AAAAAAAAAAAAAAAA","ciphertext":"AAAAAAAAAAAAAAAAAAAAAA=="}})");
  EXPECT_EQ(error_of("import_file", {{"path", file()}, {"password", "x"}}), "parâmetros de KDF fora dos limites");
  spit(file(), R"({"format":"velmora-export","version":1,"encrypted":true,"sealed":{
      "kdf":{"alg":"argon2id","salt":"não base64","mCost":8,"tCost":1,"pCost":1},
      "cipher":"aes-256-gcm","nonce":"AAAAAAAAAAAAAAAA","ciphertext":"AAAAAAAAAAAAAAAAAAAAAA=="}})");
  EXPECT_EQ(error_of("import_file", {{"path", file()}, {"password", "x"}}), "salt inválido");
}
