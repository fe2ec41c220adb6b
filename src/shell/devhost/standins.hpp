// Test stand-ins for the window facilities the development host has no native form of: the file
// dialogs and the clipboard. They exist only when SKARVEL_DEVHOST_STANDINS names a folder:
// - dialog.open / dialog.save write their request ({"op", "args"}) to <folder>/dialog-request.json and
//   answer the JSON value in <folder>/dialog-answer.json, which is consumed (removed) by the answer;
//   without that file the dialog answers null, as a cancelled dialog does;
// - clipboard.writeText keeps the text in memory and clipboard.readText answers it.
// Any other operation, and every operation without the variable, is unavailable as before.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "dispatch/dispatcher.hpp"
#include "lib/json.hpp"
#include "lib/secret_string.hpp"

namespace sk {

class DevhostStandins {
 public:
  // The folder from SKARVEL_DEVHOST_STANDINS, or none.
  static std::optional<std::filesystem::path> folder_from_environment();

  explicit DevhostStandins(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Answers the operation when it has a stand-in; false when it has none.
  bool handle(const std::string& op, const Json& args, const std::function<void(CmdResult)>& done);

 private:
  std::filesystem::path folder_;
  SecretString clipboard_;  // what is copied may be a password: wiped when replaced
};

}  // namespace sk
