// The shipped desktop program (velmora) with its embedded interface, on a private X display and
// session bus: its window is captured from the X server until the interface's first screen shows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>


#include "support/build_paths.hpp"
#include "../fixtures/server.hpp"
#include "config/app_config.hpp"

using namespace sk::testing;

namespace {

// The pixels of the top-level window titled `title`, as 0xRRGGBB values; empty while there is none.
struct Capture {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

// Windows come and go while the program starts: an X error on one of them is not ours to end on.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

Capture capture_window(const std::string& display_name, const std::string& title) {
  Capture out;
  XSetErrorHandler(ignore_x_error);
  Display* d = XOpenDisplay(display_name.c_str());
  if (!d) return out;
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && out.pixels.empty(); ++i) {
      char* name = nullptr;
      XWindowAttributes attrs;
      if (!XFetchName(d, children[i], &name) || !name) continue;
      bool match = title == name;
      XFree(name);
      if (!match || !XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
      XImage* img = XGetImage(d, children[i], 0, 0, unsigned(attrs.width), unsigned(attrs.height), AllPlanes, ZPixmap);
      if (!img) continue;
      out.width = attrs.width;
      out.height = attrs.height;
      out.pixels.reserve(size_t(out.width) * size_t(out.height));
      for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) out.pixels.push_back(uint32_t(XGetPixel(img, x, y) & 0xFFFFFF));
      XDestroyImage(img);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return out;
}

// The interface's background as 0xRRGGBB.
uint32_t interface_background() { return uint32_t(std::stoul(std::string(sk::kInterfaceBackground).substr(1), nullptr, 16)); }

// What the vault's first screen looks like with the interface's style sheet: the lock screen's
// background (#1e1e1e) over most of the window, the card (#252526) in the middle, and light text.
struct Look {
  size_t background = 0, card = 0, light = 0, total = 0;
  bool first_screen() const {
    return total > 0 && background * 10 >= total * 6 && card >= 50000 && light >= 200;
  }
  std::string describe() const {
    return std::to_string(total) + " pixels: " + std::to_string(background) + " of the background, " +
           std::to_string(card) + " of the card, " + std::to_string(light) + " light";
  }
};

Look look_of(const Capture& c) {
  Look l;
  l.total = c.pixels.size();
  for (uint32_t p : c.pixels) {
    uint32_t r = p >> 16, g = (p >> 8) & 0xFF, b = p & 0xFF;
    if (p == interface_background()) ++l.background;
    else if (p == 0x252526) ++l.card;
    else if (r >= 0xB0 && g >= 0xB0 && b >= 0xB0) ++l.light;
  }
  return l;
}

// The program on a private display and session bus, with its folders in `dir`.
struct RunningProgram {
  XDisplay display;
  SessionBus bus;
  Child app;
  explicit RunningProgram(const TempDir& dir) {
    app = Child::start({desktop_program()}, desktop_session_env(dir.path(), &display, bus));
  }
  bool ended() { return app.wait(std::chrono::milliseconds(0)).has_value(); }
};

}  // namespace

TEST(DesktopProgram, StartsWithTheInterfaceOnScreen) {
  TempDir dir("desktop-program");
  RunningProgram program(dir);

  Capture shot;
  Look look;
  bool shown = eventually(
      [&] {
        if (program.ended()) return true;
        shot = capture_window(program.display.name(), "Skarvel");
        look = look_of(shot);
        return look.first_screen();
      },
      std::chrono::seconds(90));
  ASSERT_FALSE(program.ended()) << "the program ended";
  ASSERT_TRUE(shown) << "the interface never showed: " << look.describe();
  EXPECT_EQ(shot.width, 1280);
  EXPECT_EQ(shot.height, 800);

  // The start-up made the private data folder and nothing failed.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data/com.skarvel.app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir / "data/com.skarvel.app/crash.log"));
  program.app.stop();
}

// From the moment the window is mapped until the interface shows, what is on screen is the
// interface's background, never a light window or an empty white page.
TEST(DesktopProgram, PaintsTheInterfaceBackgroundFromTheFirstFrame) {
  TempDir dir("desktop-first-frame");
  RunningProgram program(dir);

  std::vector<Look> before;  // every capture of the window before the first screen
  Look look;
  bool shown = eventually(
      [&] {
        if (program.ended()) return true;
        Capture shot = capture_window(program.display.name(), "Skarvel");
        if (shot.pixels.empty()) return false;
        look = look_of(shot);
        if (look.first_screen()) return true;
        before.push_back(look);
        return false;
      },
      std::chrono::seconds(90));
  ASSERT_FALSE(program.ended()) << "the program ended";
  ASSERT_TRUE(shown) << "the interface never showed: " << look.describe();
  for (const Look& l : before) EXPECT_LT(l.light * 20, l.total) << "a light frame: " << l.describe();
  program.app.stop();
}
