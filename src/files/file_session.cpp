#include "files/file_session.hpp"

#include "state/app_state.hpp"

namespace sk {

namespace {

// The end of one kind of session once it has left the registry.
Task<void> end_session(FtpSession& ftp) {
  auto guard = co_await ftp.slot.lock();
  std::unique_ptr<FtpControl> control = std::move(*guard);
  if (control) {
    co_await control->quit();
    control->close();
  }
}

}  // namespace

Task<Result<std::shared_ptr<FileSession>>> get_file_session(std::string session_id) {
  auto state = app_state_ptr();
  auto sessions = co_await state->file_sessions.lock();
  auto it = sessions->find(session_id);
  if (it != sessions->end()) co_return it->second;
  co_return fail_msg("sessão não encontrada ou já encerrada");
}

Task<void> register_file_session(std::string session_id, std::shared_ptr<FileSession> session) {
  auto state = app_state_ptr();
  std::shared_ptr<FileSession> replaced;
  {
    auto sessions = co_await state->file_sessions.lock();
    auto& slot = (*sessions)[session_id];
    replaced = std::move(slot);
    slot = std::move(session);
  }
  // `replaced` is dropped here, outside the lock; its connection closes without QUIT.
}

Task<void> remote_fs_close(std::string session_id) {
  auto state = app_state_ptr();
  std::shared_ptr<FileSession> removed;
  {
    auto sessions = co_await state->file_sessions.lock();
    auto it = sessions->find(session_id);
    if (it != sessions->end()) {
      removed = std::move(it->second);
      sessions->erase(it);
    }
  }
  if (!removed) co_return;
  auto ending = std::visit([](auto& impl) { return end_session(impl); }, removed->impl);
  co_await std::move(ending);
}

}  // namespace sk
