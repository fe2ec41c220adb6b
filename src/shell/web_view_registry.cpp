/*
 * Records which labels are in use, behind a guard, while the native work is posted to the
 * interface thread. create() notes a ticket that its posted step turns into an open label; close()
 * drops the label first and posts the native close after it, so exists() changes before the view
 * goes. The other operations are posted without consulting the labels, and their success means
 * only that the work was handed over.
 */
#include "shell/web_view_registry.hpp"

namespace sk {

WebViewRegistry::WebViewRegistry(PostUi post_ui, NativeWebViews& natives)
    : post_ui_(std::move(post_ui)), natives_(natives) {}

void WebViewRegistry::create(WebViewRequest request, std::function<void(Status)> done) {
  std::string label = request.label;
  uint64_t ticket = labels_.with([&](Labels& l) {
    uint64_t t = l.next++;
    // Noted before posting, so that a close asked before the step runs finds the label.
    l.creating[label] = t;
    return t;
  });
  post_ui_([this, request = std::move(request), done = std::move(done), ticket]() {
    Status made = natives_.create(request);
    bool registered = labels_.with([&](Labels& l) {
      auto it = l.creating.find(request.label);
      // The ticket tells creations of one label apart. If a label is created (ticket 1), closed
      // and created again (ticket 2), the first step finds 2, registers nothing and answers as
      // closed; the second step registers the label.
      if (it == l.creating.end() || it->second != ticket) return false;
      // A failed creation leaves this map too, but only a success enters open.
      l.creating.erase(it);
      if (made) l.open[request.label] = ticket;
      return true;
    });
    // Closed while it was being made: the close queued behind this creation removes it.
    if (made && !registered) made = fail(AppError::shell(kWebViewClosedWhileMade));
    done(std::move(made));
  });
}

bool WebViewRegistry::exists(const std::string& label) {
  return labels_.with([&](const Labels& l) { return l.open.count(label) != 0; });
}

Status WebViewRegistry::hand_over(std::function<void(NativeWebViews&)> op) {
  post_ui_([this, op = std::move(op)] { op(natives_); });
  return {};
}

Status WebViewRegistry::set_bounds(const std::string& label, ViewBounds bounds) {
  return hand_over([label, bounds](NativeWebViews& n) { n.set_bounds(label, bounds); });
}

Status WebViewRegistry::set_visible(const std::string& label, bool visible) {
  return hand_over([label, visible](NativeWebViews& n) { n.set_visible(label, visible); });
}

Status WebViewRegistry::navigate(const std::string& label, const std::string& url) {
  return hand_over([label, url](NativeWebViews& n) { n.navigate(label, url); });
}

Status WebViewRegistry::eval_script(const std::string& label, const std::string& script) {
  return hand_over([label, script](NativeWebViews& n) { n.eval_script(label, script); });
}

Status WebViewRegistry::reload(const std::string& label) {
  return hand_over([label](NativeWebViews& n) { n.reload(label); });
}

Status WebViewRegistry::close(const std::string& label) {
  // The sum makes both erases run, since a label can be open and under creation again at once; a
  // short-circuit would leave one entry behind.
  const bool known = labels_.with([&](Labels& l) { return (l.open.erase(label) + l.creating.erase(label)) != 0; });
  if (!known) return {};
  return hand_over([label](NativeWebViews& n) { n.close(label); });
}

void WebViewRegistry::forget_all() {
  labels_.with([](Labels& l) {
    // The counter next is kept, so a creation still under way cannot match the ticket of a later
    // one.
    l.open.clear();
    l.creating.clear();
  });
}

}  // namespace sk
