/*
 * Ends a session and finds its home folder; both depend on the slot, whose lock tells whether an
 * operation is running on the control connection.
 */
#include "files/ftp/session.hpp"

namespace sk {

FtpSession::FtpSession(FtpConfig c, SecretString p) : config(std::move(c)), password(std::move(p)) {}

Task<void> end_ftp_session(FtpSession& session) {
  auto idle = session.slot.try_lock();
  if (!idle) {
    session.open->end();  // the running operation's connections: it fails at once
    co_return;
  }
  std::unique_ptr<FtpControl> control = std::move(**idle);
  if (control) {
    auto here = co_await asio::this_coro::executor;
    control->use_from(here);
    co_await control->quit();
    control->close();
  }
  // Comes after QUIT and with the slot still held: an operation waiting for the slot then finds
  // the session ended.
  session.open->end();
}

Task<Result<std::string>> ftp_home_dir(FtpSession& session) {
  auto stored = session.home.with([](const std::optional<std::string>& h) { return h; });
  if (stored) co_return *stored;
  std::function<Task<Result<std::string>>(FtpControl&)> body = [](FtpControl& c) { return c.pwd(); };
  auto r = co_await with_ftp_connection<std::string>(session, body);
  co_return r;
}

}  // namespace sk
