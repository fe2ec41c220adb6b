// Commands of the workspace: the workspace document, project export and import, and the files the
// interface saves and reads.
#include "workspace/commands.hpp"
#include "lib/user_file_work.hpp"
#include "state/app_state.hpp"
#include "vault/secret.hpp"
#include "workspace/document.hpp"
#include "workspace/projects.hpp"
#include "workspace/user_files.hpp"

namespace sk {

namespace {

json::JResult<std::vector<Json>> read_values(const Json& v) { return json::read_vec(v, json::read_any); }

Task<CmdResult> workspace_load_cmd(std::shared_ptr<Invocation> inv) {
  auto state = app_state_ptr();
  // Also taken by workspace_save_cmd around its write, so a load does not read the file while a
  // save is under way.
  auto lock = co_await state->workspace_lock.lock();
  // The lambda may capture by reference because the coroutine waits for it before going on, which
  // keeps state alive in its frame.
  auto doc = co_await run_quick_file_work([&] { return load_workspace_file(state->data_dir); });
  // Released once the file work is done, so the next command need not wait while the result is
  // converted.
  lock.release();
  co_return to_cmd(std::move(doc));
}

Task<CmdResult> workspace_save_cmd(std::shared_ptr<Invocation> inv) {
  // The document is taken out of the invocation before the lock is requested, so the lock covers
  // the file work and not the reading of arguments.
  SK_CO_ARG(doc, inv->take_arg("workspace"));
  auto state = app_state_ptr();
  auto lock = co_await state->workspace_lock.lock();
  // doc is moved from inside the lambda, so the work can run just once; a second run would find an
  // emptied document.
  auto saved = co_await run_quick_file_work([&] { return save_workspace_file(state->data_dir, std::move(doc)); });
  lock.release();
  co_return to_cmd(std::move(saved));
}

Task<CmdResult> export_projects_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(path, inv->arg("path", json::read_string));
  SK_CO_ARG(projects, inv->arg("projects", read_values));
  // The password is optional here and in import_file_cmd, and is moved on along with the other
  // arguments instead of being copied.
  SK_CO_ARG(password, inv->opt_arg("password", json::read_secret_string));
  auto r = co_await export_projects(std::move(path), std::move(projects), std::move(password));
  co_return to_cmd(std::move(r));
}

Task<CmdResult> import_peek_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(path, inv->arg("path", json::read_string));
  auto r = co_await import_peek(std::move(path));
  co_return to_cmd(std::move(r));
}

Task<CmdResult> import_file_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(path, inv->arg("path", json::read_string));
  SK_CO_ARG(password, inv->opt_arg("password", json::read_secret_string));
  auto r = co_await import_file(std::move(path), std::move(password));
  co_return to_cmd(std::move(r));
}

Task<CmdResult> save_text_file_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(path, inv->arg("path", json::read_string));
  SK_CO_ARG(content, inv->arg("content", json::read_string));
  // The path serves twice: run_user_file_work receives it next to the work, and the lambda uses it
  // to write. Both path and content live in the coroutine's frame, so the work must be awaited
  // here.
  co_return to_cmd(co_await run_user_file_work(path, [&] { return save_text_file(path, content); }));
}

Task<CmdResult> save_binary_file_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(path, inv->arg("path", json::read_string));
  // The page sends this argument under the name "base64"; the text is passed on as received, with
  // no decoding at this level.
  SK_CO_ARG(data, inv->arg("base64", json::read_string));
  co_return to_cmd(co_await run_user_file_work(path, [&] { return save_binary_file(path, data); }));
}

Task<CmdResult> read_image_file_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(path, inv->arg("path", json::read_string));
  co_return to_cmd(co_await run_user_file_work(path, [&] { return read_image_file(path); }));
}

// The files the saving commands write: each one's saves land in the order the page sent them.
std::string workspace_file(const Json&) { return (app_state().data_dir / kWorkspaceFile).string(); }
// An import writes the vault (the secrets it brings).
std::string imported_secrets_file(const Json&) { return (app_state().data_dir / kVaultFileName).string(); }

}  // namespace

void register_workspace_commands(Dispatcher& d) {
  d.add_task("workspace_load", workspace_load_cmd, waits_on(CallWait::Quick));
  d.add_task("workspace_save", workspace_save_cmd, saves_file(CallWait::Quick, workspace_file));
  d.add_task("export_projects", export_projects_cmd, saves_file(CallWait::UserDisk, path_arg));
  d.add_task("import_peek", import_peek_cmd, waits_on(CallWait::UserDisk));
  // Keyed by the vault and not by the path argument, so imports of two different files share one
  // key.
  d.add_task("import_file", import_file_cmd, saves_file(CallWait::UserDisk, imported_secrets_file));
  d.add_task("save_text_file", save_text_file_cmd, saves_file(CallWait::UserDisk, path_arg));
  d.add_task("save_binary_file", save_binary_file_cmd, saves_file(CallWait::UserDisk, path_arg));
  d.add_task("read_image_file", read_image_file_cmd, waits_on(CallWait::UserDisk));
}

}  // namespace sk
