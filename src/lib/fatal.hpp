// Fatal internal errors (broken invariants). They are not AppErrors: they end the operation, are
// recorded by the crash hook, and are caught at task, command and thread boundaries.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include "lib/source_location.hpp"
#include <string>

namespace sk {

class FatalError : public std::exception {
 public:
  FatalError(std::string message, SourceLocation loc) : message_(std::move(message)), loc_(loc) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const SourceLocation& location() const { return loc_; }

 private:
  std::string message_;
  SourceLocation loc_;
};

// Signature of the process-wide hook: location, message.
using FatalHook = std::function<void(const SourceLocation&, const std::string&)>;

// Reports the failure to the installed hook, then throws FatalError.
[[noreturn]] void fatal(std::string message, SourceLocation loc = SourceLocation::current());

// Runs the installed hook without throwing (for failures caught as foreign exceptions at a boundary).
void report_fatal(const std::string& message, SourceLocation loc);

// Reports the failure to the installed hook and ends the process with exit code 101, the code of a
// fatal error. For the process entry and for callbacks of C libraries, where nothing may unwind.
[[noreturn]] void fatal_exit(const std::string& message, SourceLocation loc = SourceLocation::current());

// Installs a hook; returns the previous one (the default hook writes to standard error).
FatalHook set_fatal_hook(FatalHook hook);
FatalHook default_fatal_hook();

// The crash-log hook: appends an entry to `log_path` (a private regular file; past
// limits::kCrashLogBytes its older entries are dropped), then calls `previous`.
FatalHook make_crash_hook(std::filesystem::path log_path, FatalHook previous);
// The entry text (exposed for tests): header, failure text, trace, two line feeds.
std::string crash_entry(int64_t unix_seconds, const SourceLocation& loc, const std::string& message,
                        const std::string& trace);
std::string current_stack_trace();

// Runs fn; a FatalError or any other exception escaping it is reported (foreign ones through the
// hook) and swallowed. Returns false when fn ended that way.
bool run_guarded(const std::function<void()>& fn, SourceLocation loc = SourceLocation::current());

}  // namespace sk
