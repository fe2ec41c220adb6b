// SSH terminal sessions through ssh_open and the input commands.
#include "tests/ssh/ssh_fixture.hpp"

using namespace sk;
using namespace sk::testing;

TEST_F(SshTest, SessionOutputResizeExitCodeAndDisconnectReason) {
  Sshd server(test_root() / "session", {.root_password = kRootPassword});
  auto conn = connection(server.port(), password_auth());
  uint32_t k = next_channel();
  std::string id = "sess-" + std::to_string(k);
  Json args{{"sessionId", id}, {"connection", conn}, {"cols", 100}, {"rows", 30}, {"secret", {{"password", kRootPassword}}}};
  auto r = sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  auto ch = sh().channel(k);
  ASSERT_TRUE(sh().invoke("ssh_write", write_args(id, "stty size; echo err >&2; echo FIM$((0+1))\n")));
  ASSERT_TRUE(ch->wait_for([](const auto& m) { return output_of(m).find("FIM1\r\n") != std::string::npos; }));
  EXPECT_NE(output_of(ch->messages()).find("30 100"), std::string::npos) << output_of(ch->messages());
  EXPECT_NE(output_of(ch->messages()).find("err"), std::string::npos);
  ASSERT_TRUE(sh().invoke("ssh_resize", {{"sessionId", id}, {"cols", 120}, {"rows", 40}}));
  ASSERT_TRUE(sh().invoke("ssh_write", write_args(id, "stty size; echo FIM$((1+1))\n")));
  ASSERT_TRUE(ch->wait_for([](const auto& m) { return output_of(m).find("FIM2\r\n") != std::string::npos; }));
  EXPECT_NE(output_of(ch->messages()).find("40 120"), std::string::npos);
  ASSERT_TRUE(sh().invoke("ssh_write", write_args(id, "exit 3\n")));
  ASSERT_TRUE(ch->wait_for(has_closed));
  auto msgs = ch->messages();
  EXPECT_EQ(msgs.back().dump(), R"({"type":"closed","reason":null,"code":3})");
  for (size_t i = 0; i + 1 < msgs.size(); ++i) EXPECT_EQ(msgs[i]["type"], "data");
  EXPECT_EQ(sh().invoke("ssh_write", write_args(id, "x")).error(), "sessão não encontrada");
  EXPECT_EQ(*sh().invoke("ssh_resize", {{"sessionId", id}, {"cols", 1}, {"rows", 1}}), Json(nullptr));
  EXPECT_EQ(*sh().invoke("ssh_close", {{"sessionId", id}}), Json(nullptr));
  // The server saw our disconnect with reason 11.
  for (int i = 0; i < 100 && server.log().find(":11:") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(server.log().find("Received disconnect from 127.0.0.1"), std::string::npos) << server.log();
  EXPECT_NE(server.log().find(":11:"), std::string::npos);
}

TEST_F(SshTest, CloseReplacedEntryAndZeroSize) {
  Sshd server(test_root() / "close", {.root_password = kRootPassword});
  auto conn = connection(server.port(), password_auth());
  std::string id = "sess-close";
  uint32_t k1 = next_channel(), k2 = next_channel();
  Json args{{"sessionId", id}, {"connection", conn}, {"cols", 0}, {"rows", 0}, {"secret", {{"password", kRootPassword}}}};
  ASSERT_TRUE(sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k1}}}}));
  ASSERT_TRUE(sh().invoke("ssh_write", write_args(id, "stty size; echo FIM$((0))\n")));
  auto ch1 = sh().channel(k1);
  ASSERT_TRUE(ch1->wait_for([](const auto& m) { return output_of(m).find("FIM0\r\n") != std::string::npos; }));
  EXPECT_NE(output_of(ch1->messages()).find("1 1"), std::string::npos);
  // A second session under the same id replaces the first, which ends; the second runs on.
  ASSERT_TRUE(sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", k2}}}}));
  ASSERT_TRUE(ch1->wait_for(has_closed));
  EXPECT_EQ(ch1->messages().back().dump(), R"({"type":"closed","reason":null,"code":null})");
  ASSERT_TRUE(sh().invoke("ssh_write", write_args(id, "echo AINDA$((2))\n")));
  auto ch2 = sh().channel(k2);
  ASSERT_TRUE(ch2->wait_for([](const auto& m) { return output_of(m).find("AINDA2\r\n") != std::string::npos; }));
  ASSERT_TRUE(sh().invoke("ssh_close", {{"sessionId", id}}));
  ASSERT_TRUE(ch2->wait_for(has_closed));
  EXPECT_EQ(ch2->messages().back().dump(), R"({"type":"closed","reason":null,"code":null})");
  EXPECT_EQ(sh().invoke("ssh_write", write_args(id, "x")).error(), "sessão não encontrada");
}

TEST_F(SshTest, CommandArgumentErrors) {
  EXPECT_EQ(sh().invoke("ssh_write", write_args("nobody", "x")).error(), "sessão não encontrada");
  EXPECT_EQ(sh().invoke("ssh_write", Json{{"sessionId", "nobody"}, {"data", Json::array()}}).error(), "sessão não encontrada");
  EXPECT_EQ(*sh().invoke("ssh_resize", {{"sessionId", "nobody"}, {"cols", 1}, {"rows", 1}}), Json(nullptr));
  EXPECT_EQ(*sh().invoke("ssh_close", {{"sessionId", "nobody"}}), Json(nullptr));
  auto bad = sh().invoke("ssh_write", Json{{"sessionId", "nobody"}, {"data", {256}}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("invalid args `data` for command `ssh_write`"), std::string::npos) << bad.error();
  auto conn = connection(1, password_auth());
  for (Json cols : {Json(-1), Json(80.5), Json(4294967296ull)}) {
    Json args{{"sessionId", "s"}, {"connection", conn}, {"cols", cols}, {"rows", 24}};
    auto r = sh().invoke("ssh_open", {{"args", args}, {"onEvent", {{"__channel", next_channel()}}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("invalid args `args` for command `ssh_open`", 0), 0u) << r.error();
  }
  Json with_null_tunnels{{"sessionId", "s"}, {"connection", conn}, {"tunnels", nullptr}, {"cols", 1}, {"rows", 1}};
  EXPECT_FALSE(sh().invoke("ssh_open", {{"args", with_null_tunnels}, {"onEvent", {{"__channel", next_channel()}}}}));
}
