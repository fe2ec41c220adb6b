// Opening FTP file sessions: login forms, the certificate check and pin, the listing probe, the home
// folder and the connect deadline, through the commands as the interface calls them.
#include <sys/socket.h>

#include <future>

#include "files/ftp/tls.hpp"
#include "tests/files/ftp_env.hpp"
#include "tests/fixtures/tcp_recorder.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

// Adds nothing to FtpEnvTest beyond a suite name of its own; the state the tests lean on, such as
// answer_ and prompts_, is inherited.
class FtpConnect : public FtpEnvTest {};

// Each row logs in to a fresh server and is judged twice: by the answer of the connect, and by
// which commands the server logged.
TEST_F(FtpConnect, LoginFormsAndTheRefusedLoginText) {
  struct Case {
    std::string user;
    std::optional<std::string> password;
    std::vector<std::string> modes;
    std::string answer;  // "ok" or the error text
    // The entries end in a newline so that a whole command is matched: "USER ana\n" would not be
    // found if the spaces of "  ana  " had been sent along.
    std::vector<std::string> sent;
    // Written without a newline, so that the command is caught whatever its argument.
    std::vector<std::string> not_sent;
  };
  // The user name is trimmed, and a blank one becomes anonymous, with "pomelix@" as password
  // unless one was given. A refused login must stop before TYPE, and a server in the user230 mode
  // must see no PASS.
  const Case cases[] = {
      {"  ana  ", " s3nha ", {}, "ok", {"USER ana\n", "PASS ****\n"}, {}},
      {"ana", "errada", {}, "autenticação recusada (usuário ou senha incorretos)", {"USER ana\n"}, {"TYPE"}},
      {"   ", std::nullopt, {}, "ok", {"USER anonymous\n", "PASS pomelix@\n"}, {}},
      {"", "ana@exemplo.com", {}, "ok", {"USER anonymous\n", "PASS ana@exemplo.com\n"}, {}},
      {"ana", std::nullopt, {"user230"}, "ok", {"USER ana\n", "TYPE I\n"}, {"PASS"}},
  };
  // The id "s1" is used again in every round with no disconnect between, so a connect must also
  // work over an id whose earlier server is gone.
  for (const auto& c : cases) {
    OddFtpd server(OddFtpdOptions().with_user("ana", " s3nha ").with_modes(c.modes));
    auto r = connect("s1", ftp_connection(server.port(), "none", c.user), c.password);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.answer) << c.user;
    std::string log = server.commands();
    for (const auto& s : c.sent) EXPECT_NE(log.find(s), std::string::npos) << c.user << " did not send " << s << log;
    for (const auto& s : c.not_sent) EXPECT_EQ(log.find(s), std::string::npos) << c.user << " sent " << s << log;
  }
  EXPECT_EQ(prompts_.load(), 0);  // no TLS, no certificate, no prompt
}

// The counter of prompts carries the test: 1 after the refusal, 2 after the acceptance, still 2
// for a known certificate, 3 for the same server under another host name.
TEST_F(FtpConnect, RefusedCertificateSendsQuitAndAcceptedOneIsRemembered) {
  Vsftpd server(FtpTls::Explicit);
  answer_ = Answer::Reject;
  auto refused = connect("s1", ftp_connection(server.port(), "explicit"));
  EXPECT_EQ(error_of(refused), "certificado do servidor rejeitado");
  // Polled, because the server may log the QUIT only after the connect has already returned its
  // error.
  EXPECT_TRUE(eventually([&] { return server.log().find("\"QUIT\"") != std::string::npos; }, std::chrono::seconds(10)))
      << server.log();
  // Checked after the QUIT was awaited, so a USER sent before it would be in the log by now: the
  // certificate is decided before the login name leaves.
  EXPECT_EQ(server.log().find("USER"), std::string::npos);
  EXPECT_EQ(prompts_.load(), 1);

  answer_ = Answer::Accept;
  // This connect must prompt again, which shows that the refusal was not remembered as an answer.
  ASSERT_TRUE(connect("s1", ftp_connection(server.port(), "explicit"))) << server.log();
  EXPECT_EQ(prompts_.load(), 2);
  auto hosts = invoke("known_hosts_list");
  ASSERT_TRUE(succeeded(hosts));
  ASSERT_EQ(hosts->size(), 1u);
  EXPECT_EQ((*hosts)[0]["key"], "ftps:[127.0.0.1]:" + std::to_string(server.port()));
  EXPECT_EQ((*hosts)[0]["algorithm"], "X.509");

  // Known now: no prompt. The same server under another name is another identity.
  ASSERT_TRUE(succeeded(connect("s2", ftp_connection(server.port(), "explicit"))));
  EXPECT_EQ(prompts_.load(), 2);
  ASSERT_TRUE(succeeded(connect("s3", ftp_connection(server.port(), "explicit", "", true, 15, "localhost"))));
  EXPECT_EQ(prompts_.load(), 3);
  EXPECT_TRUE(succeeded(list("s1", "/")));
}

// The certificate prompt ends with its attempt: a close of the opening and the server gone each end
// the connect at once, withdraw the prompt from the page, and an acceptance sent then stores nothing.
TEST_F(FtpConnect, ACertificatePromptEndsWithItsAttempt) {
  Vsftpd server(FtpTls::Explicit);
  // With the prompt left unanswered, the connect stays pending until the close or the lost server
  // ends it.
  answer_ = Answer::Ignore;
  // n counts from zero over the prompts of the whole test: the second block asks for 1 because the
  // first block's prompt is still among the recorded events.
  auto prompt_of = [&](size_t n) {
    RecordedEvent ev;
    EXPECT_TRUE(sh().wait_event("ssh://hostkey", std::chrono::seconds(30), &ev, n));
    return ev.payload;
  };
  // Matched by requestId, so the withdrawal of the first prompt cannot pass for that of the
  // second.
  auto withdrawn = [&](const Json& p) {
    return eventually([&] {
      for (const auto& e : sh().events())
        if (e.event == "ssh://hostkey-withdrawn" && e.payload["requestId"] == p["requestId"]) return true;
      return false;
    }, std::chrono::seconds(2));
  };
  // The late answer itself must succeed as a command; the pause gives a wrong store time to show.
  // The list is compared with an empty one, so nothing may be accepted earlier in this test.
  auto late_accept_stores_nothing = [&](const Json& p) {
    EXPECT_TRUE(succeeded(invoke("hostkey_respond", {{"requestId", p["requestId"]}, {"accept", true}})));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(*invoke("known_hosts_list"), Json::array());
  };
  {
    // Runs on a thread of its own because the connect blocks until its attempt ends, while this
    // thread has to read the prompt and close the session.
    auto connecting = std::async(std::launch::async, [&] { return connect("s1", ftp_connection(server.port(), "explicit")); });
    Json p = prompt_of(0);
    EXPECT_TRUE(succeeded(invoke("files_disconnect", {{"sessionId", "s1"}})));
    ASSERT_EQ(connecting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(error_of(connecting.get()), "conexão cancelada");
    EXPECT_TRUE(withdrawn(p));
    late_accept_stores_nothing(p);
  }
  {
    // The client reaches the server through a relay, so that destroying the relay cuts the
    // connection while the server itself stays up.
    auto relay = std::make_unique<TcpRecorder>(server.port());
    auto connecting = std::async(std::launch::async, [&] { return connect("s2", ftp_connection(relay->port(), "explicit")); });
    Json p = prompt_of(1);
    // Must come after the prompt has arrived: by then the other thread has read relay->port() and
    // the connection is in its certificate check.
    relay.reset();
    ASSERT_EQ(connecting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    std::string error = error_of(connecting.get());
    EXPECT_NE(error.find("connection closed by the server"), std::string::npos) << error;
    EXPECT_TRUE(withdrawn(p));
    late_accept_stores_nothing(p);
  }
  EXPECT_EQ(prompts_.load(), 2);
}

// The connect succeeds and only the listing fails, so the refusal concerns the data connection.
// Both settings of tls12 must give the same result.
TEST_F(FtpConnect, DataConnectionsMustShowThePinnedCertificate) {
  for (bool tls12 : {false, true}) {
    OddFtpd server(OddFtpdOptions().with_tls(tls12, true));
    ASSERT_TRUE(succeeded(connect("s1", ftp_connection(server.port(), "explicit"))));
    auto r = list("s1", "/");
    ASSERT_TRUE(failed(r));
    EXPECT_NE(r.error().find(kOtherCertificateText), std::string::npos) << r.error();
    EXPECT_EQ(r.error().rfind("FTP: falha no TLS: ", 0), 0u) << r.error();
    // A TLS failure is not a lost connection: no second login.
    EXPECT_EQ(count_in(server.commands(), "USER "), 1u) << server.commands();
  }
}

TEST_F(FtpConnect, ListingProbeAndHomeFolderRules) {
  struct Case {
    std::vector<std::string> modes;
    // False has two causes: in the feat500 row the listing falls back to LIST, in the pwd-bare row
    // it fails before either command is sent.
    bool sends_mlsd;
    std::string home;
    std::string listing;  // "ok" or the error
  };
  const Case cases[] = {
      {{}, true, "/", "ok"},
      {{"feat500"}, false, "/", "ok"},
      {{"feat-lower"}, true, "/", "ok"},  // feature names compare without regard to case
      // Without a quoted path the home is "/"; a listing needs the folder's name and fails.
      {{"pwd-bare"}, false, "/", "FTP: is the current directory."},
  };
  for (const auto& c : cases) {
    OddFtpd server(OddFtpdOptions().with_modes(c.modes));
    std::filesystem::create_directories(server.root() / "docs");
    ASSERT_TRUE(succeeded(connect("s1", ftp_connection(server.port()))));
    // Drops what the login sent, so the checks below see only the commands of sftp_home and of the
    // listing.
    server.clear_commands();
    auto home = invoke("sftp_home", {{"sessionId", "s1"}});
    EXPECT_EQ(home ? home->get<std::string>() : home.error(), c.home);
    EXPECT_EQ(server.commands(), "");  // the home folder is the one found at login
    auto r = list("s1", "/docs/..");
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.listing);
    EXPECT_EQ(server.commands().find("MLSD") != std::string::npos, c.sends_mlsd) << server.commands();
    // LIST is expected only where MLSD was not used and the listing succeeded: feat500 gives true,
    // pwd-bare gives false because r holds an error.
    EXPECT_EQ(server.commands().find("LIST") != std::string::npos, !c.sends_mlsd && r) << server.commands();
  }
}

TEST_F(FtpConnect, TheDeadlineCoversAServerThatNeverGreets) {
  // A listener that takes connections into its backlog and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays zero from the initializer, so bind picks a free one and getsockname then tells
  // which.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);
  // Each kind stalls at the start: "none" and "explicit" wait for the greeting, "implicit" for the
  // answer to its TLS handshake. The backlog of 8 has room for all three rounds, as nothing
  // accepts them.
  for (std::string security : {"none", "explicit", "implicit"}) {
    auto started = std::chrono::steady_clock::now();
    auto r = connect("s1", ftp_connection(port, security, "", true, 0));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(error_of(r), "tempo esgotado ao conectar em 127.0.0.1:" + std::to_string(port));
    EXPECT_LT(took, std::chrono::seconds(5));
  }
  ::close(fd);
}

// These calls need no server: each is refused for what its record lacks, or for a session id that
// was never opened.
TEST_F(FtpConnect, ConnectionsWithoutAnFtpBrowser) {
  EXPECT_EQ(error_of(connect("s1", Json{{"id", "r1"}, {"protocol", "rdp"}})), "esta conexão não tem navegador de arquivos");
  EXPECT_EQ(error_of(connect("s1", Json{{"id", "f1"}, {"protocol", "ftp"}})), "conexão sem configuração FTP");
  EXPECT_EQ(error_of(connect("s1", Json{{"id", "x1"}, {"protocol", "sftp"}})), "conexão sem configuração SSH");
  EXPECT_EQ(error_of(list("nenhuma", "/")), "sessão não encontrada ou já encerrada");
  // Unlike a listing, closing an unknown session is no error: it answers null, so a close can be
  // repeated.
  auto closed = invoke("files_disconnect", {{"sessionId", "nenhuma"}});
  ASSERT_TRUE(succeeded(closed));
  EXPECT_TRUE(closed->is_null());
}

}  // namespace
