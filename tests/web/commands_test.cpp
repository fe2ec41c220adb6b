// The web-view commands through the dispatcher, over the shells' shared registry with recorded
// native views: the order of the operations, the checks and their texts, the state events and the
// new-window rule.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "../fixtures/process.hpp"
#include "shell/web_view_registry.hpp"
#include "support/headless/headless_shell.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

// Native views that record what reaches them, on which thread, and keep each view's handlers.
class RecordedViews final : public NativeWebViews {
 public:
  explicit RecordedViews(HeadlessShell& shell) : shell_(shell) {}

  Status create(const WebViewRequest& r) override {
    if (before_create) before_create();
    log("create " + r.label + " " + r.url);
    std::lock_guard lk(mutex_);
    last_request_ = r;
    if (refuse_) return fail(AppError::shell("a view cannot be made here"));
    handlers_[r.label] = r.handlers;
    return {};
  }
  void set_bounds(const std::string& l, ViewBounds b) override {
    log(fmt::format("bounds {} {} {} {} {}", l, b.x, b.y, b.width, b.height));
  }
  void set_visible(const std::string& l, bool v) override { log((v ? "show " : "hide ") + l); }
  void navigate(const std::string& l, const std::string& url) override { log("navigate " + l + " " + url); }
  void eval_script(const std::string& l, const std::string& s) override { log("script " + l + " " + s); }
  void reload(const std::string& l) override { log("reload " + l); }
  void close(const std::string& l) override {
    log("close " + l);
    std::lock_guard lk(mutex_);
    handlers_.erase(l);
  }

  std::vector<std::string> ops() {
    std::lock_guard lk(mutex_);
    return ops_;
  }
  void clear() {
    std::lock_guard lk(mutex_);
    ops_.clear();
  }
  WebViewHandlers handlers(const std::string& label) {
    std::lock_guard lk(mutex_);
    return handlers_.at(label);
  }
  WebViewRequest last_request() {
    std::lock_guard lk(mutex_);
    return last_request_;
  }
  void refuse(bool yes) { refuse_ = yes; }
  bool all_on_ui_thread() const { return all_on_ui_; }
  // Runs on the interface thread as a view starts to be made (set before the first command).
  std::function<void()> before_create;

 private:
  void log(std::string op) {
    if (!shell_.on_ui_thread()) all_on_ui_ = false;
    std::lock_guard lk(mutex_);
    ops_.push_back(std::move(op));
  }
  HeadlessShell& shell_;
  std::mutex mutex_;
  std::vector<std::string> ops_;
  std::map<std::string, WebViewHandlers> handlers_;
  WebViewRequest last_request_;
  std::atomic<bool> refuse_{false}, all_on_ui_{true};
};

// The views as the commands reach them, noting each close asked of them.
class CloseWatch final : public WebViewHost {
 public:
  explicit CloseWatch(WebViewHost& inner) : inner_(inner) {}
  void create(WebViewRequest r, std::function<void(Status)> done) override { inner_.create(std::move(r), std::move(done)); }
  bool exists(const std::string& l) override { return inner_.exists(l); }
  Status set_bounds(const std::string& l, ViewBounds b) override { return inner_.set_bounds(l, b); }
  Status set_visible(const std::string& l, bool v) override { return inner_.set_visible(l, v); }
  Status navigate(const std::string& l, const std::string& url) override { return inner_.navigate(l, url); }
  Status eval_script(const std::string& l, const std::string& s) override { return inner_.eval_script(l, s); }
  Status reload(const std::string& l) override { return inner_.reload(l); }
  Status close(const std::string& l) override {
    Status s = inner_.close(l);
    std::lock_guard lk(mutex_);
    ++closes_;
    asked_.notify_all();
    return s;
  }
  void wait_for_a_close(std::chrono::milliseconds within) {
    std::unique_lock lk(mutex_);
    asked_.wait_for(lk, within, [&] { return closes_ > 0; });
  }

 private:
  WebViewHost& inner_;
  std::mutex mutex_;
  std::condition_variable asked_;
  int closes_ = 0;
};

Json bounds(double x, double y, double w, double h) { return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}}; }

class WebCommands : public ::testing::Test {
 protected:
  TempDir dir{"web-commands"};
  HeadlessShell shell{dir / "data", dir / "home"};
  RecordedViews natives{shell};
  WebViewRegistry registry{[this](std::function<void()> fn) { shell.post_ui(std::move(fn)); }, natives};

  void SetUp() override {
    shell.set_web_views(&registry);
    ASSERT_TRUE(shell.run_setup());
  }

  CmdResult open(const std::string& id, const std::string& url, bool insecure = false) {
    return shell.invoke("web_open", {{"id", id}, {"url", url}, {"bounds", bounds(10, 20, 300, 200)},
                                     {"ignoreCertErrors", insecure}});
  }
  // The operations so far, once everything handed over has run.
  std::vector<std::string> ops() {
    shell.run_on_ui([] {});
    return natives.ops();
  }
  std::vector<Json> states() {
    std::vector<Json> out;
    for (auto& e : shell.events())
      if (e.event == "web://state") out.push_back(e.payload);
    return out;
  }
};

}  // namespace

TEST_F(WebCommands, OpenPlacesTheViewAndASecondOpenReplacesItClosedFirst) {
  ASSERT_EQ(open("ab", " localhost:3000 "), Json(nullptr));
  EXPECT_EQ(ops(), (std::vector<std::string>{"create web-ab http://localhost:3000/"}));
  WebViewRequest first = natives.last_request();
  EXPECT_EQ(first.bounds.x, 10);
  EXPECT_EQ(first.bounds.width, 300);
  EXPECT_FALSE(first.insecure_profile_dir);

  // "a_b" names the same view: opening it closes the view of "ab" before the new one is made.
  natives.clear();
  ASSERT_EQ(open("a_b", "http://127.0.0.1:9/second"), Json(nullptr));
  EXPECT_EQ(ops(), (std::vector<std::string>{"close web-ab", "create web-ab http://127.0.0.1:9/second"}));

  // A refused address leaves the open view as it was.
  natives.clear();
  EXPECT_EQ(open("ab", "ftp://10.0.0.5"), tl::unexpected(std::string("protocolo não suportado: ftp")));
  EXPECT_EQ(open("ab", "mailto:x"), tl::unexpected(std::string("endereço inválido: mailto:x")));
  EXPECT_TRUE(ops().empty());
  EXPECT_EQ(shell.invoke("web_history", {{"id", "ab"}, {"action", "reload"}}), Json(nullptr));
  EXPECT_EQ(ops(), (std::vector<std::string>{"reload web-ab"}));
  EXPECT_TRUE(natives.all_on_ui_thread());
}

TEST_F(WebCommands, TheInsecureProfileLivesInItsOwnFolderOfTheDataDirectory) {
  ASSERT_EQ(open("t1", "https://127.0.0.1:8443/", true), Json(nullptr));
  WebViewRequest r = natives.last_request();
  ASSERT_TRUE(r.insecure_profile_dir);
  EXPECT_EQ(*r.insecure_profile_dir, dir / "data/com.skarvel.app/webview-insecure");
  EXPECT_FALSE(std::filesystem::exists(*r.insecure_profile_dir)) << "the command leaves the folder to the shell";
  ASSERT_EQ(open("t2", "https://127.0.0.1:8443/", false), Json(nullptr));
  EXPECT_FALSE(natives.last_request().insecure_profile_dir);
}

TEST_F(WebCommands, FailuresOfTheShellAreItsErrors) {
  natives.refuse(true);
  EXPECT_EQ(open("x", "http://127.0.0.1/"), tl::unexpected(std::string("Erro do shell: a view cannot be made here")));
  EXPECT_EQ(shell.invoke("web_close", {{"id", "x"}}), Json(nullptr));
  EXPECT_EQ(shell.invoke("web_bounds", {{"id", "x"}, {"bounds", bounds(0, 0, 1, 1)}, {"visible", true}}),
            tl::unexpected(std::string("página não está aberta")));

  // No data folder: the insecure open fails, and the view it replaced stays closed.
  natives.refuse(false);
  HeadlessShell lost{"", dir / "home"};
  RecordedViews lost_natives{lost};
  WebViewRegistry lost_registry{[&](std::function<void()> fn) { lost.post_ui(std::move(fn)); }, lost_natives};
  lost.set_web_views(&lost_registry);
  Json args = {{"id", "v"}, {"url", "http://127.0.0.1/"}, {"bounds", bounds(0, 0, 5, 5)}, {"ignoreCertErrors", false}};
  ASSERT_EQ(lost.invoke("web_open", args), Json(nullptr));
  args["ignoreCertErrors"] = true;
  EXPECT_EQ(lost.invoke("web_open", args), tl::unexpected(std::string("Erro do shell: unknown path")));
  lost.run_on_ui([] {});
  EXPECT_EQ(lost_natives.ops(), (std::vector<std::string>{"create web-v http://127.0.0.1/", "close web-v"}));
  EXPECT_FALSE(lost_registry.exists("web-v"));
  set_shell(&shell);  // the second shell took the process's place
}

TEST_F(WebCommands, EveryCommandButCloseNeedsAnOpenViewFirst) {
  const std::pair<const char*, Json> calls[] = {
      {"web_bounds", {{"id", "none"}, {"bounds", bounds(0, 0, 0, 0)}, {"visible", false}}},
      {"web_navigate", {{"id", "none"}, {"url", "ftp://x"}}},
      {"web_navigate", {{"id", "none"}, {"url", ""}}},
      {"web_history", {{"id", "none"}, {"action", "Back"}}},
      {"web_history", {{"id", "none"}, {"action", "back"}}},
  };
  for (const auto& [cmd, args] : calls)
    EXPECT_EQ(shell.invoke(cmd, args), tl::unexpected(std::string("página não está aberta"))) << cmd << args.dump();
  EXPECT_EQ(shell.invoke("web_close", {{"id", "none"}}), Json(nullptr));
  EXPECT_EQ(shell.invoke("web_close", {{"id", "none"}}), Json(nullptr));
  // Arguments are read before anything else.
  EXPECT_EQ(shell.invoke("web_bounds", {{"id", "none"}, {"bounds", {{"x", 0}, {"y", 0}, {"width", 1}}}, {"visible", true}}),
            tl::unexpected(std::string(
                "invalid args `bounds` for command `web_bounds`: missing field `height`")));
  EXPECT_EQ(shell.invoke("web_open", {{"id", "n"}, {"url", "http://x/"}, {"bounds", bounds(0, 0, 1, 1)}}),
            tl::unexpected(std::string("invalid args `ignoreCertErrors` for command `web_open`: command web_open "
                                       "missing required key ignoreCertErrors")));
  EXPECT_TRUE(ops().empty());
}

TEST_F(WebCommands, BoundsHistoryNavigationAndCloseReachTheViewInOrder) {
  ASSERT_EQ(open("tab-1", "http://127.0.0.1:8000/"), Json(nullptr));
  natives.clear();
  struct Step {
    const char* cmd;
    Json args;
    CmdResult answer;
    std::vector<std::string> ops;
  };
  const std::string l = "web-tab-1";
  const std::vector<Step> steps = {
      {"web_bounds", {{"id", "tab-1"}, {"bounds", bounds(5, 6, 0, 0)}, {"visible", false}}, Json(nullptr), {"hide " + l}},
      {"web_bounds", {{"id", "tab-1"}, {"bounds", Json::array({-5, 7.5, 0, 40})}, {"visible", true}}, Json(nullptr),
       {"bounds " + l + " -5 7.5 1 40", "show " + l}},
      {"web_navigate", {{"id", "tab-1"}, {"url", " 127.0.0.1:8000/b "}}, Json(nullptr),
       {"navigate " + l + " http://127.0.0.1:8000/b"}},
      {"web_navigate", {{"id", "tab-1"}, {"url", "ftp://x"}}, tl::unexpected(std::string("protocolo não suportado: ftp")), {}},
      {"web_history", {{"id", "tab-1"}, {"action", "back"}}, Json(nullptr), {"script " + l + " history.back()"}},
      {"web_history", {{"id", "tab-1"}, {"action", "forward"}}, Json(nullptr), {"script " + l + " history.forward()"}},
      {"web_history", {{"id", "tab-1"}, {"action", "reload"}}, Json(nullptr), {"reload " + l}},
      {"web_history", {{"id", "tab-1"}, {"action", "Back"}}, tl::unexpected(std::string("ação inválida")), {}},
      {"web_close", {{"id", "tab-1"}}, Json(nullptr), {"close " + l}},
      {"web_close", {{"id", "tab-1"}}, Json(nullptr), {}},
      {"web_history", {{"id", "tab-1"}, {"action", "reload"}}, tl::unexpected(std::string("página não está aberta")), {}},
  };
  for (const auto& s : steps) {
    natives.clear();
    EXPECT_EQ(shell.invoke(s.cmd, s.args), s.answer) << s.cmd << " " << s.args.dump();
    EXPECT_EQ(ops(), s.ops) << s.cmd << " " << s.args.dump();
  }
  EXPECT_TRUE(natives.all_on_ui_thread());
}

TEST_F(WebCommands, LoadsAndTitlesBecomeStateEventsUnderTheIdAsGiven) {
  ASSERT_EQ(open("a_b", "http://127.0.0.1:8000/"), Json(nullptr));
  WebViewHandlers h = natives.handlers("web-ab");
  shell.run_on_ui([&] {
    h.page_load("http://127.0.0.1:8000/", true);
    h.title_changed("Início");
    h.title_changed("");
    h.page_load("http://127.0.0.1:8000/", false);
  });
  auto got = states();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].dump(), R"({"id":"a_b","url":"http://127.0.0.1:8000/","title":null,"loading":true})");
  EXPECT_EQ(got[1].dump(), R"({"id":"a_b","url":null,"title":"Início","loading":null})");
  EXPECT_EQ(got[2].dump(), R"({"id":"a_b","url":null,"title":"","loading":null})");
  EXPECT_EQ(got[3].dump(), R"({"id":"a_b","url":"http://127.0.0.1:8000/","title":null,"loading":false})");
}

TEST_F(WebCommands, ANewWindowShowsOnlyWebPagesInTheSameView) {
  ASSERT_EQ(open("p", "http://127.0.0.1:8000/"), Json(nullptr));
  WebViewHandlers h = natives.handlers("web-p");
  natives.clear();
  shell.run_on_ui([&] {
    for (const char* url : {"file:///etc/hostname", "javascript:alert(1)", "skarvel://localhost/index.html",
                            "about:blank", "http://127.0.0.1:8000/popup?x=1", "HTTPS://127.0.0.1:8443/"})
      h.new_window(url);
  });
  // As the browser reports them; nothing else reaches the view.
  EXPECT_EQ(ops(), (std::vector<std::string>{"navigate web-p http://127.0.0.1:8000/popup?x=1",
                                             "navigate web-p HTTPS://127.0.0.1:8443/"}));
  // A view that was closed takes nothing any more.
  natives.clear();
  ASSERT_EQ(shell.invoke("web_close", {{"id", "p"}}), Json(nullptr));
  shell.run_on_ui([&] { h.new_window("http://127.0.0.1:8000/late"); });
  EXPECT_EQ(ops(), (std::vector<std::string>{"close web-p"}));
}

// web_close while its view is still being made (the close of a page that goes, sent as the open
// waits for the view): the view is made and closed, the open answers so, and nothing stays registered.
TEST_F(WebCommands, ACloseWhileTheViewIsMadeClosesIt) {
  // The view is made only once its close has been asked, whichever way the two calls' steps fall.
  CloseWatch watch{registry};
  shell.set_web_views(&watch);
  natives.before_create = [&] { watch.wait_for_a_close(std::chrono::seconds(30)); };
  Json args = {{"id", "v"}, {"url", "http://127.0.0.1:8000/"}, {"bounds", bounds(0, 0, 5, 5)}, {"ignoreCertErrors", false}};
  auto answers = shell.invoke_batch({{"web_open", args}, {"web_close", {{"id", "v"}}}});
  shell.set_web_views(&registry);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], tl::unexpected(std::string("Erro do shell: a página foi fechada enquanto era criada")));
  EXPECT_EQ(answers[1], Json(nullptr));
  EXPECT_EQ(ops(), (std::vector<std::string>{"create web-v http://127.0.0.1:8000/", "close web-v"}));
  EXPECT_FALSE(registry.exists("web-v"));
}

TEST(WebRegistry, ACloseAskedWhileTheViewIsMadeLeavesNothingRegistered) {
  TempDir dir{"web-registry"};
  HeadlessShell shell{dir / "data", dir / "home"};
  RecordedViews natives{shell};
  WebViewRegistry registry{[&](std::function<void()> fn) { shell.post_ui(std::move(fn)); }, natives};
  // The interface thread is held until both the creation and the close are queued.
  std::promise<void> hold;
  auto held = hold.get_future().share();
  shell.post_ui([held] { held.wait(); });
  std::promise<Status> made;
  WebViewRequest r;
  r.label = "web-x";
  r.url = "http://127.0.0.1/";
  registry.create(r, [&](Status s) { made.set_value(s); });
  EXPECT_FALSE(registry.exists("web-x"));
  ASSERT_TRUE(registry.close("web-x"));
  hold.set_value();
  Status s = made.get_future().get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "Erro do shell: a página foi fechada enquanto era criada");
  shell.run_on_ui([] {});
  EXPECT_FALSE(registry.exists("web-x"));
  EXPECT_EQ(natives.ops(), (std::vector<std::string>{"create web-x http://127.0.0.1/", "close web-x"}));
}
