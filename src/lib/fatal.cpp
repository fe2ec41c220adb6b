/*
 * Routes fatal errors through one process-wide hook and keeps a crash log of limited size. fatal()
 * reports and throws, fatal_exit() reports and ends the process, and run_guarded() stops
 * exceptions at a boundary, reporting those that are not a FatalError. With the hook from
 * make_crash_hook installed, a report becomes a log entry and then goes on to the previous hook.
 * The hook and the log file have a mutex each.
 */
#include "lib/fatal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "lib/limits.hpp"

namespace sk {

namespace {
std::mutex g_hook_mutex;
FatalHook g_hook;

// Returns a copy, so the hook runs without g_hook_mutex held and may itself call set_fatal_hook.
FatalHook installed_hook() {
  std::lock_guard lk(g_hook_mutex);
  return g_hook ? g_hook : default_fatal_hook();
}
}  // namespace

FatalHook default_fatal_hook() {
  return [](const SourceLocation& loc, const std::string& message) {
    std::string text = fmt::format("fatal error at {}:{}:{}:\n{}\n", loc.file_name(), loc.line, loc.column, message);
    (void)!::write(2, text.data(), text.size());
  };
}

FatalHook set_fatal_hook(FatalHook hook) {
  std::lock_guard lk(g_hook_mutex);
  FatalHook prev = g_hook ? std::move(g_hook) : default_fatal_hook();
  g_hook = std::move(hook);
  return prev;
}

void report_fatal(const std::string& message, SourceLocation loc) {
  auto hook = installed_hook();
  try {
    // An exception from the hook is swallowed, so fatal() still throws its FatalError and
    // fatal_exit() still exits.
    hook(loc, message);
  } catch (...) {
  }
}

void fatal(std::string message, SourceLocation loc) {
  report_fatal(message, loc);
  throw FatalError(std::move(message), loc);
}

void fatal_exit(const std::string& message, SourceLocation loc) {
  report_fatal(message, loc);
  // _Exit runs no destructors or atexit handlers and need not flush stdio, hence the explicit
  // flush.
  std::fflush(nullptr);
  std::_Exit(101);
}

std::string current_stack_trace() {
  std::ostringstream os;
  os << boost::stacktrace::stacktrace();
  return os.str();
}

std::string crash_entry(int64_t unix_seconds, const SourceLocation& loc, const std::string& message,
                        const std::string& trace) {
  // newest_entries finds entries by the start of this header; the two must change together.
  std::string out = fmt::format("=== Skarvel 0.5.1 \xE2\x80\x94 unix {} ===\n", unix_seconds);
  out += fmt::format("fatal error at {}:{}:{}", loc.file_name(), loc.line, loc.column);
  if (!message.empty()) out += ":\n" + message;
  out += "\n";
  out += trace;
  out += "\n\n";
  // Line feeds only.
  std::string clean;
  clean.reserve(out.size());
  for (char c : out)
    if (c != '\r') clean.push_back(c);
  return clean;
}

namespace {

std::mutex g_crash_log_mutex;

// The newest whole entries of the open file that fit in `budget` bytes.
std::string newest_entries(int fd, uint64_t size, uint64_t budget) {
  uint64_t from = size > budget ? size - budget : 0;
  std::string tail(size_t(size - from), '\0');
  ssize_t n = ::pread(fd, tail.data(), tail.size(), off_t(from));
  if (n <= 0) return {};
  tail.resize(size_t(n));
  if (from == 0) return tail;
  // The tail may begin inside an entry, so the text before the next header is dropped; without a
  // header nothing is kept.
  auto start = tail.find("\n=== Skarvel ");
  return start == std::string::npos ? std::string() : tail.substr(start + 1);
}

// Appends one entry; the file stays a private regular file of at most limits::kCrashLogBytes.
void append_crash_entry(const std::filesystem::path& log_path, std::string entry) {
  std::lock_guard lk(g_crash_log_mutex);
  // O_NOFOLLOW refuses a link at the name, and O_NONBLOCK keeps a FIFO there from blocking the
  // open; the fstat check then turns away whatever is not a regular file.
  int fd = ::open(log_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
  constexpr uint64_t cap = limits::kCrashLogBytes;
  if (entry.size() > cap / 2) {
    entry.resize(size_t(cap / 2) - 2);
    entry += "\n\n";
  }
  // Entry and kept tail are each at most cap / 2, so together they fit: with a cap of 1000, a
  // 900-byte file and a 200-byte entry leave at most 700 bytes.
  if (uint64_t(st.st_size) + entry.size() > cap) {
    std::string kept = newest_entries(fd, uint64_t(st.st_size), cap / 2);
    if (::ftruncate(fd, 0) == 0 && !kept.empty()) (void)!::write(fd, kept.data(), kept.size());
  }
  // One write per entry keeps entries of simultaneous failures apart (O_APPEND is atomic per write).
  (void)!::write(fd, entry.data(), entry.size());
  ::close(fd);
}

}  // namespace

FatalHook make_crash_hook(std::filesystem::path log_path, FatalHook previous) {
  return [log_path = std::move(log_path), previous = std::move(previous)](const SourceLocation& loc,
                                                                          const std::string& message) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    if (secs < 0) secs = 0;
    append_crash_entry(log_path, crash_entry(secs, loc, message, current_stack_trace()));
    // Reached even when the log could not be opened, as append_crash_entry then just returns.
    if (previous) previous(loc, message);
  };
}

bool run_guarded(const std::function<void()>& fn, SourceLocation loc) {
  try {
    fn();
    return true;
  } catch (const FatalError&) {
    return false;  // already reported when raised
  } catch (const std::exception& e) {
    report_fatal(e.what(), loc);
    return false;
  } catch (...) {
    report_fatal("unknown exception", loc);
    return false;
  }
}

}  // namespace sk
