/*
 * Lists the WSL distributions by running wsl.exe and parsing the table it prints.
 * wsl_list_blocking hands the command to run_captured, which collects the output under a deadline,
 * and passes the bytes on only after exit code 0. They are then decoded to UTF-8, split into lines
 * and turned into one record per usable line, with the first line skipped. The calling thread is
 * blocked throughout, and a failure looks the same to the caller as an empty list.
 */
#include "pty/wsl_list.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "lib/error.hpp"
#include "lib/text.hpp"
#include "pty/local_session.hpp"

extern char** environ;

namespace sk {

// All four keys are present in the object; an unknown version is written as null.
Json wsl_distro_json(const WslDistro& d) {
  Json j = Json::object();
  j["name"] = d.name;
  j["isDefault"] = d.is_default;
  j["running"] = d.running;
  j["version"] = d.version ? Json(*d.version) : Json(nullptr);
  return j;
}

namespace {

// Picks one to four bytes by the size of c: 0x20AC takes the third branch and gives E2 82 AC.
// Surrogates are not checked here, so the caller replaces them first.
void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Complete 16-bit units only (an odd last byte is dropped); unpaired surrogates become U+FFFD.
std::string utf16le_lossy(std::span<const uint8_t> b) {
  std::string out;
  size_t units = b.size() / 2;
  auto unit = [&](size_t i) { return uint32_t(b[2 * i]) | (uint32_t(b[2 * i + 1]) << 8); };
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      uint32_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // Reached by a high surrogate with no low one after it, by a lone low surrogate and by every
    // ordinary unit.
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A decimal unsigned 32-bit number: an optional "+", then digits only.
std::optional<uint32_t> parse_u32(std::string_view s) {
  // "+2" gives 2, while "+", "-1" and "2x" give none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    // Checked after each digit, so v stays far below the 64-bit limit however long the text is.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return uint32_t(v);
}

}  // namespace

std::string decode_wsl_output(std::span<const uint8_t> b) {
  auto as_utf8 = [&] { return utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); };
  if (b.size() < 2) return as_utf8();
  if (b[0] == 0xFF && b[1] == 0xFE) return utf16le_lossy(b.subspan(2));
  // Without a mark, the high bytes of up to 16 leading units decide: "N", 0, "A", 0 is read as
  // UTF-16LE, while plain "NAME" has "A" in a high position and is read as UTF-8.
  size_t probe = std::min<size_t>(16, b.size() / 2);
  for (size_t i = 0; i < probe; ++i)
    if (b[2 * i + 1] != 0) return as_utf8();
  return utf16le_lossy(b);
}

// "* Ubuntu Running 2" gives the name Ubuntu, default, running, version 2. The name is the first
// token; any second token other than "running" means not running, and a third that is no number
// leaves the version empty.
std::optional<WslDistro> parse_wsl_list_line(std::string_view line) {
  while (!line.empty() && line.back() == '\0') line.remove_suffix(1);
  line = trim_unicode_ws_end(line);
  std::string_view rest = trim_unicode_ws_start(line);
  if (rest.empty()) return std::nullopt;
  WslDistro d;
  d.is_default = rest.front() == '*';
  while (!rest.empty() && rest.front() == '*') rest.remove_prefix(1);
  auto tokens = split_unicode_ws(rest);
  // A line holding only stars names no distribution.
  if (tokens.empty()) return std::nullopt;
  d.name = tokens[0];
  d.running = tokens.size() > 1 && eq_ignore_ascii_case(tokens[1], "running");
  if (tokens.size() > 2) d.version = parse_u32(tokens[2]);
  return d;
}

std::vector<WslDistro> parse_wsl_list_output(std::span<const uint8_t> bytes) {
  std::string text = decode_wsl_output(bytes);
  std::vector<WslDistro> out;
  std::string_view rest(text);
  bool header = true;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // The last line may lack a newline; substr then takes all that remains.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first line is dropped whatever it holds, even when it is empty.
    if (header) {
      header = false;
      continue;
    }
    if (auto d = parse_wsl_list_line(line)) out.push_back(std::move(*d));
  }
  return out;
}

namespace {

struct Captured {
  int exit_code = -1;
  std::vector<uint8_t> out;
};

// Sets the descriptor to -1, which the read loop takes as a finished stream and poll ignores.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs the program (looked up along PATH) with standard input from the null device, reads its
// standard output and standard error side by side to their end and waits for it; none when it cannot
// be started or waited for, or when it has not ended by the deadline (its process group is killed).
std::optional<Captured> run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int out_p[2], err_p[2];
  // Close-on-exec keeps other programs started meanwhile from inheriting the write ends, which
  // would delay the end of the stream.
  if (::pipe2(out_p, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(err_p, O_CLOEXEC) != 0) {
    ::close(out_p[0]);
    ::close(out_p[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_p[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and default handling, whatever this process has set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child the leader of a new group numbered by its own pid; the kill of -pid
  // below relies on this.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out_p[1]);
  ::close(err_p[1]);
  // With the parent's write ends closed, a stream ends once the child and its descendants have
  // closed theirs.
  int out_fd = out_p[0], err_fd = err_p[0];
  if (rc != 0) {
    close_fd(out_fd);
    close_fd(err_fd);
    return std::nullopt;
  }
  int pid_fd = int(::syscall(SYS_pidfd_open, pid, 0));  // -1 on an old kernel: the end is then waited for without a limit

  Captured cap;
  bool exited = false, timed_out = false;
  uint8_t buf[16384];
  // Goes on until both streams have ended and, where a pid descriptor exists, the child has exited
  // too.
  while (out_fd >= 0 || err_fd >= 0 || (pid_fd >= 0 && !exited)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {exited ? -1 : pid_fd, POLLIN, 0}};
    // The added millisecond makes up for the truncation of the time left, so 200.7 ms polls for up
    // to 201; the cap keeps the value within int.
    int n = ::poll(fds, 3, int(std::min<int64_t>(left.count() + 1, 60000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      timed_out = true;  // cannot watch the child: end it
      break;
    }
    // Both streams are drained, since a child blocked on a full error pipe would never finish.
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd : err_fd;
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        close_fd(fd);
        continue;
      }
      if (i == 0) cap.out.insert(cap.out.end(), buf, buf + got);  // standard error is never looked at
    }
    if (pid_fd >= 0 && fds[2].revents) exited = true;
  }
  close_fd(out_fd);
  close_fd(err_fd);
  if (pid_fd >= 0) ::close(pid_fd);
  // The child has not been reaped yet, so its pid cannot have passed to another process.
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  pid_t w;
  // Every started child is reaped here, killed ones included, so none stays a zombie.
  do w = ::waitpid(pid, &status, 0);
  while (w < 0 && errno == EINTR);
  // Output gathered before a timeout or a death by signal is discarded, not returned in part.
  if (timed_out || w != pid || !WIFEXITED(status)) return std::nullopt;
  cap.exit_code = WEXITSTATUS(status);
  return cap;
}

}  // namespace

std::vector<WslDistro> wsl_list_blocking(std::chrono::milliseconds deadline) {
  auto cap = run_captured({kWslProgram, "--list", "--verbose"}, deadline);
  if (!cap || cap->exit_code != 0) return {};
  return parse_wsl_list_output(cap->out);
}

}  // namespace sk
