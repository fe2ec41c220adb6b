#include "files/file_session.hpp"

#include <unordered_map>

#include "files/openings.hpp"
#include "ssh/cancellable.hpp"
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

namespace {

// The turn of one session id at opening SFTP on its terminal's connection: the callers of one id wait
// for each other (a later one then finds the session the first opened), never for another id's
// opening nor for the file-session lock. An id's turn lives while someone holds or waits for it.
std::shared_ptr<AsyncMutex<Unit>> sftp_opening_turn(const std::string& session_id) {
  using Turns = std::unordered_map<std::string, std::weak_ptr<AsyncMutex<Unit>>>;
  static Guarded<Turns> turns;
  return turns.with([&](Turns& by_id) {
    std::erase_if(by_id, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = by_id[session_id];
    auto turn = slot.lock();
    if (!turn) {
      turn = std::make_shared<AsyncMutex<Unit>>();
      slot = turn;
    }
    return turn;
  });
}

// The session registered under the id, the file-session lock held for the look-up only.
Task<std::shared_ptr<FileSession>> registered_file_session(const std::string& session_id) {
  auto state = app_state_ptr();
  auto sessions = co_await state->file_sessions.lock();
  auto it = sessions->find(session_id);
  co_return it == sessions->end() ? nullptr : it->second;
}

}  // namespace

Task<Result<std::shared_ptr<FileSession>>> get_file_session(std::string session_id) {
  auto found = co_await registered_file_session(session_id);
  if (found) co_return found;
  auto turn = sftp_opening_turn(session_id);
  auto my_turn = co_await turn->lock();
  // Opened while this call waited for its turn.
  found = co_await registered_file_session(session_id);
  if (found) co_return found;
  auto state = app_state_ptr();
  std::shared_ptr<TerminalSession> terminal = state->terminal_sessions.find(session_id);
  std::shared_ptr<SshClient> connection = terminal ? terminal->ssh : nullptr;
  // The terminal's mark of its end, which forbids the registration once set.
  std::shared_ptr<std::atomic<bool>> ending = terminal ? terminal->ending : nullptr;
  terminal.reset();
  if (!connection || connection->is_closed() || *ending) co_return fail_msg(kNoFileSessionText);
  // A disconnect of the id ends the opening wherever it is; nothing else waits for it.
  auto opening = file_openings().begin(session_id);
  auto opened = co_await unless_cancelled(sftp_open(connection), opening->token());
  if (!opened) co_return fail_msg(kNoFileSessionText);
  if (!*opened) co_return fail(opened->error());
  auto session = std::make_shared<FileSession>(std::in_place_type<SftpFileSession>, **opened, connection);
  session->opened = OpeningRegistry::mark();
  {
    auto sessions = co_await state->file_sessions.lock();
    // A disconnect cancels before it takes the lock: one that came during the opening finds nothing
    // registered, one that comes later finds this session. So does the terminal's end: it is marked
    // before its file session closes (under this lock).
    if (!opening->cancelled() && !*ending && !connection->is_closed()) (*sessions)[session_id] = session;
    else session.reset();  // closed, outside the lock
  }
  if (!session) co_return fail_msg(kNoFileSessionText);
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
