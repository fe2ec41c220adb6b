// The development host with the stalling library preloaded (tests/fixtures/stalling_calls.c): its
// name look-ups, flushes and binds wait the way a silent name server, a disk that stands still or a
// slow system call make them wait, until the test lets them go.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "../fixtures/process.hpp"
#include "running_devhost.hpp"

namespace sk::testing {

// Names under this suffix never resolve: their look-ups wait until the test releases them.
inline constexpr const char* kSilentNames = ".nao-responde.test";

// Look-ups of kSilentNames, flushes of files whose path holds `flushes` and binds of sockets to port
// `binds` (when not 0) wait (only while `armed` exists, when `armed_later`) until `release` exists;
// each wait is noted in `notes`. `more`: other changes to the host's environment.
struct StallingHost {
  TempDir dir{"stalls"};
  std::filesystem::path notes = dir / "notes", release = dir / "release", armed = dir / "armed";
  RunningDevHost host;

  explicit StallingHost(const std::string& flushes, bool armed_later = false, uint16_t binds = 0, EnvChanges more = {})
      : host("", false, binary_path("/skarvel-devhost"), stalling_env(flushes, armed_later, binds, std::move(more))) {}
  ~StallingHost() { let_go(); }
  void arm() { write_text(armed, "armado"); }
  void let_go() { write_text(release, "solto"); }
  // How many waits of `call` ("getaddrinfo", "fsync", "bind") have begun.
  size_t waits(const std::string& call) const {
    std::string text = "\n" + read_text_file(notes);
    size_t n = 0;
    for (size_t at = text.find("\n" + call + " "); at != std::string::npos; at = text.find("\n" + call + " ", at + 1)) ++n;
    return n;
  }
  std::filesystem::path data() const { return host.dir / "data" / "com.skarvel.app"; }

 private:
  EnvChanges stalling_env(const std::string& flushes, bool armed_later, uint16_t binds, EnvChanges env) const {
    env.insert({{"LD_PRELOAD", binary_path("/libskarvel_test_stalls.so")},
                {"SKARVEL_STALL_NAMES", std::string(kSilentNames)},
                {"SKARVEL_STALL_FSYNC", flushes},
                {"SKARVEL_STALL_BIND", binds ? std::optional<std::string>(std::to_string(binds)) : std::optional<std::string>()},
                {"SKARVEL_STALL_NOTES", notes.string()},
                {"SKARVEL_STALL_RELEASE", release.string()},
                {"SKARVEL_STALL_ARMED", armed_later ? std::optional<std::string>(armed.string()) : std::optional<std::string>()}});
    return env;
  }
};

}  // namespace sk::testing
