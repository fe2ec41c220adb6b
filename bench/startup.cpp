// Start-up against bare programs showing the same page, in interleaved rounds:
//   - the development host from its start to its ready line, against a bare libsoup server that
//     serves the same interface files and prints its ready line (bench/reference/soup_page_server.c);
//   - the desktop program from its start to its window mapped on a private X display, against a bare
//     GTK window with a WebKitGTK view loading the same files (bench/reference/webkit_page_window.c),
//     when Xvfb is there.
// Each program is started fresh per round and ended after it; the shared libraries mapped into its
// process (/proc/PID/maps) are counted at the ready line or the mapping.
//   bench_startup [ROUNDS [PROGRAM_FOLDER]]   (the folder of skarvel-devhost and velmora; this build's
//                                             by default)
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/build_paths.hpp"
#include "config/app_config.hpp"
#include "tests/fixtures/server.hpp"

// After the fixtures: Xlib's macros would change GoogleTest's headers.
#include <X11/Xlib.h>

using namespace sk::testing;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kDist = source_path("/ui/dist");

// The distinct shared objects mapped into a process.
size_t mapped_libraries(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libs;
  std::string line;
  while (std::getline(in, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    auto base = path.substr(path.rfind('/') + 1);
    if (base.find(".so") != std::string::npos) libs.insert(path);
  }
  return libs.size();
}

struct Sample {
  double ms = 0;
  size_t libraries = 0;
};

// Starts argv and waits for the line starting with `ready`.
Sample until_ready_line(const std::vector<std::string>& argv, const std::string& ready, const EnvChanges& env) {
  auto start = Clock::now();
  Child c = Child::start(argv, env, true);
  for (;;) {
    auto line = c.read_line(std::chrono::seconds(60));
    if (!line) throw std::runtime_error(argv[0] + " printed no ready line");
    if (line->rfind(ready, 0) == 0) break;
  }
  Sample s;
  s.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  s.libraries = mapped_libraries(c.pid());
  c.stop();
  return s;
}

// A connection to the X display that sees every top-level window being mapped.
class MapWatch {
 public:
  explicit MapWatch(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) throw std::runtime_error("cannot open display " + display);
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    XSync(d_, True);
  }
  ~MapWatch() { XCloseDisplay(d_); }
  void drain() {
    XSync(d_, False);
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
    }
  }
  // Waits for a top-level window titled `title` to be mapped.
  bool wait_mapped(const std::string& title, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type != MapNotify || e.xmap.override_redirect) continue;
        char* name = nullptr;
        if (XFetchName(d_, e.xmap.window, &name) && name) {
          bool match = title == name;
          XFree(name);
          if (match) return true;
        }
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    return false;
  }

 private:
  Display* d_;
};

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

Sample until_mapped(MapWatch& watch, const std::vector<std::string>& argv, const std::string& title,
                    const EnvChanges& env) {
  watch.drain();
  auto start = Clock::now();
  Child c = Child::start(argv, env);
  if (!watch.wait_mapped(title, std::chrono::seconds(60))) throw std::runtime_error(argv[0] + " mapped no window");
  Sample s;
  s.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  s.libraries = mapped_libraries(c.pid());
  c.stop();
  return s;
}

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const char* what, const char* ours_name, const char* ref_name, const std::vector<Sample>& ours,
            const std::vector<Sample>& ref) {
  std::vector<double> a, b, ratio;
  std::vector<size_t> la, lb;
  for (size_t i = 0; i < ours.size(); ++i) {
    a.push_back(ours[i].ms);
    b.push_back(ref[i].ms);
    ratio.push_back(ours[i].ms / ref[i].ms);
    la.push_back(ours[i].libraries);
    lb.push_back(ref[i].libraries);
  }
  auto line = [](const char* name, std::vector<double> v) {
    std::printf("  %-22s min %8.1f  median %8.1f  max %8.1f ms\n", name, *std::min_element(v.begin(), v.end()),
                median(v), *std::max_element(v.begin(), v.end()));
  };
  std::printf("%s (%zu interleaved rounds)\n", what, ours.size());
  line(ours_name, a);
  line(ref_name, b);
  std::printf("  %-22s min %8.2f  median %8.2f  max %8.2f\n", "ratio (ours / bare)",
              *std::min_element(ratio.begin(), ratio.end()), median(ratio), *std::max_element(ratio.begin(), ratio.end()));
  std::printf("  shared libraries mapped: %zu (%s) against %zu (%s), %+lld\n", median(la), ours_name, median(lb),
              ref_name, (long long)median(la) - (long long)median(lb));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::string programs = argc > 2 ? std::string(argv[2]) : binary_path();
  const std::string devhost = programs + "/skarvel-devhost", velmora = programs + "/velmora";
  TempDir dir("bench-startup");
  for (const char* sub : {"data", "run", "cache", "config", "home"}) std::filesystem::create_directories(dir / sub);
  ::chmod((dir / "run").c_str(), 0700);
  EnvChanges common = {
      {"XDG_DATA_HOME", (dir / "data").string()},   {"XDG_CACHE_HOME", (dir / "cache").string()},
      {"XDG_CONFIG_HOME", (dir / "config").string()}, {"XDG_RUNTIME_DIR", (dir / "run").string()},
      {"HOME", (dir / "home").string()},             {"NO_AT_BRIDGE", "1"},
      {"GTK_A11Y", "none"},                          {"ASAN_OPTIONS", "detect_leaks=0"},
  };

  {
    std::vector<Sample> ours, ref;
    // One unmeasured start of each first: the page cache holds both programs from then on.
    until_ready_line({devhost}, "skarvel-devhost listening on ", common);
    until_ready_line({SKARVEL_SOUP_PAGE_SERVER, kDist}, "soup_page_server listening on ", common);
    for (int i = 0; i < rounds; ++i) {
      ours.push_back(until_ready_line({devhost}, "skarvel-devhost listening on ", common));
      ref.push_back(until_ready_line({SKARVEL_SOUP_PAGE_SERVER, kDist}, "soup_page_server listening on ", common));
    }
    report("development host: start to the ready line", "skarvel-devhost", "bare libsoup server", ours, ref);
  }

  if (!std::filesystem::exists("/usr/bin/Xvfb")) {
    std::printf("desktop window: skipped (no Xvfb)\n");
    return 0;
  }
  XSetErrorHandler(ignore_x_error);
  XDisplay display;
  SessionBus bus;
  EnvChanges env = common;
  env["DISPLAY"] = display.name();
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  env["GDK_BACKEND"] = "x11";
  env["WAYLAND_DISPLAY"] = std::nullopt;
  sk::WindowConfig window;
  std::vector<std::string> desktop = {velmora};
  std::vector<std::string> bare = {SKARVEL_WEBKIT_PAGE_WINDOW, kDist, window.title, std::to_string(window.width),
                                   std::to_string(window.height)};
  MapWatch watch(display.name());
  std::vector<Sample> ours, ref;
  until_mapped(watch, desktop, window.title, env);
  until_mapped(watch, bare, window.title, env);
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(until_mapped(watch, desktop, window.title, env));
    ref.push_back(until_mapped(watch, bare, window.title, env));
  }
  report("desktop window: start to the window mapped", "velmora", "bare WebKitGTK window", ours, ref);
  return 0;
}
