// What every shell's child web views share: the registry of labels (any thread) and the hand-over
// of each view operation to the interface thread, in the order asked. A shell supplies the native
// views; the registry answers the core.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "lib/guarded.hpp"
#include "port/shell.hpp"

namespace sk {

// The native views of one shell; every call comes on the interface thread. Operations for a label
// that has no native view (closed meanwhile, or never made) are the native side's to ignore.
class NativeWebViews {
 public:
  virtual ~NativeWebViews() = default;
  virtual Status create(const WebViewRequest& request) = 0;
  virtual void set_bounds(const std::string& label, ViewBounds bounds) = 0;
  virtual void set_visible(const std::string& label, bool visible) = 0;
  virtual void navigate(const std::string& label, const std::string& url) = 0;
  virtual void eval_script(const std::string& label, const std::string& script) = 0;
  virtual void reload(const std::string& label) = 0;
  virtual void close(const std::string& label) = 0;
};

class WebViewRegistry final : public WebViewHost {
 public:
  using PostUi = std::function<void(std::function<void()>)>;
  // Both must outlive the registry.
  WebViewRegistry(PostUi post_ui, NativeWebViews& natives);

  void create(WebViewRequest request, std::function<void(Status)> done) override;
  bool exists(const std::string& label) override;
  Status set_bounds(const std::string& label, ViewBounds bounds) override;
  Status set_visible(const std::string& label, bool visible) override;
  Status navigate(const std::string& label, const std::string& url) override;
  Status eval_script(const std::string& label, const std::string& script) override;
  Status reload(const std::string& label) override;
  Status close(const std::string& label) override;
  // The window that held the views is gone: no label is registered any more.
  void forget_all();

 private:
  // A label is open from its creation until its close is asked. A creation still under way when the
  // close of its label is asked does not register it: that close follows it on the interface thread.
  struct Labels {
    std::map<std::string, uint64_t> open;
    std::map<std::string, uint64_t> creating;
    uint64_t next = 1;
  };
  Status hand_over(std::function<void(NativeWebViews&)> op);
  PostUi post_ui_;
  NativeWebViews& natives_;
  Guarded<Labels> labels_;
};

}  // namespace sk
