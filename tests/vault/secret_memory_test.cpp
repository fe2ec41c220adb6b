// After the vault locks, no plain copy of a stored secret is left anywhere in the process: the test
// stores distinctive secrets, uses them as the commands do, locks the vault and reads every writable
// page of its own memory looking for their bytes; then once more after they were read back from
// vault.json by an unlock. The key derived from the master password is looked for the same way.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/credentials_fixture.hpp"
#include "tests/fixtures/memory_scan.hpp"
#include "tests/support/build_kind.hpp"
#include "lib/secret_string.hpp"
#include "vault/sealed.hpp"
#include "vault/secrets.hpp"

// Under AddressSanitizer freed memory waits in quarantine instead of being reused, and the shadow
// memory makes the scan take longer than a test may: the scan would mean something else there, so
// these tests exist only in the builds without it.
#ifndef SKARVEL_UNDER_ASAN

using namespace sk;
using sk::testing::find_in_memory;
using sk::testing::kAllocatorLinks;
using sk::testing::PrivatePage;
using sk::testing::restart_bound_at_load;

namespace {

// The scan is about the program's own copies: the test process binds every library at load.
const bool kBoundAtLoad = restart_bound_at_load();

// A secret made of parts at the moment it is needed, so that no whole copy sits in the program's
// data; `salt` tells the password from the passphrase.
void build_secret(char* out, size_t* len, char salt) {
  const char* parts[] = {"Qx7", "-cofre-", "sonda-", "k2Zm", "9Lr", "-wq4", "-Vt8e", "-Hj3Pn"};
  size_t n = 0;
  for (const char* p : parts) {
    std::memcpy(out + n, p, std::strlen(p));
    n += std::strlen(p);
  }
  out[n++] = salt;
  *len = n;
}

// What the scan looks for: the secret without its first 16 bytes, which the allocator overwrites
// with its own links when it takes a buffer back (a freed copy keeps the rest).
void build_needle(char* out, size_t* len, char salt) {
  char whole[64];
  size_t n = 0;
  build_secret(whole, &n, salt);
  *len = n - kAllocatorLinks;
  std::memcpy(out, whole + kAllocatorLinks, *len);
  explicit_bzero(whole, sizeof whole);
}

// The secret as a std::string whose one heap buffer moves into the JSON argument that carries it.
std::string secret_text(char salt) {
  char tmp[64];
  size_t n = 0;
  build_secret(tmp, &n, salt);
  std::string s;
  s.reserve(48);  // longer than any inline buffer: the bytes live on the heap and move with it
  s.assign(tmp, n);
  explicit_bzero(tmp, sizeof tmp);
  return s;
}

Json set_field(char salt) {
  Json field = Json::object();
  field["op"] = "set";
  field["value"] = secret_text(salt);
  return field;
}

class SecretMemory : public sk::testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_TRUE(start());
  }
  // Where copies of the secret with this salt remain, once the process has had a moment to finish
  // the calls it answered (a task's frame goes away just after its answer).
  std::vector<std::string> copies_of(char salt) {
    return sk::testing::copies_in_memory(::getpid(), [salt](char* needle) {
      size_t len = 0;
      build_needle(needle, &len, salt);
      return len;
    });
  }
  void expect_no_copies_of(std::initializer_list<char> salts) {
    for (char salt : salts) {
      auto found = copies_of(salt);
      EXPECT_TRUE(found.empty()) << found.size() << " plain copies of the secret (" << salt << "), the first at "
                                 << found.front();
    }
  }
};

TEST_F(SecretMemory, NoPlainCopyOfAStoredSecretAfterTheVaultLocks) {
  const char password = 'P', passphrase = 'F';
  ASSERT_EQ(*invoke("vault_create", {{"password", "senha mestre de teste"}}), Json(nullptr));
  {
    Json patch = Json::object();
    patch["password"] = set_field(password);
    patch["passphrase"] = set_field(passphrase);
    Json args = Json::object();
    args["id"] = "c1";
    args["patch"] = std::move(patch);
    ASSERT_EQ(*invoke("secret_patch", std::move(args)), Json(nullptr));
  }
  // Read for a login, as the SSH, FTP and RDP connects do.
  EXPECT_TRUE(sk::testing::start_task(resolve_connection_secret(app_state().vault, "c1", std::nullopt)).get().password);
  EXPECT_EQ(*invoke("secret_status", {{"ids", {"c1"}}}),
            Json({{"c1", {{"hasPassword", true}, {"hasPassphrase", true}}}}));
  // Another connection's secret changes: the whole map is sealed and written again.
  ASSERT_EQ(*invoke("secret_patch", {{"id", "c2"}, {"patch", {{"password", {{"op", "set"}, {"value", "outra"}}}}}}),
            Json(nullptr));
  ASSERT_EQ(*invoke("vault_lock"), Json(nullptr));
  expect_no_copies_of({password, passphrase});

  // Unlocked again, the secrets are read back from vault.json; used once more and locked again.
  ASSERT_EQ(*invoke("vault_unlock", {{"password", "senha mestre de teste"}}), Json(nullptr));
  EXPECT_TRUE(
      sk::testing::start_task(resolve_connection_secret(app_state().vault, "c1", std::nullopt)).get().passphrase);
  ASSERT_EQ(*invoke("vault_lock"), Json(nullptr));
  expect_no_copies_of({password, passphrase});
}

// The vault key, derived here from vault.json's parameters and the master password: its last 16
// bytes (the first ones of a freed buffer hold the allocator's links), kept in a page of its own.
class KeyNeedle {
 public:
  KeyNeedle(const std::filesystem::path& vault_file, std::string_view password) {
    Json doc = Json::parse(sk::testing::slurp(vault_file));
    auto kdf = json::read_kdf_params(doc["sealed"]["kdf"]);
    if (!kdf) {
      error_ = "vault.json: " + kdf.error();
      return;
    }
    auto key = derive_vault_key_blocking(*kdf, password);
    if (!key) {
      error_ = key.error().display();
      return;
    }
    std::memcpy(page_.data(), key->bytes().data() + kKeySize - kLen, kLen);
  }
  const std::string& error() const { return error_; }
  std::pair<const PrivatePage*, size_t> fill() const { return {&page_, kLen}; }

 private:
  static constexpr size_t kKeySize = 32, kLen = 16;
  PrivatePage page_{size_t(::sysconf(_SC_PAGESIZE))};
  std::string error_;
};

class VaultKeyMemory : public SecretMemory {
 protected:
  // Where copies of the key remain, looked for as copies_of() looks for a secret.
  std::vector<std::string> copies_of_key(const KeyNeedle& key) {
    PrivatePage buffer(size_t(1) << 20);
    auto [needle, len] = key.fill();
    std::vector<std::string> found;
    for (int attempt = 0; attempt < 10; ++attempt) {
      found = find_in_memory(::getpid(), *needle, len, buffer);
      if (found.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return found;
  }
  std::string first(const std::vector<std::string>& found) { return found.empty() ? "none" : found.front(); }
};

TEST_F(VaultKeyMemory, TheKeyIsWipedWhenTheVaultLocksAndAfterAPasswordChange) {
  const std::string first_password = "senha mestre de teste", second_password = "outra senha mestre";
  ASSERT_EQ(*invoke("vault_create", {{"password", first_password}}), Json(nullptr));
  KeyNeedle first_key(data_dir_ / "vault.json", first_password);
  ASSERT_EQ(first_key.error(), "");
  // While unlocked the key is there: the needle is the vault's own key.
  EXPECT_FALSE(copies_of_key(first_key).empty());
  ASSERT_EQ(*invoke("vault_lock"), Json(nullptr));
  auto found = copies_of_key(first_key);
  EXPECT_TRUE(found.empty()) << found.size() << " copies of the key after the lock, the first at " << first(found);

  // Unlocked again and changed: the old key goes, the new one stays until the lock.
  ASSERT_EQ(*invoke("vault_unlock", {{"password", first_password}}), Json(nullptr));
  EXPECT_FALSE(copies_of_key(first_key).empty());
  auto changed = invoke("vault_change_password", {{"oldPassword", first_password}, {"newPassword", second_password}});
  ASSERT_TRUE(changed) << changed.error();
  found = copies_of_key(first_key);
  EXPECT_TRUE(found.empty()) << found.size() << " copies of the old key after the change, the first at " << first(found);
  KeyNeedle second_key(data_dir_ / "vault.json", second_password);
  ASSERT_EQ(second_key.error(), "");
  EXPECT_FALSE(copies_of_key(second_key).empty());
  ASSERT_EQ(*invoke("vault_lock"), Json(nullptr));
  found = copies_of_key(second_key);
  EXPECT_TRUE(found.empty()) << found.size() << " copies of the new key after the lock, the first at " << first(found);
}

// A secret in a message from the interface, read into a tree, and one in an answer written as text:
// once the tree and the texts are wiped, the reader and the writer have left no copy of their own
// (the reader's text of the token being read, the writer's growing text and its last piece escaped).
TEST_F(SecretMemory, TheMessageReaderAndTheAnswerWriterLeaveNoCopy) {
  const char read = 'R', written = 'W';
  for (char salt : {read, written}) {
    SCOPED_TRACE(salt == read ? "read" : "written");
    std::string secret = secret_text(salt);
    if (salt == read) {
      std::string text;
      text.reserve(256);  // one buffer, wiped below
      text.append(R"({"t":"invoke","id":7,"cmd":"ssh_open","args":{"secret":{"password":")")
          .append(secret)
          .append(R"("},"cols":80,"host":"h"}})");
      wipe(secret);
      auto tree = json::parse_lenient(text);
      wipe(text);
      ASSERT_TRUE(tree) << tree.error();
      wipe(*tree);
    } else {
      // The text grows past the secret: its earlier buffers held all of it.
      Json answer = Json::object();
      answer["text"] = std::move(secret);
      answer["more"] = std::string(200, 'm');
      wipe(secret);
      std::string text = json::dump_compact_wiped(answer);
      wipe(answer);
      wipe(text);
    }
    expect_no_copies_of({salt});
  }
}

// The scan itself finds a copy that is left behind (else the test above proves nothing).
TEST_F(SecretMemory, TheScanFindsACopyLeftBehind) {
  std::string* kept = new std::string(secret_text('K'));
  EXPECT_FALSE(copies_of('K').empty());
  wipe(*kept);
  delete kept;
  EXPECT_TRUE(copies_of('K').empty());
}

}  // namespace

#endif  // SKARVEL_UNDER_ASAN
