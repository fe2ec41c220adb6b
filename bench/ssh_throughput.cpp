// Output throughput of an SSH terminal session: bytes per second of a large output through ssh_open
// to its event channel (base64 and JSON included), against OpenSSH's `ssh host cmd > /dev/null` in
// the same run. Prints both rates and their ratio.
#include <chrono>
#include <cstdio>
#include <future>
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

  // OpenSSH.
  std::string ref = "ssh -q -T -i " + shell_quote(key.string()) +
                    " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -p " +
                    std::to_string(server.port()) + " root@127.0.0.1 " + shell_quote(cmd) + " > /dev/null";
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(ref.c_str()) != 0) return 1;
  double ref_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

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
  std::string line = "stty raw -echo; " + cmd + "; exit\n";
  run.data.assign(line.begin(), line.end());
  auto t1 = std::chrono::steady_clock::now();
  send_to_session("bench", run);
  wait_until([&] { return ch->closed.load(); });
  double ours_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  size_t got = ch->bytes.load() - before;

  double ref_rate = double(kBytes) / ref_s / 1e6, ours_rate = double(got) / ours_s / 1e6;
  std::printf("openssh: %.1f MB/s (%zu bytes in %.2f s)\n", ref_rate, kBytes, ref_s);
  std::printf("ssh_open: %.1f MB/s (%zu bytes in %.2f s)\n", ours_rate, got, ours_s);
  std::printf("ratio ssh_open/openssh: %.2f\n", ours_rate / ref_rate);
  server.stop();
  fs::remove_all(root);
  std::fflush(stdout);
  std::_Exit(0);
}
