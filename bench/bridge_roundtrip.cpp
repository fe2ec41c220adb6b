// Round trips of a cheap command (app_info) over the development host's bridge WebSocket, against a
// bare libsoup WebSocket server built here that parses each message with the same JSON reader and
// answers the same reply text. One client for both (this process, blocking loopback socket), with 1
// and 32 requests in flight; both servers run as processes of their own, started before the clock
// and stopped after it. Rounds are interleaved (the order swaps every round). Prints round trips per
// second, the ratio ours/bare (min, median, max of the rounds) and the CPU microseconds per round
// trip of each server and of the client.
//
//   bench_bridge_roundtrip [rounds]        (skarvel-devhost is looked up beside this program)
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tests/fixtures/process.hpp"
#include "../tests/fixtures/ws_client.hpp"
#include "lib/json.hpp"
#include "lib/limits.hpp"
#include "bench/rounds.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

// --- the bare server: its own process (this program with --bare-server) ------------------------

struct BareServer {
  Json answer;  // the "ok" value of every reply
};

void bare_message(SoupWebsocketConnection* socket, gint type, GBytes* data, gpointer p) {
  auto* server = static_cast<BareServer*>(p);
  if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(data, &size));
  std::string_view text(bytes ? bytes : "", size);
  if (text.size() > limits::kBridgeMessageBytes) return;
  auto m = json::parse_lenient(text);
  if (!m || !m->is_object()) return;
  auto t = m->find("t");
  auto id = m->find("id");
  auto cmd = m->find("cmd");
  if (t == m->end() || *t != "invoke" || id == m->end() || !id->is_number_unsigned() || cmd == m->end() ||
      *cmd != "app_info")
    return;
  Json reply = Json::object();
  reply["t"] = "reply";
  reply["id"] = id->get<uint64_t>();
  reply["ok"] = server->answer;
  std::string out = json::dump_compact(reply);
  soup_websocket_connection_send_text(socket, out.c_str());
}

void bare_connected(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* socket, gpointer p) {
  g_object_ref(socket);
  soup_websocket_connection_set_max_incoming_payload_size(socket, limits::kBridgeMessageBytes);
  g_signal_connect(socket, "message", G_CALLBACK(bare_message), p);
  g_signal_connect(socket, "closed", G_CALLBACK(+[](SoupWebsocketConnection* s, gpointer) { g_object_unref(s); }),
                   nullptr);
}

int run_bare_server(const char* answer) {
  BareServer state{Json::parse(answer)};
  SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_websocket_handler(server, "/bridge", nullptr, nullptr, bare_connected, &state, nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::fprintf(stderr, "listen: %s\n", error->message);
    return 1;
  }
  GSList* uris = soup_server_get_uris(server);
  guint port = uris ? guint(g_uri_get_port(static_cast<GUri*>(uris->data))) : 0;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, +[](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_CONTINUE;
  }, loop);
  std::printf("bare listening on %u\n", port);
  std::fflush(stdout);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_object_unref(server);
  return 0;
}

// --- the client --------------------------------------------------------------------------------

// A lean WebSocket client: blocking socket without a poll before each read, masked text frames
// with a fixed key, replies taken as whole frames.
class Client {
 public:
  bool connect(uint16_t port, const std::string& target, const std::string& origin) {
    sock_ = std::make_unique<LoopbackSocket>(port);
    if (!sock_->ok()) return false;
    sock_->send_without_delay();
    std::string req = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: {}\r\n\r\n",
        target, port, origin);
    if (!sock_->send_all(req)) return false;
    auto head = sock_->read_head(std::chrono::seconds(30));
    return head && http_status(*head) == 101;
  }

  bool send_invoke(uint64_t id) {
    std::string text = fmt::format(R"({{"t":"invoke","id":{},"cmd":"app_info","args":{{}}}})", id);
    frame_.clear();
    frame_.push_back(char(0x81));
    frame_.push_back(char(0x80 | text.size()));  // always below 126 bytes
    frame_.append(reinterpret_cast<const char*>(kMask), 4);
    for (size_t i = 0; i < text.size(); ++i) frame_.push_back(char(uint8_t(text[i]) ^ kMask[i % 4]));
    return sock_->send_all(frame_);
  }

  // The payload of the next text frame (valid until the next call).
  std::optional<std::string_view> next() {
    std::string& in = sock_->buffer();
    for (;;) {
      size_t avail = in.size() - pos_;
      if (avail >= 2) {
        auto* b = reinterpret_cast<const uint8_t*>(in.data() + pos_);
        uint64_t len = b[1] & 0x7F;
        size_t header = len == 126 ? 4 : len == 127 ? 10 : 2;
        if (avail >= header) {
          if (len == 126) len = (uint64_t(b[2]) << 8) | b[3];
          if (len == 127) {
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
          }
          if (avail >= header + len) {
            std::string_view payload(in.data() + pos_ + header, size_t(len));
            pos_ += header + size_t(len);
            if ((b[0] & 0x0F) == 1) return payload;
            continue;
          }
        }
      }
      if (pos_ > 0) {
        in.erase(0, pos_);
        pos_ = 0;
      }
      if (!sock_->receive()) return std::nullopt;
    }
  }

 private:
  static constexpr uint8_t kMask[4] = {0x5a, 0x17, 0xc3, 0x88};
  std::unique_ptr<LoopbackSocket> sock_;
  size_t pos_ = 0;
  std::string frame_;
};

struct Server {
  explicit Server(std::string n) : name(std::move(n)) {}
  std::string name;
  Child child;
  uint16_t port = 0;
  std::string target, origin;
};

struct Run {
  double seconds = 0, server_cpu = 0, client_cpu = 0;
};

// `total` round trips with `in_flight` requests outstanding.
Run run(Server& s, Client& c, size_t total, size_t in_flight) {
  double server0 = bench::process_cpu_seconds(s.child.pid()), client0 = bench::self_cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  size_t sent = 0, answered = 0;
  while (sent < in_flight && sent < total)
    if (!c.send_invoke(sent++)) std::abort();
  while (answered < total) {
    if (!c.next()) {
      std::fprintf(stderr, "%s: connection lost\n", s.name.c_str());
      std::exit(1);
    }
    ++answered;
    if (sent < total && !c.send_invoke(sent++)) std::abort();
  }
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.server_cpu = bench::process_cpu_seconds(s.child.pid()) - server0;
  r.client_cpu = bench::self_cpu_seconds() - client0;
  return r;
}

// Reads the server's ready line (`ready`: the port, then the token where there is one), connects the
// client and answers one request: the reply's text, or nothing (told on standard error).
std::optional<std::string> connect(Server& s, Client& c, const char* ready) {
  std::string line = s.child.read_line(std::chrono::seconds(120)).value_or("");
  std::smatch m;
  if (!std::regex_match(line, m, std::regex(ready))) {
    std::fprintf(stderr, "%s: unexpected ready line: %s\n", s.name.c_str(), line.c_str());
    return std::nullopt;
  }
  s.port = uint16_t(std::stoi(m[1]));
  s.target = m.size() > 2 ? "/bridge?token=" + m[2].str() : "/bridge";
  s.origin = fmt::format("http://127.0.0.1:{}", s.port);
  std::optional<std::string_view> reply;
  if (c.connect(s.port, s.target, s.origin) && c.send_invoke(0)) reply = c.next();
  if (!reply) {
    std::fprintf(stderr, "%s: no answer over the WebSocket\n", s.name.c_str());
    return std::nullopt;
  }
  return std::string(*reply);
}

std::filesystem::path own_folder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--bare-server") == 0) return run_bare_server(argv[2]);
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  auto devhost_path = own_folder() / "skarvel-devhost";
  if (!std::filesystem::exists(devhost_path)) {
    std::fprintf(stderr, "%s not found: build the skarvel-devhost target first\n", devhost_path.c_str());
    return 1;
  }

  TempDir dir{"bench-bridge"};
  Server ours{"devhost"};
  Client ours_client;
  ours.child = Child::start({devhost_path.string(), "--port", "0"},
                            {{"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()}},
                            /*capture_stdout=*/true);
  auto ours_reply = connect(ours, ours_client, R"(^skarvel-devhost listening on http://127\.0\.0\.1:(\d+)/\?token=(\w+)$)");
  if (!ours_reply) return 1;

  // The bare server answers what the devhost answers.
  Server bare{"bare"};
  Client bare_client;
  bare.child = Child::start({std::filesystem::read_symlink("/proc/self/exe").string(), "--bare-server",
                             json::dump_compact(Json::parse(*ours_reply)["ok"])},
                            {}, /*capture_stdout=*/true);
  auto bare_reply = connect(bare, bare_client, R"(^bare listening on (\d+)$)");
  if (!bare_reply) return 1;
  if (*bare_reply != *ours_reply) {
    std::fprintf(stderr, "the two servers answer differently:\n  %s\n  %s\n", ours_reply->c_str(), bare_reply->c_str());
    return 1;
  }
  std::printf("reply: %zu bytes; %d interleaved rounds\n\n", ours_reply->size(), rounds);

  struct Level {
    size_t in_flight, total;
  };
  const Level levels[] = {{1, 20000}, {32, 100000}};
  for (const auto& level : levels) {
    // Warm-up of both, not counted.
    run(ours, ours_client, level.total / 10, level.in_flight);
    run(bare, bare_client, level.total / 10, level.in_flight);
    std::vector<double> ratio, ours_rate, bare_rate, ours_cpu, bare_cpu, ours_client_cpu, bare_client_cpu, cpu_ratio;
    for (int r = 0; r < rounds; ++r) {
      Run a, b;
      if (r % 2 == 0) {
        a = run(ours, ours_client, level.total, level.in_flight);
        b = run(bare, bare_client, level.total, level.in_flight);
      } else {
        b = run(bare, bare_client, level.total, level.in_flight);
        a = run(ours, ours_client, level.total, level.in_flight);
      }
      double n = double(level.total);
      ours_rate.push_back(n / a.seconds);
      bare_rate.push_back(n / b.seconds);
      ratio.push_back(b.seconds / a.seconds);
      ours_cpu.push_back(1e6 * a.server_cpu / n);
      bare_cpu.push_back(1e6 * b.server_cpu / n);
      cpu_ratio.push_back(a.server_cpu / b.server_cpu);
      ours_client_cpu.push_back(1e6 * a.client_cpu / n);
      bare_client_cpu.push_back(1e6 * b.client_cpu / n);
    }
    auto s = [](const std::vector<double>& v) { return bench::spread(v); };
    auto rr = s(ratio), cr = s(cpu_ratio);
    std::printf("%zu in flight, %zu round trips a run\n", level.in_flight, level.total);
    std::printf("  round trips/s   devhost %9.0f   bare %9.0f   (medians)\n", s(ours_rate).median, s(bare_rate).median);
    std::printf("  speed ratio devhost/bare: min %.3f  median %.3f  max %.3f\n", rr.min, rr.median, rr.max);
    std::printf("  server CPU us/round trip   devhost %.2f   bare %.2f   ratio min %.3f  median %.3f  max %.3f\n",
                s(ours_cpu).median, s(bare_cpu).median, cr.min, cr.median, cr.max);
    std::printf("  client CPU us/round trip   against devhost %.2f   against bare %.2f\n\n", s(ours_client_cpu).median,
                s(bare_client_cpu).median);
  }
  return 0;
}
