// What the shells of this Linux build answer alike: the user's folders by the XDG rules of
// paths.hpp, and the process's own command line. A shell derived from it states only what differs;
// the test shell fixes the folders in place of the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "port/shell.hpp"

namespace sk {

// Folders that stand in for the environment's.
struct FixedFolders {
  std::filesystem::path data_root;   // for $XDG_DATA_HOME; empty: the data folder cannot be determined
  std::filesystem::path home;        // for $HOME; the desktop folder is home / "Desktop"
  std::filesystem::path executable;  // for /proc/self/exe
};

class XdgShell : public Shell {
 public:
  // `app_identifier` names the application-data folder under the user's data root. Without fixed
  // folders every path is looked up in the environment each time it is asked for.
  XdgShell(std::string app_identifier, std::vector<std::string> args, std::optional<FixedFolders> fixed = {});

  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> home_dir() override;
  Result<std::filesystem::path> desktop_dir() override;
  std::filesystem::path executable_path() override;
  const std::vector<std::string>& process_args() const override { return args_; }

 private:
  std::string app_identifier_;
  std::vector<std::string> args_;
  std::optional<FixedFolders> fixed_;
};

}  // namespace sk
