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
#include "tests/support/build_kind.hpp"
#include "lib/secret_string.hpp"
#include "vault/sealed.hpp"
#include "vault/secrets.hpp"

// Under AddressSanitizer freed memory waits in quarantine instead of being reused, and the shadow
// memory makes the scan take longer than a test may: the scan would mean something else there, so
// these tests exist only in the builds without it.
#ifndef SKARVEL_UNDER_ASAN

using namespace sk;

namespace {

// The programs are bound at load (-z now), but most of the shared libraries they use are bound lazily:
// the first call of each imported function runs the dynamic linker's resolver, which saves all vector
// registers on the caller's stack, and a secret just copied through them stays there. The scan is
// about the program's own copies, so the test process binds every library at load too: it starts
// itself again with LD_BIND_NOW set before any test runs.
const bool kBoundAtLoad = [] {
  if (std::getenv("LD_BIND_NOW")) return true;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::setenv("LD_BIND_NOW", "1", 1);
  ::execv("/proc/self/exe", argv.data());
  return false;  // exec failed: the scan runs as it is
}();

// Memory of its own, holding the text being looked for or the scan's read buffer; what the scan
// finds inside either is not counted. Wiped and unmapped when done.
class PrivatePage {
 public:
  explicit PrivatePage(size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~PrivatePage() {
    if (!data_) return;
    explicit_bzero(data_, size_);
    ::munmap(data_, size_);
  }
  PrivatePage(const PrivatePage&) = delete;
  PrivatePage& operator=(const PrivatePage&) = delete;
  char* data() const { return data_; }
  size_t size() const { return size_; }
  bool holds(uintptr_t a) const { return a >= uintptr_t(data_) && a < uintptr_t(data_) + size_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

struct Mapping {
  uintptr_t from = 0, to = 0;
  std::string line;
};

std::vector<Mapping> writable_mappings() {
  std::vector<Mapping> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    auto dash = range.find('-');
    Mapping m;
    m.from = std::stoull(range.substr(0, dash), nullptr, 16);
    m.to = std::stoull(range.substr(dash + 1), nullptr, 16);
    m.line = line;
    out.push_back(m);
  }
  return out;
}

// Where the needle occurs in the process's writable memory (its own two buffers left out). Only
// pages present in memory are read (mincore): the sanitizers reserve terabytes that were never
// touched, and those are passed over a large step at a time.
std::vector<std::string> find_in_memory(const PrivatePage& needle, size_t needle_len, const PrivatePage& buffer) {
  std::vector<std::string> found;
  int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    found.push_back("cannot open /proc/self/mem");
    return found;
  }
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t step = size_t(64) << 20;
  const size_t window = buffer.size() - page;  // read at once, and a page more for the overlap
  std::vector<unsigned char> resident;
  auto scan = [&](const Mapping& m, uintptr_t from, uintptr_t to) {
    for (uintptr_t at = from; at < to; at += window) {
      size_t want = std::min<uintptr_t>(window + needle_len - 1, m.to - at);
      ssize_t got = ::pread(mem, buffer.data(), want, off_t(at));
      if (got <= 0) continue;
      for (ssize_t i = 0; i + ssize_t(needle_len) <= got; ++i) {
        uintptr_t addr = at + uintptr_t(i);
        if (needle.holds(addr) || buffer.holds(addr)) continue;
        if (buffer.data()[i] == needle.data()[0] && std::memcmp(buffer.data() + i, needle.data(), needle_len) == 0) {
          std::ostringstream where;
          where << "0x" << std::hex << addr << " in " << m.line;
          found.push_back(where.str());
        }
      }
    }
  };
  for (const auto& m : writable_mappings()) {
    for (uintptr_t at = m.from; at < m.to; at += step) {
      size_t len = std::min<uintptr_t>(step, m.to - at);
      resident.assign((len + page - 1) / page, 0);
      if (::mincore(reinterpret_cast<void*>(at), len, resident.data()) != 0) continue;
      // Each run of resident pages is read.
      for (size_t p = 0; p < resident.size();) {
        if (!(resident[p] & 1)) {
          ++p;
          continue;
        }
        size_t q = p;
        while (q < resident.size() && (resident[q] & 1)) ++q;
        scan(m, at + p * page, std::min<uintptr_t>(at + q * page, m.to));
        p = q;
      }
    }
  }
  explicit_bzero(buffer.data(), buffer.size());
  ::close(mem);
  return found;
}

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
constexpr size_t kAllocatorLinks = 16;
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
    PrivatePage needle(size_t(::sysconf(_SC_PAGESIZE)));
    PrivatePage buffer(size_t(1) << 20);
    std::vector<std::string> found;
    for (int attempt = 0; attempt < 10; ++attempt) {
      size_t len = 0;
      build_needle(needle.data(), &len, salt);
      found = find_in_memory(needle, len, buffer);
      explicit_bzero(needle.data(), needle.size());
      if (found.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return found;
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
      found = find_in_memory(*needle, len, buffer);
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
