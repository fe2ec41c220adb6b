/*
 * Turns the page's file calls into coroutines over one shared set of file sessions. Each body
 * reads its arguments first, so that a bad one is answered before any session is touched, then
 * awaits the work and converts the result into JSON or a failure text. The operations find their
 * session by id through get_file_session, while connect and disconnect also rely on what their
 * traits prepared when the call came. Registration at the end ties bodies, strands and traits
 * together by command name.
 */
#include "files/commands.hpp"

#include "files/file_session.hpp"
#include "files/openings.hpp"
#include "files/operations.hpp"
#include "files/strand.hpp"
#include "ssh/cancellable.hpp"
#include "ssh/terminal.hpp"
#include "state/app_state.hpp"

namespace sk {

namespace {

json::JResult<std::vector<std::string>> read_paths(const Json& v) { return json::read_vec(v, json::read_string); }

Task<CmdResult> files_connect_command(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(id, inv->arg("sessionId", json::read_string));
  SK_CO_ARG(connection, read_connection_arg(*inv, "connection"));
  // An absent or null secret is no failure: it goes on as an empty optional.
  SK_CO_ARG(secret, inv->opt_arg("secret", json::read_secret));
  auto r = co_await files_connect(std::move(id), std::move(connection), std::move(secret), inv->opening<Opening>());
  co_return to_cmd(std::move(r));
}

// Its openings were cancelled as its call came (its receipt holds the mark of that moment): what
// it ends is what was opened before it, not an opening of the same id that came after it.
Task<CmdResult> files_disconnect_command(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(id, inv->arg("sessionId", json::read_string));
  std::optional<uint64_t> before;
  // The cast behind opening() is unchecked, so this type must stay the one disconnect_traits puts
  // in the receipt. With mark 7, a session opened at 5 is closed and one opened at 9 stays.
  // Without a mark, remote_fs_close cancels the openings itself and closes whatever the id holds.
  if (auto mark = inv->opening<uint64_t>()) before = *mark;
  co_await remote_fs_close(std::move(id), before);
  co_return Json(nullptr);
}

Task<CmdResult> sftp_home_command(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(id, inv->arg("sessionId", json::read_string));
  // This may open SFTP on the terminal connected under the same id, so no files_connect is needed
  // there. The shared pointer keeps the session object alive across the next await even if a
  // disconnect takes it out of the registry meanwhile.
  auto session = co_await get_file_session(std::move(id));
  if (!session) co_return cmd_fail(session.error());
  auto r = co_await remote_home(**session);
  co_return to_cmd(std::move(r));
}

// The listing's text; its entries are gone by the time it is answered.
Json listing_answer(RemoteListing listing) { return written_answer(remote_listing_text(listing)); }

Task<CmdResult> sftp_list_command(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(id, inv->arg("sessionId", json::read_string));
  SK_CO_ARG(path, inv->arg("path", json::read_string));
  auto session = co_await get_file_session(std::move(id));
  if (!session) co_return cmd_fail(session.error());
  auto r = co_await remote_list(**session, std::move(path));
  if (!r) co_return cmd_fail(r.error());
  co_return listing_answer(std::move(*r));
}

Task<CmdResult> sftp_mkdir_command(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(id, inv->arg("sessionId", json::read_string));
  SK_CO_ARG(path, inv->arg("path", json::read_string));
  auto session = co_await get_file_session(std::move(id));
  if (!session) co_return cmd_fail(session.error());
  auto r = co_await remote_mkdir(**session, std::move(path));
  co_return to_cmd(std::move(r));
}

Task<CmdResult> sftp_rename_command(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(id, inv->arg("sessionId", json::read_string));
  SK_CO_ARG(from, inv->arg("from", json::read_string));
  SK_CO_ARG(to, inv->arg("to", json::read_string));
  auto session = co_await get_file_session(std::move(id));
  if (!session) co_return cmd_fail(session.error());
  auto r = co_await remote_rename(**session, std::move(from), std::move(to));
  co_return to_cmd(std::move(r));
}

// Deletes one path after another and stops at the first failure, with no undo: if the second of
// three fails, the first is gone and the third is never tried. An empty list answers null,
// provided the session is found.
Task<CmdResult> sftp_delete_command(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(id, inv->arg("sessionId", json::read_string));
  SK_CO_ARG(paths, inv->arg("paths", read_paths));
  auto session = co_await get_file_session(std::move(id));
  if (!session) co_return cmd_fail(session.error());
  for (auto& path : paths) {
    auto r = co_await remote_delete(**session, std::move(path));
    if (!r) co_return cmd_fail(r.error());
  }
  co_return Json(nullptr);
}

Task<CmdResult> sftp_download_command(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(id, inv->arg("sessionId", json::read_string));
  SK_CO_ARG(remote, inv->arg("remote", json::read_string));
  SK_CO_ARG(local, inv->arg("local", json::read_string));
  SK_CO_ARG(progress, inv->channel_arg("onProgress"));
  auto session = co_await get_file_session(std::move(id));
  if (!session) co_return cmd_fail(session.error());
  auto r = co_await remote_download(**session, std::move(remote), std::move(local), std::move(progress));
  co_return to_cmd(std::move(r));
}

Task<CmdResult> sftp_upload_command(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(id, inv->arg("sessionId", json::read_string));
  SK_CO_ARG(local, inv->arg("local", json::read_string));
  SK_CO_ARG(remote_dir, inv->arg("remoteDir", json::read_string));
  SK_CO_ARG(progress, inv->channel_arg("onProgress"));
  auto session = co_await get_file_session(std::move(id));
  if (!session) co_return cmd_fail(session.error());
  // Local comes before remote here, the reverse of remote_download; both are strings, so a swap
  // would still compile.
  auto r = co_await remote_upload(**session, std::move(local), std::move(remote_dir), std::move(progress));
  co_return to_cmd(std::move(r));
}

// Each file command runs on a strand of its own.
Dispatcher::TaskBody stranded(Task<CmdResult> (*body)(std::shared_ptr<Invocation>)) {
  // The lambda is no coroutine itself: the call moves into the body's own parameter, which lives
  // as long as the task does.
  return [body](std::shared_ptr<Invocation> inv) { return on_own_strand(body(std::move(inv))); };
}

// What a file command waits on and which session it names: the connect opens one (registered as its
// call comes, so that a disconnect finds it at once), the disconnect ends it without waiting behind
// anything, the operations wait on the server.
CommandTraits connect_traits() {
  CommandTraits t;
  // The text answers a connect that was still waiting for its turn when its disconnect came.
  t.session = SessionNaming{"files", SessionNaming::Role::Opens, session_id_arg, kSshCancelledText};
  t.on_receive = opening_receipt(file_openings(), session_id_arg);
  return t;
}
CommandTraits disconnect_traits() {
  CommandTraits t;
  t.wait = CallWait::Quick;
  t.session = SessionNaming{"files", SessionNaming::Role::Closes, session_id_arg, {}, session_id_args};
  t.on_receive = [](const Json& args) -> std::shared_ptr<void> {
    std::string id = session_id_arg(args);
    if (id.empty()) return nullptr;
    // Cancelling must come before the mark. An opening that passed its cancelled check took its
    // own mark earlier, so the body sees its session as older and closes it. In the other order,
    // one could register in between with a later mark and outlive the disconnect.
    cancel_file_openings(id);
    return std::make_shared<uint64_t>(OpeningRegistry::mark());
  };
  // Besides what the page connected: SFTP opening or open on a terminal's connection.
  t.session->exists = [](const std::string& id) { return file_openings().has(id) || terminal_session_registered(id); };
  return t;
}
CommandTraits operation_traits() {
  CommandTraits t;
  // The same text as get_file_session gives when it finds no session, so a cancelled wait and a
  // late run answer alike.
  t.session = SessionNaming{"files", SessionNaming::Role::Uses, session_id_arg, kNoFileSessionText};
  return t;
}

}  // namespace

void register_files_commands(Dispatcher& d) {
  d.add_task("files_connect", stranded(files_connect_command), connect_traits());
  d.add_task("files_disconnect", stranded(files_disconnect_command), disconnect_traits());
  d.add_task("sftp_home", stranded(sftp_home_command), operation_traits());
  d.add_task("sftp_list", stranded(sftp_list_command), operation_traits());
  d.add_task("sftp_mkdir", stranded(sftp_mkdir_command), operation_traits());
  d.add_task("sftp_rename", stranded(sftp_rename_command), operation_traits());
  d.add_task("sftp_delete", stranded(sftp_delete_command), operation_traits());
  d.add_task("sftp_download", stranded(sftp_download_command), operation_traits());
  d.add_task("sftp_upload", stranded(sftp_upload_command), operation_traits());
  // Passing the client lets close_terminal_files compare connections: it leaves alone a session
  // under the same id that is not SFTP on that very connection.
  session_hooks().close_files = [](std::string session_id, std::shared_ptr<SshClient> client) {
    return on_own_strand(close_terminal_files(std::move(session_id), std::move(client)));
  };
}

}  // namespace sk
