// Download and upload speed of a 1 GiB file through sftp_download and sftp_upload, against OpenSSH's
// sftp client in the same run, both on the same server (OpenSSH's sftp-server) over 127.0.0.1.
// Local files live on /dev/shm, so that the disk takes no part. The two sides take turns going first,
// round after round. Prints, for each side, the min / median / max over the rounds of the rate and of
// the client's CPU time per GiB (ours: this process; OpenSSH: the sftp and ssh child processes), and
// the ratios of the medians.
//   bench_sftp_throughput [ROUNDS]
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/rounds.hpp"
#include "lib/memory.hpp"
#include "support/headless/headless_shell.hpp"
#include "tests/fixtures/accept_host_keys.hpp"
#include "tests/fixtures/sshd.hpp"

using namespace sk;
using namespace sk::testing;
using sk::bench::Rounds;
using sk::bench::Took;

namespace {

constexpr uint64_t kBytes = 1ull << 30;
constexpr int kDefaultRounds = 5;

Took openssh(const std::string& base, const fs::path& batch, const std::string& commands) {
  write_text(batch, commands);
  double cpu0 = sk::bench::usage_cpu_seconds(RUSAGE_CHILDREN);
  auto t0 = std::chrono::steady_clock::now();
  if (std::system((base + " -b " + shell_quote(batch.string()) + " root@127.0.0.1 >/dev/null").c_str()) != 0)
    std::_Exit(1);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), sk::bench::usage_cpu_seconds(RUSAGE_CHILDREN) - cpu0};
}

Took ours(HeadlessShell& shell, const std::string& cmd, Json args, uint32_t channel) {
  args["onProgress"] = Json{{"__channel", channel}};
  double cpu0 = sk::bench::usage_cpu_seconds(RUSAGE_SELF);
  auto t0 = std::chrono::steady_clock::now();
  auto r = shell.invoke(cmd, args, std::chrono::seconds(600));
  Took t{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), sk::bench::usage_cpu_seconds(RUSAGE_SELF) - cpu0};
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", cmd.c_str(), r.error().c_str());
    std::_Exit(1);
  }
  return t;
}
}  // namespace

int main(int argc, char** argv) {
  sk::tune_allocator();  // as the programs set it
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
  auto root = fs::temp_directory_path() / ("skarvel-bench-sftp-" + std::to_string(::getpid()));
  fs::path shm = fs::path("/dev/shm") / ("skarvel-bench-sftp-" + std::to_string(::getpid()));
  fs::create_directories(root);
  fs::create_directories(shm / "remote");
  HeadlessShell shell(root / "data", root / "home");
  if (!shell.run_setup()) return 1;
  accept_host_keys_forever(shell);

  // The subsystem's shell reads none of root's start-up files (tests/fixtures/sshd.hpp).
  Sshd server(root / "sshd", {.sftp_subsystem = "/usr/lib/openssh/sftp-server"});
  fs::path key = root / "id_ed25519";
  keygen(key, "ed25519");
  server.authorize(key.string() + ".pub");
  fs::path source = shm / "source.bin";
  sh("head -c " + std::to_string(kBytes) + " /dev/urandom > " + shell_quote(source.string()));

  std::string base = "sftp -q -i " + shell_quote(key.string()) +
                     " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -P " +
                     std::to_string(server.port());
  Json connection{{"id", "bench"},
                  {"protocol", "sftp"},
                  {"ssh",
                   {{"host", "127.0.0.1"},
                    {"port", server.port()},
                    {"username", "root"},
                    {"auth", {{"method", "privateKey"}, {"keyPath", key.string()}}}}}};
  if (!shell.invoke("files_connect", {{"sessionId", "bench"}, {"connection", connection}})) return 1;

  Rounds ref_down{kBytes}, my_down{kBytes}, ref_up{kBytes}, my_up{kBytes};
  uint32_t channel = 1;
  for (int round = 0; round < rounds; ++round) {
    fs::remove(shm / "down-openssh.bin");
    fs::remove(shm / "down-ours.bin");
    // Each round swaps who goes first.
    auto ref_download = [&] {
      ref_down.keep(openssh(base, root / "get.batch",
                            "get " + source.string() + " " + (shm / "down-openssh.bin").string() + "\n"));
    };
    auto our_download = [&] {
      my_down.keep(ours(shell, "sftp_download",
                        {{"sessionId", "bench"}, {"remote", source.string()}, {"local", (shm / "down-ours.bin").string()}},
                        channel++));
    };
    auto ref_upload = [&] {
      fs::remove(shm / "remote" / "source.bin");
      ref_up.keep(openssh(base, root / "put.batch",
                          "put " + source.string() + " " + (shm / "remote" / "source.bin").string() + "\n"));
    };
    auto our_upload = [&] {
      fs::remove(shm / "remote" / "source.bin");
      my_up.keep(ours(shell, "sftp_upload",
                      {{"sessionId", "bench"}, {"local", source.string()}, {"remoteDir", (shm / "remote").string()}},
                      channel++));
      if (fs::file_size(shm / "remote" / "source.bin") != kBytes) std::_Exit(1);
    };
    if (round % 2 == 0) {
      our_download();
      ref_download();
      our_upload();
      ref_upload();
    } else {
      ref_download();
      our_download();
      ref_upload();
      our_upload();
    }
    if (fs::file_size(shm / "down-ours.bin") != kBytes) return 1;
  }
  sk::bench::print_rounds("SFTP download", my_down, "openssh", ref_down);
  sk::bench::print_rounds("SFTP upload", my_up, "openssh", ref_up);
  server.stop();
  fs::remove_all(shm);
  fs::remove_all(root);
  std::fflush(stdout);
  std::_Exit(0);
}
