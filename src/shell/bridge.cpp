#include "shell/bridge.hpp"

#include <fmt/format.h>

#include "lib/base64.hpp"
#include "lib/fatal.hpp"

namespace sk {

namespace {

class BridgeChannel final : public Channel {
 public:
  BridgeChannel(std::weak_ptr<Bridge> bridge, uint32_t id) : bridge_(std::move(bridge)), id_(id) {}
  void send(const Json& message) override {
    if (auto b = bridge_.lock()) {
      Json m = Json::object();
      m["t"] = "chan";
      m["ch"] = id_;
      m["msg"] = message;
      b->post_text(json::dump_compact(m));
    }
  }
  void send_bytes(std::vector<uint8_t> bytes) override {
    if (auto b = bridge_.lock()) b->post_binary(id_, std::move(bytes));
  }

 private:
  std::weak_ptr<Bridge> bridge_;
  uint32_t id_;
};

}  // namespace

bool shell_op_allowed(std::string_view op) {
  static const std::set<std::string_view> allowed = {
      "clipboard.readText", "clipboard.writeText", "dialog.open",        "dialog.save",
      "dialog.message",     "opener.openUrl",      "opener.revealItem",  "window.isFullscreen",
      "window.setFullscreen", "app.info"};
  return allowed.count(op) != 0;
}

std::string shell_op_refused_text(std::string_view op) { return fmt::format("{} not allowed on window main", op); }

Bridge::Bridge(std::string window_label, Dispatcher& dispatcher, BridgeTransport transport, ShellOpHandler ops)
    : window_(std::move(window_label)), dispatcher_(dispatcher), transport_(std::move(transport)), ops_(std::move(ops)) {}

void Bridge::post_text(std::string text) {
  std::weak_ptr<Bridge> weak = weak_from_this();
  uint64_t gen;
  {
    std::lock_guard lk(mutex_);
    if (!attached_) return;
    gen = generation_;
  }
  shell().post_ui([weak, gen, text = std::move(text)] {
    auto b = weak.lock();
    if (!b) return;
    {
      std::lock_guard lk(b->mutex_);
      if (!b->attached_ || b->generation_ != gen) return;
    }
    b->transport_.send_text(text);
  });
}

void Bridge::post_binary(uint32_t channel, std::vector<uint8_t> bytes) {
  if (!transport_.send_binary) {
    Json m = Json::object();
    m["t"] = "chan";
    m["ch"] = channel;
    m["bytes"] = base64_encode(bytes);
    post_text(json::dump_compact(m));
    return;
  }
  std::weak_ptr<Bridge> weak = weak_from_this();
  shell().post_ui([weak, channel, bytes = std::move(bytes)] {
    auto b = weak.lock();
    if (!b) return;
    {
      std::lock_guard lk(b->mutex_);
      if (!b->attached_) return;
    }
    b->transport_.send_binary(channel, bytes);
  });
}

void Bridge::reply(uint64_t id, const CmdResult& r) {
  Json m = Json::object();
  m["t"] = "reply";
  m["id"] = id;
  if (r) m["ok"] = *r; else m["err"] = r.error();
  post_text(json::dump_compact(m));
}

void Bridge::emit(const std::string& event, const Json& payload) {
  {
    std::lock_guard lk(mutex_);
    if (!attached_ || !listening_.count(event)) return;
  }
  Json m = Json::object();
  m["t"] = "event";
  m["event"] = event;
  m["payload"] = payload;
  post_text(json::dump_compact(m));
}

void Bridge::detach() {
  std::lock_guard lk(mutex_);
  attached_ = false;
  listening_.clear();
}

void Bridge::on_message(std::string_view text) {
  auto parsed = json::parse_lenient(text);
  if (!parsed || !parsed->is_object()) return;
  const Json& m = *parsed;
  std::string t = m.value("t", "");
  if (t == "listen" || t == "unlisten") {
    if (!m.contains("event") || !m["event"].is_string()) return;
    std::lock_guard lk(mutex_);
    if (t == "listen") listening_.insert(m["event"].get<std::string>());
    else listening_.erase(m["event"].get<std::string>());
    return;
  }
  if (!m.contains("id") || !m["id"].is_number_unsigned()) return;
  uint64_t id = m["id"].get<uint64_t>();
  std::weak_ptr<Bridge> weak = weak_from_this();
  if (t == "op") {
    std::string op = m.value("op", "");
    Json args = m.contains("args") ? m["args"] : Json::object();
    if (!shell_op_allowed(op) || !ops_) {
      reply(id, tl::unexpected(shell_op_refused_text(op)));
      return;
    }
    ops_(op, args, [weak, id](CmdResult r) {
      if (auto b = weak.lock()) b->reply(id, r);
    });
    return;
  }
  if (t != "invoke") return;
  std::string cmd = m.contains("cmd") && m["cmd"].is_string() ? m["cmd"].get<std::string>() : "";
  Json args = m.contains("args") ? m["args"] : Json::object();
  auto reply_fn = [weak, id](CmdResult r) {
    if (auto b = weak.lock()) b->reply(id, r);
  };
  auto channels = [weak](const Json& ref) -> ChannelPtr {
    auto k = ref["__channel"].get<uint64_t>();
    return std::make_shared<BridgeChannel>(weak, uint32_t(k));
  };
  Invocation inv(cmd, std::move(args), window_, reply_fn, channels);
  if (!dispatcher_.invoke(std::move(inv))) reply(id, tl::unexpected(command_not_found_text(cmd)));
}

}  // namespace sk
