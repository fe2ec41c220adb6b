// workspace_save and workspace_load as the page calls them (the message text handed to the bridge
// on the interface thread, the reply text taken from the transport), against a plain implementation
// of the same job written here, run on the interface thread as well (so both sides pay the same trip
// from this thread to it and back): parse the same message text (objects with sorted keys), validate,
// write the same bytes with the same steps (back-up of the previous file, temporary file opened
// without following links, write, fsync, rename, fsync of the folder), and for loading read the file,
// parse, validate and write the same reply text. Workspaces of 100, 1,000 and 10,000 connections
// (ten to a folder, one folder to a project); both sides write to their own folder of the same file
// system. Rounds are interleaved (the order swaps every round); prints milliseconds per call, the
// ratio ours/plain (min, median, max of the rounds) and CPU milliseconds per call (every thread of
// this process).
//
//   bench_workspace_files [rounds]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "../tests/fixtures/process.hpp"
#include "lib/json.hpp"
#include "lib/limits.hpp"
#include "bench/plain_write.hpp"
#include "bench/rounds.hpp"
#include "shell/bridge.hpp"
#include "state/app_state.hpp"
#include "support/headless/headless_shell.hpp"

using namespace sk;
using namespace sk::testing;
using sk::bench::plain_write;

namespace {

// A connection as the interface keeps it, members in the interface's order (not sorted).
Json connection(size_t i) {
  Json ssh = {{"host", fmt::format("10.0.{}.{}", i / 250, i % 250)},
              {"port", 22},
              {"username", "operador"},
              {"auth", {{"method", "privateKey"}, {"keyPath", "/home/ana/.ssh/id_ed25519"}}},
              {"keepaliveSecs", 30},
              {"connectTimeoutSecs", 15}};
  return {{"kind", "connection"},
          {"id", fmt::format("5b0c6f1e-3a1d-4c8e-9f{:02x}-{:012x}", i % 256, i)},
          {"name", fmt::format("servidor {}", i)},
          {"protocol", "ssh"},
          {"ssh", ssh},
          {"notes", "acesso pela VPN do escritório; manutenção às sextas"},
          {"terminal", {{"fontSize", 13}, {"scrollback", 10000}}},
          {"color", "#4f8cc9"}};
}

Json workspace(size_t connections) {
  Json projects = Json::array();
  for (size_t p = 0; p * 10 < connections; ++p) {
    Json children = Json::array();
    for (size_t c = p * 10; c < std::min(connections, p * 10 + 10); ++c) children.push_back(connection(c));
    Json folder = {{"kind", "folder"}, {"id", fmt::format("f{}", p)}, {"name", "produção"}, {"expanded", true},
                   {"children", children}};
    Json tunnel = {{"id", fmt::format("t{}", p)}, {"name", "banco"}, {"kind", "local"},
                   {"sshConnectionId", children[0]["id"]}, {"bindHost", "127.0.0.1"}, {"bindPort", 15432},
                   {"destHost", "db.interno"}, {"destPort", 5432}, {"startWithConnection", false}};
    projects.push_back({{"id", fmt::format("p{}", p)}, {"name", fmt::format("projeto {}", p)}, {"expanded", false},
                        {"nodes", Json::array({folder})}, {"tunnels", Json::array({tunnel})}});
  }
  Json settings = {{"terminal", {{"fontFamily", "monospace"}, {"fontSize", 13}, {"cursorBlink", true}}},
                   {"sftp", {{"showHidden", false}}},
                   {"snapshot", {{"enabled", true}, {"keep", 10}}}};
  return {{"version", 1}, {"projects", projects}, {"settings", settings}};
}

// --- the plain implementation --------------------------------------------------------------------

using PlainJson = nlohmann::json;  // objects in a std::map: members in byte order of their keys

bool plain_valid(const PlainJson& doc) {
  if (!doc.is_object()) return false;
  auto p = doc.find("projects");
  if (p == doc.end() || !p->is_array()) return false;
  auto v = doc.find("version");
  return v == doc.end() || !v->is_number_unsigned() || v->get<uint64_t>() <= 1;
}

std::string plain_read(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  struct stat st {};
  ::fstat(fd, &st);
  std::string out(size_t(st.st_size), '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n <= 0) std::abort();
    done += size_t(n);
  }
  ::close(fd);
  return out;
}

// The reply's members in the bridge's order (t, id, ok): the same text as ours.
std::string plain_reply(uint64_t id, const PlainJson& ok) {
  return fmt::format(R"({{"t":"reply","id":{},"ok":{}}})", id,
                     ok.dump(-1, ' ', false, PlainJson::error_handler_t::replace));
}

std::string plain_save(const std::filesystem::path& dir, const std::string& message) {
  PlainJson m = PlainJson::parse(message);
  PlainJson& doc = m["args"]["workspace"];
  if (!plain_valid(doc)) std::abort();
  std::string bytes = doc.dump(2, ' ', false, PlainJson::error_handler_t::replace);
  if (bytes.size() > limits::kWorkspaceFileBytes) std::abort();
  auto path = dir / "workspace.json";
  if (std::filesystem::exists(path)) plain_write(dir / "workspace.json.bak", plain_read(path));
  plain_write(path, bytes);
  return plain_reply(m["id"].get<uint64_t>(), nullptr);
}

std::string plain_load(const std::filesystem::path& dir, uint64_t id) {
  PlainJson doc = PlainJson::parse(plain_read(dir / "workspace.json"));
  if (!plain_valid(doc)) std::abort();
  return plain_reply(id, doc);
}

// --- ours: the bridge on a headless shell ---------------------------------------------------------

class Page {
 public:
  BridgeTransport transport() {
    BridgeTransport t;
    t.send_text = [this](std::string text, BacklogShare) {
      std::lock_guard lk(mutex_);
      if (keep_) last_ = std::move(text);  // a copy the real transport does not make: only when compared
      ++replies_;
      cv_.notify_all();
    };
    return t;
  }
  // Waits for the reply; its text when it was kept (else empty).
  std::string wait(size_t replies) {
    std::unique_lock lk(mutex_);
    cv_.wait(lk, [&] { return replies_ >= replies; });
    return std::exchange(last_, {});
  }
  void keep_next(bool keep) {
    std::lock_guard lk(mutex_);
    keep_ = keep;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string last_;
  bool keep_ = false;
  size_t replies_ = 0;
};

struct Ours {
  HeadlessShell& shell;
  Page page;
  std::shared_ptr<Bridge> bridge;
  size_t sent = 0;

  explicit Ours(HeadlessShell& sh) : shell(sh) {
    bridge = std::make_shared<Bridge>("main", sh.dispatcher(), page.transport());
  }
  // The reply's text when `keep`.
  std::string call(const std::string& message, bool keep = false) {
    page.keep_next(keep);
    shell.post_ui([this, &message] { bridge->on_message(message); });
    return page.wait(++sent);
  }
};

std::string save_message(uint64_t id, const Json& doc) {
  Json m = {{"t", "invoke"}, {"id", id}, {"cmd", "workspace_save"}, {"args", {{"workspace", doc}}}};
  return json::dump_compact(m);
}
std::string load_message(uint64_t id) {
  return fmt::format(R"({{"t":"invoke","id":{},"cmd":"workspace_load","args":{{}}}})", id);
}

// Runs `job` on the shell's interface thread, where the page's messages arrive, and waits for it.
template <class F>
void on_interface_thread(HeadlessShell& shell, F&& job) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  shell.post_ui([&] {
    job();
    std::lock_guard lk(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lk(m);
  cv.wait(lk, [&] { return done; });
}

struct Timed {
  double seconds = 0, cpu = 0;
};

template <class F>
Timed timed(size_t reps, F&& f) {
  double c0 = bench::self_cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < reps; ++i) f();
  Timed t;
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / double(reps);
  t.cpu = (bench::self_cpu_seconds() - c0) / double(reps);
  return t;
}

void report(const char* what, const std::vector<Timed>& ours, const std::vector<Timed>& plain) {
  std::vector<double> ratio, cpu_ratio, o_ms, p_ms, o_cpu, p_cpu;
  for (size_t i = 0; i < ours.size(); ++i) {
    ratio.push_back(ours[i].seconds / plain[i].seconds);
    cpu_ratio.push_back(ours[i].cpu / plain[i].cpu);
    o_ms.push_back(1e3 * ours[i].seconds);
    p_ms.push_back(1e3 * plain[i].seconds);
    o_cpu.push_back(1e3 * ours[i].cpu);
    p_cpu.push_back(1e3 * plain[i].cpu);
  }
  auto r = bench::spread(ratio), c = bench::spread(cpu_ratio);
  std::printf("  %-5s ms/call ours %8.3f plain %8.3f   time ours/plain min %.3f median %.3f max %.3f\n", what,
              bench::spread(o_ms).median, bench::spread(p_ms).median, r.min, r.median, r.max);
  std::printf("        CPU ms   ours %8.3f plain %8.3f   CPU  ours/plain min %.3f median %.3f max %.3f\n",
              bench::spread(o_cpu).median, bench::spread(p_cpu).median, c.min, c.median, c.max);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  TempDir dir{"bench-workspace"};
  HeadlessShell sh(dir / "data", dir / "home");
  if (!sh.run_setup()) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  auto our_dir = dir / "data" / "com.skarvel.app";
  auto plain_dir = dir / "plain";
  std::filesystem::create_directories(plain_dir);
  Ours ours(sh);
  std::printf("%d interleaved rounds; files on %s\n", rounds, dir.path().c_str());

  struct Size {
    size_t connections, save_reps, load_reps;
  };
  for (const Size& size : {Size{100, 10, 200}, Size{1000, 5, 40}, Size{10000, 2, 5}}) {
    Json doc = workspace(size.connections);
    std::string save = save_message(7, doc);
    std::string load = load_message(8);
    // Both sides write the same file and answer the same replies.
    std::string ours_saved = ours.call(save, true);
    std::string plain_saved = plain_save(plain_dir, save);
    if (ours_saved != plain_saved || plain_read(our_dir / "workspace.json") != plain_read(plain_dir / "workspace.json")) {
      std::fprintf(stderr, "the saves differ: %s / %s\n", ours_saved.c_str(), plain_saved.c_str());
      return 1;
    }
    if (ours.call(load, true) != plain_load(plain_dir, 8)) {
      std::fprintf(stderr, "the loads differ\n");
      return 1;
    }
    std::vector<Timed> os, ps, ol, pl;
    for (int r = 0; r < rounds; ++r) {
      auto ours_save = [&] { return timed(size.save_reps, [&] { ours.call(save); }); };
      auto plain_save_run = [&] {
        return timed(size.save_reps, [&] { on_interface_thread(sh, [&] { plain_save(plain_dir, save); }); });
      };
      auto ours_load = [&] { return timed(size.load_reps, [&] { ours.call(load); }); };
      auto plain_load_run = [&] {
        return timed(size.load_reps, [&] { on_interface_thread(sh, [&] { plain_load(plain_dir, 8); }); });
      };
      if (r % 2 == 0) {
        os.push_back(ours_save());
        ps.push_back(plain_save_run());
        ol.push_back(ours_load());
        pl.push_back(plain_load_run());
      } else {
        ps.push_back(plain_save_run());
        os.push_back(ours_save());
        pl.push_back(plain_load_run());
        ol.push_back(ours_load());
      }
    }
    std::printf("\n%zu connections, %.2f MB file\n", size.connections,
                double(std::filesystem::file_size(our_dir / "workspace.json")) / 1e6);
    report("save", os, ps);
    report("load", ol, pl);
  }
  reset_app_state_for_tests();
  return 0;
}
