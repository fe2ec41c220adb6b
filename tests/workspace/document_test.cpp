#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "workspace/document.hpp"
#include "workspace/user_files.hpp"
#include "lib/limits.hpp"
#include "tests/fixtures/process.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using sk::test::J;
using sk::test::ShellTest;
using sk::test::slurp;
using sk::test::spit;

namespace {
std::string nested(int levels) { return std::string(size_t(levels), '[') + std::string(size_t(levels), ']'); }
}  // namespace

class WorkspaceDoc : public ShellTest {};

TEST_F(WorkspaceDoc, LoadWithoutFileAnswersDefaultAndWritesNothing) {
  auto r = invoke("workspace_load");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"projects":[],"settings":{},"version":1})");
  EXPECT_FALSE(std::filesystem::exists(data / "workspace.json"));
  EXPECT_FALSE(std::filesystem::exists(data / "workspace.json.bak"));
}

TEST_F(WorkspaceDoc, SaveWritesSortedPrettyBytesAndKeepsBackupOfPrevious) {
  ASSERT_TRUE(succeeded(invoke("workspace_save", {{"workspace", J(R"({"version":1,"settings":{},"projects":[]})")}})));
  EXPECT_EQ(slurp(data / "workspace.json"), "{\n  \"projects\": [],\n  \"settings\": {},\n  \"version\": 1\n}");
  EXPECT_FALSE(std::filesystem::exists(data / "workspace.json.bak"));

  // Nested objects sorted by bytes; non-ASCII written raw; numbers keep their kind; escapes.
  Json second = J(R"({"settings":{"zeta":1.5,"alpha":2.0,"Ärger":"ção","Z":-3,"big":18446744073709551615,
                      "huge":18446744073709551616,"txt":"a\"b\\c\n\u0001"},
                      "projects":[{"name":"p","id":"x","nodes":[{"kind":"connection","b":true,"a":null}]}],
                      "version":1})");
  ASSERT_TRUE(succeeded(invoke("workspace_save", {{"workspace", second}})));
  EXPECT_EQ(slurp(data / "workspace.json.bak"), "{\n  \"projects\": [],\n  \"settings\": {},\n  \"version\": 1\n}");
  const char* expected =
      "{\n"
      "  \"projects\": [\n"
      "    {\n"
      "      \"id\": \"x\",\n"
      "      \"name\": \"p\",\n"
      "      \"nodes\": [\n"
      "        {\n"
      "          \"a\": null,\n"
      "          \"b\": true,\n"
      "          \"kind\": \"connection\"\n"
      "        }\n"
      "      ]\n"
      "    }\n"
      "  ],\n"
      "  \"settings\": {\n"
      "    \"Z\": -3,\n"
      "    \"alpha\": 2.0,\n"
      "    \"big\": 18446744073709551615,\n"
      "    \"huge\": 1.8446744073709552e+19,\n"
      "    \"txt\": \"a\\\"b\\\\c\\n\\u0001\",\n"
      "    \"zeta\": 1.5,\n"
      "    \"\xC3\x84rger\": \"\xC3\xA7\xC3\xA3o\"\n"
      "  },\n"
      "  \"version\": 1\n"
      "}";
  EXPECT_EQ(slurp(data / "workspace.json"), expected);

  // Loading answers the same document with the keys in byte order.
  auto loaded = invoke("workspace_load");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(json::dump_pretty(*loaded), expected);
  EXPECT_EQ(loaded->begin().key(), "projects");

  // A third save: the backup holds what the second wrote.
  ASSERT_TRUE(succeeded(invoke("workspace_save", {{"workspace", J(R"({"projects":[]})")}})));
  EXPECT_EQ(slurp(data / "workspace.json.bak"), expected);
  EXPECT_EQ(slurp(data / "workspace.json"), "{\n  \"projects\": []\n}");
}

TEST_F(WorkspaceDoc, ValidationTable) {
  const char* bad_projects = "workspace inválido: campo 'projects' ausente";
  struct Case {
    const char* doc;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"([])", bad_projects},
      {R"(null)", bad_projects},
      {R"({})", bad_projects},
      {R"({"projects":{}})", bad_projects},
      {R"({"projects":null,"version":1})", bad_projects},
      {R"({"projects":[],"version":2})", "workspace versão 2 foi criado por uma versão mais nova do Skarvel"},
      {R"({"projects":[],"version":18446744073709551615})",
       "workspace versão 18446744073709551615 foi criado por uma versão mais nova do Skarvel"},
      {R"({"projects":[],"version":1})", nullptr},
      {R"({"projects":[],"version":0})", nullptr},
      {R"({"projects":[],"version":-1})", nullptr},
      {R"({"projects":[],"version":1.5})", nullptr},
      {R"({"projects":[],"version":2.0})", nullptr},
      {R"({"projects":[],"version":"2"})", nullptr},
      {R"({"projects":[],"version":null})", nullptr},
      {R"({"projects":[1,"x",null]})", nullptr},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(data / "workspace.json");
    auto r = invoke("workspace_save", {{"workspace", J(c.doc)}});
    if (c.error) {
      ASSERT_FALSE(r) << c.doc;
      EXPECT_EQ(r.error(), c.error) << c.doc;
      EXPECT_FALSE(std::filesystem::exists(data / "workspace.json")) << c.doc;
    } else {
      EXPECT_TRUE(r) << c.doc << ": " << r.error();
    }
    // The same rules on load.
    spit(data / "workspace.json", c.doc);
    auto l = invoke("workspace_load");
    if (c.error) {
      ASSERT_FALSE(l) << c.doc;
      EXPECT_EQ(l.error(), c.error) << c.doc;
    } else {
      EXPECT_TRUE(l) << c.doc << ": " << l.error();
    }
  }
  // A missing argument is the argument-reading failure; an explicit null is refused by validation.
  EXPECT_EQ(error_of("workspace_save", Json::object()),
            "invalid args `workspace` for command `workspace_save`: command workspace_save missing required key workspace");
  EXPECT_EQ(error_of("workspace_save", {{"workspace", nullptr}}), bad_projects);
}

TEST_F(WorkspaceDoc, LoadRefusesWhatIsNotOneJsonValue) {
  struct Case {
    std::string bytes;
    std::string prefix;
  } cases[] = {
      {"", "JSON inválido: "},
      {"   \n", "JSON inválido: "},
      {R"({"projects":[]} x)", "JSON inválido: "},
      {R"({"projects":[]}{})", "JSON inválido: "},
      {"\xEF\xBB\xBF{\"projects\":[]}", "JSON inválido: "},
      {"{\"projects\":[],\"n\":\"a\xE7\xE3o\"}", "Erro de E/S: stream did not contain valid UTF-8"},
      {"{\"projects\":[],\"n\":\"\xED\xA0\x80\"}", "Erro de E/S: stream did not contain valid UTF-8"},
      // Ill-formed UTF-8 anywhere, also where the text is broken JSON besides.
      {"{\"projects\":[],\"\xC0\xAF\":1}", "Erro de E/S: stream did not contain valid UTF-8"},
      {"{\"projects\":[]}\xFF", "Erro de E/S: stream did not contain valid UTF-8"},
      {"{\"projects\":[\xF4\x90\x80\x80]}", "Erro de E/S: stream did not contain valid UTF-8"},
      {std::string("{\"projects\":[]}\0\xFE", 17), "Erro de E/S: stream did not contain valid UTF-8"},
      {"{\"projects\":[" + nested(126) + ",\"\xFF\"]}", "Erro de E/S: stream did not contain valid UTF-8"},
      {std::string("{\"projects\":[]}\0", 16), "JSON inválido: "},
      {"{\"projects\":[" + nested(126) + "]}", "JSON inválido: recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    spit(data / "workspace.json", c.bytes);
    auto r = invoke("workspace_load");
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().substr(0, c.prefix.size()), c.prefix) << c.bytes << " -> " << r.error();
    EXPECT_EQ(slurp(data / "workspace.json"), c.bytes);
  }
  // 127 levels load (the document object is the first).
  spit(data / "workspace.json", "{\"projects\":[" + nested(125) + "]}");
  EXPECT_TRUE(succeeded(invoke("workspace_load")));
  // A repeated key: the later value wins, as everywhere in the document.
  spit(data / "workspace.json", R"({"projects":[],"version":1,"version":2})");
  EXPECT_EQ(error_of("workspace_load", Json::object()), "workspace versão 2 foi criado por uma versão mais nova do Skarvel");
  spit(data / "workspace.json", R"({"projects":[],"a":{"x":1,"x":[2]}})");
  EXPECT_EQ(invoke("workspace_load")->dump(), R"({"a":{"x":[2]},"projects":[]})");
  // White space around the value is fine.
  spit(data / "workspace.json", " \r\n\t{\"projects\":[]}\n ");
  EXPECT_TRUE(succeeded(invoke("workspace_load")));
}

TEST_F(WorkspaceDoc, BackupAndWriteFailures) {
  ASSERT_TRUE(succeeded(invoke("workspace_save", {{"workspace", J(R"({"projects":[],"n":1})")}})));
  // A folder where the backup goes: the save still succeeds.
  std::filesystem::create_directory(data / "workspace.json.bak");
  ASSERT_TRUE(succeeded(invoke("workspace_save", {{"workspace", J(R"({"projects":[],"n":2})")}})));
  EXPECT_EQ(slurp(data / "workspace.json"), "{\n  \"n\": 2,\n  \"projects\": []\n}");
  std::filesystem::remove(data / "workspace.json.bak");

  // A folder where the temporary file goes: the write fails, the file stays, the backup equals it.
  std::filesystem::create_directory(data / "workspace.json.tmp");
  auto r = invoke("workspace_save", {{"workspace", J(R"({"projects":[],"n":3})")}});
  ASSERT_TRUE(failed(r));
  EXPECT_EQ(r.error().rfind("Erro de E/S: ", 0), 0u) << r.error();
  EXPECT_EQ(slurp(data / "workspace.json"), "{\n  \"n\": 2,\n  \"projects\": []\n}");
  EXPECT_EQ(slurp(data / "workspace.json.bak"), slurp(data / "workspace.json"));
  std::filesystem::remove(data / "workspace.json.tmp");

  // A folder in place of workspace.json: loading fails with the I/O text.
  std::filesystem::remove(data / "workspace.json");
  std::filesystem::create_directory(data / "workspace.json");
  auto l = invoke("workspace_load");
  ASSERT_TRUE(failed(l));
  EXPECT_EQ(l.error().rfind("Erro de E/S: ", 0), 0u) << l.error();
}

// Saves that fail part way (the disk full) leave no temporary file, in the data folder or beside a
// file of the user's: the room it would hold is what the next save needs.
TEST_F(WorkspaceDoc, AFailedSaveLeavesNoTemporaryFile) {
  ASSERT_TRUE(succeeded(invoke("workspace_save", {{"workspace", J(R"({"projects":[],"n":1})")}})));
  const std::string saved = slurp(data / "workspace.json");
  const std::string big(3 << 20, 'x');
  const auto notes = root / "notes.txt";
  {
    sk::testing::FileSizeLimit full_disk(1 << 20);
    auto r = invoke("workspace_save", {{"workspace", {{"projects", sk::Json::array()}, {"pad", big}}}});
    EXPECT_EQ(r ? std::string("<ok>") : r.error(), "Erro de E/S: File too large (os error 27)");
    auto t = invoke("save_text_file", {{"path", notes.string()}, {"content", big}});
    EXPECT_EQ(t ? std::string("<ok>") : t.error(), "Erro de E/S: File too large (os error 27)");
  }
  EXPECT_EQ(slurp(data / "workspace.json"), saved);
  EXPECT_FALSE(std::filesystem::exists(data / "workspace.json.tmp"));
  EXPECT_FALSE(std::filesystem::exists(notes));
  EXPECT_FALSE(std::filesystem::exists(root / "notes.txt.tmp"));
}

// Files left behind by earlier saves, whatever their mode, never widen workspace.json or its backup.
TEST_F(WorkspaceDoc, SavesOverStaleFilesStayPrivate) {
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  for (mode_t stale : {0644, 0666, 0755}) {
    spit(data / "workspace.json.tmp", "stale");
    ASSERT_EQ(::chmod((data / "workspace.json.tmp").c_str(), stale), 0);
    if (std::filesystem::exists(data / "workspace.json.bak")) {
      ASSERT_EQ(::chmod((data / "workspace.json.bak").c_str(), stale), 0);
    }
    ASSERT_TRUE(succeeded(invoke("workspace_save", {{"workspace", J(R"({"projects":[]})")}})));
    EXPECT_EQ(mode_of(data / "workspace.json"), 0600u) << "stale mode " << std::oct << stale;
    EXPECT_FALSE(std::filesystem::exists(data / "workspace.json.tmp"));
    if (stale != 0644) {
      EXPECT_EQ(mode_of(data / "workspace.json.bak"), 0600u) << "stale mode " << std::oct << stale;
    }
  }
}

TEST_F(WorkspaceDoc, ConcurrentLoadsAndSavesNeverMix) {
  Json a = J(R"({"projects":[{"id":"a"}],"version":1})");
  Json b = J(R"({"projects":[{"id":"b"},{"id":"b2"}],"version":1})");
  ASSERT_TRUE(succeeded(invoke("workspace_save", {{"workspace", a}})));
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        if (i % 2) {
          if (!invoke("workspace_save", {{"workspace", (k % 2) ? a : b}})) ++bad;
        } else {
          auto r = invoke("workspace_load");
          if (!r || (*r != sort_keys(a) && *r != sort_keys(b))) ++bad;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(CollectConnectionIds, OrderAndRules) {
  auto project = J(R"({"name":"p","nodes":[
      {"kind":"folder","children":[{"kind":"connection","id":"A"},{"kind":"connection","id":"B"}]},
      {"kind":"connection","id":"C","zz":{"kind":"connection","id":"D"}},
      {"kind":"connection","id":5},
      {"id":"E","kind":"folder"},
      {"kind":"connection","id":"A"},
      {"kind":"connection","id":""}]})");
  EXPECT_EQ(collect_connection_ids({project}), (std::vector<std::string>{"A", "B", "C", "D", "A", ""}));
  // Members are visited in ascending key order, whatever order they were given in.
  auto unsorted = J(R"({"z":{"kind":"connection","id":"Z"},"a":{"kind":"connection","id":"A"}})");
  EXPECT_EQ(collect_connection_ids({unsorted, J("[]"), J("3")}), (std::vector<std::string>{"A", "Z"}));
}

class UserFiles : public ShellTest {};

TEST_F(UserFiles, SaveTextWritesExactBytesAndReplaces) {
  auto p = (root / "out.txt").string();
  spit(p, "old content that is longer");
  std::string text = "linha 1\r\nação\r\n";
  ASSERT_TRUE(succeeded(invoke("save_text_file", {{"path", p}, {"content", text}})));
  EXPECT_EQ(slurp(p), text);
  auto r = invoke("save_text_file", {{"path", (root / "missing" / "x.txt").string()}, {"content", "x"}});
  ASSERT_TRUE(failed(r));
  EXPECT_EQ(r.error().rfind("Erro de E/S: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(root / "missing"));
  EXPECT_EQ(error_of("save_text_file", {{"content", "x"}}),
            "invalid args `path` for command `save_text_file`: command save_text_file missing required key path");
  EXPECT_EQ(error_of("save_text_file", {{"path", 5}, {"content", 1}}),
            "invalid args `path` for command `save_text_file`: invalid type: integer `5`, expected a string");
}

TEST_F(UserFiles, SaveBinaryStrictBase64) {
  auto p = root / "snap.png";
  ASSERT_TRUE(succeeded(invoke("save_binary_file", {{"path", p.string()}, {"base64", "QQ=="}})));
  EXPECT_EQ(slurp(p), "A");
  for (const char* bad : {"QQ", "QQ=", "QR==", "QQ==\n", "QU\nI=", " QQ==", "QQ===", "-_8=", "QUJD RA=="}) {
    std::filesystem::remove(p);
    EXPECT_EQ(error_of("save_binary_file", {{"path", p.string()}, {"base64", bad}}), "conteúdo inválido") << bad;
    EXPECT_FALSE(std::filesystem::exists(p)) << bad;
    EXPECT_FALSE(std::filesystem::exists(p.string() + ".tmp")) << bad;
  }
  ASSERT_TRUE(succeeded(invoke("save_binary_file", {{"path", p.string()}, {"base64", ""}})));
  EXPECT_TRUE(std::filesystem::exists(p));
  EXPECT_EQ(std::filesystem::file_size(p), 0u);
  ASSERT_TRUE(succeeded(invoke("save_binary_file", {{"path", p.string()}, {"base64", "+/8="}})));
  EXPECT_EQ(slurp(p), "\xFB\xFF");
  // A folder as the target.
  auto r = invoke("save_binary_file", {{"path", root.string()}, {"base64", "QQ=="}});
  ASSERT_TRUE(failed(r));
  EXPECT_EQ(r.error().rfind("Erro de E/S: ", 0), 0u);
}

TEST_F(UserFiles, ReadImageTypesAndLimit) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"Logo.PNG", "image/png"},  {"foto.JPEG", "image/jpeg"}, {"a.jpg", "image/jpeg"}, {"icone.ico", "image/x-icon"},
      {"x.gif", "image/gif"},     {"d.svg", "image/svg+xml"},  {"b.BmP", "image/bmp"},  {"w.webp", "image/webp"},
      {"..png", "image/png"},
  };
  for (const auto& c : cases) {
    auto p = root / c.name;
    spit(p, "<svg/>\x01\xFF");
    auto r = invoke("read_image_file", {{"path", p.string()}});
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->get<std::string>(), std::string("data:") + c.type + ";base64,PHN2Zy8+Af8=") << c.name;
  }
  const char* unsupported = "formato não suportado (use PNG, JPG, SVG, ICO, GIF, WEBP ou BMP)";
  for (const char* name : {"imagem.tiff", "semponto", ".png", "fim.", "a.png.txt"}) {
    EXPECT_EQ(error_of("read_image_file", {{"path", (root / "nothing-here" / name).string()}}), unsupported) << name;
  }
  auto missing = invoke("read_image_file", {{"path", (root / "ausente.png").string()}});
  ASSERT_TRUE(failed(missing));
  EXPECT_EQ(missing.error(), "Erro de E/S: No such file or directory (os error 2)");

  auto big = root / "big.png";
  spit(big, std::string(size_t(limits::kImageFileBytes), 'x'));
  auto ok = invoke("read_image_file", {{"path", big.string()}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->get<std::string>().size(), std::string("data:image/png;base64,").size() + limits::kImageFileBytes / 3 * 4 + 4);
  spit(big, std::string(size_t(limits::kImageFileBytes) + 1, 'x'));
  EXPECT_EQ(error_of("read_image_file", {{"path", big.string()}}), "imagem muito grande (máximo 5 MB)");
}

TEST_F(WorkspaceDoc, SaveRefusesWhatLoadWouldRefuse) {
  ASSERT_TRUE(succeeded(invoke("workspace_save", {{"workspace", J(R"({"projects":[],"n":1})")}})));
  const std::string before = slurp(data / "workspace.json");
  // The outermost object and "projects" are two levels: 125 more is the deepest a file may be.
  auto too_deep = invoke("workspace_save", {{"workspace", J(("{\"projects\":[" + nested(126) + "]}").c_str())}});
  ASSERT_TRUE(failed(too_deep));
  EXPECT_EQ(too_deep.error(), "workspace não salvo: mais de 127 níveis de listas e objetos");
  EXPECT_EQ(slurp(data / "workspace.json"), before);

  ASSERT_TRUE(succeeded(invoke("workspace_save", {{"workspace", J(("{\"projects\":[" + nested(125) + "]}").c_str())}})));
  auto again = invoke("workspace_load");
  ASSERT_TRUE(again) << again.error();

  // Values a parsed message cannot hold but a document built in the core can: written so that the
  // file opens again (invalid UTF-8 replaced, a NUL escaped, numbers that are not finite as null).
  Json odd = Json::object();
  odd["projects"] = Json::array({Json::object()});
  odd["projects"][0]["bad\xff key"] = std::string("bad \xc3\x28 value");
  odd["projects"][0]["nul"] = std::string("a\0b", 3);
  odd["nan"] = std::nan("");
  odd["inf"] = -HUGE_VAL;
  odd["max"] = 1.7976931348623157e308;
  ASSERT_TRUE(succeeded(invoke("workspace_save", {{"workspace", odd}})));
  auto reopened = invoke("workspace_load");
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->dump(),
            "{\"inf\":null,\"max\":1.7976931348623157e+308,\"nan\":null,\"projects\":[{\"bad\xef\xbf\xbd key\":"
            "\"bad \xef\xbf\xbd( value\",\"nul\":\"a\\u0000b\"}]}");
}

TEST_F(WorkspaceDoc, TheBackupIsNeverWrittenThroughALink) {
  ASSERT_TRUE(succeeded(invoke("workspace_save", {{"workspace", J(R"({"projects":[],"n":1})")}})));
  auto target = root / "elsewhere.txt";
  spit(target, "keep me");
  std::filesystem::create_symlink(target, data / "workspace.json.bak");
  ASSERT_TRUE(succeeded(invoke("workspace_save", {{"workspace", J(R"({"projects":[],"n":2})")}})));
  EXPECT_EQ(slurp(target), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(data / "workspace.json.bak"));
  EXPECT_EQ(slurp(data / "workspace.json.bak"), "{\n  \"n\": 1,\n  \"projects\": []\n}");
  struct stat st {};
  ASSERT_EQ(::stat((data / "workspace.json.bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The backup holds the previous file's bytes exactly, also when they are not in the layout the core
// writes, and a save after one whose write failed leaves the version before it and nothing else.
TEST_F(WorkspaceDoc, TheBackupKeepsThePreviousBytesExactly) {
  const std::string by_hand = "{\"version\":1,\n\t\"projects\":[ ]}\n";
  spit(data / "workspace.json", by_hand);
  ASSERT_TRUE(succeeded(invoke("workspace_save", {{"workspace", J(R"({"projects":[],"n":1})")}})));
  EXPECT_EQ(slurp(data / "workspace.json.bak"), by_hand);

  std::filesystem::create_directory(data / "workspace.json.tmp");
  ASSERT_TRUE(failed(invoke("workspace_save", {{"workspace", J(R"({"projects":[],"n":2})")}})));
  std::filesystem::remove(data / "workspace.json.tmp");
  ASSERT_TRUE(succeeded(invoke("workspace_save", {{"workspace", J(R"({"projects":[],"n":3})")}})));
  EXPECT_EQ(slurp(data / "workspace.json.bak"), "{\n  \"n\": 1,\n  \"projects\": []\n}");
  EXPECT_EQ(slurp(data / "workspace.json"), "{\n  \"n\": 3,\n  \"projects\": []\n}");
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(data)) names.insert(e.path().filename().string());
  EXPECT_EQ(names.count("workspace.json.bak.tmp"), 0u);
  EXPECT_EQ(names.count("workspace.json.tmp"), 0u);
}

TEST_F(WorkspaceDoc, LoadReadsOnlyARegularFileOfBoundedSize) {
  auto path = data / "workspace.json";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string err;
  };
  const Case cases[] = {
      {"a FIFO (would wait for a writer)", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "Erro de E/S: não é um arquivo comum"},
      {"a link to an endless device", [&] { std::filesystem::create_symlink("/dev/zero", path); },
       "Erro de E/S: não é um arquivo comum"},
      {"a sparse file beyond the limit", [&] {
         spit(path, "{}");
         std::filesystem::resize_file(path, limits::kWorkspaceFileBytes + 1);
       }, "Erro de E/S: arquivo grande demais para o seu tipo"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    c.make();
    auto r = invoke("workspace_load");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.err) << c.what;
  }
  // A file found with a wider mode is narrowed when read.
  std::filesystem::remove(path);
  spit(path, R"({"projects":[]})");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(succeeded(invoke("workspace_load")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
