#include "shell/devhost/devhost.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "app/startup.hpp"
#include "lib/fatal.hpp"
#include "lib/limits.hpp"
#include "lib/random.hpp"
#include "lib/secret_string.hpp"
#include "shell/bridge_script.hpp"
#include "shell/devhost/websocket_frames.hpp"
#include "shell/glib_error.hpp"
#include "shell/glib_ui.hpp"
#include "shell/program_end.hpp"
#include "shell/setup_hook.hpp"

namespace sk {

namespace {

CmdResult unavailable(const std::string& op) {
  return tl::unexpected(AppError::shell(fmt::format("a operação `{}` não está disponível no devhost", op)).display());
}

void respond(SoupServerMessage* msg, guint status, std::string_view content_type, std::string_view body) {
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(h, "Cache-Control", "no-store");
  soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, std::string(content_type).c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

// Opens no view: web_open answers its refusal; every other command finds no open page.
class RefusedWebViews final : public WebViewHost {
 public:
  void create(WebViewRequest, std::function<void(Status)> done) override {
    done(fail(AppError::shell(kDevhostWebViewsRefused)));
  }
  bool exists(const std::string&) override { return false; }
  Status set_bounds(const std::string&, ViewBounds) override { return {}; }
  Status set_visible(const std::string&, bool) override { return {}; }
  Status navigate(const std::string&, const std::string&) override { return {}; }
  Status eval_script(const std::string&, const std::string&) override { return {}; }
  Status reload(const std::string&) override { return {}; }
  Status close(const std::string&) override { return {}; }
};

}  // namespace

WebViewHost* DevHost::web_views() {
  static RefusedWebViews refused;
  return &refused;
}

std::string devhost_index_page(const std::string& page) {
  std::string tag = fmt::format("<script src=\"{}\"></script>", kDevhostTransportPath);
  std::string lower = page;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  auto head = lower.find("<head");
  if (head != std::string::npos) {
    auto end = lower.find('>', head);
    if (end != std::string::npos) return page.substr(0, end + 1) + tag + page.substr(end + 1);
  }
  return tag + page;
}

struct DevHost::Connection {
  std::shared_ptr<PageSocket> socket;
  std::shared_ptr<Bridge> bridge;
};

struct DevHost::Callbacks {
  // Assets: the page (with the transport configuration), that configuration, and the interface's files.
  static void http(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
    static_cast<DevHost*>(self)->serve_file(msg, path);
  }

  // The bridge's address: a request without the right token, or from another origin, is refused
  // here, before the WebSocket exists. libsoup checks and answers the handshake; once its answer is
  // written, the connection is the host's own.
  static void bridge_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, gpointer self) {
    auto* host = static_cast<DevHost*>(self);
    const char* token = query ? static_cast<const char*>(g_hash_table_lookup(query, "token")) : nullptr;
    const char* origin = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Origin");
    if (!host->token_matches(token)) {
      respond(msg, SOUP_STATUS_FORBIDDEN, "text/plain; charset=utf-8", "token ausente ou inválido\n");
      return;
    }
    if (!origin || host->origin_ != origin) {
      respond(msg, SOUP_STATUS_FORBIDDEN, "text/plain; charset=utf-8", "origem não permitida\n");
      return;
    }
    // No extensions (the host frames the connection itself, without compression) and no subprotocols;
    // a request that is no handshake gets libsoup's error answer.
    soup_message_headers_remove(soup_server_message_get_request_headers(msg), "Sec-WebSocket-Extensions");
    if (!soup_websocket_server_process_handshake(msg, host->origin_.c_str(), nullptr, nullptr, nullptr)) return;
    g_signal_connect(msg, "wrote-informational", G_CALLBACK(upgraded), host);
  }

  static void upgraded(SoupServerMessage* msg, gpointer self) {
    auto* host = static_cast<DevHost*>(self);
    g_signal_handlers_disconnect_by_func(msg, reinterpret_cast<gpointer>(&upgraded), self);
    // The connection leaves the gate (it has no more time limit) before it is taken.
    GSocket* socket = host->gate_->release(msg);
    GIOStream* stream = soup_server_message_steal_connection(msg);
    if (stream) host->page_connected(stream, socket);
    if (stream) g_object_unref(stream);
    if (socket) g_object_unref(socket);
  }
};

DevHost::DevHost(AppConfig config, std::vector<std::string> args, Dispatcher& dispatcher)
    : XdgShell(config.identifier, std::move(args)),
      config_(std::move(config)),
      dispatcher_(dispatcher),
      token_(random_hex(24)) {
  if (auto folder = DevhostStandins::folder_from_environment()) standins_.emplace(std::move(*folder));
  set_shell(this);
}

DevHost::~DevHost() {
  unset_shell(this);
  gate_.reset();
  if (server_) g_object_unref(server_);
  if (main_loop_) g_main_loop_unref(main_loop_);
}

bool DevHost::token_matches(const char* token) const {
  if (!token) return false;
  std::string_view t(token);
  return t.size() == token_.size() && CRYPTO_memcmp(t.data(), token_.data(), t.size()) == 0;
}

void DevHost::serve_file(SoupServerMessage* msg, const char* path) {
  const char* method = soup_server_message_get_method(msg);
  if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
    respond(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "método não permitido\n");
    return;
  }
  std::string p = path ? path : "/";
  if (p == kDevhostTransportPath) {
    respond(msg, SOUP_STATUS_OK, "text/javascript; charset=utf-8", bridge_config_script_devhost());
    return;
  }
  if (p == "/") p = "/index.html";
  auto body = load_asset(p);
  if (!body) {
    respond(msg, SOUP_STATUS_NOT_FOUND, "text/plain; charset=utf-8", "não encontrado\n");
    return;
  }
  if (p == "/index.html") *body = devhost_index_page(*body);
  respond(msg, SOUP_STATUS_OK, asset_content_type(p), *body);
}

int DevHost::run(uint16_t port) {
  // The same data folder and start-up hook as the desktop program.
  run_setup_or_exit(*this);

  server_ = soup_server_new("server-header", "skarvel-devhost", nullptr);
  gate_ = std::make_unique<HttpGate>(server_);
  auto bound = gate_->listen(port);
  if (!bound) fatal_exit(shell_failure_text(bound.error()));
  origin_ = fmt::format("http://127.0.0.1:{}", *bound);

  soup_server_add_handler(server_, nullptr, Callbacks::http, this, nullptr);
  soup_server_add_handler(server_, "/bridge", Callbacks::bridge_request, this, nullptr);

  main_loop_ = g_main_loop_new(nullptr, FALSE);
  end_on_signals([this] { g_main_loop_quit(main_loop_); });

  std::printf("skarvel-devhost listening on %s/?token=%s\n", origin_.c_str(), token_.c_str());
  std::fflush(stdout);
  g_main_loop_run(main_loop_);
  soup_server_disconnect(server_);
  // The page goes with the program: the saves it left waiting for their turn start now.
  if (auto c = page_) release_page(c);
  return 0;
}

void DevHost::page_connected(GIOStream* stream, GSocket* socket) {
  // One page at a time: a new page (a reload, another tab) replaces the one connected before.
  static_assert(limits::kDevhostPageConnections == 1);
  if (auto old = page_) {
    release_page(old);
    old->socket->close(websocket::kCloseGoingAway, "outra página conectou");
  }
  auto c = std::make_shared<Connection>();
  std::weak_ptr<Connection> weak = c;
  BridgeTransport transport;
  // What the page is sent may carry secrets: the socket takes its copy, this one is wiped.
  transport.send_text = [weak](std::string text, BacklogShare share) {
    if (auto c = weak.lock(); c && c->socket) c->socket->send_text(text, std::move(share));
    wipe(text);
  };
  transport.send_binary = [weak](uint32_t channel, std::vector<uint8_t> bytes, BacklogShare share) {
    if (auto c = weak.lock(); c && c->socket) c->socket->send_binary(channel, bytes, std::move(share));
  };
  auto ops = [this](const std::string& op, const Json& args, std::function<void(CmdResult)> done) {
    if (standins_ && standins_->handle(op, args, done)) return;
    done(unavailable(op));
  };
  c->bridge = std::make_shared<Bridge>(config_.window.label, dispatcher_, std::move(transport), ops);
  bridges_.with([&](std::vector<std::shared_ptr<Bridge>>& all) { all.push_back(c->bridge); });
  page_ = c;
  PageSocket::Handlers handlers;
  handlers.on_text = [this, weak](std::string_view text) {
    if (auto c = weak.lock()) loop_.handle_page_message([&] { c->bridge->on_message(text); });
  };
  // The page's messages wait while too many answers wait for it; the bridge resumes the socket on the
  // interface thread, and forgets it with the page.
  handlers.held = [weak](std::function<void()> resume) {
    auto c = weak.lock();
    if (!c) return false;
    return c->bridge->input_held(std::move(resume));
  };
  handlers.on_gone = [this, weak] {
    if (auto c = weak.lock()) release_page(c);
  };
  c->socket = PageSocket::start(stream, socket, std::move(handlers));
}

void DevHost::release_page(const std::shared_ptr<Connection>& c) {
  c->bridge->detach();
  auto bridge = c->bridge;
  bridges_.with([&](std::vector<std::shared_ptr<Bridge>>& all) { std::erase(all, bridge); });
  if (page_ == c) page_.reset();
}

void DevHost::emit(const std::string& event, const Json& payload) {
  auto all = bridges_.with([](std::vector<std::shared_ptr<Bridge>>& b) { return b; });
  for (auto& b : all) b->emit(event, payload);
}

Status DevHost::open_url(const std::string& url) {
  return fail(AppError::shell("abrir endereços com o sistema não está disponível no devhost"));
}

}  // namespace sk
