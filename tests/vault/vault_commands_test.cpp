/*
 * Runs the vault commands end to end through the fixture's invoke(), each test in a freshly
 * started program, and compares the answers, the error texts and the vault.json left on disk. The
 * state shared inside a test is that file plus the map and key the running vault holds, so the
 * steps of a test depend on their order. Two helpers supply files the program did not write, to
 * exercise the unlock reader. The last group of tests skips commands and encryption and calls the
 * secret map's writer and parser directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "tests/fixtures/credentials_fixture.hpp"
#include "lib/base64.hpp"
#include "vault/sealed.hpp"
#include "vault/secrets.hpp"
#include "vault/vault.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using sk::testing::slurp;

namespace {

// 13 characters, so it passes the minimum of 8 that creating a vault and changing its password
// demand.
const char* kGoodPassword = "correct horse";

// A vault.json built outside the program: Argon2id (32 KiB, 1 pass, 1 lane, salt "somesalt") of
// "password", and AES-GCM of {"c1":{"password":"s3crét","passphrase":""}}, both computed with
// Python's cryptography package.
std::string python_vault(const std::string& format = "velmora-vault", const std::string& version = "1",
                         const std::string& extra = "") {
  // `version` is pasted without quotes, so a caller can put a negative or a floating point number
  // there. `extra` lands right after the comma that follows the version, so it has to bring its
  // own line break and its own closing comma, or the whole text stops being JSON. None of these
  // parts touch the sealed block, which therefore still opens with "password".
  return "{\n  \"format\": \"" + format + "\",\n  \"version\": " + version + "," + extra +
         R"(
  "sealed": {
    "kdf": {"alg": "argon2id", "salt": "c29tZXNhbHQ=", "mCost": 32, "tCost": 1, "pCost": 1},
    "cipher": "aes-256-gcm",
    "nonce": "ZGVmZ2hpamtsbW5v",
    "ciphertext": "Bf76czsVUoYhfF/ySHQJ917e0mnseN76g/lKVBijMtz2o5KpBL4YBZ0VRMtiqge4q6prSFGKVYkuQZGo1A=="
  }
})";
}

// A small-cost vault.json sealing `payload` under "password".
std::string small_vault(std::string_view payload) {
  // The payload is sealed as given, without being parsed. That lets a test seal text such as "{}
  // {}": the password is then right and the decryption succeeds, and the error can only come from
  // reading the decrypted map. The low cost keeps the many derivations of the case table quick.
  KdfParams kdf{"argon2id", "c29tZXNhbHQ=", 32, 1, 1};
  auto key = derive_vault_key_blocking(kdf, "password");
  auto sealed = seal_payload(*key, kdf, payload);
  Json doc = Json::object();
  doc["format"] = "velmora-vault";
  doc["version"] = 1;
  doc["sealed"] = sealed_to_json(*sealed);
  return json::dump_pretty(doc);
}

// The expected answer of secret_status for a single id; answers about several ids are written out
// in the tests.
Json status_of(const std::string& id, bool pw, bool pp) {
  Json j = Json::object();
  j[id] = {{"hasPassword", pw}, {"hasPassphrase", pp}};
  return j;
}

// The object form of a field's patch. Callers nest it under "password" or "passphrase"; a field
// they leave out is kept as it is.
Json set_op(const std::string& v) { return {{"op", "set"}, {"value", v}}; }

// Each test gets its own running program, and no vault is created for it: a test that needs one
// calls vault_create or writes the file itself.
class VaultCommands : public sk::testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_TRUE(start());
  }
  std::filesystem::path vault_path() const { return data_dir_ / "vault.json"; }
  // ASSERT_TRUE returns from this helper only, so after a failed write the test is marked as
  // failed but its next lines still run.
  void write_vault(const std::string& text) { ASSERT_TRUE(write_file_atomic(vault_path(), text)); }
  Json status() { return *invoke("vault_status"); }
  // For comparing members by value; tests that care about the exact bytes use slurp() instead.
  Json parsed_vault() { return Json::parse(slurp(vault_path())); }
  // Takes the path a connect takes rather than a command: `passed` stands for what the user typed,
  // and nullopt means nothing was typed. get() waits for the task, so the result can be compared
  // at once.
  Secret resolve(const std::string& id, std::optional<Secret> passed) {
    return sk::testing::start_task(resolve_connection_secret(app_state().vault, id, std::move(passed))).get();
  }
};

TEST_F(VaultCommands, CreateLockUnlockAndFileLayout) {
  // Comparing the dumped text, not the parsed value, also pins the order of the members and the
  // absence of spaces.
  EXPECT_EQ(status().dump(), R"({"exists":false,"unlocked":false})");
  ASSERT_EQ(*invoke("vault_create", {{"password", kGoodPassword}}), Json(nullptr));
  EXPECT_EQ(status().dump(), R"({"exists":true,"unlocked":true})");

  // The file, byte for byte: 16 lines, two-space layout, no final newline; the empty map "{}".
  std::string text = slurp(vault_path());
  // The lengths in the pattern follow from base64, 4 characters for 3 bytes: the salt's 22
  // characters and "==" are 16 bytes, and the nonce's 16 characters are 12 bytes. regex_match has
  // to cover the whole text, so one extra newline at the end would already fail.
  std::smatch m;
  const std::regex layout(
      "\\{\n"
      "  \"format\": \"velmora-vault\",\n"
      "  \"version\": 1,\n"
      "  \"sealed\": \\{\n"
      "    \"kdf\": \\{\n"
      "      \"alg\": \"argon2id\",\n"
      "      \"salt\": \"([A-Za-z0-9+/]{22}==)\",\n"
      "      \"mCost\": 65536,\n"
      "      \"tCost\": 3,\n"
      "      \"pCost\": 1\n"
      "    \\},\n"
      "    \"cipher\": \"aes-256-gcm\",\n"
      "    \"nonce\": \"([A-Za-z0-9+/]{16})\",\n"
      "    \"ciphertext\": \"([A-Za-z0-9+/]{24})\"\n"  // "{}" and the tag: 18 bytes
      "  \\}\n"
      "\\}");
  ASSERT_TRUE(std::regex_match(text, m, layout)) << text;
  struct stat st {};
  ASSERT_EQ(::stat(vault_path().c_str(), &st), 0);
  // Read and write for the owner, nothing for the group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(*invoke("vault_lock"), Json(nullptr));
  EXPECT_EQ(status().dump(), R"({"exists":true,"unlocked":false})");
  EXPECT_EQ(*invoke("vault_lock"), Json(nullptr));  // locking a locked vault is fine
  // Unlocking has no length rule of its own: an empty password gets the same answer as a wrong
  // one, and so does one that differs only in the case of its last letter.
  EXPECT_EQ(invoke("vault_unlock", {{"password", ""}}).error(), "Senha incorreta ou arquivo corrompido");
  EXPECT_EQ(invoke("vault_unlock", {{"password", "correct horsE"}}).error(), "Senha incorreta ou arquivo corrompido");
  EXPECT_EQ(status()["unlocked"], false);
  EXPECT_EQ(*invoke("vault_unlock", {{"password", kGoodPassword}}), Json(nullptr));
  EXPECT_EQ(status()["unlocked"], true);
}

// The order of the refusals matters here: the length rule is tried while no file exists yet, and
// the rule about an existing file only after a creation has succeeded.
TEST_F(VaultCommands, CreateRules) {
  // 7 characters: refused, nothing written.
  EXPECT_EQ(invoke("vault_create", {{"password", "1234567"}}).error(), "a senha mestre deve ter pelo menos 8 caracteres");
  EXPECT_FALSE(std::filesystem::exists(vault_path()));
  // Four characters in eight bytes are still four characters.
  EXPECT_EQ(invoke("vault_create", {{"password", "éééé"}}).error(), "a senha mestre deve ter pelo menos 8 caracteres");
  EXPECT_EQ(invoke("vault_create", {}).error(),
            "invalid args `password` for command `vault_create`: command vault_create missing required key password");
  // Eight accented characters (16 bytes) are enough.
  ASSERT_EQ(*invoke("vault_create", {{"password", "áéíóúàèç"}}), Json(nullptr));
  // An existing file wins over every other rule, also over a short password.
  EXPECT_EQ(invoke("vault_create", {{"password", "abc"}}).error(), "o cofre já existe");
  // The refused creation with "abc" did not replace the file: the first password still opens it.
  EXPECT_EQ(*invoke("vault_unlock", {{"password", "áéíóúàèç"}}), Json(nullptr));

  // Unlocked, but the file removed by someone: a new empty vault replaces the one in memory.
  ASSERT_EQ(*invoke("secret_patch", {{"id", "c1"}, {"patch", {{"password", set_op("x")}}}}), Json(nullptr));
  // Whether a vault "already exists" is decided by the file, not by the unlocked map in memory, so
  // the creation below is accepted. The check after it shows that c1 did not survive into the new
  // vault.
  std::filesystem::remove(vault_path());
  ASSERT_EQ(*invoke("vault_create", {{"password", kGoodPassword}}), Json(nullptr));
  EXPECT_EQ(*invoke("secret_status", {{"ids", {"c1"}}}), status_of("c1", false, false));
}

TEST_F(VaultCommands, UnlockReadsFilesOfOtherMakers) {
  // Nothing has been created yet, so the missing file is reported as it is and not as a wrong
  // password.
  EXPECT_EQ(invoke("vault_unlock", {{"password", "password"}}).error(), "Erro de E/S: No such file or directory (os error 2)");

  write_vault(python_vault());
  ASSERT_EQ(*invoke("vault_unlock", {{"password", "password"}}), Json(nullptr));
  EXPECT_EQ(*invoke("secret_status", {{"ids", {"c1"}}}), status_of("c1", true, true));  // "" counts as present
  Secret s = resolve("c1", std::nullopt);
  EXPECT_EQ(s.password, "s3crét");
  EXPECT_EQ(s.passphrase, "");

  struct Case {
    std::string file;
    std::string error;  // empty: opens; a final "*": the reader's own words follow
  };
  // The table also fixes which check comes first. Version 0 opens and 2 is an unknown format, but
  // -1 and 1.0 already fail as numbers. A file with a foreign format and no `sealed` is told about
  // the missing field, so the structure is read before the format is judged. The small_vault cases
  // pass all of that and the decryption, and fail on the decrypted payload.
  const Case cases[] = {
      {python_vault("velmora-vault", "0"), ""},
      {python_vault("velmora-vault", "1", "\n  \"comment\": {\"any\": [1, 2]},"), ""},
      {python_vault("velmora-vault", "2"), "arquivo de cofre em formato desconhecido"},
      {python_vault("Velmora-vault"), "arquivo de cofre em formato desconhecido"},
      {python_vault("velmora-vaulx"), "arquivo de cofre em formato desconhecido"},
      {python_vault("velmora-vault", "-1"), "JSON inválido: invalid value: integer `-1`, expected u32"},
      {python_vault("velmora-vault", "1.0"), "JSON inválido: invalid type: floating point `1.0`, expected u32"},
      {python_vault("velmora-vault", "1", "\n  \"format\": \"velmora-vault\","), "JSON inválido: duplicate field `format`"},
      {R"({"format": "other", "version": 1})", "JSON inválido: missing field `sealed`"},
      {python_vault() + " x", "JSON inválido: *"},
      {small_vault("[1]"), "JSON inválido: invalid type: sequence, expected a map"},
      {small_vault("{} {}"), "JSON inválido: *"},
      {small_vault(R"({"c1":{"password":"a","password":"b"}})"), "JSON inválido: duplicate field `password`"},
  };
  // The vault is already open when the loop starts and a failed unlock does not close it, so each
  // case is judged by the answer of its own call and not by vault_status.
  for (const auto& c : cases) {
    write_vault(c.file);
    auto r = invoke("vault_unlock", {{"password", "password"}});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.file << (r ? "" : r.error());
    } else {
      // Stops the test when a bad file opens, since there is no error to read below. The empty
      // text was handled above, which back() needs.
      ASSERT_FALSE(r) << c.file;
      // With "JSON inválido: *" only the part before the star is compared, 16 bytes as "á" takes
      // two. The wording of the JSON reader after it is left free.
      if (c.error.back() == '*')
        EXPECT_EQ(r.error().substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << r.error();
      else
        EXPECT_EQ(r.error(), c.error) << c.file;
    }
  }

  // The same id twice: the later secret counts. A failed unlock leaves the vault as it was.
  write_vault(small_vault(R"({"c1":{"password":"a"},"c1":{"passphrase":"b"}})"));
  ASSERT_EQ(*invoke("vault_unlock", {{"password", "password"}}), Json(nullptr));
  // The second c1 replaces the first as a whole. Were the two merged, the password "a" would show
  // up here as well.
  EXPECT_EQ(*invoke("secret_status", {{"ids", {"c1"}}}), status_of("c1", false, true));
  EXPECT_EQ(invoke("vault_unlock", {{"password", "wrong"}}).error(), "Senha incorreta ou arquivo corrompido");
  EXPECT_EQ(status()["unlocked"], true);
  EXPECT_EQ(*invoke("secret_status", {{"ids", {"c1"}}}), status_of("c1", false, true));
}

TEST_F(VaultCommands, ChangePassword) {
  ASSERT_EQ(*invoke("vault_create", {{"password", kGoodPassword}}), Json(nullptr));
  ASSERT_EQ(*invoke("secret_patch", {{"id", "c1"}, {"patch", {{"password", set_op("pw1")}}}}), Json(nullptr));
  // Kept to show that neither of the two refused changes below rewrites the file: a save would at
  // least draw a new nonce.
  Json before = parsed_vault();
  // The new password's length comes first, then the old password.
  EXPECT_EQ(invoke("vault_change_password", {{"oldPassword", "wrong"}, {"newPassword", "short"}}).error(),
            "a senha mestre deve ter pelo menos 8 caracteres");
  EXPECT_EQ(invoke("vault_change_password", {{"oldPassword", "wrong"}, {"newPassword", "new password"}}).error(),
            "Senha incorreta ou arquivo corrompido");
  EXPECT_EQ(parsed_vault(), before);
  EXPECT_EQ(status()["unlocked"], true);

  // Works on a locked vault and leaves it unlocked under the new password.
  ASSERT_EQ(*invoke("vault_lock"), Json(nullptr));
  // The vault holds no key at this point, so the old password has to open the file itself before
  // the secrets can be sealed again under the new one.
  ASSERT_EQ(*invoke("vault_change_password", {{"oldPassword", kGoodPassword}, {"newPassword", "new password"}}),
            Json(nullptr));
  EXPECT_EQ(status()["unlocked"], true);
  Json after = parsed_vault();
  // A new password comes with a new salt, unlike an ordinary save, which keeps the kdf block and
  // changes only the nonce.
  EXPECT_NE(after["sealed"]["kdf"]["salt"], before["sealed"]["kdf"]["salt"]);
  EXPECT_EQ(after["sealed"]["kdf"]["mCost"], 65536);
  EXPECT_EQ(*invoke("secret_status", {{"ids", {"c1"}}}), status_of("c1", true, false));
  // The vault is unlocked here, yet the password is still checked against the file; being open is
  // no shortcut.
  EXPECT_EQ(invoke("vault_unlock", {{"password", kGoodPassword}}).error(), "Senha incorreta ou arquivo corrompido");
  EXPECT_EQ(*invoke("vault_unlock", {{"password", "new password"}}), Json(nullptr));

  std::filesystem::remove(vault_path());
  // The vault is open in memory, but the change starts from the file, so without one it fails even
  // with the right old password.
  EXPECT_EQ(invoke("vault_change_password", {{"oldPassword", "new password"}, {"newPassword", "newer password"}}).error(),
            "Erro de E/S: No such file or directory (os error 2)");
}

// If the new key took over before the file was written, the next save would seal under a password
// the user was told had failed. The test makes the save fail, lets the next one succeed and then
// tries both passwords.
TEST_F(VaultCommands, FailedChangeSaveKeepsTheOldPassword) {
  ASSERT_EQ(*invoke("vault_create", {{"password", kGoodPassword}}), Json(nullptr));
  // A folder where the temporary file goes makes the save fail.
  std::filesystem::create_directory(data_dir_ / "vault.json.tmp");
  auto r = invoke("vault_change_password", {{"oldPassword", kGoodPassword}, {"newPassword", "new password"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Erro de E/S: Is a directory (os error 21)");
  EXPECT_EQ(status()["unlocked"], true);
  // Has to go before the patch below, which writes through the same temporary name.
  std::filesystem::remove(data_dir_ / "vault.json.tmp");

  // The next save still seals under the old password.
  ASSERT_EQ(*invoke("secret_patch", {{"id", "c1"}, {"patch", {{"passphrase", set_op("k")}}}}), Json(nullptr));
  EXPECT_EQ(invoke("vault_unlock", {{"password", "new password"}}).error(), "Senha incorreta ou arquivo corrompido");
  ASSERT_EQ(*invoke("vault_unlock", {{"password", kGoodPassword}}), Json(nullptr));
  // The passphrase was stored after the failed change, so finding it shows that this file is the
  // later save and not the one from the creation.
  EXPECT_EQ(*invoke("secret_status", {{"ids", {"c1"}}}), status_of("c1", false, true));

  // A failed change on a locked vault leaves it locked.
  ASSERT_EQ(*invoke("vault_lock"), Json(nullptr));
  std::filesystem::create_directory(data_dir_ / "vault.json.tmp");
  EXPECT_TRUE(failed(invoke("vault_change_password", {{"oldPassword", kGoodPassword}, {"newPassword", "new password"}})));
  // The old password was right and only the save failed; even so the vault does not end up open.
  EXPECT_EQ(status()["unlocked"], false);
}

// A temporary file left behind by an earlier save, whatever its mode, never widens vault.json.
TEST_F(VaultCommands, SavesOverAStaleTemporaryFileStayPrivate) {
  // The steps build on one another: each must really save, or the stale file would stay. The
  // deletion therefore names c1, stored two steps earlier, because deleting unknown ids writes
  // nothing.
  struct Step {
    const char* cmd;
    Json args;
    mode_t stale;
  } steps[] = {
      {"vault_create", {{"password", kGoodPassword}}, 0644},
      {"secret_patch", {{"id", "c1"}, {"patch", {{"password", set_op("pw1")}}}}, 0666},
      {"vault_change_password", {{"oldPassword", kGoodPassword}, {"newPassword", "new password"}}, 0755},
      {"secret_delete", {{"ids", {"c1"}}}, 0604},
  };
  auto tmp = data_dir_ / "vault.json.tmp";
  for (const auto& step : steps) {
    // The unnamed stream is closed at the end of this statement, before the mode changes. The mode
    // is set with chmod because the umask could take bits away from a newly created file.
    std::ofstream(tmp) << "stale";
    ASSERT_EQ(::chmod(tmp.c_str(), step.stale), 0);
    auto r = invoke(step.cmd, step.args);
    ASSERT_TRUE(r) << step.cmd << ": " << r.error();
    struct stat st {};
    ASSERT_EQ(::stat(vault_path().c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
    // 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << step.cmd << " over a stale file of mode " << std::oct << step.stale;
    EXPECT_FALSE(std::filesystem::exists(tmp)) << step.cmd;
  }
  // The last file, saved by the deletion, is still sealed under the changed password.
  EXPECT_EQ(*invoke("vault_unlock", {{"password", "new password"}}), Json(nullptr));
}

TEST_F(VaultCommands, LockedVaultPaths) {
  // No vault was created in this test, and the commands treat that as a locked one. Asking about
  // no ids needs no secret and is answered with an empty object, while deleting no ids is still
  // refused.
  EXPECT_EQ(*invoke("secret_status", {{"ids", Json::array()}}), Json::object());
  EXPECT_EQ(invoke("secret_status", {{"ids", {"a"}}}).error(), "O cofre está bloqueado");
  EXPECT_EQ(invoke("secret_patch", {{"id", "a"}, {"patch", Json::object()}}).error(), "O cofre está bloqueado");
  EXPECT_EQ(invoke("secret_delete", {{"ids", Json::array()}}).error(), "O cofre está bloqueado");
  // Argument errors come before the vault is looked at.
  EXPECT_EQ(invoke("secret_patch", {{"id", "a"}, {"patch", nullptr}}).error(),
            "invalid args `patch` for command `secret_patch`: invalid type: null, expected struct SecretPatch");

  // A locked vault contributes nothing to a connect and is no error.
  EXPECT_EQ(resolve("a", std::nullopt), Secret{});
  // What the user typed comes back untouched: the password stays and the passphrase stays absent.
  EXPECT_EQ(resolve("a", Secret{"typed", std::nullopt}), (Secret{"typed", std::nullopt}));
}

TEST_F(VaultCommands, PatchStatusDeleteAndResolve) {
  ASSERT_EQ(*invoke("vault_create", {{"password", kGoodPassword}}), Json(nullptr));
  // Object form with one member: the other is kept (absent).
  ASSERT_EQ(*invoke("secret_patch", {{"id", "c1"}, {"patch", {{"password", set_op("pw")}}}}), Json(nullptr));
  // A repeated id gives one member, and an unknown id is answered with false for both fields
  // instead of an error.
  EXPECT_EQ(*invoke("secret_status", {{"ids", {"c1", "c1", "c2"}}}),
            Json::parse(R"({"c1":{"hasPassword":true,"hasPassphrase":false},"c2":{"hasPassword":false,"hasPassphrase":false}})"));
  // Array form; the two-element array form of a field; an empty text is a value.
  ASSERT_EQ(*invoke("secret_patch", {{"id", "c1"}, {"patch", Json::parse(R"([{"op":"keep"},["set",""]])")}}), Json(nullptr));
  // "keep" left the password "pw" in place, and the empty passphrase counts as present.
  EXPECT_EQ(*invoke("secret_status", {{"ids", {"c1"}}}), status_of("c1", true, true));

  Secret stored = resolve("c1", std::nullopt);
  EXPECT_EQ(stored, (Secret{"pw", ""}));
  // Typed and stored values are combined field by field, and a typed value wins even when it is
  // empty: the password "" beats the stored "pw", while the passphrase "" comes from the vault. In
  // the next line the stored "pw" fills the field that was not typed.
  EXPECT_EQ(resolve("c1", Secret{"", std::nullopt}), (Secret{"", ""}));
  EXPECT_EQ(resolve("c1", Secret{std::nullopt, "typed"}), (Secret{"pw", "typed"}));

  // Keep and keep still rewrites the file (new nonce, same kdf).
  Json v1 = parsed_vault();
  ASSERT_EQ(*invoke("secret_patch", {{"id", "c1"}, {"patch", Json::parse(R"({"password":{"op":"keep","value":null}})")}}),
            Json(nullptr));
  Json v2 = parsed_vault();
  EXPECT_EQ(v1["sealed"]["kdf"], v2["sealed"]["kdf"]);
  // The key stays the same between saves, and AES-GCM loses its protection when a nonce repeats
  // under one key, so every save needs a fresh one.
  EXPECT_NE(v1["sealed"]["nonce"], v2["sealed"]["nonce"]);

  // Clearing the last present fields removes the entry.
  ASSERT_EQ(*invoke("secret_patch", {{"id", "c1"}, {"patch", Json::parse(R"({"password":{"op":"clear"},"passphrase":["clear",null]})")}}),
            Json(nullptr));
  EXPECT_EQ(*invoke("secret_status", {{"ids", {"c1"}}}), status_of("c1", false, false));

  // Each patch is valid JSON of the wrong shape, so the refusal comes from reading the arguments.
  // A field's array form needs exactly two elements, and too few and too many get different words.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"password":{"op":"set"}})", "missing field `value`"},
      {R"({"password":{"op":"set","value":null}})", "invalid type: null, expected a string"},
      {R"({"password":{"op":"keep","value":5}})", "invalid type: integer, expected unit"},  // values of secret fields are not quoted
      {R"({"password":{"value":"x"}})", "missing field `op`"},
      {R"({"password":{"op":"hunter2"}})", "unknown variant, expected one of `keep`, `set`, `clear`"},
      {R"({"password":null})", "invalid type: null, expected adjacently tagged enum PatchField"},
      {R"({"password":["set"]})", "invalid length 1, expected adjacently tagged enum PatchField"},
      {R"({"password":["set","a","b"]})", "invalid length 3, expected fewer elements in array"},
      {R"([{"op":"keep"},{"op":"keep"},{"op":"keep"}])", "invalid length 3, expected fewer elements in array"},
      // A text where a record belongs may be the secret itself: its words are not repeated.
      {R"("hunter2")", "invalid type: string, expected struct SecretPatch"},
      {R"({"password":"hunter2"})", "invalid type: string, expected adjacently tagged enum PatchField"},
      {R"({"password":{"op":"clear","value":"hunter2"}})", "invalid type: string, expected unit"},
  };
  for (const auto& [patch, why] : bad) {
    auto r = invoke("secret_patch", {{"id", "c9"}, {"patch", Json::parse(patch)}});
    ASSERT_FALSE(r) << patch;
    EXPECT_EQ(r.error(), std::string("invalid args `patch` for command `secret_patch`: ") + why) << patch;
  }
  // No refused patch stored anything, not even the part that was well formed.
  EXPECT_EQ(*invoke("secret_status", {{"ids", {"c9"}}}), status_of("c9", false, false));

  // Delete: unknown ids write nothing; a real removal rewrites the file.
  ASSERT_EQ(*invoke("secret_patch", {{"id", "c2"}, {"patch", {{"passphrase", set_op("k")}}}}), Json(nullptr));
  std::string file = slurp(vault_path());
  // c1 was emptied by the two clears above. Had an empty entry stayed behind, this deletion would
  // remove it and rewrite the file, so the unchanged bytes also show that the entry is gone.
  EXPECT_EQ(*invoke("secret_delete", {{"ids", {"nope", "c1"}}}), Json(nullptr));
  EXPECT_EQ(slurp(vault_path()), file);
  EXPECT_EQ(*invoke("secret_delete", {{"ids", {"nope", "c2"}}}), Json(nullptr));
  // Each save draws a new nonce, so different bytes mean a write happened and equal bytes mean
  // none did.
  EXPECT_NE(slurp(vault_path()), file);
  EXPECT_EQ(*invoke("secret_status", {{"ids", {"c2"}}}), status_of("c2", false, false));
}

// Unlike a failed password change, a failed patch or deletion is not undone: the command reports
// the error, but the map in memory already holds the new state and the file still holds the old
// one.
TEST_F(VaultCommands, FailedSaveKeepsChangesInMemory) {
  ASSERT_EQ(*invoke("vault_create", {{"password", kGoodPassword}}), Json(nullptr));
  std::string file = slurp(vault_path());
  std::filesystem::create_directory(data_dir_ / "vault.json.tmp");
  EXPECT_EQ(invoke("secret_patch", {{"id", "c1"}, {"patch", {{"password", set_op("p")}}}}).error(),
            "Erro de E/S: Is a directory (os error 21)");
  EXPECT_EQ(*invoke("secret_status", {{"ids", {"c1"}}}), status_of("c1", true, false));
  EXPECT_EQ(invoke("secret_delete", {{"ids", {"c1"}}}).error(), "Erro de E/S: Is a directory (os error 21)");
  EXPECT_EQ(*invoke("secret_status", {{"ids", {"c1"}}}), status_of("c1", false, false));
  // Still the empty vault from the creation, as neither failed save reached it.
  EXPECT_EQ(slurp(vault_path()), file);
}

TEST_F(VaultCommands, RestartReadsBackWhatWasSaved) {
  ASSERT_EQ(*invoke("vault_create", {{"password", kGoodPassword}}), Json(nullptr));
  // The id and the password hold quotes, a line break, a backslash, a tab and letters outside
  // ASCII, so both the key and the value must be escaped on writing and restored on reading.
  ASSERT_EQ(*invoke("secret_patch", {{"id", "ü-id \"q\"\n"}, {"patch", {{"password", set_op("p\u00e4ss\\\"\t")}}}}),
            Json(nullptr));
  // A second start() over the same data folder plays the restart. The unlocked state is gone after
  // it, so what is resolved below can only come from the file.
  ASSERT_TRUE(start());
  EXPECT_EQ(status().dump(), R"({"exists":true,"unlocked":false})");
  ASSERT_EQ(*invoke("vault_unlock", {{"password", kGoodPassword}}), Json(nullptr));
  EXPECT_EQ(resolve("ü-id \"q\"\n", std::nullopt), (Secret{"p\u00e4ss\\\"\t", std::nullopt}));
}

TEST(SecretMap, CompactForm) {
  SecretMap m;
  m["a"] = Secret{"p\"\\\x01", std::nullopt};
  EXPECT_EQ(serialize_secret_map(m), R"({"a":{"password":"p\"\\\u0001"}})");
  m.clear();
  m["b"] = Secret{std::nullopt, "ç"};
  EXPECT_EQ(serialize_secret_map(m), R"({"b":{"passphrase":"ç"}})");
  m["b"] = Secret{};
  // A secret with neither field still keeps its id; removing such entries is the patch command's
  // work, not the writer's.
  EXPECT_EQ(serialize_secret_map(m), R"({"b":{}})");
  EXPECT_EQ(serialize_secret_map({}), "{}");
  m["b"] = Secret{"x", "y"};
  EXPECT_EQ(serialize_secret_map(m), R"({"b":{"password":"x","passphrase":"y"}})");
  auto back = parse_secret_map(serialize_secret_map(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  EXPECT_EQ(parse_secret_map(R"({"a":["p","k","x"]})").error(), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(parse_secret_map(R"({"a":"hunter2"})").error(), "invalid type: string, expected struct Secret");
  auto broken = parse_secret_map(R"({"a":{"password":"hunter2"} hunter2})");
  ASSERT_FALSE(broken);
  // The broken text has a secret next to the place where reading fails. The message may say what
  // went wrong, but must not quote what was read.
  EXPECT_EQ(broken.error().find("hunter2"), std::string::npos) << broken.error();
}

// What the vault writes reads back exactly, whatever its texts hold.
TEST(SecretMap, ReadsBackEveryTextItWrites) {
  using namespace std::string_literals;
  SecretMap m;
  // The `s` suffix keeps the zero byte and all that follows it; a plain literal would end there.
  // The text mixes characters with short escapes, control characters without one, and UTF-8 of two
  // to four bytes.
  m["c1"] = Secret{"\"\\\b\f\n\r\t\x01\x1f\x7f\0 é€😀"s, std::string(70, 'k')};
  // Absent and empty are different values and must still differ after the round trip. The next
  // entry does the same for an empty id with an empty secret.
  m["c2"] = Secret{std::nullopt, ""};
  m[""] = Secret{};
  m["ü \"id\"\n"] = Secret{"p", std::nullopt};
  auto back = parse_secret_map(serialize_secret_map(m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
}

// JSON the vault does not write itself (spacing, other escapes and members, nulls, the array form,
// repeated keys) reads as the same JSON; a text that is no JSON, or repeats a secret's field, is refused
// with the reader's reason.
TEST(SecretMap, ReadsTheSameJsonWrittenOtherwise) {
  using namespace std::string_literals;
  auto one = [](Secret s) {
    SecretMap m;
    m["a"] = std::move(s);
    return m;
  };
  // The lambda returns a value, so it can't use ASSERT_TRUE, which needs a void function. A
  // refused text is reported and gives an empty map, and the remaining comparisons still run.
  auto read = [](std::string_view text) {
    auto r = parse_secret_map(text);
    EXPECT_TRUE(r) << text << ": " << r.error();
    return r ? std::move(*r) : SecretMap{};
  };
  EXPECT_EQ(read(" {\n \"a\" : { \"passphrase\" : \"k\" , \"password\" : \"p\" } }\n"), one(Secret{"p", "k"}));
  EXPECT_EQ(read(R"({"a":{"passphrase":"k","password":"p"}})"), one(Secret{"p", "k"}));
  EXPECT_EQ(read(R"({"a":{"password":"caf\u00e9 \/ \ud83d\ude00 \u001F\u0000"}})"),
            one(Secret{"café / 😀 \x1f\0"s, std::nullopt}));
  // A null field reads as absent, and an unknown member is skipped with everything nested in it.
  EXPECT_EQ(read(R"({"a":{"password":null,"passphrase":"k","note":[1,{"x":"y"}]}})"), one(Secret{std::nullopt, "k"}));
  EXPECT_EQ(read(R"({"a":["p","k"]})"), one(Secret{"p", "k"}));
  // A repeated id is accepted and its last entry replaces the earlier one, but a field repeated
  // inside one secret is refused just below.
  EXPECT_EQ(read(R"({"a":{"password":"p"},"a":{"passphrase":"k"}})"), one(Secret{std::nullopt, "k"}));

  EXPECT_EQ(parse_secret_map(R"({"a":{"password":"p","password":"q"}})").error(), "duplicate field `password`");
  // Columns count bytes from 1: {"a":{"password":" takes 18 and the p is the 19th, so the raw tab
  // is at 20.
  EXPECT_EQ(parse_secret_map("{\"a\":{\"password\":\"p\tq\"}}").error(),
            "syntax error while parsing value - invalid string: control character U+0009 (HT) must be escaped to "
            "\\u0009 or \\t at line 1 column 20");
  EXPECT_EQ(parse_secret_map("{\"a\":{\"password\":\"p\xff\"}}").error(),
            "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 20");
  // These three bytes would encode a lone surrogate, which UTF-8 forbids. 0xED alone may start a
  // character, so the error falls on the byte after it, at column 21 and not 20.
  EXPECT_EQ(parse_secret_map("{\"a\":{\"password\":\"p\xed\xa0\x80\"}}").error(),
            "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 21");
  // The suffix makes the zero byte part of the text. The object ends at byte 8, so the zero at 9
  // counts as trailing content and is not taken for the end of the input.
  EXPECT_EQ(parse_secret_map("{\"a\":{}}\0"s).error(), "trailing characters at line 1 column 9");
  EXPECT_EQ(parse_secret_map(R"({"a":{}}x)").error(),
            "syntax error while parsing value - invalid literal; expected end of input at line 1 column 9");
  EXPECT_EQ(parse_secret_map(R"({"a":{"password":"p\x"}})").error(),
            "syntax error while parsing value - invalid string: forbidden character after backslash at line 1 column 21");
  // The only closing brace, at column 21, ends the secret; the outer map is still open when the
  // text runs out at 22.
  EXPECT_EQ(parse_secret_map(R"({"a":{"password":"p"})").error(),
            "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 22");
}

}  // namespace
