#include "files/file_session.hpp"
#include "files/openings.hpp"
#include "ssh/cancellable.hpp"
#include "ssh/client.hpp"
#include "state/app_state.hpp"
#include "vault/secrets.hpp"

namespace sk {

namespace {

Task<Status> connect_ftp(std::string session_id, ConnectionNode node, std::optional<Secret> passed) {
  auto state = app_state_ptr();
  Secret secret = co_await resolve_connection_secret(state->vault, node.id, std::move(passed));
  SecretString password = secret.password ? std::move(*secret.password) : SecretString();
  secret = Secret{};  // the other copies wipe themselves
  if (!node.ftp) co_return fail_msg("conexão sem configuração FTP");
  auto session = std::make_shared<FileSession>(std::in_place_type<FtpSession>, *node.ftp, std::move(password));
  auto& ftp = std::get<FtpSession>(session->impl);
  {
    auto guard = co_await ftp.slot.lock();
    auto control = co_await ftp_connect(ftp);
    if (!control) co_return fail(control.error());
    *guard = std::move(*control);
  }
  co_await register_file_session(session_id, std::move(session));
  co_return Status{};
}

// An SSH connection of the session's own, then SFTP on it. files_disconnect for the id meanwhile ends
// the opening at whichever step it is in.
Task<Status> connect_sftp(std::string session_id, ConnectionNode node, std::optional<Secret> secret) {
  FileOpening opening(session_id);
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
  auto state = app_state_ptr();
  state->file_session_ssh.insert(session_id, client);  // an older connection there is dropped, not disconnected
  auto session = std::make_shared<FileSession>(std::in_place_type<SftpFileSession>, *opened, client);
  co_await register_file_session(session_id, std::move(session));
  co_return Status{};
}

}  // namespace

Task<Status> files_connect(std::string session_id, ConnectionNode node, std::optional<Secret> secret) {
  switch (node.protocol) {
    case Protocol::Ftp: {
      auto r = co_await connect_ftp(std::move(session_id), std::move(node), std::move(secret));
      co_return r;
    }
    case Protocol::Ssh:
    case Protocol::Sftp: {
      auto r = co_await connect_sftp(std::move(session_id), std::move(node), std::move(secret));
      co_return r;
    }
    default:
      co_return fail_msg("esta conexão não tem navegador de arquivos");
  }
}

}  // namespace sk
