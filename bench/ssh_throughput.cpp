// Output throughput of an SSH terminal session: a large output through ssh_open to its event channel
// (base64 and JSON included), against OpenSSH's `ssh -tt` running the same command in the same run.
// Both sides are timed from the typed command to the session's end, after the connection and the
// login, and both count the CPU seconds of the client per GiB (ssh: its user and system time from
// /proc at the typed command and from getrusage of the waited child; ours: getrusage of this process).
// Prints rates, CPU per GiB and the ratios.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "lib/base64.hpp"
#include "support/headless/headless_shell.hpp"
#include "ssh/terminal.hpp"
#include "tests/fixtures/accept_host_keys.hpp"
#include "tests/fixtures/sshd.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

constexpr size_t kBytes = 200u << 20;

// Counts the output bytes of data events and notices the closing one.
class CountingChannel final : public PageChannel {
 public:
  void send(const Json& m) override {
    if (m["type"] == "data") {
      const auto& s = m["data"].get_ref<const std::string&>();
      size_t n = s.size() / 4 * 3;
      if (!s.empty() && s[s.size() - 1] == '=') --n;
      if (s.size() > 1 && s[s.size() - 2] == '=') --n;
      bytes += n;
      if (!ready && s.size() < 4096) {
        auto d = base64_decode(s);
        if (d && std::string(d->begin(), d->end()).find("PRONTO7") != std::string::npos) ready = true;
      }
    } else {
      closed = true;
    }
  }
  void send_bytes(std::vector<uint8_t>) override {}
  std::atomic<size_t> bytes{0};
  std::atomic<bool> ready{false}, closed{false};
};

Task<void> open(SshOpenArgs args, PageChannelPtr ch, std::promise<Status>* done) {
  auto r = co_await ssh_open(std::move(args), ch);
  done->set_value(std::move(r));
}

double cpu_seconds(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double self_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return cpu_seconds(u);
}

// User and system time of a running process, from /proc/<pid>/stat.
double proc_cpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct Run {
  double seconds = 0, cpu = 0;
  size_t bytes = 0;
};

// `ssh -tt` with pipes for its input and output: waits for the shell's answer to a first line, then
// types the command and reads to the end.
Run run_openssh(const fs::path& key, uint16_t port, const std::string& line) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    std::string p = std::to_string(port);
    ::execlp("ssh", "ssh", "-q", "-tt", "-i", key.c_str(), "-o", "StrictHostKeyChecking=no", "-o",
             "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-p", p.c_str(), "root@127.0.0.1", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  auto type = [&](const std::string& text) { [[maybe_unused]] auto n = ::write(in[1], text.data(), text.size()); };
  type("echo PRONTO$((7))\n");
  std::vector<char> buf(256 * 1024);
  std::string seen;
  while (seen.find("PRONTO7") == std::string::npos) {
    auto n = ::read(out[0], buf.data(), buf.size());
    if (n <= 0) std::exit(1);
    seen.append(buf.data(), size_t(n));
  }
  Run r;
  double cpu0 = proc_cpu(pid);
  auto t0 = std::chrono::steady_clock::now();
  type(line);
  for (;;) {
    auto n = ::read(out[0], buf.data(), buf.size());
    if (n <= 0) break;
    r.bytes += size_t(n);
  }
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = cpu_seconds(u) - cpu0;
  ::close(in[1]);
  ::close(out[0]);
  return r;
}

void wait_until(const std::function<bool()>& pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

int main() {
  auto root = fs::temp_directory_path() / ("skarvel-bench-ssh-" + std::to_string(::getpid()));
  fs::create_directories(root);
  HeadlessShell shell(root / "data", root / "home");
  if (!shell.run_setup()) return 1;
  accept_host_keys_forever(shell);

  Sshd server(root / "sshd", {});
  fs::path key = root / "id_ed25519";
  keygen(key, "ed25519");
  server.authorize(key.string() + ".pub");
  std::string cmd = "head -c " + std::to_string(kBytes) + " /dev/zero";

  std::string line = "stty raw -echo; " + cmd + "; exit\n";
  Run ref = run_openssh(key, server.port(), line);

  // ssh_open, timed from the command being typed to the session's end.
  auto node = json::read_connection_node(Json{{"id", "bench"},
                                              {"ssh", {{"host", "127.0.0.1"}, {"port", server.port()}, {"username", "root"},
                                                       {"auth", {{"method", "privateKey"}, {"keyPath", key.string()}}}}}});
  SshOpenArgs args;
  args.session_id = "bench";
  args.connection = *node;
  args.cols = 200;
  args.rows = 50;
  auto ch = std::make_shared<CountingChannel>();
  std::promise<Status> opened;
  spawn_task(open(args, ch, &opened));
  if (!opened.get_future().get()) return 1;
  SessionMsg hello;
  hello.data = {'e', 'c', 'h', 'o', ' ', 'P', 'R', 'O', 'N', 'T', 'O', '$', '(', '(', '7', ')', ')', '\n'};
  send_to_session("bench", hello);
  wait_until([&] { return ch->ready.load(); });
  size_t before = ch->bytes.load();
  SessionMsg run;
  run.data.assign(line.begin(), line.end());
  Run ours;
  double cpu1 = self_cpu();
  auto t1 = std::chrono::steady_clock::now();
  send_to_session("bench", run);
  wait_until([&] { return ch->closed.load(); });
  ours.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  ours.cpu = self_cpu() - cpu1;
  ours.bytes = ch->bytes.load() - before;

  auto rate = [](const Run& r) { return double(r.bytes) / r.seconds / 1e6; };
  auto per_gib = [](const Run& r) { return r.cpu / (double(r.bytes) / double(1u << 30)); };
  std::printf("ssh -tt:  %.1f MB/s (%zu bytes in %.2f s), %.2f CPU s/GiB\n", rate(ref), ref.bytes, ref.seconds,
              per_gib(ref));
  std::printf("ssh_open: %.1f MB/s (%zu bytes in %.2f s), %.2f CPU s/GiB\n", rate(ours), ours.bytes, ours.seconds,
              per_gib(ours));
  std::printf("ratio ssh_open/ssh -tt: speed %.2f, CPU per GiB %.2f\n", rate(ours) / rate(ref),
              per_gib(ours) / per_gib(ref));
  server.stop();
  fs::remove_all(root);
  std::fflush(stdout);
  std::_Exit(0);
}
