// The development host with the stalling library preloaded (tests/fixtures/stalls.hpp): its name
// look-ups, flushes and binds wait the way a silent name server, a disk that stands still or a slow
// system call make them wait, until the test lets them go.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "../fixtures/stalls.hpp"
#include "running_devhost.hpp"

namespace sk::testing {

// Flushes of files whose path holds `flushes` and binds of sockets to port `binds` (when not 0) wait
// (only while armed, when `armed_later`); `more`: other changes to the host's environment.
struct StallingHost : Stalls {
  RunningDevHost host;

  explicit StallingHost(const std::string& flushes, bool armed_later = false, uint16_t binds = 0, EnvChanges more = {})
      : host("", false, binary_path("/skarvel-devhost"), with(std::move(more), env(flushes, armed_later, binds))) {}
  ~StallingHost() { let_go(); }
  std::filesystem::path data() const { return host.dir / "data" / "com.skarvel.app"; }

 private:
  static EnvChanges with(EnvChanges more, const EnvChanges& stalls) {
    more.insert(stalls.begin(), stalls.end());
    return more;
  }
};

}  // namespace sk::testing
