#include "files/ftp/session.hpp"

#include <openssl/crypto.h>

namespace sk {

FtpSession::FtpSession(FtpConfig c, std::string p) : config(std::move(c)), password(std::move(p)) {}

FtpSession::~FtpSession() {
  if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
}

Task<Result<std::string>> ftp_home_dir(FtpSession& session) {
  auto stored = session.home.with([](const std::optional<std::string>& h) { return h; });
  if (stored) co_return *stored;
  std::function<Task<Result<std::string>>(FtpControl&)> body = [](FtpControl& c) { return c.pwd(); };
  auto r = co_await with_ftp_connection<std::string>(session, body);
  co_return r;
}

}  // namespace sk
