// A server that refuses to protect the session (AUTH TLS or PROT P refused) fails the connection with
// its own text, and gets no login, listing or transfer in clear text after the refusal.
#include <sstream>

#include "tests/files/ftp_env.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

class FtpTlsRefusal : public FtpEnvTest {};

// The command lines of `log` after the first one that starts with `verb`.
std::vector<std::string> lines_after(const std::string& log, const std::string& verb) {
  std::istringstream in(log);
  std::vector<std::string> after;
  bool seen = false;
  for (std::string line; std::getline(in, line);) {
    if (seen) after.push_back(line);
    if (line.rfind(verb, 0) == 0) seen = true;
  }
  if (!seen) after.push_back("<no " + verb + " received>");
  return after;
}

TEST_F(FtpTlsRefusal, ARefusalFailsTheConnectionBeforeAnyLoginOrData) {
  struct Case {
    std::string security;
    std::string mode;
    std::string refused_verb;
    std::string error;
  };
  const Case cases[] = {
      {"explicit", "auth-refused", "AUTH", "FTP: AUTH TLS refused by policy."},
      {"explicit", "prot-refused", "PROT", "FTP: PROT P refused by policy."},
      {"implicit", "prot-refused", "PROT", "FTP: PROT P refused by policy."},
  };
  const std::string forbidden[] = {"USER", "PASS", "PASV", "PORT", "EPSV", "EPRT", "LIST", "MLSD", "NLST", "RETR", "STOR"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.security + " " + c.mode);
    OddFtpdOptions o = OddFtpdOptions().with_user("ana", "s3nha").with_modes({c.mode});
    if (c.security == "explicit") o.with_tls();
    else o.with_implicit_tls();
    OddFtpd server(o);
    write_text(server.root() / "segredo.txt", "dados");

    auto r = connect("s1", ftp_connection(server.port(), c.security, "ana"), "s3nha");
    EXPECT_EQ(error_of(r), c.error);
    // No session was kept: nothing to list on.
    EXPECT_EQ(error_of(list("s1", "/")), "sessão não encontrada ou já encerrada");

    std::string log = server.commands();
    for (const auto& line : lines_after(log, c.refused_verb))
      for (const auto& verb : forbidden) EXPECT_NE(line.rfind(verb, 0), 0u) << "sent after the refusal: " << line << "\n" << log;
    EXPECT_EQ(prompts_.load(), 0) << log;  // the certificate is asked about after the session is protected
  }
}

}  // namespace
