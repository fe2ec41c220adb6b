#include "files/file_session.hpp"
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

}  // namespace

Task<Status> files_connect(std::string session_id, ConnectionNode node, std::optional<Secret> secret) {
  switch (node.protocol) {
    case Protocol::Ftp: {
      auto r = co_await connect_ftp(std::move(session_id), std::move(node), std::move(secret));
      co_return r;
    }
    case Protocol::Ssh:
    case Protocol::Sftp:
      co_return fail_msg("o navegador de arquivos SFTP ainda não está disponível");
    default:
      co_return fail_msg("esta conexão não tem navegador de arquivos");
  }
}

}  // namespace sk
