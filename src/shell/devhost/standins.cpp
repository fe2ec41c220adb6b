/*
 * Answers clipboard and dialog operations from a string in memory and two JSON files in a folder.
 * An operation it knows calls `done` once before handle() returns true; for others it returns
 * false with `done` uncalled.
 */
#include "shell/devhost/standins.hpp"

#include <cstdlib>

#include "lib/error.hpp"
#include "lib/files.hpp"
#include "lib/limits.hpp"

namespace sk {

std::optional<std::filesystem::path> DevhostStandins::folder_from_environment() {
  const char* v = std::getenv("SKARVEL_DEVHOST_STANDINS");
  // Unset and empty both count as no folder.
  if (!v || !*v) return std::nullopt;
  return std::filesystem::path(v);
}

bool DevhostStandins::handle(const std::string& op, const Json& args, const std::function<void(CmdResult)>& done) {
  if (op == "clipboard.writeText") {
    auto it = args.find("text");
    // A missing or non-string `text` leaves the clipboard as it was.
    if (it == args.end() || !it->is_string())
      done(tl::unexpected(AppError::shell("argumento `text` inválido para a operação `clipboard.writeText`").display()));
    else {
      clipboard_.assign(it->get_ref<const std::string&>());
      done(Json(nullptr));
    }
    return true;
  }
  if (op == "clipboard.readText") {
    done(Json(clipboard_.plain_copy()));  // the answer's tree is wiped once it is written
    return true;
  }
  if (op != "dialog.open" && op != "dialog.save") return false;
  Json request = Json::object();
  request["op"] = op;
  request["args"] = args;
  // (The library's files, never the standard streams: those leave their descriptors without close-on-exec.)
  (void)write_file_atomic(folder_ / "dialog-request.json", request.dump(2, ' ', false, Json::error_handler_t::replace));
  std::filesystem::path answer_path = folder_ / "dialog-answer.json";
  // Nothing waits for an answer: the file must be there already, and when it can't be read the
  // dialog yields null.
  auto text = read_file(answer_path, limits::kBridgeMessageBytes);
  if (!text) {
    done(Json(nullptr));
    return true;
  }
  std::error_code ec;
  // Removed before parsing, so even a malformed answer isn't met again by the next dialog; a
  // failed removal is ignored.
  std::filesystem::remove(answer_path, ec);
  // With exceptions off, bad JSON comes back as a discarded value.
  Json answer = Json::parse(*text, nullptr, false);
  if (answer.is_discarded())
    done(tl::unexpected(AppError::shell("dialog-answer.json não é JSON válido").display()));
  else
    done(answer);
  return true;
}

}  // namespace sk
