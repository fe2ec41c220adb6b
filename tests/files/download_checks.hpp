// What every download leaves at its target, whichever protocol brought the bytes: the side file (the
// target's path with ".part" appended) is always a new file of the download's own, and the file it
// becomes has the mode the user's other files get, under a name flushed with its folder.
#pragma once

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/files/ftp_env.hpp"
#include "tests/fixtures/process.hpp"
#include "tests/fixtures/syscall_trace.hpp"

namespace sk::testing {

// Runs the download of a remote file to the given local path.
using DownloadTo = std::function<CmdResult(const std::string& local)>;

inline mode_t mode_of_file(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Whatever was planted at the side file in `folder` before a download of `content` began: a symbolic
// link (to a file, or to nowhere) is refused and never followed; a file found there (a second name of
// another file, a FIFO, one left by a download that was cut) is replaced, never written into.
inline void expect_planted_side_files_untouched(const DownloadTo& download, const std::filesystem::path& folder,
                                                const std::string& content) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  const std::string refused = "Erro de E/S: Too many levels of symbolic links (os error 40)";
  struct Case {
    std::string what;
    std::function<void(const fs::path& side, const fs::path& victim)> plant;
    std::string error;  // empty: the download succeeds
  };
  const Case cases[] = {
      {"a link to a file", [](const fs::path& side, const fs::path& victim) { fs::create_symlink(victim, side); }, refused},
      {"a link to nowhere",
       [](const fs::path& side, const fs::path& victim) { fs::create_symlink(victim.string() + ".nada", side); }, refused},
      {"a second name of a file", [](const fs::path& side, const fs::path& victim) { fs::create_hard_link(victim, side); },
       ""},
      // Opened for writing, it would wait for a reader that never comes.
      {"a FIFO", [](const fs::path& side, const fs::path&) { ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0); }, ""},
      {"a file left by a cut download",
       [](const fs::path& side, const fs::path&) {
         write_text(side, "metade");
         fs::permissions(side, fs::perms::all);
       },
       ""},
  };
  ScopedUmask umask(022);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    const fs::path target = folder / ("alvo-" + std::to_string(n) + ".txt");
    const fs::path victim = folder / ("vitima-" + std::to_string(n) + ".txt");
    write_text(target, "versão antiga");
    write_text(victim, "precioso");
    c.plant(target.string() + ".part", victim);
    auto r = download(target.string());
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
    EXPECT_EQ(read_text_file(victim), "precioso");
    EXPECT_FALSE(fs::exists(fs::symlink_status(victim.string() + ".nada")));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_text_file(target), c.error.empty() ? content : "versão antiga");
    EXPECT_EQ(mode_of_file(target), 0644u) << std::oct << mode_of_file(target);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".part")));
  }
}

// The mode of a downloaded file under each umask: a file it replaces keeps its own mode (a private
// key stays 0600) but never a set-id bit; a new file gets 0666 less the umask, and so does one that
// replaces a link (the link goes, the file it led to keeps its mode and content).
inline void expect_download_modes(const DownloadTo& download, const std::filesystem::path& folder,
                                  const std::string& content) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  struct Case {
    mode_t umask;
    std::optional<mode_t> existing;
    mode_t want;
    bool linked = false;  // the target is a link to a file of mode `existing`
  };
  const Case cases[] = {
      {000, std::nullopt, 0666}, {022, std::nullopt, 0644}, {077, std::nullopt, 0600},
      {000, 0600, 0600},         {022, 0600, 0600},         {077, 0600, 0600},
      {022, 0755, 0755},         {022, 04755, 0755},        {022, 02755, 0755},
      {000, 06775, 0775},        {022, 0777, 0644, true},   {077, 04755, 0600, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask << ", existing "
                                      << (c.existing ? *c.existing : 0) << (c.linked ? " behind a link" : ""));
    const fs::path target = folder / ("modo-" + std::to_string(++n) + ".txt");
    const fs::path linked = folder / ("ligado-" + std::to_string(n) + ".txt");
    if (c.existing) {
      const fs::path file = c.linked ? linked : target;
      write_text(file, "versão antiga");
      ASSERT_EQ(::chmod(file.c_str(), *c.existing), 0);
      ASSERT_EQ(mode_of_file(file), *c.existing);
      if (c.linked) fs::create_symlink(linked, target);
    }
    ScopedUmask umask(c.umask);
    auto r = download(target.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_text_file(target), content);
    EXPECT_EQ(mode_of_file(target), c.want) << std::oct << mode_of_file(target);
    if (c.linked) {
      EXPECT_EQ(read_text_file(linked), "versão antiga");
      EXPECT_EQ(mode_of_file(linked), *c.existing) << std::oct << mode_of_file(linked);
    }
  }
}

// A download's new name lasts through a power cut: after the side file is renamed over the target,
// the thread that renamed it opens the target's folder and flushes it.
inline void expect_folder_flushed_after_download(const DownloadTo& download, const std::filesystem::path& folder,
                                                 const std::string& content) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  const fs::path target = folder / "duravel.txt";
  SyscallTrace trace(folder.parent_path() / "syscalls.log", "rename,renameat,renameat2,openat,fsync");
  if (!trace.attached()) GTEST_SKIP() << "strace cannot trace this process";
  auto r = download(target.string());
  const std::vector<std::string> lines = trace.finish();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text_file(target), content);
  auto quoted = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  // Each line is "THREAD CALL(...) = RESULT"; a call that waited shows as "<unfinished ...>", then
  // "<... CALL resumed>".
  // (strace pads the thread's number to five places.)
  auto call_of = [](const std::string& line, const std::string& thread) {
    if (line.rfind(thread + " ", 0) != 0) return std::string();
    const size_t call = line.find_first_not_of(' ', thread.size());
    return call == std::string::npos ? std::string() : line.substr(call);
  };
  size_t renamed = lines.size();
  std::string thread;
  for (size_t i = 0; i < lines.size() && renamed == lines.size(); ++i) {
    const std::string t = lines[i].substr(0, lines[i].find(' '));
    const std::string call = call_of(lines[i], t);
    if (call.rfind("rename", 0) == 0 && call.find(quoted(target.string() + ".part")) != std::string::npos &&
        call.find(quoted(target)) != std::string::npos) {
      renamed = i;
      thread = t;
    }
  }
  std::string traced;
  for (size_t i = 0; i < lines.size() && i < 60; ++i) traced += lines[i] + "\n";
  ASSERT_LT(renamed, lines.size()) << "the trace shows no rename of the side file:\n" << traced;
  std::string folder_fd;
  bool flushed = false;
  for (size_t i = renamed + 1; i < lines.size() && !flushed; ++i) {
    const std::string call = call_of(lines[i], thread);
    if (folder_fd.empty() && call.rfind("openat(", 0) == 0 && call.find(quoted(folder)) != std::string::npos &&
        call.find("O_DIRECTORY") != std::string::npos) {
      const size_t eq = call.rfind("= ");
      if (eq != std::string::npos && eq + 2 < call.size() && std::isdigit(static_cast<unsigned char>(call[eq + 2])))
        folder_fd = call.substr(eq + 2);
    } else if (!folder_fd.empty() && (call.rfind("fsync(" + folder_fd + ")", 0) == 0 ||
                                      call.rfind("fsync(" + folder_fd + " ", 0) == 0)) {
      flushed = true;
    }
  }
  std::string after;
  for (size_t i = renamed; i < lines.size() && i < renamed + 20; ++i) after += lines[i] + "\n";
  EXPECT_TRUE(flushed) << "after the rename:\n" << after;
}

}  // namespace sk::testing
