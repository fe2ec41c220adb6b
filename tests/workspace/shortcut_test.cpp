/*
 * Tests desktop shortcuts from the name cleaning up to a real launch. The name rules are checked
 * as plain function calls, the command runs through the headless shell and is judged by the files
 * it leaves in the desktop folder, and the entry text is handed to GLib, which starts a small
 * script that records its arguments. The launch test builds its entries directly with
 * `desktop_entry_text`, so it needs no shell or desktop folder.
 */
#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "shortcut/shortcut.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using sk::test::ShellTest;
using sk::test::slurp;
using sk::test::spit;

// The cases fix an order of steps: replace forbidden and control characters, trim white space,
// then drop trailing dots, with no second trim. So "db. " becomes "db." and then "db", while "db
// ." keeps its space as "db ", and "\tdb\n" gives "_db_" because the controls are already
// underscores when trimming starts. A name left empty falls back to "conexao".
TEST(ShortcutNames, DisplayNameRules) {
  struct Case {
    const char* name;
    const char* display;
  } cases[] = {
      {"web/app: prod?", "web_app_ prod_"},
      {"a<b>c\"d\\e|f*g", "a_b_c_d_e_f_g"},
      {"", "conexao"},
      {"   ", "conexao"},
      {"...", "conexao"},
      {"  ...  ", "conexao"},
      {". .", ". "},
      {"db. ", "db"},
      {"db .", "db "},
      {"\tdb\n", "_db_"},
      {"Produção ☁", "Produção ☁"},
      {"\xC2\xA0srv\xE3\x80\x80", "srv"},          // no-break space and ideographic space are white space
      {"a\x7F" "b\xC2\x85" "c\xC2\x9F", "a_b_c_"},  // DEL and C1 controls are replaced, not trimmed
      {"x\xE2\x80\xA8", "x"},                       // line separator: white space
  };
  for (const auto& c : cases) EXPECT_EQ(shortcut_display_name(c.name), c.display) << c.name;
  // Sanitizing alone only replaces characters; the outer spaces stay, since trimming belongs to
  // the display name.
  EXPECT_EQ(sanitize_shortcut_name(" a:b "), " a_b ");
}

class Shortcuts : public ShellTest {
 protected:
  Json create(const std::string& id, const std::string& name) {
    auto r = invoke("create_desktop_shortcut", {{"connectionId", id}, {"name", name}});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
};

TEST_F(Shortcuts, NumberingAndLauncherFile) {
  // The folder is absent at the start, so the first shortcut also proves that the command creates
  // it.
  EXPECT_FALSE(std::filesystem::exists(desktop));
  auto first = create("id-1", "db");
  auto p1 = desktop / "Skarvel - db.desktop";
  // Comparing the whole answer makes an extra key fail too.
  EXPECT_EQ(first.dump(), Json({{"path", p1.string()}}).dump());
  struct stat st {};
  ASSERT_EQ(::stat(p1.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(slurp(p1),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Skarvel - db\n"
            "Exec=\"/usr/bin/velmora\" --open \"id-1\"\n"
            "Icon=com.skarvel.app\n"
            "Path=/usr/bin\n"
            "Terminal=false\n");

  EXPECT_EQ(create("id-2", "db")["path"], (desktop / "Skarvel - db (2).desktop").string());
  // "db." is cleaned to "db", so it shares that name's numbering and takes the next free number,
  // 3.
  EXPECT_EQ(create("id-3", "db.")["path"], (desktop / "Skarvel - db (3).desktop").string());
  // With "db" and "db (3)" only, the next is 2 again.
  std::filesystem::remove(desktop / "Skarvel - db (2).desktop");
  EXPECT_EQ(create("id-4", "db")["path"], (desktop / "Skarvel - db (2).desktop").string());
  // A folder with the file's name counts as taken.
  std::filesystem::create_directory(desktop / "Skarvel - web_app_ prod_.desktop");
  EXPECT_EQ(create("w", "web/app: prod?")["path"], (desktop / "Skarvel - web_app_ prod_ (2).desktop").string());
  EXPECT_EQ(create("", "")["path"], (desktop / "Skarvel - conexao.desktop").string());
  // The empty id must stay as a quoted empty argument, or `--open` would have no value.
  EXPECT_NE(slurp(desktop / "Skarvel - conexao.desktop").find("Exec=\"/usr/bin/velmora\" --open \"\"\n"),
            std::string::npos);

  EXPECT_EQ(error_of("create_desktop_shortcut", {{"connectionId", "x"}}),
            "invalid args `name` for command `create_desktop_shortcut`: command create_desktop_shortcut missing "
            "required key name");
  // A key that is present but null gives a type error, unlike the missing key above.
  EXPECT_EQ(error_of("create_desktop_shortcut", {{"name", "x"}, {"connectionId", nullptr}}),
            "invalid args `connectionId` for command `create_desktop_shortcut`: invalid type: null, expected a string");
}

TEST_F(Shortcuts, FailuresOfTheDesktopFolder) {
  // A file where the desktop folder should be.
  std::filesystem::create_directories(root / "home");
  spit(desktop, "not a folder");
  auto r = invoke("create_desktop_shortcut", {{"connectionId", "x"}, {"name", "n"}});
  ASSERT_TRUE(failed(r));
  // Only the prefix is compared, as the rest of the message may vary.
  EXPECT_EQ(r.error().rfind("Erro de E/S: ", 0), 0u) << r.error();
  std::filesystem::remove(desktop);
  // The launcher path taken by a folder whose ".tmp" sibling cannot be written.
  std::filesystem::create_directories(desktop / "Skarvel - n.desktop.tmp");
  // The launcher's own name is free here, so the failure comes from writing the file and not from
  // choosing a number.
  auto w = invoke("create_desktop_shortcut", {{"connectionId", "x"}, {"name", "n"}});
  ASSERT_TRUE(failed(w));
  EXPECT_EQ(w.error().rfind("não foi possível criar o atalho: ", 0), 0u) << w.error();
}

namespace {

// Starts the launcher through GLib's own desktop-entry support and returns the arguments the program
// received (the recorder script writes them NUL-separated).
std::vector<std::string> launch_and_record(const std::filesystem::path& entry, const std::filesystem::path& out) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) {
    ADD_FAILURE() << "GLib refused " << entry;
    return {};
  }
  GError* err = nullptr;
  gboolean ok = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &err);
  g_object_unref(info);
  if (!ok) {
    ADD_FAILURE() << "launch failed: " << (err ? err->message : "?");
    if (err) g_error_free(err);
    return {};
  }
  // The launch returns without waiting for the program. The script creates this marker after its
  // output is written, so waiting for the output file alone could read it half done. The wait ends
  // after about 30 seconds, and the caller's comparison then fails on what was read.
  auto done = std::filesystem::path(out.string() + ".done");
  for (int i = 0; i < 3000 && !std::filesystem::exists(done); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string bytes = slurp(out);
  std::vector<std::string> args;
  size_t start = 0;
  // Each NUL closes one argument, which keeps empty ones: "--open\0\0" gives "--open" and "".
  for (size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] == '\0') {
      args.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  // Both files must go, or the next launch would find the old marker and read too early.
  std::filesystem::remove(out);
  std::filesystem::remove(done);
  return args;
}

}  // namespace

TEST(ShortcutLauncher, ExecQuotingSurvivesGLibAndTheValidator) {
  const sk::testing::TempDir root("ws-launcher");
  // The program's folder and name carry characters the quoting must handle as well.
  auto bin = root / "bin dir $x";
  std::filesystem::create_directories(bin);
  auto exe = bin / "re'c.sh";
  auto out = root / "args";
  // The shell's printf repeats its format for each argument, ending each with a NUL, a byte no
  // argument can contain.
  spit(exe, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + out.string() + "'\ntouch '" + out.string() + ".done'\n");
  std::filesystem::permissions(exe, std::filesystem::perms(0755));

  // Each id targets some layer of escaping: quotes and backslashes, percent field codes that GLib
  // would expand, shell syntax, control characters, and the empty argument.
  const std::string ids[] = {
      "4f9d2c1e-8a3b-4c5d-9e6f-0a1b2c3d4e5f",
      "with spaces  inside",
      "double\"quote",
      "single'quote",
      "$HOME and ${PATH}",
      "100% %u %f %%",
      "back\\slash \\\\server\\share\\",
      "`touch /tmp/skarvel-pwned` $(id)",
      "a;b&c|d>e<f*g?h#i~j(k)",
      "tab\tand\nnewline\r",
      "ação ☁",
      "",
  };
  bool have_validator = std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0;
  for (const auto& id : ids) {
    auto entry = root / "entry.desktop";
    spit(entry, desktop_entry_text(exe, id, "Skarvel - teste"));
    if (have_validator) {
      std::string cmd = "desktop-file-validate '" + entry.string() + "' > '" + (root / "v.txt").string() + "' 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << id << ": " << slurp(root / "v.txt");
      // The validator can print warnings and still exit with 0, so its output must be empty as
      // well.
      EXPECT_EQ(slurp(root / "v.txt"), "") << id;
    } else {
      ADD_FAILURE() << "desktop-file-validate is missing (tools/setup.sh installs it)";
    }
    auto args = launch_and_record(entry, out);
    EXPECT_EQ(args, (std::vector<std::string>{"--open", id})) << id;
  }
  // This file would appear if a shell had run the backticks in one of the ids; one left there
  // beforehand fails the check too.
  EXPECT_FALSE(std::filesystem::exists("/tmp/skarvel-pwned"));

  // The working folder is the program's folder, as GLib reads it back.
  GKeyFile* kf = g_key_file_new();
  auto entry = root / "entry.desktop";
  // A backslash starts an escape in a key file, so the name reads back unchanged only if the entry
  // text doubled it.
  spit(entry, desktop_entry_text(exe, "x", "Skarvel - a\\b"));
  ASSERT_TRUE(g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* path = g_key_file_get_string(kf, "Desktop Entry", "Path", nullptr);
  gchar* name = g_key_file_get_locale_string(kf, "Desktop Entry", "Name", nullptr, nullptr);
  EXPECT_STREQ(path, bin.c_str());
  EXPECT_STREQ(name, "Skarvel - a\\b");
  g_free(path);
  g_free(name);
  g_key_file_free(kf);
}
