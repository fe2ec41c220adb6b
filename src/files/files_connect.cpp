#include "files/file_session.hpp"
#include "files/openings.hpp"
#include "ssh/cancellable.hpp"
#include "ssh/client.hpp"
#include "state/app_state.hpp"
#include "vault/secrets.hpp"

namespace sk {

namespace {

// The first control connection of the session, which the work keeps alive to its end (a cancelled
// opening no longer waits for it).
Task<Result<std::unique_ptr<FtpControl>>> first_ftp_control(std::shared_ptr<FileSession> session,
                                                            std::shared_ptr<CancelToken> cancel) {
  auto r = co_await ftp_connect(std::get<FtpSession>(session->impl), std::move(cancel));
  co_return r;
}

Task<Status> connect_ftp(std::string session_id, ConnectionNode node, std::optional<Secret> passed,
                         std::shared_ptr<Opening> opening) {
  auto state = app_state_ptr();
  Secret secret = co_await resolve_connection_secret(state->vault, node.id, std::move(passed));
  SecretString password = secret.password ? std::move(*secret.password) : SecretString();
  secret = Secret{};  // the other copies wipe themselves
  if (!node.ftp) co_return fail_msg("conexão sem configuração FTP");
  auto session = std::make_shared<FileSession>(std::in_place_type<FtpSession>, *node.ftp, std::move(password));
  auto& ftp = std::get<FtpSession>(session->impl);
  {
    auto guard = co_await ftp.slot.lock();
    auto connect_work = first_ftp_control(session, opening->token());
    auto connected = co_await unless_cancelled(std::move(connect_work), opening->token());
    if (!connected || opening->cancelled()) co_return fail_msg(kSshCancelledText);
    auto control = std::move(*connected);
    if (!control) co_return fail(control.error());
    *guard = std::move(*control);
  }
  // A close that came from here on finds the session registered, or cancelled the opening first.
  session->opened = opening->order();
  auto registered = co_await register_file_session(session_id, std::move(session), opening->token());
  if (!registered) co_return fail_msg(kSshCancelledText);
  co_return Status{};
}

// An SSH connection of the session's own, then SFTP on it. files_disconnect for the id meanwhile ends
// the opening at whichever step it is in.
Task<Status> connect_sftp(std::string session_id, ConnectionNode node, std::optional<Secret> secret,
                          std::shared_ptr<Opening> kept) {
  Opening& opening = *kept;
  auto connected = co_await ssh_connect(std::move(node), std::move(secret), opening.token());
  if (!connected) co_return fail(connected.error());
  std::shared_ptr<SshClient> client = *connected;
  auto opened_done = co_await unless_cancelled(sftp_open(client), opening.token());
  if (!opened_done || opening.token()->cancelled()) {
    // The channel still opening ends with the connection.
    if (opened_done && *opened_done) (**opened_done)->close();
    co_await ssh_disconnect(client);
    co_return fail_msg(kSshCancelledText);
  }
  auto opened = std::move(*opened_done);
  if (!opened) {
    co_await ssh_disconnect(client);
    co_return fail(opened.error());
  }
  if (opening.cancelled()) {
    (*opened)->close();
    co_await ssh_disconnect(client);
    co_return fail_msg(kSshCancelledText);
  }
  auto session = std::make_shared<FileSession>(std::in_place_type<SftpFileSession>, *opened, client);
  session->opened = opening.order();
  session->own_connection = client;
  auto registered = co_await register_file_session(session_id, session, opening.token());
  if (!registered) {
    std::get<SftpFileSession>(session->impl).sftp->close();
    co_await ssh_disconnect(client);
    co_return fail_msg(kSshCancelledText);
  }
  co_return Status{};
}

}  // namespace

Task<Status> files_connect(std::string session_id, ConnectionNode node, std::optional<Secret> secret,
                           std::shared_ptr<Opening> opening) {
  if (!opening) opening = file_openings().begin(session_id);
  // Closed while it waited for its turn: nothing connects.
  if (opening->cancelled()) co_return fail_msg(kSshCancelledText);
  switch (node.protocol) {
    case Protocol::Ftp: {
      auto r = co_await connect_ftp(std::move(session_id), std::move(node), std::move(secret), std::move(opening));
      co_return r;
    }
    case Protocol::Ssh:
    case Protocol::Sftp: {
      auto r = co_await connect_sftp(std::move(session_id), std::move(node), std::move(secret), std::move(opening));
      co_return r;
    }
    default:
      co_return fail_msg("esta conexão não tem navegador de arquivos");
  }
}

}  // namespace sk
