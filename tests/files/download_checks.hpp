// What every download leaves at its target, whichever protocol brought the bytes: the side file (the
// target's path with ".part" appended) is always a new file of the download's own, and the file it
// becomes has the mode the user's other files get.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/files/ftp_env.hpp"
#include "tests/fixtures/process.hpp"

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
// another file, one left by a download that was cut) is replaced, never written into.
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
// key stays 0600); a new file gets 0666 less the umask.
inline void expect_download_modes(const DownloadTo& download, const std::filesystem::path& folder,
                                  const std::string& content) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  struct Case {
    mode_t umask;
    std::optional<mode_t> existing;
    mode_t want;
  };
  const Case cases[] = {
      {000, std::nullopt, 0666}, {022, std::nullopt, 0644}, {077, std::nullopt, 0600},
      {000, 0600, 0600},         {022, 0600, 0600},         {077, 0600, 0600},
      {022, 0755, 0755},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask << ", existing "
                                      << (c.existing ? *c.existing : 0));
    const fs::path target = folder / ("modo-" + std::to_string(++n) + ".txt");
    if (c.existing) {
      write_text(target, "versão antiga");
      ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
    }
    ScopedUmask umask(c.umask);
    auto r = download(target.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text_file(target), content);
    EXPECT_EQ(mode_of_file(target), c.want) << std::oct << mode_of_file(target);
  }
}

}  // namespace sk::testing
