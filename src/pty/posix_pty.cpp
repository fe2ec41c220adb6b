// The pseudo-terminal layer over a POSIX pseudo-terminal pair.
//
// The console is the master side; children run on the slave side in a session of their own with the
// slave as controlling terminal. Closing the console is signalled to its readers through a pipe, so
// that a reader drains what is left and then reports the end even while some process still holds
// the slave side open.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "lib/guarded.hpp"
#include "port/pty.hpp"

extern char** environ;

namespace sk::pty {

namespace {

std::string os_text(int err) { return std::generic_category().message(err); }
tl::unexpected<std::string> os_fail(std::string_view what, int err) {
  return tl::unexpected<std::string>(std::string(what) + ": " + os_text(err));
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

PtyResult<Fd> dup_cloexec(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return os_fail("dup", errno);
  return Fd(d);
}

// The read end of the pipe whose write end the console holds: it reads as ended once the console
// is closed.
struct CloseSignal {
  Fd read_end;
};

class PosixReader final : public PtyReader {
 public:
  PosixReader(Fd master, std::shared_ptr<CloseSignal> closed) : master_(std::move(master)), closed_(std::move(closed)) {}

  PtyResult<size_t> read(std::span<uint8_t> buf) override {
    for (;;) {
      pollfd fds[2] = {{master_.get(), POLLIN, 0}, {closed_->read_end.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_fail("poll", errno);
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t got = ::read(master_.get(), buf.data(), buf.size());
        if (got >= 0) return size_t(got);
        if (errno == EINTR || errno == EAGAIN) continue;
        // EIO: every process on the child side has closed it and the output is read to its end.
        if (errno == EIO) return size_t(0);
        return os_fail("read", errno);
      }
      if (fds[0].revents & POLLNVAL) return tl::unexpected<std::string>("read: invalid descriptor");
      if (fds[1].revents) return size_t(0);  // the console is closed and nothing is left to read
    }
  }

 private:
  Fd master_;
  std::shared_ptr<CloseSignal> closed_;
};

class PosixWriter final : public PtyWriter {
 public:
  explicit PosixWriter(Fd master) : master_(std::move(master)) {}

  PtyStatus write_all(std::span<const uint8_t> bytes) override {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(master_.get(), bytes.data() + off, bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_fail("write", errno);
      }
      off += size_t(n);
    }
    return {};
  }
  // Writes reach the terminal at once: nothing is buffered here.
  PtyStatus flush() override { return {}; }

 private:
  Fd master_;
};

struct ChildState {
  bool reaped = false;
  bool killed = false;
};

class PosixKiller final : public ChildKiller {
 public:
  PosixKiller(pid_t pid, std::shared_ptr<Guarded<ChildState>> state) : pid_(pid), state_(std::move(state)) {}
  void kill() override {
    state_->with([&](ChildState& s) {
      // Once reaped, the process id may belong to someone else.
      if (s.reaped) return;
      s.killed = true;
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);  // before the child has made its own process group
    });
  }

 private:
  pid_t pid_;
  std::shared_ptr<Guarded<ChildState>> state_;
};

class PosixChild final : public Child {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid), state_(std::make_shared<Guarded<ChildState>>()) {}
  ~PosixChild() override {
    state_->with([&](ChildState& s) {
      if (!s.reaped && ::waitpid(pid_, nullptr, WNOHANG) == pid_) s.reaped = true;
    });
  }

  PtyResult<uint32_t> wait() override {
    // Wait without reaping, so that a killer never signals a reused process id.
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) == 0) break;
      if (errno != EINTR) return os_fail("wait", errno);
    }
    return state_->with([&](ChildState& s) -> PtyResult<uint32_t> {
      siginfo_t done{};
      int r;
      do r = ::waitid(P_PID, id_t(pid_), &done, WEXITED);
      while (r < 0 && errno == EINTR);
      if (r < 0) return os_fail("wait", errno);
      s.reaped = true;
      if (done.si_code == CLD_EXITED) return uint32_t(done.si_status);
      if (s.killed) return uint32_t(1);
      return uint32_t(128 + done.si_status);
    });
  }

  std::unique_ptr<ChildKiller> killer() override { return std::make_unique<PosixKiller>(pid_, state_); }
  int pid() const override { return pid_; }

 private:
  pid_t pid_;
  std::shared_ptr<Guarded<ChildState>> state_;
};

// The environment of a new command: ours, with the command's variables replacing same-named ones.
std::vector<std::string> command_env(const CommandSpec& cmd) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& [n, v] : cmd.env_set)
      if (n == name) replaced = true;
    if (!replaced) out.emplace_back(kv);
  }
  for (const auto& [n, v] : cmd.env_set) out.push_back(n + "=" + v);
  return out;
}

std::string env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& kv : env)
    if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 && kv[name.size()] == '=')
      return kv.substr(name.size() + 1);
  return {};
}

// The program's path: as given when it names a folder, else the first executable file of that name
// along PATH.
// `err` tells why none was found.
std::optional<std::string> find_program(const std::string& program, const std::vector<std::string>& env, int& err) {
  err = ENOENT;
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  std::string path = env_value(env, "PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(cand.c_str(), X_OK) == 0) return cand;
      err = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// The command as a line, for error texts.
std::string render_command(const CommandSpec& cmd) {
  auto quote = [](const std::string& a) {
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
    std::string q = "\"";
    for (char c : a) {
      if (c == '"') q += '\\';
      q += c;
    }
    return q + "\"";
  };
  std::string line = quote(cmd.program);
  for (const auto& a : cmd.args) line += " " + quote(a);
  return line;
}

void close_from(int first, int last) {
  if (first > last) return;
  if (::syscall(SYS_close_range, unsigned(first), unsigned(last), 0u) == 0) return;
  for (int fd = first; fd <= last && fd < 65536; ++fd) ::close(fd);
}

class PosixChildSide final : public ChildSide {
 public:
  explicit PosixChildSide(Fd slave) : slave_(std::move(slave)) {}

  PtyResult<std::unique_ptr<Child>> spawn(const CommandSpec& cmd) override {
    std::vector<std::string> env = command_env(cmd);
    std::string cwd;
    {
      std::error_code ec;
      cwd = std::filesystem::current_path(ec).string();
    }
    auto failure = [&](int err) {
      return tl::unexpected<std::string>("failed to start `" + render_command(cmd) + "` in cwd `" + cwd +
                                         "`: " + os_text(err));
    };
    int lookup_err = 0;
    auto path = find_program(cmd.program, env, lookup_err);
    if (!path) return failure(lookup_err);

    // Everything the child needs is built before the fork: after it, only async-signal-safe calls.
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(cmd.program.c_str()));
    for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);

    int errpipe[2];
    if (::pipe2(errpipe, O_CLOEXEC) != 0) return failure(errno);
    Fd err_r(errpipe[0]), err_w(errpipe[1]);
    const int slave = slave_.get(), ew = err_w.get();
    const char* exe = path->c_str();

    pid_t pid = ::fork();
    if (pid < 0) return failure(errno);
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      const int lo = ew < 3 ? 3 : ew;
      close_from(3, lo - 1);
      close_from(lo + 1, INT_MAX);
      ::execve(exe, argv.data(), envp.data());
      int e = errno;
      [[maybe_unused]] ssize_t w = ::write(ew, &e, sizeof e);
      ::_exit(127);
    }
    err_w.reset();
    int child_err = 0;
    ssize_t got;
    do got = ::read(err_r.get(), &child_err, sizeof child_err);
    while (got < 0 && errno == EINTR);
    if (got == ssize_t(sizeof child_err)) {
      ::waitpid(pid, nullptr, 0);
      return failure(child_err);
    }
    return std::unique_ptr<Child>(std::make_unique<PosixChild>(pid));
  }

 private:
  Fd slave_;
};

class PosixConsole final : public PseudoConsole {
 public:
  PosixConsole(Fd master, Fd close_w, std::shared_ptr<CloseSignal> closed)
      : closed_(std::move(closed)), close_w_(std::move(close_w)), master_(std::move(master)) {}

  PtyStatus resize(PtySize size) override {
    winsize ws{};
    ws.ws_col = size.cols;
    ws.ws_row = size.rows;
    if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return os_fail("resize", errno);
    return {};
  }
  PtyResult<std::unique_ptr<PtyReader>> clone_reader() override {
    auto d = dup_cloexec(master_.get());
    if (!d) return tl::unexpected(d.error());
    return std::unique_ptr<PtyReader>(std::make_unique<PosixReader>(std::move(*d), closed_));
  }
  PtyResult<std::unique_ptr<PtyWriter>> take_writer() override {
    if (writer_taken_) return tl::unexpected<std::string>("the console's writer was already taken");
    auto d = dup_cloexec(master_.get());
    if (!d) return tl::unexpected(d.error());
    writer_taken_ = true;
    return std::unique_ptr<PtyWriter>(std::make_unique<PosixWriter>(std::move(*d)));
  }

 private:
  // Released in reverse order: the master first, then the write end that tells the readers.
  std::shared_ptr<CloseSignal> closed_;
  Fd close_w_;
  Fd master_;
  bool writer_taken_ = false;
};

}  // namespace

PtyResult<PtyPair> open_pty(PtySize size) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return os_fail("posix_openpt", errno);
  if (::grantpt(master.get()) != 0) return os_fail("grantpt", errno);
  if (::unlockpt(master.get()) != 0) return os_fail("unlockpt", errno);
  char name[128];
  if (int e = ::ptsname_r(master.get(), name, sizeof name); e != 0) return os_fail("ptsname", e);
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return os_fail(std::string("open ") + name, errno);
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return os_fail("resize", errno);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return os_fail("pipe", errno);
  auto closed = std::make_shared<CloseSignal>();
  closed->read_end = Fd(p[0]);
  PtyPair pair;
  pair.console = std::make_unique<PosixConsole>(std::move(master), Fd(p[1]), std::move(closed));
  pair.child_side = std::make_unique<PosixChildSide>(std::move(slave));
  return pair;
}

}  // namespace sk::pty
