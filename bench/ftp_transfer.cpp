// FTP and FTPS transfer throughput: a 1 GiB download and upload through files_connect, sftp_download
// and sftp_upload against vsftpd, and curl doing the same against the same server in the same run.
// Both sides connect, log in and end their session inside the timing; a download is timed until its
// file is on storage (our side file is synced before it replaces the target; curl's file is synced
// after curl ends). Every measurement starts after a sync, and the two sides take turns going first,
// round after round, on the same file and the same server. Prints, for each side, the min / median /
// max over the rounds of the rate, of the CPU time per GiB and of the context switches per MiB, and the
// ratios of the medians.
//   bench_ftp_transfer [ROUNDS] [plain|tls|explicit|implicit|both]   (tls: explicit and implicit)
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <random>

#include "bench/rounds.hpp"
#include "lib/memory.hpp"
#include "support/headless/headless_shell.hpp"
#include "tests/fixtures/accept_host_keys.hpp"
#include "tests/fixtures/ftp_servers.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

constexpr uint64_t kBytes = 1ull << 30;
constexpr int kDefaultRounds = 5;

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void fsync_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

struct Side {
  sk::bench::Rounds down{kBytes}, up{kBytes};
};

// One of our transfers: connect, transfer, disconnect.
bool ours(HeadlessShell& shell, const Json& connection, const std::string& cmd, Json args, sk::bench::Rounds& out) {
  static uint32_t channel = 0;
  ::sync();  // each side starts without the other's dirty pages to write back
  double c0 = sk::bench::usage_cpu_seconds(RUSAGE_SELF), w0 = sk::bench::usage_switches(RUSAGE_SELF), t0 = now_s();
  if (!shell.invoke("files_connect", {{"sessionId", "bench"}, {"connection", connection}})) return false;
  args["sessionId"] = "bench";
  args["onProgress"] = Json{{"__channel", ++channel}};
  auto r = shell.invoke(cmd, args, std::chrono::minutes(10));
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", cmd.c_str(), r.error().c_str());
    return false;
  }
  shell.invoke("files_disconnect", {{"sessionId", "bench"}});
  out.keep({now_s() - t0, sk::bench::usage_cpu_seconds(RUSAGE_SELF) - c0, sk::bench::usage_switches(RUSAGE_SELF) - w0});
  return true;
}

bool curl(const std::string& command, const fs::path* sync_after, sk::bench::Rounds& out) {
  ::sync();
  double c0 = sk::bench::usage_cpu_seconds(RUSAGE_CHILDREN), w0 = sk::bench::usage_switches(RUSAGE_CHILDREN), t0 = now_s();
  if (std::system(command.c_str()) != 0) return false;
  // The sync of curl's file runs here: its CPU time and switches count for curl, as ours count for us.
  double s0 = sk::bench::usage_cpu_seconds(RUSAGE_SELF), sw0 = sk::bench::usage_switches(RUSAGE_SELF);
  if (sync_after) fsync_file(*sync_after);
  double sync_cpu = sk::bench::usage_cpu_seconds(RUSAGE_SELF) - s0;
  double sync_switches = sk::bench::usage_switches(RUSAGE_SELF) - sw0;
  out.keep({now_s() - t0, sk::bench::usage_cpu_seconds(RUSAGE_CHILDREN) - c0 + sync_cpu,
            sk::bench::usage_switches(RUSAGE_CHILDREN) - w0 + sync_switches});
  return true;
}

void make_source(const fs::path& p) {
  std::vector<char> block(1 << 20);
  std::mt19937_64 rng(11);
  for (size_t i = 0; i < block.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(block.data() + i, &v, 8);
  }
  std::ofstream out(p, std::ios::binary);
  for (uint64_t i = 0; i < kBytes / block.size(); ++i) {
    block[i % block.size()] ^= char(i);  // no two blocks alike
    out.write(block.data(), std::streamsize(block.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  sk::tune_allocator();  // as the programs set it
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
  const std::string which = argc > 2 ? argv[2] : "both";
  auto root = fs::temp_directory_path() / ("skarvel-bench-ftp-" + std::to_string(::getpid()));
  fs::create_directories(root);
  HeadlessShell shell(root / "data", root / "home");
  if (!shell.run_setup()) return 1;
  accept_host_keys_forever(shell);

  const fs::path source = root / "fonte.bin";
  make_source(source);
  std::printf("file: %llu bytes\n", static_cast<unsigned long long>(kBytes));

  struct Security {
    FtpTls tls;
    const char* name;
    const char* security;  // the connection's
    const char* scheme;    // curl's
    const char* curl_tls;
  };
  for (const Security& sec : {Security{FtpTls::None, "FTP", "none", "ftp", ""},
                              Security{FtpTls::Explicit, "FTPS (explicit, TLS)", "explicit", "ftp", " --ssl-reqd -k"},
                              Security{FtpTls::Implicit, "FTPS (implicit, TLS)", "implicit", "ftps", " -k"}}) {
    const FtpTls tls = sec.tls;
    const bool chosen = which == "both" || (which == "plain" && tls == FtpTls::None) ||
                        (which == "tls" && tls != FtpTls::None) || (which == "explicit" && tls == FtpTls::Explicit) ||
                        (which == "implicit" && tls == FtpTls::Implicit);
    if (!chosen) continue;
    const char* name = sec.name;
    Vsftpd server(tls);
    fs::copy_file(source, server.pub() / "fonte.bin");
    Json connection{{"id", "bench"},
                    {"protocol", "ftp"},
                    {"ftp", {{"host", "127.0.0.1"}, {"port", server.port()}, {"security", sec.security}}}};
    const std::string url = std::string(sec.scheme) + "://127.0.0.1:" + std::to_string(server.port()) + "/pub/";
    const std::string curl_tls = sec.curl_tls;
    Side us, them;
    for (int round = 0; round < rounds; ++round) {
      fs::path mine = root / "baixado-nosso.bin", theirs = root / "baixado-curl.bin";
      // Each round swaps who goes first. Each side's file of the round before is removed just before
      // its own transfer: removed together, the first side to go would write right after 2 GiB of
      // page cache were freed, every time, and with an odd count of rounds that is ours more often.
      auto our_download = [&] {
        fs::remove(mine);
        return ours(shell, connection, "sftp_download", {{"remote", "/pub/fonte.bin"}, {"local", mine.string()}}, us.down);
      };
      auto curl_download = [&] {
        fs::remove(theirs);
        return curl("curl -s" + curl_tls + " -o " + theirs.string() + " " + url + "fonte.bin", &theirs, them.down);
      };
      if (round % 2 == 0 ? !our_download() || !curl_download() : !curl_download() || !our_download()) return 1;
      if (fs::file_size(mine) != kBytes || fs::file_size(theirs) != kBytes) return 1;
      fs::path up_mine = root / "fonte-nosso.bin", up_theirs = root / "fonte-curl.bin";
      if (!fs::exists(up_mine)) fs::create_hard_link(source, up_mine);
      if (!fs::exists(up_theirs)) fs::create_hard_link(source, up_theirs);
      auto our_upload = [&] {
        fs::remove(server.pub() / "fonte-nosso.bin");
        return ours(shell, connection, "sftp_upload", {{"local", up_mine.string()}, {"remoteDir", "/pub"}}, us.up);
      };
      auto curl_upload = [&] {
        fs::remove(server.pub() / "fonte-curl.bin");
        return curl("curl -s" + curl_tls + " -T " + up_theirs.string() + " " + url, nullptr, them.up);
      };
      if (round % 2 == 0 ? !our_upload() || !curl_upload() : !curl_upload() || !our_upload()) return 1;
      if (fs::file_size(server.pub() / "fonte-nosso.bin") != kBytes || fs::file_size(server.pub() / "fonte-curl.bin") != kBytes)
        return 1;
    }
    sk::bench::print_rounds(std::string(name) + " download", us.down, "curl", them.down);
    sk::bench::print_rounds(std::string(name) + " upload", us.up, "curl", them.up);
    std::fflush(stdout);
  }
  fs::remove_all(root);
  std::_Exit(0);
}
