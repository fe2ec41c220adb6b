// The atomic file writer, the backup by a second name and the certificate fingerprint.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "../fixtures/process.hpp"
#include "lib/error.hpp"
#include "lib/files.hpp"

using namespace sk;
using namespace sk::testing;

namespace {
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
}  // namespace

TEST(WriteFileAtomic, CreatesReplacesAndLeavesNoTemporaryFile) {
  TempDir dir("atomic");
  auto target = dir / "workspace.json";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("a long first content")));
  EXPECT_EQ(read_text_file(target), "a long first content");
  ASSERT_TRUE(write_file_atomic(target, std::string_view("short")));
  EXPECT_EQ(read_text_file(target), "short");
  EXPECT_FALSE(std::filesystem::exists(dir / "workspace.json.tmp"));

  // Zero bytes: an empty file, created when missing.
  auto empty = dir / "empty.bin";
  ASSERT_TRUE(write_file_atomic(empty, std::string_view()));
  EXPECT_TRUE(std::filesystem::exists(empty));
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);

  // A temporary file left by an earlier failure is truncated and reused.
  std::ofstream(dir / "workspace.json.tmp") << "stale content that is much longer than the new one";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("new")));
  EXPECT_EQ(read_text_file(target), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "workspace.json.tmp"));
}

TEST(WriteFileAtomic, MissingFolderFailsAndCreatesNothing) {
  TempDir dir("atomic-missing");
  auto r = write_file_atomic(dir / "no/such/folder/file.json", std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

// A write that fails half way (the disk full) or whose rename fails leaves the target as it was and
// no temporary file beside it: on a full disk that file would hold the room the next write needs.
TEST(WriteFileAtomic, AFailedWriteLeavesNoTemporaryFile) {
  TempDir dir("atomic-failed");
  const std::string big(1 << 20, 'x');
  struct Case {
    std::string what, name;
    std::errc want;
  };
  for (const Case& c : std::vector<Case>{
           {"a write fails part way", "workspace.json", std::errc::file_too_large},
           {"the rename fails", "folder.json", std::errc::is_a_directory},
       }) {
    SCOPED_TRACE(c.what);
    auto target = dir / c.name;
    if (c.want == std::errc::is_a_directory) {
      std::filesystem::create_directories(target / "inside");
    } else {
      std::ofstream(target) << "old content";
    }
    std::optional<FileSizeLimit> full_disk;
    if (c.want == std::errc::file_too_large) full_disk.emplace(64 * 1024);
    auto r = write_file_atomic(target, std::string_view(big));
    full_disk.reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want) << r.error().message();
    EXPECT_FALSE(std::filesystem::exists(target.string() + ".tmp"));
    if (c.want == std::errc::file_too_large) {
      EXPECT_EQ(read_text_file(target), "old content");
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
    }
  }
}

TEST(WriteFileAtomic, RefusesALinkPlantedAtTheTemporaryName) {
  TempDir dir("atomic-link");
  auto victim = dir / "victim.txt";
  std::ofstream(victim) << "precious";
  auto target = dir / "export.json";
  std::ofstream(target) << "old export";
  std::filesystem::create_symlink(victim, dir / "export.json.tmp");

  auto r = write_file_atomic(target, std::string_view("new export"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(read_text_file(victim), "precious");  // the link was not followed
  EXPECT_EQ(read_text_file(target), "old export");  // the target is untouched

  // A dangling link is refused the same way (nothing is created where it points).
  std::filesystem::remove(dir / "export.json.tmp");
  std::filesystem::create_symlink(dir / "elsewhere.txt", dir / "export.json.tmp");
  EXPECT_FALSE(write_file_atomic(target, std::string_view("new export")));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.txt"));
}

// A second name of another file at the temporary name is replaced, never written into (which would
// have written the new content into that other file too).
TEST(WriteFileAtomic, ASecondNameAtTheTemporaryNameIsReplaced) {
  TempDir dir("atomic-hard-link");
  auto other = dir / "other.txt";
  std::ofstream(other) << "precious";
  auto target = dir / "notes.txt";
  std::filesystem::create_hard_link(other, dir / "notes.txt.tmp");
  ASSERT_TRUE(write_file_atomic(target, std::string_view("new notes")));
  EXPECT_EQ(read_text_file(target), "new notes");
  EXPECT_EQ(read_text_file(other), "precious");
  EXPECT_EQ(std::filesystem::hard_link_count(other), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "notes.txt.tmp"));
}

TEST(WriteFileAtomic, ConcurrentWritersLeaveOneWholeContent) {
  TempDir dir("atomic-race");
  auto target = dir / "vault.json";
  constexpr int kWriters = 8;
  std::vector<std::string> contents;
  for (int i = 0; i < kWriters; ++i) contents.push_back(std::string(200000 + i * 1000, char('a' + i)));
  ASSERT_TRUE(write_file_atomic(target, std::string_view(contents[0])));

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      std::string seen = read_text_file(target);
      bool whole = std::find(contents.begin(), contents.end(), seen) != contents.end();
      if (!whole) ++torn;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k)
        if (!write_file_atomic(target, std::string_view(contents[size_t(i)]))) ++failures;
    });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0) << "a reader saw a mixture";
  std::string final = read_text_file(target);
  EXPECT_NE(std::find(contents.begin(), contents.end(), final), contents.end());
  EXPECT_FALSE(std::filesystem::exists(dir / "vault.json.tmp"));
}

TEST(WriteFileAtomic, ModesInAndOutsideTheDataDirectory) {
  TempDir dir("atomic-mode");
  auto data = dir / "com.skarvel.app";
  std::filesystem::create_directories(data);
  set_private_dir(data);

  // In the data directory: 0600, also over a file that was wider.
  auto known = data / "known_hosts.json";
  ASSERT_TRUE(write_file_atomic(known, std::string_view("{}")));
  EXPECT_EQ(mode_of(known), 0600u);
  ::chmod(known.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(known, std::string_view("{ }")));
  EXPECT_EQ(mode_of(known), 0600u);

  // Elsewhere a replaced file keeps its mode.
  auto exported = dir / "export.json";
  std::ofstream(exported) << "x";
  ::chmod(exported.c_str(), 0640);
  ASSERT_TRUE(write_file_atomic(exported, std::string_view("y")));
  EXPECT_EQ(mode_of(exported), 0640u);
  EXPECT_EQ(read_text_file(exported), "y");
  set_private_dir({});
}

TEST(WriteFileAtomic, AStaleTemporaryFileOfAnyModeLeavesThePrivateFile0600) {
  TempDir dir("atomic-stale");
  auto data = dir / "com.skarvel.app";
  std::filesystem::create_directories(data);
  set_private_dir(data);
  for (mode_t stale : {0644, 0666, 0755, 0604, 0200}) {
    for (bool target_exists : {false, true}) {
      auto target = data / "vault.json";
      std::filesystem::remove(target);
      if (target_exists) {
        ASSERT_TRUE(write_file_atomic(target, std::string_view("old")));
      }
      std::ofstream(data / "vault.json.tmp") << "stale";
      ASSERT_EQ(::chmod((data / "vault.json.tmp").c_str(), stale), 0);
      ASSERT_TRUE(write_file_atomic(target, std::string_view("{}")));
      EXPECT_EQ(mode_of(target), 0600u) << "stale mode " << std::oct << stale << ", target existed: " << target_exists;
      EXPECT_EQ(read_text_file(target), "{}");
      EXPECT_FALSE(std::filesystem::exists(data / "vault.json.tmp"));

      // The same outside the data directory for a file written private.
      auto secret = dir / "secret.json";
      std::filesystem::remove(secret);
      if (target_exists) std::ofstream(secret) << "old";
      std::ofstream(dir / "secret.json.tmp") << "stale";
      ASSERT_EQ(::chmod((dir / "secret.json.tmp").c_str(), stale), 0);
      ASSERT_TRUE(write_file_atomic_private(secret, std::string_view("{}")));
      EXPECT_EQ(mode_of(secret), 0600u) << "stale mode " << std::oct << stale << ", target existed: " << target_exists;
    }
  }
  set_private_dir({});
}

namespace {
struct stat lstat_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}
}  // namespace

// Whatever lies at the backup's name or at its temporary name, the backup ends up a regular private
// file with the current file's exact bytes, nothing a planted link points to is touched, and the next
// atomic write of the current file leaves the backup as it was.
TEST(BackupFile, KeepsTheCurrentBytesWithoutFollowingWhatIsPlanted) {
  TempDir dir("backup");
  auto data = dir / "com.skarvel.app";
  std::filesystem::create_directories(data);
  set_private_dir(data);
  auto current = data / "workspace.json";
  auto backup = data / "workspace.json.bak";
  auto tmp = data / "workspace.json.bak.tmp";
  auto victim = dir / "victim.txt";
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"nothing", [] {}},
      {"an older backup", [&] { std::ofstream(backup) << "older"; }},
      {"a link at the backup's name", [&] { std::filesystem::create_symlink(victim, backup); }},
      {"a link at the temporary name", [&] { std::filesystem::create_symlink(victim, tmp); }},
      {"a dangling link at the temporary name", [&] { std::filesystem::create_symlink(dir / "nowhere", tmp); }},
      {"a stale temporary file", [&] {
         std::ofstream(tmp) << "stale";
         ::chmod(tmp.c_str(), 0644);
       }},
  };
  const std::string bytes = "{\"projects\": [], \"hand\":\n\"written\" }\x01\n";
  for (const auto& c : cases) {
    for (const auto& p : {backup, tmp}) std::filesystem::remove(p);
    std::ofstream(victim) << "precious";
    ASSERT_TRUE(write_file_atomic(current, std::string_view(bytes)));
    ::chmod(current.c_str(), 0644);  // a mode widened by hand
    c.plant();

    ASSERT_TRUE(backup_file(current, backup, 1 << 20)) << c.what;
    EXPECT_EQ(read_text_file(victim), "precious") << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere")) << c.what;
    EXPECT_FALSE(std::filesystem::is_symlink(backup)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp))) << c.what;
    EXPECT_EQ(read_text_file(backup), bytes) << c.what;
    EXPECT_EQ(mode_of(backup), 0600u) << c.what;
    // A second name of the file, not a copy of it.
    EXPECT_EQ(lstat_of(backup).st_ino, lstat_of(current).st_ino) << c.what;

    ASSERT_TRUE(write_file_atomic(current, std::string_view("next")));
    EXPECT_EQ(read_text_file(backup), bytes) << c.what;
    EXPECT_EQ(read_text_file(current), "next") << c.what;
  }
  set_private_dir({});
}

TEST(BackupFile, SameFileTwiceLinkedCurrentAndFailures) {
  TempDir dir("backup-edges");
  auto current = dir / "workspace.json";
  auto backup = dir / "workspace.json.bak";
  auto tmp = dir / "workspace.json.bak.tmp";
  ASSERT_TRUE(write_file_atomic(current, std::string_view("one")));

  // Already the same file (a backup with no write after it): still one file, no temporary name left.
  ASSERT_TRUE(backup_file(current, backup, 100));
  ASSERT_TRUE(backup_file(current, backup, 100));
  EXPECT_EQ(read_text_file(backup), "one");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));

  // The current file is a link to a file elsewhere: the backup is a copy of what it points to, and
  // a regular file of its own.
  auto elsewhere = dir / "elsewhere.json";
  std::ofstream(elsewhere) << "linked content";
  std::filesystem::remove(current);
  std::filesystem::create_symlink(elsewhere, current);
  ASSERT_TRUE(backup_file(current, backup, 100));
  EXPECT_FALSE(std::filesystem::is_symlink(backup));
  EXPECT_EQ(read_text_file(backup), "linked content");
  EXPECT_NE(lstat_of(backup).st_ino, lstat_of(elsewhere).st_ino);
  EXPECT_EQ(read_text_file(elsewhere), "linked content");

  // No current file, or a folder at the temporary name: the error, and the backup unchanged.
  std::filesystem::remove(current);
  auto missing = backup_file(current, backup, 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  ASSERT_TRUE(write_file_atomic(current, std::string_view("two")));
  std::filesystem::create_directory(tmp);
  EXPECT_FALSE(backup_file(current, backup, 100));
  EXPECT_EQ(read_text_file(backup), "linked content");
  EXPECT_TRUE(std::filesystem::is_directory(tmp));
}

TEST(CertFingerprint, KnownBytes) {
  // SHA-256 of the empty string and of "abc" (FIPS 180-4 test vectors), unpadded base64.
  EXPECT_EQ(cert_fingerprint_sha256({}), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
  std::string abc = "abc";
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(abc.data()), abc.size());
  EXPECT_EQ(cert_fingerprint_sha256(bytes), "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");
  EXPECT_EQ(cert_fingerprint_sha256(bytes), cert_fingerprint_sha256(bytes));
  std::vector<uint8_t> big(100000, 0x5A);
  std::string fp = cert_fingerprint_sha256(big);
  EXPECT_EQ(fp.size(), 50u);
  EXPECT_EQ(fp.find('='), std::string::npos);
}

TEST(ReadFile, OnlyARegularFileWithinItsLimit) {
  TempDir dir("read-file");
  auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  std::filesystem::create_directory(dir / "folder");
  { std::ofstream(dir / "sparse") << "x"; }
  std::filesystem::resize_file(dir / "sparse", uint64_t(1) << 30);
  { std::ofstream(dir / "small") << "0123456789"; }

  struct Case {
    const char* name;
    uint64_t limit;
    std::optional<std::string> content;  // nullopt: refused with `refusal`
    FileRefusal refusal = FileRefusal::NotRegular;
  };
  const Case cases[] = {
      {"fifo", 1024, std::nullopt},  // refused at once, not waiting for a writer
      {"zero", 1024, std::nullopt},
      {"sparse", 1024, std::nullopt, FileRefusal::TooBig},  // refused before reading a byte of it
      {"small", 9, std::nullopt, FileRefusal::TooBig},
      {"small", 10, "0123456789"},
  };
  for (const auto& c : cases) {
    auto r = read_file(dir / c.name, c.limit);
    if (c.content) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, *c.content) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), make_error_code(c.refusal)) << c.name << ": " << r.error().message();
    }
  }
  // A folder answers the system's own text, as reading it does.
  EXPECT_EQ(read_file(dir / "folder", 1024).error(), std::error_code(EISDIR, std::generic_category()));
  EXPECT_EQ(AppError::io(make_error_code(FileRefusal::NotRegular)).display(), "Erro de E/S: não é um arquivo comum");
}
