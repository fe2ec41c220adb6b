// The texts of a connection that the protocol library could not finish: its errors in the kinds of
// our connection errors, and a real server that denies the user after licensing.
#include <gtest/gtest.h>

#include <freerdp/error.h>
#include <freerdp/freerdp.h>

#include "rdp/library/freerdp_errors.hpp"
#include "tests/fixtures/denying_rdp.hpp"
#include "tests/rdp/rdp_fixture.hpp"

using namespace sk;

TEST(RdpLibraryConnectErrors, ReachTheTabInTheWordsOfTheConnectErrors) {
  const std::string denied = "acesso negado: o usuário não tem permissão de acesso remoto";
  struct Case {
    uint32_t code;
    ConnectError::Kind kind;
    std::string context;
  };
  const Case cases[] = {
      {FREERDP_ERROR_INSUFFICIENT_PRIVILEGES, ConnectError::Kind::AccessDenied, "connect"},
      {FREERDP_ERROR_SERVER_INSUFFICIENT_PRIVILEGES, ConnectError::Kind::AccessDenied, "connect"},
      {FREERDP_ERROR_CONNECT_ACCESS_DENIED, ConnectError::Kind::AccessDenied, "connect"},
      {FREERDP_ERROR_CONNECT_LOGON_TYPE_NOT_GRANTED, ConnectError::Kind::AccessDenied, "connect"},
      {MAKE_FREERDP_ERROR(ERRINFO, ERRINFO_LICENSE_NO_LICENSE), ConnectError::Kind::General, "licensing"},
      {MAKE_FREERDP_ERROR(ERRINFO, ERRINFO_LICENSE_NO_REMOTE_CONNECTIONS), ConnectError::Kind::General, "licensing"},
      {FREERDP_ERROR_RPC_INITIATED_DISCONNECT, ConnectError::Kind::Reason, "server"},
      {MAKE_FREERDP_ERROR(ERRINFO, ERRINFO_LICENSE_INTERNAL - 1), ConnectError::Kind::Reason, "server"},
      {FREERDP_ERROR_CONNECT_TRANSPORT_FAILED, ConnectError::Kind::General, "connect"},
      {FREERDP_ERROR_POST_CONNECT_FAILED, ConnectError::Kind::General, "connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto e = freerdp_connect_error(c.code);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.context, c.context);
    auto text = rdp_friendly_error(e);
    std::string library_text = freerdp_get_last_error_string(c.code);
    if (c.kind == ConnectError::Kind::AccessDenied) {
      EXPECT_EQ(text, denied);
    } else if (c.kind == ConnectError::Kind::Reason) {
      // The server's reason, as the library words it.
      EXPECT_EQ(text, "[server] reason: " + library_text);
    } else {
      EXPECT_EQ(text, "[" + c.context + "] general error: " + library_text);
    }
  }
}

// The real library against a server that denies the user once licensing is done: the tab shows the
// denial, not the server's disconnect nor the library's own words.
TEST(RdpLibraryConnectErrors, AServerThatDeniesTheUserGivesTheAccessDeniedText) {
  sk::testing::DenyingRdpServer server;
  RdpTestShell t("denied");
  auto r = t.open(R"({"host":"127.0.0.1","security":"tls","port":)" + std::to_string(server.port()) + "}", 1);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(t.answer_prompt(true)) << "no certificate prompt";
  auto closed = t.wait_closed(1);
  ASSERT_TRUE(closed) << "the session did not end";
  EXPECT_EQ((*closed)["reason"], "acesso negado: o usuário não tem permissão de acesso remoto");
  EXPECT_TRUE((*closed)["error"].get<bool>());
}
