/*
 * Exercises project export files at two levels. The plain tests call the reader, the format check
 * and the writer directly on text and structs. The fixture tests go through the commands
 * export_projects, import_peek and import_file, which share a file under the fixture's root: an
 * export writes it, or spit plants one, and a peek or import reads it back. A sealed export, and
 * an import that carries secrets for ids in the file, need the vault unlocked first; clear
 * exports, peeks and the other imports run with it locked. Expected error texts are spelled out
 * here, so rewording a message means changing these tables too.
 */
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "lib/base64.hpp"
#include "vault/sealed.hpp"
#include "vault/vault.hpp"
#include "workspace/document.hpp"
#include "workspace/export_file.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using sk::test::J;
using sk::test::ShellTest;
using sk::test::slurp;
using sk::test::spit;

namespace {

// A workspace project as the interface keeps it, members deliberately out of order.
const char* kProject = R"({"name":"Prod","id":"p1","tunnels":[
    {"name":"db","id":"t1","kind":"local","sshConnectionId":"c1","bindPort":5432},
    {"name":"fora","id":"t2","kind":"dynamic","sshConnectionId":"elsewhere"}],
  "nodes":[
    {"kind":"folder","id":"f1","name":"F","children":[
      {"kind":"connection","id":"c1","name":"bastion","ssh":{"host":"h","port":22}}]},
    {"kind":"connection","id":"w1","name":"painel","protocol":"web","web":{"url":"http://x","tunnelId":"t1"}},
    {"kind":"connection","id":"c2","name":"odd","extra":{"id":5,"inner":{"id":"i1"}}}]})";

// The three members given here are the ones the reader requires. The argument is pasted straight
// before the closing brace, so it must be empty or start with its own comma: `,"createdAt":-1`
// gives a file with four members.
std::string file_with(const std::string& members) {
  return R"({"format":"velmora-export","version":1,"encrypted":false)" + members + "}";
}

// Accepts lower-case hex only and matches the whole string. The third group must start with 4 and
// the fourth with 8, 9, a or b, the version and variant marks of a random UUID. The pattern is
// static, so it is compiled once.
bool is_uuid_v4(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

}  // namespace

// Pins what the reader accepts as a shape, not whether the file is one of ours: format "x" with
// version 0 reads without error, since format and version values are judged later by
// check_export_file. Unknown members are skipped, even with repeated keys inside them, while a
// repeated known member is an error.
TEST(ExportFileReader, Table) {
  // One input and a fragment its error text must contain. A fragment is enough, so a case can
  // leave out the line and column that the parser appends.
  struct Case {
    std::string text;
    const char* error;  // nullptr: reads
  };
  // Nesting may reach 127 levels. The file object, the payload object and the projects array
  // already use 3, so 124 more make 127 and read, while 125 make 128 and fail. Under the unknown
  // member `skipped` the outer levels are 2, so 125 still fits, and one more bracket fails:
  // skipped values count towards the limit as well.
  std::string nest124 = std::string(124, '[') + std::string(124, ']');
  std::string nest125 = std::string(125, '[') + std::string(125, ']');
  // The integer cases sit on the borders: 18446744073709551615 is the largest u64 and reads as
  // createdAt, while 4294967296 is one above the largest u32 and fails as version. Files, payloads
  // and secrets may also be written as arrays in member order; a file needs at least 5 elements
  // and takes at most 7. Repeated keys are refused in the fixed structures (`projects`,
  // `password`, `alg`) but allowed inside a project and among the ids of the secrets map.
  // Surrounding blanks are fine; a byte order mark or bytes that are not UTF-8 are not.
  const Case cases[] = {
      {file_with(""), nullptr},
      {R"({"encrypted":true,"extra":{"a":[1,{"b":2}],"a":3},"version":0,"format":"x"})", nullptr},
      {file_with(R"(,"appVersion":null)"), "invalid type: null, expected a string"},
      {file_with(R"(,"createdAt":18446744073709551615)"), nullptr},
      {file_with(R"(,"createdAt":-1)"), "invalid value: integer `-1`, expected u64"},
      {file_with(R"(,"createdAt":1e3)"), "invalid type: floating point `1000.0`, expected u64"},
      {R"({"format":"velmora-export","version":-1,"encrypted":false})", "invalid value: integer `-1`, expected u32"},
      {R"({"format":"velmora-export","version":1.0,"encrypted":false})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"format":"velmora-export","version":4294967296,"encrypted":false})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1,"encrypted":false})", "missing field `format`"},
      {R"({"encrypted":false,"format":"velmora-export"})", "missing field `version`"},
      {R"({"format":"velmora-export","version":1})", "missing field `encrypted`"},
      {R"({"format":"velmora-export","format":"velmora-export","version":1,"encrypted":false})",
       "duplicate field `format`"},
      {R"({"format":"velmora-export","version":1,"encrypted":"no"})",
       "invalid type: string \"no\", expected a boolean"},
      {file_with(R"(,"payload":null,"sealed":null)"), nullptr},
      {file_with(R"(,"payload":{})"), "missing field `projects`"},
      {file_with(R"(,"payload":{"projects":{}})"), "invalid type: map, expected a sequence"},
      {file_with(R"(,"payload":{"projects":[],"projects":[]})"), "duplicate field `projects`"},
      {file_with(R"(,"payload":{"projects":[{"a":1,"a":2}],"other":{"x":1,"x":2}})"), nullptr},
      {file_with(R"(,"payload":{"projects":[],"secrets":null})"), "invalid type: null, expected a map"},
      {file_with(R"(,"payload":{"projects":[],"secrets":{"c":{"password":"a","password":"b"}}})"),
       "duplicate field `password`"},
      {file_with(R"(,"payload":{"projects":[],"secrets":{"c":{"password":"a"},"c":{"password":"b"}}})"), nullptr},
      {file_with(R"(,"payload":[[1,2],{"c":["pw"]}])"), nullptr},
      {file_with(R"(,"payload":[[],{},3])"), "invalid length 3, expected fewer elements in array"},
      {file_with(R"(,"sealed":{"kdf":{"alg":"argon2id","salt":"","mCost":8,"tCost":1,"pCost":1},"cipher":"c","nonce":"","ciphertext":""})"),
       nullptr},
      {file_with(R"(,"sealed":{"kdf":{"alg":"a","alg":"b","salt":"","mCost":8,"tCost":1,"pCost":1},"cipher":"c","nonce":"","ciphertext":""})"),
       "duplicate field `alg`"},
      {file_with(R"(,"sealed":{"kdf":{"alg":"a","salt":"","mCost":8,"tCost":1},"cipher":"c","nonce":"","ciphertext":""})"),
       "missing field `pCost`"},
      {R"(["velmora-export",1,"0.5.1",0,false])", nullptr},
      {R"(["velmora-export",1,"0.5.1",0])", "invalid length 4, expected struct ExportFile with 7 elements"},
      {R"(["velmora-export",1,"0.5.1",0,false,null,null,null])", "invalid length 8, expected fewer elements in array"},
      {R"("velmora-export")", "invalid type: string \"velmora-export\", expected struct ExportFile"},
      {file_with(R"(,"payload":{"projects":[)" + nest124 + "]}"), nullptr},
      {file_with(R"(,"payload":{"projects":[)" + nest125 + "]}"), "recursion limit exceeded"},
      {file_with(R"(,"skipped":[)" + nest125 + "]"), nullptr},
      {file_with(R"(,"skipped":[[)" + nest125 + "]]"), "recursion limit exceeded"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {file_with("") + " x", "at line 1 column"},
      {"\xEF\xBB\xBF" + file_with(""), "expected value at line 1 column 1"},
      {" \r\n\t" + file_with("") + "\n\t ", nullptr},
      {file_with(",\"appVersion\":\"a\xE7\xE3o\""), "ill-formed UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = export_file_deserialize(c.text);
    if (c.error) {
      // Cut to 200 characters so that a failing nesting case does not flood the output. ASSERT is
      // needed because the lines below read the error, which exists only on failure.
      ASSERT_FALSE(r) << c.text.substr(0, 200);
      EXPECT_EQ(r.error().kind(), AppError::Kind::Json);
      EXPECT_NE(r.error().display().find(c.error), std::string::npos) << c.text.substr(0, 200) << " -> " << r.error().display();
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(r.error().display().rfind("JSON inválido: ", 0), 0u);
    } else {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r) << c.text.substr(0, 200) << ": " << r.error().display();
    }
  }

  // Five elements stop after `encrypted`; the two left out, payload and sealed, must come back
  // empty rather than as errors.
  auto defaults = export_file_deserialize(R"(["velmora-export",1,"9",0,false])");
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->payload);
  EXPECT_FALSE(defaults->sealed);
  // In the object form appVersion and createdAt may be missing and fall back to "" and 0. An
  // explicit null for appVersion is still an error, as the table above shows.
  auto bare = export_file_deserialize(file_with(""));
  EXPECT_EQ(bare->app_version, "");
  EXPECT_EQ(bare->created_at, 0u);
  // Inside projects the later of two equal keys wins; the secrets map keeps the last entry too.
  auto dup = export_file_deserialize(
      file_with(R"(,"payload":{"projects":[{"b":1,"a":1,"a":2}],"secrets":{"c":{"password":"a"},"c":{"password":"b"}}})"));
  ASSERT_TRUE(dup);
  // Keys come back sorted although the input has b first, and a holds 2, the later value.
  EXPECT_EQ(dup->payload->projects[0].dump(), R"({"a":2,"b":1})");
  EXPECT_EQ(dup->payload->secrets.at("c").password, "b");
}

// Covers the payload reader on its own, which handles the text found inside a sealed block, and
// then the check of format and version.
TEST(ExportFileReader, PayloadAndCheck) {
  // Blanks around the text and members in reverse order are accepted. A null password reads as
  // absent, and the project is the bare number 1, so the reader does not insist that a project be
  // an object.
  auto p = export_payload_deserialize(R"( {"secrets":{"c":{"passphrase":"x","password":null}},"projects":[1]} )");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->projects.size(), 1u);
  EXPECT_FALSE(p->secrets.at("c").password);
  EXPECT_EQ(p->secrets.at("c").passphrase, "x");
  // Array form with the projects alone: the secrets element may be left out. An empty array fails
  // further down, because projects itself is required.
  EXPECT_TRUE(export_payload_deserialize(R"([[]])"));
  // One value is all the text may hold; a second document after the first is an error, not
  // ignored.
  EXPECT_EQ(export_payload_deserialize(R"({"projects":[]} {})").error().kind(), AppError::Kind::Json);
  EXPECT_EQ(export_payload_deserialize(R"({"projects":[],"projects":[]})").error().display(),
            "JSON inválido: duplicate field `projects`");
  EXPECT_EQ(export_payload_deserialize(R"([])").error().display(),
            "JSON inválido: invalid length 0, expected struct ExportPayload with 2 elements");

  // The format is compared exactly, so a capital letter or a trailing space is refused. It is also
  // tested before the version: "x" with version 2 gets the message about the format, not the one
  // about updating. Version 0 passes and 2 is refused.
  struct Case {
    const char* format;
    uint32_t version;
    const char* error;
  } cases[] = {
      {"velmora-export", 1, nullptr},
      {"velmora-export", 0, nullptr},
      {"Velmora-export", 1, "não é um arquivo de exportação do Skarvel"},
      {"velmora-export ", 1, "não é um arquivo de exportação do Skarvel"},
      {"velmora-export", 2, "arquivo na versão 2 — atualize o Skarvel para importá-lo"},
      {"x", 2, "não é um arquivo de exportação do Skarvel"},
  };
  for (const auto& c : cases) {
    // No payload or sealed block is set, and the check still passes. Missing content is reported
    // later, by import_file.
    ExportFile f;
    f.format = c.format;
    f.version = c.version;
    auto r = check_export_file(f);
    if (c.error) {
      ASSERT_FALSE(r) << c.format;
      EXPECT_EQ(r.error().display(), c.error);
    } else {
      EXPECT_TRUE(r) << c.format;
    }
  }
}

// The two writers differ in layout: the file is indented by two spaces, the payload is compact on
// one line. Both sort the keys inside projects but keep a fixed order for the members of the
// structures around them.
TEST(ExportFileWriter, ClearAndPayloadLayout) {
  ExportFile f;
  f.format = std::string(kExportFormat);
  f.version = 1;
  f.app_version = "0.5.1";
  f.created_at = 1700000000;
  // The second brace pair is an empty secrets map, which must leave no `secrets` member in the
  // output.
  f.payload = ExportPayload{{J(R"({"name":"n","id":"i","nodes":[],"o":{}})")}, {}};
  // The project goes in as name, id, nodes, o and comes out as id, name, nodes, o. Empty arrays
  // and objects stay on one line, and the unset sealed block is left out rather than written as
  // null.
  EXPECT_EQ(serialize_export_file(f),
            "{\n"
            "  \"format\": \"velmora-export\",\n"
            "  \"version\": 1,\n"
            "  \"appVersion\": \"0.5.1\",\n"
            "  \"createdAt\": 1700000000,\n"
            "  \"encrypted\": false,\n"
            "  \"payload\": {\n"
            "    \"projects\": [\n"
            "      {\n"
            "        \"id\": \"i\",\n"
            "        \"name\": \"n\",\n"
            "        \"nodes\": [],\n"
            "        \"o\": {}\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(serialize_export_payload(ExportPayload{{J(R"({"b":[1,{"y":1,"x":2}],"a":"é"})")}, {}}),
            R"({"projects":[{"a":"é","b":[1,{"x":2,"y":1}]}]})");
  // A half that is not set is omitted, not written as null.
  SecretMap one;
  one["c"] = Secret{std::nullopt, std::string("pp")};
  EXPECT_EQ(serialize_export_payload(ExportPayload{{}, one}), R"({"projects":[],"secrets":{"c":{"passphrase":"pp"}}})");
  // With both set, password comes first. Alphabetical order would put passphrase before it, so
  // this shows that the order of a secret's members is fixed, not sorted.
  one["c"] = Secret{std::string("pw"), std::string("pp")};
  EXPECT_EQ(serialize_export_payload(ExportPayload{{}, one}),
            R"({"projects":[],"secrets":{"c":{"password":"pw","passphrase":"pp"}}})");
}

// Fixture for the three commands. Tests start with the vault locked, and several rely on that to
// show which operations manage without it; call unlock_vault only where stored secrets are needed.
class ProjectsIo : public ShellTest {
 protected:
  // Unlocks the vault of this process under a key of its own, holding the given secrets.
  void unlock_vault(SecretMap secrets) {
    // The parameters are kept in a variable because the same ones must go both into the derivation
    // and into the vault state next to the key made from them.
    KdfParams kdf = default_kdf_params();
    auto key = derive_vault_key_blocking(kdf, "senha-mestra-longa");
    // ASSERT leaves only this helper, not the calling test, which would then go on with the vault
    // still locked.
    ASSERT_TRUE(key);
    // Fills the in-memory state directly instead of going through a command. The map was taken by
    // value, so moving it here leaves the caller's copy intact.
    app_state_ptr()->vault.with_state([&](VaultState& s) { s.unlocked.emplace(kdf, std::move(secrets), *key); });
  }
  // Joins only and creates nothing, so a name such as "no/such/x" can point into a folder that
  // does not exist.
  std::string path(const char* name) { return (root / name).string(); }
};

// Exports with an empty password, which must count as no password: the result is a clear file.
// Then peeks at that file and at several broken ones.
TEST_F(ProjectsIo, ClearExportGoldenAndPeek) {
  auto p = path("out.skarvel");
  ASSERT_TRUE(succeeded(invoke("export_projects", {{"path", p}, {"projects", Json::array({J(kProject)})}, {"password", ""}})));
  std::string text = slurp(p);
  // The file byte for byte: the header members in their order, the project's keys sorted, two-space
  // layout, no final newline, no secrets.
  std::smatch at;
  // createdAt is the one value that changes from run to run, so it is lifted from the output and
  // put into the expected text; everything else is compared literally.
  ASSERT_TRUE(std::regex_search(text, at, std::regex("\"createdAt\": ([0-9]+),"))) << text;
  const std::string created = at[1];
  // Rules out the reader's fallback of 0, which the comparison below could not notice because it
  // reuses whatever was found.
  EXPECT_GT(std::stoull(created), 1600000000u);
  // Keys are sorted at every depth, but the nodes stay in the order f1, w1, c2 and the tunnels in
  // the order t1, t2 of the input.
  const std::string golden =
      "{\n"
      "  \"format\": \"velmora-export\",\n"
      "  \"version\": 1,\n"
      "  \"appVersion\": \"0.5.1\",\n"
      "  \"createdAt\": " + created + ",\n"
      "  \"encrypted\": false,\n"
      "  \"payload\": {\n"
      "    \"projects\": [\n"
      "      {\n"
      "        \"id\": \"p1\",\n"
      "        \"name\": \"Prod\",\n"
      "        \"nodes\": [\n"
      "          {\n"
      "            \"children\": [\n"
      "              {\n"
      "                \"id\": \"c1\",\n"
      "                \"kind\": \"connection\",\n"
      "                \"name\": \"bastion\",\n"
      "                \"ssh\": {\n"
      "                  \"host\": \"h\",\n"
      "                  \"port\": 22\n"
      "                }\n"
      "              }\n"
      "            ],\n"
      "            \"id\": \"f1\",\n"
      "            \"kind\": \"folder\",\n"
      "            \"name\": \"F\"\n"
      "          },\n"
      "          {\n"
      "            \"id\": \"w1\",\n"
      "            \"kind\": \"connection\",\n"
      "            \"name\": \"painel\",\n"
      "            \"protocol\": \"web\",\n"
      "            \"web\": {\n"
      "              \"tunnelId\": \"t1\",\n"
      "              \"url\": \"http://x\"\n"
      "            }\n"
      "          },\n"
      "          {\n"
      "            \"extra\": {\n"
      "              \"id\": 5,\n"
      "              \"inner\": {\n"
      "                \"id\": \"i1\"\n"
      "              }\n"
      "            },\n"
      "            \"id\": \"c2\",\n"
      "            \"kind\": \"connection\",\n"
      "            \"name\": \"odd\"\n"
      "          }\n"
      "        ],\n"
      "        \"tunnels\": [\n"
      "          {\n"
      "            \"bindPort\": 5432,\n"
      "            \"id\": \"t1\",\n"
      "            \"kind\": \"local\",\n"
      "            \"name\": \"db\",\n"
      "            \"sshConnectionId\": \"c1\"\n"
      "          },\n"
      "          {\n"
      "            \"id\": \"t2\",\n"
      "            \"kind\": \"dynamic\",\n"
      "            \"name\": \"fora\",\n"
      "            \"sshConnectionId\": \"elsewhere\"\n"
      "          }\n"
      "        ]\n"
      "      }\n"
      "    ]\n"
      "  }\n"
      "}";
  EXPECT_EQ(text, golden);
  // No temporary file may be left beside the finished export.
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));

  auto peek = invoke("import_peek", {{"path", p}});
  ASSERT_TRUE(peek) << peek.error();
  // The reply is compared as text, so its member order is pinned too; unlike project keys, these
  // are not sorted.
  EXPECT_EQ(peek->dump(), R"({"encrypted":false,"projectCount":1,"appVersion":"0.5.1"})");

  // Three projects; a file that is not JSON; a missing file; the check's texts.
  ASSERT_TRUE(succeeded(invoke("export_projects", {{"path", p}, {"projects", J("[{},{},{}]")}, {"password", nullptr}})));
  // The export went to the same path, so a count of 3 instead of 1 also shows that an existing
  // file is replaced.
  EXPECT_EQ(invoke("import_peek", {{"path", p}})->at("projectCount"), 3);
  spit(p, "not json");
  EXPECT_EQ(error_of("import_peek", {{"path", p}}).rfind("JSON inválido: ", 0), 0u);
  EXPECT_EQ(error_of("import_peek", {{"path", path("absent")}}), "Erro de E/S: No such file or directory (os error 2)");
  // The header is well formed, so the refusal comes from the version check and not from the
  // reader.
  spit(p, R"({"format":"velmora-export","version":7,"encrypted":true})");
  EXPECT_EQ(error_of("import_peek", {{"path", p}}), "arquivo na versão 7 — atualize o Skarvel para importá-lo");
  spit(p, R"({"format":"velmora","version":1,"encrypted":true})");
  EXPECT_EQ(error_of("import_peek", {{"path", p}}), "não é um arquivo de exportação do Skarvel");
  // Array form without a sealed block. Peek still answers, with a null count, since it does not
  // look for the missing content; import_file would refuse such a file.
  spit(p, R"(["velmora-export",1,"0.4",5,true])");
  EXPECT_EQ(invoke("import_peek", {{"path", p}})->dump(), R"({"encrypted":true,"projectCount":null,"appVersion":"0.4"})");
  // Export into a folder that does not exist.
  auto r = invoke("export_projects", {{"path", path("no/such/x")}, {"projects", J("[]")}, {"password", nullptr}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Erro de E/S: ", 0), 0u);
}

// Import gives every string id a new UUID and rewrites the references that point to renamed ids,
// leaving other values alone.
TEST_F(ProjectsIo, ClearImportRenewsIdsAndReferences) {
  auto p = path("in.skarvel");
  Json project = J(kProject);
  // The same project twice in one file, so each old id occurs twice and the handling of duplicates
  // becomes visible.
  ASSERT_TRUE(succeeded(invoke("export_projects", {{"path", p}, {"projects", Json::array({project, project})}, {"password", nullptr}})));
  // A password given for a clear file is ignored; the vault stays locked and is not needed.
  auto r = invoke("import_file", {{"path", p}, {"password", "ignored"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at("secretsImported"), 0);
  EXPECT_EQ(r->begin().key(), "projects");
  const Json& ps = r->at("projects");
  ASSERT_EQ(ps.size(), 2u);

  std::set<std::string> ids;
  for (const auto& pr : ps) {
    // The eight string ids of one project, at every depth, including `inner`, which sits in a
    // member that is neither node nor tunnel. Pointers avoid copying the values and stay valid
    // because the reply is not changed.
    for (const auto* id : {&pr["id"], &pr["nodes"][0]["id"], &pr["nodes"][0]["children"][0]["id"], &pr["nodes"][1]["id"],
                           &pr["nodes"][2]["id"], &pr["nodes"][2]["extra"]["inner"]["id"], &pr["tunnels"][0]["id"],
                           &pr["tunnels"][1]["id"]}) {
      ASSERT_TRUE(id->is_string());
      EXPECT_TRUE(is_uuid_v4(id->get<std::string>())) << *id;
      ids.insert(id->get<std::string>());
    }
    // An id that is a number is not treated as an id and keeps its value.
    EXPECT_EQ(pr["nodes"][2]["extra"]["id"], 5);
    // The target is not in the file, so there is no new id to put here and the old text stays.
    EXPECT_EQ(pr["tunnels"][1]["sshConnectionId"], "elsewhere");
    EXPECT_EQ(pr["name"], "Prod");
    EXPECT_EQ(pr.begin().key(), "id");
  }
  // 2 projects with 8 ids each give 16; a smaller set would mean that two places share an id.
  EXPECT_EQ(ids.size(), 16u);  // every occurrence its own id
  // References follow the copy visited last: the second project's connection and tunnel.
  const Json& second = ps[1];
  // Both projects are compared with the second one on purpose. The old id c1 gets one new value
  // per copy, and a reference can follow only one of them, so the first project's tunnel points to
  // the second project's connection too.
  for (const auto& pr : ps) {
    EXPECT_EQ(pr["tunnels"][0]["sshConnectionId"], second["nodes"][0]["children"][0]["id"]);
    EXPECT_EQ(pr["nodes"][1]["web"]["tunnelId"], second["tunnels"][0]["id"]);
  }

  // Importing the same file again gives other ids.
  auto again = invoke("import_file", {{"path", p}, {"password", nullptr}});
  ASSERT_TRUE(again);
  EXPECT_EQ(ids.count(again->at("projects")[0]["id"].get<std::string>()), 0u);
}

// Pins the text and, through files with more than one problem, the order of the import checks.
TEST_F(ProjectsIo, ImportFailureTexts) {
  auto p = path("f.skarvel");
  // Small cost values keep the test quick, because the case with password "x" really runs the
  // derivation.
  const char* kdf = R"({"alg":"argon2id","salt":"c2FsdHNhbHRzYWx0c2FsdA==","mCost":8,"tCost":1,"pCost":1})";
  // Complete and well formed, so the reader and the parameter checks let it through, and the
  // failure comes only when the ciphertext is opened.
  std::string sealed = std::string(R"({"kdf":)") + kdf + R"(,"cipher":"aes-256-gcm","nonce":"AAAAAAAAAAAAAAAA","ciphertext":"AAAAAAAAAAAAAAAAAAAAAA=="})";
  // The `encrypted` flag decides which member counts: a sealed block in a clear file, or a payload
  // in an encrypted one, is treated as no content. Missing content is reported before a missing
  // password, and null and "" both mean missing. An unknown KDF is named even though salt and
  // nonce are empty too, and version 3 is refused before the absent content is noticed.
  struct Case {
    std::string file;
    Json password;
    std::string error;
  } cases[] = {
      {R"({"format":"velmora-export","version":1,"encrypted":false,"sealed":)" + sealed + "}", nullptr,
       "arquivo sem conteúdo"},
      {R"({"format":"velmora-export","version":1,"encrypted":true,"payload":{"projects":[]}})", nullptr,
       "arquivo criptografado sem conteúdo"},
      {R"({"format":"velmora-export","version":1,"encrypted":true,"sealed":)" + sealed + "}", nullptr,
       "este arquivo exige senha"},
      {R"({"format":"velmora-export","version":1,"encrypted":true,"sealed":)" + sealed + "}", "",
       "este arquivo exige senha"},
      {R"({"format":"velmora-export","version":1,"encrypted":true,"sealed":)" + sealed + "}", "x",
       "Senha incorreta ou arquivo corrompido"},
      {R"({"format":"velmora-export","version":1,"encrypted":true,"sealed":{"kdf":{"alg":"scrypt","salt":"","mCost":8,"tCost":1,"pCost":1},"cipher":"aes-256-gcm","nonce":"","ciphertext":""}})",
       "x", "KDF não suportada: scrypt"},
      {R"({"format":"velmora-export","version":1,"encrypted":true,"sealed":{"kdf":{"alg":"argon2id","salt":"","mCost":4294967295,"tCost":1,"pCost":1},"cipher":"aes-256-gcm","nonce":"","ciphertext":""}})",
       "x", "parâmetros de KDF fora dos limites"},
      {R"({"format":"velmora-export","version":1,"encrypted":true,"sealed":{"kdf":)" + std::string(kdf) +
           R"(,"cipher":"chacha","nonce":"","ciphertext":""}})",
       "x", "cifra não suportada: chacha"},
      {R"({"format":"velmora-export","version":3,"encrypted":true})", "x",
       "arquivo na versão 3 — atualize o Skarvel para importá-lo"},
  };
  for (const auto& c : cases) {
    spit(p, c.file);
    // The vault is locked throughout this loop, yet no case reports that, so these checks come
    // before the vault is needed.
    EXPECT_EQ(error_of("import_file", {{"path", p}, {"password", c.password}}), c.error) << c.file;
  }
  // A clear file carrying secrets needs the vault; with none for the file's ids it does not.
  spit(p, R"({"format":"velmora-export","version":1,"encrypted":false,
              "payload":{"projects":[{"id":"c"}],"secrets":{"c":{"password":"pw"}}}})");
  // The secret is filed under "c", the id of the project itself, and that match is enough to
  // require the vault.
  EXPECT_EQ(error_of("import_file", {{"path", p}, {"password", nullptr}}), "O cofre está bloqueado");
  spit(p, R"({"format":"velmora-export","version":1,"encrypted":false,
              "payload":{"projects":[{"id":"c"}],"secrets":{"gone":{"password":"pw"}}}})");
  auto r = invoke("import_file", {{"path", p}, {"password", nullptr}});
  ASSERT_TRUE(r) << r.error();
  // The entry under "gone" matches no id in the file, so it is dropped and not counted.
  EXPECT_EQ(r->at("secretsImported"), 0);
}

// The optional password of export and import is a secret: a value of the wrong type is named by its
// type only, never quoted.
TEST_F(ProjectsIo, ArgumentErrorsNeverQuoteThePassword) {
  auto p = path("args.skarvel");
  // Puts a valid file in place, so that the password is the one thing import_file can object to.
  ASSERT_TRUE(succeeded(invoke("export_projects", {{"path", p}, {"projects", J("[]")}, {"password", nullptr}})));
  struct Case {
    Json password;
    const char* description;
    const char* value_text;  // what must not appear
  } cases[] = {
      {Json(735911), "invalid type: integer, expected a string", "735911"},
      {Json(-4.25), "invalid type: floating point, expected a string", "4.25"},
      {Json(true), "invalid type: boolean, expected a string", "true"},
  };
  for (const auto& c : cases) {
    for (const char* cmd : {"export_projects", "import_file"}) {
      Json args = {{"path", p}, {"password", c.password}};
      // Only export_projects takes projects. Without them the error could name that argument
      // instead of the password.
      if (std::string(cmd) == "export_projects") args["projects"] = J("[]");
      std::string text = error_of(cmd, args);
      EXPECT_EQ(text, std::string("invalid args `password` for command `") + cmd + "`: " + c.description) << text;
      // Adds to the exact comparison above: if the wording changes, this still tells whether the
      // value itself got into the message.
      EXPECT_EQ(text.find(c.value_text), std::string::npos) << text;
    }
  }
}

TEST_F(ProjectsIo, SealedExportLayoutAndLockedVault) {
  auto p = path("sealed.skarvel");
  EXPECT_EQ(error_of("export_projects", {{"path", p}, {"projects", Json::array({J(kProject)})}, {"password", "k"}}),
            "O cofre está bloqueado");
  // The refusal must come before any writing, so neither the target nor its temporary file may
  // exist.
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
  // A clear export works while the vault is locked.
  EXPECT_TRUE(succeeded(invoke("export_projects", {{"path", p}, {"projects", J("[]")}, {"password", nullptr}})));

  // c1 and c2 are connections in kProject, one nested in a folder and one at the top; "unrelated"
  // is not in the project and must stay out of the export.
  SecretMap stored;
  stored["c1"] = Secret{std::string("pw1"), std::nullopt};
  stored["c2"] = Secret{std::nullopt, std::string("pp2")};
  stored["unrelated"] = Secret{std::string("x"), std::nullopt};
  unlock_vault(stored);
  ASSERT_TRUE(succeeded(invoke("export_projects", {{"path", p}, {"projects", Json::array({J(kProject)})}, {"password", "k"}})));
  std::string text = slurp(p);
  EXPECT_EQ(text.find("\"pw1\""), std::string::npos);  // quoted: base64 has no quote sign
  // Salt, nonce and ciphertext are random or depend on random values, so the layout is matched by
  // pattern. 22 base64 characters plus == stand for 16 bytes, and 16 characters without padding
  // for 12. Braces and dots are escaped to be taken literally.
  std::regex layout(
      "\\{\n"
      "  \"format\": \"velmora-export\",\n"
      "  \"version\": 1,\n"
      "  \"appVersion\": \"0\\.5\\.1\",\n"
      "  \"createdAt\": [0-9]+,\n"
      "  \"encrypted\": true,\n"
      "  \"sealed\": \\{\n"
      "    \"kdf\": \\{\n"
      "      \"alg\": \"argon2id\",\n"
      "      \"salt\": \"[A-Za-z0-9+/]{22}==\",\n"
      "      \"mCost\": 65536,\n"
      "      \"tCost\": 3,\n"
      "      \"pCost\": 1\n"
      "    \\},\n"
      "    \"cipher\": \"aes-256-gcm\",\n"
      "    \"nonce\": \"[A-Za-z0-9+/]{16}\",\n"
      "    \"ciphertext\": \"[A-Za-z0-9+/=]+\"\n"
      "  \\}\n"
      "\\}");
  // regex_match must cover the whole text, so a trailing newline or a stray payload member would
  // fail here.
  EXPECT_TRUE(std::regex_match(text, layout)) << text;

  // Open it by hand: the compact payload with the secrets of the exported connections only.
  auto file = export_file_deserialize(text);
  ASSERT_TRUE(file && file->sealed);
  // The key comes from the parameters stored in the file and the export password. The vault's
  // master password plays no part, so the file can be opened elsewhere.
  auto key = derive_vault_key_blocking(file->sealed->kdf, "k");
  ASSERT_TRUE(key);
  auto plain = unseal_payload(*key, *file->sealed);
  ASSERT_TRUE(plain);
  std::string payload(plain->begin(), plain->end());
  // Checks the start of the raw text, before parsing would hide its layout: compact, with sorted
  // keys.
  EXPECT_EQ(payload.rfind(R"({"projects":[{"id":"p1","name":"Prod","nodes":[)", 0), 0u) << payload;
  auto parsed = export_payload_deserialize(payload);
  ASSERT_TRUE(parsed);
  // Two of the three stored secrets; the count is what shows that "unrelated" was left out.
  EXPECT_EQ(parsed->secrets.size(), 2u);
  EXPECT_EQ(parsed->secrets.at("c1"), (Secret{std::string("pw1"), std::nullopt}));
  EXPECT_EQ(parsed->secrets.at("c2"), (Secret{std::nullopt, std::string("pp2")}));
  EXPECT_NE(payload.find(R"("c2":{"passphrase":"pp2"})"), std::string::npos);

  // A second export gets a fresh salt; projects without stored secrets seal no "secrets" member.
  ASSERT_TRUE(succeeded(invoke("export_projects", {{"path", p}, {"projects", J(R"([{"id":"q","nodes":[]}])")}, {"password", "k"}})));
  auto second = export_file_deserialize(slurp(p));
  ASSERT_TRUE(second);
  // Same password, new salt, therefore another key: the first key cannot open the second file, and
  // the key is derived again below.
  EXPECT_NE(second->sealed->kdf.salt, file->sealed->kdf.salt);
  auto key2 = derive_vault_key_blocking(second->sealed->kdf, "k");
  auto plain2 = unseal_payload(*key2, *second->sealed);
  EXPECT_EQ(std::string(plain2->begin(), plain2->end()), R"({"projects":[{"id":"q","nodes":[]}]})");

  // Peek says sealed without a count; a wrong password is refused; the right one opens it.
  EXPECT_EQ(invoke("import_peek", {{"path", p}})->dump(), R"({"encrypted":true,"projectCount":null,"appVersion":"0.5.1"})");
  // Differs from the right password only in case.
  EXPECT_EQ(error_of("import_file", {{"path", p}, {"password", "K"}}), "Senha incorreta ou arquivo corrompido");
  auto opened = invoke("import_file", {{"path", p}, {"password", "k"}});
  ASSERT_TRUE(opened) << opened.error();
  // The vault is unlocked, but this file carries no secrets, so there is nothing to count.
  EXPECT_EQ(opened->at("secretsImported"), 0);
  EXPECT_TRUE(is_uuid_v4(opened->at("projects")[0]["id"].get<std::string>()));
}
