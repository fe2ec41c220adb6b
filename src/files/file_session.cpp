#include "files/file_session.hpp"

#include "files/openings.hpp"
#include "ssh/client.hpp"
#include "state/app_state.hpp"

namespace sk {

namespace {

// The end of one kind of session once it has left the registry.
Task<void> end_session(FtpSession& ftp) { co_await end_ftp_session(ftp); }

Task<void> end_session(SftpFileSession& sftp) {
  sftp.sftp->close();
  co_return;
}

}  // namespace

Task<Result<std::shared_ptr<FileSession>>> get_file_session(std::string session_id) {
  auto state = app_state_ptr();
  auto sessions = co_await state->file_sessions.lock();
  auto it = sessions->find(session_id);
  if (it != sessions->end()) co_return it->second;
  // The terminal-session map is read under the file-session lock: the one nesting of locks there is.
  std::shared_ptr<TerminalSession> terminal = state->terminal_sessions.find(session_id);
  std::shared_ptr<SshClient> connection = terminal ? terminal->ssh : nullptr;
  terminal.reset();
  if (!connection || connection->is_closed()) co_return fail_msg(kNoFileSessionText);
  // Opened with the lock still held: a command that waited for it finds this session registered.
  auto opened = co_await sftp_open(connection);
  if (!opened) co_return fail(opened.error());
  auto session = std::make_shared<FileSession>(std::in_place_type<SftpFileSession>, *opened, connection);
  session->opened = OpeningRegistry::mark();
  (*sessions)[session_id] = session;
  co_return session;
}

Task<bool> register_file_session(std::string session_id, std::shared_ptr<FileSession> session,
                                 std::shared_ptr<CancelToken> cancel) {
  auto state = app_state_ptr();
  std::shared_ptr<FileSession> replaced;
  {
    auto sessions = co_await state->file_sessions.lock();
    if (cancel && cancel->cancelled()) co_return false;
    auto& slot = (*sessions)[session_id];
    replaced = std::move(slot);
    slot = std::move(session);
  }
  // `replaced` is dropped here, outside the lock; its connection closes without QUIT.
  co_return true;
}

Task<void> remote_fs_close(std::string session_id, std::optional<uint64_t> before) {
  if (!before) cancel_file_openings(session_id);
  auto state = app_state_ptr();
  std::shared_ptr<FileSession> removed;
  {
    auto sessions = co_await state->file_sessions.lock();
    auto it = sessions->find(session_id);
    if (it != sessions->end() && (!before || it->second->opened < *before)) {
      removed = std::move(it->second);
      sessions->erase(it);
    }
  }
  if (!removed) co_return;
  auto ending = std::visit([](auto& impl) { return end_session(impl); }, removed->impl);
  co_await std::move(ending);
  if (auto own = std::move(removed->own_connection)) co_await ssh_disconnect(std::move(own));
}

Task<void> close_terminal_files(std::string session_id, std::shared_ptr<SshClient> connection) {
  auto state = app_state_ptr();
  std::shared_ptr<FileSession> removed;
  {
    auto sessions = co_await state->file_sessions.lock();
    auto it = sessions->find(session_id);
    if (it != sessions->end()) {
      auto* sftp = std::get_if<SftpFileSession>(&it->second->impl);
      if (sftp && sftp->connection == connection) {
        removed = std::move(it->second);
        sessions->erase(it);
      }
    }
  }
  if (removed) std::get<SftpFileSession>(removed->impl).sftp->close();
}

}  // namespace sk
