// Output throughput of an SSH terminal session through the development host to a WebSocket client,
// against OpenSSH's `ssh -tt` running the same command in the same kind of pseudo-terminal, in
// interleaved rounds. The client here plays the page: it opens the session over the bridge, answers
// the trust prompt, and counts the output bytes of each message from the length of its base64 (its
// own work is not counted). Both sides are timed from the typed command to the session's end, after
// the connection and the login; the CPU seconds per GiB are those of the devhost process (from /proc
// at both ends) and of ssh (as in bench_ssh_throughput). Usage: bench_devhost_throughput [rounds] [MiB].
#include <regex>

#include "bench/terminal_reference.hpp"
#include "tests/fixtures/process.hpp"
#include "tests/fixtures/ws_client.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

struct DevHostProcess {
  Child child;
  uint16_t port = 0;
  std::string token;

  explicit DevHostProcess(const fs::path& root) {
    fs::path exe = fs::read_symlink("/proc/self/exe").parent_path() / "skarvel-devhost";
    child = Child::start({exe.string(), "--port", "0"},
                         {{"XDG_DATA_HOME", (root / "data").string()}, {"HOME", (root / "home").string()}},
                         /*capture_stdout=*/true);
    std::string line = child.read_line(std::chrono::seconds(120)).value_or("");
    std::smatch m;
    static const std::regex ready(R"(^skarvel-devhost listening on http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)$)");
    if (!std::regex_match(line, m, ready)) {
      std::fprintf(stderr, "no ready line from %s: %s\n", exe.c_str(), line.c_str());
      std::exit(1);
    }
    port = uint16_t(std::stoi(m[1]));
    token = m[2];
  }
};

bench::Run run_ours(DevHostProcess& host, uint16_t ssh_port, const fs::path& key, const std::string& line, int round) {
  WsClient ws;
  std::string origin = "http://127.0.0.1:" + std::to_string(host.port);
  if (ws.connect(host.port, "/bridge?token=" + host.token, origin) != 101) std::exit(1);
  bench::CountingPage page;
  // Reads messages until `done`, answering trust prompts with acceptance.
  auto read_until = [&](const std::function<bool()>& done) {
    while (!done()) {
      auto m = ws.next(std::chrono::seconds(120));
      if (!m || m->opcode == 8) std::exit(1);
      if (m->data.starts_with(R"({"t":"event","event":"ssh://hostkey")")) {
        auto ev = Json::parse(m->data);
        ws.send_text(bench::invoke_text(9, "hostkey_respond",
                                        {{"requestId", ev["payload"]["requestId"]}, {"accept", true}}));
        continue;
      }
      page.on_text(m->data);
    }
  };
  ws.send_text(R"({"t":"listen","event":"ssh://hostkey"})");
  std::string id = "bench-" + std::to_string(round);
  ws.send_text(bench::invoke_text(1, "ssh_open", bench::open_args(id, ssh_port, key)));
  read_until([&] { return page.failures > 0 || page.opened.load(); });
  if (page.failures) std::exit(1);
  ws.send_text(bench::invoke_text(2, "ssh_write", bench::write_args(id, bench::kReadyTyped)));
  read_until([&] { return page.ready.load(); });
  size_t before = page.bytes.load(), messages_before = page.messages.load();
  bench::Run r;
  double cpu0 = bench::process_cpu_seconds(host.child.pid());
  auto t0 = std::chrono::steady_clock::now();
  ws.send_text(bench::invoke_text(3, "ssh_write", bench::write_args(id, line)));
  read_until([&] { return page.closed.load(); });
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = bench::process_cpu_seconds(host.child.pid()) - cpu0;
  r.bytes = page.bytes.load() - before;
  r.pieces = page.messages.load() - messages_before;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  auto plan = bench::plan_from(argc, argv);
  auto root = fs::temp_directory_path() / ("skarvel-bench-devhost-" + std::to_string(::getpid()));
  fs::create_directories(root / "data");
  fs::create_directories(root / "home");
  DevHostProcess host(root);

  bench::BenchServer server(root);
  bench::run_rounds(plan, server, "devhost", [&](const std::string& line, int round) {
    return run_ours(host, server.sshd.port(), server.key, line, round);
  });
  server.sshd.stop();
  host.child.stop();
  fs::remove_all(root);
  std::fflush(stdout);
  std::_Exit(0);
}
