#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "hostkey/known_hosts.hpp"
#include "hostkey/trust_store.hpp"
#include "tests/fixtures/credentials_fixture.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using sk::testing::slurp;

namespace {

const std::string kFp1 = "SHA256:" + std::string(43, 'A');
const std::string kFp2 = "SHA256:" + std::string(42, 'B') + "A";

HostKeyRequest request(std::string kind, std::string host, uint16_t port, std::string alg, std::string fp) {
  return HostKeyRequest{std::move(kind), std::move(host), port, std::move(alg), std::move(fp)};
}

class TrustStore : public sk::testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    set_hostkey_prompt_timeout(std::chrono::seconds(120));
  }
  void TearDown() override {
    set_hostkey_prompt_timeout(std::chrono::seconds(120));
    AppFixture::TearDown();
  }
  std::filesystem::path hosts_path() const { return data_dir_ / "known_hosts.json"; }
  void plant_hosts(const std::string& text) {
    std::filesystem::create_directories(data_dir_);
    ASSERT_TRUE(write_file_atomic(hosts_path(), text));
  }
  std::future<Result<bool>> verify(HostKeyRequest r, PromptScope scope = {}) {
    return sk::testing::start_task(app_state().trust_store.verify_host_key(std::move(r), std::move(scope)));
  }
  // Waits for the n-th prompt (counting from 0) and gives its payload.
  Json prompt(size_t n) {
    RecordedEvent ev;
    EXPECT_TRUE(sh().wait_event("ssh://hostkey", std::chrono::seconds(30), &ev, n));
    return ev.payload;
  }
  void answer(const Json& payload, bool accept) {
    EXPECT_EQ(*invoke("hostkey_respond", {{"requestId", payload["requestId"]}, {"accept", accept}}), Json(nullptr));
  }
  size_t prompts_seen(const std::string& event = "ssh://hostkey") {
    size_t n = 0;
    for (const auto& e : sh().events()) n += e.event == event;
    return n;
  }
  // Waits for the n-th withdrawal (counting from 0) and gives the id it names.
  std::string withdrawn(size_t n) {
    RecordedEvent ev;
    EXPECT_TRUE(sh().wait_event("ssh://hostkey-withdrawn", std::chrono::seconds(30), &ev, n));
    return ev.payload.value("requestId", std::string());
  }
  bool no_prompt_pending() {
    return app_state().trust_store.hostkey_prompts.with([](HostKeyPrompts& m) { return m.empty(); });
  }
  Json list() { return *invoke("known_hosts_list"); }
};

TEST(TrustKey, BuiltFromKindHostAndPort) {
  const std::tuple<const char*, const char*, uint16_t, const char*> cases[] = {
      {"ssh", "Server1", 22, "[server1]:22"},
      {"rdp", "Server1", 3389, "rdp:[server1]:3389"},
      {"ftps", "Server1", 21, "ftps:[server1]:21"},
      {"ssh", "::1", 22, "[::1]:22"},
      {"ssh", "[::1]", 2222, "[[::1]]:2222"},
      {"ssh", "ÄRVÍZTŰRŐ.Example", 22, "[ärvíztűrő.example]:22"},
      {"ssh", "ΟΔΟΣ", 22, "[οδος]:22"},  // full mapping: a final sigma becomes ς
      {"ssh", "İSTANBUL", 22, "[i\u0307stanbul]:22"},
      {"ssh", "h", 0, "[h]:0"},
  };
  for (const auto& [kind, host, port, key] : cases) EXPECT_EQ(trust_key(kind, host, port), key) << host;
}

TEST_F(TrustStore, NewKeyPromptAcceptStoreThenSilent) {
  ASSERT_TRUE(start());
  auto pending = verify(request("ssh", "Example.COM", 2222, "ssh-ed25519", kFp1));
  Json p = prompt(0);
  std::string id = p["requestId"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(p.dump(), R"({"requestId":")" + id +
                          R"(","kind":"ssh","host":"Example.COM","port":2222,"algorithm":"ssh-ed25519","fingerprint":")" +
                          kFp1 + R"(","previous":null})");
  answer(p, true);
  auto r = pending.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);

  Json entries = list();
  ASSERT_EQ(entries.size(), 1u);
  uint64_t added = entries[0]["addedAt"];
  EXPECT_GT(added, 1700000000u);
  EXPECT_EQ(entries.dump(), R"([{"key":"[example.com]:2222","algorithm":"ssh-ed25519","fingerprint":")" + kFp1 +
                                R"(","addedAt":)" + std::to_string(added) + "}]");
  EXPECT_EQ(slurp(hosts_path()), "{\n  \"[example.com]:2222\": {\n    \"algorithm\": \"ssh-ed25519\",\n    \"fingerprint\": \"" +
                                     kFp1 + "\",\n    \"addedAt\": " + std::to_string(added) + "\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(hosts_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Known with the same fingerprint: true at once, without a prompt, also under another case of the
  // host and another algorithm name (which is not stored).
  auto again = verify(request("ssh", "example.com", 2222, "rsa-sha2-512", kFp1)).get();
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(prompts_seen(), 1u);
  EXPECT_EQ(list()[0]["algorithm"], "ssh-ed25519");
  // The same host under another kind is another identity.
  auto rdp = verify(request("rdp", "example.com", 2222, "X.509", kFp1));
  Json rp = prompt(1);
  EXPECT_EQ(rp["kind"], "rdp");
  answer(rp, false);
  EXPECT_FALSE(*rdp.get());

  // A real restart reads the store back.
  ASSERT_TRUE(start());
  EXPECT_EQ(list(), entries);
}

TEST_F(TrustStore, ChangedKeyShowsPreviousRefuseKeepsIt) {
  plant_hosts(R"({"[h]:22": {"algorithm": "ssh-rsa", "fingerprint": ")" + kFp1 + R"(", "addedAt": 5}})");
  ASSERT_TRUE(start());
  auto pending = verify(request("ssh", "H", 22, "ssh-ed25519", kFp2));
  Json p = prompt(0);
  EXPECT_EQ(p["host"], "H");
  EXPECT_EQ(p["previous"].dump(), R"({"algorithm":"ssh-rsa","fingerprint":")" + kFp1 + R"(","addedAt":5})");
  std::string before = slurp(hosts_path());
  answer(p, false);
  auto r = pending.get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(slurp(hosts_path()), before);
  // Answering again, or an unknown id, has no effect.
  answer(p, true);
  EXPECT_EQ(*invoke("hostkey_respond", {{"requestId", "nope"}, {"accept", true}}), Json(nullptr));
  EXPECT_EQ(list()[0]["fingerprint"], kFp1);

  // Accepting the change replaces the record and its time.
  auto second = verify(request("ssh", "h", 22, "ssh-ed25519", kFp2));
  answer(prompt(1), true);
  EXPECT_TRUE(*second.get());
  EXPECT_EQ(list()[0]["algorithm"], "ssh-ed25519");
  EXPECT_EQ(list()[0]["fingerprint"], kFp2);
  EXPECT_GT(list()[0]["addedAt"].get<uint64_t>(), 5u);
}

TEST_F(TrustStore, NoAnswerInTimeOrLostAnswerIsRefusal) {
  ASSERT_TRUE(start());
  set_hostkey_prompt_timeout(std::chrono::milliseconds(200));
  auto pending = verify(request("ftps", "srv", 21, "X.509", kFp1));
  Json p = prompt(0);
  auto r = pending.get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Too late: answered with null, nothing stored, no prompt left behind.
  answer(p, true);
  EXPECT_EQ(list(), Json::array());
  EXPECT_FALSE(std::filesystem::exists(hosts_path()));
  EXPECT_TRUE(app_state().trust_store.hostkey_prompts.with([](HostKeyPrompts& m) { return m.empty(); }));

  // A sender dropped without an answer.
  set_hostkey_prompt_timeout(std::chrono::seconds(120));
  auto lost = verify(request("ftps", "srv", 21, "X.509", kFp1));
  prompt(1);
  app_state().trust_store.hostkey_prompts.with([](HostKeyPrompts& m) { m.clear(); });
  auto lr = lost.get();
  ASSERT_TRUE(lr);
  EXPECT_FALSE(*lr);
}

// A prompt lives as long as the attempt that asked: the attempt's end (its token) or its deadline
// withdraws it from the page at once, and an answer sent afterwards stores nothing and reaches no
// later prompt, whichever attempt that is.
TEST_F(TrustStore, APromptEndsWithItsAttempt) {
  ASSERT_TRUE(start());
  using std::chrono::steady_clock;
  struct Case {
    const char* what;
    bool by_token;  // else by the deadline
  };
  for (const Case c : {Case{"closed", true}, Case{"deadline", false}}) {
    SCOPED_TRACE(c.what);
    const size_t before = prompts_seen(), gone_before = prompts_seen("ssh://hostkey-withdrawn");
    auto attempt = CancelToken::make();
    PromptScope scope{attempt, c.by_token ? SteadyTime::max() : steady_clock::now() + std::chrono::milliseconds(400)};
    const auto asked = steady_clock::now();
    auto pending = verify(request("ssh", "late.example", 22, "ssh-ed25519", kFp1), scope);
    Json p = prompt(before);
    if (c.by_token) attempt->cancel();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(steady_clock::now() - asked, std::chrono::seconds(5));
    auto r = pending.get();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(withdrawn(gone_before), p["requestId"].get<std::string>());
    EXPECT_TRUE(no_prompt_pending());

    // The next attempt prompts anew; the earlier prompt's late acceptance stores nothing and does
    // not answer it.
    auto next = verify(request("ssh", "late.example", 22, "ssh-ed25519", kFp1));
    Json q = prompt(before + 1);
    EXPECT_NE(q["requestId"], p["requestId"]);
    answer(p, true);
    EXPECT_EQ(next.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(list(), Json::array());
    EXPECT_FALSE(std::filesystem::exists(hosts_path()));
    answer(q, false);
    EXPECT_FALSE(*next.get());
    // Answered: nothing is withdrawn (the page took it away itself).
    EXPECT_EQ(prompts_seen("ssh://hostkey-withdrawn"), gone_before + 1);
  }

  // An attempt already over asks nothing.
  auto over = CancelToken::make();
  over->cancel();
  const size_t before = prompts_seen();
  EXPECT_FALSE(*verify(request("rdp", "late.example", 3389, "X.509", kFp1), PromptScope{over}).get());
  EXPECT_EQ(prompts_seen(), before);

  // An answer that comes while the attempt ends (the end under way when it is taken) stores nothing:
  // the end is looked at after the answer.
  for (int i = 0; i < 20; ++i) {
    auto attempt = CancelToken::make();
    auto pending = verify(request("ftps", "race.example", 21, "X.509", kFp1), PromptScope{attempt});
    Json p = prompt(before + size_t(i));
    std::thread ender([&] { attempt->cancel(); });
    answer(p, true);
    ender.join();
    auto r = pending.get();
    ASSERT_TRUE(r);
    if (*r) {
      EXPECT_EQ(list().size(), 1u);  // taken before the end: stored, once
      ASSERT_EQ(*invoke("known_hosts_remove", {{"key", "ftps:[race.example]:21"}}), Json(nullptr));
    }
    EXPECT_TRUE(no_prompt_pending());
  }
  EXPECT_EQ(list(), Json::array());

  // The prompt's own time passing withdraws it too.
  set_hostkey_prompt_timeout(std::chrono::milliseconds(200));
  const size_t gone_before = prompts_seen("ssh://hostkey-withdrawn"), asked_before = prompts_seen();
  auto expiring = verify(request("ssh", "late.example", 22, "ssh-ed25519", kFp1));
  Json e = prompt(asked_before);
  EXPECT_FALSE(*expiring.get());
  EXPECT_EQ(withdrawn(gone_before), e["requestId"].get<std::string>());
}

TEST_F(TrustStore, FileOrderArrayFormAndRemove) {
  // Read: array records, extra keys, members in any order, a trust key given twice (the later wins).
  plant_hosts("\t{\r\n\"rdp:[b]:3389\": [\"X.509\", \"" + kFp1 + "\", 7],\n" +
              "\"[b]:22\": {\"addedAt\": 1, \"x\": null, \"fingerprint\": \"" + kFp1 + "\", \"algorithm\": \"ssh-rsa\"},\n" +
              "\"ftps:[b]:21\": {\"algorithm\": \"X.509\", \"fingerprint\": \"old\", \"addedAt\": 2},\n" +
              "\"ftps:[b]:21\": {\"algorithm\": \"X.509\", \"fingerprint\": \"" + kFp2 + "\", \"addedAt\": 3},\n" +
              "\"[B]:22\": {\"algorithm\": \"é\\\"\", \"fingerprint\": \"f\", \"addedAt\": 18446744073709551615}\n} \n");
  ASSERT_TRUE(start());
  Json keys = Json::array();
  for (const auto& e : list()) keys.push_back(e["key"]);
  EXPECT_EQ(keys.dump(), R"(["[B]:22","[b]:22","ftps:[b]:21","rdp:[b]:3389"])");

  // A key that differs only in case removes nothing and leaves the file as it was.
  std::string planted = slurp(hosts_path());
  EXPECT_EQ(*invoke("known_hosts_remove", {{"key", "[b]:21"}}), Json(nullptr));
  EXPECT_EQ(*invoke("known_hosts_remove", {{"key", "FTPS:[b]:21"}}), Json(nullptr));
  EXPECT_EQ(slurp(hosts_path()), planted);

  EXPECT_EQ(*invoke("known_hosts_remove", {{"key", "[b]:22"}}), Json(nullptr));
  EXPECT_EQ(slurp(hosts_path()),
            "{\n"
            "  \"[B]:22\": {\n"
            "    \"algorithm\": \"é\\\"\",\n"
            "    \"fingerprint\": \"f\",\n"
            "    \"addedAt\": 18446744073709551615\n"
            "  },\n"
            "  \"ftps:[b]:21\": {\n"
            "    \"algorithm\": \"X.509\",\n"
            "    \"fingerprint\": \"" + kFp2 + "\",\n"
            "    \"addedAt\": 3\n"
            "  },\n"
            "  \"rdp:[b]:3389\": {\n"
            "    \"algorithm\": \"X.509\",\n"
            "    \"fingerprint\": \"" + kFp1 + "\",\n"
            "    \"addedAt\": 7\n"
            "  }\n"
            "}");
  for (const char* k : {"[B]:22", "ftps:[b]:21", "rdp:[b]:3389"})
    EXPECT_EQ(*invoke("known_hosts_remove", {{"key", k}}), Json(nullptr));
  EXPECT_EQ(slurp(hosts_path()), "{}");
  EXPECT_EQ(list(), Json::array());
  EXPECT_EQ(invoke("known_hosts_remove", {}).error(),
            "invalid args `key` for command `known_hosts_remove`: command known_hosts_remove missing required key key");
}

// Listing and removing wait for the store, which is held while its file is rewritten after an
// acceptance; the interface thread never waits with them: while the store is held, both calls are
// taken and the thread goes on, and both answer once the store is free.
TEST_F(TrustStore, ListAndRemoveLeaveTheInterfaceThreadFree) {
  plant_hosts(R"({"[a]:1": ["k", "f", 1], "[b]:1": ["k", "f", 2]})");
  ASSERT_TRUE(start());
  std::promise<void> held, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    app_state().trust_store.known_hosts.with([&](KnownHosts&) {
      held.set_value();
      released.wait_for(std::chrono::seconds(30));
    });
  });
  held.get_future().wait();

  auto listed = std::make_shared<std::promise<CmdResult>>();
  auto removed = std::make_shared<std::promise<CmdResult>>();
  auto status = std::make_shared<std::promise<CmdResult>>();
  std::promise<void> taken;
  sh().post_ui([&] {
    auto call = [&](std::string cmd, Json args, std::shared_ptr<std::promise<CmdResult>> answer) {
      Invocation inv(std::move(cmd), std::move(args), "main", [answer](CmdResult r) { answer->set_value(std::move(r)); }, {});
      sh().dispatcher().invoke(std::move(inv));
    };
    call("known_hosts_list", Json::object(), listed);
    call("known_hosts_remove", {{"key", "[a]:1"}}, removed);
    call("vault_status", Json::object(), status);
    taken.set_value();
  });
  bool thread_went_on = taken.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Nor do they hold the other calls that wait on nothing that lasts.
  bool status_answered = status->get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  holder.join();
  EXPECT_TRUE(thread_went_on) << "the interface thread waited for the store";
  EXPECT_TRUE(status_answered) << "vault_status waited for the store";

  auto list_answer = listed->get_future();
  auto remove_answer = removed->get_future();
  ASSERT_EQ(list_answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(remove_answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto entries = list_answer.get();
  ASSERT_TRUE(entries);
  // Taken in page order: the list may show the store before or after the removal, never a part of it.
  EXPECT_TRUE(entries->size() == 2u || entries->size() == 1u) << entries->dump();
  EXPECT_EQ(*remove_answer.get(), Json(nullptr));
  EXPECT_EQ(list().dump(), R"([{"key":"[b]:1","algorithm":"k","fingerprint":"f","addedAt":2}])");
  EXPECT_EQ(slurp(hosts_path()),
            "{\n  \"[b]:1\": {\n    \"algorithm\": \"k\",\n    \"fingerprint\": \"f\",\n    \"addedAt\": 2\n  }\n}");
}

// A big store rewritten after a removal and after an acceptance: every entry in byte order of its key,
// in the file's layout, as a plain writer of the same entries (a sorted map of values) gives them.
TEST_F(TrustStore, RewritesOfABigStoreKeepEveryEntryInOrder) {
  nlohmann::json expected = nlohmann::json::object();  // members in a std::map: byte order of the keys
  std::string planted = "{";
  const size_t n = 3000;
  for (size_t k = 0; k < n; ++k) {
    size_t i = (k * 7919) % n;  // every number once, out of order
    const char* kinds[] = {"", "rdp:", "ftps:"};
    std::string key = std::string(kinds[i % 3]) + "[h" + std::to_string(i) + (i % 5 == 0 ? "é" : "") + "]:22";
    if (k) planted += ",";
    planted += "\"" + key + "\": [\"ssh-ed25519\", \"SHA256:" + std::to_string(i) + "\", " + std::to_string(i) + "]";
    expected[key] = {{"algorithm", "ssh-ed25519"}, {"fingerprint", "SHA256:" + std::to_string(i)}, {"addedAt", i}};
  }
  plant_hosts(planted + "}");
  ASSERT_TRUE(start());
  // The plain writer's layout: the three members of each entry in the file's order.
  auto expected_text = [&] {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, h] : expected.items()) {
      out += first ? "\n" : ",\n";
      first = false;
      out += "  " + nlohmann::json(key).dump() + ": {\n    \"algorithm\": " + h["algorithm"].dump() +
             ",\n    \"fingerprint\": " + h["fingerprint"].dump() + ",\n    \"addedAt\": " + h["addedAt"].dump() +
             "\n  }";
    }
    return out + "\n}";
  };

  EXPECT_EQ(*invoke("known_hosts_remove", {{"key", "rdp:[h1000é]:22"}}), Json(nullptr));
  expected.erase("rdp:[h1000é]:22");
  EXPECT_EQ(slurp(hosts_path()), expected_text()) << "after a removal";

  auto pending = verify(request("ssh", "H1500", 22, "ssh-rsa", kFp1));
  answer(prompt(0), true);
  ASSERT_TRUE(*pending.get());
  uint64_t added = 0;
  for (const auto& e : list())
    if (e["key"] == "[h1500]:22") added = e["addedAt"];
  expected["[h1500]:22"] = {{"algorithm", "ssh-rsa"}, {"fingerprint", kFp1}, {"addedAt", added}};
  EXPECT_EQ(slurp(hosts_path()), expected_text()) << "after an acceptance";
  EXPECT_EQ(list().size(), n);
}

TEST_F(TrustStore, WriteFailures) {
  plant_hosts(R"({"[a]:1": ["k", "f", 1], "[b]:1": ["k", "f", 1]})");
  ASSERT_TRUE(start());
  std::filesystem::create_directory(data_dir_ / "known_hosts.json.tmp");
  std::string before = slurp(hosts_path());

  // Removal: the identity stays forgotten in memory, the file keeps its content.
  EXPECT_EQ(invoke("known_hosts_remove", {{"key", "[a]:1"}}).error(), "Erro de E/S: Is a directory (os error 21)");
  EXPECT_EQ(list().size(), 1u);

  // Acceptance: Io, but the record stays in memory, so the next check passes silently.
  auto pending = verify(request("ssh", "c", 1, "k", kFp1));
  answer(prompt(0), true);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Erro de E/S: Is a directory (os error 21)");
  EXPECT_EQ(slurp(hosts_path()), before);
  auto again = verify(request("ssh", "c", 1, "k", kFp1)).get();
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(prompts_seen(), 1u);
}

// A temporary file left behind by an earlier write, whatever its mode, never widens known_hosts.json:
// neither when a key is accepted nor when one is removed.
TEST_F(TrustStore, WritesOverAStaleTemporaryFileStayPrivate) {
  ASSERT_TRUE(start());
  auto tmp = data_dir_ / "known_hosts.json.tmp";
  auto plant_stale = [&](mode_t mode) {
    std::ofstream(tmp) << "stale";
    ASSERT_EQ(::chmod(tmp.c_str(), mode), 0);
  };
  auto mode_now = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(hosts_path().c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  plant_stale(0644);
  auto pending = verify(request("ssh", "a", 22, "ssh-ed25519", kFp1));
  answer(prompt(0), true);
  ASSERT_TRUE(pending.get());
  EXPECT_EQ(mode_now(), 0600u) << "after an acceptance";
  EXPECT_FALSE(std::filesystem::exists(tmp));

  plant_stale(0666);
  pending = verify(request("rdp", "a", 3389, "X.509", kFp2));
  answer(prompt(1), true);
  ASSERT_TRUE(pending.get());
  EXPECT_EQ(mode_now(), 0600u) << "after a second acceptance";

  plant_stale(0755);
  EXPECT_EQ(*invoke("known_hosts_remove", {{"key", "[a]:22"}}), Json(nullptr));
  EXPECT_EQ(mode_now(), 0600u) << "after a removal";
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(TrustStore, StartUpLoadTable) {
  struct Case {
    const char* name;
    std::string file;
    std::string error;  // empty: starts; a final "*": the reader's own words follow
  };
  const Case cases[] = {
      {"empty object", "{}", ""},
      {"white space around", " \n{ }\r\n\t", ""},
      {"zero bytes", "", "JSON inválido: EOF while parsing a value at line 1 column 0"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "JSON inválido: *"},
      {"trailing text", "{} x", "JSON inválido: *"},
      {"two documents", "{}{}", "JSON inválido: *"},
      {"top level array", "[]", "JSON inválido: invalid type: sequence, expected a map"},
      {"two-element array", R"({"[a]:1": ["k", "f"]})", "JSON inválido: invalid length 2, expected struct KnownHost with 3 elements"},
      {"four-element array", R"({"[a]:1": ["k", "f", 1, 2]})", "JSON inválido: invalid length 4, expected fewer elements in array"},
      {"missing field", R"({"[a]:1": {"algorithm": "k", "addedAt": 1}})", "JSON inválido: missing field `fingerprint`"},
      {"doubled field", R"({"[a]:1": {"algorithm": "k", "algorithm": "k", "fingerprint": "f", "addedAt": 1}})",
       "JSON inválido: duplicate field `algorithm`"},
      {"negative time", R"({"[a]:1": ["k", "f", -1]})", "JSON inválido: invalid value: integer `-1`, expected u64"},
      {"time with fraction", R"({"[a]:1": ["k", "f", 1.0]})", "JSON inválido: invalid type: floating point `1.0`, expected u64"},
      {"wrong type", R"({"[a]:1": [1, "f", 1]})", "JSON inválido: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    plant_hosts(c.file);
    auto r = start();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().display());
    } else {
      ASSERT_FALSE(r) << c.name;
      if (c.error.back() == '*')
        EXPECT_EQ(r.error().display().substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1))
            << c.name << ": " << r.error().display();
      else
        EXPECT_EQ(r.error().display(), c.error) << c.name;
      EXPECT_EQ(r.error().kind(), AppError::Kind::Json) << c.name;
    }
  }
  // Absent: an empty store. Unreadable although its metadata is readable: Io.
  std::filesystem::remove(hosts_path());
  ASSERT_TRUE(start());
  EXPECT_EQ(list(), Json::array());
  std::filesystem::create_directory(hosts_path());
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(r.error().display().rfind("Erro de E/S: ", 0), 0u) << r.error().display();
}

// A removal then a listing in one write, again and again: the list never shows the entry just
// removed (the store's file work runs in the order the page asked for it).
TEST_F(TrustStore, AListAfterARemovalInOneWriteNoLongerShowsIt) {
  constexpr int kRounds = 1000;
  std::string planted = "{";
  for (int i = 0; i < kRounds; ++i) planted += (i ? "," : "") + fmt::format(R"("[h{}]:22": ["k", "f", {}])", i, i);
  plant_hosts(planted + "}");
  ASSERT_TRUE(start());
  for (int i = 0; i < kRounds; ++i) {
    const std::string key = fmt::format("[h{}]:22", i);
    auto answers = sh().invoke_batch({{"known_hosts_remove", {{"key", key}}}, {"known_hosts_list", Json::object()}});
    ASSERT_TRUE(succeeded(answers[0])) << key;
    ASSERT_TRUE(succeeded(answers[1])) << key;
    for (const auto& e : *answers[1]) ASSERT_NE(e["key"], key) << "the list came before the removal sent ahead of it";
  }
}

}  // namespace
