// The pseudo-terminal layer: a console of a size in character cells, a child process started on it,
// the console's output reader and input writer, and the means to end the child. The POSIX build
// implements it over a pseudo-terminal pair (posix_pty.cpp); a Windows build would implement the same
// interface over the system's pseudo console.
//
// Errors are the layer's display texts.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace sk::pty {

template <class T>
using PtyResult = tl::expected<T, std::string>;
using PtyStatus = tl::expected<void, std::string>;

struct PtySize {
  uint16_t cols = 80;
  uint16_t rows = 24;
};

// Each value held within 1 and 65535.
constexpr uint16_t clamp_cells(uint32_t v) { return v == 0 ? 1 : v > 65535 ? 65535 : uint16_t(v); }
constexpr PtySize clamp_size(uint32_t cols, uint32_t rows) { return PtySize{clamp_cells(cols), clamp_cells(rows)}; }

// A command to start: the program (looked up along the PATH of the command's environment when it
// names no folder), its arguments in order, and variables laid over the process's own environment.
struct CommandSpec {
  explicit CommandSpec(std::string program) : program(std::move(program)) {}
  CommandSpec& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  CommandSpec& env(std::string name, std::string value) {
    env_set.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env_set;
};

// Ends a child and everything in its process group; the child's exit code then reads 1. Ending a
// child that has already ended has no effect.
class ChildKiller {
 public:
  virtual ~ChildKiller() = default;
  virtual void kill() = 0;
};

class Child {
 public:
  virtual ~Child() = default;
  // Waits, without a time limit, for the child to end; its exit code (128 + the signal number for a
  // child ended by a signal that no killer sent).
  virtual PtyResult<uint32_t> wait() = 0;
  virtual std::unique_ptr<ChildKiller> killer() = 0;
  virtual int pid() const = 0;
};

// Reads the console's output; usable on a thread of its own.
class PtyReader {
 public:
  virtual ~PtyReader() = default;
  // Waits until output is there; 0 once the output has ended (the console closed and drained, or
  // every process on its child side gone).
  virtual PtyResult<size_t> read(std::span<uint8_t> buf) = 0;
};

// Writes the console's input.
class PtyWriter {
 public:
  virtual ~PtyWriter() = default;
  virtual PtyStatus write_all(std::span<const uint8_t> bytes) = 0;
  virtual PtyStatus flush() = 0;
};

// The child side of a console: children are started on it. Released once the child runs.
class ChildSide {
 public:
  virtual ~ChildSide() = default;
  virtual PtyResult<std::unique_ptr<Child>> spawn(const CommandSpec& cmd) = 0;
};

// The console. Releasing it closes it: a reader then drains what is left and reports the end.
class PseudoConsole {
 public:
  virtual ~PseudoConsole() = default;
  virtual PtyStatus resize(PtySize size) = 0;
  virtual PtyResult<std::unique_ptr<PtyReader>> clone_reader() = 0;
  // Once only.
  virtual PtyResult<std::unique_ptr<PtyWriter>> take_writer() = 0;
};

struct PtyPair {
  std::unique_ptr<PseudoConsole> console;
  std::unique_ptr<ChildSide> child_side;
};

// Opens a console of the given size.
PtyResult<PtyPair> open_pty(PtySize size);

}  // namespace sk::pty
