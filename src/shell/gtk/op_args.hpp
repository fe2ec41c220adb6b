// Reading and answering the shell operations the page calls.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "dispatch/dispatcher.hpp"
#include "lib/error.hpp"
#include "lib/json.hpp"

namespace sk {

// Where an operation answers: a JSON value, or the failure text.
using OpDone = std::function<void(CmdResult)>;

// A failure of the shell, as the page reads it.
CmdResult shell_error(const std::string& text);
// Null for a success, else the failure's text.
CmdResult op_answer(const Status& status);

// The optional members of an operation's arguments: absent or null reads as not given; the first
// member of a wrong type is remembered in `bad`.
struct OpArgs {
  const std::string& op;
  const Json& args;
  std::string bad;

  const Json* find(const char* key) const;
  std::optional<std::string> text(const char* key);
  bool flag(const char* key, bool def);
  // The answer to arguments that cannot be read.
  CmdResult bad_args(const char* key) const;
};

}  // namespace sk
