// Output throughput of an SSH terminal session: a large output through ssh_open to the page, against
// OpenSSH's `ssh -tt` running the same command in the same kind of pseudo-terminal, in interleaved
// rounds. Our side runs as the page drives it: commands and channel messages through the bridge on
// the headless shell's interface thread, whose transport counts the output bytes of each message
// text (the page's decoding is not done). Both sides are timed from the typed command to the
// session's end, after the connection and the login, and both count the CPU seconds of the client
// per GiB (ssh: its user and system time from /proc at the typed command and from getrusage of the
// waited child; ours: getrusage of this process). Usage: bench_ssh_throughput [rounds] [MiB].
#include <cstdio>

#include "bench/terminal_reference.hpp"
#include "lib/memory.hpp"
#include "shell/bridge.hpp"
#include "support/headless/headless_shell.hpp"
#include "tests/fixtures/accept_host_keys.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

bench::Run run_ours(HeadlessShell& shell, uint16_t port, const fs::path& key, const std::string& line, int round) {
  bench::CountingPage page;
  BridgeTransport transport;
  transport.send_text = [&page](std::string text, BacklogShare) { page.on_text(text); };
  auto bridge = std::make_shared<Bridge>("main", shell.dispatcher(), std::move(transport));
  auto send = [&](const std::string& text) { shell.run_on_ui([&] { bridge->on_message(text); }); };
  std::string id = "bench-" + std::to_string(round);
  send(bench::invoke_text(1, "ssh_open", bench::open_args(id, port, key)));
  bench::wait_until([&] { return page.failures > 0 || page.opened.load(); });
  if (page.failures) std::exit(1);
  send(bench::invoke_text(2, "ssh_write", bench::write_args(id, bench::kReadyTyped)));
  bench::wait_until([&] { return page.ready.load(); });
  size_t before = page.bytes.load(), messages_before = page.messages.load();
  bench::Run r;
  double cpu0 = bench::self_cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  send(bench::invoke_text(3, "ssh_write", bench::write_args(id, line)));
  bench::wait_until([&] { return page.closed.load(); });
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = bench::self_cpu_seconds() - cpu0;
  r.bytes = page.bytes.load() - before;
  r.pieces = page.messages.load() - messages_before;
  shell.run_on_ui([&] { bridge->detach(); });
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  sk::tune_allocator();  // as the programs set it
  auto plan = bench::plan_from(argc, argv);
  auto root = fs::temp_directory_path() / ("skarvel-bench-ssh-" + std::to_string(::getpid()));
  fs::create_directories(root);
  HeadlessShell shell(root / "data", root / "home");
  if (!shell.run_setup()) return 1;
  accept_host_keys_forever(shell);

  bench::BenchServer server(root);
  bench::run_rounds(plan, server, "ssh_open", [&](const std::string& line, int round) {
    return run_ours(shell, server.sshd.port(), server.key, line, round);
  });
  server.sshd.stop();
  fs::remove_all(root);
  std::fflush(stdout);
  std::_Exit(0);
}
