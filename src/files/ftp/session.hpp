// One FTP/FTPS file-browser session: its settings, its single control connection (the slot) and
// what its connections learnt (home folder, listing mode); the frame every FTP operation runs in.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "files/ftp/control.hpp"
#include "files/ftp/open_connections.hpp"
#include "lib/error.hpp"
#include "lib/guarded.hpp"
#include "lib/records.hpp"
#include "lib/runtime.hpp"
#include "lib/secret_string.hpp"

namespace sk {

struct FtpSession {
  FtpSession(FtpConfig config, SecretString password);
  FtpSession(const FtpSession&) = delete;
  FtpSession& operator=(const FtpSession&) = delete;

  const FtpConfig config;
  const SecretString password;  // the resolved secret's password, empty when none
  // The control connection; an operation holds it from its first command to its last.
  AsyncMutex<std::unique_ptr<FtpControl>> slot;
  Guarded<std::optional<std::string>> home;  // set once, by the first connection that gets that far
  Guarded<bool> mlsd{false};                 // listings use MLSD; rewritten by every connection
  // The connections its operations use; ended with the session (see end_ftp_session).
  const std::shared_ptr<FtpOpenConnections> open = std::make_shared<FtpOpenConnections>();
};

// The end of a session removed from the registry: when no operation runs, QUIT on its connection;
// else the connections of the running operation are closed at once, and it ends with "a sessão foi
// encerrada". Either way every later operation of the session ends so.
Task<void> end_ftp_session(FtpSession& session);

// Opens a ready control connection for the session (see connect.cpp); the caller holds the slot. A
// certificate prompt ends with the attempt: at `cancel`, at the session's end, when the server closes
// the connection, and when the connect ends for any other reason.
Task<Result<std::unique_ptr<FtpControl>>> ftp_connect(FtpSession& session, std::shared_ptr<CancelToken> cancel = nullptr);

// Runs `body` on the session's connection with the slot held throughout, connecting first when the
// slot is empty. When the body fails for the first time because the connection is gone (a
// connection error, a malformed reply or reply 421), the connection is dropped without QUIT and the
// whole body runs once more on a new one. The body must be restartable. Once the session has ended,
// the operation fails with "a sessão foi encerrada" whatever it was doing.
template <class T>
Task<Result<T>> with_ftp_connection(FtpSession& session, std::function<Task<Result<T>>(FtpControl&)> body) {
  auto guard = co_await session.slot.lock();
  const auto here = co_await asio::this_coro::executor;
  bool retried = false;
  for (;;) {
    if (session.open->ended()) co_return fail(ftp_session_ended());
    if (!*guard) {
      auto c = co_await ftp_connect(session);
      if (!c) co_return fail(session.open->ended() ? ftp_session_ended() : c.error());
      *guard = std::move(*c);
    }
    (*guard)->use_from(here);
    auto r = co_await body(**guard);
    if (!r && session.open->ended()) co_return fail(ftp_session_ended());
    if (r || retried || !ftp_connection_lost(r.error())) co_return r;
    guard->reset();
    retried = true;
  }
}

// The session's home folder: the stored one at once, else PWD on the connection (not stored).
Task<Result<std::string>> ftp_home_dir(FtpSession& session);

}  // namespace sk
